// One deferred frame (GeometryBuffer::FillBuffers) of a plane with a grid of cubes, lit by one
// shadow-casting spot light and point lights spread over the plane, at 320x180, 640x360 and
// 1280x720, with 1, 100 and 1000 cubes and 1, 16 and 256 lights. Two times per frame: "cpu_ms"
// is the wall time of the call, in which the CPU builds and submits every command; the manual
// time is the whole frame, up to the GPU's completion (glFinish). On llvmpipe the GPU work runs
// on the same cores, partly inside the call. "main_cpu_ms" is the CPU time that the calling
// thread itself spends in the call (the thread's own clock, so neither waits nor the work of
// llvmpipe's and the pool's threads count); "work_ms" is the CPU time of every thread of the
// process over the whole frame, which a machine shared with other jobs disturbs far less than
// the wall time. BM_DeferredFrameLarge holds 10,000 cubes.
#include "Application.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderDebug.h"
#include "Rendering/RenderPass.h"
#include "Rendering/Rendering.h"
#include "Rendering/Texture.h"
#include "Rendering/TextureCache.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"
#include "ThreadPool.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>

using namespace Rendering;

namespace
{
    // A hidden GL 4.5 window with the renderer as start-up leaves it, over the media root of
    // the source tree (its shaders and area-light tables).
    class Environment
    {
    public:
        static Environment& Get()
        {
            static Environment s_environment;
            return s_environment;
        }

        bool ready() const { return m_ready; }

        // The G-buffer at the benchmark's size; re-created only when the size changes. The
        // window takes the same size, as the player's does: the passes that draw into the
        // G-buffer take their viewport from it.
        bool resize(uint width, uint height)
        {
            if (width == m_width && height == m_height)
                return true;
            m_width = width;
            m_height = height;
            m_application.m_windowWidth = width;
            m_application.m_windowHeight = height;
            return GeometryBuffer::CreateBuffers(width, height) == ERROR_CODE_NONE;
        }

        // What the application does between two turns.
        void endFrame() { EndBenchmarkFrame(m_application); }

    private:
        Environment()
        {
            if (!m_gl.m_context)
                return;
            m_application.m_windowWidth = 320;
            m_application.m_windowHeight = 180;
            m_ready = StartBenchmarkRenderer(m_application, 320, 180);
            m_width = 320;
            m_height = 180;
        }

        ~Environment()
        {
            if (m_gl.m_context)
            {
                StopBenchmarkRenderer();
            }
        }

        Application m_application{TypeRecordOf<Application>()};
        BenchmarkGlContext m_gl{"DeferredFrameBenchmarks"};
        uint m_width = 0;
        uint m_height = 0;
        bool m_ready = false;
    };

    // The plane, the cubes on it in a square grid, and the lights above it.
    struct FrameScene
    {
        FrameScene(uint cubeCount, uint lightCount)
        {
            const float extent = 20.0f;
            addInstance(Scene::CreatePlaneMesh(scene, 1), glm::scale(glm::mat4(1.0f), glm::vec3(extent)));
            const ObjectRef<Mesh> cube = Scene::CreateCubeMesh(scene);
            const uint side = uint(std::ceil(std::sqrt(float(cubeCount))));
            const float spacing = 2.0f * extent / float(side + 1);
            for (uint i = 0; i < cubeCount; ++i)
            {
                const glm::vec3 position(-extent + spacing * float(i % side + 1), 0.5f,
                                         -extent + spacing * float(i / side + 1));
                addInstance(cube, glm::scale(glm::translate(glm::mat4(1.0f), position), glm::vec3(0.5f)));
            }

            Light& spot = *scene.createObject<Light>().resolve();
            spot.m_lightType = Light::TYPE_SPOT;
            spot.m_flags = Light::LIGHT_FLAG_SHADOW_CASTER;
            spot.m_spotOuterAngle = 1.6f;
            spot.m_spotInnerAngle = 1.2f;
            spot.m_outerRadius = 60.0f;
            spot.m_shadowMapSize = 1024;
            const glm::vec3 up(0.0f, 1.0f, 0.0f);
            spot.m_localMatrix = glm::inverse(glm::lookAt(glm::vec3(-15.0f, 20.0f, 10.0f), glm::vec3(0.0f), up));
            spotId = spot.m_id;
            for (uint i = 1; i < lightCount; ++i)
            {
                Light& point = *scene.createObject<Light>().resolve();
                point.m_innerRadius = 2.0f;
                point.m_outerRadius = 6.0f;
                point.m_localMatrix = glm::translate(
                    glm::mat4(1.0f), glm::vec3(-extent + 2.0f * extent * float((i * 37) % 101) / 101.0f, 1.5f,
                                               -extent + 2.0f * extent * float((i * 61) % 103) / 103.0f));
            }

            RenderInterface::s_camera = Camera();
            RenderInterface::s_camera.m_eye = glm::vec3(0.0f, 18.0f, 30.0f);
            RenderInterface::s_camera.m_center = glm::vec3(0.0f);
            RenderInterface::s_camera.m_far = 200.0f;
        }

        void addInstance(const ObjectRef<Mesh>& mesh, const glm::mat4& world)
        {
            // The handle that creation gives names the transform; its scene id does not.
            const ObjectRef<Transform> transform = scene.createObject<Transform>();
            transform.resolve()->m_worldMatrix = world;
            transform.resolve()->m_previousWorldMatrix = world;
            Instance instance;
            instance.m_mesh = mesh;
            instance.m_transform = transform;
            scene.createObject<Instance>(&instance);
        }

        Scene scene;
        uint spotId = ObjectBase::NO_ID;
    };

    constexpr uint SIZES[][2] = {{320, 180}, {640, 360}, {1280, 720}};

    double CpuSeconds(clockid_t clock)
    {
        timespec time{};
        clock_gettime(clock, &time);
        return double(time.tv_sec) + double(time.tv_nsec) * 1e-9;
    }

    void BM_DeferredFrame(benchmark::State& state)
    {
        Environment& environment = Environment::Get();
        const uint* size = SIZES[state.range(0)];
        if (!environment.ready() || !environment.resize(size[0], size[1]))
        {
            state.SkipWithError("no GL 4.5 context with the renderer");
            return;
        }
        auto frameScene = std::make_unique<FrameScene>(uint(state.range(1)), uint(state.range(2)));
        RenderInterface::s_camera.m_aspect = float(size[0]) / float(size[1]);
        const GeometryBuffer::DrawCallbacks callbacks;

        // The first frames compile the programs and grow the pools; each of the five ring slots
        // grows its own pools the first time it meets the scene.
        for (uint warmUp = 0; warmUp < FRAME_POOL_COUNT + 1; ++warmUp)
        {
            Scene::RequestShadowMap(frameScene->spotId);
            if (GeometryBuffer::FillBuffers(frameScene->scene, callbacks) != ERROR_CODE_NONE)
            {
                state.SkipWithError("the frame failed");
                return;
            }
            glFinish();
            environment.endFrame();
        }

        double cpuSeconds = 0.0;
        double mainThreadSeconds = 0.0;
        double processSeconds = 0.0;
        for (auto _ : state)
        {
            Scene::RequestShadowMap(frameScene->spotId);
            const auto start = std::chrono::steady_clock::now();
            const double processStart = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
            const double threadStart = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            const ErrorCode code = GeometryBuffer::FillBuffers(frameScene->scene, callbacks);
            mainThreadSeconds += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - threadStart;
            const auto submitted = std::chrono::steady_clock::now();
            glFinish();
            processSeconds += CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;
            const auto finished = std::chrono::steady_clock::now();
            if (code != ERROR_CODE_NONE)
            {
                state.SkipWithError("the frame failed");
                break;
            }
            cpuSeconds += std::chrono::duration<double>(submitted - start).count();
            state.SetIterationTime(std::chrono::duration<double>(finished - start).count());
            environment.endFrame();
        }
        state.counters["cpu_ms"] = benchmark::Counter(cpuSeconds * 1000.0, benchmark::Counter::kAvgIterations);
        state.counters["main_cpu_ms"] =
            benchmark::Counter(mainThreadSeconds * 1000.0, benchmark::Counter::kAvgIterations);
        state.counters["work_ms"] = benchmark::Counter(processSeconds * 1000.0, benchmark::Counter::kAvgIterations);
        // The frame's own GPU timers (smoothed, in ms) show which stage a size change moves.
        const struct
        {
            const char* name;
            const GpuTimer& timer;
        } stages[] = {
            {"prepass_ms", GeometryBuffer::s_depthPrepassTimer},
            {"culling_ms", GeometryBuffer::s_lightCullingTimer},
            {"opaque_ms", GeometryBuffer::s_opaqueTimer},
            {"deferred_ms", GeometryBuffer::s_deferredTimer},
        };
        for (const auto& stage : stages)
            state.counters[stage.name] = stage.timer.m_smoothedTime;
        frameScene.reset();
        Scene::BeginFrame();
    }
    BENCHMARK(BM_DeferredFrame)
        ->ArgNames({"size", "cubes", "lights"})
        ->ArgsProduct({{0, 1, 2}, {1, 100, 1000}, {1, 16, 256}})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);

    void BM_DeferredFrameLarge(benchmark::State& state)
    {
        BM_DeferredFrame(state);
    }
    BENCHMARK(BM_DeferredFrameLarge)
        ->ArgNames({"size", "cubes", "lights"})
        ->ArgsProduct({{0, 1, 2}, {10000}, {256}})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
} // namespace
