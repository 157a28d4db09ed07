#include "FullscreenTriangle.glsl"

_kernel void ClearShadows()
{
    EmitFullscreenTriangle();
}

_kernel void DrawShadows()
{
    EmitFullscreenTriangle();
}
