#pragma once

#include "NodeTestSupport.h"

#include "Runtime/NodeFactory.h"

#include <gtest/gtest.h>

namespace TestSupport
{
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

        // The node's property link list of that name takes the id.
        static void link(Runtime::NodeBase& node, const char* property, uint id)
        {
            node.m_nodeRefs.at(HashString(property))->addLink(id);
        }

        TestApi m_api;
    };
}
