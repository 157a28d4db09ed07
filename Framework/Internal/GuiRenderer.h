#pragma once

#include "Error.h"
#include "OS.h"
#include "Rendering/Program.h"
#include "Rendering/Texture.h"
#include "TypeRecord.h"

class Application;
struct ImDrawData;
struct ImGuiContext;

namespace Rendering
{
    class GraphicsPipelineState;
}

namespace Internal
{
    // The program that draws the GUI's draw lists: the font atlas and the pixel-to-clip matrix.
    class ImGuiProgram : public Rendering::ProgramDeclaration<ImGuiProgram>
    {
    public:
        static constexpr const char* s_name = "ImGui";

        ImGuiProgram() { declare(); }

        void declareParameters()
        {
            DeclareParameter(m_fontBuffer, "FontBuffer", Rendering::SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_projectionMatrix, "ProjectionMatrix", Rendering::SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_fontBuffer = 0;
        uint m_projectionMatrix = 0;
    };

    // Draws the immediate-mode debug GUI over the finished frame with the engine's own program
    // and pipeline state, and feeds the GUI the window's mouse and keys at the start of each
    // turn, deciding per mouse button whether a press belongs to the GUI or to the 3D view.
    // Main thread only.
    class GuiRenderer
    {
    public:
        // Bit sets of the mouse as the GUI capture sees it.
        static constexpr uint MOUSE_LEFT = 1;
        static constexpr uint MOUSE_MIDDLE = 2;
        static constexpr uint MOUSE_RIGHT = 4;
        static constexpr uint MOUSE_WHEEL = 8;

        struct MouseState
        {
            uint m_current = 0;
            uint m_previous = 0;
            // Buttons (and the wheel) whose press began while the GUI wanted the mouse.
            uint m_captured = 0;
            // A press outside the GUI showed the GUI the left button during the frame start;
            // it is taken back at the end of the application's frame preparation.
            bool m_releaseLeftButton = false;
        };

        static ErrorCode Initialize();
        static ErrorCode Terminate();
        // (Re)creates the draw lists' pipeline state for the window's current size.
        static ErrorCode CreateRenderDrawListsPSO();
        static void RenderDrawLists(ImDrawData* drawData);
        static const Rendering::Kernel& GetRenderGuiPipelineState();

        // The GUI part of the application's frame preparation: input, then the GUI frame begins.
        static void BeginFrame(Application& application);
        // The GUI part at the end of the frame preparation.
        static void EndFrameInput();
        // Ends the GUI frame and draws what it produced over the window.
        static void Render();
        static void SetDisplaySize(int width, int height);

        // Null while the renderer is not initialised.
        static GuiRenderer* GetInstance() { return s_instance; }

        uint m_guiVertexArray = 0;
        uint m_guiVertexBuffer = 0;
        uint m_guiIndexBuffer = 0;
        Rendering::Texture2D m_fontBuffer;
        char m_iniFilename[OS::PATH_CAPACITY + 16] = {};
        // The program is a static object of the process and outlives the renderer.
        ImGuiProgram* m_imGuiProgram = nullptr;
        ImGuiContext* m_guiContext = nullptr;
        Rendering::GraphicsPipelineState* m_renderDrawListsPSO = nullptr;

        static MouseState s_mouseState;

    private:
        // Installs the program and the pipeline state that every draw list is drawn with.
        static void InstallRenderState();
        // Deletes whatever GL objects and GUI context exist and forgets them.
        void release();

        static GuiRenderer s_renderer;
        static GuiRenderer* s_instance;
    };
} // namespace Internal

REFLECT_TYPE(Internal::GuiRenderer, "Internal::GuiRenderer");
