/*
 * Checks the project's record store in memory: the defaults of new assets, layers and nodes, their
 * names, their range lists, and what removal and reset destroy. Records are found or created by
 * number through the project's emplace calls, and a node gets its object afterwards from a type
 * id. For that, a node type defined here is registered with the factory and counts its
 * destructions in a static counter, so tests can see when an object dies. Tests that create such
 * objects call FillNodeFactory first. The last test covers the parsing of unsigned numbers from
 * archive text.
 */
#include "../ContainerTestSupport.h"
#include "NodeTestSupport.h"

#include "Runtime/Internal/ArchiveText.h"
#include "Runtime/Internal/Project.h"
#include "Runtime/NodeFactory.h"

#include <gtest/gtest.h>

#include <string>

using namespace Runtime;
using Runtime::Internal::Project;

namespace
{
    // A node type of the test's own, counting its destructions.
    struct CountedNode : NodeBase
    {
        // Defined after REFLECT_TYPE, because the body uses TypeRecordOf<CountedNode>().
        CountedNode();
        ~CountedNode() { ++s_destroyed; }
        // Shared by the whole process, so a test that counts must set it to 0 first.
        static inline int s_destroyed = 0;
    };
}

REFLECT_TYPE(CountedNode, "TestSupport::CountedNode");

CountedNode::CountedNode()
    : NodeBase(&TypeRecordOf<CountedNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_COMPOSITING)
{
}

// Runs during static initialization; FillNodeFactory later makes the type available to
// createObject.
static const NodeTypeRegistration<CountedNode> s_countedNodeRegistration;

namespace
{
    // Must hash the same string that REFLECT_TYPE was given, or createObject would not find the
    // type.
    const uint64 COUNTED_NODE = HashString("TestSupport::CountedNode");

    // A single range lives inside the list itself, so m_more has to be null here.
    void ExpectOneDefaultRange(const RangeList& ranges, const char* what)
    {
        EXPECT_EQ(ranges.getCount(), 1u) << what;
        EXPECT_EQ(ranges[0].m_flags, 0u) << what;
        EXPECT_EQ(ranges[0].m_start, 0) << what;
        EXPECT_EQ(ranges[0].m_end, 119) << what;
        EXPECT_EQ(ranges.m_more, nullptr) << what;
    }

    // Used for a new project and again after reset(), which ties both to the same state.
    void ExpectDefaultsWithoutRecords(const Project& project)
    {
    EXPECT_EQ(project.m_start, 1);
    EXPECT_EQ(project.m_end, 250);
    EXPECT_EQ(project.m_track, -1);
    EXPECT_TRUE(project.m_assets.empty());
    EXPECT_TRUE(project.m_layers.empty());
    EXPECT_TRUE(project.m_nodes.empty());
    }
}

TEST(Project, StartsWithItsDefaults)
{
    Project project;
    EXPECT_EQ(project.m_type, &TypeRecordOf<Project>());
    EXPECT_STREQ(project.m_type->m_name, "Runtime::Internal::Project");
    ExpectDefaultsWithoutRecords(project);
}

TEST(Project, EmplaceFindsOrCreatesRecordsWithTheirDefaults)
{
    Project project;
    const auto [asset, assetInserted] = project.emplaceAsset(3);
    ASSERT_TRUE(assetInserted);
    EXPECT_EQ(asset->m_kind, RESOURCE_KIND_ASSET);
    EXPECT_EQ(asset->m_type, &TypeRecordOf<Asset>());
    // The key 3 is not copied into the record; m_id stays -1 until someone sets it.
    EXPECT_EQ(asset->m_id, -1);
    EXPECT_STREQ(asset->m_name, "<untitled>");
    EXPECT_TRUE(asset->m_filename.empty());
    EXPECT_EQ(asset->m_loadState, uint(Asset::ASSET_STATE_STEADY));
    EXPECT_EQ(asset->m_loadFlags, 0u);
    EXPECT_EQ(asset->m_loadedScene, nullptr);
    EXPECT_EQ(asset->m_objectSlots, nullptr);
    ExpectOneDefaultRange(asset->m_ranges, "asset");
    // A second call with the same key returns the same record and false, so nothing is replaced.
    EXPECT_EQ(project.emplaceAsset(3), std::make_pair(asset, false));

    const auto [layer, layerInserted] = project.emplaceLayer(1);
    ASSERT_TRUE(layerInserted);
    EXPECT_EQ(layer->m_kind, RESOURCE_KIND_LAYER);
    EXPECT_EQ(layer->m_type, &TypeRecordOf<Layer>());
    EXPECT_EQ(layer->m_id, -1);
    EXPECT_STREQ(layer->m_name, "<untitled>");
    EXPECT_TRUE(layer->m_isEnabled);
    ExpectOneDefaultRange(layer->m_ranges, "layer");
    EXPECT_EQ(project.emplaceLayer(1), std::make_pair(layer, false));

    // The node map of a layer id is made first, without any layer record.
    Project::NodeMap& nodes = project.emplaceNodeMap(9);
    EXPECT_TRUE(nodes.empty());
    // Comparing addresses shows that the existing map is returned, not an equal empty one.
    EXPECT_EQ(&project.emplaceNodeMap(9), &nodes);
    const auto [node, nodeInserted] = project.emplaceNode(nodes, 4);
    ASSERT_TRUE(nodeInserted);
    EXPECT_EQ(node->m_kind, RESOURCE_KIND_NODE);
    EXPECT_EQ(node->m_type, &TypeRecordOf<Node>());
    EXPECT_EQ(node->m_id, -1);
    EXPECT_STREQ(node->m_name, "<untitled>");
    EXPECT_EQ(node->m_object, nullptr);
    EXPECT_EQ(node->m_factoryEntry.m_create, nullptr);
    ExpectOneDefaultRange(node->m_ranges, "node");
    EXPECT_EQ(project.emplaceNode(nodes, 4), std::make_pair(node, false));
    // Making the node map and a node for id 9 must not bring a layer record into being.
    EXPECT_EQ(project.m_layers.count(9), 0u);
}

TEST(Project, DefaultNamesFillTheNumberToThreeDigits)
{
    struct Case
    {
        int id;
        const char* layer;
        const char* asset;
    };
    // The number is the id plus one, padded to three digits but not cut: 8 gives 009 and 1000
    // gives 1001. Just the low 16 bits count, so 0x10005 is treated as 5 and gives 006. The id -1
    // has no number and gives "<untitled>".
    const Case cases[] = {
        {-1, "<untitled>", "<untitled>"},   {0, "Layer.001", "Asset.001"},     {8, "Layer.009", "Asset.009"},
        {9, "Layer.010", "Asset.010"},      {98, "Layer.099", "Asset.099"},    {99, "Layer.100", "Asset.100"},
        {1000, "Layer.1001", "Asset.1001"}, {0x10005, "Layer.006", "Asset.006"},
    };
    for (const Case& c : cases)
    {
        Layer layer;
        layer.m_id = c.id;
        layer.setName(nullptr);
        EXPECT_STREQ(layer.m_name, c.layer) << c.id;
        Asset asset;
        asset.m_id = c.id;
        asset.setName(nullptr);
        EXPECT_STREQ(asset.m_name, c.asset) << c.id;
    }
}

TEST(Project, NodeNamesComeFromTheNodeType)
{
    FillNodeFactory();
    Node node;
    node.m_id = 0;
    EXPECT_STREQ(node.m_name, "<untitled>") << "a set id does not name the record";
    EXPECT_STREQ(node.getTypeName(), "<untitled>");
    node.setDefaultName();
    EXPECT_STREQ(node.m_name, "Node.001");
    ASSERT_TRUE(node.createObject(COUNTED_NODE));
    EXPECT_STREQ(node.getTypeName(), "TestSupport::CountedNode");
    node.setDefaultName();
    // With an object the base name is the type name without its namespace; without one it was
    // plain "Node".
    EXPECT_STREQ(node.m_name, "CountedNode.001");
    // A negative id takes precedence over the type name, even though the object still exists.
    node.m_id = -1;
    node.setDefaultName();
    EXPECT_STREQ(node.m_name, "<untitled>");
}

TEST(Project, NamesAreCutToTheirFields)
{
    // Longer than each name field, so all three setters have to cut: 59 characters remain for
    // layers and assets, 55 for nodes.
    const std::string text(100, 'n');
    Layer layer;
    layer.setName(text.c_str());
    EXPECT_EQ(std::string(layer.m_name), text.substr(0, 59));
    Asset asset;
    asset.setName(text.c_str());
    EXPECT_EQ(std::string(asset.m_name), text.substr(0, 59));
    Node node;
    node.setName(text.c_str());
    EXPECT_EQ(std::string(node.m_name), text.substr(0, 55));

    // Without text the record takes its default name.
    node.m_id = 5;
    node.setName(nullptr);
    EXPECT_STREQ(node.m_name, "Node.006");
}

TEST(Project, RangeListsKeepTheirFirstRangeInPlace)
{
    RangeList ranges;
    ExpectOneDefaultRange(ranges, "new list");
    // A value unlike the default, so the loop below can show that resize also resets the first
    // range instead of keeping it.
    ranges[0] = {1, 10, 20};
    ASSERT_TRUE(ranges.resize(3));
    EXPECT_EQ(ranges.getCount(), 3u);
    ASSERT_NE(ranges.m_more, nullptr);
    for (uint i = 0; i < 3; ++i)
    {
        EXPECT_EQ(ranges[i].m_start, 0) << i;
        EXPECT_EQ(ranges[i].m_end, 119) << i;
    }
    ranges[2].m_start = 300;
    // Index 0 is the range in place, so index i above 0 is m_more[i - 1]: range 2 is m_more[1].
    EXPECT_EQ(ranges.m_more[1].m_start, 300);

    // No range: the count is 0 and the first slot still holds 0..119.
    ranges[0] = {1, 10, 20};
    ranges.clear();
    EXPECT_EQ(ranges.getCount(), 0u);
    EXPECT_EQ(ranges.m_more, nullptr);
    EXPECT_EQ(ranges[0].m_start, 0);
    EXPECT_EQ(ranges[0].m_end, 119);
    EXPECT_EQ(ranges[0].m_flags, 0u);

    // With this allocator in scope the array for a second range cannot be had; the failed resize
    // must leave the count at 0.
    TestSupport::ScopedAllocator failing(0);
    EXPECT_FALSE(ranges.resize(2));
    EXPECT_EQ(ranges.getCount(), 0u);
    EXPECT_TRUE(ranges.resize(1)) << "one range needs no array";
    EXPECT_EQ(ranges.getCount(), 1u);
}

TEST(Project, RemovingAndResettingDestroysNodeObjects)
{
    FillNodeFactory();
    CountedNode::s_destroyed = 0;
    Project project;
    project.m_start = 10;
    project.m_end = 20;
    project.m_track = 2;
    project.emplaceAsset(2);
    project.emplaceLayer(0);
    Project::NodeMap& first = project.emplaceNodeMap(0);
    // Map 5 has no layer record, yet its nodes must be destroyed like those of layer 0.
    Project::NodeMap& second = project.emplaceNodeMap(5);
    for (uint id : {1u, 2u})
        ASSERT_TRUE(project.emplaceNode(first, id).first->createObject(COUNTED_NODE));
    for (uint id : {3u, 4u})
        ASSERT_TRUE(project.emplaceNode(second, id).first->createObject(COUNTED_NODE));

    EXPECT_TRUE(project.removeNode(first, 1));
    EXPECT_FALSE(project.removeNode(first, 1));
    // The running count is 1 after node 1, 3 after map 5 with its two nodes, and 4 once reset()
    // takes the remaining node 2. The failed second removal adds nothing.
    EXPECT_EQ(CountedNode::s_destroyed, 1);
    EXPECT_TRUE(project.removeNodeMap(5));
    EXPECT_EQ(CountedNode::s_destroyed, 3);
    EXPECT_FALSE(project.removeLayer(7));
    EXPECT_TRUE(project.removeAsset(2));

    project.reset();
    EXPECT_EQ(CountedNode::s_destroyed, 4);
    ExpectDefaultsWithoutRecords(project);
}

TEST(Project, AnAssetThatWasNotLoadedReleasesNothing)
{
    Asset asset;
    // State, flag and hash get values that differ from a new asset's or are easy to recognize, so
    // any clearing by release() would show.
    asset.m_loadState = Asset::ASSET_STATE_FRESH;
    asset.m_loadFlags = Asset::ASSET_FLAG_MISSING;
    asset.m_filenameHash = 5;
    asset.release();
    EXPECT_EQ(asset.m_loadState, uint(Asset::ASSET_STATE_FRESH));
    EXPECT_EQ(asset.m_loadFlags, uint(Asset::ASSET_FLAG_MISSING));
    EXPECT_EQ(asset.m_filenameHash, 5u);
}

TEST(Project, ParseUint)
{
    struct Case
    {
        const char* text; // null: a value without text
        uint expected;
    };
    // Parsing skips to the first digit or minus sign and stops after the digits: "x42y7" gives 42
    // and "12-3" gives 12. A minus before the digits gives 0. Too large a number wraps modulo
    // 2^32, so 4294967297 gives 1.
    const Case cases[] = {
        {"42", 42},         {"-42", 0},   {"x42y7", 42},        {nullptr, 0},  {"null", 0},
        {"4294967297", 1},  {"", 0},      {"abc", 0},           {"007", 7},    {"+12", 12},
        {"x-1", 0},         {"12-3", 12}, {"4294967295", 4294967295u},
    };
    char storage[256];
    Archive archive(storage, sizeof(storage));
    for (const Case& c : cases)
    {
        Archive::Value value;
        if (c.text)
            Runtime::Internal::StoreText(archive, value, c.text);
        EXPECT_EQ(Runtime::Internal::ParseUint(value), c.expected) << (c.text ? c.text : "(no text)");
    }
}
