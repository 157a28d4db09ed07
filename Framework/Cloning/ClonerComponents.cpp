#include "Cloning/ClonerComponents.h"

namespace Cloning
{
    ClonerComponentBase::ClonerComponentBase(const TypeRecord* typeRecord, const ObjectRef<Transform>& entity,
                                             CloningSystem* system)
        : EntityComponentBase(typeRecord, entity)
        , m_system(system)
        , m_scene(Scene::FindSceneOf(entity))
    {
    }

    AnimationSourceAffector::AnimationSourceAffector(const ObjectRef<Transform>& entity, CloningSystem* system)
        : ClonerComponentBase(&TypeRecordOf<AnimationSourceAffector>(), entity, system)
    {
    }
}
