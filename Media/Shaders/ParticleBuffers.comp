// Kill, compaction and reset of a particle group, and the sizing of dispatches over its alive
// particles.
//
// The dead list is a stack of free slots: its first DeadListCount[0] entries are free. Emission
// takes from the top and compaction pushes the killed particles back. After compaction the
// alive list holds the survivors grouped by emitter index: emitter e's particles sit from
// PerEmitterIndex[e] on, PerEmitterCount[e] of them.
#include "DispatchGroups.glsl"

uniform uint MaxEmitterIndexCount;
uniform uint MaxParticleCount;

#if defined(FW_KERNEL_ClampParticleBuffers) || defined(FW_KERNEL_UpdateParticleBuffers) || defined(FW_KERNEL_WriteParticleBuffers)
uniform uint GroupSize;

layout(std430) buffer DispatchCommandBuffer
{
    uint DispatchCommand[];
};

// Enough groups of GroupSize for `count` items, spread over y past the per-axis limit.
void WriteDispatch(uint count)
{
    const uint groups = count / GroupSize + uint(count % GroupSize != 0u);
    const uvec3 command = SplitGroups(groups);
    DispatchCommand[0] = command.x;
    DispatchCommand[1] = command.y;
    DispatchCommand[2] = command.z;
}
#endif

layout(std430) buffer AliveListCountBuffer
{
    uint AliveListCount;
};

layout(std430) buffer PerEmitterCountBuffer
{
    uint PerEmitterCounts[];
};

#if defined(FW_KERNEL_ClampParticleBuffers) || defined(FW_KERNEL_CompactParticleBuffers) || defined(FW_KERNEL_UpdateParticleBuffers)
layout(std430) buffer NextAliveListCountBuffer
{
    uint NextAliveListCount;
};
#endif

#if defined(FW_KERNEL_ClampParticleBuffers) || defined(FW_KERNEL_ResetParticleBuffers)
layout(std430) buffer PerEmitterFlagsBuffer
{
    uint PerEmitterFlags[];
};
#endif

#if defined(FW_KERNEL_CompactParticleBuffers) || defined(FW_KERNEL_ResetParticleBuffers)
layout(std430) buffer AgeBuffer
{
    float Ages[];
};

layout(std430) buffer DeadListBuffer
{
    uint DeadList[];
};

layout(std430) buffer DeadListCountBuffer
{
    uint DeadListCount[];
};
#endif

#if defined(FW_KERNEL_CompactParticleBuffers) || defined(FW_KERNEL_SegmentParticleBuffers)
layout(std430) buffer EmitterBuffer
{
    uint Emitters[];
};

layout(std430) buffer AliveListBuffer
{
    uint AliveList[];
};

layout(std430) buffer NextAliveListBuffer
{
    uint NextAliveList[];
};
#endif

#ifdef FW_KERNEL_ClampParticleBuffers
// One invocation per emitter index: the new frame starts with no survivors counted and no flags.
_kernel void ClampParticleBuffers()
{
    const uint index = gl_GlobalInvocationID.x;
    if (index < MaxEmitterIndexCount)
    {
        PerEmitterCounts[index] = 0u;
        PerEmitterFlags[index] = 0u;
    }
    if (index == 0u)
    {
        WriteDispatch(min(AliveListCount, MaxParticleCount));
        NextAliveListCount = 0u;
    }
}
#endif

#ifdef FW_KERNEL_CompactParticleBuffers
layout(std430) buffer LifeBuffer
{
    float Lives[];
};

uniform uint EmitterResetFlags;
uniform float ElapsedTime;

// One invocation per alive particle: it ages, then either dies or survives into the next list.
_kernel void CompactParticleBuffers()
{
    const uint index = LinearInvocationIndex();
    if (index >= min(AliveListCount, MaxParticleCount))
        return;
    const uint particle = AliveList[index];
    if (particle >= MaxParticleCount)
        return;
    const uint emitter = Emitters[particle];
    const float age = Ages[particle] + ElapsedTime;
    Ages[particle] = age;
    // An emitter that is gone, or whose index went to a new emitter, takes its particles along.
    const bool orphaned = emitter >= MaxEmitterIndexCount || ((EmitterResetFlags >> emitter) & 1u) != 0u;
    if (orphaned || age >= Lives[particle])
    {
        const uint slot = atomicAdd(DeadListCount[0], 1u);
        if (slot < MaxParticleCount)
            DeadList[slot] = particle;
        return;
    }
    NextAliveList[atomicAdd(NextAliveListCount, 1u)] = particle;
    atomicAdd(PerEmitterCounts[emitter], 1u);
}
#endif

#ifdef FW_KERNEL_UpdateParticleBuffers
layout(std430) buffer AsyncReadbackBuffer
{
    uint AsyncReadback;
};

// One invocation per emitter index. The segment pass counts each emitter's survivors again as
// it places them, so the counts start over from zero here.
_kernel void UpdateParticleBuffers()
{
    const uint index = gl_GlobalInvocationID.x;
    if (index < MaxEmitterIndexCount)
        PerEmitterCounts[index] = 0u;
    if (index == 0u)
    {
        const uint survivors = NextAliveListCount;
        AliveListCount = survivors;
        AsyncReadback = survivors;
        WriteDispatch(survivors);
    }
}
#endif

#ifdef FW_KERNEL_SegmentParticleBuffers
layout(std430) buffer PerEmitterIndexBuffer
{
    uint PerEmitterIndices[];
};

// One invocation per survivor: it takes the next place of its emitter's segment.
_kernel void SegmentParticleBuffers()
{
    const uint index = LinearInvocationIndex();
    if (index >= AliveListCount)
        return;
    const uint particle = NextAliveList[index];
    const uint emitter = Emitters[particle];
    AliveList[PerEmitterIndices[emitter] + atomicAdd(PerEmitterCounts[emitter], 1u)] = particle;
}
#endif

#ifdef FW_KERNEL_ResetParticleBuffers
layout(std430) buffer PreviousPerEmitterFlagsBuffer
{
    uint PreviousPerEmitterFlags[];
};

uniform uint DispatchIndex;

// One invocation per particle slot and per emitter index, whichever are more.
_kernel void ResetParticleBuffers()
{
    const uint index = DispatchIndex + LinearInvocationIndex();
    if (index < MaxParticleCount)
    {
        // A free slot reads as infinitely old to any kernel that meets it.
        Ages[index] = uintBitsToFloat(0x7F800000u);
        // Emission pops from the top: the lowest slots are handed out first.
        DeadList[index] = MaxParticleCount - 1u - index;
    }
    if (index < MaxEmitterIndexCount)
    {
        PerEmitterCounts[index] = 0u;
        PerEmitterFlags[index] = 0u;
        PreviousPerEmitterFlags[index] = 0u;
    }
    if (index == 0u)
    {
        AliveListCount = 0u;
        DeadListCount[0] = MaxParticleCount;
    }
}
#endif

#ifdef FW_KERNEL_WriteParticleBuffers
uniform uint EmitterMask;

// The alive particles of the masked emitters; all of them for the mask of every emitter.
_kernel void WriteParticleBuffers()
{
    uint selected = AliveListCount;
    if (EmitterMask != 0xFFFFFFFFu)
    {
        selected = 0u;
        for (uint i = 0u; i < 32u; ++i)
            if (((EmitterMask >> i) & 1u) != 0u)
                selected += PerEmitterCounts[i];
    }
    WriteDispatch(selected);
}
#endif
