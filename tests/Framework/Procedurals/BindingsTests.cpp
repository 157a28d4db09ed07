/*
 * Checks how a parameter table grows, shrinks and fails. allocate() takes the number of entries to
 * add and resize() the new total, and both must leave the old entries intact when the heap
 * refuses. FillEntry stamps entries with a pattern made from a seed, so the tests can build the
 * expected bytes again later. ScopedAllocator records heap requests; here -1 lets them through and
 * 0 refuses them.
 */
#include "Procedurals/Bindings.h"

#include "../ContainerTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

using Procedurals::Internal::BindingEntry;
using Procedurals::Internal::Bindings;
using TestSupport::LogCapture;
using TestSupport::ScopedAllocator;

namespace
{
    // Every byte of an entry set, so that a copy that drops or shifts one shows.
    void FillEntry(BindingEntry& entry, uint seed)
    {
        // The pattern goes in first because it would wipe the fields set below. Name bytes behind
        // the terminator keep it: seed 1 leaves 0xa1 after "Entry1".
        std::memset(&entry, int(0xa0 + seed), sizeof(entry));
        entry.m_kind = seed;
        std::snprintf(entry.m_name, sizeof(entry.m_name), "Entry%u", seed);
    }

    bool IsZeroed(const BindingEntry& entry)
    {
        // The comparison is bytewise, so it also covers name bytes behind the terminator, which a
        // string comparison would pass over.
        static const BindingEntry zero{};
        return std::memcmp(&entry, &zero, sizeof(entry)) == 0;
    }
}

TEST(ParameterTable, AllocateAppendsZeroedEntriesBehindTheOldOnes)
{
    const struct
    {
        const char* name;
        uint before;
        uint added;
    } cases[] = {
        {"nothing added to an empty table", 0, 0},
        {"nothing added to three entries", 3, 0},
        {"an empty table grows", 0, 4},
        {"three entries grow by two", 3, 2},
        {"one entry grows by one", 1, 1},
    };
    for (const auto& c : cases)
    {
        Bindings table;
        ASSERT_TRUE(table.allocate(c.before)) << c.name;
        for (uint i = 0; i < c.before; ++i)
            FillEntry(table.m_entries[i], i);
        const BindingEntry* oldEntries = table.m_entries;

        // Counting starts after the table is set up, so s_requests holds just the requests of the
        // call under test.
        ScopedAllocator counting(-1);
        EXPECT_TRUE(table.allocate(c.added)) << c.name;
        EXPECT_EQ(counting.s_requests.size(), c.added == 0 ? 0u : 1u) << c.name;
        // The count is asserted because the loops below index the entries by it.
        ASSERT_EQ(table.m_count, c.before + c.added) << c.name;
        if (c.added == 0)
        {
            EXPECT_EQ(table.m_entries, oldEntries) << c.name;
        }
        for (uint i = 0; i < c.before; ++i)
        {
            BindingEntry expected;
            FillEntry(expected, i);
            EXPECT_EQ(std::memcmp(&table.m_entries[i], &expected, sizeof(expected)), 0) << c.name << ", entry " << i;
        }
        for (uint i = c.before; i < table.m_count; ++i)
            EXPECT_TRUE(IsZeroed(table.m_entries[i])) << c.name << ", entry " << i;
    }
}

TEST(ParameterTable, AFailedAllocationLeavesTheTableWhole)
{
    const struct
    {
        const char* name;
        // With three entries present, adding 0xfffffffe gives 0x100000001, which would wrap to 1
        // in 32 bits.
        uint added;
        // A count whose total does not fit the table's 32-bit count never reaches the heap.
        size_t heapRequests;
    } cases[] = {
        {"the heap refuses", 2, 1},
        {"the count would wrap", 0xfffffffeu, 0},
    };
    for (const auto& c : cases)
    {
        Bindings table;
        ASSERT_TRUE(table.allocate(3)) << c.name;
        for (uint i = 0; i < 3; ++i)
            FillEntry(table.m_entries[i], i);
        const BindingEntry* oldEntries = table.m_entries;

        ScopedAllocator failing(0);
        EXPECT_FALSE(table.allocate(c.added)) << c.name;
        EXPECT_EQ(failing.s_requests.size(), c.heapRequests) << c.name;
        EXPECT_EQ(table.m_count, 3u) << c.name;
        EXPECT_EQ(table.m_entries, oldEntries) << c.name;
        // Reading the names back shows that the old block still holds its contents, not merely
        // that the pointer is unchanged.
        for (uint i = 0; i < 3; ++i)
            EXPECT_EQ(std::string(table.m_entries[i].m_name), "Entry" + std::to_string(i)) << c.name;
    }
}

TEST(ParameterTable, ResizeGrowsThroughAllocateAndReportsItsFailure)
{
    Bindings table;
    ASSERT_EQ(table.resize(2), ERROR_CODE_NONE);
    FillEntry(table.m_entries[0], 7);
    {
        LogCapture log;
        ScopedAllocator failing(0);
        // The log names the requested total, 5, and not the 3 entries that would be added.
        EXPECT_EQ(table.resize(5), ERROR_CODE_OUT_OF_MEMORY);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.lines[0].find("Unable to grow the parameter table to 5 entries"), std::string::npos);
    }
    EXPECT_EQ(table.m_count, 2u);
    // The same request succeeds once the heap is back, so the failed attempt left a table that can
    // still grow.
    ASSERT_EQ(table.resize(5), ERROR_CODE_NONE);
    EXPECT_EQ(table.m_entries[0].m_kind, 7u);
    for (uint i = 2; i < 5; ++i)
        EXPECT_TRUE(IsZeroed(table.m_entries[i])) << "entry " << i;
    // Shrinking keeps the block and asks the heap for nothing.
    ScopedAllocator counting(-1);
    EXPECT_EQ(table.resize(1), ERROR_CODE_NONE);
    EXPECT_EQ(table.m_count, 1u);
    EXPECT_TRUE(counting.s_requests.empty());
}
