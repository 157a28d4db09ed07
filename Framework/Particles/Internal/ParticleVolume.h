#pragma once

#include "Particles/Internal/SparseTiles.h"
#include "Rendering/Buffer.h"
#include "Rendering/Program.h"
#include "Rendering/Rendering.h"
#include "TypeRecord.h"

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

class Scene;

namespace Particles
{
    class ParticleBuffers;
}

namespace Particles::Internal
{
    // The density of a group's particles in a sparse tiled volume: cubic cells of m_cellSize in
    // tiles of 4 x 4 x 4, storage only for occupied tiles, splatted then blurred in three
    // separable passes. Capacities follow counters read back five frames late and only grow.
    class ParticleVolume
    {
    public:
        static constexpr uint TILE_SIZE = SPARSE_TILE_SIZE;
        static constexpr uint CELLS_PER_TILE = SPARSE_CELLS_PER_TILE;
        static constexpr uint MIN_TILE_COUNT = SPARSE_MIN_TILE_COUNT;
        static constexpr uint MIN_OCCUPIED_TILE_COUNT = SPARSE_MIN_OCCUPIED_TILE_COUNT;
        // The tile-slot limit, and the occupied-tile limit that comes with it.
        static constexpr uint MAX_TILE_COUNT = 0x200000;
        static constexpr uint MAX_OCCUPIED_TILE_COUNT = 0x80000;

        ParticleVolume();
        ~ParticleVolume();
        ParticleVolume(const ParticleVolume&) = delete;
        ParticleVolume& operator=(const ParticleVolume&) = delete;

        // Rebuilds the volume from the alive particles of the masked emitters. The owner writes
        // m_cellSize and m_blurFalloff first.
        ErrorCode buildVolume(Scene& scene, ParticleBuffers& particleBuffers, uint emitterMask);
        // A full-screen view of the volume into the G-buffer colour; nothing before a build.
        ErrorCode debugVolume(Scene& scene);
        // Bytes of the tile table, the bounds and both density buffers; 0 before a build.
        uint64 getMemoryUsage() const;

        // Tile slots of the tile table, 0 while it does not exist.
        uint getMaxTileCount() const { return m_volumeTileBuffer.getElementCount(); }
        // Occupied tiles the density buffers hold, 0 while they do not exist.
        uint getMaxOccupiedTileCount() const { return m_volumeDensityBuffers[0].getElementCount() / CELLS_PER_TILE; }

        const TypeRecord* m_typeRecord;
        float m_cellSize = 0.1f;
        // 0 until the first build, so that it counts as a change.
        float m_previousCellSize = 0.0f;
        float m_blurFalloff = 9.0f;
        // The volume's bounds: minimum then maximum corner.
        Rendering::StorageBuffer<glm::vec4> m_volumeAABBBuffer;
        Rendering::StorageBuffer<uint> m_volumeTileBuffer;
        // Element 0 holds the finished volume; element 1 is the splat target and the blur's partner.
        Rendering::StorageBuffer<uint> m_volumeDensityBuffers[2];
        // Tile slots needed and occupied tiles, read back five frames late.
        Rendering::AsyncReadback<glm::uvec2> m_asyncCounters;
        Rendering::StorageBuffer<glm::uvec2> m_asyncCounterBuffers[Rendering::FRAME_POOL_COUNT];
    };

    // The kernels of the volume build and its debug view.
    class ParticleVolumeProgram : public Rendering::ProgramDeclaration<ParticleVolumeProgram>
    {
    public:
        static constexpr const char* s_name = "ParticleVolume";
        // Splatted densities are summed as fixed-point integers with this many steps per particle.
        static constexpr uint DENSITY_SCALE = 1024;
        // Cells on each side of a cell that one blur pass reads.
        static constexpr int BLUR_RADIUS = 2;

        ParticleVolumeProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetAllocateParticleTilesKernel();
        static const Rendering::Kernel& GetResolveParticleTilesKernel();
        static const Rendering::Kernel& GetPopulateParticleTilesKernel();
        static const Rendering::Kernel& GetFilterParticleTilesKernel();
        static const Rendering::Kernel& GetResolveParticleAABBKernel();
        static const Rendering::Kernel& GetWriteParticleArgsKernel();
        static const Rendering::Kernel& GetDebugParticleTilesKernel();

        uint m_aabbBuffer;
        uint m_occupiedTileBuffer;
        uint m_occupiedTileCountBuffer;
        uint m_volumeAABBBuffer;
        uint m_volumeTileBuffer;
        uint m_volumeDensityBuffer;
        uint m_rwVolumeDensityBuffer;
        uint m_emitterBuffer;
        uint m_positionBuffer;
        uint m_aliveListBuffer;
        uint m_aliveListCountBuffer;
        uint m_perEmitterCountBuffer;
        uint m_perEmitterIndexBuffer;
        uint m_asyncReadbackBuffer;
        uint m_dispatchCommandBuffer;
        uint m_blurDirection;
        uint m_dispatchIndex;
        uint m_emitterMask;
        uint m_blurFalloff;
        uint m_cellSize;
        uint m_tileSize;
        uint m_maxTileCount;
        uint m_maxOccupiedTileCount;
    };

    extern ParticleVolumeProgram g_particleVolumeProgram;
}

REFLECT_TYPE(Particles::Internal::ParticleVolumeProgram, "Particles::Internal::ParticleVolumeProgram");
REFLECT_TYPE(Particles::Internal::ParticleVolume, "Particles::Internal::ParticleVolume");
