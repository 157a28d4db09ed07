// Photon mapping's gather (PhotonMapping::Resolve) beside the deferred frame it lights, at
// 320x180 and 640x360, over 10^4, 10^5 and 10^6 photons spread over the floor of a plane with 16
// cubes lit by a spot light. BM_PhotonFrame is the peer: one deferred frame of that scene
// (GeometryBuffer::FillBuffers). BM_PhotonResolve times the whole gather; BM_PhotonResolveCapped
// the same with the density estimate bounded to one photon per pixel, so that the difference is
// the density estimate's; BM_PhotonDenoise the GI denoiser alone, so that Capped minus Denoise is
// the tiling (de-interleaving, depth bounds, the four tile kernels, the re-interleave). Each is
// timed up to the GPU's completion. Photons are written straight into the photon buffer: the
// reflective shadow map and the tracing are not timed there.
//
// BM_PhotonLitFrame is the whole frame as the player draws it: the lighting system's update and
// the deferred frame with its pre-draw, deferred and post-process passes, the spot light casting
// photons (its reflective shadow map, the acceleration structure, the tracing with one bounce,
// the gather and the denoiser). photons 0 is the same frame without the caster, its peer. GPU
// timestamps taken at every debug group the engine opens and closes split the frame into
// "rsm" (RSMClear, RSMRender), "acceleration" (BuildAccelerationStructure, which photon mapping
// asks for), "trace" (GeneratePhotons: spawning, tracing, bounces), "tiling"
// (de-interleaving, depth bounds and the three tile kernels), "density" (DensityEstimation and
// the re-interleave) and "denoise" (GIDenoise): each is reported in milliseconds per frame and
// as a share of the frame's GPU time, "photon_share" their sum.
#include "Application.h"
#include "Lighting/Internal/DeinterleavedGeometryBuffer.h"
#include "Lighting/LightingSystem.h"
#include "Lighting/PhotonMapping.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderPass.h"
#include "Rendering/TextureCache.h"
#include "Scene.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/packing.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Rendering;
using Lighting::PhotonMapping;

namespace
{
    BenchmarkFrameEnvironment& Environment()
    {
        return BenchmarkFrameEnvironment::Get("PhotonMappingBenchmarks");
    }

    constexpr float EXTENT = 20.0f;
    constexpr uint SIZES[][2] = {{320, 180}, {640, 360}};

    // The plane with 16 cubes, a spot light over it and a camera that sees the plane.
    struct FrameScene
    {
        FrameScene()
        {
            AddInstance(scene, Scene::CreatePlaneMesh(scene, 1), glm::scale(glm::mat4(1.0f), glm::vec3(EXTENT)));
            const ObjectRef<Mesh> cube = Scene::CreateCubeMesh(scene);
            for (uint i = 0; i < 16; ++i)
            {
                const glm::vec3 position(-EXTENT + 8.0f * float(i % 4 + 1), 0.5f, -EXTENT + 8.0f * float(i / 4 + 1));
                AddInstance(scene, cube, glm::scale(glm::translate(glm::mat4(1.0f), position), glm::vec3(0.5f)));
            }
            spotRef = scene.createObject<Light>();
            Light& spot = *spotRef.resolve();
            spot.m_lightType = Light::TYPE_SPOT;
            spot.m_spotOuterAngle = 1.6f;
            spot.m_spotInnerAngle = 1.2f;
            spot.m_outerRadius = 60.0f;
            spot.m_localMatrix = glm::inverse(
                glm::lookAt(glm::vec3(-15.0f, 20.0f, 10.0f), glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f)));
            RenderInterface::s_camera = Camera();
            RenderInterface::s_camera.m_eye = glm::vec3(0.0f, 18.0f, 30.0f);
            RenderInterface::s_camera.m_center = glm::vec3(0.0f);
            RenderInterface::s_camera.m_far = 200.0f;
        }


        Scene scene;
        ObjectRef<Light> spotRef;
    };

    // The frame drawn once into the G-buffer, the photons on the plane and the shared resources.
    struct PhotonFrame
    {
        bool make(uint sizeIndex, uint photonCount)
        {
            BenchmarkFrameEnvironment& environment = Environment();
            const uint* size = SIZES[sizeIndex];
            if (!environment.ready() || !environment.resize(size[0], size[1]))
                return false;
            frameScene = std::make_unique<FrameScene>();
            RenderInterface::s_camera.m_aspect = float(size[0]) / float(size[1]);
            const GeometryBuffer::DrawCallbacks callbacks;
            for (uint warmUp = 0; warmUp < FRAME_POOL_COUNT + 1; ++warmUp)
            {
                if (GeometryBuffer::FillBuffers(frameScene->scene, callbacks) != ERROR_CODE_NONE)
                    return false;
                glFinish();
                environment.endFrame();
            }
            // Photons over the lit floor, of the default size and power.
            std::mt19937 random(photonCount);
            std::uniform_real_distribution<float> across(-EXTENT, EXTENT);
            std::vector<PhotonMapping::PhotonRecord> photons(photonCount);
            for (PhotonMapping::PhotonRecord& photon : photons)
                photon = PhotonMapping::PhotonRecord{glm::vec3(across(random), 0.0f, across(random)), 0.5f,
                                                     glm::vec3(10000.0f / float(photonCount)),
                                                     glm::packSnorm4x8(glm::vec4(0.0f, 1.0f, 0.0f, 0.0f))};
            if (photonBuffer.create(photonCount, CPU_ACCESS_MODE_NONE, photons.data()) != ERROR_CODE_NONE ||
                photonCountBuffer.create(1, CPU_ACCESS_MODE_NONE, &photonCount) != ERROR_CODE_NONE ||
                PhotonMapping::EnsureFrameResources() != ERROR_CODE_NONE)
                return false;
            // Five frames settle the culling buffer's size from its read-back.
            for (uint warmUp = 0; warmUp < FRAME_POOL_COUNT + 2; ++warmUp)
            {
                if (resolve() != ERROR_CODE_NONE)
                    return false;
                glFinish();
                environment.endFrame();
            }
            return true;
        }

        ErrorCode resolve() { return PhotonMapping::Resolve(photonBuffer, photonCountBuffer); }

        ~PhotonFrame()
        {
            photonBuffer.destroy();
            photonCountBuffer.destroy();
            frameScene.reset();
            Scene::BeginFrame();
        }

        std::unique_ptr<FrameScene> frameScene;
        StorageBuffer<PhotonMapping::PhotonRecord> photonBuffer;
        StorageBuffer<uint> photonCountBuffer;
    };

    // Times `step` per iteration up to the GPU's completion.
    template <typename Step>
    void TimeStep(benchmark::State& state, Step&& step)
    {
        for (auto _ : state)
        {
            const auto start = std::chrono::steady_clock::now();
            if (step() != ERROR_CODE_NONE)
            {
                state.SkipWithError("the step failed");
                break;
            }
            glFinish();
            state.SetIterationTime(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            Environment().endFrame();
        }
    }

    void BM_PhotonFrame(benchmark::State& state)
    {
        PhotonFrame frame;
        if (!frame.make(uint(state.range(0)), 1))
        {
            state.SkipWithError("no GL 4.5 context with the renderer");
            return;
        }
        const GeometryBuffer::DrawCallbacks callbacks;
        TimeStep(state, [&] { return GeometryBuffer::FillBuffers(frame.frameScene->scene, callbacks); });
    }
    BENCHMARK(BM_PhotonFrame)->ArgNames({"size"})->DenseRange(0, 1)->UseManualTime()->Unit(benchmark::kMillisecond);

    void BM_PhotonResolve(benchmark::State& state)
    {
        PhotonFrame frame;
        if (!frame.make(uint(state.range(0)), uint(state.range(1))))
        {
            state.SkipWithError("the photon frame could not be made");
            return;
        }
        TimeStep(state, [&] { return frame.resolve(); });
    }

    void BM_PhotonResolveCapped(benchmark::State& state)
    {
        PhotonFrame frame;
        if (!frame.make(uint(state.range(0)), uint(state.range(1))))
        {
            state.SkipWithError("the photon frame could not be made");
            return;
        }
        const uint saved = g_maxPhotonCountPerPixel;
        g_maxPhotonCountPerPixel = 1;
        TimeStep(state, [&] { return frame.resolve(); });
        g_maxPhotonCountPerPixel = saved;
    }

    void BM_PhotonDenoise(benchmark::State& state)
    {
        PhotonFrame frame;
        if (!frame.make(uint(state.range(0)), uint(state.range(1))))
        {
            state.SkipWithError("the photon frame could not be made");
            return;
        }
        Texture2D& output = GeometryBuffer::Get(GBUFFER_DIFFUSE);
        TimeStep(state, [&] { return PhotonMapping::s_giDenoiser.apply(PhotonMapping::s_diffuseBuffer, output); });
    }

    void PhotonArguments(benchmark::internal::Benchmark* benchmark)
    {
        benchmark->ArgNames({"size", "photons"})
            ->ArgsProduct({{0, 1}, {10000, 100000, 1000000}})
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    BENCHMARK(BM_PhotonResolve)->Apply(PhotonArguments);
    BENCHMARK(BM_PhotonResolveCapped)->Apply(PhotonArguments);
    BENCHMARK(BM_PhotonDenoise)->Apply(PhotonArguments);

    // GPU timestamps at every debug group's push and pop while installed over GLEW's entry
    // points; the groups nested in one already counted are not counted again.
    namespace PhaseTimer
    {
        enum Phase
        {
            PHASE_RSM,
            PHASE_ACCELERATION,
            PHASE_TRACE,
            PHASE_TILING,
            PHASE_DENSITY,
            PHASE_DENOISE,
            PHASE_COUNT,
            PHASE_NONE = PHASE_COUNT
        };
        constexpr const char* PHASE_NAMES[PHASE_COUNT] = {"rsm", "acceleration", "trace", "tiling", "density",
                                                           "denoise"};

        Phase Classify(const std::string& group)
        {
            static const struct
            {
                const char* group;
                Phase phase;
            } table[] = {
                {"RSMClear", PHASE_RSM},
                {"RSMRender", PHASE_RSM},
                {"BuildAccelerationStructure", PHASE_ACCELERATION},
                {"GeneratePhotons", PHASE_TRACE},
                {"DeinterleaveGBuffers", PHASE_TILING},
                {"DeinterleavedDepthBounds", PHASE_TILING},
                {"ClearPhotonTiles", PHASE_TILING},
                {"PreparePhotonTiles", PHASE_TILING},
                {"WritePhotonTiles", PHASE_TILING},
                {"DensityEstimation", PHASE_DENSITY},
                {"ResolveDeinterleavedBuffer", PHASE_DENSITY},
                {"GIDenoise", PHASE_DENOISE},
            };
            for (const auto& entry : table)
                if (group == entry.group)
                    return entry.phase;
            return PHASE_NONE;
        }

        struct Open
        {
            Phase phase;
            GLuint begin;
            bool counted; // this group or one around it has a phase
        };
        struct Interval
        {
            Phase phase;
            GLuint begin;
            GLuint end;
        };

        PFNGLPUSHDEBUGGROUPPROC s_push = nullptr;
        PFNGLPOPDEBUGGROUPPROC s_pop = nullptr;
        std::vector<GLuint> s_queries;
        size_t s_used = 0;
        std::vector<Open> s_open;
        std::vector<Interval> s_intervals;
        uint s_groups = 0;

        GLuint Stamp()
        {
            if (s_used == s_queries.size())
            {
                s_queries.resize(s_queries.size() + 256);
                glGenQueries(256, &s_queries[s_used]);
            }
            const GLuint query = s_queries[s_used++];
            glQueryCounter(query, GL_TIMESTAMP);
            return query;
        }

        void GLAPIENTRY Push(GLenum source, GLuint id, GLsizei length, const GLchar* message)
        {
            const std::string name(message, length < 0 ? std::strlen(message) : size_t(length));
            const Phase phase = Classify(name);
            const bool inside = !s_open.empty() && s_open.back().counted;
            ++s_groups;
            s_open.push_back({phase, phase != PHASE_NONE && !inside ? Stamp() : 0u, inside || phase != PHASE_NONE});
            s_push(source, id, length, message);
        }

        void GLAPIENTRY Pop()
        {
            s_pop();
            if (s_open.empty())
                return;
            const Open open = s_open.back();
            s_open.pop_back();
            if (open.begin != 0)
                s_intervals.push_back({open.phase, open.begin, Stamp()});
        }

        void Install()
        {
            s_push = __glewPushDebugGroup;
            s_pop = __glewPopDebugGroup;
            __glewPushDebugGroup = &Push;
            __glewPopDebugGroup = &Pop;
        }

        void Uninstall()
        {
            if (s_push)
            {
                __glewPushDebugGroup = s_push;
                __glewPopDebugGroup = s_pop;
            }
            if (!s_queries.empty())
                glDeleteQueries(GLsizei(s_queries.size()), s_queries.data());
            s_queries.clear();
            s_push = nullptr;
            s_pop = nullptr;
        }

        void BeginFrame()
        {
            s_used = 0;
            s_open.clear();
            s_intervals.clear();
        }

        GLuint64 Result(GLuint query)
        {
            GLuint64 value = 0;
            glGetQueryObjectui64v(query, GL_QUERY_RESULT, &value);
            return value;
        }
    }

    void BM_PhotonLitFrame(benchmark::State& state)
    {
        BenchmarkFrameEnvironment& environment = Environment();
        const uint* size = SIZES[state.range(0)];
        const uint photonCount = uint(state.range(1));
        if (!environment.ready() || !environment.resize(size[0], size[1]))
        {
            state.SkipWithError("no GL 4.5 context with the renderer");
            return;
        }
        auto frameScene = std::make_unique<FrameScene>();
        RenderInterface::s_camera.m_aspect = float(size[0]) / float(size[1]);
        auto lighting = std::make_unique<Lighting::LightingSystem>();
        if (photonCount != 0)
        {
            PhotonMapping* caster = lighting->addComponent<PhotonMapping>(frameScene->spotRef);
            if (!caster)
            {
                state.SkipWithError("no photon caster");
                return;
            }
            caster->m_photonCount = photonCount;
        }
        GeometryBuffer::DrawCallbacks callbacks;
        callbacks.m_preDrawCallback = [](Scene& scene, void* system)
        { return static_cast<Lighting::LightingSystem*>(system)->preDraw(scene); };
        callbacks.m_drawDeferredCallback = [](Scene& scene, void* system)
        { return static_cast<Lighting::LightingSystem*>(system)->drawDeferred(scene); };
        callbacks.m_postProcessCallback = [](Scene& scene, void* system)
        { return static_cast<Lighting::LightingSystem*>(system)->postProcess(scene); };
        callbacks.m_userData = lighting.get();
        const auto frame = [&] {
            if (lighting->update(frameScene->scene, 0.0f) != ERROR_CODE_NONE ||
                GeometryBuffer::FillBuffers(frameScene->scene, callbacks) != ERROR_CODE_NONE)
                return false;
            return GeometryBuffer::UpdatePreviousBuffers() == ERROR_CODE_NONE;
        };
        const auto finish = [&] {
            lighting.reset();
            frameScene.reset();
            Lighting::LightingSystem::Clear();
            Scene::BeginFrame();
        };
        // The culling buffer settles its size from a read-back five frames late.
        for (uint warmUp = 0; warmUp < FRAME_POOL_COUNT + 3; ++warmUp)
        {
            if (!frame())
            {
                state.SkipWithError("the frame failed");
                finish();
                return;
            }
            glFinish();
            environment.endFrame();
        }

        PhaseTimer::Install();
        double phaseSeconds[PhaseTimer::PHASE_COUNT] = {};
        double gpuFrameSeconds = 0.0;
        uint groups = 0;
        for (auto _ : state)
        {
            PhaseTimer::BeginFrame();
            PhaseTimer::s_groups = 0;
            const GLuint frameBegin = PhaseTimer::Stamp();
            const auto start = std::chrono::steady_clock::now();
            const bool done = frame();
            const GLuint frameEnd = PhaseTimer::Stamp();
            glFinish();
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (!done)
            {
                state.SkipWithError("the frame failed");
                break;
            }
            gpuFrameSeconds += double(PhaseTimer::Result(frameEnd) - PhaseTimer::Result(frameBegin)) * 1e-9;
            for (const PhaseTimer::Interval& interval : PhaseTimer::s_intervals)
                phaseSeconds[interval.phase] +=
                    double(PhaseTimer::Result(interval.end) - PhaseTimer::Result(interval.begin)) * 1e-9;
            groups = PhaseTimer::s_groups;
            environment.endFrame();
        }
        PhaseTimer::Uninstall();
        finish();

        const double iterations = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
        state.counters["frame_gpu_ms"] = gpuFrameSeconds / iterations * 1e3;
        double photonSeconds = 0.0;
        for (uint phase = 0; phase < PhaseTimer::PHASE_COUNT; ++phase)
        {
            const std::string name = PhaseTimer::PHASE_NAMES[phase];
            state.counters[name + "_ms"] = phaseSeconds[phase] / iterations * 1e3;
            state.counters[name + "_share"] = gpuFrameSeconds > 0.0 ? phaseSeconds[phase] / gpuFrameSeconds : 0.0;
            photonSeconds += phaseSeconds[phase];
        }
        state.counters["photon_share"] = gpuFrameSeconds > 0.0 ? photonSeconds / gpuFrameSeconds : 0.0;
        if (groups == 0)
            state.SkipWithError("no debug group was opened: the phases cannot be timed");
    }
    BENCHMARK(BM_PhotonLitFrame)
        ->ArgNames({"size", "photons"})
        ->ArgsProduct({{0, 1}, {0, 10000, 100000, 1000000}})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}
