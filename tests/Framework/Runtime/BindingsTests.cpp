/*
 * Covers the code bindings of a logic node: adding, removing and retyping them, their path through
 * the JSON archive, and their rows in the GUI. A binding is an entry in m_bindingMap under its id
 * and has a partner property on the node, named "m_binding" plus that id, which points into the
 * entry. Tests therefore check both sides after an insert, a removal or a load. Ids come from
 * m_bindingIdDispenser, which is stored along with the bindings; a test that wants a certain id
 * sets it before inserting.
 */
#include "../GuiTestSupport.h"
#include "CodeNodeTestSupport.h"

#include <glm/vec4.hpp>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Runtime;
using Runtime::Internal::FindMember;
using Runtime::Internal::GetText;
using TestSupport::FindPath;
using Runtime::Internal::Bindings;
using TestSupport::LogCapture;

namespace
{
    using Binding = Bindings::Binding;

    // Adds nothing to the shared fixture; it gives these tests a suite name of their own.
    class CodeBindings : public TestSupport::CodeNodeFixture
    {
    };

    // Logged for one member that is skipped while the rest still loads.
    constexpr const char* CORRUPT_BINDING = "Unable to deserialize binding; project file seems corrupted (0x4: Invalid data)";
    // Logged when the list as a whole is given up, as happens without a dispenser.
    constexpr const char* CORRUPT_BINDINGS =
        "Unable to deserialize bindings; project file seems corrupted (0x4: Invalid data)";
}

TEST_F(CodeBindings, IdsComeFromTheDispenserAndAreNeverHandedOutTwice)
{
    std::vector<uint> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(bindings().insertBinding()->m_id);
    EXPECT_EQ(ids, (std::vector<uint>{0, 1, 2}));
    for (uint id : ids)
    {
        const NodeProperty* property = bindingProperty(id);
        ASSERT_NE(property, nullptr) << id;
        EXPECT_EQ(property->m_type, &TypeRecordOf<float>()) << "a new binding is a Number";
        // The property points at the value inside the map entry and keeps no copy, so the entry
        // must stay at its address for as long as the property exists.
        EXPECT_EQ(property->m_data, bindings().m_bindingMap[id].m_value);
        EXPECT_EQ(property->m_displayName, bindings().m_bindingMap[id].m_name);
        EXPECT_STREQ(property->m_group, "Code bindings");
        EXPECT_EQ(property->m_customEdit, &Bindings::edit);
        EXPECT_EQ(property->m_customSerializeData, &bindings().m_bindingMap[id]);
    }

    // Removal has to take away both the map entry and the property; a property left behind would
    // point at a released binding.
    ASSERT_TRUE(bindings().removeBinding(1));
    EXPECT_EQ(bindingProperty(1), nullptr);
    EXPECT_EQ(bindings().m_bindingMap.count(1), 0u);
    // Ids 0 to 2 are used up, so the next is 3 although 1 is free again. Anything that still names
    // binding 1 can then never reach a different one.
    EXPECT_EQ(bindings().insertBinding()->m_id, 3u) << "the dispenser only grows";
    EXPECT_FALSE(bindings().removeBinding(1)) << "nothing left to remove";
}

TEST_F(CodeBindings, AnIdWhosePropertyNameIsTakenIsSkipped)
{
    float other = 0.0f;
    m_node.registerProperty("m_binding0", &other);
    // Makes the next insert try id 0 first. Its property name is taken, so the insert moves on to
    // 1.
    bindings().m_bindingIdDispenser = 0;
    EXPECT_EQ(bindings().insertBinding()->m_id, 1u);
    EXPECT_EQ(m_node.findProperty("m_binding0")->m_data, &other) << "the node's own property stays";
}

TEST_F(CodeBindings, WithoutOwnerNothingIsAddedOrStored)
{
    Bindings loose;
    // Without a node there is nowhere to register the property, so the insert gives null and
    // leaves the caller to check.
    EXPECT_EQ(loose.insertBinding(), nullptr);
    Archive archive(nullptr, 0);
    // Not even the dispenser is written, so the archive stays empty.
    Bindings::store(&loose, archive, archive.m_root, nullptr);
    EXPECT_TRUE(archive.m_root.m_members.empty());
}

TEST_F(CodeBindings, StoreNumbersMembersByPositionWithAllFourComponents)
{
    // The dispenser is moved twice to get the ids 2 and 5. They differ from the positions 0 and 1,
    // so the test can tell which of the two names the stored members.
    bindings().m_bindingIdDispenser = 2;
    Binding& number = *bindings().insertBinding();
    bindings().m_bindingIdDispenser = 5;
    Binding& vector = *bindings().insertBinding();
    // The quotes are expected back unescaped, since the test reads the value tree and never writes
    // JSON text.
    std::strcpy(number.m_name, "speed \"fast\"");
    number.m_value[0] = 1.5f;
    bindings().setType(vector, Bindings::BINDING_TYPE_VECTOR);
    std::strcpy(vector.m_name, "tint");
    // These values are exact as floats, even 1e10, which is 9765625 times 1024. The stored decimal
    // texts can therefore be compared literally.
    const float tint[4] = {0.25f, -2.0f, 3.0f, 1e10f};
    std::memcpy(vector.m_value, tint, sizeof(tint));
    NodeProperty& vectorProperty = *bindingProperty(5);
    vectorProperty.m_flags = PROPERTY_FLAG_KEYFRAMED;
    uint index = 0;
    // Track 2 is the third component. Tracks 0, 1 and 3 stay empty and must not appear in the
    // archive.
    ASSERT_TRUE(vectorProperty.insertKeyframe(2, 12, &index));
    vectorProperty.getKeyframe(2, index).m_value = 7.0f;

    Archive archive(nullptr, 0);
    Bindings::store(&bindings(), archive, archive.m_root, nullptr);
    const Archive::Value& root = archive.m_root;
    ASSERT_NE(FindPath(root, {"m_bindingIdDispenser"}), nullptr);
    // The last insert took 5, so the dispenser stands at 6.
    EXPECT_STREQ(GetText(*FindPath(root, {"m_bindingIdDispenser"})), "6");
    const Archive::Value& members = *FindPath(root, {"m_bindings"});
    EXPECT_EQ(members.m_members.size(), 2u);

    struct Expected
    {
        const char* position;
        const char* id;
        const char* type;
        const char* name;
        const char* components[4];
        const char* flags;
    };
    // The Number is stored with four components as well, the unused ones as 0, so both types have
    // the same layout in the archive.
    const Expected expected[] = {
        {"0", "2", "0", "speed \"fast\"", {"1.500000", "0.000000", "0.000000", "0.000000"}, "0"},
        {"1", "5", "1", "tint", {"0.250000", "-2.000000", "3.000000", "10000000000.000000"}, "4"},
    };
    for (const Expected& e : expected)
    {
        SCOPED_TRACE(e.position);
        const Archive::Value* member = FindMember(members, e.position);
        ASSERT_NE(member, nullptr);
        EXPECT_STREQ(GetText(*FindMember(*member, "m_id")), e.id);
        EXPECT_STREQ(GetText(*FindMember(*member, "m_type")), e.type);
        EXPECT_STREQ(GetText(*FindMember(*member, "m_name")), e.name);
        EXPECT_STREQ(GetText(*FindMember(*member, "m_flags")), e.flags);
        const char* keys[] = {"x", "y", "z", "w"};
        for (int k = 0; k < 4; ++k)
            EXPECT_STREQ(GetText(*FindPath(*member, {"m_data", keys[k]})), e.components[k]) << keys[k];
    }
    EXPECT_EQ(FindPath(members, {"0", "m_keyframes"}), nullptr) << "no track, no keyframes object";
    const Archive::Value* tracks = FindPath(members, {"1", "m_keyframes"});
    ASSERT_NE(tracks, nullptr);
    EXPECT_EQ(tracks->m_members.size(), 1u) << "only the track that has keys";
    EXPECT_STREQ(GetText(*FindPath(*tracks, {"2", "0", "m_frameIndex"})), "12");
    EXPECT_STREQ(GetText(*FindPath(*tracks, {"2", "0", "m_value"})), "7.000000");
}

TEST_F(CodeBindings, LoadReadsEveryFieldAndLeavesMissingComponentsAtZero)
{
    // Longer than the name field, so that the load has to cut it.
    const std::string longName(70, 'n');
    // The JSON is put together around longName, and its numbers are texts, as in stored files. The
    // flags "12" are 4 for keyframed plus 8 for modified. Of the components, y is null and w is
    // absent, two different ways to arrive at 0.
    loadBindings(R"({"m_bindings": {"0": {"m_id": "7", "m_type": "1", "m_name": ")" + longName +
                 R"(", "m_data": {"x": "1.5", "y": "null", "z": "-3"}, "m_flags": "12",
                   "m_keyframes": {"1": {"0": {"m_frameIndex": "4", "m_value": "2.5"}}}}},
                   "m_bindingIdDispenser": "9"})");
    ASSERT_EQ(bindings().m_bindingMap.size(), 1u);
    // at() throws if the id was not loaded, where operator[] would quietly add an empty binding.
    const Binding& binding = bindings().m_bindingMap.at(7);
    EXPECT_EQ(binding.m_id, 7u);
    EXPECT_EQ(binding.m_ownerBindings, &bindings());
    EXPECT_EQ(binding.m_type, uint(Bindings::BINDING_TYPE_VECTOR));
    EXPECT_EQ(std::string(binding.m_name), longName.substr(0, 55)) << "cut to 55 characters";
    EXPECT_EQ(binding.m_value[0], 1.5f);
    EXPECT_EQ(binding.m_value[1], 0.0f) << "null reads as 0";
    EXPECT_EQ(binding.m_value[2], -3.0f);
    EXPECT_EQ(binding.m_value[3], 0.0f) << "a missing w stays 0";
    EXPECT_EQ(bindings().m_bindingIdDispenser, 9u);

    const NodeProperty* property = bindingProperty(7);
    ASSERT_NE(property, nullptr);
    EXPECT_EQ(property->m_type, &TypeRecordOf<glm::vec4>());
    EXPECT_EQ(property->m_flags, uint(PROPERTY_FLAG_KEYFRAMED | PROPERTY_FLAG_MODIFIED));
    EXPECT_EQ(m_node.m_nodeRefs.count(property->m_nameHash), 1u) << "a modifier-driven binding takes modifier links";
    EXPECT_EQ(property->m_displayName, binding.m_name);
    // The file names only track 1, so its key must not end up on track 0.
    EXPECT_EQ(property->getKeyframeCount(0), 0u);
    ASSERT_EQ(property->getKeyframeCount(1), 1u);
    EXPECT_EQ(property->getKeyframe(1, 0).m_frameIndex, 4);
    EXPECT_EQ(property->getKeyframe(1, 0).m_value, 2.5f);
}

TEST_F(CodeBindings, CorruptMembersAreSkippedWithTheirMessage)
{
    struct Case
    {
        const char* name;
        const char* members;
        std::vector<uint> loaded;
        size_t messages;
    };
    const Case cases[] = {
        {"missing id", R"("0": {"m_name": "a"}, "1": {"m_id": "3"})", {3}, 1},
        {"duplicate id", R"("0": {"m_id": "3", "m_name": "first"}, "1": {"m_id": "3", "m_name": "second"})", {3}, 1},
        {"string instead of members", "", {}, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that the message counts start from zero.
        LogCapture log;
        // An empty members text stands for the case in which the list is the JSON string "none"
        // and not an object. That loads no binding and logs no message.
        const std::string list = c.members[0] ? std::string("{") + c.members + "}" : "\"none\"";
        // Load replaces what the previous case left, so the cases can share one node.
        loadBindings(R"({"m_bindings": )" + list + R"(, "m_bindingIdDispenser": "4"})");
        std::vector<uint> loaded;
        for (const auto& [id, binding] : bindings().m_bindingMap)
            loaded.push_back(id);
        EXPECT_EQ(loaded, c.loaded);
        EXPECT_EQ(log.count(CORRUPT_BINDING), c.messages);
        // A skipped member must not keep the dispenser from being read.
        EXPECT_EQ(bindings().m_bindingIdDispenser, 4u);
    }
}

TEST_F(CodeBindings, TheFirstOfTwoMembersWithOneIdWins)
{
    loadBindings(R"({"m_bindings": {"0": {"m_id": "3", "m_name": "first"}, "1": {"m_id": "3", "m_name": "second"}},
                    "m_bindingIdDispenser": "4"})");
    ASSERT_EQ(bindings().m_bindingMap.count(3), 1u);
    EXPECT_STREQ(bindings().m_bindingMap.at(3).m_name, "first");
}

TEST_F(CodeBindings, LoadReplacesTheBindingsTheNodeHad)
{
    // The two inserts get the ids 1 and 2, of which only 2 is in the text loaded below.
    bindings().m_bindingIdDispenser = 1;
    Binding& one = *bindings().insertBinding();
    Binding& two = *bindings().insertBinding();
    std::strcpy(one.m_name, "one");
    // The value 9, the flag and the keyframe are old state that must not leak into the loaded
    // binding of the same id.
    two.m_value[0] = 9.0f;
    bindingProperty(2)->m_flags = PROPERTY_FLAG_KEYFRAMED;
    // The null means that the caller does not need the position of the new keyframe.
    ASSERT_TRUE(bindingProperty(2)->insertKeyframe(0, 3, nullptr));

    loadBindings(R"({"m_bindings": {"0": {"m_id": "2", "m_name": "two", "m_data": {"x": "4"}}},
                    "m_bindingIdDispenser": "3"})");
    EXPECT_EQ(bindingProperty(1), nullptr) << "binding 1 is not in the file";
    EXPECT_EQ(bindings().m_bindingMap.count(1), 0u);
    ASSERT_EQ(bindings().m_bindingMap.count(2), 1u);
    // Looked up anew, because the load replaced the entries that `one` and `two` referred to.
    const Binding& replaced = bindings().m_bindingMap.at(2);
    EXPECT_STREQ(replaced.m_name, "two");
    EXPECT_EQ(replaced.m_value[0], 4.0f);
    const NodeProperty& property = *bindingProperty(2);
    // The new property has to point into the new entry; the old address belongs to a released
    // binding.
    EXPECT_EQ(property.m_data, replaced.m_value);
    EXPECT_EQ(property.m_flags, 0u) << "the property is registered anew";
    EXPECT_EQ(property.getKeyframeCount(0), 0u);
    EXPECT_EQ(property.m_customEditData, &replaced);
}

TEST_F(CodeBindings, WithoutDispenserNoBindingAndNoBindingPropertyIsLeft)
{
    bindings().insertBinding();
    bindings().insertBinding();
    // Taken while both bindings still have their properties, so exactly two fewer are expected
    // after the load.
    const size_t propertiesBefore = m_node.m_nodeProperties.size();
    LogCapture log;
    // Binding 0 is complete, yet it is not kept: without the dispenser a later insert could not
    // know which ids are used.
    loadBindings(R"({"m_bindings": {"0": {"m_id": "0"}}})");
    EXPECT_EQ(log.count(CORRUPT_BINDINGS), 1u);
    EXPECT_TRUE(bindings().m_bindingMap.empty());
    EXPECT_EQ(bindingProperty(0), nullptr);
    EXPECT_EQ(bindingProperty(1), nullptr);
    EXPECT_EQ(m_node.m_nodeProperties.size(), propertiesBefore - 2);
    // What the node still has can be stored and read without touching a released binding.
    const std::string text = storeBindings();
    EXPECT_NE(text.find("\"m_bindings\""), std::string::npos) << text;
}

TEST_F(CodeBindings, NumberToVectorKeepsTheValueAndTheKeyframes)
{
    Binding& binding = *bindings().insertBinding();
    binding.m_value[0] = 2.5f;
    // This reference is used across setType, which changes the property in place and does not
    // register a new one. That is why the keyframe survives.
    NodeProperty& property = *bindingProperty(binding.m_id);
    ASSERT_TRUE(property.insertKeyframe(0, 10, nullptr));
    EXPECT_EQ(property.getComponentCount(), 1u);

    bindings().setType(binding, Bindings::BINDING_TYPE_VECTOR);
    EXPECT_EQ(binding.m_type, uint(Bindings::BINDING_TYPE_VECTOR));
    EXPECT_EQ(property.getComponentCount(), 4u) << "the component editor shows four";
    EXPECT_EQ(binding.m_value[0], 2.5f);
    EXPECT_EQ(property.getKeyframeCount(0), 1u);

    // setType accepts a number that is no known type, and the editor then falls back to one
    // component.
    bindings().setType(binding, 7);
    EXPECT_EQ(property.getComponentCount(), 1u) << "an unknown type is edited as a Number";
}

TEST_F(CodeBindings, ValueCallbacksWriteAndReadFourComponentsWhateverTheType)
{
    Binding& binding = *bindings().insertBinding();
    const float value[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    std::memcpy(binding.m_value, value, sizeof(value));
    NodeProperty& property = *bindingProperty(binding.m_id);

    Archive archive(nullptr, 0);
    Archive::Value& object = archive.m_root.createValueForKey(Archive::Key("m_binding0"));
    // The callback writes all four components although the binding is a Number, whose editor shows
    // only one.
    property.m_serialize(property, archive, object);
    const char* keys[] = {"x", "y", "z", "w"};
    const char* texts[] = {"1.000000", "2.000000", "3.000000", "4.000000"};
    for (int k = 0; k < 4; ++k)
        EXPECT_STREQ(GetText(*FindPath(object, {"m_data", keys[k]})), texts[k]) << keys[k];
    EXPECT_NE(FindMember(object, "m_flags"), nullptr);

    Archive input(nullptr, 0);
    // y is null and becomes 0, w becomes -8.5, and x and z are absent.
    parse(input, R"({"m_data": {"y": "null", "w": "-8.5"}, "m_flags": "4"})");
    property.m_deserialize(m_node, property, input.m_root);
    // Reading into an existing property keeps absent components, so x stays 1 and z stays 3. A
    // binding created by load starts at 0 instead.
    EXPECT_EQ(binding.m_value[0], 1.0f) << "an absent component is left alone";
    EXPECT_EQ(binding.m_value[1], 0.0f);
    EXPECT_EQ(binding.m_value[2], 3.0f);
    EXPECT_EQ(binding.m_value[3], -8.5f);
    EXPECT_EQ(property.m_flags, uint(PROPERTY_FLAG_KEYFRAMED));
}

TEST_F(CodeBindings, StoredBindingsLoadBackEqual)
{
    Binding& a = *bindings().insertBinding();
    Binding& b = *bindings().insertBinding();
    std::strcpy(a.m_name, "gain");
    a.m_value[0] = 0.125f;
    bindings().setType(b, Bindings::BINDING_TYPE_VECTOR);
    std::strcpy(b.m_name, "offset");
    b.m_value[3] = -1.0f;
    NodeProperty& property = *bindingProperty(b.m_id);
    property.m_flags = PROPERTY_FLAG_KEYFRAMED;
    // The step of 3 visits tracks 0 and 3 only: track 0 gets 0.5 at frame 0, and track 3 gets 3.5
    // at frame 15.
    for (uint track = 0; track < 4; track += 3)
    {
        uint index = 0;
        ASSERT_TRUE(property.insertKeyframe(track, int(track) * 5, &index));
        property.getKeyframe(track, index).m_value = float(track) + 0.5f;
    }
    const std::string stored = storeBindings();

    // Loading into a second node ensures that nothing can be left over from the first.
    Runtime::LogicNode other;
    Archive archive(nullptr, 0);
    parse(archive, stored);
    Bindings::load(&other.m_common->m_bindings, archive.m_root, nullptr);
    const Bindings& copy = other.m_common->m_bindings;
    ASSERT_EQ(copy.m_bindingMap.size(), 2u);
    EXPECT_STREQ(copy.m_bindingMap.at(0).m_name, "gain");
    EXPECT_EQ(copy.m_bindingMap.at(0).m_value[0], 0.125f);
    EXPECT_EQ(copy.m_bindingMap.at(1).m_type, uint(Bindings::BINDING_TYPE_VECTOR));
    EXPECT_EQ(copy.m_bindingMap.at(1).m_value[3], -1.0f);
    const NodeProperty& loaded = *other.findProperty("m_binding1");
    EXPECT_EQ(loaded.m_flags, uint(PROPERTY_FLAG_KEYFRAMED));
    // Frame 15 is exactly where the key of track 3 sits, so the result is its value 3.5.
    EXPECT_EQ(loaded.evaluateKeyframes(3, 15.0f), 3.5f);
    EXPECT_EQ(loaded.getKeyframeCount(1) + loaded.getKeyframeCount(2), 0u);
    EXPECT_EQ(copy.m_bindingIdDispenser, 2u);

    Archive again(nullptr, 0);
    Bindings::store(&other.m_common->m_bindings, again, again.m_root, nullptr);
    std::string restored;
    ASSERT_EQ(again.writeToJSONString(restored), ERROR_CODE_NONE);
    // Storing the copy must give the same text, which also covers fields that are not checked one
    // by one above.
    EXPECT_EQ(restored, stored);
}

namespace
{
    // The rows of the code bindings, drawn in the GUI.
    class BindingRows : public TestSupport::CodeNodeFixture
    {
    protected:
        void SetUp() override
        {
            // The base setup comes first. The node then gets a record in a layer of m_api before a
            // row is drawn with both.
            CodeNodeFixture::SetUp();
            m_api.addLayer(1);
            m_node.m_record = &m_api.addNode(1, 4);
        }

        // Returns a function that draws one row per frame. The property is looked up by name each
        // time, because a click can remove it; once it is gone, the function must not run again.
        // Only the pointer to the name is captured, so callers pass string literals.
        std::function<void()> row(const char* name)
        {
            return [this, name] {
                NodeProperty& property = *m_node.findProperty(name);
                m_status = property.m_edit(m_api, m_node, property);
            };
        }

        TestSupport::GuiContext m_gui;
        // Holds what the last drawn frame returned. It is read after the frame has ended, so the
        // text must not live inside the property.
        const char* m_status = nullptr;
    };
}

TEST_F(BindingRows, TheAddButtonAddsANumber)
{
    const auto body = row("m_bindings");
    // Frames are drawn before the click so that the layout, and with it the button's place, is
    // final.
    m_gui.settle(body);
    // The add button lies 30 pixels in from the right edge of the row.
    m_gui.click(m_gui.fromRight(30.0f), body);
    ASSERT_EQ(bindings().m_bindingMap.size(), 1u);
    EXPECT_STREQ(m_status, "Edit m_bindings");
    EXPECT_NE(bindingProperty(0), nullptr);
}

TEST_F(BindingRows, ABindingRowHasTheKeyframeToggleAndRemovesItsBinding)
{
    bindings().insertBinding();
    const auto body = row("m_binding0");
    m_gui.settle(body);
    // The keyframe toggle of the generic float row stays for the binding row.
    m_gui.click(m_gui.fromRight(65.0f - 9.5f), body);
    EXPECT_STREQ(m_status, "Enable property keyframe");
    EXPECT_EQ(bindingProperty(0)->m_flags, uint(PROPERTY_FLAG_KEYFRAMED));

    // Drawn again after the toggle, so that the position taken next fits the row as it now looks.
    m_gui.settle(body);
    // "Remove" is the last item of the row.
    const ImVec2 remove = m_gui.lastItemCenter();
    // The click is spelled out as hover, press and release. The release removes the binding, so
    // that must be the last frame: another one would look up a property that no longer exists.
    m_gui.frame(remove, false, body);
    m_gui.frame(remove, true, body);
    m_gui.frame(remove, false, body);
    EXPECT_EQ(bindingProperty(0), nullptr);
    EXPECT_TRUE(bindings().m_bindingMap.empty());
    EXPECT_STREQ(m_status, "Edit m_binding0");
    // The removed property's storage is taken by the next one; the status text is not.
    bindings().insertBinding();
    // The dispenser moved past 0 when the first binding was added, so this one gets id 1.
    ASSERT_NE(bindingProperty(1), nullptr);
    EXPECT_STREQ(m_status, "Edit m_binding0") << "the status outlives the removed property";
}
