// Sharpen's fullscreen triangle over the frame.
#include "FullscreenTriangle.glsl"

_kernel void Sharpen()
{
    EmitFullscreenTriangle();
}
