// The player with its own show at the fog bank over the harbour, headless in a 320 x 180 window.
// The timeline runs, one frame per turn whatever the machine's speed, from one frame before the
// scene starts to FRAME_WITH_LINES, 48 turns into the scene, while the line renderer's node is in
// range, and runs on past the node's last frame to two shots without it, two frames apart. The
// window is read back before the swap at each shot; the places to look at are found from the
// emitter's box through the frame's camera.
//
// Lines are told from the blobs by what leaves a pixel when the renderer's node leaves its range:
// the bank drifts slowly and only grows over a few frames, so a pixel that darkens between two
// shots lost a line. Between the two shots without lines no pixel darkens so.
#include "../../../tools/DataGenerator/MusicSections.h"
#include "../../../tools/DataGenerator/Show.h"
#include "RunningShowPlayer.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <gtest/gtest.h>

#include <string>

using ShowTesting::HEIGHT;
using ShowTesting::RunningShowPlayer;
using ShowTesting::Shot;
using ShowTesting::WIDTH;

namespace
{
    using namespace DataGenerator;

    constexpr int BANK_TURNS = 48;
    constexpr int FRAME_WITH_LINES = FOG_BANK_START_FRAME + BANK_TURNS - 1;
    constexpr int LAYER_START = int(MusicSectionStartFrame(MUSIC_SECTION_FOG));
    constexpr int FRAME_WITHOUT_LINES = LAYER_START + FOG_BANK_LINES_LAST_FRAME + 2;
    constexpr int FRAME_LATER_WITHOUT_LINES = FRAME_WITHOUT_LINES + 2;
    static_assert(FRAME_WITH_LINES - LAYER_START <= FOG_BANK_LINES_LAST_FRAME,
                  "the first shot is taken while the line renderer's node is in range");
    static_assert(FRAME_WITHOUT_LINES - FRAME_WITH_LINES <= RunningShowPlayer::RUN_UP &&
                      FRAME_LATER_WITHOUT_LINES < int(MusicSectionEndFrame(MUSIC_SECTION_FOG)),
                  "the shots without lines are run on to, within the layer");
    constexpr uint GROUP_NODE_ID = MUSIC_SECTION_FOG * SHOW_NODES_PER_LAYER + FOG_BANK_SYSTEM_NODE;
    // Turns each shot's frame is held paused: the particles stand still and the lighting's
    // temporal blend settles.
    constexpr unsigned HOLD_TURNS = 8;

    // A drop of a pixel's luminance between two shots that a line leaving it makes, and that the
    // bank's own slow drift does not.
    constexpr float LINE_LUMINANCE = 6.0f / 255.0f;

    // The mean luminance of the square of the given half size around the pixel.
    float MeanLuminance(const Shot& shot, const glm::ivec2& pixel, int half)
    {
        float sum = 0.0f;
        int count = 0;
        for (int y = pixel.y - half; y <= pixel.y + half; ++y)
            for (int x = pixel.x - half; x <= pixel.x + half; ++x)
            {
                sum += shot.luminance(x, y);
                ++count;
            }
        return sum / float(count);
    }

    bool InShot(const glm::ivec2& pixel, int margin)
    {
        return pixel.x >= margin && pixel.x < WIDTH - margin && pixel.y >= margin && pixel.y < HEIGHT - margin;
    }

    // The pixels whose luminance drops by more than LINE_LUMINANCE from one shot to the next.
    int DarkenedPixels(const Shot& before, const Shot& after)
    {
        int count = 0;
        for (int y = 0; y < HEIGHT; ++y)
            for (int x = 0; x < WIDTH; ++x)
                count += before.luminance(x, y) - after.luminance(x, y) > LINE_LUMINANCE ? 1 : 0;
        return count;
    }
} // namespace

TEST(PlayerShowFogBank, TheBankIsPalerInItsCoreThanAtItsFringeAndShowsLinesOnlyWithItsLineRenderer)
{
    RunningShowPlayer player({FRAME_WITH_LINES, FRAME_WITHOUT_LINES, FRAME_LATER_WITHOUT_LINES},
                             FOG_BANK_START_FRAME, GROUP_NODE_ID, HOLD_TURNS);
    PLAY_PAUSED_SHOW(player);
    EXPECT_EQ(player.m_turn, unsigned(1 + FRAME_LATER_WITHOUT_LINES - FOG_BANK_START_FRAME + 1 + 3 * HOLD_TURNS))
        << "one turn per frame of one run, from the frame before the scene, and the held turns";
    const Shot& withLines = player.m_shots[0];
    const Shot& withoutLines = player.m_shots[1];
    const Shot& laterWithoutLines = player.m_shots[2];
    for (size_t shot = 0; shot < player.m_particleCounts.size(); ++shot)
        EXPECT_GT(player.m_particleCounts[shot], 0u) << "the group holds the bank at shot " << shot;

    // The core: the box's middle. The fringe: the bank's ends as the camera sees them, the middle
    // of the box's near upright edges, where the particles thin out as they drift.
    const glm::ivec2 core = withLines.project(FOG_BANK_CENTRE);
    const glm::ivec2 fringes[] = {
        withLines.project(FOG_BANK_CENTRE + glm::vec3(-FOG_BANK_EXTENT.x, 0.0f, FOG_BANK_EXTENT.z)),
        withLines.project(FOG_BANK_CENTRE + glm::vec3(FOG_BANK_EXTENT.x, 0.0f, FOG_BANK_EXTENT.z))};
    ASSERT_TRUE(InShot(core, 3)) << "the bank's core is in the shot";
    const float coreLuminance = MeanLuminance(withLines, core, 3);
    RecordProperty("core", std::to_string(coreLuminance));
    EXPECT_GT(coreLuminance, 0.15f) << "the bank's core is pale against the night";
    for (const glm::ivec2& fringe : fringes)
    {
        ASSERT_TRUE(InShot(fringe, 3)) << "the bank's fringe is in the shot";
        const float fringeLuminance = MeanLuminance(withLines, fringe, 3);
        RecordProperty("fringe at x " + std::to_string(fringe.x), std::to_string(fringeLuminance));
        EXPECT_GT(coreLuminance, fringeLuminance + 0.05f)
            << "the core is paler than the fringe at " << fringe.x << ", " << fringe.y << ": " << coreLuminance
            << " against " << fringeLuminance;
    }

    const int linePixels = DarkenedPixels(withLines, withoutLines);
    const int driftPixels = DarkenedPixels(withoutLines, laterWithoutLines);
    RecordProperty("line pixels", std::to_string(linePixels));
    RecordProperty("pixels darkened without lines", std::to_string(driftPixels));
    EXPECT_GT(linePixels, WIDTH * HEIGHT / 200) << "lines join the bank's particles while their renderer is in range";
    EXPECT_LT(driftPixels * 20, linePixels) << "no line is left once the renderer's node is out of range";
}
