/*
 * Checks how node properties of enumeration, custom, asset reference, float and byte count types
 * are drawn, stored and read, with and without callbacks for the type. The tests look a property
 * up by name and call its m_edit, m_serialize or m_deserialize, mostly through helpers of the
 * fixture, which holds one archive and one API object. Results are judged from the archive's text,
 * the node's own fields, the status an edit returns and the captured log. Since a missing callback
 * is reported once per process, the test that counts the warnings has to run before others use up
 * the same ones.
 */
#include "../ContainerTestSupport.h"
#include "../GuiTestSupport.h"
#include "NodeTestSupport.h"

#include "Runtime/Internal/ArchiveText.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <string>

using namespace Runtime;
using Runtime::Internal::FindMember;
using Runtime::Internal::GetText;
using TestSupport::LogCapture;

// Types that only this file registers: the warnings about their missing callbacks are logged
// once per process, so no other test may have drawn or stored them first.
namespace GenericBindingTypes
{
    enum class WrapMode : int
    {
        CLAMP = 0,
        REPEAT = 1,
    };

    enum class ShapeKind : int
    {
        SPHERE = 0,
        BOX = 1,
    };

    struct KernelShape
    {
        float m_weights[4] = {};
    };

    struct FieldCurve
    {
        float m_near = 0.0f;
        float m_far = 1.0f;
    };

    // Enumerations and custom types without any custom callback.
    struct BareNode : NodeBase
    {
        BareNode();

        WrapMode m_wrap = WrapMode::REPEAT;
        ShapeKind m_shape = ShapeKind::BOX;
        KernelShape m_kernel;
        FieldCurve m_curve;
    };
}

// The second argument is the name that the warnings print, so the expected table in the first test
// has to change along with it.
REFLECT_TYPE(GenericBindingTypes::WrapMode, "Tests::WrapMode");
REFLECT_TYPE(GenericBindingTypes::ShapeKind, "Tests::ShapeKind");
REFLECT_TYPE(GenericBindingTypes::KernelShape, "Tests::KernelShape");
REFLECT_TYPE(GenericBindingTypes::FieldCurve, "Tests::FieldCurve");
REFLECT_TYPE(GenericBindingTypes::BareNode, "Tests::BareNode");

// Registration hands over the addresses of the members, so the properties refer to this very
// object. The names given here are the ones the tests pass to findProperty.
GenericBindingTypes::BareNode::BareNode()
    : NodeBase(&TypeRecordOf<BareNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_SHADING)
{
    registerProperty("m_wrap", &m_wrap);
    registerProperty("m_shape", &m_shape);
    registerProperty("m_kernel", &m_kernel);
    registerProperty("m_curve", &m_curve);
}

namespace
{
    using GenericBindingTypes::BareNode;

    struct GenericBindings : ::testing::Test
    {
        // Declared ahead of m_archive, whose initializer takes its address and size.
        char m_storage[256];
        Archive m_archive{m_storage, sizeof(m_storage)};
        TestSupport::TestApi m_api;

        // Runs the property's writer on a new value under the root, keyed by the property's name,
        // and returns that value for inspection. The lookup is dereferenced unchecked, so the name
        // has to be a registered one.
        Archive::Value& serialize(NodeBase& node, const char* name)
        {
            NodeProperty& property = *node.findProperty(name);
            Archive::Value& object = m_archive.m_root.createValueForKey(Archive::Key(name));
            property.m_serialize(property, m_archive, object);
            return object;
        }

        // An object with "m_flags" and, when the text is given, "m_data" holding it ("" for a
        // member without text).
        Archive::Value& object(const char* name, const char* data, const char* flags = "0")
        {
            Archive::Value& value = m_archive.m_root.createValueForKey(Archive::Key(name));
            Runtime::Internal::StoreText(m_archive, value.createValueForKey(Archive::Key("m_flags")), flags);
            if (data)
            {
                Archive::Value& member = value.createValueForKey(Archive::Key("m_data"));
                // The type is set by hand so that "" still yields a member marked as text, only
                // with nothing stored in it.
                member.m_type = Archive::VALUE_TYPE_TEXT;
                if (*data)
                    Runtime::Internal::StoreText(m_archive, member, data);
            }
            return value;
        }

        static void deserialize(NodeBase& node, const char* name, const Archive::Value& value)
        {
            NodeProperty& property = *node.findProperty(name);
            property.m_deserialize(node, property, value);
        }

        // Draws the property's row open for a few frames.
        void edit(TestSupport::GuiContext& gui, NodeBase& node, const char* name)
        {
            NodeProperty& property = *node.findProperty(name);
            // Every frame has to return null, meaning no edit took place. Repeating the frames
            // also shows that a warning does not come back with each redraw.
            for (int frame = 0; frame < 3; ++frame)
                gui.idle([&] { EXPECT_EQ(property.m_edit(m_api, node, property), nullptr); });
        }
    };

    // Builds the exact text to look for: "Edit" and "Tests::WrapMode" give "Edit function is not
    // available for node property type `Tests::WrapMode'!".
    std::string Warning(const char* kind, const char* type)
    {
        return std::string(kind) + " function is not available for node property type `" + type + "'!";
    }
}

TEST_F(GenericBindings, EachMissingCallbackIsReportedOncePerTypeAndKind)
{
    // Two nodes of one type show that the report belongs to the type, not to the node: a property
    // is drawn 2 x 3 = 6 times below and still warns once.
    BareNode first;
    BareNode second;
    TestSupport::GuiContext gui;
    LogCapture log;

    // Without "m_data" nothing is read, so nothing is missing yet.
    for (BareNode* node : {&first, &second})
    {
        deserialize(*node, "m_kernel", object("m_kernel", nullptr, "1"));
        EXPECT_EQ(node->findProperty("m_kernel")->m_flags, 1u) << "the flags are read all the same";
    }
    EXPECT_TRUE(log.lines.empty());

    for (BareNode* node : {&first, &second})
    {
        for (const char* name : {"m_wrap", "m_shape", "m_kernel", "m_curve"})
        {
            edit(gui, *node, name);
            serialize(*node, name);
            deserialize(*node, name, object(name, "7"));
        }
    }
    const struct
    {
        const char* kind;
        const char* type;
        size_t count;
    } expected[] = {
        {"Edit", "Tests::WrapMode", 1},         {"Edit", "Tests::ShapeKind", 1},
        {"Edit", "Tests::KernelShape", 1},      {"Edit", "Tests::FieldCurve", 1},
        {"Serialize", "Tests::KernelShape", 1}, {"Serialize", "Tests::FieldCurve", 1},
        {"Deserialize", "Tests::KernelShape", 1}, {"Deserialize", "Tests::FieldCurve", 1},
        // Enumerations are stored as integers: nothing is missing there.
        {"Serialize", "Tests::WrapMode", 0},    {"Deserialize", "Tests::ShapeKind", 0},
    };
    for (const auto& e : expected)
        EXPECT_EQ(log.count(Warning(e.kind, e.type)), e.count) << e.kind << " " << e.type;
    // Four edit, two serialize and two deserialize warnings make 8. The total also rules out
    // combinations the table leaves out, such as serializing ShapeKind.
    EXPECT_EQ(log.lines.size(), 8u);
    // The first letter is left out, so the path matches with either case of it.
    EXPECT_EQ(log.count("untime/Node.cpp"), 8u) << "the warnings are the node's";
    EXPECT_EQ(first.m_kernel.m_weights[0], 0.0f) << "a value without reader keeps what it had";
}

TEST_F(GenericBindings, ACustomTypeWithoutWriterGetsAnEmptyDataMemberAndItsFlags)
{
    BareNode node;
    node.findProperty("m_curve")->m_flags = 9;
    const Archive::Value& written = serialize(node, "m_curve");
    const Archive::Value* data = FindMember(written, "m_data");
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->m_members.empty());
    EXPECT_FALSE(data->m_data.isValid());
    ASSERT_NE(FindMember(written, "m_flags"), nullptr);
    EXPECT_STREQ(GetText(*FindMember(written, "m_flags")), "9");
}

TEST_F(GenericBindings, EnumerationsAreStoredAsTheirInteger)
{
    BareNode node;
    // No enumerator has the value 3. The enumeration has int as its fixed underlying type, so the
    // value is legal, and it must be stored as it is.
    node.m_wrap = GenericBindingTypes::WrapMode(3);
    const Archive::Value& written = serialize(node, "m_wrap");
    EXPECT_STREQ(GetText(*FindMember(written, "m_data")), "3");
    EXPECT_STREQ(GetText(*FindMember(written, "m_flags")), "0");

    const struct
    {
        const char* text;
        int value;
    } cases[] = {{"3", 3}, {"", 0}, {"-2", -2}, {"null", 0}, {"two", 0}};
    for (const auto& c : cases)
    {
        // 11 differs from every expected result, so the zeros for "", "null" and "two" prove that
        // the reader wrote them and did not just leave the field alone.
        node.m_wrap = GenericBindingTypes::WrapMode(11);
        deserialize(node, "m_wrap", object("m_wrap", c.text));
        EXPECT_EQ(int(node.m_wrap), c.value) << "[" << c.text << "]";
    }
}

TEST_F(GenericBindings, CustomCallbacksTakeTheValueAndTheirUserData)
{
    BareNode node;
    NodeProperty& property = *node.findProperty("m_curve");
    // Static, because the lambdas below capture nothing and could not reach an ordinary local.
    // Slot 0 is filled by the writer, 1 by the reader and 2 by the editor.
    static void* s_seen[3];
    property.m_customSerialize = [](void* value, Archive& archive, Archive::Value& data, void* userData) {
        s_seen[0] = userData;
        Runtime::Internal::StoreFloat(archive, data, static_cast<GenericBindingTypes::FieldCurve*>(value)->m_far);
    };
    // The three callbacks get three different pointers, so user data passed to the wrong one would
    // show up.
    property.m_customSerializeData = &node;
    property.m_customDeserialize = [](void* value, const Archive::Value& data, void* userData) {
        s_seen[1] = userData;
        static_cast<GenericBindingTypes::FieldCurve*>(value)->m_far = float(std::atof(GetText(data)));
    };
    property.m_customDeserializeData = &property;
    node.m_curve.m_far = 2.5f;
    EXPECT_STREQ(GetText(*FindMember(serialize(node, "m_curve"), "m_data")), "2.500000");
    EXPECT_EQ(s_seen[0], &node);
    deserialize(node, "m_curve", object("m_curve", "-4.000000"));
    EXPECT_EQ(node.m_curve.m_far, -4.0f);
    EXPECT_EQ(s_seen[1], &property);

    // Returning true reports a change, which m_edit turns into the status "Edit m_curve" in place
    // of null.
    property.m_customEdit = [](APIBase&, void*, void* userData) {
        s_seen[2] = userData;
        return true;
    };
    property.m_customEditData = &m_api;
    TestSupport::GuiContext gui;
    const char* status = nullptr;
    gui.idle([&] { status = property.m_edit(m_api, node, property); });
    EXPECT_STREQ(status, "Edit m_curve");
    EXPECT_EQ(s_seen[2], &m_api);
}

TEST_F(GenericBindings, AssetReferencesAreStoredElsewhereAndSilently)
{
    TestSupport::PropertyNode node;
    node.m_script.m_id = 5;
    node.findProperty("m_script")->m_flags = 1;
    LogCapture log;
    const Archive::Value& written = serialize(node, "m_script");
    const Archive::Value* data = FindMember(written, "m_data");
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->m_members.empty());
    EXPECT_FALSE(data->m_data.isValid());
    EXPECT_STREQ(GetText(*FindMember(written, "m_flags")), "1");
    // The text "9" must leave the id at 5, while the flags do go from 1 to 0: only the reference
    // itself is skipped.
    deserialize(node, "m_script", object("m_script", "9", "0"));
    EXPECT_EQ(node.m_script.m_id, 5);
    EXPECT_EQ(node.findProperty("m_script")->m_flags, 0u);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(GenericBindings, StockCallbacksOfFloatsAndByteCounts)
{
    TestSupport::ShaderNode node;
    // The largest finite float needs 39 digits, a point and 6 decimals, 46 characters in all, so
    // shortened text would be noticed.
    node.m_cellSize.m_value = FLT_MAX;
    EXPECT_STREQ(GetText(*FindMember(serialize(node, "m_cellSize"), "m_data")),
                 "340282346638528859811704183484516925440.000000");
    deserialize(node, "m_cellSize", object("m_cellSize", "0.125000"));
    EXPECT_EQ(node.m_cellSize.m_value, 0.125f);
    deserialize(node, "m_cellSize", object("m_cellSize", ""));
    EXPECT_EQ(node.m_cellSize.m_value, 0.0f) << "no text reads as null";

    TestSupport::GuiContext gui;
    const struct
    {
        uint64 bytes;
        // The unit stays MiB at any size: 1572864 / 1048576 = 1.5, and 5 << 40 bytes are 5 x
        // 1048576 = 5242880 MiB, a count that would not fit in 32 bits.
        const char* shown;
    } sizes[] = {{1572864, "1.5 MiB"}, {0, "0.0 MiB"}, {uint64(5) << 40, "5242880.0 MiB"}};
    for (const auto& c : sizes)
    {
        uint64 bytes = c.bytes;
        // Starts as true, so the false expected below can only come from the call.
        bool changed = true;
        std::string text;
        gui.idle([&] {
            // ImGui's text logging captures what the widget renders. The buffer is emptied first
            // to drop earlier text, and copied before LogFinish, which clears it.
            GImGui->LogBuffer.clear();
            ImGui::LogToBuffer();
            changed = Runtime::Internal::EditMemorySize(m_api, &bytes, nullptr);
            text = GImGui->LogBuffer.c_str();
            ImGui::LogFinish();
        });
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
        EXPECT_FALSE(changed);
    }

    // Dragged far to the right: no bound stops it, and letting go reports the change.
    float value = 0.0f;
    bool changed = false;
    // Each frame submits the same widget under the same ID, since ImGui follows a drag from press
    // to release by that ID. The result is overwritten per frame, so each check sees the latest
    // one.
    const auto drag = [&] {
        ImGui::PushID("Drag");
        changed = Runtime::Internal::EditFloatDrag(m_api, &value, nullptr);
        ImGui::PopID();
    };
    // The widget has to be laid out before its centre can be asked for. The mouse then hovers,
    // presses, moves and releases in separate frames.
    gui.settle(drag);
    const ImVec2 start = gui.lastItemCenter();
    gui.frame(start, false, drag);
    gui.frame(start, true, drag);
    EXPECT_FALSE(changed);
    gui.frame(ImVec2(start.x + 300.0f, start.y), true, drag);
    EXPECT_FALSE(changed) << "still dragging";
    gui.frame(ImVec2(start.x + 300.0f, start.y), false, drag);
    EXPECT_TRUE(changed);
    // 300 pixels at 0.001 come to about 0.3. The loose bounds leave room for the distance ImGui
    // needs before a drag begins.
    EXPECT_GT(value, 0.0f);
    EXPECT_LT(value, 1.0f) << "0.001 per pixel";
}
