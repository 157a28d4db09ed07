// The 64-byte light records of LightBuffer, in the order of the frame's sorted light list, and
// the light list of each screen tile. Read as storage blocks: the opaque shading needs its
// sampler units for the textures.
#ifndef LIGHT_RECORDS_GLSL
#define LIGHT_RECORDS_GLSL

#include "PackedLight.glsl"

layout(std430) readonly buffer LightBuffer
{
    vec4 LightRecords[];
};

// Per tile, the number of lights in its list.
layout(std430) readonly buffer TileBuffer
{
    uint TileLightCounts[];
};

// Per tile, MaxLightCountPerTile entries of indices into LightBuffer.
layout(std430) readonly buffer LightListBuffer
{
    uint TileLightIndices[];
};

PackedLightRecord LoadLight(uint index)
{
    const uint base = index * 4u;
    return UnpackLight(LightRecords[base], LightRecords[base + 1u], LightRecords[base + 2u], LightRecords[base + 3u]);
}

#endif
