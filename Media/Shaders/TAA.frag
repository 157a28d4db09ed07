// Sharpen writes the blend that Reproject left in the next history back into the frame, with
// an unsharp mask over the four direct neighbours that gives back what the blending softened.
// A fragment pass over the frame, one pixel a fragment: llvmpipe writes a draw's target for far
// less than a compute pass's image stores, and the five loads a pixel cost little beside them.
layout(rgba16f) uniform readonly image2D ColorBuffer;
uniform float SharpenAmount;

layout(location = 0) out vec4 FragmentColor;

_kernel void Sharpen()
{
    const ivec2 texel = ivec2(gl_FragCoord.xy);
    const ivec2 last = max(imageSize(ColorBuffer) - 1, ivec2(0));
    const vec4 center = imageLoad(ColorBuffer, texel);
    const vec3 neighbours = imageLoad(ColorBuffer, clamp(texel + ivec2(-1, 0), ivec2(0), last)).rgb +
                            imageLoad(ColorBuffer, clamp(texel + ivec2(1, 0), ivec2(0), last)).rgb +
                            imageLoad(ColorBuffer, clamp(texel + ivec2(0, -1), ivec2(0), last)).rgb +
                            imageLoad(ColorBuffer, clamp(texel + ivec2(0, 1), ivec2(0), last)).rgb;
    FragmentColor = vec4(max(center.rgb + SharpenAmount * (center.rgb - 0.25 * neighbours), vec3(0.0)), center.a);
}
