#include "ViewFrustum.h"

#include <gtest/gtest.h>

#include <glm/gtc/constants.hpp>
#include <glm/trigonometric.hpp>
#include <glm/vec3.hpp>

#include <cmath>
#include <random>

namespace
{
    // The renderer's box test: outside when all eight corners lie behind one plane.
    bool IsBoxInFrustum(const glm::vec4 planes[6], const glm::vec3& min, const glm::vec3& max)
    {
        for (int p = 0; p < 6; ++p)
        {
            bool anyInside = false;
            for (int corner = 0; corner < 8 && !anyInside; ++corner)
            {
                const glm::vec3 q(corner & 1 ? max.x : min.x, corner & 2 ? max.y : min.y, corner & 4 ? max.z : min.z);
                anyInside = planes[p].x * q.x + planes[p].y * q.y + planes[p].z * q.z + planes[p].w >= 0.0f;
            }
            if (!anyInside)
                return false;
        }
        return true;
    }
}

TEST(ViewFrustum, PlanesOfANarrowViewUseTheAngleAsTheHalfAngle)
{
    glm::vec4 planes[6];
    Rendering::ComputeViewFrustumPlanes(planes, 0.5f, 2.0f, 0.1f, 100.0f);
    const float c = std::cos(0.5f);
    const float s = std::sin(0.5f);
    const glm::vec4 expected[6] = {{-c, 0, -2 * s, 0}, {c, 0, -2 * s, 0}, {0, -c, -s, 0},
                                   {0, c, -s, 0},      {0, 0, -1, -0.1f}, {0, 0, 1, 100.0f}};
    for (int p = 0; p < 6; ++p)
        EXPECT_EQ(planes[p], expected[p]) << "plane " << p;
}

TEST(ViewFrustum, CullingNeverRemovesABoxThatMeetsTheViewVolume)
{
    const float near = 0.1f;
    const float far = 100.0f;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (float degrees : {10.0f, 30.0f, 60.0f, 89.0f, 90.0f, 100.0f, 120.0f, 135.0f, 150.0f, 170.0f})
    {
        for (float aspect : {0.5f, 1.0f, 16.0f / 9.0f, 3.0f})
        {
            const float fov = glm::radians(degrees);
            glm::vec4 planes[6];
            Rendering::ComputeViewFrustumPlanes(planes, fov, aspect, near, far);
            // The projection's own volume: half-angle fov / 2 vertically.
            const float tanY = std::tan(fov * 0.5f);
            const float tanX = aspect * tanY;
            int culledInside = 0;
            for (int i = 0; i < 400; ++i)
            {
                // A point well inside the projection's volume, and a box around it.
                const float depth = near + (far - near) * (0.001f + 0.998f * unit(random));
                const glm::vec3 point((2.0f * unit(random) - 1.0f) * 0.999f * depth * tanX,
                                      (2.0f * unit(random) - 1.0f) * 0.999f * depth * tanY, -depth);
                const float size = (i % 2 ? 0.01f : 5.0f) * unit(random);
                const glm::vec3 extent(size * unit(random), size * unit(random), size * unit(random));
                culledInside += !IsBoxInFrustum(planes, point - extent, point + extent);
            }
            EXPECT_EQ(culledInside, 0) << degrees << " degrees, aspect " << aspect;

            const struct
            {
                const char* name;
                glm::vec3 min;
                glm::vec3 max;
            } outside[] = {
                {"behind the eye", {-1, -1, 1}, {1, 1, 2}},
                {"beyond the far plane", {-1, -1, -far - 10}, {1, 1, -far - 1}},
                {"far to the right", {1e5f, -1, -far / 2}, {1e5f + 1, 1, -far / 2 + 1}},
                {"far below", {-1, -1e5f - 1, -far / 2}, {1, -1e5f, -far / 2 + 1}},
            };
            for (const auto& box : outside)
            {
                EXPECT_FALSE(IsBoxInFrustum(planes, box.min, box.max))
                    << box.name << ", " << degrees << " degrees, aspect " << aspect;
            }
        }
    }
}
