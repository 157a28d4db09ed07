#pragma once

#include "Types.h"

// The player's own timeline until the runtime object drives playback: the fields the player
// reads and writes on the runtime object, advanced at 24 frames per second of clock time.
struct PlaybackTimeline
{
    static constexpr double FRAMES_PER_SECOND = 24.0;

    double m_position = 0.0;
    uint m_paused = 0;
    int m_startFrame = 1;
    int m_endFrame = 250;
    uint m_presentFlags = 0;
    float m_elapsedTime = 0.0f;
    uint m_wrapCount = 0;

    // Moves on unless paused; passing the end frame wraps to the start frame.
    void advance(double deltaTime)
    {
        m_elapsedTime = float(deltaTime);
        if (m_paused)
            return;
        m_position += deltaTime * FRAMES_PER_SECOND;
        if (m_position > double(m_endFrame))
        {
            m_position = double(m_startFrame);
            ++m_wrapCount;
        }
    }
};
