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
    constexpr const char* TITLE = "DeferredFrameBenchmarks";

    constexpr uint SIZES[][2] = {{320, 180}, {640, 360}, {1280, 720}};

    void BM_DeferredFrame(benchmark::State& state)
    {
        BenchmarkFrameEnvironment& environment = BenchmarkFrameEnvironment::Get(TITLE);
        const uint* size = SIZES[state.range(0)];
        if (!environment.ready() || !environment.resize(size[0], size[1]))
        {
            state.SkipWithError("no GL 4.5 context with the renderer");
            return;
        }
        auto frameScene = std::make_unique<BenchmarkFrameScene>(uint(state.range(1)), uint(state.range(2)));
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
            const double processStart = BenchmarkCpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
            const double threadStart = BenchmarkCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            const ErrorCode code = GeometryBuffer::FillBuffers(frameScene->scene, callbacks);
            mainThreadSeconds += BenchmarkCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - threadStart;
            const auto submitted = std::chrono::steady_clock::now();
            glFinish();
            processSeconds += BenchmarkCpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;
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
