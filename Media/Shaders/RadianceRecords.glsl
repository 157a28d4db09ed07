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

#endif
