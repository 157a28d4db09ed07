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

// The array is picked by constant indices: llvmpipe's compiler crashes on a computed index into
// the sampler array in compute kernels (the texture generator and filters).
vec4 SampleMap(uint location, vec2 uv)
{
    const vec3 at = vec3(uv, float(location & 0xFFFFu));
    switch (location >> 16)
    {
    case 0u:
        return textureLod(TextureCache[0], at, 0.0);
    case 1u:
        return textureLod(TextureCache[1], at, 0.0);
    case 2u:
        return textureLod(TextureCache[2], at, 0.0);
    case 3u:
        return textureLod(TextureCache[3], at, 0.0);
    case 4u:
        return textureLod(TextureCache[4], at, 0.0);
    case 5u:
        return textureLod(TextureCache[5], at, 0.0);
    case 6u:
        return textureLod(TextureCache[6], at, 0.0);
    case 7u:
        return textureLod(TextureCache[7], at, 0.0);
    case 8u:
        return textureLod(TextureCache[8], at, 0.0);
    case 9u:
        return textureLod(TextureCache[9], at, 0.0);
    case 10u:
        return textureLod(TextureCache[10], at, 0.0);
    case 11u:
        return textureLod(TextureCache[11], at, 0.0);
    case 12u:
        return textureLod(TextureCache[12], at, 0.0);
    case 13u:
        return textureLod(TextureCache[13], at, 0.0);
    case 14u:
        return textureLod(TextureCache[14], at, 0.0);
    case 15u:
        return textureLod(TextureCache[15], at, 0.0);
    case 16u:
        return textureLod(TextureCache[16], at, 0.0);
    case 17u:
        return textureLod(TextureCache[17], at, 0.0);
    case 18u:
        return textureLod(TextureCache[18], at, 0.0);
    default:
        return textureLod(TextureCache[19], at, 0.0);
    }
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
