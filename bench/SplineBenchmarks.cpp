// The spline system's per-frame rebuild of C curves of 16 points each, beside a flat loop that
// writes the same Bezier rows from plain arrays; and CurveFrame over 1,000 parameters of one
// 16-point curve beside the same Bezier formula written straight in double precision.
#include "Scene.h"
#include "Splines/SplineSystem.h"

#include <benchmark/benchmark.h>

#include <glm/geometric.hpp>

#include <cmath>
#include <vector>

namespace
{
    constexpr uint POINTS_PER_CURVE = 16;
    constexpr uint FRAME_COUNT = 1000;

    // Neighbouring points lie one unit apart in x, and the sine's phase shifts with the curve's
    // index, so the curves differ in shape as well as in z.
    glm::vec3 PointPosition(uint curve, uint point)
    {
        return {float(point), std::sin(float(point + curve)), float(curve) * 0.1f};
    }

    // The derivative of PointPosition with respect to the point index; both must change together
    // for the tangents to fit the positions.
    glm::vec3 PointTangent(uint curve, uint point)
    {
        return {1.0f, std::cos(float(point + curve)), 0.0f};
    }

    // Input for the benchmarks that go through the spline system. The constructor only attaches
    // points, so a caller that reads a curve's segments has to run system.update first.
    struct CurveSet
    {
        explicit CurveSet(uint curveCount)
        {
            for (uint c = 0; c < curveCount; ++c)
            {
                const ObjectRef<Curve> curve = scene.createObject<Curve>();
                curves.push_back(curve);
                // Attached last to first, so the update's sort has work to do.
                for (uint p = POINTS_PER_CURVE; p-- > 0;)
                {
                    Splines::SplinePoint* point = system.addComponent<Splines::SplinePoint>(curve);
                    point->m_position = PointPosition(c, p);
                    // The w component carries the roll, 0.1 per point, matching the rolls array of
                    // the flat loop.
                    point->m_tangent = glm::vec4(PointTangent(c, p), 0.1f * float(p));
                    // The priority equals the point's index, so ascending priority restores the
                    // order that attaching from 15 down to 0 reversed.
                    point->m_priority = float(p);
                }
            }
        }

        Scene scene;
        Splines::SplineSystem system;
        std::vector<ObjectRef<Curve>> curves;
    };

    void BM_SplineSystemUpdate(benchmark::State& state)
    {
        CurveSet splines(uint(state.range(0)));
        for (auto _ : state)
            benchmark::DoNotOptimize(splines.system.update(splines.scene, 1.0f / 24.0f));
        // Items are points, not curves: 100 curves count as 1600 per iteration.
        state.SetItemsProcessed(state.iterations() * state.range(0) * POINTS_PER_CURVE);
    }
    BENCHMARK(BM_SplineSystemUpdate)->Arg(100)->Arg(1000);

    // The peer: the same rows and rolls from points already in order in flat arrays.
    void BM_FlatSegmentLoop(benchmark::State& state)
    {
        const uint curveCount = uint(state.range(0));
        std::vector<glm::vec3> positions, tangents;
        std::vector<float> rolls;
        for (uint c = 0; c < curveCount; ++c)
            for (uint p = 0; p < POINTS_PER_CURVE; ++p)
            {
                positions.push_back(PointPosition(c, p));
                tangents.push_back(PointTangent(c, p));
                rolls.push_back(0.1f * float(p));
            }
        // Kept outside the timed loop, so the resizes below allocate in the first iteration and
        // afterwards reuse the storage.
        std::vector<std::vector<Curve::Segment>> segments(curveCount);
        std::vector<std::vector<glm::vec2>> ranges(curveCount);
        for (auto _ : state)
        {
            for (uint c = 0; c < curveCount; ++c)
            {
                const uint first = c * POINTS_PER_CURVE;
                segments[c].resize(POINTS_PER_CURVE - 1);
                ranges[c].resize(POINTS_PER_CURVE - 1);
                // Sixteen points give 15 segments; the last one joins points 14 and 15.
                for (uint s = 0; s + 1 < POINTS_PER_CURVE; ++s)
                {
                    const glm::vec3 c0 = positions[first + s];
                    // A tangent becomes a Bezier handle at a third of its length. For curve 0,
                    // segment 0: c0 is (0, 0, 0), the tangent (1, 1, 0) puts c1 at (0.333, 0.333,
                    // 0), and c2 steps back from c3 to about (0.667, 0.661, 0).
                    const glm::vec3 c1 = c0 + tangents[first + s] * 0.33333334f;
                    const glm::vec3 c3 = positions[first + s + 1];
                    const glm::vec3 c2 = c3 - tangents[first + s + 1] * 0.33333334f;
                    // Each row gathers one coordinate of all four control points, so a single dot
                    // product with the weights evaluates that axis.
                    for (int axis = 0; axis < 3; ++axis)
                        segments[c][s].m_rows[axis] = glm::vec4(c0[axis], c1[axis], c2[axis], c3[axis]);
                    ranges[c][s] = glm::vec2(rolls[first + s], rolls[first + s + 1]);
                }
            }
            // Exposing the pointer and then clobbering memory makes the compiler treat the segment
            // writes as observed, so it can't drop them.
            benchmark::DoNotOptimize(segments.data());
            benchmark::ClobberMemory();
        }
        // Counts points although one segment fewer is written per curve, keeping the rate
        // comparable with BM_SplineSystemUpdate.
        state.SetItemsProcessed(state.iterations() * state.range(0) * POINTS_PER_CURVE);
    }
    BENCHMARK(BM_FlatSegmentLoop)->Arg(100)->Arg(1000);

    void BM_CurveFrame(benchmark::State& state)
    {
        CurveSet splines(1);
        // Builds the segments once, untimed; the step below is derived from their count.
        splines.system.update(splines.scene, 0.0f);
        const Curve& curve = *splines.curves[0].resolve();
        // 15 segments over 1000 frames give a step of 0.015, so the last parameter is about 14.985
        // and stays inside the final segment.
        const float step = float(curve.m_segments.size()) / float(FRAME_COUNT);
        for (auto _ : state)
        {
            glm::dvec3 sum(0.0);
            for (uint i = 0; i < FRAME_COUNT; ++i)
            {
                glm::dvec3 position, n, t, up;
                Splines::CurveFrame(curve, float(i) * step, position, n, t, up);
                // Adding up all four outputs keeps each of them needed.
                sum += position + n + t + up;
            }
            benchmark::DoNotOptimize(sum);
        }
        state.SetItemsProcessed(state.iterations() * FRAME_COUNT);
    }
    BENCHMARK(BM_CurveFrame);

    // The peer: position, tangent and side of the same segments in double, no wrapping, no roll
    // and no guard against degenerate frames.
    void BM_FlatBezierFrame(benchmark::State& state)
    {
        CurveSet splines(1);
        splines.system.update(splines.scene, 0.0f);
        const Curve& curve = *splines.curves[0].resolve();
        const double step = double(curve.m_segments.size()) / double(FRAME_COUNT);
        for (auto _ : state)
        {
            glm::dvec3 sum(0.0);
            for (uint i = 0; i < FRAME_COUNT; ++i)
            {
                const double u = double(i) * step;
                // The whole part picks the segment and the remainder is the position within it: i
                // = 100 gives u = 1.5, hence segment 1 at s = 0.5.
                const uint index = uint(u);
                const double s = u - double(index);
                const double r = 1.0 - s;
                // Cubic Bernstein weights, which sum to 1; at s = 0.5 they are 0.125, 0.375,
                // 0.375, 0.125.
                const glm::dvec4 weights(r * r * r, 3.0 * r * r * s, 3.0 * r * s * s, s * s * s);
                // Derivatives of those weights by s, which sum to 0; at s = 0.5 they are -0.75,
                // -0.75, 0.75, 0.75.
                const glm::dvec4 slopes(-3.0 * r * r, 3.0 * r * r - 6.0 * r * s, 6.0 * r * s - 3.0 * s * s,
                                        3.0 * s * s);
                const Curve::Segment& segment = curve.m_segments[index];
                glm::dvec3 position, derivative;
                for (int axis = 0; axis < 3; ++axis)
                {
                    position[axis] = glm::dot(glm::dvec4(segment.m_rows[axis]), weights);
                    derivative[axis] = glm::dot(glm::dvec4(segment.m_rows[axis]), slopes);
                }
                const glm::dvec3 t = glm::normalize(derivative);
                // The x derivative of these curves stays at about 1, so the tangent is never
                // parallel to the y axis and the cross product never vanishes. Other point data
                // could break that.
                const glm::dvec3 n = glm::normalize(glm::cross(t, glm::dvec3(0.0, 1.0, 0.0)));
                sum += position + n + t + glm::cross(n, t);
            }
            benchmark::DoNotOptimize(sum);
        }
        state.SetItemsProcessed(state.iterations() * FRAME_COUNT);
    }
    BENCHMARK(BM_FlatBezierFrame);
}
