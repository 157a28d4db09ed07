/*
 * Implements the compositing nodes: a camera node that owns a scene camera, effect nodes that put
 * one post-processing component on the active camera, and a background node that keeps a single
 * whole-frame pass. Constructors register the editable fields as properties with edit callbacks,
 * descriptions and groups, and update() then copies the fields, bounded where an effect needs it,
 * into the live objects. The link between the two halves is FindActiveCamera: a camera node marks
 * its camera unclaimed while it is disabled or has no links, and effects attach only to the first
 * camera not so marked. Camera and animation belong to one scene and are rebuilt when that scene
 * or the chosen source changes.
 */
#include "Runtime/CompositingNodes.h"

#include "Editing/Editing.h"
#include "MathHelpers.h"
#include "Rendering/GeometryBuffer.h"
#include "MatrixComposition.h"
#include "Runtime/Internal/ArchiveText.h"
#include "Runtime/Internal/Project.h"
#include "Runtime/Runtime.h"
#include "Runtime/GeneratorNodeBase.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingNodes.h"
#include "Runtime/SharedEditors.h"
#include "Runtime/SystemComponentSync.h"

#include <glm/common.hpp>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace Runtime
{
    namespace
    {
        constexpr const char* CAMERA_HELP =
            "The camera node can be used to animate the viewpoint.\r\n\r\nAdditionally, compositing nodes can be "
            "linked to the camera\r\nto add various post-processing effects (DoF, bloom, etc.).";
        constexpr const char* TRANSFORM_GROUP = "Transform properties";
        constexpr const char* PROJECTION_GROUP = "Projection properties";
        constexpr const char* UNTITLED = "<untitled>";
        constexpr const char* const MODE_LABELS[4] = {"1:1", "3:4", "4:3", "16:9"};
        // Width over height, index for index with MODE_LABELS, so both arrays must change
        // together: entry 1 is "3:4" and 0.75, entry 2 is "4:3" and about 1.333.
        constexpr float MODE_ASPECTS[4] = {1.0f, 0.75f, 4.0f / 3.0f, 16.0f / 9.0f};

        // Folds each byte in with an exclusive or before the multiplication, which is the order
        // that makes this FNV-1a. A count of 0 returns the starting value, not 0.
        uint64 HashFnv1a(const unsigned char* bytes, uint count)
        {
            uint64 hash = 0xcbf29ce484222325ull;
            for (uint i = 0; i < count; ++i)
                hash = (hash ^ bytes[i]) * 0x100000001b3ull;
            return hash;
        }

        // Null and empty names both read as the placeholder. The source list stores an unnamed
        // animation under this text, and the later lookup passes names through here again, so the
        // two still match.
        const char* NameOr(const char* name)
        {
            return name && *name ? name : UNTITLED;
        }

        // The asset of the id whose file was found, or null.
        const Asset* FindPresentAsset(const APIBase& api, uint id)
        {
            // The result points into the project's asset table, so it is meant for immediate use.
            // An id that is not in the table and an asset flagged missing give the same null.
            const auto found = api.m_project.m_assets.find(id);
            if (found == api.m_project.m_assets.end() || (found->second.m_loadFlags & Asset::ASSET_FLAG_MISSING))
                return nullptr;
            return &found->second;
        }

        // Null equals nothing, not even another null, so a scene object without an asset key never
        // matches a source.
        bool EqualText(const char* a, const char* b)
        {
            return a && b && std::strcmp(a, b) == 0;
        }

        constexpr const char* BLOOM_HELP =
            "The bloom node allows to schedule a glow post-processing\r\neffect that smears highlights across the screen.";
        constexpr const char* GLITCH_GROUP = "Glitch properties";
        constexpr const char* GRADING_GROUP = "Grading properties";
        constexpr const char* EXPOSURE_GROUP = "Exposure - saturation - contrast";
        constexpr const char* TONE_GROUP = "Shadow - midtone - highlight";
        constexpr const char* VIGNETTE_GROUP = "Vignette properties";
        constexpr const char* BACKGROUND_HELP =
            "The background node allows to override the background of the\r\nscene with a given texture and/or a series of "
            "generator nodes.";
        constexpr const char* BACKGROUND_GROUP = "Background properties";
        constexpr const char* const PROJECTION_LABELS[2] = {"Flat", "Spherical"};
        // Lower limit for the background's aspect, so a zero or negative entry never reaches the
        // pass.
        constexpr float MIN_BACKGROUND_ASPECT = 0.0001f;
        constexpr const char* DEPTH_OF_FIELD_HELP =
            "The depth of field node allows to schedule a post-processing effect\r\nthat convolves the current frame at "
            "half resolution using a circular\r\nflat kernel to approximate a defocus blur.";
        constexpr const char* KERNEL_GROUP = "Kernel properties";
        constexpr const char* BLEND_GROUP = "Blend properties";
        constexpr float PI = 3.1415927f;
        constexpr float GOLDEN_ANGLE = 2.3999631f;
        // The preview stops drawing where the GUI's 16-bit indices would run out.
        constexpr uint PREVIEW_VERTEX_LIMIT = 65536;

        // The compositing system's whole-frame passes, as the shared synchronisation sees them.
        struct FrameComponents
        {
            using SystemType = Compositing::CompositingSystem;
            using ComponentBase = Compositing::CompositeComponentBase;

            static SystemType& GetSystem(APIBase& api) { return api.m_compositingSystem; }
            static const ComponentList& GetList(const SystemType& system) { return system.m_sceneComponents; }
            template <typename T>
            static T* AddComponent(SystemType& system)
            {
                return system.addComponent<T>();
            }
            // Giving up a pass only raises its flag here; the component is not destroyed by this
            // call.
            static void Release(ComponentBase& component) { component.m_releaseFlag = 1; }
        };
    }

    // Takes the first camera in the pool's packed order that carries neither flag, and the empty
    // handle when there is none. The node's own camera takes part only while updateCamera leaves
    // CAMERA_FLAG_UNCLAIMED off, that is, while the node is enabled and has links.
    ObjectRef<Camera> FindActiveCamera(PackedFreelist<Camera>& cameras)
    {
        constexpr uint INELIGIBLE = Camera::CAMERA_FLAG_UNCLAIMED | Camera::CAMERA_FLAG_INELIGIBLE;
        for (uint i = 0; i < cameras.m_count; ++i)
            if (!(cameras.m_objects[i].m_flags & INELIGIBLE))
                return ObjectRef<Camera>(cameras.m_ids[i], &cameras);
        return {};
    }

    Compositing::CompositingSystem& CompositingFamily::GetSystem(APIBase& api)
    {
        return api.m_compositingSystem;
    }

    // Answers with the camera only while it is the active one. An empty handle does not resolve,
    // so a synchronisation like ComponentSync::sync skips that link and gives up the component
    // kept for it: effects follow the active camera and vanish from the others.
    ObjectRef<Camera> CompositingFamily::GetEntity(NodeBase& cameraNode)
    {
        // The cast relies on the caller passing entity nodes of the compositing system only. The
        // handle must be checked before its pool is read, and comparing ids alone is enough
        // afterwards because both handles come from that same pool.
        const ObjectRef<Camera>& camera = static_cast<CompositingEntityNodeBase&>(cameraNode).m_camera;
        if (!camera.isValid())
            return {};
        const ObjectRef<Camera> active = FindActiveCamera(*camera.m_pool);
        return active.m_id == camera.m_id ? camera : ObjectRef<Camera>();
    }

    // The concrete type arrives as an argument because the derived part of the node does not exist
    // yet while this runs. Derived constructors run later, so they can take shared properties off
    // again, as the bloom and depth of field nodes do.
    CompositingComponentNodeBase::CompositingComponentNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_COMPONENT, NODE_SYSTEM_COMPOSITING)
    {
        NodeProperty& mode = *findProperty(registerProperty("m_blendMode", &m_blendMode));
        mode.m_customEdit = &Internal::EditBlendModeDefaultAdd;
        // The registered text carries the bounds after the name, while later lookups such as
        // Describe use only the part before the first comma. The bounds in the text and the two
        // numeric arguments have to agree.
        RegisterBounded(*this, "m_blendAmount, 0.0f, 1.0f", &m_blendAmount, 0.0f, 1.0f);
        findProperty(registerProperty("m_blendChannels", &m_blendChannels))->m_customEdit = &Internal::EditChannelsRGB;
        Describe(*this, "m_blendMode", "The blending mode for this post-effect.");
        Describe(*this, "m_blendAmount", "The amount of blending for this post-effect.");
        Describe(*this, "m_blendChannels", "The selected set of channels to blend into.");
        // The field stays and still reaches the effects with its default.
        if (type->m_hash != TypeRecordOf<OverlayNode>().m_hash)
            unregisterProperty("m_blendMode");
    }

    float CompositingComponentNodeBase::ClampBlendAmount(float amount)
    {
        return std::clamp(amount, 0.0f, 1.0f);
    }

    BloomNode::BloomNode() : CompositingComponentNodeBase(&TypeRecordOf<BloomNode>())
    {
        m_displayName = "Bloom";
        m_description = BLOOM_HELP;
        registerProperty("m_intensity", &m_intensity);
        registerProperty("m_threshold", &m_threshold);
        RegisterBounded(*this, "m_lumaClamp, 0.0f, 1.0f", &m_lumaClamp, 0.0f, 1.0f);
        RegisterBounded(*this, "m_lensDirtBlend, 0.0f, 1.0f", &m_lensDirtBlend, 0.0f, 1.0f);
        Describe(*this, "m_intensity", "The intensity of the bloom effect.");
        Describe(*this, "m_threshold", "The threshold beyond which pixels start to glow.");
        Describe(*this, "m_lumaClamp",
                 "The luminance clamping value after thresholding.\r\n\r\nThis is useful to remove fireflies that "
                 "are causing\r\nhigh frequency flickering.");
        Describe(*this, "m_lensDirtBlend", "The amount of blending with some lens dirt image.");
        // Removes the two shared properties from the editable list. The fields themselves remain
        // in the base class with their defaults.
        unregisterProperty("m_blendAmount");
        unregisterProperty("m_blendChannels");
    }

    // The lambda runs for each component the node keeps. Limits are applied to the copy only: an
    // intensity of -2 reaches the effect as 0, while the node's field still reads -2.
    void BloomNode::update(APIBase& api)
    {
        syncComponents<Compositing::Bloom>(api, [this](Compositing::Bloom& bloom) {
            bloom.m_intensity = std::max(m_intensity, 0.0f);
            bloom.m_threshold = std::max(m_threshold, 0.0f);
            bloom.m_lumaClamp = std::clamp(m_lumaClamp, 0.0f, 1.0f);
            bloom.m_lensDirtBlend = std::clamp(m_lensDirtBlend, 0.0f, 1.0f);
        });
    }

    GlitchNode::GlitchNode() : CompositingComponentNodeBase(&TypeRecordOf<GlitchNode>())
    {
        m_displayName = "Glitch";
        registerProperty("m_rgbIntensity", &m_rgbIntensity);
        registerProperty("m_displaceIntensity", &m_displaceIntensity);
        registerProperty("m_interlaceIntensity", &m_interlaceIntensity);
        registerProperty("m_dropoutIntensity", &m_dropoutIntensity);
        // Each name must already be registered above under exactly this spelling, because the
        // lookup's result is used without a check.
        for (const char* name : {"m_rgbIntensity", "m_displaceIntensity", "m_interlaceIntensity", "m_dropoutIntensity"})
            findProperty(name)->m_group = GLITCH_GROUP;
    }

    // The four intensities are handed over as entered, with no limits, so negative values reach
    // the effect too.
    void GlitchNode::update(APIBase& api)
    {
        syncComponents<Compositing::Glitch>(api, [this](Compositing::Glitch& glitch) {
            glitch.m_rgbIntensity = m_rgbIntensity;
            glitch.m_displaceIntensity = m_displaceIntensity;
            glitch.m_interlaceIntensity = m_interlaceIntensity;
            glitch.m_dropoutIntensity = m_dropoutIntensity;
        });
    }

    FilmGradingNode::FilmGradingNode() : CompositingComponentNodeBase(&TypeRecordOf<FilmGradingNode>())
    {
        m_displayName = "Film grading";
        registerProperty("m_noiseSpeed", &m_noiseSpeed);
        registerProperty("m_noiseIntensity", &m_noiseIntensity);
        registerProperty("m_noiseMean", &m_noiseMean);
        registerProperty("m_noiseVariance", &m_noiseVariance);
        for (const char* name : {"m_noiseSpeed", "m_noiseIntensity", "m_noiseMean", "m_noiseVariance"})
            findProperty(name)->m_group = GRADING_GROUP;
    }

    void FilmGradingNode::update(APIBase& api)
    {
        syncComponents<Compositing::FilmGrading>(api, [this](Compositing::FilmGrading& grading) {
            grading.m_noiseSpeed = m_noiseSpeed;
            grading.m_noiseIntensity = m_noiseIntensity;
            grading.m_noiseMean = m_noiseMean;
            grading.m_noiseVariance = m_noiseVariance;
        });
    }

    ColorGradingNode::ColorGradingNode() : CompositingComponentNodeBase(&TypeRecordOf<ColorGradingNode>())
    {
        m_displayName = "Color grading";
        findProperty(registerProperty("m_tint", &m_tint))->m_customEdit = &Internal::EditColorInput;
        registerProperty("m_exposure", &m_exposure);
        RegisterBounded(*this, "m_saturation, 0.0f, 2.0f", &m_saturation, 0.0f, 2.0f);
        registerProperty("m_contrast", &m_contrast);
        findProperty(registerProperty("m_shadowColor", &m_shadowColor))->m_customEdit = &Internal::EditColorInput;
        registerProperty("m_shadowOffset", &m_shadowOffset);
        findProperty(registerProperty("m_midtoneColor", &m_midtoneColor))->m_customEdit = &Internal::EditColorInput;
        registerProperty("m_midtoneOffset", &m_midtoneOffset);
        findProperty(registerProperty("m_highlightColor", &m_highlightColor))->m_customEdit = &Internal::EditColorInput;
        registerProperty("m_highlightOffset", &m_highlightOffset);
        RegisterBounded(*this, "m_vignetteBlend, 0.0f, 1.0f", &m_vignetteBlend, 0.0f, 1.0f);
        registerProperty("m_vignetteIntensity", &m_vignetteIntensity);
        registerProperty("m_vignetteExtent", &m_vignetteExtent);
        // Groups are assigned by name after registration. m_saturation was registered with its
        // bounds in the text, yet it is found by the bare name here.
        for (const char* name : {"m_exposure", "m_saturation", "m_contrast"})
            findProperty(name)->m_group = EXPOSURE_GROUP;
        for (const char* name : {"m_shadowColor", "m_shadowOffset", "m_midtoneColor", "m_midtoneOffset",
                                 "m_highlightColor", "m_highlightOffset"})
            findProperty(name)->m_group = TONE_GROUP;
        for (const char* name : {"m_vignetteBlend", "m_vignetteIntensity", "m_vignetteExtent"})
            findProperty(name)->m_group = VIGNETTE_GROUP;
    }

    // Only the saturation, the vignette blend and the vignette extent are limited. Colours,
    // offsets, exposure, contrast and vignette intensity pass unchanged, so for these negative
    // values and values above 1 are legal input. The two clamps repeat the registered bounds,
    // since a field can hold a value that did not come from the bounded editor.
    void ColorGradingNode::update(APIBase& api)
    {
        syncComponents<Compositing::ColorGrading>(api, [this](Compositing::ColorGrading& grading) {
            grading.m_tint = m_tint;
            grading.m_exposure = m_exposure;
            grading.m_saturation = std::clamp(m_saturation, 0.0f, 2.0f);
            grading.m_contrast = m_contrast;
            grading.m_shadowColor = m_shadowColor;
            grading.m_shadowOffset = m_shadowOffset;
            grading.m_midtoneColor = m_midtoneColor;
            grading.m_midtoneOffset = m_midtoneOffset;
            grading.m_highlightColor = m_highlightColor;
            grading.m_highlightOffset = m_highlightOffset;
            grading.m_vignetteBlend = std::clamp(m_vignetteBlend, 0.0f, 1.0f);
            grading.m_vignetteIntensity = m_vignetteIntensity;
            grading.m_vignetteExtent = std::max(m_vignetteExtent, 0.0f);
        });
    }

    ChromaticDispersionNode::ChromaticDispersionNode()
        : CompositingComponentNodeBase(&TypeRecordOf<ChromaticDispersionNode>())
    {
        m_displayName = "Chromatic dispersion";
        registerProperty("m_strength", &m_strength);
        registerProperty("m_falloff", &m_falloff);
        Describe(*this, "m_strength", "The strength of the chromatic distortion blur.");
        Describe(*this, "m_falloff", "The falloff for the amount of chromatic distortion.");
    }

    void ChromaticDispersionNode::update(APIBase& api)
    {
        syncComponents<Compositing::ChromaticDispersion>(api, [this](Compositing::ChromaticDispersion& dispersion) {
            dispersion.m_strength = m_strength;
            dispersion.m_falloff = m_falloff;
        });
    }

    CompositingEntityNodeBase::CompositingEntityNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_ENTITY, NODE_SYSTEM_COMPOSITING)
    {
    }

    // The camera and its animation are destroyed through the stored scene pointer, so the scene
    // has to outlive the node, or the objects have to be released before it goes.
    CompositingEntityNodeBase::~CompositingEntityNodeBase()
    {
        releaseObjects();
        m_transform.clear();
    }

    // Combines the name and the asset id into one number, so a change to either is noticed with a
    // single comparison. An empty source has a key as well. Since the stored key is set to 0 on
    // release, the next update normally resolves once even when no animation is chosen.
    uint64 CompositingEntityNodeBase::ComputeSourceKey(const AssetAnimationSource& source)
    {
        const uint id = source.m_animationAssetId;
        // The id is split with shifts, low byte first, so the key does not depend on the machine's
        // byte order: 0x01020304 gives 4, 3, 2, 1.
        const unsigned char bytes[4] = {uint8(id), uint8(id >> 8), uint8(id >> 16), uint8(id >> 24)};
        return HashCombine(HashString(source.m_animationName.c_str()), HashFnv1a(bytes, 4));
    }

    // Wraps a time into [start, end). With a range of 2 to 5, a time of 9 leaves 7 mod 3 = 1 and
    // gives 3, and a time of 5 gives 2 again. An empty or reversed range returns the start, which
    // also keeps fmod away from a zero divisor.
    double CompositingEntityNodeBase::LoopAnimationTime(double t, double start, double end)
    {
        const double length = end - start;
        if (length <= 0.0)
            return start;
        double r = std::fmod(t - start, length);
        // fmod keeps the sign of its first argument, so times before the start need one more
        // length. In the range 2 to 5, a time of 1 gives -1, then 2, and ends up at 4.
        if (r < 0.0)
            r += length;
        return start + r;
    }

    // Decides whether a later camera displaces the one chosen so far. A named camera beats an
    // unnamed one, and an unnamed one never displaces anything. Between two names the test is not
    // alphabetical order: "ab" does not replace "ba", because its second character is greater.
    // When one name is the start of the other, or both are equal, the candidate wins, so the later
    // camera is taken.
    bool CompositingEntityNodeBase::ReplacesCameraChoice(const char* candidate, const char* current)
    {
        const bool candidateNamed = candidate && *candidate;
        const bool currentNamed = current && *current;
        if (!candidateNamed || !currentNamed)
            return candidateNamed && !currentNamed;
        // Any greater character before either name ends keeps the current choice, even after a
        // smaller one.
        for (; *candidate && *current; ++candidate, ++current)
            if (int8(*candidate) > int8(*current))
                return false;
        return true;
    }

    // All three arguments are references because they are cleared as well as read. Ownership is
    // tested before each destruction, since either object may already be gone or may never have
    // been created.
    void CompositingEntityNodeBase::ReleaseCameraObjects(Scene*& scene, ObjectRef<Camera>& camera,
                                                         ObjectRef<Animation>& animation)
    {
        // A null scene means that nothing is held. The last step below sets that state, so calling
        // this twice in a row is harmless.
        if (!scene)
            return;
        if (scene->owns(camera))
            scene->destroyObject(camera);
        if (scene->owns(animation))
            scene->destroyObject(animation);
        camera = ObjectRef<Camera>();
        animation = ObjectRef<Animation>();
        scene = nullptr;
    }

    // Besides destroying the objects, this clears the two memories that would block a rebuild: the
    // request flag, so the next update creates a camera again, and the source key, so the
    // animation is retargeted to that new camera instead of staying bound to the old one.
    void CompositingEntityNodeBase::releaseObjects()
    {
        ReleaseCameraObjects(m_cameraScene, m_camera, m_animation);
        m_cameraRequested = 0;
        m_animationSource.m_animationSourceKey = 0;
    }

    // Replaces the retargeted animation with one for the current source. The old one is destroyed
    // first, so an empty name or an asset whose file is missing leaves the node without an
    // animation.
    void CompositingEntityNodeBase::resolveAnimationSource(APIBase& api)
    {
        Scene& scene = api.m_scene;
        if (scene.owns(m_animation))
            scene.destroyObject(m_animation);
        m_animation = ObjectRef<Animation>();

        const Asset* asset = m_animationSource.m_animationName.empty()
                                 ? nullptr
                                 : FindPresentAsset(api, m_animationSource.m_animationAssetId);
        if (asset)
            m_animation = RetargetSourceAnimation(scene, asset->getFilename(), m_animationSource, m_camera);
        // The key is stored whether or not an animation was found. A source that cannot be
        // resolved is therefore not searched for on every update, but again only once its name or
        // id changes or the objects are released.
        m_animationSource.m_animationSourceKey = ComputeSourceKey(m_animationSource);
    }

    // Works in three steps: find the animation by asset key and name, pick one of the cameras it
    // drives, and create a copy of the animation that drives the target instead. The asset key is
    // compared as well as the name because two assets may hold animations of the same name. No
    // matching animation gives the empty handle.
    ObjectRef<Animation> CompositingEntityNodeBase::RetargetSourceAnimation(Scene& scene, const char* key,
                                                                            const AssetAnimationSource& source,
                                                                            const ObjectRef<Camera>& target)
    {
        ObjectRef<Animation> animationRef;
        PackedFreelist<Animation>& animations = scene.m_animations;
        for (uint i = 0; i < animations.m_count && !animationRef.isValid(); ++i)
        {
            const ObjectRef<Animation> handle(animations.m_ids[i], &animations);
            if (EqualText(scene.getObjectAssetKey(handle), key) &&
                source.m_animationName == NameOr(scene.getObjectName(handle)))
                animationRef = handle;
        }
        const Animation* animation = animationRef.resolve();
        if (!animation)
            return {};

        ObjectRef<Camera> chosen;
        const char* chosenName = nullptr;
        PackedFreelist<Camera>& cameras = scene.m_cameras;
        // Only cameras from the same asset that this animation drives are candidates. If none
        // qualifies, the empty handle is passed on as the source camera.
        for (uint i = 0; i < cameras.m_count; ++i)
        {
            const ObjectRef<Camera> handle(cameras.m_ids[i], &cameras);
            if (!EqualText(scene.getObjectAssetKey(handle), key) ||
                !Scene::AnimationDrivesCamera(animation->m_id, cameras.m_objects[i].m_id))
                continue;
            // The raw name is used here, without the placeholder: a camera with no name has to
            // stay recognisable as such, or it would compete with named ones by its text.
            const char* name = scene.getObjectName(handle);
            if (!chosen.isValid() || ReplacesCameraChoice(name, chosenName))
            {
                chosen = handle;
                chosenName = name;
            }
        }
        return Scene::CreateRetargetedCameraAnimation(scene, animationRef, chosen, target);
    }

    // Brings the node's camera up to date in a fixed order: create it if needed, set its flags and
    // parent, refresh the animation, evaluate that animation, then apply the node's own transform
    // on top. CameraNode::update calls this before it writes the projection values, since the
    // camera may not exist earlier.
    void CompositingEntityNodeBase::updateCamera(APIBase& api)
    {
        Scene& scene = api.m_scene;
        // Handles made in another scene mean nothing in this one, so everything is released before
        // the new scene is remembered. The release has to come first because it still needs the
        // old pointer.
        if (m_cameraScene != &scene)
            releaseObjects();
        m_cameraScene = &scene;
        if (!(m_cameraRequested & CAMERA_REQUESTED))
        {
            m_camera = scene.createObject<Camera>();
            if (!m_camera.isValid())
                LOG_MESSAGE("Unable to create new camera object for node `%s' (0x%x: %s)", m_displayName,
                            ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            // Set even when creation failed, so the failure is logged once and not on every
            // update. Only a release allows another attempt.
            m_cameraRequested |= CAMERA_REQUESTED;
        }
        Camera* camera = m_camera.resolve();
        if (!camera)
            return;

        camera->m_cameraType = Camera::TYPE_PERSPECTIVE;
        // The whole flag word is rewritten on each update, so flags set on this camera elsewhere
        // do not last. A disabled node, or one with no links, keeps its camera but marks it
        // unclaimed, which stops FindActiveCamera from choosing it.
        camera->m_flags = m_isEnabled && m_nodeRef->getCount() != 0
                              ? uint(Camera::CAMERA_FLAG_JITTERED)
                              : uint(Camera::CAMERA_FLAG_JITTERED | Camera::CAMERA_FLAG_UNCLAIMED);

        // A copy of a handle whose transform is gone would still name the pool: the parent is
        // then the empty handle.
        camera->m_transform = ObjectRef<Transform>();
        // Only the first link counts. A link that names no node, or a node of another kind or
        // system, leaves the camera without a parent.
        if (m_transform.getCount() != 0)
        {
            const Node* record = api.findNode(m_transform.getLink(0));
            const NodeBase* node = record ? record->m_object : nullptr;
            if (node && node->m_kind == NODE_KIND_ENTITY && node->m_system == NODE_SYSTEM_SCENE)
            {
                // The kind and system tests just above are what make this cast valid, so they must
                // stay in front of it.
                const ObjectRef<Transform>& parent = static_cast<const SceneEntityNodeBase*>(node)->m_object;
                if (parent.isValid())
                    camera->m_transform = parent;
            }
        }

        if (ComputeSourceKey(m_animationSource) != m_animationSource.m_animationSourceKey)
        {
            resolveAnimationSource(api);
            // Resolving a source destroys and creates objects in the scene, so the camera pointer
            // is fetched again instead of being kept across the call.
            camera = m_camera.resolve();
        }

        // Stays the identity when there is no animation, so the node's translation, rotation and
        // scale alone place the camera.
        glm::dmat4 world(1.0);
        if (const Animation* animation = m_animation.resolve())
        {
            // Puts the camera at the origin, looking down -Z with +Y up, before the animation is
            // evaluated. The end of this method writes the node's own transform into the same
            // fields. Without the reset, whatever the animation does not drive would carry last
            // frame's result, and the transform would be applied again on top of it.
            camera->m_eye = glm::vec3(0.0f);
            camera->m_center = glm::vec3(0.0f, 0.0f, -1.0f);
            camera->m_up = glm::vec3(0.0f, 1.0f, 0.0f);
            double time = m_animationTimeOffset;
            // The timeline runs at 24 frames per second: frame 48 with an offset of 1.5 gives 3.5
            // seconds. When the animation is not playing, the offset alone picks the moment, so
            // animating the offset scrubs through it.
            if (m_playAnimationSource)
                time += api.m_frame / 24.0;
            if (m_loopAnimationSource)
                time = LoopAnimationTime(time, animation->getStartTime(), animation->getEndTime());
            // The animation writes into the camera it was retargeted to, which is this node's own.
            // The pose is then read back as a matrix, so the evaluation has to come before
            // GetCameraTransform.
            Scene::EvaluateAnimation(animation->m_id, float(time));
            GetCameraTransform(*camera, world);
        }
        const glm::dmat4 local(RecomposeMatrixFromComponents(m_translate, m_rotate, m_scale));
        // With the local matrix on the right, the node's translation and rotation act in the axes
        // of the animated camera: a shift along X moves it sideways as seen by that camera. The
        // parent transform is not multiplied in, but stays a separate handle on the camera.
        SetCameraTransform(world * local, *camera);
    }

    // Offers the scene's animations that drive a camera and come from a project asset. The lists
    // are static but rebuilt on each call, so their contents mean nothing between calls, while the
    // filter text persists and is shared by all editors of this type.
    bool CompositingEntityNodeBase::EditAnimationSource(APIBase& api, void* value, void*)
    {
        static ImGuiTextFilter s_filter;
        static std::vector<std::string> s_names;
        static std::vector<uint> s_assetIds;
        AssetAnimationSource& source = *static_cast<AssetAnimationSource*>(value);
        Scene& scene = api.m_scene;
        s_names.clear();
        s_assetIds.clear();
        PackedFreelist<Animation>& animations = scene.m_animations;
        for (uint i = 0; i < animations.m_count; ++i)
        {
            const ObjectRef<Animation> handle(animations.m_ids[i], &animations);
            const char* key = scene.getObjectAssetKey(handle);
            if (!key || !Scene::AnimationHasCamera(animations.m_objects[i].m_id))
                continue;
            // Several asset ids may name the same file, in which case the highest wins: ids 3 and
            // 7 give 7. A value of -1 means that no asset has this file, and the animation is left
            // out.
            int assetId = -1;
            for (const auto& asset : api.m_project.m_assets)
                if (asset.second.m_filename == key)
                    assetId = std::max(assetId, int(asset.first));
            if (assetId < 0)
                continue;
            // The two lists are filled in step, so one index names both the animation and its
            // asset.
            s_names.emplace_back(NameOr(scene.getObjectName(handle)));
            s_assetIds.push_back(uint(assetId));
        }

        int current = -1;
        for (size_t i = 0; i < s_names.size() && current < 0; ++i)
            if (s_names[i] == source.m_animationName)
                current = int(i);
        bool changed = false;
        // The stored choice is not in the list. If its asset is flagged missing, the choice is
        // kept, so it is not lost while the file is away. Otherwise it is cleared and reported as
        // a change; once cleared, the test finds nothing left to clear and reports no further
        // change.
        if (current < 0)
        {
            const auto asset = api.m_project.m_assets.find(source.m_animationAssetId);
            const bool missing = asset != api.m_project.m_assets.end() &&
                                 (asset->second.m_loadFlags & Asset::ASSET_FLAG_MISSING);
            if (!missing && (!source.m_animationName.empty() || source.m_animationAssetId != 0xffffffffu))
            {
                source.m_animationName.clear();
                source.m_animationAssetId = 0xffffffffu;
                changed = true;
            }
        }

        const int chosen = Editing::NameListCombo(s_filter, s_names, current);
        // Returns the flag instead of false, so a stale choice cleared above is still reported
        // when the user picked nothing.
        if (chosen == Editing::NAME_LIST_UNCHANGED)
            return changed;
        // NAME_LIST_NONE is not an index, so it has to be told apart before either list is read.
        // Name and id are always replaced together, because the source key is computed from both.
        source.m_animationName = chosen == Editing::NAME_LIST_NONE ? std::string() : s_names[size_t(chosen)];
        source.m_animationAssetId = chosen == Editing::NAME_LIST_NONE ? 0xffffffffu : s_assetIds[size_t(chosen)];
        return true;
    }

    // Writes the name and the asset id only. The source key is left out, as it describes objects
    // made during this run.
    void CompositingEntityNodeBase::SerializeAnimationSource(void* value, Archive& archive, Archive::Value& data, void*)
    {
        const AssetAnimationSource& source = *static_cast<const AssetAnimationSource*>(value);
        Internal::StoreText(archive, data.createValueForKey(Archive::Key("m_animationName")),
                            source.m_animationName.c_str());
        Internal::StoreUint(archive, data.createValueForKey(Archive::Key("m_animationAssetId")),
                            source.m_animationAssetId);
    }

    // A member absent from the data leaves the current value alone. The stored key is not touched,
    // so the next update sees a different key if the loaded source differs, and resolves it then.
    void CompositingEntityNodeBase::DeserializeAnimationSource(void* value, const Archive::Value& data, void*)
    {
        AssetAnimationSource& source = *static_cast<AssetAnimationSource*>(value);
        if (const Archive::Value* name = Internal::FindMember(data, "m_animationName"))
            source.m_animationName = Internal::GetText(*name);
        if (const Archive::Value* id = Internal::FindMember(data, "m_animationAssetId"))
            source.m_animationAssetId = Internal::ParseUint(*id);
    }

    CameraNode::CameraNode() : CompositingEntityNodeBase(&TypeRecordOf<CameraNode>())
    {
        m_displayName = "Camera";
        m_description = CAMERA_HELP;
        m_isExclusive = true;
        registerProperty("m_transform", &m_transform);
        registerProperty("m_playAnimationSource", &m_playAnimationSource);
        registerProperty("m_loopAnimationSource", &m_loopAnimationSource);
        NodeProperty& source = *findProperty(registerProperty("m_animationSource", &m_animationSource));
        // The three callbacks receive the field's address as an untyped pointer and cast it to
        // AssetAnimationSource, so they fit only a property of that type.
        source.m_customEdit = &EditAnimationSource;
        source.m_customSerialize = &SerializeAnimationSource;
        source.m_customDeserialize = &DeserializeAnimationSource;
        registerProperty("m_animationTimeOffset", &m_animationTimeOffset);
        registerProperty("m_translate", &m_translate);
        registerProperty("m_rotate", &m_rotate);
        registerProperty("m_scale", &m_scale);
        findProperty(registerProperty("m_mode", &m_mode))->m_customEdit = &EditMode;
        NodeProperty& fov = *findProperty(registerProperty("m_fovY, 1e1f, 1e2f", &m_fovY));
        // The bounds are set by hand here and repeated in update(), which limits the value again
        // before use. Change both places together.
        fov.m_floatMin = 10.0f;
        fov.m_floatMax = 100.0f;
        Describe(*this, "m_transform", "The transform operation to be applied to this camera.");
        Describe(*this, "m_playAnimationSource", "Whether to play back the animation source.");
        Describe(*this, "m_loopAnimationSource", "Whether to loop the animation source.");
        Describe(*this, "m_animationSource", "The animation source to be used.");
        Describe(*this, "m_animationTimeOffset", "The offset to apply to the animation timeline.");
        Describe(*this, "m_translate", "The amount of translation for this camera.", TRANSFORM_GROUP);
        Describe(*this, "m_rotate", "The amount of rotation (in degrees) for this camera.", TRANSFORM_GROUP);
        Describe(*this, "m_scale", "The amount of scaling for this camera.", TRANSFORM_GROUP);
        Describe(*this, "m_mode", "The mode to be used for rendering.", PROJECTION_GROUP);
        Describe(*this, "m_fovY", "The vertical field-of-view (in degrees).", PROJECTION_GROUP);
    }

    void CameraNode::update(APIBase& api)
    {
        updateCamera(api);
        Camera* camera = m_camera.resolve();
        if (!camera)
            return;
        // The cast to unsigned makes one comparison cover every value outside 0 to 3. Such a mode
        // leaves the camera's aspect as it was.
        if (uint(m_mode) < 4)
            camera->m_aspect = MODE_ASPECTS[m_mode];
        // The camera takes radians: the entry is held to 10 to 100 degrees first, so 60 becomes
        // about 1.047 and 5 is treated as 10.
        camera->m_fovY = std::min(std::max(m_fovY, 10.0f), 100.0f) * 3.1415927f / 180.0f;
    }

    // A stored mode past the labels is replaced by MODE_16_9 before the combo uses it as an index.
    // That replacement is not reported; true is returned only when the user picks a different
    // entry, and picking the current one counts as no change.
    bool CameraNode::EditMode(APIBase& api, void* value, void*)
    {
        uint& stored = *static_cast<uint*>(value);
        if (stored > 3)
            stored = MODE_16_9;
        int current = int(stored);
        if (!Editing::EnumCombo(api, &current, MODE_LABELS, 4) || uint(current) == stored)
            return false;
        stored = uint(current);
        return true;
    }

    OverlayNode::OverlayNode() : CompositingComponentNodeBase(&TypeRecordOf<OverlayNode>())
    {
        m_displayName = "Overlay";
        registerProperty("m_aspect", &m_aspect);
        registerProperty("m_intensity", &m_intensity);
        registerProperty("m_texture", &m_texture);
        registerProperty("m_generators", &m_generators);
        Describe(*this, "m_aspect", "The aspect of the overlay.");
        Describe(*this, "m_intensity", "The intensity of the overlay.");
        Describe(*this, "m_texture", "The texture to be applied as an overlay.");
        Describe(*this, "m_generators", "The list of generators to be used.");
    }

    OverlayNode::~OverlayNode()
    {
        m_texture.clear();
        m_generators.clear();
    }

    // Generators and texture are looked up once, ahead of the synchronisation, and then shared by
    // each overlay the node keeps.
    void OverlayNode::update(APIBase& api)
    {
        GatherGeneratorNodes(m_generatorNodes, api, m_generators);
        const ObjectRef<Texture> texture = GetLinkedTexture(api, m_texture);
        syncComponents<Compositing::Overlay>(api, [this, &texture](Compositing::Overlay& overlay) {
            // The list is rebuilt on every update, and without this it would grow by the same
            // generators each time. What is added are pointers into the generator nodes, so an
            // overlay must not use them after such a node is gone.
            overlay.m_generators.clear();
            for (NodeBase* node : m_generatorNodes)
            {
                auto& generator = static_cast<GeneratorNodeBase&>(*node);
                overlay.addGenerator(&generator.m_code, &generator.m_parameters);
            }
            overlay.m_texture = texture;
            overlay.m_intensity = m_intensity;
            overlay.m_textureAspect = m_aspect;
        });
    }

    // Unlike the camera effects, this derives from NodeBase directly and passes its own link list,
    // because its pass belongs to the whole frame and not to a linked camera.
    BackgroundNode::BackgroundNode()
        : NodeBase(&TypeRecordOf<BackgroundNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_COMPOSITING, &m_links)
    {
        m_displayName = "Background";
        m_description = BACKGROUND_HELP;
        m_isExclusive = true;
        registerProperty("m_texture", &m_texture);
        registerProperty("m_generators", &m_generators);
        findProperty(registerProperty("m_projectionMode", &m_projectionMode))->m_customEdit = &EditProjectionMode;
        findProperty(registerProperty("m_backgroundColor", &m_backgroundColor))->m_customEdit =
            &Internal::EditColorPicker;
        registerProperty("m_backgroundAspect", &m_backgroundAspect);
        registerProperty("m_backgroundIntensity", &m_backgroundIntensity);
        Describe(*this, "m_texture", "The texture to be used as the background.");
        Describe(*this, "m_generators", "The list of generators to be used.");
        Describe(*this, "m_projectionMode",
                 "The mode to be used to project the texture.\r\n\r\nThis is ignored if no texture node is supplied.");
        Describe(*this, "m_backgroundColor",
                 "The color to be used for the background.\r\n\r\nThis is ignored if a texture node is supplied.",
                 BACKGROUND_GROUP);
        Describe(*this, "m_backgroundAspect",
                 "The aspect of the background.\r\n\r\nThis is ignored if spherical projection is used.",
                 BACKGROUND_GROUP);
        Describe(*this, "m_backgroundIntensity", "The intensity of the background.", BACKGROUND_GROUP);
    }

    BackgroundNode::~BackgroundNode()
    {
        // The pass is given up before the links are cleared, as it was handed pointers to the code
        // and parameters of the linked generators.
        ReleaseSystemComponent<FrameComponents>(*this, m_compositingSystem, m_backgroundPass);
        m_texture.clear();
        m_generators.clear();
        m_links.clear();
    }

    void BackgroundNode::update(APIBase& api)
    {
        // The frame sets the sky back once it completes.
        if (SyncSystemComponent<FrameComponents>(*this, api, m_compositingSystem, m_backgroundPass))
            Rendering::GeometryBuffer::s_drawSky = 0;
        GatherGeneratorNodes(m_generatorNodes, api, m_generators);
        const ObjectRef<Texture> texture = GetLinkedTexture(api, m_texture);
        // With no pass there is nothing to write to. The texture and generator links have been
        // looked up by then all the same.
        if (!m_backgroundPass)
            return;
        Compositing::BackgroundPass& pass = *m_backgroundPass;
        pass.m_texture = texture;
        pass.m_projectionMode = m_projectionMode;
        pass.m_backgroundColor = glm::clamp(m_backgroundColor, glm::vec3(0.0f), glm::vec3(1.0f));
        // Written as comparisons so that a value that is not a number also falls back to the lower
        // limit: any comparison with it is false. An aspect of 0 becomes 0.0001, and a negative
        // intensity becomes 0.
        pass.m_backgroundAspect = m_backgroundAspect > MIN_BACKGROUND_ASPECT ? m_backgroundAspect : MIN_BACKGROUND_ASPECT;
        pass.m_backgroundIntensity = m_backgroundIntensity > 0.0f ? m_backgroundIntensity : 0.0f;
        pass.m_generators.clear();
        for (NodeBase* node : m_generatorNodes)
        {
            auto& generator = static_cast<GeneratorNodeBase&>(*node);
            pass.addGenerator(&generator.m_code, &generator.m_parameters);
        }
    }

    // Follows the same rules as CameraNode::EditMode: a value past the two labels becomes the flat
    // projection before it is used as an index, and only a different pick returns true.
    bool BackgroundNode::EditProjectionMode(APIBase& api, void* value, void*)
    {
        uint& stored = *static_cast<uint*>(value);
        if (stored > 1)
            stored = Compositing::BackgroundPass::PROJECTION_MODE_FLAT;
        int current = int(stored);
        if (!Editing::EnumCombo(api, &current, PROJECTION_LABELS, 2) || uint(current) == stored)
            return false;
        stored = uint(current);
        return true;
    }

    DepthOfFieldNode::DepthOfFieldNode() : CompositingComponentNodeBase(&TypeRecordOf<DepthOfFieldNode>())
    {
        m_displayName = "Depth of field";
        m_description = DEPTH_OF_FIELD_HELP;
        // The preview callbacks receive only the address of their field, so the field carries a
        // pointer back to the node whose settings it draws. The pointer is this node's address, so
        // a copied or moved node would need it set again.
        m_kernelShape.m_owner = this;
        m_fieldBlendCurve.m_owner = this;
        registerProperty("m_useTAA", &m_useTAA);
        registerProperty("m_aperture", &m_aperture);
        registerProperty("m_focalLength", &m_focalLength);
        registerProperty("m_focusDistance", &m_focusDistance);
        registerProperty("m_maxBlurSize", &m_maxBlurSize);
        registerProperty("m_radiusScale", &m_radiusScale);
        NodeProperty& kernel = *findProperty(registerProperty("m_kernelShape", &m_kernelShape));
        kernel.m_customEdit = &EditKernelShape;
        kernel.m_flags |= PROPERTY_FLAG_TRANSIENT;
        RegisterBounded(*this, "m_fieldBlendOffset, 0.0f, 1.0f", &m_fieldBlendOffset, 0.0f, 1.0f);
        RegisterBounded(*this, "m_fieldBlendMultiply, 0.0f, 1.0f", &m_fieldBlendMultiply, 0.0f, 1.0f);
        registerProperty("m_fieldBlendPower", &m_fieldBlendPower);
        NodeProperty& curve = *findProperty(registerProperty("m_fieldBlendCurve", &m_fieldBlendCurve));
        curve.m_customEdit = &EditFieldBlendCurve;
        curve.m_flags |= PROPERTY_FLAG_TRANSIENT;
        NodeProperty& peaking = *findProperty(registerProperty("m_fieldBlendDebug", &m_fieldBlendDebug));
        peaking.m_customEdit = &EditFocusPeaking;
        peaking.m_flags |= PROPERTY_FLAG_TRANSIENT;
        registerProperty("m_meshes", &m_meshes);
        Describe(*this, "m_useTAA",
                 "Whether to use TAA on the blurred fields.\r\n\r\nTurning TAA off can help with reprojection\r\n"
                 "artefacts on the out of focus regions under\r\nmotion.\r\nNote this may however be to the "
                 "detriment\r\nof the overall image stability.\r\n\r\nThis is ignored if TAA isn't used.");
        Describe(*this, "m_focusDistance",
                 "The distance to the focus plane.\r\n\r\nThis property is ignored if target meshes are supplied.");
        for (const char* name : {"m_maxBlurSize", "m_radiusScale", "m_kernelShape"})
            findProperty(name)->m_group = KERNEL_GROUP;
        for (const char* name :
             {"m_fieldBlendOffset", "m_fieldBlendMultiply", "m_fieldBlendPower", "m_fieldBlendCurve", "m_fieldBlendDebug"})
            findProperty(name)->m_group = BLEND_GROUP;
        Describe(*this, "m_meshes", "The meshes to be looked at.");
        unregisterProperty("m_blendAmount");
        unregisterProperty("m_blendChannels");
    }

    DepthOfFieldNode::~DepthOfFieldNode()
    {
        m_meshes.clear();
    }

    // The one place where the raw fields are limited and converted. update() and both previews go
    // through it, so the previews are drawn from the same numbers the effect receives.
    DepthOfFieldSettings DepthOfFieldNode::getSettings() const
    {
        // The values are positional and must follow the order of the fields in
        // DepthOfFieldSettings. Blur size and side count are rounded down first: 5.7 sides become
        // 5, and 2 becomes 3, the smallest polygon. The multiply factor stops at 0.995, although
        // its editor goes to 1, so that 1 - m in the blend curve never reaches zero. The rotation
        // changes from degrees to radians here.
        return {
            std::max(m_aperture, 0.0f),
            std::max(m_focalLength, 0.0f),
            std::max(m_focusDistance, 0.0f),
            std::max(std::floor(m_maxBlurSize), 10.0f),
            std::max(m_radiusScale, 0.1f),
            std::clamp(m_kernelPolygonWeight, 0.0f, 3.0f),
            m_kernelRotation * PI / 180.0f,
            std::max(std::floor(m_kernelSideCount), 3.0f),
            std::clamp(m_fieldBlendOffset, 0.0f, 1.0f),
            std::clamp(m_fieldBlendMultiply, 0.0f, 0.995f),
            std::max(m_fieldBlendPower, 0.005f),
        };
    }

    void DepthOfFieldNode::update(APIBase& api)
    {
        // Linked instances are appended to this list, so without clearing it first the targets of
        // earlier updates would pile up.
        m_targetInstances.clear();
        const DepthOfFieldSettings settings = getSettings();
        GeometryEntityNodeBase::AppendLinkedInstances(api, m_meshes, m_targetInstances);
        syncComponents<Compositing::DepthOfField>(api, [this, &settings](Compositing::DepthOfField& effect) {
            effect.m_aperture = settings.m_aperture;
            effect.m_focalLength = settings.m_focalLength;
            effect.m_focusDistance = settings.m_focusDistance;
            effect.m_maxBlurSize = settings.m_maxBlurSize;
            effect.m_radiusScale = settings.m_radiusScale;
            effect.m_kernelPolygonWeight = settings.m_kernelPolygonWeight;
            effect.m_kernelRotation = settings.m_kernelRotation;
            effect.m_kernelSideCount = settings.m_kernelSideCount;
            effect.m_fieldBlendOffset = settings.m_fieldBlendOffset;
            effect.m_fieldBlendMultiply = settings.m_fieldBlendMultiply;
            effect.m_fieldBlendPower = settings.m_fieldBlendPower;
            effect.m_useTAA = m_useTAA ? 1 : 0;
            effect.m_fieldBlendDebug = m_fieldBlendDebug ? 1 : 0;
            effect.m_targetInstances = m_targetInstances;
        });
    }

    // Lays the samples on a spiral: each one turns by the golden angle, and the radius grows by
    // step / r, so each sample covers about the same area. With a blur size of 20, a circle of
    // confusion of 1 and a radius scale of 1, the step is 1, the radii run 0, 1, 2, 2.5, 2.9, and
    // about 200 samples fit below 20. Halving the circle of confusion roughly halves the count.
    std::vector<DepthOfFieldNode::KernelSample> DepthOfFieldNode::ComputeKernelSamples(
        const DepthOfFieldSettings& settings, float circleOfConfusion)
    {
        std::vector<KernelSample> samples;
        const float z = std::clamp(circleOfConfusion, 0.0f, 1.0f);
        const float size = settings.m_maxBlurSize;
        const float reach = z * size;
        const float scale = size / 20.0f;
        const float step = scale * scale * z * settings.m_radiusScale;
        const float sides = settings.m_kernelSideCount;
        const float weight = settings.m_kernelPolygonWeight;
        const float rotation = settings.m_kernelRotation;
        float r = 0.0f;
        float angle = 0.0f;
        // A step of 0 would never reach the edge.
        if (!(reach > 0.0f) || !(step > 0.0f))
            return samples;
        while (r < reach)
        {
            // Finds the polygon side that the direction points at, so that the next line can
            // measure the angle from the middle of that side. With 4 sides and no rotation, a
            // direction of 90 degrees gives floor(1.5) = 1, and 90 - 1 * 90 leaves 0.
            const float k = std::floor(((rotation + angle) * sides + PI) / (2.0f * PI));
            // Distance from the centre to the side of a polygon inscribed in the unit circle. For
            // 4 sides it is about 0.707 at the middle of a side and 1 at a corner.
            const float edge = std::cos(PI / sides) / std::cos(rotation + angle - k * 2.0f * PI / sides);
            // Blends between circle and polygon: a weight of 0 keeps r, and 1 gives the
            // straight-sided polygon. Higher weights exaggerate it, pulling the middle of a
            // square's side to 0.707 * 3 - 2, about 0.12 of r, while the corners stay in place.
            const float rho = (edge * weight + 1.0f - weight) * r;
            samples.push_back({-std::cos(angle) * rho / size, std::sin(angle) * rho / size});
            // The first sample sits at radius 0, where the division is replaced by 1, so the
            // second lands at exactly one step.
            r += step / (r > 0.0f ? r : 1.0f);
            angle += GOLDEN_ANGLE;
        }
        return samples;
    }

    // Fills in the blend amount across the depth range, with the focus plane in the middle. It is
    // 0 up to a distance of o * m, rises over a ramp of length b and reaches 1 at o. With o = 0.5,
    // m = 0.5 and p = 1, the ramp runs from 0.25 to 0.5, and a distance of 0.375 gives 0.5;
    // raising p to 2 lifts that to 0.75.
    void DepthOfFieldNode::ComputeFieldBlendCurve(const DepthOfFieldSettings& settings,
                                                  float (&values)[FIELD_BLEND_CURVE_LENGTH])
    {
        const float o = settings.m_fieldBlendOffset;
        const float m = settings.m_fieldBlendMultiply;
        const float p = settings.m_fieldBlendPower;
        const float b = (1.0f - m) * o;
        for (uint i = 0; i < FIELD_BLEND_CURVE_LENGTH; ++i)
        {
            // Distance from the middle of the array, scaled so that index 0 is 1 and the middle
            // index is 0. The last index falls just short of 1.
            const float x = std::fabs(float(i) * 2.0f / float(FIELD_BLEND_CURVE_LENGTH) - 1.0f);
            // An offset of 0 leaves no ramp: everything off the focus plane is blended.
            const float v = b > 0.0f ? std::clamp((b - std::max(x - o * m, 0.0f)) / b, 0.0f, 1.0f) : 0.0f;
            values[i] = 1.0f - std::pow(v, p);
        }
    }

    // Draws the sample pattern for the current settings and a trial circle of confusion held by
    // the preview itself. A child window that is not visible, or a field without an owner, skips
    // the drawing and shows a count of 0.
    bool DepthOfFieldNode::EditKernelShape(APIBase&, void* value, void*)
    {
        KernelShape& shape = *static_cast<KernelShape*>(value);
        uint count = 0;
        if (ImGui::BeginChild("DofKernelShape", ImVec2(0.0f, 120.0f)) && shape.m_owner)
        {
            const DepthOfFieldSettings settings = shape.m_owner->getSettings();
            const std::vector<KernelSample> samples = ComputeKernelSamples(settings, shape.m_previewCircleOfConfusion);
            count = uint(samples.size());
            const ImVec2 cursor = ImGui::GetCursorScreenPos();
            // The 90 here and the 30 subtracted for each dot below put a vertical offset of 0 at
            // 60, the middle of the 120-high child window.
            const ImVec2 centre(cursor.x + ImGui::GetContentRegionAvail().x * 0.5f, cursor.y + 90.0f);
            ImDrawList* drawList = ImGui::GetWindowDrawList();
            const uint firstVertex = uint(drawList->VtxBuffer.Size);
            for (const KernelSample& sample : samples)
            {
                if (uint(drawList->VtxBuffer.Size) + firstVertex >= PREVIEW_VERTEX_LIMIT)
                    break;
                drawList->AddCircleFilled(ImVec2(centre.x + 30.0f * (2.0f * sample.m_x - 1.0f),
                                                 centre.y + 30.0f * (2.0f * sample.m_y - 1.0f)),
                                          2.0f, IM_COL32_WHITE);
            }
        }
        // Dear ImGui requires this call even when BeginChild returned false, so it stays outside
        // the condition.
        ImGui::EndChild();
        ImGui::Text("Sample count: %u", count);
        ImGui::SliderFloat("##CoC", &shape.m_previewCircleOfConfusion, 0.0f, 1.0f, "CoC: %.3f");
        // Only the preview's trial value can change here, and it is not a setting of the effect,
        // so no change is reported.
        return false;
    }

    bool DepthOfFieldNode::EditFieldBlendCurve(APIBase&, void* value, void*)
    {
        const FieldBlendCurve& curve = *static_cast<FieldBlendCurve*>(value);
        if (!curve.m_owner)
            return false;
        float values[FIELD_BLEND_CURVE_LENGTH];
        ComputeFieldBlendCurve(curve.m_owner->getSettings(), values);
        // The plot has an empty label, and Dear ImGui derives widget ids from labels, so the
        // pushed id sets it apart from its neighbours. The vertical range of 1.5 leaves room above
        // the curve, whose highest value is 1.
        ImGui::PushID("Curve");
        ImGui::PlotLines("", values, int(FIELD_BLEND_CURVE_LENGTH), 0, nullptr, 0.0f, 1.5f,
                         ImVec2(ImGui::GetContentRegionAvail().x, 80.0f));
        ImGui::PopID();
        return false;
    }

    // A button in place of a checkbox: true is returned only for the click that flips the flag,
    // and the next update passes the new state to the effect.
    bool DepthOfFieldNode::EditFocusPeaking(APIBase&, void* value, void*)
    {
        bool& peaking = *static_cast<bool*>(value);
        if (!ImGui::Button("Toggle focus peaking"))
            return false;
        peaking = !peaking;
        return true;
    }

    // These objects exist for their constructors, which run during static initialisation. A new
    // node type of this file needs its own line here and a matching increase of the count at the
    // end.
    const NodeTypeRegistration<CameraNode> g_cameraNodeRegistration;
    const NodeTypeRegistration<BloomNode> g_bloomNodeRegistration;
    const NodeTypeRegistration<GlitchNode> g_glitchNodeRegistration;
    const NodeTypeRegistration<FilmGradingNode> g_filmGradingNodeRegistration;
    const NodeTypeRegistration<ColorGradingNode> g_colorGradingNodeRegistration;
    const NodeTypeRegistration<ChromaticDispersionNode> g_chromaticDispersionNodeRegistration;
    const NodeTypeRegistration<DepthOfFieldNode> g_depthOfFieldNodeRegistration;
    const NodeTypeRegistration<OverlayNode> g_overlayNodeRegistration;
    const NodeTypeRegistration<BackgroundNode> g_backgroundNodeRegistration;
    // Has to equal the number of registrations above. A const at namespace scope is private to its
    // source file by default, so extern is needed for other files to refer to it.
    extern const uint g_compositingNodeTypeCount = 9;
}
