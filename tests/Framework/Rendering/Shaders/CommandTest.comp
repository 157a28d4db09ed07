// Counts the groups of a dispatch.
layout(std430) buffer Output
{
    uint OutputValues[];
};

_kernel void CountGroups()
{
    if (gl_LocalInvocationIndex == 0u)
        atomicAdd(OutputValues[0], 1u);
}
