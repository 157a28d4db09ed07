// The lighting system's costs, each beside a reference in the same run:
// - BM_ShadowedFrame: one deferred frame at 640x360 of a plane with 100 cubes under one spot
//   light, without a shadow caster (the reference: mode -1) and with one in PCF (0) or MSM (1)
//   mode with maps of 512, 1024 and 2048 texels; the light's share of the frame is the
//   difference to the reference over the shadowed frame. Manual time: up to glFinish.
// - BM_LightingUpdate against BM_RequestMapsDirectly: the lighting system's update of 1,000
//   lights with a shadow caster each, against a loop that asks the same 1,000 maps itself.
// - BM_GatherRaytracedInstances against BM_GatherByHand: the acceleration structure's instance
//   gather over 32,768 instances (a scene's most) on the thread pool with 0 (inline), 2 and 8
//   workers, against a plain serial loop with the same test.
#include "Application.h"
#include "Lighting/LightingSystem.h"
#include "Lighting/ShadowCaster.h"
#include "RenderInstance.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderPass.h"
#include "Rendering/Rendering.h"
#include "Rendering/Texture.h"
#include "Rendering/TextureCache.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"
#include "ThreadPool.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

using namespace Rendering;

namespace
{
    // A hidden GL 4.5 window with the renderer as start-up leaves it, at 640x360.
    class Environment
    {
    public:
        // The first benchmark that asks creates the window and the renderer; later ones share
        // them. Benchmarks that never ask, such as the instance gathers, run without GL.
        static Environment& Get()
        {
            static Environment s_environment;
            return s_environment;
        }

        bool ready() const { return m_ready; }

        void endFrame() { EndBenchmarkFrame(m_application); }

    private:
        Environment()
        {
            if (!m_gl.m_context)
                return;
            // The application's window size has to agree with the size passed to the renderer
            // below, as the application object is used again at the end of each frame.
            m_application.m_windowWidth = 640;
            m_application.m_windowHeight = 360;
            m_ready = StartBenchmarkRenderer(m_application, 640, 360);
        }

        ~Environment()
        {
            // The renderer is stopped while the context still exists: m_gl is destroyed only after
            // this body.
            if (m_gl.m_context)
            {
                StopBenchmarkRenderer();
            }
        }

        Application m_application{TypeRecordOf<Application>()};
        BenchmarkGlContext m_gl{"LightingBenchmarks"};
        bool m_ready = false;
    };

    // Adapts the untyped callback to the lighting system. The user data must therefore point to a
    // live LightingSystem, as BM_ShadowedFrame sets it up.
    ErrorCode PreDraw(Scene& scene, void* lighting)
    {
        return static_cast<Lighting::LightingSystem*>(lighting)->preDraw(scene);
    }

    void BM_ShadowedFrame(benchmark::State& state)
    {
        Environment& environment = Environment::Get();
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context with the renderer");
            return;
        }
        // Signed, because -1 stands for the reference without a shadow caster; 0 and 1 are
        // converted directly to the caster's shadow mode.
        const int mode = int(state.range(0));
        auto scene = std::make_unique<Scene>();
        AddInstance(*scene, Scene::CreatePlaneMesh(*scene, 1), glm::scale(glm::mat4(1.0f), glm::vec3(20.0f)));
        const ObjectRef<Mesh> cube = Scene::CreateCubeMesh(*scene);
        // Lays the cubes out in a 10 x 10 grid that shares one mesh. The remainder gives the
        // column and the integer quotient the row: i = 37 lands at x = -18 + 3.6 * 7 = 7.2 and z =
        // -18 + 3.6 * 3 = -7.2.
        for (uint i = 0; i < 100; ++i)
            AddInstance(*scene, cube,
                        glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(-18.0f + 3.6f * float(i % 10), 0.5f,
                                                                             -18.0f + 3.6f * float(i / 10))),
                                   glm::vec3(0.5f)));
        const ObjectRef<Light> light = scene->createObject<Light>();
        Light& spot = *light.resolve();
        spot.m_lightType = Light::TYPE_SPOT;
        // The flag and the ShadowCaster component added below go together. The reference has
        // neither but keeps the same light, so the light's unshadowed shading is in both
        // measurements and cancels in the difference.
        spot.m_flags = mode >= 0 ? uint(Light::LIGHT_FLAG_SHADOW_CASTER) : 0u;
        spot.m_spotOuterAngle = 1.6f;
        spot.m_spotInnerAngle = 1.2f;
        spot.m_outerRadius = 60.0f;
        spot.m_shadowMapSize = uint(state.range(1));
        // lookAt yields the world-to-light transform; its inverse places the light at (-15, 20,
        // 10), aimed at the origin.
        spot.m_localMatrix =
            glm::inverse(glm::lookAt(glm::vec3(-15.0f, 20.0f, 10.0f), glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f)));
        // The camera is static and shared, so it is reset to its defaults before the fields that
        // matter here are set.
        RenderInterface::s_camera = Camera();
        RenderInterface::s_camera.m_eye = glm::vec3(0.0f, 18.0f, 30.0f);
        RenderInterface::s_camera.m_center = glm::vec3(0.0f);
        RenderInterface::s_camera.m_far = 200.0f;
        RenderInterface::s_camera.m_aspect = 640.0f / 360.0f;

        auto lighting = std::make_unique<Lighting::LightingSystem>();
        if (mode >= 0)
            lighting->addComponent<Lighting::ShadowCaster>(light)->m_shadowMode =
                Lighting::ShadowCaster::ShadowMode(mode);
        GeometryBuffer::DrawCallbacks callbacks;
        callbacks.m_preDrawCallback = &PreDraw;
        // A raw pointer: the lighting system must outlive every frame drawn with these callbacks.
        callbacks.m_userData = lighting.get();

        // Runs the lighting update first and fills the buffers only if it succeeded. The lambda
        // issues the work without waiting, so the caller has to call glFinish.
        const auto frame = [&] {
            if (lighting->update(*scene, 0.0f) != ERROR_CODE_NONE)
                return false;
            return GeometryBuffer::FillBuffers(*scene, callbacks) == ERROR_CODE_NONE;
        };
        // Three untimed frames absorb one-off work such as first-use creation, and stop the
        // benchmark early if a frame fails.
        for (uint warmUp = 0; warmUp < 3; ++warmUp)
        {
            if (!frame())
            {
                state.SkipWithError("the frame failed");
                return;
            }
            glFinish();
            environment.endFrame();
        }
        for (auto _ : state)
        {
            const auto start = std::chrono::steady_clock::now();
            const bool done = frame();
            // Waiting before the second clock reading brings the GPU's work into the interval. The
            // end-of-frame bookkeeping comes after it and is left out.
            glFinish();
            const auto finished = std::chrono::steady_clock::now();
            if (!done)
            {
                state.SkipWithError("the frame failed");
                // Leaves the loop instead of returning, so that the clean-up below still runs.
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(finished - start).count());
            environment.endFrame();
        }
        // The lighting system goes before the scene, because its components are attached to the
        // scene's lights.
        lighting->clear();
        lighting.reset();
        scene.reset();
        Scene::BeginFrame();
    }
    // Gives nine rows. The reference is repeated for each map size, so every shadowed row has a
    // counterpart with the same argument. Manual time makes the library use the interval set in
    // the loop.
    BENCHMARK(BM_ShadowedFrame)
        ->ArgNames({"mode", "map"})
        ->ArgsProduct({{-1, 0, 1}, {512, 1024, 2048}})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

    constexpr uint LIGHT_COUNT = 1000;

    struct LightScene
    {
        LightScene()
        {
            for (uint i = 0; i < LIGHT_COUNT; ++i)
            {
                const ObjectRef<Light> light = scene.createObject<Light>();
                light.resolve()->m_flags = Light::LIGHT_FLAG_SHADOW_CASTER;
                lights.push_back(light);
                // 7919 shares no factor with 1000, so the priorities are a permutation of 0..999
                // in scattered order: lights 0, 1, 2, 3 get 0, 919, 838, 757. No two casters tie,
                // and they are not already in order.
                lighting.addComponent<Lighting::ShadowCaster>(light)->m_priority = float((i * 7919) % LIGHT_COUNT);
            }
        }

        // Declared before the lighting system, so it is destroyed after it and the components
        // never outlive the lights they refer to.
        Scene scene;
        Lighting::LightingSystem lighting;
        std::vector<ObjectRef<Light>> lights;
    };

    void BM_LightingUpdate(benchmark::State& state)
    {
        LightScene lights;
        for (auto _ : state)
        {
            // The request list is static and would otherwise carry entries over from the previous
            // iteration. The reference clears it inside its timed loop too, so the cost is in
            // both.
            Scene::s_shadowMapEntries.clear();
            benchmark::DoNotOptimize(lights.lighting.update(lights.scene, 0.0f));
        }
        Scene::s_shadowMapEntries.clear();
    }
    BENCHMARK(BM_LightingUpdate)->Unit(benchmark::kMicrosecond);

    // The reference: what the 1,000 casters' updates amount to, asked directly.
    void BM_RequestMapsDirectly(benchmark::State& state)
    {
        LightScene lights;
        for (auto _ : state)
        {
            Scene::s_shadowMapEntries.clear();
            // Resolving each reference and testing the flag are part of the reference's cost; only
            // the lighting system's own component handling is left out.
            for (const ObjectRef<Light>& reference : lights.lights)
                if (const Light* light = reference.resolve(); light->m_flags & Light::LIGHT_FLAG_SHADOW_CASTER)
                    Scene::RequestShadowMap(light->m_id);
            benchmark::DoNotOptimize(Scene::s_shadowMapEntries.m_count);
        }
        Scene::s_shadowMapEntries.clear();
    }
    BENCHMARK(BM_RequestMapsDirectly)->Unit(benchmark::kMicrosecond);

    // A scene holds at most 32,768 instances.
    constexpr uint INSTANCE_COUNT = 32768;

    // Every other instance traced, every fifth on a mesh of a pass without ray tracing.
    struct InstanceScene
    {
        InstanceScene()
        {
            meshes[0] = scene.createObject<Mesh>();
            meshes[1] = scene.createObject<Mesh>();
            meshes[0].resolve()->m_indexCount = 36;
            meshes[1].resolve()->m_indexCount = 36;
            meshes[1].resolve()->m_renderPass = RenderPass::MAX_RENDER_PASS_COUNT - 1;
            // The two patterns overlap with period ten: only indices ending in 1, 3, 7 or 9 have
            // both the ray-tracing flag and the first mesh. That is 13,107 of the 32,768
            // instances, so the gather must reject the majority.
            for (uint i = 0; i < INSTANCE_COUNT; ++i)
            {
                Instance instance;
                instance.m_mesh = meshes[i % 5 == 0 ? 1 : 0];
                instance.m_flags = i % 2 ? Instance::INSTANCE_FLAG_RAYTRACED : Instance::INSTANCE_FLAG_SHADOW_CASTER;
                scene.createObject<Instance>(&instance);
            }
            // Sized for the case where every instance passes, because the gathers write through a
            // plain pointer or index and cannot grow it.
            output.resize(INSTANCE_COUNT);
        }

        Scene scene;
        ObjectRef<Mesh> meshes[2];
        std::vector<RenderInstance> output;
    };

    void BM_GatherRaytracedInstances(benchmark::State& state)
    {
        // Any pool left by an earlier benchmark is removed first; otherwise the row with 0 workers
        // would not run inline.
        ThreadPool::Destroy();
        if (state.range(0) != 0 && ThreadPool::Create(uint(state.range(0))) != ERROR_CODE_NONE)
        {
            state.SkipWithError("no thread pool");
            return;
        }
        InstanceScene instances;
        for (auto _ : state)
            benchmark::DoNotOptimize(
                Lighting::LightingSystem::GatherRaytracedInstances(instances.scene, instances.output.data()));
        ThreadPool::Destroy();
    }
    BENCHMARK(BM_GatherRaytracedInstances)->ArgName("workers")->Arg(0)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond);

    // The reference: the same test in a plain loop on one thread.
    void BM_GatherByHand(benchmark::State& state)
    {
        InstanceScene instances;
        // The pointer is taken once, which holds because no instance is created or removed during
        // the loop.
        const Instance* records = instances.scene.getObjects<Instance>();
        for (auto _ : state)
        {
            uint count = 0;
            for (uint i = 0; i < instances.scene.m_instances.m_count; ++i)
            {
                RenderInstance instance;
                Scene::ComputeInstanceBounds(instance, records[i]);
                // The pass index is filled in by the bounds computation, so that has to run first,
                // even for instances rejected here. The test for no pass must precede GetFlags,
                // which is given the index.
                if (instance.m_renderPassIndex != Mesh::NO_RENDER_PASS &&
                    (records[i].m_flags & Instance::INSTANCE_FLAG_RAYTRACED) &&
                    (RenderPass::GetFlags(instance.m_renderPassIndex) & RENDER_PASS_FLAG_RAYTRACED))
                    instances.output[count++] = instance;
            }
            benchmark::DoNotOptimize(count);
        }
    }
    BENCHMARK(BM_GatherByHand)->Unit(benchmark::kMicrosecond);
} // namespace
