// The player with its own show at the splash tank on the quay, headless in a 320 x 180 window. The
// timeline runs, one frame per turn whatever the machine's speed, from one frame before the scene
// starts to 72 turns into it, with shots after 6 turns, while the burst of water still falls as a
// ball, halfway, and after 72 turns, once it has splashed across the tank's floor; the last shot
// also finds the brazier's sparks over its coals. The window is read back before the swap at each
// shot, and the places to look at are found from the scene's own geometry through the frame's
// camera.
#include "../../../tools/DataGenerator/MusicSections.h"
#include "../../../tools/DataGenerator/Show.h"
#include "RunningShowPlayer.h"

#include <glm/common.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <gtest/gtest.h>

#include <string>

using ShowTesting::HEIGHT;
using ShowTesting::Rectangle;
using ShowTesting::RunningShowPlayer;
using ShowTesting::Shot;
using ShowTesting::WIDTH;

namespace
{
    using namespace DataGenerator;

    constexpr int EARLY_TURNS = 6;
    constexpr int LATE_TURNS = 72;
    constexpr int FRAME_EARLY = SPLASH_START_FRAME + EARLY_TURNS - 1;
    constexpr int FRAME_LATE = SPLASH_START_FRAME + LATE_TURNS - 1;
    // A shot between the two, so that the run goes on from one to the next without a jump.
    constexpr int FRAME_MIDDLE = (FRAME_EARLY + FRAME_LATE) / 2;
    static_assert(FRAME_MIDDLE - FRAME_EARLY <= RunningShowPlayer::RUN_UP &&
                      FRAME_LATE - FRAME_MIDDLE <= RunningShowPlayer::RUN_UP,
                  "each shot is run on to from the one before");
    static_assert(FRAME_LATE < int(MusicSectionEndFrame(MUSIC_SECTION_LIGHTHOUSE)), "the shots are in the layer");
    constexpr uint GROUP_NODE_ID = MUSIC_SECTION_LIGHTHOUSE * SHOW_NODES_PER_LAYER + SPLASH_WATER_SYSTEM_NODE;
    // How far past the tank's volume a drop may be seen: the points' own size, and the pixels'.
    constexpr float VOLUME_MARGIN = SPLASH_WATER_PARTICLE_SIZE;
    constexpr int VOLUME_MARGIN_PIXELS = 2;
    // Fewer water pixels than this in a shot leaves nothing to judge.
    constexpr int LEAST_WATER_PIXELS = 100;

    // The water's colour; nothing else in the scene is blue.
    bool IsWater(const unsigned char* p)
    {
        return p[2] > 60 && p[2] > p[0] + 30;
    }

    // The tank's volume in the window, widened by the margins.
    Rectangle TankVolume(const Shot& shot)
    {
        return shot.projectBox(SPLASH_TANK_CENTRE - SPLASH_TANK_EXTENT - VOLUME_MARGIN,
                               SPLASH_TANK_CENTRE + SPLASH_TANK_EXTENT + VOLUME_MARGIN, VOLUME_MARGIN_PIXELS);
    }

    // Where the water's pixels are: how many, how many lie outside the tank's projected volume, and
    // their mean and spread in window pixels (rows counted from the bottom).
    struct WaterPixels
    {
        int count = 0;
        int stray = 0;
        std::string firstStray;
        glm::vec2 centroid{0.0f};
        glm::vec2 spread{0.0f};
    };

    WaterPixels FindWater(const Shot& shot)
    {
        const Rectangle volume = TankVolume(shot);
        WaterPixels water;
        glm::dvec2 sum(0.0);
        glm::dvec2 squares(0.0);
        for (int y = 0; y < HEIGHT; ++y)
            for (int x = 0; x < WIDTH; ++x)
            {
                if (!IsWater(shot.at(x, y)))
                    continue;
                ++water.count;
                sum += glm::dvec2(x, y);
                squares += glm::dvec2(x, y) * glm::dvec2(x, y);
                if (!volume.holds(x, y) && water.stray++ == 0)
                    water.firstStray = std::to_string(x) + ", " + std::to_string(y);
            }
        if (water.count == 0)
            return water;
        const glm::dvec2 mean = sum / double(water.count);
        water.centroid = glm::vec2(mean);
        water.spread = glm::vec2(glm::sqrt(glm::max(squares / double(water.count) - mean * mean, glm::dvec2(0.0))));
        return water;
    }

    // The sparks' and the coals' orange; the tank's sandstone is paler, the water blue.
    bool IsSpark(const unsigned char* p)
    {
        return p[0] > 150 && p[0] > p[2] + 110;
    }

    // The sparks seen above the brazier, right of the tank: how many, how many rose past half the
    // height a spark's speed and mean life take it, and how many drifted off the column over the
    // coals.
    struct SparkPixels
    {
        int count = 0;
        int high = 0;
        int drifted = 0;
    };

    SparkPixels FindSparks(const Shot& shot)
    {
        const glm::vec3 top = SPLASH_BRAZIER_CENTRE + glm::vec3(0.0f, SPLASH_BRAZIER_EXTENT.y, 0.0f);
        // Everything the brazier and its coals cover lies below this row.
        const Rectangle brazier = shot.projectBox(
            SPLASH_BRAZIER_CENTRE - SPLASH_BRAZIER_EXTENT,
            top + glm::vec3(SPLASH_BRAZIER_EXTENT.x, 0.02f, SPLASH_BRAZIER_EXTENT.z), VOLUME_MARGIN_PIXELS);
        // The column straight up from the coals as high as the longest-lived spark rises.
        const float rise = SPLASH_SPARK_SPEED * (SPLASH_SPARK_LIFE + SPLASH_SPARK_LIFE_VARIANCE);
        const Rectangle column = shot.projectBox(top - glm::vec3(SPLASH_COALS_HALF_SIZE, 0.0f, SPLASH_COALS_HALF_SIZE),
                                                top + glm::vec3(SPLASH_COALS_HALF_SIZE, rise, SPLASH_COALS_HALF_SIZE),
                                                VOLUME_MARGIN_PIXELS);
        const Rectangle volume = TankVolume(shot);
        const int highRow = shot.project(top + glm::vec3(0.0f, 0.5f * SPLASH_SPARK_SPEED * SPLASH_SPARK_LIFE, 0.0f)).y;
        SparkPixels sparks;
        for (int y = brazier.max.y + 1; y < HEIGHT; ++y)
            for (int x = volume.max.x + 1; x < WIDTH; ++x)
            {
                if (!IsSpark(shot.at(x, y)))
                    continue;
                ++sparks.count;
                sparks.high += y > highRow ? 1 : 0;
                sparks.drifted += x < column.min.x || x > column.max.x ? 1 : 0;
            }
        return sparks;
    }

    std::string Describe(const WaterPixels& water)
    {
        return std::to_string(water.count) + " pixels about (" + std::to_string(water.centroid.x) + ", " +
               std::to_string(water.centroid.y) + "), spread (" + std::to_string(water.spread.x) + ", " +
               std::to_string(water.spread.y) + ")";
    }
} // namespace

TEST(PlayerShowSplash, TheBurstFallsIntoTheTankAndSpreadsWithinItsVolumeWhileSparksRiseFromTheCoalsAndDrift)
{
    RunningShowPlayer player({FRAME_EARLY, FRAME_MIDDLE, FRAME_LATE}, SPLASH_START_FRAME, GROUP_NODE_ID);
    PLAY_PAUSED_SHOW(player);
    EXPECT_EQ(player.m_turn, unsigned(1 + LATE_TURNS)) << "one turn per frame of one run, from the frame before the scene";

    const char* const names[] = {"early", "middle", "late"};
    WaterPixels water[3];
    for (int shot = 0; shot < 3; ++shot)
    {
        water[shot] = FindWater(player.m_shots[shot]);
        RecordProperty(std::string("water ") + names[shot], Describe(water[shot]));
        // The live count comes back from the GPU five frames late: after 6 turns it may still be 0.
        if (shot > 0)
        {
            EXPECT_GT(player.m_particleCounts[shot], 0u) << "the group holds the water at the " << names[shot] << " shot";
        }
        EXPECT_GE(water[shot].count, LEAST_WATER_PIXELS) << "the water is seen at the " << names[shot] << " shot";
        EXPECT_EQ(water[shot].stray, 0) << "water outside the tank's volume at the " << names[shot]
                                        << " shot, the first at " << water[shot].firstStray;
    }
    const WaterPixels& early = water[0];
    const WaterPixels& late = water[2];
    // The ball is still high and round after 6 turns; after 72 the water lies low across the floor.
    EXPECT_LT(late.centroid.y, early.centroid.y - 5.0f)
        << "the water has fallen: " << Describe(early) << " then " << Describe(late);
    EXPECT_GT(late.spread.x, early.spread.x * 1.3f)
        << "the water has spread across the floor: " << Describe(early) << " then " << Describe(late);

    // Beside the tank, the sparks off the coals: above the brazier, some high over it, some blown
    // off the column that rising straight up would keep them in.
    const SparkPixels sparks = FindSparks(player.m_shots[2]);
    RecordProperty("sparks", std::to_string(sparks.count) + " pixels, " + std::to_string(sparks.high) + " high, " +
                                 std::to_string(sparks.drifted) + " drifted");
    EXPECT_GE(sparks.count, 30) << "sparks rise from the coals";
    EXPECT_GE(sparks.high, 5) << "sparks rise high over the brazier";
    EXPECT_GE(sparks.drifted, 5) << "the draught turns sparks aside";
}
