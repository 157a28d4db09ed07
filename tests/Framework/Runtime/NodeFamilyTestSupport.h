#pragma once

#include "NodeTestSupport.h"

#include "Runtime/ExclusiveNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/NodeFamilies.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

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

        // Makes a node of the type through its type identifier in a new record of layer 1, removes
        // the record and makes another one, which must get the freed object; returns the second
        // node, or null when a creation failed. Each call takes two ids from nextId on.
        Runtime::NodeBase* createTwiceByIdentifier(const TypeRecord& type, uint& nextId)
        {
            Runtime::Node& record = m_api.addNode(1, nextId++);
            EXPECT_TRUE(record.createObject(type.m_hash)) << type.m_name;
            const Runtime::NodeBase* first = record.m_object;
            if (!first)
                return nullptr;
            m_api.m_project.removeNode(m_api.m_project.m_nodes.at(1), uint(record.m_id));
            Runtime::Node& again = m_api.addNode(1, nextId++);
            EXPECT_TRUE(again.createObject(type.m_hash)) << type.m_name;
            EXPECT_EQ(again.m_object, first) << type.m_name << ": the freed object is the next one handed out";
            return again.m_object;
        }

        // The node's property link list of that name takes the id.
        static void link(Runtime::NodeBase& node, const char* property, uint id)
        {
            node.m_nodeRefs.at(HashString(property))->addLink(id);
        }

        TestApi m_api;
    };

    // A text for comparing and printing, "<null>" for none.
    inline std::string Text(const char* text)
    {
        return text ? text : "<null>";
    }

    // A base's property names followed by a node type's own.
    inline std::vector<std::string> WithProperties(std::vector<std::string> front, const std::vector<std::string>& back)
    {
        front.insert(front.end(), back.begin(), back.end());
        return front;
    }

    // The node has exactly the named properties, registered in that order. Removal leaves gaps in
    // the order numbers and later registrations may share one, so the order is checked as never
    // decreasing along the list.
    inline void ExpectPropertiesInOrder(const Runtime::NodeBase& node, const std::vector<std::string>& names)
    {
        const char* type = node.m_type->m_name;
        ASSERT_EQ(node.m_nodeProperties.size(), names.size()) << type;
        uint previous = 0;
        for (const std::string& name : names)
        {
            const Runtime::NodeProperty* property = const_cast<Runtime::NodeBase&>(node).findProperty(name.c_str());
            ASSERT_NE(property, nullptr) << type << " " << name;
            EXPECT_GE(property->m_order, previous) << type << " " << name;
            previous = property->m_order;
        }
    }

    // What a node's property row shows: tooltip and group (null for none), flags and editor.
    struct PropertyRow
    {
        Runtime::NodeBase* node;
        const char* name;
        const char* help;
        const char* group;
        uint flags;
        Runtime::CustomEditCallback edit;
    };

    inline void ExpectPropertyRows(const std::vector<PropertyRow>& rows)
    {
        for (const PropertyRow& row : rows)
        {
            const std::string name = std::string(row.node->m_type->m_name) + " " + row.name;
            const Runtime::NodeProperty* found = row.node->findProperty(row.name);
            ASSERT_NE(found, nullptr) << name;
            EXPECT_EQ(Text(found->m_help), Text(row.help)) << name;
            EXPECT_EQ(Text(found->m_group), Text(row.group)) << name;
            EXPECT_EQ(found->m_flags, row.flags) << name;
            EXPECT_EQ(found->m_customEdit, row.edit) << name;
        }
    }

    // One frame's updates of the nodes as the runtime runs them: the unique types' choice first,
    // its losers disabled for these updates only.
    template <typename NodeType>
    void UpdateWithExclusiveChoice(Runtime::APIBase& api, const Runtime::Layer* const* layers, uint layerCount,
                                   double frame, std::initializer_list<NodeType*> nodes)
    {
        Runtime::ExclusiveChoice choice;
        std::vector<Runtime::NodeBase*> disabled;
        Runtime::ChooseExclusiveNodes(api, layers, layerCount, frame, choice, disabled);
        for (NodeType* node : nodes)
            node->update(api);
        for (Runtime::NodeBase* node : disabled)
            node->m_isEnabled = true;
    }
}
