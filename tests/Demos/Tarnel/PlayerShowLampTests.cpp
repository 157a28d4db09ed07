// The player with its own show at the lighthouse lamp, headless: one shot seen paused at a frame
// where the glow and the grey grade are on its camera, and at a later frame of the same layer
// where they are out of range. The window is read back before each swap.
#include "../../../tools/DataGenerator/Show.h"
#include "PausedShowPlayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using ShowTesting::HEIGHT;
using ShowTesting::Shot;
using ShowTesting::WIDTH;

namespace
{
    // Turns at each frame before the window is read: enough for the temporal history to settle.
    constexpr unsigned TURNS_PER_FRAME = 8;
}

TEST(PlayerShowLamp, TheLampGlowsAndIsGradedGreyOnlyWhileItsEffectsAreInRange)
{
    ShowTesting::PausedShowPlayer player({DataGenerator::LAMP_FRAME_WITH_EFFECTS, DataGenerator::LAMP_FRAME_PLAIN},
                                         TURNS_PER_FRAME);
    PLAY_PAUSED_SHOW(player);
    const Shot& glow = player.m_shots[0];
    const Shot& plain = player.m_shots[1];

    // The plain shot: an orange lamp in the middle of a black room.
    const int cx = WIDTH / 2;
    const int cy = HEIGHT / 2;
    ASSERT_GT(plain.luminance(cx, cy), 0.3f) << "the lamp is in the middle of the shot";
    EXPECT_GT(plain.chroma(cx, cy), 60) << "the plain lamp is orange";
    EXPECT_LT(plain.luminance(4, 4), 0.02f) << "the room is dark";
    EXPECT_LT(plain.luminance(WIDTH - 5, HEIGHT - 5), 0.02f) << "the room is dark";

    // The lamp's right edge along the middle row, where the plain shot falls to dark.
    int edge = cx;
    while (edge < WIDTH - 1 && plain.luminance(edge, cy) > 0.05f)
        ++edge;
    ASSERT_LT(edge, WIDTH - 24) << "the lamp ends inside the shot";
    RecordProperty("lamp edge", std::to_string(edge));

    // Just past the edge the glow lights what the plain shot leaves dark, less with distance.
    struct Gap
    {
        int pixels;
        float minimumGain;
    };
    const Gap gaps[] = {{3, 0.03f}, {8, 0.01f}};
    float previousGain = 1.0f;
    for (const Gap& gap : gaps)
    {
        float gain = 0.0f;
        for (int dy = -2; dy <= 2; ++dy)
            gain += glow.luminance(edge + gap.pixels, cy + dy) - plain.luminance(edge + gap.pixels, cy + dy);
        gain /= 5.0f;
        RecordProperty("glow " + std::to_string(gap.pixels) + " px past the edge", std::to_string(gain));
        EXPECT_GT(gain, gap.minimumGain) << gap.pixels << " px past the lamp's edge";
        EXPECT_LT(gain, previousGain) << "the glow falls off with distance, at " << gap.pixels << " px";
        previousGain = gain;
    }

    // Graded grey: the lamp and its glow keep no colour while the plain shot shows it.
    const int samples[][2] = {{cx, cy}, {cx - 10, cy + 5}, {(cx + edge) / 2, cy}, {edge + 3, cy}};
    for (const auto& sample : samples)
    {
        const int x = sample[0];
        const int y = sample[1];
        EXPECT_LE(glow.chroma(x, y), 4) << "graded pixel at " << x << ", " << y;
        EXPECT_GT(glow.luminance(x, y), 0.05f) << "graded pixel at " << x << ", " << y << " is lit";
    }
    EXPECT_GT(plain.chroma((cx + edge) / 2, cy), 40) << "the plain lamp keeps its colour";
}
