// Reading a particle density volume: where a world position falls in the volume's tile table
// and what density its cell holds.
//
// The volume has the layout of SparseTiles.glsl. Densities are floats: particles per cell,
// splatted trilinearly from the cell centres and blurred; cells of empty tiles and places
// outside the volume read 0.
//
// Readers bind "VolumeAABBBuffer", "VolumeTileBuffer", "VolumeDensityBuffer" (the volume's
// finished density), "CellSize", "TileSize" and "MaxTileCount". A kernel short of storage
// blocks, or one that reads many cells (llvmpipe reads a storage block one invocation at a
// time, an image for all of them at once), defines PARTICLE_VOLUME_TEXTURE_VIEWS before the
// include and reads all three buffers through their own views as images. A kernel that
// declares the buffers itself defines PARTICLE_VOLUME_BOUNDS(i), PARTICLE_VOLUME_TILE(slot) and
// PARTICLE_VOLUME_DENSITY(cell) (vec4, uint and float) instead.
#ifndef PARTICLE_VOLUME_SAMPLING_GLSL
#define PARTICLE_VOLUME_SAMPLING_GLSL

#include "SparseTiles.glsl"

#if !defined(PARTICLE_VOLUME_TILE)
#ifdef PARTICLE_VOLUME_TEXTURE_VIEWS
// Images rather than texture views: llvmpipe builds a program again for whatever sampler state a
// buffer texture's slot keeps from earlier passes.
layout(rgba32f) readonly uniform imageBuffer VolumeAABBBuffer;
layout(r32f) readonly uniform imageBuffer VolumeTileBuffer;
layout(r32f) readonly uniform imageBuffer VolumeDensityBuffer;
#define PARTICLE_VOLUME_BOUNDS(i) imageLoad(VolumeAABBBuffer, int(i))
#define PARTICLE_VOLUME_TILE(slot) floatBitsToUint(imageLoad(VolumeTileBuffer, int(slot)).x)
#define PARTICLE_VOLUME_DENSITY(cell) imageLoad(VolumeDensityBuffer, int(cell)).x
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

SparseTileFrame ParticleVolumeGetFrame()
{
    return SparseTileFrameOf(PARTICLE_VOLUME_BOUNDS(0), PARTICLE_VOLUME_BOUNDS(1));
}

// The index of a cell in the density buffer, or SPARSE_TILE_NONE when its tile holds no storage.
uint ParticleVolumeCellIndex(SparseTileFrame frame, ivec3 cell)
{
    const uint slot = SparseTileSlot(frame, cell);
    return slot == SPARSE_TILE_NONE ? SPARSE_TILE_NONE : SparseTileCellIndex(PARTICLE_VOLUME_TILE(slot), cell);
}

float ParticleVolumeCellDensity(SparseTileFrame frame, ivec3 cell)
{
    const uint index = ParticleVolumeCellIndex(frame, cell);
    return index == SPARSE_TILE_NONE ? 0.0 : PARTICLE_VOLUME_DENSITY(index);
}

// The density of the cell that holds the position.
float ParticleVolumeDensity(vec3 worldPosition)
{
    const SparseTileFrame frame = ParticleVolumeGetFrame();
    return ParticleVolumeCellDensity(frame, SparseTileCell(frame, worldPosition));
}

// The density interpolated between the eight nearest cell centres, for smooth shading.
float SampleParticleVolume(vec3 worldPosition)
{
    const SparseTileFrame frame = ParticleVolumeGetFrame();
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
