#include "FullscreenTriangle.glsl"

_kernel void ClearShadows()
{
    EmitFullscreenTriangle();
}

_kernel void DrawShadows()
{
    EmitFullscreenTriangle();
}

_kernel void InitializeShadowMoments()
{
    EmitFullscreenTriangle();
}

_kernel void PopulateShadowMoments()
{
    EmitFullscreenTriangle();
}
