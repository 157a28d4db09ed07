// What generator snippets call besides Sample, for every program that compiles them: the
// fifteen blend modes and four-dimensional noise. Sample comes with the program's textures.
#ifndef GENERATOR_FUNCTIONS_GLSL
#define GENERATOR_FUNCTIONS_GLSL

#include "Blend.glsl"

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

#endif
