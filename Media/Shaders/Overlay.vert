#include "FullscreenTriangle.glsl"

_kernel void Overlay()
{
    EmitFullscreenTriangle();
}
