// The brickmap's records, shared by its build and trace kernels and mirrored by
// Raytracing::VoxelConfig. Bricks are cubes of m_brickSize from m_min; a brick that triangles
// touch holds r x r x r voxels from its first voxel, packed as (first voxel << 3) | (r - 1).
struct VoxelConfig
{
    vec3 m_min;
    float m_brickSize;
    uvec3 m_gridSize;
    uint m_triangleCount;
};

const uint EMPTY_BRICK = 0xFFFFFFFFu;
const uint MAX_VOXELS_PER_AXIS = 8u;

uint BrickIndex(uvec3 brick, uvec3 gridSize)
{
    return (brick.z * gridSize.y + brick.y) * gridSize.x + brick.x;
}

uvec3 BrickCoordinates(uint index, uvec3 gridSize)
{
    return uvec3(index % gridSize.x, (index / gridSize.x) % gridSize.y, index / (gridSize.x * gridSize.y));
}

uint FirstVoxel(uint brick)
{
    return brick >> 3u;
}

uint VoxelsPerAxis(uint brick)
{
    return (brick & 7u) + 1u;
}

// Whether the triangle's plane passes through the box (conservative by `slack`). Triangles are
// binned by their box and this test, which keeps every cell a triangle touches.
bool PlaneOverlapsBox(vec3 v0, vec3 v1, vec3 v2, vec3 boxMin, vec3 boxMax, float slack)
{
    const vec3 normal = cross(v1 - v0, v2 - v0);
    const vec3 center = 0.5 * (boxMin + boxMax);
    const vec3 halfSize = 0.5 * (boxMax - boxMin) + vec3(slack);
    const float offset = dot(normal, center - v0);
    const float radius = dot(abs(normal), halfSize);
    return abs(offset) <= radius;
}
