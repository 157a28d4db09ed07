#include "FullscreenTriangle.glsl"

_kernel void Glitch()
{
    EmitFullscreenTriangle();
}
