#pragma once

#include "Error.h"
#include "PackedFreelist.h"
#include "SparseArray.h"
#include "System/ComponentBase.h"
#include "System/ComponentList.h"

#include <algorithm>
#include <atomic>

namespace System
{
    // A component that belongs to one scene object. Clearing m_entity gives it up: the system
    // deletes it at the start of its next update.
    template <typename Entity>
    class EntityComponentBase : public ComponentBase
    {
    public:
        EntityComponentBase(const TypeRecord* typeRecord, const ObjectRef<Entity>& entity)
            : ComponentBase(typeRecord), m_entity(entity)
        {
        }

        void release() { m_entity = ObjectRef<Entity>(); }

        ObjectRef<Entity> m_entity;
        // The node-side record that keeps the component, null for none: a block that the system
        // deleted and handed out again tells its new keeper from the old one by it.
        const void* m_owner = nullptr;
    };

    // The body of a system's addComponent<T>: a new T at the end of the entity's list, keyed by
    // the entity's global id. Args follow the entity handle into T's constructor. Null when the
    // entity does not resolve (logged once per T through the flag), when the list cannot grow or
    // T's freelist is empty (both silent). The lists are of either component list type.
    template <typename T, typename List, typename Entity, typename... Args>
    T* AddEntityComponent(SparseArray<List>& lists, const ObjectRef<Entity>& entity, std::atomic<bool>& logged,
                          Args&&... args)
    {
        const Entity* record = entity.resolve();
        if (!record || record->m_id == 0xffffffffu)
        {
            if (!logged.exchange(true, std::memory_order_relaxed))
                LOG_MESSAGE("Cannot attach a component to a NULL entity");
            return nullptr;
        }
        List* list = lists.find(record->m_id);
        if (!list && !(list = lists.insert(record->m_id)))
            return nullptr;
        T* component = FreeList<T>::Allocate(entity, std::forward<Args>(args)...);
        if (!component)
            return nullptr;
        const uint position = list->m_count;
        if (list->append(component, &FreeList<T>::template Delete<ComponentBase>) != ERROR_CODE_NONE)
        {
            FreeList<T>::Delete(component);
            return nullptr;
        }
        component->m_priority = float(position);
        return component;
    }

    // Orders a list's components by priority, lowest first; equal priorities keep no order.
    template <typename List>
    void SortByPriority(List& list)
    {
        const auto comesFirst = [](const ComponentEntry& a, const ComponentEntry& b) {
            return a.m_component->m_priority < b.m_component->m_priority;
        };
        if (list.m_count > 1)
            std::sort(list.m_entries, list.m_entries + list.m_count, comesFirst);
    }

    // Whether the system still holds the component in the list of the entity's global id: what a
    // node checks before it writes into a component it was handed earlier. The position where it
    // was last found is tried first and updated, so a steady list costs one comparison.
    template <typename List>
    bool ListsHoldComponent(const SparseArray<List>& lists, uint globalId, const ComponentBase* component, uint& position)
    {
        const List* list = lists.find(globalId);
        if (!list)
            return false;
        if (position < list->m_count && list->m_entries[position].m_component == component)
            return true;
        for (uint i = 0; i < list->m_count; ++i)
        {
            if (list->m_entries[i].m_component == component)
            {
                position = i;
                return true;
            }
        }
        return false;
    }
}
