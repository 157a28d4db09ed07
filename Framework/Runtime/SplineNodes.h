#pragma once

#include "Runtime/ComponentSync.h"
#include "Runtime/Node.h"
#include "Scene.h"
#include "Splines/SplineSystem.h"

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace Runtime
{
    // The base of the spline family's entity nodes: one Curve object, created while the node is
    // enabled, whose segments the spline system builds from the points attached to it.
    class SplineEntityNodeBase : public NodeBase
    {
    public:
        enum : uint
        {
            // Creation was attempted since the last release, whether or not it succeeded.
            CURVE_OBJECT_ATTEMPTED = 1,
        };

        explicit SplineEntityNodeBase(const TypeRecord* type);
        ~SplineEntityNodeBase();

        // Destroys the Curve; its points lose their entity with it and the system drops them.
        void releaseObject();

        uint m_flags = 0;
        Scene* m_scene = nullptr;
        NodeRefBase m_links{NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE_ALT};
        ObjectRef<Curve> m_object;
    };

    // A path through space built from the spline point nodes linked to it.
    class SplineNode : public SplineEntityNodeBase
    {
    public:
        SplineNode();

        void update(APIBase& api) override;
        // Keeps the Curve while the node is enabled in the runtime object's scene, made once
        // per enable, and writes its length.
        void updateObject(APIBase& api);

        float m_splineLength = 10.0f;
    };

    // How the spline point nodes keep their points: one per linked spline node, on its Curve.
    struct SplineFamily
    {
        using SystemType = Splines::SplineSystem;
        using EntityType = Curve;
        using ComponentBase = Splines::CurveComponentBase;
        static constexpr NodeSystem NODE_SYSTEM = NODE_SYSTEM_SPLINE;

        static SystemType& GetSystem(APIBase& api);
        static ObjectRef<Curve> GetEntity(NodeBase& node) { return static_cast<SplineEntityNodeBase&>(node).m_object; }
        static const SparseArray<ComponentList>& GetLists(const SystemType& system) { return system.m_componentLists; }
        template <typename T>
        static T* AddComponent(SystemType& system, const ObjectRef<Curve>& entity)
        {
            return system.addComponent<T>(entity);
        }
    };

    // The base of the spline family's component nodes: a placement in space.
    class SplineComponentNodeBase : public NodeBase
    {
    public:
        explicit SplineComponentNodeBase(const TypeRecord* type);

        glm::vec3 m_translate{0.0f};
        // Degrees: roll, then turns about the vertical and the depth axis.
        glm::vec3 m_rotate{0.0f};
        glm::vec3 m_scale{1.0f};
    };

    // One control point of the splines it is linked to.
    class SplinePointNode : public SplineComponentNodeBase
    {
    public:
        SplinePointNode();

        void update(APIBase& api) override;
        // Keeps one point on the Curve of every linked spline node and writes it; gives up the
        // rest. A disabled node keeps none.
        void syncComponents(APIBase& api);

        // The tangent in x, y, z (its length the scale's z) and the roll in radians in w.
        glm::vec4 computeTangent() const;

        // By the handle id of a Curve, the point kept on it.
        ComponentSync<SplineFamily> m_components;
    };
}

REFLECT_TYPE(Runtime::SplineEntityNodeBase, "Runtime::SplineEntityNodeBase");
REFLECT_TYPE(Runtime::SplineNode, "Runtime::SplineNode");
REFLECT_TYPE(Runtime::SplineComponentNodeBase, "Runtime::SplineComponentNodeBase");
REFLECT_TYPE(Runtime::SplinePointNode, "Runtime::SplinePointNode");
