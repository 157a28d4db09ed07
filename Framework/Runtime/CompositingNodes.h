#pragma once

#include "Compositing/BackgroundPass.h"
#include "Compositing/Bloom.h"
#include "Compositing/ChromaticDispersion.h"
#include "Compositing/ColorGrading.h"
#include "Compositing/CompositingSystem.h"
#include "Compositing/DepthOfField.h"
#include "Compositing/FilmGrading.h"
#include "Compositing/Glitch.h"
#include "Compositing/Overlay.h"
#include "Runtime/ComponentSync.h"
#include "Runtime/Node.h"
#include "Scene.h"

#include <glm/vec3.hpp>

#include <string>
#include <vector>

namespace Runtime
{
    // An animation of a model asset, by the animation's name and the asset's id; the value that
    // the animation-source editor and archive callbacks work on.
    struct AssetAnimationSource
    {
        std::string m_animationName;
        uint m_animationAssetId = 0xffffffffu;
    };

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

        struct CameraAnimationSource : AssetAnimationSource
        {
            // The key of the name and id last resolved, 0 for none; never stored.
            uint64 m_animationSourceKey = 0;
        };

        explicit CompositingEntityNodeBase(const TypeRecord* type);
        ~CompositingEntityNodeBase();

        // Creates, places and animates the camera.
        void updateCamera(APIBase& api);
        // Destroys the camera and its animation, and forgets the source they were made for, so
        // that the next update resolves it again.
        void releaseObjects();

        // Destroys a camera and its animation that were made in the scene, when the scene still
        // holds them, and empties the handles and the scene.
        static void ReleaseCameraObjects(Scene*& scene, ObjectRef<Camera>& camera, ObjectRef<Animation>& animation);
        // The key of a source: the name's hash combined with the FNV-1a hash of the asset id's
        // four little-endian bytes.
        static uint64 ComputeSourceKey(const AssetAnimationSource& source);
        // The time within [start, end) that a looping animation shows at time t; the start when
        // the animation has no length.
        static double LoopAnimationTime(double t, double start, double end);
        // Of two camera names, whether the candidate replaces the current choice.
        static bool ReplacesCameraChoice(const char* candidate, const char* current);
        // The animation that `source` names among those loaded from the asset file `key`,
        // retargeted onto `target` from the file's camera it drives (chosen by
        // ReplacesCameraChoice when it drives several); empty without such an animation or camera.
        static ObjectRef<Animation> RetargetSourceAnimation(Scene& scene, const char* key,
                                                            const AssetAnimationSource& source,
                                                            const ObjectRef<Camera>& target);

        // The value of these three is an AssetAnimationSource.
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

    // The scene's active camera: the first camera of the pool, in dense order, that neither bit
    // of Camera's ineligible flags marks. The empty handle when there is none.
    ObjectRef<Camera> FindActiveCamera(PackedFreelist<Camera>& cameras);

    // The compositing family as the component synchronisation sees it: an effect belongs to the
    // camera of a linked camera node, and only while that camera is its scene's active camera.
    struct CompositingFamily
    {
        using SystemType = Compositing::CompositingSystem;
        using EntityType = Camera;
        using ComponentBase = Compositing::CameraComponentBase;
        static constexpr NodeSystem NODE_SYSTEM = NODE_SYSTEM_COMPOSITING;

        static SystemType& GetSystem(APIBase& api);
        // The node's camera when it is the active camera of its scene, else the empty handle.
        static ObjectRef<Camera> GetEntity(NodeBase& cameraNode);
        static const SparseArray<ComponentList>& GetLists(const SystemType& system) { return system.m_componentLists; }
        template <typename T>
        static T* AddComponent(SystemType& system, const ObjectRef<Camera>& camera)
        {
            return system.addComponent<T>(camera);
        }
    };

    // The base of the effect nodes: one effect of the node's kind on the active camera among the
    // linked camera nodes, blended into the image as the blend values say.
    class CompositingComponentNodeBase : public NodeBase
    {
    public:
        // Registers the blend values; only the overlay node keeps the blend mode as a property.
        explicit CompositingComponentNodeBase(const TypeRecord* type);

        // Keeps one effect of type T on the active linked camera and lets the others go, then
        // writes the order key and blend values into it, and copy(T&) the node's own values.
        template <typename T, typename Copy>
        void syncComponents(APIBase& api, Copy&& copy)
        {
            m_components.template sync<T>(*this, api, [this, &copy](T& component) {
                component.m_blendMode = m_blendMode;
                component.m_blendAmount = ClampBlendAmount(m_blendAmount);
                component.m_blendChannels = m_blendChannels;
                copy(component);
            });
        }

        static float ClampBlendAmount(float amount);

        uint m_blendMode = Compositing::Internal::BLEND_MODE_ADD;
        float m_blendAmount = 1.0f;
        uint m_blendChannels = Compositing::BLEND_CHANNEL_ALL;
        // By camera handle id, the effect made for it; its system is the one last synchronised
        // with. Gives up every effect when the node goes.
        ComponentSync<CompositingFamily> m_components;
    };

    // A glow that smears highlights across the image.
    class BloomNode : public CompositingComponentNodeBase
    {
    public:
        BloomNode();

        void update(APIBase& api) override;

        float m_intensity = 1.0f;
        float m_threshold = 0.0f;
        float m_lumaClamp = 0.1f;
        float m_lensDirtBlend = 0.0f;
    };

    class GlitchNode : public CompositingComponentNodeBase
    {
    public:
        GlitchNode();

        void update(APIBase& api) override;

        float m_rgbIntensity = 1.0f;
        float m_displaceIntensity = 1.0f;
        float m_interlaceIntensity = 1.0f;
        float m_dropoutIntensity = 1.0f;
    };

    // Film grain.
    class FilmGradingNode : public CompositingComponentNodeBase
    {
    public:
        FilmGradingNode();

        void update(APIBase& api) override;

        float m_noiseSpeed = 0.5f;
        float m_noiseIntensity = 2.5f;
        float m_noiseMean = 0.0f;
        float m_noiseVariance = 0.5f;
    };

    class ColorGradingNode : public CompositingComponentNodeBase
    {
    public:
        ColorGradingNode();

        void update(APIBase& api) override;

        glm::vec3 m_tint{1.0f};
        float m_exposure = 0.0f;
        float m_saturation = 1.0f;
        float m_contrast = 1.0f;
        glm::vec3 m_shadowColor{0.0f};
        float m_shadowOffset = 0.0f;
        glm::vec3 m_midtoneColor{0.0f};
        float m_midtoneOffset = 0.0f;
        glm::vec3 m_highlightColor{0.0f};
        float m_highlightOffset = 0.0f;
        float m_vignetteBlend = 0.0f;
        float m_vignetteIntensity = 15.0f;
        float m_vignetteExtent = 0.25f;
    };

    class ChromaticDispersionNode : public CompositingComponentNodeBase
    {
    public:
        ChromaticDispersionNode();

        void update(APIBase& api) override;

        float m_strength = 1.0f;
        float m_falloff = 3.0f;
    };

    // A texture and a generator chain laid over the active linked camera's image.
    class OverlayNode : public CompositingComponentNodeBase
    {
    public:
        OverlayNode();
        ~OverlayNode();

        void update(APIBase& api) override;

        float m_aspect = 1.0f;
        float m_intensity = 1.0f;
        NodeRef<NODE_SYSTEM_TEXTURING> m_texture{NODE_REF_MODE_SINGLE};
        NodeRef<NODE_SYSTEM_GENERATORS> m_generators{NODE_REF_MODE_MULTIPLE};
        // The enabled linked generators in priority order, gathered every frame.
        std::vector<NodeBase*> m_generatorNodes;
    };

    // The scene's background in place of the sky: one full-scene pass while the node is enabled
    // and linked.
    class BackgroundNode : public NodeBase
    {
    public:
        BackgroundNode();
        ~BackgroundNode();

        void update(APIBase& api) override;

        static bool EditProjectionMode(APIBase& api, void* value, void* userData);

        NodeRefBase m_links{NODE_SYSTEM_COMPOSITING, NODE_REF_MODE_MULTIPLE};
        Compositing::CompositingSystem* m_compositingSystem = nullptr;
        NodeRef<NODE_SYSTEM_TEXTURING> m_texture{NODE_REF_MODE_SINGLE};
        NodeRef<NODE_SYSTEM_GENERATORS> m_generators{NODE_REF_MODE_MULTIPLE};
        Compositing::BackgroundPass::ProjectionMode m_projectionMode = Compositing::BackgroundPass::PROJECTION_MODE_FLAT;
        glm::vec3 m_backgroundColor{0.0f};
        float m_backgroundAspect = 1.0f;
        float m_backgroundIntensity = 1.0f;
        std::vector<NodeBase*> m_generatorNodes;
        Compositing::BackgroundPass* m_backgroundPass = nullptr;
    };

    // The lens settings of a depth-of-field node, within their bounds.
    struct DepthOfFieldSettings
    {
        float m_aperture;
        float m_focalLength;
        float m_focusDistance;
        float m_maxBlurSize;
        float m_radiusScale;
        float m_kernelPolygonWeight;
        // Radians.
        float m_kernelRotation;
        float m_kernelSideCount;
        float m_fieldBlendOffset;
        float m_fieldBlendMultiply;
        float m_fieldBlendPower;
    };

    // A defocus blur on the active linked camera, focused at a distance or on linked meshes.
    class DepthOfFieldNode : public CompositingComponentNodeBase
    {
    public:
        static constexpr uint FIELD_BLEND_CURVE_LENGTH = 128;

        // The preview of the sampling kernel in the editor, at a chosen circle of confusion.
        struct KernelShape
        {
            DepthOfFieldNode* m_owner = nullptr;
            float m_previewCircleOfConfusion = 1.0f;
        };
        // The plot of the field blend in the editor.
        struct FieldBlendCurve
        {
            DepthOfFieldNode* m_owner = nullptr;
        };
        // A point of the kernel preview, in units of the maximum blur size around the centre.
        struct KernelSample
        {
            float m_x;
            float m_y;
        };

        DepthOfFieldNode();
        ~DepthOfFieldNode();

        void update(APIBase& api) override;

        DepthOfFieldSettings getSettings() const;
        // The samples the effect's spiral takes at a circle of confusion in [0, 1], every one of
        // them, whether the preview draws it or not.
        static std::vector<KernelSample> ComputeKernelSamples(const DepthOfFieldSettings& settings,
                                                               float circleOfConfusion);
        // How much of the blurred field replaces the image, over |x| from 1 down to 0 and back.
        static void ComputeFieldBlendCurve(const DepthOfFieldSettings& settings,
                                           float (&values)[FIELD_BLEND_CURVE_LENGTH]);

        static bool EditKernelShape(APIBase& api, void* value, void* userData);
        static bool EditFieldBlendCurve(APIBase& api, void* value, void* userData);
        static bool EditFocusPeaking(APIBase& api, void* value, void* userData);

        bool m_useTAA = true;
        float m_aperture = 50.0f;
        float m_focalLength = 1.0f;
        float m_focusDistance = 5.0f;
        float m_maxBlurSize = 20.0f;
        float m_radiusScale = 1.0f;
        KernelShape m_kernelShape;
        // The kernel's shape; not properties.
        float m_kernelPolygonWeight = 0.0f;
        // Degrees.
        float m_kernelRotation = 0.0f;
        float m_kernelSideCount = 7.0f;
        float m_fieldBlendOffset = 0.2f;
        float m_fieldBlendMultiply = 0.5f;
        float m_fieldBlendPower = 2.0f;
        FieldBlendCurve m_fieldBlendCurve;
        // Focus peaking.
        bool m_fieldBlendDebug = false;
        NodeRef<NODE_SYSTEM_GEOMETRY> m_meshes{NODE_REF_MODE_MULTIPLE};
        // The instances of the linked meshes, gathered every frame.
        std::vector<ObjectRef<Instance>> m_targetInstances;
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
REFLECT_TYPE(Runtime::CompositingComponentNodeBase, "Runtime::CompositingComponentNodeBase");
REFLECT_TYPE(Runtime::BloomNode, "Runtime::BloomNode");
REFLECT_TYPE(Runtime::GlitchNode, "Runtime::GlitchNode");
REFLECT_TYPE(Runtime::FilmGradingNode, "Runtime::FilmGradingNode");
REFLECT_TYPE(Runtime::ColorGradingNode, "Runtime::ColorGradingNode");
REFLECT_TYPE(Runtime::ChromaticDispersionNode, "Runtime::ChromaticDispersionNode");
REFLECT_TYPE(Runtime::OverlayNode, "Runtime::OverlayNode");
REFLECT_TYPE(Runtime::BackgroundNode, "Runtime::BackgroundNode");
REFLECT_TYPE(Runtime::DepthOfFieldNode, "Runtime::DepthOfFieldNode");
REFLECT_TYPE(Runtime::DepthOfFieldNode::KernelShape, "Runtime::DepthOfFieldNode::KernelShape");
REFLECT_TYPE(Runtime::DepthOfFieldNode::FieldBlendCurve, "Runtime::DepthOfFieldNode::FieldBlendCurve");
