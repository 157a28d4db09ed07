// What generator snippets call in the full-screen compositing programs: the constant array of
// their merged parameters, scene textures by texture-array location, the blend modes and noise.

// The parameter values of the merged snippets; they read them by slot, integers as the bits of
// their floats.
layout(std430) readonly buffer ConstantBuffer
{
    vec4 constantBuffer[];
};

#include "TextureCacheSampling.glsl"
#include "GeneratorFunctions.glsl"
