#pragma once

#include "Application.h"
#include "Runtime/Runtime.h"

// The player: loads the show, warms it up over the first turns with the music muted, plays it
// from the project's start frame and quits once the timeline passes the quit frame.
class TarnelApplication : public Application
{
public:
    static constexpr uint WARM_UP_TURN_COUNT = 38;
    // The warm-up turns are drawn at the window's size divided by this much.
    static constexpr uint WARM_UP_SIZE_DIVISOR = 8;
    static constexpr int QUIT_FRAME = 6527;
    static constexpr int MUSIC_VOLUME_UNCHANGED = -1;
    static constexpr const char* SHOW_FILE = "HarbourLight.sarnu";

    TarnelApplication();

    ErrorCode initializeScene() override;
    ErrorCode terminateScene() override;
    ErrorCode update() override;
    ErrorCode render() override;

    // Sets the frame the warm-up visits on this turn, and starts playback on the turn after it;
    // returns the music volume to apply.
    static int ApplyWarmUp(uint turn, Runtime::APIBase& api);
    // True once playback has begun and either reached the quit frame or wrapped past the
    // project's end (a project shorter than the quit frame would otherwise loop forever).
    static bool ShouldQuit(uint turn, double frame, int quitFrame, bool wrapped);

    Runtime::API m_api;
    int m_quitFrame = QUIT_FRAME;

private:
    ErrorCode renderFrame();

    bool m_wrapped = false;
};

REFLECT_TYPE(TarnelApplication, "TarnelApplication");
