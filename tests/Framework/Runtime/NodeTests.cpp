/*
 * Takes node objects from registration to destruction, then checks their link lists and property
 * records. The node types declared here register themselves in static initialisers; the
 * NodeObjects fixture moves those registrations into g_nodeFactory, after which a Node record can
 * create an object from a type hash. AddObject builds such records in a TestApi for the tests that
 * sort or gather by object fields, and Links reads a list back as a plain vector. Tests that
 * construct nodes on the stack need no factory and use plain TEST. The event log and serial of
 * CountingNode are static and shared by the tests.
 */
#include "../ContainerTestSupport.h"
#include "NodeTestSupport.h"

#include "Runtime/NodeFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

using namespace Runtime;
using TestSupport::LogCapture;
using TestSupport::PropertyNode;
using TestSupport::TestApi;

namespace
{
    // Counts its lives, and tells which of them were created and destroyed in what order.
    struct CountingNode : NodeBase
    {
        // Defined further down, after REFLECT_TYPE, because it passes TypeRecordOf<CountingNode>()
        // to the base.
        CountingNode();
        ~CountingNode() { s_events.push_back("destroy " + std::to_string(m_serial)); }

        // Ties a destroy event to its create event; the first object of the process gets 1.
        int m_serial;
        // Not reset between tests, so a test must read the serial out of the log instead of
        // expecting a fixed number.
        static inline int s_nextSerial = 0;
        // Also receives events from objects constructed on the stack, which is why the fixture
        // empties it before a test that counts entries.
        static inline std::vector<std::string> s_events;
    };

    // Sets its own display name, to show that a constructor can override the name NodeBase derives
    // from the type.
    struct RenamedNode : NodeBase
    {
        RenamedNode();
    };

    // Its reflection name has no colon. Its type record also serves the local node structs in the
    // property tests, which have no record of their own.
    struct PlainNode : NodeBase
    {
        PlainNode();
    };
}

// The string is the identity of the type: its hash is the factory key, and the part after the last
// colon becomes the display name.
REFLECT_TYPE(CountingNode, "Tests::CountingNode");
REFLECT_TYPE(RenamedNode, "Tests::RenamedNode");
REFLECT_TYPE(PlainNode, "PlainNode");

CountingNode::CountingNode()
    : NodeBase(&TypeRecordOf<CountingNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_SCENE)
    , m_serial(++s_nextSerial)
{
    // The tests cut the serial off this text by position, so the word and the space after it must
    // stay seven characters long.
    s_events.push_back("create " + std::to_string(m_serial));
}

RenamedNode::RenamedNode()
    : NodeBase(&TypeRecordOf<RenamedNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_SCENE)
{
    // Runs after the NodeBase constructor, so it replaces the derived name "RenamedNode".
    m_displayName = "Camera";
}

PlainNode::PlainNode()
    : NodeBase(&TypeRecordOf<PlainNode>(), NODE_KIND_ROOT, NODE_SYSTEM_NONE)
{
}

// Registered before main, as every node type is.
static const NodeTypeRegistration<CountingNode> s_countingNodeRegistration;
// PlainNode gets no registration: the tests construct it directly and do not ask the factory for
// it.
static const NodeTypeRegistration<RenamedNode> s_renamedNodeRegistration;

namespace
{
    // Must be hashed from the same string that REFLECT_TYPE was given, or the lookups below miss
    // the type.
    const uint64 COUNTING_NODE = HashString("Tests::CountingNode");

    // The factory as start-up leaves it: every type registered before main moved into it.
    struct NodeObjects : ::testing::Test
    {
        void SetUp() override
        {
            // Runs before each test of the fixture, so a repeated call has to leave the types
            // registered earlier in place.
            FillNodeFactory();
            // Makes index 0 of the log the first event of the current test.
            CountingNode::s_events.clear();
        }
    };

    // Stands for a create function that fails, so createObject has to cope with a null result.
    NodeBase* CreateNothing()
    {
        return nullptr;
    }

    // Fills the destroy slot of an entry whose create function yields nothing, so there is no
    // object for it to free.
    void DestroyNothing(NodeBase*)
    {
    }

    // A node object of the counting type in a record of the api, with the given traits.
    NodeBase& AddObject(TestApi& api, uint layerId, uint id, float priority, NodeKind kind = NODE_KIND_ENTITY,
                        NodeSystem system = NODE_SYSTEM_SCENE, bool enabled = true)
    {
        // The record stays in the api and owns the object; the returned reference is valid as long
        // as the record keeps that object.
        Node& record = api.addNode(layerId, id);
        // EXPECT is used because the ASSERT macros return without a value, which a function
        // returning a reference does not allow.
        EXPECT_TRUE(record.createObject(COUNTING_NODE));
        record.m_object->m_priority = priority;
        // Kind and system are overwritten after construction, so the object's own link list keeps
        // the set-up it got as a scene entity. The tests that use this helper read the two fields
        // themselves.
        record.m_object->m_kind = kind;
        record.m_object->m_system = system;
        record.m_object->m_isEnabled = enabled;
        return *record.m_object;
    }

    // Goes through getCount and getLink, so a comparison does not depend on the split between the
    // first id and the array of further ids.
    std::vector<uint> Links(const NodeRefBase& links)
    {
        std::vector<uint> ids;
        for (uint i = 0; i < links.getCount(); ++i)
            ids.push_back(links.getLink(i));
        return ids;
    }
}

TEST_F(NodeObjects, TypesRegisteredBeforeMainAreCreatedByTheirHash)
{
    // Stops the test here if the type is missing, because the at() calls below would throw.
    ASSERT_EQ(g_nodeFactory.count(COUNTING_NODE), 1u);
    {
        // The inner scope ends the life of both records before the event log is read.
        Node record;
        ASSERT_TRUE(record.createObject(COUNTING_NODE));
        ASSERT_NE(record.m_object, nullptr);
        EXPECT_EQ(record.m_object->m_type, &TypeRecordOf<CountingNode>());
        // The object points back at the record that made it.
        EXPECT_EQ(record.m_object->m_record, &record);
        // The record holds its own copy of the factory entry, which it needs later to destroy the
        // object with the matching function.
        EXPECT_EQ(record.m_factoryEntry.m_create, g_nodeFactory.at(COUNTING_NODE).m_create);
        EXPECT_EQ(record.m_factoryEntry.m_destroy, g_nodeFactory.at(COUNTING_NODE).m_destroy);

        // A RenamedNode writes no events, so the count of two below still covers the counting
        // object alone.
        Node renamed;
        ASSERT_TRUE(renamed.createObject(HashString("Tests::RenamedNode")));
        EXPECT_STREQ(renamed.m_object->m_displayName, "Camera");
    }
    // The record destroyed its object through the type's destroy function.
    ASSERT_EQ(CountingNode::s_events.size(), 2u);
    // "create " has seven characters, so "create 5" leaves "5". Had a destroy event come first,
    // the rest would begin with a space and the comparison with "create " would fail.
    const std::string serial = CountingNode::s_events[0].substr(7);
    EXPECT_EQ(CountingNode::s_events[0], "create " + serial);
    EXPECT_EQ(CountingNode::s_events[1], "destroy " + serial);
}

TEST_F(NodeObjects, AnUnregisteredHashIsLoggedAndKeepsTheOldObject)
{
    Node record;
    ASSERT_TRUE(record.createObject(COUNTING_NODE));
    NodeBase* object = record.m_object;
    // A copy, not a reference, since the record's entry is compared with it after the refused
    // call.
    const NodeFactoryEntry entry = record.m_factoryEntry;

    // Starts after the successful creation, so the captured lines come from the refused call
    // alone.
    LogCapture log;
    // 12345 is not the hash of a registered type, and the message shows it in decimal.
    EXPECT_FALSE(record.createObject(12345));
    EXPECT_EQ(log.count("Node of unrecognized type `12345' was supplied (0x4: Invalid data)"), 1u);
    EXPECT_EQ(log.lines.size(), 1u);
    // Object and entry must stay together: an old object with a changed entry would be destroyed
    // by the wrong function.
    EXPECT_EQ(record.m_object, object);
    EXPECT_EQ(record.m_factoryEntry.m_create, entry.m_create);
    EXPECT_EQ(record.m_factoryEntry.m_destroy, entry.m_destroy);
}

TEST_F(NodeObjects, AReplacedObjectIsDestroyedOnceAfterTheNewOneIsMade)
{
    {
        Node record;
        ASSERT_TRUE(record.createObject(COUNTING_NODE));
        // The second creation replaces the first object. Making the new one first means that a
        // failed creation can leave the old one untouched.
        ASSERT_TRUE(record.createObject(COUNTING_NODE));
        // The replacement is attached to the same record, not just stored in it.
        EXPECT_EQ(record.m_object->m_record, &record);
    }
    // Two creations and two destructions; a fifth event would mean that an object was destroyed
    // twice or made needlessly.
    ASSERT_EQ(CountingNode::s_events.size(), 4u);
    const std::string first = CountingNode::s_events[0].substr(7);
    const std::string second = CountingNode::s_events[1].substr(7);
    EXPECT_EQ(CountingNode::s_events[0], "create " + first);
    EXPECT_EQ(CountingNode::s_events[1], "create " + second);
    // Index 2 is the replacement taking effect, index 3 the end of the record's scope.
    EXPECT_EQ(CountingNode::s_events[2], "destroy " + first);
    EXPECT_EQ(CountingNode::s_events[3], "destroy " + second);
}

TEST_F(NodeObjects, AFactoryEntryThatCannotMakeAnObjectKeepsTheRecord)
{
    struct Case
    {
        const char* name;
        NodeFactoryEntry entry;
    };
    // None of these entries can yield an object, so createObject must return false and change
    // nothing.
    const Case cases[] = {
        {"create gives null", {CreateNothing, DestroyNothing}},
        {"no create function", {nullptr, DestroyNothing}},
        {"no destroy function", {CreateNothing, nullptr}},
    };
    // Not the name of a reflected type, so the entry written under it cannot displace a real one.
    const uint64 hash = HashString("Tests::BrokenNode");
    for (const Case& c : cases)
    {
        g_nodeFactory[hash] = c.entry;
        // A fresh record with a working object for each case, so there is something to lose if the
        // failure is handled badly.
        Node record;
        ASSERT_TRUE(record.createObject(COUNTING_NODE)) << c.name;
        NodeBase* object = record.m_object;
        LogCapture log;
        EXPECT_FALSE(record.createObject(hash)) << c.name;
        // Unlike an unknown hash, a known entry that gives no object is refused without a log
        // line.
        EXPECT_TRUE(log.lines.empty()) << c.name;
        EXPECT_EQ(record.m_object, object) << c.name;
        // If the failing entry were stored, the counting object would later be handed to
        // DestroyNothing or to a null function and never be freed.
        EXPECT_EQ(record.m_factoryEntry.m_destroy, g_nodeFactory.at(COUNTING_NODE).m_destroy) << c.name;
    }
    // The factory is global, so the entry is taken out again for the tests that follow.
    g_nodeFactory.erase(hash);
}

TEST(NodeBase, DisplayNameIsTheReflectionNameAfterItsLastColon)
{
    // Constructed without factory or record, which is why m_record is null below.
    CountingNode counting;
    // "Tests::CountingNode" is cut after its last colon; "PlainNode" has none and is used whole.
    EXPECT_STREQ(counting.m_displayName, "CountingNode");
    PlainNode plain;
    EXPECT_STREQ(plain.m_displayName, "PlainNode");
    RenamedNode renamed;
    EXPECT_STREQ(renamed.m_displayName, "Camera");
    EXPECT_EQ(counting.m_record, nullptr);
    EXPECT_TRUE(counting.m_isEnabled);
    EXPECT_FALSE(counting.m_isCached);
    EXPECT_FALSE(counting.m_isExclusive);
    EXPECT_EQ(counting.m_priority, 0.0f);
}

TEST(NodeBase, TheOwnLinkListIsSetUpByKind)
{
    // system is what the node is given, listSystem what its own link list is expected to carry;
    // the two differ for an entity.
    struct Case
    {
        NodeKind kind;
        NodeSystem system;
        NodeSystem listSystem;
        NodeRefMode mode;
    };
    // An entity's list holds a single link and names no system, even though the node is in the
    // scene system. A component's list takes over the node's system and holds several links. Logic
    // and root nodes have no system here, and the root gets the alternative multiple mode.
    const Case cases[] = {
        {NODE_KIND_ENTITY, NODE_SYSTEM_SCENE, NODE_SYSTEM_NONE, NODE_REF_MODE_SINGLE},
        {NODE_KIND_COMPONENT, NODE_SYSTEM_LIGHTING, NODE_SYSTEM_LIGHTING, NODE_REF_MODE_MULTIPLE},
        {NODE_KIND_LOGIC, NODE_SYSTEM_NONE, NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE},
        {NODE_KIND_ROOT, NODE_SYSTEM_NONE, NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE_ALT},
    };
    for (const Case& c : cases)
    {
        // The base class is built directly with PlainNode's type record: the kind comes from the
        // argument, not from the type.
        NodeBase node(&TypeRecordOf<PlainNode>(), c.kind, c.system);
        SCOPED_TRACE(c.kind);
        EXPECT_TRUE(node.m_ownsNodeRef);
        ASSERT_NE(node.m_nodeRef, nullptr);
        EXPECT_EQ(node.m_nodeRef->m_system, c.listSystem);
        EXPECT_EQ(node.m_nodeRef->m_mode, c.mode);
        // The empty state of a list is NO_ID in the first slot and no array.
        EXPECT_EQ(node.m_nodeRef->m_firstId, NodeRefBase::NO_ID);
        EXPECT_EQ(node.m_nodeRef->m_moreIds, nullptr);
        EXPECT_EQ(node.m_nodeRef->getCount(), 0u);
        EXPECT_EQ(node.m_kind, c.kind);
        EXPECT_EQ(node.m_system, c.system);
    }

    // A list of the node type's own is used as it is.
    NodeRef<NODE_SYSTEM_GEOMETRY> member(NODE_REF_MODE_SINGLE, NODE_SYSTEM_NONE);
    // Linked before the node sees the list, so the final check notices if the node's constructor
    // or destructor empties it.
    ASSERT_TRUE(member.addLink(4));
    {
        // The scope destroys the node while the list lives on. The list is a local variable, so a
        // node that took ownership would free memory it must not free.
        NodeBase node(&TypeRecordOf<PlainNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_GEOMETRY, &member);
        EXPECT_FALSE(node.m_ownsNodeRef);
        EXPECT_EQ(node.m_nodeRef, &member);
    }
    EXPECT_EQ(Links(member), std::vector<uint>{4});
}

TEST(NodeRefBase, AddLink)
{
    struct Case
    {
        const char* name;
        NodeRefMode mode;
        std::vector<uint> before;
        uint added;
        bool result;
        std::vector<uint> after;
    };
    // Refusal and success are told apart by the return value, not by the length: in single mode,
    // adding 7 to {5} returns true and gives {7}, while adding 5 again returns false and leaves
    // {5}.
    const Case cases[] = {
        {"-1 is refused", NODE_REF_MODE_MULTIPLE, {3}, NodeRefBase::NO_ID, false, {3}},
        {"-1 on an empty list", NODE_REF_MODE_SINGLE, {}, NodeRefBase::NO_ID, false, {}},
        {"first link", NODE_REF_MODE_SINGLE, {}, 5, true, {5}},
        {"single replaces", NODE_REF_MODE_SINGLE, {5}, 7, true, {7}},
        {"single keeps a link added again", NODE_REF_MODE_SINGLE, {5}, 5, false, {5}},
        {"multiple appends", NODE_REF_MODE_MULTIPLE, {5, 6}, 7, true, {5, 6, 7}},
        {"alternative appends", NODE_REF_MODE_MULTIPLE_ALT, {5}, 2, true, {5, 2}},
        {"a linked id is refused", NODE_REF_MODE_MULTIPLE, {5, 6, 7}, 6, false, {5, 6, 7}},
        {"the first id too", NODE_REF_MODE_MULTIPLE, {5, 6}, 5, false, {5, 6}},
    };
    for (const Case& c : cases)
    {
        NodeRefBase links(NODE_SYSTEM_NONE, c.mode);
        for (uint id : c.before)
            ASSERT_TRUE(links.addLink(id)) << c.name;
        EXPECT_EQ(links.addLink(c.added), c.result) << c.name;
        EXPECT_EQ(Links(links), c.after) << c.name;
        // The first id is stored in the list itself and the others in an array, so {5, 6, 7} keeps
        // 5 inside and 6, 7 outside. A list of one or no link must have no array.
        EXPECT_EQ(links.getCount() <= 1, links.m_moreIds == nullptr) << c.name;
    }
}

TEST(NodeRefBase, ALinkThatCannotBeStoredIsDropped)
{
    NodeRefBase links(NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE);
    ASSERT_TRUE(links.addLink(1));
    ASSERT_TRUE(links.addLink(2));
    // Takes effect after the first two links. The array then holds one further id and is full, so
    // adding 3 needs a new array, and that request fails.
    TestSupport::ScopedAllocator failing(0);
    EXPECT_FALSE(links.addLink(3));
    // The failed growth must leave the old array and the count as they were.
    EXPECT_EQ(Links(links), (std::vector<uint>{1, 2}));
}

TEST(NodeRefBase, ALongListGrowsByDoublingAndKeepsLinkOrder)
{
    // The further ids are reallocated only when their count reaches a power of two; at every
    // length, boundaries included, the list holds what a plain list of the same appends holds.
    NodeRefBase links(NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE);
    std::vector<uint> expected;
    // Lets the allocations through and records their sizes for the check at the end.
    TestSupport::ScopedAllocator counting(-1);
    // 1100 links are one stored in the list and 1099 in the array, which takes the array past 1024
    // and up to a capacity of 2048.
    for (uint i = 0; i < 1100; ++i)
    {
        // Gives distinct ids in no sorted order: 12 gives 95028, while 13 gives 102947 - 100003 =
        // 2944. The largest product, 1099 * 7919, fits into 32 bits.
        const uint id = (i * 7919u) % 100003u;
        ASSERT_TRUE(links.addLink(id)) << i;
        expected.push_back(id);
        // Probes an id from the middle of the list, so the duplicate search has to look into the
        // array as well. The refused call must not request memory either, or the sizes below would
        // not match.
        ASSERT_FALSE(links.addLink(expected[i / 2])) << i << ": a linked id is refused";
        ASSERT_EQ(links.getCount(), i + 1);
        // i is also the number of further ids after this append. The whole list is compared at
        // small lengths and next to powers of two, where it grows; comparing 1100 times in full
        // would be slow. At i = 0 the first condition holds, so i - 1 is not evaluated.
        if (i < 70 || std::has_single_bit(i) || std::has_single_bit(i - 1) || std::has_single_bit(i + 1))
        {
            ASSERT_EQ(Links(links), expected) << "with " << i + 1 << " links";
        }
    }
    EXPECT_EQ(Links(links), expected);
    std::vector<size_t> arrays;
    // Twelve requests, for 1, 2, 4 and so on up to 2048 ids, in the order in which they were made.
    for (size_t ids = 1; ids <= 2048; ids *= 2)
        arrays.push_back(ids * sizeof(uint));
    EXPECT_EQ(TestSupport::ScopedAllocator::s_requests, arrays) << "one array per power of two of further ids";
}

TEST(NodeRefBase, AddLinksIsAddLinkForEachIdInTurn)
{
    std::vector<uint> repeated;
    // Every third entry is a small number, 0 to 12, the rest are 100 + i. The case below starts
    // with 0 and 1 linked, so two of the 40 ids are refused and 38 are added.
    for (uint i = 0; i < 40; ++i)
        repeated.push_back(i % 3 == 2 ? i / 3 : 100 + i);
    const uint none = NodeRefBase::NO_ID;
    struct Case
    {
        const char* name;
        NodeRefMode mode;
        std::vector<uint> before;
        std::vector<uint> ids;
    };
    // For the single list {4}, the ids 3, 4, 4, none, 5 count as three additions: 3 replaces 4, 4
    // is new again and replaces 3, the second 4 and none are refused, and 5 is what remains.
    const Case cases[] = {
        {"new ids are appended in order", NODE_REF_MODE_MULTIPLE, {5}, {1, 2, 3}},
        {"-1, linked ids and repeats are skipped", NODE_REF_MODE_MULTIPLE, {5, 6}, {6, none, 7, 7, 5, 8}},
        {"onto an empty list", NODE_REF_MODE_MULTIPLE_ALT, {}, {9, 9, 1}},
        {"a single list keeps the last new id", NODE_REF_MODE_SINGLE, {4}, {3, 4, 4, none, 5}},
        {"past several growths, with repeats", NODE_REF_MODE_MULTIPLE, {0, 1}, repeated},
        {"nothing", NODE_REF_MODE_MULTIPLE, {2}, {}},
    };
    for (const Case& c : cases)
    {
        // one is filled link by link and serves as the reference for bulk, so no expected list has
        // to be written out.
        NodeRefBase one(NODE_SYSTEM_NONE, c.mode);
        NodeRefBase bulk(NODE_SYSTEM_NONE, c.mode);
        for (uint id : c.before)
        {
            one.addLink(id);
            bulk.addLink(id);
        }
        uint added = 0;
        for (uint id : c.ids)
            added += one.addLink(id) ? 1 : 0;
        // The result counts accepted ids, which in single mode is more than the final length.
        EXPECT_EQ(bulk.addLinks(c.ids.data(), uint(c.ids.size())), added) << c.name;
        EXPECT_EQ(Links(bulk), Links(one)) << c.name;
    }

    // A link that cannot be stored is dropped, as by addLink.
    NodeRefBase links(NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE);
    // The temporary vector lives until the end of the full expression, so its data stays valid
    // during the call.
    ASSERT_EQ(links.addLinks(std::vector<uint>{1, 2}.data(), 2), 2u);
    TestSupport::ScopedAllocator failing(0);
    // Both ids need a larger array and fail, so nothing is counted.
    EXPECT_EQ(links.addLinks(std::vector<uint>{3, 4}.data(), 2), 0u);
    EXPECT_EQ(Links(links), (std::vector<uint>{1, 2}));
}

TEST_F(NodeObjects, SortByPriorityOrdersLinksLowestFirst)
{
    TestApi api;
    // The nodes are spread over two layers, so sorting has to find a node by id whatever its
    // layer.
    AddObject(api, 0, 10, 2.0f);
    AddObject(api, 0, 11, -1.0f);
    AddObject(api, 1, 12, 0.5f);
    NodeRefBase links(NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE);
    for (uint id : {10u, 11u, 12u})
        links.addLink(id);
    links.sortByPriority(api);
    EXPECT_EQ(Links(links), (std::vector<uint>{11, 12, 10}));

    // A link without node, or without node object, counts as 0.
    api.addNode(1, 13);
    // 99 has no node and 13 a node without object. Both count as 0 and keep their link order
    // between 11 at -1 and 12 at 0.5.
    NodeRefBase mixed(NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE);
    for (uint id : {10u, 99u, 11u, 13u, 12u})
        mixed.addLink(id);
    mixed.sortByPriority(api);
    EXPECT_EQ(Links(mixed), (std::vector<uint>{11, 99, 13, 12, 10}));
}

TEST_F(NodeObjects, SortByPriorityKeepsEqualPrioritiesInLinkOrderUpTo32Links)
{
    TestApi api;
    NodeRefBase links(NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE);
    std::vector<uint> expected[2];
    // Ids linked in descending order, priorities alternating 1 and 0.
    for (uint i = 0; i < NodeRefBase::STABLE_SORT_LENGTH; ++i)
    {
        // Falling ids make a sort that breaks ties by id give a different order from one that
        // keeps link order.
        const uint id = 100 - i;
        // Even positions get 1, odd ones 0.
        const float priority = float(i % 2 == 0);
        AddObject(api, 0, id, priority);
        links.addLink(id);
        // The index is the priority: expected[0] collects 99, 97 and so on, expected[1] collects
        // 100, 98 and so on.
        expected[i % 2 == 0].push_back(id);
    }
    links.sortByPriority(api);
    // The expected result is the whole priority 0 group followed by the priority 1 group, each as
    // it was linked.
    std::vector<uint> order = expected[0];
    order.insert(order.end(), expected[1].begin(), expected[1].end());
    EXPECT_EQ(Links(links), order);
}

TEST_F(NodeObjects, SortByPrioritySortsLongListsAndNotANumberLast)
{
    TestApi api;
    NodeRefBase links(NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE);
    const uint count = 300;
    for (uint i = 0; i < count; ++i)
    {
        // Every seventh node gets NaN, which compares false with all numbers and so needs special
        // treatment in the ordering. The others range from 0 to 100 and repeat, but the order of
        // equal values is not checked at this length.
        const float priority = i % 7 == 0 ? std::nanf("") : float((i * 37) % 101);
        AddObject(api, 0, i, priority);
        links.addLink(i);
    }
    links.sortByPriority(api);
    ASSERT_EQ(links.getCount(), count);
    std::vector<uint> ids = Links(links);
    // The ids linked were 0 to 299, so after sorting a copy, position i must hold i. A lost or
    // doubled link would shift the values.
    std::vector<uint> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    for (uint i = 0; i < count; ++i)
        ASSERT_EQ(sorted[i], i) << "every link is kept once";
    bool inNaN = false;
    // Lies below the smallest priority, so the first number passes the comparison.
    float previous = -1.0f;
    for (uint id : ids)
    {
        const float priority = api.findNode(id)->m_object->m_priority;
        if (std::isnan(priority))
        {
            // From here on, any number found again fails the test.
            inNaN = true;
            continue;
        }
        ASSERT_FALSE(inNaN) << "a number after the NaN priorities";
        ASSERT_LE(previous, priority);
        previous = priority;
    }
}

TEST_F(NodeObjects, GatherGeneratorNodesTakesEnabledGeneratorsInPriorityOrder)
{
    TestApi api;
    // Apart from nodes 1 and 5, each link fails one condition: 2 is disabled, 3 is an entity, 4 is
    // in another system, 6 has no object and 7 has no node.
    NodeBase& late = AddObject(api, 0, 1, 3.0f, NODE_KIND_COMPONENT, NODE_SYSTEM_GENERATORS);
    AddObject(api, 0, 2, 0.0f, NODE_KIND_COMPONENT, NODE_SYSTEM_GENERATORS, false);
    AddObject(api, 0, 3, 1.0f, NODE_KIND_ENTITY, NODE_SYSTEM_GENERATORS);
    AddObject(api, 0, 4, 1.0f, NODE_KIND_COMPONENT, NODE_SYSTEM_TEXTURING);
    NodeBase& early = AddObject(api, 1, 5, -2.0f, NODE_KIND_COMPONENT, NODE_SYSTEM_GENERATORS);
    api.addNode(1, 6);

    NodeRefBase links(NODE_SYSTEM_GENERATORS, NODE_REF_MODE_MULTIPLE);
    for (uint id : {1u, 2u, 3u, 4u, 5u, 6u, 7u})
        links.addLink(id);
    // Starts with an entry already in it, to show that the result replaces the old content;
    // otherwise late would appear twice.
    std::vector<NodeBase*> out{&late};
    // All links are sorted before the unsuitable ones are passed over: 5 at -2, then 2, 6 and 7 at
    // 0 in link order, 3 and 4 at 1, and 1 at 3.
    GatherGeneratorNodes(out, api, links);
    EXPECT_EQ(out, (std::vector<NodeBase*>{&early, &late}));
    // The list itself was left sorted.
    EXPECT_EQ(Links(links), (std::vector<uint>{5, 2, 6, 7, 3, 4, 1}));
}

TEST_F(NodeObjects, FindNodeAndItsLayer)
{
    TestApi api;
    Layer& first = api.addLayer(2);
    api.addLayer(4);
    // The id 8 is used in two layers on purpose; a search by id reaches one of them only.
    Node& low = api.addNode(2, 8);
    Node& high = api.addNode(4, 8);
    Node& only = api.addNode(4, 9);
    // Layer 6 has nodes but no layer record, so the node can be found while its layer cannot.
    Node& orphan = api.addNode(6, 10);

    EXPECT_EQ(api.findNode(8), &low) << "the layer of lower id wins";
    EXPECT_EQ(api.findNode(9), &only);
    EXPECT_EQ(api.findNode(10), &orphan);
    EXPECT_EQ(api.findNode(11), nullptr);
    EXPECT_EQ(api.findNodeLayer(&low), &first);
    // The node lies in layer 4, but the search compares ids and meets 8 in layer 2 first.
    EXPECT_EQ(api.findNodeLayer(&high), &first) << "found by id, in the same order";
    EXPECT_EQ(api.findNodeLayer(&only), &api.m_project.m_layers.at(4));
    EXPECT_EQ(api.findNodeLayer(&orphan), nullptr) << "a node map without layer record";
    // Not part of the project; its id matches no node there.
    Node stray;
    stray.m_id = 77;
    EXPECT_EQ(api.findNodeLayer(&stray), nullptr);
    EXPECT_EQ(api.findNodeLayer(nullptr), nullptr);
}

TEST(NodeProperties, RegisteringASpecKeepsTheNameBeforeTheComma)
{
    // A local struct with a real member to register; it borrows PlainNode's type record.
    struct FovNode : NodeBase
    {
        FovNode() : NodeBase(&TypeRecordOf<PlainNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_COMPOSITING) {}
        float m_fovY = 40.0f;
    } node;

    // The text after the comma is not read here: the range checked below stays 0 to 0.
    const char* name = node.registerProperty("m_fovY, 1e1f, 1e2f", &node.m_fovY);
    EXPECT_STREQ(name, "m_fovY");
    const uint64 hash = HashString("m_fovY");
    // Recomputes the hash by its formula, which pins the value: the shifts amount to a
    // multiplication by 65599, wrapping at 64 bits.
    uint64 sdbm = 0;
    for (const char* c = "m_fovY"; *c; ++c)
        sdbm = uint64(*c) + (sdbm << 6) + (sdbm << 16) - sdbm;
    EXPECT_EQ(hash, sdbm);
    NodeProperty* property = node.findProperty(hash);
    ASSERT_NE(property, nullptr);
    // Compares addresses, not text: the returned pointer leads into the record and not to the
    // argument, so it is good only while the record exists.
    EXPECT_EQ(name, property->m_name) << "the stored name is returned";
    EXPECT_EQ(property->m_nameHash, hash);
    EXPECT_STREQ(property->m_label, "Edit m_fovY");
    EXPECT_EQ(property->m_type, &TypeRecordOf<float>());
    EXPECT_EQ(property->m_data, &node.m_fovY);
    EXPECT_EQ(property->m_floatMin, 0.0f);
    EXPECT_EQ(property->m_floatMax, 0.0f);
    EXPECT_EQ(property->m_order, 0u);
    EXPECT_EQ(property->m_flags, 0u);
    // The three functions are chosen by the type of the registered member.
    EXPECT_EQ(property->m_edit, &EditNodeProperty<float>);
    EXPECT_EQ(property->m_serialize, &SerializeNodeProperty<float>);
    EXPECT_EQ(property->m_deserialize, &DeserializeNodeProperty<float>);
    EXPECT_EQ(property->getComponentCount(), 1u);
    EXPECT_EQ(property->m_modifiers->m_system, NODE_SYSTEM_MODIFIERS);
    EXPECT_EQ(property->m_modifiers->m_mode, NODE_REF_MODE_MULTIPLE);
    EXPECT_EQ(property->m_modifiers->getCount(), 0u);

    // A name of 64 characters or more is cut to 63.
    const std::string longName(80, 'a');
    EXPECT_EQ(std::string(node.registerProperty(longName.c_str(), &node.m_fovY)), longName.substr(0, 63));
    // The label is cut to 63 characters as well: five for "Edit " leave 58 for the name.
    EXPECT_STREQ(node.findProperty(longName.substr(0, 63).c_str())->m_label,
                 ("Edit " + longName.substr(0, 58)).c_str());
}

TEST(NodeProperties, ASecondRegistrationKeepsWhatConstructorsSet)
{
    PropertyNode node;
    const size_t count = node.m_nodeProperties.size();
    // The reference is used across the second registration, which must therefore keep the record
    // in place.
    NodeProperty& property = *node.findProperty("m_vec3");
    const auto customEdit = [](APIBase&, void*, void*) { return true; };
    const auto customSerialize = [](void*, Archive&, Archive::Value&, void*) {};
    const auto customDeserialize = [](void*, const Archive::Value&, void*) {};
    // From here to the custom functions, the test sets what has to survive; type, data, functions,
    // label and order are what a registration writes anew.
    property.m_flags = PROPERTY_FLAG_KEYFRAMED | PROPERTY_FLAG_HIDDEN;
    ASSERT_TRUE(property.insertKeyframe(1, 10, nullptr));
    property.m_floatMin = 1.0f;
    property.m_floatMax = 2.0f;
    property.m_uintMax = 9;
    property.m_help = "help";
    property.m_group = "group";
    property.m_customEdit = customEdit;
    property.m_customSerialize = customSerialize;
    property.m_customDeserialize = customDeserialize;

    // A float in place of the vec3, so that a change of type is visible.
    float replacement = 0.0f;
    // The range in this text must not replace the 1 to 2 set above.
    node.registerProperty("m_vec3, 0.0f, 1.0f", &replacement);
    ASSERT_EQ(node.m_nodeProperties.size(), count) << "one record";
    NodeProperty& again = *node.findProperty("m_vec3");
    EXPECT_EQ(&again, &property);
    EXPECT_EQ(again.m_type, &TypeRecordOf<float>());
    // Nothing was inserted, so the count is unchanged and the rule gives the last index, whatever
    // the order was before.
    EXPECT_EQ(again.m_order, uint(count - 1));
    EXPECT_STREQ(again.m_label, "Edit m_vec3");
    EXPECT_EQ(again.m_data, &replacement);
    EXPECT_EQ(again.m_serialize, &SerializeNodeProperty<float>);
    EXPECT_EQ(again.m_flags, PROPERTY_FLAG_KEYFRAMED | PROPERTY_FLAG_HIDDEN);
    EXPECT_EQ(again.getKeyframeCount(1), 1u);
    EXPECT_EQ(again.m_floatMin, 1.0f);
    EXPECT_EQ(again.m_floatMax, 2.0f);
    EXPECT_EQ(again.m_uintMax, 9u);
    EXPECT_STREQ(again.m_help, "help");
    EXPECT_STREQ(again.m_group, "group");
    EXPECT_EQ(again.m_customEdit, customEdit);
    EXPECT_EQ(again.m_customSerialize, customSerialize);
    EXPECT_EQ(again.m_customDeserialize, customDeserialize);
}

TEST(NodeProperties, OrderIsTheCountAfterInsertionLessOne)
{
    struct ThreeNode : NodeBase
    {
        ThreeNode() : NodeBase(&TypeRecordOf<PlainNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_SCENE) {}
        float m_a = 0, m_b = 0, m_c = 0, m_d = 0;
    } node;
    node.registerProperty("m_a", &node.m_a);
    node.registerProperty("m_b", &node.m_b);
    node.registerProperty("m_c", &node.m_c);
    EXPECT_EQ(node.findProperty("m_a")->m_order, 0u);
    EXPECT_EQ(node.findProperty("m_b")->m_order, 1u);
    EXPECT_EQ(node.findProperty("m_c")->m_order, 2u);
    // Leaves two records. Inserting m_d makes three, and three less one is 2, so orders are not
    // unique after a removal.
    ASSERT_TRUE(node.unregisterProperty("m_b"));
    node.registerProperty("m_d", &node.m_d);
    EXPECT_EQ(node.findProperty("m_d")->m_order, 2u) << "the index of m_c again";
    EXPECT_EQ(node.findProperty("m_c")->m_order, 2u);
}

TEST(NodeProperties, LinksAndAssetReferencesEnterTheirMaps)
{
    PropertyNode node;
    const uint64 generators = HashString("m_generators");
    const uint64 script = HashString("m_script");
    // The link's list is reached through m_nodeRefs under the same hash, not through the record's
    // data pointer.
    NodeProperty& link = *node.findProperty(generators);
    EXPECT_EQ(link.m_data, nullptr) << "a link has no value";
    EXPECT_EQ(link.m_edit, nullptr);
    EXPECT_EQ(link.m_serialize, nullptr);
    EXPECT_EQ(link.m_deserialize, nullptr);
    EXPECT_EQ(link.m_type, &TypeRecordOf<NodeRef<NODE_SYSTEM_GENERATORS>>());
    ASSERT_EQ(node.m_nodeRefs.count(generators), 1u);
    EXPECT_EQ(node.m_nodeRefs.at(generators), &node.m_generators);

    NodeProperty& asset = *node.findProperty(script);
    EXPECT_EQ(asset.m_data, &node.m_script);
    EXPECT_EQ(asset.m_type, &TypeRecordOf<AssetRef<ASSET_TYPE_SCRIPT>>());
    // The value is edited through the base of the asset references, while m_type still names the
    // exact asset type.
    EXPECT_EQ(asset.m_edit, &EditNodeProperty<AssetRefBase>);
    ASSERT_EQ(node.m_assetRefs.count(script), 1u);
    EXPECT_EQ(node.m_assetRefs.at(script), &node.m_script);
    // -1 means that no asset is bound.
    EXPECT_EQ(node.m_script.m_id, -1);
    EXPECT_EQ(node.m_script.m_type, ASSET_TYPE_SCRIPT);

    const size_t count = node.m_nodeProperties.size();
    // Removal has to clear both the record and the map entry; a pointer left in a map would still
    // be followed by users of that map.
    EXPECT_TRUE(node.unregisterProperty("m_generators"));
    EXPECT_TRUE(node.unregisterProperty("m_script"));
    EXPECT_EQ(node.m_nodeRefs.count(generators), 0u);
    EXPECT_EQ(node.m_assetRefs.count(script), 0u);
    EXPECT_EQ(node.m_nodeProperties.size(), count - 2);
    EXPECT_EQ(node.findProperty(script), nullptr);

    // Unregistering what is not there changes nothing.
    EXPECT_FALSE(node.unregisterProperty("m_script"));
    // A null name is accepted and answered with false.
    EXPECT_FALSE(node.unregisterProperty(nullptr));
    EXPECT_EQ(node.m_nodeProperties.size(), count - 2);
}

TEST(NodeProperties, UnregisteringAModifiedPropertyDropsItsConnectorEntry)
{
    PropertyNode node;
    NodeProperty& property = *node.findProperty("m_vec4");
    property.m_flags |= PROPERTY_FLAG_MODIFIED;
    // Sets up by hand what setPropertyModified does, flag and map entry, so that the removal is
    // tested by itself.
    node.m_nodeRefs[property.m_nameHash] = property.m_modifiers;
    ASSERT_TRUE(node.unregisterProperty("m_vec4"));
    EXPECT_EQ(node.m_nodeRefs.count(HashString("m_vec4")), 0u);
}

TEST(NodeProperties, AModifiedPropertyEntersItsModifierList)
{
    PropertyNode node;
    NodeProperty& property = *node.findProperty("m_float");
    // A flag set beforehand shows that the new one is added to it and does not overwrite it.
    property.m_flags = PROPERTY_FLAG_HIDDEN;
    ASSERT_TRUE(node.setPropertyModified("m_float"));
    EXPECT_EQ(property.m_flags, uint(PROPERTY_FLAG_HIDDEN | PROPERTY_FLAG_MODIFIED));
    EXPECT_EQ(node.m_nodeRefs.at(HashString("m_float")), property.m_modifiers);

    // An entry already under the name stays.
    NodeProperty& link = *node.findProperty("m_generators");
    // A link already has its own list under this hash. The call succeeds but must not put the
    // modifier list over it, or the link would be lost to lookups.
    ASSERT_TRUE(node.setPropertyModified("m_generators"));
    EXPECT_EQ(node.m_nodeRefs.at(HashString("m_generators")), &node.m_generators);
    EXPECT_NE(link.m_modifiers, &node.m_generators);

    const size_t count = node.m_nodeProperties.size();
    // The count after this call guards against a lookup that inserts a record for an unknown name.
    EXPECT_FALSE(node.setPropertyModified("m_absent"));
    EXPECT_EQ(node.m_nodeProperties.size(), count) << "no record is made";
}

TEST(NodeProperties, ARecordStartsWithItsDefaults)
{
    NodeProperty property;
    EXPECT_STREQ(property.m_name, "<untitled>");
    EXPECT_STREQ(property.m_label, "Edit property");
    EXPECT_EQ(property.m_data, nullptr);
    EXPECT_EQ(property.m_type, nullptr);
    EXPECT_EQ(property.getComponentCount(), 0u);
    // An empty track has no array, but its built-in first keyframe already carries its type
    // record.
    for (uint track = 0; track < KeyframeTracks::TRACK_COUNT; ++track)
    {
        EXPECT_EQ(property.getKeyframeCount(track), 0u);
        EXPECT_EQ(property.m_keyframes.m_more[track], nullptr);
        EXPECT_EQ(property.m_keyframes.m_first[track].m_type, &TypeRecordOf<Keyframe>());
    }
    // The size is checked in the compiler's view and in the type record, which have to agree.
    EXPECT_EQ(sizeof(Keyframe), 32u);
    EXPECT_EQ(TypeRecordOf<Keyframe>().m_size, 32u);
}

TEST(NodeTypeRecords, ValueAndLinkTypesCarryTheirNames)
{
    struct Case
    {
        const TypeRecord& record;
        const char* name;
        uint64 size;
    };
    // Names are written out with their namespace, and for links with the enumerator as template
    // argument, because the hash is taken from this text. The expected size of a NodeRef is that
    // of its base, so the template may not add data members.
    const Case cases[] = {
        {TypeRecordOf<float>(), "float", 4},
        {TypeRecordOf<glm::vec2>(), "glm::vec2", 8},
        {TypeRecordOf<glm::vec3>(), "glm::vec3", 12},
        {TypeRecordOf<glm::vec4>(), "glm::vec4", 16},
        {TypeRecordOf<int>(), "int", 4},
        {TypeRecordOf<uint>(), "uint", 4},
        {TypeRecordOf<bool>(), "bool", 1},
        {TypeRecordOf<std::string>(), "std::string", sizeof(std::string)},
        {TypeRecordOf<glm::uvec3>(), "glm::uvec3", 12},
        {TypeRecordOf<glm::uvec4>(), "glm::uvec4", 16},
        {TypeRecordOf<glm::ivec2>(), "glm::ivec2", 8},
        {TypeRecordOf<glm::uvec2>(), "glm::uvec2", 8},
        {TypeRecordOf<int8>(), "int8", 1},
        {TypeRecordOf<uint16>(), "uint16", 2},
        {TypeRecordOf<int64>(), "int64", 8},
        {TypeRecordOf<double>(), "double", 8},
        {TypeRecordOf<NodeConnector>(), "Runtime::NodeConnector", 4},
        {TypeRecordOf<Keyframe>(), "Runtime::Keyframe", 32},
        {TypeRecordOf<NodeRef<NODE_SYSTEM_COMPOSITING>>(), "Runtime::NodeRef<Runtime::NODE_SYSTEM_COMPOSITING>",
         sizeof(NodeRefBase)},
        {TypeRecordOf<NodeRef<NODE_SYSTEM_VOLUMES>>(), "Runtime::NodeRef<Runtime::NODE_SYSTEM_VOLUMES>",
         sizeof(NodeRefBase)},
    };
    for (const Case& c : cases)
    {
        EXPECT_STREQ(c.record.m_name, c.name);
        // Hash and name are stored separately in the record, so a mismatch would make lookups by
        // name fail.
        EXPECT_EQ(c.record.m_hash, HashString(c.name)) << c.name;
        EXPECT_EQ(c.record.m_size, c.size) << c.name;
    }
}
