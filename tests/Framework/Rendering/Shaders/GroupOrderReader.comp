// Writes, for every group of the dispatch, the work item InterleavedGroupIndex gives it.
#include "DispatchGroups.glsl"

uniform uint Count;

layout(std430) writeonly buffer Output
{
    uint Items[];
};

_kernel void ReadGroupOrder()
{
    Items[LinearGroupIndex()] = InterleavedGroupIndex(Count);
}
