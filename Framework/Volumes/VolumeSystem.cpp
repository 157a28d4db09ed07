/*
 * Builds the volume generators and buffers and keeps the system's generator lists in step with the
 * volumes. The update only prunes those lists; it does not call generate.
 */
#include "Volumes/VolumeSystem.h"

#include "System/RemoveOrphanedComponents.h"

namespace Volumes
{
    // The scene is looked up once, at construction, from the entity reference.
    VolumeGeneratorBase::VolumeGeneratorBase(const TypeRecord* typeRecord, const ObjectRef<Volume>& entity,
                                             VolumeSystem* system)
        : EntityComponentBase(typeRecord, entity), m_system(system), m_scene(Scene::FindSceneOf(entity))
    {
    }

    // Hands its own record to the base, which cannot name the concrete type itself.
    GenerateVolumeComponent::GenerateVolumeComponent(const ObjectRef<Volume>& entity, VolumeSystem* system)
        : VolumeGeneratorBase(&TypeRecordOf<GenerateVolumeComponent>(), entity, system)
    {
    }

    ErrorCode GenerateVolumeComponent::generate(Scene&)
    {
        return ERROR_CODE_NONE;
    }

    VolumeBuffers::VolumeBuffers() : m_typeRecord(&TypeRecordOf<VolumeBuffers>())
    {
    }

    ErrorCode VolumeBuffers::destroy()
    {
        // A texture without GL name is left alone, so the live count and memory total drop once.
        for (Rendering::Texture3D& texture : m_textures)
            texture.destroy();
        return ERROR_CODE_NONE;
    }

    VolumeSystem::VolumeSystem() : SystemBase(&TypeRecordOf<VolumeSystem>()), m_generatorLists(CAPACITY)
    {
    }

    VolumeSystem::~VolumeSystem()
    {
        // Inside a destructor this virtual call runs this class's version, while the lists still
        // exist.
        clear();
    }

    ErrorCode VolumeSystem::update(Scene&, float)
    {
        // The sweep receives only the lists, so it is not limited to the scene passed in.
        System::RemoveOrphanedComponents<VolumeGeneratorBase>(m_generatorLists);
        return ERROR_CODE_NONE;
    }

    void VolumeSystem::clear()
    {
        m_generatorLists.clear();
    }
}
