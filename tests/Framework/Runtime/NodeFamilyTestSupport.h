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
            Runtime::Node& record = m_api.addNode(layer, id);
            EXPECT_TRUE(record.createObject(TypeRecordOf<T>().m_hash)) << TypeRecordOf<T>().m_name;
            return *static_cast<T*>(record.m_object);
        }

        // The node's property link list of that name takes the id.
        static void link(Runtime::NodeBase& node, const char* property, uint id)
        {
            node.m_nodeRefs.at(HashString(property))->addLink(id);
        }

        TestApi m_api;
    };
}
