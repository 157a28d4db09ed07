/*
 * Checks a fixed-capacity pool that keeps its live records packed at the front of a dense array
 * and hands out handles to them. A handle's id holds a slot number in its low 16 bits and that
 * slot's generation in the high 16. Resolving goes from the handle to the slot and from there to
 * the record's dense position, so records may move while handles stay good. Freed slots wait in a
 * chain, and the generation tells a slot's new owner from its old one. The tests follow ids, dense
 * order and chain order through allocation, removal, clearing and creation, failed creation
 * included.
 */
#include "PackedFreelist.h"

#include "ContainerTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using TestSupport::LogCapture;
using TestSupport::ScopedAllocator;

namespace
{
    // A scene-object-like record: moving it marks the moved-from record's key as gone.
    struct Record
    {
        explicit Record(uint key) : m_key(key) {}
        // Declaring only this assignment leaves the type without copy or move construction, so the
        // pool has to build records in place and move them by assignment.
        Record& operator=(Record&& other) noexcept
        {
            m_key = other.m_key;
            other.m_key = 0xffffffff;
            return *this;
        }

        uint m_key;
    };

    using Pool = PackedFreelist<Record>;

    // Creates the pool and fills it with records keyed 0 to count - 1.
    std::vector<ObjectRef<Record>> CreateFilled(Pool& pool, uint capacity, uint count)
    {
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_EQ(pool.create(capacity), 0u);
        std::vector<ObjectRef<Record>> handles;
        for (uint i = 0; i < count; ++i)
            handles.push_back(pool.allocate(i));
        return handles;
    }

    // Reads the keys by dense position, not by slot, which shows where removals moved the records.
    std::vector<uint> DenseKeys(const Pool& pool)
    {
        std::vector<uint> keys;
        for (uint i = 0; i < pool.m_count; ++i)
            keys.push_back(pool.at(i)->m_key);
        return keys;
    }
}

TEST(PackedFreelist, FirstObjectTakesSlotZeroAtGenerationOne)
{
    Pool pool;
    ASSERT_EQ(pool.create(16), 0u);
    const ObjectRef<Record> first = pool.allocate(7u);
    // Generation 1 in the high half, slot 0 in the low half.
    EXPECT_EQ(first.m_id, 0x10000u);
    EXPECT_EQ(first.m_pool, &pool);
    EXPECT_EQ(pool.m_slots[0].m_denseIndex, 0u);
    EXPECT_EQ(first.resolve()->m_key, 7u);

    pool.remove(first);
    const ObjectRef<Record> second = pool.allocate(8u);
    EXPECT_EQ(second.m_id, 0x10001u) << "the freed slot 0 waits at the tail of the chain";
    EXPECT_EQ(first.resolve(), nullptr);
    EXPECT_EQ(second.resolve()->m_key, 8u);
}

TEST(PackedFreelist, FullPoolRefusesUntilASlotIsFreed)
{
    Pool pool;
    const std::vector<ObjectRef<Record>> handles = CreateFilled(pool, 4, 4);
    const ObjectRef<Record> refused = pool.allocate(4u);
    EXPECT_EQ(refused.m_id, 0u);
    EXPECT_EQ(refused.m_pool, nullptr);
    EXPECT_EQ(pool.m_count, 4u);

    pool.remove(handles[2]);
    const ObjectRef<Record> reused = pool.allocate(5u);
    // Slot 2 in its second use: generation 2 gives 0x20000, plus the slot number. The pool is full
    // again after this.
    EXPECT_EQ(reused.m_id, 0x20002u);
    EXPECT_EQ(pool.allocate(6u).m_pool, nullptr);
}

TEST(PackedFreelist, FreedSlotsAreReusedFirstInFirstOut)
{
    Pool pool;
    const std::vector<ObjectRef<Record>> handles = CreateFilled(pool, 8, 8);
    // The pool was full, so the chain holds just these three. The order 5, 2, 7 tells
    // first-in-first-out from last-in-first-out (7, 2, 5) and from lowest slot first (2, 5, 7).
    for (uint slot : {5u, 2u, 7u})
        pool.remove(handles[slot]);
    std::vector<uint> slots;
    for (int i = 0; i < 3; ++i)
        slots.push_back(pool.allocate(0u).m_id & 0xffff);
    EXPECT_EQ(slots, (std::vector<uint>{5, 2, 7}));
}

// The last record fills the hole: removing key 0 from 0, 1, 2 leaves 2, 1. Handle 2 must then
// resolve through its slot to dense position 0. Removing the last record leaves the others in
// place.
TEST(PackedFreelist, RemovalMovesTheLastRecordAndKeepsHandlesResolving)
{
    const struct
    {
        const char* name;
        uint removed;
        std::vector<uint> dense;
    } cases[] = {
        {"first of three", 0, {2, 1}},
        {"middle", 1, {0, 2}},
        {"last", 2, {0, 1}},
    };
    for (const auto& c : cases)
    {
        Pool pool;
        const std::vector<ObjectRef<Record>> handles = CreateFilled(pool, 8, 3);
        pool.remove(handles[c.removed]);
        EXPECT_EQ(DenseKeys(pool), c.dense) << c.name;
        for (uint i = 0; i < 3; ++i)
        {
            const Record* record = handles[i].resolve();
            if (i == c.removed)
                EXPECT_EQ(record, nullptr) << c.name;
            else
                EXPECT_TRUE(record && record->m_key == i) << c.name << ", handle " << i;
        }
        EXPECT_EQ(pool.at(2), nullptr) << c.name;
    }
}

// Copy construction and assignment both look at whether the source still resolves. A live handle's
// copy keeps the id; a stale one's gets id 0 but still names the pool.
TEST(PackedFreelist, CopiesOfStaleHandlesForgetTheirId)
{
    Pool pool;
    ASSERT_EQ(pool.create(4), 0u);
    ObjectRef<Record> live = pool.allocate(1u);
    ObjectRef<Record> stale = pool.allocate(2u);
    pool.remove(stale);

    const ObjectRef<Record> liveCopy(live);
    EXPECT_EQ(liveCopy.m_id, live.m_id);
    const ObjectRef<Record> staleCopy(stale);
    EXPECT_EQ(staleCopy.m_id, 0u);
    EXPECT_EQ(staleCopy.m_pool, &pool);
    ObjectRef<Record> assigned = live;
    assigned = stale;
    EXPECT_EQ(assigned.m_id, 0u);
    EXPECT_EQ(assigned.m_pool, &pool);
}

TEST(PackedFreelist, HandlesThatNameNoLiveSlotDoNotResolve)
{
    Pool pool;
    ASSERT_EQ(pool.create(4), 0u);
    const ObjectRef<Record> live = pool.allocate(1u);
    Pool other;
    const struct
    {
        const char* name;
        // Built in place from an id and a pool, so a case can carry an id that the pool never
        // handed out. With one live object in slot 0 at generation 1, id 1 means slot 1 at
        // generation 0, and 0x10009 means slot 9 of a pool of 4.
        ObjectRef<Record> handle;
    } cases[] = {
        {"null handle", {}},
        {"null pool", {live.m_id, nullptr}},
        {"free slot", {0x10001, &pool}},
        {"fresh slot id", {1, &pool}},
        {"older generation", {0x00000, &pool}},
        {"slot past the capacity", {0x10009, &pool}},
        {"pool that was never created", {0x10000, &other}},
    };
    // Taken by reference: copying a case would copy its handle, and a stale handle's copy loses
    // the id under test.
    for (const auto& c : cases)
        EXPECT_EQ(c.handle.resolve(), nullptr) << c.name;
}

TEST(PackedFreelist, RemovingAStaleHandleChangesNothing)
{
    Pool pool;
    ASSERT_EQ(pool.create(4), 0u);
    const ObjectRef<Record> a = pool.allocate(1u);
    const ObjectRef<Record> b = pool.allocate(2u);
    // Made while the object is live, so it keeps the same id and becomes a second stale handle
    // once the first is removed.
    const ObjectRef<Record> copy(a.m_id, &pool);
    pool.remove(a);
    pool.remove(copy);
    Pool other;
    // The id is live in this pool but the handle names another one, so the record must stay.
    pool.remove(ObjectRef<Record>(b.m_id, &other));
    EXPECT_EQ(pool.m_count, 1u);
    EXPECT_EQ(b.resolve()->m_key, 2u);
    // Slot 0 entered the chain once: three allocations take 2, 3 and 0, then the pool is full.
    std::vector<uint> slots;
    for (int i = 0; i < 3; ++i)
        slots.push_back(pool.allocate(0u).m_id & 0xffff);
    EXPECT_EQ(slots, (std::vector<uint>{2, 3, 0}));
    EXPECT_EQ(pool.allocate(0u).m_pool, nullptr);
}

TEST(PackedFreelist, ClearEmptiesThePool)
{
    Pool pool;
    const std::vector<ObjectRef<Record>> handles = CreateFilled(pool, 4, 4);
    pool.clear();
    EXPECT_EQ(pool.m_count, 0u);
    for (const ObjectRef<Record>& handle : handles)
        EXPECT_EQ(handle.resolve(), nullptr);
    // Every slot must be back in the chain, or one of these four allocations would be refused.
    for (uint i = 0; i < 4; ++i)
        EXPECT_NE(pool.allocate(i).m_pool, nullptr) << i;
}

TEST(PackedFreelist, GenerationZeroIsSkippedOnWrapAround)
{
    Pool pool;
    ASSERT_EQ(pool.create(1), 0u);
    // With a capacity of 1 each round reuses slot 0 and raises its generation by one, so the last
    // round runs at 0xffff.
    for (uint generation = 1; generation <= 0xffff; ++generation)
        pool.remove(pool.allocate(0u));
    // A freed slot keeps its last id. One more step would wrap the generation to 0 and give id 0,
    // so the next allocation goes on to generation 1.
    EXPECT_EQ(pool.m_slots[0].m_id, 0xffff0000u);
    const ObjectRef<Record> wrapped = pool.allocate(5u);
    EXPECT_EQ(wrapped.m_id, 0x10000u);
    // Id 0 is what every stale copy carries; it must never name a live object.
    EXPECT_EQ(ObjectRef<Record>(0, &pool).resolve(), nullptr);
    EXPECT_EQ(wrapped.resolve()->m_key, 5u);
}

TEST(PackedFreelist, FailedCreationLeavesThePoolAsItWas)
{
    for (int allowed = 0; allowed < 3; ++allowed)
    {
        LogCapture log;
        Pool fresh;
        Pool live;
        ASSERT_EQ(live.create(4), 0u);
        const ObjectRef<Record> kept = live.allocate(9u);
        {
            // Lives only in this block, so the creation of the live pool above and the checks
            // below run without it.
            ScopedAllocator failing(allowed);
            EXPECT_EQ(fresh.create(16), ERROR_CODE_OUT_OF_MEMORY) << "allowed " << allowed;
            EXPECT_EQ(live.create(16), ERROR_CODE_OUT_OF_MEMORY) << "allowed " << allowed;
        }
        EXPECT_EQ(log.count("Unable to allocate the packed freelist memory (0x7: Out of memory)"), 2u);
        EXPECT_EQ(fresh.m_capacity, 0u);
        EXPECT_EQ(fresh.m_freeHead, Pool::NO_SLOT);
        EXPECT_EQ(fresh.m_freeTail, Pool::NO_SLOT);
        EXPECT_EQ(fresh.allocate(1u).m_pool, nullptr) << "allowed " << allowed;
        EXPECT_EQ(live.m_capacity, 4u);
        // The old record survives only if the pool keeps its old memory until the new creation has
        // succeeded.
        EXPECT_EQ(kept.resolve()->m_key, 9u) << "allowed " << allowed;
    }
}

TEST(PackedFreelist, CapacityMustFitSixteenBitSlots)
{
    for (uint capacity : {0u, 0x10000u, 0xffffffffu})
    {
        LogCapture log;
        Pool pool;
        EXPECT_EQ(pool.create(capacity), ERROR_CODE_INVALID_ARGUMENT) << capacity;
        EXPECT_EQ(log.count("(0x2: Invalid argument)"), 1u) << capacity;
        EXPECT_EQ(pool.m_capacity, 0u);
    }
    Pool largest;
    ASSERT_EQ(largest.create(0xffff), 0u);
    ObjectRef<Record> last;
    for (uint i = 0; i < 0xffff; ++i)
        last = largest.allocate(i);
    // Capacity 0xffff numbers the slots 0 to 0xfffe, so the last one at generation 1 is 0x1fffe.
    EXPECT_EQ(last.m_id, 0x1fffeu);
    EXPECT_EQ(last.resolve()->m_key, 0xfffeu);
    EXPECT_EQ(largest.allocate(0u).m_pool, nullptr);
}

TEST(PackedFreelist, RecreatingReplacesTheContent)
{
    Pool pool;
    ASSERT_EQ(pool.create(4), 0u);
    const ObjectRef<Record> old = pool.allocate(1u);
    ASSERT_EQ(pool.create(2), 0u);
    EXPECT_EQ(pool.m_count, 0u);
    EXPECT_EQ(pool.m_capacity, 2u);
    EXPECT_EQ(old.resolve(), nullptr);
    // Generations start over with the new slots, so this id equals the one the old handle was
    // given; the old handle is therefore checked before this allocation.
    EXPECT_EQ(pool.allocate(2u).m_id, 0x10000u);
}
