// DebugProbes lays the probe texture over the frame, each probe's 8 x 8 block over its own tile;
// probes without radiance show dark magenta.
#ifdef FW_KERNEL_DebugProbes
#include "RadianceRecords.glsl"

layout(location = 0) in vec2 ScreenTexCoord;

layout(location = 0) out vec4 FragmentColor;

uniform uvec2 BufferDimensions;
uniform sampler2D ProbeBuffer;
uniform usampler2D ProbeMaskBuffer;

_kernel void DebugProbes()
{
    const ivec2 pixel = ivec2(clamp(ScreenTexCoord, vec2(0.0), vec2(0.999999)) * vec2(BufferDimensions));
    const ivec2 probe = pixel / 8;
    if (any(greaterThanEqual(probe, textureSize(ProbeMaskBuffer, 0))))
    {
        FragmentColor = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    const uint state = texelFetch(ProbeMaskBuffer, probe, 0).r;
    FragmentColor = ProbeHasRadiance(state) ? vec4(texelFetch(ProbeBuffer, pixel, 0).rgb, 1.0) : vec4(0.2, 0.0, 0.2, 1.0);
}
#endif
