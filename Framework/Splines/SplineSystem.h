#pragma once

#include "Scene.h"
#include "SparseArray.h"
#include "System/ComponentList.h"
#include "System/EntityComponents.h"
#include "System/SystemBase.h"

#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <atomic>
#include <vector>

namespace Splines
{
    class SplineSystem;

    // One contributor of control points to a curve. The node that made it writes it every frame
    // before the system's update, and gives it up by clearing m_entity. m_priority orders the
    // points along the curve.
    class CurveComponentBase : public System::EntityComponentBase<Curve>
    {
    public:
        CurveComponentBase(const TypeRecord* typeRecord, const ObjectRef<Curve>& entity, SplineSystem* system);

        // Writes the point's position, and its tangent with the roll in radians in w. The outputs
        // arrive preset to the origin and (1, 0, 0, 0).
        virtual ErrorCode addPoint(Scene& scene, glm::vec3& position, glm::vec4& tangent) = 0;

        SplineSystem* m_system;
        // The scene whose Curve pool holds the entity; null when none does.
        Scene* m_scene;
    };

    // A control point: a position and a tangent (with its roll).
    class SplinePoint : public CurveComponentBase
    {
    public:
        SplinePoint(const ObjectRef<Curve>& entity, SplineSystem* system);

        ErrorCode addPoint(Scene& scene, glm::vec3& position, glm::vec4& tangent) override;

        glm::vec3 m_position{0.0f};
        glm::vec4 m_tangent{1.0f, 0.0f, 0.0f, 0.0f};
    };

    // Rebuilds every curve that has points from them, every frame: the points sorted by their
    // order key become cubic Bezier segments, each with the rolls at its ends.
    class SplineSystem : public System::SystemBase
    {
    public:
        static constexpr uint CAPACITY = 8192;

        SplineSystem();
        ~SplineSystem() override;

        // A new point of type T at the end of the curve's list, or null when the curve does not
        // resolve (logged once per T) or T's pool is exhausted. Its order key is its position.
        template <typename T>
        T* addComponent(const ObjectRef<Curve>& curve);

        ErrorCode update(Scene& scene, float elapsedTime) override;
        // Releases every point; the curves built by the last update are left without segments.
        void clear() override;

        // Scratch of the update, kept from frame to frame.
        std::vector<glm::vec3> m_positions;
        std::vector<glm::vec3> m_tangents;
        // The curves built by the last update (m_currentSet) and by this one, by global id: a
        // curve that was built before and has no point now is emptied.
        SparseArray<ObjectRef<Curve>> m_ownedCurves[2];
        uint m_currentSet = 0;
        // By the global id of a Curve, its points.
        SparseArray<ComponentList> m_componentLists;
    };

    template <typename T>
    T* SplineSystem::addComponent(const ObjectRef<Curve>& curve)
    {
        static std::atomic<bool> s_logged{false};
        return System::AddEntityComponent<T>(m_componentLists, curve, s_logged, this);
    }

    // Joins consecutive points by cubic Bezier segments whose inner control points lie a third of
    // the tangent away from the ends (cubic Hermite in Bezier form). Writes count - 1 segments
    // (none for fewer than two points) and returns how many.
    uint BuildBezierSegments(uint count, const glm::vec3* positions, const glm::vec3* tangents,
                             Curve::Segment* segments);

    // The point whose coordinates are each row of the segment dotted with the weights.
    glm::vec3 EvaluateBezier(const Curve::Segment& segment, const glm::vec4& weights);

    // The frame at t in [0, 1] of the segment: columns N, T and U, with T the unit tangent,
    // N = T x up and U = N x T. Where a vector cannot be normalised it comes out near zero.
    void BezierFrame(const Curve::Segment& segment, float t, const glm::vec3& up, glm::mat3& frame);

    // The position and frame at u along the curve: the integer part picks the segment, the
    // fraction is the parameter within it; u wraps around the segment count. N and U are turned
    // about T by the segment's rolls. A curve without segments gives the origin and the default
    // frame N (0, 0, 1), T (1, 0, 0), U (0, 1, 0). Every frame is finite: where the curve stands
    // still the orientation is the default one, and where T runs along the y axis N and U are
    // built against the x axis.
    // Reads the curve only: safe on worker threads once the spline update is done.
    void CurveFrame(const Curve& curve, float u, glm::dvec3& position, glm::dvec3& n, glm::dvec3& t, glm::dvec3& up);
}

REFLECT_TYPE(Splines::SplineSystem, "Splines::SplineSystem");
REFLECT_TYPE(Splines::CurveComponentBase, "Splines::CurveComponentBase");
REFLECT_TYPE(Splines::SplinePoint, "Splines::SplinePoint");
