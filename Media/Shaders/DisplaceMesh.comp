// The dynamic copy of a displaced mesh. CopyIndices copies the mesh's indices into its dynamic
// index block; they stay relative to the base vertex, so the copy addresses the displaced
// vertices. NoiseDisplace writes every vertex of the dynamic vertex block: the source vertex
// moved along its normal by Params.x times the height that the displacement shader gives at
// its object-space position, every other attribute carried over.
#include "Blend.glsl"

layout(std430) readonly buffer ProceduralMeshBuffer
{
    uvec4 ProceduralMeshes[];
};

// The displacement shader's merged parameter values; integers as the bits of their floats.
layout(std430) readonly buffer ConstantBuffer
{
    vec4 constantBuffer[];
};

uniform shader DisplacementShader;

#ifdef FW_KERNEL_CopyIndices
layout(std430) buffer IndexBuffer
{
    uint Indices[];
};

// Source and displaced first index.
uniform uvec2 FirstIndex;
uniform uint IndexCount;
// x: the displaced mesh's procedural stream index, or -1 for none.
uniform uvec4 Params;

_kernel void CopyIndices()
{
    // Any index past the records means none.
    const uint streamIndex = Params.x;
    const uint indexCount = streamIndex < uint(ProceduralMeshes.length()) ? ProceduralMeshes[streamIndex].x : IndexCount;
    const uint index = gl_GlobalInvocationID.x;
    if (index >= indexCount)
        return;
    Indices[FirstIndex.y + index] = Indices[FirstIndex.x + index];
}
#endif

#ifdef FW_KERNEL_NoiseDisplace
// 12 floats per vertex: position, pad, normal, pad, two texture coordinate pairs.
layout(std430) buffer VertexBuffer
{
    float Vertices[];
};

// Source and displaced base vertex.
uniform uvec2 BaseVertex;
uniform uint VertexCount;
// x: the displacement amount times the blend amount.
uniform vec4 Params;

const uint VERTEX_STRIDE = 12u;

_kernel void NoiseDisplace()
{
    const uint vertex = gl_GlobalInvocationID.x;
    if (vertex >= VertexCount)
        return;
    const uint source = (BaseVertex.x + vertex) * VERTEX_STRIDE;
    const uint target = (BaseVertex.y + vertex) * VERTEX_STRIDE;
    float attributes[VERTEX_STRIDE];
    for (uint k = 0u; k < VERTEX_STRIDE; ++k)
        attributes[k] = Vertices[source + k];
    const vec3 position = vec3(attributes[0], attributes[1], attributes[2]);
    const vec3 normal = vec3(attributes[4], attributes[5], attributes[6]);
    const float height = DisplacementShader(position);
    const vec3 displaced = position + Params.x * height * normal;
    attributes[0] = displaced.x;
    attributes[1] = displaced.y;
    attributes[2] = displaced.z;
    for (uint k = 0u; k < VERTEX_STRIDE; ++k)
        Vertices[target + k] = attributes[k];
}
#endif
