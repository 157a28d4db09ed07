// Vertex normals of a mesh's dynamic vertices from its triangles. AccumulateNormals adds the
// unit normal of every triangle into its three vertices; ResolveNormals writes the normalised
// sums into the vertex buffer.
//
// A sum is kept as one 64-bit fixed-point integer in two 32-bit words: z * 2^42 + y * 2^21 + x,
// each component in units of 1 / NORMAL_SCALE. Packing is linear, so the sum of packed values
// is the packing of the sums; the low word's carry is added into the high word by hand, since
// 64-bit atomics are not to be had. Up to 255 triangles per vertex fit the 21-bit fields.

// {first index, base vertex, index count, 0} of the mesh.
layout(std430) readonly buffer ShapeBuffer
{
    uvec4 Shapes[];
};

// 12 floats per vertex: position, pad, normal, pad, two texture coordinate pairs.
layout(std430) buffer VertexBuffer
{
    float Vertices[];
};

// Two words per vertex of the mesh's dynamic block.
layout(std430) buffer VertexNormalBuffer
{
    uint VertexNormals[];
};

uniform uint VertexCount;

const uint VERTEX_STRIDE = 12u;
const uint NORMAL_OFFSET = 4u;
const float NORMAL_SCALE = 4096.0;

#ifdef FW_KERNEL_AccumulateNormals
layout(std430) readonly buffer IndexBuffer
{
    uint Indices[];
};

layout(std430) readonly buffer ProceduralMeshBuffer
{
    uvec4 ProceduralMeshes[];
};

uniform uint ProceduralMeshIndex;
uniform uint IndexCount;

vec3 LoadPosition(uint vertex)
{
    const uint base = vertex * VERTEX_STRIDE;
    return vec3(Vertices[base], Vertices[base + 1u], Vertices[base + 2u]);
}

// Adds the sign-extended 32-bit value times 2^shift (shift 0, 21 or 42) into the 64-bit sum
// (high, low) of the vertex.
void AddPacked(uint vertex, int value, uint shift)
{
    uint low;
    uint high;
    if (shift == 0u)
    {
        low = uint(value);
        high = value < 0 ? 0xFFFFFFFFu : 0u;
    }
    else if (shift < 32u)
    {
        low = uint(value) << shift;
        high = uint(value >> (32u - shift));
    }
    else
    {
        low = 0u;
        high = uint(value) << (shift - 32u);
    }
    const uint before = atomicAdd(VertexNormals[vertex * 2u], low);
    const uint carry = before + low < before ? 1u : 0u;
    atomicAdd(VertexNormals[vertex * 2u + 1u], high + carry);
}

_kernel void AccumulateNormals()
{
    const uvec4 shape = Shapes[0];
    const uint indexCount = ProceduralMeshIndex != 0xFFFFFFFFu ? ProceduralMeshes[ProceduralMeshIndex].x : shape.z;
    const uint triangle = gl_GlobalInvocationID.x;
    if (triangle >= indexCount / 3u)
        return;
    const uint first = shape.x + triangle * 3u;
    const uint i0 = Indices[first];
    const uint i1 = Indices[first + 1u];
    const uint i2 = Indices[first + 2u];
    if (max(i0, max(i1, i2)) >= VertexCount)
        return;
    const vec3 p0 = LoadPosition(shape.y + i0);
    const vec3 p1 = LoadPosition(shape.y + i1);
    const vec3 p2 = LoadPosition(shape.y + i2);
    const vec3 cross01 = cross(p1 - p0, p2 - p0);
    const float length01 = length(cross01);
    // A triangle without area has no direction to give.
    if (!(length01 > 0.0))
        return;
    const ivec3 q = ivec3(round(cross01 / length01 * NORMAL_SCALE));
    for (uint k = 0u; k < 3u; ++k)
    {
        const uint vertex = k == 0u ? i0 : (k == 1u ? i1 : i2);
        AddPacked(vertex, q.x, 0u);
        AddPacked(vertex, q.y, 21u);
        AddPacked(vertex, q.z, 42u);
    }
}
#endif

#ifdef FW_KERNEL_ResolveNormals
// The 64-bit value (high, low) minus the sign-extended field, shifted right by 21.
uvec2 DropField(uvec2 value, int field)
{
    const uint fieldLow = uint(field);
    const uint fieldHigh = field < 0 ? 0xFFFFFFFFu : 0u;
    const uint borrow = value.y < fieldLow ? 1u : 0u;
    const uint low = value.y - fieldLow;
    const uint high = value.x - fieldHigh - borrow;
    return uvec2(uint(int(high) >> 21), (low >> 21) | (high << 11));
}

_kernel void ResolveNormals()
{
    const uint vertex = gl_GlobalInvocationID.x;
    if (vertex >= VertexCount)
        return;
    uvec2 sum64 = uvec2(VertexNormals[vertex * 2u + 1u], VertexNormals[vertex * 2u]);
    const int x = bitfieldExtract(int(sum64.y), 0, 21);
    sum64 = DropField(sum64, x);
    const int y = bitfieldExtract(int(sum64.y), 0, 21);
    sum64 = DropField(sum64, y);
    const int z = int(sum64.y);
    const vec3 sum = vec3(x, y, z);
    // A vertex of no triangle keeps the normal it has.
    if (sum == vec3(0.0))
        return;
    const vec3 normal = normalize(sum);
    const uint base = (Shapes[0].y + vertex) * VERTEX_STRIDE + NORMAL_OFFSET;
    Vertices[base] = normal.x;
    Vertices[base + 1u] = normal.y;
    Vertices[base + 2u] = normal.z;
}
#endif
