#pragma once

#include "Error.h"
#include "Rendering/Buffer.h"
#include "Scene.h"
#include "TypeRecord.h"

#include <vector>

namespace Lighting
{
    class LightingSystem;

    namespace Internal
    {
        // The caller's buffers that light sampling reads and adds to; the caller owns them.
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
            explicit LightSampling(LightingSystem* system);
            ~LightSampling();

            ErrorCode sampleLights(Scene& scene, const LightSamplingDescriptor& descriptor,
                                   const std::vector<ObjectRef<Light>>& lights);
            void destroy();

            LightingSystem* m_lightingSystem;
            Rendering::StorageBuffer<uint> m_shadowRayHitBuffer;
        };
    }
}

REFLECT_TYPE(Lighting::Internal::LightSampling, "Lighting::Internal::LightSampling");
