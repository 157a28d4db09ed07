#pragma once

#include "Error.h"

#include <cstdlib>
#include <new>
#include <utility>

namespace Memory
{
    // The heap behind every engine pool; tests swap it to exercise allocation failures.
    using AllocateFunction = void* (*)(size_t bytes);
    extern AllocateFunction g_allocate;

    inline void* Allocate(size_t bytes)
    {
        return g_allocate(bytes);
    }

    inline void Free(void* memory)
    {
        std::free(memory);
    }
}

// Per-type pool of fixed-size slots: a static first block of 32 KiB, then heap blocks of
// 0x8000 << n bytes. Memory taken for a freelist is never given back.
template <typename T>
struct FreeList
{
    static constexpr size_t FIRST_BLOCK_SIZE = 0x8000;
    static constexpr size_t SLOT_SIZE = (sizeof(T) + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*);
    static_assert(alignof(T) <= 16, "freelist blocks are aligned to 16 bytes");

    // The address of the head, after refilling an empty list; null head when growth failed.
    static void** GetHead()
    {
        if (s_head)
            return &s_head;
        const uint blockIndex = s_blockCount++;
        unsigned char* block = s_firstBlock;
        size_t blockSize = FIRST_BLOCK_SIZE;
        if (blockIndex != 0)
        {
            // Sizes are computed in 64 bits; a request past 2^47 bytes is refused outright
            // instead of wrapping to a small block.
            const bool tooLarge = blockIndex > 32;
            blockSize = tooLarge ? 0 : size_t(FIRST_BLOCK_SIZE) << blockIndex;
            block = tooLarge ? nullptr : static_cast<unsigned char*>(Memory::Allocate(blockSize));
            if (!block)
            {
                LOG_MESSAGE("Unable to allocate %llukB of freelist storage: out of memory",
                            tooLarge ? ~0ull : (unsigned long long)(blockSize / 1024));
                return &s_head;
            }
            if (!s_warned)
            {
                s_warned = true;
                LOG_MESSAGE("Performance warning: dynamically allocating an extra %ukB of freelist storage",
                            uint(blockSize / 1024));
            }
        }
        const size_t slotCount = blockSize / SLOT_SIZE;
        for (size_t i = 0; i + 1 < slotCount; ++i)
            *reinterpret_cast<void**>(block + i * SLOT_SIZE) = block + (i + 1) * SLOT_SIZE;
        *reinterpret_cast<void**>(block + (slotCount - 1) * SLOT_SIZE) = nullptr;
        s_head = block;
        return &s_head;
    }

    template <typename... Args>
    static T* Allocate(Args&&... args)
    {
        void** head = GetHead();
        void* slot = *head;
        if (!slot)
            return nullptr;
        *head = *static_cast<void**>(slot);
        return new (slot) T(std::forward<Args>(args)...);
    }

    // The object's destructor has already run.
    static void Free(T* object)
    {
        void** head = GetHead();
        *reinterpret_cast<void**>(object) = *head;
        *head = object;
    }

    // Destroys and releases; the release function stored beside components in their lists.
    static void Delete(T* object)
    {
        object->~T();
        Free(object);
    }

    static uint GetBlockCount() { return s_blockCount; }

private:
    static inline void* s_head = nullptr;
    static inline uint s_blockCount = 0;
    static inline bool s_warned = false;
    alignas(16) static inline unsigned char s_firstBlock[FIRST_BLOCK_SIZE];
};

// Allocator for the engine's ordered maps: tree nodes come from the freelist of their type.
template <typename T>
struct FreeListAllocator
{
    using value_type = T;

    FreeListAllocator() = default;
    template <typename U>
    FreeListAllocator(const FreeListAllocator<U>&)
    {
    }

    T* allocate(size_t count)
    {
        void* memory = nullptr;
        if (count == 1)
        {
            void** head = FreeList<T>::GetHead();
            memory = *head;
            if (memory)
                *head = *static_cast<void**>(memory);
        }
        else
        {
            memory = Memory::Allocate(count * sizeof(T));
        }
        // A map cannot report a failed node allocation; stop here rather than corrupt it.
        if (!memory)
        {
            LOG_MESSAGE("Fatal: out of memory for a map node");
            std::abort();
        }
        return static_cast<T*>(memory);
    }

    void deallocate(T* memory, size_t count)
    {
        if (count == 1)
            FreeList<T>::Free(memory);
        else
            Memory::Free(memory);
    }

    template <typename U>
    bool operator==(const FreeListAllocator<U>&) const
    {
        return true;
    }
};
