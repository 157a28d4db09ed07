// Commands of procedurally generated meshes, completed on the GPU from their records without
// a read-back. A record of ProceduralMeshBuffer (one per stream index) holds the mesh's index
// count in x.
layout(std430) readonly buffer ProceduralMeshBuffer
{
    uvec4 ProceduralMeshes[];
};

// {item index, stream index}: the draw or shape entry that takes the mesh's counts.
layout(std430) readonly buffer ProceduralMeshInfoBuffer
{
    uvec2 ProceduralMeshInfos[];
};

uniform uint ProceduralMeshInfoCount;

#if defined(FW_KERNEL_EncodeDrawCommands)
// Indexed indirect draw records: index count, instance count, first index, base vertex, base
// instance.
layout(std430) writeonly buffer DrawCommandBuffer
{
    uint DrawCommands[];
};

_kernel void EncodeDrawCommands()
{
    const uint entry = gl_GlobalInvocationID.x;
    if (entry >= ProceduralMeshInfoCount)
        return;
    const uvec2 info = ProceduralMeshInfos[entry];
    DrawCommands[info.x * 5u] = ProceduralMeshes[info.y].x;
}
#endif

#if defined(FW_KERNEL_EncodeDispatchCommands)
layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommands[];
};

// One entry per item: {first index, base vertex, index count, 0}; z takes the mesh's index
// count, the rest the CPU wrote.
layout(std430) writeonly buffer ShapeBuffer
{
    uvec4 Shapes[];
};

uniform uint GroupSize;

// One thread per triangle of the mesh, in groups of GroupSize.
_kernel void EncodeDispatchCommands()
{
    const uint entry = gl_GlobalInvocationID.x;
    if (entry >= ProceduralMeshInfoCount)
        return;
    const uvec2 info = ProceduralMeshInfos[entry];
    const uint indexCount = ProceduralMeshes[info.y].x;
    Shapes[info.x].z = indexCount;
    DispatchCommands[entry * 3u] = (indexCount / 3u + GroupSize - 1u) / GroupSize;
    DispatchCommands[entry * 3u + 1u] = 1u;
    DispatchCommands[entry * 3u + 2u] = 1u;
}
#endif

#if defined(FW_KERNEL_MarkTerrainTiles) || defined(FW_KERNEL_WriteTerrainSlopeArgs) || \
    defined(FW_KERNEL_EvaluateTerrainSlopes)
// The terrain's slopes, per pixel of its draws: in 8 x 8 tiles, those that hold a pixel of the
// terrain are listed, and one group per listed tile evaluates the height function's slope at
// its pixels' coordinates, so that the pixels without terrain cost nothing. TerrainSlopeImage
// holds NaN where no terrain was drawn.
#include "DispatchGroups.glsl"

layout(rg32f) uniform image2D TerrainSlopeImage;

// The number of listed tiles, then the tiles, x in the low and y in the high half.
layout(std430) buffer TerrainTileBuffer
{
    uint TerrainTileCount;
    uint TerrainTiles[];
};

const int TERRAIN_TILE_SIZE = 8;
#endif

#if defined(FW_KERNEL_MarkTerrainTiles)
// One invocation per tile.
_kernel void MarkTerrainTiles()
{
    const ivec2 size = imageSize(TerrainSlopeImage);
    const ivec2 tile = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(tile * TERRAIN_TILE_SIZE, size)))
        return;
    bool drawn = false;
    for (int y = 0; y < TERRAIN_TILE_SIZE; ++y)
        for (int x = 0; x < TERRAIN_TILE_SIZE; ++x)
        {
            const ivec2 pixel = min(tile * TERRAIN_TILE_SIZE + ivec2(x, y), size - 1);
            drawn = drawn || !isnan(imageLoad(TerrainSlopeImage, pixel).x);
        }
    if (drawn)
        TerrainTiles[atomicAdd(TerrainTileCount, 1u)] = uint(tile.x) | (uint(tile.y) << 16);
}
#endif

#if defined(FW_KERNEL_WriteTerrainSlopeArgs)
layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommands[];
};

_kernel void WriteTerrainSlopeArgs()
{
    const uvec3 groups = SplitGroups(TerrainTileCount);
    DispatchCommands[0] = TerrainTileCount == 0u ? 0u : groups.x;
    DispatchCommands[1] = groups.y;
    DispatchCommands[2] = groups.z;
}
#endif

#if defined(FW_KERNEL_EvaluateTerrainSlopes)
#include "GeneratorLibrary.glsl"

// The parameter values of the terrain's height function; merged snippets read them by slot,
// integers as the bits of their floats.
// A uniform block of at most 4,096 vectors: llvmpipe reads a storage block one invocation at a
// time, a uniform block for all of them at once.
layout(std140) uniform TerrainConstantBuffer
{
    vec4 terrainConstantBuffer[4096];
};

// The terrain's height over its [0, 1]^2 extent; after the library, whose Sample and Blend its
// snippets call.
uniform shader TerrainShader;

#include "TerrainSlope.glsl"

// One group of 8 x 8 per listed tile.
_kernel void EvaluateTerrainSlopes()
{
    // Read before any branch: llvmpipe reads a storage block at one address for all invocations
    // only there.
    const uint entry = LinearGroupIndex();
    const uint count = TerrainTileCount;
    const uint tile = TerrainTiles[min(entry, max(count, 1u) - 1u)];
    if (entry >= count)
        return;
    const ivec2 pixel = ivec2(tile & 0xFFFFu, tile >> 16) * TERRAIN_TILE_SIZE + ivec2(gl_LocalInvocationID.xy);
    if (any(greaterThanEqual(pixel, imageSize(TerrainSlopeImage))))
        return;
    const vec2 uv = imageLoad(TerrainSlopeImage, pixel).xy;
    if (isnan(uv.x))
        return;
    imageStore(TerrainSlopeImage, pixel, vec4(TerrainSlope(uv), 0.0, 0.0));
}
#endif
