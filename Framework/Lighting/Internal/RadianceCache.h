#pragma once

#include "Error.h"
#include "Lighting/Internal/LightSampling.h"
#include "Raytracing/Raytracing.h"
#include "Rendering/Buffer.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Program.h"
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
        class RadianceCachingProgram : public Rendering::ProgramDeclaration<RadianceCachingProgram>
        {
        public:
            static constexpr const char* s_name = "RadianceCaching";

            RadianceCachingProgram() { declare(); }
            void declareParameters();

            static const Rendering::Kernel& GetUpdateRadianceRaysKernel();
            static const Rendering::Kernel& GetResolveRadianceRaysKernel();
            static const Rendering::Kernel& GetUpdateRadianceCellsKernel();
            static const Rendering::Kernel& GetPurgeRadianceCellsKernel();
            static const Rendering::Kernel& GetResolveRadianceCellsKernel();
            static const Rendering::Kernel& GetPrepareRadiancePurgeKernel();
            static const Rendering::Kernel& GetWriteRadianceArgsKernel();
            static const Rendering::Kernel& GetWriteRadianceDebugArgsKernel();
            static const Rendering::Kernel& GetDebugRadianceCellsKernel();

            uint m_depthBuffer;
            uint m_indexBuffer;
            uint m_shapeBuffer;
            uint m_vertexBuffer;
            uint m_meshDataBuffer;
            uint m_velocityBuffer;
            uint m_previousColorBuffer;
            uint m_previousDepthBuffer;
            uint m_previousNormalBuffer;
            uint m_countBuffer;
            uint m_rayBuffer;
            uint m_rayHitBuffer;
            uint m_rayCountBuffer;
            uint m_rayRadianceBuffer;
            uint m_radianceHashBuffer;
            uint m_radianceValueBuffer;
            uint m_shadowRayBuffer;
            uint m_shadowRayCellBuffer;
            uint m_shadowRayIndexBuffer;
            uint m_shadowRayCountBuffer;
            uint m_shadowRayNormalBuffer;
            uint m_shadowRayMaterialBuffer;
            uint m_drawCommandBuffer;
            uint m_dispatchCommandBuffer;
            uint m_asyncReadbackBuffer;
            uint m_indirectLightingIntensity;
            uint m_numEntriesPerCell;
            uint m_bufferIndex;
            uint m_frameIndex;
            uint m_rayPushoff;
            uint m_cellCount;
            uint m_cellSize;
            uint m_groupSize;
        };

        // Shades the GI component's rays: finds their closest hits and writes one radiance value
        // per ray; with multi-bounce it keeps world-space radiance in hashed cells fed by light
        // sampling. Main thread only.
        class RadianceCache
        {
        public:
            static constexpr uint NUM_ENTRIES_PER_CELL = 16;
            // Words of the hash buffer before the entries, and per entry without and with the
            // debug words.
            static constexpr uint HASH_HEADER_WORDS = 3;
            static constexpr uint HASH_ENTRY_WORDS = 9;
            static constexpr uint HASH_DEBUG_ENTRY_WORDS = 3;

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
            static uint64_t GetMaxEntryCount(glm::uvec2 renderSize);
            // Words of the hash buffer: 9 per entry (12 with the debug words) and 3 leading.
            static uint64_t GetRadianceHashCount(glm::uvec2 renderSize, bool debugCells);

            // The tangent of the angle that `footprint` pixels subtend at the render size.
            static float GetCellSize(glm::uvec2 renderSize, float fovY, float footprint);

            void destroy();

            // Writes the indirect arguments that cover the count in `countBuffer` with groups of the
            // kernel's size, then dispatches the kernel from them.
            ErrorCode dispatchIndirect(const Rendering::Kernel& kernel, Rendering::BufferBase& countBuffer,
                                       const Rendering::BufferRange& dispatchCommand);

            static RadianceCachingProgram s_program;
            static Rendering::ContextSwitch s_debugCellsSwitch;
            static Rendering::ContextSwitch s_useFeedbackSwitch;
            static Rendering::ContextSwitch s_useMultiBounceSwitch;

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
REFLECT_TYPE(Lighting::Internal::RadianceCachingProgram, "Lighting::Internal::RadianceCachingProgram");
