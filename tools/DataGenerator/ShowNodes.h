#pragma once

// What the show's scenes share to put their nodes into a layer's node map.

#include "Runtime/CompositingNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/Internal/Project.h"
#include "Runtime/LightingNodes.h"
#include "Runtime/Node.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/ShadingNodes.h"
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

    // Names every node type a scene adds, then lets the factory take them.
    template <typename... T>
    void RegisterShowNodeTypes()
    {
        (RegisterShowNodeType<T>(), ...);
        Runtime::FillNodeFactory();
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

    // A shape of a scene: its node and its material's node as offsets from the layer's first id,
    // its centre and its half extents.
    struct ShowPiece
    {
        uint node;
        const char* name;
        Runtime::ShapeNode::Shape shape;
        glm::vec3 centre;
        glm::vec3 extent;
        uint material;
    };

    // The piece's shape node in range over the layer-local frames first to last, drawn through the
    // layer's root, whose id is the layer's first id.
    inline void AddShowPiece(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes,
                             uint firstId, const ShowPiece& piece, int first, int last)
    {
        Runtime::ShapeNode& shape =
            AddShowNode<Runtime::ShapeNode>(project, nodes, firstId + piece.node, piece.name, first, last);
        shape.m_shape = piece.shape;
        shape.m_translate = piece.centre;
        shape.m_scale = piece.extent;
        shape.m_material.addLink(firstId + piece.material);
        shape.m_nodeRef->addLink(firstId);
    }

    // The rough warm sandstone of the quay's basins and tanks, lit but not glowing.
    inline Runtime::MaterialNode& AddSandstone(Runtime::Internal::Project& project,
                                               Runtime::Internal::Project::NodeMap& nodes, uint id, const char* name,
                                               int first, int last)
    {
        Runtime::MaterialNode& sandstone = AddShowNode<Runtime::MaterialNode>(project, nodes, id, name, first, last);
        sandstone.m_albedo = glm::vec3(0.7f, 0.55f, 0.38f);
        sandstone.m_roughness = 0.8f;
        sandstone.m_emissivityIntensity = 0.0f;
        return sandstone;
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

    // The node ids of a quay at night.
    struct NightQuayNodes
    {
        uint camera;
        uint background;
        uint stone;
        uint quay;
        uint moon;
    };

    // A quay at night for a scene to stand on, shown by the layer's root: black night behind the
    // scene's camera, a plane of rough stone whose top is y = 0, reaching past the view on either
    // side so that the night shows above its far edge only, and a faint grey moon from high on the
    // left, behind the camera, so that the faces the scene's own lights miss are not black. The
    // stone is unlit by itself: every brightness on the quay comes from the lights.
    inline void AddNightQuay(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes,
                             const NightQuayNodes& ids, uint root, int first, int last)
    {
        Runtime::BackgroundNode& background =
            AddShowNode<Runtime::BackgroundNode>(project, nodes, ids.background, "Night harbour", first, last);
        background.m_backgroundColor = glm::vec3(0.0f);
        background.m_nodeRef->addLink(ids.camera);

        Runtime::MaterialNode& stone =
            AddShowNode<Runtime::MaterialNode>(project, nodes, ids.stone, "Quay stone", first, last);
        stone.m_albedo = glm::vec3(0.22f, 0.21f, 0.2f);
        stone.m_roughness = 0.9f;
        stone.m_emissivityIntensity = 0.0f;

        Runtime::ShapeNode& quay = AddShowNode<Runtime::ShapeNode>(project, nodes, ids.quay, "Quay", first, last);
        quay.m_shape = Runtime::ShapeNode::SHAPE_PLANE;
        quay.m_scale = glm::vec3(16.0f, 1.0f, 16.0f);
        quay.m_material.addLink(ids.stone);
        quay.m_nodeRef->addLink(root);

        Runtime::LightNode& moon = AddShowNode<Runtime::LightNode>(project, nodes, ids.moon, "Moon", first, last);
        moon.m_lightType = Light::TYPE_DIRECTIONAL;
        moon.m_rotate = glm::vec3(-50.0f, -30.0f, 0.0f);
        moon.m_lightColor = glm::vec3(0.8f);
        moon.m_lightIntensity = 0.5f;
        moon.m_nodeRef->addLink(root);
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
