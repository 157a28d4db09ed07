// Digital glitches: bands of rows pushed sideways, the red and blue channels pulled apart,
// darkened alternate lines and dropped blocks. What glitches changes a few times per second of
// the effect's own time.
#include "Compositing.glsl"

uniform sampler2D InputBuffer;
uniform float Time;
uniform float RGBIntensity;
uniform float DisplaceIntensity;
uniform float InterlaceIntensity;
uniform float DropoutIntensity;
uniform float BlendAmount;
uniform uint BlendChannels;

layout(location = 0) in vec2 ScreenTexCoord;

layout(location = 0) out vec4 FragmentColor;

// How often per second the pattern changes.
const float GLITCH_RATE = 8.0;
const float BAND_COUNT = 24.0;
const vec2 BLOCK_COUNT = vec2(16.0, 12.0);

// Uniform in [0, 1) for an integer cell and the pattern's step.
float Hash(vec2 cell, float step)
{
    uvec3 seed = uvec3(ivec3(ivec2(floor(cell)), int(step)));
    seed = seed * 1664525u + 1013904223u;
    seed.x += seed.y * seed.z;
    seed.y += seed.z * seed.x;
    seed.z += seed.x * seed.y;
    seed ^= seed >> 16u;
    seed.x += seed.y * seed.z;
    return float(seed.x >> 8u) * (1.0 / 16777216.0);
}

_kernel void Glitch()
{
    const vec4 original = texture(InputBuffer, ScreenTexCoord);
    const float step = floor(Time * GLITCH_RATE);
    vec2 uv = ScreenTexCoord;

    // A band glitches when its draw falls under the displacement's share.
    const float band = floor(uv.y * BAND_COUNT);
    if (Hash(vec2(band, 1.0), step) < 0.2 * clamp(DisplaceIntensity, 0.0, 1.0))
        uv.x += (Hash(vec2(band, 2.0), step) - 0.5) * 0.1 * DisplaceIntensity;

    const float split = (Hash(vec2(band, 3.0), step) - 0.5) * 0.02 * RGBIntensity;
    vec3 color = vec3(texture(InputBuffer, vec2(uv.x + split, uv.y)).r, texture(InputBuffer, uv).g,
                      texture(InputBuffer, vec2(uv.x - split, uv.y)).b);

    if ((int(gl_FragCoord.y) & 1) != 0)
        color *= 1.0 - 0.3 * clamp(InterlaceIntensity, 0.0, 1.0);

    const vec2 block = floor(ScreenTexCoord * BLOCK_COUNT);
    if (Hash(block, step) < 0.03 * clamp(DropoutIntensity, 0.0, 1.0))
        color = vec3(Hash(block + vec2(0.5, 7.0), step));

    FragmentColor = vec4(BlendIntoChannels(original.rgb, color, BlendAmount, BlendChannels), original.a);
}
