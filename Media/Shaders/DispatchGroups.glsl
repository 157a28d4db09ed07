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
