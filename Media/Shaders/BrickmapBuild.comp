// The brickmap's build: triangles to brick references, bricks refined into voxels, and each
// voxel's triangle list. Every pass is sized on the GPU from the counts the pass before wrote;
// the counts may run past the storage, the writes never do. Each kernel declares only its own
// blocks: the program has sixteen.
#include "Raytracing.glsl"
#include "Brickmap.glsl"
#include "DispatchGroups.glsl"

uniform uint MaxReferenceCount;
uniform uint MaxVoxelCount;
uniform float VoxelDensity;

layout(std430) readonly buffer VoxelConfigBuffer
{
    VoxelConfig Config;
};

uint BrickTotal()
{
    return Config.m_gridSize.x * Config.m_gridSize.y * Config.m_gridSize.z;
}

#if defined(FW_KERNEL_ClearBricks) || defined(FW_KERNEL_WriteBricks)
layout(std430) buffer BrickCountBuffer
{
    uint BrickCounts[];
};

layout(std430) buffer BrickListCountBuffer
{
    uint BrickListCount;
};
#endif

#if defined(FW_KERNEL_ClearBricks) || defined(FW_KERNEL_WriteReferences) || defined(FW_KERNEL_WriteBricks)
layout(std430) buffer ReferenceCountBuffer
{
    uint ReferenceCount;
};
#endif

#if defined(FW_KERNEL_ClearBricks) || defined(FW_KERNEL_AllocateVoxels) || defined(FW_KERNEL_ClearVoxels) ||        \
    defined(FW_KERNEL_AllocateTriangleLists)
// [0] the end of the used voxels, [1] the voxels handed out beyond each brick's reserved one.
layout(std430) buffer VoxelCounterBuffer
{
    uint VoxelCounters[2];
};
#endif

#if defined(FW_KERNEL_ClearBricks) || defined(FW_KERNEL_WriteVoxels) || defined(FW_KERNEL_WriteTriangleLists)
layout(std430) buffer VoxelListCountBuffer
{
    uint VoxelListCount;
};
#endif

#if defined(FW_KERNEL_ClearBricks) || defined(FW_KERNEL_AllocateTriangleLists)
layout(std430) buffer VoxelTriangleCountBuffer
{
    uint VoxelTriangleCounts[2];
};
#endif

#if defined(FW_KERNEL_WriteReferences) || defined(FW_KERNEL_WriteVoxels)
layout(std430) readonly buffer TriangleBuffer
{
    CapturedTriangle Triangles[];
};
#endif

#if defined(FW_KERNEL_WriteReferences) || defined(FW_KERNEL_WriteBricks)
// The triangle-to-brick references: (brick, triangle).
layout(std430) buffer ReferenceBuffer
{
    uvec4 References[];
};
#endif

#if defined(FW_KERNEL_WriteBricks) || defined(FW_KERNEL_WriteVoxels)
// (brick, triangle) once more, after the references, which the voxel list overwrites.
layout(std430) buffer BrickListBuffer
{
    uvec2 BrickList[];
};
#endif

#if defined(FW_KERNEL_AllocateVoxels) || defined(FW_KERNEL_WriteVoxels)
layout(std430) buffer BrickBuffer
{
    uint Bricks[];
};
#endif

#if defined(FW_KERNEL_AllocateVoxels) || defined(FW_KERNEL_ClearVoxels) || defined(FW_KERNEL_WriteVoxels) ||        \
    defined(FW_KERNEL_AllocateTriangleLists)
layout(std430) buffer VoxelCountBuffer
{
    uint VoxelCounts[];
};
#endif

#if defined(FW_KERNEL_WriteVoxels) || defined(FW_KERNEL_WriteTriangleLists)
// (voxel, triangle) pairs.
layout(std430) buffer VoxelListBuffer
{
    uvec4 VoxelList[];
};
#endif

#if defined(FW_KERNEL_AllocateTriangleLists) || defined(FW_KERNEL_WriteTriangleLists)
// Each voxel's first list entry; once the lists are written, one past its last.
layout(std430) buffer VoxelBuffer
{
    uint Voxels[];
};
#endif

#ifdef FW_KERNEL_WriteTriangleLists
layout(std430) buffer VoxelTriangleBuffer
{
    uvec2 VoxelTriangles[];
};
#endif

#if defined(FW_KERNEL_AllocateVoxels) && defined(IS_IRREGULAR)
layout(std430) buffer VoxelBrickBuffer
{
    uint VoxelBricks[];
};
#endif

#if defined(FW_KERNEL_WriteReferences) || defined(FW_KERNEL_WriteVoxels)
// The cells of a grid of `cells` cells of `cellSize` from `origin` that the triangle's box meets.
void CellRange(CapturedTriangle triangle, vec3 origin, float cellSize, uvec3 cells, out uvec3 first, out uvec3 last)
{
    const float slack = cellSize * 1e-3;
    const vec3 lower = min(triangle.m_v0, min(triangle.m_v1, triangle.m_v2)) - vec3(slack);
    const vec3 upper = max(triangle.m_v0, max(triangle.m_v1, triangle.m_v2)) + vec3(slack);
    const vec3 maxCell = vec3(cells - uvec3(1u));
    first = uvec3(clamp(floor((lower - origin) / cellSize), vec3(0.0), maxCell));
    last = uvec3(clamp(floor((upper - origin) / cellSize), vec3(0.0), maxCell));
}
#endif

#ifdef FW_KERNEL_ClearBricks
_kernel void ClearBricks()
{
    const uint brick = LinearInvocationIndex();
    if (brick == 0u)
    {
        BrickListCount = 0u;
        ReferenceCount = 0u;
        VoxelCounters[0] = 0u;
        VoxelCounters[1] = 0u;
        VoxelListCount = 0u;
        VoxelTriangleCounts[0] = 0u;
        VoxelTriangleCounts[1] = 0u;
    }
    if (brick < BrickTotal())
        BrickCounts[brick] = 0u;
}
#endif

#ifdef FW_KERNEL_WriteReferences
_kernel void WriteReferences()
{
    const uint triangleIndex = LinearInvocationIndex();
    if (triangleIndex >= Config.m_triangleCount)
        return;
    const CapturedTriangle triangle = Triangles[triangleIndex];
    uvec3 first;
    uvec3 last;
    CellRange(triangle, Config.m_min, Config.m_brickSize, Config.m_gridSize, first, last);
    const float slack = Config.m_brickSize * 1e-3;
    for (uint z = first.z; z <= last.z; ++z)
        for (uint y = first.y; y <= last.y; ++y)
            for (uint x = first.x; x <= last.x; ++x)
            {
                const vec3 boxMin = Config.m_min + vec3(x, y, z) * Config.m_brickSize;
                if (!PlaneOverlapsBox(triangle.m_v0, triangle.m_v1, triangle.m_v2, boxMin,
                                      boxMin + vec3(Config.m_brickSize), slack))
                    continue;
                const uint slot = atomicAdd(ReferenceCount, 1u);
                if (slot < MaxReferenceCount)
                    References[slot] = uvec4(BrickIndex(uvec3(x, y, z), Config.m_gridSize), triangleIndex, 0u, 0u);
            }
}
#endif

#ifdef FW_KERNEL_WriteBricks
_kernel void WriteBricks()
{
    const uint reference = LinearInvocationIndex();
    if (reference >= min(ReferenceCount, MaxReferenceCount))
        return;
    const uvec2 pair = References[reference].xy;
    atomicAdd(BrickCounts[pair.x], 1u);
    BrickList[atomicAdd(BrickListCount, 1u)] = pair;
}
#endif

#ifdef FW_KERNEL_AllocateVoxels
layout(std430) readonly buffer BrickCountBuffer
{
    uint BrickCounts[];
};

_kernel void AllocateVoxels()
{
    const uint brick = LinearInvocationIndex();
    const uint brickTotal = BrickTotal();
    if (brick >= brickTotal)
        return;
    const uint count = BrickCounts[brick];
    if (count == 0u)
    {
        Bricks[brick] = EMPTY_BRICK;
        return;
    }
    // Every brick has one voxel of its own at the end of the storage; the finer ones come from
    // the shared part before it while it lasts.
    const uint sharedVoxels = MaxVoxelCount - brickTotal;
    uint perAxis = clamp(uint(round(pow(float(count) * VoxelDensity, 1.0 / 3.0))), 1u, MAX_VOXELS_PER_AXIS);
    uint first = sharedVoxels + brick;
    if (perAxis > 1u)
    {
        const uint wanted = perAxis * perAxis * perAxis;
        const uint start = atomicAdd(VoxelCounters[1], wanted);
        if (start + wanted <= sharedVoxels)
            first = start;
        else
            perAxis = 1u;
    }
    const uint voxelCount = perAxis * perAxis * perAxis;
    atomicMax(VoxelCounters[0], first + voxelCount);
    Bricks[brick] = (first << 3u) | (perAxis - 1u);
#ifdef IS_IRREGULAR
    // WriteCells finds each voxel's brick here; ClearVoxels does not run with the option, so the
    // counts of the brick's voxels start here too.
    for (uint voxel = first; voxel < first + voxelCount; ++voxel)
    {
        VoxelBricks[voxel] = brick;
        VoxelCounts[voxel] = 0u;
    }
#endif
}
#endif

#ifdef FW_KERNEL_ClearVoxels
_kernel void ClearVoxels()
{
    const uint voxel = LinearInvocationIndex();
    if (voxel < min(VoxelCounters[0], MaxVoxelCount))
        VoxelCounts[voxel] = 0u;
}
#endif

#ifdef FW_KERNEL_WriteVoxels
layout(std430) readonly buffer BrickListCountBuffer
{
    uint BrickListCount;
};

_kernel void WriteVoxels()
{
    const uint entry = LinearInvocationIndex();
    if (entry >= min(BrickListCount, MaxReferenceCount))
        return;
    const uvec2 pair = BrickList[entry];
    const uint brick = Bricks[pair.x];
    const uint perAxis = VoxelsPerAxis(brick);
    const uint firstVoxel = FirstVoxel(brick);
    const CapturedTriangle triangle = Triangles[pair.y];
    const float voxelSize = Config.m_brickSize / float(perAxis);
    const vec3 origin = Config.m_min + vec3(BrickCoordinates(pair.x, Config.m_gridSize)) * Config.m_brickSize;
    uvec3 first;
    uvec3 last;
    CellRange(triangle, origin, voxelSize, uvec3(perAxis), first, last);
    const float slack = voxelSize * 1e-3;
    for (uint z = first.z; z <= last.z; ++z)
        for (uint y = first.y; y <= last.y; ++y)
            for (uint x = first.x; x <= last.x; ++x)
            {
                const vec3 boxMin = origin + vec3(x, y, z) * voxelSize;
                if (!PlaneOverlapsBox(triangle.m_v0, triangle.m_v1, triangle.m_v2, boxMin, boxMin + vec3(voxelSize),
                                      slack))
                    continue;
                const uint slot = atomicAdd(VoxelListCount, 1u);
                if (slot >= MaxReferenceCount)
                    return;
                const uint voxel = firstVoxel + (z * perAxis + y) * perAxis + x;
                atomicAdd(VoxelCounts[voxel], 1u);
                VoxelList[slot] = uvec4(voxel, pair.y, 0u, 0u);
            }
}
#endif

#ifdef FW_KERNEL_AllocateTriangleLists
_kernel void AllocateTriangleLists()
{
    const uint voxel = LinearInvocationIndex();
    if (voxel >= min(VoxelCounters[0], MaxVoxelCount))
        return;
    const uint count = VoxelCounts[voxel];
    Voxels[voxel] = count == 0u ? 0u : atomicAdd(VoxelTriangleCounts[0], count);
}
#endif

#ifdef FW_KERNEL_WriteTriangleLists
_kernel void WriteTriangleLists()
{
    const uint entry = LinearInvocationIndex();
    if (entry >= min(VoxelListCount, MaxReferenceCount))
        return;
    const uvec4 pair = VoxelList[entry];
    VoxelTriangles[atomicAdd(Voxels[pair.x], 1u)] = uvec2(pair.y, 0u);
}
#endif
