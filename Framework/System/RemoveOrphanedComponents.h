#pragma once

#include "SparseArray.h"
#include "System/ComponentBase.h"
#include "System/ComponentList.h"

#include <utility>

namespace System
{
    // Releases every component of the lists whose entity no longer resolves, and drops the lists
    // that end empty. Systems run it before their per-frame work, since scene objects can be
    // destroyed without telling them. Base is the component base of the lists, whose m_entity
    // is the handle of its entity.
    template <typename Base, typename List>
    void RemoveOrphanedComponents(SparseArray<List>& lists)
    {
        uint i = 0;
        while (i < lists.m_count)
        {
            List& list = lists.m_data[i];
            uint j = 0;
            while (j < list.m_count)
            {
                ComponentBase* component = list.m_entries[j].m_component;
                if (static_cast<Base*>(component)->m_entity.isValid())
                {
                    ++j;
                    continue;
                }
                // The last entry takes the orphan's place and is examined next.
                const uint last = list.m_count - 1;
                std::swap(list.m_entries[j], list.m_entries[last]);
                list.m_count = last;
                ComponentEntry& released = list.m_entries[last];
                released.m_release(component);
                released = {};
            }
            if (list.m_count != 0)
                ++i;
            else
                lists.remove(lists.m_keys[i]);
        }
    }
}
