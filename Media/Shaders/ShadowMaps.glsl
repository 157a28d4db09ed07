// The shadow kernels of program GeometryBuffer: the matrix of each shadow view, written on the
// GPU from the view's own camera (compute), and the screen-space visibility of every shadow
// caster (ResolveShadows, a full-screen pass). Included by every stage file of the program;
// the full-screen pass leans on the declarations that the stage files give every full-screen
// kernel (EmitFullscreenVertex, FragmentColor at location 0, Environment.glsl).

#if defined(FW_KERNEL_WriteShadowMatrix) && defined(FW_COMPUTE_STAGE)
uniform mat4 ViewProjection;
uniform uint ShadowCasterIndex;

layout(std430) writeonly buffer RWShadowMatrixBuffer
{
    mat4 ShadowMatrices[];
};

// World positions to the map: x and y in [0, 1] across it, z the depth that the view stores.
_kernel void WriteShadowMatrix()
{
    const mat4 toTexture = mat4(0.5, 0.0, 0.0, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.0, 0.5, 0.0, 0.5, 0.5, 0.5, 1.0);
    ShadowMatrices[ShadowCasterIndex] = toTexture * ViewProjection;
}
#endif

#if defined(FW_KERNEL_ResolveShadows) && defined(FW_VERTEX_STAGE)
_kernel void ResolveShadows()
{
    EmitFullscreenVertex();
}
#endif

#if defined(FW_KERNEL_ResolveShadows) && defined(FW_FRAGMENT_STAGE)
#include "LightCullingCommon.glsl"
#include "LightRecords.glsl"

uniform sampler2D DepthBuffer;
uniform uint ShadowCasterCount;
uniform mat4 View;
uniform samplerBuffer ShadowMatrixBuffer;
uniform samplerBuffer ShadowSplitBuffer;
uniform sampler2DArrayShadow ShadowAtlas[16];

// Layers 1 to 3 of the shadow buffer; layer 0 is FragmentColor.
layout(location = 1) out vec4 ShadowLayer1;
layout(location = 2) out vec4 ShadowLayer2;
layout(location = 3) out vec4 ShadowLayer3;

mat4 ShadowMatrix(uint index)
{
    const int base = int(index) * 4;
    return mat4(texelFetch(ShadowMatrixBuffer, base), texelFetch(ShadowMatrixBuffer, base + 1),
                texelFetch(ShadowMatrixBuffer, base + 2), texelFetch(ShadowMatrixBuffer, base + 3));
}

// Samplers of an array are indexed with constants only: the caster differs from pixel to pixel.
#define SHADOW_ATLAS_CASES(result)                                                                                     \
    switch (caster)                                                                                                    \
    {                                                                                                                  \
    case 0u: return result(0);                                                                                         \
    case 1u: return result(1);                                                                                         \
    case 2u: return result(2);                                                                                         \
    case 3u: return result(3);                                                                                         \
    case 4u: return result(4);                                                                                         \
    case 5u: return result(5);                                                                                         \
    case 6u: return result(6);                                                                                         \
    case 7u: return result(7);                                                                                         \
    case 8u: return result(8);                                                                                         \
    case 9u: return result(9);                                                                                         \
    case 10u: return result(10);                                                                                       \
    case 11u: return result(11);                                                                                       \
    case 12u: return result(12);                                                                                       \
    case 13u: return result(13);                                                                                       \
    case 14u: return result(14);                                                                                       \
    case 15u: return result(15);                                                                                       \
    }

#define SHADOW_MAP_SIZE(i) textureSize(ShadowAtlas[i], 0).x
#define SHADOW_MAP_SAMPLE(i) textureGrad(ShadowAtlas[i], coordinates, vec2(0.0), vec2(0.0))

int ShadowMapSize(uint caster)
{
    SHADOW_ATLAS_CASES(SHADOW_MAP_SIZE)
    return 1;
}

float SampleShadowAtlas(uint caster, vec4 coordinates)
{
    SHADOW_ATLAS_CASES(SHADOW_MAP_SAMPLE)
    return 1.0;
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
        const vec4 splits = texelFetch(ShadowSplitBuffer, int(light.m_typeData));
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

float ShadowVisibility(PackedLightRecord light, uint caster, vec3 position, float depth)
{
    const int layer = ShadowLayer(light, position, depth);
    if (layer < 0)
        return 1.0;
    const int mapSize = ShadowMapSize(caster);
    // A map of one texel is the stand-in of a caster without a map, which shadows nothing.
    if (mapSize <= 1)
        return 1.0;
    const mat4 shadowMatrix = ShadowMatrix(caster * 6u + uint(layer));
    const vec3 towardsLight =
        light.m_type == LIGHT_TYPE_DIRECTIONAL ? -light.m_direction : normalize(light.m_position - position);
    const vec3 biased = position + towardsLight * ReceiverBias(shadowMatrix, position, mapSize);
    const vec4 projected = shadowMatrix * vec4(biased, 1.0);
    const vec3 coordinates = projected.xyz / projected.w;
    if (any(lessThan(coordinates.xy, vec2(0.0))) || any(greaterThan(coordinates.xy, vec2(1.0))))
        return 1.0;
    return SampleShadowAtlas(caster, vec4(coordinates.xy, float(layer), min(coordinates.z, 1.0)));
}

// Every caster whose light reaches the pixel's tile gets its visibility there; the others and
// the sky stay lit.
_kernel void ResolveShadows()
{
    float visibility[16] = float[16](1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0);
    const ivec2 pixel = ivec2(gl_FragCoord.xy);
    const ivec2 dimensions = textureSize(DepthBuffer, 0);
    const float depth = texelFetch(DepthBuffer, pixel, 0).r;
    if (depth < 1.0)
    {
        const vec2 ndc = (vec2(pixel) + 0.5) / vec2(dimensions) * 2.0 - 1.0;
        const vec4 world = ViewProjectionInverse * vec4(ndc, depth * 2.0 - 1.0, 1.0);
        const vec3 position = world.xyz / world.w;
        const uvec2 tile = uvec2(pixel) / CULLING_TILE_SIZE;
        const uint tileIndex = tile.y * TileCount.x + tile.x;
        const uint count = min(TileLightCounts[tileIndex], MaxLightCountPerTile);
        for (uint k = 0u; k < count; ++k)
        {
            const uint index = TileLightIndices[tileIndex * MaxLightCountPerTile + k];
            const PackedLightRecord light = LoadLight(index);
            if (light.m_shadowCasterIndex < 0 || uint(light.m_shadowCasterIndex) >= min(ShadowCasterCount, 16u))
                continue;
            const uint caster = uint(light.m_shadowCasterIndex);
            visibility[caster] = ShadowVisibility(light, caster, position, depth);
        }
    }
    FragmentColor = vec4(visibility[0], visibility[1], visibility[2], visibility[3]);
    ShadowLayer1 = vec4(visibility[4], visibility[5], visibility[6], visibility[7]);
    ShadowLayer2 = vec4(visibility[8], visibility[9], visibility[10], visibility[11]);
    ShadowLayer3 = vec4(visibility[12], visibility[13], visibility[14], visibility[15]);
}
#endif
