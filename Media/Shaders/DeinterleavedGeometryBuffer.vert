#include "FullscreenTriangle.glsl"

_kernel void ReinterleaveBuffers()
{
    EmitFullscreenTriangle();
}

_kernel void DebugDeinterleavedBuffers()
{
    EmitFullscreenTriangle();
}
