/*
 * Exercises the enum combo through simulated mouse clicks, compares the widgets shader program
 * with a list of expected parameters, and follows debug callback records from the pending queue
 * into the registry. The combo tests share a fixture whose draw() is the frame body handed to
 * idle() and click(), so a click depends on the layout of frames drawn before it. The registry
 * test works on static state of NodeDebugBase, so it clears that state first and ends with
 * Editing::Terminate().
 */
#include "../GuiTestSupport.h"
#include "../Runtime/NodeTestSupport.h"

#include "Editing/Editing.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <set>
#include <string>

namespace
{
    const char* const ITEMS[] = {"Box", "Sphere", "Plane"};

    // The stored index and the latest return value are members because draw() runs as a frame
    // callback and cannot hand them back to the test directly.
    struct EnumComboTest : ::testing::Test
    {
        TestSupport::GuiContext m_gui;
        TestSupport::TestApi m_api;
        int m_current = 0;
        bool m_result = false;

        // Callers draw the combo inside their property row's id scope; an empty label needs one.
        void draw()
        {
            ImGui::PushID("Row");
            m_result = Editing::EnumCombo(m_api, &m_current, ITEMS, 3);
            ImGui::PopID();
        }

        // The middle of item i's row in the open combo's list.
        ImVec2 itemCenter(int i) const
        {
            ImGuiContext& g = *ImGui::GetCurrentContext();
            EXPECT_FALSE(g.OpenPopupStack.empty());
            ImGuiWindow* popup = g.OpenPopupStack.back().Window;
            const float line = ImGui::GetTextLineHeight();
            const float step = line + ImGui::GetStyle().ItemSpacing.y;
            // Rows lie one text line plus the vertical item spacing apart. With a line of 13 and a
            // spacing of 4, item 2 is hit at 2 * 17 + 6.5 = 40.5 below the start of the list.
            return ImVec2(popup->Pos.x + popup->Size.x * 0.3f, popup->DC.CursorStartPos.y + i * step + line * 0.5f);
        }

        // Opens the combo, then clicks item i; the result is that of the click's frame.
        bool choose(int i)
        {
            const auto body = [this] { draw(); };
            m_gui.idle(body);
            m_gui.click(m_gui.lastItemCenter(), body);
            // The click above opens the list. Drawing again lets it be laid out before
            // itemCenter() reads the popup's position, size and cursor start.
            m_gui.idle(body);
            m_gui.click(itemCenter(i), body);
            return m_result;
        }
    };
}

TEST_F(EnumComboTest, AnIndexOutsideTheItemsBecomesZeroEvenWhenClosed)
{
    struct Case
    {
        int stored;
        int expected;
    };
    // Index 3 is the first one past the three items. The smallest int is written as a subtraction
    // because 2147483648 does not fit in an int.
    const Case cases[] = {{5, 0}, {3, 0}, {-1, 0}, {-2147483647 - 1, 0}, {2, 2}, {0, 0}};
    for (const Case& c : cases)
    {
        m_current = c.stored;
        m_gui.idle([this] { draw(); });
        EXPECT_EQ(m_current, c.expected) << c.stored;
        // Correcting the index to zero does not count as a choice.
        EXPECT_FALSE(m_result) << c.stored;
    }
}

TEST_F(EnumComboTest, ChoosingAnotherItemStoresItsIndex)
{
    m_current = 0;
    EXPECT_TRUE(choose(2));
    EXPECT_EQ(m_current, 2);
    EXPECT_TRUE(choose(1));
    EXPECT_EQ(m_current, 1);
}

TEST_F(EnumComboTest, ChoosingTheChosenItemReturnsFalse)
{
    m_current = 1;
    // The result reports a change of index, not the click itself.
    EXPECT_FALSE(choose(1));
    EXPECT_EQ(m_current, 1);
}

TEST_F(EnumComboTest, TheOpenListShowsEveryItemWithItsIndex)
{
    const auto body = [this] { draw(); };
    m_gui.idle(body);
    m_gui.click(m_gui.lastItemCenter(), body);
    m_gui.idle(body);
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ASSERT_FALSE(g.OpenPopupStack.empty());
    ImGuiWindow* popup = g.OpenPopupStack.back().Window;
    ASSERT_NE(popup, nullptr);
    // The indices are the grey texts of the list: "(0)", "(1)", "(2)", three glyphs of four
    // vertices each, on three rows, ending at the right edge of the content.
    const ImU32 grey = ImGui::GetColorU32(ImVec4(0.7f, 0.7f, 0.7f, 1.0f));
    int vertices = 0;
    float right = 0.0f;
    std::set<int> rows;
    for (const ImDrawVert& vertex : popup->DrawList->VtxBuffer)
    {
        if (vertex.col != grey)
            continue;
        ++vertices;
        right = std::max(right, vertex.pos.x);
        // The quotient is cut to a row number: at 17 per row, a vertex 40 below the start gives 2.
        // A row without an index text would be absent from the set.
        rows.insert(int((vertex.pos.y - popup->DC.CursorStartPos.y) / ImGui::GetTextLineHeightWithSpacing()));
    }
    EXPECT_EQ(vertices, 3 * 3 * 4);
    EXPECT_EQ(rows, (std::set<int>{0, 1, 2}));
    EXPECT_NEAR(right, popup->ContentRegionRect.Max.x, 4.0f);
}

TEST(Editing, WidgetsProgramDeclaresItsTwelveParameters)
{
    const char* const names[] = {"AABBBuffer",   "LineBuffer",     "WidgetPosition", "WidgetDirection",
                                 "WidgetSize",   "CrossTangent",   "CrossBitangent", "CrossNormal",
                                 "BaseVertex",   "MinBounds",      "MaxBounds",      "Transform"};
    Editing::WidgetsProgram& program = Editing::GetWidgetsProgram();
    EXPECT_STREQ(program.m_name, "Widgets");
    EXPECT_STREQ(program.m_directory, ".");
    const uint64 a = HashString("Widgets");
    const uint64 b = HashString(".");
    // The hash of the name is mixed in shifted as well as plain, so name and directory are not
    // interchangeable in the identifier.
    EXPECT_EQ(program.m_identifier, a ^ (b + 0x9e3779b9ull + (a << 6) + (a >> 2)));
    // The loop below indexes twelve parameters, so a wrong count has to end the test here.
    ASSERT_EQ(program.m_count, 12u);
    ASSERT_NE(program.m_bindings, nullptr);
    for (uint i = 0; i < 12; ++i)
    {
        const Rendering::ShaderParameter& parameter = program.getParameter(i);
        EXPECT_STREQ(parameter.m_name, names[i]) << i;
        EXPECT_EQ(parameter.m_type, uint(Rendering::SHADER_PARAMETER_TYPE_NONE)) << names[i];
        EXPECT_EQ(parameter.m_access, uint(Rendering::SHADER_PARAMETER_ACCESS_READ)) << names[i];
    }
    // The index members agree with the positions in names: "Transform" is last, "AABBBuffer"
    // first.
    EXPECT_EQ(program.m_transform, 11u);
    EXPECT_EQ(program.m_aabbBuffer, 0u);

    // Resetting puts every entry back as declared.
    program.getParameter(3).setValue(1.0f);
    program.resetBindings();
    EXPECT_EQ(program.getParameter(3).m_type, uint(Rendering::SHADER_PARAMETER_TYPE_NONE));
    EXPECT_STREQ(program.getParameter(3).m_name, "WidgetDirection");
}

namespace
{
    void DrawNothing(Runtime::APIBase&, Runtime::NodeBase&)
    {
    }

    struct DebugTypeA
    {
    };
    struct DebugTypeB
    {
    };
}

REFLECT_TYPE(DebugTypeA, "Tests::DebugTypeA");
REFLECT_TYPE(DebugTypeB, "Tests::DebugTypeB");

TEST(Editing, RegisterDebugCallbacksMovesTheQueuedRecords)
{
    // Emptying the registry and draining the queue first means that the size checked further down
    // counts just the records queued by this test.
    NodeDebugBase::ClearDebugCallbacks();
    EXPECT_EQ(NodeDebugBase::RegisterDebugCallbacks(), ERROR_CODE_NONE);
    EXPECT_TRUE(NodeDebugBase::s_registry.empty()) << "nothing is queued by the engine's own node types";
    EXPECT_EQ(NodeDebugBase::s_pendingCallbacks, nullptr);

    // The registry hands back the address of the record itself, so these locals have to stay alive
    // until Editing::Terminate() empties it.
    NodeDebugBase::DebugCallbacks drawing{DrawNothing};
    NodeDebugBase::DebugCallbacks empty{nullptr};
    NodeDebugBase::DebugCallbacks replaced{DrawNothing};
    ASSERT_TRUE(NodeDebugBase::QueueDebugCallbacks(TypeRecordOf<DebugTypeA>(), &drawing));
    ASSERT_TRUE(NodeDebugBase::QueueDebugCallbacks(TypeRecordOf<DebugTypeB>(), &empty));
    // Queued last, walked first: the earlier record of the type is the one kept.
    ASSERT_TRUE(NodeDebugBase::QueueDebugCallbacks(TypeRecordOf<DebugTypeA>(), &replaced));
    EXPECT_EQ(Editing::Initialize(), ERROR_CODE_NONE);
    EXPECT_EQ(NodeDebugBase::s_pendingCallbacks, nullptr);
    // Of three queued records one remains. The walk meets replaced, empty, then drawing: the null
    // callback is left out, and drawing takes the place of replaced.
    ASSERT_EQ(NodeDebugBase::s_registry.size(), 1u);
    EXPECT_EQ(NodeDebugBase::FindDebugCallbacks(HashString("Tests::DebugTypeA")), &drawing);
    EXPECT_EQ(NodeDebugBase::FindDebugCallbacks(HashString("Tests::DebugTypeB")), nullptr);

    Editing::Terminate();
    EXPECT_TRUE(NodeDebugBase::s_registry.empty());
}
