#pragma once

#include "Rendering/Buffer.h"
#include "Rendering/Program.h"
#include "Rendering/Rendering.h"
#include "TypeRecord.h"

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

namespace Particles
{
    // The 32 emitter indices of one particle group as a free list: a free entry holds the next
    // free index (-1 ends the chain), a taken one TAKEN. Indices come back last-released first.
    class EmitterIndexDispenser
    {
    public:
        static constexpr uint MAX_EMITTER_INDEX_COUNT = 32;
        static constexpr int TAKEN = -2;

        EmitterIndexDispenser() { reset(); }

        // Frees every index.
        void reset();
        // The next free index, or -1 (logged) when all 32 are taken.
        int acquire();
        // Gives an index back; an index above 31 or one that is not taken changes nothing.
        void release(uint index);
        // Bit i set for each taken index i.
        uint getTakenMask() const;

        int m_entries[MAX_EMITTER_INDEX_COUNT];
        int m_head;
    };

    // Sizes a one-dimensional dispatch of any count in slices of at most 0xffff groups. The kernel
    // must already be bound; each slice sets the program's "DispatchIndex" to its first item, and
    // the kernel adds it to its linear invocation index and tests the sum against its own count.
    class ParticleDispatcher
    {
    public:
        static constexpr uint MAX_GROUPS_PER_DISPATCH = 0xffff;

        ParticleDispatcher(Rendering::Program& program, uint dispatchIndexParameter)
            : m_program(program), m_dispatchIndexParameter(dispatchIndexParameter)
        {
        }

        ErrorCode dispatch(uint count, uint groupSize);

    private:
        Rendering::Program& m_program;
        uint m_dispatchIndexParameter;
    };

    // The whole GPU state of one particle group: attributes, alive and dead lists, per-emitter
    // counters and flags, and the read-back ring of the alive count. The scene keeps 2048 of
    // them and lends one to each Emitter object.
    class ParticleBuffers
    {
    public:
        // Minimum and maximum corner of the bounds, as two vec4 elements.
        static constexpr uint AABB_ELEMENT_COUNT = 2;

        ParticleBuffers();
        ~ParticleBuffers();
        ParticleBuffers(const ParticleBuffers&) = delete;
        ParticleBuffers& operator=(const ParticleBuffers&) = delete;

        // Buffers for max(maxParticleCount, 1) particles, then a reset. A capacity whose largest
        // buffer GL cannot bind as one storage block is refused before anything is created.
        ErrorCode create(uint maxParticleCount);
        ErrorCode destroy();
        // Every particle dead, the per-emitter state cleared; the emitter indices stay taken.
        ErrorCode resetBuffers();
        // Ages and kills, then compacts the survivors into per-emitter segments of the alive list.
        ErrorCode compactBuffers(float elapsedTime);
        // Writes, on the GPU, the first command of the range so that an indirect dispatch of a
        // kernel of local size (groupSize, 1, 1) covers the alive particles of the masked emitters.
        ErrorCode writeDispatchArgs(Rendering::BufferRange dispatchCommandBuffer, uint groupSize,
                                    uint emitterMask = 0xffffffff);

        // The bounds of the alive particles of the masked emitters (minimum corner, then maximum
        // corner; all zeros when none is alive), computed on the GPU at most once per mask until
        // the next compaction or reset. A failure is logged once per process and leaves the
        // buffer as it was; the next request retries.
        Rendering::StorageBuffer<glm::vec4>& getAABB(uint emitterMask);
        // Refuses, with its report, a group whose buffers were never made (or were refused): the
        // kernels would read unbound storage.
        ErrorCode checkCreated() const;
        // Recomputes the bounds into m_aabbBuffer, cache or not.
        ErrorCode computeAABB(uint emitterMask);

        // An emitter index for a new emitter: its leftover particles die at the next compaction.
        int acquireEmitterIndex();
        void releaseEmitterIndex(uint index) { m_emitterIndexDispenser.release(index); }
        // The taken emitter indices.
        uint getEmitterMask() const { return m_emitterIndexDispenser.getTakenMask(); }
        uint getMaxParticleCount() const { return m_positionBuffer.getElementCount(); }

        Rendering::StorageBuffer<uint>& getAliveListBuffer() { return m_aliveListBuffer; }
        Rendering::StorageBuffer<uint>& getAliveListCountBuffer() { return m_aliveListCountBuffer; }

        const TypeRecord* m_typeRecord;
        uint m_currentBufferIndex = 0;
        uint8 m_aabbValid = 0;
        uint8 m_resetRequested = 0;
        uint8 m_sortParticles = 1;
        float m_temporalBlend = 0.9f;
        // Read back five frames late; for display only.
        uint m_aliveParticleCount = 0;
        uint m_aabbEmitterMask = 0;
        uint m_emitterResetFlags = 0;

        Rendering::StorageBuffer<glm::vec4> m_positionBuffer;
        Rendering::StorageBuffer<glm::vec4> m_initialPositionBuffer;
        Rendering::StorageBuffer<glm::vec4> m_velocityBuffers[2];
        Rendering::StorageBuffer<glm::vec4> m_initialVelocityBuffer;
        Rendering::StorageBuffer<float> m_ageBuffer;
        Rendering::StorageBuffer<float> m_lifeBuffer;
        Rendering::StorageBuffer<uint> m_emitterBuffer;
        Rendering::StorageBuffer<glm::vec4> m_aabbBuffer;
        Rendering::StorageBuffer<glm::uvec2> m_colorBuffer;
        Rendering::StorageBuffer<glm::uvec2> m_initialColorBuffer;
        Rendering::StorageBuffer<glm::uvec2> m_velocityAgeCoefficientsBuffer;
        Rendering::StorageBuffer<glm::uvec2> m_lightingBuffers[2];
        Rendering::StorageBuffer<uint> m_perEmitterCountBuffer;
        Rendering::StorageBuffer<uint> m_perEmitterIndexBuffer;
        Rendering::StorageBuffer<uint> m_perEmitterFlagsBuffers[2];
        Rendering::StorageBuffer<uint> m_aliveListBuffer;
        Rendering::StorageBuffer<uint> m_aliveListCountBuffer;
        Rendering::StorageBuffer<uint> m_nextAliveListBuffer;
        Rendering::StorageBuffer<uint> m_nextAliveListCountBuffer;
        Rendering::StorageBuffer<uint> m_sortedAliveListBuffer;
        Rendering::StorageBuffer<uint> m_deadListBuffer;
        Rendering::StorageBuffer<uint> m_deadListCountBuffer;
        Rendering::StorageBuffer<uint> m_asyncReadbackBuffers[Rendering::FRAME_POOL_COUNT];

        // The ring over m_asyncReadbackBuffers.
        Rendering::AsyncReadback<uint> m_asyncReadback;
        EmitterIndexDispenser m_emitterIndexDispenser;
        // The mask of the masked sorted list last built; -1 for none.
        uint m_particleIndexMask = 0xffffffff;
    };

    // Kill, compaction, reset and dispatch sizing of the particle groups.
    class ParticleBuffersProgram : public Rendering::ProgramDeclaration<ParticleBuffersProgram>
    {
    public:
        static constexpr const char* s_name = "ParticleBuffers";

        ParticleBuffersProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetClampParticleBuffersKernel();
        static const Rendering::Kernel& GetUpdateParticleBuffersKernel();
        static const Rendering::Kernel& GetWriteParticleBuffersKernel();
        static const Rendering::Kernel& GetResetParticleBuffersKernel();
        static const Rendering::Kernel& GetCompactParticleBuffersKernel();
        static const Rendering::Kernel& GetSegmentParticleBuffersKernel();

        uint m_ageBuffer;
        uint m_lifeBuffer;
        uint m_emitterBuffer;
        uint m_perEmitterCountBuffer;
        uint m_perEmitterIndexBuffer;
        uint m_perEmitterFlagsBuffer;
        uint m_previousPerEmitterFlagsBuffer;
        uint m_aliveListBuffer;
        uint m_nextAliveListBuffer;
        uint m_aliveListCountBuffer;
        uint m_nextAliveListCountBuffer;
        uint m_deadListBuffer;
        uint m_deadListCountBuffer;
        uint m_asyncReadbackBuffer;
        uint m_dispatchCommandBuffer;
        uint m_maxEmitterIndexCount;
        uint m_emitterResetFlags;
        uint m_maxParticleCount;
        uint m_dispatchIndex;
        uint m_elapsedTime;
        uint m_emitterMask;
        uint m_groupSize;
    };

    extern ParticleBuffersProgram g_particleBuffersProgram;
}

REFLECT_TYPE(Particles::ParticleBuffers, "Particles::ParticleBuffers");
REFLECT_TYPE(Particles::ParticleBuffersProgram, "Particles::ParticleBuffersProgram");
