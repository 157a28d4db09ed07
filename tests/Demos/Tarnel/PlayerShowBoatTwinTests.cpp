// The player with its own show at the boat at last light, headless: the boat's twin, its mesh
// turned into a distance field, moved up and meshed again on the GPU, seen paused at one frame
// where the boat's effects are out of range. The window is read back before the swap, and the
// twin's box is found from the boat's own geometry through the frame's camera.
#include "../../../tools/DataGenerator/Show.h"
#include "PausedShowPlayer.h"

#include <glm/common.hpp>
#include <glm/vec3.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using ShowTesting::HEIGHT;
using ShowTesting::Shot;
using ShowTesting::WIDTH;

namespace
{
    // Enough turns for the twin's cached field to be confirmed and meshed.
    constexpr unsigned TURNS_PER_FRAME = 16;
    // Pixels left out along the projected box's edges, where the meshing grid may round either way.
    constexpr int EDGE_MARGIN = 4;

    // The twin glows green-blue: green well above red, unlike the orange boat and the grey sky.
    bool IsTwin(const unsigned char* p)
    {
        return p[1] > 120 && p[1] > p[0] + 60 && p[2] > p[0] + 40;
    }

    struct Rectangle
    {
        int x0 = WIDTH;
        int y0 = HEIGHT;
        int x1 = -1;
        int y1 = -1;
    };

    // The share of twin-coloured pixels over the rectangle, or outside it within `ring` pixels.
    float TwinShare(const Shot& shot, const Rectangle& r, int ring)
    {
        int twin = 0;
        int count = 0;
        for (int y = std::max(r.y0 - ring, 0); y <= std::min(r.y1 + ring, HEIGHT - 1); ++y)
            for (int x = std::max(r.x0 - ring, 0); x <= std::min(r.x1 + ring, WIDTH - 1); ++x)
            {
                const bool inside = x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1;
                if (inside == (ring > 0))
                    continue;
                twin += IsTwin(shot.at(x, y)) ? 1 : 0;
                ++count;
            }
        return count ? float(twin) / float(count) : 0.0f;
    }
} // namespace

TEST(PlayerShowBoatTwin, TheTwinsColourFillsItsBoxOnScreen)
{
    ShowTesting::PausedShowPlayer player({DataGenerator::BOAT_FRAME_PLAIN}, TURNS_PER_FRAME);
    PLAY_PAUSED_SHOW(player);
    const Shot& shot = player.m_shots[0];

    // The hull's box moved by the twin's offset, as the window sees it.
    const glm::vec3 centre = DataGenerator::BOAT_HULL_CENTRE + DataGenerator::BOAT_TWIN_OFFSET;
    const glm::vec3 half = DataGenerator::BOAT_HULL_HALF_EXTENT;
    Rectangle box;
    for (int corner = 0; corner < 8; ++corner)
    {
        const glm::vec3 sign((corner & 1) ? 1.0f : -1.0f, (corner & 2) ? 1.0f : -1.0f, (corner & 4) ? 1.0f : -1.0f);
        const glm::ivec2 p = shot.project(centre + sign * half);
        box.x0 = std::min(box.x0, p.x);
        box.y0 = std::min(box.y0, p.y);
        box.x1 = std::max(box.x1, p.x);
        box.y1 = std::max(box.y1, p.y);
    }
    RecordProperty("twin box", std::to_string(box.x0) + ".." + std::to_string(box.x1) + " x " +
                                   std::to_string(box.y0) + ".." + std::to_string(box.y1));
    ASSERT_GE(box.x0, EDGE_MARGIN + 8);
    ASSERT_GE(box.y0, EDGE_MARGIN + 8);
    ASSERT_LT(box.x1, WIDTH - EDGE_MARGIN - 8);
    ASSERT_LT(box.y1, HEIGHT - EDGE_MARGIN - 8);
    ASSERT_GT(box.x1 - box.x0, 60) << "the twin is large enough to judge";
    ASSERT_GT(box.y1 - box.y0, 20) << "the twin is large enough to judge";

    const Rectangle inner{box.x0 + EDGE_MARGIN, box.y0 + EDGE_MARGIN, box.x1 - EDGE_MARGIN, box.y1 - EDGE_MARGIN};
    const Rectangle outer{box.x0 - EDGE_MARGIN, box.y0 - EDGE_MARGIN, box.x1 + EDGE_MARGIN, box.y1 + EDGE_MARGIN};
    const float filled = TwinShare(shot, inner, 0);
    const float spilled = TwinShare(shot, outer, 4);
    RecordProperty("twin share inside", std::to_string(filled));
    RecordProperty("twin share around", std::to_string(spilled));
    const unsigned char* middle = shot.at((box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2);
    RecordProperty("twin middle",
                   std::to_string(middle[0]) + ", " + std::to_string(middle[1]) + ", " + std::to_string(middle[2]));
    EXPECT_GE(filled, 0.98f) << "the twin's colour fills its box";
    EXPECT_LE(spilled, 0.02f) << "the twin ends at its box";
}
