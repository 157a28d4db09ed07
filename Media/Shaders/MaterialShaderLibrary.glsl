// What material shaders call besides the Surface and Material records: the constant array of
// their merged parameters, the blend modes and noise of generator snippets, texture sampling by
// texture-array location, the surface values of another material, and value noise. The
// including program declares View, the material records (MaterialBuffer, LoadMaterial) and the
// texture arrays (TextureCache, HasMap, SampleMap) first.

// The parameter values of the material's shader; merged snippets read them by slot, integers as
// the bits of their floats.
// A uniform block of at most 4,096 vectors: llvmpipe reads a storage block one invocation at a
// time, a uniform block for all of them at once.
layout(std140) uniform ConstantBuffer
{
    vec4 constantBuffer[4096];
};

#include "GeneratorFunctions.glsl"

float GetLuminance(vec3 color)
{
    return dot(color, vec3(0.2126, 0.7152, 0.0722));
}

// The colour a texture lookup gives when the location names no texture array: the colour a
// component starts from, so that it adds nothing of its own.
const vec4 NO_TEXTURE_COLOR = vec4(0.0, 0.0, 0.0, 1.0);

vec4 Sample(uint textureMap, vec2 uv)
{
    const vec4 texel = SampleMap(textureMap, uv);
    return HasMap(textureMap) ? texel : NO_TEXTURE_COLOR;
}

vec4 SampleGrad(uint textureMap, vec2 uv, vec2 dPdx, vec2 dPdy)
{
    const vec4 texel = textureGrad(MAP_ARRAY(textureMap), vec3(uv, float(textureMap & 0xFFFFu)), dPdx, dPdy);
    return HasMap(textureMap) ? texel : NO_TEXTURE_COLOR;
}

// Another material's surface values from its record and maps, without its own shader; an id
// outside the records gives the default material.
Material GetMaterialNoShade(uint materialId, vec2 texcoords)
{
    const uint recordCount = uint(imageSize(MaterialBuffer)) / 4u;
    return LoadMaterial(materialId < recordCount ? materialId : NO_MATERIAL, texcoords);
}

float smootherstep(float edge0, float edge1, float x)
{
    const float t = clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * t * (t * (t * 6.0 - 15.0) + 10.0);
}

// A value in [0, 1) for each lattice point.
float LatticeHash(vec3 p)
{
    p = fract(p * 0.3183099 + vec3(0.71, 0.113, 0.419));
    p *= 17.0;
    return fract(p.x * p.y * p.z * (p.x + p.y + p.z));
}

// Value noise in [0, 1], smooth between the lattice points.
float ValueNoise3(vec3 p)
{
    const vec3 i = floor(p);
    const vec3 f = fract(p);
    const vec3 u = f * f * (3.0 - 2.0 * f);
    return mix(mix(mix(LatticeHash(i), LatticeHash(i + vec3(1.0, 0.0, 0.0)), u.x),
                   mix(LatticeHash(i + vec3(0.0, 1.0, 0.0)), LatticeHash(i + vec3(1.0, 1.0, 0.0)), u.x), u.y),
               mix(mix(LatticeHash(i + vec3(0.0, 0.0, 1.0)), LatticeHash(i + vec3(1.0, 0.0, 1.0)), u.x),
                   mix(LatticeHash(i + vec3(0.0, 1.0, 1.0)), LatticeHash(i + vec3(1.0, 1.0, 1.0)), u.x), u.y),
               u.z);
}

// Four octaves of value noise, each at twice the frequency and half the weight of the last,
// normalised to [0, 1].
float FBM3(vec3 p)
{
    float sum = 0.0;
    float weight = 0.5;
    float total = 0.0;
    for (int octave = 0; octave < 4; ++octave)
    {
        sum += weight * ValueNoise3(p);
        total += weight;
        p = p * 2.0 + vec3(19.1, 7.3, 13.7);
        weight *= 0.5;
    }
    return sum / total;
}
