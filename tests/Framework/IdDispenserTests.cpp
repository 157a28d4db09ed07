/*
 * Tests IdDispenser through its calls and its raw entries, because the free list is kept inside
 * the entry array. The upper 16 bits of an entry hold a generation; the lower 16 hold the next
 * free index, 0xffff at the end of the chain, or 0xfffe while the index is taken. The tests take
 * and release chosen ids, then compare entries, head and chain, and for refused calls also the
 * logged message.
 */
#include "IdDispenser.h"

#include "ContainerTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using TestSupport::LogCapture;
using TestSupport::ScopedAllocator;

namespace
{
    // Indices of the free chain from the head, at most the capacity of them (a loop shows as a
    // chain longer than the capacity).
    std::vector<uint> FreeChain(const IdDispenser& dispenser)
    {
        // The size test admits one index more than the capacity: with capacity 4 a looping chain
        // stops at 5 entries.
        std::vector<uint> chain;
        for (uint16 index = dispenser.m_head; index != IdDispenser::END && chain.size() <= dispenser.m_capacity;
             index = uint16(dispenser.m_entries[index] & 0xffff))
            chain.push_back(index);
        return chain;
    }

    // Packs an id as the dispenser does: Id(7, 2) is 0x70002. The index must fit in 16 bits.
    uint Id(uint generation, uint index)
    {
        return generation << 16 | index;
    }
}

TEST(IdDispenser, CreateChainsEveryIndexAtGenerationOne)
{
    IdDispenser dispenser;
    ASSERT_EQ(dispenser.create(512), 0u);
    EXPECT_EQ(dispenser.m_capacity, 512u);
    EXPECT_EQ(dispenser.m_head, 0u);
    // Generation 1 with next index 1. Entry 510 likewise points to 0x1ff, which is 511, and entry
    // 511 ends the chain.
    EXPECT_EQ(dispenser.m_entries[0], 0x10001u);
    EXPECT_EQ(dispenser.m_entries[510], 0x101ffu);
    EXPECT_EQ(dispenser.m_entries[511], 0x0000ffffu);
    EXPECT_EQ(FreeChain(dispenser).size(), 512u);
}

TEST(IdDispenser, TakeUnlinksTheIndexWhereverItIsInTheChain)
{
    const struct
    {
        const char* name;
        uint index;
        std::vector<uint> chain;
    } cases[] = {
        {"head", 0, {1, 2, 3}},
        {"middle", 2, {0, 1, 3}},
        {"last", 3, {0, 1, 2}},
    };
    for (const auto& c : cases)
    {
        IdDispenser dispenser;
        ASSERT_EQ(dispenser.create(4), 0u);
        EXPECT_TRUE(dispenser.take(Id(7, c.index))) << c.name;
        EXPECT_EQ(FreeChain(dispenser), c.chain) << c.name;
        // A taken entry stores the generation of the id plus one, here 7 + 1, beside the taken
        // mark.
        EXPECT_EQ(dispenser.m_entries[c.index], Id(8, 0xfffe)) << c.name;
    }
}

// While index 5 is taken it is refused under every generation tried, even the stored 4. Release
// accepts generation 3 because 3 + 1 is stored, and keeps the 4. Once free, the index can be taken
// with an unrelated generation such as 9.
TEST(IdDispenser, TakenIdGoesBackWithItsGenerationAdvanced)
{
    IdDispenser dispenser;
    ASSERT_EQ(dispenser.create(512), 0u);
    EXPECT_TRUE(dispenser.take(Id(3, 5)));
    EXPECT_FALSE(dispenser.take(Id(3, 5)));
    EXPECT_FALSE(dispenser.take(Id(4, 5)));
    ASSERT_EQ(dispenser.release(Id(3, 5)), 0u);
    EXPECT_EQ(dispenser.m_entries[5] >> 16, 4u);
    EXPECT_EQ(dispenser.m_head, 5u);
    EXPECT_TRUE(dispenser.take(Id(9, 5)));
}

// Taking 2, 5 and 6 leaves 0, 1, 3, 4, 7. Each release puts its index at the head, so releasing 5
// and then 2 puts 2, 5 in front.
TEST(IdDispenser, ReleasedIndicesAreReusedLastInFirstOut)
{
    IdDispenser dispenser;
    ASSERT_EQ(dispenser.create(8), 0u);
    for (uint index : {2u, 5u, 6u})
        ASSERT_TRUE(dispenser.take(Id(1, index)));
    ASSERT_EQ(dispenser.release(Id(1, 5)), 0u);
    ASSERT_EQ(dispenser.release(Id(1, 2)), 0u);
    EXPECT_EQ(FreeChain(dispenser), (std::vector<uint>{2, 5, 0, 1, 3, 4, 7}));
}

TEST(IdDispenser, TakeFailsOutsideTheDispenserOrWhenNothingIsFree)
{
    IdDispenser dispenser;
    ASSERT_EQ(dispenser.create(2), 0u);
    // Index 2 is the first one past a capacity of 2.
    EXPECT_FALSE(dispenser.take(Id(1, 2)));
    EXPECT_FALSE(dispenser.take(Id(1, 0xffff)));
    EXPECT_TRUE(dispenser.take(Id(1, 0)));
    EXPECT_TRUE(dispenser.take(Id(1, 1)));
    EXPECT_EQ(dispenser.m_head, IdDispenser::END);
    EXPECT_FALSE(dispenser.take(Id(1, 1)));
    // The generation wraps within 16 bits.
    ASSERT_EQ(dispenser.release(Id(1, 1)), 0u);
    EXPECT_TRUE(dispenser.take(Id(0xffff, 1)));
    // 0xffff + 1 becomes 0 in the upper half without disturbing the mark below, and the release
    // that follows still matches.
    EXPECT_EQ(dispenser.m_entries[1], 0x0000fffeu);
    EXPECT_EQ(dispenser.release(Id(0xffff, 1)), 0u);
}

TEST(IdDispenser, ReleasingAnIdThatIsNotTakenIsRefused)
{
    const struct
    {
        const char* name;
        uint id;
    } cases[] = {
        {"never taken", Id(1, 3)},
        {"released twice", Id(1, 5)},
        {"older generation of a taken index", Id(0, 2)},
        {"beyond the capacity", Id(1, 8)},
        {"end marker", Id(1, 0xffff)},
    };
    // Index 2 stays taken with generation 2 stored, so an id of generation 0 does not match. Index
    // 5 is back at the head, which leaves 7 of the 8 indices free.
    IdDispenser dispenser;
    ASSERT_EQ(dispenser.create(8), 0u);
    ASSERT_TRUE(dispenser.take(Id(1, 2)));
    ASSERT_TRUE(dispenser.take(Id(1, 5)));
    ASSERT_EQ(dispenser.release(Id(1, 5)), 0u);
    // A refused release must leave every entry as it is in this copy.
    const std::vector<uint> entries(dispenser.m_entries, dispenser.m_entries + 8);
    for (const auto& c : cases)
    {
        LogCapture log;
        EXPECT_EQ(dispenser.release(c.id), ERROR_CODE_INVALID_ARGUMENT) << c.name;
        EXPECT_EQ(log.count("(0x2: Invalid argument)"), 1u) << c.name;
        EXPECT_EQ(std::vector<uint>(dispenser.m_entries, dispenser.m_entries + 8), entries) << c.name;
        EXPECT_EQ(dispenser.m_head, 5u) << c.name;
    }
    // The chain still ends, so a take of an index that is not on it returns.
    EXPECT_EQ(FreeChain(dispenser).size(), 7u);
    EXPECT_FALSE(dispenser.take(Id(1, 2)));
}

// A valid count fails when no allocation is allowed, while 0 and 0xffff are refused as arguments.
// After either, take and release must fail cleanly on the empty dispenser.
TEST(IdDispenser, FailedOrInvalidCreationLeavesAnEmptyDispenser)
{
    const struct
    {
        uint count;
        int allowedAllocations;
        const char* message;
    } cases[] = {
        {512, 0, "Unable to allocate 512 ids into the dispenser (0x7: Out of memory)"},
        {0, -1, "(0x2: Invalid argument)"},
        {0xffff, -1, "(0x2: Invalid argument)"},
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        IdDispenser dispenser;
        {
            // Limits allocations during create alone; the checks run after it is gone.
            ScopedAllocator heap(c.allowedAllocations);
            EXPECT_NE(dispenser.create(c.count), 0u) << c.count;
        }
        EXPECT_EQ(log.count(c.message), 1u) << c.count;
        EXPECT_EQ(dispenser.m_capacity, 0u);
        EXPECT_EQ(dispenser.m_entries, nullptr);
        EXPECT_EQ(dispenser.m_head, IdDispenser::END);
        EXPECT_FALSE(dispenser.take(Id(1, 0))) << c.count;
        EXPECT_EQ(dispenser.release(Id(1, 0)), ERROR_CODE_INVALID_ARGUMENT) << c.count;
    }
    IdDispenser largest;
    ASSERT_EQ(largest.create(IdDispenser::MAX_CAPACITY), 0u);
    // 0xfffd is the last index below the two marks 0xfffe and 0xffff.
    EXPECT_TRUE(largest.take(Id(1, 0xfffd)));
}
