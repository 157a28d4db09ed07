// The brickmap's one-thread steps: the grid over the stream's box, and the indirect commands that
// size the build's and the trace's passes from counts that stay on the GPU.
#include "Raytracing.glsl"
#include "Brickmap.glsl"
#include "DispatchGroups.glsl"

uniform uint MaxBrickCount;
uniform float BrickDensity;
uniform uint GroupSize;

layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommand[];
};

// Groups beyond the per-axis limit go over y; the kernels use their linear index.
void WriteGroups(uint count)
{
    const uvec3 groups = SplitGroups((count + GroupSize - 1u) / GroupSize);
    DispatchCommand[0] = groups.x;
    DispatchCommand[1] = groups.y;
    DispatchCommand[2] = groups.z;
}

#ifdef FW_KERNEL_WriteArgs
layout(std430) readonly buffer CountBuffer
{
    uint Counts[];
};

_kernel void WriteArgs()
{
    WriteGroups(Counts[0]);
}
#endif

#ifdef FW_KERNEL_WriteBrickCount
layout(std430) readonly buffer VoxelConfigBuffer
{
    VoxelConfig Config;
};

_kernel void WriteBrickCount()
{
    WriteGroups(Config.m_gridSize.x * Config.m_gridSize.y * Config.m_gridSize.z);
}
#endif

#ifdef FW_KERNEL_WriteVoxelConfig
layout(std430) readonly buffer AABBBuffer
{
    StreamBounds Bounds;
};

layout(std430) readonly buffer TriangleCountBuffer
{
    uint TriangleCount;
};

layout(std430) writeonly buffer RWVoxelConfigBuffer
{
    VoxelConfig RWConfig;
};

_kernel void WriteVoxelConfig()
{
    // The grid follows the triangles actually captured, within the side the storage was sized for.
    const float g = pow(float(TriangleCount) * BrickDensity / 200.0, 1.0 / 3.0);
    const uint side = clamp(uint(10.0 * g) + 1u, 1u, MaxBrickCount);
    // A margin keeps triangles on the box's faces inside the grid.
    const vec3 extent = Bounds.m_max.xyz - Bounds.m_min.xyz;
    const float largest = max(max(extent.x, extent.y), max(extent.z, 1e-6));
    const float margin = largest * 1e-3 + 1e-6;
    const vec3 boxMin = Bounds.m_min.xyz - vec3(margin);
    const float brickSize = (largest + 2.0 * margin) / float(side);
    const uvec3 gridSize = clamp(uvec3(ceil((extent + vec3(2.0 * margin)) / brickSize)), uvec3(1u), uvec3(side));
    RWConfig = VoxelConfig(boxMin, brickSize, gridSize, TriangleCount);
    WriteGroups(gridSize.x * gridSize.y * gridSize.z);
}
#endif
