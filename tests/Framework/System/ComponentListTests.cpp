/*
 * Checks how component lists grow, clear, move and cope with a failed append. The tests fill lists
 * with recording components whose names land in a `released` vector once they are released, so its
 * contents show which components went and in what order. The vector is declared ahead of the lists
 * and therefore outlives them.
 */
#include "System/ComponentList.h"

#include "../ContainerTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using TestSupport::LogCapture;
using TestSupport::RecordingComponent;
using TestSupport::ScopedAllocator;

TEST(ComponentList, GrowsByHalfPlusOne)
{
    std::vector<int> released;
    ComponentList list;
    std::vector<uint> capacities;
    for (int i = 0; i < 92; ++i)
    {
        const uint before = list.m_capacity;
        TestSupport::AppendRecording(list, i, released);
        if (list.m_capacity != before)
            capacities.push_back(list.m_capacity);
    }
    // Each step is capacity + capacity / 2 + 1 in whole numbers: 7 + 3 + 1 = 11, then 11 + 5 + 1 =
    // 17. The 92 appends fill the last capacity exactly.
    EXPECT_EQ(capacities, (std::vector<uint>{1, 2, 4, 7, 11, 17, 26, 40, 61, 92}));
    for (uint i = 0; i < list.m_count; ++i)
        EXPECT_EQ(static_cast<RecordingComponent*>(list.m_entries[i].m_component)->m_name, int(i));
}

TEST(ComponentList, ClearReleasesInOrderAndKeepsTheCapacity)
{
    std::vector<int> released;
    ComponentList list;
    for (int i = 0; i < 7; ++i)
        TestSupport::AppendRecording(list, i, released);
    EXPECT_EQ(list.m_capacity, 7u);
    list.clear();
    EXPECT_EQ(released, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(list.m_count, 0u);
    EXPECT_EQ(list.m_capacity, 7u);
    for (uint i = 0; i < list.m_capacity; ++i)
        EXPECT_EQ(list.m_entries[i].m_component, nullptr) << i;
}

TEST(ComponentList, MoveAssignmentReleasesTheTargetsComponents)
{
    std::vector<int> released;
    GeneratorComponentList target;
    GeneratorComponentList source;
    TestSupport::AppendRecording(target, 1, released);
    TestSupport::AppendRecording(source, 2, released);
    TestSupport::AppendRecording(source, 3, released);
    // Noted so that the checks after the move can tell a handed-over array from a copied one.
    const ComponentEntry* entries = source.m_entries;

    GeneratorComponentList& alias = target;
    target = std::move(alias);
    EXPECT_TRUE(released.empty()) << "self-assignment changes nothing";
    EXPECT_EQ(target.m_count, 1u);

    target = std::move(source);
    EXPECT_EQ(released, (std::vector<int>{1}));
    EXPECT_EQ(target.m_entries, entries);
    EXPECT_EQ(target.m_count, 2u);
    EXPECT_EQ(source.m_entries, nullptr);
    EXPECT_EQ(source.m_count, 0u);
    EXPECT_EQ(source.m_capacity, 0u);
}

TEST(ComponentList, FailedGrowthKeepsTheList)
{
    std::vector<int> released;
    ComponentList list;
    TestSupport::AppendRecording(list, 1, released);
    TestSupport::AppendRecording(list, 2, released);
    // Allocated before the failing allocator is in place, so that the append below is what runs
    // out of memory.
    RecordingComponent* extra = FreeList<RecordingComponent>::Allocate(3, &released);
    LogCapture log;
    {
        ScopedAllocator failing(0);
        EXPECT_EQ(list.append(extra, &FreeList<RecordingComponent>::Delete<System::ComponentBase>),
                  ERROR_CODE_OUT_OF_MEMORY);
    }
    // The list is full at 2, so the refused capacity is 2 + 1 + 1 = 4.
    EXPECT_EQ(log.count("Unable to grow the component list to 4 entries"), 1u);
    EXPECT_EQ(list.m_count, 2u);
    EXPECT_EQ(list.m_capacity, 2u);
    // A failed append leaves the component with the caller, which has to release it. Only name 3
    // is recorded, so the list's own two are still alive.
    FreeList<RecordingComponent>::Delete(extra);
    EXPECT_EQ(released, (std::vector<int>{3}));
}
