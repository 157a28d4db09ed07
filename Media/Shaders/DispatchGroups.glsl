// Dispatches of more than 65535 groups spread them over y (the per-axis limit); kernels that
// work per group or per element read their place in the whole dispatch from here. A dispatch
// split that way may run a few groups past the last one it needs, which must do nothing.

uint LinearGroupIndex()
{
    return gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
}

uint LinearInvocationIndex()
{
    return LinearGroupIndex() * gl_WorkGroupSize.x + gl_LocalInvocationIndex;
}

// The indirect dispatch record of `groups` groups, over y past the per-axis limit.
uvec3 SplitGroups(uint groups)
{
    const uint maxGroupsPerAxis = 65535u;
    return uvec3(min(groups, maxGroupsPerAxis), groups == 0u ? 1u : (groups + maxGroupsPerAxis - 1u) / maxGroupsPerAxis,
                 1u);
}
