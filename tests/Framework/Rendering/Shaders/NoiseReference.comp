// The generators' four-dimensional noise beside the first form of it, kept here as the
// reference: one lattice point at a time, every corner's hash from its own coordinates.
#include "GeneratorFunctions.glsl"

layout(std430) buffer Output
{
    vec2 OutputValues[];
};

uniform uint Count;

vec4 ReferenceGradient(vec4 lattice)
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

float ReferencePerlin4D(vec4 p)
{
    const vec4 cell = floor(p);
    const vec4 f = p - cell;
    const vec4 u = f * f * f * (f * (f * 6.0 - 15.0) + 10.0);
    float result = 0.0;
    for (int c = 0; c < 16; ++c)
    {
        const vec4 corner = vec4(float(c & 1), float((c >> 1) & 1), float((c >> 2) & 1), float((c >> 3) & 1));
        const vec4 weights = mix(vec4(1.0) - u, u, corner);
        result += weights.x * weights.y * weights.z * weights.w * dot(ReferenceGradient(cell + corner), f - corner);
    }
    return result;
}

_kernel void ReadNoise()
{
    const uint i = gl_GlobalInvocationID.x;
    if (i >= Count)
        return;
    // Points on both sides of the origin, up to a few hundred cells out, off the lattice.
    const vec4 p = vec4(float(i % 97u), float(i % 89u), float(i % 83u), float(i % 79u)) * vec4(3.71, -2.93, 5.17, 0.61) +
                   vec4(0.123, -0.456, 0.789, 17.25);
    OutputValues[i] = vec2(ReferencePerlin4D(p), Perlin4D(p));
}
