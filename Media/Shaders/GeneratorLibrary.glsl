// What generator snippets call in the full-screen compositing programs: the constant array of
// their merged parameters, scene textures by texture-array location, the blend modes and noise.

// The parameter values of the merged snippets; they read them by slot, integers as the bits of
// their floats.
// A uniform block of at most 4,096 vectors: llvmpipe reads a storage block one invocation at a
// time, a uniform block for all of them at once.
layout(std140) uniform ConstantBuffer
{
    vec4 constantBuffer[4096];
};

#include "TextureCacheSampling.glsl"
#include "GeneratorFunctions.glsl"
