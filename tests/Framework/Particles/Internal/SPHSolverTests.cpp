/*
 * Checks the arithmetic the solver does on the CPU around its radius: the kernel weights derived
 * from it, and the set of parameters that computeStepParameters builds from the public members.
 * The first two tests walk tables of inputs with expected results, and the row's name or radius is
 * streamed into each failure message. The last test pins the values a solver has right after
 * construction. No test runs a step or sets up a GL context, so construction and parameter
 * building must work without one.
 */
#include "Particles/Internal/SPHSolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using Particles::Internal::SPHSolver;

namespace
{
    // Every ordered comparison with NaN is false, so a clamp lets it through or catches it
    // depending on how its comparison is written; the NaN rows pin that outcome.
    constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float INF = std::numeric_limits<float>::infinity();
}

// The weights of the worked radius 0.1, of radius 1 (the bare constants with the single-precision
// pi) and of a radius whose Poly6 weight is no float any more.
TEST(SPHSolverTest, KernelWeightsUseThePiOfFloatsInDoublePrecision)
{
    // The expected values follow 315 / (64 pi r^9) and 45 / (pi r^6). For radius 0.1 that is 315 /
    // 201.06e-9 = 1.5667e9 and 45 / 3.1416e-6 = 1.4324e7; for radius 2 the powers are 512 and 64.
    const struct
    {
        float radius;
        double poly6;
        double spiky;
        double viscosity;
    } cases[] = {
        {0.1f, 1.5667e9, -1.4324e7, 1.4324e7},
        {1.0f, 315.0 / 201.0619354248047, -45.0 / 3.1415927410125732, 45.0 / 3.1415927410125732},
        {2.0f, 315.0 / (201.0619354248047 * 512.0), -45.0 / (3.1415927410125732 * 64.0),
         45.0 / (3.1415927410125732 * 64.0)},
    };
    for (const auto& c : cases)
    {
        const SPHSolver::KernelWeights weights = SPHSolver::ComputeKernelWeights(c.radius);
        const std::string name = "radius " + std::to_string(c.radius);
        // The tolerance is relative because the weights run from below 1 to above 1e9, and the
        // first row is rounded to five digits.
        EXPECT_NEAR(weights.m_poly6, c.poly6, std::abs(c.poly6) * 1e-4) << name;
        EXPECT_NEAR(weights.m_spiky, c.spiky, std::abs(c.spiky) * 1e-4) << name;
        EXPECT_NEAR(weights.m_viscosity, c.viscosity, std::abs(c.viscosity) * 1e-4) << name;
        // Exact on purpose: the two weights may differ in sign only, so they must come from the
        // same rounded quotient.
        EXPECT_EQ(weights.m_spiky, -weights.m_viscosity) << name;
    }
    // Radius 1 gives the constants exactly as floats of the double quotients.
    const SPHSolver::KernelWeights unit = SPHSolver::ComputeKernelWeights(1.0f);
    EXPECT_EQ(unit.m_poly6, float(315.0 / 201.0619354248047));
    EXPECT_EQ(unit.m_viscosity, float(45.0 / 3.1415927410125732));

    // 1e-6^9 is far below any float: the quotient is no finite float.
    EXPECT_EQ(SPHSolver::ComputeKernelWeights(1e-6f).m_poly6, INF);
}

// What a step passes for the members the owner wrote: the box rule, the clamps, the cell size,
// and whether the radius is usable at all.
TEST(SPHSolverTest, StepParametersClampAndKeepTheBoxOnlyWhenItHasVolume)
{
    const glm::vec3 zero(0.0f);
    // A box counts only when its maximum lies above its minimum on all three axes, so a flat,
    // inverted or NaN axis drops it. NaN scales end at their lower limit, and a NaN radius becomes
    // 0. The radius 1e-6 is kept yet unusable, in line with the infinite Poly6 weight checked
    // above.
    const struct
    {
        const char* name;
        float radius, pressure, rest, viscosity;
        glm::vec3 minBounds, maxBounds;
        bool hasBox;
        float expectedRadius, expectedPressure, expectedRest, expectedViscosity;
        bool usable;
    } cases[] = {
        {"the initial values", 0.1f, 5.0f, 1.0f, 50.0f, zero, zero, false, 0.1f, 5.0f, 1.0f, 50.0f, true},
        {"a box with volume", 0.1f, 5.0f, 1.0f, 50.0f, glm::vec3(-1.0f), glm::vec3(1.0f, 2.0f, 3.0f), true, 0.1f, 5.0f,
         1.0f, 50.0f, true},
        {"a box flat on y", 0.1f, 5.0f, 1.0f, 50.0f, glm::vec3(-1.0f), glm::vec3(1.0f, -1.0f, 1.0f), false, 0.1f, 5.0f,
         1.0f, 50.0f, true},
        {"a box inverted on z", 0.1f, 5.0f, 1.0f, 50.0f, glm::vec3(0.0f), glm::vec3(1.0f, 1.0f, -1.0f), false, 0.1f,
         5.0f, 1.0f, 50.0f, true},
        {"a NaN corner", 0.1f, 5.0f, 1.0f, 50.0f, glm::vec3(0.0f, NaN, 0.0f), glm::vec3(1.0f), false, 0.1f, 5.0f, 1.0f,
         50.0f, true},
        {"rest density 0", 0.1f, 5.0f, 0.0f, 50.0f, zero, zero, false, 0.1f, 5.0f, 0.000001f, 50.0f, true},
        {"negative pressure scale and viscosity", 0.1f, -5.0f, 2.0f, -1.0f, zero, zero, false, 0.1f, 0.0f, 2.0f, 0.0f,
         true},
        {"NaN pressure, rest density and viscosity", 0.1f, NaN, NaN, NaN, zero, zero, false, 0.1f, 0.0f, 0.000001f, 0.0f,
         true},
        {"radius 0", 0.0f, 5.0f, 1.0f, 50.0f, zero, zero, false, 0.0f, 5.0f, 1.0f, 50.0f, false},
        {"a negative radius", -0.1f, 5.0f, 1.0f, 50.0f, zero, zero, false, 0.0f, 5.0f, 1.0f, 50.0f, false},
        {"a NaN radius", NaN, 5.0f, 1.0f, 50.0f, zero, zero, false, 0.0f, 5.0f, 1.0f, 50.0f, false},
        {"radius 1e-6", 1e-6f, 5.0f, 1.0f, 50.0f, zero, zero, false, 1e-6f, 5.0f, 1.0f, 50.0f, false},
        {"an infinite radius", INF, 5.0f, 1.0f, 50.0f, zero, zero, false, INF, 5.0f, 1.0f, 50.0f, false},
    };
    for (const auto& c : cases)
    {
        SPHSolver solver;
        solver.m_smoothingRadius = c.radius;
        solver.m_pressureScale = c.pressure;
        solver.m_restDensity = c.rest;
        solver.m_viscosity = c.viscosity;
        solver.m_minBounds = c.minBounds;
        solver.m_maxBounds = c.maxBounds;
        const SPHSolver::StepParameters step = solver.computeStepParameters();
        EXPECT_EQ(step.m_hasBox, c.hasBox) << c.name;
        // A rejected box is passed on as two zero corners, not as the corners the owner wrote.
        EXPECT_EQ(step.m_minBounds, c.hasBox ? c.minBounds : zero) << c.name;
        EXPECT_EQ(step.m_maxBounds, c.hasBox ? c.maxBounds : zero) << c.name;
        EXPECT_EQ(step.m_smoothingRadius, c.expectedRadius) << c.name;
        // The cell size follows the clamped radius: 0.1 gives about 0.0333, a negative radius
        // gives 0, and an infinite one stays infinite, which still compares equal.
        EXPECT_EQ(step.m_cellSize, c.expectedRadius / 3.0f) << c.name;
        EXPECT_EQ(step.m_pressureScale, c.expectedPressure) << c.name;
        EXPECT_EQ(step.m_restDensity, c.expectedRest) << c.name;
        EXPECT_EQ(step.m_viscosity, c.expectedViscosity) << c.name;
        EXPECT_EQ(step.m_usable, c.usable) << c.name;
    }
}

// The solver starts as the SPH affector constructs it, and nothing touches the GPU before a step.
TEST(SPHSolverTest, ANewSolverHoldsTheInitialValuesAndNoBuffer)
{
    const SPHSolver solver;
    EXPECT_EQ(solver.m_smoothingRadius, 0.1f);
    EXPECT_EQ(solver.m_pressureScale, 5.0f);
    EXPECT_EQ(solver.m_restDensity, 1.0f);
    EXPECT_EQ(solver.m_viscosity, 50.0f);
    EXPECT_EQ(solver.m_gravity, glm::vec3(0.0f, -9.8f, 0.0f));
    EXPECT_EQ(solver.m_previousEmitterMask, 0u);
    // This is the grid's own starting value, not the third of the radius that the step parameters
    // carry.
    EXPECT_EQ(solver.m_particleGrid.m_cellSize, 0.1f);
    // Zero is the name GL never gives to a buffer object, so it stands for a buffer not created
    // yet.
    EXPECT_EQ(solver.m_forceBuffer.getBuffer(), 0u);
    EXPECT_EQ(solver.m_densityBuffer.getBuffer(), 0u);
    EXPECT_EQ(solver.m_cellPositionBuffer.getBuffer(), 0u);
    EXPECT_EQ(solver.m_cellVelocityBuffer.getBuffer(), 0u);
}
