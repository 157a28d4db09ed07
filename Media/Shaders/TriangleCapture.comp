// The triangle stream's capture around its one draw. AllocateTriangleBlocks gives each instance
// a block of triangle slots after the triangles of earlier captures, its shape record and its
// copy of the instance constants; CheckForTriangleStreamOverflow hands the CPU the number of
// slots the stream needs and keeps the count to the slots that exist; ResolveTriangleStream
// turns the reduced bounds into the stream's box once the draw has written the triangles.
#include "Raytracing.glsl"

uniform uint MaxTriangleCount;
uniform uint ShapeCount;
uniform uint Count;

#if defined(FW_KERNEL_AllocateTriangleBlocks) || defined(FW_KERNEL_CheckForTriangleStreamOverflow)
// The triangle count before this capture.
layout(std430) readonly buffer TriangleOffsetBuffer
{
    uint TriangleOffset;
};
#endif

#if defined(FW_KERNEL_AllocateTriangleBlocks) || defined(FW_KERNEL_CheckForTriangleStreamOverflow) ||               \
    defined(FW_KERNEL_ResolveTriangleStream)
layout(std430) buffer RWTriangleCountBuffer
{
    uint TriangleCount;
};
#endif

#ifdef FW_KERNEL_AllocateTriangleBlocks
// The capture's draw commands, five words each: index count, instance count, first index, base
// vertex, base instance.
layout(std430) readonly buffer DrawCommandBuffer
{
    uint DrawCommandWords[];
};

layout(std430) readonly buffer MeshDataBuffer
{
    uvec4 MeshData[];
};

layout(std430) writeonly buffer RWShapeBuffer
{
    ShapeRecord Shapes[];
};

layout(std430) writeonly buffer RWMeshDataBuffer
{
    uvec4 RWMeshData[];
};

layout(std430) writeonly buffer RWTriangleBlockBuffer
{
    uint TriangleBlocks[];
};

_kernel void AllocateTriangleBlocks()
{
    const uint instance = gl_GlobalInvocationID.x;
    if (instance >= Count)
        return;
    const uint command = 5u * instance;
    const uint triangleCount = DrawCommandWords[command] / 3u;
    TriangleBlocks[instance] = TriangleOffset + atomicAdd(TriangleCount, triangleCount);
    const uint shape = ShapeCount + instance;
    Shapes[shape] = ShapeRecord(DrawCommandWords[command + 2u], DrawCommandWords[command + 3u]);
    for (uint row = 0u; row < 4u; ++row)
        RWMeshData[4u * shape + row] = MeshData[4u * instance + row];
}
#endif

#ifdef FW_KERNEL_CheckForTriangleStreamOverflow
layout(std430) writeonly buffer RWAsyncReadbackBuffer
{
    uint RequiredTriangleCount;
};

_kernel void CheckForTriangleStreamOverflow()
{
    const uint required = TriangleOffset + TriangleCount;
    RequiredTriangleCount = required;
    // From here on the count is that of every stored triangle since the clear, which the draw
    // keeps its writes below and the reductions run over.
    TriangleCount = min(required, MaxTriangleCount);
}
#endif

#ifdef FW_KERNEL_ResolveTriangleStream
layout(std430) readonly buffer MinBoundsXBuffer { float MinBoundsX[]; };
layout(std430) readonly buffer MinBoundsYBuffer { float MinBoundsY[]; };
layout(std430) readonly buffer MinBoundsZBuffer { float MinBoundsZ[]; };
layout(std430) readonly buffer MaxBoundsXBuffer { float MaxBoundsX[]; };
layout(std430) readonly buffer MaxBoundsYBuffer { float MaxBoundsY[]; };
layout(std430) readonly buffer MaxBoundsZBuffer { float MaxBoundsZ[]; };

layout(std430) buffer RWAABBBuffer
{
    StreamBounds Bounds;
};

_kernel void ResolveTriangleStream()
{
    const uint count = min(TriangleCount, MaxTriangleCount);
    TriangleCount = count;
    // Reductions over no element leave their identities (infinities) behind.
    if (count == 0u)
    {
        Bounds = StreamBounds(vec4(0.0), vec4(0.0));
        return;
    }
    Bounds = StreamBounds(vec4(MinBoundsX[0], MinBoundsY[0], MinBoundsZ[0], 0.0),
                          vec4(MaxBoundsX[0], MaxBoundsY[0], MaxBoundsZ[0], 0.0));
}
#endif
