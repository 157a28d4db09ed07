// The player with its own show on the wet quay at night, headless: one shot seen paused at two
// frames of the same layer. The window is read back before each swap, and the places to look at are
// found from the scene's own geometry through the frame's camera.
#include "../../../tools/DataGenerator/Show.h"
#include "PausedShowPlayer.h"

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

    float Luminance(const Shot& shot, const glm::vec3& point)
    {
        const glm::ivec2 centre = shot.project(point);
        float sum = 0.0f;
        for (int dy = -REGION_RADIUS; dy <= REGION_RADIUS; ++dy)
            for (int dx = -REGION_RADIUS; dx <= REGION_RADIUS; ++dx)
                sum += shot.luminance(centre.x + dx, centre.y + dy);
        const int side = 2 * REGION_RADIUS + 1;
        return sum / float(side * side);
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
