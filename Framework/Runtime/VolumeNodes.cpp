/*
 * Keeps one Volume object and one generator component alive for a volume node while the node is
 * enabled. Each update first drops what was made for another scene or volume system, or for a node
 * now disabled, then creates the pair if no attempt was made since the last release, and last
 * refills the component's generator list from the linked nodes. The component belongs to the
 * volume system, so the node's raw pointer to it is followed only after a lookup in that system's
 * lists has confirmed it.
 */
#include "Runtime/VolumeNodes.h"

#include "Runtime/GeneratorNodeBase.h"
#include "Runtime/Runtime.h"
#include "System/EntityComponents.h"
#include "Volumes/VolumeSystem.h"

namespace Runtime
{
    VolumeEntityNodeBase::VolumeEntityNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_ENTITY, NODE_SYSTEM_VOLUMES, &m_links)
    {
        Describe(*this, registerProperty("m_generators", &m_generators), "The list of generators to be used.");
        Describe(*this, registerProperty("m_copiedVolume", &m_copiedVolume),
                 "The volume which content is to be copied.");
    }

    VolumeEntityNodeBase::~VolumeEntityNodeBase()
    {
        // Releasing comes first because the lookup of the generator needs the object handle and
        // the system pointer, which the release itself resets.
        releaseObject();
        m_generators.clear();
        m_copiedVolume.clear();
        m_links.clear();
    }

    Volumes::GenerateVolumeComponent* VolumeEntityNodeBase::findGenerator() const
    {
        // The system deletes a generator whose volume went away, and every one when it is
        // cleared: the pointer is only followed while the volume's list still holds it.
        const Volume* volume = m_object.resolve();
        // A volume without an id cannot be looked up, since the component lists are searched by
        // that id.
        if (!m_generator || !m_volumeSystem || !volume || volume->m_id == ObjectBase::NO_ID)
            return nullptr;
        uint position = 0;
        // The owner is read only after the list has confirmed the pointer, so a deleted component
        // is not touched. The owner test then rejects a component that sits at the same address
        // but was made for another node.
        if (!System::ListsHoldComponent(m_volumeSystem->m_generatorLists, volume->m_id, m_generator, position) ||
            m_generator->m_owner != this)
            return nullptr;
        return m_generator;
    }

    void VolumeEntityNodeBase::releaseObject()
    {
        if (m_scene)
        {
            // Looked up before the volume goes, while its list can still be found.
            Volumes::GenerateVolumeComponent* generator = findGenerator();
            if (m_scene->owns(m_object))
                m_scene->destroyObject(m_object);
            if (generator)
                generator->release();
            m_generator = nullptr;
            m_object = ObjectRef<Volume>();
        }
        // Clearing the flags also clears the attempted bit, so the next update of an enabled node
        // creates the volume again.
        m_flags = 0;
        m_scene = nullptr;
        m_volumeSystem = nullptr;
    }

    VolumeNode::VolumeNode() : VolumeEntityNodeBase(&TypeRecordOf<VolumeNode>())
    {
        m_displayName = "Volume";
    }

    void VolumeNode::update(APIBase& api)
    {
        updateObject(api);
    }

    void VolumeNode::updateObject(APIBase& api)
    {
        Scene* scene = &api.m_scene;
        Volumes::VolumeSystem* system = &api.m_volumeSystem;
        // The release must run before the two pointers are overwritten, because it destroys the
        // volume through the old scene and searches the old system.
        if (m_scene != scene || m_volumeSystem != system)
            releaseObject();
        m_scene = scene;
        m_volumeSystem = system;
        if (!m_isEnabled)
        {
            releaseObject();
            return;
        }
        if (!(m_flags & VOLUME_OBJECT_ATTEMPTED))
        {
            createVolumeObject(api);
            if (!m_object.isValid())
                LOG_MESSAGE("Unable to create new volume object for node `%s' (0x%x: %s)", m_displayName,
                            ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            // The bit is set after a failure too, so a failed creation is tried and logged once
            // per release and not in each update.
            m_flags |= VOLUME_OBJECT_ATTEMPTED;
        }
        Volumes::GenerateVolumeComponent* generator = findGenerator();
        if (!generator)
            return;
        GatherGeneratorNodes(m_generatorNodes, api, m_generators);
        // The list is rebuilt in each update, so generators that were unlinked or disabled since
        // the last one drop out.
        generator->m_generators.clear();
        for (NodeBase* node : m_generatorNodes)
        {
            // Every node of the generator family derives from the generator base.
            auto& generatorNode = *static_cast<GeneratorNodeBase*>(node);
            if (!generator->m_generators.add(&generatorNode.m_code, &generatorNode.m_parameters))
            {
                LOG_ONCE("Unable to hand generator `%s' to volume node `%s' (0x%x: %s)", node->m_displayName,
                         m_displayName, ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
                // Generators added before the failure stay in the list; this one and those after
                // it are left out until a later update succeeds.
                break;
            }
        }
    }

    void VolumeNode::createVolumeObject(APIBase& api)
    {
        m_object = api.m_scene.createObject<Volume>();
        if (!m_object.isValid())
            return;
        // Logs the null entity itself, once for the whole run.
        m_generator = api.m_volumeSystem.addComponent<Volumes::GenerateVolumeComponent>(m_object);
        if (m_generator)
        {
            m_generator->m_owner = this;
            return;
        }
        LOG_MESSAGE("Failed to create generator for volume (0x%x: %s)", ERROR_CODE_OUT_OF_MEMORY,
                    GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
        // The handle goes stale with it, so the update reports the volume as not created.
        api.m_scene.destroyObject(m_object);
    }

    namespace
    {
        const NodeTypeRegistration<VolumeNode> g_volumeNodeRegistration;
    }

    extern const uint g_volumeNodeTypeCount = 1;
}
