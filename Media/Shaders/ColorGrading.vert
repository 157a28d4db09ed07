#include "FullscreenTriangle.glsl"

_kernel void ColorGrading()
{
    EmitFullscreenTriangle();
}
