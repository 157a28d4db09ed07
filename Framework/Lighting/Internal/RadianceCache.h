#pragma once

#include "Error.h"
#include "Lighting/Internal/LightSampling.h"
#include "Raytracing/Raytracing.h"
#include "Rendering/Buffer.h"
#include "Rendering/Rendering.h"
#include "Scene.h"
#include "TypeRecord.h"

#include <glm/vec2.hpp>
#include <vector>

namespace Lighting
{
    class LightingSystem;

    namespace Internal
    {
        // Shades the GI component's rays: finds their closest hits and writes one radiance value
        // per ray; with multi-bounce it keeps world-space radiance in hashed cells fed by light
        // sampling. Main thread only.
        class RadianceCache
        {
        public:
            static constexpr uint NUM_ENTRIES_PER_CELL = 16;

            // The caller's rays (32-byte records), their count (one uint) and the radiance
            // written per ray (8 bytes each).
            struct RayDescriptor
            {
                Rendering::BufferBase& m_rayBuffer;
                Rendering::BufferBase& m_rayCountBuffer;
                Rendering::BufferBase& m_rayRadianceBuffer;
            };

            explicit RadianceCache(LightingSystem* system);
            ~RadianceCache();

            ErrorCode resolveRadiance(Scene& scene, const RayDescriptor& descriptor,
                                      const std::vector<ObjectRef<Light>>& lightRefs);
            ErrorCode debugDrawRadianceCache();

            // One cell per 4 x 4 pixels, at least 16.
            static uint GetCellCount(glm::uvec2 renderSize);
            // Words of the hash buffer: 9 per entry (12 with the debug words) and 3 leading.
            static uint64_t GetRadianceHashCount(glm::uvec2 renderSize, bool debugCells);

            void destroy();

            LightingSystem* m_lightingSystem;
            LightSampling m_lightSampling;
            bool m_debugCells = false;
            bool m_useFeedback = true;
            bool m_useMultiBounce = false;
            float m_cellFootprint = 64.0f;
            float m_previousCellFootprint = 0.0f;
            float m_rayPushoff = 0.001f;
            float m_allocationLevel = 0.0f;
            float m_indirectLightingIntensity = 1.0f;
            uint m_bufferIndex = 0;
            uint m_frameIndex = 0;

            Rendering::StorageBuffer<Raytracing::ClosestHit> m_rayHitBuffer;
            Rendering::StorageBuffer<uint> m_radianceHashBuffer;
            Rendering::StorageBuffer<glm::uvec2> m_radianceValueBuffer;
            Rendering::StorageBuffer<Raytracing::Ray> m_shadowRayBuffer;
            Rendering::StorageBuffer<uint> m_shadowRayCellBuffer;
            Rendering::StorageBuffer<uint> m_shadowRayIndexBuffer;
            Rendering::StorageBuffer<uint> m_shadowRayCountBuffer;
            Rendering::StorageBuffer<uint> m_shadowRayNormalBuffer;
            Rendering::StorageBuffer<uint> m_shadowRayMaterialBuffer;
            Rendering::StorageBuffer<uint> m_asyncReadbackBuffers[Rendering::FRAME_POOL_COUNT];
            Rendering::AsyncReadback<uint> m_asyncReadback;
        };
    }
}

REFLECT_TYPE(Lighting::Internal::RadianceCache, "Lighting::Internal::RadianceCache");
