/*
 * Fixes the numbers behind the show's start, end and camera jitter by calling the static functions
 * directly, with no window and no running application. The warm-up test feeds one API object
 * through consecutive turns, since each turn changes its frame and, at the end, its playback
 * state.
 */
#include "Tarnel.h"
#include "Rendering/Present.h"

#include <gtest/gtest.h>

TEST(Tarnel, WarmUpVisitsTheShowThenStartsPlayback)
{
    // One frame per turn. The project's start, 100, comes first and again at turns 37 and 38, so
    // playback begins there after the visits.
    const double expected[] = {100,  1751, 2600, 3157, 3307, 3347, 3497, 3561, 3711, 3716, 3894, 4044, 4141,
                               4291, 4288, 4380, 4530, 4630, 4780, 4872, 5022, 5117, 5267, 5492, 5565, 5715,
                               5803, 5953, 6314, 6480, 656,  1528, 2177, 2207, 5813, 5968, 6480, 100,  100};
    Runtime::API api;
    api.m_project.m_start = 100;
    api.m_project.m_end = 7000;
    api.m_playbackState = Runtime::PLAYBACK_STATE_PAUSED;
    for (uint turn = 0; turn < 39; ++turn)
    {
        const int volume = TarnelApplication::ApplyWarmUp(turn, api);
        EXPECT_EQ(api.m_frame, expected[turn]) << "turn " << turn;
        const int expectedVolume = turn == 0 ? 0 : turn == 38 ? 128 : TarnelApplication::MUSIC_VOLUME_UNCHANGED;
        EXPECT_EQ(volume, expectedVolume) << "turn " << turn;
        EXPECT_EQ(api.m_playbackState, turn < 38 ? Runtime::PLAYBACK_STATE_PAUSED : Runtime::PLAYBACK_STATE_PLAYING)
            << "turn " << turn;
    }

    // Once the warm-up is over, a position in mid-show must stay untouched, fraction included.
    api.m_frame = 4321.5;
    EXPECT_EQ(TarnelApplication::ApplyWarmUp(39, api), TarnelApplication::MUSIC_VOLUME_UNCHANGED);
    EXPECT_EQ(api.m_frame, 4321.5);
}

TEST(Tarnel, QuitRule)
{
    // Frame 10 lies far below the quit frame, so in the last case the wrapped flag alone ends the
    // show.
    const struct
    {
        const char* name;
        uint turn;
        double position;
        bool wrapped;
        bool quits;
    } cases[] = {
        {"just below the quit frame", 100, 6526.9, false, false},
        {"at the quit frame", 100, 6527.0, false, true},
        {"past the quit frame", 100, 7000.0, false, true},
        {"warm-up visit of 6480", 29, 6480.0, false, false},
        {"timeline wrapped past the project's end", 500, 10.0, true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TarnelApplication::ShouldQuit(c.turn, c.position, TarnelApplication::QUIT_FRAME, c.wrapped), c.quits)
            << c.name;
}

TEST(Tarnel, JitterWalksSixteenHaltonPoints)
{
    // Each axis is (2h - 1) / size for the Halton value h: 0.75 gives 0.5 and 1/9 gives -7/9 at
    // size 1.
    const struct
    {
        uint frame;
        uint width, height;
        float x, y;
    } cases[] = {
        {0, 1920, 1080, 0.0f, -1.0f / 3.0f / 1080.0f},          // index 1: (0.5, 1/3)
        {1, 1920, 1080, -0.5f / 1920.0f, 1.0f / 3.0f / 1080.0f}, // index 2: (0.25, 2/3)
        {16, 1920, 1080, 0.0f, -1.0f / 3.0f / 1080.0f},         // the index cycles: turn 16 uses 1 again
        {2, 1, 0, 0.5f, -7.0f / 9.0f},                           // index 3: (0.75, 1/9), sizes below 2 count as 1
    };
    for (const auto& c : cases)
    {
        const glm::vec2 jitter = Rendering::RenderInterface::ComputeJitter(c.frame, c.width, c.height);
        EXPECT_FLOAT_EQ(jitter.x, c.x) << "frame " << c.frame;
        EXPECT_FLOAT_EQ(jitter.y, c.y) << "frame " << c.frame;
    }
}
