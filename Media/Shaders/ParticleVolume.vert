// The debug view of a particle volume: a full-screen triangle on the far plane.
#include "Fullscreen.glsl"

_kernel void DebugParticleTiles()
{
    EmitFullscreenVertex();
}
