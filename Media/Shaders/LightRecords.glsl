// The 64-byte light records of LightBuffer, in the order of the frame's sorted light list, and
// the light list of each screen tile. Read through image units: the opaque shading needs its
// sampler units for the textures, and llvmpipe reads a storage block one invocation at a time,
// an image for all of them at once (about a fifteenth of the cost per pixel).
#ifndef LIGHT_RECORDS_GLSL
#define LIGHT_RECORDS_GLSL

#include "PackedLight.glsl"

layout(rgba32ui) readonly uniform uimageBuffer LightBuffer;

// Per tile, the number of lights in its list.
layout(r32ui) readonly uniform uimageBuffer TileBuffer;

// Per tile, MaxLightCountPerTile entries of indices into LightBuffer.
layout(r32ui) readonly uniform uimageBuffer LightListBuffer;

uint TileLightCount(uint tile)
{
    return imageLoad(TileBuffer, int(tile)).x;
}

uint TileLightIndex(uint entry)
{
    return imageLoad(LightListBuffer, int(entry)).x;
}

PackedLightRecord LoadLight(uint index)
{
    return LoadLightRecord(LightBuffer, index * 4u);
}

#endif
