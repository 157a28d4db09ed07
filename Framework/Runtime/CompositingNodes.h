#pragma once

#include "Runtime/Node.h"
#include "Scene.h"

#include <glm/vec3.hpp>

#include <string>

namespace Runtime
{
    // The base of the compositing family's entity nodes: one Camera object placed by the node's
    // transform, optionally by an animation imported with a model asset and by a linked transform
    // node.
    class CompositingEntityNodeBase : public NodeBase
    {
    public:
        enum : uint
        {
            // Creation of the camera was attempted; it is not retried.
            CAMERA_REQUESTED = 1,
        };

        // An animation of a model asset, by the animation's name and the asset's id.
        struct CameraAnimationSource
        {
            std::string m_animationName;
            uint m_animationAssetId = 0xffffffffu;
            // The name and id last resolved; never stored.
            uint64 m_animationSourceKey = 0;
        };

        explicit CompositingEntityNodeBase(const TypeRecord* type);
        ~CompositingEntityNodeBase();

        // Creates, places and animates the camera.
        void updateCamera(APIBase& api);
        // Destroys the camera and its animation.
        void releaseObjects();

        // The key of a source: the name's hash combined with the FNV-1a hash of the asset id's
        // four little-endian bytes.
        static uint64 ComputeSourceKey(const CameraAnimationSource& source);
        // The time within [start, end) that a looping animation shows at time t; the start when
        // the animation has no length.
        static double LoopAnimationTime(double t, double start, double end);
        // Of two camera names, whether the candidate replaces the current choice.
        static bool ReplacesCameraChoice(const char* candidate, const char* current);

        static bool EditAnimationSource(APIBase& api, void* value, void* userData);
        static void SerializeAnimationSource(void* value, Archive& archive, Archive::Value& data, void* userData);
        static void DeserializeAnimationSource(void* value, const Archive::Value& data, void* userData);

        uint m_cameraRequested = 0;
        Scene* m_cameraScene = nullptr;
        ObjectRef<Camera> m_camera;
        ObjectRef<Animation> m_animation;
        NodeRef<NODE_SYSTEM_SCENE> m_transform{NODE_REF_MODE_SINGLE};
        CameraAnimationSource m_animationSource;
        bool m_playAnimationSource = true;
        bool m_loopAnimationSource = false;
        float m_animationTimeOffset = 0.0f;
        glm::vec3 m_translate{0.0f};
        // Degrees.
        glm::vec3 m_rotate{0.0f};
        glm::vec3 m_scale{1.0f};

    private:
        void resolveAnimationSource(APIBase& api);
    };

    // The viewpoint of the show, with its aspect and field of view.
    class CameraNode : public CompositingEntityNodeBase
    {
    public:
        enum Mode : uint
        {
            MODE_SQUARE = 0,
            MODE_PORTRAIT = 1,
            MODE_4_3 = 2,
            MODE_16_9 = 3,
        };

        CameraNode();

        void update(APIBase& api) override;

        static bool EditMode(APIBase& api, void* value, void* userData);

        Mode m_mode = MODE_16_9;
        // Degrees.
        float m_fovY = 40.0f;
    };

    // Known to projects, but nothing creates it: a project node of this type is refused.
    struct LensFlareNode
    {
    };
}

REFLECT_TYPE(Runtime::CompositingEntityNodeBase, "Runtime::CompositingEntityNodeBase");
REFLECT_TYPE(Runtime::CompositingEntityNodeBase::CameraAnimationSource,
             "Runtime::CompositingEntityNodeBase::CameraAnimationSource");
REFLECT_TYPE(Runtime::CameraNode, "Runtime::CameraNode");
REFLECT_TYPE(Runtime::CameraNode::Mode, "Runtime::CameraNode::Mode");
REFLECT_TYPE(Runtime::LensFlareNode, "Runtime::LensFlareNode");
