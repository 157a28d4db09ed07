// The player with its own show in section "Tide", headless in a 320 x 180 window: paused at two
// frames of the layer, the glowing box stands where its sine bob and its spin put it, and the
// buoy of the motion model where its animation's keys put it. The window is read back before
// each swap; the expected outlines are worked out here from the camera, the formulas and the
// frame, not read from the renderer.
#include "../../../tools/DataGenerator/MusicSections.h"
#include "../../../tools/DataGenerator/Show.h"
#include "PausedShowPlayer.h"

#include <glm/gtc/matrix_transform.hpp>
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
    // Turns at each frame before the window is read: enough for the temporal history to settle.
    constexpr unsigned TURNS_PER_FRAME = 8;
    constexpr int LAYER_START = int(DataGenerator::MusicSectionStartFrame(DataGenerator::MUSIC_SECTION_TIDE));
    constexpr float PI = 3.14159265f;

    // What a set of pixels covers: its count and centroid, and the box around it.
    struct Region
    {
        float area = 0.0f;
        glm::vec2 centroid{0.0f};
        glm::vec2 min{1e9f};
        glm::vec2 max{-1e9f};
    };

    // Pixel centres of the window, with the rows bottom up as GL reads them.
    template <typename Predicate>
    Region Measure(const Shot& image, Predicate&& belongs)
    {
        Region region;
        for (int y = 0; y < HEIGHT; ++y)
            for (int x = 0; x < WIDTH; ++x)
            {
                const unsigned char* p = image.at(x, y);
                if (!belongs(int(p[0]), int(p[1]), int(p[2])))
                    continue;
                const glm::vec2 centre(float(x) + 0.5f, float(y) + 0.5f);
                region.area += 1.0f;
                region.centroid += centre;
                region.min = glm::min(region.min, centre);
                region.max = glm::max(region.max, centre);
            }
        if (region.area > 0.0f)
            region.centroid /= region.area;
        return region;
    }

    // The box glows orange, the buoy sky blue; the night is black.
    bool IsBox(int r, int g, int b)
    {
        return r > 90 && r > g + 50 && r > b + 50;
    }

    bool IsBuoy(int r, int g, int b)
    {
        return b > 90 && b > r + 50 && g > r;
    }

    float Cross(const glm::vec2& o, const glm::vec2& a, const glm::vec2& b)
    {
        return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
    }

    // The area, centroid and bounds of the convex hull of the points: the outline of a convex
    // solid is the hull of its projected corners.
    Region Hull(std::vector<glm::vec2> points)
    {
        std::sort(points.begin(), points.end(),
                  [](const glm::vec2& a, const glm::vec2& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
        std::vector<glm::vec2> hull(2 * points.size());
        size_t k = 0;
        for (size_t i = 0; i < points.size(); ++i)
        {
            while (k >= 2 && Cross(hull[k - 2], hull[k - 1], points[i]) <= 0.0f)
                --k;
            hull[k++] = points[i];
        }
        for (size_t i = points.size() - 1, lower = k + 1; i-- > 0;)
        {
            while (k >= lower && Cross(hull[k - 2], hull[k - 1], points[i]) <= 0.0f)
                --k;
            hull[k++] = points[i];
        }
        hull.resize(k - 1);

        Region region;
        float twiceArea = 0.0f;
        glm::vec2 weighted(0.0f);
        for (size_t i = 0; i < hull.size(); ++i)
        {
            const glm::vec2& a = hull[i];
            const glm::vec2& b = hull[(i + 1) % hull.size()];
            const float c = a.x * b.y - b.x * a.y;
            twiceArea += c;
            weighted += (a + b) * c;
            region.min = glm::min(region.min, a);
            region.max = glm::max(region.max, a);
        }
        region.area = 0.5f * twiceArea;
        region.centroid = weighted / (3.0f * twiceArea);
        return region;
    }

    glm::vec3 Vec3(const float (&v)[3])
    {
        return glm::vec3(v[0], v[1], v[2]);
    }

    // The tide's camera: 16:9 filling the window, looking down -z from its position.
    glm::vec2 Project(const glm::vec3& point)
    {
        const glm::vec3 eye = Vec3(DataGenerator::TIDE_CAMERA_POSITION);
        const glm::mat4 view = glm::lookAt(eye, eye - glm::vec3(0.0f, 0.0f, 1.0f), glm::vec3(0.0f, 1.0f, 0.0f));
        const glm::mat4 projection = glm::perspective(glm::radians(DataGenerator::TIDE_CAMERA_FOV_Y),
                                                      float(WIDTH) / float(HEIGHT), 0.1f, 100.0f);
        const glm::vec4 clip = projection * view * glm::vec4(point, 1.0f);
        return glm::vec2((clip.x / clip.w * 0.5f + 0.5f) * float(WIDTH),
                         (clip.y / clip.w * 0.5f + 0.5f) * float(HEIGHT));
    }

    // Where the box's transform node puts it at the layer's frame: the sine adds to the resting
    // height, the spin turns it about y by the layer's seconds times its rate.
    glm::mat4 BoxMatrix(int layerFrame)
    {
        using namespace DataGenerator;
        glm::vec3 position = Vec3(TIDE_BOX_POSITION);
        position.y += TIDE_BOB_AMPLITUDE *
                      std::sin(2.0f * PI * (float(layerFrame) + TIDE_BOB_PHASE) / TIDE_BOB_WAVELENGTH);
        const float degrees = float(layerFrame) * TIDE_SPIN_DEGREES_PER_SECOND / 24.0f;
        const glm::mat4 placed = glm::translate(glm::mat4(1.0f), position);
        const glm::mat4 turned = glm::rotate(placed, glm::radians(degrees), glm::vec3(0.0f, 1.0f, 0.0f));
        return glm::scale(turned, glm::vec3(TIDE_BOX_SCALE));
    }

    Region ExpectedBox(int layerFrame)
    {
        const glm::mat4 matrix = BoxMatrix(layerFrame);
        std::vector<glm::vec2> corners;
        for (int i = 0; i < 8; ++i)
        {
            const glm::vec4 corner(i & 1 ? 1.0f : -1.0f, i & 2 ? 1.0f : -1.0f, i & 4 ? 1.0f : -1.0f, 1.0f);
            corners.push_back(Project(glm::vec3(matrix * corner)));
        }
        return Hull(corners);
    }

    // "Drift" lifts the buoy, a right triangle with unit legs from the origin in the xy plane,
    // from y = 0 at 0 s to y = 1 at 2 s, and loops; the model node's placement sits on top.
    Region ExpectedBuoy(int layerFrame)
    {
        using namespace DataGenerator;
        const float seconds = std::fmod(float(layerFrame) / 24.0f, 2.0f);
        const glm::vec3 lift(0.0f, seconds * 0.5f, 0.0f);
        std::vector<glm::vec2> corners;
        for (const glm::vec3& vertex : {glm::vec3(0.0f), glm::vec3(1.0f, 0.0f, 0.0f), glm::vec3(0.0f, 1.0f, 0.0f)})
            corners.push_back(Project(Vec3(TIDE_MODEL_POSITION) + TIDE_MODEL_SCALE * (vertex + lift)));
        return Hull(corners);
    }

    std::string Describe(const glm::vec2& v)
    {
        return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ")";
    }
} // namespace

TEST(PlayerShowTide, TheBoxFollowsItsModifiersAndTheBuoyItsAnimationKeys)
{
    ShowTesting::PausedShowPlayer player({DataGenerator::TIDE_FRAME_FIRST, DataGenerator::TIDE_FRAME_SECOND},
                                         TURNS_PER_FRAME);
    PLAY_PAUSED_SHOW(player);
    const std::vector<int>& sought = player.m_sought;

    // Outlines in pixels: centroids within a pixel and a half, areas within an eighth, the box's
    // extent (which the spin widens and narrows) within two pixels.
    constexpr float CENTROID_TOLERANCE = 1.5f;
    constexpr float AREA_TOLERANCE = 0.125f;
    constexpr float EXTENT_TOLERANCE = 2.0f;
    struct Seen
    {
        Region box;
        Region buoy;
        Region expectedBox;
        Region expectedBuoy;
    };
    std::vector<Seen> shots;
    for (size_t i = 0; i < sought.size(); ++i)
    {
        const int layerFrame = sought[i] - LAYER_START;
        const Shot& image = player.m_shots[i];
        Seen shot{Measure(image, IsBox), Measure(image, IsBuoy), ExpectedBox(layerFrame), ExpectedBuoy(layerFrame)};
        const std::string at = "at layer frame " + std::to_string(layerFrame);
        RecordProperty("box " + at, Describe(shot.box.centroid) + " expected " + Describe(shot.expectedBox.centroid));
        RecordProperty("buoy " + at,
                       Describe(shot.buoy.centroid) + " expected " + Describe(shot.expectedBuoy.centroid));

        ASSERT_GT(shot.box.area, 0.0f) << "the box glows " << at;
        ASSERT_GT(shot.buoy.area, 0.0f) << "the buoy glows " << at;
        const struct
        {
            const char* name;
            const Region& seen;
            const Region& expected;
        } pieces[] = {{"box", shot.box, shot.expectedBox}, {"buoy", shot.buoy, shot.expectedBuoy}};
        for (const auto& piece : pieces)
        {
            EXPECT_NEAR(piece.seen.centroid.x, piece.expected.centroid.x, CENTROID_TOLERANCE)
                << piece.name << " " << at;
            EXPECT_NEAR(piece.seen.centroid.y, piece.expected.centroid.y, CENTROID_TOLERANCE)
                << piece.name << " " << at;
            EXPECT_NEAR(piece.seen.area, piece.expected.area, piece.expected.area * AREA_TOLERANCE)
                << piece.name << " " << at;
        }
        EXPECT_NEAR(shot.box.max.x - shot.box.min.x, shot.expectedBox.max.x - shot.expectedBox.min.x,
                    EXTENT_TOLERANCE)
            << "the box's width follows its turn " << at;
        shots.push_back(shot);
    }

    // Between the two frames both move as their formulas say: the box rises with the sine and
    // turns wider, the buoy drops as its loop starts again.
    const Seen& first = shots[0];
    const Seen& second = shots[1];
    const glm::vec2 boxMove = second.box.centroid - first.box.centroid;
    const glm::vec2 expectedBoxMove = second.expectedBox.centroid - first.expectedBox.centroid;
    EXPECT_GT(expectedBoxMove.y, 20.0f) << "the frames are chosen for a clear rise";
    // The modifiers count the layer's frames: fed the timeline's, the box would stand elsewhere.
    float misplaced = 0.0f;
    for (int frame : sought)
        misplaced = std::max(misplaced, glm::length(ExpectedBox(frame).centroid -
                                                    ExpectedBox(frame - LAYER_START).centroid));
    EXPECT_GT(misplaced, 10.0f) << "the frames tell the layer's frame from the timeline's";
    EXPECT_NEAR(boxMove.x, expectedBoxMove.x, CENTROID_TOLERANCE);
    EXPECT_NEAR(boxMove.y, expectedBoxMove.y, CENTROID_TOLERANCE);
    const float widening = (second.box.max.x - second.box.min.x) - (first.box.max.x - first.box.min.x);
    const float expectedWidening = (second.expectedBox.max.x - second.expectedBox.min.x) -
                                   (first.expectedBox.max.x - first.expectedBox.min.x);
    EXPECT_GT(expectedWidening, 8.0f) << "the frames are chosen for a clear turn";
    EXPECT_NEAR(widening, expectedWidening, EXTENT_TOLERANCE);

    const glm::vec2 buoyMove = second.buoy.centroid - first.buoy.centroid;
    const glm::vec2 expectedBuoyMove = second.expectedBuoy.centroid - first.expectedBuoy.centroid;
    EXPECT_LT(expectedBuoyMove.y, -20.0f) << "the frames are chosen for a clear drop";
    EXPECT_NEAR(buoyMove.x, expectedBuoyMove.x, CENTROID_TOLERANCE);
    EXPECT_NEAR(buoyMove.y, expectedBuoyMove.y, CENTROID_TOLERANCE);
}
