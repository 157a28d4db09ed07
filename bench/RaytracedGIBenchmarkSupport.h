// The frame that the ray-traced GI and reflections benchmarks share: one turn of a lighting
// system through the deferred frame, timed up to the GPU's completion, and the component added
// as its node adds it.
#pragma once

#include "Lighting/LightingSystem.h"
#include "Lighting/RaytracedGI.h"
#include "Memory.h"
#include "Rendering/GeometryBuffer.h"
#include "Scene.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>

#include <chrono>
#include <memory>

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

inline Lighting::RaytracedGI* AddGI(Lighting::LightingSystem& lighting)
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

// BenchmarkFrameScene with 16 cubes and its spot, seen at the given size, on a glossy floor so
// that the reflections have something to show.
inline std::unique_ptr<BenchmarkFrameScene> MakeGlossyFrameScene(uint width, uint height)
{
    auto frameScene = std::make_unique<BenchmarkFrameScene>(16, 1);
    Rendering::RenderInterface::s_camera.m_aspect = float(width) / float(height);
    const ObjectRef<Material> floor = frameScene->scene.createObject<Material>();
    floor.resolve()->m_roughness = 0.2f;
    frameScene->plane.resolve()->m_material = floor;
    return frameScene;
}
