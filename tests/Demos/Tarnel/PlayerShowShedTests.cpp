// The player with its own show in the keeper's shed at night, headless: one shot seen paused at a
// frame where the photon caster node on the lantern is in range, and at a later frame of the same
// layer, the same view, where it is not. The window is read back before each swap, and the places
// to look at are found from the scene's own geometry through the frame's camera.
#include "../../../tools/DataGenerator/Show.h"
#include "PausedShowPlayer.h"

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using ShowTesting::HEIGHT;
using ShowTesting::Shot;
using ShowTesting::WIDTH;

namespace
{
    using namespace DataGenerator;

    // Turns at each frame before the window is read: enough for the denoiser's history to settle.
    constexpr unsigned TURNS_PER_FRAME = 8;
    // Each place is the mean of the square of pixels this far around its projection.
    constexpr int REGION_RADIUS = 2;

    bool Holds(const Shot& shot, const glm::vec3& point) { return ShowTesting::HoldsRegion(shot, point, REGION_RADIUS); }

    glm::vec3 Colour(const Shot& shot, const glm::vec3& point)
    {
        return ShowTesting::RegionColour(shot, point, REGION_RADIUS);
    }

    using ShowTesting::Describe;
    using ShowTesting::RedOverGreen;

    const float WALL_FACE = SHED_WALL_CENTRE.x + SHED_WALL_EXTENT.x;
} // namespace

// The lantern lights the red wall and, through the photons bounced off it, tints the white floor
// beside the wall red; without the caster the same floor is grey. The floor far across from the
// wall gets little of the bounce.
TEST(PlayerShowShed, TheRedWallTintsTheFloorBesideItWhileThePhotonCasterIsInRange)
{
    ShowTesting::PausedShowPlayer player({SHED_FRAME_WITH_CASTER, SHED_FRAME_WITHOUT_CASTER}, TURNS_PER_FRAME);
    PLAY_PAUSED_SHOW(player);
    const Shot& cast = player.m_shots.at(0);
    const Shot& plain = player.m_shots.at(1);

    const glm::vec3 wall(WALL_FACE, SHED_SPOT_POSITION.y, SHED_SPOT_POSITION.z);
    const glm::vec3 beside(WALL_FACE + 0.5f, 0.0f, SHED_SPOT_POSITION.z);
    const glm::vec3 far(4.0f, 0.0f, -4.0f);
    for (const glm::vec3& place : {wall, beside, far})
    {
        ASSERT_TRUE(Holds(cast, place)) << Describe(place) << " is in the shot";
        // The frames' sub-pixel jitter moves a place by a pixel at most.
        const glm::ivec2 moved = glm::abs(cast.project(place) - plain.project(place));
        ASSERT_LE(glm::max(moved.x, moved.y), 1) << Describe(place) << ": the view stays";
    }

    for (const Shot* shot : {&cast, &plain})
    {
        const glm::vec3 lit = Colour(*shot, wall);
        RecordProperty(shot == &cast ? "wall with the caster" : "wall without", Describe(lit));
        EXPECT_GT(lit.r, 100.0f) << "the lantern lights the wall";
        EXPECT_GT(lit.r, 3.0f * lit.g) << "the wall is red";
    }

    const glm::vec3 tinted = Colour(cast, beside);
    const glm::vec3 grey = Colour(plain, beside);
    RecordProperty("floor beside the wall with the caster", Describe(tinted));
    RecordProperty("floor beside the wall without", Describe(grey));
    EXPECT_GT(RedOverGreen(tinted), RedOverGreen(grey) + 0.15f) << "the bounce off the wall tints the floor red";
    EXPECT_GT(tinted.r, grey.r + 10.0f) << "the bounce adds light to the floor";
    EXPECT_GT(grey.g, 30.0f) << "the moon keeps the floor from black";
    EXPECT_LT(RedOverGreen(grey), 1.1f) << "without the caster the floor is grey";

    const glm::vec3 farCast = Colour(cast, far);
    const glm::vec3 farPlain = Colour(plain, far);
    RecordProperty("far floor with the caster", Describe(farCast));
    RecordProperty("far floor without", Describe(farPlain));
    const float nearChange = glm::distance(tinted, grey);
    const float farChange = glm::distance(farCast, farPlain);
    EXPECT_LT(farChange, 12.0f) << "the far floor changes little";
    EXPECT_LT(farChange, nearChange / 5.0f) << "the bounce lights the floor beside the wall far more";
}
