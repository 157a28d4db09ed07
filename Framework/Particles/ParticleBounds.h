#pragma once

#include "Rendering/Buffer.h"
#include "Rendering/Program.h"
#include "TypeRecord.h"

namespace Particles
{
    // Bounds of a group's alive particles: a count pass sizes the reduction from the per-emitter
    // segments, each reduction group writes one partial box of 1024 particles, and the resolve
    // turns the reduced partials into the group's AABB buffer.
    class ParticleAABBProgram : public Rendering::ProgramDeclaration<ParticleAABBProgram>
    {
    public:
        static constexpr const char* s_name = "ParticleAABB";
        // Particles that one reduction invocation covers.
        static constexpr uint PARTICLES_PER_INVOCATION = 8;

        ParticleAABBProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetCountParticleBoundsKernel();
        static const Rendering::Kernel& GetReduceParticleBoundsKernel();
        static const Rendering::Kernel& GetResolveParticleBoundsKernel();

        uint m_positionBuffer;
        uint m_emitterBuffer;
        uint m_perEmitterCountBuffer;
        uint m_perEmitterIndexBuffer;
        uint m_aliveListBuffer;
        uint m_aliveListCountBuffer;
        uint m_aabbBuffer;
        uint m_minBoundsXBuffer;
        uint m_minBoundsYBuffer;
        uint m_minBoundsZBuffer;
        uint m_maxBoundsXBuffer;
        uint m_maxBoundsYBuffer;
        uint m_maxBoundsZBuffer;
        uint m_boundsCountBuffer;
        uint m_dispatchCommandBuffer;
        uint m_emitterMask;
        uint m_groupSize;
    };

    extern ParticleAABBProgram g_particleAABBProgram;

    // The scratch of the bounds computation, shared by every group: one partial minimum and
    // maximum per coordinate and reduction group, and the number of partials in use. It grows
    // to the largest group seen and never shrinks.
    class ParticleBounds
    {
    public:
        // Frees the scratch; the particle system's clear calls it. Every buffer is destroyed
        // even when one fails; the result is the code of the last failure.
        static ErrorCode DestroyBuffers();

        static Rendering::StorageBuffer<uint> s_boundsCountBuffer;
        static Rendering::StorageBuffer<float> s_minBoundsXBuffer;
        static Rendering::StorageBuffer<float> s_minBoundsYBuffer;
        static Rendering::StorageBuffer<float> s_minBoundsZBuffer;
        static Rendering::StorageBuffer<float> s_maxBoundsXBuffer;
        static Rendering::StorageBuffer<float> s_maxBoundsYBuffer;
        static Rendering::StorageBuffer<float> s_maxBoundsZBuffer;
    };
}

REFLECT_TYPE(Particles::ParticleAABBProgram, "Particles::ParticleAABBProgram");
