#include "Cloning/CloningSystem.h"

#include "Scene.h"
#include "System/GatherClones.h"
#include "System/RemoveOrphanedComponents.h"

namespace Cloning
{
    CloningSystem::CloningSystem() : SystemBase(&TypeRecordOf<CloningSystem>()), m_componentLists(CAPACITY)
    {
    }

    // Runs at process exit, after tear-down cleared the system: only its own lists are released.
    CloningSystem::~CloningSystem()
    {
        m_componentLists.clear();
    }

    ErrorCode CloningSystem::update(Scene&, float)
    {
        System::RemoveOrphanedComponents<ClonerComponentBase>(m_componentLists);
        return ERROR_CODE_NONE;
    }

    void CloningSystem::clear()
    {
        m_componentLists.clear();
    }

    // Placeholder until the cloning system clones instances: no instance has clones yet.
    template <>
    std::span<const ObjectRef<Instance>> FindClones<Instance>(const CloningSystem*, uint)
    {
        return {};
    }

    // The system keeps no clone table of lights yet: a cloned light has no clones.
    template <>
    std::span<const ObjectRef<Light>> FindClones<Light>(const CloningSystem*, uint)
    {
        return {};
    }
}
