// The player with its own show at the buoy light in the fog, headless: the shot seen paused early
// in the layer, while the ramp still holds the dissolve near 0 and the light is whole, and late in
// it, when the dissolve has cut the light out and the fog shows where it was. The window is read
// back before each swap.
#include "../../../tools/DataGenerator/Show.h"
#include "PausedShowPlayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

    struct Colour
    {
        float r = 0.0f;
        float g = 0.0f;
        float b = 0.0f;
    };

    struct Image : Shot
    {
        // The mean colour of the square of the given half size around the pixel, in [0, 255].
        Colour mean(int x, int y, int half) const
        {
            Colour sum;
            int count = 0;
            for (int dy = -half; dy <= half; ++dy)
                for (int dx = -half; dx <= half; ++dx)
                {
                    const unsigned char* p = at(x + dx, y + dy);
                    sum.r += p[0];
                    sum.g += p[1];
                    sum.b += p[2];
                    ++count;
                }
            return {sum.r / float(count), sum.g / float(count), sum.b / float(count)};
        }
    };

    // The largest channel difference between a pixel and a colour.
    float Distance(const unsigned char* p, const Colour& c)
    {
        return std::max({std::abs(p[0] - c.r), std::abs(p[1] - c.g), std::abs(p[2] - c.b)});
    }

    float Distance(const Colour& a, const Colour& c)
    {
        return std::max({std::abs(a.r - c.r), std::abs(a.g - c.g), std::abs(a.b - c.b)});
    }

    std::string Describe(const Colour& c)
    {
        return "(" + std::to_string(int(c.r)) + ", " + std::to_string(int(c.g)) + ", " + std::to_string(int(c.b)) + ")";
    }
} // namespace

TEST(PlayerShowFog, TheBuoyLightShinesEarlyAndIsDissolvedIntoTheFogLate)
{
    ShowTesting::PausedShowPlayer player({DataGenerator::FOG_FRAME_LIT, DataGenerator::FOG_FRAME_DISSOLVED},
                                         TURNS_PER_FRAME);
    PLAY_PAUSED_SHOW(player);
    const Image lit{player.m_shots[0]};
    const Image dissolved{player.m_shots[1]};
    const int cx = WIDTH / 2;
    const int cy = HEIGHT / 2;

    // The fog, from the four corners of the early shot: grey-blue, the same all round.
    const Colour corners[] = {lit.mean(6, 6, 4), lit.mean(WIDTH - 7, 6, 4), lit.mean(6, HEIGHT - 7, 4),
                              lit.mean(WIDTH - 7, HEIGHT - 7, 4)};
    const Colour fog = corners[0];
    for (const Colour& corner : corners)
        EXPECT_LE(Distance(corner, fog), 6.0f)
            << "the fog is even: " << Describe(corner) << " against " << Describe(fog);
    EXPECT_GT(fog.b, fog.r + 20.0f) << "the fog is blue-grey: " << Describe(fog);
    EXPECT_GT(fog.b, 40.0f) << "the fog is not black: " << Describe(fog);

    // Early: an amber light in the middle, far from the fog.
    const Colour light = lit.mean(cx, cy, 4);
    RecordProperty("light", Describe(light));
    RecordProperty("fog", Describe(fog));
    EXPECT_GT(light.r, light.b + 80.0f) << "the light is amber: " << Describe(light);
    EXPECT_GT(light.r, fog.r + 80.0f) << "the light outshines the fog: " << Describe(light);

    // The light's pixels: all that the early shot shows far from the fog. The sphere fills a
    // good part of the shot, round the middle.
    std::vector<std::pair<int, int>> lightPixels;
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x)
            if (Distance(lit.at(x, y), fog) > 40.0f)
                lightPixels.push_back({x, y});
    RecordProperty("light pixels", std::to_string(lightPixels.size()));
    ASSERT_GT(lightPixels.size(), size_t(WIDTH * HEIGHT / 20)) << "the light is seen early in the layer";
    EXPECT_LT(lightPixels.size(), size_t(WIDTH * HEIGHT / 2)) << "the fog surrounds the light";

    // Late: the fog in every one of those pixels, and the shot's corners unchanged.
    size_t stillLit = 0;
    float worst = 0.0f;
    for (const auto& [x, y] : lightPixels)
    {
        const float distance = Distance(dissolved.at(x, y), fog);
        worst = std::max(worst, distance);
        if (distance > 12.0f)
            ++stillLit;
    }
    RecordProperty("worst late light pixel", std::to_string(worst));
    EXPECT_EQ(stillLit, 0u) << "pixels of the light not yet fog late in the layer; the worst is " << worst
                            << " from the fog";
    const Colour middle = dissolved.mean(cx, cy, 4);
    EXPECT_LE(Distance(middle, fog), 6.0f) << "the middle shows the fog: " << Describe(middle);
    for (const Colour& corner :
         {dissolved.mean(6, 6, 4), dissolved.mean(WIDTH - 7, HEIGHT - 7, 4), dissolved.mean(WIDTH - 7, 6, 4)})
        EXPECT_LE(Distance(corner, fog), 6.0f) << "the fog stays as it was: " << Describe(corner);
}
