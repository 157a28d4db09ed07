/*
 * Checks the sun direction computed from azimuth and elevation against known vectors, component by
 * component.
 */
#include "Rendering/Sky.h"

#include <gtest/gtest.h>

using namespace Rendering;

// The sun's direction from its two [0, 1] parameters: azimuth around, elevation up.
TEST(SkySunPosition, FollowsAzimuthAndElevation)
{
    const struct
    {
        const char* name;
        float azimuth;
        float elevation;
        // These fit x = cos a, y = sin a · sin e, z = sin a · cos e, with a = 2π(azimuth − 0.5)
        // and e = π(elevation − 0.5), so elevation 0 is the nadir only at azimuth 0.75.
        glm::vec3 expected;
    } cases[] = {
        {"centre of both ranges", 0.5f, 0.5f, {1.0f, 0.0f, 0.0f}},
        {"zenith", 0.75f, 1.0f, {0.0f, 1.0f, 0.0f}},
        {"nadir", 0.75f, 0.0f, {0.0f, -1.0f, 0.0f}},
        {"a quarter turn back", 0.25f, 0.5f, {0.0f, 0.0f, -1.0f}},
        {"thirty degrees over +z", 0.75f, 0.5f + 1.0f / 6.0f, {0.0f, 0.5f, 0.8660254f}},
        {"defaults", 0.025f, 0.0f, {-0.9876883f, 0.1564345f, 0.0f}},
    };
    for (const auto& c : cases)
    {
        const glm::vec3 sun = SkyRenderer::ComputeSunPosition(c.azimuth, c.elevation);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(sun[i], c.expected[i], 1e-5f) << c.name << ", component " << i;
    }
}
