#include "FullscreenTriangle.glsl"

_kernel void BloomBlur()
{
    EmitFullscreenTriangle();
}

_kernel void BloomBlend()
{
    EmitFullscreenTriangle();
}

_kernel void BloomDownsample()
{
    EmitFullscreenTriangle();
}
