// Samples a procedural's distance function at the cell centres of a grid into a 3D texture of
// half floats. The function ("float main(in vec3 p)", spliced in as SDFShader) reads its
// parameters from the constant array and its buffers and volumes from the two caches.
#include "SDFLibrary.glsl"

// The parameter values of the function; integers as the bits of their floats.
// A uniform block of at most 4,096 vectors: llvmpipe reads a storage block one invocation at a
// time, a uniform block for all of them at once.
layout(std140) uniform ConstantBuffer
{
    vec4 constantBuffer[4096];
};

// The procedural's buffers and volumes; together they take all 32 sampler units of the stage.
uniform samplerBuffer BufferCache[16];
uniform sampler3D VolumeCache[16];

layout(r16f) uniform writeonly image3D RWSDFBuffer;

uniform shader SDFShader;

// The centre of the first cell, the grid's extent and 1 / resolution per axis.
uniform vec3 GridBias;
uniform vec3 GridScale;
uniform vec3 GridResolutionInverse;

_kernel void EvaluateSDFShader()
{
    const ivec3 cell = ivec3(gl_GlobalInvocationID);
    // A function may move its point (inout): it gets a copy.
    vec3 p = GridBias + vec3(cell) * GridScale * GridResolutionInverse;
    // Evaluated outside any branch, cells past the grid too: llvmpipe reads a constant once for
    // all invocations only where none of them can have left, and otherwise once for each.
    const float distance = SDFShader(p);
    if (all(lessThan(cell, imageSize(RWSDFBuffer))))
        imageStore(RWSDFBuffer, cell, vec4(distance));
}
