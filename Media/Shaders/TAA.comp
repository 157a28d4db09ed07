// Temporal anti-aliasing. Reproject blends the frame with last frame's history, fetched where
// each pixel was a frame ago, into the next history; Sharpen (TAA.frag) then writes that blend
// back into the frame.
//
// Each invocation takes a 2 x 2 block of pixels: their 3 x 3 neighbourhoods overlap, so a block
// loads the 4 x 4 colours and depths around it once, where one invocation a pixel loaded nine
// colours and gathered sixteen depths for every pixel. On llvmpipe that saves more than the image
// stores cost over a fragment pass's target writes. A group is a row of 64 blocks, 128 x 2
// pixels: llvmpipe runs such rows about a third faster than groups of 8 x 8 blocks.
layout(rgba16f) uniform readonly image2D ColorBuffer;
// Width, height and their reciprocals.
uniform vec4 BufferDimensions;

uniform sampler2D DepthBuffer;
uniform sampler2D HistoryBuffer;
layout(rg16f) uniform readonly image2D VelocityBuffer;
layout(rgba16f) uniform writeonly image2D RWHistoryBuffer;
uniform uint HasHistory;

// The share of the current frame in the blend; the rest is history.
const float CURRENT_WEIGHT = 0.1;

vec4 s_colors[16];
float s_depths[16];

// The pixel whose colour and depth are entry centre of the 4 x 4 surroundings.
vec4 ResolvePixel(ivec2 texel, ivec2 last, const int centre)
{
    const vec4 current = s_colors[centre];
    vec3 color = current.rgb;
    if (HasHistory != 0u)
    {
        const ivec2 neighbours[8] = ivec2[8](ivec2(-1, -1), ivec2(0, -1), ivec2(1, -1), ivec2(-1, 0), ivec2(1, 0),
                                             ivec2(-1, 1), ivec2(0, 1), ivec2(1, 1));
        vec3 low = color;
        vec3 high = color;
        for (int i = 0; i < 8; ++i)
        {
            const vec3 neighbourColor = s_colors[centre + neighbours[i].y * 4 + neighbours[i].x].rgb;
            low = min(low, neighbourColor);
            high = max(high, neighbourColor);
        }
        ivec2 nearest = texel;
        float nearestDepth = s_depths[centre];
        for (int i = 0; i < 8; ++i)
        {
            const float depth = s_depths[centre + neighbours[i].y * 4 + neighbours[i].x];
            if (depth < nearestDepth)
            {
                nearestDepth = depth;
                nearest = clamp(texel + neighbours[i], ivec2(0), last);
            }
        }
        const vec2 velocity = imageLoad(VelocityBuffer, clamp(nearest, ivec2(0), imageSize(VelocityBuffer) - 1)).xy;
        const vec2 previous = (vec2(texel) + 0.5) * BufferDimensions.zw - velocity;
        if (all(greaterThanEqual(previous, vec2(0.0))) && all(lessThanEqual(previous, vec2(1.0))))
        {
            const vec3 history = textureLod(HistoryBuffer, previous, 0.0).rgb;
            if (!any(isnan(history)) && !any(isinf(history)))
                color = mix(clamp(history, low, high), color, CURRENT_WEIGHT);
        }
    }
    return vec4(color, current.a);
}

_kernel void Reproject()
{
    const ivec2 size = ivec2(BufferDimensions.xy);
    const ivec2 last = max(size - 1, ivec2(0));
    const ivec2 base = ivec2(gl_GlobalInvocationID.xy) * 2;
    if (any(greaterThanEqual(base, size)))
        return;
    // Entry (x, y) of the block's 4 x 4 surroundings is texel base + (x - 1, y - 1), clamped.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            s_colors[y * 4 + x] = imageLoad(ColorBuffer, clamp(base + ivec2(x - 1, y - 1), ivec2(0), last));
    if (HasHistory != 0u)
    {
        const vec2 invSize = 1.0 / vec2(textureSize(DepthBuffer, 0));
        for (int y = 0; y < 4; y += 2)
            for (int x = 0; x < 4; x += 2)
            {
                // A gather at a texel's top-left corner takes the 2 x 2 texels that end there.
                const vec4 g = textureGather(DepthBuffer, vec2(base + ivec2(x, y)) * invSize);
                s_depths[y * 4 + x] = g.w;
                s_depths[y * 4 + x + 1] = g.z;
                s_depths[y * 4 + x + 4] = g.x;
                s_depths[y * 4 + x + 5] = g.y;
            }
    }
    imageStore(RWHistoryBuffer, base, ResolvePixel(base, last, 5));
    if (base.x + 1 < size.x)
        imageStore(RWHistoryBuffer, base + ivec2(1, 0), ResolvePixel(base + ivec2(1, 0), last, 6));
    if (base.y + 1 < size.y)
        imageStore(RWHistoryBuffer, base + ivec2(0, 1), ResolvePixel(base + ivec2(0, 1), last, 9));
    if (all(lessThan(base + 1, size)))
        imageStore(RWHistoryBuffer, base + ivec2(1, 1), ResolvePixel(base + ivec2(1, 1), last, 10));
}
