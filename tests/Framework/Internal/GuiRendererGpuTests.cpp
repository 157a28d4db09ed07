/*
 * Runs the GUI renderer on a real OpenGL context and checks it from three sides: the pixels it
 * leaves in the back buffer, the input it passes between SDL events, ImGui and the engine's input
 * mapper, and its life cycle with font, pipeline state and window size. The fixture initializes
 * the renderer before a test and terminates it afterwards. Input tests go through Turn, which
 * feeds events, begins a frame, lets the test look at the fed state, builds the GUI and ends the
 * turn. Drawing tests clear the window, render and read the pixels back instead. The input mapper
 * and the renderer's static mouse state carry over from turn to turn, so tests release what they
 * pressed before going on.
 */
#include "../ContainerTestSupport.h"
#include "../Rendering/ShaderGpuTestSupport.h"

#include "Internal/Gizmo.h"
#include "Internal/GuiRenderer.h"
#include "Rendering/Texture.h"
#include "Rendering/TextureCache.h"

#include <SDL2/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

using Internal::Gizmo;
using Internal::GuiRenderer;
using TestSupport::LogCapture;

namespace
{
    namespace fs = std::filesystem;

    // The same id goes into the events built here and into processEvent, so both name one window.
    // It is not taken from the SDL window.
    constexpr uint WINDOW = 3;
    // Edge of the square window in pixels. It is also the row length in pixel lookups, y * SIZE +
    // x.
    constexpr int SIZE = 64;

    // The window has no alpha channel to read back.
    using Rgb = std::array<uint8, 3>;
    // Has to equal the colour ClearWindow clears to, since samples compare with it to tell that
    // nothing was drawn.
    constexpr Rgb CLEAR = {0, 0, 0};
    constexpr Rgb RED = {255, 0, 0};
    constexpr Rgb GREEN = {0, 255, 0};
    constexpr Rgb BLUE = {0, 0, 255};
    constexpr Rgb YELLOW = {255, 255, 0};

    // Only the key code is filled in. Modifier bits and the scan code stay 0, so a test that wants
    // Ctrl or Shift sends that key as an event of its own.
    SDL_Event KeyEvent(SDL_Keycode key, bool pressed)
    {
        SDL_Event event{};
        event.type = pressed ? SDL_KEYDOWN : SDL_KEYUP;
        event.key.windowID = WINDOW;
        event.key.state = pressed ? SDL_PRESSED : SDL_RELEASED;
        event.key.keysym.sym = key;
        return event;
    }

    // Gives the absolute position; the relative motion stays 0.
    SDL_Event MotionEvent(int x, int y)
    {
        SDL_Event event{};
        event.type = SDL_MOUSEMOTION;
        event.motion.windowID = WINDOW;
        event.motion.x = x;
        event.motion.y = y;
        return event;
    }

    // The event's own x and y stay 0. Tests place the pointer with MotionEvent.
    SDL_Event LeftButtonEvent(bool pressed)
    {
        SDL_Event event{};
        event.type = pressed ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        event.button.windowID = WINDOW;
        event.button.button = SDL_BUTTON_LEFT;
        event.button.state = pressed ? SDL_PRESSED : SDL_RELEASED;
        return event;
    }

    // SDL keeps the text in a fixed array inside the event, so the string is copied, cut to fit if
    // needed and always terminated.
    SDL_Event TextEvent(const char* text)
    {
        SDL_Event event{};
        event.type = SDL_TEXTINPUT;
        event.text.windowID = WINDOW;
        std::snprintf(event.text.text, sizeof(event.text.text), "%s", text);
        return event;
    }

    // The GUI renderer on the test context's hidden 64 x 64 window, with the program's stage
    // files in the test's media root and the layout file switched off, as the player does.
    class GuiRendererTest : public TestSupport::ShaderPipelineGpuTest
    {
    protected:
        void SetUp() override
        {
            ShaderPipelineGpuTest::SetUp();
            // A fatal assertion in the base SetUp only returns from that function, so without this
            // check the set-up would go on with no usable context.
            if (HasFatalFailure())
                return;
            // The stage files go into the media root before Initialize, which leaves the renderer
            // with its pipeline state.
            for (const char* stage : {"ImGui.vert", "ImGui.frag"})
                m_media->installEngineShader(stage);
            m_application->m_window = SDL_GL_GetCurrentWindow();
            ASSERT_NE(m_application->m_window, nullptr);
            ASSERT_EQ(Rendering::SamplerState::CreateDefaultSamplerStates(), ERROR_CODE_NONE);
            // This state is static and outlives a test. A button still captured at the end of one
            // test would otherwise decide who gets the mouse in the next.
            GuiRenderer::s_mouseState = {};
            ASSERT_EQ(GuiRenderer::Initialize(), ERROR_CODE_NONE);
            // The setting lives in the ImGui context, so it can only be made after Initialize and
            // has to be repeated after each new Initialize. Made before the first frame, it stops
            // the layout from being loaded as well as saved.
            ImGui::GetIO().IniFilename = nullptr;
        }

        // Undoes SetUp in reverse order. Tests that terminated the renderer themselves still pass
        // here, because a second Terminate also returns ERROR_CODE_NONE.
        void TearDown() override
        {
            EXPECT_EQ(GuiRenderer::Terminate(), ERROR_CODE_NONE);
            Rendering::SamplerState::DestroyDefaultSamplerStates();
            ShaderPipelineGpuTest::TearDown();
        }

        // The window's back buffer, rows from the top as the GUI counts them.
        static std::vector<Rgb> ReadWindow()
        {
            // Waits until the drawing is complete. Nothing here swaps the buffers, so the picture
            // is still in the back buffer.
            glFinish();
            std::vector<Rgb> pixels(SIZE * SIZE);
            glReadBuffer(GL_BACK);
            // OpenGL pads rows to 4 bytes by default. A row here is 64 * 3 = 192 bytes, a multiple
            // of 4, so the pixels lie without gaps as the vector expects; a width such as 63 would
            // need another pack alignment.
            glReadPixels(0, 0, SIZE, SIZE, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
            std::vector<Rgb> rows(pixels.size());
            // OpenGL delivers the bottom row first. GUI row 0 is taken from row 63 of the read
            // pixels, GUI row 63 from row 0.
            for (int y = 0; y < SIZE; ++y)
                for (int x = 0; x < SIZE; ++x)
                    rows[size_t(y * SIZE + x)] = pixels[size_t((SIZE - 1 - y) * SIZE + x)];
            return rows;
        }

        static void ClearWindow()
        {
            // glClear obeys the scissor rectangle, so one left enabled would let old pixels
            // survive outside it.
            glDisable(GL_SCISSOR_TEST);
            glClearColor(0, 0, 0, 0);
            glClear(GL_COLOR_BUFFER_BIT);
            glClearColor(0, 0, 0, 1);
        }

        // One turn as far as the GUI is concerned: the events reach the input mapper, the
        // frame begins, `afterBegin' looks at what the GUI was fed, the GUI is built and the
        // frame ends without drawing.
        void Turn(const std::vector<SDL_Event>& events, const std::function<void()>& gui,
                  const std::function<void()>& afterBegin = {})
        {
            // Events are handled in the order given, so a motion placed before a press decides
            // where the press begins.
            for (const SDL_Event& event : events)
                m_application->m_inputMapper.processEvent(WINDOW, event);
            GuiRenderer::BeginFrame(*m_application);
            // Called before EndFrameInput and before any widget is built, so it sees the IO state
            // exactly as BeginFrame left it.
            if (afterBegin)
                afterBegin();
            GuiRenderer::EndFrameInput();
            gui();
            // Closes the ImGui frame and gathers its draw data without touching OpenGL. Without it
            // the next frame would begin while this one is still open.
            ImGui::Render();
            // Comes last so that the turn's input stays readable until the GUI is built. A button
            // released in this turn still reads as held in `afterBegin' and reads as up only in
            // the next turn.
            m_application->m_inputMapper.endTurn();
        }
    };

    // A draw list written by hand: shapes in GUI pixels that sample the atlas's white texel.
    struct HandDrawList
    {
        // The shared data belongs to the current ImGui context, so the renderer must be
        // initialized before one of these is made.
        ImDrawList list{ImGui::GetDrawListSharedData()};
        ImDrawData data;
        // `data' points to this array and the array to `list', all inside the same object. A copy
        // would still refer to the original's list, so the object is passed by reference.
        ImDrawList* lists[1] = {&list};

        HandDrawList()
        {
            data.Valid = true;
            data.CmdListsCount = 1;
            data.CmdLists = lists;
            // With the display as large as the window and a scale of 1, a GUI unit is one window
            // pixel, and sample positions can be read straight off the shapes.
            data.DisplaySize = ImVec2(float(SIZE), float(SIZE));
            data.FramebufferScale = ImVec2(1.0f, 1.0f);
        }

        // Alpha is 255, so blending leaves the exact colour that the samples compare with.
        void vertex(float x, float y, const Rgb& color)
        {
            list.VtxBuffer.push_back(ImDrawVert{ImVec2(x, y), ImGui::GetIO().Fonts->TexUvWhitePixel,
                                                IM_COL32(color[0], color[1], color[2], 255)});
        }

        // Adds geometry only; nothing is drawn until a command claims the six indices. They count
        // from the start of the list: a second quad begins at vertex 4 and adds 4, 5, 6, 4, 6, 7,
        // two triangles that share a diagonal.
        void quad(float x0, float y0, float x1, float y1, const Rgb& color)
        {
            const ImDrawIdx first = ImDrawIdx(list.VtxBuffer.Size);
            vertex(x0, y0, color);
            vertex(x1, y0, color);
            vertex(x1, y1, color);
            vertex(x0, y1, color);
            for (const int corner : {0, 1, 2, 0, 2, 3})
                list.IdxBuffer.push_back(ImDrawIdx(first + corner));
        }

        // Adds three indices, for use with a command of 3 elements. With corners (0, 0), (128, 0)
        // and (0, 128) it covers the whole window: the farthest pixel centre, (63.5, 63.5), adds
        // up to 127, which is below 128.
        void triangle(float x0, float y0, float x1, float y1, float x2, float y2, const Rgb& color)
        {
            const ImDrawIdx first = ImDrawIdx(list.VtxBuffer.Size);
            vertex(x0, y0, color);
            vertex(x1, y1, color);
            vertex(x2, y2, color);
            for (const int corner : {0, 1, 2})
                list.IdxBuffer.push_back(ImDrawIdx(first + corner));
        }

        // The command's own index offset is left at 0: the renderer must not read it.
        void command(const ImVec4& clip, uint elementCount, ImDrawCallback callback = nullptr, void* userData = nullptr)
        {
            // The element count should match the indices added since the previous command, because
            // the start of each command follows from the counts before it.
            ImDrawCmd command;
            command.ClipRect = clip;
            command.ElemCount = elementCount;
            command.UserCallback = callback;
            command.UserCallbackData = userData;
            list.CmdBuffer.push_back(command);
        }
    };

    // Position in window pixels from the top left, and the exact colour expected there.
    struct Sample
    {
        int x;
        int y;
        Rgb color;
    };

    // Reached through the command's user data; it keeps the arguments of the last call for
    // comparison.
    struct CallbackRecord
    {
        int calls = 0;
        const ImDrawList* list = nullptr;
        const ImDrawCmd* command = nullptr;
    };

    // ImGui takes a plain function pointer, which cannot carry captures, so the record travels in
    // UserCallbackData.
    void RecordCallback(const ImDrawList* list, const ImDrawCmd* command)
    {
        CallbackRecord& record = *static_cast<CallbackRecord*>(command->UserCallbackData);
        ++record.calls;
        record.list = list;
        record.command = command;
    }
} // namespace

// Hands draw lists straight to RenderDrawLists, without a GUI frame. The clip of the first column
// spans rows 8 to 40 from the top, which for OpenGL is a scissor starting at 64 - 40 = 24 with
// height 32. Left unflipped it would keep GUI rows 24 to 56, so (8, 20) would stay clear and (8,
// 50) would turn red.
TEST_F(GuiRendererTest, DrawListCommandsDrawFromTheirRunningByteOffsetsInsideTheirClipRectangles)
{
    // Columns: 0..16 the first command, 16..32 the second, 32..64 the third, each clipped to
    // its column; the first also to rows 8..40, which only a scissor counted from the bottom
    // of the window keeps.
    const ImVec4 firstClip(0, 8, 16, 40);
    const ImVec4 secondClip(16, 0, 32, 64);
    const ImVec4 thirdClip(32, 0, 64, 64);
    // Declared before the cases because their lambdas refer to it.
    CallbackRecord callbackRecord;
    const struct
    {
        const char* name;
        std::function<void(HandDrawList&)> build;
        std::vector<Sample> samples;
        int callbackCalls;
    } cases[] = {
        {"commands of 6, 3 and 12 indices draw from bytes 0, 12 and 18",
         [&](HandDrawList& d)
         {
             // Shapes reach beyond their columns, so the clip rectangles decide what is seen. An
             // index takes two bytes: 6 indices end at byte 12 and 3 more at byte 18. If the
             // second command also read from byte 0, it would draw part of the red quad and (24,
             // 10) would be red. The last command draws two quads at once, blue above row 32 and
             // yellow below.
             d.quad(0, 0, 64, 64, RED);
             d.command(firstClip, 6);
             d.triangle(0, 0, 128, 0, 0, 128, GREEN);
             d.command(secondClip, 3);
             d.quad(0, 0, 64, 32, BLUE);
             d.quad(0, 32, 64, 64, YELLOW);
             d.command(thirdClip, 12);
         },
         {{8, 4, CLEAR}, {8, 20, RED}, {8, 39, RED}, {8, 50, CLEAR}, {24, 10, GREEN}, {24, 60, GREEN},
          {12, 60, CLEAR}, {48, 10, BLUE}, {48, 50, YELLOW}},
         0},
        {"a callback's indices move the offset without being drawn",
         [&](HandDrawList& d)
         {
             // The callback command owns 3 indices, so the blue quad starts at index 6 + 3 = 9,
             // byte 18. Its column stays clear because the callback itself draws nothing.
             d.quad(0, 0, 64, 64, RED);
             d.command(firstClip, 6);
             d.triangle(0, 0, 128, 0, 0, 128, GREEN);
             d.command(secondClip, 3, RecordCallback, &callbackRecord);
             d.quad(0, 0, 64, 64, BLUE);
             d.command(thirdClip, 6);
         },
         {{8, 20, RED}, {24, 20, CLEAR}, {48, 20, BLUE}},
         1},
        {"the reset marker is no function: drawing goes on in the GUI's own state",
         [&](HandDrawList& d)
         {
             // The marker is a special value in the callback field, not an address that can be
             // called, so it has to be recognised before any callback is invoked. It has 0
             // elements, so the blue quad follows directly at index 6.
             d.quad(0, 0, 64, 64, RED);
             d.command(firstClip, 6);
             d.command(secondClip, 0, ImDrawCallback_ResetRenderState);
             d.quad(0, 0, 64, 64, BLUE);
             d.command(thirdClip, 6);
         },
         {{8, 20, RED}, {24, 20, CLEAR}, {48, 20, BLUE}},
         0},
        {"an empty or inverted clip rectangle draws nothing, not under the previous scissor",
         [&](HandDrawList& d)
         {
             // The first command leaves a scissor on columns 32 to 64. The next rectangle has
             // width 20 - 40 = -20, which glScissor refuses with an error while keeping the old
             // scissor; drawing anyway would turn (48, 20) green. The last rectangle has height 30
             // - 30 = 0.
             d.quad(0, 0, 64, 64, RED);
             d.command(thirdClip, 6);
             d.quad(0, 0, 64, 64, GREEN);
             d.command(ImVec4(40, 10, 20, 50), 6);
             d.quad(0, 0, 64, 64, BLUE);
             d.command(ImVec4(0, 30, 64, 30), 6);
         },
         {{48, 20, RED}, {30, 20, CLEAR}, {8, 30, CLEAR}},
         0},
    };
    for (const auto& c : cases)
    {
        // Reset for each case, so a call counted in one cannot satisfy or spoil the next.
        callbackRecord = {};
        HandDrawList drawList;
        c.build(drawList);
        ClearWindow();
        GuiRenderer::RenderDrawLists(&drawList.data);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << c.name;
        const std::vector<Rgb> pixels = ReadWindow();
        for (const Sample& sample : c.samples)
            EXPECT_EQ(pixels[size_t(sample.y * SIZE + sample.x)], sample.color)
                << c.name << " at " << sample.x << ", " << sample.y;
        EXPECT_EQ(callbackRecord.calls, c.callbackCalls) << c.name;
        if (c.callbackCalls)
        {
            EXPECT_EQ(callbackRecord.list, &drawList.list) << c.name;
            // The callback was the second command added, and the list no longer grows after
            // `build', so the address of that entry is still the one the callback received.
            EXPECT_EQ(callbackRecord.command, &drawList.list.CmdBuffer[1]) << c.name;
        }
        // Scissoring left on would cut off whatever is drawn or cleared after the GUI.
        EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST)) << c.name;
        EXPECT_EQ(Rendering::RenderInterface::s_program, nullptr) << c.name << ": the current state is restored";
    }
}

TEST_F(GuiRendererTest, AWindowWithTextIsDrawnOverTheFrameWhereTheGuiPlacedIt)
{
    const auto gui = []
    {
        ImGui::SetNextWindowPos(ImVec2(4, 4));
        ImGui::SetNextWindowSize(ImVec2(40, 40));
        ImGui::Begin("Panel", nullptr, ImGuiWindowFlags_NoTitleBar);
        ImGui::Text("Wg");
        ImGui::End();
    };
    // ImGui can keep a window hidden in the frame in which it first appears, so the picture from
    // the second turn is the one examined. Turn is not used, because it ends the frame without
    // drawing.
    for (int turn = 0; turn < 2; ++turn)
    {
        GuiRenderer::BeginFrame(*m_application);
        GuiRenderer::EndFrameInput();
        gui();
        // Cleared right before drawing, since Render draws over what the back buffer holds; this
        // also wipes the first turn's picture.
        ClearWindow();
        GuiRenderer::Render();
    }
    ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    const std::vector<Rgb> pixels = ReadWindow();
    uint insideBackground = 0;
    uint insideText = 0;
    uint outsideDrawn = 0;
    for (int y = 0; y < SIZE; ++y)
        for (int x = 0; x < SIZE; ++x)
        {
            const Rgb& p = pixels[size_t(y * SIZE + x)];
            // The border's anti-aliased fringe may reach a pixel beyond the rectangle.
            const bool inside = x >= 4 && x < 44 && y >= 4 && y < 44;
            // Pixels fall into three zones: the rectangle from 4 to 43, a two-pixel ring around it
            // that is not judged, and the rest, which must stay clear. Inside, near-white pixels
            // count as text and other pixels that are not clear count as background.
            const bool fringe = x >= 2 && x < 46 && y >= 2 && y < 46;
            if (!fringe)
                outsideDrawn += p != CLEAR;
            else if (!inside)
                continue;
            else if (p[0] > 200 && p[1] > 200 && p[2] > 200)
                ++insideText;
            else
                insideBackground += p != CLEAR;
        }
    // The rectangle has 1600 pixels, so more than 800 must show background. This leaves room for
    // the glyphs and their softened edges.
    EXPECT_GT(insideBackground, 40u * 40u / 2) << "the window's background covers its rectangle";
    EXPECT_GT(insideText, 4u) << "the glyphs come out of the font atlas";
    EXPECT_EQ(outsideDrawn, 0u) << "nothing is drawn outside the window";
}

// The panel covers (0, 0) to (32, 32), so (10, 10) lies over it and (50, 50) in the 3D view.
// Whoever has the pointer when the button goes down keeps the mouse until the turn after the
// release, wherever it moves in between.
TEST_F(GuiRendererTest, MousePressesBelongToWhereTheyBegan)
{
    enum Button
    {
        STAYS,
        PRESS,
        RELEASE,
    };
    // A button released during a turn still counts as held for that turn.
    struct TurnCase
    {
        int x;
        int y;
        Button button;
        // What the GUI is fed at the frame start, and whether the engine sees the left button.
        ImVec2 guiPosition;
        // In the 3D view case this is true at the frame start although the press is not the GUI's.
        // The hidden position keeps it off the widgets, and the button is taken back before the
        // turn ends.
        bool guiLeft;
        bool guiOwnsMouse;
        bool engineLeft;
    };
    // Fed in place of the real position while a press that began in the 3D view lasts. The loop
    // below knows those turns by the negative x.
    const ImVec2 hidden(-1.0f, -1.0f);
    // In the first case the button is released at (50, 50), away from the widget it went down on,
    // so ImGui reports no click. In the last case the GUI sees the true position again only in the
    // turn after the release.
    const struct
    {
        const char* name;
        std::vector<TurnCase> turns;
        bool clicked;
    } cases[] = {
        {"a press over the window stays with the GUI until released",
         {{10, 10, STAYS, ImVec2(10, 10), false, false, false},
          {10, 10, PRESS, ImVec2(10, 10), true, true, false},
          {50, 50, STAYS, ImVec2(50, 50), true, true, false},
          {50, 50, RELEASE, ImVec2(50, 50), true, true, false},
          {50, 50, STAYS, ImVec2(50, 50), false, false, false}},
         false},
        {"a click over the window reaches its button",
         {{10, 10, STAYS, ImVec2(10, 10), false, false, false},
          {10, 10, PRESS, ImVec2(10, 10), true, true, false},
          {10, 10, RELEASE, ImVec2(10, 10), true, true, false},
          {10, 10, STAYS, ImVec2(10, 10), false, false, false}},
         true},
        {"a press in the 3D view never reaches the GUI, dragged over the window or not",
         {{50, 50, STAYS, ImVec2(50, 50), false, false, false},
          {50, 50, PRESS, hidden, true, false, true},
          {10, 10, STAYS, hidden, true, false, true},
          {10, 10, RELEASE, hidden, true, false, true},
          {10, 10, STAYS, ImVec2(10, 10), false, false, false}},
         false},
    };
    for (const auto& c : cases)
    {
        bool clicked = false;
        const auto gui = [&clicked]
        {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(32, 32));
            ImGui::Begin("Panel", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove);
            // Negative sizes stretch the button to the far edges of the panel, so (10, 10) falls
            // on it. Button returns true only in the frame of the click, so the results of the
            // turns are gathered.
            clicked |= ImGui::Button("B", ImVec2(-1, -1));
            ImGui::End();
        };
        // The window exists before the mouse arrives; the mouse starts far from it.
        Turn({MotionEvent(60, 60)}, gui);
        for (size_t t = 0; t < c.turns.size(); ++t)
        {
            const TurnCase& turn = c.turns[t];
            // The motion comes first, so that a press begins at this turn's position and not at
            // the previous one.
            std::vector<SDL_Event> events = {MotionEvent(turn.x, turn.y)};
            if (turn.button != STAYS)
                events.push_back(LeftButtonEvent(turn.button == PRESS));
            const std::string where = std::string(c.name) + ", turn " + std::to_string(t);
            const InputMapper& input = m_application->m_inputMapper;
            Turn(events, gui,
                 [&]
                 {
                     const ImGuiIO& io = ImGui::GetIO();
                     EXPECT_EQ(io.MousePos.x, turn.guiPosition.x) << where;
                     EXPECT_EQ(io.MousePos.y, turn.guiPosition.y) << where;
                     EXPECT_EQ(io.MouseDown[0], turn.guiLeft) << where;
                     EXPECT_EQ(input.m_guiOwnsMouse, turn.guiOwnsMouse) << where;
                     EXPECT_EQ(input.isKeyDown(InputMapper::KEY_MOUSE_LEFT), turn.engineLeft) << where;
                 });
            // Checked after the turn, while the lambda above saw the button still down at the
            // frame start.
            if (turn.guiPosition.x < 0)
            {
                EXPECT_FALSE(ImGui::GetIO().MouseDown[0]) << where << ": the left button is taken back";
            }
        }
        EXPECT_EQ(clicked, c.clicked) << c.name;
        // The state is static, so a button still captured here would carry over into the next
        // case.
        EXPECT_EQ(GuiRenderer::s_mouseState.m_captured, 0u) << c.name;
    }
}

// A wheel step of -1 reaches the GUI as -0.5 over the window and as 0 elsewhere, while the input
// mapper keeps the full -1 in both cases.
TEST_F(GuiRendererTest, TheWheelScrollsTheWindowUnderTheMouseByHalfItsDelta)
{
    const struct
    {
        const char* name;
        int x;
        int y;
        float guiWheel;
        bool scrolls;
    } cases[] = {
        {"over the window", 10, 10, -0.5f, true},
        {"in the 3D view", 50, 50, 0.0f, false},
    };
    for (const auto& c : cases)
    {
        float scroll = 0.0f;
        const auto gui = [&scroll, &c]
        {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(32, 32));
            // The case name serves as the window name, so each case has a window with its own
            // scroll position.
            ImGui::Begin(c.name, nullptr, ImGuiWindowFlags_NoTitleBar);
            // Twenty lines are far taller than the 32-pixel window; without the overflow there
            // would be nothing to scroll.
            for (int line = 0; line < 20; ++line)
                ImGui::Text("%d", line);
            scroll = ImGui::GetScrollY();
            ImGui::End();
        };
        Turn({MotionEvent(c.x, c.y)}, gui);
        // A second turn before the wheel moves lets ImGui work with the window and the content
        // height it learned in the first.
        Turn({}, gui);
        ASSERT_EQ(scroll, 0.0f) << c.name;

        SDL_Event wheel{};
        wheel.type = SDL_MOUSEWHEEL;
        wheel.wheel.windowID = WINDOW;
        wheel.wheel.y = -1;
        // ImGui clears MouseWheel at the end of the frame, so the fed value can only be checked at
        // the frame start.
        Turn({wheel}, gui,
             [&]
             {
                 EXPECT_EQ(ImGui::GetIO().MouseWheel, c.guiWheel) << c.name;
                 EXPECT_EQ(m_application->m_inputMapper.m_wheelY, -1) << c.name << ": the engine sees the wheel";
             });
        // Gives the scroll a further frame to show up in GetScrollY.
        Turn({}, gui);
        EXPECT_EQ(scroll > 0.0f, c.scrolls) << c.name << ": scrolled to " << scroll;
    }
}

TEST_F(GuiRendererTest, TypingIntoAFocusedTextFieldStaysWithTheGui)
{
    using Keys = std::vector<SDL_Keycode>;
    // Letters are counted from KEY_A and digits from KEY_0: 'w' is KEY_A + 22, 'c' is KEY_A + 2.
    const uint w = InputMapper::KEY_A + ('w' - 'a');
    const uint c = InputMapper::KEY_A + ('c' - 'a');
    const uint five = InputMapper::KEY_0 + 5;
    // Keys that type are taken from the engine. Of a shortcut only the letter is taken: with
    // Ctrl+C the engine keeps Ctrl and loses C. Ctrl+W is no shortcut of the field, so the engine
    // keeps both keys. Arrows and Tab go to both sides.
    const struct
    {
        const char* name;
        Keys keys;
        // Null where no text event is sent. SDL reports a key press and the text it makes as
        // separate events, so the typing cases need both.
        const char* text;
        // Engine keys that stay held after the frame start, and those that are taken away.
        std::vector<uint> kept;
        std::vector<uint> removed;
        // Values of ImGuiKey, used directly as indices into KeysDown.
        std::vector<int> guiKeys;
        bool guiCtrl;
        const char* buffer;
    } cases[] = {
        {"a letter", {SDLK_w}, "w", {}, {w}, {}, false, "w"},
        {"a digit and space", {SDLK_5, SDLK_SPACE}, "5 ", {}, {five, InputMapper::KEY_SPACE}, {ImGuiKey_Space}, false,
         "5 "},
        {"Ctrl+C is a shortcut of the GUI", {SDLK_LCTRL, SDLK_c}, nullptr, {InputMapper::KEY_CTRL}, {c},
         {ImGuiKey_C}, true, ""},
        {"Ctrl with no shortcut letter reaches the engine", {SDLK_LCTRL, SDLK_w}, nullptr, {InputMapper::KEY_CTRL, w},
         {}, {}, true, ""},
        {"arrows and Tab are not typing", {SDLK_LEFT, SDLK_TAB}, nullptr, {InputMapper::KEY_LEFT, InputMapper::KEY_TAB},
         {}, {ImGuiKey_LeftArrow, ImGuiKey_Tab}, false, ""},
    };
    for (const auto& k : cases)
    {
        char buffer[16] = {};
        const char* name = k.name;
        const auto gui = [&buffer, name](bool focus)
        {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(64, 64));
            // A window of its own per case, so that no field state carries over.
            ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoTitleBar);
            // Focuses the widget that comes next, so it has to stand right before the InputText.
            if (focus)
                ImGui::SetKeyboardFocusHere();
            ImGui::InputText("##field", buffer, sizeof(buffer));
            ImGui::End();
        };
        Turn({}, [&] { gui(true); });
        // ImGui works out WantCaptureKeyboard at the start of a frame from the state the previous
        // one left, so focus needs more turns to show. The limit of 4 keeps a field that never
        // gets focus from looping forever; the assertion then reports it.
        for (int settle = 0; settle < 4 && !ImGui::GetIO().WantCaptureKeyboard; ++settle)
            Turn({}, [&] { gui(false); });
        ASSERT_TRUE(ImGui::GetIO().WantCaptureKeyboard) << k.name;

        std::vector<SDL_Event> events;
        for (const SDL_Keycode key : k.keys)
            events.push_back(KeyEvent(key, true));
        if (k.text)
            events.push_back(TextEvent(k.text));
        const InputMapper& input = m_application->m_inputMapper;
        Turn(events, [&] { gui(false); },
             [&]
             {
                 const ImGuiIO& io = ImGui::GetIO();
                 for (const uint key : k.kept)
                     EXPECT_TRUE(input.isKeyDown(key)) << k.name << ": key " << key;
                 for (const uint key : k.removed)
                     EXPECT_FALSE(input.isKeyDown(key)) << k.name << ": key " << key;
                 for (const int key : k.guiKeys)
                     EXPECT_TRUE(io.KeysDown[key]) << k.name << ": GUI key " << key;
                 EXPECT_EQ(io.KeyCtrl, k.guiCtrl) << k.name;
             });
        // The text fed at the frame start is written to the buffer when the field is built in that
        // same turn.
        EXPECT_STREQ(buffer, k.buffer) << k.name;

        // All cases share one input mapper, so a key left down here would still be held in the
        // next case.
        std::vector<SDL_Event> releases;
        for (const SDL_Keycode key : k.keys)
            releases.push_back(KeyEvent(key, false));
        Turn(releases, [&] { gui(false); });
        // No window is built in this turn. ImGui drops an active field that is no longer
        // submitted, so the next case starts without keyboard focus.
        Turn({}, [] {});
    }
}

TEST_F(GuiRendererTest, EscapeInAFocusedTextFieldCommitsLikeEnter)
{
    char buffer[16] = {};
    bool committed = false;
    const auto gui = [&](bool focus)
    {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(64, 64));
        ImGui::Begin("Panel", nullptr, ImGuiWindowFlags_NoTitleBar);
        if (focus)
            ImGui::SetKeyboardFocusHere();
        // With this flag InputText returns true on Enter and not on every edit, so `committed'
        // tells a commit from plain typing.
        committed |= ImGui::InputText("##field", buffer, sizeof(buffer), ImGuiInputTextFlags_EnterReturnsTrue);
        ImGui::End();
    };
    Turn({}, [&] { gui(true); });
    for (int settle = 0; settle < 4 && !ImGui::GetIO().WantCaptureKeyboard; ++settle)
        Turn({}, [&] { gui(false); });
    ASSERT_TRUE(ImGui::GetIO().WantCaptureKeyboard);
    // Typed in a turn of its own, to show that the edit is in the buffer and not yet committed
    // when Escape arrives.
    Turn({TextEvent("abc")}, [&] { gui(false); });
    ASSERT_STREQ(buffer, "abc");
    ASSERT_FALSE(committed);

    // The GUI is told of Enter in place of Escape. ImGui answers a real Escape by restoring the
    // text from when the field became active, which here is the empty string.
    Turn({KeyEvent(SDLK_ESCAPE, true)}, [&] { gui(false); },
         []
         {
             EXPECT_TRUE(ImGui::GetIO().KeysDown[ImGuiKey_Enter]);
             EXPECT_FALSE(ImGui::GetIO().KeysDown[ImGuiKey_Escape]);
         });
    EXPECT_TRUE(committed);
    EXPECT_STREQ(buffer, "abc") << "Escape would have thrown the edit away";
    // The commit ends the editing, but WantCaptureKeyboard follows only at the start of a later
    // frame, which this turn provides.
    Turn({KeyEvent(SDLK_ESCAPE, false)}, [&] { gui(false); });
    EXPECT_FALSE(ImGui::GetIO().WantCaptureKeyboard);
}

TEST_F(GuiRendererTest, KeysReachTheGuiOnlyWhileItDoesNotOwnTheMouse)
{
    const auto gui = []
    {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(32, 32));
        ImGui::Begin("Panel", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove);
        ImGui::End();
    };
    // Hovering over the panel is not owning the mouse, so the keys of the next turn still arrive.
    Turn({MotionEvent(10, 10)}, gui);
    Turn({KeyEvent(SDLK_LSHIFT, true), KeyEvent(SDLK_DELETE, true)}, gui,
         []
         {
             EXPECT_TRUE(ImGui::GetIO().KeyShift);
             EXPECT_TRUE(ImGui::GetIO().KeysDown[ImGuiKey_Delete]);
         });
    // Shift and Delete are still held, as no release was sent. They vanish from the GUI only
    // because the press over the panel gives it the mouse.
    Turn({LeftButtonEvent(true)}, gui,
         [this]
         {
             ASSERT_TRUE(m_application->m_inputMapper.m_guiOwnsMouse);
             EXPECT_FALSE(ImGui::GetIO().KeyShift);
             EXPECT_FALSE(ImGui::GetIO().KeysDown[ImGuiKey_Delete]);
         });
    Turn({LeftButtonEvent(false), KeyEvent(SDLK_LSHIFT, false), KeyEvent(SDLK_DELETE, false)}, gui);
}

// Every turn opens the gizmo's frame over the whole GUI display; the gizmo draws from the applied
// viewport's corner at the render size, and its frame goes with the GUI context.
TEST_F(GuiRendererTest, EveryTurnOpensTheGizmoFrameOverTheAppliedViewport)
{
    // The viewport's 48 and 56, the render size of 40 x 50 and the 64 x 64 display all differ, so
    // the checks can tell which one each value came from: corner 8, 4 from the viewport, 40 x 50
    // from the application, 64 x 64 for the ImGui window.
    m_application->m_appliedViewport = {8, 4, 48, 56, 0.0f};
    m_application->m_windowWidth = 40;
    m_application->m_windowHeight = 50;
    for (int turn = 0; turn < 2; ++turn)
    {
        // The GUI function is empty and the checks run at the frame start, so the gizmo's window
        // can only have come from BeginFrame.
        Turn({MotionEvent(60, 60)}, [] {},
             [turn]
             {
                 ImGuiWindow* window = ImGui::FindWindowByName(Gizmo::WINDOW_NAME);
                 ASSERT_NE(window, nullptr) << "turn " << turn;
                 EXPECT_EQ(Gizmo::s_frame.m_drawList, window->DrawList) << "turn " << turn;
                 EXPECT_EQ(window->Size.x, float(SIZE)) << "turn " << turn;
                 EXPECT_EQ(window->Size.y, float(SIZE)) << "turn " << turn;
                 EXPECT_EQ(Gizmo::s_frame.m_x, 8.0f) << "turn " << turn;
                 EXPECT_EQ(Gizmo::s_frame.m_y, 4.0f) << "turn " << turn;
                 EXPECT_EQ(Gizmo::s_frame.m_width, 40.0f) << "turn " << turn;
                 EXPECT_EQ(Gizmo::s_frame.m_height, 50.0f) << "turn " << turn;
             });
    }
    // The draw list belongs to a window of the ImGui context, which is gone after Terminate; a
    // pointer kept in the frame would dangle.
    EXPECT_EQ(GuiRenderer::Terminate(), ERROR_CODE_NONE);
    EXPECT_EQ(Gizmo::s_frame.m_drawList, nullptr);
}

TEST_F(GuiRendererTest, TheFontFallsBackToTheBuiltInOneWhenItsFileIsNoUsableFont)
{
    const fs::path fonts = m_media->root() / "Media/Fonts";
    const fs::path fontPath = fonts / "OpenSans-Semibold.ttf";
    // A size of 16 shows that the file was loaded, 13 that ImGui's built-in font took its place.
    // The warning appears when a named font cannot be used, not when none was asked for. The first
    // case copies a system font, and copy_file throws where that is not installed.
    const struct
    {
        const char* name;
        const char* fontName;
        std::function<void()> prepare;
        float fontSize;
        bool warned;
    } cases[] = {
        {"the font file", "OpenSans-Semibold.ttf",
         [&] { fs::copy_file("/usr/share/fonts/truetype/open-sans/OpenSans-Semibold.ttf", fontPath); }, 16.0f, false},
        {"no file", "OpenSans-Semibold.ttf", [] {}, 13.0f, true},
        {"a folder in its place", "OpenSans-Semibold.ttf", [&] { fs::create_directories(fontPath); }, 13.0f, true},
        {"an empty file", "OpenSans-Semibold.ttf", [&] { TestSupport::WriteText(fontPath, ""); }, 13.0f, true},
        {"a file that is no font", "OpenSans-Semibold.ttf",
         [&] { TestSupport::WriteText(fontPath, std::string(4096, 'x')); }, 13.0f, true},
        {"no font asked for", nullptr, [] {}, 13.0f, false},
    };
    for (const auto& c : cases)
    {
        // The fixture or the previous case has already initialized the renderer, and the font is
        // chosen during Initialize, so each case needs a fresh start.
        ASSERT_EQ(GuiRenderer::Terminate(), ERROR_CODE_NONE);
        // Removes whatever the previous case left at the font's path, be it a file or a folder.
        fs::remove_all(fonts);
        fs::create_directories(fonts);
        c.prepare();
        m_application->m_guiFontName = c.fontName;
        LogCapture log;
        ASSERT_EQ(GuiRenderer::Initialize(), ERROR_CODE_NONE) << c.name;
        // The new context has its own IO, so the layout file has to be switched off again.
        ImGui::GetIO().IniFilename = nullptr;
        const std::string warning = "Warning: unable to load font `" + m_media->root().string() +
                                    "/Media/Fonts/OpenSans-Semibold.ttf'";
        EXPECT_EQ(log.count(warning), c.warned ? 1u : 0u) << c.name;
        const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
        // Exactly one font: a failed load must not leave an extra entry beside the fallback.
        ASSERT_EQ(atlas.Fonts.Size, 1) << c.name;
        EXPECT_EQ(atlas.Fonts[0]->FontSize, c.fontSize) << c.name;
        const GuiRenderer& renderer = *GuiRenderer::GetInstance();
        EXPECT_NE(renderer.m_fontBuffer.getTexture(), 0u) << c.name;
        EXPECT_EQ(renderer.m_fontBuffer.m_width, uint(atlas.TexWidth)) << c.name;
        // The texture's OpenGL name is stored in the pointer-sized id, widened through uintptr_t
        // first because it is narrower than a pointer.
        EXPECT_EQ(atlas.TexID, reinterpret_cast<ImTextureID>(uintptr_t(renderer.m_fontBuffer.getTexture())))
            << c.name;
    }
}

TEST_F(GuiRendererTest, LifecycleOrderIsEnforced)
{
    // Kept because members are read through it after Terminate, when GetInstance returns null.
    // That works only while Terminate leaves the object's storage in place.
    const GuiRenderer* renderer = GuiRenderer::GetInstance();
    ASSERT_NE(renderer, nullptr);
    EXPECT_NE(renderer->m_guiVertexArray, 0u);
    EXPECT_NE(renderer->m_guiVertexBuffer, 0u);
    EXPECT_NE(renderer->m_guiIndexBuffer, 0u);
    EXPECT_NE(renderer->m_renderDrawListsPSO, nullptr);
    EXPECT_EQ(renderer->m_renderDrawListsPSO->getKernel(), &GuiRenderer::GetRenderGuiPipelineState());
    // The renderer keeps its own layout path, which stays set although the fixture has nulled the
    // one in the ImGui IO.
    EXPECT_EQ(std::string(renderer->m_iniFilename), std::string(OS::GetPaths().executableDirectory) + "/imgui.ini");
    {
        LogCapture log;
        EXPECT_EQ(GuiRenderer::Initialize(), ERROR_CODE_ALREADY_INITIALIZED);
        EXPECT_EQ(log.count("The GUI renderer was already initialized"), 1u);
    }
    EXPECT_EQ(GuiRenderer::Terminate(), ERROR_CODE_NONE);
    EXPECT_EQ(GuiRenderer::GetInstance(), nullptr);
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
    EXPECT_EQ(renderer->m_guiVertexArray, 0u);
    EXPECT_EQ(renderer->m_fontBuffer.getTexture(), 0u);
    EXPECT_EQ(renderer->m_renderDrawListsPSO, nullptr);
    EXPECT_EQ(GuiRenderer::Terminate(), ERROR_CODE_NONE) << "a second tear-down is harmless";
    // There is no instance to hold a pipeline state at this point, so the call has to report this
    // and not create one.
    EXPECT_EQ(GuiRenderer::CreateRenderDrawListsPSO(), ERROR_CODE_NOT_INITIALIZED);
    // Leaves a running renderer behind, which shows that the cleared handles do not hinder a new
    // start.
    ASSERT_EQ(GuiRenderer::Initialize(), ERROR_CODE_NONE) << "a terminated renderer starts again";
    ImGui::GetIO().IniFilename = nullptr;
}

TEST_F(GuiRendererTest, TheDrawStateFollowsAWindowResize)
{
    ASSERT_EQ(Rendering::TextureCache::Create(), ERROR_CODE_NONE);
    const struct
    {
        int width;
        int height;
    } cases[] = {{1280, 720}, {96, 48}, {SIZE, SIZE}};
    // The sizes go up, then down, and end at 64 x 64, because the window is shared with the other
    // tests.
    for (const auto& c : cases)
    {
        SDL_SetWindowSize(m_application->m_window, c.width, c.height);
        ASSERT_EQ(m_application->resizeWindow(), ERROR_CODE_NONE) << c.width << "x" << c.height;
        // Fetched anew for each size, since making a pipeline state can replace the object behind
        // the pointer.
        const Rendering::GraphicsPipelineState& state = *GuiRenderer::GetInstance()->m_renderDrawListsPSO;
        const std::array<uint, 4> viewport = {state.m_viewport[0], state.m_viewport[1], state.m_viewport[2],
                                              state.m_viewport[3]};
        EXPECT_EQ(viewport, (std::array<uint, 4>{0, 0, uint(c.width), uint(c.height)})) << c.width << "x" << c.height;
        EXPECT_EQ(ImGui::GetIO().DisplaySize.x, float(c.width));
        EXPECT_EQ(ImGui::GetIO().DisplaySize.y, float(c.height));
        // Blending and the lack of culling have to survive every resize; the GUI depends on both
        // as much as on the viewport.
        EXPECT_EQ(state.m_blendMode, uint(Rendering::BLEND_MODE_ENABLED));
        EXPECT_EQ(state.m_cullMode, uint(Rendering::CULL_MODE_NONE));
    }
    Rendering::TextureCache::Destroy();
}

// When no pipeline state can be had (the pool of states is exhausted and cannot grow), the GUI
// keeps the state it had, at its old size, so that drawing never meets a missing state; a later
// attempt replaces it.
TEST_F(GuiRendererTest, AStateThatCannotBeMadeLeavesTheOldOneInPlace)
{
    using Rendering::GraphicsPipelineState;
    GuiRenderer& renderer = *GuiRenderer::GetInstance();
    GraphicsPipelineState* const kept = renderer.m_renderDrawListsPSO;
    ASSERT_NE(kept, nullptr);
    // The window is the test context's, shared by every test.
    struct WindowSizeRestorer
    {
        SDL_Window* window;
        // A destructor also runs when an assertion leaves the test early, so the next test gets
        // its 64 x 64 window in any case.
        ~WindowSizeRestorer() { SDL_SetWindowSize(window, SIZE, SIZE); }
    } const restorer{m_application->m_window};
    // Resized before the failing attempt, so that the viewport tells the states apart: 64 x 64 for
    // the old one, 96 x 48 for a new one.
    SDL_SetWindowSize(m_application->m_window, 96, 48);

    std::vector<GraphicsPipelineState*> taken;
    ErrorCode code = ERROR_CODE_NONE;
    {
        const TestSupport::ScopedAllocator refuseEverything(0);
        const Rendering::GraphicsPipelineStateDescriptor descriptor(&GuiRenderer::GetRenderGuiPipelineState());
        // Takes states until Create returns null, which uses up the free ones. They are collected
        // so that they can be given back.
        while (GraphicsPipelineState* state = GraphicsPipelineState::Create(descriptor))
            taken.push_back(state);
        LogCapture log;
        // The result is stored and checked later, because a fatal assertion here would return
        // before the taken states are released.
        code = GuiRenderer::CreateRenderDrawListsPSO();
        EXPECT_EQ(log.count("Unable to create the GUI pipeline state"), 1u);
    }
    // Makes room again for the second attempt below. The loop goes by reference because Release is
    // handed the pointer variable itself.
    for (GraphicsPipelineState*& state : taken)
        GraphicsPipelineState::Release(state);
    EXPECT_EQ(code, ERROR_CODE_OUT_OF_MEMORY);
    ASSERT_EQ(renderer.m_renderDrawListsPSO, kept);
    EXPECT_EQ(kept->m_viewport[2], uint(SIZE));
    EXPECT_EQ(kept->m_viewport[3], uint(SIZE));

    ASSERT_EQ(GuiRenderer::CreateRenderDrawListsPSO(), ERROR_CODE_NONE);
    EXPECT_NE(renderer.m_renderDrawListsPSO, kept);
    EXPECT_EQ(renderer.m_renderDrawListsPSO->m_viewport[2], 96u);
    EXPECT_EQ(renderer.m_renderDrawListsPSO->m_viewport[3], 48u);
}
