// What the ray-traced GI and reflections benchmarks share: the component added as its node adds
// it, and a glossy scene for the reflections.
#pragma once

#include "Lighting/RaytracedGI.h"
#include "Memory.h"
#include "Scene.h"

#include "BenchmarkGlContext.h"
#include "LitFrameBenchmarkSupport.h"

#include <memory>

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
