#pragma once

#include "Runtime/Node.h"
#include "Runtime/Runtime.h"

#include <gtest/gtest.h>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <string>

namespace TestSupport
{
    // A node with a property of every value type, a node link and an asset reference.
    struct PropertyNode : Runtime::NodeBase
    {
        PropertyNode();

        float m_float = 1.5f;
        glm::vec2 m_vec2{1.0f, 2.0f};
        glm::vec3 m_vec3{1.0f, 2.0f, 3.0f};
        glm::vec4 m_vec4{1.0f, 2.0f, 3.0f, 4.0f};
        int m_int = -7;
        uint m_uint = 7;
        bool m_bool = false;
        std::string m_text = "text";
        glm::uvec3 m_gridResolution{4, 5, 6};
        Runtime::NodeRef<Runtime::NODE_SYSTEM_GENERATORS> m_generators;
        Runtime::AssetRef<Runtime::ASSET_TYPE_SCRIPT> m_script;
    };

    enum class BlendMode : int
    {
        NORMAL = 0,
        ADD = 1,
        MULTIPLY = 2,
        SCREEN = 3,
    };

    // A float with an editor and archive form of its own, as a particle shader's cell size.
    struct CellSize
    {
        float m_value = 0.25f;
    };

    // A byte count that the node computes and never stores.
    struct DataSize
    {
        uint64 m_bytes = 1572864;
    };

    // A node with an enumeration, a custom type stored through the stock float callbacks, a
    // transient custom type and a modifier-driven float.
    struct ShaderNode : Runtime::NodeBase
    {
        ShaderNode();

        BlendMode m_blendMode = BlendMode::ADD;
        CellSize m_cellSize;
        DataSize m_dataSize;
        float m_strength = 1.0f;
    };

    // The root kind: its enabled flag and ranges are neither written nor read.
    struct RootNode : Runtime::NodeBase
    {
        RootNode();

        float m_exposure = 1.0f;
    };

    // A runtime object whose project is built by hand.
    struct TestApi : Runtime::APIBase
    {
        TestApi() : APIBase(&TypeRecordOf<Runtime::APIBase>()) {}

        // A layer record whose first range starts at the given frame.
        Runtime::Layer& addLayer(uint id, int start = 0)
        {
            Runtime::Layer& layer = *m_project.emplaceLayer(id).first;
            layer.m_id = int(id);
            layer.m_ranges[0].m_start = start;
            layer.m_ranges[0].m_end = start + 1000;
            return layer;
        }

        // A node record filed under the layer id, without node object.
        Runtime::Node& addNode(uint layerId, uint id)
        {
            Runtime::Node& node = *m_project.emplaceNode(m_project.emplaceNodeMap(layerId), id).first;
            node.m_id = int(id);
            return node;
        }

        // A node record filed under the layer id, with its object of type T made by the factory.
        template <typename T>
        T& addNodeObject(uint layerId, uint id)
        {
            Runtime::Node& record = addNode(layerId, id);
            EXPECT_TRUE(record.createObject(TypeRecordOf<T>().m_hash)) << TypeRecordOf<T>().m_name;
            return *static_cast<T*>(record.m_object);
        }
    };
}

REFLECT_TYPE(TestSupport::PropertyNode, "TestSupport::PropertyNode");
REFLECT_TYPE(TestSupport::BlendMode, "TestSupport::BlendMode");
REFLECT_TYPE(TestSupport::CellSize, "TestSupport::CellSize");
REFLECT_TYPE(TestSupport::DataSize, "TestSupport::DataSize");
REFLECT_TYPE(TestSupport::ShaderNode, "TestSupport::ShaderNode");
REFLECT_TYPE(TestSupport::RootNode, "TestSupport::RootNode");

inline TestSupport::PropertyNode::PropertyNode()
    : NodeBase(&TypeRecordOf<PropertyNode>(), Runtime::NODE_KIND_ENTITY, Runtime::NODE_SYSTEM_SCENE)
{
    registerProperty("m_float", &m_float);
    registerProperty("m_vec2", &m_vec2);
    registerProperty("m_vec3", &m_vec3);
    registerProperty("m_vec4", &m_vec4);
    registerProperty("m_int", &m_int);
    registerProperty("m_uint", &m_uint);
    registerProperty("m_bool", &m_bool);
    registerProperty("m_text", &m_text);
    registerProperty("m_gridResolution", &m_gridResolution);
    registerProperty("m_generators", &m_generators);
    registerProperty("m_script", &m_script);
}

inline TestSupport::ShaderNode::ShaderNode()
    : NodeBase(&TypeRecordOf<ShaderNode>(), Runtime::NODE_KIND_COMPONENT, Runtime::NODE_SYSTEM_PARTICLES)
{
    registerProperty("m_blendMode", &m_blendMode);
    Runtime::NodeProperty& cellSize = *findProperty(registerProperty("m_cellSize", &m_cellSize));
    cellSize.m_customEdit = Runtime::Internal::EditFloatDrag;
    cellSize.m_customSerialize = Runtime::Internal::SerializeFloatText;
    cellSize.m_customDeserialize = Runtime::Internal::DeserializeFloatText;
    Runtime::NodeProperty& dataSize = *findProperty(registerProperty("m_dataSize", &m_dataSize));
    dataSize.m_customEdit = Runtime::Internal::EditMemorySize;
    dataSize.m_flags |= Runtime::PROPERTY_FLAG_TRANSIENT;
    registerProperty("m_strength", &m_strength);
}

inline TestSupport::RootNode::RootNode()
    : NodeBase(&TypeRecordOf<RootNode>(), Runtime::NODE_KIND_ROOT, Runtime::NODE_SYSTEM_NONE)
{
    registerProperty("m_exposure", &m_exposure);
}

// Registered before main, as every node type is; the project tests and the project fuzzer load
// them through the factory.
inline const Runtime::NodeTypeRegistration<TestSupport::PropertyNode> g_propertyNodeRegistration;
inline const Runtime::NodeTypeRegistration<TestSupport::ShaderNode> g_shaderNodeRegistration;
inline const Runtime::NodeTypeRegistration<TestSupport::RootNode> g_rootNodeRegistration;
