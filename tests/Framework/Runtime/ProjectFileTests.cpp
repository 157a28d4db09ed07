/*
 * Feeds small project texts and two fixture files through load and store, and checks what ends up
 * in memory, in the log and in the written text. Most cases sit in a table: a text is loaded into
 * a fresh API, the result is stored, the stored text is read back as an archive, and the case's
 * own check gets both. Describe turns a whole project into text, so that two loaded projects can
 * be compared as strings. The other tests cover pending remaps, the round trip of a loaded file,
 * extreme values and a store that fails.
 */
#include "ProjectTestSupport.h"

#include "Runtime/Internal/Project.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace Runtime;
using TestSupport::FindPath;
using TestSupport::LogCapture;
using TestSupport::PropertyNode;
using TestSupport::PROPERTY_NODE_TYPE;
using TestSupport::ROOT_NODE_TYPE;
using TestSupport::SHADER_NODE_TYPE;
using TestSupport::ShaderNode;


namespace
{
    using Runtime::Internal::GetText;

    // Declared apart from its definition because GCC does not accept an attribute in this position
    // on a function definition. The attribute has the compiler check the arguments from the second
    // one on against the format in the first.
    std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
    std::string Format(const char* format, ...)
    {
        // Text beyond 511 characters is cut, since vsnprintf keeps within the buffer and ends it
        // with a zero. DescribeValue therefore appends string values with + instead of passing
        // them through here.
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        return text;
    }

    // Lists only the ranges within the count: one range with flags 0 from 10 to 15 gives "ranges
    // 1: {0 10 15}", and an empty list gives "ranges 0:".
    std::string DescribeRanges(const RangeList& ranges)
    {
        std::string text = Format("ranges %u:", ranges.getCount());
        for (uint i = 0; i < ranges.getCount(); ++i)
            text += Format(" {%u %d %d}", ranges[i].m_flags, ranges[i].m_start, ranges[i].m_end);
        return text + "\n";
    }

    // Gives the linked ids in link order, each with a space before it, so links to 2 and 3 become
    // " 2 3" and no links give an empty text. A changed order therefore shows up as a difference.
    std::string DescribeLinks(const NodeRefBase& links)
    {
        std::string text;
        for (uint i = 0; i < links.getCount(); ++i)
            text += Format(" %u", links.getLink(i));
        return text;
    }

    // Every value of the property in exact form: floats as hexadecimal.
    std::string DescribeValue(const NodeProperty& property)
    {
        // Types are told apart by the hash in their type record, since m_data is untyped and each
        // branch below must cast it to the matching type.
        const uint64 type = property.m_type->m_hash;
        const void* data = property.m_data;
        std::string text;
        // Float components are read as one consecutive array. Hexadecimal output loses no bits and
        // shows the sign of zero, so two values that differ in the last bit give different text.
        for (uint k = 0; k < property.getComponentCount(); ++k)
            text += Format(" %a", double(static_cast<const float*>(data)[k]));
        // The enum is read through an int pointer and shares the int branch. A type that matches
        // no branch here adds nothing beyond its float components.
        if (type == TypeRecordOf<int>().m_hash || type == TypeRecordOf<TestSupport::BlendMode>().m_hash)
            text += Format(" %d", *static_cast<const int*>(data));
        else if (type == TypeRecordOf<uint>().m_hash)
            text += Format(" %u", *static_cast<const uint*>(data));
        else if (type == TypeRecordOf<bool>().m_hash)
            text += *static_cast<const bool*>(data) ? " true" : " false";
        else if (type == TypeRecordOf<std::string>().m_hash)
            text += " [" + *static_cast<const std::string*>(data) + "]";
        else if (type == TypeRecordOf<glm::uvec3>().m_hash)
            for (int k = 0; k < 3; ++k)
                text += Format(" %u", (*static_cast<const glm::uvec3*>(data))[k]);
        else if (type == TypeRecordOf<TestSupport::CellSize>().m_hash)
            text += Format(" %a", double(static_cast<const TestSupport::CellSize*>(data)->m_value));
        else if (type == TypeRecordOf<TestSupport::DataSize>().m_hash)
            text += Format(" %llu", (unsigned long long)static_cast<const TestSupport::DataSize*>(data)->m_bytes);
        return text;
    }

    // The records of the project, field by field.
    std::string Describe(const APIBase& api)
    {
        // Reads the records directly instead of going through the writer, so a value that the
        // writer leaves out still shows up when two projects are compared.
        const Runtime::Internal::Project& project = api.m_project;
        std::string text = Format("playback %d %d %d\n", project.m_start, project.m_end, project.m_track);
        // Prints the map key next to the id kept in the record, here and for layers and nodes, so
        // the two going out of step would change the text.
        for (const auto& [id, asset] : project.m_assets)
            text += Format("asset %u %d [%s] [%s] ", id, asset.m_id, asset.m_name, asset.m_filename.c_str()) +
                    DescribeRanges(asset.m_ranges);
        for (const auto& [id, layer] : project.m_layers)
            text += Format("layer %u %d [%s] %d ", id, layer.m_id, layer.m_name, int(layer.m_isEnabled)) +
                    DescribeRanges(layer.m_ranges);
        for (const auto& [layerId, nodes] : project.m_nodes)
        {
            for (const auto& [id, record] : nodes)
            {
                text += Format("node %u/%u %d [%s] ", layerId, id, record.m_id, record.m_name) +
                        DescribeRanges(record.m_ranges);
                // A record may have no object. It then adds just its header line, as the
                // properties and references below all hang on the object.
                const NodeBase* node = record.m_object;
                if (!node)
                    continue;
                text += Format("  %s enabled %d priority %a links%s\n", node->m_type->m_name, int(node->m_isEnabled),
                               double(node->m_priority), DescribeLinks(*node->m_nodeRef).c_str());
                for (const auto& [hash, property] : node->m_nodeProperties)
                {
                    // Name and flags are printed even without a value, so a property whose m_data
                    // is null still counts in the comparison.
                    text += Format("  %s flags %u", property.m_name, property.m_flags);
                    if (property.m_data)
                        text += DescribeValue(property);
                    text += "\n";
                    // Goes over each possible track, not just those the type has components for,
                    // so a key that landed on the wrong track is seen too.
                    for (uint track = 0; track < KeyframeTracks::TRACK_COUNT; ++track)
                        for (uint i = 0; i < property.getKeyframeCount(track); ++i)
                        {
                            const Keyframe& key = property.getKeyframe(track, i);
                            text += Format("    key %u: %d %a (%a %a %a %a)\n", track, key.m_frameIndex,
                                           double(key.m_value), double(key.m_tangent.x), double(key.m_tangent.y),
                                           double(key.m_tangent.z), double(key.m_tangent.w));
                        }
                }
                // References are labelled with the hash they are stored under, which is the same
                // in both projects being compared if the names are the same.
                for (const auto& [hash, links] : node->m_nodeRefs)
                    text += Format("  refs %llu:", (unsigned long long)hash) + DescribeLinks(*links) + "\n";
                for (const auto& [hash, reference] : node->m_assetRefs)
                    text += Format("  asset %llu: %d %u\n", (unsigned long long)hash, reference->m_id,
                                   uint(reference->m_type));
            }
        }
        return text;
    }

    // The fixture of all tests here. Loading, storing, the scratch folder and its file helpers
    // come from the base, and this adds the path of the checked-in projects. SOURCE_ROOT has to be
    // a string literal, because it is joined to the next literal at compile time.
    struct ProjectFile : TestSupport::ProjectFolder
    {
        std::string dataFile(const char* name) const { return std::string(SOURCE_ROOT "/tests/data/projects/") + name; }
    };

    // Builds one entry of the Nodes object. NodeText(1, 0, "12a4") gives "1": {"m_name": "Node 1",
    // "m_layerId": "0", "m_nodeTypeId": "12a4"}. Extra members are pasted in as they are, so they
    // must be valid JSON members without outer braces or a leading comma.
    std::string NodeText(uint id, uint layer, const std::string& type, const std::string& members = "")
    {
        return "\"" + std::to_string(id) + "\": {\"m_name\": \"Node " + std::to_string(id) + "\", \"m_layerId\": \"" +
               std::to_string(layer) + "\", \"m_nodeTypeId\": \"" + type + "\"" +
               (members.empty() ? "" : ", " + members) + "}";
    }

    // A bare member without outer braces, so that cases can put it beside Assets or Nodes. Nodes
    // in these cases may use layers 0 and 1; another number stands for a layer that does not
    // exist.
    const std::string TWO_LAYERS = R"("Layers": {"0": {"m_name": "A"}, "1": {"m_name": "B"}})";

    // Gives null for a node that was dropped, which cases test for. Those that dereference the
    // result rely on the node having loaded.
    Node* FindRecord(APIBase& api, uint id)
    {
        return api.findNode(id);
    }

    // The cast is unchecked: the id must belong to a loaded node of type PROPERTY_NODE_TYPE, since
    // a null record or another type would be undefined behavior.
    PropertyNode& Properties(APIBase& api, uint id)
    {
        return *static_cast<PropertyNode*>(api.findNode(id)->m_object);
    }

    // Logged lines other than the notes on growing storage.
    std::vector<std::string> Problems(const LogCapture& log)
    {
        // Storage notes depend on how much memory a load happens to need, so they are left out
        // before tests compare the number of lines with what they expect.
        std::vector<std::string> lines;
        for (const std::string& line : log.lines)
            if (line.find("Performance warning") == std::string::npos)
                lines.push_back(line);
        return lines;
    }

    // Null means that the path does not exist. EXPECT_STREQ accepts null and reports a mismatch,
    // so most checks need no test of their own before it.
    const char* StoredText(const Archive& stored, std::initializer_list<const char*> path)
    {
        const Archive::Value* value = FindPath(stored.m_root, path);
        return value ? GetText(*value) : nullptr;
    }
}

TEST_F(ProjectFile, EdgeCasesOfTheReaderAndTheWriter)
{
    // The cases fill this struct by position, so the order of the fields matters to each entry of
    // the table.
    struct Case
    {
        const char* name;
        // Loaded first, when given.
        std::string before;
        // The text under test. It is loaded into the same API as the text before it, so a case can
        // check what a second load removes.
        std::string text;
        // The logged lines that must appear, once each.
        std::vector<std::string> lines;
        // Gets the object after the load and the text that the writer then produces, read back.
        std::function<void(API&, const Archive&)> check;
    };
    const Case cases[] = {
        {"no Nodes member removes every node",
         "{" + TWO_LAYERS + ", \"Nodes\": {" + NodeText(1, 0, PROPERTY_NODE_TYPE) + "}}",
         R"({"Assets": {"2": {"m_name": "Picture", "m_filename": "a.png"}}, )" + TWO_LAYERS + "}",
         {},
         [](API& api, const Archive& stored) {
             // Node 1 came from the first text. The second has layers and an asset but no Nodes
             // member, and that counts as having no nodes, not as keeping the old ones.
             EXPECT_TRUE(api.m_project.m_nodes.empty());
             EXPECT_EQ(api.m_project.m_assets.count(2), 1u);
             EXPECT_EQ(api.m_project.m_layers.size(), 2u);
             EXPECT_FALSE(api.m_nodeIds.isTaken(1)) << "the removed node's id went back";
             EXPECT_TRUE(api.m_assetIds.isTaken(2));
             // With no nodes left, the writer leaves out the member altogether instead of writing
             // an empty object.
             EXPECT_EQ(FindPath(stored.m_root, {"Nodes"}), nullptr);
         }},
        {"a repeated file name is emptied in the asset visited second",
         "",
         R"({"Assets": {"1": {"m_name": "First", "m_filename": "a.png"},
                        "2": {"m_name": "Second", "m_filename": "a.png"},
                        "3": {"m_name": "Third", "m_filename": ""},
                        "4": {"m_name": "Fourth", "m_filename": ""}}})",
         {"Found asset `a.png' that already exists; project file seems corrupted (0x4: Invalid data)"},
         [](API& api, const Archive&) {
             EXPECT_EQ(api.m_project.m_assets.at(1).m_filename, "a.png");
             // Just the file name is lost; the record, its id and its name stay. Assets 3 and 4
             // share an empty file name without a second log line, which the line count in the
             // loop below confirms.
             EXPECT_EQ(api.m_project.m_assets.at(2).m_filename, "");
             EXPECT_STREQ(api.m_project.m_assets.at(2).m_name, "Second");
             EXPECT_EQ(api.m_project.m_assets.size(), 4u) << "empty names never repeat";
         }},
        {"a node of a renamed type is upgraded",
         "",
         "{" + TWO_LAYERS + R"(, "Nodes": {"1": {"m_name": "Sky", "m_layerId": "0",
                                              "m_nodeTypeId": "10353973375140335037"}}})",
         {"Node of unrecognized type `10353973375140335037' was supplied (0x4: Invalid data)",
          "Node `Sky' was upgraded to new type `6258100527908047407' successfully"},
         [](API& api, const Archive& stored) {
             // An assertion, because the next line dereferences the record. If it fails, it leaves
             // this check and the loop goes on with the next case.
             ASSERT_NE(FindRecord(api, 1), nullptr);
             EXPECT_STREQ(FindRecord(api, 1)->getTypeName(), "Runtime::SkylightNode");
             // The writer stores the id of the new type, not the one that was read.
             EXPECT_STREQ(StoredText(stored, {"Nodes", "1", "m_nodeTypeId"}), "6258100527908047407");
         }},
        {"a node of a layer that is not in the file is dropped",
         "",
         "{" + TWO_LAYERS + ", \"Nodes\": {" + NodeText(1, 7, PROPERTY_NODE_TYPE) + ", " +
             NodeText(2, 1, PROPERTY_NODE_TYPE) + "}}",
         {"Found node with invalid layer identifier; project file seems corrupted (0x4: Invalid data)"},
         [](API& api, const Archive&) {
             EXPECT_EQ(FindRecord(api, 1), nullptr);
             EXPECT_NE(FindRecord(api, 2), nullptr);
             // Looking up layer 7 must not create an entry for it, since an empty one would remain
             // in the map after the node is dropped.
             EXPECT_EQ(api.m_project.m_nodes.count(7), 0u);
         }},
        {"a second record of an id in another layer is refused and the first is kept",
         "",
         "{" + TWO_LAYERS + R"(, "Nodes": {"7": {"m_name": "Seven", "m_layerId": "0", "m_nodeTypeId": ")" +
             PROPERTY_NODE_TYPE + R"("}, "07": {"m_name": "Zero seven", "m_layerId": "1", "m_nodeTypeId": ")" +
             PROPERTY_NODE_TYPE + "\"}}}",
         {"Found node with identifier 7 that already exists; project file seems corrupted (0x4: Invalid data)"},
         [](API& api, const Archive& stored) {
             // The members are read in the order of their keys' hashes.
             const bool sevenFirst = Archive::Key("7").m_hash < Archive::Key("07").m_hash;
             // "7" and "07" are different JSON members but both parse to id 7, so whichever is
             // read first wins. The expected layer and name are worked out from the hashes instead
             // of being fixed to one outcome.
             const uint layer = sevenFirst ? 0 : 1;
             const char* name = sevenFirst ? "Seven" : "Zero seven";
             ASSERT_EQ(api.m_project.m_nodes.size(), 1u);
             ASSERT_EQ(api.m_project.m_nodes.count(layer), 1u);
             EXPECT_STREQ(api.m_project.m_nodes.at(layer).at(7).m_name, name);
             EXPECT_STREQ(StoredText(stored, {"Nodes", "7", "m_name"}), name);
             // Comparing with a std::string compares the characters, not the pointers.
             EXPECT_EQ(StoredText(stored, {"Nodes", "7", "m_layerId"}), std::to_string(layer));
         }},
        {"a node without type id is dropped",
         "",
         "{" + TWO_LAYERS + R"(, "Nodes": {"1": {"m_name": "Nameless", "m_layerId": "0"}}})",
         {"Found node with invalid type identifier; project file seems corrupted (0x4: Invalid data)"},
         [](API& api, const Archive&) { EXPECT_TRUE(api.m_project.m_nodes.empty()); }},
        {"a stray letter in the type id counts as the digit 0",
         "",
         "{" + TWO_LAYERS + ", \"Nodes\": {" + NodeText(1, 0, "12a4") + "}}",
         {"Node of unrecognized type `1204' was supplied (0x4: Invalid data)",
          "Found node with unrecognized type identifier; was the project created with another version of the "
          "engine? (0x4: Invalid data)"},
         [](API& api, const Archive&) {
             // The letter takes the place of a digit, so 12a4 is read as 1204, as the log line
             // shows. That type is unknown, and both the lookup and the node reader log a line.
             EXPECT_TRUE(api.m_project.m_nodes.empty()) << "no empty layer entry is left behind";
             // The id must be given back when the node is refused, or it would stay taken with no
             // node behind it.
             EXPECT_FALSE(api.m_nodeIds.isTaken(1));
         }},
        {"a range is raised to five frames",
         "",
         R"({"Layers": {"0": {"m_ranges": {"0": {"m_start": "10", "m_end": "12"}}}}})",
         {},
         [](API& api, const Archive&) {
             const RangeList& ranges = api.m_project.m_layers.at(0).m_ranges;
             ASSERT_EQ(ranges.getCount(), 1u);
             EXPECT_EQ(ranges[0].m_start, 10);
             // The file gives 10 to 12, which is 2 frames long. The start is kept and the end
             // becomes 10 + 5 = 15, without a log line.
             EXPECT_EQ(ranges[0].m_end, 15);
         }},
        {"touching ranges leave no range",
         "",
         R"({"Layers": {"0": {"m_ranges": {"0": {"m_start": "0", "m_end": "20"},
                                           "1": {"m_start": "20", "m_end": "40"}}}}})",
         {"Failed to deserialize resource range(s); project file seems corrupted (0x4: Invalid data)"},
         [](API& api, const Archive& stored) {
             const RangeList& ranges = api.m_project.m_layers.at(0).m_ranges;
             // The ranges 0 to 20 and 20 to 40 share frame 20, and that empties the whole list,
             // not just the second range. The next cases follow the same rule: index 2 with two
             // members, a missing end, and a start of 2147483645, where adding 5 would pass the
             // largest int, 2147483647.
             EXPECT_EQ(ranges.getCount(), 0u);
             // Index 0 can be read even though the count is 0, and it then holds the default range
             // of 0 to 119.
             EXPECT_EQ(ranges[0].m_start, 0);
             EXPECT_EQ(ranges[0].m_end, 119);
             // Written as an empty object, so the layer stays without range when it is read again.
             const Archive::Value* written = FindPath(stored.m_root, {"Layers", "0", "m_ranges"});
             ASSERT_NE(written, nullptr);
             EXPECT_TRUE(written->m_members.empty());
         }},
        {"a range index beyond the member count leaves no range",
         "",
         R"({"Layers": {"0": {"m_ranges": {"0": {"m_start": "0", "m_end": "20"},
                                           "2": {"m_start": "30", "m_end": "40"}}}}})",
         {"Failed to deserialize resource range(s); project file seems corrupted (0x4: Invalid data)"},
         [](API& api, const Archive&) { EXPECT_EQ(api.m_project.m_layers.at(0).m_ranges.getCount(), 0u); }},
        {"a range without end leaves no range",
         "",
         R"({"Layers": {"0": {"m_ranges": {"0": {"m_start": "0"}}}}})",
         {"Failed to deserialize resource range(s); project file seems corrupted (0x4: Invalid data)"},
         [](API& api, const Archive&) { EXPECT_EQ(api.m_project.m_layers.at(0).m_ranges.getCount(), 0u); }},
        {"a range starting within five frames of the largest frame leaves no range",
         "",
         R"({"Layers": {"0": {"m_ranges": {"0": {"m_start": "2147483645", "m_end": "2147483647"}}}}})",
         {"Failed to deserialize resource range(s); project file seems corrupted (0x4: Invalid data)"},
         [](API& api, const Archive&) { EXPECT_EQ(api.m_project.m_layers.at(0).m_ranges.getCount(), 0u); }},
        {"range flags 0 are not written",
         "",
         R"({"Layers": {"0": {"m_ranges": {"0": {"m_flags": "0", "m_start": "0", "m_end": "20"},
                                           "1": {"m_flags": "4", "m_start": "30", "m_end": "40"}}}}})",
         {},
         [](API& api, const Archive& stored) {
             const RangeList& ranges = api.m_project.m_layers.at(0).m_ranges;
             ASSERT_EQ(ranges.getCount(), 2u);
             EXPECT_EQ(ranges[0].m_flags, 0u);
             EXPECT_EQ(ranges[1].m_flags, 4u);
             // Just the zero flags are left out. The last check of this case makes sure that the
             // rest of the same range is written.
             EXPECT_EQ(FindPath(stored.m_root, {"Layers", "0", "m_ranges", "0", "m_flags"}), nullptr);
             EXPECT_STREQ(StoredText(stored, {"Layers", "0", "m_ranges", "1", "m_flags"}), "4");
             EXPECT_STREQ(StoredText(stored, {"Layers", "0", "m_ranges", "0", "m_end"}), "20");
         }},
        {"the end frame is raised to the start frame",
         "",
         R"({"PlaybackInfo": {"m_start": "300", "m_end": "250"}})",
         {},
         [](API& api, const Archive& stored) {
             EXPECT_EQ(api.m_project.m_start, 300);
             // The start wins: with 300 and 250 in the file, the end moves up to 300 and the start
             // does not move down.
             EXPECT_EQ(api.m_project.m_end, 300);
             // -1 stands for no track, both when the member is absent, as here, and when it names
             // an asset that does not exist, as 5 does in the next case.
             EXPECT_EQ(api.m_project.m_track, -1);
             EXPECT_EQ(FindPath(stored.m_root, {"PlaybackInfo", "m_track"}), nullptr);
         }},
        {"a track without asset is none",
         "",
         R"({"Assets": {"1": {"m_filename": "a.ogg"}}, "PlaybackInfo": {"m_start": "1", "m_end": "9", "m_track": "5"}})",
         {"Found track reference with invalid identifier; project file seems corrupted (0x4: Invalid data)"},
         [](API& api, const Archive&) { EXPECT_EQ(api.m_project.m_track, -1); }},
        {"only the exact text false disables",
         "",
         R"({"Layers": {"0": {"m_isEnabled": "False"}, "1": {"m_isEnabled": "false"}}, "Nodes": {)" +
             NodeText(1, 0, PROPERTY_NODE_TYPE, R"("m_isEnabled": "FALSE")") + ", " +
             NodeText(2, 0, PROPERTY_NODE_TYPE, R"("m_isEnabled": "false")") + "}}",
         {},
         [](API& api, const Archive& stored) {
             // The comparison is case sensitive, so "False" and "FALSE" leave the layer and the
             // node enabled.
             EXPECT_TRUE(api.m_project.m_layers.at(0).m_isEnabled);
             EXPECT_FALSE(api.m_project.m_layers.at(1).m_isEnabled);
             EXPECT_TRUE(FindRecord(api, 1)->m_object->m_isEnabled);
             EXPECT_FALSE(FindRecord(api, 2)->m_object->m_isEnabled);
             EXPECT_STREQ(StoredText(stored, {"Nodes", "2", "m_isEnabled"}), "false");
         }},
        {"a root node's enabled flag and ranges are neither read nor written",
         "",
         R"({"Layers": {"0": {}}, "Nodes": {)" +
             NodeText(1, 0, ROOT_NODE_TYPE,
                      R"("m_isEnabled": "false", "m_ranges": {"0": {"m_start": "500", "m_end": "600"}})") +
             "}}",
         {},
         [](API& api, const Archive& stored) {
             const Node& record = *FindRecord(api, 1);
             // The file asks for a disabled node with the range 500 to 600, yet the object stays
             // enabled with the default range of 0 to 119.
             EXPECT_TRUE(record.m_object->m_isEnabled);
             ASSERT_EQ(record.m_ranges.getCount(), 1u);
             EXPECT_EQ(record.m_ranges[0].m_start, 0);
             EXPECT_EQ(record.m_ranges[0].m_end, 119);
             EXPECT_EQ(FindPath(stored.m_root, {"Nodes", "1", "m_isEnabled"}), nullptr);
             EXPECT_EQ(FindPath(stored.m_root, {"Nodes", "1", "m_ranges"}), nullptr);
             // Proves that the node itself was written, so the two nulls above mean missing
             // members and not a missing node.
             EXPECT_NE(FindPath(stored.m_root, {"Nodes", "1", "m_priority"}), nullptr);
         }},
        {"a link into another layer stays in memory and is not written",
         "",
         "{" + TWO_LAYERS + ", \"Nodes\": {" +
             NodeText(1, 0, SHADER_NODE_TYPE, R"("m_nodeRef": {"0": "2", "1": "3"})") + ", " +
             NodeText(2, 1, SHADER_NODE_TYPE) + ", " + NodeText(3, 0, SHADER_NODE_TYPE) + "}}",
         {},
         [](API& api, const Archive& stored) {
             const NodeRefBase& links = *FindRecord(api, 1)->m_object->m_nodeRef;
             // Node 1 is in layer 0 and links to node 2 in layer 1 and node 3 in layer 0. Loading
             // keeps both links in file order.
             ASSERT_EQ(links.getCount(), 2u);
             EXPECT_EQ(links.getLink(0), 2u);
             EXPECT_EQ(links.getLink(1), 3u);
             const Archive::Value* written = FindPath(stored.m_root, {"Nodes", "1", "m_nodeRef"});
             ASSERT_NE(written, nullptr);
             ASSERT_EQ(written->m_members.size(), 1u) << "renumbered from 0";
             // The link to node 2 is skipped on writing, so the link to node 3 moves from key 1 to
             // key 0. Without renumbering, the file would have a gap in its indexes.
             EXPECT_STREQ(StoredText(stored, {"Nodes", "1", "m_nodeRef", "0"}), "3");
         }},
        {"asset and node references of unknown names or ids are refused",
         "",
         R"({"Assets": {"4": {"m_filename": "logic.js"}}, "Layers": {"0": {}}, "Nodes": {)" +
             NodeText(1, 0, PROPERTY_NODE_TYPE,
                      R"("m_assetRefs": {"m_script": "9", "m_model": "4"}, "m_nodeRefs": {"m_nothing": {"0": "1"}})") +
             ", " + NodeText(2, 0, PROPERTY_NODE_TYPE, R"("m_assetRefs": {"m_script": "4"})") + "}}",
         {"Found asset reference with invalid identifier; project file seems corrupted (0x4: Invalid data)",
          "Found asset reference with unrecognized name `m_model'; was the project created with another version "
          "of the engine? (0x4: Invalid data)",
          "Found node reference with unrecognized name `m_nothing'; was the project created with another "
          "version of the engine? (0x4: Invalid data)"},
         [](API& api, const Archive& stored) {
             // Asset 9 does not exist, so the reference stays at -1. Asset 4 does exist, but under
             // the name m_model, which this node type does not have, so it is refused as well.
             EXPECT_EQ(Properties(api, 1).m_script.m_id, -1);
             EXPECT_EQ(Properties(api, 2).m_script.m_id, 4);
             // With no valid reference left in node 1, the member is left out. Node 2 shows that a
             // valid one is written.
             EXPECT_EQ(FindPath(stored.m_root, {"Nodes", "1", "m_assetRefs"}), nullptr);
             EXPECT_STREQ(StoredText(stored, {"Nodes", "2", "m_assetRefs", "m_script"}), "4");
             EXPECT_EQ(FindPath(stored.m_root, {"Nodes", "2", "m_nodeProperties", "m_script"}), nullptr)
                 << "asset references are not node properties in the file";
         }},
        {"a keyframe without frame index is skipped",
         "",
         R"({"Layers": {"0": {}}, "Nodes": {)" +
             NodeText(1, 0, PROPERTY_NODE_TYPE,
                      R"("m_nodeProperties": {"m_float": {"m_keyframes": {"0": {"0": {"m_value": "2.000000"},
                                                                               "1": {"m_frameIndex": "7"}}}}})") +
             "}}",
         {"Found keyframe with missing index for node property `m_float'; project file seems corrupted (0x4: "
          "Invalid data)"},
         [](API& api, const Archive&) {
             const NodeProperty& property = *Properties(api, 1).findProperty("m_float");
             // Key "0" has a value but no frame, so it is dropped. Key "1" becomes the first and
             // only key of the track.
             ASSERT_EQ(property.getKeyframeCount(0), 1u);
             EXPECT_EQ(property.getKeyframe(0, 0).m_frameIndex, 7);
             EXPECT_EQ(property.getKeyframe(0, 0).m_value, 0.0f) << "a key without value keeps the inserted 0";
             EXPECT_EQ(property.getKeyframe(0, 0).m_tangent, glm::vec4(0.0f));
         }},
        {"keys of one frame keep the order in which they were written",
         "",
         R"({"Layers": {"0": {}}, "Nodes": {)" +
             NodeText(1, 0, PROPERTY_NODE_TYPE,
                      R"("m_nodeProperties": {"m_float": {"m_keyframes": {"0": {
                            "0": {"m_frameIndex": "10", "m_value": "1.000000"},
                            "1": {"m_frameIndex": "10", "m_value": "2.000000"},
                            "2": {"m_frameIndex": "5", "m_value": "3.000000"}}}}})") +
             "}}",
         {},
         [](API& api, const Archive& stored) {
             const NodeProperty& property = *Properties(api, 1).findProperty("m_float");
             ASSERT_EQ(property.getKeyframeCount(0), 3u);
             // Read as frames 10, 10 and 5 with values 1, 2 and 3. Sorted by frame they become 3,
             // 1, 2: the key at frame 5 moves to the front, and the two at frame 10 keep their
             // order.
             EXPECT_EQ(property.getKeyframe(0, 0).m_value, 3.0f);
             EXPECT_EQ(property.getKeyframe(0, 1).m_value, 1.0f);
             EXPECT_EQ(property.getKeyframe(0, 2).m_value, 2.0f);
             // The stored keys are numbered in sorted order. Key "1" held 2.000000 in the source
             // text and holds 1.000000 here, which shows that the old numbering is not kept.
             EXPECT_STREQ(StoredText(stored, {"Nodes", "1", "m_nodeProperties", "m_float", "m_keyframes", "0", "1",
                                              "m_value"}),
                          "1.000000");
         }},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh API for each case, so ids and records left by one case cannot affect the next.
        API api;
        if (!c.before.empty())
        {
            // Loaded before the log capture exists, so its lines do not count among those the case
            // expects.
            ASSERT_EQ(load(api, c.before), ERROR_CODE_NONE);
        }
        LogCapture log;
        // Bad records are logged and dropped or corrected, but the load as a whole still succeeds,
        // in every case of the table.
        ASSERT_EQ(load(api, c.text), ERROR_CODE_NONE);
        for (const std::string& line : c.lines)
            EXPECT_EQ(log.count(line), 1u) << line;
        // Each expected line occurs once, so an equal total means that no other problem was
        // logged.
        EXPECT_EQ(Problems(log).size(), c.lines.size());
        const std::string text = store(api);
        write("stored.sarnu", text);
        // Declared before the archive that receives it, so it is destroyed after the archive.
        char storage[4096];
        Archive stored(storage, sizeof(storage));
        ASSERT_EQ(stored.createFromJSONFile("stored.sarnu"), ERROR_CODE_NONE);
        // In memory the nodes are grouped by layer, while the file keeps them in one flat object,
        // so the groups are added up before comparing.
        size_t records = 0;
        for (const auto& [layerId, nodes] : api.m_project.m_nodes)
            records += nodes.size();
        const Archive::Value* storedNodes = FindPath(stored.m_root, {"Nodes"});
        // A missing Nodes member counts as 0, which fits a project whose nodes were all dropped.
        EXPECT_EQ(storedNodes ? storedNodes->m_members.size() : 0u, records) << "every node that loaded is stored";
        // Runs last, once the stored text has been read back. An assertion that fails inside ends
        // just this check, while one that fails in the loop ends the whole test.
        c.check(api, stored);
    }
}

TEST_F(ProjectFile, PendingRemapsRefuseTheNextRead)
{
    TestSupport::TestApi api;
    const std::string text = R"({"Layers": {"3": {"m_name": "A"}}})";
    ASSERT_EQ(load(api, text), ERROR_CODE_NONE);
    // The load leaves a remap for layer 3 waiting, and that is what makes the next load fail.
    ASSERT_EQ(api.m_layerIdRemaps.size(), 1u);
    LogCapture log;
    EXPECT_EQ(load(api, R"({"Layers": {"4": {"m_name": "B"}}})"), ERROR_CODE_INVALID_OPERATION);
    EXPECT_EQ(log.count("Pending remapping operations must be flushed; cannot load project (0x3: Invalid operation)"),
              1u);
    EXPECT_EQ(api.m_project.m_layers.count(4), 0u) << "nothing is read";
    // Flushing the remaps empties the list, after which the same text that was refused above
    // loads.
    EXPECT_TRUE(api.remapResourceIds());
    EXPECT_TRUE(api.m_layerIdRemaps.empty());
    EXPECT_EQ(load(api, R"({"Layers": {"4": {"m_name": "B"}}})"), ERROR_CODE_NONE);
    // Layer 3 is not in the new text and so is marked for release, while layer 4 is new and is
    // marked as claimed. Both remaps are pending again after this load.
    EXPECT_EQ(api.m_layerIdRemaps.at(3), uint(Runtime::Internal::REMAP_RELEASE));
    EXPECT_EQ(api.m_layerIdRemaps.at(4), uint(Runtime::Internal::REMAP_CLAIM));
}

// Compares records as well as text. Text alone would not do: a value lost in the first store would
// be absent from both texts, and they would still match.
TEST_F(ProjectFile, StoringALoadedProjectGivesTheSameRecordsAndTheSameText)
{
    const char* fixtures[] = {"every-value.sarnu", "keys-and-links.sarnu"};
    for (const char* fixture : fixtures)
    {
        SCOPED_TRACE(fixture);
        API first;
        LogCapture log;
        ASSERT_EQ(first.loadFromFile(dataFile(fixture).c_str()), ERROR_CODE_NONE);
        EXPECT_EQ(Problems(log), std::vector<std::string>());
        setBase(m_folder.string());
        const std::string firstText = store(first);
        write("stored.sarnu", firstText);

        // A second API, so that its records can have come from the stored file alone.
        API second;
        ASSERT_EQ(second.loadFromFile((m_folder / "stored.sarnu").c_str()), ERROR_CODE_NONE);
        EXPECT_EQ(Describe(second), Describe(first));
        EXPECT_EQ(store(second), firstText);
        // The capture is still the one from the start of the loop, so this covers the second load
        // and both stores too.
        EXPECT_EQ(Problems(log), std::vector<std::string>());
    }
}

// The expected values are those in the fixture, so this test and every-value.sarnu have to be
// changed together.
TEST_F(ProjectFile, EveryValueTypeIsReadFromTheFile)
{
    API api;
    ASSERT_EQ(api.loadFromFile(dataFile("every-value.sarnu").c_str()), ERROR_CODE_NONE);
    const PropertyNode& node = Properties(api, 1);
    EXPECT_EQ(node.m_float, FLT_MAX);
    // 0.000001 is the smallest step that a value written with six decimals can hold.
    EXPECT_EQ(node.m_vec2, glm::vec2(-FLT_MAX, 0.000001f));
    EXPECT_EQ(node.m_vec3.x, INFINITY);
    EXPECT_EQ(node.m_vec3.y, -INFINITY);
    // signbit is needed because == treats -0 and 0 as equal.
    EXPECT_TRUE(std::signbit(node.m_vec3.z));
    // The digits of INT_MIN, 2147483648, do not fit a positive int, so reading them first and
    // negating afterwards would overflow.
    EXPECT_EQ(node.m_int, INT_MIN);
    EXPECT_EQ(node.m_uint, UINT_MAX);
    EXPECT_TRUE(node.m_bool);
    EXPECT_EQ(node.m_text, "two\nlines with \"quotes\" and a \\ backslash");
    // 4294967295 is the largest 32-bit unsigned value and would not survive being read as a signed
    // int.
    EXPECT_EQ(node.m_gridResolution, glm::uvec3(0, 65536, 4294967295u));
    EXPECT_EQ(node.m_script.m_id, 3);
    EXPECT_EQ(node.m_generators.getCount(), 2u);
    EXPECT_EQ(node.m_priority, -2.5f);
    // findProperty is called on a non-const node. The cast is well defined, since Properties
    // returns a non-const reference and the const was added here.
    const NodeProperty& vec3 = *const_cast<PropertyNode&>(node).findProperty("m_vec3");
    ASSERT_EQ(vec3.getKeyframeCount(0), 3u);
    EXPECT_EQ(vec3.getKeyframe(0, 0).m_tangent, glm::vec4(1.0f, -1.0f, 0.5f, 0.0f));
    EXPECT_EQ(vec3.getKeyframe(0, 1).m_value, 1.0f);
    EXPECT_EQ(vec3.getKeyframe(0, 2).m_value, -1.0f);
    // Keys are kept per track: track 0 has three and track 2 has one, at the largest possible
    // frame.
    ASSERT_EQ(vec3.getKeyframeCount(2), 1u);
    EXPECT_EQ(vec3.getKeyframe(2, 0).m_frameIndex, INT_MAX);
    const NodeProperty& modified = *const_cast<PropertyNode&>(node).findProperty("m_float");
    // Compares the whole flag value, so any further bit that is set would fail too.
    EXPECT_EQ(modified.m_flags, uint(PROPERTY_FLAG_MODIFIED));
    ASSERT_EQ(modified.m_modifiers->getCount(), 1u);
    EXPECT_EQ(modified.m_modifiers->getLink(0), 2u);

    // An unchecked cast, as in Properties: node 2 of the fixture must be a shader node.
    const ShaderNode& shader = *static_cast<ShaderNode*>(api.findNode(2)->m_object);
    EXPECT_EQ(shader.m_blendMode, TestSupport::BlendMode::SCREEN);
    EXPECT_EQ(shader.m_cellSize.m_value, 0.125f);
    EXPECT_FALSE(shader.m_isEnabled);
    EXPECT_EQ(api.findNode(2)->m_ranges.getCount(), 0u);
    EXPECT_EQ(api.m_project.m_layers.at(2).m_ranges.getCount(), 0u);
    EXPECT_STREQ(api.m_project.m_layers.at(1).m_name, "Hidden \"quoted\" layer");
    // Asset id 0 is a valid track and must not be mistaken for none, which is -1.
    EXPECT_EQ(api.m_project.m_track, 0);

    const std::string text = store(api);
    EXPECT_EQ(text.find("m_dataSize"), std::string::npos) << "transient properties are not written";
}

TEST_F(ProjectFile, AFailedStoreLeavesTheFileWhole)
{
    API api;
    ASSERT_EQ(api.loadFromFile(dataFile("every-value.sarnu").c_str()), ERROR_CODE_NONE);
    setBase(m_folder.string());
    // A short text unlike the stored project, so a partly written or replaced file would be
    // noticed.
    const std::string previous = "{\"PlaybackInfo\": {\"m_start\": \"7\"}}";
    write("show.sarnu", previous);
    // The writer's scratch file cannot be made where a folder of its name stands.
    std::filesystem::create_directories(m_folder / "show.sarnu.tmp");
    Archive archive(nullptr, 0);
    ASSERT_EQ(api.storeToArchive(archive), ERROR_CODE_NONE);
    LogCapture log;
    // Any error code will do; what matters is that the failure is reported and that the old file
    // keeps its contents.
    EXPECT_NE(archive.writeToJSONFile((m_folder / "show.sarnu").c_str()), ERROR_CODE_NONE);
    EXPECT_EQ(read(m_folder / "show.sarnu"), previous);

    // With the folder gone, the same archive is written again. The failed attempt must have left
    // its contents intact, as the result has to equal a fresh store of the project.
    std::filesystem::remove_all(m_folder / "show.sarnu.tmp");
    ASSERT_EQ(archive.writeToJSONFile((m_folder / "show.sarnu").c_str()), ERROR_CODE_NONE);
    EXPECT_EQ(read(m_folder / "show.sarnu"), store(api));
}
