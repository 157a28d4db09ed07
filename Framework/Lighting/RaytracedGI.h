#pragma once

#include "Lighting/Internal/RadianceCache.h"
#include "Lighting/Internal/SSGI.h"
#include "Lighting/LightingComponentBase.h"
#include "Raytracing/Raytracing.h"
#include "Rendering/Buffer.h"
#include "Rendering/Texture.h"

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>
#include <vector>

namespace Lighting
{
    // Indirect diffuse light and glossy reflections from screen probes: one probe per 8 x 8
    // tile, a subset traced each frame through the radiance cache, the rest reprojected; the
    // probes are filtered into spherical harmonics and resolved per pixel into the diffuse target
    // (preDraw), and into the reflection target (drawDeferred). Inert on Intel GPUs. Main thread
    // only.
    class RaytracedGI : public LightingComponentBase
    {
    public:
        enum Mode : uint
        {
            MODE_DIFFUSE_ONLY = 0,
            MODE_SPECULAR_ONLY = 1,
            MODE_DIFFUSE_AND_SPECULAR = 2,
        };

        // Which share of the probes traces each frame; only 0..4 are valid.
        enum SamplingMode : uint
        {
            SAMPLING_MODE_1_SPP = 0,
            SAMPLING_MODE_1_2_SPP = 1,
            SAMPLING_MODE_1_4_SPP = 2,
            SAMPLING_MODE_1_8_SPP = 3,
            SAMPLING_MODE_1_16_SPP = 4,
        };

        static constexpr uint PROBE_SIZE = 8;
        static constexpr uint RAYS_PER_PROBE = 64;

        explicit RaytracedGI(LightingSystem* system);
        ~RaytracedGI() override;

        ErrorCode update(Scene& scene) override;
        ErrorCode preDraw(Scene& scene) override;
        ErrorCode drawDeferred(Scene& scene) override;
        ErrorCode postProcess(Scene& scene) override;

        // The trace tile for m_samplingMode at the given render size; 0 x 0 for an invalid mode.
        glm::uvec2 getTileSize(glm::uvec2 renderSize) const;

        uint m_mode = MODE_DIFFUSE_AND_SPECULAR;
        uint m_samplingMode = SAMPLING_MODE_1_8_SPP;
        bool m_debugHashCells = false;
        bool m_debugScreenProbes = false;
        bool m_useFeedback = true;
        bool m_useMultiBounce = true;
        bool m_useBentNormals = false;
        bool m_isIntelGpu = false;
        float m_radianceCellFootprint = 32.0f;
        float m_rayPushoff = 1.0f;
        float m_indirectLightingIntensity = 1.0f;
        // Two values the node passes on (0.5 and 0.25); no pass reads them.
        glm::vec2 m_nodeParameters{0.0f};
        std::vector<ObjectRef<Light>> m_lightRefs;

        Internal::RadianceCache m_radianceCache;
        Internal::SSGI m_ssgi;
        uint m_bufferIndex = 0;

        Rendering::Texture2D m_diffuseBuffers[2];
        Rendering::Texture2D m_colorDeltaBuffers[2];
        Rendering::Texture2D m_specularBuffer;
        Rendering::Texture2D m_probeBuffers[2];
        Rendering::Texture2D m_probeMaskBuffers[2];
        Rendering::StorageBuffer<glm::uvec2> m_probeSHBuffers[2];
        Rendering::Texture2D m_probeCacheBuffer;
        Rendering::Texture2D m_probeCacheIndexBuffer;
        Rendering::StorageBuffer<uint> m_probeCacheLRUBuffer;
        Rendering::StorageBuffer<uint> m_probeCacheLRUFlagBuffer;
        Rendering::StorageBuffer<uint> m_probeCacheLRUIndexBuffer;
        Rendering::StorageBuffer<uint> m_probeCacheListCountBuffer;
        Rendering::StorageBuffer<uint> m_probeCacheListIndexBuffer;
        Rendering::StorageBuffer<Raytracing::Ray> m_rayBuffer;
        Rendering::StorageBuffer<uint> m_rayCountBuffer;
        Rendering::StorageBuffer<glm::uvec2> m_rayRadianceBuffer;
        Rendering::StorageBuffer<uint> m_blurSampleCountBuffer;
    };
}

REFLECT_TYPE(Lighting::RaytracedGI, "Lighting::RaytracedGI");
REFLECT_TYPE(Lighting::RaytracedGI::Mode, "Lighting::RaytracedGI::Mode");
REFLECT_TYPE(Lighting::RaytracedGI::SamplingMode, "Lighting::RaytracedGI::SamplingMode");
