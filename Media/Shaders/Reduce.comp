// Minimum and maximum reductions: each group of 128 threads reduces a block of 1024 elements
// to one, written at the group's index. Pass 0 reads the caller's elements; passes 1 and 2
// read the one element per group that the pass before wrote.
#include "DispatchGroups.glsl"

#if defined(FW_KERNEL_ReduceMin_float) || defined(FW_KERNEL_ReduceMax_float)
#define VALUE float

layout(std430) writeonly buffer DestinationBuffer_float
{
    float DestinationValues[];
};

layout(std430) readonly buffer SourceBuffer_float
{
    float SourceValues[];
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
#endif

#if defined(FW_KERNEL_ReduceMin_uint)
#define IDENTITY 0xFFFFFFFFu
#define COMBINE(a, b) min(a, b)
#elif defined(FW_KERNEL_ReduceMin_float)
#define IDENTITY uintBitsToFloat(0x7F800000u)
#define COMBINE(a, b) min(a, b)
#elif defined(FW_KERNEL_ReduceMax_float)
#define IDENTITY uintBitsToFloat(0xFF800000u)
#define COMBINE(a, b) max(a, b)
#else
#define IDENTITY 0u
#define COMBINE(a, b) max(a, b)
#endif

#ifdef HAS_COUNT
layout(std430) readonly buffer CountBuffer
{
    uint CountValues[];
};
#endif

uniform uint Count;
uniform uint Pass;

const uint BLOCK_SIZE = 1024u;

shared VALUE s_partials[128];

uint CeilBlocks(uint count)
{
    return (count + BLOCK_SIZE - 1u) / BLOCK_SIZE;
}

void ReduceBlock()
{
    // What this pass reads, as the host sized it from Count: one element per group of the
    // pass before.
    uint passLength = Count;
    for (uint pass = 0u; pass < Pass; ++pass)
        passLength = CeilBlocks(passLength);
    const uint block = LinearGroupIndex();
    if (block >= max(CeilBlocks(passLength), 1u))
        return;

    // Blocks past the counted elements still write the identity, which the next pass reads.
    uint validLength = passLength;
#ifdef HAS_COUNT
    if (Pass == 0u)
        validLength = min(CountValues[0], Count);
#endif

    const uint thread = gl_LocalInvocationIndex;
    VALUE value = IDENTITY;
    for (uint k = 0u; k < BLOCK_SIZE / gl_WorkGroupSize.x; ++k)
    {
        const uint i = block * BLOCK_SIZE + k * gl_WorkGroupSize.x + thread;
        if (i < validLength)
            value = COMBINE(value, SourceValues[i]);
    }
    s_partials[thread] = value;
    barrier();
    for (uint width = gl_WorkGroupSize.x / 2u; width > 0u; width >>= 1u)
    {
        if (thread < width)
            s_partials[thread] = COMBINE(s_partials[thread], s_partials[thread + width]);
        barrier();
    }
    if (thread == 0u)
        DestinationValues[block] = s_partials[0];
}

_kernel void ReduceMax_uint()
{
    ReduceBlock();
}

_kernel void ReduceMax_float()
{
    ReduceBlock();
}

_kernel void ReduceMin_uint()
{
    ReduceBlock();
}

_kernel void ReduceMin_float()
{
    ReduceBlock();
}
