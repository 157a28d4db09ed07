// The mesh distance field's capture draw: world-space vertices for the geometry stage, which
// stores the triangles and the tiles they reach.
#include "CaptureVertex.glsl"

_kernel void CaptureTriangles()
{
    CaptureVertex();
}
