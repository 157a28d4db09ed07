/*
 * Checks how node types get from the global registration list into the global factory map.
 * RegisterNodeType puts a record on the linked list, FillNodeFactory turns the list into map
 * entries keyed by the hash of the reflected type name, and ClearNodeFactory empties the map. The
 * fixture swaps both globals out around a test, so the sizes asserted here cover only what the
 * test itself registered.
 */
#include "Runtime/NodeFactory.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
    struct FirstNode
    {
    };
    struct SecondNode
    {
    };

    // The tests compare the addresses of these functions and never call them; two distinct pairs
    // show which registration an entry came from.
    Runtime::NodeBase* CreateA() { return nullptr; }
    Runtime::NodeBase* CreateB() { return nullptr; }
    void DestroyA(Runtime::NodeBase*) {}
    void DestroyB(Runtime::NodeBase*) {}

    // The factory and the list are process-wide: each test starts and ends with both empty, and
    // what they held (the node types registered before main) is put aside meanwhile.
    struct NodeFactory : ::testing::Test
    {
        void SetUp() override
        {
            m_savedRegistrations = g_nodeRegistrations;
            g_nodeRegistrations = nullptr;
            m_savedFactory.swap(g_nodeFactory);
        }
        void TearDown() override
        {
            // A test can leave registrations on the list. Filling moves them into the factory and
            // returns their records to the freelist, and clearing then drops the entries;
            // overwriting the list head alone would lose those records.
            Runtime::FillNodeFactory();
            Runtime::ClearNodeFactory();
            g_nodeRegistrations = m_savedRegistrations;
            m_savedFactory.swap(g_nodeFactory);
        }

        Runtime::NodeRegistration* m_savedRegistrations = nullptr;
        Runtime::NodeFactoryMap m_savedFactory;
    };
}

REFLECT_TYPE(FirstNode, "Tests::FirstNode");
REFLECT_TYPE(SecondNode, "Tests::SecondNode");

TEST_F(NodeFactory, FillMovesEveryRegistrationUnderItsTypeHash)
{
    ASSERT_TRUE(Runtime::RegisterNodeType(TypeRecordOf<FirstNode>(), CreateA, DestroyA));
    ASSERT_TRUE(Runtime::RegisterNodeType(TypeRecordOf<SecondNode>(), CreateB, DestroyB));
    // A set of addresses is enough, because the later check asks whether a record is reused and
    // not in which order.
    std::set<const void*> records;
    for (const Runtime::NodeRegistration* r = g_nodeRegistrations; r; r = r->m_next)
        records.insert(r);
    ASSERT_EQ(records.size(), 2u);

    Runtime::FillNodeFactory();
    EXPECT_EQ(g_nodeRegistrations, nullptr);
    ASSERT_EQ(g_nodeFactory.size(), 2u);
    const Runtime::NodeFactoryEntry& first = g_nodeFactory.at(HashString("Tests::FirstNode"));
    EXPECT_EQ(first.m_create, CreateA);
    EXPECT_EQ(first.m_destroy, DestroyA);
    const Runtime::NodeFactoryEntry& second = g_nodeFactory.at(HashString("Tests::SecondNode"));
    EXPECT_EQ(second.m_create, CreateB);
    EXPECT_EQ(second.m_destroy, DestroyB);

    // The records went back to their freelist: the next two registrations reuse them.
    ASSERT_TRUE(Runtime::RegisterNodeType(TypeRecordOf<FirstNode>(), CreateA, DestroyA));
    ASSERT_TRUE(Runtime::RegisterNodeType(TypeRecordOf<SecondNode>(), CreateB, DestroyB));
    for (const Runtime::NodeRegistration* r = g_nodeRegistrations; r; r = r->m_next)
        EXPECT_EQ(records.count(r), 1u);
}

TEST_F(NodeFactory, ATypeRegisteredTwiceKeepsItsFirstRegistration)
{
    ASSERT_TRUE(Runtime::RegisterNodeType(TypeRecordOf<FirstNode>(), CreateA, DestroyA));
    // The duplicate is accepted at registration; it is the fill that keeps one entry per type.
    ASSERT_TRUE(Runtime::RegisterNodeType(TypeRecordOf<FirstNode>(), CreateB, DestroyB));
    Runtime::FillNodeFactory();
    ASSERT_EQ(g_nodeFactory.size(), 1u);
    EXPECT_EQ(g_nodeFactory.begin()->second.m_create, CreateA);
    EXPECT_EQ(g_nodeFactory.begin()->second.m_destroy, DestroyA);
}

TEST_F(NodeFactory, ClearEmptiesTheFactory)
{
    ASSERT_TRUE(Runtime::RegisterNodeType(TypeRecordOf<FirstNode>(), CreateA, DestroyA));
    Runtime::FillNodeFactory();
    ASSERT_EQ(g_nodeFactory.size(), 1u);
    Runtime::ClearNodeFactory();
    EXPECT_TRUE(g_nodeFactory.empty());
    // A fill with nothing registered leaves it empty.
    Runtime::FillNodeFactory();
    EXPECT_TRUE(g_nodeFactory.empty());
}
