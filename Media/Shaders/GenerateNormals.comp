// Vertex normals of a mesh's dynamic vertices from its triangles. AccumulateNormals adds the
// unit normal of every triangle into its three vertices; ResolveNormals writes the normalised
// sums into the vertex buffer.
//
// A sum is exact whatever the number of triangles around a vertex: each component is a signed
// fixed-point integer of 42 or 43 bits in units of 1 / NORMAL_SCALE, its low 32 bits in a word
// of its own and its high bits in one field of a shared fourth word (10, 11 and 11 bits for x, y
// and z). A 32-bit index buffer gives a vertex fewer than 2^31 triangles, whose sum stays below
// 2^41 in magnitude: inside every field. The low words' carries go into the fourth word by
// hand, since 64-bit atomics are not to be had.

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

// Four words per vertex of the mesh's dynamic block: the low words of x, y and z, then the
// high fields.
layout(std430) buffer VertexNormalBuffer
{
    uint VertexNormals[];
};

uniform uint VertexCount;

const uint VERTEX_STRIDE = 12u;
const uint NORMAL_OFFSET = 4u;
const uint NORMAL_WORDS = 4u;
const float NORMAL_SCALE = 1024.0;
// Where each component's high bits start in the fourth word.
const uint HIGH_FIELD_SHIFT_Y = 10u;
const uint HIGH_FIELD_SHIFT_Z = 21u;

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

// Adds the value into the low word of one component; the change of its high bits (the sign
// extension plus the carry: -1, 0 or 1) comes back.
int AddLow(uint word, int value)
{
    if (value == 0)
        return 0;
    const uint low = uint(value);
    const uint before = atomicAdd(VertexNormals[word], low);
    const int carry = before + low < before ? 1 : 0;
    return (value < 0 ? -1 : 0) + carry;
}

void AddNormal(uint vertex, ivec3 q)
{
    const uint base = vertex * NORMAL_WORDS;
    const int high = AddLow(base, q.x) + (AddLow(base + 1u, q.y) << HIGH_FIELD_SHIFT_Y) +
                     (AddLow(base + 2u, q.z) << HIGH_FIELD_SHIFT_Z);
    if (high != 0)
        atomicAdd(VertexNormals[base + 3u], uint(high));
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
    AddNormal(i0, q);
    AddNormal(i1, q);
    AddNormal(i2, q);
}
#endif

#ifdef FW_KERNEL_ResolveNormals
// The signed 64-bit integer (high, low) as a float, rounded once from its magnitude.
float ToFloat(int high, uint low)
{
    const bool negative = high < 0;
    uint magnitudeLow = low;
    uint magnitudeHigh = uint(high);
    if (negative)
    {
        magnitudeLow = ~low + 1u;
        magnitudeHigh = ~magnitudeHigh + (magnitudeLow == 0u ? 1u : 0u);
    }
    const float magnitude = float(magnitudeHigh) * 4294967296.0 + float(magnitudeLow);
    return negative ? -magnitude : magnitude;
}

_kernel void ResolveNormals()
{
    const uint vertex = gl_GlobalInvocationID.x;
    if (vertex >= VertexCount)
        return;
    const uint base = vertex * NORMAL_WORDS;
    // The fields are taken from the bottom, each sign-extended and removed before the next.
    int fields = int(VertexNormals[base + 3u]);
    const int highX = bitfieldExtract(fields, 0, int(HIGH_FIELD_SHIFT_Y));
    fields = (fields - highX) >> HIGH_FIELD_SHIFT_Y;
    const int highY = bitfieldExtract(fields, 0, int(HIGH_FIELD_SHIFT_Z - HIGH_FIELD_SHIFT_Y));
    const int highZ = (fields - highY) >> (HIGH_FIELD_SHIFT_Z - HIGH_FIELD_SHIFT_Y);
    const vec3 sum = vec3(ToFloat(highX, VertexNormals[base]), ToFloat(highY, VertexNormals[base + 1u]),
                          ToFloat(highZ, VertexNormals[base + 2u]));
    // A vertex of no triangle keeps the normal it has.
    if (sum == vec3(0.0))
        return;
    const vec3 normal = normalize(sum);
    const uint target = (Shapes[0].y + vertex) * VERTEX_STRIDE + NORMAL_OFFSET;
    Vertices[target] = normal.x;
    Vertices[target + 1u] = normal.y;
    Vertices[target + 2u] = normal.z;
}
#endif
