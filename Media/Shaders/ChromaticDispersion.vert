#include "FullscreenTriangle.glsl"

_kernel void ChromaticDispersion()
{
    EmitFullscreenTriangle();
}
