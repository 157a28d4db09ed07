// Records that the ray-traced GI passes hand to one another: a ray's radiance (8 bytes) and a
// hit point's normal and albedo as the radiance cache queues them for light sampling.
#ifndef RADIANCE_RECORDS_GLSL
#define RADIANCE_RECORDS_GLSL

// Radiance as three halves; the fourth half is free for the writer (for instance a hit distance).
// The radiance cache writes each ray's hit distance there, -1 for a miss.
uvec2 PackRadiance(vec3 radiance, float extra)
{
    return uvec2(packHalf2x16(radiance.rg), packHalf2x16(vec2(radiance.b, extra)));
}

vec3 UnpackRadiance(uvec2 bits)
{
    return vec3(unpackHalf2x16(bits.x), unpackHalf2x16(bits.y).x);
}

float UnpackRadianceExtra(uvec2 bits)
{
    return unpackHalf2x16(bits.y).y;
}

// The radiance cache queues a hit for light sampling as: a ray record whose origin is the hit
// point pushed off the surface and whose direction is the surface normal (the sampler may
// rewrite both), the index of the ray it belongs to, PackHitNormal of the normal facing the
// ray's origin and PackHitAlbedo of the surface's albedo. The ray's radiance then holds the hit's
// emission, to which the sampler adds the direct light.
uint PackHitNormal(vec3 normal)
{
    return packSnorm4x8(vec4(normal, 0.0));
}

vec3 UnpackHitNormal(uint bits)
{
    const vec3 normal = unpackSnorm4x8(bits).xyz;
    const float length2 = dot(normal, normal);
    return length2 > 0.0 ? normal * inversesqrt(length2) : vec3(0.0, 1.0, 0.0);
}

uint PackHitAlbedo(vec3 albedo)
{
    return packUnorm4x8(vec4(albedo, 0.0));
}

vec3 UnpackHitAlbedo(uint bits)
{
    return unpackUnorm4x8(bits).rgb;
}

// Screen probes: one per 8 x 8 pixel tile, its radiance an 8 x 8 block of the probe textures
// over the hemisphere around the probe's normal, and its state in level 0 of the probe mask.
const uint PROBE_STATE_NONE = 0u;        // no surface under the probe
const uint PROBE_STATE_REPROJECTED = 1u; // carried over from the last frame, with its harmonics
const uint PROBE_STATE_EMPTY = 2u;       // lost its history and has no radiance yet
const uint PROBE_STATE_TRACED = 3u;      // traced this frame
const uint PROBE_STATE_PATCHED = 4u;     // radiance borrowed from the cache or neighbours, no harmonics

bool ProbeHasRadiance(uint state)
{
    return state == PROBE_STATE_REPROJECTED || state == PROBE_STATE_TRACED || state == PROBE_STATE_PATCHED;
}

bool ProbeHasHarmonics(uint state)
{
    return state == PROBE_STATE_REPROJECTED || state == PROBE_STATE_TRACED;
}

// The pixel whose surface a probe stands on: its tile's centre, inside the frame.
ivec2 ProbePixel(uvec2 probe, uvec2 bufferDimensions)
{
    return ivec2(min(probe * 8u + 4u, bufferDimensions - 1u));
}

// A right-handed frame around a unit normal (tangent, bitangent, normal); it turns smoothly
// with the normal except where the normal crosses z = 0.
mat3 ProbeBasis(vec3 normal)
{
    const float s = normal.z >= 0.0 ? 1.0 : -1.0;
    const float a = -1.0 / (s + normal.z);
    const float b = normal.x * normal.y * a;
    const vec3 tangent = vec3(1.0 + s * normal.x * normal.x * a, s * b, -s * normal.x);
    const vec3 bitangent = vec3(b, s + normal.y * normal.y * a, -normal.y);
    return mat3(tangent, bitangent, normal);
}

// The hemisphere direction (in the probe's frame, z up) of a point of the 8 x 8 block in
// [0, 8)^2: the hemi-octahedral map.
vec3 ProbeTexelDirection(vec2 position)
{
    const vec2 uv = position / 4.0 - 1.0;
    const vec2 xy = vec2(uv.x + uv.y, uv.x - uv.y) * 0.5;
    return normalize(vec3(xy, 1.0 - abs(xy.x) - abs(xy.y)));
}

// The block position in [0, 8)^2 of a direction of the upper hemisphere (z >= 0).
vec2 ProbeDirectionTexel(vec3 direction)
{
    const vec3 d = direction / (abs(direction.x) + abs(direction.y) + max(direction.z, 0.0));
    const vec2 uv = vec2(d.x + d.y, d.x - d.y);
    return clamp((uv + 1.0) * 4.0, vec2(0.0), vec2(7.999));
}

#endif
