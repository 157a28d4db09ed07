#include "FullscreenTriangle.glsl"

_kernel void Resolve()
{
    EmitFullscreenTriangle();
}

_kernel void Reproject()
{
    EmitFullscreenTriangle();
}

_kernel void Present()
{
    EmitFullscreenTriangle();
}
