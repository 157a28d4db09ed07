// The metaball list of a procedural component: CountMetaballs appends the position of every
// alive particle of a source whose emitter slot is in EmitterMask, once per source;
// ResolveMetaballs then stores the number appended, as integer bits, in the w of element 0,
// where the distance snippet reads it.

#include "DispatchGroups.glsl"

// Metaball centres in x, y, z.
layout(std430) buffer ParticleBuffer
{
    vec4 Particles[];
};

// Element 0: the centres appended so far.
layout(std430) buffer ParticleCountBuffer
{
    uint ParticleCount[];
};

#ifdef FW_KERNEL_CountMetaballs
// The emitter slot (0 to 31) of each particle.
layout(std430) readonly buffer EmitterBuffer
{
    uint Emitters[];
};

layout(std430) readonly buffer PositionBuffer
{
    vec4 Positions[];
};

// The indices of the alive particles.
layout(std430) readonly buffer AliveListBuffer
{
    uint AliveList[];
};

layout(std430) readonly buffer AliveListCountBuffer
{
    uint AliveListCount[];
};

uniform uint EmitterMask;

_kernel void CountMetaballs()
{
    const uint position = LinearInvocationIndex();
    if (position >= AliveListCount[0])
        return;
    const uint particle = AliveList[position];
    if ((EmitterMask & (1u << (Emitters[particle] & 31u))) == 0u)
        return;
    const uint slot = atomicAdd(ParticleCount[0], 1u);
    // The list holds the summed capacity of the sources; a count past it has no place.
    if (slot < uint(Particles.length()))
        Particles[slot].xyz = Positions[particle].xyz;
}
#endif

#ifdef FW_KERNEL_ResolveMetaballs
_kernel void ResolveMetaballs()
{
    const uint count = min(ParticleCount[0], uint(Particles.length()));
    Particles[0].w = intBitsToFloat(int(count));
}
#endif
