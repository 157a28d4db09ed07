// The dynamic copy of a displaced mesh. CopyIndices copies the mesh's indices into its dynamic
// index block; they stay relative to the base vertex, so the copy addresses the displaced
// vertices. NoiseDisplace writes every vertex of the dynamic vertex block: the source vertex
// moved along its normal by the amount times the height that the displacement shader gives at
// its coordinate (position, normal or texture coordinates by the mode, carried through the
// displacer's transform), every other attribute carried over.
#include "GeneratorFunctions.glsl"

layout(std430) readonly buffer ProceduralMeshBuffer
{
    uvec4 ProceduralMeshes[];
};

// The displacement shader's merged parameter values; integers as the bits of their floats.
// A uniform block of at most 4,096 vectors: llvmpipe reads a storage block one invocation at a
// time, a uniform block for all of them at once.
layout(std140) uniform ConstantBuffer
{
    vec4 constantBuffer[4096];
};

#ifdef FW_KERNEL_NoiseDisplace
// Generator snippets may sample scene textures; only the displacement kernel runs them.
#include "TextureCacheSampling.glsl"
#endif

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
// x: the bits of the displacement amount times the blend amount; y: where the coordinate of the
// displacement shader comes from; z: the first of the three constant vectors of the transform
// into the displacer's space.
uniform uvec4 Params;

const uint MODE_POSITION = 0u;
const uint MODE_NORMAL = 1u;
const uint MODE_UV = 2u;

vec3 DisplacementCoordinate(vec3 position, vec3 normal, vec2 texcoords)
{
    vec3 uvw = position;
    if (Params.y == MODE_NORMAL)
        uvw = normal;
    else if (Params.y == MODE_UV)
        uvw = vec3(texcoords, 0.5);
    const uint t = Params.z;
    const mat4 transform = mat4(vec4(constantBuffer[t].xyz, 0.0), vec4(constantBuffer[t + 1u].xyz, 0.0),
                                vec4(constantBuffer[t + 2u].xyz, 0.0),
                                vec4(constantBuffer[t].w, constantBuffer[t + 1u].w, constantBuffer[t + 2u].w, 1.0));
    return (transform * vec4(uvw, 1.0)).xyz;
}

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
    const vec2 texcoords = vec2(attributes[8], attributes[9]);
    const float height = DisplacementShader(DisplacementCoordinate(position, normal, texcoords));
    const vec3 displaced = position + uintBitsToFloat(Params.x) * height * normal;
    attributes[0] = displaced.x;
    attributes[1] = displaced.y;
    attributes[2] = displaced.z;
    for (uint k = 0u; k < VERTEX_STRIDE; ++k)
        Vertices[target + k] = attributes[k];
}
#endif
