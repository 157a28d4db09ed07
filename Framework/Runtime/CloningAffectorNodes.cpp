#include "Runtime/CloningAffectorNodes.h"

#include "MathHelpers.h"
#include "MatrixComposition.h"
#include "Runtime/Runtime.h"

namespace Runtime
{
    namespace
    {
        constexpr const char* TRANSFORM_GROUP = "Transform properties";
    } // namespace

    SceneFamily::SystemType& SceneFamily::GetSystem(APIBase& api)
    {
        return api.m_cloningSystem;
    }

    SceneComponentNodeBase::SceneComponentNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_COMPONENT, NODE_SYSTEM_SCENE)
    {
        registerProperty("m_translate", &m_translate);
        registerProperty("m_rotate", &m_rotate);
        registerProperty("m_scale", &m_scale);
        Describe(*this, "m_translate", "The amount of translation for this affector.", TRANSFORM_GROUP);
        Describe(*this, "m_rotate", "The amount of rotation (in degrees) to be applied.", TRANSFORM_GROUP);
        Describe(*this, "m_scale", "The amount of scaling for this affector.", TRANSFORM_GROUP);
    }

    glm::mat4 SceneComponentNodeBase::composeAffectorMatrix() const
    {
        return RecomposeMatrixFromComponents(m_translate, m_rotate, m_scale);
    }

    // ---- Animation source affector ----

    AnimationSourceAffector::AnimationSourceAffector()
        : SceneComponentNodeBase(&TypeRecordOf<AnimationSourceAffector>())
    {
        m_displayName = "Animation source";
        registerProperty("m_affectOrientation", &m_affectOrientation);
        registerProperty("m_playAnimationSource", &m_playAnimationSource);
        registerProperty("m_loopAnimationSource", &m_loopAnimationSource);
        NodeProperty& source = *findProperty(registerProperty("m_animationSource", &m_animationSource));
        registerProperty("m_animationTimeOffset", &m_animationTimeOffset);
        Describe(*this, "m_affectOrientation", "Whether to affect only the orientation.");
        Describe(*this, "m_playAnimationSource", "Whether to play back the animation source.");
        Describe(*this, "m_loopAnimationSource", "Whether to loop the animation source.");
        Describe(*this, "m_animationSource", "The animation source to be used.");
        Describe(*this, "m_animationTimeOffset", "The offset to apply to the animation timeline.");
        // Stored as the camera node stores its source.
        source.m_customEdit = &EditAnimationSource;
        source.m_customSerialize = &CompositingEntityNodeBase::SerializeAnimationSource;
        source.m_customDeserialize = &CompositingEntityNodeBase::DeserializeAnimationSource;
    }

    AnimationSourceAffector::~AnimationSourceAffector()
    {
        releaseObjects();
    }

    void AnimationSourceAffector::syncComponents(APIBase& api)
    {
        SceneComponentNodeBase::syncComponents<Cloning::AnimationSourceAffector>(api);
    }

    float AnimationSourceAffector::ComputeAnimationTime(float offset, double frame, bool play, bool loop, float start,
                                                        float end)
    {
        float time = offset;
        if (play)
            time += float(frame) / 24.0f;
        if (loop)
            time = float(CompositingEntityNodeBase::LoopAnimationTime(time, start, end));
        return time;
    }

    void AnimationSourceAffector::update(APIBase& api)
    {
        updateObjects(api);
        syncComponents(api);
        if (const Animation* animation = m_animation.resolve())
        {
            if (Camera* camera = m_camera.resolve())
                SetCameraTransform(glm::dmat4(1.0), *camera);
            const float time = ComputeAnimationTime(m_animationTimeOffset, api.m_frame, m_playAnimationSource,
                                                    m_loopAnimationSource, animation->getStartTime(),
                                                    animation->getEndTime());
            Scene::EvaluateAnimation(animation->m_id, time);
        }
        // Written whether or not an animation moves the camera; a copy of a stale handle has id 0.
        forEachComponent<Cloning::AnimationSourceAffector>([this](Cloning::AnimationSourceAffector& component) {
            component.m_affectOrientation = m_affectOrientation;
            component.m_camera = m_camera;
        });
    }

    void AnimationSourceAffector::updateObjects(APIBase& api)
    {
        Scene& scene = api.m_scene;
        if (m_objectScene != &scene)
            releaseObjects();
        const uint64 hash = CompositingEntityNodeBase::ComputeSourceKey(m_animationSource);
        if (hash != m_sourceHash)
            resolveSource(api, hash);
        m_objectScene = &scene;
    }

    void AnimationSourceAffector::resolveSource(APIBase& api, uint64 hash)
    {
        Scene& scene = api.m_scene;
        // The old animation goes whether or not a new one can be made.
        if (scene.owns(m_animation))
            scene.destroyObject(m_animation);
        m_animation = ObjectRef<Animation>();
        m_sourceHash = hash;
        if (m_animationSource.m_animationName.empty())
            return;

        if (!(m_objectFlags & CAMERA_ATTEMPTED))
        {
            m_camera = scene.createObject<Camera>();
            if (Camera* camera = m_camera.resolve())
                camera->m_flags |= Camera::CAMERA_FLAG_UNCLAIMED;
            else
                LOG_MESSAGE("Unable to create new object for node `%s' (0x%x: %s)", m_displayName,
                            ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            m_objectFlags |= CAMERA_ATTEMPTED;
        }
        if (!m_camera.resolve())
            return;

        const auto found = api.m_project.m_assets.find(m_animationSource.m_animationAssetId);
        if (found == api.m_project.m_assets.end())
            return;
        const Asset& asset = found->second;
        if (asset.m_loadFlags & Asset::ASSET_FLAG_MISSING)
        {
            // Tried again every frame until the file is there.
            m_sourceHash = 0;
            return;
        }

        m_animation = CompositingEntityNodeBase::RetargetSourceAnimation(scene, asset.getFilename(),
                                                                          m_animationSource, m_camera);
    }

    void AnimationSourceAffector::releaseObjects()
    {
        CompositingEntityNodeBase::ReleaseCameraObjects(m_objectScene, m_camera, m_animation);
        m_objectFlags = 0;
        // Objects made again in another scene need the source resolved there.
        m_sourceHash = 0;
    }

    bool AnimationSourceAffector::EditAnimationSource(APIBase& api, void* value, void* userData)
    {
        // The same list of camera animations as the camera node's.
        return CompositingEntityNodeBase::EditAnimationSource(api, value, userData);
    }

    namespace
    {
        const NodeTypeRegistration<AnimationSourceAffector> g_animationSourceAffectorRegistration;
    }

    extern const uint g_cloningAffectorNodeTypeCount = 1;
}
