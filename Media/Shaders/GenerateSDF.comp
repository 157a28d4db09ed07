// The kernels of the mesh distance field, after the capture draw has stored the triangles:
// - ScatterReferences lists, per triangle, the 4x4x4-cell tiles within the exact band of it, in
//   chunks over z;
// - TileSplitting gives every tile with references a run of sorted slots, cut into subtiles of
//   at most MaxTriangleCountPerTile triangles, and lists the tiles without any;
// - SortReferences puts each reference into its tile's run;
// - GenerateSDF finds, per subtile and cell, the best of the subtile's triangles (a 32-bit
//   triangle index: the choice needs no wider atomics), ResolveSDF the best over a tile's
//   subtiles, which gives the field near the surface; FastClear marks the cells of empty tiles
//   unknown;
// - JumpFlooding hands the chosen triangles on along one axis per pass, so that cells far from
//   the surface get exact distances too;
// - FastSweeping fills what is still unknown by solving the eikonal equation along lines.
// Every indirect dispatch reads the one dispatch command that the kernel before it wrote. Kernels
// that write the next command run at least one group, so a command never outlives its pass.
#include "DispatchGroups.glsl"
#include "MeshDistance.glsl"

uniform uint GroupSize;
uniform uint MaxSubtileCount;
uniform uint MaxTriangleCount;
uniform uint MaxReferenceCount;
uniform uint MaxTriangleCountPerTile;
uniform uint SweepDirection;
uniform uint JFAPassIndex;
uniform uint JFAPassCount;
uniform uvec3 JFADirection;

const uint SUBTILE_CAPACITY = 128u;
// The tiles of one triangle that one scatter invocation lists; the chunks of a triangle run over z.
const uint SCATTER_CHUNK = 4096u;

uvec3 CommandFor(uint count, uint groupSize)
{
    return SplitGroups((count + groupSize - 1u) / groupSize);
}

#if defined(FW_KERNEL_ClearCounters) || defined(FW_KERNEL_ScatterReferences) || defined(FW_KERNEL_TileSplitting) ||   \
    defined(FW_KERNEL_SortReferences)
layout(std430) buffer TileCountBuffer
{
    uint TileCounts[];
};
#endif

#if defined(FW_KERNEL_ClearCounters) || defined(FW_KERNEL_TileSplitting) || defined(FW_KERNEL_SortReferences) ||      \
    defined(FW_KERNEL_GenerateSDF) || defined(FW_KERNEL_ResolveSDF) || defined(FW_KERNEL_WriteClearTileCount)
layout(std430) buffer SubtileCountBuffer
{
    uint SubtileCount;
};
#endif

#if defined(FW_KERNEL_ClearCounters) || defined(FW_KERNEL_ScatterReferences) || defined(FW_KERNEL_WriteSDFArgs) ||    \
    defined(FW_KERNEL_WriteClearTileCount)
layout(std430) buffer TriangleCountBuffer
{
    uint TriangleCount;
};
#endif

#if defined(FW_KERNEL_ClearCounters) || defined(FW_KERNEL_TileSplitting) || defined(FW_KERNEL_WriteSDFArgs)
// Until the scatter's command is written, the most tiles one triangle reaches; then the next free
// sorted slot.
layout(std430) buffer TriangleOffsetBuffer
{
    uint TriangleOffset;
};
#endif

#if defined(FW_KERNEL_ClearCounters) || defined(FW_KERNEL_ScatterReferences) || defined(FW_KERNEL_TileSplitting) ||   \
    defined(FW_KERNEL_SortReferences) || defined(FW_KERNEL_WriteClearTileCount)
layout(std430) buffer ReferenceCountBuffer
{
    uint ReferenceCount;
};
#endif

#if defined(FW_KERNEL_ClearCounters) || defined(FW_KERNEL_TileSplitting) || defined(FW_KERNEL_FastClear) ||           \
    defined(FW_KERNEL_WriteClearTileCount)
layout(std430) buffer ClearTileCountBuffer
{
    uint ClearTileCount;
};
#endif

#if defined(FW_KERNEL_ClearCounters) || defined(FW_KERNEL_TileSplitting) || defined(FW_KERNEL_GenerateSDF) ||         \
    defined(FW_KERNEL_ResolveSDF)
layout(std430) buffer OccupiedTileCountBuffer
{
    uint OccupiedTileCount;
};
#endif

#if defined(FW_KERNEL_TileSplitting) || defined(FW_KERNEL_FastClear)
layout(std430) buffer ClearTileBuffer
{
    uint ClearTiles[];
};
#endif

#if defined(FW_KERNEL_TileSplitting) || defined(FW_KERNEL_ResolveSDF)
layout(std430) buffer OccupiedTileBuffer
{
    uint OccupiedTiles[];
};
#endif

#if defined(FW_KERNEL_TileSplitting) || defined(FW_KERNEL_SortReferences) || defined(FW_KERNEL_ResolveSDF)
// Per tile: its first subtile.
layout(std430) buffer OccupiedTileIndexBuffer
{
    uint FirstSubtiles[];
};
#endif

#if defined(FW_KERNEL_TileSplitting) || defined(FW_KERNEL_SortReferences) || defined(FW_KERNEL_GenerateSDF) ||        \
    defined(FW_KERNEL_ResolveSDF)
// x the tile, y its first sorted slot, z its triangle count (at most one subtile's capacity).
layout(std430) buffer SubtileBuffer
{
    uvec4 Subtiles[];
};
#endif

#if defined(FW_KERNEL_ScatterReferences) || defined(FW_KERNEL_SortReferences)
// x the tile, y the triangle.
layout(std430) buffer ReferenceBuffer
{
    uvec2 References[];
};
#endif

#if defined(FW_KERNEL_SortReferences) || defined(FW_KERNEL_GenerateSDF)
layout(std430) buffer TriangleIndexBuffer
{
    uint SortedTriangles[];
};
#endif

#if defined(FW_KERNEL_GenerateSDF) || defined(FW_KERNEL_ResolveSDF) || defined(FW_KERNEL_JumpFlooding)
layout(std430) readonly buffer TriangleBuffer
{
    SDFTriangle Triangles[];
};
#endif

#if defined(FW_KERNEL_GenerateSDF) || defined(FW_KERNEL_ResolveSDF)
// Per subtile and cell: the subtile's best triangle.
layout(std430) buffer VoxelBuffer
{
    uint Voxels[];
};
#endif

#if defined(FW_KERNEL_WriteSDFArgs) || defined(FW_KERNEL_TileSplitting) || defined(FW_KERNEL_SortReferences) ||       \
    defined(FW_KERNEL_GenerateSDF) || defined(FW_KERNEL_WriteClearTileCount)
layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommand[3];
};

void WriteDispatchCommand(uvec3 groups)
{
    DispatchCommand[0] = groups.x;
    DispatchCommand[1] = groups.y;
    DispatchCommand[2] = groups.z;
}
#endif

#if defined(FW_KERNEL_ResolveSDF) || defined(FW_KERNEL_FastClear) || defined(FW_KERNEL_JumpFlooding)
layout(r32ui) writeonly uniform uimage3D RWJFABuffer;
#endif

#if defined(FW_KERNEL_JumpFlooding)
layout(r32ui) readonly uniform uimage3D JFABuffer;
#endif

#if defined(FW_KERNEL_ResolveSDF) || defined(FW_KERNEL_FastClear) || defined(FW_KERNEL_JumpFlooding)
layout(r16f) writeonly uniform image3D SDFBuffer;
#endif

#if defined(FW_KERNEL_FastSweeping)
// Lines read the cells that neighbouring lines are writing: every value they may see is an
// upper bound of the distance, which the update only lowers.
layout(r16f) coherent uniform image3D SDFBuffer;
#endif

#ifdef FW_KERNEL_ClearCounters
_kernel void ClearCounters()
{
    const uint tile = LinearInvocationIndex();
    if (tile == 0u)
    {
        SubtileCount = 0u;
        TriangleCount = 0u;
        TriangleOffset = 0u;
        ReferenceCount = 0u;
        ClearTileCount = 0u;
        OccupiedTileCount = 0u;
    }
    if (tile < TileTotal())
        TileCounts[tile] = 0u;
}
#endif

#ifdef FW_KERNEL_WriteSDFArgs
_kernel void WriteSDFArgs()
{
    uvec3 command = CommandFor(min(TriangleCount, MaxTriangleCount), GroupSize);
    command.z = max((TriangleOffset + SCATTER_CHUNK - 1u) / SCATTER_CHUNK, 1u);
    WriteDispatchCommand(command);
    TriangleOffset = 0u;
}
#endif

#ifdef FW_KERNEL_ScatterReferences
layout(std430) readonly buffer TriangleDataBuffer
{
    uvec2 TriangleTiles[];
};

_kernel void ScatterReferences()
{
    const uint triangle = LinearInvocationIndex();
    if (triangle >= min(TriangleCount, MaxTriangleCount))
        return;
    const uvec2 range = TriangleTiles[triangle];
    if (range.x == SDF_EMPTY_TILE_RANGE)
        return;
    const uvec3 first = UnpackTile(range.x);
    const uvec3 extent = UnpackTile(range.y) - first + 1u;
    const uint count = extent.x * extent.y * extent.z;
    const uvec3 tiles = TileGrid();
    const uint end = min(count, (gl_WorkGroupID.z + 1u) * SCATTER_CHUNK);
    for (uint k = gl_WorkGroupID.z * SCATTER_CHUNK; k < end; ++k)
    {
        const uvec3 place = first + uvec3(k % extent.x, (k / extent.x) % extent.y, k / (extent.x * extent.y));
        const uint tile = place.x + tiles.x * (place.y + tiles.y * place.z);
        // Counted even past the storage, which the CPU grows from the count.
        const uint reference = atomicAdd(ReferenceCount, 1u);
        if (reference >= MaxReferenceCount)
            continue;
        References[reference] = uvec2(tile, triangle);
        atomicAdd(TileCounts[tile], 1u);
    }
}
#endif

#ifdef FW_KERNEL_TileSplitting
_kernel void TileSplitting()
{
    const uint tile = LinearInvocationIndex();
    if (tile == 0u)
        WriteDispatchCommand(CommandFor(max(min(ReferenceCount, MaxReferenceCount), 1u), GroupSize));
    if (tile >= TileTotal())
        return;
    const uint count = TileCounts[tile];
    if (count == 0u)
    {
        ClearTiles[atomicAdd(ClearTileCount, 1u)] = tile;
        return;
    }
    OccupiedTiles[atomicAdd(OccupiedTileCount, 1u)] = tile;
    const uint start = atomicAdd(TriangleOffset, count);
    const uint capacity = min(MaxTriangleCountPerTile, SUBTILE_CAPACITY);
    const uint subtileCount = (count + capacity - 1u) / capacity;
    const uint firstSubtile = atomicAdd(SubtileCount, subtileCount);
    FirstSubtiles[tile] = firstSubtile;
    for (uint s = 0u; s < subtileCount && firstSubtile + s < MaxSubtileCount; ++s)
        Subtiles[firstSubtile + s] = uvec4(tile, start + s * capacity, min(capacity, count - s * capacity), 0u);
}
#endif

#ifdef FW_KERNEL_SortReferences
_kernel void SortReferences()
{
    const uint reference = LinearInvocationIndex();
    const uint subtileCount = min(SubtileCount, MaxSubtileCount);
    if (reference == 0u)
        WriteDispatchCommand(SplitGroups(max(subtileCount, 1u)));
    if (reference >= min(ReferenceCount, MaxReferenceCount))
        return;
    const uvec2 entry = References[reference];
    // The tile's count goes down to 0 and hands each of its references its own rank.
    const uint rank = atomicAdd(TileCounts[entry.x], 0xFFFFFFFFu) - 1u;
    const uint firstSubtile = FirstSubtiles[entry.x];
    if (firstSubtile >= subtileCount)
        return;
    SortedTriangles[Subtiles[firstSubtile].y + rank] = entry.y;
}
#endif

#ifdef FW_KERNEL_GenerateSDF
shared SDFTriangle s_triangles[SUBTILE_CAPACITY];
shared uint s_triangleIndices[SUBTILE_CAPACITY];

_kernel void GenerateSDF()
{
    const uint subtileIndex = LinearGroupIndex();
    const uint local = gl_LocalInvocationIndex;
    if (subtileIndex == 0u && local == 0u)
        WriteDispatchCommand(SplitGroups(OccupiedTileCount));
    if (subtileIndex >= min(SubtileCount, MaxSubtileCount))
        return;
    const uvec4 subtile = Subtiles[subtileIndex];
    const uint count = min(subtile.z, SUBTILE_CAPACITY);
    for (uint i = local; i < count; i += gl_WorkGroupSize.x)
    {
        const uint triangle = SortedTriangles[subtile.y + i];
        s_triangleIndices[i] = triangle;
        s_triangles[i] = Triangles[triangle];
    }
    barrier();

    const uvec3 cell = TileCell(subtile.x, local);
    uint best = SDF_NO_TRIANGLE;
    if (all(lessThan(cell, GridDimensions)))
    {
        const vec3 p = CellCentre(cell);
        const float tolerance = TieTolerance();
        SDFCandidate bestCandidate = SDFCandidate(1e30, 0.0);
        for (uint i = 0u; i < count; ++i)
        {
            const SDFCandidate candidate = EvaluateTriangle(p, s_triangles[i]);
            if (IsBetterCandidate(candidate, bestCandidate, tolerance))
            {
                bestCandidate = candidate;
                best = s_triangleIndices[i];
            }
        }
    }
    Voxels[subtileIndex * 64u + local] = best;
}
#endif

#ifdef FW_KERNEL_ResolveSDF
_kernel void ResolveSDF()
{
    const uint occupied = LinearGroupIndex();
    if (occupied >= OccupiedTileCount)
        return;
    const uint tile = OccupiedTiles[occupied];
    const uint local = gl_LocalInvocationIndex;
    const uvec3 cell = TileCell(tile, local);
    if (any(greaterThanEqual(cell, GridDimensions)))
        return;
    const vec3 p = CellCentre(cell);
    const float tolerance = TieTolerance();
    const uint subtileCount = min(SubtileCount, MaxSubtileCount);
    uint best = SDF_NO_TRIANGLE;
    SDFCandidate bestCandidate = SDFCandidate(1e30, 0.0);
    for (uint s = FirstSubtiles[tile]; s < subtileCount && Subtiles[s].x == tile; ++s)
    {
        const uint triangle = Voxels[s * 64u + local];
        if (triangle == SDF_NO_TRIANGLE)
            continue;
        const SDFCandidate candidate = EvaluateTriangle(p, Triangles[triangle]);
        if (IsBetterCandidate(candidate, bestCandidate, tolerance))
        {
            bestCandidate = candidate;
            best = triangle;
        }
    }
    // Beyond the band a nearer triangle may be missing from the tile's list: the distance is
    // left to the flooding and the sweep, the triangle stays a seed for the flooding.
    const bool exact = best != SDF_NO_TRIANGLE && bestCandidate.m_distance <= ExactBand();
    imageStore(SDFBuffer, ivec3(cell), vec4(exact ? SignedDistance(bestCandidate) * FieldScale() : SDF_UNKNOWN));
    if (JFAPassCount > 0u)
        imageStore(RWJFABuffer, ivec3(cell), uvec4(best));
}
#endif

#ifdef FW_KERNEL_WriteClearTileCount
layout(std430) writeonly buffer AsyncReadbackBuffer
{
    uvec4 RequiredCounts;
};

_kernel void WriteClearTileCount()
{
    WriteDispatchCommand(SplitGroups(ClearTileCount));
    RequiredCounts = uvec4(SubtileCount, TriangleCount, ReferenceCount, 0u);
}
#endif

#ifdef FW_KERNEL_FastClear
_kernel void FastClear()
{
    const uint index = LinearGroupIndex();
    if (index >= ClearTileCount)
        return;
    const uvec3 cell = TileCell(ClearTiles[index], gl_LocalInvocationIndex);
    if (any(greaterThanEqual(cell, GridDimensions)))
        return;
    imageStore(SDFBuffer, ivec3(cell), vec4(SDF_UNKNOWN));
    if (JFAPassCount > 0u)
        imageStore(RWJFABuffer, ivec3(cell), uvec4(SDF_NO_TRIANGLE));
}
#endif

#ifdef FW_KERNEL_JumpFlooding
_kernel void JumpFlooding()
{
    const ivec3 cell = ivec3(gl_GlobalInvocationID);
    const ivec3 dimensions = ivec3(GridDimensions);
    if (any(greaterThanEqual(cell, dimensions)))
        return;
    const vec3 p = CellCentre(uvec3(cell));
    const float tolerance = TieTolerance();
    const int stride = 1 << int(JFAPassCount - 1u - min(JFAPassIndex, JFAPassCount - 1u));
    const ivec3 step = ivec3(JFADirection) * stride;

    uint best = imageLoad(JFABuffer, cell).x;
    SDFCandidate bestCandidate = SDFCandidate(1e30, 0.0);
    if (best != SDF_NO_TRIANGLE)
        bestCandidate = EvaluateTriangle(p, Triangles[best]);
    for (int side = -1; side <= 1; side += 2)
    {
        const ivec3 neighbour = cell + side * step;
        if (any(lessThan(neighbour, ivec3(0))) || any(greaterThanEqual(neighbour, dimensions)))
            continue;
        const uint triangle = imageLoad(JFABuffer, neighbour).x;
        if (triangle == SDF_NO_TRIANGLE || triangle == best)
            continue;
        const SDFCandidate candidate = EvaluateTriangle(p, Triangles[triangle]);
        if (IsBetterCandidate(candidate, bestCandidate, tolerance))
        {
            bestCandidate = candidate;
            best = triangle;
        }
    }
    imageStore(RWJFABuffer, cell, uvec4(best));
    if (best != SDF_NO_TRIANGLE)
        imageStore(SDFBuffer, cell, vec4(SignedDistance(bestCandidate) * FieldScale()));
}
#endif

#ifdef FW_KERNEL_FastSweeping
// The spacing of the cells along each axis in the field's measure.
vec3 FieldSpacing()
{
    return CellSize() * FieldScale();
}

float LoadField(ivec3 cell)
{
    if (any(lessThan(cell, ivec3(0))) || any(greaterThanEqual(cell, ivec3(GridDimensions))))
        return SDF_UNKNOWN;
    return imageLoad(SDFBuffer, cell).x;
}

// The smallest u with sum over the axes of (max(u - m, 0) / h)^2 = 1: the upwind solution of the
// eikonal equation from the nearer neighbour on each axis.
float SolveEikonal(vec3 m, vec3 h)
{
    // Axes in order of their neighbours' values.
    if (m.x > m.y)
    {
        m.xy = m.yx;
        h.xy = h.yx;
    }
    if (m.y > m.z)
    {
        m.yz = m.zy;
        h.yz = h.zy;
    }
    if (m.x > m.y)
    {
        m.xy = m.yx;
        h.xy = h.yx;
    }
    float u = m.x + h.x;
    if (u <= m.y)
        return u;
    float a = 0.0;
    float b = 0.0;
    float c = -1.0;
    for (int k = 0; k < 3; ++k)
    {
        const float w = 1.0 / (h[k] * h[k]);
        a += w;
        b -= 2.0 * m[k] * w;
        c += m[k] * m[k] * w;
        const float discriminant = b * b - 4.0 * a * c;
        if (k == 0 || discriminant < 0.0)
            continue;
        u = (-b + sqrt(discriminant)) / (2.0 * a);
        if (k == 2 || u <= m[k + 1])
            return u;
    }
    return u;
}

#ifdef FILTER_SDF_LEAKS
// A sign that most of its known neighbours contradict is a leak: two cells of opposite signs are
// never further apart than the sum of their distances, and the sweep would carry the wrong sign
// on into the unknown cells behind it.
float RepairLeak(ivec3 cell, float value, vec3 spacing)
{
    uint known = 0u;
    uint contradicting = 0u;
    for (int axis = 0; axis < 3; ++axis)
        for (int side = -1; side <= 1; side += 2)
        {
            ivec3 neighbour = cell;
            neighbour[axis] += side;
            const float other = LoadField(neighbour);
            if (abs(other) >= SDF_UNKNOWN_THRESHOLD)
                continue;
            ++known;
            if ((other < 0.0) != (value < 0.0) && abs(other) + abs(value) > 1.5 * spacing[axis])
                ++contradicting;
        }
    return contradicting >= 3u && 2u * contradicting > known ? -value : value;
}
#endif

void SweepCell(ivec3 cell, vec3 spacing)
{
    float value = imageLoad(SDFBuffer, cell).x;
    const bool known = abs(value) < SDF_UNKNOWN_THRESHOLD;
    bool changed = false;
#ifdef FILTER_SDF_LEAKS
    if (known)
    {
        const float repaired = RepairLeak(cell, value, spacing);
        changed = repaired != value;
        value = repaired;
    }
#endif
    vec3 nearest;
    float nearestValue = SDF_UNKNOWN;
    for (int axis = 0; axis < 3; ++axis)
    {
        ivec3 below = cell;
        ivec3 above = cell;
        below[axis] -= 1;
        above[axis] += 1;
        const float low = LoadField(below);
        const float high = LoadField(above);
        const float side = abs(low) <= abs(high) ? low : high;
        nearest[axis] = abs(side);
        if (abs(side) < abs(nearestValue))
            nearestValue = side;
    }
    const float solution = SolveEikonal(nearest, spacing);
    if (solution < SDF_UNKNOWN_THRESHOLD && solution < abs(value))
    {
        // An unknown cell takes its side of the surface from its nearest neighbour.
        const float sign = known ? (value < 0.0 ? -1.0 : 1.0) : (nearestValue < 0.0 ? -1.0 : 1.0);
        value = sign * solution;
        changed = true;
    }
    if (changed)
        imageStore(SDFBuffer, cell, vec4(value));
}

_kernel void FastSweeping()
{
    const uint direction = min(SweepDirection, 2u);
    const uvec3 dimensions = GridDimensions;
    // The line runs along the sweep axis; the invocation picks it by the other two.
    const uvec2 across = direction == 0u ? dimensions.yz : (direction == 1u ? dimensions.xz : dimensions.xy);
    const uvec2 line = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(line, across)))
        return;
    ivec3 cell = direction == 0u ? ivec3(0, line) : (direction == 1u ? ivec3(line.x, 0, line.y) : ivec3(line, 0));
    const int length = int(dimensions[direction]);
    const vec3 spacing = FieldSpacing();
    for (int i = 0; i < length; ++i)
    {
        cell[direction] = i;
        SweepCell(cell, spacing);
    }
    for (int i = length - 1; i >= 0; --i)
    {
        cell[direction] = i;
        SweepCell(cell, spacing);
    }
}
#endif
