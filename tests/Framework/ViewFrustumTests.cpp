#include "ViewFrustum.h"

#include "Rendering/Lights.h"
#include "Rendering/ShadowMaps.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/trigonometric.hpp>
#include <glm/vec3.hpp>

#include <cmath>
#include <cstdint>
#include <string>

namespace
{
    constexpr float NEAR = 0.1f;
    constexpr float FAR = 100.0f;

    // A small generator of our own, so that the boxes are the same on every machine.
    class Sequence
    {
    public:
        explicit Sequence(uint64_t seed) : m_state(seed) {}

        // Uniform in [0, 1).
        float next()
        {
            m_state = m_state * 6364136223846793005ull + 1442695040888963407ull;
            return float(m_state >> 40) / float(1u << 24);
        }

        float between(float low, float high) { return low + (high - low) * next(); }

    private:
        uint64_t m_state;
    };

    // The volume the projection draws, asked of the projection matrix itself.
    bool InViewVolume(const glm::mat4& projection, const glm::vec3& point)
    {
        const glm::vec4 clip = projection * glm::vec4(point, 1.0f);
        return clip.w > 0.0f && std::abs(clip.x) <= clip.w && std::abs(clip.y) <= clip.w && std::abs(clip.z) <= clip.w;
    }

    // Brute force: whether a point of a 5 x 5 x 5 grid over the box (its corners among them), or
    // of the same grid limited to the ball inscribed in it, lies in the view volume.
    bool MeetsViewVolume(const glm::mat4& projection, const glm::vec3& center, float halfSize, bool ball)
    {
        constexpr int STEPS = 4;
        for (int i = 0; i <= STEPS; ++i)
            for (int j = 0; j <= STEPS; ++j)
                for (int k = 0; k <= STEPS; ++k)
                {
                    const glm::vec3 grid{float(i), float(j), float(k)};
                    const glm::vec3 offset = (grid * (2.0f / STEPS) - 1.0f) * halfSize;
                    if (ball && glm::length(offset) > halfSize)
                        continue;
                    if (InViewVolume(projection, center + offset))
                        return true;
                }
        return false;
    }

    // A point of the view seen at normalised coordinates (u, v) (the volume's edges at +-1) at
    // the given distance from the eye, or anywhere around the eye for a quarter of the points.
    glm::vec3 MakePoint(Sequence& random, float tanX, float tanY)
    {
        const float distance = random.between(1.0f, 30.0f);
        glm::vec3 direction;
        if (random.next() < 0.25f)
            direction =
                glm::vec3(random.between(-1.0f, 1.0f), random.between(-1.0f, 1.0f), random.between(-1.0f, 1.0f));
        else
            direction = glm::vec3(random.between(-2.0f, 2.0f) * tanX, random.between(-2.0f, 2.0f) * tanY, -1.0f);
        if (glm::length(direction) < 1e-3f)
            direction = glm::vec3(0.0f, 0.0f, -1.0f);
        return glm::normalize(direction) * distance;
    }
} // namespace

// The planes take the vertical half-angle; the horizontal pair leans by h with
// tan h = aspect * tan(half-angle). Every plane has a unit normal, so that a plane's value is a
// distance.
TEST(ViewFrustum, PlanesBoundTheProjectionsVolumeWithUnitNormals)
{
    const struct
    {
        float halfAngle;
        float aspect;
    } cases[] = {{0.5f, 2.0f}, {0.2f, 0.5f}, {1.2f, 3.0f}, {glm::radians(45.0f), 1.0f}};
    for (const auto& c : cases)
    {
        const std::string name = "half-angle " + std::to_string(c.halfAngle) + ", aspect " + std::to_string(c.aspect);
        glm::vec4 planes[6];
        Rendering::ComputeViewFrustumPlanes(planes, c.halfAngle, c.aspect, NEAR, FAR);
        const float h = std::atan(c.aspect * std::tan(c.halfAngle));
        const float a = c.halfAngle;
        const glm::vec4 expected[6] = {{-std::cos(h), 0, -std::sin(h), 0}, {std::cos(h), 0, -std::sin(h), 0},
                                       {0, -std::cos(a), -std::sin(a), 0}, {0, std::cos(a), -std::sin(a), 0},
                                       {0, 0, -1, -NEAR},                  {0, 0, 1, FAR}};
        for (int p = 0; p < 6; ++p)
            for (int i = 0; i < 4; ++i)
                EXPECT_NEAR(planes[p][i], expected[p][i], 1e-6f) << name << ", plane " << p << ", component " << i;
    }
}

// Against the projection's own volume, for views of 10 to 170 degrees and aspects 0.5 to 3:
// the box and sphere tests keep everything that meets the volume, and remove boxes and spheres
// that stay outside it even when grown by 5 % of their distance.
TEST(ViewFrustum, CullingFollowsTheProjectionsVolume)
{
    Sequence random(17);
    for (float degrees : {10.0f, 30.0f, 40.0f, 60.0f, 86.0f, 89.0f, 90.0f, 91.0f, 120.0f, 150.0f, 170.0f})
    {
        for (float aspect : {0.5f, 1.0f, 16.0f / 9.0f, 3.0f})
        {
            const std::string name = std::to_string(int(degrees)) + " degrees, aspect " + std::to_string(aspect);
            const float fovY = glm::radians(degrees);
            const glm::mat4 projection = glm::perspective(fovY, aspect, NEAR, FAR);
            glm::vec4 planes[6];
            Rendering::ComputeViewFrustumPlanes(planes, fovY * 0.5f, aspect, NEAR, FAR);
            const float tanY = std::tan(fovY * 0.5f);
            const float tanX = aspect * tanY;

            uint32_t meeting[2] = {};
            uint32_t outside[2] = {};
            uint32_t wronglyCulled[2] = {};
            uint32_t wronglyKept[2] = {};
            for (int i = 0; i < 1500; ++i)
            {
                const glm::vec3 center = MakePoint(random, tanX, tanY);
                const float distance = glm::length(center);
                const float halfSize = distance * random.between(0.002f, 0.02f);
                for (int ball = 0; ball < 2; ++ball)
                {
                    const bool kept = ball ? Rendering::LightCulling::IsSphereVisible(planes, center, halfSize)
                                           : Rendering::IsBoxInFrustum(planes, center - halfSize, center + halfSize);
                    if (MeetsViewVolume(projection, center, halfSize, ball != 0))
                    {
                        ++meeting[ball];
                        wronglyCulled[ball] += !kept;
                    }
                    else if (!MeetsViewVolume(projection, center, halfSize + 0.05f * distance, ball != 0))
                    {
                        ++outside[ball];
                        wronglyKept[ball] += kept;
                    }
                }
            }
            for (int ball = 0; ball < 2; ++ball)
            {
                const char* shape = ball ? "spheres" : "boxes";
                EXPECT_GT(meeting[ball], 100u) << name << ", " << shape;
                EXPECT_GT(outside[ball], 100u) << name << ", " << shape;
                EXPECT_EQ(wronglyCulled[ball], 0u) << name << ", " << shape << " meeting the volume culled";
                EXPECT_EQ(wronglyKept[ball], 0u) << name << ", " << shape << " clearly outside kept";
            }
        }
    }
}
