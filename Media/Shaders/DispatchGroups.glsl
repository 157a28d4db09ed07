// Dispatches of more than 65535 groups spread them over y (the per-axis limit); kernels that
// work per group or per element read their place in the whole dispatch from here. A dispatch
// split that way may run a few groups past the last one it needs, which must do nothing.

uint LinearGroupIndex()
{
    return gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
}

// The number of runs that InterleavedGroupIndex deals a dispatch's groups into.
const uint INTERLEAVED_RUNS = 64u;

// The work item of this group in a dispatch of `count` groups taken in interleaved order: the
// items are cut into INTERLEAVED_RUNS runs, and consecutive groups take the next item of each run
// in turn. llvmpipe hands each of its threads one stretch of consecutive groups; where the cost of
// the items follows their order (rays sorted by where they go), a stretch of items would load one
// thread with the dearest of them, while a stretch of groups takes an even share of every run.
// Groups past `count` keep their own index.
uint InterleavedGroupIndex(uint count)
{
    const uint group = LinearGroupIndex();
    if (group >= count)
        return group;
    const uint run = group % INTERLEAVED_RUNS;
    const uint shortRun = count / INTERLEAVED_RUNS;
    const uint longRuns = count % INTERLEAVED_RUNS;
    return run * shortRun + min(run, longRuns) + group / INTERLEAVED_RUNS;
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
