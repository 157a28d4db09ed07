#pragma once

#include "Rendering/Buffer.h"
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
        static constexpr uint TILE_SIZE = 4;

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
}

REFLECT_TYPE(Particles::Internal::ParticleVolume, "Particles::Internal::ParticleVolume");
