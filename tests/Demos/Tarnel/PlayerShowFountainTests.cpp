// The player with its own show at the fountain on the quay, headless in a 320 x 180 window. The
// timeline runs, one frame per turn whatever the machine's speed, from one frame before the scene
// starts to FOUNTAIN_FRAME_SPRAYING, 48 turns into the scene; it then jumps to a little before
// FOUNTAIN_FRAME_UNDRAWN and runs on to it. The window is read back before the swap at each of the
// two frames, and the places to look at are found from the scene's own geometry through the
// frame's camera.
#include "../../../tools/DataGenerator/Show.h"
#include "PausedShowPlayer.h"

#include <glm/vec3.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using ShowTesting::HEIGHT;
using ShowTesting::Shot;
using ShowTesting::WIDTH;

namespace
{
    // The scene is played from its first frame for this many turns before the first shot.
    constexpr int SPRAY_TURNS = 48;
    constexpr int FRAME_SPRAYING = DataGenerator::FOUNTAIN_START_FRAME + SPRAY_TURNS - 1;

    // Runs the timeline at one frame a turn through the sought frames: from the frame before the
    // scene's start to the first, and from RUN_UP frames before each later one to it.
    class RunningShowPlayer : public ShowTesting::PausedShowPlayer
    {
    public:
        static constexpr int RUN_UP = 24;

        explicit RunningShowPlayer(std::vector<int> frames)
            : PausedShowPlayer(std::move(frames), 1)
        {
        }

        ErrorCode update() override
        {
            // The music clock is replaced by a steady one: each turn moves the timeline one frame.
            m_deltaTime = 1.0 / 24.0;
            const size_t shots = m_shots.size();
            if (shots == m_jumpedForShot)
            {
                // The frame before the first frame of the run; the timeline's own step comes next.
                const int runStart = shots == 0 ? DataGenerator::FOUNTAIN_START_FRAME - 1 : m_sought[shots] - RUN_UP;
                m_api.m_frame = double(runStart - 1);
                m_api.m_playbackState = Runtime::PLAYBACK_STATE_PLAYING;
                ++m_jumpedForShot;
            }
            return TarnelApplication::update();
        }

        ErrorCode render() override
        {
            const ErrorCode code = TarnelApplication::render();
            if (code != ERROR_CODE_NONE)
                m_renderCode = code;
            if (int(m_api.m_frame) == m_sought[m_shots.size()])
            {
                readWindow();
                m_quit = m_shots.size() == m_sought.size();
            }
            ++m_turn;
            return code;
        }

    private:
        size_t m_jumpedForShot = 0;
    };

    // The basin's sandstone in the lamp's light: warm, with more red than blue.
    bool IsLitSandstone(const unsigned char* p)
    {
        return p[0] > 40 && p[0] > p[2] + 10;
    }
} // namespace

TEST(PlayerShowFountain, TheBasinStandsLitOnTheQuay)
{
    RunningShowPlayer player({FRAME_SPRAYING});
    PLAY_PAUSED_SHOW(player);
    EXPECT_EQ(player.m_turn, unsigned(SPRAY_TURNS + 1)) << "one turn before the scene, then one per frame";
    const Shot& shot = player.m_shots[0];

    // The middle of the basin's front face, facing the camera.
    const glm::vec3 front = DataGenerator::FOUNTAIN_BASIN_CENTRE +
                            glm::vec3(0.0f, 0.0f, DataGenerator::FOUNTAIN_BASIN_EXTENT.z);
    const glm::ivec2 face = shot.project(front);
    ASSERT_TRUE(face.x > 0 && face.x < WIDTH && face.y > 0 && face.y < HEIGHT) << "the basin is in the shot";
    const unsigned char* p = shot.at(face.x, face.y);
    RecordProperty("basin front", std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]));
    EXPECT_TRUE(IsLitSandstone(p)) << "the basin's front is lit sandstone: " << int(p[0]) << ", " << int(p[1]) << ", "
                                   << int(p[2]);
    // The night above the quay.
    EXPECT_LT(shot.luminance(WIDTH / 2, HEIGHT - 3), 0.02f) << "the sky above the quay is dark";
}
