#include "FullscreenTriangle.glsl"

_kernel void Reproject()
{
    EmitFullscreenTriangle();
}

_kernel void Sharpen()
{
    EmitFullscreenTriangle();
}
