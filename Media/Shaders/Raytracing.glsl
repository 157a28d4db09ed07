// The records that ray queries and the triangle stream share between the kernels that write
// rays, the capture and acceleration-structure kernels, and the kernels that read hits. The C++
// twins in Framework/Raytracing/Raytracing.h have the same sizes and field order.

// 32 bytes: a ray is traced from m_origin + m_minDistance * m_direction to
// m_origin + m_maxDistance * m_direction; m_direction has unit length.
struct Ray
{
    vec3 m_origin;
    float m_minDistance;
    vec3 m_direction;
    float m_maxDistance;
};

// Any-hit result, 4 bytes a ray: RAY_ANY_HIT when something lies on the ray, else RAY_ANY_MISS.
const uint RAY_ANY_MISS = 0u;
const uint RAY_ANY_HIT = 1u;

// Closest-hit result, 16 bytes a ray: the distance along the ray, the shape (an index into the
// stream's shape records and instance constants), the triangle's index within its mesh's
// indices (index 3 * m_primitiveIndex + k from the shape's first index), and the barycentric
// weights of its second and third corners as two unorm16 values.
struct ClosestHit
{
    float m_distance;
    uint m_shapeIndex;
    uint m_primitiveIndex;
    uint m_barycentrics;
};

// A ray that meets nothing: no shape, and a negative distance.
const uint RAY_MISS_SHAPE = 0xFFFFFFFFu;

ClosestHit MissRecord()
{
    return ClosestHit(-1.0, RAY_MISS_SHAPE, RAY_MISS_SHAPE, 0u);
}

bool IsMiss(ClosestHit hit)
{
    return hit.m_shapeIndex == RAY_MISS_SHAPE;
}

// 48 bytes: one captured triangle in world space, with the shape it came from and its index
// within that shape's mesh.
struct CapturedTriangle
{
    vec3 m_v0;
    uint m_shapeIndex;
    vec3 m_v1;
    uint m_primitiveIndex;
    vec3 m_v2;
    uint m_reserved;
};

// 8 bytes: where a captured instance's mesh lies in the vertex data store, so that a hit can be
// shaded from the mesh's own vertices.
struct ShapeRecord
{
    uint m_firstIndex;
    uint m_baseVertex;
};

// 32 bytes: the bounding box of every captured triangle; all zeros while nothing is captured.
struct StreamBounds
{
    vec4 m_min;
    vec4 m_max;
};
