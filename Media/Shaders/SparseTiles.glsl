// The addressing shared by the sparse tiled structures built around a particle group (the
// density volume and the neighbour grid): cubic cells of edge CellSize grouped into tiles of
// TileSize^3 cells, a box of whole tiles, a tile table with one entry per tile slot, and per-cell
// storage only for the occupied tiles.
//
// The box is given by two vec4 (the first 32-byte element of the structure's bounds buffer):
//   [0].xyz  world position of the low corner of tile (0, 0, 0)
//   [1].xyz  tiles along each axis (whole numbers); zero when nothing was built
// A tile's slot is x + dims.x * (y + dims.y * z); slots at or past MaxTileCount were not kept.
// A tile-table entry is 0 for an empty tile, else SPARSE_TILE_OCCUPIED | its index among the
// occupied tiles; the tag keeps the entry a normal float, so that readers going through the
// buffer's float texture view see it unchanged. An occupied tile's cells follow one another in
// the per-cell buffers from index * TileSize^3 on, x fastest, then y, then z.
#ifndef SPARSE_TILES_GLSL
#define SPARSE_TILES_GLSL

const uint SPARSE_TILE_OCCUPIED = 0x40000000u;
const uint SPARSE_TILE_INDEX_MASK = 0x3FFFFFFFu;
// No slot, no cell: outside the box, past the table, or a tile without storage.
const uint SPARSE_TILE_NONE = 0xFFFFFFFFu;

uniform float CellSize;
uniform uint TileSize;
uniform uint MaxTileCount;

struct SparseTileFrame
{
    vec3 origin;
    ivec3 dims;
};

SparseTileFrame SparseTileFrameOf(vec4 corner, vec4 dims)
{
    SparseTileFrame frame;
    frame.origin = corner.xyz;
    frame.dims = ivec3(dims.xyz);
    return frame;
}

// The cell holding a world position, in cells from the box's low corner (may be outside).
ivec3 SparseTileCell(SparseTileFrame frame, vec3 worldPosition)
{
    return ivec3(floor((worldPosition - frame.origin) / CellSize));
}

// The tile slot of a cell, or SPARSE_TILE_NONE outside the box or past the table.
uint SparseTileSlot(SparseTileFrame frame, ivec3 cell)
{
    const ivec3 tile = cell >> findLSB(TileSize);
    if (any(lessThan(tile, ivec3(0))) || any(greaterThanEqual(tile, frame.dims)))
        return SPARSE_TILE_NONE;
    const uint slot = uint(tile.x) + uint(frame.dims.x) * (uint(tile.y) + uint(frame.dims.y) * uint(tile.z));
    return slot < MaxTileCount ? slot : SPARSE_TILE_NONE;
}

// Where a cell sits in the per-cell buffers, given its tile's table entry; SPARSE_TILE_NONE
// when the tile holds no storage.
uint SparseTileCellIndex(uint entry, ivec3 cell)
{
    if ((entry & SPARSE_TILE_OCCUPIED) == 0u)
        return SPARSE_TILE_NONE;
    const uvec3 local = uvec3(cell & ivec3(int(TileSize) - 1));
    return (entry & SPARSE_TILE_INDEX_MASK) * TileSize * TileSize * TileSize + local.x +
           TileSize * (local.y + TileSize * local.z);
}

#endif
