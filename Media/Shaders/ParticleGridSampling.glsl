// Walking a particle grid: the cell of a world position, and the particles sorted under a cell.
//
// The grid has the layout of SparseTiles.glsl: "GridAABBBuffer" holds the box (low corner of
// tile (0, 0, 0), then the tiles along each axis), "GridTileBuffer" the tile table. For every
// cell of an occupied tile, "GridCountBuffer" holds its number of particles and
// "GridIndexBuffer" where they start in "GridBuffer", which lists particle indices (into the
// group's per-particle buffers) cell after cell. "GridTileCountBuffer" (one uint) holds the
// number of occupied tiles that have storage, so cell indices below it * TileSize^3 are the
// grid's cells. Particles outside the box, in tiles past the table or past the per-cell storage
// are not in the grid; a cell without storage holds no particle.
//
// Readers bind "GridAABBBuffer", "GridTileBuffer", "GridCountBuffer", "GridIndexBuffer",
// "GridBuffer", "CellSize", "TileSize" and "MaxTileCount" (the grid's tile-slot capacity, 0 for
// a grid never built). Each of the five buffers is declared here as a read-only storage block
// unless the kernel defines its accessor before the include:
//   PARTICLE_GRID_BOUNDS(i)     vec4, i = 0 or 1
//   PARTICLE_GRID_TILE(slot)    uint tile-table entry
//   PARTICLE_GRID_COUNT(cell)   uint particles of a cell
//   PARTICLE_GRID_INDEX(cell)   uint first place of a cell in GridBuffer
//   PARTICLE_GRID_PARTICLE(i)   uint particle index at place i of GridBuffer
// A kernel short of storage blocks defines PARTICLE_GRID_TEXTURE_VIEWS and reads the buffers it
// does not declare itself through their texture views instead (the integers come back through
// floatBitsToUint unchanged).
//
// A neighbour search:
//   const SparseTileFrame frame = ParticleGridGetFrame();
//   const ivec3 centre = SparseTileCell(frame, position);
//   for each offset: const uvec2 range = ParticleGridCellParticles(frame, centre + offset);
//       for (uint i = range.x; i < range.x + range.y; ++i) ... ParticleGridParticle(i) ...
#ifndef PARTICLE_GRID_SAMPLING_GLSL
#define PARTICLE_GRID_SAMPLING_GLSL

#include "SparseTiles.glsl"

#ifdef PARTICLE_GRID_TEXTURE_VIEWS
#ifndef PARTICLE_GRID_BOUNDS
uniform samplerBuffer GridAABBBuffer;
#define PARTICLE_GRID_BOUNDS(i) texelFetch(GridAABBBuffer, int(i))
#endif
#ifndef PARTICLE_GRID_TILE
uniform samplerBuffer GridTileBuffer;
#define PARTICLE_GRID_TILE(slot) floatBitsToUint(texelFetch(GridTileBuffer, int(slot)).x)
#endif
#ifndef PARTICLE_GRID_COUNT
uniform samplerBuffer GridCountBuffer;
#define PARTICLE_GRID_COUNT(cell) floatBitsToUint(texelFetch(GridCountBuffer, int(cell)).x)
#endif
#ifndef PARTICLE_GRID_INDEX
uniform samplerBuffer GridIndexBuffer;
#define PARTICLE_GRID_INDEX(cell) floatBitsToUint(texelFetch(GridIndexBuffer, int(cell)).x)
#endif
#ifndef PARTICLE_GRID_PARTICLE
uniform samplerBuffer GridBuffer;
#define PARTICLE_GRID_PARTICLE(i) floatBitsToUint(texelFetch(GridBuffer, int(i)).x)
#endif
#else
#ifndef PARTICLE_GRID_BOUNDS
layout(std430) readonly buffer GridAABBBuffer
{
    vec4 GridAABB[2];
};
#define PARTICLE_GRID_BOUNDS(i) GridAABB[i]
#endif
#ifndef PARTICLE_GRID_TILE
layout(std430) readonly buffer GridTileBuffer
{
    uint GridTiles[];
};
#define PARTICLE_GRID_TILE(slot) GridTiles[slot]
#endif
#ifndef PARTICLE_GRID_COUNT
layout(std430) readonly buffer GridCountBuffer
{
    uint GridCounts[];
};
#define PARTICLE_GRID_COUNT(cell) GridCounts[cell]
#endif
#ifndef PARTICLE_GRID_INDEX
layout(std430) readonly buffer GridIndexBuffer
{
    uint GridIndices[];
};
#define PARTICLE_GRID_INDEX(cell) GridIndices[cell]
#endif
#ifndef PARTICLE_GRID_PARTICLE
layout(std430) readonly buffer GridBuffer
{
    uint GridParticles[];
};
#define PARTICLE_GRID_PARTICLE(i) GridParticles[i]
#endif
#endif

SparseTileFrame ParticleGridGetFrame()
{
    return SparseTileFrameOf(PARTICLE_GRID_BOUNDS(0), PARTICLE_GRID_BOUNDS(1));
}

// The index of a cell in the per-cell buffers, or SPARSE_TILE_NONE when its tile has no storage.
uint ParticleGridCellIndex(SparseTileFrame frame, ivec3 cell)
{
    const uint slot = SparseTileSlot(frame, cell);
    return slot == SPARSE_TILE_NONE ? SPARSE_TILE_NONE : SparseTileCellIndex(PARTICLE_GRID_TILE(slot), cell);
}

// The particles of the cell at a per-cell index: (first place in GridBuffer, count).
uvec2 ParticleGridCellRange(uint cellIndex)
{
    return uvec2(PARTICLE_GRID_INDEX(cellIndex), PARTICLE_GRID_COUNT(cellIndex));
}

// The particles of a cell: (first place in GridBuffer, count); count 0 for a cell outside the
// grid or without storage.
uvec2 ParticleGridCellParticles(SparseTileFrame frame, ivec3 cell)
{
    const uint index = ParticleGridCellIndex(frame, cell);
    return index == SPARSE_TILE_NONE ? uvec2(0u) : ParticleGridCellRange(index);
}

// The particle index (into the group's per-particle buffers) at a place of GridBuffer.
uint ParticleGridParticle(uint place)
{
    return PARTICLE_GRID_PARTICLE(place);
}

#endif
