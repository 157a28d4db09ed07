// DebugProbes is the fullscreen triangle.
#ifdef FW_KERNEL_DebugProbes
#include "FullscreenTriangle.glsl"

_kernel void DebugProbes()
{
    EmitFullscreenTriangle();
}
#endif
