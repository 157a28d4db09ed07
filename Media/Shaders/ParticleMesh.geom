// The area draw of the particle mesh tables: each triangle's world-space area goes to its place
// in the flattened order, its draw's first triangle plus its index in the draw. Places at or past
// MaxTriangleCount do not exist yet (the CPU grows the table from a count read back later).
#define PARTICLE_MESH_AREA_ONLY
#include "ParticleMeshSampling.glsl"

layout(triangles) in;
layout(points, max_vertices = 1) out;

layout(location = 0) in vec3 CaptureWorldPosition[];
layout(location = 1) flat in int CaptureDrawId[];

uniform uint MaxTriangleCount;
uniform uint InstanceCount;

layout(std430) readonly buffer DrawCommandBuffer
{
    uint DrawCommandWords[];
};

layout(std430) readonly buffer InstanceIndexBuffer
{
    uint InstanceIndices[];
};

layout(std430) writeonly buffer TriangleIndexBuffer
{
    float Areas[];
};

// The area of the last triangle that has a place, which the in-place scan would lose.
layout(std430) writeonly buffer TriangleAreaBuffer
{
    float LastArea;
};

_kernel void WriteTriangleBuffer()
{
    const uint draw = uint(CaptureDrawId[0]);
    const uint slot = InstanceIndices[draw] + uint(gl_PrimitiveIDIn);
    if (slot >= MaxTriangleCount)
        return;
    const float area = ParticleMeshArea(CaptureWorldPosition[0], CaptureWorldPosition[1], CaptureWorldPosition[2]);
    Areas[slot] = area;
    const uint lastDraw = InstanceCount - 1u;
    const uint total = InstanceIndices[lastDraw] + DrawCommandWords[5u * lastDraw] / 3u;
    if (slot + 1u == min(total, MaxTriangleCount))
        LastArea = area;
}
