// On the far plane, the depth's clear value: the equal test passes only where nothing was drawn.
#include "Fullscreen.glsl"

_kernel void BackgroundPass()
{
    EmitFullscreenVertex();
}
