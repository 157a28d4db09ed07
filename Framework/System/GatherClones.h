#pragma once

#include "PackedFreelist.h"
#include "System/SystemBase.h"

#include <span>
#include <vector>

namespace Cloning
{
    // The clone references that the cloning system made of the source object with the given id,
    // in the clone table of T's kind; empty when the source has no entry there. The cloning
    // system specialises it for the kinds it clones.
    template <typename T>
    std::span<const ObjectRef<T>> FindClones(const CloningSystem* cloningSystem, uint sourceId);
}

namespace System
{
    // In the flags of a scene object whose clones stand in for it.
    constexpr uint OBJECT_FLAG_CLONED = 2;

    // Rewrites a list of references in place: references that no longer resolve are dropped and
    // every cloned object is replaced by its clones. Main thread only (one scratch list per kind).
    template <typename T>
    void GatherClones(const SystemBase& system, std::vector<ObjectRef<T>>& references)
    {
        if (!system.m_cloningSystem)
        {
            LOG_ONCE("Warning: unable to gather clones as no cloning system was registered");
            return;
        }
        // Swapped with the caller's list below, so both storages are reused from call to call.
        static std::vector<ObjectRef<T>> s_gathered;
        s_gathered.clear();
        for (const ObjectRef<T>& reference : references)
        {
            const T* object = reference.resolve();
            if (!object)
                continue;
            if (!(object->m_flags & OBJECT_FLAG_CLONED))
            {
                s_gathered.push_back(reference);
                continue;
            }
            // Copies of clones that are gone keep their pool and get id 0.
            for (const ObjectRef<T>& clone : Cloning::FindClones<T>(system.m_cloningSystem, object->m_id))
                s_gathered.push_back(clone);
        }
        references.swap(s_gathered);
    }
}
