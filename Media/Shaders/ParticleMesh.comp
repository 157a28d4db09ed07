// The triangle tables of a particle component's mesh draws.
//
// WriteInstanceBuffer puts each draw's triangle count into InstanceIndexBuffer, which an
// exclusive scan then turns into each draw's first triangle. WriteTriangleCount stores the total
// for the uniform tables. For the area tables the draw of WriteTriangleBuffer (ParticleMesh.geom)
// writes every triangle's area, a float scan turns them into running sums, WriteTriangleArgs
// stores the count that fits the table (and the whole count for the CPU to grow it by) and the
// compute WriteTriangleBuffer completes the total area: the in-place scan drops the last
// triangle's own area, which the draw kept aside in TriangleAreaBuffer.
#include "DispatchGroups.glsl"

uniform uint MaxTriangleCount;
uniform uint InstanceCount;
uniform uint GroupSize;

#if defined(FW_KERNEL_WriteInstanceBuffer) || defined(FW_KERNEL_WriteTriangleCount) ||                                \
    defined(FW_KERNEL_WriteTriangleArgs)
// The draws, five words each: index count, instance count, first index, base vertex, base instance.
layout(std430) readonly buffer DrawCommandBuffer
{
    uint DrawCommandWords[];
};

layout(std430) buffer InstanceIndexBuffer
{
    uint InstanceIndices[];
};

uint DrawTriangleCount(uint draw)
{
    return DrawCommandWords[5u * draw] / 3u;
}

// Every triangle of the draws; only valid once the scan made InstanceIndices first triangles.
uint TotalTriangleCount()
{
    return InstanceCount == 0u ? 0u : InstanceIndices[InstanceCount - 1u] + DrawTriangleCount(InstanceCount - 1u);
}
#endif

#if defined(FW_KERNEL_WriteTriangleCount) || defined(FW_KERNEL_WriteTriangleArgs) ||                                  \
    defined(FW_KERNEL_WriteTriangleBuffer)
layout(std430) buffer TriangleCountBuffer
{
    uint TriangleCount;
};
#endif

#if defined(FW_KERNEL_WriteTriangleArgs) || defined(FW_KERNEL_WriteTriangleBuffer)
layout(std430) buffer TriangleAreaBuffer
{
    float TriangleArea;
};
#endif

#ifdef FW_KERNEL_WriteInstanceBuffer
_kernel void WriteInstanceBuffer()
{
    const uint draw = gl_GlobalInvocationID.x;
    if (draw < InstanceCount)
        InstanceIndices[draw] = DrawTriangleCount(draw);
}
#endif

#ifdef FW_KERNEL_WriteTriangleCount
_kernel void WriteTriangleCount()
{
    TriangleCount = TotalTriangleCount();
}
#endif

#ifdef FW_KERNEL_WriteTriangleArgs
layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommand[3];
};

layout(std430) writeonly buffer AsyncReadbackBuffer
{
    uint RequiredTriangleCount;
};

_kernel void WriteTriangleArgs()
{
    const uint total = TotalTriangleCount();
    RequiredTriangleCount = total;
    // Triangles past the table were dropped by the draw: they cannot be picked until it grows.
    const uint count = min(total, MaxTriangleCount);
    TriangleCount = count;
    if (count == 0u)
        TriangleArea = 0.0;
    const uvec3 groups = SplitGroups((count + GroupSize - 1u) / GroupSize);
    DispatchCommand[0] = groups.x;
    DispatchCommand[1] = groups.y;
    DispatchCommand[2] = groups.z;
}
#endif

#ifdef FW_KERNEL_WriteTriangleBuffer
layout(std430) readonly buffer TriangleIndexBuffer
{
    float AreasBefore[];
};

_kernel void WriteTriangleBuffer()
{
    const uint triangle = LinearInvocationIndex();
    // The last triangle alone: its running sum plus its own area, set aside by the draw.
    if (TriangleCount != 0u && triangle == TriangleCount - 1u)
        TriangleArea = AreasBefore[triangle] + TriangleArea;
}
#endif
