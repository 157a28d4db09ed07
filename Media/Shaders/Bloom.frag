// Bloom over a chain of half-resolution levels. Level 0 is the full-resolution image; level L of
// 1 or more is mip L - 1 of the chain textures, and MipLevel names the level a pass works on.
// Downsampling reads the level above through its own level range, so it samples at lod 0.
#include "Compositing.glsl"

uniform sampler2D ColorBuffer;
uniform sampler2D LensDirtBuffer;
uniform vec2 BlurDirection;
uniform float LensDirtBlend;
uniform float LensDirtAspect;
uniform float BlendWeight;
// The weights of chain levels 1 to 5 for the blend: level L at column (L - 1) / 3, row (L - 1) % 3.
uniform mat3 LevelWeights;
uniform float Threshold;
// 1 minus the node's luma clamp.
uniform float LumaClamp;
uniform uint MipLevel;

layout(location = 0) in vec2 ScreenTexCoord;

layout(location = 0) out vec4 FragmentColor;

// The level of the texture that the pass's image is: full-resolution images have one level.
float SourceLod()
{
    return float(max(int(MipLevel) - 1, 0));
}

vec3 Fetch(vec2 uv, float lod)
{
    return textureLod(ColorBuffer, uv, lod).rgb;
}

// What of the image may glow: the part of each colour above the threshold, keeping its hue,
// with the luminance compressed by the clamp so that single bright pixels do not flicker.
vec3 Prefilter(vec3 color)
{
    color = max(color, vec3(0.0));
    const float brightness = max(color.r, max(color.g, color.b));
    color *= max(brightness - Threshold, 0.0) / max(brightness, 1e-4);
    return color / (1.0 + (1.0 - LumaClamp) * Luma(color));
}

// The prefilter where the pass reads the image itself (the first downsample and the
// full-resolution blur across), the colour as it is elsewhere.
vec3 Filtered(vec3 color)
{
#ifdef PREFILTER
    return Prefilter(color);
#else
    return color;
#endif
}

// The glow as it is added onto the image, its weight already applied: darkened where the lens is
// clean when there is lens dirt. The dirt covers the screen at its own aspect, cropped to the
// screen's.
vec4 Glow(vec3 color)
{
#ifdef DO_LENS_DIRT
    // The image's own size, or the chain's first level, half of it, for the blend of the levels.
    const vec2 size = vec2(textureSize(ColorBuffer, 0));
    const float screenAspect = size.x / max(size.y, 1.0);
    vec2 uv = ScreenTexCoord;
    if (screenAspect < LensDirtAspect)
        uv.x = 0.5 + (uv.x - 0.5) * screenAspect / LensDirtAspect;
    else
        uv.y = 0.5 + (uv.y - 0.5) * LensDirtAspect / screenAspect;
    color *= mix(vec3(1.0), texture(LensDirtBuffer, uv).rgb, LensDirtBlend);
#endif
    // Alpha 0 leaves the target's alpha as it is under the default alpha blending.
    return vec4(color, 0.0);
}

_kernel void BloomDownsample()
{
    // Four bilinear taps on the corners of the 2 x 2 source texels under this texel: a 4 x 4 box.
    const vec2 texel = 1.0 / vec2(textureSize(ColorBuffer, 0));
    vec3 color = 0.25 * (Fetch(ScreenTexCoord + vec2(-texel.x, -texel.y), 0.0) +
                         Fetch(ScreenTexCoord + vec2(texel.x, -texel.y), 0.0) +
                         Fetch(ScreenTexCoord + vec2(-texel.x, texel.y), 0.0) +
                         Fetch(ScreenTexCoord + vec2(texel.x, texel.y), 0.0));
    FragmentColor = vec4(Filtered(color), 1.0);
}

// A Gaussian of nine texels along the direction, in five bilinear taps.
_kernel void BloomBlur()
{
    const float lod = SourceLod();
    const vec2 step = BlurDirection / vec2(textureSize(ColorBuffer, int(lod)));
    const float offsets[3] = float[](0.0, 1.3846153846, 3.2307692308);
    const float weights[3] = float[](0.2270270270, 0.3162162162, 0.0702702703);
    // The full-resolution blur across starts from the image itself, which only the prefilter may
    // light. It is a switch rather than a branch: llvmpipe computes both sides of a branch.
    vec3 color = Filtered(Fetch(ScreenTexCoord, lod)) * weights[0];
    for (int i = 1; i < 3; ++i)
        color += (Filtered(Fetch(ScreenTexCoord + step * offsets[i], lod)) +
                  Filtered(Fetch(ScreenTexCoord - step * offsets[i], lod))) * weights[i];
#ifdef DO_BLEND
    FragmentColor = Glow(color * BlendWeight);
#else
    FragmentColor = vec4(color, 1.0);
#endif
}

// Every blurred chain level at once, each with its weight: MipLevel names how many there are.
_kernel void BloomBlend()
{
    vec3 color = vec3(0.0);
    for (uint level = 1u; level <= 5u; ++level)
        if (level <= MipLevel)
            color += Fetch(ScreenTexCoord, float(level - 1u)) * LevelWeights[(level - 1u) / 3u][(level - 1u) % 3u];
    FragmentColor = Glow(color);
}
