// The player with its own show at the terrain scene, headless: the harbour's water, a terrain of
// ocean waves and noise swells, seen paused with the camera low over it and later high above it,
// and the glowing buoy, a sphere moved in and out by a noise displacer. The window is read back
// before the swap; the terrain node's triangle count is read from the player's runtime with each
// shot.
#include "../../../tools/DataGenerator/Show.h"
#include "PausedShowPlayer.h"

#include "Runtime/GeometryNodes.h"

#include <glm/vec3.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using ShowTesting::HEIGHT;
using ShowTesting::Shot;
using ShowTesting::WIDTH;

namespace
{
    constexpr unsigned TURNS_PER_FRAME = 6;

    class TerrainShowPlayer : public ShowTesting::PausedShowPlayer
    {
    public:
        using PausedShowPlayer::PausedShowPlayer;

        ErrorCode render() override
        {
            const size_t shots = m_shots.size();
            const ErrorCode code = PausedShowPlayer::render();
            if (m_shots.size() != shots)
                m_triangleCounts.push_back(terrainTriangleCount());
            return code;
        }

        // Per shot, the terrain node's triangle count, or -1 when the show has no terrain node.
        std::vector<long long> m_triangleCounts;

    private:
        long long terrainTriangleCount() const
        {
            for (const auto& [layerId, nodes] : m_api.m_project.m_nodes)
                for (const auto& [id, record] : nodes)
                    if (record.m_object && record.m_object->m_type == &TypeRecordOf<Runtime::TerrainNode>())
                        return static_cast<const Runtime::TerrainNode&>(*record.m_object).m_triangleCount;
            return -1;
        }
    };

    glm::vec3 Colour(const Shot& shot, int x, int y)
    {
        const unsigned char* p = shot.at(x, y);
        return glm::vec3(p[0], p[1], p[2]);
    }

    std::string Text(const glm::vec3& colour)
    {
        return std::to_string(int(colour.r)) + ", " + std::to_string(int(colour.g)) + ", " +
               std::to_string(int(colour.b));
    }

    bool IsSky(const glm::vec3& colour, const glm::vec3& sky)
    {
        const glm::vec3 difference = glm::abs(colour - sky);
        return std::max({difference.r, difference.g, difference.b}) <= 12.0f;
    }

    // The buoy glows amber: bright red well above blue.
    bool IsBuoy(const glm::vec3& colour)
    {
        return colour.r > 150.0f && colour.r > colour.b + 80.0f;
    }

}

TEST(PlayerShowTerrain, TheWaterIsNotFlatItsDetailFollowsTheCameraAndTheBuoyIsDisplaced)
{
    TerrainShowPlayer player({DataGenerator::TERRAIN_FRAME_LOW, DataGenerator::TERRAIN_FRAME_HIGH}, TURNS_PER_FRAME);
    PLAY_PAUSED_SHOW(player);
    const Shot& low = player.m_shots[0];

    // The sky alone, in the low shot's top left corner, is the background's dusk violet.
    const glm::vec3 sky = Colour(low, 8, HEIGHT - 9);
    RecordProperty("sky", Text(sky));
    ASSERT_GT(sky.r, sky.g + 20.0f) << "dusk violet: " << Text(sky);
    ASSERT_GT(sky.b, sky.g + 10.0f) << "dusk violet: " << Text(sky);

    // The buoy's outline without the displacement, a circle about its projected centre.
    const glm::ivec2 buoy = low.project(DataGenerator::TERRAIN_BUOY_CENTRE);
    const float radius = float(
        low.project(DataGenerator::TERRAIN_BUOY_CENTRE + glm::vec3(DataGenerator::TERRAIN_BUOY_RADIUS, 0.0f, 0.0f)).x -
        buoy.x);
    ASSERT_GT(radius, 8.0f) << "the buoy is seen large enough to measure";

    {
        SCOPED_TRACE("the horizon, from the camera low over the water");
        // Per column, the highest pixel that is not sky, between the terrain's back corners, so
        // that the sides of the square do not bend a flat horizon; the buoy's columns are left
        // out.
        const float back = 0.9f * DataGenerator::TERRAIN_HORIZONTAL_SCALE * 100.0f;
        const int left = std::max(low.project(glm::vec3(-back, 0.0f, -back)).x, 0);
        const int right = std::min(low.project(glm::vec3(back, 0.0f, -back)).x, WIDTH - 1);
        ASSERT_GT(right - left, WIDTH / 2) << "the terrain's back edge is in sight";
        int highest = -1;
        int lowest = HEIGHT;
        for (int x = left; x <= right; ++x)
        {
            if (std::abs(x - buoy.x) <= int(2.0f * radius) + 2)
                continue;
            int y = HEIGHT - 1;
            while (y >= 0 && IsSky(Colour(low, x, y), sky))
                --y;
            ASSERT_GT(y, 0) << "column " << x << " shows water below the sky";
            ASSERT_LT(y, HEIGHT - 1) << "column " << x << " shows sky above the water";
            highest = std::max(highest, y);
            lowest = std::min(lowest, y);
        }
        RecordProperty("horizon rows", std::to_string(lowest) + " to " + std::to_string(highest));
        EXPECT_GE(highest - lowest, 3) << "a flat terrain's horizon is one straight row";
    }

    {
        SCOPED_TRACE("the terrain's detail near the camera");
        ASSERT_EQ(player.m_triangleCounts.size(), 2u);
        const long long near = player.m_triangleCounts[0];
        const long long far = player.m_triangleCounts[1];
        RecordProperty("triangles low", std::to_string(near));
        RecordProperty("triangles high", std::to_string(far));
        ASSERT_GT(far, 0) << "the show has a terrain node that makes triangles";
        EXPECT_GT(near, far) << "the low camera refines the terrain around it";
    }

    {
        SCOPED_TRACE("the displaced buoy");
        // From the centre out, how far the buoy's glow reaches in each of these directions.
        constexpr int DIRECTIONS = 48;
        float least = float(WIDTH);
        float most = 0.0f;
        for (int d = 0; d < DIRECTIONS; ++d)
        {
            const float angle = 6.2831853f * float(d) / float(DIRECTIONS);
            const glm::vec2 step(std::cos(angle), std::sin(angle));
            // The lamps' highlights on the glow are a pixel or two: the outline is where three
            // pixels in a row are not the buoy.
            float reach = 0.0f;
            for (int missed = 0, r = 1; missed < 3; ++r)
            {
                const glm::ivec2 p = glm::ivec2(glm::round(glm::vec2(buoy) + float(r) * step));
                const bool inside = p.x >= 0 && p.y >= 0 && p.x < WIDTH && p.y < HEIGHT;
                if (inside && IsBuoy(Colour(low, p.x, p.y)))
                {
                    reach = float(r);
                    missed = 0;
                }
                else
                {
                    ++missed;
                }
            }
            least = std::min(least, reach);
            most = std::max(most, reach);
        }
        RecordProperty("buoy reach", std::to_string(least) + " to " + std::to_string(most) + " pixels, radius " +
                                         std::to_string(radius));
        ASSERT_GT(least, 0.4f * radius) << "the buoy glows around its centre: " << Text(Colour(low, buoy.x, buoy.y));
        EXPECT_GT(most - least, 0.25f * radius) << "an undisplaced sphere's outline is a circle";
    }
}
