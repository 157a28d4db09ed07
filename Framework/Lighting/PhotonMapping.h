#pragma once

#include "Denoising/GIDenoiser.h"
#include "Lighting/Internal/RSMRenderer.h"
#include "Lighting/LightingComponentBase.h"
#include "Raytracing/Raytracing.h"
#include "Rendering/Buffer.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Program.h"
#include "Rendering/Rendering.h"
#include "Rendering/Texture.h"

#include <glm/vec4.hpp>

namespace Lighting
{
    class PhotonMappingProgram : public Rendering::ProgramDeclaration<PhotonMappingProgram>
    {
    public:
        static constexpr const char* s_name = "PhotonMapping";

        PhotonMappingProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetSpawnPhotonsKernel();
        static const Rendering::Kernel& GetResolvePhotonsKernel();
        static const Rendering::Kernel& GetClearPhotonTilesKernel();
        static const Rendering::Kernel& GetPopulatePhotonTilesKernel();
        static const Rendering::Kernel& GetPreparePhotonTilesKernel();
        static const Rendering::Kernel& GetWritePhotonTilesKernel();
        static const Rendering::Kernel& GetDensityEstimationKernel();

        uint m_albedoBuffer;
        uint m_normalBuffer;
        uint m_depthBuffer;
        uint m_rwColorBuffers;
        uint m_normalBuffers;
        uint m_depthBuffers;
        uint m_rayBuffer;
        uint m_rwRayBuffer;
        uint m_rayHitBuffer;
        uint m_rayCountBuffer;
        uint m_rwRayCountBuffer;
        uint m_rayThroughputBuffer;
        uint m_rwRayThroughputBuffer;
        uint m_photonBuffer;
        uint m_photonCountBuffer;
        uint m_photonTileBuffer;
        uint m_photonTileCountBuffer;
        uint m_photonCullingBuffer;
        uint m_photonCullingCountBuffer;
        uint m_dispatchCommandBuffer;
        uint m_asyncReadbackBuffer;
        uint m_depthBoundsBuffer;
        uint m_indexBuffer;
        uint m_shapeBuffer;
        uint m_vertexBuffer;
        uint m_meshDataBuffer;
        uint m_lightDataBuffer;
        uint m_bufferDimensions;
        uint m_shadowViewport;
        uint m_maxPhotonCount;
        uint m_maxPhotonPerTile;
        uint m_maxPhotonCullingCount;
        uint m_photonTileSize;
        uint m_photonIntensity;
        uint m_bounceMultiplier;
        uint m_photonSize;
        uint m_groupSize;
    };

    // Diffuse global illumination from a light's photons: each component renders its light's
    // reflective shadow map, spawns a photon ray per texel and traces its bounces into the
    // lighting system's photon buffer; Resolve then gathers every light's photons once per frame
    // into the diffuse target. Directional lights are not supported. Main thread only.
    class PhotonMapping : public LightComponentBase
    {
    public:
        static constexpr uint PHOTON_TILE_SIZE = 8;
        static constexpr uint MAX_PHOTON_PER_TILE = 512;
        static constexpr uint INITIAL_CULLING_CAPACITY = 0x800000;
        static constexpr uint GROUP_SIZE = 128;

        // A photon as the kernels lay it out: where it landed, the radius it lights, the power it
        // carries and the landing surface's normal (snorm 4 x 8).
        struct PhotonRecord
        {
            glm::vec3 m_position;
            float m_radius;
            glm::vec3 m_power;
            uint m_normal;
        };
        static_assert(sizeof(PhotonRecord) == 32);

        // A photon and a screen tile it reaches.
        struct CullingEntry
        {
            uint m_photonIndex;
            uint m_tileIndex;
        };

        struct CasterGather
        {
            const Instance* m_instances = nullptr;
            Rendering::RenderInstance* m_output = nullptr;

            void gatherInstance(uint index);
        };

        PhotonMapping(const ObjectRef<Light>& light, LightingSystem* system);
        ~PhotonMapping() override;

        ErrorCode update(Scene& scene) override;
        ErrorCode preDraw(Scene& scene) override;
        ErrorCode postProcess(Scene& scene) override;

        ErrorCode ensureResourcesAreAllocated();
        // The resources that follow the G-buffer's size (diffuse buffer, denoiser, tile and
        // culling buffers, de-interleaved colour format); part of ensureResourcesAreAllocated.
        static ErrorCode EnsureFrameResources();
        // Both ray buffer sets, their hits, counts and throughputs for at least maxRayCount rays;
        // part of ensureResourcesAreAllocated.
        static ErrorCode EnsureRayBuffers(uint maxRayCount);
        // From the drawn reflective shadow map: SpawnPhotons per face, then the bounces, each
        // appending its photons to the lighting system's photon buffer; part of preDraw.
        ErrorCode generatePhotons();
        // Face f's (x, y, width, height) in the shadow map's atlas; zeros without a light.
        glm::ivec4 ShadowViewport(uint face) const;

        // The instances of the scene that cast into reflective shadow maps, into `output` (room
        // for every instance); returns their number.
        static uint GatherCasters(Scene& scene, Rendering::RenderInstance* output);

        // Once per frame after every component's preDraw, over all lights' photons.
        static ErrorCode Resolve(Rendering::BufferBase& photonBuffer, Rendering::BufferBase& photonCountBuffer);
        // The shared resources, at tear-down.
        static ErrorCode Clear();

        // Tile lists for a quarter-resolution frame of qw x qh: at least one per 8 x 8 tile.
        static uint GetPhotonTileCount(uint quarterWidth, uint quarterHeight);

        // 0 shows the reflective shadow map, 1 the de-interleaved normals, anything else nothing.
        uint m_debugView = 2;
        float m_photonSize = 0.5f;
        uint m_photonCount = 100000;
        uint m_bounceCount = 1;
        float m_photonIntensity = 1.0f;
        float m_bounceMultiplier = 1.0f;
        Internal::RSMRenderer m_rsmRenderer;

        // Shared by every light's component; made lazily, freed by Clear.
        static PhotonMappingProgram s_program;
        static Rendering::ContextSwitch s_multiBounceSwitch;
        static Rendering::StorageBuffer<Raytracing::Ray> s_rayBuffers[2];
        static Rendering::StorageBuffer<Raytracing::ClosestHit> s_rayHitBuffer;
        static Rendering::StorageBuffer<uint> s_rayCountBuffers[2];
        static Rendering::StorageBuffer<glm::vec4> s_rayThroughputBuffers[2];
        static Rendering::StorageBuffer<uint> s_photonTileBuffer;
        static Rendering::StorageBuffer<uint> s_photonTileCountBuffer;
        static Rendering::StorageBuffer<CullingEntry> s_photonCullingBuffer;
        static Rendering::StorageBuffer<uint> s_photonCullingCountBuffer;
        static Rendering::StorageBuffer<uint> s_asyncReadbackBuffers[Rendering::FRAME_POOL_COUNT];
        static Rendering::AsyncReadback<uint> s_asyncReadback;
        static Rendering::Texture2D s_diffuseBuffer;
        static Denoising::GIDenoiser s_giDenoiser;
    };
}

REFLECT_TYPE(Lighting::PhotonMapping, "Lighting::PhotonMapping");
REFLECT_TYPE(Lighting::PhotonMappingProgram, "Lighting::PhotonMappingProgram");
