// One pass of a least-significant-digit radix sort over 4-bit digits. A block is the keys of
// one group: 32 consecutive keys per thread. The histogram holds, digit by digit, the count of
// every block, so that its exclusive scan gives each (digit, block) pair its first output
// position.
#include "DispatchGroups.glsl"

const uint KEYS_PER_THREAD = 32u;
const uint DIGIT_COUNT = 16u;

uniform uint GroupSize;
uniform uint Bitshift;
uniform uint Count;

#ifdef HAS_COUNT
layout(std430) readonly buffer CountBuffer
{
    uint CountValues[];
};
#endif

// The keys to sort; never more than the host sized its buffers for.
uint KeyCount()
{
#ifdef HAS_COUNT
    return min(CountValues[0], Count);
#else
    return Count;
#endif
}

uint Digit(uint key)
{
    return (key >> Bitshift) & (DIGIT_COUNT - 1u);
}

#if defined(FW_KERNEL_BitHistogram) || defined(FW_KERNEL_ScatterKeys)
layout(std430) readonly buffer KeyBuffer
{
    uint Keys[];
};

layout(std430) buffer HistogramBuffer
{
    uint Histogram[];
};

uint BlockKeyCount()
{
    return gl_WorkGroupSize.x * KEYS_PER_THREAD;
}

// The blocks of the counted keys: the histogram's stride between digits.
uint BlockCount()
{
    return (KeyCount() + BlockKeyCount() - 1u) / BlockKeyCount();
}
#endif

#ifdef FW_KERNEL_BitHistogram
shared uint s_digitCounts[DIGIT_COUNT];

_kernel void BitHistogram()
{
    const uint blockCount = BlockCount();
    const uint block = LinearGroupIndex();
    if (block >= blockCount)
        return;
    const uint thread = gl_LocalInvocationIndex;
    if (thread < DIGIT_COUNT)
        s_digitCounts[thread] = 0u;
    barrier();

    uint counts[DIGIT_COUNT];
    for (uint digit = 0u; digit < DIGIT_COUNT; ++digit)
        counts[digit] = 0u;
    const uint first = block * BlockKeyCount() + thread * KEYS_PER_THREAD;
    const uint end = min(first + KEYS_PER_THREAD, KeyCount());
    for (uint i = first; i < end; ++i)
        ++counts[Digit(Keys[i])];
    for (uint digit = 0u; digit < DIGIT_COUNT; ++digit)
        if (counts[digit] != 0u)
            atomicAdd(s_digitCounts[digit], counts[digit]);
    barrier();
    if (thread < DIGIT_COUNT)
        Histogram[thread * blockCount + block] = s_digitCounts[thread];
}
#endif

#ifdef FW_KERNEL_ScatterKeys
layout(std430) writeonly buffer RWKeyBuffer
{
    uint RWKeys[];
};

#ifdef WRITE_VALUES
layout(std430) readonly buffer ValueBuffer
{
    uint Values[];
};

layout(std430) writeonly buffer RWValueBuffer
{
    uint RWValues[];
};
#endif

// Per digit, the first output position of each thread's keys of that digit.
shared uint s_threadPositions[DIGIT_COUNT * gl_WorkGroupSize.x];

_kernel void ScatterKeys()
{
    const uint blockCount = BlockCount();
    const uint block = LinearGroupIndex();
    if (block >= blockCount)
        return;
    const uint thread = gl_LocalInvocationIndex;
    const uint first = block * BlockKeyCount() + thread * KEYS_PER_THREAD;
    const uint end = min(first + KEYS_PER_THREAD, KeyCount());

    uint positions[DIGIT_COUNT];
    for (uint digit = 0u; digit < DIGIT_COUNT; ++digit)
        positions[digit] = 0u;
    for (uint i = first; i < end; ++i)
        ++positions[Digit(Keys[i])];
    for (uint digit = 0u; digit < DIGIT_COUNT; ++digit)
        s_threadPositions[digit * gl_WorkGroupSize.x + thread] = positions[digit];
    barrier();

    // Threads hold consecutive keys, so ranking them in thread order keeps equal digits in
    // input order.
    if (thread < DIGIT_COUNT)
    {
        uint position = Histogram[thread * blockCount + block];
        for (uint other = 0u; other < gl_WorkGroupSize.x; ++other)
        {
            const uint count = s_threadPositions[thread * gl_WorkGroupSize.x + other];
            s_threadPositions[thread * gl_WorkGroupSize.x + other] = position;
            position += count;
        }
    }
    barrier();

    for (uint digit = 0u; digit < DIGIT_COUNT; ++digit)
        positions[digit] = s_threadPositions[digit * gl_WorkGroupSize.x + thread];
    for (uint i = first; i < end; ++i)
    {
        const uint key = Keys[i];
        const uint position = positions[Digit(key)]++;
        RWKeys[position] = key;
#ifdef WRITE_VALUES
        RWValues[position] = Values[i];
#endif
    }
}
#endif

#ifdef FW_KERNEL_WriteValues
layout(std430) writeonly buffer RWValueBuffer
{
    uint RWValues[];
};

_kernel void WriteValues()
{
    const uint i = LinearInvocationIndex();
    if (i < Count)
        RWValues[i] = i;
}
#endif

#ifdef FW_KERNEL_WriteNumGroups
layout(std430) writeonly buffer IndirectArgsBuffer
{
    uint IndirectArgs[];
};

_kernel void WriteNumGroups()
{
    const uint blockKeyCount = GroupSize * KEYS_PER_THREAD;
    const uint groups = (KeyCount() + blockKeyCount - 1u) / blockKeyCount;
    // At most 65535 groups per axis; the rest go over y.
    IndirectArgs[0] = min(groups, 65535u);
    IndirectArgs[1] = max((groups + 65534u) / 65535u, 1u);
    IndirectArgs[2] = 1u;
}
#endif
