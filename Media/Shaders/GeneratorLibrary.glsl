// What generator snippets call in the full-screen compositing programs: the constant array of
// their merged parameters, the blend modes, scene textures by texture-array location and noise.

// The parameter values of the merged snippets; they read them by slot, integers as the bits of
// their floats.
layout(std430) readonly buffer ConstantBuffer
{
    vec4 constantBuffer[];
};

uniform sampler2DArray TextureCache[20];

#include "Blend.glsl"

const uint NO_TEXTURE = 0xFFFFFFFFu;

// A texture-array location is (array << 16) | slice; one in no array counts as missing.
bool HasMap(uint location)
{
    return location != NO_TEXTURE && (location >> 16) < 20u;
}

// Level 0 of the location's slice, bilinear with wrapping, from four texel fetches. The array
// is picked by constant indices, and the arrays' samplers are not used: in compute kernels (the
// texture generator and filters) llvmpipe's compiler crashes on a computed index into the
// sampler array, and its lookups take the arrays' anisotropic taps, which blur them.
ivec2 TextureCacheSize(uint array)
{
    switch (array)
    {
    case 0u: return textureSize(TextureCache[0], 0).xy;
    case 1u: return textureSize(TextureCache[1], 0).xy;
    case 2u: return textureSize(TextureCache[2], 0).xy;
    case 3u: return textureSize(TextureCache[3], 0).xy;
    case 4u: return textureSize(TextureCache[4], 0).xy;
    case 5u: return textureSize(TextureCache[5], 0).xy;
    case 6u: return textureSize(TextureCache[6], 0).xy;
    case 7u: return textureSize(TextureCache[7], 0).xy;
    case 8u: return textureSize(TextureCache[8], 0).xy;
    case 9u: return textureSize(TextureCache[9], 0).xy;
    case 10u: return textureSize(TextureCache[10], 0).xy;
    case 11u: return textureSize(TextureCache[11], 0).xy;
    case 12u: return textureSize(TextureCache[12], 0).xy;
    case 13u: return textureSize(TextureCache[13], 0).xy;
    case 14u: return textureSize(TextureCache[14], 0).xy;
    case 15u: return textureSize(TextureCache[15], 0).xy;
    case 16u: return textureSize(TextureCache[16], 0).xy;
    case 17u: return textureSize(TextureCache[17], 0).xy;
    case 18u: return textureSize(TextureCache[18], 0).xy;
    default: return textureSize(TextureCache[19], 0).xy;
    }
}

vec4 TextureCacheTexel(uint array, ivec3 texel)
{
    switch (array)
    {
    case 0u: return texelFetch(TextureCache[0], texel, 0);
    case 1u: return texelFetch(TextureCache[1], texel, 0);
    case 2u: return texelFetch(TextureCache[2], texel, 0);
    case 3u: return texelFetch(TextureCache[3], texel, 0);
    case 4u: return texelFetch(TextureCache[4], texel, 0);
    case 5u: return texelFetch(TextureCache[5], texel, 0);
    case 6u: return texelFetch(TextureCache[6], texel, 0);
    case 7u: return texelFetch(TextureCache[7], texel, 0);
    case 8u: return texelFetch(TextureCache[8], texel, 0);
    case 9u: return texelFetch(TextureCache[9], texel, 0);
    case 10u: return texelFetch(TextureCache[10], texel, 0);
    case 11u: return texelFetch(TextureCache[11], texel, 0);
    case 12u: return texelFetch(TextureCache[12], texel, 0);
    case 13u: return texelFetch(TextureCache[13], texel, 0);
    case 14u: return texelFetch(TextureCache[14], texel, 0);
    case 15u: return texelFetch(TextureCache[15], texel, 0);
    case 16u: return texelFetch(TextureCache[16], texel, 0);
    case 17u: return texelFetch(TextureCache[17], texel, 0);
    case 18u: return texelFetch(TextureCache[18], texel, 0);
    default: return texelFetch(TextureCache[19], texel, 0);
    }
}

vec4 SampleMap(uint location, vec2 uv)
{
    const uint array = location >> 16;
    const int slice = int(location & 0xFFFFu);
    const ivec2 size = max(TextureCacheSize(array), ivec2(1));
    const vec2 position = uv * vec2(size) - 0.5;
    const vec2 cell = floor(position);
    const vec2 f = position - cell;
    const ivec2 first = (ivec2(cell) % size + size) % size;
    const ivec2 second = (first + 1) % size;
    const vec4 top = mix(TextureCacheTexel(array, ivec3(first.x, first.y, slice)),
                         TextureCacheTexel(array, ivec3(second.x, first.y, slice)), f.x);
    const vec4 bottom = mix(TextureCacheTexel(array, ivec3(first.x, second.y, slice)),
                            TextureCacheTexel(array, ivec3(second.x, second.y, slice)), f.x);
    return mix(top, bottom, f.y);
}

// No texture gives transparent black: it adds nothing of its own.
vec4 Sample(uint textureIndex, vec2 uv)
{
    return HasMap(textureIndex) ? SampleMap(textureIndex, uv) : vec4(0.0);
}

// A gradient of the 32 that point to the middles of the tesseract's edges, picked by a hash of
// the lattice point.
vec4 LatticeGradient4(vec4 lattice)
{
    const uvec4 q = uvec4(ivec4(lattice) + ivec4(32768));
    uint h = (q.x * 73856093u) ^ (q.y * 19349663u) ^ (q.z * 83492791u) ^ (q.w * 2654435761u);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    vec4 gradient = vec4((h & 1u) != 0u ? 1.0 : -1.0, (h & 2u) != 0u ? 1.0 : -1.0, (h & 4u) != 0u ? 1.0 : -1.0,
                         (h & 8u) != 0u ? 1.0 : -1.0);
    gradient[(h >> 4) & 3u] = 0.0;
    return gradient;
}

// Gradient noise in four dimensions, about [-1, 1], smooth across the lattice.
float Perlin4D(vec4 p)
{
    const vec4 cell = floor(p);
    const vec4 f = p - cell;
    const vec4 u = f * f * f * (f * (f * 6.0 - 15.0) + 10.0);
    float result = 0.0;
    for (int c = 0; c < 16; ++c)
    {
        const vec4 corner = vec4(float(c & 1), float((c >> 1) & 1), float((c >> 2) & 1), float((c >> 3) & 1));
        const vec4 weights = mix(vec4(1.0) - u, u, corner);
        result += weights.x * weights.y * weights.z * weights.w * dot(LatticeGradient4(cell + corner), f - corner);
    }
    return result;
}
