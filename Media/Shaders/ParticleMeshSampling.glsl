// Picking points on the frame's mesh draws from the tables a ParticleMesh scan left behind.
//
// Tables, bound by the owner after its scan:
//   "DrawCommandBuffer"   the draws, five words each: index count, instance count, first index,
//                         base vertex, base instance
//   "MeshDataBuffer"      four vec4 per draw: the world matrix's three columns with the
//                         translation's component in w, then the instance words
//   "InstanceIndexBuffer" per draw, its first triangle in the flattened order (draw order, then
//                         the order of the draw's indices)
//   "TriangleCountBuffer" the number of triangles that may be picked
//   "TriangleIndexBuffer" after scanTriangles only: per triangle, the summed world-space area of
//                         the triangles before it (0 for the first one)
//   "IndexBuffer"         the vertex data store's 32-bit indices
//   "VertexBuffer"        its 48-byte vertices: position (vec4), normal (vec4), two texture
//                         coordinates
// The draw count comes from the caller (its "Params"). With USE_NORMALIZE_BY_AREA a triangle is
// picked in proportion to its area, otherwise every triangle alike.
//
// The two ranges and the count are storage blocks; the four big tables are read through the
// buffers' texture views, so that a kernel with a dozen particle buffers stays within the 16
// storage blocks of a stage. The views are float views: integers go through them as bits, never
// through float arithmetic. A kernel that declares the tables itself defines
// PARTICLE_MESH_DECLARED and the accessors PARTICLE_MESH_DRAW_WORD(draw, word),
// PARTICLE_MESH_DATA(draw, row), PARTICLE_MESH_TRIANGLE_COUNT(), PARTICLE_MESH_FIRST_TRIANGLE(draw),
// PARTICLE_MESH_AREA_BEFORE(triangle), PARTICLE_MESH_INDEX(i), PARTICLE_MESH_POSITION(v) and
// PARTICLE_MESH_NORMAL(v) before the include. PARTICLE_MESH_AREA_ONLY takes only the area of a
// triangle, which the scan's draw shares so that both sides measure triangles alike.
#ifndef PARTICLE_MESH_SAMPLING_GLSL
#define PARTICLE_MESH_SAMPLING_GLSL

// The world-space area of a triangle; 0 where it is not finite, so that one broken triangle
// cannot spoil the running sums of all that follow it.
float ParticleMeshArea(vec3 a, vec3 b, vec3 c)
{
    const float area = 0.5 * length(cross(b - a, c - a));
    return area >= 0.0 && !isinf(area) ? area : 0.0;
}

#ifndef PARTICLE_MESH_AREA_ONLY
const uint PARTICLE_MESH_NONE = 0xFFFFFFFFu;

#ifndef PARTICLE_MESH_DECLARED
layout(std430) readonly buffer DrawCommandBuffer
{
    uint DrawCommandWords[];
};

#include "RecordImages.glsl"
layout(rgba32ui) readonly uniform uimageBuffer MeshDataBuffer;

layout(std430) readonly buffer TriangleCountBuffer
{
    uint MeshTriangleCount;
};

uniform samplerBuffer InstanceIndexBuffer;
uniform samplerBuffer TriangleIndexBuffer;
uniform samplerBuffer IndexBuffer;
uniform samplerBuffer VertexBuffer;

#define PARTICLE_MESH_DRAW_WORD(draw, word) DrawCommandWords[5u * (draw) + (word)]
#define PARTICLE_MESH_DATA(draw, row) LoadRecord(MeshDataBuffer, 4u * (draw) + (row))
#define PARTICLE_MESH_TRIANGLE_COUNT() MeshTriangleCount
#define PARTICLE_MESH_FIRST_TRIANGLE(draw) floatBitsToUint(texelFetch(InstanceIndexBuffer, int(draw)).x)
#define PARTICLE_MESH_AREA_BEFORE(triangle) texelFetch(TriangleIndexBuffer, int(triangle)).x
#define PARTICLE_MESH_INDEX(i) floatBitsToUint(texelFetch(IndexBuffer, int(i)).x)
#define PARTICLE_MESH_POSITION(v) texelFetch(VertexBuffer, int(3u * (v))).xyz
#define PARTICLE_MESH_NORMAL(v) texelFetch(VertexBuffer, int(3u * (v) + 1u)).xyz
#endif

// One picked triangle in world space.
struct ParticleMeshTriangle
{
    uint draw;
    // Its index among the draw's triangles.
    uint triangle;
    uint indices[3];
    vec3 positions[3];
};

// The draw holding a flattened triangle: the last draw whose first triangle is not past it
// (draws without triangles share their first triangle with the next one and are passed over).
uint ParticleMeshFindDraw(uint triangle, uint drawCount)
{
    uint low = 0u;
    uint high = drawCount;
    while (low < high)
    {
        const uint middle = (low + high) >> 1u;
        if (PARTICLE_MESH_FIRST_TRIANGLE(middle) <= triangle)
            low = middle + 1u;
        else
            high = middle;
    }
    return low == 0u ? PARTICLE_MESH_NONE : low - 1u;
}

// The world-space corners of a flattened triangle; false when no draw holds it.
bool ParticleMeshLoadTriangle(uint flattened, uint drawCount, out ParticleMeshTriangle result)
{
    result.draw = ParticleMeshFindDraw(flattened, drawCount);
    result.triangle = 0u;
    if (result.draw == PARTICLE_MESH_NONE)
    {
        for (uint k = 0u; k < 3u; ++k)
        {
            result.indices[k] = 0u;
            result.positions[k] = vec3(0.0);
        }
        return false;
    }
    const uint draw = result.draw;
    result.triangle = flattened - PARTICLE_MESH_FIRST_TRIANGLE(draw);
    const uint firstIndex = PARTICLE_MESH_DRAW_WORD(draw, 2u) + 3u * result.triangle;
    const uint baseVertex = PARTICLE_MESH_DRAW_WORD(draw, 3u);
    const vec4 column0 = PARTICLE_MESH_DATA(draw, 0u);
    const vec4 column1 = PARTICLE_MESH_DATA(draw, 1u);
    const vec4 column2 = PARTICLE_MESH_DATA(draw, 2u);
    const mat3 linear = mat3(column0.xyz, column1.xyz, column2.xyz);
    const vec3 translation = vec3(column0.w, column1.w, column2.w);
    for (uint k = 0u; k < 3u; ++k)
    {
        result.indices[k] = baseVertex + PARTICLE_MESH_INDEX(firstIndex + k);
        result.positions[k] = linear * PARTICLE_MESH_POSITION(result.indices[k]) + translation;
    }
    return true;
}

float ParticleMeshTriangleArea(ParticleMeshTriangle triangle)
{
    return ParticleMeshArea(triangle.positions[0], triangle.positions[1], triangle.positions[2]);
}

// A flattened triangle for a uniform value u in [0, 1), or PARTICLE_MESH_NONE without any.
uint ParticleMeshPickTriangle(float u, uint drawCount)
{
    const uint count = PARTICLE_MESH_TRIANGLE_COUNT();
    if (count == 0u)
        return PARTICLE_MESH_NONE;
    u = clamp(u, 0.0, 1.0);
#ifdef USE_NORMALIZE_BY_AREA
    // The running sums stop before the last triangle: the total adds its area.
    ParticleMeshTriangle last;
    ParticleMeshLoadTriangle(count - 1u, drawCount, last);
    const float total = PARTICLE_MESH_AREA_BEFORE(count - 1u) + ParticleMeshTriangleArea(last);
    // Meshes without area leave every triangle alike.
    if (total > 0.0 && !isinf(total))
    {
        // The last triangle whose preceding area is not past the drawn one.
        const float target = u * total;
        uint low = 0u;
        uint high = count;
        while (low < high)
        {
            const uint middle = (low + high) >> 1u;
            if (PARTICLE_MESH_AREA_BEFORE(middle) <= target)
                low = middle + 1u;
            else
                high = middle;
        }
        return low == 0u ? 0u : low - 1u;
    }
#endif
    return min(uint(u * float(count)), count - 1u);
}

// Picks a triangle (by area or uniformly) and loads it; false when there is none to pick.
bool ParticleMeshSampleTriangle(float u, uint drawCount, out ParticleMeshTriangle result)
{
    return ParticleMeshLoadTriangle(ParticleMeshPickTriangle(u, drawCount), drawCount, result);
}

// A point spread evenly over the triangle for uniform values in [0, 1)^2.
vec3 ParticleMeshPointOnTriangle(ParticleMeshTriangle triangle, vec2 u)
{
    const float s = sqrt(u.x);
    return (1.0 - s) * triangle.positions[0] + s * (1.0 - u.y) * triangle.positions[1] +
           s * u.y * triangle.positions[2];
}

// One of the three corners, each alike.
uint ParticleMeshPickCorner(float u)
{
    return min(uint(clamp(u, 0.0, 1.0) * 3.0), 2u);
}

// A point spread evenly over the triangle's outline: an edge in proportion to its length, then a
// point along it. A triangle without length gives its first corner.
vec3 ParticleMeshPointOnEdge(ParticleMeshTriangle triangle, vec2 u)
{
    const float lengths[3] = float[3](distance(triangle.positions[0], triangle.positions[1]),
                                      distance(triangle.positions[1], triangle.positions[2]),
                                      distance(triangle.positions[2], triangle.positions[0]));
    const float perimeter = lengths[0] + lengths[1] + lengths[2];
    if (!(perimeter > 0.0))
        return triangle.positions[0];
    float along = u.x * perimeter;
    uint edge = 0u;
    while (edge < 2u && along >= lengths[edge])
    {
        along -= lengths[edge];
        ++edge;
    }
    const vec3 start = triangle.positions[edge];
    const vec3 end = triangle.positions[edge == 2u ? 0u : edge + 1u];
    return mix(start, end, u.y);
}

// The unit normal of the triangle's face in world space (counter-clockwise front), zero for a
// triangle without area.
vec3 ParticleMeshFaceNormal(ParticleMeshTriangle triangle)
{
    const vec3 normal = cross(triangle.positions[1] - triangle.positions[0], triangle.positions[2] - triangle.positions[0]);
    const float length2 = dot(normal, normal);
    return length2 > 0.0 ? normal * inversesqrt(length2) : vec3(0.0);
}

// The world-space unit normal stored with a corner, zero when it has none.
vec3 ParticleMeshCornerNormal(ParticleMeshTriangle triangle, uint corner)
{
    const uint draw = triangle.draw;
    const mat3 linear = mat3(PARTICLE_MESH_DATA(draw, 0u).xyz, PARTICLE_MESH_DATA(draw, 1u).xyz,
                             PARTICLE_MESH_DATA(draw, 2u).xyz);
    // The inverse transpose keeps normals upright under uneven scale.
    const vec3 normal = transpose(inverse(linear)) * PARTICLE_MESH_NORMAL(triangle.indices[corner]);
    const float length2 = dot(normal, normal);
    return length2 > 0.0 && !isinf(length2) ? normal * inversesqrt(length2) : vec3(0.0);
}
#endif

#endif
