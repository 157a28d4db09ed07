// One pass of a least-significant-digit radix sort over 8-bit digits: four passes sort 32-bit
// keys. A block is the keys of one group, KEYS_PER_THREAD consecutive keys per thread. The
// histogram holds, digit by digit, the count of every block, so that its exclusive scan gives
// each (digit, block) pair its first output position.
//
// Every thread counts its own keys into its own column of counters, so counting needs no
// atomics, and ranking the columns in thread order keeps equal digits in input order (stable).
// The histogram kernel keeps the columns after the histogram for the scatter kernel, which so
// reads each key once. Keys and values are read through the buffers' own views as images, which
// the software rasterizer loads for a whole vector of invocations at once, where it reads a
// storage block one invocation at a time. Images rather than texture views: llvmpipe builds a
// kernel again for the sampler state a buffer texture's slot keeps from earlier passes and for
// the range of the view, and so would build this one several times over.
#include "DispatchGroups.glsl"
#include "RecordImages.glsl"

const uint KEYS_PER_THREAD = 1024u;
const uint DIGIT_COUNT = 256u;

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
// The views cover whole buffers: the ranges start at their element offsets.
layout(r32f) readonly uniform imageBuffer KeyBuffer;
uniform uint KeyStart;

uint LoadKey(uint i)
{
    return LoadWord(KeyBuffer, KeyStart + i);
}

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

// The columns follow the histogram of every block the buffers can hold, which the host scans.
uint ColumnIndex(uint block, uint digit, uint thread)
{
    const uint capacityBlocks = (Count + BlockKeyCount() - 1u) / BlockKeyCount();
    return DIGIT_COUNT * capacityBlocks + (block * DIGIT_COUNT + digit) * gl_WorkGroupSize.x + thread;
}

// Per digit, one counter per thread.
shared uint s_counts[DIGIT_COUNT * gl_WorkGroupSize.x];

uint CounterIndex(uint digit, uint thread)
{
    return digit * gl_WorkGroupSize.x + thread;
}
#endif

#ifdef FW_KERNEL_BitHistogram
_kernel void BitHistogram()
{
    const uint blockCount = BlockCount();
    const uint block = LinearGroupIndex();
    if (block >= blockCount)
        return;
    const uint thread = gl_LocalInvocationIndex;
    const uint first = block * BlockKeyCount() + thread * KEYS_PER_THREAD;
    const uint end = min(first + KEYS_PER_THREAD, KeyCount());
    for (uint digit = 0u; digit < DIGIT_COUNT; ++digit)
        s_counts[CounterIndex(digit, thread)] = 0u;
    for (uint i = first; i < end; ++i)
        atomicAdd(s_counts[CounterIndex(Digit(LoadKey(i)), thread)], 1u);
    barrier();

    for (uint digit = thread; digit < DIGIT_COUNT; digit += gl_WorkGroupSize.x)
    {
        uint count = 0u;
        for (uint other = 0u; other < gl_WorkGroupSize.x; ++other)
        {
            const uint column = s_counts[CounterIndex(digit, other)];
            Histogram[ColumnIndex(block, digit, other)] = column;
            count += column;
        }
        Histogram[digit * blockCount + block] = count;
    }
}
#endif

#ifdef FW_KERNEL_ScatterKeys
layout(std430) writeonly buffer RWKeyBuffer
{
    uint RWKeys[];
};

#ifdef WRITE_VALUES
layout(r32f) readonly uniform imageBuffer ValueBuffer;
uniform uint ValueStart;

layout(std430) writeonly buffer RWValueBuffer
{
    uint RWValues[];
};
#endif

_kernel void ScatterKeys()
{
    const uint blockCount = BlockCount();
    const uint block = LinearGroupIndex();
    if (block >= blockCount)
        return;
    const uint thread = gl_LocalInvocationIndex;

    // Each thread's first output position of every digit, from the scanned histogram and the
    // columns of the threads before it.
    for (uint digit = thread; digit < DIGIT_COUNT; digit += gl_WorkGroupSize.x)
    {
        uint position = Histogram[digit * blockCount + block];
        for (uint other = 0u; other < gl_WorkGroupSize.x; ++other)
        {
            s_counts[CounterIndex(digit, other)] = position;
            position += Histogram[ColumnIndex(block, digit, other)];
        }
    }
    barrier();

    const uint first = block * BlockKeyCount() + thread * KEYS_PER_THREAD;
    const uint end = min(first + KEYS_PER_THREAD, KeyCount());
    for (uint i = first; i < end; ++i)
    {
        const uint key = LoadKey(i);
        const uint position = atomicAdd(s_counts[CounterIndex(Digit(key), thread)], 1u);
        RWKeys[position] = key;
#ifdef WRITE_VALUES
        RWValues[position] = LoadWord(ValueBuffer, ValueStart + i);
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
