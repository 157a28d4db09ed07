#pragma once

#include "Memory.h"

#include <algorithm>
#include <cstring>

// Dense elements addressed by a 32-bit key: lookup, insertion and removal in constant time, and
// iteration over the live elements without gaps. Keys index m_indices directly, so they must
// stay below the capacity; the array grows to take a larger key.
template <typename T>
struct SparseArray
{
    static_assert(alignof(T) <= alignof(std::max_align_t), "elements live in plain heap memory");

    // Never a key: the array never grows to this many keys.
    static constexpr uint ABSENT = 0xffffffffu;

    T* m_data = nullptr;
    uint m_count = 0;
    uint m_capacity = 0;
    uint* m_keys = nullptr;
    // Per key, one more than its element's dense position, 0 for a key without one: a zeroed
    // table is an empty one, so the unused keys of a large table are never written.
    uint* m_indices = nullptr;

    explicit SparseArray(uint capacity)
    {
        if (!reserve(capacity))
            REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the sparse array memory");
    }

    SparseArray(const SparseArray&) = delete;
    SparseArray& operator=(const SparseArray&) = delete;

    ~SparseArray()
    {
        clear();
        Memory::Free(m_data);
        Memory::Free(m_keys);
        Memory::Free(m_indices);
        m_data = nullptr;
        m_keys = m_indices = nullptr;
        m_capacity = 0;
    }

    T* find(uint key) const
    {
        if (key >= m_capacity || m_indices[key] == 0)
            return nullptr;
        return m_data + (m_indices[key] - 1);
    }

    // A fresh element for the key: an existing one is destroyed and replaced, never kept.
    // Null when the key cannot be stored.
    T* insert(uint key)
    {
        if (key == ABSENT)
        {
            REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "The key 0x%x cannot be stored in a sparse array", key);
            return nullptr;
        }
        if (key >= m_capacity && !reserve(key + 1))
        {
            REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to grow the sparse array to %u keys", key + 1);
            return nullptr;
        }
        uint& slot = m_indices[key];
        uint index = 0;
        if (slot == 0)
        {
            index = m_count;
            slot = index + 1;
            m_keys[m_count++] = key;
        }
        else
        {
            index = slot - 1;
            m_data[index].~T();
        }
        return new (m_data + index) T();
    }

    // The last element moves into the freed position, so dense order is not stable.
    void remove(uint key)
    {
        if (key >= m_capacity || m_indices[key] == 0)
            return;
        const uint position = m_indices[key] - 1;
        const uint last = m_count - 1;
        m_data[position].~T();
        if (position != last)
        {
            new (m_data + position) T(std::move(m_data[last]));
            m_data[last].~T();
            m_keys[position] = m_keys[last];
            m_indices[m_keys[position]] = position + 1;
        }
        --m_count;
        m_indices[key] = 0;
    }

    // Destroys every element in dense order; capacity and memory stay.
    void clear()
    {
        for (uint i = 0; i < m_count; ++i)
        {
            m_indices[m_keys[i]] = 0;
            m_data[i].~T();
        }
        m_count = 0;
    }

    // False, with the array unchanged, when the storage cannot grow.
    bool reserve(uint count)
    {
        if (m_capacity >= count)
            return true;
        // In 64 bits so that the growth step cannot wrap; no key needs more than ABSENT entries.
        const uint64 grown = uint64(m_capacity) + (uint64(m_capacity) + 2) / 2;
        const uint capacity = uint(std::min<uint64>(std::max<uint64>(count, grown), ABSENT));
        T* data = static_cast<T*>(Memory::Allocate(size_t(capacity) * sizeof(T)));
        uint* keys = static_cast<uint*>(Memory::Allocate(size_t(capacity) * sizeof(uint)));
        uint* indices = static_cast<uint*>(Memory::AllocateZeroed(size_t(capacity) * sizeof(uint)));
        if (!data || !keys || !indices)
        {
            Memory::Free(data);
            Memory::Free(keys);
            Memory::Free(indices);
            return false;
        }
        for (uint i = 0; i < m_count; ++i)
        {
            new (data + i) T(std::move(m_data[i]));
            m_data[i].~T();
        }
        if (m_capacity != 0)
        {
            std::memcpy(keys, m_keys, size_t(m_capacity) * sizeof(uint));
            std::memcpy(indices, m_indices, size_t(m_capacity) * sizeof(uint));
        }
        Memory::Free(m_data);
        Memory::Free(m_keys);
        Memory::Free(m_indices);
        m_data = data;
        m_keys = keys;
        m_indices = indices;
        m_capacity = capacity;
        return true;
    }

    T* begin() const { return m_data; }
    T* end() const { return m_data + m_count; }
};
