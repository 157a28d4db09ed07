#pragma once

#include "Runtime/Node.h"
#include "Runtime/Runtime.h"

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
    };
}

REFLECT_TYPE(TestSupport::PropertyNode, "TestSupport::PropertyNode");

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
