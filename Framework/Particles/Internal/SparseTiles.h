#pragma once

#include "Error.h"
#include "Rendering/Buffer.h"
#include "Rendering/Program.h"
#include "Rendering/Rendering.h"

#include <glm/vec2.hpp>

#include <algorithm>

namespace Particles
{
    class ParticleBuffers;
}

namespace Particles::Internal
{
    // The sizing rules of the sparse tiled structures built around a particle group (the
    // neighbour grid and the density volume): capacities follow two counters that the GPU wrote
    // five frames earlier, tile slots needed (x) and occupied tiles (y).

    // Cells per tile edge, as SparseTiles.glsl addresses them, and the least capacities a build
    // asks for before its counters come back.
    constexpr uint SPARSE_TILE_SIZE = 4;
    constexpr uint SPARSE_CELLS_PER_TILE = SPARSE_TILE_SIZE * SPARSE_TILE_SIZE * SPARSE_TILE_SIZE;
    constexpr uint SPARSE_MIN_TILE_COUNT = 0x8000;
    constexpr uint SPARSE_MIN_OCCUPIED_TILE_COUNT = 0x2000;

    // A buffer that has to grow takes half again as much, so that growing stays rare.
    constexpr uint GrowTileCapacity(uint count)
    {
        return count + ((count + 1) >> 1);
    }

    struct TileCapacityLimits
    {
        uint m_minTileCount;
        uint m_minOccupiedTileCount;
        // Once the grown tile slots would reach m_maxTileCount, the request is clamped to it and
        // the occupied tiles to at most m_maxOccupiedTileCount.
        uint m_maxTileCount;
        uint m_maxOccupiedTileCount;
    };

    struct TileCapacityRequest
    {
        uint m_tileCount;
        uint m_occupiedTileCount;
        bool m_limited;
    };

    inline TileCapacityRequest RequestTileCapacities(glm::uvec2 counters, const TileCapacityLimits& limits)
    {
        TileCapacityRequest request{std::max(counters.x, limits.m_minTileCount),
                                    std::max(counters.y, limits.m_minOccupiedTileCount), false};
        // In 64 bits: a counter near 2^32 must not wrap below the limit.
        const uint64 tiles = request.m_tileCount;
        if (tiles + ((tiles + 1) >> 1) >= limits.m_maxTileCount)
        {
            request.m_limited = true;
            request.m_tileCount = limits.m_maxTileCount;
            request.m_occupiedTileCount = std::min(request.m_occupiedTileCount, limits.m_maxOccupiedTileCount);
        }
        return request;
    }

    // The indirect passes of a tiled build over a group's masked alive particles, all sized on the
    // GPU into the build's one reserved dispatch command.
    class ParticlePassDispatcher
    {
    public:
        ParticlePassDispatcher(Rendering::Program& program, ParticleBuffers& particleBuffers,
                               const Rendering::BufferRange& dispatchCommandBuffer, uint emitterMask)
            : m_program(program)
            , m_particleBuffers(particleBuffers)
            , m_dispatchCommandBuffer(dispatchCommandBuffer)
            , m_emitterMask(emitterMask)
        {
        }

        // Writes the arguments of one thread per masked alive particle for the kernel and makes
        // the kernel current; `text` is the call that a failure reports.
        ErrorCode writeParticleArgs(const Rendering::Kernel& kernel, const char* text);
        // Runs the current kernel with the arguments the command holds.
        ErrorCode dispatchIndirect();

    private:
        Rendering::Program& m_program;
        ParticleBuffers& m_particleBuffers;
        Rendering::BufferRange m_dispatchCommandBuffer;
        uint m_emitterMask;
    };

    // Binds this frame's slot of a read-back ring, the one its last read stepped to; two scratch
    // words take the kernels' counters when the ring's buffers could not be created.
    void BindReadbackSlot(Rendering::Program& program, uint parameter,
                          Rendering::StorageBuffer<glm::uvec2> (&buffers)[Rendering::FRAME_POOL_COUNT],
                          const Rendering::AsyncReadback<glm::uvec2>& readback);
}
