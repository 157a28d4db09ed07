// The light culling kernels of the deferred frame: depth bins over the sorted light list, the
// depth bounds of each 16 x 16-pixel tile, and the light list of each tile. Lights arrive as
// view-space spheres (LightCullBuffer: x, y, z, radius); a radius of 0 is a light without
// bounds (directional) that reaches every bin and tile. Each kernel declares only the blocks it
// uses: together they would pass the limit of storage blocks per stage.
#include "DispatchGroups.glsl"
#include "LightCullingCommon.glsl"

uniform uint LightCount;
uniform uvec2 BufferDimensions;
uniform uint MaxCullingCount;
uniform uint LoTileBitShift;
uniform uint LoTileSize;

#if defined(FW_KERNEL_WriteZBins) || defined(FW_KERNEL_WriteCullingWork) || defined(FW_KERNEL_WriteTiles)
layout(std430) readonly buffer LightCullBuffer
{
    vec4 LightSpheres[];
};
#endif

#if defined(FW_KERNEL_ClearTiles) || defined(FW_KERNEL_WriteTiles) || defined(FW_KERNEL_CleanTiles)
layout(std430) buffer RWTileBuffer
{
    uint TileLightCounts[];
};
#endif

// ---- Depth bins ----

#if defined(FW_KERNEL_ClearZBins) || defined(FW_KERNEL_WriteZBins)
layout(std430) buffer RWZBinStarts
{
    uint ZBinFirstLights[];
};

layout(std430) buffer RWZBinEnds
{
    uint ZBinLastLights[];
};
#endif

#if defined(FW_KERNEL_ClearZBins)
_kernel void ClearZBins()
{
    const uint bin = gl_GlobalInvocationID.x;
    if (bin >= Z_BIN_COUNT)
        return;
    ZBinFirstLights[bin] = 0xFFFFFFFFu;
    ZBinLastLights[bin] = 0u;
}
#endif

#if defined(FW_KERNEL_WriteZBins)
// One thread per light: every bin that its sphere overlaps learns the light's index.
_kernel void WriteZBins()
{
    const uint light = gl_GlobalInvocationID.x;
    if (light >= LightCount)
        return;
    const vec4 sphere = LightSpheres[light];
    uint first = 0u;
    uint last = Z_BIN_COUNT - 1u;
    if (sphere.w != 0.0)
    {
        first = ZBinIndex(-sphere.z - sphere.w);
        last = ZBinIndex(-sphere.z + sphere.w);
    }
    for (uint bin = first; bin <= last; ++bin)
    {
        atomicMin(ZBinFirstLights[bin], light);
        atomicMax(ZBinLastLights[bin], light);
    }
}
#endif

#if defined(FW_KERNEL_EncodeZBins)
layout(std430) readonly buffer ZBinStarts
{
    uint ZBinFirstLights[];
};

layout(std430) readonly buffer ZBinEnds
{
    uint ZBinLastLights[];
};

layout(std430) writeonly buffer RWZBinBuffer
{
    uint ZBins[];
};

_kernel void EncodeZBins()
{
    const uint bin = gl_GlobalInvocationID.x;
    if (bin >= Z_BIN_COUNT)
        return;
    const uint first = ZBinFirstLights[bin];
    ZBins[bin] = first == 0xFFFFFFFFu ? EMPTY_Z_BIN : (first << 16) | (ZBinLastLights[bin] & 0xFFFFu);
}
#endif

// ---- Depth bounds ----

#if defined(FW_KERNEL_ComputeDepthBounds)
uniform sampler2D DepthBuffer;

layout(std430) writeonly buffer RWDepthBoundsBuffer
{
    vec2 DepthBoundsOut[];
};

// One invocation per tile, which reads its pixels in turn, four at a time; pixels past the
// buffer's edge take no part. On llvmpipe a group that meets at barriers and reduces through
// shared atomics costs more than the reads themselves.
_kernel void ComputeDepthBounds()
{
    const uvec2 tile = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(tile, TileCount)))
        return;
    const uvec2 first = tile * CULLING_TILE_SIZE;
    const uvec2 end = min(first + CULLING_TILE_SIZE, BufferDimensions);
    const vec2 texelSize = 1.0 / vec2(max(BufferDimensions, uvec2(1u)));
    float nearest = 1.0;
    float farthest = 0.0;
    for (uint y = first.y; y < end.y; y += 2u)
        for (uint x = first.x; x < end.x; x += 2u)
        {
            // The 2 x 2 pixels from (x, y), gathered at their shared corner. A tile ends at an odd
            // pixel only at the buffer's edge, where the clamping sampler gives that pixel again.
            const vec4 depths = textureGather(DepthBuffer, vec2(x + 1u, y + 1u) * texelSize);
            nearest = min(nearest, min(min(depths.x, depths.y), min(depths.z, depths.w)));
            farthest = max(farthest, max(max(depths.x, depths.y), max(depths.z, depths.w)));
        }
    DepthBoundsOut[tile.y * TileCount.x + tile.x] = vec2(nearest, farthest);
}
#endif

// ---- Tile light lists ----

#if defined(FW_KERNEL_WriteCullingWork)
layout(std430) writeonly buffer RWCullingBuffer
{
    uint CullingWork[];
};

layout(std430) buffer RWCullingCountBuffer
{
    uint CullingCount[];
};

uniform mat4 Projection;

// The pixel rectangle that a view-space sphere covers, as (min x, min y, max x, max y); false
// when it covers none. The box around the sphere projects onto the hull of its eight corners;
// a sphere that reaches the near plane covers the whole buffer.
bool SphereRectangle(vec4 sphere, out ivec4 rectangle)
{
    rectangle = ivec4(0, 0, ivec2(BufferDimensions) - 1);
    if (sphere.w == 0.0 || sphere.z + sphere.w >= -NearFar.x)
        return true;
    vec2 lo = vec2(1e30);
    vec2 hi = vec2(-1e30);
    for (uint corner = 0u; corner < 8u; ++corner)
    {
        const vec3 offset = vec3((corner & 1u) != 0u ? 1.0 : -1.0, (corner & 2u) != 0u ? 1.0 : -1.0,
                                 (corner & 4u) != 0u ? 1.0 : -1.0);
        const vec4 clip = Projection * vec4(sphere.xyz + offset * sphere.w, 1.0);
        const vec2 ndc = clip.xy / clip.w;
        lo = min(lo, ndc);
        hi = max(hi, ndc);
    }
    if (any(greaterThan(lo, vec2(1.0))) || any(lessThan(hi, vec2(-1.0))))
        return false;
    const vec2 size = vec2(BufferDimensions);
    const ivec2 first = ivec2(floor((clamp(lo, -1.0, 1.0) * 0.5 + 0.5) * size));
    const ivec2 last = ivec2(floor((clamp(hi, -1.0, 1.0) * 0.5 + 0.5) * size));
    rectangle = ivec4(clamp(first, ivec2(0), ivec2(BufferDimensions) - 1),
                      clamp(last, ivec2(0), ivec2(BufferDimensions) - 1));
    return true;
}

// One thread per light: a work item (coarse tile << 16 | light) for each coarse tile that the
// light's screen rectangle touches. Items past the list's capacity are lost.
_kernel void WriteCullingWork()
{
    const uint light = gl_GlobalInvocationID.x;
    if (light >= LightCount)
        return;
    ivec4 rectangle;
    if (!SphereRectangle(LightSpheres[light], rectangle))
        return;
    const uvec2 first = uvec2(rectangle.xy) / LoTileSize;
    const uvec2 last = uvec2(rectangle.zw) / LoTileSize;
    const uint coarseColumns = (BufferDimensions.x + LoTileSize - 1u) / LoTileSize;
    for (uint y = first.y; y <= last.y; ++y)
        for (uint x = first.x; x <= last.x; ++x)
        {
            const uint item = atomicAdd(CullingCount[0], 1u);
            if (item < MaxCullingCount)
                CullingWork[item] = ((y * coarseColumns + x) << 16) | light;
        }
}
#endif

#if defined(FW_KERNEL_UpdateCullingWork) || defined(FW_KERNEL_WriteTiles)
layout(std430) readonly buffer CullingCountBuffer
{
    uint CullingCountIn[];
};

uint WorkItemCount()
{
    return min(CullingCountIn[0], MaxCullingCount);
}
#endif

#if defined(FW_KERNEL_UpdateCullingWork)
layout(std430) writeonly buffer IndirectArgsBuffer
{
    uint IndirectArgs[];
};

// One group per work item, spread over y past the per-axis limit of groups.
_kernel void UpdateCullingWork()
{
    const uint count = WorkItemCount();
    IndirectArgs[0] = min(count, 65535u);
    IndirectArgs[1] = (count + 65534u) / 65535u;
    IndirectArgs[2] = 1u;
}
#endif

#if defined(FW_KERNEL_WriteTiles)
layout(std430) readonly buffer CullingBuffer
{
    uint CullingWorkIn[];
};

layout(std430) writeonly buffer RWLightListBuffer
{
    uint LightList[];
};

#ifdef HAS_DEPTH_BOUNDS
layout(std430) readonly buffer DepthBoundsBuffer
{
    vec2 DepthBounds[];
};
#endif

uniform mat4 ProjectionInverse;

// One group per work item: its threads test the light against the tiles of the coarse tile
// and append it to the lists of those it reaches.
_kernel void WriteTiles()
{
    const uint item = LinearGroupIndex();
    if (item >= WorkItemCount())
        return;
    const uint work = CullingWorkIn[item];
    const uint light = work & 0xFFFFu;
    const uint coarseTile = work >> 16;
    const uint coarseColumns = (BufferDimensions.x + LoTileSize - 1u) / LoTileSize;
    const uvec2 firstTile = uvec2(coarseTile % coarseColumns, coarseTile / coarseColumns) << LoTileBitShift;
    const uint side = 1u << LoTileBitShift;
    const vec4 sphere = LightSpheres[light];
    for (uint i = gl_LocalInvocationIndex; i < side * side; i += gl_WorkGroupSize.x)
    {
        const uvec2 tile = firstTile + uvec2(i % side, i / side);
        if (tile.x >= TileCount.x || tile.y >= TileCount.y)
            continue;
        const uint tileIndex = tile.y * TileCount.x + tile.x;
        float farthestDepth = 1.0;
#ifdef HAS_DEPTH_BOUNDS
        farthestDepth = DepthBounds[tileIndex].y;
#endif
        if (!SphereInTile(sphere, tile, BufferDimensions, ProjectionInverse, farthestDepth))
            continue;
        const uint slot = atomicAdd(TileLightCounts[tileIndex], 1u);
        if (slot < MaxLightCountPerTile)
            LightList[tileIndex * MaxLightCountPerTile + slot] = light;
    }
}
#endif

#if defined(FW_KERNEL_ClearTiles)
_kernel void ClearTiles()
{
    const uint tile = gl_GlobalInvocationID.x;
    if (tile < TileCount.x * TileCount.y)
        TileLightCounts[tile] = 0u;
}
#endif

#if defined(FW_KERNEL_CleanTiles)
// A tile that more lights reached than its list holds keeps the ones that found room.
_kernel void CleanTiles()
{
    const uint tile = gl_GlobalInvocationID.x;
    if (tile < TileCount.x * TileCount.y)
        TileLightCounts[tile] = min(TileLightCounts[tile], MaxLightCountPerTile);
}
#endif
