// One turn of a lighting system through the deferred frame, timed up to the GPU's completion, as
// the lighting benchmarks run it, and the share of a component measured by running the frame with
// and without it in turn.
#pragma once

#include "Lighting/LightingSystem.h"
#include "Rendering/GeometryBuffer.h"
#include "Scene.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <chrono>

inline ErrorCode LitFramePreDraw(Scene& scene, void* lighting)
{
    return static_cast<Lighting::LightingSystem*>(lighting)->preDraw(scene);
}

inline ErrorCode LitFrameDrawDeferred(Scene& scene, void* lighting)
{
    return static_cast<Lighting::LightingSystem*>(lighting)->drawDeferred(scene);
}

inline ErrorCode LitFramePostProcess(Scene& scene, void* lighting)
{
    return static_cast<Lighting::LightingSystem*>(lighting)->postProcess(scene);
}

// One turn of the frame through a lighting system as the application drives it, the previous-frame
// targets handed on at its end (the component's reprojection reads them).
struct LitFrame
{
    LitFrame(Scene& scene, uint shadowLightId) : m_scene(scene), m_shadowLightId(shadowLightId)
    {
        m_callbacks.m_preDrawCallback = &LitFramePreDraw;
        m_callbacks.m_drawDeferredCallback = &LitFrameDrawDeferred;
        m_callbacks.m_postProcessCallback = &LitFramePostProcess;
        m_callbacks.m_userData = &m_lighting;
    }

    ~LitFrame() { m_lighting.clear(); }

    // Wall and process CPU seconds up to the GPU's completion; false when the frame failed.
    bool run(double& wallSeconds, double& workSeconds)
    {
        Scene::RequestShadowMap(m_shadowLightId);
        const auto start = std::chrono::steady_clock::now();
        const double workStart = BenchmarkCpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const bool done = m_lighting.update(m_scene, 0.0f) == ERROR_CODE_NONE &&
                          Rendering::GeometryBuffer::FillBuffers(m_scene, m_callbacks) == ERROR_CODE_NONE &&
                          Rendering::GeometryBuffer::UpdatePreviousBuffers() == ERROR_CODE_NONE;
        glFinish();
        workSeconds = BenchmarkCpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - workStart;
        wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return done;
    }

    Scene& m_scene;
    uint m_shadowLightId;
    Lighting::LightingSystem m_lighting;
    Rendering::GeometryBuffer::DrawCallbacks m_callbacks;
};

// Runs the two frames in turn, warmUps pairs untimed (programs built, the five ring slots of the
// pools grown, histories settled), then one pair per iteration, the iteration's time being the
// frame with the component. Sets "frame_ms", "base_ms", "fraction" (the component's share of its
// frame's wall time) and "work_fraction" (the same of the process's CPU time). False, with the
// error on the state, when a frame failed.
inline bool MeasureShare(benchmark::State& state, BenchmarkFrameEnvironment& environment, LitFrame& base,
                         LitFrame& with, uint warmUps)
{
    double wall = 0.0;
    double work = 0.0;
    for (uint warmUp = 0; warmUp < warmUps; ++warmUp)
        for (LitFrame* frame : {&base, &with})
        {
            if (!frame->run(wall, work))
            {
                state.SkipWithError("the frame failed");
                return false;
            }
            environment.endFrame();
        }

    double frameSeconds = 0.0;
    double baseSeconds = 0.0;
    double frameWork = 0.0;
    double baseWork = 0.0;
    for (auto _ : state)
    {
        bool done = base.run(wall, work);
        baseSeconds += wall;
        baseWork += work;
        environment.endFrame();
        done = done && with.run(wall, work);
        frameSeconds += wall;
        frameWork += work;
        environment.endFrame();
        if (!done)
        {
            state.SkipWithError("the frame failed");
            return false;
        }
        state.SetIterationTime(wall);
    }
    using benchmark::Counter;
    state.counters["frame_ms"] = Counter(frameSeconds * 1000.0, Counter::kAvgIterations);
    state.counters["base_ms"] = Counter(baseSeconds * 1000.0, Counter::kAvgIterations);
    state.counters["fraction"] = frameSeconds > 0.0 ? (frameSeconds - baseSeconds) / frameSeconds : 0.0;
    state.counters["work_fraction"] = frameWork > 0.0 ? (frameWork - baseWork) / frameWork : 0.0;
    return true;
}
