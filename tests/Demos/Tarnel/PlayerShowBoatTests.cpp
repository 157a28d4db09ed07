// The player with its own show at the boat at last light, headless: one shot seen paused at a
// frame where the depth of field, the background and the empty overlay are on its camera, and at
// a later frame of the same layer where they are out of range. The window is read back before
// each swap.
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
    // Turns at each frame before the window is read: enough for the temporal histories (the
    // player's and the depth of field's) to settle after the change of frame.
    constexpr unsigned TURNS_PER_FRAME = 24;

    struct Box
    {
        int x0 = WIDTH;
        int y0 = HEIGHT;
        int x1 = -1;
        int y1 = -1;

        bool empty() const { return x1 < x0 || y1 < y0; }
        int width() const { return x1 - x0 + 1; }
        int height() const { return y1 - y0 + 1; }
    };

    struct Image : Shot
    {
        // The mean of one channel, or of the luminance for channel 3, over [x0, x1] x [y0, y1].
        float mean(int channel, int x0, int x1, int y0, int y1) const
        {
            float sum = 0.0f;
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x)
                    sum += channel == 3 ? luminance(x, y) : float(at(x, y)[channel]);
            return sum / float((x1 - x0 + 1) * (y1 - y0 + 1));
        }
        int maxChroma(const Box& box) const
        {
            int largest = 0;
            for (int y = box.y0; y <= box.y1; ++y)
                for (int x = box.x0; x <= box.x1; ++x)
                    largest = std::max(largest, chroma(x, y));
            return largest;
        }
        // Mean absolute luminance difference between horizontal and vertical neighbours.
        float localContrast(const Box& box) const
        {
            float sum = 0.0f;
            int count = 0;
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x)
                {
                    sum += std::fabs(luminance(x + 1, y) - luminance(x, y));
                    sum += std::fabs(luminance(x, y + 1) - luminance(x, y));
                    count += 2;
                }
            return count ? sum / float(count) : 0.0f;
        }
        template <typename Test>
        Box bounds(Test&& test) const
        {
            Box box;
            for (int y = 0; y < HEIGHT; ++y)
                for (int x = 0; x < WIDTH; ++x)
                    if (test(at(x, y)))
                    {
                        box.x0 = std::min(box.x0, x);
                        box.y0 = std::min(box.y0, y);
                        box.x1 = std::max(box.x1, x);
                        box.y1 = std::max(box.y1, y);
                    }
            return box;
        }
    };

    // The player's display curve (the filmic fit of its present pass), in window units.
    float Displayed(float linear)
    {
        const float c = std::max(linear, 0.0f);
        return 255.0f * std::clamp((c * (2.51f * c + 0.03f)) / (c * (2.43f * c + 0.59f) + 0.14f), 0.0f, 1.0f);
    }


    std::string Describe(const Box& box)
    {
        return std::to_string(box.x0) + ".." + std::to_string(box.x1) + " x " + std::to_string(box.y0) + ".." +
               std::to_string(box.y1);
    }
} // namespace

TEST(PlayerShowBoat, TheFocusHoldsTheBoatBlursTheLighthouseAndADuskBackgroundTakesTheSky)
{
    ShowTesting::PausedShowPlayer player({DataGenerator::BOAT_FRAME_WITH_EFFECTS, DataGenerator::BOAT_FRAME_PLAIN},
                                         TURNS_PER_FRAME);
    PLAY_PAUSED_SHOW(player);
    const Image effects{player.m_shots[0]};
    const Image plain{player.m_shots[1]};

    // Where the plain shot shows them: the orange boat low in the picture, the grey chequered
    // lighthouse on the left, by its white cells.
    const Box boat = plain.bounds([](const unsigned char* p) { return p[0] > 150 && p[0] - p[2] > 80; });
    const Box tower = plain.bounds([](const unsigned char* p) {
        return p[0] > 150 && std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) < 12;
    });
    RecordProperty("boat", Describe(boat));
    RecordProperty("lighthouse", Describe(tower));
    ASSERT_FALSE(boat.empty()) << "the boat is in the shot";
    ASSERT_FALSE(tower.empty()) << "the lighthouse is in the shot";
    ASSERT_GT(boat.width(), 60);
    ASSERT_GT(boat.y0, 8) << "the boat ends inside the shot";
    ASSERT_LT(boat.x1, WIDTH - 24) << "the boat ends inside the shot";
    ASSERT_LT(boat.y1, HEIGHT / 2) << "the boat lies low in the picture";
    ASSERT_GT(tower.height(), 60) << "the lighthouse stands tall";
    ASSERT_GT(tower.width(), 14);
    ASSERT_LT(tower.x1 + 16, boat.x0) << "no part of the lighthouse is next to the boat";

    // The far lighthouse loses its local contrast to the blur, and has it without it.
    const Box face{tower.x0 + 3, tower.y0 + 3, tower.x1 - 3, tower.y1 - 3};
    const float blurredContrast = effects.localContrast(face);
    const float sharpContrast = plain.localContrast(face);
    RecordProperty("lighthouse contrast with the effects", std::to_string(blurredContrast));
    RecordProperty("lighthouse contrast plain", std::to_string(sharpContrast));
    EXPECT_GT(sharpContrast, 0.1f) << "the plain lighthouse shows its chequer";
    EXPECT_LT(blurredContrast, 0.5f * sharpContrast) << "focused on the boat, the lighthouse blurs";

    // The boat's edges stay a step: just across an edge the image changes by nearly as much as
    // between the boat's inside and the open background further out, in both shots.
    struct Edge
    {
        const char* name;
        // The direction from the boat's inside out across the edge, and the edge's last boat pixel.
        int dx;
        int dy;
        int x;
        int y;
    };
    const int midX = (boat.x0 + boat.x1) / 2;
    const int midY = (boat.y0 + boat.y1) / 2;
    const Edge edges[] = {{"right", 1, 0, boat.x1, midY}, {"bottom", 0, -1, midX, boat.y0}};
    for (const Image* image : {&effects, &plain})
        for (const Edge& edge : edges)
        {
            const char* shot = image == &effects ? "with the effects" : "plain";
            // The mean luminance of a 5-pixel strip along the edge at a distance from its last
            // boat pixel, positive outwards.
            const auto strip = [&](int distance) {
                float sum = 0.0f;
                for (int along = -2; along <= 2; ++along)
                    sum += image->luminance(edge.x + edge.dx * distance + edge.dy * along,
                                            edge.y + edge.dy * distance + edge.dx * along);
                return sum / 5.0f;
            };
            const float nearStep = strip(-2) - strip(2);
            const float farStep = strip(-6) - strip(9);
            RecordProperty(std::string("boat ") + edge.name + " edge " + shot,
                           std::to_string(nearStep) + " of " + std::to_string(farStep));
            EXPECT_GT(farStep, 0.4f) << "the boat stands out at its " << edge.name << " edge, " << shot;
            EXPECT_GT(nearStep, 0.85f * farStep) << "the boat's " << edge.name << " edge stays sharp, " << shot;
        }

    // The boat in focus and the overlay with nothing to show leave the boat's colour as it is.
    for (int channel = 0; channel < 3; ++channel)
    {
        const float with = effects.mean(channel, boat.x0 + 6, boat.x1 - 6, boat.y0 + 4, boat.y1 - 4);
        const float without = plain.mean(channel, boat.x0 + 6, boat.x1 - 6, boat.y0 + 4, boat.y1 - 4);
        EXPECT_NEAR(with, without, 4.0f) << "the boat's channel " << channel;
    }

    // The sky at the top corners, clear of the boat and the blurred lighthouse: the background's
    // colour times its intensity, through the display curve, while the background is in range.
    const Box corners[] = {{4, HEIGHT - 14, 20, HEIGHT - 4}, {WIDTH - 21, HEIGHT - 14, WIDTH - 5, HEIGHT - 4}};
    for (const Box& corner : corners)
    {
        bool backgroundStays = true;
        for (int channel = 0; channel < 3; ++channel)
        {
            const float expected = Displayed(DataGenerator::BOAT_BACKGROUND_COLOUR[channel] *
                                             DataGenerator::BOAT_BACKGROUND_INTENSITY);
            const float seen = effects.mean(channel, corner.x0, corner.x1, corner.y0, corner.y1);
            const float later = plain.mean(channel, corner.x0, corner.x1, corner.y0, corner.y1);
            EXPECT_NEAR(seen, expected, 3.0f) << "the sky's channel " << channel << " at " << Describe(corner);
            backgroundStays = backgroundStays && std::fabs(later - expected) < 10.0f;
        }
        EXPECT_FALSE(backgroundStays) << "out of its range the background gives the sky back, at " << Describe(corner);
    }

    // Beside the boat the blurred background keeps its colour: the jitter does not carry the
    // boat's orange, in focus, into the far field's blur next to it.
    int worstLeak = 0;
    for (int y = boat.y0 + 2; y <= boat.y1 - 2; ++y)
        for (int x = boat.x1 + 3; x <= boat.x1 + 24; ++x)
            for (int channel = 0; channel < 3; ++channel)
            {
                const float expected = Displayed(DataGenerator::BOAT_BACKGROUND_COLOUR[channel] *
                                                 DataGenerator::BOAT_BACKGROUND_INTENSITY);
                worstLeak = std::max(worstLeak, int(std::fabs(float(effects.at(x, y)[channel]) - expected)));
            }
    RecordProperty("largest difference from the background beside the boat", std::to_string(worstLeak));
    EXPECT_LE(worstLeak, 6) << "the background right of the boat keeps its colour";

    // Nothing is tinted: the lighthouse is black and white, sharp or blurred, and the overlay,
    // which would replace the whole image with black if it weighed anything, leaves it grey. The
    // blur mixes the sky into the lighthouse's sides; its middle holds the chequer's own grey.
    const int towerX = (tower.x0 + tower.x1) / 2;
    const Box middle{towerX - 3, tower.y0 + 20, towerX + 3, tower.y1 - 20};
    EXPECT_LE(effects.maxChroma(middle), 10) << "the blurred lighthouse stays grey";
    EXPECT_LE(plain.maxChroma(middle), 8) << "the plain lighthouse is grey";
    const float blurredGrey = effects.mean(3, middle.x0, middle.x1, middle.y0, middle.y1);
    const float plainGrey = plain.mean(3, middle.x0, middle.x1, middle.y0, middle.y1);
    RecordProperty("lighthouse middle luminance with the effects", std::to_string(blurredGrey));
    RecordProperty("lighthouse middle luminance plain", std::to_string(plainGrey));
    EXPECT_GT(blurredGrey, 0.3f) << "the blurred chequer is a mid grey, neither darkened nor replaced";
    EXPECT_LT(blurredGrey, 0.7f) << "the blurred chequer is a mid grey, neither brightened nor replaced";
}
