// The debug view of a particle grid: one instance of the default line per cell of every tile
// slot. A cell that holds particles is drawn as its diagonal, from its low to its high corner,
// coloured from blue (one particle) to red (eight or more); every other instance is moved
// behind the far plane and clipped away.
#include "SparseTiles.glsl"

layout(location = 2) in vec2 TexCoord;

uniform mat4 ViewProjection;

layout(std430) readonly buffer GridAABBBuffer
{
    vec4 GridAABB[2];
};

layout(std430) readonly buffer GridTileBuffer
{
    uint GridTiles[];
};

layout(std430) readonly buffer GridCountBuffer
{
    uint GridCounts[];
};

layout(location = 0) out vec4 CellColor;

const vec4 CLIPPED = vec4(0.0, 0.0, 2.0, 1.0);

_kernel void DebugParticleGrid()
{
    CellColor = vec4(0.0);
    gl_Position = CLIPPED;
    const uint cellsPerTile = TileSize * TileSize * TileSize;
    const uint slot = uint(gl_InstanceID) / cellsPerTile;
    const uint local = uint(gl_InstanceID) % cellsPerTile;
    const SparseTileFrame frame = SparseTileFrameOf(GridAABB[0], GridAABB[1]);
    if (slot >= uint(GridTiles.length()) || any(lessThanEqual(frame.dims, ivec3(0))))
        return;
    const uint dimsX = uint(frame.dims.x);
    const uint dimsXY = dimsX * uint(frame.dims.y);
    if (slot / dimsXY >= uint(frame.dims.z))
        return;
    const ivec3 tile = ivec3(slot % dimsX, (slot / dimsX) % uint(frame.dims.y), slot / dimsXY);
    const ivec3 cell = tile * int(TileSize) +
                       ivec3(local % TileSize, (local / TileSize) % TileSize, local / (TileSize * TileSize));
    const uint index = SparseTileCellIndex(GridTiles[slot], cell);
    if (index == SPARSE_TILE_NONE || index >= uint(GridCounts.length()) || GridCounts[index] == 0u)
        return;
    const float heat = clamp(float(GridCounts[index] - 1u) / 7.0, 0.0, 1.0);
    CellColor = vec4(heat, 0.2, 1.0 - heat, 1.0);
    // The default line runs from texture coordinate 0 to 1.
    const vec3 corner = frame.origin + (vec3(cell) + (TexCoord.x < 0.5 ? 0.0 : 1.0)) * CellSize;
    gl_Position = ViewProjection * vec4(corner, 1.0);
}
