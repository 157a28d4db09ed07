// The mesh distance field's capture draw: each triangle goes to the next slot of the triangle
// storage with the range of tiles it reaches; triangles past the storage are only counted, so
// that the CPU can grow it.
#include "MeshDistance.glsl"

layout(triangles) in;
layout(points, max_vertices = 1) out;

layout(location = 0) in vec3 CaptureWorldPosition[];

uniform uint MaxTriangleCount;

layout(std430) buffer TriangleCountBuffer
{
    uint TriangleCount;
};

// Until the sort uses it, the most tiles any one triangle reaches: the scatter shares each
// triangle's tiles out in chunks, since llvmpipe ends a shader's loops after 65535 turns.
layout(std430) buffer TriangleOffsetBuffer
{
    uint MaxTriangleTileCount;
};

layout(std430) writeonly buffer TriangleBuffer
{
    SDFTriangle Triangles[];
};

layout(std430) writeonly buffer TriangleDataBuffer
{
    uvec2 TriangleTiles[];
};

_kernel void CaptureTriangles()
{
    const uint slot = atomicAdd(TriangleCount, 1u);
    if (slot >= MaxTriangleCount)
        return;
    const vec3 v0 = CaptureWorldPosition[0];
    const vec3 v1 = CaptureWorldPosition[1];
    const vec3 v2 = CaptureWorldPosition[2];
    Triangles[slot] = SDFTriangle(vec4(v0, 0.0), vec4(v1, 0.0), vec4(v2, 0.0));
    const uvec2 range = TriangleTileRange(v0, v1, v2);
    TriangleTiles[slot] = range;
    if (range.x != SDF_EMPTY_TILE_RANGE)
    {
        const uvec3 extent = UnpackTile(range.y) - UnpackTile(range.x) + 1u;
        atomicMax(MaxTriangleTileCount, extent.x * extent.y * extent.z);
    }
}
