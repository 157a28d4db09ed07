#pragma once

#include "Lighting/Internal/RadianceCache.h"
#include "Lighting/Internal/SSGI.h"
#include "Lighting/LightingComponentBase.h"
#include "Raytracing/Raytracing.h"
#include "Rendering/Buffer.h"
#include "Rendering/Program.h"
#include "Rendering/Texture.h"

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>
#include <vector>

namespace Lighting
{
    class RaytracedGIProgram : public Rendering::ProgramDeclaration<RaytracedGIProgram>
    {
    public:
        static constexpr const char* s_name = "RaytracedGI";

        RaytracedGIProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetResetCountersKernel();
        static const Rendering::Kernel& GetInitProbeCacheKernel();
        static const Rendering::Kernel& GetClearProbeMaskKernel();
        static const Rendering::Kernel& GetFilterProbeMaskKernel();
        static const Rendering::Kernel& GetReprojectProbesKernel();
        static const Rendering::Kernel& GetCountProbesKernel();
        static const Rendering::Kernel& GetScatterProbesKernel();
        static const Rendering::Kernel& GetSpawnProbesKernel();
        static const Rendering::Kernel& GetPatchProbesKernel();
        static const Rendering::Kernel& GetSampleProbesKernel();
        static const Rendering::Kernel& GetBlendProbesKernel();
        static const Rendering::Kernel& GetReorderProbesKernel();
        static const Rendering::Kernel& GetFilterProbesKernel();
        static const Rendering::Kernel& GetProjectProbesKernel();
        static const Rendering::Kernel& GetInterpolateDiffuseKernel();
        static const Rendering::Kernel& GetReprojectDiffuseKernel();
        static const Rendering::Kernel& GetFilterBlurMaskKernel();
        static const Rendering::Kernel& GetFilterDiffuseKernel();
        static const Rendering::Kernel& GetWriteProbeArgsKernel();
        static const Rendering::Kernel& GetDebugProbesKernel();

        uint m_depthBuffer;
        uint m_normalBuffer;
        uint m_velocityBuffer;
        uint m_blurMaskBuffer;
        uint m_probeBuffer;
        uint m_probeMaskBuffer;
        uint m_probeCacheBuffer;
        uint m_probeCacheIndexBuffer;
        uint m_previousColorBuffer;
        uint m_previousDepthBuffer;
        uint m_previousNormalBuffer;
        uint m_previousProbeBuffer;
        uint m_previousProbeMaskBuffer;
        uint m_previousColorDeltaBuffer;
        uint m_rayBuffer;
        uint m_rayCountBuffer;
        uint m_rayRadianceBuffer;
        uint m_probeSHBuffer;
        uint m_probeSpawnBuffer;
        uint m_probeCacheLRUBuffer;
        uint m_probeCacheLRUFlagBuffer;
        uint m_probeCacheLRUIndexBuffer;
        uint m_probeCacheListBuffer;
        uint m_probeCacheListCountBuffer;
        uint m_probeCacheListIndexBuffer;
        uint m_probeCacheListElementBuffer;
        uint m_previousProbeSHBuffer;
        uint m_emptyProbeBuffer;
        uint m_overrideProbeBuffer;
        uint m_dispatchCommandBuffer;
        uint m_rwColorBuffer;
        uint m_rwBlurMaskBuffer;
        uint m_rwColorDeltaBuffer;
        uint m_rwPreviousProbeBuffer;
        uint m_rwProbeCacheIndexBuffer;
        uint m_rwProbeCacheBuffer;
        uint m_rwProbeMaskBuffer;
        uint m_rwProbeBuffer;
        uint m_blurDirection;
        uint m_rayPushoff;
        uint m_groupSize;
        uint m_mipLevel;
        uint m_cellSize;
        uint m_probeCacheLRU;
        uint m_probeSpawnSize;
        uint m_bufferDimensions;
    };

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

        // What a render size and a trace tile make of the probe grid and the traced set.
        struct Sizes
        {
            glm::uvec2 m_probeCount{0};     // px x py, one probe per 8 x 8 pixels
            uint m_probeTotal = 0;          // N
            glm::uvec2 m_probeBufferSize{0};
            uint m_probeMaskMipCount = 0;
            glm::uvec2 m_traceCount{0};     // Tx x Ty
            uint m_tracedProbeCount = 0;    // T
            uint m_maxRayCount = 0;
        };
        static Sizes GetSizes(glm::uvec2 renderSize, glm::uvec2 tileSize);

        // True for a GL vendor string that names Intel.
        static bool IsIntelVendor(const char* vendor);

        static RaytracedGIProgram s_program;
        // Tests stand in a vendor string here before constructing; null asks GL.
        static const char* s_vendorOverride;
        // The Intel refusal is logged once per process, whatever the number of components.
        static bool s_intelWarningLogged;

        // The persistent resources at the frame's sizes; each set is made again only when its
        // size changed.
        ErrorCode createResources(const Sizes& sizes, glm::uvec2 renderSize);
        // Probes to pixels: interpolation, temporal reprojection and the masked blur into the
        // diffuse target.
        ErrorCode resolveDiffuse(glm::uvec2 renderSize, Rendering::Texture2D& blurMaskA,
                                 Rendering::Texture2D& blurMaskB);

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
