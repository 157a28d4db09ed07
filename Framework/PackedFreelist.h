#pragma once

#include "Memory.h"

#include <cstddef>

template <typename T>
class PackedFreelist;

// A stable handle to an object of a packed freelist: the slot's id when the object was created
// (slot number in the low 16 bits, generation in the high 16) and the pool. It stops resolving
// once the object is removed, even after the slot is reused.
template <typename T>
struct ObjectRef
{
    uint m_id = 0;
    PackedFreelist<T>* m_pool = nullptr;

    ObjectRef() = default;
    ObjectRef(uint id, PackedFreelist<T>* pool) : m_id(id), m_pool(pool) {}

    // A copy keeps naming the pool but forgets the id of an object that is gone.
    ObjectRef(const ObjectRef& other) : m_id(other.isValid() ? other.m_id : 0), m_pool(other.m_pool) {}

    ObjectRef& operator=(const ObjectRef& other)
    {
        m_id = other.isValid() ? other.m_id : 0;
        m_pool = other.m_pool;
        return *this;
    }

    bool isValid() const { return resolve() != nullptr; }
    T* resolve() const { return m_pool ? m_pool->find(m_id) : nullptr; }
};

// A fixed-capacity pool whose live records lie densely packed, addressed from outside through
// slots that carry a generation. Freed slots are reused first in, first out, so a slot comes back
// only after every slot freed before it.
template <typename T>
class PackedFreelist
{
public:
    static_assert(alignof(T) <= alignof(std::max_align_t), "records live in plain heap memory");

    static constexpr uint16 NO_SLOT = 0xffff;
    // Slot numbers are 16 bits and a dense index of 0xffff marks a free slot.
    static constexpr uint MAX_CAPACITY = 0xffff;

    struct Slot
    {
        uint m_id;
        uint16 m_denseIndex;
        uint16 m_nextFree;
    };

    Slot* m_slots = nullptr;
    uint16 m_freeHead = NO_SLOT;
    uint16 m_freeTail = NO_SLOT;
    T* m_objects = nullptr;
    uint* m_ids = nullptr;
    uint m_count = 0;
    uint m_capacity = 0;

    PackedFreelist() = default;
    PackedFreelist(const PackedFreelist&) = delete;
    PackedFreelist& operator=(const PackedFreelist&) = delete;

    // Records need no destruction here: their owner releases what they hold before removing them.
    ~PackedFreelist()
    {
        clear();
        freeArrays();
    }

    // On failure the pool stays as it was; a pool that never got its arrays refuses every allocation.
    ErrorCode create(uint capacity)
    {
        if (capacity == 0 || capacity > MAX_CAPACITY)
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "A packed freelist holds 1 to %u objects, not %u",
                                MAX_CAPACITY, capacity);
        auto* slots = static_cast<Slot*>(Memory::Allocate(capacity * sizeof(Slot)));
        auto* objects = static_cast<T*>(Memory::Allocate(capacity * sizeof(T)));
        auto* ids = static_cast<uint*>(Memory::Allocate(capacity * sizeof(uint)));
        if (!slots || !objects || !ids)
        {
            Memory::Free(slots);
            Memory::Free(objects);
            Memory::Free(ids);
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the packed freelist memory");
        }
        clear();
        freeArrays();
        m_slots = slots;
        m_objects = objects;
        m_ids = ids;
        m_count = 0;
        m_capacity = capacity;
        m_freeHead = 0;
        m_freeTail = uint16(capacity - 1);
        for (uint i = 0; i < capacity; ++i)
            m_slots[i] = {i, NO_SLOT, uint16(i + 1 < capacity ? i + 1 : 0)};
        return ERROR_CODE_NONE;
    }

    // Constructs a record from the arguments; the null handle when the pool is full.
    template <typename... Args>
    ObjectRef<T> allocate(Args&&... args)
    {
        if (m_count >= m_capacity)
            return {};
        const uint16 slotIndex = m_freeHead;
        Slot& slot = m_slots[slotIndex];
        m_freeHead = slot.m_nextFree;
        // Generation 0 is skipped on wrap-around: it marks a slot never handed out, and slot 0 at
        // generation 0 would carry id 0, the id of every stale copy of a handle.
        slot.m_id += 0x10000;
        if ((slot.m_id >> 16) == 0)
            slot.m_id += 0x10000;
        slot.m_denseIndex = uint16(m_count);
        m_ids[m_count] = slot.m_id;
        new (m_objects + m_count) T(std::forward<Args>(args)...);
        ++m_count;
        return {slot.m_id, this};
    }

    // The record of a live id, or null.
    T* find(uint id) const
    {
        const uint slotIndex = id & 0xffff;
        if (slotIndex >= m_capacity)
            return nullptr;
        const Slot& slot = m_slots[slotIndex];
        if (slot.m_id != id || slot.m_denseIndex == NO_SLOT)
            return nullptr;
        return m_objects + slot.m_denseIndex;
    }

    // The record at a dense position, or null when its slot no longer carries the id.
    T* at(uint index) const { return index < m_count ? find(m_ids[index]) : nullptr; }

    // Runs no destructor: the last record is moved into the freed position. A handle that no
    // longer resolves removes nothing, so a slot can never enter the free chain twice.
    void remove(const ObjectRef<T>& handle)
    {
        const uint id = handle.m_id;
        if (handle.m_pool != this || !find(id))
            return;
        Slot& slot = m_slots[id & 0xffff];
        const uint position = slot.m_denseIndex;
        const uint last = m_count - 1;
        if (position != last)
        {
            m_objects[position] = std::move(m_objects[last]);
            m_ids[position] = m_ids[last];
            m_slots[m_ids[position] & 0xffff].m_denseIndex = uint16(position);
        }
        const bool wasFull = m_count == m_capacity;
        --m_count;
        m_slots[m_freeTail].m_nextFree = uint16(id & 0xffff);
        m_freeTail = uint16(id & 0xffff);
        if (wasFull)
            m_freeHead = m_freeTail;
        slot.m_denseIndex = NO_SLOT;
    }

    void clear()
    {
        while (m_count != 0)
            remove(ObjectRef<T>(m_ids[0], this));
    }

private:
    void freeArrays()
    {
        Memory::Free(m_slots);
        Memory::Free(m_objects);
        Memory::Free(m_ids);
        m_slots = nullptr;
        m_objects = nullptr;
        m_ids = nullptr;
        m_capacity = 0;
    }
};
