// What generator snippets call besides Sample, for every program that compiles them: the
// fifteen blend modes and four-dimensional noise, each also with its slope for the snippets that
// carry one. Sample comes with the program's textures.
#ifndef GENERATOR_FUNCTIONS_GLSL
#define GENERATOR_FUNCTIONS_GLSL

#include "Blend.glsl"

// A gradient of the 32 that point to the middles of the tesseract's edges, picked by a hash of
// the lattice point. The hash starts as the XOR of one wrapping product per axis; those products
// are the caller's, since a cell's 16 corners share two per axis.
vec4 LatticeGradient4(uint h)
{
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    vec4 gradient = vec4((h & 1u) != 0u ? 1.0 : -1.0, (h & 2u) != 0u ? 1.0 : -1.0, (h & 4u) != 0u ? 1.0 : -1.0,
                         (h & 8u) != 0u ? 1.0 : -1.0);
    gradient[(h >> 4) & 3u] = 0.0;
    return gradient;
}

// One corner's share of the noise: its gradient's ramp, weighted by the fade towards it.
float PerlinCorner(uint h, vec4 corner, vec4 f, vec4 u)
{
    const vec4 weights = mix(vec4(1.0) - u, u, corner);
    return weights.x * weights.y * weights.z * weights.w * dot(LatticeGradient4(h), f - corner);
}

// Gradient noise in four dimensions, about [-1, 1], smooth across the lattice. The corners are
// written out so that each one's offsets are constants; they are summed in the order of their
// index bits (x lowest).
float Perlin4D(vec4 p)
{
    const vec4 cell = floor(p);
    const vec4 f = p - cell;
    const vec4 u = f * f * f * (f * (f * 6.0 - 15.0) + 10.0);
    const uvec4 primes = uvec4(73856093u, 19349663u, 83492791u, 2654435761u);
    const uvec4 low = uvec4(ivec4(cell) + ivec4(32768)) * primes;
    const uvec4 high = low + primes;
    float result = 0.0;
    result += PerlinCorner(low.x ^ low.y ^ low.z ^ low.w, vec4(0.0, 0.0, 0.0, 0.0), f, u);
    result += PerlinCorner(high.x ^ low.y ^ low.z ^ low.w, vec4(1.0, 0.0, 0.0, 0.0), f, u);
    result += PerlinCorner(low.x ^ high.y ^ low.z ^ low.w, vec4(0.0, 1.0, 0.0, 0.0), f, u);
    result += PerlinCorner(high.x ^ high.y ^ low.z ^ low.w, vec4(1.0, 1.0, 0.0, 0.0), f, u);
    result += PerlinCorner(low.x ^ low.y ^ high.z ^ low.w, vec4(0.0, 0.0, 1.0, 0.0), f, u);
    result += PerlinCorner(high.x ^ low.y ^ high.z ^ low.w, vec4(1.0, 0.0, 1.0, 0.0), f, u);
    result += PerlinCorner(low.x ^ high.y ^ high.z ^ low.w, vec4(0.0, 1.0, 1.0, 0.0), f, u);
    result += PerlinCorner(high.x ^ high.y ^ high.z ^ low.w, vec4(1.0, 1.0, 1.0, 0.0), f, u);
    result += PerlinCorner(low.x ^ low.y ^ low.z ^ high.w, vec4(0.0, 0.0, 0.0, 1.0), f, u);
    result += PerlinCorner(high.x ^ low.y ^ low.z ^ high.w, vec4(1.0, 0.0, 0.0, 1.0), f, u);
    result += PerlinCorner(low.x ^ high.y ^ low.z ^ high.w, vec4(0.0, 1.0, 0.0, 1.0), f, u);
    result += PerlinCorner(high.x ^ high.y ^ low.z ^ high.w, vec4(1.0, 1.0, 0.0, 1.0), f, u);
    result += PerlinCorner(low.x ^ low.y ^ high.z ^ high.w, vec4(0.0, 0.0, 1.0, 1.0), f, u);
    result += PerlinCorner(high.x ^ low.y ^ high.z ^ high.w, vec4(1.0, 0.0, 1.0, 1.0), f, u);
    result += PerlinCorner(low.x ^ high.y ^ high.z ^ high.w, vec4(0.0, 1.0, 1.0, 1.0), f, u);
    result += PerlinCorner(high.x ^ high.y ^ high.z ^ high.w, vec4(1.0, 1.0, 1.0, 1.0), f, u);
    return result;
}

// A corner's share with its gradient, added to `gradient`: the fade's rate of change along each
// axis times the ramp, and the ramp's (the corner's gradient) times the weight.
float PerlinCornerSlope(uint h, vec4 corner, vec4 f, vec4 u, vec4 uSlope, inout vec4 gradient)
{
    const vec4 lattice = LatticeGradient4(h);
    const vec4 weights = mix(vec4(1.0) - u, u, corner);
    const vec4 weightSlopes = mix(-uSlope, uSlope, corner);
    const float ramp = dot(lattice, f - corner);
    const float weight = weights.x * weights.y * weights.z * weights.w;
    const float xy = weights.x * weights.y;
    const float zw = weights.z * weights.w;
    gradient += ramp * weightSlopes * vec4(weights.y * zw, weights.x * zw, xy * weights.w, xy * weights.z) +
                weight * lattice;
    return weight * ramp;
}

// Perlin4D with its gradient: the same value, and its rate of change along each axis of p.
float Perlin4DSlope(vec4 p, out vec4 gradient)
{
    const vec4 cell = floor(p);
    const vec4 f = p - cell;
    const vec4 u = f * f * f * (f * (f * 6.0 - 15.0) + 10.0);
    const vec4 uSlope = 30.0 * f * f * (f - 1.0) * (f - 1.0);
    const uvec4 primes = uvec4(73856093u, 19349663u, 83492791u, 2654435761u);
    const uvec4 low = uvec4(ivec4(cell) + ivec4(32768)) * primes;
    const uvec4 high = low + primes;
    gradient = vec4(0.0);
    float result = 0.0;
    result += PerlinCornerSlope(low.x ^ low.y ^ low.z ^ low.w, vec4(0.0, 0.0, 0.0, 0.0), f, u, uSlope, gradient);
    result += PerlinCornerSlope(high.x ^ low.y ^ low.z ^ low.w, vec4(1.0, 0.0, 0.0, 0.0), f, u, uSlope, gradient);
    result += PerlinCornerSlope(low.x ^ high.y ^ low.z ^ low.w, vec4(0.0, 1.0, 0.0, 0.0), f, u, uSlope, gradient);
    result += PerlinCornerSlope(high.x ^ high.y ^ low.z ^ low.w, vec4(1.0, 1.0, 0.0, 0.0), f, u, uSlope, gradient);
    result += PerlinCornerSlope(low.x ^ low.y ^ high.z ^ low.w, vec4(0.0, 0.0, 1.0, 0.0), f, u, uSlope, gradient);
    result += PerlinCornerSlope(high.x ^ low.y ^ high.z ^ low.w, vec4(1.0, 0.0, 1.0, 0.0), f, u, uSlope, gradient);
    result += PerlinCornerSlope(low.x ^ high.y ^ high.z ^ low.w, vec4(0.0, 1.0, 1.0, 0.0), f, u, uSlope, gradient);
    result += PerlinCornerSlope(high.x ^ high.y ^ high.z ^ low.w, vec4(1.0, 1.0, 1.0, 0.0), f, u, uSlope, gradient);
    result += PerlinCornerSlope(low.x ^ low.y ^ low.z ^ high.w, vec4(0.0, 0.0, 0.0, 1.0), f, u, uSlope, gradient);
    result += PerlinCornerSlope(high.x ^ low.y ^ low.z ^ high.w, vec4(1.0, 0.0, 0.0, 1.0), f, u, uSlope, gradient);
    result += PerlinCornerSlope(low.x ^ high.y ^ low.z ^ high.w, vec4(0.0, 1.0, 0.0, 1.0), f, u, uSlope, gradient);
    result += PerlinCornerSlope(high.x ^ high.y ^ low.z ^ high.w, vec4(1.0, 1.0, 0.0, 1.0), f, u, uSlope, gradient);
    result += PerlinCornerSlope(low.x ^ low.y ^ high.z ^ high.w, vec4(0.0, 0.0, 1.0, 1.0), f, u, uSlope, gradient);
    result += PerlinCornerSlope(high.x ^ low.y ^ high.z ^ high.w, vec4(1.0, 0.0, 1.0, 1.0), f, u, uSlope, gradient);
    result += PerlinCornerSlope(low.x ^ high.y ^ high.z ^ high.w, vec4(0.0, 1.0, 1.0, 1.0), f, u, uSlope, gradient);
    result += PerlinCornerSlope(high.x ^ high.y ^ high.z ^ high.w, vec4(1.0, 1.0, 1.0, 1.0), f, u, uSlope, gradient);
    return result;
}

#endif
