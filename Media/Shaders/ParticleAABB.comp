// Bounds of the alive particles of the emitters in EmitterMask.
//
// The count pass sizes the reduction: one group of GroupSize invocations per 8 * GroupSize
// selected particles. Each reduction group writes one partial box into its element of the six
// bounds buffers; the generic reductions fold those into element 0 and the resolve writes the
// result. With no particle selected there are no partials and the bounds are all zeros, as for
// an empty triangle capture: an inverted infinite box would poison any grid placed around it.
#include "DispatchGroups.glsl"

const uint PARTICLES_PER_INVOCATION = 8u;

#if defined(FW_KERNEL_CountParticleBounds) || defined(FW_KERNEL_ReduceParticleBounds)
uniform uint EmitterMask;
uniform uint GroupSize;

layout(std430) readonly buffer AliveListCountBuffer
{
    uint AliveListCount;
};

layout(std430) readonly buffer PerEmitterCountBuffer
{
    uint PerEmitterCounts[];
};

#include "ParticleSelectedCount.glsl"
#endif

#if defined(FW_KERNEL_CountParticleBounds) || defined(FW_KERNEL_ReduceParticleBounds) || defined(FW_KERNEL_ResolveParticleBounds)
layout(std430) buffer BoundsCountBuffer
{
    uint BoundsCount;
};
#endif

#if defined(FW_KERNEL_ReduceParticleBounds) || defined(FW_KERNEL_ResolveParticleBounds)
layout(std430) buffer MinBoundsXBuffer
{
    float MinBoundsX[];
};

layout(std430) buffer MinBoundsYBuffer
{
    float MinBoundsY[];
};

layout(std430) buffer MinBoundsZBuffer
{
    float MinBoundsZ[];
};

layout(std430) buffer MaxBoundsXBuffer
{
    float MaxBoundsX[];
};

layout(std430) buffer MaxBoundsYBuffer
{
    float MaxBoundsY[];
};

layout(std430) buffer MaxBoundsZBuffer
{
    float MaxBoundsZ[];
};
#endif

#ifdef FW_KERNEL_CountParticleBounds
layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommand[];
};

_kernel void CountParticleBounds()
{
    const uint particlesPerGroup = GroupSize * PARTICLES_PER_INVOCATION;
    const uint selected = SelectedCount(AliveListCount);
    const uint groups = selected / particlesPerGroup + uint(selected % particlesPerGroup != 0u);
    BoundsCount = groups;
    const uvec3 command = SplitGroups(groups);
    DispatchCommand[0] = command.x;
    DispatchCommand[1] = command.y;
    DispatchCommand[2] = command.z;
}
#endif

#ifdef FW_KERNEL_ReduceParticleBounds
layout(std430) readonly buffer PositionBuffer
{
    vec4 Positions[];
};

layout(std430) readonly buffer PerEmitterIndexBuffer
{
    uint PerEmitterIndices[];
};

layout(std430) readonly buffer AliveListBuffer
{
    uint AliveList[];
};

shared vec3 s_minimums[128];
shared vec3 s_maximums[128];

#include "ParticleSegments.glsl"

_kernel void ReduceParticleBounds()
{
    const uint group = LinearGroupIndex();
    // Groups past the count belong to a split dispatch's last row; the whole group leaves, so
    // the barriers below are still reached by all or none. An alive count that emission pushed
    // past the capacity must not write past the shared scratch either.
    if (group >= BoundsCount || group >= uint(MinBoundsX.length()))
        return;
    const uint selected = SelectedCount(AliveListCount);
    const uint thread = gl_LocalInvocationIndex;
    vec3 minimum = vec3(uintBitsToFloat(0x7F800000u));
    vec3 maximum = vec3(uintBitsToFloat(0xFF800000u));
    for (uint k = 0u; k < PARTICLES_PER_INVOCATION; ++k)
    {
        const uint rank = (group * PARTICLES_PER_INVOCATION + k) * gl_WorkGroupSize.x + thread;
        if (rank >= selected)
            break;
        const uint place = AliveListPlace(rank);
        if (place >= uint(AliveList.length()))
            continue;
        const uint particle = AliveList[place];
        if (particle >= uint(Positions.length()))
            continue;
        const vec3 position = Positions[particle].xyz;
        minimum = min(minimum, position);
        maximum = max(maximum, position);
    }
    s_minimums[thread] = minimum;
    s_maximums[thread] = maximum;
    barrier();
    for (uint width = gl_WorkGroupSize.x / 2u; width > 0u; width >>= 1u)
    {
        if (thread < width)
        {
            s_minimums[thread] = min(s_minimums[thread], s_minimums[thread + width]);
            s_maximums[thread] = max(s_maximums[thread], s_maximums[thread + width]);
        }
        barrier();
    }
    if (thread == 0u)
    {
        MinBoundsX[group] = s_minimums[0].x;
        MinBoundsY[group] = s_minimums[0].y;
        MinBoundsZ[group] = s_minimums[0].z;
        MaxBoundsX[group] = s_maximums[0].x;
        MaxBoundsY[group] = s_maximums[0].y;
        MaxBoundsZ[group] = s_maximums[0].z;
    }
}
#endif

#ifdef FW_KERNEL_ResolveParticleBounds
layout(std430) writeonly buffer AABBBuffer
{
    vec4 AABB[2];
};

_kernel void ResolveParticleBounds()
{
    if (BoundsCount == 0u)
    {
        AABB[0] = vec4(0.0);
        AABB[1] = vec4(0.0);
        return;
    }
    AABB[0] = vec4(MinBoundsX[0], MinBoundsY[0], MinBoundsZ[0], 0.0);
    AABB[1] = vec4(MaxBoundsX[0], MaxBoundsY[0], MaxBoundsZ[0], 0.0);
}
#endif
