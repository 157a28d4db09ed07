#pragma once

#include "Error.h"

#include <cstdlib>
#include <new>
#include <type_traits>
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

    // Zeroed bytes from the same heap. From the default heap the system's fresh pages come zeroed
    // already: a large block is not written here, and its pages stay out of the resident set
    // until they are used.
    void* AllocateZeroed(size_t bytes);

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
    static constexpr uint LARGEST_BLOCK_INDEX = 33;
    static_assert(alignof(T) <= 16, "freelist blocks are aligned to 16 bytes");
    // A slot larger than the static block would leave the first block without a single slot.
    static_assert(SLOT_SIZE <= FIRST_BLOCK_SIZE, "a pooled type must fit its static first block");

    // The address of the head, after refilling an empty list; null head when growth failed.
    static void** GetHead()
    {
        if (s_head)
            return &s_head;
        // The count stops once requests are refused, so it can never wrap back to the static block.
        const uint blockIndex = s_blockCount;
        if (s_blockCount <= LARGEST_BLOCK_INDEX)
            ++s_blockCount;
        unsigned char* block = s_firstBlock;
        size_t blockSize = FIRST_BLOCK_SIZE;
        if (blockIndex != 0)
        {
            // Sizes are computed in 64 bits; a request past 2^47 bytes is refused outright
            // instead of wrapping to a small block.
            const bool tooLarge = blockIndex > LARGEST_BLOCK_INDEX - 1;
            blockSize = size_t(FIRST_BLOCK_SIZE) << blockIndex;
            block = tooLarge ? nullptr : static_cast<unsigned char*>(Memory::Allocate(blockSize));
            if (!block)
            {
                LOG_MESSAGE("Unable to allocate %llukB of freelist storage: out of memory",
                            (unsigned long long)(blockSize / 1024));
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

    // Destroys and releases. Taken as Delete<System::ComponentBase>, it is the release function
    // stored beside a component in its list; the base's virtual destructor destroys the whole
    // component.
    template <typename Base = T>
    static void Delete(Base* object)
    {
        static_assert(std::is_base_of_v<Base, T>, "Delete takes the pooled type or one of its bases");
        static_assert(std::is_same_v<Base, T> || std::has_virtual_destructor_v<Base>,
                      "releasing through a base needs its virtual destructor");
        // The slot's address is taken while the object still is a T.
        T* slot = static_cast<T*>(object);
        // The pool holds exactly T objects, so through T itself no virtual call is needed.
        if constexpr (std::is_same_v<Base, T>)
            slot->T::~T();
        else
            object->~Base();
        Free(slot);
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

// One heap allocation of constructed elements, for the large fixed tables of the scene and the
// renderer.
template <typename T>
struct MemoryBlock
{
    // In m_size: memory the block was handed and must neither destroy nor free.
    static constexpr uint NOT_OWNED = 0x80000000u;

    T* m_data = nullptr;
    uint m_size = 0;
    uint m_elementSize = sizeof(T);

    MemoryBlock() = default;
    MemoryBlock(const MemoryBlock&) = delete;
    MemoryBlock& operator=(const MemoryBlock&) = delete;
    // Left empty, so that a static table reached by another static's destructor after its own
    // has run reads as empty and is not freed twice. The stores are volatile because the
    // optimiser drops plain stores into an object whose life is ending.
    ~MemoryBlock()
    {
        releaseElements();
        *static_cast<T* volatile*>(&m_data) = nullptr;
        *static_cast<volatile uint*>(&m_size) = 0;
    }

    // On failure the block keeps its previous memory and elements.
    ErrorCode resize(uint count)
    {
        // Computed in 64 bits: the byte size shares its word with the ownership bit, so a table
        // of 2 GiB or more cannot be described and is refused rather than wrapped.
        const uint64 bytes = uint64(count) * m_elementSize;
        void* memory = nullptr;
        if (bytes != 0)
        {
            memory = bytes < NOT_OWNED ? Memory::Allocate(size_t(bytes)) : nullptr;
            if (!memory)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to allocate memory block of %llu bytes (%llukB)",
                                    (unsigned long long)bytes, (unsigned long long)((bytes + 1023) / 1024));
        }
        releaseElements();
        m_data = static_cast<T*>(memory);
        m_size = uint(bytes);
        // Types without a default constructor are left as allocated for their users to fill.
        if constexpr (std::is_default_constructible_v<T>)
            for (uint i = 0; i < count; ++i)
                new (m_data + i) T;
        return ERROR_CODE_NONE;
    }

    T* getBlock() const { return m_data; }
    uint getCount() const { return (m_size & ~NOT_OWNED) / m_elementSize; }
    T& operator[](uint index) const { return m_data[index]; }

private:
    void releaseElements()
    {
        if (m_size & NOT_OWNED)
            return;
        const uint count = getCount();
        for (uint i = 0; i < count; ++i)
            m_data[i].~T();
        Memory::Free(m_data);
    }
};
