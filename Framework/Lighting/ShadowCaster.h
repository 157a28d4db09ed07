#pragma once

#include "Lighting/LightingComponentBase.h"
#include "Raytracing/Raytracing.h"
#include "Rendering/Buffer.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Program.h"

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <array>
#include <vector>

namespace Lighting
{
    // Screen-space shadows from shadow maps: ClearShadows and DrawShadows draw one channel of the
    // frame's shadow mask (PCF, or MSM with HAS_SHADOW_MOMENTS); InitializeShadowMoments and
    // PopulateShadowMoments draw a shadow map's filtered moment map, layer by layer.
    class ShadowsProgram : public Rendering::ProgramDeclaration<ShadowsProgram>
    {
    public:
        static constexpr const char* s_name = "Shadows";

        ShadowsProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetClearShadowsKernel();
        static const Rendering::Kernel& GetDrawShadowsKernel();
        // The same test drawn over a light's volume (DrawShadowsInVolume).
        static const Rendering::Kernel& GetDrawShadowsInVolumeKernel();
        static const Rendering::Kernel& GetInitializeShadowMomentsKernel();
        static const Rendering::Kernel& GetPopulateShadowMomentsKernel();

        uint m_depthBuffer;
        uint m_shadowMoments;
        uint m_inShadowMoments;
        uint m_shadowMomentRows;
        // The layer of InShadowMoments or ShadowMomentRows that a moment filter pass reads.
        uint m_shadowMomentsLayer;
        uint m_lightDataBuffer;
        uint m_shadowMapSize;
        uint m_shadowBias;
        // The light's own map, compared through the shadow sampler (PCF).
        uint m_shadowMap;
        // DrawShadowsInVolume's corners of the light's volume: the default cube's corners with
        // -z, then those with +z, as matrix columns in the order of x, then y.
        uint m_volumeLowCorners;
        uint m_volumeHighCorners;
        // The depth, in [-1, 1], of ClearShadows' and DrawShadows' fullscreen triangle.
        uint m_fullscreenDepth;
    };

    // Screen-space shadows from rays: SpawnShadowRays writes one ray per spawn tile towards the
    // light, ResolveShadowRays records the answers as bits of the ray mask, TestShadows writes
    // every pixel's visibility from the rays around it.
    class RaytracedShadowsProgram : public Rendering::ProgramDeclaration<RaytracedShadowsProgram>
    {
    public:
        static constexpr const char* s_name = "RaytracedShadows";

        RaytracedShadowsProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetSpawnShadowRaysKernel();
        static const Rendering::Kernel& GetResolveShadowRaysKernel();
        static const Rendering::Kernel& GetTestShadowsKernel();

        uint m_depthBuffer;
        uint m_normalBuffer;
        uint m_rwShadowBuffer;
        uint m_shadowMaskBuffer;
        uint m_shadowIndexBuffer;
        uint m_rayBuffer;
        uint m_rayHitBuffer;
        uint m_rayCountBuffer;
        uint m_lightDataBuffer;
        uint m_bufferDimensions;
        uint m_shadowSoftness;
        uint m_spawnTileSize;
        uint m_cellOrigin;
        uint m_cellEnd;
    };

    // Fills its light's channel of the frame's shadow mask before opaque drawing: the channel is
    // the light's shadow-caster index of the frame. A cloned light is shadowed once per clone.
    class ShadowCaster : public LightComponentBase
    {
    public:
        enum ShadowMode : uint
        {
            SHADOW_MODE_PCF = 0,
            SHADOW_MODE_MSM = 1,
            SHADOW_MODE_RAYTRACED = 2,
        };

        // Pixels per ray of the ray grid.
        enum SamplingMode : uint
        {
            SAMPLING_MODE_1X1 = 0,
            SAMPLING_MODE_2X1 = 1,
            SAMPLING_MODE_2X2 = 2,
            SAMPLING_MODE_4X2 = 3,
            SAMPLING_MODE_4X4 = 4,
        };

        using Ray = Raytracing::Ray;

        ShadowCaster(const ObjectRef<Light>& light, LightingSystem* system);
        ~ShadowCaster() override;

        ErrorCode update(Scene& scene) override;
        ErrorCode preDraw(Scene& scene) override;

        ErrorCode performShadowMapping(const ObjectRef<Light>& light);
        ErrorCode performRaytracedShadows(const ObjectRef<Light>& light);
        // The light's filtered moments of its map, filtered again in the layers whose depths were
        // drawn since.
        ErrorCode filterMoments(const Light& light, Rendering::Texture2DArray& shadowMap,
                                Rendering::Texture2DArray*& moments);
        // Gives back the kept moments of the lights that this turn's drawing did not use.
        void releaseUnusedMoments();

        // The moments of every texel of the map's layers in layerMask (bit k for layer k),
        // box-filtered over the texels around it in its layer, into `moments`, as large as the
        // map; the first layer of `rows` holds the filter's first pass of one layer at a time.
        // Both rgba32f, of the map's width and height. The bindings are those of
        // s_shadowsProgram, whose scope the caller holds.
        static ErrorCode ComputeShadowMoments(Rendering::Texture2DArray& shadowMap, Rendering::Texture2DArray& rows,
                                              Rendering::Texture2DArray& moments, uint layerMask = ~0u);
        // The ray grid's tile for a G-buffer of width x height.
        static glm::uvec2 GetSpawnTileSize(uint samplingMode, uint width, uint height);
        // The pixels of a width x height frame whose surfaces the light can reach (its sphere, and
        // a spot's cone), seen through viewProjection, as a scissor rectangle (x, y, width,
        // height; empty when there are none); false when no rectangle short of the whole frame is
        // known: a directional light, or a light whose reach extends behind the eye.
        static bool ComputeScreenBounds(const glm::mat4& viewProjection, const PackedLight& light, uint width,
                                        uint height, glm::ivec4& bounds);
        // The depth difference a shadow test forgives, from the node's bias.
        static float ComputeShadowBias(float bias);

        float m_shadowBias = 1.0f;
        ShadowMode m_shadowMode = SHADOW_MODE_PCF;
        SamplingMode m_samplingMode = SAMPLING_MODE_1X1;
        float m_shadowSoftness = 0.0f;
        Rendering::StorageBuffer<Ray> m_rayBuffer;
        Rendering::StorageBuffer<uint> m_rayHitBuffer;
        Rendering::StorageBuffer<uint> m_rayCountBuffer;
        std::vector<ObjectRef<Light>> m_lightRefs;

        // The layers of a light's map: a cube's six faces at most.
        static constexpr uint MAX_MOMENT_LAYERS = 6;
        // A light's filtered moments, kept from turn to turn (MSM), with the version of each
        // layer of its map they were filtered from (Rendering::ShadowMaps::GetLayerVersion; 0
        // for a layer not filtered): a layer whose depths were not drawn again keeps its moments.
        struct KeptMoments
        {
            uint m_lightId = 0;
            Rendering::Texture2DArray* m_texture = nullptr;
            std::array<uint64, MAX_MOMENT_LAYERS> m_layerVersions{};
            bool m_used = false;
        };
        std::vector<KeptMoments> m_keptMoments;

        static ShadowsProgram s_shadowsProgram;
        static RaytracedShadowsProgram s_raytracedShadowsProgram;
        static Rendering::ContextSwitch s_hasShadowMomentsSwitch;
        // The type of the light whose shadows a pass tests, one switch per type.
        static Rendering::ContextSwitch s_shadowLightTypeSwitches[3];
        // Whether a spot's or point light's test is drawn over its volume where the volume ends
        // before the far plane, and a directional light's only where the surface lies within its
        // cascades; off, they cover the light's screen rectangle or the whole frame (the tests
        // compare the two).
        static inline bool s_testInLightVolumes = true;
    };
}

REFLECT_TYPE(Lighting::ShadowCaster, "Lighting::ShadowCaster");
REFLECT_TYPE(Lighting::ShadowCaster::ShadowMode, "Lighting::ShadowCaster::ShadowMode");
REFLECT_TYPE(Lighting::ShadowCaster::SamplingMode, "Lighting::ShadowCaster::SamplingMode");
REFLECT_TYPE(Lighting::ShadowsProgram, "Lighting::ShadowsProgram");
REFLECT_TYPE(Lighting::RaytracedShadowsProgram, "Lighting::RaytracedShadowsProgram");
