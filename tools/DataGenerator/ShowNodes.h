#pragma once

// What the show's scenes share to put their nodes into a layer's node map.

#include "Runtime/CompositingNodes.h"
#include "Runtime/Internal/Project.h"
#include "Runtime/Node.h"
#include "Runtime/NodeFactory.h"
#include "TypeRecord.h"

#include <initializer_list>

namespace DataGenerator
{
    // Names the node type, so that the static library's code for it comes with the tool.
    template <typename T>
    void RegisterShowNodeType()
    {
        Runtime::RegisterNodeType(TypeRecordOf<T>(), &Runtime::CreateNode<T>, &Runtime::DestroyNode<T>);
    }

    // A node of type T in range over the layer-local frames first to last.
    template <typename T>
    T& AddShowNode(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint id,
                   const char* name, int first, int last)
    {
        Runtime::Node& record = *project.emplaceNode(nodes, id).first;
        record.m_id = int(id);
        record.setName(name);
        record.createObject(TypeRecordOf<T>().m_hash);
        record.m_ranges[0] = {0, first, last};
        return *static_cast<T*>(record.m_object);
    }

    // The scene's 16:9 camera at `position`, pitched by `pitch` degrees, shown by the layer's root.
    inline Runtime::CameraNode& AddSceneCamera(Runtime::Internal::Project& project,
                                               Runtime::Internal::Project::NodeMap& nodes, uint id, const char* name,
                                               int first, int last, uint root, float fovY, const glm::vec3& position,
                                               float pitch)
    {
        Runtime::CameraNode& camera = AddShowNode<Runtime::CameraNode>(project, nodes, id, name, first, last);
        camera.m_mode = Runtime::CameraNode::MODE_16_9;
        camera.m_fovY = fovY;
        camera.m_translate = position;
        camera.m_rotate = glm::vec3(pitch, 0.0f, 0.0f);
        camera.m_nodeRef->addLink(root);
        return camera;
    }

    // A value of a keyframed property on a layer-local frame, one float per track.
    struct ShowKey
    {
        int frame;
        float value[4];
    };

    // Marks the property keyframed and keys its first tracks at each of the keys' frames.
    inline void KeyShowProperty(Runtime::NodeProperty& property, uint tracks, std::initializer_list<ShowKey> keys)
    {
        property.m_flags |= Runtime::PROPERTY_FLAG_KEYFRAMED;
        for (const ShowKey& key : keys)
            for (uint track = 0; track < tracks; ++track)
            {
                uint index = 0;
                if (property.insertKeyframe(track, key.frame, &index))
                    property.getKeyframe(track, index).m_value = key.value[track];
            }
    }
}
