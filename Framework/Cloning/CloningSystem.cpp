#include "Cloning/CloningSystem.h"

#include "Scene.h"
#include "System/GatherClones.h"

namespace Cloning
{
    CloningSystem::CloningSystem() : SystemBase(&TypeRecordOf<CloningSystem>())
    {
    }

    ErrorCode CloningSystem::update(Scene&, float)
    {
        return ReturnSuccess();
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
