#include "MatrixComposition.h"

#include <gtest/gtest.h>

#include <glm/matrix.hpp>
#include <glm/vec4.hpp>

TEST(MatrixComposition, RotatesAboutXThenYThenZ)
{
    // Each case maps one local vector; the pairs of angles tell the order apart.
    const struct
    {
        const char* name;
        glm::vec3 rotation;
        glm::vec3 input;
        glm::vec3 expected;
    } cases[] = {
        {"x 90 turns y into z", {90, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"y 90 turns z into x", {0, 90, 0}, {0, 0, 1}, {1, 0, 0}},
        {"z 90 turns x into y", {0, 0, 90}, {1, 0, 0}, {0, 1, 0}},
        {"x then y", {90, 90, 0}, {0, 1, 0}, {1, 0, 0}},
        {"y then z", {0, 90, 90}, {0, 0, 1}, {0, 1, 0}},
        {"x then z", {90, 0, 90}, {0, 1, 0}, {0, 0, 1}},
        {"x then y then z", {90, 90, 90}, {0, 1, 0}, {0, 1, 0}},
        {"x then y then z, x axis", {90, 90, 90}, {1, 0, 0}, {0, 0, -1}},
        {"negative angle", {0, 0, -90}, {1, 0, 0}, {0, -1, 0}},
    };
    for (const auto& c : cases)
    {
        const glm::mat4 matrix = RecomposeMatrixFromComponents(glm::vec3(0.0f), c.rotation, glm::vec3(1.0f));
        const glm::vec3 actual(matrix * glm::vec4(c.input, 0.0f));
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_NEAR(actual[axis], c.expected[axis], 1e-6f) << c.name << ", axis " << axis;
    }
}

TEST(MatrixComposition, ScalesLocallyAndTranslatesLast)
{
    const glm::mat4 matrix = RecomposeMatrixFromComponents(glm::vec3(1.0f, 2.0f, 3.0f), glm::vec3(0.0f, 0.0f, 90.0f),
                                                           glm::vec3(2.0f, 3.0f, 4.0f));
    const struct
    {
        const char* name;
        glm::vec4 input;
        glm::vec3 expected;
    } cases[] = {
        {"origin", {0, 0, 0, 1}, {1, 2, 3}},
        {"local x is scaled by 2, then turned onto y", {1, 0, 0, 1}, {1, 4, 3}},
        {"local y is scaled by 3, then turned onto -x", {0, 1, 0, 1}, {-2, 2, 3}},
        {"local z is scaled by 4", {0, 0, 1, 1}, {1, 2, 7}},
    };
    for (const auto& c : cases)
    {
        const glm::vec4 actual = matrix * c.input;
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_NEAR(actual[axis], c.expected[axis], 1e-6f) << c.name << ", axis " << axis;
        EXPECT_EQ(actual.w, 1.0f) << c.name;
    }
}

TEST(MatrixComposition, ZeroScaleStaysInvertible)
{
    const glm::mat4 matrix =
        RecomposeMatrixFromComponents(glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(0.0f, -0.0f, 1e-9f));
    EXPECT_EQ(matrix[0][0], 0.001f);
    EXPECT_EQ(matrix[1][1], 0.001f);
    EXPECT_EQ(matrix[2][2], 0.001f);
    EXPECT_NE(glm::determinant(matrix), 0.0f);
}
