/*
 * Turns prioritised control points into cubic Bezier segments stored on each curve, and evaluates
 * those segments into a position and an oriented frame. The update counts the points that still
 * resolve, sizes the curve from that count, then asks each point for its values and hands the
 * scratch arrays to the segment builder. Two sets of curve handles swap roles after each
 * successful update, which is how a curve that lost its points is noticed and emptied. Evaluation
 * shares no state with the system: it reads only the segments and roll ranges left on the curve,
 * so it has to follow the update.
 */
#include "Splines/SplineSystem.h"

#include "System/RemoveOrphanedComponents.h"

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>

namespace Splines
{
    namespace
    {
        // The float closest to a third, as the segments have always been built with.
        constexpr float ONE_THIRD = 0.33333334f;
        // A frame vector of the segment shorter than this (out of a unit one) could not be
        // normalised: the derivative vanished, or the tangent runs along the up vector.
        constexpr float DEGENERATE_LENGTH = 1e-6f;

        // The three agree with the frame built from a real tangent: N = T x U and U = N x T hold
        // for them too.
        const glm::dvec3 DEFAULT_N(0.0, 0.0, 1.0);
        const glm::dvec3 DEFAULT_T(1.0, 0.0, 0.0);
        const glm::dvec3 DEFAULT_U(0.0, 1.0, 0.0);

        // A handle whose curve no longer resolves is skipped, so the sets may hold curves that
        // were deleted since they were built.
        void EmptyCurve(const ObjectRef<Curve>& reference)
        {
            if (Curve* curve = reference.resolve())
            {
                curve->m_segments.clear();
                curve->m_segmentRanges.clear();
            }
        }
    }

    CurveComponentBase::CurveComponentBase(const TypeRecord* typeRecord, const ObjectRef<Curve>& entity,
                                           SplineSystem* system)
        : EntityComponentBase(typeRecord, entity), m_system(system), m_scene(Scene::FindSceneOf(entity))
    {
    }

    SplinePoint::SplinePoint(const ObjectRef<Curve>& entity, SplineSystem* system)
        : CurveComponentBase(&TypeRecordOf<SplinePoint>(), entity, system)
    {
    }

    ErrorCode SplinePoint::addPoint(Scene&, glm::vec3& position, glm::vec4& tangent)
    {
        position = m_position;
        tangent = m_tangent;
        return ERROR_CODE_NONE;
    }

    SplineSystem::SplineSystem()
        : SystemBase(&TypeRecordOf<SplineSystem>())
        , m_ownedCurves{SparseArray<ObjectRef<Curve>>(CAPACITY), SparseArray<ObjectRef<Curve>>(CAPACITY)}
        , m_componentLists(CAPACITY)
    {
    }

    SplineSystem::~SplineSystem()
    {
        // The member destructors would release the points by themselves, but only clear() also
        // empties the curves that were built from them.
        clear();
    }

    void SplineSystem::clear()
    {
        m_componentLists.clear();
        // Only the current set needs the walk: update() leaves the other one empty whether it
        // succeeds or fails.
        for (const ObjectRef<Curve>& reference : m_ownedCurves[m_currentSet])
            EmptyCurve(reference);
        m_ownedCurves[0].clear();
        m_ownedCurves[1].clear();
    }

    ErrorCode SplineSystem::update(Scene& scene, float)
    {
        System::RemoveOrphanedComponents<CurveComponentBase>(m_componentLists);

        const uint next = 1 - m_currentSet;
        SparseArray<ObjectRef<Curve>>& previous = m_ownedCurves[m_currentSet];
        SparseArray<ObjectRef<Curve>>& built = m_ownedCurves[next];
        built.clear();

        for (uint row = 0; row < m_componentLists.m_count; ++row)
        {
            ComponentList& list = m_componentLists.m_data[row];
            // Sorting comes before both passes below, because neighbours in list order become the
            // two ends of a segment.
            System::SortByPriority(list);

            Curve* curve = nullptr;
            uint pointCount = 0;
            for (uint i = 0; i < list.m_count; ++i)
            {
                const auto* point = static_cast<const CurveComponentBase*>(list.m_entries[i].m_component);
                Curve* resolved = point->m_entity.resolve();
                if (!resolved)
                    continue;
                // The first point that resolves claims the curve for this update. Taking it out of
                // the previous set is what keeps the final loop from emptying the curve that is
                // being rebuilt here.
                if (!curve)
                {
                    curve = resolved;
                    previous.remove(resolved->m_id);
                    if (ObjectRef<Curve>* reference = built.insert(resolved->m_id))
                        *reference = point->m_entity;
                }
                ++pointCount;
            }
            if (pointCount == 0)
                continue;

            // A lone point still gets one span, so that writing its roll below stays in bounds;
            // the builder then returns 0 and both arrays shrink to nothing. Three points give two
            // spans.
            const uint spanCount = pointCount > 1 ? pointCount - 1 : 1;
            m_positions.resize(pointCount);
            m_tangents.resize(pointCount);
            curve->m_segments.resize(spanCount);
            curve->m_segmentRanges.resize(spanCount, glm::vec2(0.0f));

            uint j = 0;
            for (uint i = 0; i < list.m_count; ++i)
            {
                auto* point = static_cast<CurveComponentBase*>(list.m_entries[i].m_component);
                // This pass has to skip the same entries as the counting pass, since every array
                // was sized from that count.
                if (!point->m_entity.isValid())
                    continue;
                glm::vec3 position(0.0f);
                glm::vec4 tangent(1.0f, 0.0f, 0.0f, 0.0f);
                const ErrorCode code = point->addPoint(scene, position, tangent);
                if (code != ERROR_CODE_NONE)
                {
                    // The curves taken over so far go back, so that the sets are as the last
                    // update left them and a curve whose points go away later is still emptied.
                    for (uint k = 0; k < built.m_count; ++k)
                        if (!previous.find(built.m_keys[k]))
                            if (ObjectRef<Curve>* kept = previous.insert(built.m_keys[k]))
                                *kept = built.m_data[k];
                    built.clear();
                    return ReportError(code, __FILE__, __LINE__, "`%s' failed",
                                       "(*it2).addPoint(scene, point, tangent)");
                }
                // A point's roll ends the span before it and starts the span after it: rolls a, b,
                // c on three points give the ranges (a, b) and (b, c).
                if (j > 0)
                    curve->m_segmentRanges[j - 1].y = tangent.w;
                if (j < spanCount)
                    curve->m_segmentRanges[j].x = tangent.w;
                m_positions[j] = position;
                m_tangents[j] = glm::vec3(tangent);
                ++j;
            }

            const uint segmentCount =
                BuildBezierSegments(pointCount, m_positions.data(), m_tangents.data(), curve->m_segments.data());
            curve->m_segments.resize(segmentCount);
            curve->m_segmentRanges.resize(segmentCount);
        }

        // What is left in the previous set was built last time and has no point now.
        for (const ObjectRef<Curve>& reference : previous)
            EmptyCurve(reference);
        previous.clear();
        // The sets swap only here, so a failed update leaves the current set in its role.
        m_currentSet = next;
        return ERROR_CODE_NONE;
    }

    uint BuildBezierSegments(uint count, const glm::vec3* positions, const glm::vec3* tangents,
                             Curve::Segment* segments)
    {
        if (count < 2)
            return 0;
        for (uint s = 0; s + 1 < count; ++s)
        {
            const glm::vec3 c0 = positions[s];
            // The derivative at the start of a cubic Bezier is 3 * (c1 - c0), so a third of the
            // tangent makes the curve leave the point with exactly that tangent. From the origin,
            // a tangent of (3, 0, 0) puts c1 at about (1, 0, 0).
            const glm::vec3 c1 = positions[s] + tangents[s] * ONE_THIRD;
            const glm::vec3 c2 = positions[s + 1] - tangents[s + 1] * ONE_THIRD;
            const glm::vec3 c3 = positions[s + 1];
            // Stored by axis rather than by control point, so that one dot product with the
            // weights yields one coordinate.
            for (int axis = 0; axis < 3; ++axis)
                segments[s].m_rows[axis] = glm::vec4(c0[axis], c1[axis], c2[axis], c3[axis]);
        }
        return count - 1;
    }

    glm::vec3 EvaluateBezier(const Curve::Segment& segment, const glm::vec4& weights)
    {
        return {glm::dot(segment.m_rows[0], weights), glm::dot(segment.m_rows[1], weights),
                glm::dot(segment.m_rows[2], weights)};
    }

    void BezierFrame(const Curve::Segment& segment, float t, const glm::vec3& up, glm::mat3& frame)
    {
        // Derivatives of the four Bernstein weights. They sum to zero, so moving the whole segment
        // does not change the result; at t = 0 they are (-3, 3, 0, 0).
        const glm::vec4 weights(6.0f * t - 3.0f - 3.0f * t * t, 3.0f - 12.0f * t + 9.0f * t * t,
                                6.0f * t - 9.0f * t * t, 3.0f * t * t);
        const glm::vec3 derivative = EvaluateBezier(segment, weights);
        // The small terms keep a vanished derivative or a tangent along up from dividing by zero.
        const glm::vec3 tangent = derivative / (glm::length(derivative) + 1e-8f);
        const glm::vec3 side = glm::cross(tangent, up);
        const glm::vec3 normal = side / (glm::length(side) + 1e-8f);
        frame[0] = normal;
        frame[1] = tangent;
        frame[2] = glm::cross(normal, tangent);
    }

    void CurveFrame(const Curve& curve, float u, glm::dvec3& position, glm::dvec3& n, glm::dvec3& t, glm::dvec3& up)
    {
        const uint segmentCount = uint(curve.m_segments.size());
        position = glm::dvec3(0.0);
        n = DEFAULT_N;
        t = DEFAULT_T;
        up = DEFAULT_U;
        if (segmentCount == 0)
            return;

        // The remainder is exact, so any u lands in [0, S) at once; a parameter that is not a
        // number evaluates the start of the curve.
        const float span = float(segmentCount);
        if (!std::isfinite(u))
            u = 0.0f;
        // With three segments, u = -0.25 becomes 2.75, which is segment 2 at 0.75. u = 3 wraps to
        // 0, so it gives the start of the curve and not its end.
        u = std::fmod(u, span);
        if (u < 0.0f)
            u += span;
        // A negative u just below 0 rounds up to S when S is added.
        if (u >= span)
            u = 0.0f;
        const uint index = std::min(uint(u), segmentCount - 1);
        const float s = std::fmod(u, 1.0f);
        const Curve::Segment& segment = curve.m_segments[index];

        const float r = 1.0f - s;
        const glm::vec4 weights(r * r * r, 3.0f * r * r * s, 3.0f * r * s * s, s * s * s);
        position = glm::dvec3(EvaluateBezier(segment, weights));

        glm::mat3 frame;
        BezierFrame(segment, s, glm::vec3(0.0f, 1.0f, 0.0f), frame);
        // BezierFrame returns vectors slightly shorter than one because of its small terms, hence
        // the second normalisation in double precision. Below the threshold the defaults set above
        // stay in place.
        if (glm::length(frame[1]) >= DEGENERATE_LENGTH)
        {
            t = glm::normalize(glm::dvec3(frame[1]));
            if (glm::length(frame[0]) >= DEGENERATE_LENGTH)
            {
                n = glm::normalize(glm::dvec3(frame[0]));
                up = glm::normalize(glm::dvec3(frame[2]));
            }
            else
            {
                // Along the y axis T x up vanishes: the side is taken against the x axis instead.
                n = glm::normalize(glm::cross(t, glm::dvec3(1.0, 0.0, 0.0)));
                // For T = (0, 1, 0) the side is N = (0, 0, -1), which makes U = (1, 0, 0).
                up = glm::cross(n, t);
            }
        }

        if (index < curve.m_segmentRanges.size())
        {
            const glm::vec2 roll = curve.m_segmentRanges[index];
            // The roll is blended linearly and is not wrapped: end rolls of 0 and 6.28 make nearly
            // a full turn along the segment, and 0 and 1 give 0.25 at s = 0.25. T is the rotation
            // axis, so it needs no update.
            const double angle = double(s * roll.y + (1.0f - s) * roll.x);
            const glm::dmat3 rotation(glm::rotate(glm::dmat4(1.0), angle, t));
            n = rotation * n;
            up = rotation * up;
        }
    }
}
