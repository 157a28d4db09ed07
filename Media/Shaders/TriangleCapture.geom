// The capture draw's geometry stage: each triangle of an instance goes to its slot, its
// instance's block start plus its index in the draw, with its per-axis extremes for the bounds
// reductions. Slots past the stored count (the stream's capacity) are dropped.
#include "Raytracing.glsl"

layout(triangles) in;
layout(points, max_vertices = 1) out;

layout(location = 0) in vec3 CaptureWorldPosition[];
layout(location = 1) flat in int CaptureDrawId[];

uniform uint ShapeCount;

layout(std430) readonly buffer TriangleBlockBuffer
{
    uint TriangleBlocks[];
};

layout(std430) readonly buffer TriangleCountBuffer
{
    uint TriangleCount;
};

layout(std430) writeonly buffer RWTriangleBuffer
{
    CapturedTriangle Triangles[];
};

layout(std430) writeonly buffer RWMinBoundsXBuffer { float MinBoundsX[]; };
layout(std430) writeonly buffer RWMinBoundsYBuffer { float MinBoundsY[]; };
layout(std430) writeonly buffer RWMinBoundsZBuffer { float MinBoundsZ[]; };
layout(std430) writeonly buffer RWMaxBoundsXBuffer { float MaxBoundsX[]; };
layout(std430) writeonly buffer RWMaxBoundsYBuffer { float MaxBoundsY[]; };
layout(std430) writeonly buffer RWMaxBoundsZBuffer { float MaxBoundsZ[]; };

_kernel void CaptureTriangles()
{
    const uint draw = uint(CaptureDrawId[0]);
    const uint primitive = uint(gl_PrimitiveIDIn);
    const uint slot = TriangleBlocks[draw] + primitive;
    if (slot >= TriangleCount)
        return;
    const vec3 v0 = CaptureWorldPosition[0];
    const vec3 v1 = CaptureWorldPosition[1];
    const vec3 v2 = CaptureWorldPosition[2];
    Triangles[slot] = CapturedTriangle(v0, ShapeCount + draw, v1, primitive, v2, 0u);
    const vec3 lower = min(v0, min(v1, v2));
    const vec3 upper = max(v0, max(v1, v2));
    MinBoundsX[slot] = lower.x;
    MinBoundsY[slot] = lower.y;
    MinBoundsZ[slot] = lower.z;
    MaxBoundsX[slot] = upper.x;
    MaxBoundsY[slot] = upper.y;
    MaxBoundsZ[slot] = upper.z;
}
