// The moment map of a light's shadow map: InitializeShadowMoments turns every depth into its
// four moments, PopulateShadowMoments filters them over a square of texels per layer, so that
// the draw reads soft shadow edges from one filtered lookup.
uniform uvec3 ShadowMapSize;
uniform sampler2DArray InShadowMoments;
layout(rgba32f) uniform writeonly image2DArray OutShadowMoments;

// Texels on each side of the filtered one.
const int FILTER_RADIUS = 2;

#ifdef FW_KERNEL_InitializeShadowMoments
// The map's depths, [0, 1], are taken to [-1, 1], where the moments keep the most precision.
_kernel void InitializeShadowMoments()
{
    const uvec3 texel = gl_GlobalInvocationID;
    if (any(greaterThanEqual(texel, ShadowMapSize)))
        return;
    const float z = texelFetch(InShadowMoments, ivec3(texel), 0).r * 2.0 - 1.0;
    const float z2 = z * z;
    imageStore(OutShadowMoments, ivec3(texel), vec4(z, z2, z2 * z, z2 * z2));
}
#endif

#ifdef FW_KERNEL_PopulateShadowMoments
_kernel void PopulateShadowMoments()
{
    const uvec3 texel = gl_GlobalInvocationID;
    if (any(greaterThanEqual(texel, ShadowMapSize)))
        return;
    const ivec2 last = ivec2(ShadowMapSize.xy) - 1;
    vec4 sum = vec4(0.0);
    for (int y = -FILTER_RADIUS; y <= FILTER_RADIUS; ++y)
        for (int x = -FILTER_RADIUS; x <= FILTER_RADIUS; ++x)
        {
            const ivec2 tap = clamp(ivec2(texel.xy) + ivec2(x, y), ivec2(0), last);
            sum += texelFetch(InShadowMoments, ivec3(tap, int(texel.z)), 0);
        }
    const float count = float((2 * FILTER_RADIUS + 1) * (2 * FILTER_RADIUS + 1));
    imageStore(OutShadowMoments, ivec3(texel), sum / count);
}
#endif
