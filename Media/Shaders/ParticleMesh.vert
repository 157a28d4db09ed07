// The area draw of the particle mesh tables: world-space corners for the geometry stage, which
// measures each triangle. Nothing is rasterised.
#include "CaptureVertex.glsl"

_kernel void WriteTriangleBuffer()
{
    CaptureVertex();
}
