#pragma once

#include "Error.h"
#include "Rendering/Buffer.h"
#include "Rendering/Program.h"
#include "Scene.h"
#include "TypeRecord.h"

#include <vector>

namespace Lighting
{
    class LightingSystem;

    namespace Internal
    {
        class LightSamplingProgram : public Rendering::ProgramDeclaration<LightSamplingProgram>
        {
        public:
            static constexpr const char* s_name = "LightSampling";

            LightSamplingProgram() { declare(); }
            void declareParameters();

            static const Rendering::Kernel& GetGenerateSamplingArgsKernel();
            static const Rendering::Kernel& GetSampleLightingKernel();
            static const Rendering::Kernel& GetResolveLightingKernel();

            uint m_countBuffer;
            uint m_rayBuffer;
            uint m_rayRadianceBuffer;
            uint m_rasterLightBuffer;
            uint m_raytracedLightBuffer;
            uint m_shadowRayBuffer;
            uint m_shadowRayHitBuffer;
            uint m_shadowRayIndexBuffer;
            uint m_shadowRayCountBuffer;
            uint m_shadowRayNormalBuffer;
            uint m_shadowRayMaterialBuffer;
            uint m_dispatchCommandBuffer;
            uint m_raytracedLightCount;
            uint m_rasterLightCount;
            uint m_groupSize;
        };

        // The caller's buffers that light sampling reads and adds to; the caller owns them. One
        // entry per queued hit point, at most one entry per ray (entries of one ray would race for
        // its radiance):
        // - m_rayBuffer: the rays (32-byte records) whose hit points are lit;
        // - m_rayRadianceBuffer: 8 bytes per ray (PackRadiance), to which the light is added; the
        //   free half is kept;
        // - m_shadowRayBuffer: per entry a ray record whose origin the caller sets to the hit point;
        //   light sampling keeps the origin and writes the rest (the shadow ray of the entry);
        // - m_shadowRayIndexBuffer: per entry, the index of its ray;
        // - m_shadowRayCountBuffer: one uint, the number of entries;
        // - m_shadowRayNormalBuffer: per entry, the surface normal (PackHitNormal);
        // - m_shadowRayMaterialBuffer: per entry, the surface albedo (PackHitAlbedo).
        struct LightSamplingDescriptor
        {
            Rendering::BufferBase& m_rayBuffer;
            Rendering::BufferBase& m_rayRadianceBuffer;
            Rendering::BufferBase& m_shadowRayBuffer;
            Rendering::BufferBase& m_shadowRayIndexBuffer;
            Rendering::BufferBase& m_shadowRayCountBuffer;
            Rendering::BufferBase& m_shadowRayNormalBuffer;
            Rendering::BufferBase& m_shadowRayMaterialBuffer;
        };

        // Direct light at the hit points the radiance cache queued: raster lights are evaluated
        // as they are, shadow-casting directional lights (and a sky) through shadow rays traced
        // in the lighting system's acceleration structure. Main thread only.
        class LightSampling
        {
        public:
            static constexpr uint GROUP_SIZE = 64;
            // The packed type of the record that follows the raytraced lights when the scene has
            // a sky: the kernels then also send shadow rays towards the sky.
            static constexpr uint PACKED_TYPE_SKY = 0xFFFFFFFFu;

            struct LightCounts
            {
                uint m_rasterCount = 0;
                uint m_raytracedCount = 0;
            };

            explicit LightSampling(LightingSystem* system);
            ~LightSampling();
            LightSampling(const LightSampling&) = delete;
            LightSampling& operator=(const LightSampling&) = delete;

            ErrorCode sampleLights(Scene& scene, const LightSamplingDescriptor& descriptor,
                                   const std::vector<ObjectRef<Light>>& lights);
            void destroy();

            // Whether a light's visibility is traced: a shadow-casting directional light.
            static bool IsRaytraced(const Light& light);
            // Packs every light of the list that resolves, in list order, into the next free
            // record of its class; both outputs have room for the whole list.
            static LightCounts PackLights(const std::vector<ObjectRef<Light>>& lights, PackedLight* rasterLights,
                                          PackedLight* raytracedLights);
            // Shadow rays are sampled and traced only for raytraced lights or a sky.
            static bool NeedsShadowRays(const Scene& scene, uint raytracedLightCount);

            static LightSamplingProgram s_program;

            LightingSystem* m_lightingSystem;
            Rendering::StorageBuffer<uint> m_shadowRayHitBuffer;
        };
    }
}

REFLECT_TYPE(Lighting::Internal::LightSampling, "Lighting::Internal::LightSampling");
REFLECT_TYPE(Lighting::Internal::LightSamplingProgram, "Lighting::Internal::LightSamplingProgram");
