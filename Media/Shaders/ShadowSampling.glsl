// Where a surface point falls in its light's shadow map: the map layer that sees it, its
// matrix, and the bias that keeps a surface from shadowing itself. Shared by the passes that
// turn shadow maps into screen-space shadows.
#ifndef SHADOW_SAMPLING_GLSL
#define SHADOW_SAMPLING_GLSL

#include "PackedLight.glsl"

uniform mat4 View;
uniform vec2 NearFar;
// Images, not texture views: llvmpipe builds a program again for whatever sampler state a buffer
// texture's slot keeps from the passes before, and so would build this one once per history.
layout(rgba32f) readonly uniform imageBuffer ShadowMatrixBuffer;
layout(rgba32f) readonly uniform imageBuffer ShadowSplitBuffer;

mat4 ShadowMatrix(uint index)
{
    const int base = int(index) * 4;
    return mat4(imageLoad(ShadowMatrixBuffer, base), imageLoad(ShadowMatrixBuffer, base + 1),
                imageLoad(ShadowMatrixBuffer, base + 2), imageLoad(ShadowMatrixBuffer, base + 3));
}

// The layer of a caster's map that sees the position: the spot's only one, the cube face of
// the direction's largest axis, or the first cascade whose far split lies behind the pixel's
// depth; -1 past the last cascade, which is lit.
int ShadowLayer(PackedLightRecord light, vec3 position, float depth)
{
    if (light.m_type == LIGHT_TYPE_SPOT)
        return 0;
    if (light.m_type == LIGHT_TYPE_DIRECTIONAL)
    {
        const vec4 splits = imageLoad(ShadowSplitBuffer, int(light.m_typeData));
        for (int cascade = 0; cascade < 4; ++cascade)
            if (depth <= splits[cascade])
                return cascade;
        return -1;
    }
    const vec3 offset = position - light.m_position;
    const vec3 size = abs(offset);
    if (size.x >= size.y && size.x >= size.z)
        return offset.x > 0.0 ? 0 : 1;
    if (size.y >= size.z)
        return offset.y > 0.0 ? 2 : 3;
    return offset.z < 0.0 ? 4 : 5;
}

// The world-space distance by which a position moves towards its light before the lookup. The
// map holds one depth per texel, and the position comes back from a depth-buffer value whose
// error grows with the square of the distance: both must not read as the surface shadowing
// itself.
float ReceiverBias(mat4 shadowMatrix, vec3 position, int mapSize)
{
    const vec4 projected = shadowMatrix * vec4(position, 1.0);
    const vec3 rowU = vec3(shadowMatrix[0][0], shadowMatrix[1][0], shadowMatrix[2][0]);
    const vec3 rowW = vec3(shadowMatrix[0][3], shadowMatrix[1][3], shadowMatrix[2][3]);
    // How fast the map coordinate changes per world unit here: one texel spans the inverse.
    const float coordinatePerUnit = length(rowU - rowW * (projected.x / projected.w)) / abs(projected.w);
    const float texel = 1.0 / (max(float(mapSize), 1.0) * max(coordinatePerUnit, 1e-6));
    const float viewDepth = -(View * vec4(position, 1.0)).z;
    const float reconstruction = viewDepth * viewDepth / max(NearFar.x, 1e-6) * 2.4e-7;
    return 1.5 * texel + 4.0 * reconstruction;
}

// The biased position in the light's map: (x, y, layer, depth) with x and y in [0, 1]. False
// where no layer sees the position or it lies outside the layer's map: such points are lit.
bool ShadowCoordinates(PackedLightRecord light, vec3 position, float depth, int mapSize, out vec4 coordinates)
{
    coordinates = vec4(0.0);
    const int layer = ShadowLayer(light, position, depth);
    if (layer < 0 || light.m_shadowCasterIndex < 0)
        return false;
    const mat4 shadowMatrix = ShadowMatrix(uint(light.m_shadowCasterIndex) * 6u + uint(layer));
    const vec3 towardsLight =
        light.m_type == LIGHT_TYPE_DIRECTIONAL ? -light.m_direction : normalize(light.m_position - position);
    const vec3 biased = position + towardsLight * ReceiverBias(shadowMatrix, position, mapSize);
    const vec4 projected = shadowMatrix * vec4(biased, 1.0);
    const vec3 mapped = projected.xyz / projected.w;
    if (any(lessThan(mapped.xy, vec2(0.0))) || any(greaterThan(mapped.xy, vec2(1.0))))
        return false;
    coordinates = vec4(mapped.xy, float(layer), min(mapped.z, 1.0));
    return true;
}

#endif
