// The last passes of a frame. Every kernel draws the fullscreen triangle into a viewport of the
// render size, so the images it reads line up with its pixels texel for texel.
uniform sampler2D ColorBuffer;
uniform sampler2D DepthBuffer;
uniform sampler2D HistoryBuffer;
uniform sampler2D VelocityBuffer;
layout(rgba16f) uniform writeonly image2D RWHistoryBuffer;
uniform uint Frame;

layout(location = 0) in vec2 ScreenTexCoord;

layout(location = 0) out vec4 FragmentColor;

// How much of the current frame goes into the reprojected image; the rest is history.
const float CURRENT_WEIGHT = 0.1;
// Strength of the unsharp mask over the four direct neighbours.
const float SHARPNESS = 0.25;

float Luma(vec3 color)
{
    return dot(color, vec3(0.299, 0.587, 0.114));
}

// The filmic curve fitted to the ACES reference transform: it keeps the dark tones, rolls the
// highlights off and reaches white for large values.
vec3 ToneMap(vec3 color)
{
    color = max(color, vec3(0.0));
    return clamp((color * (2.51 * color + 0.03)) / (color * (2.43 * color + 0.59) + 0.14), 0.0, 1.0);
}

// Uniform noise in [0, 1) per pixel and frame, so that the dither pattern does not stand still.
float Noise(uvec3 seed)
{
    seed = seed * 1664525u + 1013904223u;
    seed.x += seed.y * seed.z;
    seed.y += seed.z * seed.x;
    seed.z += seed.x * seed.y;
    seed ^= seed >> 16u;
    seed.x += seed.y * seed.z;
    return float(seed.x >> 8u) * (1.0 / 16777216.0);
}

// Spreads the rounding to the window's 8-bit channels over neighbouring pixels, which breaks up
// the bands of smooth gradients and keeps their average.
vec3 Dither(vec3 color)
{
    const float noise = Noise(uvec3(uvec2(gl_FragCoord.xy), Frame));
    return color + (noise - 0.5) / 255.0;
}

#ifdef COLOR_IMAGE
// A frame of half floats, the G-buffer's own format, is read as an image: llvmpipe loads an
// image's texel for less than it fetches a texture's.
layout(rgba16f) uniform readonly image2D ColorImage;
#endif

vec3 ResolveTexel(ivec2 offset)
{
#ifdef COLOR_IMAGE
    const ivec2 size = imageSize(ColorImage);
#else
    const ivec2 size = textureSize(ColorBuffer, 0);
#endif
    const ivec2 texel = clamp(ivec2(ScreenTexCoord * vec2(size)) + offset, ivec2(0), max(size - 1, ivec2(0)));
#ifdef COLOR_IMAGE
    const vec3 color = imageLoad(ColorImage, texel).rgb;
#else
    const vec3 color = texelFetch(ColorBuffer, texel, 0).rgb;
#endif
#ifdef TONE_MAPPING
    return ToneMap(color);
#else
    return color;
#endif
}

_kernel void Resolve()
{
    vec3 color = ResolveTexel(ivec2(0));
#ifdef USE_SHARPENING
    const vec3 neighbours =
        ResolveTexel(ivec2(-1, 0)) + ResolveTexel(ivec2(1, 0)) + ResolveTexel(ivec2(0, -1)) + ResolveTexel(ivec2(0, 1));
    color = max(color + SHARPNESS * (4.0 * color - neighbours), vec3(0.0));
#endif
#ifdef COLOR_DITHERING
    color = Dither(color);
#endif
    FragmentColor = vec4(color, 1.0);
}

ivec2 ClampTexel(ivec2 texel, ivec2 size)
{
    return clamp(texel, ivec2(0), max(size - 1, ivec2(0)));
}

// Blends the current frame with the history where this pixel was last frame. The velocity is
// the motion in texture coordinates since the last frame, so the pixel came from uv - velocity;
// it is taken from the nearest surface around the pixel, so that edges move with their object.
// Clamping the history to the colours around the pixel rejects what is no longer there.
_kernel void Reproject()
{
    const ivec2 size = textureSize(ColorBuffer, 0);
    const ivec2 depthSize = textureSize(DepthBuffer, 0);
    const ivec2 texel = ClampTexel(ivec2(ScreenTexCoord * vec2(size)), size);
    const vec3 current = texelFetch(ColorBuffer, texel, 0).rgb;
    vec3 low = current;
    vec3 high = current;
    ivec2 nearest = texel;
    float nearestDepth = texelFetch(DepthBuffer, ClampTexel(texel, depthSize), 0).r;
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x)
        {
            const ivec2 neighbour = ClampTexel(texel + ivec2(x, y), size);
            const vec3 color = texelFetch(ColorBuffer, neighbour, 0).rgb;
            low = min(low, color);
            high = max(high, color);
            const float depth = texelFetch(DepthBuffer, ClampTexel(neighbour, depthSize), 0).r;
            if (depth < nearestDepth)
            {
                nearestDepth = depth;
                nearest = neighbour;
            }
        }

    const ivec2 velocitySize = textureSize(VelocityBuffer, 0);
    const vec2 velocity = texelFetch(VelocityBuffer, ClampTexel(nearest, velocitySize), 0).xy;
    const vec2 previous = ScreenTexCoord - velocity;
    vec3 color = current;
    if (all(greaterThanEqual(previous, vec2(0.0))) && all(lessThanEqual(previous, vec2(1.0))))
    {
        const vec3 history = texture(HistoryBuffer, previous).rgb;
        // A history that was never written may hold anything.
        if (!any(isnan(history)) && !any(isinf(history)))
            color = mix(clamp(history, low, high), current, CURRENT_WEIGHT);
    }
    FragmentColor = vec4(color, 1.0);
}

// Blends across the edge that the diagonal neighbours show, along the edge's direction;
// flat areas are left alone.
vec3 AntiAlias(vec3 center)
{
    const float EDGE_THRESHOLD = 1.0 / 8.0;
    const float EDGE_THRESHOLD_MIN = 1.0 / 32.0;
    const float REDUCE_MULTIPLIER = 1.0 / 8.0;
    const float REDUCE_MIN = 1.0 / 128.0;
    const float SPAN_MAX = 8.0;

    const vec2 texelSize = 1.0 / vec2(textureSize(ColorBuffer, 0));
    const float lumaNW = Luma(textureOffset(ColorBuffer, ScreenTexCoord, ivec2(-1, 1)).rgb);
    const float lumaNE = Luma(textureOffset(ColorBuffer, ScreenTexCoord, ivec2(1, 1)).rgb);
    const float lumaSW = Luma(textureOffset(ColorBuffer, ScreenTexCoord, ivec2(-1, -1)).rgb);
    const float lumaSE = Luma(textureOffset(ColorBuffer, ScreenTexCoord, ivec2(1, -1)).rgb);
    const float lumaM = Luma(center);
    const float lumaMin = min(lumaM, min(min(lumaNW, lumaNE), min(lumaSW, lumaSE)));
    const float lumaMax = max(lumaM, max(max(lumaNW, lumaNE), max(lumaSW, lumaSE)));
    if (lumaMax - lumaMin < max(EDGE_THRESHOLD_MIN, lumaMax * EDGE_THRESHOLD))
        return center;

    vec2 direction = vec2(-((lumaNW + lumaNE) - (lumaSW + lumaSE)), (lumaNW + lumaSW) - (lumaNE + lumaSE));
    const float reduce = max((lumaNW + lumaNE + lumaSW + lumaSE) * 0.25 * REDUCE_MULTIPLIER, REDUCE_MIN);
    const float scale = 1.0 / (min(abs(direction.x), abs(direction.y)) + reduce);
    direction = clamp(direction * scale, vec2(-SPAN_MAX), vec2(SPAN_MAX)) * texelSize;

    const vec3 inner = 0.5 * (texture(ColorBuffer, ScreenTexCoord + direction * (1.0 / 3.0 - 0.5)).rgb +
                              texture(ColorBuffer, ScreenTexCoord + direction * (2.0 / 3.0 - 0.5)).rgb);
    const vec3 outer = 0.5 * inner + 0.25 * (texture(ColorBuffer, ScreenTexCoord - direction * 0.5).rgb +
                                             texture(ColorBuffer, ScreenTexCoord + direction * 0.5).rgb);
    const float lumaOuter = Luma(outer);
    // The wide blend crossed another edge when it leaves the local range.
    return lumaOuter < lumaMin || lumaOuter > lumaMax ? inner : outer;
}

_kernel void Present()
{
    const vec3 center = texture(ColorBuffer, ScreenTexCoord).rgb;
#ifdef TEMPORAL_REPROJECTION
    // The next frame blends with what was shown before the filters of this pass.
    imageStore(RWHistoryBuffer, ivec2(ScreenTexCoord * vec2(imageSize(RWHistoryBuffer))), vec4(center, 1.0));
#endif
#ifdef ANTI_ALIASING
    vec3 color = AntiAlias(center);
#else
    vec3 color = center;
#endif
#ifdef USE_SHARPENING
    const vec3 neighbours = textureOffset(ColorBuffer, ScreenTexCoord, ivec2(-1, 0)).rgb +
                            textureOffset(ColorBuffer, ScreenTexCoord, ivec2(1, 0)).rgb +
                            textureOffset(ColorBuffer, ScreenTexCoord, ivec2(0, -1)).rgb +
                            textureOffset(ColorBuffer, ScreenTexCoord, ivec2(0, 1)).rgb;
    color = max(color + SHARPNESS * (4.0 * center - neighbours), vec3(0.0));
#endif
#ifdef COLOR_DITHERING
    color = Dither(color);
#endif
    FragmentColor = vec4(color, 1.0);
}
