// The moment map of a light's shadow map, filtered over a square of texels per layer so that the
// draw reads soft shadow edges from one filtered lookup. The square's box filter is taken in two
// passes, a row then a column, which fetch 2 * (2r + 1) texels a texel instead of (2r + 1)^2:
// InitializeShadowMoments turns the depths of each texel's row into their four moments and sums
// them, PopulateShadowMoments sums those row sums down the column.
uniform uvec3 ShadowMapSize;
layout(rgba32f) uniform writeonly image2DArray OutShadowMoments;

// Texels on each side of the filtered one.
#define FILTER_RADIUS 2

#ifdef FW_KERNEL_InitializeShadowMoments
// The shadow map: a depth texture, which only a sampler reads.
uniform sampler2DArray InShadowMoments;

// The map's depths, [0, 1], are taken to [-1, 1], where the moments keep the most precision.
vec4 Moments(float depth)
{
    const float z = depth * 2.0 - 1.0;
    const float z2 = z * z;
    return vec4(z, z2, z2 * z, z2 * z2);
}

// Two rows per invocation: three gathers two texels apart take the 2 x 2 texels of both rows
// around each of the five taps, where a fetch per tap took one texel at a time. The sampler
// clamps at the edges as the taps are clamped.
#if FILTER_RADIUS != 2
#error "The row gathers take the five taps of a radius of 2"
#endif
_kernel void InitializeShadowMoments()
{
    const uvec3 texel = uvec3(gl_GlobalInvocationID.x, gl_GlobalInvocationID.y * 2u, gl_GlobalInvocationID.z);
    if (any(greaterThanEqual(texel, ShadowMapSize)))
        return;
    // A gather at the corner between texels i - 1 and i (and rows y and y + 1) takes
    // (i - 1, y + 1), (i, y + 1), (i, y), (i - 1, y).
    const vec2 size = vec2(ShadowMapSize.xy);
    const float v = (float(texel.y) + 1.0) / size.y;
    const vec4 left = textureGather(InShadowMoments, vec3((float(texel.x) - 1.0) / size.x, v, float(texel.z)));
    const vec4 middle = textureGather(InShadowMoments, vec3((float(texel.x) + 1.0) / size.x, v, float(texel.z)));
    const vec4 right = textureGather(InShadowMoments, vec3((float(texel.x) + 3.0) / size.x, v, float(texel.z)));
    // Taps x - 2 to x + 2 of row y, then of row y + 1, in the order the sums take them.
    const float row[5] = float[5](left.w, left.z, middle.w, middle.z, right.w);
    const float next[5] = float[5](left.x, left.y, middle.x, middle.y, right.x);
    vec4 sum = vec4(0.0);
    vec4 nextSum = vec4(0.0);
    for (int i = 0; i < 5; ++i)
    {
        sum += Moments(row[i]);
        nextSum += Moments(next[i]);
    }
    imageStore(OutShadowMoments, ivec3(texel), sum);
    if (texel.y + 1u < ShadowMapSize.y)
        imageStore(OutShadowMoments, ivec3(texel) + ivec3(0, 1, 0), nextSum);
}
#endif

#ifdef FW_KERNEL_PopulateShadowMoments
// The row sums, read as an image: llvmpipe loads an image's texels for less than it fetches a
// texture's.
layout(rgba32f) uniform readonly image2DArray InShadowMoments;

_kernel void PopulateShadowMoments()
{
    const uvec3 texel = gl_GlobalInvocationID;
    if (any(greaterThanEqual(texel, ShadowMapSize)))
        return;
    const int last = int(ShadowMapSize.y) - 1;
    vec4 sum = vec4(0.0);
    for (int y = -FILTER_RADIUS; y <= FILTER_RADIUS; ++y)
    {
        const int tap = clamp(int(texel.y) + y, 0, last);
        sum += imageLoad(InShadowMoments, ivec3(texel.x, tap, texel.z));
    }
    const float count = float((2 * FILTER_RADIUS + 1) * (2 * FILTER_RADIUS + 1));
    imageStore(OutShadowMoments, ivec3(texel), sum / count);
}
#endif
