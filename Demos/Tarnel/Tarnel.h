#pragma once

#include "Application.h"
#include "RuntimeStandIn.h"

// The player: loads the show, warms it up over the first turns with the music muted, plays it
// from the project's start frame and quits once the timeline passes the quit frame.
class TarnelApplication : public Application
{
public:
    static constexpr uint WARM_UP_TURN_COUNT = 38;
    static constexpr int QUIT_FRAME = 6527;
    static constexpr int MUSIC_VOLUME_UNCHANGED = -1;

    TarnelApplication();

    ErrorCode initializeScene() override;
    ErrorCode terminateScene() override;
    ErrorCode update() override;
    ErrorCode render() override;

    // Sets the position the warm-up visits on this turn; returns the music volume to apply.
    static int ApplyWarmUp(uint turn, PlaybackTimeline& timeline);
    // True once playback has begun and either reached the quit frame or wrapped past the
    // project's end (a project shorter than the quit frame would otherwise loop forever).
    static bool ShouldQuit(uint turn, const PlaybackTimeline& timeline, int quitFrame, uint wrapsAtPlaybackStart);

    RuntimeStandIn m_api;
    int m_quitFrame = QUIT_FRAME;

private:
    ErrorCode renderFrame();

    uint m_wrapsAtPlaybackStart = 0;
};

REFLECT_TYPE(TarnelApplication, "TarnelApplication");
