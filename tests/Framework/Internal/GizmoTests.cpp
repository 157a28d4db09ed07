/*
 * Runs GUI frames with the gizmo's full-display window open and checks that it neither draws nor
 * takes the mouse by itself. A fixture opens the gizmo's frame at the start of each GUI frame, and
 * the tests then drive idle, hover and press frames around a body window with a button. The gizmo
 * keeps its frame in static state, which the fixture clears when a test ends.
 */
#include "../GuiTestSupport.h"

#include "Internal/Gizmo.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

using Internal::Gizmo;

namespace
{
    // The GUI test support's frames with the gizmo's frame opened first, as the GUI renderer
    // does; its body window holds one button that fills it.
    class GizmoFrames : public ::testing::Test
    {
    protected:
        GizmoFrames()
        {
            m_gui.m_frameStart = []
            {
                // BeginFrame comes first and SetRect follows within the same frame, so the
                // rectangle belongs to the frame just opened.
                Gizmo::BeginFrame();
                Gizmo::SetRect(16.0f, 8.0f, 640.0f, 480.0f);
            };
        }

        // This body runs before the members are destroyed, so the static frame drops its draw list
        // pointer while the GUI context still exists, and the next test starts clean.
        ~GizmoFrames() override { Gizmo::s_frame = {}; }

        TestSupport::GuiContext m_gui;
        bool m_clicked = false;
        // Button returns true just in the frame of the click, so the result is accumulated with |=
        // to survive later frames. Negative sizes are measured back from the window's right and
        // bottom edges.
        std::function<void()> m_body = [this] { m_clicked |= ImGui::Button("B", ImVec2(-1.0f, -1.0f)); };
    };
}

TEST_F(GizmoFrames, ItsWindowCoversTheDisplayAndDrawsNothingOfItsOwn)
{
    m_gui.idle(m_body);
    ImGuiWindow* window = ImGui::FindWindowByName(Gizmo::WINDOW_NAME);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Pos.x, 0.0f);
    EXPECT_EQ(window->Pos.y, 0.0f);
    EXPECT_EQ(window->Size.x, ImGui::GetIO().DisplaySize.x);
    EXPECT_EQ(window->Size.y, ImGui::GetIO().DisplaySize.y);
    for (const ImGuiWindowFlags flag : {ImGuiWindowFlags_NoInputs, ImGuiWindowFlags_NoBackground,
                                        ImGuiWindowFlags_NoTitleBar, ImGuiWindowFlags_NoSavedSettings,
                                        ImGuiWindowFlags_NoBringToFrontOnFocus})
        EXPECT_EQ(window->Flags & flag, flag) << "flag " << flag;
    // What the gizmo draws must land in its own window's list, not in that of the window current
    // at the time.
    EXPECT_EQ(Gizmo::s_frame.m_drawList, window->DrawList);
    EXPECT_EQ(window->DrawList->VtxBuffer.Size, 0) << "no background and no border";
    EXPECT_EQ(Gizmo::s_frame.m_x, 16.0f);
    EXPECT_EQ(Gizmo::s_frame.m_y, 8.0f);
    EXPECT_EQ(Gizmo::s_frame.m_width, 640.0f);
    EXPECT_EQ(Gizmo::s_frame.m_height, 480.0f);
}

// The window lies over the whole display, yet the mouse goes where it would go without it.
TEST_F(GizmoFrames, TheMouseGoesThroughItsWindow)
{
    const struct
    {
        const char* name;
        ImVec2 position;
        bool guiWantsMouse;
        bool clicked;
    } cases[] = {
        {"over the body window", ImVec2(200.0f, 200.0f), true, true},
        {"in the view beside it", ImVec2(600.0f, 400.0f), false, false},
    };
    // Both positions lie inside the gizmo's rectangle, so the body window alone decides the
    // outcome.
    for (const auto& c : cases)
    {
        m_clicked = false;
        m_gui.settle(m_body);
        // Hovers without pressing first, so that ImGui settles which window is under the mouse
        // before the button goes down.
        m_gui.frame(c.position, false, m_body);
        EXPECT_EQ(ImGui::GetIO().WantCaptureMouse, c.guiWantsMouse) << c.name;
        EXPECT_NE(GImGui->HoveredWindow, ImGui::FindWindowByName(Gizmo::WINDOW_NAME)) << c.name;
        m_gui.frame(c.position, true, m_body);
        // An ImGui button fires on release by default, so the click shows up in this frame and not
        // in the one before.
        m_gui.frame(c.position, false, m_body);
        EXPECT_EQ(m_clicked, c.clicked) << c.name;
        EXPECT_FALSE(Gizmo::IsOver()) << c.name << ": nothing is manipulated";
    }
}
