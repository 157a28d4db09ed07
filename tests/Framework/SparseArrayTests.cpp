/*
 * Checks a key-indexed array that keeps its elements packed, so the tests look at the lookups and
 * at the dense storage behind them. m_indices leads from a key to its dense position plus one, and
 * m_keys leads back from the position to the key; ExpectConsistent compares the two after inserts,
 * removals and growth. Fill gives key k the value 10k, which shows which element ended up where.
 * Counted and the recording component lists show when elements are destroyed, while replaced
 * allocators make growth fail or hand it dirty memory.
 */
#include "SparseArray.h"

#include "ContainerTestSupport.h"
#include "System/ComponentList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using TestSupport::LogCapture;
using TestSupport::ResidentKiB;
using TestSupport::ScopedAllocator;

namespace
{
    // Counts live elements, so that every move, removal and clear can be checked to destroy
    // exactly what it constructed.
    struct Counted
    {
        // Shared by the whole program, so a test sets it to 0 before it builds its array.
        static inline int s_live = 0;

        Counted() { ++s_live; }
        // Moving leaves the source alive, so it counts up too, and the source must still be
        // destroyed to balance it. Declaring this constructor also removes the implicit copy and
        // assignment, so array code that copies or assigns elements would not compile with this
        // type.
        Counted(Counted&& other) noexcept : m_value(other.m_value) { ++s_live; }
        ~Counted() { --s_live; }

        int m_value = 0;
    };

    std::vector<uint> DenseKeys(const SparseArray<uint>& array)
    {
        return std::vector<uint>(array.m_keys, array.m_keys + array.m_count);
    }

    std::vector<uint> DenseValues(const SparseArray<uint>& array)
    {
        return std::vector<uint>(array.begin(), array.end());
    }

    // Every present key maps to its dense position and back; every other key is absent.
    void ExpectConsistent(const SparseArray<uint>& array, const std::string& name)
    {
        uint present = 0;
        for (uint key = 0; key < array.m_capacity; ++key)
        {
            // One more than the dense position; 0 for a key without an element.
            if (array.m_indices[key] == 0)
                continue;
            const uint index = array.m_indices[key] - 1;
            ++present;
            // The bound is asserted before m_keys is read with it. ASSERT_LT returns from this
            // helper alone, so the calling test goes on after such a failure.
            ASSERT_LT(index, array.m_count) << name << ", key " << key;
            EXPECT_EQ(array.m_keys[index], key) << name;
        }
        // Equal counts rule out a dense element that no key leads to, which the loop over the keys
        // cannot see.
        EXPECT_EQ(present, array.m_count) << name;
    }

    void Fill(SparseArray<uint>& array, const std::vector<uint>& keys)
    {
        // insert returns null when it refuses a key or cannot grow, so this helper is only for
        // inserts that must succeed.
        for (uint key : keys)
            *array.insert(key) = key * 10;
    }
}

TEST(SparseArray, InsertBeyondCapacityGrows)
{
    // The new capacity is the larger of cap + (cap + 2) / 2 and key + 1. From 2048 the first gives
    // 2048 + 1025 = 3073, enough for key 2048 but not for 5000, which needs 5001. From 0 it gives
    // 1, so an empty array can grow at all.
    const struct
    {
        uint capacity;
        uint key;
        uint expected;
    } cases[] = {
        {2048, 2047, 2048}, // the last key inside needs no growth
        {2048, 2048, 3073}, // cap + (cap + 2) / 2
        {2048, 5000, 5001}, // the key itself when it is larger
        {0, 0, 1},
        {1, 1, 2},
    };
    for (const auto& c : cases)
    {
        SparseArray<uint> array(c.capacity);
        // Filling keys 3 and 1 into capacities 0 and 1 would itself grow the array and spoil the
        // starting capacity under test.
        if (c.capacity > 3)
            Fill(array, {3, 1});
        uint* element = array.insert(c.key);
        ASSERT_NE(element, nullptr) << c.capacity << " <- " << c.key;
        EXPECT_EQ(*element, 0u);
        EXPECT_EQ(array.m_capacity, c.expected) << c.capacity << " <- " << c.key;
        EXPECT_EQ(array.find(c.key), element);
        if (c.capacity > 3)
        {
            EXPECT_EQ(*array.find(3), 30u) << "elements survive the growth";
            EXPECT_EQ(*array.find(1), 10u);
        }
        ExpectConsistent(array, std::to_string(c.capacity) + " <- " + std::to_string(c.key));
    }
}

TEST(SparseArray, RemoveMovesTheLastElementIntoTheGap)
{
    // With 10, 20, 30 packed in that order, removing 10 puts 30 at position 0 and leaves 30, 20.
    // Key 5000 lies outside the table of 64 and must be turned away before m_indices is read.
    const struct
    {
        const char* name;
        uint removed;
        std::vector<uint> keys;
        std::vector<uint> values;
    } cases[] = {
        {"first of three", 10, {30, 20}, {300, 200}},
        {"middle", 20, {10, 30}, {100, 300}},
        {"last only shrinks", 30, {10, 20}, {100, 200}},
        {"absent key", 11, {10, 20, 30}, {100, 200, 300}},
        {"key beyond the capacity", 5000, {10, 20, 30}, {100, 200, 300}},
    };
    for (const auto& c : cases)
    {
        SparseArray<uint> array(64);
        Fill(array, {10, 20, 30});
        array.remove(c.removed);
        EXPECT_EQ(DenseKeys(array), c.keys) << c.name;
        EXPECT_EQ(DenseValues(array), c.values) << c.name;
        EXPECT_EQ(array.find(c.removed), nullptr) << c.name;
        ExpectConsistent(array, c.name);
    }
}

TEST(SparseArray, InsertingAnExistingKeyResetsItInPlace)
{
    SparseArray<uint> array(16);
    Fill(array, {4, 9});
    uint* element = array.insert(4);
    EXPECT_EQ(element, array.m_data);
    EXPECT_EQ(*element, 0u);
    EXPECT_EQ(array.m_count, 2u);

    std::vector<int> released;
    SparseArray<ComponentList> lists(16);
    TestSupport::AppendRecording(*lists.insert(5), 1, released);
    TestSupport::AppendRecording(*lists.insert(7), 2, released);
    TestSupport::AppendRecording(*lists.find(7), 3, released);
    // Resetting key 7 has to destroy its old list, which releases components 2 and 3, and leave an
    // empty list at the same position 1. Component 1 under key 5 stays.
    ComponentList* fresh = lists.insert(7);
    EXPECT_EQ(released, (std::vector<int>{2, 3}));
    EXPECT_EQ(fresh, lists.m_data + 1);
    EXPECT_EQ(fresh->m_count, 0u);
    EXPECT_EQ(fresh->m_entries, nullptr);
}

TEST(SparseArray, ClearReleasesEveryComponentOnceInDenseAndListOrder)
{
    std::vector<int> released;
    {
        SparseArray<ComponentList> lists(8);
        TestSupport::AppendRecording(*lists.insert(6), 60, released);
        TestSupport::AppendRecording(*lists.find(6), 61, released);
        TestSupport::AppendRecording(*lists.insert(2), 20, released);
        TestSupport::AppendRecording(*lists.insert(4), 40, released);
        TestSupport::AppendRecording(*lists.find(4), 41, released);
        TestSupport::AppendRecording(*lists.find(4), 42, released);
        lists.remove(6); // moves the list of key 4 to dense position 0
        EXPECT_EQ(released, (std::vector<int>{60, 61}));
        released.clear();

        // The dense order is now 4, 2, so 40, 41, 42 are released before 20, which is neither key
        // order nor insertion order.
        lists.clear();
        EXPECT_EQ(released, (std::vector<int>{40, 41, 42, 20}));
        EXPECT_EQ(lists.m_count, 0u);
        EXPECT_EQ(lists.m_capacity, 8u);
        for (uint key = 0; key < lists.m_capacity; ++key)
            EXPECT_EQ(lists.find(key), nullptr) << key;
    }
    EXPECT_EQ(released.size(), 4u) << "the destructor finds nothing left to release";
}

TEST(SparseArray, ElementsAreDestroyedExactlyOnce)
{
    Counted::s_live = 0;
    {
        SparseArray<Counted> array(2);
        // Keys 0, 3, ... 39 make 14 elements and force the array of 2 to grow several times, so
        // elements move between blocks on the way.
        for (uint key = 0; key < 40; key += 3)
            array.insert(key)->m_value = int(key);
        // Key 9 exists, so its element is replaced. Removing 0 then brings 39 to position 0, and
        // removing 39 brings 36 there; 12 elements remain.
        array.insert(9);
        array.remove(0);
        array.remove(39);
        EXPECT_EQ(Counted::s_live, int(array.m_count));
        EXPECT_EQ(array.find(12)->m_value, 12);
        array.clear();
        EXPECT_EQ(Counted::s_live, 0);
        array.insert(1);
    }
    EXPECT_EQ(Counted::s_live, 0);
}

TEST(SparseArray, TheReservedKeyIsRefused)
{
    LogCapture log;
    SparseArray<uint> array(4);
    Fill(array, {1});
    EXPECT_EQ(array.insert(SparseArray<uint>::ABSENT), nullptr);
    EXPECT_EQ(log.count("(0x2: Invalid argument)"), 1u);
    EXPECT_EQ(array.m_capacity, 4u);
    EXPECT_EQ(DenseKeys(array), (std::vector<uint>{1}));
}

TEST(SparseArray, FailedGrowthLeavesTheArrayUntouched)
{
    // The first, second or third of the three allocations fails.
    for (int allowed = 0; allowed < 3; ++allowed)
    {
        SparseArray<uint> array(4);
        Fill(array, {2, 0});
        LogCapture log;
        {
            // Both calls draw on one allowance, so once insert has used it up, reserve fails as
            // well. With 2 allowed, two blocks are obtained before the third is refused, and the
            // array must still keep its old ones.
            ScopedAllocator failing(allowed);
            EXPECT_EQ(array.insert(100), nullptr) << "allowed " << allowed;
            EXPECT_FALSE(array.reserve(50)) << "allowed " << allowed;
        }
        EXPECT_EQ(log.count("(0x7: Out of memory)"), 1u) << "allowed " << allowed;
        EXPECT_EQ(array.m_capacity, 4u);
        EXPECT_EQ(DenseKeys(array), (std::vector<uint>{2, 0}));
        EXPECT_EQ(DenseValues(array), (std::vector<uint>{20, 0}));
        ExpectConsistent(array, "allowed " + std::to_string(allowed));
    }
}

TEST(SparseArray, FailedConstructionLeavesAnEmptyArrayThatCanGrowLater)
{
    LogCapture log;
    std::unique_ptr<SparseArray<uint>> array;
    {
        // The second allocation fails, so one block is already held when the construction gives
        // up. The null pointers below show that no half-built state remains.
        ScopedAllocator failing(1);
        array = std::make_unique<SparseArray<uint>>(2048);
    }
    EXPECT_EQ(log.count("Unable to allocate the sparse array memory (0x7: Out of memory)"), 1u);
    EXPECT_EQ(array->m_capacity, 0u);
    EXPECT_EQ(array->m_data, nullptr);
    EXPECT_EQ(array->m_keys, nullptr);
    EXPECT_EQ(array->m_indices, nullptr);
    EXPECT_EQ(array->find(0), nullptr);
    // From capacity 0 the growth step alone would give 1, so the key sets the size: 5 + 1 = 6.
    ASSERT_NE(array->insert(5), nullptr);
    EXPECT_EQ(array->m_capacity, 6u);
}

// The table of a large array's keys is not written when it is made, so that the keys nobody uses
// stay out of the process's resident set; written with a marker for the absent keys, 16 Mi keys
// made 64 MiB resident at once.
TEST(SparseArray, ALargeTableStaysOutOfTheResidentSetUntilItsKeysAreUsed)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator maps its blocks itself";
#endif
    constexpr uint KEYS = 1u << 24;
    const long before = ResidentKiB();
    SparseArray<uint> array(KEYS);
    const long grown = ResidentKiB() - before;
    // A fully written table would take 2^24 keys of 4 bytes, 65536 KiB, far above this limit of
    // 8192 KiB.
    EXPECT_LT(grown, 8 * 1024) << "KiB made resident by the construction";
    EXPECT_EQ(array.find(KEYS - 1), nullptr);
    Fill(array, {KEYS - 1, 0, KEYS / 2});
    EXPECT_EQ(*array.find(KEYS / 2), KEYS / 2 * 10);
    array.remove(0);
    EXPECT_EQ(array.find(0), nullptr);
    EXPECT_EQ(DenseKeys(array), (std::vector<uint>{KEYS - 1, KEYS / 2}));
}

// A table grown from a swapped-in heap (the engine's tests swap one in to refuse allocations)
// starts with every new key absent too, though that heap's blocks hold anything.
TEST(SparseArray, AGrownTableFromAnotherHeapStartsWithEveryNewKeyAbsent)
{
    struct GarbageHeap
    {
        Memory::AllocateFunction m_saved = Memory::g_allocate;
        GarbageHeap() { Memory::g_allocate = Allocate; }
        ~GarbageHeap() { Memory::g_allocate = m_saved; }
        static void* Allocate(size_t bytes)
        {
            void* block = std::malloc(bytes);
            // These bytes make an unwritten index entry 0xabababab, which is not 0 and so reads as
            // a present key. The growth therefore has to zero the entries beyond the old capacity
            // itself.
            if (block)
                std::memset(block, 0xab, bytes);
            return block;
        }
    };
    SparseArray<uint> array(2);
    Fill(array, {1});
    {
        const GarbageHeap heap;
        ASSERT_TRUE(array.reserve(4096));
    }
    for (uint key = 0; key < array.m_capacity; ++key)
        EXPECT_EQ(array.find(key) != nullptr, key == 1) << "key " << key;
    ExpectConsistent(array, "grown");
}
