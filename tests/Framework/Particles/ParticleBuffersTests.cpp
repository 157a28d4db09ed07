/*
 * Checks the free list that hands out a group's emitter indices, first on the dispenser alone and
 * then through ParticleBuffers. Drain empties a dispenser so that a test can control exactly what
 * is free before it releases and reacquires. The last test also follows m_emitterResetFlags, the
 * mask of newly acquired indices, which it clears by hand where a compaction would otherwise do
 * so.
 */
#include "Particles/ParticleBuffers.h"

#include "../ContainerTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Particles;
using TestSupport::LogCapture;

namespace
{
    constexpr uint INDEX_COUNT = EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT;
    constexpr const char* NO_INDEX_MESSAGE = "Failed to allocate the required emitter index (0x7: Out of memory)";

    // Takes every index that is still free.
    std::vector<int> Drain(EmitterIndexDispenser& dispenser)
    {
        // Testing m_head instead of waiting for -1 keeps the failed acquire, and the message it
        // logs, out of the result.
        std::vector<int> taken;
        while (dispenser.m_head != -1)
            taken.push_back(dispenser.acquire());
        return taken;
    }
} // namespace

TEST(EmitterIndexDispenserTest, HandsOutIndicesInOrderAndRefusesTheThirtyThird)
{
    EmitterIndexDispenser dispenser;
    LogCapture log;
    for (uint i = 0; i < INDEX_COUNT; ++i)
        EXPECT_EQ(dispenser.acquire(), int(i));
    EXPECT_EQ(dispenser.getTakenMask(), 0xFFFFFFFFu);
    EXPECT_EQ(log.count(NO_INDEX_MESSAGE), 0u);
    EXPECT_EQ(dispenser.acquire(), -1);
    EXPECT_EQ(log.count(NO_INDEX_MESSAGE), 1u);
    EXPECT_EQ(dispenser.getTakenMask(), 0xFFFFFFFFu);
}

TEST(EmitterIndexDispenserTest, ReleasesFollowTheirRules)
{
    // Each case starts with all 32 indices taken, so the second drain returns just what the
    // releases put back. Releasing 5, 9, 0 yields 0, 9, 5, as a stack would.
    const struct
    {
        const char* name;
        std::vector<uint> releases;
        // What acquiring hands out afterwards until none is left.
        std::vector<int> reacquired;
    } cases[] = {
        {"the last released comes first", {5, 9, 0}, {0, 9, 5}},
        {"a second release of the same index changes nothing", {5, 5}, {5}},
        {"indices past 31 are ignored", {32, 0xFFFFFFFFu, 31}, {31}},
        {"nothing released", {}, {}},
    };
    for (const auto& c : cases)
    {
        EmitterIndexDispenser dispenser;
        Drain(dispenser);
        for (const uint index : c.releases)
            dispenser.release(index);
        EXPECT_EQ(Drain(dispenser), c.reacquired) << c.name;
        EXPECT_EQ(dispenser.getTakenMask(), 0xFFFFFFFFu) << c.name;
    }
}

TEST(EmitterIndexDispenserTest, ReleasingAFreeIndexChangesNothing)
{
    EmitterIndexDispenser dispenser;
    ASSERT_EQ(dispenser.acquire(), 0);
    ASSERT_EQ(dispenser.acquire(), 1);
    // Index 7 is still free here. Linking it in again would hand it out twice, so the drain must
    // give exactly the 30 indices from 2 to 31.
    dispenser.release(7);
    EXPECT_EQ(dispenser.getTakenMask(), 0x3u);
    std::vector<int> rest = Drain(dispenser);
    ASSERT_EQ(rest.size(), INDEX_COUNT - 2);
    EXPECT_EQ(rest.front(), 2);
    EXPECT_EQ(rest.back(), 31);
}

TEST(ParticleBuffersRecordTest, StartsEmptyAndMarksNewIndicesForTheNextCompaction)
{
    ParticleBuffers buffers;
    EXPECT_EQ(buffers.m_positionBuffer.getBuffer(), 0u) << "the constructor makes no GPU object";
    EXPECT_EQ(buffers.m_sortParticles, 1);
    EXPECT_FLOAT_EQ(buffers.m_temporalBlend, 0.9f);
    EXPECT_EQ(buffers.m_particleIndexMask, 0xFFFFFFFFu);
    EXPECT_EQ(buffers.getEmitterMask(), 0u);

    EXPECT_EQ(buffers.acquireEmitterIndex(), 0);
    EXPECT_EQ(buffers.acquireEmitterIndex(), 1);
    EXPECT_EQ(buffers.m_emitterResetFlags, 0x3u);
    // Clearing bits 0 and 1 lets the later 0x1 come only from index 0 being acquired again.
    buffers.m_emitterResetFlags = 0;
    buffers.releaseEmitterIndex(0);
    EXPECT_EQ(buffers.getEmitterMask(), 0x2u);
    EXPECT_EQ(buffers.acquireEmitterIndex(), 0);
    EXPECT_EQ(buffers.m_emitterResetFlags, 0x1u) << "a reused index is marked again";

    // This empties the dispenser directly, leaving the failing call below as the only one that
    // could set a flag.
    Drain(buffers.m_emitterIndexDispenser);
    buffers.m_emitterResetFlags = 0;
    LogCapture log;
    EXPECT_EQ(buffers.acquireEmitterIndex(), -1);
    EXPECT_EQ(buffers.m_emitterResetFlags, 0u) << "no index, nothing marked";
    EXPECT_EQ(log.count(NO_INDEX_MESSAGE), 1u);
}
