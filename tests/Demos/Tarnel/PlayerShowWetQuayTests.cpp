// The player with its own show on the wet quay at night, headless: one shot seen paused at a frame
// where the screen-space reflections, ambient occlusion and fog nodes are in range, and at a later
// frame of the same layer where they are not. The window is read back before each swap, and the
// places to look at are found from the scene's own geometry through the frame's camera.
#include "../../../tools/DataGenerator/Show.h"
#include "PausedShowPlayer.h"

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <gtest/gtest.h>

#include <string>

using ShowTesting::HEIGHT;
using ShowTesting::Shot;
using ShowTesting::WIDTH;

namespace
{
    using namespace DataGenerator;

    // Turns at each frame before the window is read: enough for the temporal histories to settle.
    constexpr unsigned TURNS_PER_FRAME = 12;
    // Each place is the mean of the square of pixels this far around its projection.
    constexpr int REGION_RADIUS = 1;

    bool Holds(const Shot& shot, const glm::vec3& point)
    {
        const glm::ivec2 p = shot.project(point);
        return p.x >= REGION_RADIUS && p.y >= REGION_RADIUS && p.x < WIDTH - REGION_RADIUS &&
               p.y < HEIGHT - REGION_RADIUS;
    }

    glm::vec3 Pixel(const Shot& shot, int x, int y)
    {
        const unsigned char* p = shot.at(x, y);
        return glm::vec3(p[0], p[1], p[2]);
    }

    // The player shows its colours through a filmic curve, 0 to 255 a channel: fog of a colour
    // blends a surface towards that colour as shown.
    glm::vec3 Displayed(const glm::vec3& colour)
    {
        return 255.0f *
               glm::clamp((colour * (2.51f * colour + 0.03f)) / (colour * (2.43f * colour + 0.59f) + 0.14f), 0.0f, 1.0f);
    }

    // The mean displayed colour, 0 to 255 a channel, of the region about the point.
    glm::vec3 Colour(const Shot& shot, const glm::vec3& point)
    {
        const glm::ivec2 centre = shot.project(point);
        glm::vec3 sum(0.0f);
        for (int dy = -REGION_RADIUS; dy <= REGION_RADIUS; ++dy)
            for (int dx = -REGION_RADIUS; dx <= REGION_RADIUS; ++dx)
                sum += Pixel(shot, centre.x + dx, centre.y + dy);
        const int side = 2 * REGION_RADIUS + 1;
        return sum / float(side * side);
    }

    // Rec. 709 luminance, 0 to 1, of the region about the point.
    float Luminance(const Shot& shot, const glm::vec3& point)
    {
        const glm::vec3 colour = Colour(shot, point);
        return (0.2126f * colour.r + 0.7152f * colour.g + 0.0722f * colour.b) / 255.0f;
    }

    // Where the quay mirrors a point above it: the eye's ray towards the point's image below the
    // quay's plane y = 0 meets the plane there.
    glm::vec3 Mirrored(const glm::vec3& point)
    {
        const glm::vec3 eye = WET_QUAY_CAMERA_POSITION;
        const glm::vec3 image(point.x, -point.y, point.z);
        return eye + (image - eye) * (eye.y / (eye.y - image.y));
    }

    // The two shots of the scene: with its effects, then without them.
    struct Shots
    {
        const Shot& effects;
        const Shot& plain;
    };

    Shots TakeShots(ShowTesting::PausedShowPlayer& player)
    {
        return {player.m_shots.at(0), player.m_shots.at(1)};
    }
} // namespace

// The lamp's glowing head shows above the quay, and its light makes a pool on the stone around the
// post that the quay out of its reach does not have.
TEST(PlayerShowWetQuay, TheLampGlowsAndLightsTheQuayAroundItsPost)
{
    ShowTesting::PausedShowPlayer player({WET_QUAY_FRAME_WITH_EFFECTS, WET_QUAY_FRAME_PLAIN}, TURNS_PER_FRAME);
    PLAY_PAUSED_SHOW(player);
    for (size_t s = 0; s < player.m_shots.size(); ++s)
    {
        const Shot& shot = player.m_shots[s];
        const std::string name = "shot " + std::to_string(s) + ": ";
        const glm::vec3 post = WET_QUAY_POST_CENTRE;
        // On the quay beside the post, towards the camera, and on the near quay out of the lamp's reach.
        const glm::vec3 pool(post.x - 0.6f, 0.0f, post.z + 0.8f);
        const glm::vec3 unlit(-1.0f, 0.0f, WET_QUAY_CAMERA_POSITION.z - 3.0f);
        ASSERT_TRUE(Holds(shot, WET_QUAY_LAMP_HEAD_CENTRE)) << name << "the lamp's head is in the shot";
        ASSERT_TRUE(Holds(shot, pool)) << name << "the lamp's pool is in the shot";
        ASSERT_TRUE(Holds(shot, unlit)) << name << "the near quay is in the shot";
        const float head = Luminance(shot, WET_QUAY_LAMP_HEAD_CENTRE);
        const float lit = Luminance(shot, pool);
        const float dark = Luminance(shot, unlit);
        RecordProperty(name + "lamp head", std::to_string(head));
        RecordProperty(name + "pool", std::to_string(lit));
        RecordProperty(name + "quay out of reach", std::to_string(dark));
        EXPECT_GT(head, 0.6f) << name << "the lamp's head glows";
        EXPECT_GT(lit, dark + 0.1f) << name << "the lamp lights the quay around its post";
    }
}

// The lamp's head is far brighter than anything the wet quay mirrors without reflections: where the
// quay mirrors it, the reflections show it warm and bright, and without them the quay there is dark.
TEST(PlayerShowWetQuay, TheWetQuayMirrorsTheLampsHeadWhileTheReflectionsAreInRange)
{
    ShowTesting::PausedShowPlayer player({WET_QUAY_FRAME_WITH_EFFECTS, WET_QUAY_FRAME_PLAIN}, TURNS_PER_FRAME);
    PLAY_PAUSED_SHOW(player);
    const Shots shots = TakeShots(player);

    const glm::vec3 reflection = Mirrored(WET_QUAY_LAMP_HEAD_CENTRE);
    ASSERT_TRUE(Holds(shots.effects, reflection)) << "the lamp's reflection is in the shot";
    const glm::vec3 mirrored = Colour(shots.effects, reflection);
    const float withReflections = Luminance(shots.effects, reflection);
    const float without = Luminance(shots.plain, reflection);
    RecordProperty("lamp's reflection", std::to_string(withReflections));
    RecordProperty("there without reflections", std::to_string(without));
    EXPECT_GT(withReflections, without + 0.08f) << "the wet quay mirrors the lamp's head";
    EXPECT_GT(mirrored.r, mirrored.b + 20.0f) << "the mirrored head is the lamp's warm colour";
}

// Ambient occlusion shades the light of the sky that reaches every face: the corners that the
// crate closes off from the sky, against the wall and the quay, lose much of it, while the open
// quay, the open wall and the crate's face high above the quay, which nothing near them shades,
// keep theirs within a little (the reflections change the wet quay's sheen a little too).
TEST(PlayerShowWetQuay, TheCratesCornersDarkenWhileTheOpenQuayKeepsItsLight)
{
    ShowTesting::PausedShowPlayer player({WET_QUAY_FRAME_WITH_EFFECTS, WET_QUAY_FRAME_PLAIN}, TURNS_PER_FRAME);
    PLAY_PAUSED_SHOW(player);
    const Shots shots = TakeShots(player);

    const glm::vec3 crate = WET_QUAY_CRATE_CENTRES[0];
    const glm::vec3 extent = WET_QUAY_CRATE_EXTENTS[0];
    const float wall = WET_QUAY_WALL_CENTRE.x + WET_QUAY_WALL_EXTENT.x;
    const float front = crate.z + extent.z;
    struct Place
    {
        const char* name;
        glm::vec3 point;
        bool corner;
    };
    const Place places[] = {
        {"the wall by the crate's front foot", {wall, 0.1f, front + 0.1f}, true},
        {"the wall by the crate's front", {wall, 0.5f, front + 0.1f}, true},
        {"the crate's front at its foot", {crate.x, 0.1f, front}, true},
        {"the crate's side at its foot", {crate.x + extent.x, 0.1f, crate.z}, true},
        {"the open quay on the left", {-1.2f, 0.0f, 5.0f}, false},
        {"the open quay on the right", {2.0f, 0.0f, 3.5f}, false},
        {"the open wall", {wall, 1.2f, 2.5f}, false},
        {"the crate's front high above the quay", {crate.x, 0.9f, front}, false},
    };
    for (const Place& place : places)
    {
        ASSERT_TRUE(Holds(shots.effects, place.point)) << place.name << " is in the shot";
        const float withOcclusion = Luminance(shots.effects, place.point);
        const float without = Luminance(shots.plain, place.point);
        RecordProperty(std::string(place.name) + " with the effects", std::to_string(withOcclusion));
        RecordProperty(std::string(place.name) + " without", std::to_string(without));
        if (place.corner)
        {
            EXPECT_LT(withOcclusion, without - 0.03f) << place.name << " darkens with the ambient occlusion";
            EXPECT_LT(withOcclusion, 0.65f * without) << place.name << " darkens with the ambient occlusion";
        }
        else
        {
            EXPECT_NEAR(withOcclusion, without, 0.035f) << place.name << " keeps its light";
        }
    }
}

// Far past the fog's start the breakwater and the water before it take on the fog's colour; the
// sky above the breakwater, which the fog leaves, stays as it is.
TEST(PlayerShowWetQuay, TheFarHarbourIsNearerTheFogsColourWhileTheFogIsInRange)
{
    ShowTesting::PausedShowPlayer player({WET_QUAY_FRAME_WITH_EFFECTS, WET_QUAY_FRAME_PLAIN}, TURNS_PER_FRAME);
    PLAY_PAUSED_SHOW(player);
    const Shots shots = TakeShots(player);
    const glm::vec3 fog = Displayed(WET_QUAY_FOG_COLOUR);

    struct Place
    {
        const char* name;
        glm::vec3 point;
    };
    const glm::vec3 breakwater = WET_QUAY_BREAKWATER_CENTRE;
    const Place far[] = {
        {"the breakwater", {3.0f, breakwater.y, breakwater.z + WET_QUAY_BREAKWATER_EXTENT.z}},
        {"the water before the breakwater", {8.0f, WET_QUAY_WATER_LEVEL, breakwater.z + 14.0f}},
    };
    for (const Place& place : far)
    {
        ASSERT_TRUE(Holds(shots.effects, place.point)) << place.name << " is in the shot";
        const float fogged = glm::distance(Colour(shots.effects, place.point), fog);
        const float clear = glm::distance(Colour(shots.plain, place.point), fog);
        RecordProperty(std::string(place.name) + " from the fog's colour with the effects", std::to_string(fogged));
        RecordProperty(std::string(place.name) + " from the fog's colour without", std::to_string(clear));
        EXPECT_LT(fogged, 0.5f * clear) << place.name << " is nearer the fog's colour";
        EXPECT_LT(fogged, 60.0f) << place.name << " is near the fog's colour";
    }

    const glm::vec3 sky = breakwater + glm::vec3(0.0f, 8.0f, 0.0f);
    ASSERT_TRUE(Holds(shots.effects, sky)) << "the sky is in the shot";
    EXPECT_LT(glm::distance(Colour(shots.effects, sky), Colour(shots.plain, sky)), 4.0f)
        << "the fog leaves the sky";
}
