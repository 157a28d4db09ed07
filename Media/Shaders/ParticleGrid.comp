// The neighbour grid of a particle group: the alive particles of the emitters in EmitterMask are
// sorted by cell into a sparse tiled grid with a counting sort. The layout is the one
// ParticleGridSampling.glsl reads.
//
// ResolveGridAABB (one thread per tile slot) clears the tile table and, in thread 0, places the
// grid: whole tiles from the tile below the particle bounds to the tile of their highest cell,
// and clears the occupied-tile and reference counts. AllocateGridTiles marks the tile of every
// particle's cell; ResolveGridTiles numbers the marked tiles, dropping those past
// MaxOccupiedTileCount, and zeroes the counts of the cells it gives storage. CountGridParticles
// counts every particle into its cell (its rank there comes from the atomic add) and appends a
// reference {particle, cell, rank}; the scan between the passes turns the counts into offsets;
// WriteGridArgs sizes the scatter at one thread per reference and caps the occupied-tile count
// at the storage; ScatterGridParticles puts each particle at its cell's offset plus its rank.
//
// Read-back counters: x the tile slots the grid needs (0xFFFFFFFF when the bounds are too large
// to tile, 0 without a cell size or bounds), y the occupied tiles, dropped ones included.
#include "DispatchGroups.glsl"

// A tile-table entry marked by AllocateGridTiles, before ResolveGridTiles numbers it.
const uint TILE_MARKED = 1u;

uniform uint EmitterMask;
uniform uint DispatchIndex;
uniform uint GroupSize;
uniform uint MaxOccupiedTileCount;

// ---- Buffers, each declared only for the kernels that use it ----

#if defined(FW_KERNEL_AllocateGridTiles) || defined(FW_KERNEL_CountGridParticles)
layout(std430) readonly buffer PositionBuffer
{
    vec4 Positions[];
};

layout(std430) readonly buffer AliveListBuffer
{
    uint AliveList[];
};

layout(std430) readonly buffer AliveListCountBuffer
{
    uint AliveListCount;
};

layout(std430) readonly buffer PerEmitterCountBuffer
{
    uint PerEmitterCounts[];
};

layout(std430) readonly buffer PerEmitterIndexBuffer
{
    uint PerEmitterIndices[];
};

layout(std430) readonly buffer GridAABBBuffer
{
    vec4 GridAABB[2];
};
#define PARTICLE_GRID_BOUNDS(i) GridAABB[i]
#endif

#if defined(FW_KERNEL_ResolveGridAABB) || defined(FW_KERNEL_AllocateGridTiles) || defined(FW_KERNEL_ResolveGridTiles)
layout(std430) buffer GridTileBuffer
{
    uint GridTiles[];
};
#define PARTICLE_GRID_TILE(slot) GridTiles[slot]
#elif defined(FW_KERNEL_CountGridParticles)
layout(std430) readonly buffer GridTileBuffer
{
    uint GridTiles[];
};
#define PARTICLE_GRID_TILE(slot) GridTiles[slot]
#endif

#if defined(FW_KERNEL_ResolveGridAABB) || defined(FW_KERNEL_ResolveGridTiles) || defined(FW_KERNEL_WriteGridArgs)
layout(std430) buffer GridTileCountBuffer
{
    uint GridTileCount;
};
#endif

#if defined(FW_KERNEL_ResolveGridAABB) || defined(FW_KERNEL_ResolveGridTiles)
layout(std430) buffer AsyncReadbackBuffer
{
    uint AsyncCounters[2];
};
#endif

#if defined(FW_KERNEL_ResolveGridTiles) || defined(FW_KERNEL_CountGridParticles)
layout(std430) buffer GridCountBuffer
{
    uint GridCounts[];
};
#endif

#if defined(FW_KERNEL_CountGridParticles) || defined(FW_KERNEL_ScatterGridParticles)
// {particle, cell index, rank in the cell, unused} per gridded particle.
layout(std430) buffer GridReferenceBuffer
{
    uvec4 GridReferences[];
};
#endif

#if defined(FW_KERNEL_ResolveGridAABB) || defined(FW_KERNEL_CountGridParticles) || \
    defined(FW_KERNEL_ScatterGridParticles) || defined(FW_KERNEL_WriteGridArgs)
layout(std430) buffer GridReferenceCountBuffer
{
    uint GridReferenceCount;
};
#endif

#include "SparseTiles.glsl"

#if defined(FW_KERNEL_AllocateGridTiles) || defined(FW_KERNEL_CountGridParticles)
// The other three buffers are not read here: the macros keep the include from declaring them.
#define PARTICLE_GRID_COUNT(cell) 0u
#define PARTICLE_GRID_INDEX(cell) 0u
#define PARTICLE_GRID_PARTICLE(i) 0u
#include "ParticleGridSampling.glsl"

#include "ParticleSelectedCount.glsl"

#include "ParticleSegments.glsl"

// The invocation's particle and its cell; false when it has none (no particle or not a finite
// position). The cell may lie outside the grid.
bool GridParticleCell(SparseTileFrame frame, out uint particle, out ivec3 cell)
{
    particle = 0u;
    cell = ivec3(-1);
    const uint rank = LinearInvocationIndex();
    if (rank >= SelectedCount(AliveListCount) || !(CellSize > 0.0))
        return false;
    const uint place = AliveListPlace(rank);
    if (place >= uint(AliveList.length()))
        return false;
    particle = AliveList[place];
    if (particle >= uint(Positions.length()))
        return false;
    const vec3 position = Positions[particle].xyz;
    if (any(isnan(position)) || any(isinf(position)))
        return false;
    // Bounds older than the positions may leave a particle far outside; clamping keeps the
    // integer conversion defined, and the slot check then drops it. Inside, this is the cell
    // that SparseTileCell finds.
    const vec3 limit = vec3(frame.dims * int(TileSize)) + 1.0;
    cell = ivec3(floor(clamp((position - frame.origin) / CellSize, vec3(-1.0), limit)));
    return true;
}
#endif

#ifdef FW_KERNEL_ResolveGridAABB
layout(std430) readonly buffer AABBBuffer
{
    vec4 AABB[2];
};

layout(std430) buffer GridAABBBuffer
{
    vec4 GridAABB[2];
};

_kernel void ResolveGridAABB()
{
    const uint slot = DispatchIndex + LinearInvocationIndex();
    if (slot < MaxTileCount && slot < uint(GridTiles.length()))
        GridTiles[slot] = 0u;
    if (slot != 0u)
        return;

    GridTileCount = 0u;
    GridReferenceCount = 0u;
    AsyncCounters[1] = 0u;

    const float tileEdge = CellSize * float(TileSize);
    const vec3 low = AABB[0].xyz;
    const vec3 high = AABB[1].xyz;
    // Without a cell size or a box nothing is placed, and nothing more is asked for.
    const bool placeable = tileEdge > 0.0 && !isinf(tileEdge) && all(lessThanEqual(low, high)) &&
                           !any(isinf(low)) && !any(isinf(high));
    // The corner is a whole number of tiles, one lower where rounding left it above the lowest
    // particle, so that every particle in the bounds has a cell of at least 0.
    vec3 cornerTile = floor(low / tileEdge);
    cornerTile -= vec3(lessThan(low, cornerTile * tileEdge));
    precise vec3 origin = cornerTile * tileEdge;
    // The highest tile through the very expression that finds a particle's cell (unfused, as it
    // is there with the corner read from memory), so that the highest particle's cell lies inside.
    precise vec3 highCell = floor((high - origin) / CellSize);
    // A box whose cells or tile slots overflow 32-bit integers cannot be tiled; the margin below
    // 2^32 absorbs the rounding of the product.
    const bool fits = all(lessThan(abs(cornerTile), vec3(1.0e9))) && all(lessThan(highCell, vec3(1.0e9)));
    const ivec3 dims = placeable && fits ? (ivec3(highCell) >> findLSB(TileSize)) + 1 : ivec3(0);
    const float needed = float(dims.x) * float(dims.y) * float(dims.z);
    const bool usable = placeable && fits && needed < 4.0e9;
    GridAABB[0] = vec4(usable ? origin : vec3(0.0), 0.0);
    GridAABB[1] = vec4(usable ? vec3(dims) : vec3(0.0), 0.0);
    AsyncCounters[0] = usable ? uint(needed) : placeable ? 0xFFFFFFFFu : 0u;
}
#endif

#ifdef FW_KERNEL_AllocateGridTiles
_kernel void AllocateGridTiles()
{
    const SparseTileFrame frame = ParticleGridGetFrame();
    uint particle;
    ivec3 cell;
    if (!GridParticleCell(frame, particle, cell))
        return;
    const uint slot = SparseTileSlot(frame, cell);
    // Reading first spares most particles the write to a tile that others marked.
    if (slot != SPARSE_TILE_NONE && GridTiles[slot] == 0u)
        GridTiles[slot] = TILE_MARKED;
}
#endif

#ifdef FW_KERNEL_ResolveGridTiles
_kernel void ResolveGridTiles()
{
    const uint slot = DispatchIndex + LinearInvocationIndex();
    if (slot >= MaxTileCount || slot >= uint(GridTiles.length()) || GridTiles[slot] == 0u)
        return;
    const uint index = atomicAdd(GridTileCount, 1u);
    atomicMax(AsyncCounters[1], index + 1u);
    const uint cells = TileSize * TileSize * TileSize;
    if (index < MaxOccupiedTileCount && (index + 1u) * cells <= uint(GridCounts.length()))
    {
        GridTiles[slot] = SPARSE_TILE_OCCUPIED | index;
        for (uint i = 0u; i < cells; ++i)
            GridCounts[index * cells + i] = 0u;
    }
    else
        GridTiles[slot] = 0u;
}
#endif

#ifdef FW_KERNEL_CountGridParticles
_kernel void CountGridParticles()
{
    const SparseTileFrame frame = ParticleGridGetFrame();
    uint particle;
    ivec3 cell;
    if (!GridParticleCell(frame, particle, cell))
        return;
    const uint cellIndex = ParticleGridCellIndex(frame, cell);
    if (cellIndex == SPARSE_TILE_NONE || cellIndex >= uint(GridCounts.length()))
        return;
    const uint reference = atomicAdd(GridReferenceCount, 1u);
    // The list holds one entry per particle slot, so it never runs out; a count without its
    // reference would leave a hole in the sorted list.
    if (reference >= uint(GridReferences.length()))
        return;
    const uint rank = atomicAdd(GridCounts[cellIndex], 1u);
    GridReferences[reference] = uvec4(particle, cellIndex, rank, 0u);
}
#endif

#ifdef FW_KERNEL_WriteGridArgs
layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommand[];
};

_kernel void WriteGridArgs()
{
    // Readers take the occupied tiles that have storage; the read-back keeps the full need.
    GridTileCount = min(GridTileCount, MaxOccupiedTileCount);
    const uint groupSize = max(GroupSize, 1u);
    const uvec3 command = SplitGroups((GridReferenceCount + groupSize - 1u) / groupSize);
    DispatchCommand[0] = command.x;
    DispatchCommand[1] = command.y;
    DispatchCommand[2] = command.z;
}
#endif

#ifdef FW_KERNEL_ScatterGridParticles
layout(std430) readonly buffer GridIndexBuffer
{
    uint GridIndices[];
};

layout(std430) writeonly buffer GridBuffer
{
    uint GridParticles[];
};

_kernel void ScatterGridParticles()
{
    const uint reference = LinearInvocationIndex();
    if (reference >= GridReferenceCount || reference >= uint(GridReferences.length()))
        return;
    const uvec4 entry = GridReferences[reference];
    if (entry.y >= uint(GridIndices.length()))
        return;
    const uint place = GridIndices[entry.y] + entry.z;
    if (place < uint(GridParticles.length()))
        GridParticles[place] = entry.x;
}
#endif
