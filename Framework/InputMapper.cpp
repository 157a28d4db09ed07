/*
 * Translates SDL events into key bits, mouse state and GUI text that can be polled once per turn.
 * Presses go straight into the held mask, while releases collect in a second mask that endTurn
 * applies, so a key tapped within one turn still reads as held until that turn ends. endTurn
 * therefore has to run after the turn's input has been read.
 */
#include "InputMapper.h"

#include <SDL2/SDL.h>
#include <imgui.h>

uint InputMapper::GetKeyIndex(int keyCode)
{
    // The range mappings need the KEY_ constants of each run to be consecutive and in SDL's order.
    if (keyCode >= SDLK_a && keyCode <= SDLK_z)
        return KEY_A + uint(keyCode - SDLK_a);
    if (keyCode >= SDLK_0 && keyCode <= SDLK_9)
        return KEY_0 + uint(keyCode - SDLK_0);
    // SDL places keypad 0 after keypad 9, so it is matched separately below. Keypad 3 gives KEY_0
    // + 1 + 2, the same index as the 3 of the main row.
    if (keyCode >= SDLK_KP_1 && keyCode <= SDLK_KP_9)
        return KEY_0 + 1 + uint(keyCode - SDLK_KP_1);
    if (keyCode >= SDLK_F1 && keyCode <= SDLK_F5)
        return KEY_F1 + uint(keyCode - SDLK_F1);
    switch (keyCode)
    {
    case SDLK_KP_0: return KEY_0;
    case SDLK_LEFT: return KEY_LEFT;
    case SDLK_UP: return KEY_UP;
    case SDLK_RIGHT: return KEY_RIGHT;
    case SDLK_DOWN: return KEY_DOWN;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return KEY_RETURN;
    case SDLK_ESCAPE: return KEY_ESCAPE;
    case SDLK_PAGEUP: return KEY_PAGEUP;
    case SDLK_PAGEDOWN: return KEY_PAGEDOWN;
    case SDLK_HOME: return KEY_HOME;
    case SDLK_END: return KEY_END;
    case SDLK_INSERT: return KEY_INSERT;
    case SDLK_BACKSPACE: return KEY_BACKSPACE;
    case SDLK_DELETE: return KEY_DELETE;
    case SDLK_TAB: return KEY_TAB;
    case SDLK_SPACE: return KEY_SPACE;
    case SDLK_LCTRL:
    case SDLK_RCTRL: return KEY_CTRL;
    case SDLK_LSHIFT:
    case SDLK_RSHIFT: return KEY_SHIFT;
    case SDLK_LALT:
    case SDLK_RALT: return KEY_ALT;
    default: return KEY_NONE;
    }
}

void InputMapper::applyKey(uint key, bool pressed)
{
    // Unmapped keys stop here and touch neither mask. Other indices must stay below 64, the width
    // of the masks.
    if (key == KEY_NONE)
        return;
    if (pressed)
        m_heldKeys |= uint64(1) << key;
    else
        m_notReleasedKeys &= ~(uint64(1) << key);
}

void InputMapper::processEvent(uint windowId, const SDL_Event& event)
{
    switch (event.type)
    {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        if (event.key.windowID == windowId)
            applyKey(GetKeyIndex(event.key.keysym.sym), event.key.state == SDL_PRESSED);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (event.button.windowID != windowId)
            break;
        switch (event.button.button)
        {
        case SDL_BUTTON_LEFT: applyKey(KEY_MOUSE_LEFT, event.button.state == SDL_PRESSED); break;
        case SDL_BUTTON_MIDDLE: applyKey(KEY_MOUSE_MIDDLE, event.button.state == SDL_PRESSED); break;
        case SDL_BUTTON_RIGHT: applyKey(KEY_MOUSE_RIGHT, event.button.state == SDL_PRESSED); break;
        default: break;
        }
        break;
    case SDL_MOUSEMOTION:
        if (event.motion.windowID != windowId)
            break;
        m_mouseRelativeX = event.motion.xrel;
        m_mouseRelativeY = event.motion.yrel;
        m_mouseX = event.motion.x;
        m_mouseY = event.motion.y;
        break;
    case SDL_MOUSEWHEEL:
        m_wheelX = event.wheel.x;
        m_wheelY = event.wheel.y;
        break;
    // The cast to uint8 matters where char is signed: a byte such as 0xC3 would be negative and
    // pass the ASCII test.
    case SDL_TEXTINPUT:
        // Text reaches the GUI byte by byte while it has the keyboard; bytes above ASCII
        // become the replacement character.
        if (ImGui::GetCurrentContext() && ImGui::GetIO().WantCaptureKeyboard)
            for (const char* c = event.text.text; *c; ++c)
                ImGui::GetIO().AddInputCharacter(uint8(*c) < 0x80 ? uint(uint8(*c)) : 0xFFFDu);
        break;
    default: break;
    }
}

void InputMapper::endTurn()
{
    // With held bits 0110 and bit 1 released, the mask ends in 1101 and 0100 remains.
    m_heldKeys &= m_notReleasedKeys;
    m_notReleasedKeys = ~uint64(0);
    // Movement is relative to one turn, and without a new event nothing else would clear it; the
    // absolute position stays.
    m_mouseRelativeX = m_mouseRelativeY = 0;
    m_wheelX = m_wheelY = 0;
}
