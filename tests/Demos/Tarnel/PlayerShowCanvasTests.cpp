// The player with its own show on the quay at dusk, headless: the canvas at the quay's front shows
// a texture node's generated texture, a colour ramp across the face, tinted by a colour filter
// whose keyed amount grows over the layer. The window is read back before each swap, and the
// face's places are found from the scene's own geometry through the frame's camera.
#include "../../../tools/DataGenerator/Show.h"
#include "PausedShowPlayer.h"

#include <glm/vec3.hpp>
#include <gtest/gtest.h>

#include <string>

using ShowTesting::HEIGHT;
using ShowTesting::Shot;
using ShowTesting::WIDTH;

namespace
{
    constexpr unsigned TURNS_PER_FRAME = 10;
    constexpr int REGION_RADIUS = 1;
    // Places across the face, as fractions of its width from its left edge; kept off the edges,
    // where the box's sides and the quay meet the face.
    constexpr float ACROSS[] = {0.15f, 0.35f, 0.5f, 0.65f, 0.85f};

    struct Colour
    {
        float r;
        float g;
        float b;
    };

    // The mean colour, 0 to 1, of the square of pixels around the point's projection.
    Colour MeanColour(const Shot& shot, const glm::vec3& point)
    {
        const glm::ivec2 centre = shot.project(point);
        Colour sum{0.0f, 0.0f, 0.0f};
        for (int dy = -REGION_RADIUS; dy <= REGION_RADIUS; ++dy)
            for (int dx = -REGION_RADIUS; dx <= REGION_RADIUS; ++dx)
            {
                const unsigned char* p = shot.at(centre.x + dx, centre.y + dy);
                sum.r += p[0] / 255.0f;
                sum.g += p[1] / 255.0f;
                sum.b += p[2] / 255.0f;
            }
        const float count = float((2 * REGION_RADIUS + 1) * (2 * REGION_RADIUS + 1));
        return {sum.r / count, sum.g / count, sum.b / count};
    }

    // A point on the face towards the camera, at the fraction of its width from its left edge,
    // half-way up.
    glm::vec3 OnFace(float across)
    {
        const glm::vec3 centre = DataGenerator::QUAY_CANVAS_CENTRE;
        const glm::vec3 extent = DataGenerator::QUAY_CANVAS_EXTENT;
        return {centre.x - extent.x + 2.0f * extent.x * across, centre.y, centre.z + extent.z};
    }

    // Blue against red: the ramp runs from blue to orange.
    float Warmth(const Colour& c)
    {
        return c.r - c.b;
    }
}

TEST(PlayerShowCanvas, TheFaceFollowsTheRampAndTheKeyedTintChangesIt)
{
    // A quarter and three quarters into the layer: the tint's amount about 0.25 and 0.75.
    ShowTesting::PausedShowPlayer player({DataGenerator::QUAY_FRAME_WITH_SPOT, DataGenerator::QUAY_FRAME_WITHOUT_SPOT},
                                         TURNS_PER_FRAME);
    PLAY_PAUSED_SHOW(player);
    const Shot& early = player.m_shots[0];
    const Shot& late = player.m_shots[1];

    for (const float across : ACROSS)
    {
        const glm::ivec2 p = early.project(OnFace(across));
        ASSERT_TRUE(p.x > REGION_RADIUS && p.y > REGION_RADIUS && p.x < WIDTH - REGION_RADIUS &&
                    p.y < HEIGHT - REGION_RADIUS)
            << across << ": the face is in the shot";
    }

    // Across the face, from the ramp's blue end to its orange end, in both shots.
    for (const Shot* shot : {&early, &late})
    {
        const char* name = shot == &early ? "early" : "late";
        float previous = -2.0f;
        for (const float across : ACROSS)
        {
            const Colour c = MeanColour(*shot, OnFace(across));
            RecordProperty(std::string(name) + " at " + std::to_string(across),
                           std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b));
            EXPECT_GT(Warmth(c), previous + 0.02f) << name << " at " << across << ": warmer going right";
            previous = Warmth(c);
        }
    }
    const Colour earlyLeft = MeanColour(early, OnFace(ACROSS[0]));
    const Colour earlyRight = MeanColour(early, OnFace(ACROSS[4]));
    EXPECT_GT(earlyLeft.b, earlyLeft.r + 0.1f) << "the blue end";
    EXPECT_GT(earlyRight.r, earlyRight.b + 0.2f) << "the orange end";

    // The tint multiplies green and blue down by more as its amount grows; red stays.
    for (const float across : ACROSS)
    {
        const Colour before = MeanColour(early, OnFace(across));
        const Colour after = MeanColour(late, OnFace(across));
        EXPECT_LT(after.g, before.g - 0.05f) << across << ": less green with more tint";
        EXPECT_LT(after.b, before.b - 0.02f) << across << ": less blue with more tint";
    }
    const Colour beforeRight = MeanColour(early, OnFace(ACROSS[4]));
    const Colour afterRight = MeanColour(late, OnFace(ACROSS[4]));
    EXPECT_NEAR(afterRight.r, beforeRight.r, 0.1f) << "red is kept";
}
