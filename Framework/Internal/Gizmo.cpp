#include "Internal/Gizmo.h"

#include <imgui.h>

namespace Internal
{
    Gizmo::Frame Gizmo::s_frame;

    void Gizmo::BeginFrame()
    {
        // Behind every other window and out of the saved layout; without background and border
        // it shows only what the gizmo draws.
        constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                           ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoSavedSettings |
                                           ImGuiWindowFlags_NoFocusOnAppearing |
                                           ImGuiWindowFlags_NoBringToFrontOnFocus;
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        ImGui::Begin(WINDOW_NAME, nullptr, flags);
        s_frame.m_drawList = ImGui::GetWindowDrawList();
        ImGui::End();
        ImGui::PopStyleVar();
    }

    void Gizmo::SetRect(float x, float y, float width, float height)
    {
        s_frame.m_x = x;
        s_frame.m_y = y;
        s_frame.m_width = width;
        s_frame.m_height = height;
    }
} // namespace Internal
