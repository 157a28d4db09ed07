#pragma once

struct ImDrawList;

namespace Internal
{
    // The transform gizmo's frame, our own in place of the gizmo library: every GUI frame a
    // full-screen, transparent window "gizmo" that no input reaches lends the gizmo its draw
    // list, and the gizmo draws inside a rectangle of the window. No transform is manipulated
    // through it, so it is never hovered nor in use. Main thread only.
    class Gizmo
    {
    public:
        static constexpr const char* WINDOW_NAME = "gizmo";

        struct Frame
        {
            // The window's draw list for this GUI frame; null while the GUI renderer is not running.
            ImDrawList* m_drawList = nullptr;
            float m_x = 0.0f;
            float m_y = 0.0f;
            float m_width = 0.0f;
            float m_height = 0.0f;
        };

        // Opens and closes the window; call right after the GUI frame begins.
        static void BeginFrame();
        static void SetRect(float x, float y, float width, float height);
        // Whether the gizmo is under the mouse or being dragged, so that the GUI keeps the mouse.
        static bool IsOver() { return false; }

        static Frame s_frame;
    };
} // namespace Internal
