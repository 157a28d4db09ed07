// The player with its own show at the SDF scene, headless: the carving, a box with a hole bored
// through it along the view axis and a sphere blended onto its top, meshed on the GPU from its
// distance field, seen paused at one frame. The window is read back before the swap.
#include "../../../tools/DataGenerator/Show.h"
#include "PausedShowPlayer.h"

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <gtest/gtest.h>

#include <string>

using ShowTesting::HEIGHT;
using ShowTesting::Shot;
using ShowTesting::WIDTH;

namespace
{
    constexpr unsigned TURNS_PER_FRAME = 6;
    // Each colour is the mean of the square of pixels this far around its point's projection.
    constexpr int REGION_RADIUS = 2;

    struct Image : Shot
    {
        glm::vec3 colour(glm::ivec2 centre) const
        {
            glm::vec3 sum(0.0f);
            for (int dy = -REGION_RADIUS; dy <= REGION_RADIUS; ++dy)
                for (int dx = -REGION_RADIUS; dx <= REGION_RADIUS; ++dx)
                {
                    const unsigned char* p = at(centre.x + dx, centre.y + dy);
                    sum += glm::vec3(p[0], p[1], p[2]);
                }
            const int side = 2 * REGION_RADIUS + 1;
            return sum / float(side * side);
        }
        glm::vec3 colour(const glm::vec3& point) const { return colour(project(point)); }
    };

    std::string Text(const glm::vec3& colour)
    {
        return std::to_string(int(colour.r)) + ", " + std::to_string(int(colour.g)) + ", " +
               std::to_string(int(colour.b));
    }

    // The carving glows orange: red well above blue.
    bool IsCarving(const glm::vec3& colour)
    {
        return colour.r > 100.0f && colour.r > colour.b + 60.0f && colour.g > colour.b;
    }

    // Within a few steps of the background's own colour in every channel.
    bool IsBackground(const glm::vec3& colour, const glm::vec3& background)
    {
        const glm::vec3 difference = glm::abs(colour - background);
        return difference.r <= 12.0f && difference.g <= 12.0f && difference.b <= 12.0f;
    }
}

TEST(PlayerShowSDF, TheHoleShowsTheBackgroundInsideTheBoxWithTheSphereAbove)
{
    ShowTesting::PausedShowPlayer player({DataGenerator::SDF_FRAME}, TURNS_PER_FRAME);
    PLAY_PAUSED_SHOW(player);
    Image shot;
    static_cast<Shot&>(shot) = player.m_shots[0];

    // The background alone, in the shot's top left corner, is dark blue.
    const glm::vec3 background = shot.colour(glm::ivec2(8, HEIGHT - 9));
    RecordProperty("background", Text(background));
    ASSERT_GT(background.b, background.r + 20.0f) << Text(background);

    const glm::vec3 centre = DataGenerator::SDF_BOX_CENTRE;
    const float half = DataGenerator::SDF_BOX_HALF_SIZE;
    const float front = centre.z + half;
    const float ring = 0.5f * (DataGenerator::SDF_HOLE_RADIUS + half);
    const struct
    {
        const char* name;
        glm::vec3 point;
        bool carving;
    } samples[] = {
        {"through the hole", {centre.x, centre.y, front}, false},
        {"box left of the hole", {centre.x - ring, centre.y, front}, true},
        {"box right of the hole", {centre.x + ring, centre.y, front}, true},
        {"box below the hole", {centre.x, centre.y - ring, front}, true},
        {"box above the hole", {centre.x, centre.y + ring, front}, true},
        {"sphere above the box",
         {DataGenerator::SDF_SPHERE_CENTRE.x, DataGenerator::SDF_SPHERE_CENTRE.y + 0.1f,
          DataGenerator::SDF_SPHERE_CENTRE.z + 0.5f * DataGenerator::SDF_SPHERE_RADIUS},
         true},
        {"beside the sphere", {DataGenerator::SDF_SPHERE_CENTRE.x - 1.0f, DataGenerator::SDF_SPHERE_CENTRE.y, 0.0f},
         false},
    };
    for (const auto& sample : samples)
    {
        const glm::vec3 colour = shot.colour(sample.point);
        RecordProperty(sample.name, Text(colour));
        if (sample.carving)
            EXPECT_TRUE(IsCarving(colour)) << sample.name << ": " << Text(colour);
        else
            EXPECT_TRUE(IsBackground(colour, background)) << sample.name << ": " << Text(colour);
    }
}
