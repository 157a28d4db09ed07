#include "FullscreenTriangle.glsl"

_kernel void DrawFog()
{
    EmitFullscreenTriangle();
}
