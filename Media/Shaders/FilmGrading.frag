// Film grain: each pixel gets noise of the given mean and variance, drawn anew as the frames go
// by at the given speed, scaled by the intensity.
#include "Compositing.glsl"

uniform sampler2D InputBuffer;
uniform float BlendAmount;
uniform uint BlendChannels;
// Speed, intensity (a fraction), mean, variance.
uniform vec4 Params;
// The application's frame counter.
uniform uint Frame;

layout(location = 0) in vec2 ScreenTexCoord;

layout(location = 0) out vec4 FragmentColor;

// Two independent uniform values in (0, 1] per pixel and step.
vec2 Uniform2(uvec2 pixel, uint step)
{
    uvec3 seed = uvec3(pixel, step) * 1664525u + 1013904223u;
    seed.x += seed.y * seed.z;
    seed.y += seed.z * seed.x;
    seed.z += seed.x * seed.y;
    seed ^= seed >> 16u;
    seed.x += seed.y * seed.z;
    seed.y += seed.z * seed.x;
    return (vec2(seed.xy >> 8u) + 1.0) * (1.0 / 16777216.0);
}

_kernel void FilmGrading()
{
    const vec4 original = texelFetch(InputBuffer, ivec2(gl_FragCoord.xy), 0);
    const uint step = uint(floor(float(Frame) * max(Params.x, 0.0)));
    // Box-Muller: a standard normal draw, then the requested mean and deviation.
    const vec2 u = Uniform2(uvec2(gl_FragCoord.xy), step);
    const float normal = sqrt(-2.0 * log(u.x)) * cos(6.28318530718 * u.y);
    const float noise = Params.z + sqrt(max(Params.w, 0.0)) * normal;
    const vec3 color = original.rgb + Params.y * noise;
    FragmentColor = vec4(BlendIntoChannels(original.rgb, color, BlendAmount, BlendChannels), original.a);
}
