#pragma once

#include "Cloning/CloneAffectors.h"
#include "Cloning/CloningSystem.h"
#include "Runtime/ComponentSync.h"
#include "Runtime/CompositingNodes.h"
#include "Runtime/Internal/CodeNodeCommon.h"
#include "Runtime/Node.h"
#include "Runtime/SceneNodes.h"
#include "Scene.h"

#include <glm/vec3.hpp>

namespace Runtime
{
    // How the cloning affector nodes keep their components: one affector per linked transform or
    // bounding-box node, on that node's Transform.
    struct SceneFamily
    {
        using SystemType = Cloning::CloningSystem;
        using EntityType = Transform;
        using ComponentBase = Cloning::ClonerComponentBase;
        static constexpr NodeSystem NODE_SYSTEM = NODE_SYSTEM_SCENE;

        static SystemType& GetSystem(APIBase& api);
        static ObjectRef<Transform> GetEntity(NodeBase& node)
        {
            return static_cast<SceneEntityNodeBase&>(node).m_object;
        }
        static const SparseArray<ComponentList>& GetLists(const SystemType& system) { return system.m_componentLists; }
        template <typename T>
        static T* AddComponent(SystemType& system, const ObjectRef<Transform>& entity)
        {
            return system.addComponent<T>(entity);
        }
    };

    // The base of the cloning affector nodes: the transform that every affector of the node
    // applies to the clones it writes.
    class SceneComponentNodeBase : public NodeBase
    {
    public:
        explicit SceneComponentNodeBase(const TypeRecord* type);

        // Keeps one affector of type T on the Transform of every linked scene entity node and
        // writes the order key and the affector matrix into each; gives up the rest. A disabled
        // node keeps none.
        template <typename T>
        void syncComponents(APIBase& api)
        {
            const glm::mat4 matrix = composeAffectorMatrix();
            m_components.sync<T>(*this, api, [&matrix](T& component) { component.m_matrix = matrix; });
        }

        // Calls write(T&) on every component, in ascending key order.
        template <typename T, typename Write>
        void forEachComponent(Write&& write)
        {
            for (auto& entry : m_components.m_components)
                write(*static_cast<T*>(entry.second.m_component));
        }

        glm::mat4 composeAffectorMatrix() const;

        glm::vec3 m_translate{0.0f};
        // Degrees.
        glm::vec3 m_rotate{0.0f};
        glm::vec3 m_scale{1.0f};
        // By the handle id of a Transform, the affector kept on it; its system is the one last
        // synchronised with.
        ComponentSync<SceneFamily> m_components;
    };

    // Multiplies the clones of the linked transforms into copies, a grid, a circle or an iterated
    // transform.
    class CloneAffector : public SceneComponentNodeBase
    {
    public:
        CloneAffector();

        void update(APIBase& api) override;
        void syncComponents(APIBase& api);

        // The combos of the three enumerations; a stored value past the labels (not a negative
        // one) is first reset.
        static bool EditCloningPattern(APIBase& api, void* value, void* userData);
        static bool EditGridType(APIBase& api, void* value, void* userData);
        static bool EditCloningPlane(APIBase& api, void* value, void* userData);

        Cloning::CloneAffector::CloningPattern m_cloningPattern = Cloning::CloneAffector::CLONING_PATTERN_GRID;
        float m_cloneCount = 6.0f;
        Cloning::CloneAffector::GridType m_gridType = Cloning::CloneAffector::GRID_TYPE_BOX;
        glm::vec3 m_gridCount{3.0f};
        glm::vec3 m_gridSize{10.0f};
        Cloning::CloneAffector::CloningPlane m_cloningPlane = Cloning::CloneAffector::CLONING_PLANE_XY;
        float m_radius = 2.0f;
    };

    // Rewrites every clone of the linked transforms with a script run once per clone.
    class CodeAffector : public SceneComponentNodeBase
    {
    public:
        static const char* const DEFAULT_SOURCE;

        CodeAffector();

        void update(APIBase& api) override;
        void syncComponents(APIBase& api);

        AssetRef<ASSET_TYPE_SCRIPT> m_script;
        Internal::CodeNodeCommon m_common{DEFAULT_SOURCE};
    };

    // Places the clones of the linked transforms along the curve of a spline node.
    class SplineNodeAffector : public SceneComponentNodeBase
    {
    public:
        SplineNodeAffector();

        void update(APIBase& api) override;
        void syncComponents(APIBase& api);
        // The curve of the linked spline node; the empty handle when the link is empty or names
        // anything else.
        ObjectRef<Curve> findCurve(APIBase& api) const;

        bool m_loopAround = true;
        bool m_affectOrientation = true;
        NodeRef<NODE_SYSTEM_SPLINE> m_spline{NODE_REF_MODE_SINGLE};
        float m_offset = 0.0f;
        bool m_cloneToSpline = false;
        float m_cloneCount = 5.0f;
        float m_cloneExtents = 0.5f;
    };

    // Turns the clones of the linked transforms towards the instances of the linked geometry
    // nodes.
    class ViewLookAtAffector : public SceneComponentNodeBase
    {
    public:
        ViewLookAtAffector();

        void update(APIBase& api) override;
        void syncComponents(APIBase& api);

        NodeRef<NODE_SYSTEM_GEOMETRY> m_meshes{NODE_REF_MODE_MULTIPLE};
        // The instances of the linked geometry nodes in link order, rebuilt every update.
        std::vector<ObjectRef<Instance>> m_targets;
    };

    // Applies one more transform to the clones of the linked transforms.
    class TransformNodeAffector : public SceneComponentNodeBase
    {
    public:
        TransformNodeAffector();

        void update(APIBase& api) override;
        void syncComponents(APIBase& api);
    };

    // Varies the position, orientation and size of the clones of the linked transforms from a
    // seed.
    class RandomizeAffector : public SceneComponentNodeBase
    {
    public:
        RandomizeAffector();

        void update(APIBase& api) override;
        void syncComponents(APIBase& api);

        float m_seed = 0.0f;
        glm::vec3 m_positionVariance{1.0f};
        glm::vec3 m_positionQuantize{0.0f};
        glm::vec3 m_orientationVariance{0.0f};
        glm::vec3 m_orientationQuantize{0.0f};
        glm::vec3 m_sizeVariance{0.0f};
        glm::vec3 m_sizeQuantize{0.0f};
    };

    // Moves the clones of the linked transforms with a camera animation of a model asset, played
    // on a camera of the node's own.
    class AnimationSourceAffector : public SceneComponentNodeBase
    {
    public:
        enum : uint
        {
            // Creation of the camera was attempted; it is not retried before a release.
            CAMERA_ATTEMPTED = 1,
        };

        struct AffectorAnimationSource : AssetAnimationSource
        {
        };

        AnimationSourceAffector();
        ~AnimationSourceAffector();

        void update(APIBase& api) override;
        // Makes the camera and the re-targeted animation for the current source.
        void updateObjects(APIBase& api);
        // Destroys them and forgets the source they were made for.
        void releaseObjects();
        void syncComponents(APIBase& api);

        // The animation time at the timeline frame: the offset, plus the frame's time when
        // playing, wrapped into [start, end) when looping (the start when the range is empty).
        static float ComputeAnimationTime(float offset, double frame, bool play, bool loop, float start, float end);
        static bool EditAnimationSource(APIBase& api, void* value, void* userData);

        uint m_objectFlags = 0;
        Scene* m_objectScene = nullptr;
        ObjectRef<Camera> m_camera;
        ObjectRef<Animation> m_animation;
        AffectorAnimationSource m_animationSource;
        // The key of the source the objects were made for; 0 for none.
        uint64 m_sourceHash = 0;
        bool m_playAnimationSource = true;
        bool m_loopAnimationSource = true;
        float m_animationTimeOffset = 0.0f;
        bool m_affectOrientation = true;

    private:
        void resolveSource(APIBase& api, uint64 hash);
    };
}

REFLECT_TYPE(Runtime::SceneComponentNodeBase, "Runtime::SceneComponentNodeBase");
REFLECT_TYPE(Runtime::CloneAffector, "Runtime::CloneAffector");
REFLECT_TYPE(Runtime::CodeAffector, "Runtime::CodeAffector");
REFLECT_TYPE(Runtime::SplineNodeAffector, "Runtime::SplineNodeAffector");
REFLECT_TYPE(Runtime::ViewLookAtAffector, "Runtime::ViewLookAtAffector");
REFLECT_TYPE(Runtime::TransformNodeAffector, "Runtime::TransformNodeAffector");
REFLECT_TYPE(Runtime::RandomizeAffector, "Runtime::RandomizeAffector");
REFLECT_TYPE(Runtime::AnimationSourceAffector, "Runtime::AnimationSourceAffector");
REFLECT_TYPE(Runtime::AnimationSourceAffector::AffectorAnimationSource,
             "Runtime::AnimationSourceAffector::AffectorAnimationSource");
