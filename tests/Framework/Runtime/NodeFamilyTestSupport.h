#pragma once

#include "NodeTestSupport.h"

#include "Runtime/NodeFactory.h"
#include "Runtime/NodeFamilies.h"

#include <gtest/gtest.h>

namespace TestSupport
{
    // A texturing entity node of the tests' own, whose textures are set by hand.
    class TestTextureNode : public Runtime::TexturingEntityNodeBase
    {
    public:
        TestTextureNode() : TexturingEntityNodeBase(&TypeRecordOf<Runtime::TexturingEntityNodeBase>()) {}
    };

    // A hand-built project whose node objects come from the factory, all in layer 1.
    class NodeFamilyTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            Runtime::FillNodeFactory();
            m_api.addLayer(1);
        }
        void TearDown() override { m_api.unload(); }

        template <typename T>
        T& add(uint id, uint layer = 1)
        {
            return m_api.addNodeObject<T>(layer, id);
        }

        // A node object of a type outside the factory, filed under the id in layer 1.
        template <typename T>
        T& addOwn(uint id)
        {
            Runtime::Node& record = m_api.addNode(1, id);
            auto* node = FreeList<T>::Allocate();
            record.m_object = node;
            record.m_factoryEntry = {nullptr, &Runtime::DestroyNode<T>};
            node->m_record = &record;
            return *node;
        }

        // The node's property link list of that name takes the id.
        static void link(Runtime::NodeBase& node, const char* property, uint id)
        {
            node.m_nodeRefs.at(HashString(property))->addLink(id);
        }

        TestApi m_api;
    };
}
