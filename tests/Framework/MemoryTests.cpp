#include "Memory.h"

#include "ContainerTestSupport.h"
#include "System/ComponentList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using TestSupport::LogCapture;
using TestSupport::ScopedAllocator;

namespace
{
    // Freelists are process-wide per type, so every test that watches one growing owns its type.
    template <int Tag>
    struct Page
    {
        unsigned char bytes[4096];
    };

    template <size_t Size>
    struct Sized
    {
        alignas(8) unsigned char bytes[Size];
    };

    const char* const GROWTH_WARNING = "Performance warning: dynamically allocating an extra";
    const char* const OUT_OF_MEMORY = "of freelist storage: out of memory";

    template <typename T>
    std::vector<T*> AllocateMany(size_t count)
    {
        std::vector<T*> objects;
        for (size_t i = 0; i < count; ++i)
            objects.push_back(FreeList<T>::Allocate());
        return objects;
    }

    // Allocations served before the second block was needed.
    template <typename T>
    size_t CountFirstBlockSlots()
    {
        size_t count = 0;
        for (;;)
        {
            FreeList<T>::Allocate();
            if (FreeList<T>::GetBlockCount() > 1)
                return count;
            ++count;
        }
    }

    // Records construction and destruction of memory-block elements in order.
    struct Tracked
    {
        static inline std::vector<std::string> s_events;
        static inline int s_next = 0;

        Tracked() : m_name(s_next++) { s_events.push_back("+" + std::to_string(m_name)); }
        ~Tracked() { s_events.push_back("-" + std::to_string(m_name)); }

        int m_name;
    };
}

TEST(FreeList, GrowsFromStaticBlockToDoublingHeapBlocksWithOneWarning)
{
    using T = Page<0>;
    LogCapture log;
    ScopedAllocator heap(-1);

    const std::vector<T*> first = AllocateMany<T>(8);
    EXPECT_EQ(FreeList<T>::GetBlockCount(), 1u);
    EXPECT_TRUE(ScopedAllocator::s_requests.empty()) << "the first block is static";
    EXPECT_TRUE(log.lines.empty());
    // A fresh block is handed out in address order.
    for (size_t i = 1; i < first.size(); ++i)
        EXPECT_EQ(reinterpret_cast<char*>(first[i]) - reinterpret_cast<char*>(first[i - 1]), 4096) << "slot " << i;

    const std::vector<T*> second = AllocateMany<T>(16);
    EXPECT_EQ(FreeList<T>::GetBlockCount(), 2u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("Performance warning: dynamically allocating an extra 64kB of freelist storage"),
              std::string::npos)
        << log.lines[0];

    // 16 fill the 64 KiB block; the next one adds 128 KiB without a word.
    T* third = FreeList<T>::Allocate();
    EXPECT_EQ(FreeList<T>::GetBlockCount(), 3u);
    EXPECT_EQ(ScopedAllocator::s_requests, (std::vector<size_t>{0x10000, 0x20000}));
    EXPECT_EQ(log.lines.size(), 1u);

    // Back on the list, the heap blocks stay reachable for the leak checker.
    for (const std::vector<T*>& objects : {first, second, std::vector<T*>{third}})
        for (T* object : objects)
            FreeList<T>::Delete(object);
}

TEST(FreeList, FirstBlockSlotsPerElementSize)
{
    const struct
    {
        size_t slotSize;
        size_t (*count)();
        size_t expected;
    } cases[] = {
        {8, CountFirstBlockSlots<Sized<8>>, 4096},
        {24, CountFirstBlockSlots<Sized<24>>, 1365},
        {64, CountFirstBlockSlots<Sized<64>>, 512},
        {4096, CountFirstBlockSlots<Sized<4096>>, 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.count(), c.expected) << "slot size " << c.slotSize;
}

TEST(FreeList, ReleasedLastIsHandedOutFirst)
{
    using T = Sized<48>;
    T* a = FreeList<T>::Allocate();
    T* b = FreeList<T>::Allocate();
    FreeList<T>::Delete(a);
    FreeList<T>::Delete(b);
    EXPECT_EQ(FreeList<T>::Allocate(), b);
    EXPECT_EQ(FreeList<T>::Allocate(), a);
}

TEST(FreeList, ReleaseWhileEverySlotIsInUseAddsABlockFirst)
{
    using T = Page<1>;
    LogCapture log;
    const std::vector<T*> all = AllocateMany<T>(8);
    EXPECT_EQ(FreeList<T>::GetBlockCount(), 1u);

    FreeList<T>::Delete(all[3]);
    EXPECT_EQ(FreeList<T>::GetBlockCount(), 2u);
    EXPECT_EQ(log.count(GROWTH_WARNING), 1u);

    EXPECT_EQ(FreeList<T>::Allocate(), all[3]);
    T* fromHeap = FreeList<T>::Allocate();
    EXPECT_EQ(std::count(all.begin(), all.end(), fromHeap), 0);
    EXPECT_EQ(FreeList<T>::GetBlockCount(), 2u);
}

TEST(FreeList, FailedBlockYieldsNullAndTheNextAttemptAsksForTwiceAsMuch)
{
    using T = Page<2>;
    LogCapture log;
    AllocateMany<T>(8);
    {
        ScopedAllocator failing(0);
        EXPECT_EQ(FreeList<T>::Allocate(), nullptr);
        EXPECT_EQ(ScopedAllocator::s_requests, (std::vector<size_t>{0x10000}));
    }
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("Unable to allocate 64kB of freelist storage: out of memory"), std::string::npos)
        << log.lines[0];

    ScopedAllocator heap(-1);
    EXPECT_NE(FreeList<T>::Allocate(), nullptr);
    EXPECT_EQ(ScopedAllocator::s_requests, (std::vector<size_t>{0x20000}));
    EXPECT_EQ(FreeList<T>::GetBlockCount(), 3u);
    // The first heap block that arrives carries the type's one warning.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_NE(log.lines[1].find("allocating an extra 128kB of freelist storage"), std::string::npos) << log.lines[1];
}

TEST(FreeList, RepeatedFailuresNeverWrapToASmallBlock)
{
    using T = Page<3>;
    const std::vector<T*> first = AllocateMany<T>(8);
    std::memset(first[0], 0x5a, sizeof(T));
    LogCapture log;
    ScopedAllocator failing(0);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(FreeList<T>::Allocate(), nullptr) << "attempt " << i;
    // Requests double up to 2^47 bytes; past that the heap is not even asked.
    ASSERT_EQ(ScopedAllocator::s_requests.size(), 32u);
    for (size_t i = 0; i < ScopedAllocator::s_requests.size(); ++i)
        EXPECT_EQ(ScopedAllocator::s_requests[i], size_t(0x8000) << (i + 1)) << "request " << i;
    EXPECT_EQ(log.count(OUT_OF_MEMORY), 40u);
    EXPECT_EQ(log.count(GROWTH_WARNING), 0u);
    EXPECT_EQ(first[0]->bytes[4095], 0x5a) << "live objects of the static block are untouched";
    EXPECT_LE(FreeList<T>::GetBlockCount(), 34u) << "the block count stops once requests are refused";
}

TEST(FreeList, DeleteThroughTheComponentBaseRunsTheWholeDestructor)
{
    using Component = TestSupport::RecordingComponent;
    std::vector<int> released;
    Component* component = FreeList<Component>::Allocate(7, &released);
    const ComponentEntry::ReleaseFunction release = &FreeList<Component>::Delete<System::ComponentBase>;
    release(component);
    EXPECT_EQ(released, (std::vector<int>{7}));
    EXPECT_EQ(FreeList<Component>::Allocate(1, &released), component) << "the slot went back to its freelist";
}

TEST(MemoryBlock, ResizeReplacesElementsInIndexOrder)
{
    Tracked::s_events.clear();
    Tracked::s_next = 0;
    {
        MemoryBlock<Tracked> block;
        EXPECT_EQ(block.getBlock(), nullptr);
        EXPECT_EQ(block.m_elementSize, sizeof(Tracked));
        ASSERT_EQ(block.resize(3), 0u);
        EXPECT_EQ(block.getCount(), 3u);
        EXPECT_EQ(block[2].m_name, 2);
        ASSERT_EQ(block.resize(2), 0u);
        EXPECT_EQ(block.getCount(), 2u);
    }
    EXPECT_EQ(Tracked::s_events, (std::vector<std::string>{"+0", "+1", "+2", "-0", "-1", "-2", "+3", "+4", "-3", "-4"}));
}

TEST(MemoryBlock, ResizeToZeroLeavesAnEmptyBlock)
{
    MemoryBlock<Tracked> block;
    ASSERT_EQ(block.resize(4), 0u);
    Tracked::s_events.clear();
    ASSERT_EQ(block.resize(0), 0u);
    EXPECT_EQ(Tracked::s_events.size(), 4u);
    EXPECT_EQ(block.getBlock(), nullptr);
    EXPECT_EQ(block.m_size, 0u);
    EXPECT_EQ(block.getCount(), 0u);
}

TEST(MemoryBlock, DestructionLeavesAnEmptyBlockBehind)
{
    // A static table can still be reached from another static's destructor after its own has
    // run: it must read as empty then, and running its destructor again must free nothing.
    alignas(MemoryBlock<Tracked>) unsigned char storage[sizeof(MemoryBlock<Tracked>)];
    MemoryBlock<Tracked>* block = new (storage) MemoryBlock<Tracked>;
    ASSERT_EQ(block->resize(3), 0u);
    Tracked::s_events.clear();
    block->~MemoryBlock();
    EXPECT_EQ(Tracked::s_events.size(), 3u);

    MemoryBlock<Tracked>* after = std::launder(reinterpret_cast<MemoryBlock<Tracked>*>(storage));
    EXPECT_EQ(after->getBlock(), nullptr);
    EXPECT_EQ(after->m_size, 0u);
    EXPECT_EQ(after->getCount(), 0u);
    Tracked::s_events.clear();
    after->~MemoryBlock();
    EXPECT_TRUE(Tracked::s_events.empty());
}

TEST(MemoryBlock, FailedResizeKeepsTheOldElements)
{
    // Byte counts that do not fit the 31-bit size are refused before the heap is asked; in
    // 32 bits the last two would wrap to 0 and 0xfffffffc bytes.
    const struct
    {
        uint count;
        int heapRequests;
        const char* message;
    } cases[] = {
        {100, 1, "Failed to allocate memory block of 400 bytes (1kB)"},
        {0x20000000, 0, "Failed to allocate memory block of 2147483648 bytes (2097152kB)"},
        {0x40000000, 0, "Failed to allocate memory block of 4294967296 bytes (4194304kB)"},
        {0xffffffff, 0, "Failed to allocate memory block of 17179869180 bytes (16777216kB)"},
    };
    MemoryBlock<uint> block;
    ASSERT_EQ(block.resize(3), 0u);
    for (uint i = 0; i < 3; ++i)
        block[i] = 10 + i;
    for (const auto& c : cases)
    {
        LogCapture log;
        ScopedAllocator failing(0);
        EXPECT_EQ(block.resize(c.count), ERROR_CODE_OUT_OF_MEMORY) << c.count;
        EXPECT_EQ(int(ScopedAllocator::s_requests.size()), c.heapRequests) << c.count;
        ASSERT_EQ(log.lines.size(), 1u) << c.count;
        EXPECT_NE(log.lines[0].find(c.message), std::string::npos) << log.lines[0];
        EXPECT_NE(log.lines[0].find("(0x7: Out of memory)"), std::string::npos) << log.lines[0];
        ASSERT_EQ(block.getCount(), 3u) << c.count;
        for (uint i = 0; i < 3; ++i)
            EXPECT_EQ(block[i], 10 + i) << c.count;
    }
}

TEST(MemoryBlock, MemoryItDoesNotOwnIsNeitherDestroyedNorFreed)
{
    // Stack memory: freeing it or running its destructors would show as events or crash.
    alignas(Tracked) unsigned char storage[2 * sizeof(Tracked)];
    Tracked* external = reinterpret_cast<Tracked*>(storage);
    const auto adopt = [&](MemoryBlock<Tracked>& block) {
        block.m_data = external;
        block.m_size = uint(sizeof(storage)) | MemoryBlock<Tracked>::NOT_OWNED;
    };
    new (external) Tracked;
    new (external + 1) Tracked;
    Tracked::s_next = 10;

    Tracked::s_events.clear();
    {
        MemoryBlock<Tracked> block;
        adopt(block);
        EXPECT_EQ(block.getCount(), 2u);
        ASSERT_EQ(block.resize(1), 0u);
        EXPECT_EQ(block.m_size, uint(sizeof(Tracked))) << "the new memory is the block's own";
    }
    EXPECT_EQ(Tracked::s_events, (std::vector<std::string>{"+10", "-10"}));

    Tracked::s_events.clear();
    {
        MemoryBlock<Tracked> block;
        adopt(block);
    }
    EXPECT_TRUE(Tracked::s_events.empty());
    external[0].~Tracked();
    external[1].~Tracked();
}
