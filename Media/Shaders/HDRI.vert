// The image sky behind everything: a full-screen triangle on the far plane.
#include "Fullscreen.glsl"

_kernel void DrawSky()
{
    EmitFullscreenVertex();
}
