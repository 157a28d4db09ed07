/*
 * Checks how spline segments are built from points and tangents and how a position with an
 * orthonormal frame is read from them. BuildBezierSegments turns neighbouring points into cubic
 * control points, one row per coordinate; EvaluateBezier weights those rows, BezierFrame derives
 * side, tangent and up on one segment, and CurveFrame does so for a parameter u over a whole
 * curve. After wrapping to the segment count, the whole part of u picks the segment and the
 * fraction the place on it. Where BezierFrame leaves zero vectors, CurveFrame must supply a usable
 * frame, so many cases use degenerate curves.
 */
#include "Splines/SplineSystem.h"

#include <gtest/gtest.h>

#include <glm/gtc/epsilon.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace Splines;

namespace
{
    constexpr double HALF_SQRT2 = 0.70710678118654752;

    struct Point
    {
        glm::vec3 m_position;
        glm::vec3 m_tangent;
    };

    Curve MakeCurve(const std::vector<Point>& points)
    {
        std::vector<glm::vec3> positions;
        std::vector<glm::vec3> tangents;
        for (const Point& point : points)
        {
            positions.push_back(point.m_position);
            tangents.push_back(point.m_tangent);
        }
        Curve curve;
        // One entry per point is more than enough, as n points give n - 1 segments; the vector is
        // cut to the returned count afterwards. For a single point that count is 0 and the curve
        // stays empty.
        curve.m_segments.resize(points.size());
        const uint count = BuildBezierSegments(uint(points.size()), positions.data(), tangents.data(),
                                               curve.m_segments.data());
        curve.m_segments.resize(count);
        // A pair of rolls, at the start and the end in radians, belongs to each segment. Tests
        // that need a roll overwrite it.
        curve.m_segmentRanges.assign(count, glm::vec2(0.0f));
        return curve;
    }

    // Three points along x, three units apart: the curve is x = 3u on y = z = 0.
    Curve StraightLine(uint segmentCount)
    {
        std::vector<Point> points;
        // n segments need n + 1 points, hence <=. A tangent of 3 puts the inner control points at
        // 1 and 2 between 0 and 3, evenly spaced, so x grows linearly with u.
        for (uint i = 0; i <= segmentCount; ++i)
            points.push_back({glm::vec3(3.0f * float(i), 0.0f, 0.0f), glm::vec3(3.0f, 0.0f, 0.0f)});
        return MakeCurve(points);
    }

    bool Near(const glm::dvec3& a, const glm::dvec3& b, double epsilon = 1e-6)
    {
        // Compares each component rather than the distance. A NaN component fails the comparison,
        // so it cannot pass as near.
        return glm::all(glm::epsilonEqual(a, b, epsilon));
    }

    bool Finite(const glm::dvec3& v)
    {
        return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
    }

    std::string Text(const glm::dvec3& v)
    {
        return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
    }
} // namespace

TEST(BuildBezierSegments, PutsTheInnerControlPointsAThirdOfTheTangentsInsideTheEnds)
{
    // In segment 0 the inner points are 0 + 3/3 = 1 along x and 0 - 3/3 = -1 along y, because the
    // tangent at the end is subtracted. The same middle tangent is added in segment 1, where it
    // gives y = 1.
    const glm::vec3 positions[] = {{0.0f, 0.0f, 0.0f}, {3.0f, 0.0f, 0.0f}, {3.0f, 6.0f, -3.0f}};
    const glm::vec3 tangents[] = {{3.0f, 0.0f, 0.0f}, {0.0f, 3.0f, 0.0f}, {0.0f, 0.0f, -1.5f}};
    Curve::Segment segments[2];
    ASSERT_EQ(BuildBezierSegments(3, positions, tangents, segments), 2u);

    EXPECT_EQ(segments[0].m_rows[0], glm::vec4(0.0f, 1.0f, 3.0f, 3.0f)) << "x row of segment 0";
    EXPECT_EQ(segments[0].m_rows[1], glm::vec4(0.0f, 0.0f, -1.0f, 0.0f)) << "y row of segment 0";
    EXPECT_EQ(segments[0].m_rows[2], glm::vec4(0.0f)) << "z row of segment 0";
    EXPECT_EQ(segments[1].m_rows[0], glm::vec4(3.0f, 3.0f, 3.0f, 3.0f)) << "x row of segment 1";
    EXPECT_EQ(segments[1].m_rows[1], glm::vec4(0.0f, 1.0f, 6.0f, 6.0f)) << "y row of segment 1";
    // The third value is -3 - (-1.5 / 3), about -2.5. It is written with the float third because
    // the comparison is exact.
    EXPECT_EQ(segments[1].m_rows[2], glm::vec4(0.0f, 0.0f, -3.0f + 1.5f * 0.33333334f, -3.0f)) << "z row of segment 1";
}

TEST(BuildBezierSegments, WritesNothingForFewerThanTwoPoints)
{
    const glm::vec3 position(1.0f, 2.0f, 3.0f);
    const glm::vec3 tangent(1.0f, 0.0f, 0.0f);
    Curve::Segment untouched{{glm::vec4(7.0f), glm::vec4(7.0f), glm::vec4(7.0f)}};
    EXPECT_EQ(BuildBezierSegments(1, &position, &tangent, &untouched), 0u);
    // With no points the arrays may be null, so the count must be looked at before either is read.
    EXPECT_EQ(BuildBezierSegments(0, nullptr, nullptr, &untouched), 0u);
    EXPECT_EQ(untouched.m_rows[0], glm::vec4(7.0f));
}

TEST(EvaluateBezier, DotsEachRowWithTheWeights)
{
    const Curve::Segment segment{{glm::vec4(1.0f, 2.0f, 3.0f, 4.0f), glm::vec4(-1.0f, 0.0f, 1.0f, 2.0f),
                                  glm::vec4(10.0f, 20.0f, 30.0f, 40.0f)}};
    EXPECT_EQ(EvaluateBezier(segment, glm::vec4(1.0f, 0.0f, 0.0f, 0.0f)), glm::vec3(1.0f, -1.0f, 10.0f));
    EXPECT_EQ(EvaluateBezier(segment, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f)), glm::vec3(4.0f, 2.0f, 40.0f));
    // The weights are used as given, though they add up to 2: x is 0.5 * 1 + 0.5 * 3 + 4 = 6.
    EXPECT_EQ(EvaluateBezier(segment, glm::vec4(0.5f, 0.0f, 0.5f, 1.0f)), glm::vec3(6.0f, 2.0f, 60.0f));
}

TEST(BezierFrame, GivesTheUnitTangentItsSideAgainstUpAndTheUpBetweenThem)
{
    const Curve curve = StraightLine(1);
    glm::mat3 frame;
    // The columns are the side N, the tangent T and the up U. N is T cross up, here x cross y = z,
    // and U is N cross T, here z cross x = y.
    BezierFrame(curve.m_segments[0], 0.5f, glm::vec3(0.0f, 1.0f, 0.0f), frame);
    EXPECT_TRUE(Near(frame[0], glm::dvec3(0.0, 0.0, 1.0))) << "N " << Text(frame[0]);
    EXPECT_TRUE(Near(frame[1], glm::dvec3(1.0, 0.0, 0.0))) << "T " << Text(frame[1]);
    EXPECT_TRUE(Near(frame[2], glm::dvec3(0.0, 1.0, 0.0))) << "U " << Text(frame[2]);

    // Against another up the side follows it.
    BezierFrame(curve.m_segments[0], 0.5f, glm::vec3(0.0f, 0.0f, 1.0f), frame);
    EXPECT_TRUE(Near(frame[0], glm::dvec3(0.0, -1.0, 0.0))) << "N " << Text(frame[0]);
}

TEST(BezierFrame, LeavesZeroVectorsWhereNothingCanBeNormalised)
{
    // Points and tangents coincide, so the derivative is zero along the whole segment. Dividing by
    // its length would give NaN, whereas zero columns can be recognised by a caller.
    const Curve still = MakeCurve({{glm::vec3(1.0f), glm::vec3(0.0f)}, {glm::vec3(1.0f), glm::vec3(0.0f)}});
    glm::mat3 frame;
    BezierFrame(still.m_segments[0], 0.5f, glm::vec3(0.0f, 1.0f, 0.0f), frame);
    for (int column = 0; column < 3; ++column)
        EXPECT_EQ(frame[column], glm::vec3(0.0f)) << "column " << column;
}

TEST(CurveFrame, EvaluatesPositionsAndFramesAlongTheCurve)
{
    struct Case
    {
        const char* name;
        std::function<Curve()> curve;
        float u;
        glm::dvec3 position, n, t, up;
    };
    const glm::dvec3 x(1.0, 0.0, 0.0), y(0.0, 1.0, 0.0), z(0.0, 0.0, 1.0);
    // The roll goes from 0 to pi/2, so at u = 0.5 it is pi/4. Turning about T = x by that angle
    // takes N from z towards -y and U from y towards z.
    const auto rolled = [] {
        Curve curve = StraightLine(1);
        curve.m_segmentRanges[0] = glm::vec2(0.0f, 1.5707963f);
        return curve;
    };
    // The tangent is parallel to the usual up vector y, so their cross product is zero. Taken
    // against x instead, N is y cross x = -z and U is -z cross y = x.
    const auto vertical = [] {
        return MakeCurve({{glm::vec3(0.0f), glm::vec3(0.0f, 3.0f, 0.0f)},
                          {glm::vec3(0.0f, 3.0f, 0.0f), glm::vec3(0.0f, 3.0f, 0.0f)}});
    };
    const auto downwards = [] {
        return MakeCurve({{glm::vec3(0.0f), glm::vec3(0.0f, -3.0f, 0.0f)},
                          {glm::vec3(0.0f, -3.0f, 0.0f), glm::vec3(0.0f, -3.0f, 0.0f)}});
    };
    const auto standingStill = [] {
        const glm::vec3 point(1.0f, 2.0f, 3.0f);
        return MakeCurve({{point, glm::vec3(0.0f)}, {point, glm::vec3(0.0f)}});
    };
    // Both rolls are pi, so the half turn holds along the segment. It must be applied to the
    // default frame too, which gives N = -z and U = -y.
    const auto rolledStill = [standingStill] {
        Curve curve = standingStill();
        curve.m_segmentRanges[0] = glm::vec2(3.1415927f, 3.1415927f);
        return curve;
    };
    // Wrapping shifts u by multiples of the segment count: -0.25 on two segments becomes 1.75,
    // segment 1 at t = 0.75, so x = 3 + 3 * 0.75 = 5.25. A u of exactly 2 becomes 0, since there
    // is no segment 2.
    const Case cases[] = {
        {"midpoint of one straight segment", [] { return StraightLine(1); }, 0.5f, {1.5, 0.0, 0.0}, z, x, y},
        {"start of the second segment", [] { return StraightLine(2); }, 1.0f, {3.0, 0.0, 0.0}, z, x, y},
        {"negative u wraps: segment 1 at t = 0.75", [] { return StraightLine(2); }, -0.25f, {5.25, 0.0, 0.0}, z, x, y},
        {"u past the end wraps", [] { return StraightLine(2); }, 2.5f, {1.5, 0.0, 0.0}, z, x, y},
        {"u equal to the segment count is the start", [] { return StraightLine(2); }, 2.0f, {0.0, 0.0, 0.0}, z, x, y},
        {"rolls 0 and pi/2 turn N and U by pi/4 at the middle", rolled, 0.5f, {1.5, 0.0, 0.0},
         {0.0, -HALF_SQRT2, HALF_SQRT2}, x, {0.0, HALF_SQRT2, HALF_SQRT2}},
        {"no segment: the default frame", [] { return Curve(); }, 0.7f, {0.0, 0.0, 0.0}, z, x, y},
        {"a single point has no segment", [] { return MakeCurve({{glm::vec3(5.0f), glm::vec3(1.0f)}}); }, 0.0f,
         {0.0, 0.0, 0.0}, z, x, y},
        {"tangent up the y axis: N and U against x", vertical, 0.5f, {0.0, 1.5, 0.0}, -z, y, x},
        {"tangent down the y axis: N and U against x", downwards, 0.5f, {0.0, -1.5, 0.0}, z, -y, x},
        {"a curve standing still: the default frame at its point", standingStill, 0.5f, {1.0, 2.0, 3.0}, z, x, y},
        {"a curve standing still keeps its roll", rolledStill, 0.5f, {1.0, 2.0, 3.0}, -z, x, -y},
    };
    for (const Case& c : cases)
    {
        const Curve curve = c.curve();
        glm::dvec3 position, n, t, up;
        CurveFrame(curve, c.u, position, n, t, up);
        EXPECT_TRUE(Near(position, c.position)) << c.name << ": position " << Text(position);
        EXPECT_TRUE(Near(n, c.n)) << c.name << ": N " << Text(n);
        EXPECT_TRUE(Near(t, c.t)) << c.name << ": T " << Text(t);
        EXPECT_TRUE(Near(up, c.up)) << c.name << ": U " << Text(up);
    }
}

TEST(CurveFrame, GivesAFiniteUnitFrameOnEveryParameter)
{
    // Every way of reaching a degenerate frame, and parameters far outside the curve: the frame
    // stays finite and orthonormal.
    const Curve curves[] = {
        StraightLine(2),
        MakeCurve({{glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f)}, {glm::vec3(0.0f, 1.0f, 0.0f), glm::vec3(0.0f)}}),
        MakeCurve({{glm::vec3(2.0f), glm::vec3(0.0f)}, {glm::vec3(2.0f), glm::vec3(0.0f)}}),
        // Goes down the y axis and back up: vertical where it moves, still where it turns.
        MakeCurve({{glm::vec3(0.0f), glm::vec3(0.0f, -3.0f, 0.0f)}, {glm::vec3(0.0f), glm::vec3(0.0f, -3.0f, 0.0f)}}),
    };
    // In float, -1e-9 + 2 rounds to 2, so a wrap by addition could name a segment past the last.
    // At 1e30 neighbouring floats lie far more than a segment apart, so no particular place can be
    // expected, only a valid frame.
    const float parameters[] = {0.0f,
                                0.25f,
                                0.5f,
                                1.0f,
                                1.9999999f,
                                -1e-9f,
                                -1e30f,
                                1e30f,
                                std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
    for (uint i = 0; i < std::size(curves); ++i)
    {
        for (float u : parameters)
        {
            glm::dvec3 position, n, t, up;
            CurveFrame(curves[i], u, position, n, t, up);
            const std::string where = "curve " + std::to_string(i) + " at u = " + std::to_string(u);
            ASSERT_TRUE(Finite(position) && Finite(n) && Finite(t) && Finite(up)) << where;
            // The tolerance for unit length is finer than float rounding of about 6e-8, while the
            // right angles below are allowed 1e-6.
            EXPECT_NEAR(glm::length(n), 1.0, 1e-9) << where;
            EXPECT_NEAR(glm::length(t), 1.0, 1e-9) << where;
            EXPECT_NEAR(glm::length(up), 1.0, 1e-9) << where;
            EXPECT_NEAR(glm::dot(n, t), 0.0, 1e-6) << where;
            EXPECT_NEAR(glm::dot(up, t), 0.0, 1e-6) << where;
            // The cross product fixes the handedness; three perpendicular unit vectors alone could
            // also form a mirrored frame.
            EXPECT_TRUE(Near(glm::cross(n, t), up, 1e-6)) << where << ": U = N x T";
        }
    }
}

TEST(CurveFrame, ParametersThatAreNotNumbersEvaluateTheStart)
{
    const Curve curve = StraightLine(2);
    // Neither value has a remainder to wrap to, and converting one to an integer segment index
    // would be undefined, so both have to count as u = 0.
    for (float u : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    {
        glm::dvec3 position, n, t, up;
        CurveFrame(curve, u, position, n, t, up);
        EXPECT_TRUE(Near(position, glm::dvec3(0.0))) << "u = " << u << ": " << Text(position);
    }
}
