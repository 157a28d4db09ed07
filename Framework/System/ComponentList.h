#pragma once

#include "Memory.h"

#include <utility>

namespace System
{
    class ComponentBase;
}

struct ComponentEntry
{
    // FreeList<T>::Delete<System::ComponentBase> of the component's concrete type.
    using ReleaseFunction = void (*)(System::ComponentBase* component);

    System::ComponentBase* m_component;
    ReleaseFunction m_release;
};

// The components one system attached to one entity, each with the function that releases it.
// The list owns its components: clearing or destroying it releases every one of them.
struct ComponentListBase
{
    ComponentEntry* m_entries = nullptr;
    uint m_count = 0;
    uint m_capacity = 0;

    ComponentListBase() = default;
    ComponentListBase(const ComponentListBase&) = delete;
    ComponentListBase& operator=(const ComponentListBase&) = delete;

    ComponentListBase(ComponentListBase&& other) noexcept
        : m_entries(other.m_entries), m_count(other.m_count), m_capacity(other.m_capacity)
    {
        other.m_entries = nullptr;
        other.m_count = other.m_capacity = 0;
    }

    ComponentListBase& operator=(ComponentListBase&& other) noexcept
    {
        if (this == &other)
            return *this;
        destroy();
        m_entries = other.m_entries;
        m_count = other.m_count;
        m_capacity = other.m_capacity;
        other.m_entries = nullptr;
        other.m_count = other.m_capacity = 0;
        return *this;
    }

    ~ComponentListBase() { destroy(); }

    // On failure the list is unchanged and the caller still owns the component.
    ErrorCode append(System::ComponentBase* component, ComponentEntry::ReleaseFunction release)
    {
        if (m_count >= m_capacity)
            CHECK(grow());
        m_entries[m_count++] = {component, release};
        return ERROR_CODE_NONE;
    }

    // Releases every component in list order; the entry array is kept.
    void clear()
    {
        for (uint i = 0; i < m_count; ++i)
        {
            ComponentEntry& entry = m_entries[i];
            if (entry.m_component)
                entry.m_release(entry.m_component);
            entry = {};
        }
        m_count = 0;
    }

    // Releases every component the predicate picks. The last entry takes a released one's place
    // and is examined next, so the order of the others is not kept.
    template <typename Predicate>
    void releaseIf(Predicate shouldRelease)
    {
        uint i = 0;
        while (i < m_count)
        {
            System::ComponentBase* component = m_entries[i].m_component;
            if (!shouldRelease(component))
            {
                ++i;
                continue;
            }
            const uint last = m_count - 1;
            std::swap(m_entries[i], m_entries[last]);
            m_count = last;
            ComponentEntry& released = m_entries[last];
            released.m_release(component);
            released = {};
        }
    }

    void destroy()
    {
        clear();
        Memory::Free(m_entries);
        m_entries = nullptr;
        m_capacity = 0;
    }

private:
    ErrorCode grow()
    {
        // In 64 bits so that the step cannot wrap to a smaller array.
        const uint64 capacity = uint64(m_capacity) + (uint64(m_capacity) + 2) / 2;
        auto* entries = capacity <= 0xffffffffu
                            ? static_cast<ComponentEntry*>(Memory::Allocate(size_t(capacity) * sizeof(ComponentEntry)))
                            : nullptr;
        if (!entries)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to grow the component list to %llu entries",
                                (unsigned long long)capacity);
        for (uint64 i = 0; i < capacity; ++i)
            entries[i] = {};
        for (uint i = 0; i < m_count; ++i)
            entries[i] = m_entries[i];
        Memory::Free(m_entries);
        m_entries = entries;
        m_capacity = uint(capacity);
        return ERROR_CODE_NONE;
    }
};

// Two distinct list types with one behaviour: generator lists of the geometry and volume systems
// are kept apart from the other component lists.
struct ComponentList : ComponentListBase
{
};

struct GeneratorComponentList : ComponentListBase
{
};
