// Ray-traced global illumination's share of a whole deferred frame, at 320x180 and 640x360: the
// frame of BenchmarkFrameScene (a plane, 16 cubes, one shadowed spot light) through a lighting
// system that holds one RaytracedGI component linking the spot, added as its node adds it,
// beside the same frame through a lighting system without components. The two frames alternate
// in the same run, so that a machine shared with other jobs disturbs both alike.
// Diffuse: mode 0 ("Diffuse only") at sampling modes 0, 2 and 4, with and without multi-bounce.
// Reflections: mode 1 ("Specular only") at the default sampling mode 3 with multi-bounce: the
// probe pipeline that the reflections need, and the reflections themselves.
// The manual time is the frame with the component, up to the GPU's completion (glFinish);
// "frame_ms" is that frame, "base_ms" the frame without it, "fraction" the component's share
// (frame - base) / frame; "work_fraction" is the same share of the CPU time of every thread of
// the process (on llvmpipe the GPU work runs on those threads); "rays" is what the last frame
// traced.
#include "Lighting/LightingSystem.h"
#include "Lighting/RaytracedGI.h"
#include "Memory.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/Rendering.h"
#include "Scene.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

using namespace Rendering;

namespace
{
    constexpr const char* TITLE = "RaytracedGIBenchmarks";
    constexpr uint SIZES[][2] = {{320, 180}, {640, 360}};
    constexpr uint CUBE_COUNT = 16;

    ErrorCode PreDraw(Scene& scene, void* lighting)
    {
        return static_cast<Lighting::LightingSystem*>(lighting)->preDraw(scene);
    }

    ErrorCode DrawDeferred(Scene& scene, void* lighting)
    {
        return static_cast<Lighting::LightingSystem*>(lighting)->drawDeferred(scene);
    }

    ErrorCode PostProcess(Scene& scene, void* lighting)
    {
        return static_cast<Lighting::LightingSystem*>(lighting)->postProcess(scene);
    }

    // One turn of the frame through a lighting system, as the runtime drives it.
    struct LitFrame
    {
        explicit LitFrame(BenchmarkFrameScene& frameScene) : m_frameScene(frameScene)
        {
            m_callbacks.m_preDrawCallback = &PreDraw;
            m_callbacks.m_drawDeferredCallback = &DrawDeferred;
            m_callbacks.m_postProcessCallback = &PostProcess;
            m_callbacks.m_userData = &m_lighting;
        }

        ~LitFrame() { m_lighting.clear(); }

        // Wall and process CPU seconds up to the GPU's completion; false when the frame failed.
        bool run(double& wallSeconds, double& workSeconds)
        {
            Scene::RequestShadowMap(m_frameScene.spotId);
            const auto start = std::chrono::steady_clock::now();
            const double workStart = BenchmarkCpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
            const bool done = m_lighting.update(m_frameScene.scene, 0.0f) == ERROR_CODE_NONE &&
                              GeometryBuffer::FillBuffers(m_frameScene.scene, m_callbacks) == ERROR_CODE_NONE;
            glFinish();
            workSeconds = BenchmarkCpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - workStart;
            wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return done;
        }

        BenchmarkFrameScene& m_frameScene;
        Lighting::LightingSystem m_lighting;
        GeometryBuffer::DrawCallbacks m_callbacks;
    };

    Lighting::RaytracedGI* AddGI(Lighting::LightingSystem& lighting)
    {
        using Lighting::RaytracedGI;
        RaytracedGI* component = FreeList<RaytracedGI>::Allocate(&lighting);
        if (!component)
            return nullptr;
        if (lighting.addStandaloneComponent(component, &FreeList<RaytracedGI>::Delete<System::ComponentBase>) !=
            ERROR_CODE_NONE)
        {
            FreeList<RaytracedGI>::Delete(component);
            return nullptr;
        }
        return component;
    }

    // Arguments: size index, GI mode, sampling mode, multi-bounce.
    void BM_RaytracedGI(benchmark::State& state)
    {
        BenchmarkFrameEnvironment& environment = BenchmarkFrameEnvironment::Get(TITLE);
        const uint* size = SIZES[state.range(0)];
        if (!environment.ready() || !environment.resize(size[0], size[1]))
        {
            state.SkipWithError("no GL 4.5 context with the renderer");
            return;
        }
        auto frameScene = std::make_unique<BenchmarkFrameScene>(CUBE_COUNT, 1);
        RenderInterface::s_camera.m_aspect = float(size[0]) / float(size[1]);
        // A glossy floor, so that the reflections have something to show.
        const ObjectRef<Material> floor = frameScene->scene.createObject<Material>();
        floor.resolve()->m_roughness = 0.2f;
        frameScene->plane.resolve()->m_material = floor;

        auto base = std::make_unique<LitFrame>(*frameScene);
        auto withGI = std::make_unique<LitFrame>(*frameScene);
        Lighting::RaytracedGI* gi = AddGI(withGI->m_lighting);
        if (!gi)
        {
            state.SkipWithError("the component could not be added");
            return;
        }
        gi->m_mode = uint(state.range(1));
        gi->m_samplingMode = uint(state.range(2));
        gi->m_useMultiBounce = state.range(3) != 0;
        // The scene's first light is the spot.
        gi->m_lightRefs.push_back(ObjectRef<Light>(frameScene->scene.m_lights.m_ids[0], &frameScene->scene.m_lights));
        if (!gi->m_lightRefs.back().resolve())
        {
            state.SkipWithError("the scene has no light to link");
            return;
        }

        // The first frames compile the programs, grow the pools (each of the five ring slots
        // the first time it meets the scene) and let the probes and the cache settle.
        double wall = 0.0;
        double work = 0.0;
        for (uint warmUp = 0; warmUp < FRAME_POOL_COUNT + 3; ++warmUp)
            for (LitFrame* frame : {base.get(), withGI.get()})
            {
                if (!frame->run(wall, work))
                {
                    state.SkipWithError("the frame failed");
                    return;
                }
                environment.endFrame();
            }

        double frameSeconds = 0.0;
        double baseSeconds = 0.0;
        double frameWork = 0.0;
        double baseWork = 0.0;
        for (auto _ : state)
        {
            bool done = base->run(wall, work);
            baseSeconds += wall;
            baseWork += work;
            environment.endFrame();
            done = done && withGI->run(wall, work);
            frameSeconds += wall;
            frameWork += work;
            environment.endFrame();
            if (!done)
            {
                state.SkipWithError("the frame failed");
                break;
            }
            state.SetIterationTime(wall);
        }
        using benchmark::Counter;
        state.counters["frame_ms"] = Counter(frameSeconds * 1000.0, Counter::kAvgIterations);
        state.counters["base_ms"] = Counter(baseSeconds * 1000.0, Counter::kAvgIterations);
        state.counters["fraction"] = frameSeconds > 0.0 ? (frameSeconds - baseSeconds) / frameSeconds : 0.0;
        state.counters["work_fraction"] = frameWork > 0.0 ? (frameWork - baseWork) / frameWork : 0.0;
        uint rays = 0;
        glGetNamedBufferSubData(gi->m_rayCountBuffer.getBuffer(), 0, sizeof(uint), &rays);
        state.counters["rays"] = double(rays);
        withGI.reset();
        base.reset();
        frameScene.reset();
        Scene::BeginFrame();
    }

    BENCHMARK(BM_RaytracedGI)
        ->ArgNames({"size", "mode", "sampling", "bounce"})
        ->ArgsProduct({{0, 1}, {0}, {0, 2, 4}, {0, 1}})
        ->Args({0, 1, 3, 1})
        ->Args({1, 1, 3, 1})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
} // namespace
