#pragma once

#include "Particles/ParticleBuffers.h"
#include "Particles/Particles.h"

#include "../Compositing/CompositingTestSupport.h"
#include "ParticleTestSupport.h"

#include <glm/packing.hpp>

#include <algorithm>
#include <numeric>
#include <vector>

namespace TestSupport
{
    // Four floats as the particle stages keep them: two half floats a word.
    inline glm::uvec2 PackHalf4(const glm::vec4& value)
    {
        return {glm::packHalf2x16(glm::vec2(value.x, value.y)), glm::packHalf2x16(glm::vec2(value.z, value.w))};
    }

    inline glm::vec4 UnpackHalf4(const glm::uvec2& value)
    {
        return glm::vec4(glm::unpackHalf2x16(value.x), glm::unpackHalf2x16(value.y));
    }

    // Writes the particles of the first slots, whose emitters are given, as compaction leaves them:
    // the alive list in per-emitter segments with their counts and starts, this frame's flags of
    // each emitter (the rest 0) and the particles' emitter indices.
    inline void WriteEmitterSegments(Particles::ParticleBuffers& buffers, const std::vector<uint>& emitters,
                                     const std::vector<uint>& flags)
    {
        const uint maxEmitters = Particles::EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT;
        std::vector<uint> counts(maxEmitters, 0);
        for (const uint emitter : emitters)
            ++counts[emitter];
        std::vector<uint> alive(emitters.size());
        std::iota(alive.begin(), alive.end(), 0u);
        std::stable_sort(alive.begin(), alive.end(), [&](uint a, uint b) { return emitters[a] < emitters[b]; });
        std::vector<uint> starts(counts.size(), 0);
        std::exclusive_scan(counts.begin(), counts.end(), starts.begin(), 0u);
        std::vector<uint> allFlags(maxEmitters, 0);
        std::copy(flags.begin(), flags.end(), allFlags.begin());
        std::vector<uint> slotEmitters(buffers.getMaxParticleCount(), 0);
        std::copy(emitters.begin(), emitters.end(), slotEmitters.begin());

        WriteBuffer(buffers.m_emitterBuffer, slotEmitters);
        WriteBuffer(buffers.m_perEmitterCountBuffer, counts);
        WriteBuffer(buffers.m_perEmitterIndexBuffer, starts);
        WriteBuffer(buffers.m_perEmitterFlagsBuffers[buffers.m_currentBufferIndex], allFlags);
        WriteBuffer(buffers.m_aliveListBuffer, alive);
        WriteBuffer(buffers.m_aliveListCountBuffer, std::vector<uint>{uint(emitters.size())});
    }

    // A particle group on its own Emitter of the fixture's scene, with a 16 x 16 frame.
    class ParticleGroupGpuTest : public CompositingGpuTest
    {
    protected:
        void SetUp() override
        {
            CompositingGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            m_emitter = m_scene->createObject<Emitter>();
            ASSERT_TRUE(m_emitter.isValid());
            m_buffers = m_emitter.resolve()->getParticleBuffers();
            ASSERT_NE(m_buffers, nullptr);
            MakeFrame(16, 16);
        }

        void TearDown() override
        {
            if (m_emitter.isValid())
                m_scene->destroyObject(m_emitter);
            m_particleSystem.clear();
            CompositingGpuTest::TearDown();
        }

        // Buffers for capacity particles with the first emitterCount indices taken, none of them
        // due for a reset.
        void createGroup(uint capacity, uint emitterCount)
        {
            ASSERT_EQ(m_buffers->create(capacity), ERROR_CODE_NONE);
            for (uint i = 0; i < emitterCount; ++i)
                ASSERT_EQ(m_buffers->acquireEmitterIndex(), int(i));
            m_buffers->m_emitterResetFlags = 0;
        }

        Particles::ParticleSystem m_particleSystem;
        ObjectRef<Emitter> m_emitter;
        Particles::ParticleBuffers* m_buffers = nullptr;
    };
}
