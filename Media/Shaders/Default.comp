// Commands of procedurally generated meshes, completed on the GPU from their records without
// a read-back. A record of ProceduralMeshBuffer (one per stream index) holds the mesh's index
// count in x.
layout(std430) readonly buffer ProceduralMeshBuffer
{
    uvec4 ProceduralMeshes[];
};

// {item index, stream index}: the draw or shape entry that takes the mesh's counts.
layout(std430) readonly buffer ProceduralMeshInfoBuffer
{
    uvec2 ProceduralMeshInfos[];
};

uniform uint ProceduralMeshInfoCount;

#if defined(FW_KERNEL_EncodeDrawCommands)
// Indexed indirect draw records: index count, instance count, first index, base vertex, base
// instance.
layout(std430) writeonly buffer DrawCommandBuffer
{
    uint DrawCommands[];
};

_kernel void EncodeDrawCommands()
{
    const uint entry = gl_GlobalInvocationID.x;
    if (entry >= ProceduralMeshInfoCount)
        return;
    const uvec2 info = ProceduralMeshInfos[entry];
    DrawCommands[info.x * 5u] = ProceduralMeshes[info.y].x;
}
#endif

#if defined(FW_KERNEL_EncodeDispatchCommands)
layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommands[];
};

// One entry per item: {first index, base vertex, index count, 0}; z takes the mesh's index
// count, the rest the CPU wrote.
layout(std430) writeonly buffer ShapeBuffer
{
    uvec4 Shapes[];
};

uniform uint GroupSize;

// One thread per triangle of the mesh, in groups of GroupSize.
_kernel void EncodeDispatchCommands()
{
    const uint entry = gl_GlobalInvocationID.x;
    if (entry >= ProceduralMeshInfoCount)
        return;
    const uvec2 info = ProceduralMeshInfos[entry];
    const uint indexCount = ProceduralMeshes[info.y].x;
    Shapes[info.x].z = indexCount;
    DispatchCommands[entry * 3u] = (indexCount / 3u + GroupSize - 1u) / GroupSize;
    DispatchCommands[entry * 3u + 1u] = 1u;
    DispatchCommands[entry * 3u + 2u] = 1u;
}
#endif
