// Percentage-closer filtering of a light's depth map: the mean of nine compared taps a texel
// apart, each filtered bilinearly. Together the taps weigh the 4 x 4 texels around the position
// by (1 - f, 1, 1, f) along each axis, f being the bilinear fraction, so four gathers compare
// those texels where the nine filtered taps would read thirty-six.
#ifndef SHADOW_FILTER_GLSL
#define SHADOW_FILTER_GLSL

// One row of the 4 x 4 texels, weighed (1 - fraction, 1, 1, fraction).
float ShadowRowSum(vec4 compared, float fraction)
{
    return compared.x * (1.0 - fraction) + compared.y + compared.z + compared.w * fraction;
}

// map: compared through its shadow sampler; position: x and y in [0, 1] and the layer;
// reference: the depth the map's depths are compared with.
float FilteredShadow(sampler2DArrayShadow map, vec3 position, float reference)
{
    const vec2 fraction = fract(position.xy * vec2(textureSize(map, 0).xy) - 0.5);
    // Each gather's 2 x 2 block, from its top-left texel: (0, 1), (1, 1), (1, 0), (0, 0).
    const vec4 topLeft = textureGatherOffset(map, position, reference, ivec2(-1, -1));
    const vec4 topRight = textureGatherOffset(map, position, reference, ivec2(1, -1));
    const vec4 bottomLeft = textureGatherOffset(map, position, reference, ivec2(-1, 1));
    const vec4 bottomRight = textureGatherOffset(map, position, reference, ivec2(1, 1));
    const float sum = ShadowRowSum(vec4(topLeft.wz, topRight.wz), fraction.x) * (1.0 - fraction.y) +
                      ShadowRowSum(vec4(topLeft.xy, topRight.xy), fraction.x) +
                      ShadowRowSum(vec4(bottomLeft.wz, bottomRight.wz), fraction.x) +
                      ShadowRowSum(vec4(bottomLeft.xy, bottomRight.xy), fraction.x) * fraction.y;
    return sum / 9.0;
}

#endif
