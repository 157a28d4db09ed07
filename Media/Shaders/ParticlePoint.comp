// The size of a point draw, decided on the GPU: the instance count of an indexed indirect draw
// command that the CPU wrote, one instance per alive particle of the emitters in EmitterMask.

uniform uint EmitterMask;

// Index count, instance count, first index, base vertex, base instance; only the count changes.
layout(std430) writeonly buffer DrawCommandBuffer
{
    uint DrawCommand[];
};

layout(std430) readonly buffer AliveListCountBuffer
{
    uint AliveListCount;
};

layout(std430) readonly buffer PerEmitterCountBuffer
{
    uint PerEmitterCounts[];
};

_kernel void CountPoints()
{
    uint count = AliveListCount;
    if (EmitterMask != 0xFFFFFFFFu)
    {
        count = 0u;
        for (uint i = 0u; i < 32u; ++i)
            if (((EmitterMask >> i) & 1u) != 0u)
                count += PerEmitterCounts[i];
    }
    DrawCommand[1] = count;
}
