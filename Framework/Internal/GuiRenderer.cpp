/*
 * Connects Dear ImGui to the engine: input goes in from the InputMapper, and the finished draw
 * lists come out as OpenGL draws. Initialize makes the GL objects, the ImGui context, the font
 * texture and the pipeline state; Terminate undoes this. A frame starts with BeginFrame, which
 * must run after the turn's events were processed and before the engine reads its keys, since it
 * decides who gets the mouse and the typed keys. Render then draws what the GUI code built in
 * between. The entry points share s_instance and do nothing for a frame while it is null.
 */
#include "Internal/GuiRenderer.h"

#include "Application.h"
#include "InputMapper.h"
#include "Internal/DebugGroup.h"
#include "Internal/Gizmo.h"
#include "Rendering/PipelineState.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/VertexDataStore.h"

#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <glm/mat4x4.hpp>
#include <imgui.h>
#include <stb/stb_truetype.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// The vertex layout that the GUI's vertex array describes.
static_assert(sizeof(ImDrawVert) == 20 && offsetof(ImDrawVert, pos) == 0 && offsetof(ImDrawVert, uv) == 8 &&
              offsetof(ImDrawVert, col) == 16);
// RenderDrawLists draws with GL_UNSIGNED_SHORT indices and steps its byte offset by this size.
static_assert(sizeof(ImDrawIdx) == 2);

namespace Internal
{
    GuiRenderer GuiRenderer::s_renderer;
    // Points to s_renderer between a successful setup and Terminate, and is null otherwise; the
    // object itself has static storage, so its address stays the same.
    GuiRenderer* GuiRenderer::s_instance = nullptr;
    GuiRenderer::MouseState GuiRenderer::s_mouseState;

    namespace
    {
        // Space and the 36 letter and digit keys: what typing into the GUI must not also do to
        // the engine.
        constexpr uint64 TYPING_KEYS =
            ((uint64(1) << (InputMapper::KEY_0 + 10)) - 1) | (uint64(1) << InputMapper::KEY_SPACE);

        // Relies on the letters lying in a row from KEY_A: 'c' gives 2. Takes lower-case letters
        // only.
        constexpr uint Letter(char letter)
        {
            return InputMapper::KEY_A + uint(letter - 'a');
        }

        // Ties an index into ImGui's KeysDown to a bit number in the InputMapper's held mask.
        struct GuiKey
        {
            int m_guiKey;
            uint m_inputKey;
        };

        // Keys that are not listed here never reach the GUI through KeysDown; the modifiers go
        // through their own flags in BeginFrame.
        constexpr GuiKey GUI_KEYS[] = {
            {ImGuiKey_Tab, InputMapper::KEY_TAB},
            {ImGuiKey_LeftArrow, InputMapper::KEY_LEFT},
            {ImGuiKey_RightArrow, InputMapper::KEY_RIGHT},
            {ImGuiKey_UpArrow, InputMapper::KEY_UP},
            {ImGuiKey_DownArrow, InputMapper::KEY_DOWN},
            {ImGuiKey_PageUp, InputMapper::KEY_PAGEUP},
            {ImGuiKey_PageDown, InputMapper::KEY_PAGEDOWN},
            {ImGuiKey_Home, InputMapper::KEY_HOME},
            {ImGuiKey_End, InputMapper::KEY_END},
            {ImGuiKey_Insert, InputMapper::KEY_INSERT},
            {ImGuiKey_Delete, InputMapper::KEY_DELETE},
            {ImGuiKey_Backspace, InputMapper::KEY_BACKSPACE},
            {ImGuiKey_Space, InputMapper::KEY_SPACE},
            {ImGuiKey_Enter, InputMapper::KEY_RETURN},
            {ImGuiKey_Escape, InputMapper::KEY_ESCAPE},
            {ImGuiKey_A, Letter('a')},
            {ImGuiKey_C, Letter('c')},
            {ImGuiKey_V, Letter('v')},
            {ImGuiKey_X, Letter('x')},
            {ImGuiKey_Y, Letter('y')},
            {ImGuiKey_Z, Letter('z')},
        };

        // The letters of the GUI's editing shortcuts (Ctrl+A, C, V, X, Y, Z).
        constexpr uint64 SHORTCUT_KEYS = (uint64(1) << Letter('a')) | (uint64(1) << Letter('c')) |
                                         (uint64(1) << Letter('v')) | (uint64(1) << Letter('x')) |
                                         (uint64(1) << Letter('y')) | (uint64(1) << Letter('z'));

        // "a/b.ttf" gives "b.ttf", and a name without a slash comes back whole. The result points
        // into the argument.
        const char* FileNameOf(const char* path)
        {
            const char* slash = std::strrchr(path, '/');
            return slash ? slash + 1 : path;
        }

        // The GUI library asserts, and so ends the process, on a font file that it cannot read
        // or parse; the file is therefore read and checked here, and only a usable font is
        // handed over. False leaves the atlas as it was.
        bool AddFontFile(ImFontAtlas& atlas, const char* path, const char* fontName, float sizePixels)
        {
            FILE* file = OS::OpenRegularFile(path);
            if (!file)
                return false;
            // Stays -1 when the seek fails, as ftell also returns on failure, so the single test
            // for a positive size covers both, and an empty file too.
            long size = -1;
            if (std::fseek(file, 0, SEEK_END) == 0)
                size = std::ftell(file);
            void* data = nullptr;
            // The atlas takes the size as an int, hence the upper limit. The block comes from
            // ImGui's allocator because the atlas will free it with the matching call.
            if (size > 0 && size <= INT_MAX && std::fseek(file, 0, SEEK_SET) == 0)
                data = IM_ALLOC(size_t(size));
            const bool read = data && std::fread(data, 1, size_t(size), file) == size_t(size);
            std::fclose(file);

            const unsigned char* bytes = static_cast<const unsigned char*>(data);
            const int fontOffset = read ? stbtt_GetFontOffsetForIndex(bytes, 0) : -1;
            stbtt_fontinfo fontInfo;
            // The offset is -1 when the read failed or the data is no font, and the test stops
            // there, before stbtt_InitFont would look at bytes that may be null.
            if (fontOffset < 0 || !stbtt_InitFont(&fontInfo, bytes, fontOffset))
            {
                IM_FREE(data);
                return false;
            }

            ImFontConfig config;
            std::snprintf(config.Name, sizeof(config.Name), "%s, %.0fpx", FileNameOf(fontName), sizePixels);
            // The atlas owns the data from here on.
            atlas.AddFontFromMemoryTTF(data, int(size), sizePixels, &config);
            return true;
        }

        // For steps inside drawing, which returns no code to its caller: the failure is logged and
        // the frame goes on.
        void LogFailedStep(ErrorCode code, const char* step)
        {
            LOG_MESSAGE("%s::%s failed (0x%x: %s)", TypeRecordOf<GuiRenderer>().m_name, step, code,
                        GetErrorString(code));
        }
    } // namespace

    // Makes the kernel on the first call rather than at program start; later calls share it, so
    // each new pipeline state is created from the same object.
    const Rendering::Kernel& GuiRenderer::GetRenderGuiPipelineState()
    {
        static const Rendering::Kernel s_kernel("RenderGui", 1, 1, 1);
        return s_kernel;
    }

    // Runs from Terminate and from an Initialize that failed at the font texture. GL ignores the
    // name 0 in delete calls, and the names are set back to 0 here so that no later call deletes
    // them again.
    void GuiRenderer::release()
    {
        if (m_guiContext)
            ImGui::DestroyContext(m_guiContext);
        m_guiContext = nullptr;
        // The gizmo's draw list went with the context.
        Gizmo::s_frame = {};
        const GLuint vertexArray = m_guiVertexArray;
        const GLuint buffers[2] = {m_guiVertexBuffer, m_guiIndexBuffer};
        glDeleteVertexArrays(1, &vertexArray);
        glDeleteBuffers(2, buffers);
        m_guiVertexArray = m_guiVertexBuffer = m_guiIndexBuffer = 0;
        m_fontBuffer.destroy();
        Rendering::GraphicsPipelineState::Release(m_renderDrawListsPSO);
    }

    // Needs the Application instance and a current GL context. The three GL names are kept in
    // locals until all exist, so each early return deletes just what was made before it; from the
    // font texture on, release does the cleanup.
    ErrorCode GuiRenderer::Initialize()
    {
        if (s_instance)
            return REPORT_ERROR(ERROR_CODE_ALREADY_INITIALIZED, "The GUI renderer was already initialized");
        const Application& application = *Application::GetInstance();
        GuiRenderer& guiRenderer = s_renderer;
        std::snprintf(guiRenderer.m_iniFilename, sizeof(guiRenderer.m_iniFilename), "%s/imgui.ini",
                      OS::GetPaths().executableDirectory);

        // Starts at 0, a name GL does not hand out, so a generate call that fails can be told from
        // one that worked.
        GLuint vertexBuffer = 0;
        glGenBuffers(1, &vertexBuffer);
        if (!vertexBuffer)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to create the GUI vertex buffer object");
        GLuint indexBuffer = 0;
        glGenBuffers(1, &indexBuffer);
        if (!indexBuffer)
        {
            glDeleteBuffers(1, &vertexBuffer);
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to create the GUI index buffer object");
        }
        GLuint vertexArray = 0;
        glGenVertexArrays(1, &vertexArray);
        if (!vertexArray)
        {
            glDeleteBuffers(1, &vertexBuffer);
            glDeleteBuffers(1, &indexBuffer);
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to create the GUI vertex array object");
        }
        glBindVertexArray(vertexArray);
        // glVertexAttribPointer records the buffer bound here, so this comes before the pointers.
        // Binding also turns the generated name into a real buffer object, which glNamedBufferData
        // requires later.
        glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
        glEnableVertexAttribArray(0);
        glEnableVertexAttribArray(2);
        glEnableVertexAttribArray(3);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert),
                              reinterpret_cast<const void*>(offsetof(ImDrawVert, pos)));
        glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert),
                              reinterpret_cast<const void*>(offsetof(ImDrawVert, uv)));
        // The colour is four bytes, normalised so that 255 reaches the shader as 1.0.
        glVertexAttribPointer(3, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(ImDrawVert),
                              reinterpret_cast<const void*>(offsetof(ImDrawVert, col)));
        // The index buffer binding is part of the vertex array, so it has to happen while the
        // array is bound. Drawing then needs to bind the array alone.
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer);
        glBindVertexArray(0);
        guiRenderer.m_guiVertexArray = vertexArray;
        guiRenderer.m_guiVertexBuffer = vertexBuffer;
        guiRenderer.m_guiIndexBuffer = indexBuffer;

        guiRenderer.m_guiContext = ImGui::CreateContext();
        ImGui::SetCurrentContext(guiRenderer.m_guiContext);
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(float(application.m_windowWidth), float(application.m_windowHeight));
        // ImGui keeps this pointer and does not copy the text, so the buffer must outlive the
        // context; as a member of the static renderer it does.
        io.IniFilename = guiRenderer.m_iniFilename;

        // A font that cannot be loaded costs a warning, not the GUI.
        if (application.m_guiFontName)
        {
            char path[OS::PATH_CAPACITY * 2];
            std::snprintf(path, sizeof(path), "%s/Media/Fonts/%s", OS::GetPaths().mediaRoot, application.m_guiFontName);
            if (!AddFontFile(*io.Fonts, path, application.m_guiFontName, application.m_guiFontSize))
                LOG_MESSAGE("Warning: unable to load font `%s'", path);
        }

        // With no font added the atlas builds the library's own.
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        // Builds the atlas. The pixels belong to it and last until ClearTexData below, so the
        // upload has to come between the two.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        const Rendering::TexelFormat textureFormat = Rendering::TEXEL_FORMAT_RGBA8;
        const ErrorCode fontCode = guiRenderer.m_fontBuffer.create(uint(width), uint(height), textureFormat);
        if (fontCode != ERROR_CODE_NONE)
        {
            guiRenderer.release();
            return ReportError(fontCode, __FILE__, __LINE__, "`%s' failed",
                               "guiRenderer.m_fontBuffer.create(width, height, textureFormat)");
        }
        // GL has copied the pixels when this returns, which lets the atlas drop its own copy and
        // the font file's data. The glyph positions and sizes that text layout needs remain.
        glTextureSubImage2D(guiRenderer.m_fontBuffer.getTexture(), 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE,
                            pixels);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(uintptr_t(guiRenderer.m_fontBuffer.getTexture())));
        io.Fonts->ClearInputData();
        io.Fonts->ClearTexData();

        // Maps each ImGui key to itself, so that BeginFrame can index KeysDown with ImGuiKey
        // values directly.
        for (int key = 0; key < ImGuiKey_COUNT; ++key)
            io.KeyMap[key] = key;

        // Constructed on the first Initialize, when GL is available, and kept after Terminate. It
        // is given the address of the font buffer, which stays the same because the renderer is
        // static.
        static ImGuiProgram s_imGuiProgram;
        guiRenderer.m_imGuiProgram = &s_imGuiProgram;
        s_imGuiProgram.getParameter(s_imGuiProgram.m_fontBuffer).setTexture(&guiRenderer.m_fontBuffer);

        // Has to be set before the next call, which refuses to run without an instance and stores
        // the new state through it.
        s_instance = &guiRenderer;
        return CreateRenderDrawListsPSO();
    }

    // Without an initialized renderer this succeeds and does nothing, so it can be called twice.
    ErrorCode GuiRenderer::Terminate()
    {
        if (!s_instance)
            return ERROR_CODE_NONE;
        s_instance->release();
        s_instance = nullptr;
        return ERROR_CODE_NONE;
    }

    // The window size goes into the state as its viewport, so this must run again when the window
    // changes size. Without a window the viewport is 0 x 0.
    ErrorCode GuiRenderer::CreateRenderDrawListsPSO()
    {
        if (!s_instance)
            return ERROR_CODE_NOT_INITIALIZED;
        using namespace Rendering;
        GraphicsPipelineStateDescriptor descriptor(&GetRenderGuiPipelineState());
        // The source counts by its alpha and the background by the rest: a GUI colour with alpha
        // 0.25 leaves three quarters of the scene behind it.
        descriptor.m_blendMode = BLEND_MODE_ENABLED;
        descriptor.m_srcColorBlendFactor = BLEND_FACTOR_SRC_ALPHA;
        descriptor.m_dstColorBlendFactor = BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        // ImGui promises no winding order for its triangles, so culling could drop parts of the
        // GUI.
        descriptor.m_cullMode = CULL_MODE_NONE;
        int width = 0;
        int height = 0;
        if (const Application* application = Application::GetInstance(); application && application->m_window)
            SDL_GetWindowSize(application->m_window, &width, &height);
        descriptor.m_viewport[0] = 0;
        descriptor.m_viewport[1] = 0;
        descriptor.m_viewport[2] = uint(width);
        descriptor.m_viewport[3] = uint(height);

        // The old state stays until the new one exists: drawing never meets a missing state.
        GraphicsPipelineState* state = GraphicsPipelineState::Create(descriptor);
        if (!state)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to create the GUI pipeline state");
        GraphicsPipelineState::Release(s_instance->m_renderDrawListsPSO);
        s_instance->m_renderDrawListsPSO = state;
        return ERROR_CODE_NONE;
    }

    // Makes the GUI's program and pipeline state current. It runs at the start of drawing and
    // again when a list asks for a reset, because a user callback may have changed them. It
    // dereferences the instance and its state unchecked; RenderDrawLists has tested both.
    void GuiRenderer::InstallRenderState()
    {
        using namespace Rendering;
        RenderInterface::s_graphicsPipelineState = s_instance->m_renderDrawListsPSO;
        RenderInterface::s_program = s_instance->m_imGuiProgram;
        const ErrorCode shaderCode =
            s_instance->m_imGuiProgram->installGraphicsShaderState(*s_instance->m_renderDrawListsPSO->getKernel());
        if (shaderCode != ERROR_CODE_NONE)
            LogFailedStep(shaderCode, "s_instance->m_imGuiProgram.installGraphicsShaderState(s_instance->"
                                      "m_renderDrawListsPSO->getKernel())");
        const ErrorCode stateCode = RenderInterface::InstallGraphicsPipelineState();
        if (stateCode != ERROR_CODE_NONE)
            LogFailedStep(stateCode, "Rendering::RenderInterface::InstallGraphicsPipelineState()");
    }

    // Uploads and draws one list after the other in ImGui's order, which is back to front, so the
    // order of lists and commands must stay.
    void GuiRenderer::RenderDrawLists(ImDrawData* drawData)
    {
        if (!s_instance || !s_instance->m_renderDrawListsPSO || !drawData || drawData->CmdListsCount <= 0)
            return;
        using namespace Rendering;
        GuiRenderer& guiRenderer = *s_instance;
        // Clip rectangles arrive in display units but the scissor wants framebuffer pixels. At
        // scale 2, the corners (10, 10) and (60, 30) become (20, 20) and (120, 60).
        drawData->ScaleClipRects(drawData->FramebufferScale);

        const float width = drawData->DisplaySize.x;
        const float height = drawData->DisplaySize.y;
        // Written column by column. Maps x from 0..width to -1..1 and y from 0..height to 1..-1,
        // since ImGui counts y downwards: at width 800, x = 400 lands on 0, and y = 0 is the top
        // edge at 1.
        const glm::mat4 projection(glm::vec4(2.0f / width, 0.0f, 0.0f, 0.0f), glm::vec4(0.0f, -2.0f / height, 0.0f, 0.0f),
                                   glm::vec4(0.0f, 0.0f, -1.0f, 0.0f), glm::vec4(-1.0f, 1.0f, 0.0f, 1.0f));
        ImGuiProgram& program = *guiRenderer.m_imGuiProgram;
        program.getParameter(program.m_projectionMatrix).setValue(projection);

        glBindVertexArray(guiRenderer.m_guiVertexArray);
        glEnable(GL_SCISSOR_TEST);
        RenderInterface::SavedState savedState;
        // The vertex array and the scissor test were changed before this, so they are put back by
        // hand at the end.
        RenderInterface::SaveState(savedState);
        {
            // The inner block closes the debug group before the engine's state is restored.
            const DebugGroupScope debugGroup("DrawGui");
            InstallRenderState();

            const int framebufferHeight = int(height * drawData->FramebufferScale.y);
            for (int listIndex = 0; listIndex < drawData->CmdListsCount; ++listIndex)
            {
                const ImDrawList* list = drawData->CmdLists[listIndex];
                // Each list replaces the contents of both buffers. Specifying the whole store anew
                // lets the driver give fresh memory, so draws still pending from the previous list
                // keep their data.
                glNamedBufferData(guiRenderer.m_guiVertexBuffer, GLsizeiptr(list->VtxBuffer.Size) * sizeof(ImDrawVert),
                                  list->VtxBuffer.Data, GL_STREAM_DRAW);
                glNamedBufferData(guiRenderer.m_guiIndexBuffer, GLsizeiptr(list->IdxBuffer.Size) * sizeof(ImDrawIdx),
                                  list->IdxBuffer.Data, GL_STREAM_DRAW);
                // A byte position in the index buffer, starting over with each list because its
                // indices are uploaded to the front.
                uintptr_t offset = 0;
                for (const ImDrawCmd& command : list->CmdBuffer)
                {
                    if (command.UserCallback == ImDrawCallback_ResetRenderState)
                    {
                        // A marker, not a function: the list asks for the GUI's own state again.
                        InstallRenderState();
                    }
                    else if (command.UserCallback)
                    {
                        // The callback may change GL state freely; a list that goes on drawing
                        // afterwards asks for the GUI's state with the reset marker.
                        command.UserCallback(list, &command);
                    }
                    else
                    {
                        const ImVec4& clip = command.ClipRect;
                        // An empty or inverted clip rectangle would be a scissor GL rejects,
                        // leaving the previous one to clip this command; it shows nothing.
                        if (clip.z > clip.x && clip.w > clip.y)
                        {
                            // GL measures the scissor from the bottom left corner, ImGui from the
                            // top left. With a framebuffer 600 high, the clip from (10, 20) to
                            // (110, 70) becomes x 10, y 600 - 70 = 530, width 100 and height 50.
                            glScissor(int(clip.x), int(float(framebufferHeight) - clip.w), int(clip.z - clip.x),
                                      int(clip.w - clip.y));
                            glDrawElements(GL_TRIANGLES, GLsizei(command.ElemCount), GL_UNSIGNED_SHORT,
                                           reinterpret_cast<const void*>(offset));
                        }
                    }
                    // Stands outside the branches because the indices of a command that was
                    // clipped away still lie in the buffer: 6 skipped indices move the next
                    // command on by 12 bytes.
                    offset += uintptr_t(command.ElemCount) * sizeof(ImDrawIdx);
                }
            }
        }
        RenderInterface::RestoreState(savedState);
        const VertexDataStore* store = VertexDataStore::GetInstance();
        // Gives the engine its shared vertex array back, as its later draws may count on it being
        // bound; 0 unbinds the GUI's when there is no store.
        glBindVertexArray(store ? store->getVertexArray() : 0);
        glDisable(GL_SCISSOR_TEST);
    }

    // Works in a fixed order: sample the buttons, decide which of them the GUI captures, fill
    // ImGui's input, take typed keys away from the engine, and start the ImGui frame. The last
    // step reads the input, so all of it must be in place by then.
    void GuiRenderer::BeginFrame(Application& application)
    {
        if (!s_instance)
            return;
        InputMapper& input = application.m_inputMapper;
        MouseState& mouse = s_mouseState;
        // Reads the mask directly, because isKeyDown answers false for everything while the GUI
        // owns the mouse.
        const auto held = [&input](uint key) { return ((input.m_heldKeys >> key) & 1) != 0; };

        input.m_guiOwnsMouse = false;
        // Saved before the new state is computed; a press is a bit set now that was clear in the
        // last frame.
        mouse.m_previous = mouse.m_current;
        // Wheel motion is treated as a fourth button that is down in a turn with motion and up in
        // a turn without.
        mouse.m_current = (held(InputMapper::KEY_MOUSE_LEFT) ? MOUSE_LEFT : 0) |
                          (held(InputMapper::KEY_MOUSE_MIDDLE) ? MOUSE_MIDDLE : 0) |
                          (held(InputMapper::KEY_MOUSE_RIGHT) ? MOUSE_RIGHT : 0) |
                          (input.m_wheelX != 0 || input.m_wheelY != 0 ? MOUSE_WHEEL : 0);

        // The library's own verdict from the last frame: a window or an open popup under the
        // mouse. Unlike hover tests it also holds while a text field is active. A gizmo under the
        // mouse or being dragged keeps it too.
        ImGuiIO& io = ImGui::GetIO();
        const bool guiWantsMouse = io.WantCaptureMouse || Gizmo::IsOver();
        for (const uint bit : {MOUSE_LEFT, MOUSE_MIDDLE, MOUSE_RIGHT, MOUSE_WHEEL})
        {
            // Ownership is settled at the moment of the press and lasts until release. A slider
            // dragged off its window stays with the GUI, and a camera drag begun in the 3D view
            // stays with the engine when it crosses a window, since its bit was already set in the
            // previous frame.
            if (guiWantsMouse && (mouse.m_current & bit) && !(mouse.m_previous & bit))
                mouse.m_captured |= bit;
            else if (!(mouse.m_current & bit))
                mouse.m_captured &= ~bit;
        }

        // ImGui numbers the buttons left, right, middle, unlike the order of the engine's keys.
        io.MouseDown[0] = (mouse.m_captured & MOUSE_LEFT) != 0;
        io.MouseDown[1] = (mouse.m_captured & MOUSE_RIGHT) != 0;
        io.MouseDown[2] = (mouse.m_captured & MOUSE_MIDDLE) != 0;
        // Passes on vertical motion at half size: a wheel value of 2 scrolls by 1.0.
        io.MouseWheel = (mouse.m_captured & MOUSE_WHEEL) ? float(input.m_wheelY) * 0.5f : 0.0f;

        // A press in the 3D view hides the mouse from the GUI, which only learns that the left
        // button went down somewhere outside it (so that it drops its focus).
        mouse.m_releaseLeftButton = mouse.m_current != 0 && mouse.m_captured == 0;
        if (mouse.m_releaseLeftButton)
        {
            io.MousePos = ImVec2(-1.0f, -1.0f);
            io.MouseDown[0] = (mouse.m_current & MOUSE_LEFT) != 0;
        }
        else
        {
            io.MousePos = ImVec2(float(input.m_mouseX), float(input.m_mouseY));
        }
        // From here on isKeyDown reports every key as up, so the engine ignores keyboard and mouse
        // for as long as a captured button is held.
        input.m_guiOwnsMouse = mouse.m_captured != 0;

        const bool ownsMouse = input.m_guiOwnsMouse;
        // While a captured button is held, the GUI is told of no modifiers or mapped keys either.
        io.KeyCtrl = !ownsMouse && held(InputMapper::KEY_CTRL);
        io.KeyShift = !ownsMouse && held(InputMapper::KEY_SHIFT);
        io.KeyAlt = !ownsMouse && held(InputMapper::KEY_ALT);
        for (const GuiKey& key : GUI_KEYS)
            io.KeysDown[key.m_guiKey] = !ownsMouse && held(key.m_inputKey);

        if (io.WantCaptureKeyboard)
        {
            // Plain typing and the editing shortcuts are taken from the engine, while other
            // combinations with Ctrl reach it: with a text field active, W and Ctrl+C vanish from
            // the held mask but Ctrl+S stays. The keys were copied to KeysDown above, so the GUI
            // still sees them.
            const bool shortcut = (input.m_heldKeys & SHORTCUT_KEYS) != 0;
            if ((!held(InputMapper::KEY_CTRL) || shortcut) && !ownsMouse)
                input.m_heldKeys &= ~TYPING_KEYS;
            // Escape in a text field commits the edit instead of throwing it away.
            if (held(InputMapper::KEY_ESCAPE))
            {
                io.KeysDown[ImGuiKey_Enter] = true;
                io.KeysDown[ImGuiKey_Escape] = false;
            }
        }

        // Also works out the WantCapture flags that the next BeginFrame reads. The gizmo's window
        // can be opened only inside a frame, so it follows.
        ImGui::NewFrame();
        Gizmo::BeginFrame();
        Gizmo::SetRect(float(application.m_appliedViewport.x), float(application.m_appliedViewport.y),
                       float(application.m_windowWidth), float(application.m_windowHeight));
    }

    // Takes back the left button that BeginFrame reported for a press outside the GUI, so that
    // whatever reads the input after this finds it up. Captured presses are left alone, and the
    // next BeginFrame sets the button anew.
    void GuiRenderer::EndFrameInput()
    {
        if (s_instance && s_mouseState.m_releaseLeftButton)
            ImGui::GetIO().MouseDown[0] = false;
    }

    // Needs a frame opened by BeginFrame. ImGui::Render closes it and completes the draw data,
    // which stays valid until the next frame begins.
    void GuiRenderer::Render()
    {
        if (!s_instance)
            return;
        ImGui::Render();
        RenderDrawLists(ImGui::GetDrawData());
    }

    // Changes the area ImGui lays out from its next frame on. The viewport lives in the pipeline
    // state, which CreateRenderDrawListsPSO makes from the window's size.
    void GuiRenderer::SetDisplaySize(int width, int height)
    {
        if (s_instance)
            ImGui::GetIO().DisplaySize = ImVec2(float(width), float(height));
    }
} // namespace Internal
