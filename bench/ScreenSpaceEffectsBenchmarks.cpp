// Each screen-space effect's share of a whole deferred frame, at 320x180 and 640x360: the frame
// of BenchmarkFrameScene (a plane of low roughness, 16 cubes, one shadowed spot light) through a
// lighting system that holds one effect component, added by addStandaloneComponent as its node
// adds it, beside the same frame through a lighting system without components. The two frames
// alternate in the same run, so that a machine shared with other jobs disturbs both alike.
// Effects: screen-space reflections at 4, 2 and 1 samples per quad (as the node leaves them, with
// variance-guided tracing, and at 2 and 1 without it), ambient occlusion, fog.
// The manual time is the frame with the effect, up to the GPU's completion (glFinish);
// "frame_ms" is that frame, "base_ms" the frame without the effect, "fraction" the effect's share
// (frame - base) / frame; "work_fraction" is the same share of the CPU time of every thread of
// the process (on llvmpipe the GPU work runs on those threads), which load from other jobs
// disturbs less than the wall time. For the reflections, "rays" and "tiles" are what the last
// frame queued.
#include "Lighting/FogScattering.h"
#include "Lighting/LightingSystem.h"
#include "Lighting/SSAO.h"
#include "Lighting/SSR.h"
#include "Memory.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/Rendering.h"
#include "Scene.h"

#include "BenchmarkGlContext.h"
#include "LitFrameBenchmarkSupport.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <memory>

using namespace Rendering;

namespace
{
    constexpr const char* TITLE = "ScreenSpaceEffectsBenchmarks";
    constexpr uint SIZES[][2] = {{320, 180}, {640, 360}};
    constexpr uint CUBE_COUNT = 16;

    enum Effect
    {
        EFFECT_SSR_4,
        EFFECT_SSR_2,
        EFFECT_SSR_1,
        EFFECT_SSAO,
        EFFECT_FOG,
    };

    // A component of the effect's type, built in place and handed to the system.
    template <typename T>
    T* AddEffect(Lighting::LightingSystem& lighting)
    {
        T* component = FreeList<T>::Allocate(&lighting);
        if (!component)
            return nullptr;
        if (lighting.addStandaloneComponent(component, &FreeList<T>::template Delete<System::ComponentBase>) !=
            ERROR_CODE_NONE)
        {
            FreeList<T>::Delete(component);
            return nullptr;
        }
        return component;
    }

    // The effect's component, or null when it could not be added.
    Lighting::LightingComponentBase* AddEffect(Lighting::LightingSystem& lighting, Effect effect, bool useVGVRT)
    {
        switch (effect)
        {
        case EFFECT_SSR_4:
        case EFFECT_SSR_2:
        case EFFECT_SSR_1:
        {
            Lighting::SSR* ssr = AddEffect<Lighting::SSR>(lighting);
            if (!ssr)
                return nullptr;
            ssr->m_useVGVRT = useVGVRT;
            ssr->m_samplesPerQuad = effect == EFFECT_SSR_4   ? Lighting::SSR::SAMPLES_PER_QUAD_4
                                        : effect == EFFECT_SSR_2 ? Lighting::SSR::SAMPLES_PER_QUAD_2
                                                                 : Lighting::SSR::SAMPLES_PER_QUAD_1;
            return ssr;
        }
        case EFFECT_SSAO:
            return AddEffect<Lighting::SSAO>(lighting);
        case EFFECT_FOG:
        {
            Lighting::FogScattering* fog = AddEffect<Lighting::FogScattering>(lighting);
            if (fog)
            {
                // The whole plane lies in the fog, with the sun low ahead of the camera.
                fog->m_fogDistanceStart = 5.0f;
                fog->m_sunColor = glm::vec3(0.75f, 0.73f, 0.42f) * 20.0f;
                fog->m_sunAzimuth = 1.0f;
                fog->m_sunElevation = 0.1f;
            }
            return fog;
        }
        }
        return nullptr;
    }

    void BM_ScreenSpaceEffect(benchmark::State& state, Effect effect, bool useVGVRT)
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
        // A wet floor, so that the reflections trace rays over most of the image.
        const ObjectRef<Material> floor = frameScene->scene.createObject<Material>();
        floor.resolve()->m_roughness = 0.1f;
        frameScene->plane.resolve()->m_material = floor;

        auto base = std::make_unique<LitFrame>(frameScene->scene, frameScene->spotId);
        auto withEffect = std::make_unique<LitFrame>(frameScene->scene, frameScene->spotId);
        Lighting::LightingComponentBase* component = AddEffect(withEffect->m_lighting, effect, useVGVRT);
        if (!component)
        {
            state.SkipWithError("the effect's component could not be added");
            return;
        }

        if (!MeasureShare(state, environment, *base, *withEffect, FRAME_POOL_COUNT + 1))
            return;
        if (effect == EFFECT_SSR_4 || effect == EFFECT_SSR_2 || effect == EFFECT_SSR_1)
        {
            // What the last frame traced: the rays queued and the tiles that asked for them.
            const auto* ssr = static_cast<const Lighting::SSR*>(component);
            uint rays = 0;
            uint tiles = 0;
            glGetNamedBufferSubData(ssr->m_rayCountBuffer.getBuffer(), 0, sizeof(uint), &rays);
            glGetNamedBufferSubData(ssr->m_ssrTileCountBuffer.getBuffer(), 0, sizeof(uint), &tiles);
            state.counters["rays"] = double(rays);
            state.counters["tiles"] = double(tiles);
        }
        withEffect.reset();
        base.reset();
        frameScene.reset();
        Scene::BeginFrame();
    }

    void Register(benchmark::internal::Benchmark* benchmark)
    {
        benchmark->ArgName("size")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
    }
    BENCHMARK_CAPTURE(BM_ScreenSpaceEffect, SSR_4_samples, EFFECT_SSR_4, true)->Apply(Register);
    BENCHMARK_CAPTURE(BM_ScreenSpaceEffect, SSR_2_samples, EFFECT_SSR_2, true)->Apply(Register);
    BENCHMARK_CAPTURE(BM_ScreenSpaceEffect, SSR_1_sample, EFFECT_SSR_1, true)->Apply(Register);
    BENCHMARK_CAPTURE(BM_ScreenSpaceEffect, SSR_2_samples_without_VGVRT, EFFECT_SSR_2, false)->Apply(Register);
    BENCHMARK_CAPTURE(BM_ScreenSpaceEffect, SSR_1_sample_without_VGVRT, EFFECT_SSR_1, false)->Apply(Register);
    BENCHMARK_CAPTURE(BM_ScreenSpaceEffect, SSAO, EFFECT_SSAO, true)->Apply(Register);
    BENCHMARK_CAPTURE(BM_ScreenSpaceEffect, Fog, EFFECT_FOG, true)->Apply(Register);
} // namespace
