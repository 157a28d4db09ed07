// Per-frame passes of the particle system over a group's alive particles: the per-emitter flag
// marks, advection with the sort keys, the masked sub-list of the sorted list and the temporal
// reprojection of lighting.
//
// Velocities: a particle whose emitter has flag 1 this frame moves with the velocity an affector
// wrote into the current velocity buffer; otherwise with its initial velocity scaled by the
// emitter's velocity-age curve, a cubic Bernstein curve over the normalised age whose four
// control values sit in the coefficients buffer as two pairs of halves.
//
// Sort keys: the sort runs ascending, so the key is the complement of the squared distance to
// the eye; the farthest particle comes first (back to front).
#include "DispatchGroups.glsl"
#include "ParticleAttributes.glsl"

#if defined(FW_KERNEL_UpdateParticles) || defined(FW_KERNEL_AdvectParticles)
layout(std430) buffer PerEmitterFlagsBuffer
{
    uint PerEmitterFlagBits[];
};
#endif

#if defined(FW_KERNEL_UpdateParticles) || defined(FW_KERNEL_CountParticles) || defined(FW_KERNEL_ScatterParticles) || defined(FW_KERNEL_ReprojectParticles)
uniform uint EmitterMask;
#endif

#if defined(FW_KERNEL_AdvectParticles) || defined(FW_KERNEL_CountParticles) || defined(FW_KERNEL_ScatterParticles) || defined(FW_KERNEL_ReprojectParticles)
layout(std430) readonly buffer EmitterBuffer
{
    uint Emitters[];
};

layout(std430) readonly buffer AliveListBuffer
{
    uint AliveList[];
};

layout(std430) readonly buffer AliveListCountBuffer
{
    uint AliveListCount;
};

bool IsMasked(uint mask, uint emitter)
{
    return emitter < 32u && ((mask >> emitter) & 1u) != 0u;
}
#endif

#ifdef FW_KERNEL_UpdateParticles
uniform uint MaxEmitterIndexCount;
uniform uint PerEmitterFlags;

// One invocation per emitter index: the masked emitters get the flags of this call.
_kernel void UpdateParticles()
{
    const uint index = gl_GlobalInvocationID.x;
    if (index < MaxEmitterIndexCount && index < 32u && ((EmitterMask >> index) & 1u) != 0u)
        atomicOr(PerEmitterFlagBits[index], PerEmitterFlags);
}
#endif

#ifdef FW_KERNEL_AdvectParticles
layout(std430) readonly buffer AgeBuffer
{
    float Ages[];
};

layout(std430) readonly buffer LifeBuffer
{
    float Lives[];
};

layout(std430) buffer PositionBuffer
{
    vec4 Positions[];
};

layout(std430) readonly buffer VelocityBuffer
{
    vec4 Velocities[];
};

layout(std430) readonly buffer InitialVelocityBuffer
{
    vec4 InitialVelocities[];
};

layout(std430) readonly buffer VelocityAgeCoefficientsBuffer
{
    uvec2 VelocityAgeCoefficients[];
};

#ifdef SORT_PARTICLES
layout(std430) writeonly buffer NextAliveListBuffer
{
    uint SortKeys[];
};

uniform vec3 Eye;
#endif

uniform float ElapsedTime;

float Bernstein(vec4 c, float t)
{
    const float s = 1.0 - t;
    return s * s * s * c.x + 3.0 * s * s * t * c.y + 3.0 * s * t * t * c.z + t * t * t * c.w;
}

// One invocation per alive particle.
_kernel void AdvectParticles()
{
    const uint index = LinearInvocationIndex();
    if (index >= AliveListCount)
        return;
    const uint particle = AliveList[index];
    const uint emitter = Emitters[particle];
    vec3 velocity;
    if (emitter < 32u && (PerEmitterFlagBits[emitter] & 1u) != 0u)
    {
        velocity = Velocities[particle].xyz;
    }
    else
    {
        const float life = Lives[particle];
        const float t = life > 0.0 ? clamp(Ages[particle] / life, 0.0, 1.0) : 1.0;
        const vec4 coefficients = UnpackParticleVec4(VelocityAgeCoefficients[particle]);
        velocity = InitialVelocities[particle].xyz * Bernstein(coefficients, t);
    }
    const vec3 position = Positions[particle].xyz + velocity * ElapsedTime;
    Positions[particle].xyz = position;
#ifdef SORT_PARTICLES
    const vec3 offset = position - Eye;
    SortKeys[index] = 0xFFFFFFFFu - floatBitsToUint(dot(offset, offset));
#endif
}
#endif

#if defined(FW_KERNEL_CountParticles) || defined(FW_KERNEL_ScatterParticles)
// One count per block of 256 positions of the sorted list.
layout(std430) buffer ParticleIndexBuffer
{
    uint ParticleIndices[];
};

const uint BLOCK_SIZE = 256u;

// Whether sorted position `place` holds a particle of a masked emitter.
bool IsSelected(uint place)
{
    return place < AliveListCount && IsMasked(EmitterMask, Emitters[AliveList[place]]);
}
#endif

#ifdef FW_KERNEL_CountParticles
shared uint s_selectedCount;

// One group per block: how many of its positions hold a masked particle.
_kernel void CountParticles()
{
    if (gl_LocalInvocationIndex == 0u)
        s_selectedCount = 0u;
    barrier();
    // A dispatch split over y may run groups past the last block.
    const uint block = LinearGroupIndex();
    const bool inRange = block < uint(ParticleIndices.length());
    if (inRange && IsSelected(block * BLOCK_SIZE + gl_LocalInvocationIndex))
        atomicAdd(s_selectedCount, 1u);
    barrier();
    if (inRange && gl_LocalInvocationIndex == 0u)
        ParticleIndices[block] = s_selectedCount;
}
#endif

#ifdef FW_KERNEL_ScatterParticles
layout(std430) writeonly buffer NextAliveListBuffer
{
    uint NextAliveList[];
};

shared uint s_ranks[2][BLOCK_SIZE];

// One group per block: each masked particle goes to its block's offset plus the number of masked
// particles before it in the block, which keeps the sorted order.
_kernel void ScatterParticles()
{
    const uint block = LinearGroupIndex();
    const uint local = gl_LocalInvocationIndex;
    const uint place = block * BLOCK_SIZE + local;
    // A dispatch split over y may run groups past the last block; they take part in the
    // barriers only.
    const bool selected = block < uint(ParticleIndices.length()) && IsSelected(place);
    // Inclusive scan of the selection over the block, doubling the stride each step.
    uint source = 0u;
    s_ranks[0][local] = selected ? 1u : 0u;
    barrier();
    for (uint stride = 1u; stride < BLOCK_SIZE; stride <<= 1u)
    {
        uint sum = s_ranks[source][local];
        if (local >= stride)
            sum += s_ranks[source][local - stride];
        s_ranks[1u - source][local] = sum;
        source = 1u - source;
        barrier();
    }
    if (selected)
        NextAliveList[ParticleIndices[block] + s_ranks[source][local] - 1u] = AliveList[place];
}
#endif

#ifdef FW_KERNEL_ReprojectParticles
layout(std430) readonly buffer PerEmitterCountBuffer
{
    uint PerEmitterCounts[];
};

layout(std430) readonly buffer PerEmitterIndexBuffer
{
    uint PerEmitterIndices[];
};

layout(std430) readonly buffer PreviousPerEmitterFlagsBuffer
{
    uint PreviousPerEmitterFlagBits[];
};

layout(std430) buffer LightingBuffer
{
    uvec2 Lighting[];
};

layout(std430) readonly buffer PreviousLightingBuffer
{
    uvec2 PreviousLighting[];
};

uniform float TemporalBlend;

#include "ParticleSegments.glsl"

// One invocation per particle of the masked emitters; only emitters lit in the previous frame
// have a lighting to blend with.
_kernel void ReprojectParticles()
{
    const uint place = AliveListPlace(LinearInvocationIndex());
    if (place >= AliveListCount)
        return;
    const uint particle = AliveList[place];
    const uint emitter = Emitters[particle];
    if (emitter >= 32u || (PreviousPerEmitterFlagBits[emitter] & 4u) == 0u)
        return;
    const vec4 blended = mix(UnpackParticleVec4(Lighting[particle]), UnpackParticleVec4(PreviousLighting[particle]),
                             TemporalBlend);
    Lighting[particle] = PackParticleVec4(blended);
}
#endif
