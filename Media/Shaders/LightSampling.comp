// Direct light at the hit points that the radiance cache queued, one entry per hit point.
// GenerateSamplingArgs sizes both per-entry dispatches from the entry count. SampleLighting
// picks, per entry, one source whose visibility is traced (a raytraced light, or the sky when
// the record after the raytraced lights says there is one) and writes the entry's shadow ray
// towards it, keeping the ray's origin, which the caller set to the hit point. ResolveLighting
// adds to the radiance of the entry's ray the diffuse light of every raster light, unshadowed,
// and, when shadow rays were traced, that of the picked source if nothing was in the way,
// divided by the chance of picking it. Both per-entry kernels pick the same source from the
// same noise. Every kernel clamps the counts it reads to the capacity of the buffers it indexes.
#include "DispatchGroups.glsl"

uniform uint GroupSize;
uniform uint RaytracedLightCount;
uniform uint RasterLightCount;
uniform uint Frame;

#ifdef FW_KERNEL_GenerateSamplingArgs
layout(std430) readonly buffer CountBuffer
{
    uint Count;
};

layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommand[];
};

_kernel void GenerateSamplingArgs()
{
    const uint groupSize = max(GroupSize, 1u);
    const uvec3 groups = SplitGroups(Count / groupSize + (Count % groupSize != 0u ? 1u : 0u));
    DispatchCommand[0] = groups.x;
    DispatchCommand[1] = groups.y;
    DispatchCommand[2] = groups.z;
}
#endif

#if defined(FW_KERNEL_SampleLighting) || defined(FW_KERNEL_ResolveLighting)
#include "Environment.glsl"
#include "PackedLight.glsl"
#include "RadianceRecords.glsl"
#include "Raytracing.glsl"

// Matches the type of the record after the raytraced lights when the scene has a sky.
const uint PACKED_TYPE_SKY = 0xFFFFFFFFu;
// How far shadow rays towards directional lights and the sky reach.
const float SHADOW_RAY_LENGTH = 1e4;

layout(std430) readonly buffer RayBuffer
{
    Ray Rays[];
};

// Four vec4 per light, then the sky record.
layout(std430) readonly buffer RaytracedLightBuffer
{
    vec4 RaytracedLights[];
};

layout(std430) readonly buffer ShadowRayIndexBuffer
{
    uint ShadowRayIndices[];
};

layout(std430) readonly buffer ShadowRayCountBuffer
{
    uint ShadowRayCount;
};

layout(std430) readonly buffer ShadowRayNormalBuffer
{
    uint ShadowRayNormals[];
};

#ifdef FW_KERNEL_SampleLighting
layout(std430) buffer ShadowRayBuffer
{
    Ray ShadowRays[];
};
#else
layout(std430) readonly buffer ShadowRayBuffer
{
    Ray ShadowRays[];
};
#endif

uint RaytracedLightRecords()
{
    return min(RaytracedLightCount, uint(RaytracedLights.length()) / 4u);
}

PackedLightRecord RaytracedLight(uint index)
{
    const uint base = index * 4u;
    return UnpackLight(RaytracedLights[base], RaytracedLights[base + 1u], RaytracedLights[base + 2u],
                       RaytracedLights[base + 3u]);
}

bool HasSky()
{
    const uint base = RaytracedLightRecords() * 4u;
    return base + 1u < uint(RaytracedLights.length()) &&
           floatBitsToUint(RaytracedLights[base + 1u].w) == PACKED_TYPE_SKY;
}

// Sources whose visibility is traced: the raytraced lights, then the sky.
uint SourceCount()
{
    return RaytracedLightRecords() + (HasSky() ? 1u : 0u);
}

uint EntryCount()
{
    const uint capacity = min(min(uint(ShadowRays.length()), uint(ShadowRayIndices.length())),
                              uint(ShadowRayNormals.length()));
    return min(ShadowRayCount, capacity);
}

// Uniform in [0, 1)^3 per entry and frame.
vec3 EntryNoise(uint entry)
{
    uvec3 v = uvec3(entry, Frame, 0x9E3779B9u) * 1664525u + 1013904223u;
    v.x += v.y * v.z;
    v.y += v.z * v.x;
    v.z += v.x * v.y;
    v ^= v >> 16u;
    v.x += v.y * v.z;
    v.y += v.z * v.x;
    v.z += v.x * v.y;
    return vec3(v) * 2.3283064365386963e-10;
}

uint PickSource(vec3 noise, uint sourceCount)
{
    return min(uint(noise.x * float(sourceCount)), sourceCount - 1u);
}

// The entry's normal, turned towards where its ray came from; false for an entry whose ray
// index lies outside the caller's buffers.
bool EntryNormal(uint entry, out vec3 normal)
{
    const uint rayIndex = ShadowRayIndices[entry];
    if (rayIndex >= uint(Rays.length()))
        return false;
    normal = UnpackHitNormal(ShadowRayNormals[entry]);
    if (dot(normal, Rays[rayIndex].m_direction) > 0.0)
        normal = -normal;
    return true;
}

// A cosine-weighted direction around the unit normal.
vec3 CosineDirection(vec3 normal, vec2 xi)
{
    const float radius = sqrt(xi.x);
    const float angle = 2.0 * PI * xi.y;
    const mat3 frame = TangentFrame(normal);
    return normalize(frame * vec3(radius * cos(angle), radius * sin(angle), sqrt(max(1.0 - xi.x, 0.0))));
}
#endif

#ifdef FW_KERNEL_SampleLighting
// Rays start this far along, relative to their distance from the origin, so that they do not
// meet their own surface again.
float PushOff(vec3 position)
{
    return 1e-3 * (1.0 + length(position));
}

_kernel void SampleLighting()
{
    const uint entry = LinearInvocationIndex();
    if (entry >= EntryCount())
        return;
    Ray ray = ShadowRays[entry];
    // A zero-length ray stands for an entry without a sample.
    ray.m_minDistance = 0.0;
    ray.m_maxDistance = 0.0;
    vec3 normal;
    const uint sourceCount = SourceCount();
    if (sourceCount != 0u && EntryNormal(entry, normal))
    {
        const vec3 noise = EntryNoise(entry);
        const uint source = PickSource(noise, sourceCount);
        const vec3 direction =
            source < RaytracedLightRecords() ? -RaytracedLight(source).m_direction : CosineDirection(normal, noise.yz);
        if (dot(normal, direction) > 0.0)
        {
            ray.m_direction = direction;
            ray.m_minDistance = PushOff(ray.m_origin);
            ray.m_maxDistance = SHADOW_RAY_LENGTH;
        }
    }
    ShadowRays[entry] = ray;
}
#endif

#ifdef FW_KERNEL_ResolveLighting
uniform samplerCube EnvironmentBuffer;

layout(std430) buffer RayRadianceBuffer
{
    uvec2 RayRadiances[];
};

// Four vec4 per light.
layout(std430) readonly buffer RasterLightBuffer
{
    vec4 RasterLights[];
};

layout(std430) readonly buffer ShadowRayHitBuffer
{
    uint ShadowRayHits[];
};

layout(std430) readonly buffer ShadowRayMaterialBuffer
{
    uint ShadowRayMaterials[];
};

// Full strength inside the inner radius, fading to nothing at the outer one, as the opaque pass
// lights surfaces.
float Falloff(PackedLightRecord light, float distanceSquared)
{
    const float outerSquared = light.m_outerRadius * light.m_outerRadius;
    if (distanceSquared >= outerSquared)
        return 0.0;
    const float fade = clamp((1.0 - distanceSquared / outerSquared) / max(1.0 - light.m_radiusRatio, 1e-4), 0.0, 1.0);
    return fade * fade;
}

// The irradiance from one raster light; area lights shine as points from their position.
vec3 RasterIrradiance(PackedLightRecord light, vec3 position, vec3 normal)
{
    if (light.m_type == LIGHT_TYPE_DIRECTIONAL)
        return light.m_color * max(dot(normal, -light.m_direction), 0.0);
    const vec3 offset = light.m_position - position;
    const float distanceSquared = dot(offset, offset);
    float strength = Falloff(light, distanceSquared);
    if (strength <= 0.0)
        return vec3(0.0);
    const vec3 l = offset * inversesqrt(max(distanceSquared, 1e-12));
    if (light.m_type == LIGHT_TYPE_SPOT)
        strength *= smoothstep(light.m_spotOuterCosine, uintBitsToFloat(light.m_typeData), dot(-l, light.m_direction));
    return light.m_color * strength * max(dot(normal, l), 0.0);
}

_kernel void ResolveLighting()
{
    const uint entry = LinearInvocationIndex();
    if (entry >= min(EntryCount(), uint(ShadowRayMaterials.length())))
        return;
    vec3 normal;
    if (!EntryNormal(entry, normal))
        return;
    const uint rayIndex = ShadowRayIndices[entry];
    if (rayIndex >= uint(RayRadiances.length()))
        return;
    const vec3 position = ShadowRays[entry].m_origin;
    const vec3 albedo = UnpackHitAlbedo(ShadowRayMaterials[entry]);

    vec3 irradiance = vec3(0.0);
    const uint rasterCount = min(RasterLightCount, uint(RasterLights.length()) / 4u);
    for (uint i = 0u; i < rasterCount; ++i)
    {
        const uint base = i * 4u;
        irradiance += RasterIrradiance(
            UnpackLight(RasterLights[base], RasterLights[base + 1u], RasterLights[base + 2u], RasterLights[base + 3u]),
            position, normal);
    }
    // Lambertian: outgoing radiance is albedo / pi times the irradiance.
    vec3 radiance = albedo * irradiance / PI;

    const uint sourceCount = SourceCount();
    if (sourceCount != 0u && entry < uint(ShadowRayHits.length()) && ShadowRayHits[entry] == RAY_ANY_MISS)
    {
        const Ray shadowRay = ShadowRays[entry];
        const uint source = PickSource(EntryNoise(entry), sourceCount);
        const float nDotL = dot(normal, shadowRay.m_direction);
        if (shadowRay.m_maxDistance > 0.0 && nDotL > 0.0)
        {
            vec3 contribution;
            if (source < RaytracedLightRecords())
                contribution = albedo * RaytracedLight(source).m_color * nDotL / PI;
            else
                // Cosine-weighted directions: the cosine and 1 / pi cancel against their density.
                // The roughest level of the environment keeps a single direction from flickering.
                contribution = albedo * SkylightIntensity *
                         textureLod(EnvironmentBuffer, CubeLookup(shadowRay.m_direction),
                                    float(max(textureQueryLevels(EnvironmentBuffer) - 1, 0)))
                             .rgb;
            radiance += contribution * float(sourceCount);
        }
    }

    if (all(equal(radiance, vec3(0.0))))
        return;
    const uvec2 previous = RayRadiances[rayIndex];
    RayRadiances[rayIndex] = PackRadiance(UnpackRadiance(previous) + radiance, UnpackRadianceExtra(previous));
}
#endif
