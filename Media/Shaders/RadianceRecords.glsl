// Records that the ray-traced GI passes hand to one another: a ray's radiance (8 bytes) and a
// hit point's normal and albedo as the radiance cache queues them for light sampling.
#ifndef RADIANCE_RECORDS_GLSL
#define RADIANCE_RECORDS_GLSL

// Radiance as three halves; the fourth half is free for the writer (for instance a hit distance).
uvec2 PackRadiance(vec3 radiance, float extra)
{
    return uvec2(packHalf2x16(radiance.rg), packHalf2x16(vec2(radiance.b, extra)));
}

vec3 UnpackRadiance(uvec2 record)
{
    return vec3(unpackHalf2x16(record.x), unpackHalf2x16(record.y).x);
}

float UnpackRadianceExtra(uvec2 record)
{
    return unpackHalf2x16(record.y).y;
}

uint PackHitNormal(vec3 normal)
{
    return packSnorm4x8(vec4(normal, 0.0));
}

vec3 UnpackHitNormal(uint record)
{
    const vec3 normal = unpackSnorm4x8(record).xyz;
    const float length2 = dot(normal, normal);
    return length2 > 0.0 ? normal * inversesqrt(length2) : vec3(0.0, 1.0, 0.0);
}

uint PackHitAlbedo(vec3 albedo)
{
    return packUnorm4x8(vec4(albedo, 0.0));
}

vec3 UnpackHitAlbedo(uint record)
{
    return unpackUnorm4x8(record).rgb;
}

#endif
