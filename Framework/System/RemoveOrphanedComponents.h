#pragma once

#include "SparseArray.h"
#include "System/ComponentBase.h"
#include "System/ComponentList.h"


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
            list.releaseIf(
                [](ComponentBase* component) { return !static_cast<Base*>(component)->m_entity.isValid(); });
            if (list.m_count != 0)
                ++i;
            else
                lists.remove(lists.m_keys[i]);
        }
    }
}
