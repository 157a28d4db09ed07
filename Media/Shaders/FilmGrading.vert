#include "FullscreenTriangle.glsl"

_kernel void FilmGrading()
{
    EmitFullscreenTriangle();
}
