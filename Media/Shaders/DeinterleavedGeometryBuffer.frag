// ReinterleaveBuffers puts the colour slices back together into the full-resolution target;
// DebugDeinterleavedBuffers shows the 16 normal slices in a 4 x 4 grid over the target.
#include "DeinterleavedGeometryBuffer.glsl"

layout(location = 0) in vec2 ScreenTexCoord;

layout(location = 0) out vec4 FragmentColor;

#ifdef FW_KERNEL_ReinterleaveBuffers
uniform sampler2DArray ColorBuffer;

_kernel void ReinterleaveBuffers()
{
    FragmentColor = texelFetch(ColorBuffer, SliceTexel(ivec2(gl_FragCoord.xy)), 0);
}
#endif

#ifdef FW_KERNEL_DebugDeinterleavedBuffers
uniform sampler2DArray NormalBuffer;

_kernel void DebugDeinterleavedBuffers()
{
    const vec2 grid = clamp(ScreenTexCoord, vec2(0.0), vec2(0.999999)) * 4.0;
    const ivec2 cell = ivec2(grid);
    const ivec2 size = textureSize(NormalBuffer, 0).xy;
    const ivec2 texel = min(ivec2(fract(grid) * vec2(size)), size - 1);
    FragmentColor = vec4(texelFetch(NormalBuffer, ivec3(texel, cell.y * 4 + cell.x), 0).rgb, 1.0);
}
#endif
