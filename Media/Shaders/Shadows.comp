// The moment map of a light's shadow map, filtered over a square of texels per layer so that the
// draw reads soft shadow edges from one filtered lookup. The square's box filter is taken in two
// passes, a row then a column, which fetch 2 * (2r + 1) texels a texel instead of (2r + 1)^2:
// InitializeShadowMoments turns the depths of each texel's row into their four moments and sums
// them, PopulateShadowMoments sums those row sums down the column.
uniform uvec3 ShadowMapSize;
layout(rgba32f) uniform writeonly image2DArray OutShadowMoments;

// Texels on each side of the filtered one.
const int FILTER_RADIUS = 2;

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

_kernel void InitializeShadowMoments()
{
    const uvec3 texel = gl_GlobalInvocationID;
    if (any(greaterThanEqual(texel, ShadowMapSize)))
        return;
    const int last = int(ShadowMapSize.x) - 1;
    vec4 sum = vec4(0.0);
    for (int x = -FILTER_RADIUS; x <= FILTER_RADIUS; ++x)
    {
        const int tap = clamp(int(texel.x) + x, 0, last);
        sum += Moments(texelFetch(InShadowMoments, ivec3(tap, texel.y, texel.z), 0).r);
    }
    imageStore(OutShadowMoments, ivec3(texel), sum);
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
