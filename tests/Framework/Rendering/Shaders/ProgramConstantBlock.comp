// Reads two vectors of a constant array bound as a uniform block, as the generated shaders do.
layout(std430) buffer Output
{
    uint OutputValues[];
};

layout(std140) uniform ConstantBuffer
{
    vec4 constantBuffer[4096];
};

uniform uint Slot;

_kernel void ReadConstants()
{
    // A slot that differs between invocations, as a material's per-pixel reads can.
    const uint slot = Slot + gl_LocalInvocationIndex;
    OutputValues[4u * gl_LocalInvocationIndex] = floatBitsToUint(constantBuffer[slot].x);
    OutputValues[4u * gl_LocalInvocationIndex + 1u] = floatBitsToUint(constantBuffer[slot].y);
    OutputValues[4u * gl_LocalInvocationIndex + 2u] = floatBitsToUint(constantBuffer[slot].z);
    OutputValues[4u * gl_LocalInvocationIndex + 3u] = floatBitsToUint(constantBuffer[slot].w);
}
