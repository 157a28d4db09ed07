// A light's filtered shadow as the shadow pass takes it, beside the nine filtered taps it was
// first taken with (kept here as the reference): per sample, (reference, filtered).
#include "ShadowFilter.glsl"

layout(std430) buffer Output
{
    vec2 OutputValues[];
};

uniform sampler2DArrayShadow ShadowMap;
uniform uint Count;

float NineTaps(vec3 position, float reference)
{
    const float texel = 1.0 / float(textureSize(ShadowMap, 0).x);
    float sum = 0.0;
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x)
            sum += textureGrad(ShadowMap, vec4(position.xy + vec2(x, y) * texel, position.z, reference), vec2(0.0),
                               vec2(0.0));
    return sum / 9.0;
}

// Uniform in [0, 1) per sample and stream.
float Noise(uint i, uint stream)
{
    uint seed = i * 747796405u + stream * 2891336453u + 12345u;
    seed = (seed ^ (seed >> 16u)) * 2246822519u;
    seed ^= seed >> 13u;
    return float(seed >> 8u) * (1.0 / 16777216.0);
}

_kernel void ReadShadows()
{
    const uint i = gl_GlobalInvocationID.x;
    if (i >= Count)
        return;
    // A little past the map's edges too, where its sampler clamps.
    const vec3 position = vec3(Noise(i, 0u) * 1.1 - 0.05, Noise(i, 1u) * 1.1 - 0.05, float(i % 2u));
    const float reference = Noise(i, 2u);
    OutputValues[i] = vec2(NineTaps(position, reference), FilteredShadow(ShadowMap, position, reference));
}
