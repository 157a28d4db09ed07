// Colour grading in linear light: tint and exposure, saturation and contrast around mid grey,
// then lift, gamma and gain, each a colour plus an offset on all channels (zero changes
// nothing), and a vignette that darkens towards the corners.
#include "Compositing.glsl"

uniform sampler2D ColorBuffer;
// Tint, exposure in stops.
uniform vec4 TintExposure;
uniform float Saturation;
uniform float Contrast;
uniform vec4 Lift;
uniform vec4 Gamma;
uniform vec4 Gain;
// Blend, intensity, extent.
uniform vec3 Vignette;
uniform float BlendAmount;
uniform uint BlendChannels;

layout(location = 0) in vec2 ScreenTexCoord;

layout(location = 0) out vec4 FragmentColor;

const float MID_GREY = 0.18;

_kernel void ColorGrading()
{
    const vec4 original = texelFetch(ColorBuffer, ivec2(gl_FragCoord.xy), 0);
    vec3 color = max(original.rgb, vec3(0.0)) * TintExposure.rgb * exp2(TintExposure.w);
    color = mix(vec3(Luma(color)), color, Saturation);
    color = max((color - MID_GREY) * Contrast + MID_GREY, vec3(0.0));
    const vec3 lift = Lift.rgb + Lift.w;
    const vec3 gain = vec3(1.0) + Gain.rgb + Gain.w;
    const vec3 gamma = max(vec3(1.0) + Gamma.rgb + Gamma.w, vec3(1e-3));
    color = pow(max(color * gain + lift * (vec3(1.0) - clamp(color, 0.0, 1.0)), vec3(0.0)), 1.0 / gamma);
#ifdef USE_VIGNETTE
    const vec2 uv = ScreenTexCoord;
    const float falloff = pow(clamp(uv.x * uv.y * (1.0 - uv.x) * (1.0 - uv.y) * Vignette.y, 0.0, 1.0), Vignette.z);
    color *= mix(1.0, falloff, clamp(Vignette.x, 0.0, 1.0));
#endif
    FragmentColor = vec4(BlendIntoChannels(original.rgb, color, BlendAmount, BlendChannels), original.a);
}
