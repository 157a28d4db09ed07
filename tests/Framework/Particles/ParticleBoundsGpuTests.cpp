/*
 * Checks the bounding boxes that getAABB computes on the GPU for a mask of emitters against boxes
 * worked out on the CPU from the same particles. The main path takes emitter indices, builds
 * particles with MakeParticles, uploads and compacts them with WriteParticles, requests the bounds
 * and compares Read with CpuBox. Compaction has to sit between upload and request, because it
 * builds the segments and drops a cached box. Dispatch and message logs show whether a request did
 * work or was answered from the cache. The scratch buffers are static and shared by all groups, so
 * the fixture releases them around each test.
 */
#include "Particles/ParticleBounds.h"
#include "Particles/ParticleBuffers.h"

#include "../ContainerTestSupport.h"
#include "../Rendering/CommandTestSupport.h"
#include "../Rendering/DispatchLogTestSupport.h"
#include "../SceneGpuTestSupport.h"
#include "ParticleTestSupport.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace Particles;
using TestSupport::DispatchLog;
using TestSupport::LogCapture;
using TestSupport::ReadBuffer;

namespace
{
    // Two corners in the order of the bounds buffer: element 0 is the minimum, element 1 the
    // maximum. Only x, y and z carry the box; CpuBox leaves w at zero.
    struct Box
    {
        glm::vec4 minimum;
        glm::vec4 maximum;
    };

    class ParticleBoundsTest : public TestSupport::CommandGpuTest
    {
    protected:
        // A fatal failure here makes GoogleTest skip the test body, so no test runs on scratch
        // left over from another one.
        void SetUp() override
        {
            CommandGpuTest::SetUp();
            // The scratch is process-wide: every test starts without it.
            ASSERT_EQ(ParticleBounds::DestroyBuffers(), ERROR_CODE_NONE);
        }

        // The groups are cleared by hand because, as members, they would otherwise be destroyed
        // after the base class has already torn down its part of the fixture.
        void TearDown() override
        {
            m_records.clear();
            EXPECT_EQ(ParticleBounds::DestroyBuffers(), ERROR_CODE_NONE);
            CommandGpuTest::TearDown();
        }

        // Each group sits in its own heap allocation, so a reference returned earlier stays valid
        // when the vector grows. A failed create is reported with EXPECT, since ASSERT cannot be
        // used in a function that returns a value.
        ParticleBuffers& makeRecord(uint capacity)
        {
            m_records.push_back(std::make_unique<ParticleBuffers>());
            ParticleBuffers& buffers = *m_records.back();
            EXPECT_EQ(buffers.create(capacity), ERROR_CODE_NONE);
            return buffers;
        }


        // Fills the first slots with live particles of the given emitters and positions, in a
        // shuffled alive list, then lets the compaction sort them into per-emitter segments as
        // a frame would.
        static void WriteParticles(ParticleBuffers& buffers, const std::vector<glm::vec4>& positions,
                                   const std::vector<uint>& emitters, uint seed)
        {
            // The per-slot arrays are padded to the full capacity, while the alive list holds just
            // the used slots. The caller must not pass more positions or emitters than the
            // capacity, or the copies run past the arrays.
            const uint capacity = buffers.getMaxParticleCount();
            const uint count = uint(positions.size());
            std::vector<glm::vec4> allPositions(capacity, glm::vec4(0.0f));
            std::copy(positions.begin(), positions.end(), allPositions.begin());
            std::vector<uint> allEmitters(capacity, 0);
            std::copy(emitters.begin(), emitters.end(), allEmitters.begin());
            std::vector<uint> alive(count);
            std::iota(alive.begin(), alive.end(), 0u);
            // The seed fixes the shuffle, so a failing case can be run again with the same alive
            // list.
            std::mt19937 random(seed);
            std::shuffle(alive.begin(), alive.end(), random);
            std::vector<uint> dead;
            // The test compares before it decrements, so the slots run from capacity - 1 down to
            // count: capacity 5 and count 3 push 4, then 3. A full group pushes nothing.
            for (uint slot = capacity; slot-- > count;)
                dead.push_back(slot);
            TestSupport::WriteBuffer(buffers.m_positionBuffer, allPositions);
            TestSupport::WriteBuffer(buffers.m_emitterBuffer, allEmitters);
            TestSupport::WriteBuffer(buffers.m_ageBuffer, std::vector<float>(capacity, 0.0f));
            // With age 0, life 1000 and a compaction of zero seconds nobody dies of age, so the
            // CPU box can count all the particles.
            TestSupport::WriteBuffer(buffers.m_lifeBuffer, std::vector<float>(capacity, 1000.0f));
            TestSupport::WriteBuffer(buffers.m_aliveListBuffer, alive);
            TestSupport::WriteBuffer(buffers.m_aliveListCountBuffer, std::vector<uint>{count});
            TestSupport::WriteBuffer(buffers.m_deadListBuffer, dead);
            TestSupport::WriteBuffer(buffers.m_deadListCountBuffer, std::vector<uint>{uint(dead.size())});
            // Freshly acquired indices are flagged as new, and compaction kills the particles of a
            // flagged index. Without this line the particles just written would vanish.
            buffers.m_emitterResetFlags = 0;
            // ASSERT returns from this helper only; the calling test carries on and reports its
            // own mismatches.
            ASSERT_EQ(buffers.compactBuffers(0.0f), ERROR_CODE_NONE);
        }

        static Box Read(const ParticleBuffers& buffers)
        {
            const std::vector<glm::vec4> corners = ReadBuffer<glm::vec4>(buffers.m_aabbBuffer);
            return {corners.at(0), corners.at(1)};
        }

        // The box of the particles whose emitter is in the mask; all zeros for none.
        static Box CpuBox(const std::vector<glm::vec4>& positions, const std::vector<uint>& emitters, uint mask)
        {
            // The box starts inside out, so the first selected particle sets both corners. With no
            // particle selected the infinities would remain, which is why the any flag switches
            // the result to zeros.
            const float inf = std::numeric_limits<float>::infinity();
            Box box{glm::vec4(inf, inf, inf, 0.0f), glm::vec4(-inf, -inf, -inf, 0.0f)};
            bool any = false;
            for (size_t i = 0; i < positions.size(); ++i)
            {
                // Bit n of the mask selects emitter n: mask 0x2 takes emitter 1, as (2 >> 1) & 1
                // is 1, and skips emitter 0. Emitter indices must stay below 32 for the shift to
                // be defined.
                if (((mask >> emitters[i]) & 1u) == 0)
                    continue;
                any = true;
                box.minimum = glm::min(box.minimum, glm::vec4(glm::vec3(positions[i]), 0.0f));
                box.maximum = glm::max(box.maximum, glm::vec4(glm::vec3(positions[i]), 0.0f));
            }
            return any ? box : Box{glm::vec4(0.0f), glm::vec4(0.0f)};
        }

        // Exact comparison is right here, because minimum and maximum pick one of the input values
        // and do no rounding. The w components are not compared.
        static void ExpectBox(const Box& actual, const Box& expected, const std::string& name)
        {
            for (int axis = 0; axis < 3; ++axis)
            {
                EXPECT_EQ(actual.minimum[axis], expected.minimum[axis]) << name << ": minimum, axis " << axis;
                EXPECT_EQ(actual.maximum[axis], expected.maximum[axis]) << name << ": maximum, axis " << axis;
            }
        }

        // Random positions of `count` particles, alternating between the emitters of the list,
        // with each emitter's particles in a box of its own so that a wrong selection shows.
        static void MakeParticles(uint count, const std::vector<uint>& emitterOf, uint seed,
                                  std::vector<glm::vec4>& positions, std::vector<uint>& emitters)
        {
            std::mt19937 random(seed);
            std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
            positions.resize(count);
            emitters.resize(count);
            for (uint i = 0; i < count; ++i)
            {
                // Repeating an index in the list weights it: {0, 1, 1} gives emitter 0 the
                // particles 0, 3, 6 and so on, and emitter 1 the other two thirds.
                const uint emitter = emitterOf[i % emitterOf.size()];
                // Emitter 0 spans x from -1 to 1, emitter 1 from 9 to 11. The y and z ranges shift
                // as well, so the boxes are disjoint.
                const float offset = 10.0f * float(emitter);
                positions[i] = glm::vec4(offset + unit(random), 3.0f * unit(random) - offset, unit(random) + 0.5f * offset,
                                         unit(random));
                emitters[i] = emitter;
            }
        }

        // Searches the static entry list for an exact kernel name. Callers open a DispatchLog in
        // their own block first, so that what is found belongs to the request made in that block.
        static bool Dispatched(const char* kernel)
        {
            const std::vector<std::string>& entries = DispatchLog::s_entries;
            return std::find(entries.begin(), entries.end(), kernel) != entries.end();
        }

        std::vector<std::unique_ptr<ParticleBuffers>> m_records;
    };
} // namespace

// About 1e5 particles of two emitters: the bounds of each mask against the CPU box.
TEST_F(ParticleBoundsTest, BoundsOfTheMaskedEmittersMatchTheCpuBox)
{
    ParticleBuffers& buffers = makeRecord(100000);
    // The indices must be held before the particles are compacted, since particles of an index
    // without an emitter are killed.
    ASSERT_EQ(buffers.acquireEmitterIndex(), 0);
    ASSERT_EQ(buffers.acquireEmitterIndex(), 1);
    std::vector<glm::vec4> positions;
    std::vector<uint> emitters;
    // 33000 particles go to emitter 0 and 66000 to emitter 1, so the second segment starts at
    // entry 33000. The last 1000 slots stay dead.
    MakeParticles(99000, {0, 1, 1}, 7, positions, emitters);
    WriteParticles(buffers, positions, emitters, 11);

    const struct
    {
        const char* name;
        uint mask;
    } cases[] = {
        {"the first emitter", 0x1u},
        {"the second emitter, whose segment does not start the list", 0x2u},
        {"both emitters by their bits", 0x3u},
        {"every emitter", 0xFFFFFFFFu},
        {"an index without particles", 0x4u},
        {"no emitter", 0x0u},
    };
    // Neighbouring cases never share a mask, so no case is answered from the box of the one
    // before. The masks 0x3 and 0xFFFFFFFF select the same particles but still count as different
    // requests.
    for (const auto& c : cases)
    {
        const Rendering::StorageBuffer<glm::vec4>& result = buffers.getAABB(c.mask);
        EXPECT_EQ(&result, &buffers.m_aabbBuffer) << c.name;
        EXPECT_EQ(buffers.m_aabbValid, 1) << c.name;
        EXPECT_EQ(buffers.m_aabbEmitterMask, c.mask) << c.name;
        ExpectBox(Read(buffers), CpuBox(positions, emitters, c.mask), c.name);
        EXPECT_EQ(Rendering::RenderInterface::s_program, nullptr) << c.name << ": the render state is restored";
    }
}

// Nothing alive: the bounds are all zeros, also when the buffer held a box before.
TEST_F(ParticleBoundsTest, AnEmptySelectionGivesAnAllZeroBox)
{
    ParticleBuffers& buffers = makeRecord(3000);
    // Non-zero corners are planted first, so the zeros read back must have been written by the
    // request and are not just leftovers from creation.
    TestSupport::WriteBuffer(buffers.m_aabbBuffer, std::vector<glm::vec4>{glm::vec4(5.0f), glm::vec4(6.0f)});
    for (const uint mask : {0xFFFFFFFFu, 0x1u})
    {
        buffers.getAABB(mask);
        const Box box = Read(buffers);
        EXPECT_EQ(box.minimum, glm::vec4(0.0f)) << "mask " << mask;
        EXPECT_EQ(box.maximum, glm::vec4(0.0f)) << "mask " << mask;
    }
}

// The cache: one computation per mask until the next compaction or reset.
TEST_F(ParticleBoundsTest, BoundsAreCachedPerMaskUntilCompactionOrReset)
{
    ParticleBuffers& buffers = makeRecord(5000);
    ASSERT_EQ(buffers.acquireEmitterIndex(), 0);
    ASSERT_EQ(buffers.acquireEmitterIndex(), 1);
    std::vector<glm::vec4> positions;
    std::vector<uint> emitters;
    MakeParticles(4000, {0, 1}, 3, positions, emitters);
    WriteParticles(buffers, positions, emitters, 5);

    {
        // Each block opens its own log, which keeps the dispatches of one request apart from those
        // of the next.
        const DispatchLog log;
        buffers.getAABB(0x1u);
        EXPECT_TRUE(Dispatched("CountParticleBounds"));
        EXPECT_TRUE(Dispatched("ReduceParticleBounds"));
        EXPECT_TRUE(Dispatched("ResolveParticleBounds"));
    }
    {
        const DispatchLog log;
        buffers.getAABB(0x1u);
        EXPECT_EQ(DispatchLog::s_entries, std::vector<std::string>{}) << "the same mask in the same frame";
    }
    // Reading after the cached request shows that the buffer still holds the box, not merely that
    // nothing was dispatched.
    ExpectBox(Read(buffers), CpuBox(positions, emitters, 0x1u), "cached first emitter");
    {
        const DispatchLog log;
        buffers.getAABB(0x2u);
        EXPECT_TRUE(Dispatched("CountParticleBounds")) << "another mask recomputes";
    }
    ExpectBox(Read(buffers), CpuBox(positions, emitters, 0x2u), "second emitter replaces the cache");

    // The particles move; the compaction drops the cache and the same mask sees the new places.
    for (glm::vec4& position : positions)
        position += glm::vec4(100.0f, -50.0f, 25.0f, 0.0f);
    // Compaction reorders lists of slot numbers and leaves particles in their slots, so the moved
    // positions can be written back by index. The upload alone does not touch m_aabbValid; the
    // compaction that follows does.
    TestSupport::WriteBuffer(buffers.m_positionBuffer, positions);
    ASSERT_EQ(buffers.compactBuffers(0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(buffers.m_aabbValid, 0);
    {
        const DispatchLog log;
        buffers.getAABB(0x2u);
        EXPECT_TRUE(Dispatched("CountParticleBounds")) << "after compaction the same mask recomputes";
    }
    // Emitter 1 had x between 9 and 11 and now has it between 109 and 111, so a stale box cannot
    // pass.
    ExpectBox(Read(buffers), CpuBox(positions, emitters, 0x2u), "after compaction");

    ASSERT_EQ(buffers.resetBuffers(), ERROR_CODE_NONE);
    {
        const DispatchLog log;
        buffers.getAABB(0x2u);
        EXPECT_TRUE(Dispatched("CountParticleBounds")) << "after a reset the same mask recomputes";
    }
    ExpectBox(Read(buffers), Box{glm::vec4(0.0f), glm::vec4(0.0f)}, "after a reset nothing is alive");
}

// One scratch element per 1024 particles of capacity; it grows to the largest group and stays.
TEST_F(ParticleBoundsTest, ScratchIsSizedByCapacityAndNeverShrinks)
{
    // The order of the cases matters: the expected scratch is the largest capacity / 1024, rounded
    // up, seen so far. 5000 particles need 5 elements, and the group of one that follows still
    // finds 5.
    const struct
    {
        const char* name;
        uint capacity;
        uint scratch;
    } cases[] = {
        {"1024 particles need one partial", 1024, 1},
        {"1025 particles need two", 1025, 2},
        {"a smaller group keeps the scratch", 1024, 2},
        {"a larger group grows it", 5000, 5},
        {"a group of one keeps it", 1, 5},
    };
    for (const auto& c : cases)
    {
        ParticleBuffers& buffers = makeRecord(c.capacity);
        ASSERT_EQ(buffers.acquireEmitterIndex(), 0) << c.name;
        // Every slot alive, with the outlier in the last one: it sits in the last partial.
        std::vector<glm::vec4> positions;
        std::vector<uint> emitters;
        MakeParticles(c.capacity, {0}, c.capacity, positions, emitters);
        // The other particles stay within 3 units of the origin on each axis, so this one alone
        // sets minimum x, maximum y and minimum z. Leaving it out of the reduction changes the
        // box.
        positions.back() = glm::vec4(-40.0f, 50.0f, -60.0f, 1.0f);
        WriteParticles(buffers, positions, emitters, c.capacity + 1);

        buffers.getAABB(0xFFFFFFFFu);
        for (const Rendering::BufferBase* scratch : {&ParticleBounds::s_minBoundsXBuffer, &ParticleBounds::s_minBoundsYBuffer,
                                                     &ParticleBounds::s_minBoundsZBuffer, &ParticleBounds::s_maxBoundsXBuffer,
                                                     &ParticleBounds::s_maxBoundsYBuffer, &ParticleBounds::s_maxBoundsZBuffer})
            EXPECT_EQ(scratch->getElementCount(), c.scratch) << c.name;
        // The count is a single element whatever the capacity, unlike the six partial buffers
        // above.
        EXPECT_EQ(ParticleBounds::s_boundsCountBuffer.getElementCount(), 1u) << c.name;
        ExpectBox(Read(buffers), CpuBox(positions, emitters, 0xFFFFFFFFu), c.name);
    }
    // TearDown releases the scratch once more, so the call also has to succeed when nothing is
    // left.
    EXPECT_EQ(ParticleBounds::DestroyBuffers(), ERROR_CODE_NONE);
    EXPECT_EQ(ParticleBounds::s_maxBoundsZBuffer.getBuffer(), 0u);
    EXPECT_EQ(ParticleBounds::s_boundsCountBuffer.getBuffer(), 0u);
}

// A group without buffers has nothing to compute: the failure is logged once, the cache stays
// invalid and nothing is dispatched.
TEST_F(ParticleBoundsTest, AFailedComputationIsLoggedOnceAndRetried)
{
    ParticleBuffers buffers;
    const LogCapture capture;
    const DispatchLog log;
    for (int request = 0; request < 3; ++request)
    {
        // Even a failed request returns the group's own buffer, so callers get a valid reference
        // and have to look at m_aabbValid to know whether it holds a box.
        EXPECT_EQ(&buffers.getAABB(0x1u), &buffers.m_aabbBuffer);
        EXPECT_EQ(buffers.m_aabbValid, 0) << "request " << request;
    }
    // Two messages tell the layers apart: the outer one is held back after the first failure,
    // while the inner one appears per attempt and so proves that the computation was tried three
    // times.
    EXPECT_EQ(capture.count("Failed to compute particles AABB"), 1u);
    EXPECT_EQ(capture.count("The particle buffers were not created"), 3u) << "each request retries";
    EXPECT_EQ(DispatchLog::s_entries, std::vector<std::string>{});
    EXPECT_EQ(Rendering::RenderInterface::s_program, nullptr);
}
