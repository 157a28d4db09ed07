// Temporal anti-aliasing, drawn over the whole frame. Reproject blends the frame with last
// frame's history, fetched where each pixel was a frame ago, into the next history; Sharpen
// writes that blend back into the frame with an unsharp mask that gives back what the blending
// softened. Both are fragment passes reading their colours as images: on a CPU rasterizer a
// fragment's target write and an image load cost less than a compute pass's image store and a
// texture fetch, and neither pass filters the colours it reads.
layout(location = 0) in vec2 ScreenTexCoord;

layout(location = 0) out vec4 FragmentColor;

layout(rgba16f) uniform readonly image2D ColorBuffer;
// Width, height and their reciprocals.
uniform vec4 BufferDimensions;

#ifdef FW_KERNEL_Reproject
uniform sampler2D DepthBuffer;
uniform sampler2D HistoryBuffer;
// Read as an image: llvmpipe loads an image's texels for less than it fetches a texture's.
layout(rg16f) uniform readonly image2D VelocityBuffer;
uniform uint HasHistory;

// The share of the current frame in the blend; the rest is history.
const float CURRENT_WEIGHT = 0.1;
#endif

#ifdef FW_KERNEL_Sharpen
uniform float SharpenAmount;
#endif

ivec2 ClampTexel(ivec2 texel, ivec2 size)
{
    return clamp(texel, ivec2(0), max(size - 1, ivec2(0)));
}

#ifdef FW_KERNEL_Reproject
// The velocity is the motion in texture coordinates since the last frame, so the pixel was at
// uv - velocity; it is taken from the nearest surface around the pixel, so that edges move with
// their object. Clamping the history to the colours around the pixel rejects what is no longer
// there.
_kernel void Reproject()
{
    const ivec2 size = ivec2(BufferDimensions.xy);
    const ivec2 texel = ivec2(gl_FragCoord.xy);
    const vec4 current = imageLoad(ColorBuffer, texel);
    vec3 color = current.rgb;
    if (HasHistory != 0u)
    {
        vec3 low = color;
        vec3 high = color;
        const ivec2 last = max(size - 1, ivec2(0));
        // The eight neighbours in row order; the pixel itself is where the range and the nearest
        // depth start, so it is not fetched again.
        const ivec2 neighbours[8] = ivec2[8](ivec2(-1, -1), ivec2(0, -1), ivec2(1, -1), ivec2(-1, 0), ivec2(1, 0),
                                             ivec2(-1, 1), ivec2(0, 1), ivec2(1, 1));
        for (int i = 0; i < 8; ++i)
        {
            const vec3 neighbourColor = imageLoad(ColorBuffer, clamp(texel + neighbours[i], ivec2(0), last)).rgb;
            low = min(low, neighbourColor);
            high = max(high, neighbourColor);
        }
        // The depths come four at a time: a gather at the pixel's top-left corner takes the 2 x 2
        // texels that end at the pixel, the one offset by (1, 1) those that start there, and two
        // more the remaining corners. The depth target has the frame's size, and its sampler clamps
        // at the edges as the colours are clamped.
        const vec2 corner = vec2(texel) / vec2(textureSize(DepthBuffer, 0));
        const vec4 above = textureGather(DepthBuffer, corner);
        const vec4 below = textureGatherOffset(DepthBuffer, corner, ivec2(1, 1));
        const float aboveRight = textureGatherOffset(DepthBuffer, corner, ivec2(1, 0)).z;
        const float belowLeft = textureGatherOffset(DepthBuffer, corner, ivec2(0, 1)).x;
        const float depths[8] = float[8](above.w, above.z, aboveRight, above.x, below.z, belowLeft, below.x, below.y);
        ivec2 nearest = texel;
        float nearestDepth = above.y;
        for (int i = 0; i < 8; ++i)
            if (depths[i] < nearestDepth)
            {
                nearestDepth = depths[i];
                nearest = clamp(texel + neighbours[i], ivec2(0), last);
            }
        const vec2 velocity = imageLoad(VelocityBuffer, ClampTexel(nearest, imageSize(VelocityBuffer))).xy;
        const vec2 previous = (vec2(texel) + 0.5) * BufferDimensions.zw - velocity;
        if (all(greaterThanEqual(previous, vec2(0.0))) && all(lessThanEqual(previous, vec2(1.0))))
        {
            const vec3 history = textureLod(HistoryBuffer, previous, 0.0).rgb;
            if (!any(isnan(history)) && !any(isinf(history)))
                color = mix(clamp(history, low, high), color, CURRENT_WEIGHT);
        }
    }
    // The next history is the blend itself: Sharpen reads it from there.
    FragmentColor = vec4(color, current.a);
}
#endif

#ifdef FW_KERNEL_Sharpen
_kernel void Sharpen()
{
    const ivec2 size = ivec2(BufferDimensions.xy);
    const ivec2 texel = ivec2(gl_FragCoord.xy);
    const vec4 center = imageLoad(ColorBuffer, texel);
    const vec3 neighbours = imageLoad(ColorBuffer, ClampTexel(texel + ivec2(-1, 0), size)).rgb +
                            imageLoad(ColorBuffer, ClampTexel(texel + ivec2(1, 0), size)).rgb +
                            imageLoad(ColorBuffer, ClampTexel(texel + ivec2(0, -1), size)).rgb +
                            imageLoad(ColorBuffer, ClampTexel(texel + ivec2(0, 1), size)).rgb;
    const vec3 sharpened = max(center.rgb + SharpenAmount * (center.rgb - 0.25 * neighbours), vec3(0.0));
    FragmentColor = vec4(sharpened, center.a);
}
#endif
