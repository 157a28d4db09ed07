#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <vector>

namespace TestSupport
{
    // A GUI context without a window: display size set, font atlas built, and the mouse fed frame
    // by frame. Each frame draws the body in one fixed window at the origin, so window and screen
    // coordinates agree.
    class GuiContext
    {
    public:
        static constexpr float WINDOW_WIDTH = 420.0f;
        static constexpr float WINDOW_HEIGHT = 560.0f;

        GuiContext()
        {
            m_previous = ImGui::GetCurrentContext();
            m_context = ImGui::CreateContext();
            ImGui::SetCurrentContext(m_context);
            ImGuiIO& io = ImGui::GetIO();
            io.DisplaySize = ImVec2(800.0f, 600.0f);
            io.DeltaTime = 1.0f / 60.0f;
            io.IniFilename = nullptr;
            unsigned char* pixels = nullptr;
            int width = 0;
            int height = 0;
            io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        }

        ~GuiContext()
        {
            ImGui::DestroyContext(m_context);
            ImGui::SetCurrentContext(m_previous);
        }

        GuiContext(const GuiContext&) = delete;
        GuiContext& operator=(const GuiContext&) = delete;

        // One frame with the mouse at the position, its left button down or up.
        void frame(ImVec2 mouse, bool down, const std::function<void()>& body)
        {
            ImGuiIO& io = ImGui::GetIO();
            io.MousePos = mouse;
            io.MouseDown[0] = down;
            ImGui::NewFrame();
            if (m_frameStart)
                m_frameStart();
            ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
            ImGui::SetNextWindowSize(ImVec2(WINDOW_WIDTH, WINDOW_HEIGHT));
            ImGui::Begin("Test", nullptr,
                         ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar);
            m_rowStart = ImGui::GetCursorScreenPos();
            m_frameHeight = ImGui::GetFrameHeight();
            m_contentRight = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
            body();
            m_itemMin = ImGui::GetItemRectMin();
            m_itemMax = ImGui::GetItemRectMax();
            ImGui::End();
            ImGui::Render();
        }

        // A frame with the mouse away from every widget.
        void idle(const std::function<void()>& body) { frame(ImVec2(-100.0f, -100.0f), false, body); }

        // Idle frames until a press no longer counts as the second of a double click.
        void settle(const std::function<void()>& body)
        {
            const int frames = int(ImGui::GetIO().MouseDoubleClickTime / ImGui::GetIO().DeltaTime) + 1;
            for (int i = 0; i < frames; ++i)
                idle(body);
        }

        // Hover, press and release at the position: three frames.
        void click(ImVec2 position, const std::function<void()>& body)
        {
            frame(position, false, body);
            frame(position, true, body);
            frame(position, false, body);
        }

        // The list window of the first combo box of the frame, null while none is open.
        static ImGuiWindow* ComboPopup() { return ImGui::FindWindowByName("##Combo_00"); }

        // After idle frames, clicks 2 pixels inside the right or the left end of the last item
        // the body draws, half-way down: a slider's largest or smallest value.
        void clickItemEnd(bool right, const std::function<void()>& body)
        {
            settle(body);
            const float y = (m_itemMin.y + m_itemMax.y) * 0.5f;
            click(ImVec2(right ? m_itemMax.x - 2.0f : m_itemMin.x + 2.0f, y), body);
        }

        // Clicks open the combo box that the body draws last.
        void openCombo(const std::function<void()>& body)
        {
            settle(body);
            click(lastItemCenter(), body);
            idle(body);
            ASSERT_NE(ComboPopup(), nullptr);
            ASSERT_TRUE(ComboPopup()->Active);
        }

        // The middle of every hoverable row of the open combo box from the top, found by moving
        // the mouse down the list's middle.
        std::vector<ImVec2> comboRows(const std::function<void()>& body)
        {
            ImGuiWindow* window = ComboPopup();
            const float x = window->Pos.x + 20.0f;
            std::vector<ImVec2> centers;
            ImGuiID last = 0;
            float first = 0.0f;
            for (float y = window->Pos.y; y < window->Pos.y + window->Size.y; y += 1.0f)
            {
                frame(ImVec2(x, y), false, body);
                const ImGuiID hovered = GImGui->HoveredId;
                if (hovered != last && last != 0)
                    centers.emplace_back(x, (first + y - 1.0f) * 0.5f);
                if (hovered != last)
                    first = y;
                last = hovered;
            }
            return centers;
        }

        // Where the header line of the first row drawn stands, and the right edge of the content.
        float headerCenterY() const { return m_rowStart.y + m_frameHeight * 0.5f; }
        ImVec2 fromRight(float offset) const { return ImVec2(m_contentRight - offset, headerCenterY()); }
        // The middle of the last item drawn by the body in the last frame.
        ImVec2 lastItemCenter() const
        {
            return ImVec2((m_itemMin.x + m_itemMax.x) * 0.5f, (m_itemMin.y + m_itemMax.y) * 0.5f);
        }
        ImVec2 lastItemMin() const { return m_itemMin; }
        ImVec2 lastItemMax() const { return m_itemMax; }

        // Run in every frame right after the GUI frame begins, before the body's window.
        std::function<void()> m_frameStart;

    private:
        ImGuiContext* m_context = nullptr;
        ImGuiContext* m_previous = nullptr;
        ImVec2 m_rowStart;
        float m_frameHeight = 0.0f;
        float m_contentRight = 0.0f;
        ImVec2 m_itemMin;
        ImVec2 m_itemMax;
    };

    // The vertices the frame's window holds after the body: equal lists draw the same text.
    inline std::vector<ImDrawVert> DrawnVertices(TestSupport::GuiContext& gui, const std::function<void()>& draw)
    {
        std::vector<ImDrawVert> vertices;
        gui.idle([&] {
            ImGui::PushID("row");
            draw();
            ImGui::PopID();
            const ImVector<ImDrawVert>& buffer = ImGui::GetWindowDrawList()->VtxBuffer;
            vertices.assign(buffer.begin(), buffer.end());
        });
        return vertices;
    }

    inline bool SameVertices(const std::vector<ImDrawVert>& a, const std::vector<ImDrawVert>& b)
    {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].pos.x != b[i].pos.x || a[i].pos.y != b[i].pos.y || a[i].uv.x != b[i].uv.x ||
                a[i].uv.y != b[i].uv.y || a[i].col != b[i].col)
                return false;
        return true;
    }
}
