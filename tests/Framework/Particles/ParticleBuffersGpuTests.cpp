/*
 * Tests the life cycle of a particle group on the GPU: create, reset, compaction, read-back of the
 * alive count, dispatch arguments and destruction. WriteGroup uploads a hand-made state, one
 * operation runs, and the buffers are read back and compared with values computed on the CPU.
 * Compaction is the centre: it ages and kills particles, sorts survivors by emitter, flips the
 * double-buffered pairs and feeds the delayed read-back, so tests that depend on frames must call
 * nextFrame between compactions. The last test checks how a scene's emitters own entries of the
 * static record array.
 */
#include "Particles/ParticleBuffers.h"

#include "../ContainerTestSupport.h"
#include "../Rendering/CommandTestSupport.h"
#include "../SceneGpuTestSupport.h"
#include "Rendering/GeometryBuffer.h"
#include "ParticleTestSupport.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace Particles;
using TestSupport::LogCapture;
using TestSupport::ReadBuffer;

namespace
{
    // Emitter masks are 32-bit and shifted by the index, so this must not exceed 32; the tests
    // also write counts[31], so it must not be less either.
    constexpr uint EMITTER_COUNT = EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT;

    // One particle of a hand-written group.
    struct Particle
    {
        // Seconds lived so far. Compaction adds the elapsed time first and kills when the sum
        // reaches life, so a particle whose age lands exactly on its life dies.
        float age;
        float life;
        uint emitter;
    };

    class ParticleBuffersTest : public TestSupport::CommandGpuTest
    {
    protected:
        // Frees the groups before the base class tears down, since the member vector itself would
        // only be destroyed afterwards.
        void TearDown() override
        {
            m_records.clear();
            CommandGpuTest::TearDown();
        }

        // Hands out a group that has not been created, because several tests check create itself,
        // including calls that must fail. The heap allocation keeps the reference valid as more
        // groups are added.
        ParticleBuffers& makeRecord()
        {
            m_records.push_back(std::make_unique<ParticleBuffers>());
            return *m_records.back();
        }

        // What the application does between two turns; the finish stands in for the five
        // frames that the pool fences would wait.
        void nextFrame()
        {
            // The order is fence, finish, advance, begin. The slot is asked for again after the
            // frame count has moved, so that the old frame is the one fenced and the new one the
            // one begun.
            Rendering::RenderInterface::FenceFramePools(Rendering::GetFrameSlot());
            // Blocks until the GPU has completed all earlier commands, so the fence just placed
            // has been passed and no later step has to wait on it.
            glFinish();
            ++m_application->m_frameCount;
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
        }


        static uint ReadFirst(const Rendering::BufferBase& buffer) { return ReadBuffer<uint>(buffer).at(0); }

        // Puts the particles into the first slots with the given alive list; the other slots
        // make up the dead list.
        static void WriteGroup(ParticleBuffers& buffers, const std::vector<Particle>& particles,
                               const std::vector<uint>& alive)
        {
            // The particle list must fit the capacity. The alive list may name fewer slots than
            // there are particles; the unnamed ones are then in neither list, because the dead
            // list starts after the last particle.
            const uint capacity = buffers.getMaxParticleCount();
            std::vector<float> ages(capacity, 0.0f);
            std::vector<float> lives(capacity, 0.0f);
            std::vector<uint> emitters(capacity, 0);
            for (size_t i = 0; i < particles.size(); ++i)
            {
                ages[i] = particles[i].age;
                lives[i] = particles[i].life;
                emitters[i] = particles[i].emitter;
            }
            std::vector<uint> dead;
            // Counts down from capacity - 1 to the first unused slot: 500 slots with 400 particles
            // give the entries 499 to 400, a dead count of 100.
            for (uint slot = capacity; slot-- > uint(particles.size());)
                dead.push_back(slot);
            TestSupport::WriteBuffer(buffers.m_ageBuffer, ages);
            TestSupport::WriteBuffer(buffers.m_lifeBuffer, lives);
            TestSupport::WriteBuffer(buffers.m_emitterBuffer, emitters);
            TestSupport::WriteBuffer(buffers.m_aliveListBuffer, alive);
            // The count bounds the list. Entries beyond it may be left from an earlier write and
            // carry no meaning.
            TestSupport::WriteBuffer(buffers.m_aliveListCountBuffer, std::vector<uint>{uint(alive.size())});
            TestSupport::WriteBuffer(buffers.m_deadListBuffer, dead);
            TestSupport::WriteBuffer(buffers.m_deadListCountBuffer, std::vector<uint>{uint(dead.size())});
        }

        std::vector<std::unique_ptr<ParticleBuffers>> m_records;
    };

    // A record that holds every particle slot dead and nothing alive, as create and reset leave it.
    void ExpectEmpty(const ParticleBuffers& buffers, const std::string& name)
    {
        const uint capacity = buffers.getMaxParticleCount();
        EXPECT_EQ(ReadBuffer<uint>(buffers.m_aliveListCountBuffer), std::vector<uint>{0u}) << name;
        EXPECT_EQ(ReadBuffer<uint>(buffers.m_deadListCountBuffer).at(0), capacity) << name;
        // The order of the dead list is not part of the contract, so it is sorted first. Comparing
        // with 0 to capacity - 1 then catches both a missing and a doubled slot.
        std::vector<uint> dead = ReadBuffer<uint>(buffers.m_deadListBuffer);
        std::sort(dead.begin(), dead.end());
        std::vector<uint> every(capacity);
        std::iota(every.begin(), every.end(), 0u);
        EXPECT_EQ(dead, every) << name << ": every slot is in the dead list once";
        EXPECT_EQ(ReadBuffer<uint>(buffers.m_perEmitterCountBuffer), std::vector<uint>(EMITTER_COUNT, 0u)) << name;
        for (const auto& flags : buffers.m_perEmitterFlagsBuffers)
            EXPECT_EQ(ReadBuffer<uint>(flags), std::vector<uint>(EMITTER_COUNT, 0u)) << name;
        // This is the CPU copy of the count, which is cleared separately from the GPU counter
        // checked above.
        EXPECT_EQ(buffers.m_aliveParticleCount, 0u) << name;
    }
} // namespace

TEST_F(ParticleBuffersTest, CreateAndResetLeaveEverySlotDead)
{
    const struct
    {
        const char* name;
        uint requested;
        uint capacity;
    } cases[] = {
        {"create(0) makes one particle", 0, 1},
        {"create(1)", 1, 1},
        {"create(1000)", 1000, 1000},
    };
    for (const auto& c : cases)
    {
        ParticleBuffers& buffers = makeRecord();
        ASSERT_EQ(buffers.create(c.requested), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(buffers.getMaxParticleCount(), c.capacity) << c.name;
        // The element type is spelled out because the buffers hold different element types, and a
        // plain braced list of their addresses could not settle on one pointer type.
        for (const Rendering::BufferBase* buffer : std::initializer_list<const Rendering::BufferBase*>{
                 &buffers.m_aliveListBuffer, &buffers.m_sortedAliveListBuffer, &buffers.m_deadListBuffer,
                 &buffers.m_colorBuffer, &buffers.m_lightingBuffers[1]})
            EXPECT_EQ(buffer->getElementCount(), c.capacity) << c.name;
        EXPECT_EQ(buffers.m_perEmitterCountBuffer.getElementCount(), EMITTER_COUNT) << c.name;
        EXPECT_EQ(buffers.m_perEmitterFlagsBuffers[1].getElementCount(), EMITTER_COUNT) << c.name;
        // Two corners of four floats each, 2 x 16 bytes.
        EXPECT_EQ(buffers.m_aabbBuffer.getByteSize(), 32u) << c.name;
        ExpectEmpty(buffers, std::string(c.name) + " after create");

        // Some particles alive, counts and flags written, then a reset.
        const int emitter = buffers.acquireEmitterIndex();
        // Clears the mark that the index is new, so that the compaction below keeps its particles
        // and the reset has something to remove.
        buffers.m_emitterResetFlags = 0;
        std::vector<Particle> particles(c.capacity, Particle{0.0f, 100.0f, uint(emitter)});
        std::vector<uint> alive(c.capacity);
        std::iota(alive.begin(), alive.end(), 0u);
        WriteGroup(buffers, particles, alive);
        // Both halves of the pair get a non-zero value. The compaction clears only the half it
        // switches to, so the other one still holds 7 and must be cleared by the reset.
        TestSupport::WriteBuffer(buffers.m_perEmitterFlagsBuffers[0], std::vector<uint>(EMITTER_COUNT, 7u));
        TestSupport::WriteBuffer(buffers.m_perEmitterFlagsBuffers[1], std::vector<uint>(EMITTER_COUNT, 7u));
        ASSERT_EQ(buffers.compactBuffers(0.0f), ERROR_CODE_NONE) << c.name;
        // Confirms that the group is full before the reset; otherwise an empty result afterwards
        // would prove nothing.
        ASSERT_EQ(ReadFirst(buffers.m_aliveListCountBuffer), c.capacity) << c.name;
        buffers.m_resetRequested = 1;
        ASSERT_EQ(buffers.resetBuffers(), ERROR_CODE_NONE) << c.name;
        ExpectEmpty(buffers, std::string(c.name) + " after reset");
        EXPECT_EQ(buffers.m_resetRequested, 0) << c.name;
        EXPECT_EQ(buffers.getEmitterMask(), 1u << emitter) << c.name << ": the reset keeps the emitter indices";
        EXPECT_EQ(Rendering::RenderInterface::s_program, nullptr) << c.name << ": the render state is restored";
    }
}

// Groups of varying make-up against a CPU model of the same ageing, kill and compaction.
TEST_F(ParticleBuffersTest, CompactionMatchesTheCpuModel)
{
    const struct
    {
        const char* name;
        uint capacity;
        uint particleCount;
        // Emitter indices that particles carry; those taken are alive emitters.
        uint particleEmitters;
        // A bit set in particleEmitters but not here marks orphans: with 0xBu against 0x3u the
        // particles of index 3 have no emitter and must die.
        uint takenEmitters;
        // Taken again after a release: a new emitter that must not inherit the old particles.
        uint reacquired;
        float elapsedTime;
    } cases[] = {
        {"three emitters, ageing kills", 500, 400, 0x7u, 0x7u, 0, 0.5f},
        {"particles of an emitter that is gone die", 500, 400, 0xBu, 0x3u, 0, 0.25f},
        {"a reused index kills its old particles", 500, 400, 0x7u, 0x7u, 0x2u, 0.25f},
        {"1e5 particles over 32 emitters", 131072, 100000, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 1.0f},
        {"nothing alive", 64, 0, 0x1u, 0x1u, 0, 1.0f},
    };
    for (const auto& c : cases)
    {
        ParticleBuffers& buffers = makeRecord();
        ASSERT_EQ(buffers.create(c.capacity), ERROR_CODE_NONE) << c.name;
        // The lowest free index is handed out first, so the taken masks have to be filled from bit
        // 0 without gaps. A mask such as 0x5 would get index 1 where 2 is expected.
        for (uint i = 0; i < EMITTER_COUNT; ++i)
        {
            if (c.takenEmitters & (1u << i))
            {
                ASSERT_EQ(buffers.acquireEmitterIndex(), int(i)) << c.name;
            }
        }
        // Indices handed to emitters before this frame's compaction are not new any more.
        buffers.m_emitterResetFlags = 0;
        // Has to follow the clearing above: taking an index again sets its reset flag, and that
        // flag is what makes the compaction kill the old particles.
        for (uint i = 0; i < EMITTER_COUNT; ++i)
        {
            if (c.reacquired & (1u << i))
            {
                buffers.releaseEmitterIndex(i);
                ASSERT_EQ(buffers.acquireEmitterIndex(), int(i)) << c.name;
            }
        }

        std::vector<uint> emitters;
        for (uint i = 0; i < EMITTER_COUNT; ++i)
            if (c.particleEmitters & (1u << i))
                emitters.push_back(i);
        // Seeding from the sizes makes each case repeatable.
        std::mt19937 random(c.capacity + c.particleCount);
        std::uniform_real_distribution<float> time(0.0f, 2.0f);
        std::vector<Particle> particles(c.particleCount);
        // Ages lie between 0 and 2 and lives between 0.1 and 2.1, so each filled case mixes
        // survivors with particles that are already past their life.
        for (uint i = 0; i < c.particleCount; ++i)
            particles[i] = {time(random), time(random) + 0.1f, emitters[i % emitters.size()]};
        std::vector<uint> alive(c.particleCount);
        std::iota(alive.begin(), alive.end(), 0u);
        std::shuffle(alive.begin(), alive.end(), random);
        WriteGroup(buffers, particles, alive);

        // One mask covers both reasons to lose a whole emitter. For 0x3 taken and none reacquired
        // it is 0xFFFFFFFC, which includes orphaned index 3; for 0x7 taken and 0x2 reacquired it
        // is 0xFFFFFFFA, which includes index 1.
        const uint dying = c.reacquired | ~c.takenEmitters;
        // Multisets ignore the order within a segment, which is left open, yet still expose a slot
        // that was listed twice.
        std::vector<std::multiset<uint>> expected(EMITTER_COUNT);
        std::multiset<uint> killed;
        for (uint i = 0; i < c.particleCount; ++i)
        {
            const Particle& p = particles[i];
            if ((dying >> p.emitter) & 1u || p.age + c.elapsedTime >= p.life)
                killed.insert(i);
            else
                expected[p.emitter].insert(i);
        }

        ASSERT_EQ(buffers.compactBuffers(c.elapsedTime), ERROR_CODE_NONE) << c.name;
        // The compaction uses up the flags. Were one to stay set, the next compaction would kill
        // the new emitter's own particles.
        EXPECT_EQ(buffers.m_emitterResetFlags, 0u) << c.name;

        const std::vector<uint> counts = ReadBuffer<uint>(buffers.m_perEmitterCountBuffer);
        const std::vector<uint> starts = ReadBuffer<uint>(buffers.m_perEmitterIndexBuffer);
        const std::vector<uint> list = ReadBuffer<uint>(buffers.m_aliveListBuffer);
        // Each particle is in exactly one of the two models, so survivors and killed add up to the
        // number uploaded.
        const uint survivors = c.particleCount - uint(killed.size());
        ASSERT_EQ(ReadFirst(buffers.m_aliveListCountBuffer), survivors) << c.name;
        uint start = 0;
        for (uint e = 0; e < EMITTER_COUNT; ++e)
        {
            EXPECT_EQ(counts[e], expected[e].size()) << c.name << ", emitter " << e;
            // Segments lie back to back in index order, so the start is the running sum of the
            // counts. Counts of 2, 0 and 3 give the starts 0, 2 and 2; an empty emitter shares its
            // start with the next one.
            EXPECT_EQ(starts[e], start) << c.name << ", emitter " << e;
            const std::multiset<uint> segment(list.begin() + start, list.begin() + start + counts[e]);
            EXPECT_EQ(segment, expected[e]) << c.name << ": the segment of emitter " << e;
            start += counts[e];
        }

        // The killed particles are pushed on top of the slots that were free before.
        const uint freeBefore = c.capacity - c.particleCount;
        // With 500 slots and 400 particles, 100 entries were free. The killed ones must follow
        // from entry 100 on, and the entries below are not compared here.
        EXPECT_EQ(ReadFirst(buffers.m_deadListCountBuffer), freeBefore + killed.size()) << c.name;
        const std::vector<uint> dead = ReadBuffer<uint>(buffers.m_deadListBuffer);
        EXPECT_EQ(std::multiset<uint>(dead.begin() + freeBefore, dead.begin() + freeBefore + killed.size()), killed)
            << c.name;

        const std::vector<float> ages = ReadBuffer<float>(buffers.m_ageBuffer);
        // Samples one particle in 97, dead ones included, since ageing also applies to particles
        // that die in the same pass. The tolerance allows for a GPU addition that rounds
        // differently from the CPU.
        for (uint i = 0; i < c.particleCount; i += 97)
            EXPECT_FLOAT_EQ(ages[i], particles[i].age + c.elapsedTime) << c.name << ", particle " << i;

        // A second compaction with no time passing keeps everyone and the same segments.
        ASSERT_EQ(buffers.compactBuffers(0.0f), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(ReadFirst(buffers.m_aliveListCountBuffer), survivors) << c.name << ", again";
        EXPECT_EQ(ReadBuffer<uint>(buffers.m_perEmitterCountBuffer), counts) << c.name << ", again";
        // The index goes from 0 to 1 and back to 0. An even number of compactions must end on the
        // starting half.
        EXPECT_EQ(buffers.m_currentBufferIndex, 0u) << c.name << ": two compactions flip the pairs back";
    }
}

TEST_F(ParticleBuffersTest, CompactionClearsTheFlagsOfTheNewFrameOnly)
{
    ParticleBuffers& buffers = makeRecord();
    ASSERT_EQ(buffers.create(64), ERROR_CODE_NONE);
    // The two halves get different values, so the checks below can tell a cleared buffer from an
    // untouched or a swapped one.
    TestSupport::WriteBuffer(buffers.m_perEmitterFlagsBuffers[0], std::vector<uint>(EMITTER_COUNT, 1u));
    TestSupport::WriteBuffer(buffers.m_perEmitterFlagsBuffers[1], std::vector<uint>(EMITTER_COUNT, 2u));
    ASSERT_EQ(buffers.compactBuffers(0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(buffers.m_currentBufferIndex, 1u);
    EXPECT_EQ(ReadBuffer<uint>(buffers.m_perEmitterFlagsBuffers[1]), std::vector<uint>(EMITTER_COUNT, 0u));
    EXPECT_EQ(ReadBuffer<uint>(buffers.m_perEmitterFlagsBuffers[0]), std::vector<uint>(EMITTER_COUNT, 1u))
        << "the previous frame's flags stay for the reprojection";
}

// The count read back is 0 for the first five frames after a start or a reset, then the one
// written five frames before; one slot per frame.
TEST_F(ParticleBuffersTest, TheAliveCountComesBackFiveFramesLate)
{
    ParticleBuffers& buffers = makeRecord();
    ASSERT_EQ(buffers.create(256), ERROR_CODE_NONE);
    ASSERT_EQ(buffers.acquireEmitterIndex(), 0);
    buffers.m_emitterResetFlags = 0;
    // Gives a different count for each of the 12 frames, from 10 at frame 0 to 153 at frame 11,
    // all within the capacity of 256. A read that is off by one frame therefore shows.
    const auto aliveAt = [](uint frame) { return 10 + 13 * (frame % 17); };
    // The huge life keeps steps of 0.01 from killing anyone, so the count written equals the
    // length of the alive list.
    std::vector<Particle> particles(256, Particle{0.0f, 1e9f, 0});
    std::vector<uint> read;
    for (uint frame = 0; frame < 12; ++frame)
    {
        std::vector<uint> alive(aliveAt(frame));
        std::iota(alive.begin(), alive.end(), 0u);
        WriteGroup(buffers, particles, alive);
        ASSERT_EQ(buffers.compactBuffers(0.01f), ERROR_CODE_NONE) << "frame " << frame;
        // Taken straight after the compaction, which is where the delayed value is brought in.
        read.push_back(buffers.m_aliveParticleCount);
        if (frame == 7)
        {
            // A second compaction in the same turn writes the same slot.
            const uint ring = buffers.m_asyncReadback.m_ringIndex;
            // The same state is uploaded again so that the repeated compaction writes an identical
            // count and leaves the expected sequence unchanged.
            WriteGroup(buffers, particles, alive);
            ASSERT_EQ(buffers.compactBuffers(0.01f), ERROR_CODE_NONE);
            EXPECT_EQ(buffers.m_asyncReadback.m_ringIndex, ring);
        }
        nextFrame();
    }
    // Frame 5 must show the 10 of frame 0, and frame 11 the 88 of frame 6.
    for (uint frame = 0; frame < read.size(); ++frame)
        EXPECT_EQ(read[frame], frame < 5 ? 0u : aliveAt(frame - 5)) << "frame " << frame;

    ASSERT_EQ(buffers.resetBuffers(), ERROR_CODE_NONE);
    EXPECT_EQ(buffers.m_aliveParticleCount, 0u);
    // Counts of 101 to 153 from frames 7 to 11 were still on their way when the reset came. Zeros
    // over the next five frames show that they are discarded.
    for (uint frame = 0; frame < 5; ++frame)
    {
        ASSERT_EQ(buffers.compactBuffers(0.01f), ERROR_CODE_NONE);
        EXPECT_EQ(buffers.m_aliveParticleCount, 0u) << "frame " << frame << " after the reset";
        nextFrame();
    }
}

// The arguments cover the selected alive particles, over y past 65535 groups.
TEST_F(ParticleBuffersTest, DispatchArgumentsCoverTheMaskedParticles)
{
    ParticleBuffers& buffers = makeRecord();
    ASSERT_EQ(buffers.create(64), ERROR_CODE_NONE);
    // The counts are written by hand without a compaction, so the argument computation is tested
    // alone. They add up to 129, the alive count of the first cases.
    std::vector<uint> counts(EMITTER_COUNT, 0u);
    counts[0] = 100;
    counts[3] = 28;
    counts[31] = 1;
    // Groups are rounded up: 129 / 64 gives 3, and mask 0x9 selects 100 + 28 = 128, which gives 2.
    // For a full mask the alive count decides, not the emitter counts: with nothing alive the
    // result is 0 although the counts still add up to 129.
    const struct
    {
        const char* name;
        uint alive;
        uint groupSize;
        uint mask;
        Rendering::DispatchCommand expected;
    } cases[] = {
        {"every emitter", 129, 64, 0xFFFFFFFFu, {3, 1, 1}},
        {"emitters 0 and 3", 129, 64, 0x9u, {2, 1, 1}},
        {"emitter 31 alone", 129, 64, 0x80000000u, {1, 1, 1}},
        {"an empty mask", 129, 64, 0x6u, {0, 1, 1}},
        {"nothing alive", 0, 64, 0xFFFFFFFFu, {0, 1, 1}},
        {"65535 groups fit x", 65535u * 64u, 64, 0xFFFFFFFFu, {65535, 1, 1}},
        {"one more group goes on y", 65535u * 64u + 1u, 64, 0xFFFFFFFFu, {65535, 2, 1}},
        {"groups of one", 200000, 1, 0xFFFFFFFFu, {65535, 4, 1}},
    };
    for (const auto& c : cases)
    {
        TestSupport::WriteBuffer(buffers.m_perEmitterCountBuffer, counts);
        TestSupport::WriteBuffer(buffers.m_aliveListCountBuffer, std::vector<uint>{c.alive});
        const Rendering::BufferRange range = Rendering::RenderInterface::AllocateDispatchCommands(1);
        ASSERT_EQ(buffers.writeDispatchArgs(range, c.groupSize, c.mask), ERROR_CODE_NONE) << c.name;
        const std::vector<uint> pool = ReadBuffer<uint>(*range.m_texture);
        // The range start counts commands, not integers. Each command is three uints, so command 2
        // begins at element 6.
        const uint* command = pool.data() + size_t(range.m_start) * 3;
        EXPECT_EQ(command[0], c.expected.groupsX) << c.name;
        EXPECT_EQ(command[1], c.expected.groupsY) << c.name;
        EXPECT_EQ(command[2], c.expected.groupsZ) << c.name;
    }
    EXPECT_NE(buffers.writeDispatchArgs(Rendering::BufferRange{}, 64), ERROR_CODE_NONE)
        << "an empty range is refused";
}

namespace
{
    // Each direct dispatch with its group counts and the "DispatchIndex" the GPU program holds.
    struct SlicedDispatch
    {
        uint groupsX;
        // The number of the first item in the slice, not of the slice itself: a second slice
        // starts at 64 x 65535 = 4194240.
        uint dispatchIndex;
        bool operator==(const SlicedDispatch&) const = default;
    };

    std::vector<SlicedDispatch> g_slices;
    // The real entry point, kept while the recorder is installed.
    PFNGLDISPATCHCOMPUTEPROC g_dispatch = nullptr;

    // Must keep the signature and calling convention of glDispatchCompute, as it is called through
    // GLEW's function pointer.
    void GLAPIENTRY RecordSlice(GLuint x, GLuint y, GLuint z)
    {
        // Asks OpenGL for the bound program and its uniform instead of the CPU-side parameter, so
        // an index uploaded too late for its dispatch is noticed.
        GLint program = 0;
        glGetIntegerv(GL_CURRENT_PROGRAM, &program);
        // No expected slice starts at this value, so a program without the uniform fails the
        // comparison and is not mistaken for index 0.
        GLuint index = 0xDEAD;
        const GLint location = glGetUniformLocation(GLuint(program), "DispatchIndex");
        if (location >= 0)
            glGetUniformuiv(GLuint(program), location, &index);
        g_slices.push_back({x, index});
        EXPECT_EQ(y, 1u);
        EXPECT_EQ(z, 1u);
        // Passes the call on through the saved pointer. Going through the hooked one would call
        // this function again without end.
        g_dispatch(x, y, z);
    }
} // namespace

TEST_F(ParticleBuffersTest, TheDispatcherSlicesLargeCounts)
{
    ParticleBuffers& buffers = makeRecord();
    ASSERT_EQ(buffers.create(16), ERROR_CODE_NONE);
    ParticleBuffersProgram& program = g_particleBuffersProgram;
    const struct
    {
        const char* name;
        uint count;
        // Empty for a count of zero: no dispatch may be issued at all, not even one with zero
        // groups.
        std::vector<SlicedDispatch> expected;
    } cases[] = {
        {"nothing", 0, {}},
        {"one item", 1, {{1, 0}}},
        {"64 x 0xffff fills one slice", 64u * 0xFFFFu, {{0xFFFF, 0}}},
        {"64 x 0xffff + 1 needs a second", 64u * 0xFFFFu + 1u, {{0xFFFF, 0}, {1, 64u * 0xFFFFu}}},
    };
    for (const auto& c : cases)
    {
        // Lives for one iteration, so the program and pipeline set by hand below are undone before
        // the next case.
        Rendering::Internal::RenderStateScope state;
        Rendering::RenderInterface::s_program = &program;
        Rendering::RenderInterface::s_computePipelineState =
            ParticleBuffersProgram::GetResetParticleBuffersKernel().getComputePipelineState();
        // A real kernel runs for each slice, so the buffers and limits it uses are bound by hand,
        // as no group method does it here.
        program.getParameter(program.m_ageBuffer).setBuffer(&buffers.m_ageBuffer);
        program.getParameter(program.m_perEmitterCountBuffer).setBuffer(&buffers.m_perEmitterCountBuffer);
        program.getParameter(program.m_perEmitterFlagsBuffer).setBuffer(&buffers.m_perEmitterFlagsBuffers[0]);
        program.getParameter(program.m_previousPerEmitterFlagsBuffer).setBuffer(&buffers.m_perEmitterFlagsBuffers[1]);
        program.getParameter(program.m_aliveListCountBuffer).setBuffer(&buffers.m_aliveListCountBuffer);
        program.getParameter(program.m_deadListBuffer).setBuffer(&buffers.m_deadListBuffer);
        program.getParameter(program.m_deadListCountBuffer).setBuffer(&buffers.m_deadListCountBuffer);
        program.getParameter(program.m_maxEmitterIndexCount).setValue(EMITTER_COUNT);
        program.getParameter(program.m_maxParticleCount).setValue(16u);

        g_slices.clear();
        // The hook is in place for this one call and is taken out before any check, so dispatches
        // made elsewhere are neither recorded nor redirected.
        g_dispatch = __glewDispatchCompute;
        __glewDispatchCompute = &RecordSlice;
        const ErrorCode code = ParticleDispatcher(program, program.m_dispatchIndex).dispatch(c.count, 64);
        __glewDispatchCompute = g_dispatch;
        program.resetBindings();
        EXPECT_EQ(code, ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(g_slices, c.expected) << c.name;
    }
}

TEST_F(ParticleBuffersTest, ACapacityPastTheStorageBlockIsRefusedBeforeAnythingIsMade)
{
    const uint64 limit = Rendering::GetMaxStorageBlockSize();
    ASSERT_GT(limit, 0u);
    // A position takes 16 bytes, so this is one particle more than the block can hold; a limit of
    // 2^27 bytes gives 8388609. The minimum is taken in 64 bits so that the cast to uint cannot
    // wrap.
    const uint overLimit = uint(std::min<uint64>(limit / 16 + 1, 0xFFFFFFFFu));
    // The second value is the largest uint. At 16 bytes each it needs 68719476720 bytes, which
    // does not fit 32 bits, so the size check has to be made in 64 bits.
    for (const uint count : {overLimit, 0xFFFFFFFFu})
    {
        LogCapture log;
        ParticleBuffers& fresh = makeRecord();
        EXPECT_EQ(fresh.create(count), ERROR_CODE_INVALID_ARGUMENT) << count;
        // Checked before the second group makes its own refused call, which is why one message is
        // expected.
        EXPECT_EQ(log.count("storage block limit of " + std::to_string(limit) + " bytes"), 1u) << count;
        for (const Rendering::BufferBase* buffer : std::initializer_list<const Rendering::BufferBase*>{
                 &fresh.m_positionBuffer, &fresh.m_ageBuffer, &fresh.m_perEmitterCountBuffer,
                 &fresh.m_deadListCountBuffer})
            EXPECT_EQ(buffer->getBuffer(), 0u) << count << ": nothing is created";

        ParticleBuffers& live = makeRecord();
        ASSERT_EQ(live.create(100), ERROR_CODE_NONE);
        // The same buffer name after the refusal proves that the old buffer was kept, whereas a
        // recreated one of equal size would look the same by capacity.
        const uint name = live.m_positionBuffer.getBuffer();
        EXPECT_EQ(live.create(count), ERROR_CODE_INVALID_ARGUMENT) << count;
        EXPECT_EQ(live.m_positionBuffer.getBuffer(), name) << count << ": the group keeps its buffers";
        EXPECT_EQ(live.getMaxParticleCount(), 100u) << count;
    }
}

TEST_F(ParticleBuffersTest, DestroyFreesEveryBufferAndEmitterIndex)
{
    ParticleBuffers& buffers = makeRecord();
    ASSERT_EQ(buffers.create(32), ERROR_CODE_NONE);
    // The read-back buffers are made by a compaction, not by create, so one has to run before
    // their release can be tested.
    ASSERT_EQ(buffers.compactBuffers(0.0f), ERROR_CODE_NONE);
    ASSERT_NE(buffers.m_asyncReadbackBuffers[4].getBuffer(), 0u) << "the read-back ring exists after a compaction";
    ASSERT_EQ(buffers.acquireEmitterIndex(), 0);
    // The names are saved first, because after destroy the objects report 0 and OpenGL could no
    // longer be asked about the old buffers.
    const uint names[] = {buffers.m_positionBuffer.getBuffer(), buffers.m_deadListCountBuffer.getBuffer(),
                          buffers.m_asyncReadbackBuffers[4].getBuffer()};
    ASSERT_EQ(buffers.destroy(), ERROR_CODE_NONE);
    for (const uint name : names)
        EXPECT_EQ(glIsBuffer(name), GL_FALSE);
    EXPECT_EQ(buffers.m_lightingBuffers[1].getBuffer(), 0u);
    EXPECT_EQ(buffers.getEmitterMask(), 0u);
    EXPECT_EQ(buffers.destroy(), ERROR_CODE_NONE) << "a second destroy finds nothing to do";
}

using SceneParticleBuffersTest = TestSupport::SceneGpuTest;

TEST_F(SceneParticleBuffersTest, DestroyingAnEmitterFreesTheBuffersOfItsRecordOnly)
{
    // The array is static and filled by the fixture, so its size is checked before entries are
    // looked up by emitter id.
    ASSERT_EQ(Scene::s_particleBuffers.getCount(), Scene::PARTICLE_BUFFER_COUNT);
    Scene scene;
    const ObjectRef<Emitter> doomed = scene.createObject<Emitter>();
    const ObjectRef<Emitter> kept = scene.createObject<Emitter>();
    ASSERT_TRUE(doomed.isValid() && kept.isValid());
    ParticleBuffers* doomedBuffers = doomed.resolve()->getParticleBuffers();
    ParticleBuffers* keptBuffers = kept.resolve()->getParticleBuffers();
    ASSERT_EQ(doomedBuffers, &Scene::s_particleBuffers[doomed.resolve()->m_id]);
    ASSERT_EQ(keptBuffers, &Scene::s_particleBuffers[kept.resolve()->m_id]);
    ASSERT_NE(doomedBuffers, keptBuffers);
    for (ParticleBuffers* buffers : {doomedBuffers, keptBuffers})
    {
        // Two buffers are created directly instead of a whole group, so destruction also has to
        // cope with a partly filled record.
        ASSERT_EQ(buffers->m_positionBuffer.create(8), ERROR_CODE_NONE);
        ASSERT_EQ(buffers->m_aliveListBuffer.create(8), ERROR_CODE_NONE);
        // Both records hand out index 0, since each has its own set of indices.
        ASSERT_EQ(buffers->acquireEmitterIndex(), 0);
    }
    const uint keptName = keptBuffers->m_positionBuffer.getBuffer();

    scene.destroyObject(doomed);
    EXPECT_EQ(doomedBuffers->m_positionBuffer.getBuffer(), 0u);
    EXPECT_EQ(doomedBuffers->m_aliveListBuffer.getBuffer(), 0u);
    EXPECT_EQ(doomedBuffers->getEmitterMask(), 0u) << "the record goes back with every index free";
    // The neighbour must keep its buffer name and its index, which shows that the release went to
    // the right entry of the shared array.
    EXPECT_EQ(keptBuffers->m_positionBuffer.getBuffer(), keptName);
    EXPECT_EQ(keptBuffers->getEmitterMask(), 1u);

    // Tear-down of the scene's resources frees the rest.
    EXPECT_EQ(Scene::DestroyDefaultMeshes(), ERROR_CODE_NONE);
    // The name was saved earlier, so OpenGL can confirm the deletion even though the record is no
    // longer in the array.
    EXPECT_EQ(glIsBuffer(keptName), GL_FALSE);
    EXPECT_EQ(Scene::s_particleBuffers.getCount(), 0u);
    // The resources are static, so they are put back for whatever runs next; this test itself
    // starts by expecting a full array.
    ASSERT_EQ(Scene::CreateDefaultMeshes(), ERROR_CODE_NONE);
}
