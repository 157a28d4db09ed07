// The player with its own show on the quay at dusk, headless: the quay seen paused at a frame
// where its spot light, point light, low sun and sky all shine, and at a later frame of the same
// layer where the spot light's node is out of range. The window is read back before each swap,
// and the places to look at are found from the scene's own geometry through the frame's camera.
#include "../../../tools/DataGenerator/Show.h"
#include "PausedShowPlayer.h"

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <gtest/gtest.h>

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
    constexpr unsigned TURNS_PER_FRAME = 10;
    // Each region is the mean of the square of pixels this far around its point's projection.
    constexpr int REGION_RADIUS = 2;

    struct Image : Shot
    {
        bool holds(const glm::vec3& point) const
        {
            const glm::ivec2 p = project(point);
            return p.x >= REGION_RADIUS && p.y >= REGION_RADIUS && p.x < WIDTH - REGION_RADIUS &&
                   p.y < HEIGHT - REGION_RADIUS;
        }
        float luminance(const glm::vec3& point) const
        {
            const glm::ivec2 centre = project(point);
            float sum = 0.0f;
            for (int dy = -REGION_RADIUS; dy <= REGION_RADIUS; ++dy)
                for (int dx = -REGION_RADIUS; dx <= REGION_RADIUS; ++dx)
                {
                    sum += Shot::luminance(centre.x + dx, centre.y + dy);
                }
            const int side = 2 * REGION_RADIUS + 1;
            return sum / float(side * side);
        }
    };


    // Where the ray from a light through a point meets the quay's plane y = 0.
    glm::vec3 OnQuay(const glm::vec3& light, const glm::vec3& point)
    {
        return light + (point - light) * (light.y / (light.y - point.y));
    }

    // A place in the middle of the shadow that a crate throws away from a light above the quay
    // beside it, and the place as far from the light's foot on the other side, lit alike by it.
    struct Shadow
    {
        const char* light;
        glm::vec3 shadowed;
        glm::vec3 lit;
    };

    Shadow ShadowOfCrate(const char* name, const glm::vec3& light, const glm::vec3& centre, const glm::vec3& extent)
    {
        const glm::vec3 foot(light.x, 0.0f, light.z);
        const glm::vec3 away = glm::normalize(glm::vec3(centre.x, 0.0f, centre.z) - foot);
        // The crate's far side, at the foot and at the top; the shadow runs from one to the other's
        // image on the quay.
        const glm::vec3 farSide = glm::vec3(centre.x, 0.0f, centre.z) + away * glm::dot(glm::abs(away), extent);
        const glm::vec3 tip = OnQuay(light, farSide + glm::vec3(0.0f, 2.0f * extent.y, 0.0f));
        const glm::vec3 shadowed = (farSide + tip) * 0.5f;
        return {name, shadowed, 2.0f * foot - shadowed};
    }

    // The sun's shadow of the shed, half-way from the shed's front to the image of its top edge,
    // and a place beside that shadow, across the sun's way, that the shed does not shade.
    Shadow ShadowOfShed()
    {
        const glm::vec3 sun = DataGenerator::QUAY_SUN_DIRECTION;
        const glm::vec3 centre = DataGenerator::QUAY_SHED_CENTRE;
        const glm::vec3 extent = DataGenerator::QUAY_SHED_EXTENT;
        const glm::vec3 front(centre.x, 0.0f, centre.z + extent.z);
        const glm::vec3 top = front + glm::vec3(0.0f, 2.0f * extent.y, 0.0f);
        const glm::vec3 tip = top + sun * (top.y / -sun.y);
        const glm::vec3 shadowed = (front + tip) * 0.5f;
        // Across the sun's way, past the shed's whole width as the sun sees it, with a margin.
        const glm::vec3 across = glm::normalize(glm::vec3(-sun.z, 0.0f, sun.x));
        const float width = glm::dot(glm::abs(across), extent);
        return {"low sun", shadowed, shadowed + across * (width + 0.6f)};
    }
} // namespace

TEST(PlayerShowQuay, EachLightsShadowIsDarkerThanTheLitQuayAndTheSpotsPoolGoesWithItsNode)
{
    ShowTesting::PausedShowPlayer player({DataGenerator::QUAY_FRAME_WITH_SPOT, DataGenerator::QUAY_FRAME_WITHOUT_SPOT},
                                         TURNS_PER_FRAME);
    PLAY_PAUSED_SHOW(player);
    const Image lit{player.m_shots[0]};
    const Image unlit{player.m_shots[1]};

    const Shadow shadows[] = {
        ShadowOfCrate("spot (PCF)", DataGenerator::QUAY_SPOT_POSITION, DataGenerator::QUAY_SPOT_CRATE_CENTRE,
                      DataGenerator::QUAY_SPOT_CRATE_EXTENT),
        ShadowOfCrate("point (MSM)", DataGenerator::QUAY_LANTERN_POSITION, DataGenerator::QUAY_LANTERN_CRATE_CENTRE,
                      DataGenerator::QUAY_LANTERN_CRATE_EXTENT),
        ShadowOfShed(),
    };
    for (const Shadow& shadow : shadows)
    {
        ASSERT_TRUE(lit.holds(shadow.shadowed)) << shadow.light << ": the shadow is in the shot";
        ASSERT_TRUE(lit.holds(shadow.lit)) << shadow.light << ": the lit quay is in the shot";
        const float dark = lit.luminance(shadow.shadowed);
        const float bright = lit.luminance(shadow.lit);
        RecordProperty(std::string(shadow.light) + " shadow", std::to_string(dark));
        RecordProperty(std::string(shadow.light) + " lit", std::to_string(bright));
        EXPECT_GT(bright, 0.1f) << shadow.light << ": the quay beside the shadow is lit";
        EXPECT_LT(dark, bright - 0.08f) << shadow.light << ": the shadow against the lit quay beside it";
        EXPECT_LT(dark, 0.75f * bright) << shadow.light << ": the shadow against the lit quay beside it";
        // The sky reaches into every shadow.
        EXPECT_GT(dark, 0.005f) << shadow.light << ": the shadow is not black";
    }

    // Under the lamp: its pool of light while the node is in range, and the quay's own dusk
    // after it, where the other lights still shine as they did.
    const glm::vec3 spot = DataGenerator::QUAY_SPOT_POSITION;
    const glm::vec3 pool(spot.x, 0.0f, spot.z);
    ASSERT_TRUE(unlit.holds(pool));
    const float poolLit = lit.luminance(pool);
    const float poolGone = unlit.luminance(pool);
    RecordProperty("pool with the spot", std::to_string(poolLit));
    RecordProperty("pool without the spot", std::to_string(poolGone));
    EXPECT_GT(poolLit, 0.3f) << "the spot lights its pool";
    EXPECT_LT(poolGone, poolLit - 0.2f) << "the pool goes with the spot's node";
    EXPECT_LT(poolGone, 0.6f * poolLit) << "the pool goes with the spot's node";
    for (const Shadow& shadow : {shadows[1], shadows[2]})
        EXPECT_NEAR(unlit.luminance(shadow.lit), lit.luminance(shadow.lit), 0.04f)
            << shadow.light << ": the quay it lights is lit as before";
}

// The bollard's lamp has no shadow map: its shadow comes from rays traced through the scene's
// triangles. While its node is in range the bollard's shadow is darker than the quay the lamp lights
// beside it; once the node is out of range both places are lit by the sun and the sky alike.
TEST(PlayerShowQuay, TheBollardLampsTracedShadowGoesWithItsNode)
{
    ShowTesting::PausedShowPlayer player({DataGenerator::QUAY_FRAME_WITH_SPOT, DataGenerator::QUAY_FRAME_WITHOUT_SPOT},
                                         TURNS_PER_FRAME);
    PLAY_PAUSED_SHOW(player);
    const Image lit{player.m_shots[0]};
    const Image unlit{player.m_shots[1]};

    const Shadow traced = ShadowOfCrate("spot (traced)", DataGenerator::QUAY_TRACED_SPOT_POSITION,
                                        DataGenerator::QUAY_BOLLARD_CENTRE, DataGenerator::QUAY_BOLLARD_EXTENT);
    ASSERT_TRUE(lit.holds(traced.shadowed)) << "the shadow is in the shot";
    ASSERT_TRUE(lit.holds(traced.lit)) << "the lit quay is in the shot";
    const float dark = lit.luminance(traced.shadowed);
    const float bright = lit.luminance(traced.lit);
    const float darkLater = unlit.luminance(traced.shadowed);
    const float brightLater = unlit.luminance(traced.lit);
    RecordProperty("traced shadow", std::to_string(dark));
    RecordProperty("traced lit", std::to_string(bright));
    RecordProperty("shadow's place later", std::to_string(darkLater));
    RecordProperty("lit place later", std::to_string(brightLater));
    EXPECT_GT(bright, 0.1f) << "the quay beside the shadow is lit";
    EXPECT_LT(dark, bright - 0.08f) << "the traced shadow against the lit quay beside it";
    EXPECT_LT(dark, 0.75f * bright) << "the traced shadow against the lit quay beside it";
    EXPECT_GT(dark, 0.005f) << "the sky reaches into the shadow";

    EXPECT_LT(brightLater, bright - 0.08f) << "the lamp's light goes with its node";
    EXPECT_NEAR(darkLater, brightLater, 0.04f) << "the shadow goes with the lamp";
}
