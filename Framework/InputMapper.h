#pragma once

#include "TypeRecord.h"
#include "Types.h"

union SDL_Event;

// Turns the window's keyboard, mouse and text events into one bit per engine key, the mouse
// position and motion, and the wheel.
struct InputMapper
{
    enum : uint
    {
        KEY_A = 0,
        KEY_0 = 26,
        KEY_F1 = 36,
        KEY_LEFT = 41,
        KEY_UP = 42,
        KEY_RIGHT = 43,
        KEY_DOWN = 44,
        KEY_RETURN = 45,
        KEY_ESCAPE = 46,
        KEY_PAGEUP = 47,
        KEY_PAGEDOWN = 48,
        KEY_HOME = 49,
        KEY_END = 50,
        KEY_INSERT = 51,
        KEY_BACKSPACE = 52,
        KEY_DELETE = 53,
        KEY_TAB = 54,
        KEY_SPACE = 55,
        KEY_CTRL = 56,
        KEY_SHIFT = 57,
        KEY_ALT = 58,
        KEY_MOUSE_LEFT = 59,
        KEY_MOUSE_MIDDLE = 60,
        KEY_MOUSE_RIGHT = 61,
        KEY_NONE = 62,
    };

    uint64 m_heldKeys = 0;
    uint64 m_notReleasedKeys = ~uint64(0); // bit k is 0 when key k was released this turn
    bool m_guiOwnsMouse = false;
    int m_mouseRelativeX = 0;
    int m_mouseRelativeY = 0;
    int m_mouseX = 0;
    int m_mouseY = 0;
    int m_wheelX = 0;
    int m_wheelY = 0;

    static uint GetKeyIndex(int keyCode);

    void processEvent(uint windowId, const SDL_Event& event);
    bool isKeyDown(uint key) const { return !m_guiOwnsMouse && (m_heldKeys >> key) & 1; }
    // After the swap of a rendered turn: released keys leave the held mask now, after the turn
    // has seen them as down.
    void endTurn();

private:
    void applyKey(uint key, bool pressed);
};

REFLECT_TYPE(InputMapper, "InputMapper");
