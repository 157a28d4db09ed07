// The ray-traced reflections alone (RaytracedGI::drawDeferred: its four full-screen passes), at
// 320x180 and 640x360, against the whole frame they belong to: the frame of BenchmarkFrameScene
// with a glossy plane, through a lighting system that holds one RaytracedGI component in mode 2
// linking the spot. After each frame the reflections run once more on their own between two
// glFinish calls; the manual time is that run. "frame_ms" is the frame, "reflections_ms" the
// reflections, "fraction" reflections / frame.
#include "Rendering/Rendering.h"

#include "BenchmarkGlContext.h"
#include "RaytracedGIBenchmarkSupport.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

using namespace Rendering;

namespace
{
    constexpr const char* TITLE = "RaytracedReflectionsBenchmarks";
    constexpr uint SIZES[][2] = {{320, 180}, {640, 360}};

    double Seconds(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // Arguments: size index.
    void BM_RaytracedReflections(benchmark::State& state)
    {
        BenchmarkFrameEnvironment& environment = BenchmarkFrameEnvironment::Get(TITLE);
        const uint* size = SIZES[state.range(0)];
        if (!environment.ready() || !environment.resize(size[0], size[1]))
        {
            state.SkipWithError("no GL 4.5 context with the renderer");
            return;
        }
        auto frameScene = MakeGlossyFrameScene(size[0], size[1]);
        Scene& scene = frameScene->scene;
        auto frame = std::make_unique<LitFrame>(scene, frameScene->spotId);
        using Lighting::RaytracedGI;
        RaytracedGI* gi = AddGI(frame->m_lighting);
        if (!gi)
        {
            state.SkipWithError("the component could not be added");
            return;
        }
        gi->m_lightRefs.push_back(ObjectRef<Light>(scene.m_lights.m_ids[0], &scene.m_lights));

        // The first frames compile the programs, grow the pools and let the probes settle.
        double seconds = 0.0;
        double work = 0.0;
        for (uint warmUp = 0; warmUp < FRAME_POOL_COUNT + 3; ++warmUp)
        {
            const bool done = frame->run(seconds, work);
            environment.endFrame();
            if (!done)
            {
                state.SkipWithError("the frame failed");
                return;
            }
        }

        double frameSeconds = 0.0;
        double reflectionSeconds = 0.0;
        for (auto _ : state)
        {
            bool done = frame->run(seconds, work);
            environment.endFrame();
            frameSeconds += seconds;
            const auto start = std::chrono::steady_clock::now();
            done = done && gi->drawDeferred(scene) == ERROR_CODE_NONE;
            glFinish();
            const double reflections = Seconds(start);
            reflectionSeconds += reflections;
            if (!done)
            {
                state.SkipWithError("the frame or the reflections failed");
                break;
            }
            state.SetIterationTime(reflections);
        }
        using benchmark::Counter;
        state.counters["frame_ms"] = Counter(frameSeconds * 1000.0, Counter::kAvgIterations);
        state.counters["reflections_ms"] = Counter(reflectionSeconds * 1000.0, Counter::kAvgIterations);
        state.counters["fraction"] = frameSeconds > 0.0 ? reflectionSeconds / frameSeconds : 0.0;
        frame.reset();
        frameScene.reset();
        Scene::BeginFrame();
    }

    BENCHMARK(BM_RaytracedReflections)
        ->ArgNames({"size"})
        ->Args({0})
        ->Args({1})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
} // namespace
