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

// Level 0 of a slice, bilinear with wrapping, from four texel fetches rather than the arrays'
// samplers: in compute kernels (the texture generator and filters) llvmpipe takes the arrays'
// anisotropic taps even for lookups at an explicit level, which blurs them, and its compiler
// crashes on such lookups into an array picked by a computed index.
vec4 SampleLevel0(sampler2DArray map, int slice, vec2 uv)
{
    const ivec2 size = max(textureSize(map, 0).xy, ivec2(1));
    const vec2 position = uv * vec2(size) - 0.5;
    const vec2 cell = floor(position);
    const vec2 f = position - cell;
    const ivec2 first = (ivec2(cell) % size + size) % size;
    const ivec2 second = (first + 1) % size;
    const vec4 top = mix(texelFetch(map, ivec3(first.x, first.y, slice), 0),
                         texelFetch(map, ivec3(second.x, first.y, slice), 0), f.x);
    const vec4 bottom = mix(texelFetch(map, ivec3(first.x, second.y, slice), 0),
                            texelFetch(map, ivec3(second.x, second.y, slice), 0), f.x);
    return mix(top, bottom, f.y);
}

vec4 SampleMap(uint location, vec2 uv)
{
    return SampleLevel0(TextureCache[location >> 16], int(location & 0xFFFFu), uv);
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
