#pragma once

#include "Cloning/CloningSystem.h"
#include "Runtime/ComponentSync.h"
#include "Runtime/CompositingNodes.h"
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
REFLECT_TYPE(Runtime::AnimationSourceAffector, "Runtime::AnimationSourceAffector");
REFLECT_TYPE(Runtime::AnimationSourceAffector::AffectorAnimationSource,
             "Runtime::AnimationSourceAffector::AffectorAnimationSource");
