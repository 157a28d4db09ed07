#include "MathHelpers.h"

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

namespace
{
    std::string Text(const glm::dvec3& v)
    {
        return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
    }

    void ExpectNear(const glm::vec3& actual, const glm::dvec3& expected, double tolerance, const std::string& what)
    {
        EXPECT_LT(glm::length(glm::dvec3(actual) - expected), tolerance)
            << what << ": " << Text(glm::dvec3(actual)) << " instead of " << Text(expected);
    }
}

TEST(PerlinNoise, TableIsThePublishedPermutation)
{
    const PerlinNoise noise;
    const uint8 start[] = {151, 160, 137, 91, 90, 15};
    for (uint i = 0; i < 6; ++i)
        EXPECT_EQ(noise.m_permutation[i], start[i]) << "entry " << i;
    EXPECT_EQ(noise.m_permutation[255], 180);
    const std::set<uint8> values(noise.m_permutation, noise.m_permutation + 256);
    EXPECT_EQ(values.size(), 256u);
}

TEST(PerlinNoise, IsZeroAtLatticePoints)
{
    const double points[][3] = {{0, 0, 0}, {1, 2, 3}, {-5, 7, -300}, {255, 256, 1000}, {-1, -1, -1}};
    const PerlinNoise noise;
    for (const auto& p : points)
        EXPECT_EQ(noise.noise(p[0], p[1], p[2]), 0.0) << Text({p[0], p[1], p[2]});
}

TEST(PerlinNoise, RepeatsEvery256AlongEachAxis)
{
    const double points[][3] = {{0.5, 0.25, 0.75}, {3.7, -1.2, 100.45}, {-17.3, 41.9, 0.01}};
    const PerlinNoise noise;
    for (const auto& p : points)
    {
        const double value = noise.noise(p[0], p[1], p[2]);
        for (const double shift : {256.0, -256.0, 512.0})
        {
            const std::string what = Text({p[0], p[1], p[2]}) + " shifted by " + std::to_string(shift);
            EXPECT_NEAR(noise.noise(p[0] + shift, p[1], p[2]), value, 1e-9) << what << " along x";
            EXPECT_NEAR(noise.noise(p[0], p[1] + shift, p[2]), value, 1e-9) << what << " along y";
            EXPECT_NEAR(noise.noise(p[0], p[1], p[2] + shift), value, 1e-9) << what << " along z";
        }
    }
}

// At (0.5, 0.5, 0.5) every fade weight is 0.5, so the value is the mean of the eight corner
// gradients. The corner hashes through the table are 36, 86, 108, 128 (z = 0: corners 000,
// 100, 010, 110) and 103, 164, 110, 195 (z = 1); their low 4 bits 4, 6, 12, 0, 7, 4, 14, 3 pick
// gradients giving 1, -1, 0, -1, 0, -1, -1, 1 for the corner offsets of +-0.5: -2 / 8 = -0.25.
// The other values come from a separate implementation of the published algorithm.
TEST(PerlinNoise, MatchesReferenceValues)
{
    enum Table
    {
        PUBLISHED,
        IDENTITY,
    };
    const struct
    {
        Table table;
        double x, y, z;
        double expected;
    } cases[] = {
        {PUBLISHED, 0.5, 0.5, 0.5, -0.25},
        {PUBLISHED, -0.5, -0.5, -0.5, -0.875},
        {PUBLISHED, 0.25, 0.5, 0.75, -0.2697153091430664},
        {PUBLISHED, 3.7, -1.2, 100.45, -0.12429827033850627},
        {PUBLISHED, 1.5, 2.25, -7.125, -0.29153215885162354},
        {IDENTITY, 0.5, 0.5, 0.5, 0.25},
        {IDENTITY, 0.25, 0.5, 0.75, 0.4071998596191406},
        {IDENTITY, 3.7, -1.2, 100.45, -0.2987362881706571},
        {IDENTITY, 1.5, 2.25, -7.125, 0.17573906481266022},
    };
    for (const auto& c : cases)
    {
        PerlinNoise noise;
        if (c.table == IDENTITY)
            for (uint i = 0; i < 256; ++i)
                noise.m_permutation[i] = uint8(i);
        EXPECT_NEAR(noise.noise(c.x, c.y, c.z), c.expected, 1e-12)
            << (c.table == IDENTITY ? "identity table at " : "published table at ") << Text({c.x, c.y, c.z});
    }
}

TEST(Halton, GivesTheRadicalInverse)
{
    const struct
    {
        uint base;
        int index;
        float expected;
    } cases[] = {
        {2, 0, 0.0f},       {2, 1, 0.5f},         {2, 2, 0.25f},        {2, 3, 0.75f},
        {2, 4, 0.125f},     {2, 5, 0.625f},       {2, 16, 1.0f / 32},   {3, 0, 0.0f},
        {3, 1, 1.0f / 3},   {3, 2, 2.0f / 3},     {3, 3, 1.0f / 9},     {3, 4, 4.0f / 9},
        {3, 5, 7.0f / 9},   {3, 9, 1.0f / 27},    {3, 16, 16.0f / 27},
        // Negative indices end at once instead of looping for ever.
        {2, -1, 0.0f},      {2, -1000, 0.0f},     {3, -1, 0.0f},        {3, -7, 0.0f},
    };
    for (const auto& c : cases)
    {
        const float value = c.base == 2 ? Halton2(c.index) : Halton3(c.index);
        EXPECT_NEAR(value, c.expected, 1e-6f) << "Halton" << c.base << "(" << c.index << ")";
    }
}

TEST(Halton, MatchesDigitReversalForThePlayersIndices)
{
    for (uint base : {2u, 3u})
        for (int index = 1; index <= 1024; ++index)
        {
            // Mirror the digits of the index around the radix point.
            double expected = 0.0;
            double scale = 1.0 / base;
            for (int rest = index; rest > 0; rest /= int(base), scale /= base)
                expected += (rest % int(base)) * scale;
            const float value = base == 2 ? Halton2(index) : Halton3(index);
            ASSERT_NEAR(value, expected, 1e-6) << "Halton" << base << "(" << index << ")";
            ASSERT_LT(value, 1.0f) << "Halton" << base << "(" << index << ")";
        }
}

namespace
{
    // The camera fields as the scene's camera record lays them out, between fields that the
    // helpers must leave alone.
    struct TestCamera
    {
        uint m_type = 7;
        glm::vec3 m_eye;
        glm::vec3 m_center;
        glm::vec3 m_up;
        float m_aspect = 1.5f;
    };
}

TEST(CameraTransform, IdentityLooksDownNegativeZ)
{
    TestCamera camera;
    SetCameraTransform(glm::dmat4(1.0), camera);
    ExpectNear(camera.m_eye, {0, 0, 0}, 1e-7, "eye");
    ExpectNear(camera.m_center, {0, 0, -1}, 1e-7, "target");
    ExpectNear(camera.m_up, {0, 1, 0}, 1e-7, "up");
    EXPECT_EQ(camera.m_type, 7u);
    EXPECT_EQ(camera.m_aspect, 1.5f);

    glm::dmat4 world;
    GetCameraTransform(camera, world);
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 4; ++row)
            EXPECT_NEAR(world[column][row], column == row ? 1.0 : 0.0, 1e-7) << "[" << column << "][" << row << "]";
}

TEST(CameraTransform, RoundTripKeepsTheViewingRay)
{
    const struct
    {
        const char* name;
        glm::dvec3 eye, target, up;
    } cases[] = {
        {"default camera", {0, 0, 0}, {0, 0, -1}, {0, 1, 0}},
        {"far target, tilted up", {1, 2, 3}, {4, 6, 3}, {0, 1, 1}},
        {"looking down, z up", {-10, 5, 20}, {-10, 4, 19.5}, {0, 0, 1}},
        {"long up vector", {0.5, -3, 7}, {2, -3, -1}, {0, 40, 0}},
    };
    for (const auto& c : cases)
    {
        TestCamera camera;
        camera.m_eye = c.eye;
        camera.m_center = c.target;
        camera.m_up = c.up;
        glm::dmat4 world;
        GetCameraTransform(camera, world);

        // The world matrix sits at the eye, sends -z along the viewing direction and +y along
        // the up vector made perpendicular to it.
        const glm::dvec3 forward = glm::normalize(c.target - c.eye);
        const glm::dvec3 up = glm::normalize(c.up - glm::dot(c.up, forward) * forward);
        ExpectNear(glm::vec3(world[3]), c.eye, 1e-5, std::string(c.name) + ": world translation");
        ExpectNear(glm::vec3(world * glm::dvec4(0, 0, -1, 0)), forward, 1e-5, std::string(c.name) + ": world -z");
        ExpectNear(glm::vec3(world * glm::dvec4(0, 1, 0, 0)), up, 1e-5, std::string(c.name) + ": world y");

        SetCameraTransform(world, camera);
        ExpectNear(camera.m_eye, c.eye, 1e-5, std::string(c.name) + ": eye");
        ExpectNear(camera.m_center, c.eye + forward, 1e-5, std::string(c.name) + ": target");
        ExpectNear(camera.m_up, up, 1e-5, std::string(c.name) + ": up");
    }
}

TEST(CameraTransform, ScaledWorldStillGivesUnitVectors)
{
    const glm::dmat4 world = glm::scale(glm::translate(glm::dmat4(1.0), glm::dvec3(3, -2, 5)), glm::dvec3(4.0));
    TestCamera camera;
    SetCameraTransform(world, camera);
    ExpectNear(camera.m_eye, {3, -2, 5}, 1e-6, "eye");
    ExpectNear(camera.m_center, {3, -2, 4}, 1e-6, "target");
    ExpectNear(camera.m_up, {0, 1, 0}, 1e-6, "up");
}

TEST(LerpVec4, BlendsEachComponent)
{
    const glm::vec4 a(1.0f, -2.0f, 0.1f, 1e6f);
    const glm::vec4 b(3.0f, 2.0f, 0.7f, -1e-6f);
    const struct
    {
        float t;
        glm::vec4 expected;
    } cases[] = {
        {0.0f, a},
        {1.0f, b},
        {0.5f, {2.0f, 0.0f, 0.4f, 5e5f}},
        {0.25f, {1.5f, -1.0f, 0.25f, 7.5e5f}},
    };
    for (const auto& c : cases)
    {
        glm::vec4 out(-99.0f);
        LerpVec4(out, a, b, c.t);
        for (int i = 0; i < 4; ++i)
        {
            // The ends must be exact; in between a rounding step is allowed.
            if (c.t == 0.0f || c.t == 1.0f)
                EXPECT_EQ(out[i], c.expected[i]) << "t = " << c.t << ", component " << i;
            else
                EXPECT_NEAR(out[i], c.expected[i], 1e-6f * std::max(1.0f, std::fabs(c.expected[i])))
                    << "t = " << c.t << ", component " << i;
        }
    }
}
