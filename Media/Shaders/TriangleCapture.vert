// The triangle stream's capture draw: world-space vertices for the geometry stage.
#include "CaptureVertex.glsl"

_kernel void CaptureTriangles()
{
    CaptureVertex();
}
