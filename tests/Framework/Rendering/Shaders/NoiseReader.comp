// Copies the start of the shared per-pixel noise.
layout(std430) buffer Output
{
    uint OutputValues[];
};

layout(std430) readonly buffer RandomBuffer
{
    uint RandomValues[];
};

_kernel void CopyNoise()
{
    OutputValues[gl_GlobalInvocationID.x] = RandomValues[gl_GlobalInvocationID.x];
}
