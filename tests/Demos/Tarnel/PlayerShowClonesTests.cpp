// The player with its own show on the quay at dusk, headless: the clones that the quay's layer
// adds late in the layer, seen paused at two frames. Lanterns spread along a spline by a spline
// affector are found where the curve, built here on the CPU from the same points, puts them; the
// crates of a randomized grid are counted; and the places where the hidden sources would be drawn
// show none of them. The window is read back before each swap.
#include "../../../tools/DataGenerator/MusicSections.h"
#include "../../../tools/DataGenerator/Show.h"
#include "PausedShowPlayer.h"

#include "Scene.h"
#include "Splines/SplineSystem.h"

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

using ShowTesting::HEIGHT;
using ShowTesting::Shot;
using ShowTesting::WIDTH;

namespace
{
    constexpr unsigned TURNS_PER_FRAME = 10;
    constexpr int LAYER_START = int(DataGenerator::MusicSectionStartFrame(DataGenerator::MUSIC_SECTION_HOMEWARD));
    // The layer's last frame, where the lanterns' offset is keyed to its end value.
    constexpr int LAYER_LAST_FRAME =
        int(DataGenerator::MusicSectionEndFrame(DataGenerator::MUSIC_SECTION_HOMEWARD)) - LAYER_START - 1;
    // How far from a projected point a test looks for the blob drawn there.
    constexpr int SEARCH_RADIUS = 5;

    using PixelTest = bool (*)(const unsigned char* p);

    // The lanterns glow so brightly that they show almost white, brighter than the lamplit quay
    // at its brightest.
    bool IsLantern(const unsigned char* p)
    {
        return p[0] > 235 && p[1] > 225;
    }

    // The crates glow green, which nothing else on the quay does.
    bool IsCrate(const unsigned char* p)
    {
        return p[1] > 100 && p[1] > p[0] + 50 && p[1] > p[2] + 50;
    }

    // The float glows blue.
    bool IsFloat(const unsigned char* p)
    {
        return p[2] > 120 && p[2] > p[0] + 60 && p[2] > p[1] + 20;
    }

    // A 4-connected blob of pixels that pass the test.
    struct Blob
    {
        glm::vec2 centre{0.0f};
        int size = 0;
    };

    bool Inside(int x, int y)
    {
        return x >= 0 && y >= 0 && x < WIDTH && y < HEIGHT;
    }

    // Every blob of the shot, in the order of their first pixel from the bottom row up.
    std::vector<Blob> FindBlobs(const Shot& shot, PixelTest test, std::vector<int>* labels = nullptr)
    {
        std::vector<int> label(size_t(WIDTH) * HEIGHT, -1);
        std::vector<Blob> blobs;
        std::vector<glm::ivec2> stack;
        for (int y = 0; y < HEIGHT; ++y)
            for (int x = 0; x < WIDTH; ++x)
            {
                if (label[size_t(y) * WIDTH + x] >= 0 || !test(shot.at(x, y)))
                    continue;
                const int id = int(blobs.size());
                Blob& blob = blobs.emplace_back();
                glm::vec2 sum(0.0f);
                stack.push_back({x, y});
                label[size_t(y) * WIDTH + x] = id;
                while (!stack.empty())
                {
                    const glm::ivec2 p = stack.back();
                    stack.pop_back();
                    sum += glm::vec2(p) + 0.5f;
                    ++blob.size;
                    const glm::ivec2 steps[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
                    for (const glm::ivec2& step : steps)
                    {
                        const glm::ivec2 q = p + step;
                        if (!Inside(q.x, q.y) || label[size_t(q.y) * WIDTH + q.x] >= 0 || !test(shot.at(q.x, q.y)))
                            continue;
                        label[size_t(q.y) * WIDTH + q.x] = id;
                        stack.push_back(q);
                    }
                }
                blob.centre = sum / float(blob.size);
            }
        if (labels)
            *labels = std::move(label);
        return blobs;
    }

    // The window position of a world point, in pixels, with the pixel centres at .5.
    glm::vec2 Projected(const Shot& shot, const glm::vec3& point)
    {
        const glm::vec4 clip = shot.viewProjection * glm::vec4(point, 1.0f);
        return {(clip.x / clip.w * 0.5f + 0.5f) * float(WIDTH), (clip.y / clip.w * 0.5f + 0.5f) * float(HEIGHT)};
    }

    // The blob with a pixel nearest to the point, within the search radius; null when none is.
    const Blob* BlobNear(const std::vector<Blob>& blobs, const std::vector<int>& labels, const glm::vec2& point)
    {
        int best = -1;
        float bestDistance = 1e9f;
        for (int dy = -SEARCH_RADIUS; dy <= SEARCH_RADIUS; ++dy)
            for (int dx = -SEARCH_RADIUS; dx <= SEARCH_RADIUS; ++dx)
            {
                const int x = int(point.x) + dx;
                const int y = int(point.y) + dy;
                if (!Inside(x, y) || labels[size_t(y) * WIDTH + x] < 0)
                    continue;
                const float distance = glm::length(glm::vec2(x, y) + 0.5f - point);
                if (distance < bestDistance)
                {
                    bestDistance = distance;
                    best = labels[size_t(y) * WIDTH + x];
                }
            }
        return best < 0 ? nullptr : &blobs[size_t(best)];
    }

    // Pixels passing the test in the square around the point.
    int CountNear(const Shot& shot, PixelTest test, const glm::vec2& point, int radius)
    {
        int count = 0;
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx)
                count += Inside(int(point.x) + dx, int(point.y) + dy) &&
                         test(shot.at(int(point.x) + dx, int(point.y) + dy));
        return count;
    }

    // The quay's curve as the spline system builds it from the same five points.
    Curve QuayCurve()
    {
        Curve curve;
        glm::vec3 tangents[5];
        for (glm::vec3& tangent : tangents)
            tangent = glm::vec3(DataGenerator::QUAY_SPLINE_TANGENT_LENGTH, 0.0f, 0.0f);
        curve.m_segments.resize(4);
        const uint built =
            Splines::BuildBezierSegments(5, DataGenerator::QUAY_SPLINE_POINTS, tangents, curve.m_segments.data());
        EXPECT_EQ(built, 4u);
        curve.m_segmentRanges.assign(4, glm::vec2(0.0f));
        curve.m_length = DataGenerator::QUAY_SPLINE_LENGTH;
        return curve;
    }

    // Where the lanterns hang at a timeline frame: the keyed offset, the copies spread evenly over
    // the extents about it, each at the curve's point for its distance along the curve, under the
    // cloner's placement.
    std::vector<glm::vec3> LanternCentres(const Curve& curve, int frame)
    {
        using namespace DataGenerator;
        const float t = float(frame - LAYER_START - QUAY_CLONES_FIRST_FRAME) /
                        float(LAYER_LAST_FRAME - QUAY_CLONES_FIRST_FRAME);
        const float offset = QUAY_LANTERN_OFFSET_FIRST + t * (QUAY_LANTERN_OFFSET_LAST - QUAY_LANTERN_OFFSET_FIRST);
        const float step = QUAY_LANTERN_EXTENTS / float(QUAY_LANTERN_COUNT - 1);
        std::vector<glm::vec3> centres;
        for (uint k = 0; k < QUAY_LANTERN_COUNT; ++k)
        {
            const float along = offset - QUAY_LANTERN_EXTENTS * 0.5f + float(k) * step;
            const float u = along / curve.m_length * float(curve.m_segments.size());
            glm::dvec3 position;
            glm::dvec3 n;
            glm::dvec3 tangent;
            glm::dvec3 up;
            Splines::CurveFrame(curve, u, position, n, tangent, up);
            centres.push_back(QUAY_LANTERN_CLONER_POSITION + glm::vec3(position));
        }
        return centres;
    }
} // namespace

TEST(PlayerShowClones, LanternsFollowTheCurveCratesStandInTheirGridAndSourcesAreHidden)
{
    using namespace DataGenerator;
    ShowTesting::PausedShowPlayer player({QUAY_CLONES_FRAME_FIRST, QUAY_CLONES_FRAME_SECOND}, TURNS_PER_FRAME);
    PLAY_PAUSED_SHOW(player);
    const Curve curve = QuayCurve();

    std::vector<glm::vec2> seen[2];
    for (int s = 0; s < 2; ++s)
    {
        const Shot& shot = player.m_shots[size_t(s)];
        const std::string at = " at frame " + std::to_string(player.m_frames[size_t(s)]);
        std::vector<int> labels;
        const std::vector<Blob> lanterns = FindBlobs(shot, &IsLantern, &labels);
        EXPECT_EQ(lanterns.size(), size_t(QUAY_LANTERN_COUNT)) << "one blob per lantern" << at;
        const std::vector<glm::vec3> centres = LanternCentres(curve, player.m_frames[size_t(s)]);
        for (uint k = 0; k < QUAY_LANTERN_COUNT; ++k)
        {
            const glm::vec2 expected = Projected(shot, centres[k]);
            const Blob* blob = BlobNear(lanterns, labels, expected);
            ASSERT_NE(blob, nullptr) << "lantern " << k << at;
            RecordProperty("lantern " + std::to_string(k) + at,
                           std::to_string(blob->centre.x - expected.x) + ", " +
                               std::to_string(blob->centre.y - expected.y));
            EXPECT_LE(glm::length(blob->centre - expected), 2.0f)
                << "lantern " << k << at << ": drawn at " << blob->centre.x << ", " << blob->centre.y
                << ", the curve puts it at " << expected.x << ", " << expected.y;
            seen[s].push_back(blob->centre);
        }

        // The sources hang on their cloners and are drawn only through their clones.
        EXPECT_EQ(CountNear(shot, &IsLantern, Projected(shot, QUAY_LANTERN_CLONER_POSITION), 4), 0)
            << "the source lantern" << at;
        EXPECT_EQ(CountNear(shot, &IsFloat, Projected(shot, glm::vec3(0.0f)), 4), 0) << "the source float" << at;

        // The float rides the model's camera, which "Drift" carries from z = 10 to z = 6 in each
        // two seconds of the layer, moved by the affector's own translation.
        const float seconds = std::fmod(float(player.m_frames[size_t(s)] - LAYER_START) / 24.0f, 2.0f);
        const glm::vec3 drifted = QUAY_FLOAT_OFFSET + glm::vec3(0.0f, 0.0f, 10.0f - 2.0f * seconds);
        std::vector<int> floatLabels;
        const std::vector<Blob> floats = FindBlobs(shot, &IsFloat, &floatLabels);
        EXPECT_EQ(floats.size(), 1u) << "one float" << at;
        const Blob* drifting = BlobNear(floats, floatLabels, Projected(shot, drifted));
        ASSERT_NE(drifting, nullptr) << "the float where the camera's pose puts it" << at;
        EXPECT_LE(glm::length(drifting->centre - Projected(shot, drifted)), 2.0f) << "the float" << at;

        // Nine crates, each near its grid cell: the draws shift them by no more than the
        // variance, which a few pixels cover.
        const std::vector<Blob> crates = FindBlobs(shot, &IsCrate);
        ASSERT_EQ(crates.size(), 9u) << "nine crates" << at;
        std::vector<bool> matched(crates.size(), false);
        glm::vec2 lowest(1e9f);
        glm::vec2 highest(-1e9f);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
            {
                const glm::vec3 cell =
                    QUAY_CRATE_CLONER_POSITION +
                    glm::vec3((float(i) - 1.0f) * 0.5f * QUAY_CRATE_GRID_SIZE.x, 0.0f,
                              (float(j) - 1.0f) * 0.5f * QUAY_CRATE_GRID_SIZE.z);
                const glm::vec2 expected = Projected(shot, cell);
                const auto nearest = std::min_element(crates.begin(), crates.end(), [&](const Blob& a, const Blob& b) {
                    return glm::length(a.centre - expected) < glm::length(b.centre - expected);
                });
                const size_t index = size_t(nearest - crates.begin());
                EXPECT_LT(glm::length(nearest->centre - expected), 6.0f) << "the crate of cell " << i << ", " << j << at;
                EXPECT_FALSE(matched[index]) << "the crate of cell " << i << ", " << j << " is its own" << at;
                matched[index] = true;
                lowest = glm::min(lowest, nearest->centre - expected);
                highest = glm::max(highest, nearest->centre - expected);
            }
        // A plain grid would put every crate the same way off its cell's centre.
        RecordProperty("crate spread" + at, std::to_string(glm::length(highest - lowest)));
        EXPECT_GT(glm::length(highest - lowest), 3.0f) << "the randomize affector varies the crates" << at;
    }

    // Between the two frames the offset carried every lantern further along the curve.
    for (uint k = 0; k < QUAY_LANTERN_COUNT && seen[0].size() == seen[1].size(); ++k)
        EXPECT_GT(glm::length(seen[1][k] - seen[0][k]), 8.0f) << "lantern " << k << " moved along the curve";
}
