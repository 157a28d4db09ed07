// The irregular option's last build pass: every voxel below the used end learns the brick that
// owns it and its cell, the voxel's lower corner counted in steps of its own size from the grid's
// origin (brick coordinates times the brick's voxels per axis, plus the voxel's place in the
// brick), so that the trace can place a voxel without going through its brick. AllocateVoxels
// wrote each owned voxel's brick; an entry whose brick does not cover the voxel (a voxel no brick
// took, still holding what an earlier build wrote) becomes EMPTY_BRICK, in both buffers.
#include "Brickmap.glsl"
#include "DispatchGroups.glsl"

layout(std430) readonly buffer BrickBuffer
{
    uint Bricks[];
};

// Three words a voxel: x, y, z.
layout(std430) buffer VoxelCellBuffer
{
    uint VoxelCells[];
};

layout(std430) buffer VoxelBrickBuffer
{
    uint VoxelBricks[];
};

// [0] the end of the used voxels.
layout(std430) readonly buffer VoxelCounterBuffer
{
    uint VoxelCounters[2];
};

layout(std430) readonly buffer VoxelConfigBuffer
{
    VoxelConfig Config;
};

_kernel void WriteCells()
{
    const uint voxel = LinearInvocationIndex();
    const uint voxelTotal = min(uint(VoxelBricks.length()), uint(VoxelCells.length()) / 3u);
    if (voxel >= min(VoxelCounters[0], voxelTotal))
        return;
    const uvec3 gridSize = Config.m_gridSize;
    const uint brickIndex = VoxelBricks[voxel];
    uint owner = EMPTY_BRICK;
    uvec3 cell = uvec3(EMPTY_BRICK);
    if (brickIndex < min(gridSize.x * gridSize.y * gridSize.z, uint(Bricks.length())))
    {
        const uint brick = Bricks[brickIndex];
        const uint perAxis = VoxelsPerAxis(brick);
        const uint first = FirstVoxel(brick);
        if (brick != EMPTY_BRICK && voxel >= first && voxel - first < perAxis * perAxis * perAxis)
        {
            const uint local = voxel - first;
            owner = brickIndex;
            cell = BrickCoordinates(brickIndex, gridSize) * perAxis +
                   uvec3(local % perAxis, (local / perAxis) % perAxis, local / (perAxis * perAxis));
        }
    }
    VoxelBricks[voxel] = owner;
    VoxelCells[3u * voxel] = cell.x;
    VoxelCells[3u * voxel + 1u] = cell.y;
    VoxelCells[3u * voxel + 2u] = cell.z;
}
