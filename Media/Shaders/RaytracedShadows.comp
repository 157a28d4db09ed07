// Ray-traced shadows of one light. SpawnShadowRays casts one ray towards the light from the
// surface at the centre of each spawn tile; the acceleration structure answers whether anything
// is in the way; ResolveShadowRays gathers the answers into a mask of one bit per ray (8 x 4
// rays a word); TestShadows writes each pixel's visibility into the light's channel of the
// shadow mask from the ray of its tile.
#include "GBufferLayout.glsl"
#include "PackedLight.glsl"
#include "Raytracing.glsl"

uniform uvec2 BufferDimensions;
uniform uvec2 SpawnTileSize;
// The tiles of the ray grid this light's pass covers, from CellOrigin up to CellEnd; the
// dispatches start at CellOrigin.
uniform uvec2 CellOrigin;
uniform uvec2 CellEnd;
layout(r32ui) uniform uimage2D ShadowMaskBuffer;
layout(r32ui) uniform uimage2D ShadowIndexBuffer;


ivec2 MaskWord(uvec2 cell)
{
    return ivec2(cell / uvec2(8u, 4u));
}

uint MaskBit(uvec2 cell)
{
    return 1u << ((cell.y & 3u) * 8u + (cell.x & 7u));
}

#if defined(FW_KERNEL_SpawnShadowRays) || defined(FW_KERNEL_TestShadows)
layout(std430) readonly buffer LightDataBuffer
{
    vec4 LightData[4];
};

PackedLightRecord ShadowedLight()
{
    return UnpackLight(LightData[0], LightData[1], LightData[2], LightData[3]);
}
#endif

#ifdef FW_KERNEL_SpawnShadowRays
uniform mat4 ViewProjectionInverse;
uniform sampler2D DepthBuffer;
uniform sampler2D NormalBuffer;
// The radius of the light's disc as seen from one unit away: the spread of soft shadows.
uniform float ShadowSoftness;

layout(std430) writeonly buffer RayBuffer
{
    Ray Rays[];
};

layout(std430) buffer RayCountBuffer
{
    uint RayCount;
};

// Uniform in [0, 1)^2 per cell.
vec2 CellNoise(uvec2 cell)
{
    uvec2 seed = cell * uvec2(1664525u, 1013904223u) + uvec2(1013904223u, 1664525u);
    seed.x += seed.y * 1664525u;
    seed.y += seed.x * 1013904223u;
    seed ^= seed >> 16u;
    return vec2(seed) * 2.3283064365386963e-10;
}

// Each group takes one range of the ray list for its rays, in the order of its invocations: the
// rays of neighbouring tiles stay together in the list, where a list counted out one ray at a
// time interleaves the groups that run at once, and the trace then walks far-apart rays side by
// side.
shared uint GroupRayCount;
shared uint GroupRayBase;

// The ray from the surface at the tile's centre towards the light; false where none is needed.
bool ShadowRay(PackedLightRecord light, uvec2 cell, out Ray ray)
{
    ray = Ray(vec3(0.0), 0.0, vec3(0.0), 0.0);
    const uvec2 pixel = min(cell * SpawnTileSize + SpawnTileSize / 2u, BufferDimensions - 1u);
    const float depth = texelFetch(DepthBuffer, ivec2(pixel), 0).r;
    if (depth >= 1.0)
        return false;
    const vec2 ndc = (vec2(pixel) + 0.5) / vec2(BufferDimensions) * 2.0 - 1.0;
    const vec4 world = ViewProjectionInverse * vec4(ndc, depth * 2.0 - 1.0, 1.0);
    const vec3 position = world.xyz / world.w;
    const vec3 normal = DecodeNormal(texelFetch(NormalBuffer, ivec2(pixel), 0).xyz);
    vec3 direction;
    float distance;
    if (light.m_type == LIGHT_TYPE_DIRECTIONAL)
    {
        direction = -light.m_direction;
        distance = 1e30;
    }
    else
    {
        // Where the light adds nothing, no ray is needed.
        if (LightMissesPosition(light, position))
            return false;
        const vec3 offset = light.m_position - position;
        distance = length(offset);
        direction = offset / max(distance, 1e-6);
    }
    // A surface that faces away from the light shades itself dark; no ray is needed.
    if (dot(normal, direction) <= 0.0)
        return false;
    if (ShadowSoftness > 0.0)
    {
        const vec2 xi = CellNoise(cell);
        const float radius = ShadowSoftness * sqrt(xi.x);
        const float angle = 6.2831853 * xi.y;
        const vec3 helper = abs(direction.y) < 0.999 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
        const vec3 tangent = normalize(cross(helper, direction));
        const vec3 bitangent = cross(direction, tangent);
        direction = normalize(direction + radius * (cos(angle) * tangent + sin(angle) * bitangent));
    }
    const float pushOff = 1e-3 * (1.0 + length(position));
    ray = Ray(position + normal * pushOff, 0.0, direction, distance);
    return true;
}

_kernel void SpawnShadowRays()
{
    // Read before any branch: llvmpipe reads a storage block at one address for all invocations
    // only there, and one invocation at a time after it.
    const PackedLightRecord light = ShadowedLight();
    if (gl_LocalInvocationIndex == 0u)
        GroupRayCount = 0u;
    barrier();
    const uvec2 cell = CellOrigin + gl_GlobalInvocationID.xy;
    const bool inside = all(lessThan(cell, CellEnd));
    Ray ray;
    const bool traced = inside && ShadowRay(light, cell, ray);
    uint slot = 0u;
    if (traced)
        slot = atomicAdd(GroupRayCount, 1u);
    barrier();
    if (gl_LocalInvocationIndex == 0u)
        GroupRayBase = atomicAdd(RayCount, GroupRayCount);
    barrier();
    if (!inside)
        return;
    // The word's first cell clears it before any ray of the word is resolved.
    if ((cell.x & 7u) == 0u && (cell.y & 3u) == 0u)
        imageStore(ShadowMaskBuffer, MaskWord(cell), uvec4(0u));
    uint index = 0u;
    if (traced)
    {
        index = GroupRayBase + slot;
        Rays[index] = ray;
        index += 1u;
    }
    imageStore(ShadowIndexBuffer, ivec2(cell), uvec4(index));
}
#endif

#ifdef FW_KERNEL_ResolveShadowRays
// Per ray, RAY_ANY_HIT when something stands between the surface and the light.
layout(std430) readonly buffer RayHitBuffer
{
    uint RayHits[];
};

_kernel void ResolveShadowRays()
{
    const uvec2 cell = CellOrigin + gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(cell, CellEnd)))
        return;
    const uint index = imageLoad(ShadowIndexBuffer, ivec2(cell)).r;
    if (index != 0u && RayHits[index - 1u] != RAY_ANY_MISS)
        imageAtomicOr(ShadowMaskBuffer, MaskWord(cell), MaskBit(cell));
}
#endif

#ifdef FW_KERNEL_TestShadows
layout(rgba8) uniform image2DArray RWShadowBuffer;

_kernel void TestShadows()
{
    const uvec2 pixel = CellOrigin * SpawnTileSize + gl_GlobalInvocationID.xy;
    const int channel = ShadowedLight().m_shadowCasterIndex;
    const uvec2 cell = pixel / SpawnTileSize;
    if (any(greaterThanEqual(pixel, BufferDimensions)) || any(greaterThanEqual(cell, CellEnd)) || channel < 0 ||
        channel >= 16)
        return;
    const bool occluded = (imageLoad(ShadowMaskBuffer, MaskWord(cell)).r & MaskBit(cell)) != 0u;
    if (!occluded)
        return;
    const ivec3 texel = ivec3(pixel, channel >> 2);
    vec4 visibility = imageLoad(RWShadowBuffer, texel);
    visibility[channel & 3] = 0.0;
    imageStore(RWShadowBuffer, texel, visibility);
}
#endif
