// Reading a particle density volume: where a world position falls in the volume's tile table
// and what density its cell holds.
//
// The volume covers a box of whole tiles of TileSize^3 cells of edge CellSize:
//   VolumeAABB[0].xyz  world position of the low corner of tile (0, 0, 0)
//   VolumeAABB[1].xyz  tiles along each axis (whole numbers); zero when nothing was built
// A tile's slot is x + dims.x * (y + dims.y * z); slots at or past MaxTileCount were not kept.
// A tile-table entry is 0 for an empty tile, else PARTICLE_VOLUME_TILE_OCCUPIED | its index
// among the occupied tiles; the tag keeps the entry a normal float, so that readers going
// through the buffer's float texture view see it unchanged. The occupied tile's cells follow
// one another in the density buffer: 64 per tile, x fastest. Densities are floats: particles
// per cell, splatted trilinearly from the cell centres and blurred; cells of empty tiles and
// places outside the volume read 0.
//
// Readers bind "VolumeAABBBuffer", "VolumeTileBuffer", "VolumeDensityBuffer" (the volume's
// finished density), "CellSize", "TileSize" and "MaxTileCount". A kernel short of storage
// blocks defines PARTICLE_VOLUME_TEXTURE_VIEWS before the include and reads all three buffers
// through their texture views. A kernel that declares the buffers itself defines
// PARTICLE_VOLUME_BOUNDS(i), PARTICLE_VOLUME_TILE(slot) and PARTICLE_VOLUME_DENSITY(cell)
// (vec4, uint and float) instead.
#ifndef PARTICLE_VOLUME_SAMPLING_GLSL
#define PARTICLE_VOLUME_SAMPLING_GLSL

const uint PARTICLE_VOLUME_TILE_OCCUPIED = 0x40000000u;
const uint PARTICLE_VOLUME_TILE_INDEX_MASK = 0x3FFFFFFFu;

uniform float CellSize;
uniform uint TileSize;
uniform uint MaxTileCount;

#if !defined(PARTICLE_VOLUME_TILE)
#ifdef PARTICLE_VOLUME_TEXTURE_VIEWS
uniform samplerBuffer VolumeAABBBuffer;
uniform samplerBuffer VolumeTileBuffer;
uniform samplerBuffer VolumeDensityBuffer;
#define PARTICLE_VOLUME_BOUNDS(i) texelFetch(VolumeAABBBuffer, int(i))
#define PARTICLE_VOLUME_TILE(slot) floatBitsToUint(texelFetch(VolumeTileBuffer, int(slot)).x)
#define PARTICLE_VOLUME_DENSITY(cell) texelFetch(VolumeDensityBuffer, int(cell)).x
#else
layout(std430) readonly buffer VolumeAABBBuffer
{
    vec4 VolumeAABB[2];
};

layout(std430) readonly buffer VolumeTileBuffer
{
    uint VolumeTiles[];
};

layout(std430) readonly buffer VolumeDensityBuffer
{
    uint VolumeDensities[];
};
#define PARTICLE_VOLUME_BOUNDS(i) VolumeAABB[i]
#define PARTICLE_VOLUME_TILE(slot) VolumeTiles[slot]
#define PARTICLE_VOLUME_DENSITY(cell) uintBitsToFloat(VolumeDensities[cell])
#endif
#endif

struct ParticleVolumeFrame
{
    vec3 origin;
    ivec3 dims;
};

ParticleVolumeFrame ParticleVolumeGetFrame()
{
    ParticleVolumeFrame frame;
    frame.origin = PARTICLE_VOLUME_BOUNDS(0).xyz;
    frame.dims = ivec3(PARTICLE_VOLUME_BOUNDS(1).xyz);
    return frame;
}

// The cell holding a world position, in cells from the volume's low corner (may be outside).
ivec3 ParticleVolumeCell(ParticleVolumeFrame frame, vec3 worldPosition)
{
    return ivec3(floor((worldPosition - frame.origin) / CellSize));
}

// The tile slot of a cell, or 0xFFFFFFFF outside the volume or past the table.
uint ParticleVolumeTileSlot(ParticleVolumeFrame frame, ivec3 cell)
{
    const ivec3 tile = cell >> findLSB(TileSize);
    if (any(lessThan(tile, ivec3(0))) || any(greaterThanEqual(tile, frame.dims)))
        return 0xFFFFFFFFu;
    const uint slot = uint(tile.x) + uint(frame.dims.x) * (uint(tile.y) + uint(frame.dims.y) * uint(tile.z));
    return slot < MaxTileCount ? slot : 0xFFFFFFFFu;
}

// The index of a cell in the density buffer, or 0xFFFFFFFF when its tile holds no storage.
uint ParticleVolumeCellIndex(ParticleVolumeFrame frame, ivec3 cell)
{
    const uint slot = ParticleVolumeTileSlot(frame, cell);
    if (slot == 0xFFFFFFFFu)
        return 0xFFFFFFFFu;
    const uint entry = PARTICLE_VOLUME_TILE(slot);
    if ((entry & PARTICLE_VOLUME_TILE_OCCUPIED) == 0u)
        return 0xFFFFFFFFu;
    const uvec3 local = uvec3(cell & ivec3(int(TileSize) - 1));
    return (entry & PARTICLE_VOLUME_TILE_INDEX_MASK) * TileSize * TileSize * TileSize +
           local.x + TileSize * (local.y + TileSize * local.z);
}

float ParticleVolumeCellDensity(ParticleVolumeFrame frame, ivec3 cell)
{
    const uint index = ParticleVolumeCellIndex(frame, cell);
    return index == 0xFFFFFFFFu ? 0.0 : PARTICLE_VOLUME_DENSITY(index);
}

// The density of the cell that holds the position.
float ParticleVolumeDensity(vec3 worldPosition)
{
    const ParticleVolumeFrame frame = ParticleVolumeGetFrame();
    return ParticleVolumeCellDensity(frame, ParticleVolumeCell(frame, worldPosition));
}

// The density interpolated between the eight nearest cell centres, for smooth shading.
float SampleParticleVolume(vec3 worldPosition)
{
    const ParticleVolumeFrame frame = ParticleVolumeGetFrame();
    const vec3 coordinate = (worldPosition - frame.origin) / CellSize - 0.5;
    const vec3 base = floor(coordinate);
    const vec3 f = coordinate - base;
    const ivec3 cell = ivec3(base);
    float density = 0.0;
    for (int corner = 0; corner < 8; ++corner)
    {
        const ivec3 offset = ivec3(corner & 1, (corner >> 1) & 1, corner >> 2);
        const vec3 weights = mix(1.0 - f, f, vec3(offset));
        density += weights.x * weights.y * weights.z * ParticleVolumeCellDensity(frame, cell + offset);
    }
    return density;
}

#endif
