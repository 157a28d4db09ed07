// The player with its own show in the keeper's shed by day, headless: one shot seen paused at a
// frame where the ray-traced GI node linking the sun is in range, and at a later frame of the same
// layer, the same view, where it is not. The window is read back before each swap, and the places
// to look at are found from the scene's own geometry through the frame's camera.
#include "../../../tools/DataGenerator/Show.h"
#include "PausedShowPlayer.h"

#include <glm/common.hpp>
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

    // Turns at each frame before the window is read: the probes, the radiance cache and the
    // pixels' histories need a few to gather the bounce.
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

    // A place to look at, and what it shows.
    struct Place
    {
        const char* name;
        glm::vec3 point;
    };
    // On the wall and on the floor at its foot, both in the sun that comes through the door.
    const Place SUNLIT_WALL{"sunlit wall", {WALL_FACE, 1.2f, -1.5f}};
    const Place SUNLIT_FLOOR{"sunlit floor", {WALL_FACE + 0.35f, 0.0f, -1.8f}};
    // On the floor in the roof's shade: beside the wall, in front of the sunlit floor; and the
    // middle of the glossy patch. The matt floor at the patch's side towards the wall is nearer the
    // sunlit wall than the patch, so it takes at least as much bounce light.
    const Place BESIDE{"floor beside the wall", {WALL_FACE + 0.5f, 0.0f, 1.0f}};
    const Place GLOSS{"glossy patch", {SHED_GLOSS_CENTRE.x, 0.0f, SHED_GLOSS_CENTRE.z}};
    const Place MATT{"matt floor beside the patch", {SHED_GLOSS_CENTRE.x - SHED_GLOSS_HALF_SIZE.x - 0.25f, 0.0f,
                                                     SHED_GLOSS_CENTRE.z}};
    // Far from the door, in the shade.
    const Place FAR{"far shaded floor", {3.0f, 0.0f, -1.0f}};
} // namespace

// Through the door the sun lights the red wall and the floor at its foot; the rest of the shed is
// in the roof's shade. With the GI node the wall's red light bounces onto the shaded floor beside
// it, and the glossy patch mirrors the wall; without it the shade is black.
TEST(PlayerShowShedByDay, TheSunlitRedWallBouncesOntoTheShadeAndShowsInTheGlossyPatchWhileTheGINodeIsInRange)
{
    ShowTesting::PausedShowPlayer player({SHED_DAY_FRAME_WITH_GI, SHED_DAY_FRAME_WITHOUT_GI}, TURNS_PER_FRAME);
    PLAY_PAUSED_SHOW(player);
    const Shot& traced = player.m_shots.at(0);
    const Shot& plain = player.m_shots.at(1);

    for (const Place& place : {SUNLIT_WALL, SUNLIT_FLOOR, BESIDE, GLOSS, MATT, FAR})
    {
        ASSERT_TRUE(Holds(traced, place.point)) << place.name << " is in the shot";
        // The frames' sub-pixel jitter moves a place by a pixel at most.
        const glm::ivec2 moved = glm::abs(traced.project(place.point) - plain.project(place.point));
        ASSERT_LE(glm::max(moved.x, moved.y), 1) << place.name << ": the view stays";
        RecordProperty(std::string(place.name) + " with the GI node", Describe(Colour(traced, place.point)));
        RecordProperty(std::string(place.name) + " without", Describe(Colour(plain, place.point)));
    }

    for (const Shot* shot : {&traced, &plain})
    {
        const char* frame = shot == &traced ? "with the GI node" : "without";
        const glm::vec3 wall = Colour(*shot, SUNLIT_WALL.point);
        EXPECT_GT(wall.r, 100.0f) << frame << ": the sun lights the wall through the door, " << Describe(wall);
        EXPECT_GT(wall.r, 3.0f * wall.g) << frame << ": the wall is red, " << Describe(wall);
        const glm::vec3 floor = Colour(*shot, SUNLIT_FLOOR.point);
        EXPECT_GT(floor.g, 100.0f) << frame << ": the sun lights the floor at the wall's foot, " << Describe(floor);
    }
    const glm::vec3 shade = Colour(plain, FAR.point);
    EXPECT_LT(shade.r + shade.g + shade.b, 15.0f) << "the roof shades the floor away from the door, " << Describe(shade);

    const glm::vec3 bounced = Colour(traced, BESIDE.point);
    const glm::vec3 unlit = Colour(plain, BESIDE.point);
    EXPECT_GT(RedOverGreen(bounced), RedOverGreen(unlit) + 0.3f)
        << "the bounce off the wall tints the shaded floor red: " << Describe(bounced) << " against " << Describe(unlit);
    EXPECT_GT(bounced.r, unlit.r + 8.0f)
        << "the bounce lights the shade: " << Describe(bounced) << " against " << Describe(unlit);

    const glm::vec3 gloss = Colour(traced, GLOSS.point);
    const glm::vec3 matt = Colour(traced, MATT.point);
    EXPECT_GT(RedOverGreen(gloss), RedOverGreen(Colour(plain, GLOSS.point)) + 0.3f)
        << "the patch shows red with the GI node: " << Describe(gloss) << " against "
        << Describe(Colour(plain, GLOSS.point));
    EXPECT_GT(gloss.r, matt.r + 4.0f) << "the patch mirrors the red wall on top of its bounce light: "
                                      << Describe(gloss) << " against " << Describe(matt);
    EXPECT_GT(RedOverGreen(gloss), RedOverGreen(matt))
        << "what the patch mirrors is red: " << Describe(gloss) << " against " << Describe(matt);
}
