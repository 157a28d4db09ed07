#pragma once

#include "Particles/ParticleBounds.h"
#include "Particles/ParticleBuffers.h"
#include "Rendering/Draw.h"
#include "Rendering/Rendering.h"
#include "Scene.h"

#include "../../Rendering/GeometryBufferTestSupport.h"
#include "../ParticleTestSupport.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

// What the tests of the sparse tiled structures built around a particle group (the grid and the
// volume) share: a group in the state a frame's compaction leaves, and counters faked into the
// read-back ring.
namespace TestSupport
{
    struct TiledParticle
    {
        glm::vec3 position;
        uint emitter;
    };

    // A group of `capacity` slots (at least the particles) holding the particles alive in a
    // shuffled alive list, sorted into per-emitter segments by a compaction as a frame would.
    inline std::unique_ptr<Particles::ParticleBuffers> MakeCompactedGroup(const std::vector<TiledParticle>& particles,
                                                                          uint capacity = 0)
    {
        auto buffers = std::make_unique<Particles::ParticleBuffers>();
        const uint count = uint(particles.size());
        capacity = std::max(capacity, count);
        EXPECT_EQ(buffers->create(capacity), ERROR_CODE_NONE);
        // The compaction kills the particles of emitter indices that nobody holds.
        uint emitterCount = 1;
        for (const TiledParticle& particle : particles)
            emitterCount = std::max(emitterCount, particle.emitter + 1);
        for (uint i = 0; i < emitterCount; ++i)
            EXPECT_EQ(buffers->acquireEmitterIndex(), int(i));
        std::vector<glm::vec4> positions(capacity, glm::vec4(0.0f));
        std::vector<uint> emitters(capacity, 0);
        for (uint i = 0; i < count; ++i)
        {
            positions[i] = glm::vec4(particles[i].position, 1.0f);
            emitters[i] = particles[i].emitter;
        }
        std::vector<uint> alive(count);
        std::iota(alive.begin(), alive.end(), 0u);
        std::mt19937 random(7);
        std::shuffle(alive.begin(), alive.end(), random);
        std::vector<uint> dead;
        for (uint slot = capacity; slot-- > count;)
            dead.push_back(slot);
        WriteBuffer(buffers->m_positionBuffer, positions);
        WriteBuffer(buffers->m_emitterBuffer, emitters);
        WriteBuffer(buffers->m_ageBuffer, std::vector<float>(capacity, 0.0f));
        WriteBuffer(buffers->m_lifeBuffer, std::vector<float>(capacity, 1000.0f));
        WriteBuffer(buffers->m_aliveListBuffer, alive);
        WriteBuffer(buffers->m_aliveListCountBuffer, std::vector<uint>{count});
        WriteBuffer(buffers->m_deadListBuffer, dead);
        WriteBuffer(buffers->m_deadListCountBuffer, std::vector<uint>{uint(dead.size())});
        buffers->m_emitterResetFlags = 0;
        EXPECT_EQ(buffers->compactBuffers(0.0f), ERROR_CODE_NONE);
        return buffers;
    }

    // Makes the next read of the counters return these values, as if the GPU had written them
    // five frames ago. The ring must exist (one build made it); `frame` is the application's
    // current frame.
    inline void FakeAsyncCounters(Rendering::StorageBuffer<glm::uvec2> (&buffers)[Rendering::FRAME_POOL_COUNT],
                                  Rendering::AsyncReadback<glm::uvec2>& readback, glm::uvec2 counters, uint frame)
    {
        GLuint staging = 0;
        glCreateBuffers(1, &staging);
        glNamedBufferData(staging, sizeof(counters), &counters, GL_STATIC_DRAW);
        for (const auto& buffer : buffers)
        {
            ASSERT_NE(buffer.getBuffer(), 0u);
            glCopyNamedBufferSubData(staging, buffer.getBuffer(), 0, 0, sizeof(counters));
        }
        glDeleteBuffers(1, &staging);
        glFinish();
        readback.m_ringIndex = Rendering::FRAME_POOL_COUNT;
        readback.m_lastFrame = frame;
    }

    // A frame over a 64 x 64 G-buffer with one particle group, for the tests of a structure built
    // around it; a test's own TearDown releases its structure before this one's.
    class SparseTilesGpuTest : public FrameGpuTest
    {
    protected:
        void SetUp() override
        {
            FrameGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            ASSERT_EQ(Particles::ParticleBounds::DestroyBuffers(), ERROR_CODE_NONE);
        }

        void TearDown() override
        {
            m_buffers.reset();
            EXPECT_EQ(Particles::ParticleBounds::DestroyBuffers(), ERROR_CODE_NONE);
            FrameGpuTest::TearDown();
        }

        Particles::ParticleBuffers& makeGroup(const std::vector<TiledParticle>& particles, uint capacity = 0)
        {
            m_buffers = MakeCompactedGroup(particles, capacity);
            return *m_buffers;
        }

        // Ends the frame and starts the next, as the application does between frames.
        void nextFrame()
        {
            Rendering::RenderInterface::FenceFramePools(Rendering::GetFrameSlot());
            glFinish();
            ++m_application->m_frameCount;
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
        }

        Scene m_scene;
        std::unique_ptr<Particles::ParticleBuffers> m_buffers;
    };
}
