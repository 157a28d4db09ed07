// A compute family for the shader pipeline tests: two kernels sharing one output.
#include "ProgramTestCommon.glsl"

layout(std430) buffer Output
{
    uint OutputValues[];
};

layout(std430) buffer Input
{
    uint InputValues[];
};

uniform uint Count;
uniform uint Scale;

_kernel void WriteSquares()
{
    uint i = gl_GlobalInvocationID.x;
    if (i < Count)
        OutputValues[i] = Square(i) * Scale;
}

_kernel void WriteOffsets()
{
    uint i = gl_GlobalInvocationID.x;
    if (i < Count)
        OutputValues[i] = i + OFFSET_BASE;
}

_kernel void Copy()
{
    uint i = gl_GlobalInvocationID.x;
    if (i < Count)
        OutputValues[i] = InputValues[i];
}
