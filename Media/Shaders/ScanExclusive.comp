// Exclusive prefix sums in blocks of 1024 elements, 8 per thread of a group of 128. Longer
// inputs scan their blocks, scan the block totals and add them back (two or three levels).
#include "DispatchGroups.glsl"

#if defined(FW_KERNEL_DistributePartSums_float)
#define USE_FLOAT
#elif defined(FW_KERNEL_ScanExclusiveSum_float) || defined(FW_KERNEL_ScanExclusiveSumPart_float)
#define USE_FLOAT
#endif

#ifdef USE_FLOAT
#define VALUE float

layout(std430) writeonly buffer DestinationBuffer_float
{
    float DestinationValues[];
};

layout(std430) readonly buffer SourceBuffer_float
{
    float SourceValues[];
};

layout(std430) buffer PartialScanBuffer_float
{
    float PartialValues[];
};
#else
#define VALUE uint

layout(std430) writeonly buffer DestinationBuffer_uint
{
    uint DestinationValues[];
};

layout(std430) readonly buffer SourceBuffer_uint
{
    uint SourceValues[];
};

layout(std430) buffer PartialScanBuffer_uint
{
    uint PartialValues[];
};
#endif

uniform uint Count;

const uint BLOCK_SIZE = 1024u;
const uint VALUES_PER_THREAD = 8u;
const uint DISTRIBUTE_BLOCK_SIZE = 512u;

shared VALUE s_threadTotals[128];

// The sum of the totals of the threads before this one, and the group's total.
VALUE ScanThreadTotals(VALUE total, out VALUE groupTotal)
{
    const uint thread = gl_LocalInvocationIndex;
    s_threadTotals[thread] = total;
    barrier();
    for (uint offset = 1u; offset < gl_WorkGroupSize.x; offset <<= 1u)
    {
        const VALUE before = thread >= offset ? s_threadTotals[thread - offset] : VALUE(0);
        barrier();
        s_threadTotals[thread] += before;
        barrier();
    }
    groupTotal = s_threadTotals[gl_WorkGroupSize.x - 1u];
    return thread > 0u ? s_threadTotals[thread - 1u] : VALUE(0);
}

// Scans the block from blockStart, clipped to Count. Each thread reads its own consecutive
// elements before it writes them, so the source may be the destination.
VALUE ScanBlock(uint blockStart)
{
    const uint first = blockStart + gl_LocalInvocationIndex * VALUES_PER_THREAD;
    VALUE prefixes[VALUES_PER_THREAD];
    VALUE running = VALUE(0);
    for (uint k = 0u; k < VALUES_PER_THREAD; ++k)
    {
        prefixes[k] = running;
        if (first + k < Count)
            running += SourceValues[first + k];
    }
    VALUE blockTotal;
    const VALUE offset = ScanThreadTotals(running, blockTotal);
    for (uint k = 0u; k < VALUES_PER_THREAD; ++k)
        if (first + k < Count)
            DestinationValues[first + k] = offset + prefixes[k];
    return blockTotal;
}

void ScanSingleBlock()
{
    ScanBlock(0u);
}

void ScanBlocksWithTotals()
{
    const uint block = LinearGroupIndex();
    if (block * BLOCK_SIZE >= Count)
        return;
    const VALUE total = ScanBlock(block * BLOCK_SIZE);
    if (gl_LocalInvocationIndex == 0u)
        PartialValues[block] = total;
}

void DistributeBlockTotals()
{
    const uint first = LinearGroupIndex() * DISTRIBUTE_BLOCK_SIZE + gl_LocalInvocationIndex;
    for (uint k = 0u; k < DISTRIBUTE_BLOCK_SIZE / gl_WorkGroupSize.x; ++k)
    {
        const uint i = first + k * gl_WorkGroupSize.x;
        if (i < Count)
            DestinationValues[i] = SourceValues[i] + PartialValues[i / BLOCK_SIZE];
    }
}

_kernel void ScanExclusiveSum_uint()
{
    ScanSingleBlock();
}

_kernel void ScanExclusiveSumPart_uint()
{
    ScanBlocksWithTotals();
}

_kernel void DistributePartSums_uint()
{
    DistributeBlockTotals();
}

_kernel void ScanExclusiveSum_float()
{
    ScanSingleBlock();
}

_kernel void ScanExclusiveSumPart_float()
{
    ScanBlocksWithTotals();
}

_kernel void DistributePartSums_float()
{
    DistributeBlockTotals();
}
