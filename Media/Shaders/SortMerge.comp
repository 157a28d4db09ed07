// The merge sort's parameters. No operation dispatches this program; it has no kernel.

layout(std430) readonly buffer KeyBuffer
{
    uint Keys[];
};

layout(std430) buffer RWKeyBuffer
{
    uint RWKeys[];
};

layout(std430) readonly buffer CountBuffer
{
    uint CountValues[];
};

layout(std430) readonly buffer SegmentBuffer
{
    uint Segments[];
};

layout(std430) readonly buffer RangeBuffer
{
    uvec2 Ranges[];
};

layout(std430) writeonly buffer RWRangeBuffer
{
    uvec2 RWRanges[];
};

layout(std430) buffer CompressedRanges
{
    uint CompressedRangeValues[];
};

layout(std430) buffer PartitionBuffer
{
    uint Partitions[];
};

layout(std430) buffer CopyListBuffer
{
    uint CopyList[];
};

layout(std430) buffer MergeListBuffer
{
    uint MergeList[];
};

layout(std430) buffer CopyStatusBuffer
{
    uint CopyStatus[];
};

layout(std430) buffer OpCounters
{
    uint OpCounterValues[];
};

layout(std430) writeonly buffer IndirectArgsBuffer
{
    uint IndirectArgs[];
};

uniform uint PartitionCount;
uniform uint RangeCount;
uniform uint GroupSize;
uniform uint Pass;
uniform uint Count;
