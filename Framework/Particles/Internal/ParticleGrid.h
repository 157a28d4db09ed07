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
    // A group's alive particles sorted into a sparse uniform grid by a counting sort: cubic cells
    // of m_cellSize in tiles of 4 x 4 x 4, per-cell counts and offsets only for occupied tiles,
    // the particle indices ordered by cell. Capacities follow counters read back five frames late
    // and only grow; a new cell size starts them over.
    class ParticleGrid
    {
    public:
        static constexpr uint TILE_SIZE = SPARSE_TILE_SIZE;
        static constexpr uint CELLS_PER_TILE = SPARSE_CELLS_PER_TILE;
        static constexpr uint MIN_TILE_COUNT = SPARSE_MIN_TILE_COUNT;
        static constexpr uint MIN_OCCUPIED_TILE_COUNT = SPARSE_MIN_OCCUPIED_TILE_COUNT;
        // The tile-slot limit, and the occupied-tile limit that comes with it.
        static constexpr uint MAX_TILE_COUNT = 0x40000;
        static constexpr uint MAX_OCCUPIED_TILE_COUNT = 0x10000;

        ParticleGrid();
        ~ParticleGrid();
        ParticleGrid(const ParticleGrid&) = delete;
        ParticleGrid& operator=(const ParticleGrid&) = delete;

        // Grids the alive particles of the masked emitters; the owner sets m_cellSize first.
        ErrorCode buildGrid(Scene& scene, ParticleBuffers& particleBuffers, uint emitterMask);
        // Draws the cells of the grid as lines into the G-buffer colour, depth-tested.
        ErrorCode debugGrid(Scene& scene);

        // Tile slots of the tile table, 0 while it does not exist.
        uint getMaxTileCount() const { return m_gridTileBuffer.getElementCount(); }
        // Occupied tiles the per-cell buffers hold, 0 while they do not exist.
        uint getMaxOccupiedTileCount() const { return m_gridCountBuffer.getElementCount() / CELLS_PER_TILE; }

        const TypeRecord* m_typeRecord;
        float m_cellSize = 0.1f;
        // 0 until the first build, so that it counts as a change.
        float m_previousCellSize = 0.0f;
        // Particle indices ordered by cell, one per particle slot of the group.
        Rendering::StorageBuffer<uint> m_gridBuffer;
        // The grid's bounds, 32 bytes.
        Rendering::StorageBuffer<glm::vec4> m_gridAABBBuffer;
        Rendering::StorageBuffer<uint> m_gridCountBuffer;
        // Exclusive prefix sum of the counts: where each cell's particles start in m_gridBuffer.
        Rendering::StorageBuffer<uint> m_gridIndexBuffer;
        Rendering::StorageBuffer<uint> m_gridTileBuffer;
        Rendering::StorageBuffer<uint> m_gridTileCountBuffer;
        // Tile slots needed and occupied tiles, read back five frames late.
        Rendering::AsyncReadback<glm::uvec2> m_asyncCounters;
        Rendering::StorageBuffer<glm::uvec2> m_asyncCounterBuffers[Rendering::FRAME_POOL_COUNT];
    };

    // The kernels of the grid build and its debug view.
    class ParticleGridProgram : public Rendering::ProgramDeclaration<ParticleGridProgram>
    {
    public:
        static constexpr const char* s_name = "ParticleGrid";

        ParticleGridProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetAllocateGridTilesKernel();
        static const Rendering::Kernel& GetResolveGridTilesKernel();
        static const Rendering::Kernel& GetCountGridParticlesKernel();
        static const Rendering::Kernel& GetScatterGridParticlesKernel();
        static const Rendering::Kernel& GetResolveGridAABBKernel();
        static const Rendering::Kernel& GetWriteGridArgsKernel();
        static const Rendering::Kernel& GetDebugParticleGridKernel();

        uint m_aabbBuffer;
        uint m_gridBuffer;
        uint m_gridAABBBuffer;
        uint m_gridCountBuffer;
        uint m_gridIndexBuffer;
        uint m_gridTileBuffer;
        uint m_gridTileCountBuffer;
        uint m_gridReferenceBuffer;
        uint m_gridReferenceCountBuffer;
        uint m_emitterBuffer;
        uint m_positionBuffer;
        uint m_aliveListBuffer;
        uint m_aliveListCountBuffer;
        uint m_perEmitterCountBuffer;
        uint m_perEmitterIndexBuffer;
        uint m_asyncReadbackBuffer;
        uint m_dispatchCommandBuffer;
        uint m_dispatchIndex;
        uint m_emitterMask;
        uint m_groupSize;
        uint m_cellSize;
        uint m_tileSize;
        uint m_maxTileCount;
        uint m_maxOccupiedTileCount;
    };

    extern ParticleGridProgram g_particleGridProgram;
}

REFLECT_TYPE(Particles::Internal::ParticleGrid, "Particles::Internal::ParticleGrid");
REFLECT_TYPE(Particles::Internal::ParticleGridProgram, "Particles::Internal::ParticleGridProgram");
