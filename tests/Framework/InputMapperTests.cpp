/*
 * Feeds hand-built SDL events to an InputMapper and checks the held keys, mouse state and GUI text
 * that come out. The builders at the top stamp their events with one window id, which is also the
 * id handed to processEvent, so a foreign event is one made with another number. State gathers in
 * the mapper during a turn and endTurn closes that turn, so the order of events and endTurn calls
 * decides the expected values. Keys and mouse buttons share one 64-bit mask.
 */
#include "InputMapper.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <vector>

namespace
{
    constexpr uint WINDOW = 7;

    SDL_Event KeyEvent(SDL_Keycode key, bool pressed, uint window = WINDOW)
    {
        SDL_Event event{};
        event.type = pressed ? SDL_KEYDOWN : SDL_KEYUP;
        event.key.windowID = window;
        event.key.state = pressed ? SDL_PRESSED : SDL_RELEASED;
        event.key.keysym.sym = key;
        return event;
    }

    SDL_Event ButtonEvent(uint8 button, bool pressed)
    {
        SDL_Event event{};
        event.type = pressed ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        event.button.windowID = WINDOW;
        event.button.state = pressed ? SDL_PRESSED : SDL_RELEASED;
        event.button.button = button;
        return event;
    }

    SDL_Event MotionEvent(int x, int y, int dx, int dy)
    {
        SDL_Event event{};
        event.type = SDL_MOUSEMOTION;
        event.motion.windowID = WINDOW;
        event.motion.x = x;
        event.motion.y = y;
        event.motion.xrel = dx;
        event.motion.yrel = dy;
        return event;
    }
}

TEST(InputMapper, KeyIndices)
{
    // Letters take 0 to 25 and digits 26 to 35, with the keypad digits sharing the slots of the
    // main row. Left and right modifiers also share one index. Keys without a slot, here F6,
    // keypad plus and Caps Lock, yield 62.
    const struct
    {
        SDL_Keycode key;
        uint index;
    } cases[] = {
        {SDLK_a, 0},           {SDLK_z, 25},         {SDLK_0, 26},          {SDLK_7, 33},
        {SDLK_KP_7, 33},       {SDLK_KP_0, 26},      {SDLK_KP_9, 35},       {SDLK_F1, 36},
        {SDLK_F5, 40},         {SDLK_F6, 62},        {SDLK_LEFT, 41},       {SDLK_UP, 42},
        {SDLK_RIGHT, 43},      {SDLK_DOWN, 44},      {SDLK_RETURN, 45},     {SDLK_KP_ENTER, 45},
        {SDLK_ESCAPE, 46},     {SDLK_PAGEUP, 47},    {SDLK_PAGEDOWN, 48},   {SDLK_HOME, 49},
        {SDLK_END, 50},        {SDLK_INSERT, 51},    {SDLK_BACKSPACE, 52},  {SDLK_DELETE, 53},
        {SDLK_TAB, 54},        {SDLK_SPACE, 55},     {SDLK_LCTRL, 56},      {SDLK_RCTRL, 56},
        {SDLK_LSHIFT, 57},     {SDLK_RSHIFT, 57},    {SDLK_LALT, 58},       {SDLK_RALT, 58},
        {SDLK_KP_PLUS, 62},    {SDLK_CAPSLOCK, 62},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InputMapper::GetKeyIndex(c.key), c.index) << SDL_GetKeyName(c.key);
}

TEST(InputMapper, KeysAreHeldUntilTheTurnAfterTheirRelease)
{
    InputMapper input;
    input.processEvent(WINDOW, KeyEvent(SDLK_a, true));
    // Press and release fall within one turn, yet the key must still read as down until endTurn,
    // or a quick tap would be lost. Ctrl gets no release and so outlives the turn.
    input.processEvent(WINDOW, KeyEvent(SDLK_a, false));
    input.processEvent(WINDOW, KeyEvent(SDLK_RCTRL, true));
    EXPECT_TRUE(input.isKeyDown(InputMapper::KEY_A));
    EXPECT_TRUE(input.isKeyDown(InputMapper::KEY_CTRL));
    input.endTurn();
    EXPECT_FALSE(input.isKeyDown(InputMapper::KEY_A));
    EXPECT_TRUE(input.isKeyDown(InputMapper::KEY_CTRL));
    // Ctrl is still held here; the flag alone makes the query answer false.
    input.m_guiOwnsMouse = true;
    EXPECT_FALSE(input.isKeyDown(InputMapper::KEY_CTRL));
}

TEST(InputMapper, EventsOfOtherWindowsAreIgnoredButTheWheel)
{
    InputMapper input;
    input.processEvent(WINDOW, KeyEvent(SDLK_b, true, WINDOW + 1));
    EXPECT_EQ(input.m_heldKeys, 0u);
    // The window matches this time, but F6 has index 62, which stands for no key, so no bit may be
    // set.
    input.processEvent(WINDOW, KeyEvent(SDLK_F6, true));
    EXPECT_EQ(input.m_heldKeys, 0u);

    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.windowID = WINDOW + 1;
    wheel.wheel.x = 1;
    wheel.wheel.y = -2;
    input.processEvent(WINDOW, wheel);
    EXPECT_EQ(input.m_wheelX, 1);
    EXPECT_EQ(input.m_wheelY, -2);
}

TEST(InputMapper, MouseButtonsAndMotion)
{
    InputMapper input;
    input.processEvent(WINDOW, ButtonEvent(SDL_BUTTON_LEFT, true));
    input.processEvent(WINDOW, ButtonEvent(SDL_BUTTON_MIDDLE, true));
    input.processEvent(WINDOW, ButtonEvent(SDL_BUTTON_RIGHT, true));
    input.processEvent(WINDOW, ButtonEvent(SDL_BUTTON_X1, true));
    // Three buttons set bits 59 to 61, just above the last key index, 58. The fourth press, X1,
    // adds nothing.
    EXPECT_EQ(input.m_heldKeys, (uint64(1) << 59) | (uint64(1) << 60) | (uint64(1) << 61));

    input.processEvent(WINDOW, MotionEvent(10, 20, 1, 2));
    input.processEvent(WINDOW, MotionEvent(15, 25, 5, 5));
    // The second motion replaces the first: 5 and 5, not the sums 6 and 7.
    EXPECT_EQ(input.m_mouseRelativeX, 5);
    EXPECT_EQ(input.m_mouseRelativeY, 5);
    input.endTurn();
    EXPECT_EQ(input.m_mouseRelativeX, 0);
    EXPECT_EQ(input.m_mouseRelativeY, 0);
    // endTurn clears the movement but keeps the position, which stays valid while the mouse rests.
    EXPECT_EQ(input.m_mouseX, 15);
    EXPECT_EQ(input.m_mouseY, 25);
    EXPECT_EQ(input.m_notReleasedKeys, ~uint64(0));
}

// Text goes to the GUI byte by byte, bytes above ASCII as the replacement character, and only
// while the GUI has the keyboard; the window does not matter.
TEST(InputMapper, TextReachesTheGuiOnlyWhileItHasTheKeyboard)
{
    ImGuiContext* context = ImGui::CreateContext();
    const struct
    {
        const char* name;
        bool guiWantsKeyboard;
        const char* text;
        std::vector<ImWchar> queued;
    } cases[] = {
        {"ASCII", true, "ab", {'a', 'b'}},
        {"a two-byte letter", true, "\xC3\xA9", {0xFFFD, 0xFFFD}},
        {"mixed", true, "x\xC3\xA9y", {'x', 0xFFFD, 0xFFFD, 'y'}},
        {"GUI without the keyboard", false, "ab", {}},
    };
    for (const auto& c : cases)
    {
        ImGuiIO& io = ImGui::GetIO();
        // The cases share one ImGui context, so characters queued by the previous case must go
        // first.
        io.InputQueueCharacters.clear();
        io.WantCaptureKeyboard = c.guiWantsKeyboard;
        SDL_Event event{};
        event.type = SDL_TEXTINPUT;
        event.text.windowID = WINDOW + 1;
        // strncpy fills the rest of the count with zeros, so these short texts end properly.
        std::strncpy(event.text.text, c.text, sizeof(event.text.text) - 1);
        InputMapper mapper;
        mapper.processEvent(WINDOW, event);
        EXPECT_EQ(std::vector<ImWchar>(io.InputQueueCharacters.begin(), io.InputQueueCharacters.end()), c.queued)
            << c.name;
    }
    ImGui::DestroyContext(context);
}
