// The player with its own show at the fountain on the quay, headless in a 320 x 180 window. The
// timeline runs, one frame per turn whatever the machine's speed, from one frame before the scene
// starts to FRAME_SPRAYING, 48 turns into the scene (a paused timeline would emit nothing), while
// the spray's lighting node is in range; it then jumps to a while before FOUNTAIN_FRAME_UNDRAWN,
// while the renderer's node is still in range and the lighting node no longer is, and runs on to
// it. The window is read back before the swap at each of the two frames, and the places to look
// at are found from the scene's own geometry through the frame's camera.
#include "../../../tools/DataGenerator/MusicSections.h"
#include "../../../tools/DataGenerator/Show.h"
#include "RunningShowPlayer.h"

#include <glm/common.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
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
    using namespace DataGenerator;

    // The scene is played from its first frame for this many turns before the first shot.
    constexpr int SPRAY_TURNS = 48;
    constexpr int FRAME_SPRAYING = FOUNTAIN_START_FRAME + SPRAY_TURNS - 1;
    constexpr uint GROUP_NODE_ID = MUSIC_SECTION_TIDE * SHOW_NODES_PER_LAYER + FOUNTAIN_SYSTEM_NODE;
    // How far past the plume's box a drop may be seen: the points' own size and the pixels'.
    constexpr float PLUME_MARGIN = 0.3f;
    constexpr int PLUME_MARGIN_PIXELS = 3;

    using RunningShowPlayer = ShowTesting::RunningShowPlayer;

    constexpr int LAYER_START = int(MusicSectionStartFrame(MUSIC_SECTION_TIDE));
    static_assert(FOUNTAIN_FRAME_UNDRAWN - RunningShowPlayer::RUN_UP - LAYER_START <= FOUNTAIN_DRAWN_LAST_FRAME,
                  "the run to the undrawn frame starts while the renderer's node is in range");
    static_assert(FRAME_SPRAYING - LAYER_START <= FOUNTAIN_LIT_LAST_FRAME &&
                      FOUNTAIN_FRAME_UNDRAWN - RunningShowPlayer::RUN_UP - LAYER_START > FOUNTAIN_LIT_LAST_FRAME,
                  "the spray is lit at the first shot and unlit over the whole run to the second");
    // How much of the quay's brightness the spray's shadow must take at least.
    constexpr float SHADOW_DARKENING = 0.1f;

    // The basin's sandstone in the lamp's light: warm, with more red than blue.
    bool IsLitSandstone(const unsigned char* p)
    {
        return p[0] > 40 && p[0] > p[2] + 10;
    }

    // The spray's water colour; nothing else in the scene is blue.
    bool IsSpray(const unsigned char* p)
    {
        return p[2] > 80 && p[2] > p[0] + 40;
    }

    // The emitter's velocity-age curve at normalised age t.
    float VelocityScale(float t)
    {
        const glm::vec4& c = FOUNTAIN_VELOCITY_AGE_COEFFICIENTS;
        const float s = 1.0f - t;
        return s * s * s * c.x + 3.0f * s * s * t * c.y + 3.0f * s * t * t * c.z + t * t * t * c.w;
    }

    // The world box that every drop stays in: it leaves the cone within the cone's half angle and
    // travels along that line by speed x life x the integral of the curve over its age so far.
    struct Box
    {
        glm::vec3 min;
        glm::vec3 max;
    };

    // The farthest the curve carries a drop forward and back along its line, as shares of speed
    // x life.
    struct Reach
    {
        float highest = 0.0f;
        float lowest = 0.0f;
    };

    Reach CurveReach()
    {
        constexpr int STEPS = 1000;
        float integral = 0.0f;
        Reach reach;
        for (int i = 0; i < STEPS; ++i)
        {
            integral += VelocityScale((float(i) + 0.5f) / float(STEPS)) / float(STEPS);
            reach.highest = std::max(reach.highest, integral);
            reach.lowest = std::min(reach.lowest, integral);
        }
        return reach;
    }

    Box PlumeBox()
    {
        const auto [highest, lowest] = CurveReach();
        const float reach = FOUNTAIN_SPEED * (FOUNTAIN_LIFE + FOUNTAIN_LIFE_VARIANCE);
        const glm::vec3 cone = FOUNTAIN_CONE_SCALE;
        const float sine = cone.x / std::sqrt(cone.x * cone.x + cone.y * cone.y);
        const float side = cone.x + reach * std::max(highest, -lowest) * sine + PLUME_MARGIN;
        return {FOUNTAIN_NOZZLE + glm::vec3(-side, reach * lowest - PLUME_MARGIN, -side),
                FOUNTAIN_NOZZLE + glm::vec3(side, cone.y + reach * highest + PLUME_MARGIN, side)};
    }

    // Where the spot throws a point's shadow on the quay, the plane y = 0.
    glm::vec3 QuayShadow(const glm::vec3& point)
    {
        const glm::vec3& spot = FOUNTAIN_SPOT_POSITION;
        return spot + (point - spot) * (spot.y / (spot.y - point.y));
    }

    // The mean luminance of the quay along the middle of the spray's shadow, from the quay point
    // near to far, three pixels wide.
    float MeanLuminance(const Shot& shot, const glm::vec3& near, const glm::vec3& far, int& pixels)
    {
        const glm::ivec2 a = shot.project(near);
        const glm::ivec2 b = shot.project(far);
        float sum = 0.0f;
        pixels = 0;
        for (int y = std::min(a.y, b.y); y <= std::max(a.y, b.y); ++y)
            for (int x = a.x - 1; x <= a.x + 1; ++x)
            {
                sum += shot.luminance(x, y);
                ++pixels;
            }
        return pixels ? sum / float(pixels) : 0.0f;
    }

    std::string Describe(const unsigned char* p)
    {
        return "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) + ")";
    }
} // namespace

TEST(PlayerShowFountain, TheSprayRisesOverTheLitBasinShadowsTheQuayWhileLitAndIsUnseenOnceItsRendererIsOutOfRange)
{
    RunningShowPlayer player({FRAME_SPRAYING, FOUNTAIN_FRAME_UNDRAWN}, FOUNTAIN_START_FRAME, GROUP_NODE_ID);
    PLAY_PAUSED_SHOW(player);
    EXPECT_EQ(player.m_turn, unsigned(1 + SPRAY_TURNS + 1 + RunningShowPlayer::RUN_UP))
        << "one turn per frame of each run, from the frame it starts at";
    const Shot& spraying = player.m_shots[0];
    const Shot& undrawn = player.m_shots[1];

    // The basin: the middle of its front face, lit sandstone in both shots.
    const glm::vec3 front = FOUNTAIN_BASIN_CENTRE + glm::vec3(0.0f, 0.0f, FOUNTAIN_BASIN_EXTENT.z);
    for (const Shot* shot : {&spraying, &undrawn})
    {
        const glm::ivec2 face = shot->project(front);
        ASSERT_TRUE(face.x > 0 && face.x < WIDTH && face.y > 0 && face.y < HEIGHT) << "the basin is in the shot";
        EXPECT_TRUE(IsLitSandstone(shot->at(face.x, face.y)))
            << "the basin's front is lit sandstone: " << Describe(shot->at(face.x, face.y));
    }

    // Above the basin: the column over the nozzle, from a little above it to the height that the
    // shortest-lived drops still reach, shows the spray's colour in most of its pixels.
    const float shortestReach = FOUNTAIN_SPEED * (FOUNTAIN_LIFE - FOUNTAIN_LIFE_VARIANCE);
    const glm::ivec2 columnBottom = spraying.project(FOUNTAIN_NOZZLE + glm::vec3(0.0f, FOUNTAIN_CONE_SCALE.y, 0.0f));
    const glm::ivec2 columnTop = spraying.project(FOUNTAIN_NOZZLE + glm::vec3(0.0f, 0.25f * shortestReach, 0.0f));
    ASSERT_GT(columnTop.y, columnBottom.y + 10) << "the column is tall enough to judge";
    ASSERT_LT(columnTop.y, HEIGHT) << "the spray's column is in the shot";
    int columnPixels = 0;
    int columnSpray = 0;
    for (int y = columnBottom.y; y <= columnTop.y; ++y)
        for (int x = columnBottom.x - 1; x <= columnBottom.x + 1; ++x)
        {
            ++columnPixels;
            columnSpray += IsSpray(spraying.at(x, y)) ? 1 : 0;
        }
    RecordProperty("spray in the column", std::to_string(columnSpray) + " of " + std::to_string(columnPixels));
    EXPECT_GT(columnSpray * 2, columnPixels) << "the spray rises over the basin";

    // Nowhere outside the plume, and nowhere at all once the renderer is out of range.
    const Box plumeBox = PlumeBox();
    const ShowTesting::Rectangle plume = spraying.projectBox(plumeBox.min, plumeBox.max, PLUME_MARGIN_PIXELS);
    int sprayPixels = 0;
    int strayPixels = 0;
    int undrawnPixels = 0;
    std::string firstStray;
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x)
        {
            if (IsSpray(spraying.at(x, y)))
            {
                ++sprayPixels;
                if (!plume.holds(x, y) && strayPixels++ == 0)
                    firstStray = std::to_string(x) + ", " + std::to_string(y) + ": " + Describe(spraying.at(x, y));
            }
            if (IsSpray(undrawn.at(x, y)))
                ++undrawnPixels;
        }
    RecordProperty("spray pixels", std::to_string(sprayPixels));
    EXPECT_EQ(strayPixels, 0) << "drops outside the plume's box, the first at " << firstStray;
    EXPECT_GT(player.m_particleCounts[0], 0u) << "the group holds the spray while it is drawn";
    EXPECT_GT(player.m_particleCounts[1], 0u) << "the spray goes on after its renderer's frames";
    EXPECT_EQ(undrawnPixels, 0) << "the spray is drawn by no renderer after the renderer's frames";

    // The spray's shadow: the quay in front of the basin where the spot's light passes through
    // the column on its way down, past the basin's own shadow, up to the top of the shortest-lived
    // drops. While the lighting node is in range the drops block the light there; once it is out
    // of range nothing casts the spray's shadow.
    const glm::vec3 columnFoot = FOUNTAIN_NOZZLE + glm::vec3(0.0f, FOUNTAIN_CONE_SCALE.y, 0.0f);
    const glm::vec3 columnHead = FOUNTAIN_NOZZLE + glm::vec3(0.0f, CurveReach().highest * shortestReach, 0.0f);
    const glm::vec3 basinEdge = FOUNTAIN_BASIN_CENTRE + glm::vec3(0.0f, FOUNTAIN_BASIN_EXTENT.y, FOUNTAIN_BASIN_EXTENT.z);
    const glm::vec3 near(0.0f, 0.0f, std::max(QuayShadow(columnFoot).z, QuayShadow(basinEdge).z) + 0.2f);
    const glm::vec3 far(0.0f, 0.0f, QuayShadow(columnHead).z);
    ASSERT_GT(far.z, near.z + 0.3f) << "the spray's shadow reaches past the basin's";
    int shadowPixels = 0;
    const float shadowed = MeanLuminance(spraying, near, far, shadowPixels);
    const float unshadowed = MeanLuminance(undrawn, near, far, shadowPixels);
    RecordProperty("quay in the spray's shadow", std::to_string(shadowed) + " lit, " + std::to_string(unshadowed) +
                                                     " unlit, over " + std::to_string(shadowPixels) + " pixels");
    ASSERT_GE(shadowPixels, 6) << "the shadow's strip is seen";
    EXPECT_GT(unshadowed, 0.02f) << "the spot lights the quay in front of the basin";
    EXPECT_LT(shadowed, (1.0f - SHADOW_DARKENING) * unshadowed)
        << "the spray shadows the quay while its lighting node is in range: " << shadowed << " against "
        << unshadowed;
}
