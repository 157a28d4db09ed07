/*
 * Turns editable node properties into cloning components of a scene. A node's constructor
 * registers its fields with help text. Its update brings the components in line through
 * syncComponents and then writes the current field values into them, so data flows one way, from
 * node to component. Links to other nodes are looked up again on every update, because their
 * targets may have gone or changed. The animation source node also keeps a camera and an animation
 * in the scene, which have to be settled before its components are written. The registration
 * objects at the end announce the node types during static initialization.
 */
#include "Runtime/CloningAffectorNodes.h"

#include "Editing/Editing.h"
#include "MathHelpers.h"
#include "MatrixComposition.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/Runtime.h"
#include "Runtime/SplineNodes.h"

#include <cmath>
#include <limits>

namespace Runtime
{
    namespace
    {
        constexpr const char* TRANSFORM_GROUP = "Transform properties";

        constexpr const char* CODE_AFFECTOR_SCRIPT_HELP =
            "The script for a code affector is executed over every clone affected by the parent transform.\r\n\r\n"
            "These are the built-in variables:\r\n\r\nCNT - The number of affected clones (Number).\r\nID\t - The "
            "index of the current clone (Number).\r\nM\t - The 3x3 transformation matrix (Object).\r\nT\t   - The "
            "3-wide translation vector (Object).\r\n\r\nSarnuEngine uses the Sylvester library for vector and matrix "
            "math.\r\nSee: http://sylvester.jcoglan.com/";

        // A count from a float property: max(value, 0) truncated toward zero. A NaN gives 0, and a
        // value past the 32-bit range the largest count, which the affectors then cap.
        uint TruncateCount(float value)
        {
            // Written as a negated test so that NaN is caught too: a comparison with NaN is false,
            // so the negation is true and 0 is returned, just as for -3.5.
            if (!(value > 0.0f))
                return 0;
            // The bound is 2^32, which a float holds exactly. The next smaller float is
            // 4294967040, so whatever passes this test fits the cast below; converting an
            // out-of-range float to an integer is undefined in C++.
            if (value >= 4294967296.0f)
                return std::numeric_limits<uint>::max();
            // The cast drops the fraction: 2.9 gives 2, and 0.7 gives 0.
            return uint(value);
        }

        // The seed truncated toward zero as a signed 32-bit value; a NaN gives 0 and values past
        // the range the nearest end of it.
        uint TruncateSeed(float value)
        {
            // NaN needs its own test here, since it fails both range comparisons below and would
            // otherwise reach the cast, where the result is undefined.
            if (std::isnan(value))
                return 0;
            // The test is against 2^31 because the largest int, 2147483647, has no exact float;
            // the nearest one is 2^31 itself, already one too large for the cast.
            if (value >= 2147483648.0f)
                return uint(std::numeric_limits<int>::max());
            // The lower end, -2^31, is an exact float and a valid int, so including it in this
            // branch does not change its result.
            if (value <= -2147483648.0f)
                return uint(std::numeric_limits<int>::min());
            // Goes through int because converting a negative float such as -3.0 directly to an
            // unsigned type is undefined. From int to uint the value wraps: -1.5 becomes -1 and
            // then 4294967295.
            return uint(int(value));
        }

        // A 32-bit enumeration as a combo of its labels. A stored value at or past the labels is
        // first reset to the fallback; a negative one is kept until the user picks an entry.
        bool EditSignedEnumeration(APIBase& api, void* value, const char* const* labels, int count, int fallback)
        {
            // The property is read and written in place as an int, so the enumeration behind the
            // pointer has to be 32 bits wide. The reset below therefore reaches the node at once:
            // with 4 labels, a stored 4 or 7 becomes the fallback before the combo is drawn.
            int& stored = *static_cast<int*>(value);
            if (stored >= count)
                stored = fallback;
            // The combo works on a copy, which leaves the stored value available for the
            // comparison that decides whether anything changed.
            int current = stored;
            // Both tests are needed: picking the entry that is already selected is not reported as
            // a change.
            if (!Editing::EnumCombo(api, &current, labels, count) || current == stored)
                return false;
            stored = current;
            return true;
        }

        // An enumeration property of the clone affector: its combo, and integers in the file.
        template <typename T>
        void RegisterEnumeration(NodeBase& node, const char* name, T* member, CustomEditCallback edit, const char* help,
                                 const char* group)
        {
            // The lookup result is dereferenced without a null check because the property was
            // registered within the same expression.
            NodeProperty& property = *node.findProperty(node.registerProperty(name, member));
            property.m_customEdit = edit;
            Describe(node, name, help, group);
        }
    } // namespace

    // Hands out a reference to the cloning system held by the API object, so callers work on that
    // shared system and not on a copy.
    SceneFamily::SystemType& SceneFamily::GetSystem(APIBase& api)
    {
        return api.m_cloningSystem;
    }

    // Each affector in this file passes its own type record up through here. Base constructors run
    // first, so the three transform properties are registered ahead of the ones a derived class
    // adds.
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

    // Builds the matrix from the three fields on every call, so an edited property counts at once
    // and there is no cached matrix to invalidate. The rotation is in degrees.
    glm::mat4 SceneComponentNodeBase::composeAffectorMatrix() const
    {
        return RecomposeMatrixFromComponents(m_translate, m_rotate, m_scale);
    }

    // ---- Clone affector ----

    CloneAffector::CloneAffector() : SceneComponentNodeBase(&TypeRecordOf<CloneAffector>())
    {
        m_displayName = "Clone affector";
        m_description = "The clone affector node allows to multiply the parent\r\ntransform into a series of clones "
                        "according to a given\r\npattern.";
        RegisterEnumeration(*this, "m_cloningPattern", &m_cloningPattern, &EditCloningPattern,
                            "The cloning pattern to be used.", nullptr);
        // The count is kept as a float property and becomes a whole number only in update, through
        // TruncateCount.
        Describe(*this, registerProperty("m_cloneCount", &m_cloneCount), "The number of clones to be generated.");
        RegisterEnumeration(*this, "m_gridType", &m_gridType, &EditGridType, "The global shape if cloning on a grid.",
                            "Grid cloner");
        Describe(*this, registerProperty("m_gridCount", &m_gridCount), "The number of clones on the grid.",
                 "Grid cloner");
        Describe(*this, registerProperty("m_gridSize", &m_gridSize), "The size of the cloning grid.", "Grid cloner");
        RegisterEnumeration(*this, "m_cloningPlane", &m_cloningPlane, &EditCloningPlane,
                            "The plane orientation if cloning radially.", "Radial cloner");
        Describe(*this, registerProperty("m_radius", &m_radius), "The radius to be used for radial cloning.",
                 "Radial cloner");
    }

    // Selects the component type for the base's template. The base has to be named explicitly,
    // because this method has the same name and hides the template from an unqualified call. The
    // other affectors follow the same pattern.
    void CloneAffector::syncComponents(APIBase& api)
    {
        SceneComponentNodeBase::syncComponents<Cloning::CloneAffector>(api);
    }

    // Copies the pattern settings to the node's components. The sync has to come first, so that
    // the loop visits the components as they stand after it.
    void CloneAffector::update(APIBase& api)
    {
        syncComponents(api);
        // Each axis is truncated on its own, so (3.9, -1, 2) becomes (3, 0, 2). It is worked out
        // once, outside the loop, as it is the same for every component.
        const glm::uvec3 gridCount(TruncateCount(m_gridCount.x), TruncateCount(m_gridCount.y),
                                   TruncateCount(m_gridCount.z));
        forEachComponent<Cloning::CloneAffector>([&](Cloning::CloneAffector& component) {
            component.m_cloningPattern = m_cloningPattern;
            component.m_cloneCount = TruncateCount(m_cloneCount);
            component.m_gridType = m_gridType;
            component.m_gridCount = gridCount;
            component.m_gridSize = m_gridSize;
            component.m_cloningPlane = m_cloningPlane;
            component.m_radius = m_radius;
        });
    }

    // The stored value serves as the index into the labels, so their order and the count of 4 have
    // to follow the values of the pattern enumeration. An out-of-range value of 4 or more turns
    // into the grid pattern, not into \"None\".
    bool CloneAffector::EditCloningPattern(APIBase& api, void* value, void*)
    {
        static const char* const LABELS[] = {"None", "Grid", "Radial", "Iterative"};
        return EditSignedEnumeration(api, value, LABELS, 4, Cloning::CloneAffector::CLONING_PATTERN_GRID);
    }

    // With two labels, a stored value of 2 or more falls back to the box. A new grid type needs a
    // label at its own index and a higher count.
    bool CloneAffector::EditGridType(APIBase& api, void* value, void*)
    {
        static const char* const LABELS[] = {"Box", "Sphere"};
        return EditSignedEnumeration(api, value, LABELS, 2, Cloning::CloneAffector::GRID_TYPE_BOX);
    }

    // The labels follow the values of the plane enumeration; a stored 3 or more falls back to the
    // XY plane.
    bool CloneAffector::EditCloningPlane(APIBase& api, void* value, void*)
    {
        static const char* const LABELS[] = {"XY", "YZ", "XZ"};
        return EditSignedEnumeration(api, value, LABELS, 3, Cloning::CloneAffector::CLONING_PLANE_XY);
    }

    // ---- Code affector ----

    const char* const CodeAffector::DEFAULT_SOURCE =
        "function mulberry32(seed)\r\n{\r\n\treturn function()\r\n\t{\r\n\t\tvar t = seed += 0x6D2B79F5;\r\n\t\tt = "
        "Math.imul(t ^ t >>> 15, t | 1);\r\n\t\tt ^= t + Math.imul(t ^ t >>> 7, t | 61);\r\n\t\treturn ((t ^ t >>> 14) "
        ">>> 0) / 4294967296;\r\n\t}\r\n}\r\n\r\nvar seed = 4;\r\nvar amount = 1.0;\r\nvar rnd = mulberry32(seed * "
        "CNT + ID);\r\n\r\nvar V = $V([rnd(), rnd(), rnd()]);\r\nV = V.subtract($V([0.5, 0.5, 0.5]));\r\nV = "
        "V.multiply(2.0 * amount);\r\n\r\nT = T.add(V);\r\n";

    CodeAffector::CodeAffector() : SceneComponentNodeBase(&TypeRecordOf<CodeAffector>())
    {
        m_script.m_id = -1;
        m_displayName = "Code affector";
        m_description = "The code affector node allows to modify the cloned\r\ntransforms by executing some "
                        "JavaScript over each\r\nof them.";
        m_codeDescription = CODE_AFFECTOR_SCRIPT_HELP;
        Describe(*this, registerProperty("m_script", &m_script), "The script to be used for this node.");
        // The shared script part adds its own properties to this node, after m_script.
        m_common.registerProperties(*this);
    }

    void CodeAffector::syncComponents(APIBase& api)
    {
        SceneComponentNodeBase::syncComponents<Cloning::CodeAffector>(api);
    }

    // Passes the script on to the components. m_common holds the script state for the whole node,
    // so the components are all filled from one source.
    void CodeAffector::update(APIBase& api)
    {
        // Has to run before the loop: the script state is brought up to date from the reference
        // once, and each component is then synced from that result.
        m_common.updateScript(api, m_script);
        syncComponents(api);
        forEachComponent<Cloning::CodeAffector>(
            [this](Cloning::CodeAffector& component) { m_common.syncScriptObject(component.m_script); });
    }

    // ---- Spline affector ----

    SplineNodeAffector::SplineNodeAffector() : SceneComponentNodeBase(&TypeRecordOf<SplineNodeAffector>())
    {
        m_displayName = "Spline affector";
        m_description = "The spline affector node allows to project a series of\r\ntransforms onto a spline for "
                        "animation purposes.";
        Describe(*this, registerProperty("m_loopAround", &m_loopAround),
                 "Whether to loop around if falling out of the spline.");
        Describe(*this, registerProperty("m_affectOrientation", &m_affectOrientation),
                 "Whether to affect the orientation based on the spline velocity.");
        Describe(*this, registerProperty("m_spline", &m_spline), "The spline to be used.");
        Describe(*this, registerProperty("m_offset", &m_offset), "The offset to be applied along the spline.");
        Describe(*this, registerProperty("m_cloneToSpline", &m_cloneToSpline),
                 "Toggles whether to clone onto the spline primitive.", "Spline cloner");
        Describe(*this, registerProperty("m_cloneCount", &m_cloneCount),
                 "The number of clones to generate on the spline.", "Spline cloner");
        Describe(*this, registerProperty("m_cloneExtents", &m_cloneExtents),
                 "The extents of the spline to be covered by the clones.", "Spline cloner");
    }

    void SplineNodeAffector::syncComponents(APIBase& api)
    {
        SceneComponentNodeBase::syncComponents<Cloning::SplineAffector>(api);
    }

    // Resolves the linked spline node to its curve for update. No link, a link whose node is gone
    // and a node of another sort all give an empty handle, so the caller needs no separate error
    // path.
    ObjectRef<Curve> SplineNodeAffector::findCurve(APIBase& api) const
    {
        if (m_spline.getCount() == 0)
            return ObjectRef<Curve>();
        // Only the first link counts; further ones are ignored.
        const Node* record = api.findNode(m_spline.getLink(0));
        const NodeBase* node = record ? record->m_object : nullptr;
        // Kind and system together identify a spline entity. They have to be checked before the
        // static_cast below, which does no check of its own at run time.
        if (!node || node->m_kind != NODE_KIND_ENTITY || node->m_system != NODE_SYSTEM_SPLINE)
            return ObjectRef<Curve>();
        // A copy of a stale handle keeps id 0.
        return static_cast<const SplineEntityNodeBase*>(node)->m_object;
    }

    // Writes the spline settings and the resolved curve to the components.
    void SplineNodeAffector::update(APIBase& api)
    {
        syncComponents(api);
        // Looked up on each update instead of being remembered. When the link is removed, the
        // empty handle is written to the components and replaces the curve they had.
        const ObjectRef<Curve> curve = findCurve(api);
        forEachComponent<Cloning::SplineAffector>([&](Cloning::SplineAffector& component) {
            component.m_affectOrientation = m_affectOrientation;
            component.m_cloneCount = TruncateCount(m_cloneCount);
            component.m_cloneToSpline = m_cloneToSpline;
            component.m_cloneExtents = m_cloneExtents;
            component.m_loopAround = m_loopAround;
            component.m_spline = curve;
            component.m_offset = m_offset;
        });
    }

    // ---- Look-at affector ----

    ViewLookAtAffector::ViewLookAtAffector() : SceneComponentNodeBase(&TypeRecordOf<ViewLookAtAffector>())
    {
        m_displayName = "Look-at affector";
        m_description = "The look-at affector node allows to update the orientation\r\nof a series of transforms to "
                        "look at a given set of meshes.";
        Describe(*this, registerProperty("m_meshes", &m_meshes), "The meshes to be looked at.");
    }

    void ViewLookAtAffector::syncComponents(APIBase& api)
    {
        SceneComponentNodeBase::syncComponents<Cloning::LookAtAffector>(api);
    }

    // Gathers the instances of all linked geometry nodes into one list and gives each component a
    // copy of it.
    void ViewLookAtAffector::update(APIBase& api)
    {
        // The list is a member, so without this it would keep the targets of earlier updates and
        // grow with each one.
        m_targets.clear();
        syncComponents(api);
        for (uint i = 0; i < m_meshes.getCount(); ++i)
        {
            const Node* record = api.findNode(m_meshes.getLink(i));
            const NodeBase* node = record ? record->m_object : nullptr;
            // A link that is dead or points to something other than a geometry entity is skipped
            // by itself; the remaining links still count. The check also guards the static_cast
            // below.
            if (!node || node->m_kind != NODE_KIND_ENTITY || node->m_system != NODE_SYSTEM_GEOMETRY)
                continue;
            // Copies of stale handles keep id 0.
            const auto& instances = static_cast<const GeometryEntityNodeBase*>(node)->m_instanceObjects;
            // One link can add several targets: nodes with 3 and 2 instances give 5, in link
            // order. Duplicates are not removed, so a node linked twice adds its instances twice.
            m_targets.insert(m_targets.end(), instances.begin(), instances.end());
        }
        // assign replaces the component's former list, so an empty m_targets clears it.
        forEachComponent<Cloning::LookAtAffector>(
            [this](Cloning::LookAtAffector& component) { component.m_targets.assign(m_targets.begin(), m_targets.end()); });
    }

    // ---- Transform affector ----

    TransformNodeAffector::TransformNodeAffector() : SceneComponentNodeBase(&TypeRecordOf<TransformNodeAffector>())
    {
        m_displayName = "Transform affector";
        m_description = "The transform affector node allows to stack an additional\r\ntransform onto the transform "
                        "hierarchy.";
    }

    void TransformNodeAffector::syncComponents(APIBase& api)
    {
        SceneComponentNodeBase::syncComponents<Cloning::TransformAffector>(api);
    }

    // This node registers nothing beyond the base's transform properties, so there are no further
    // fields to write after the sync.
    void TransformNodeAffector::update(APIBase& api)
    {
        syncComponents(api);
    }

    // ---- Randomize affector ----

    RandomizeAffector::RandomizeAffector() : SceneComponentNodeBase(&TypeRecordOf<RandomizeAffector>())
    {
        constexpr const char* RANDOMIZATION = "Randomization properties";
        constexpr const char* QUANTIZATION = "Quantization properties";
        m_displayName = "Randomize affector";
        m_description = "The randomize affector node applies a random amount of variation\r\nto the position and/or "
                        "orientation of all affected instances.";
        Describe(*this, registerProperty("m_seed", &m_seed), "The seed to be used for random number generation.");
        Describe(*this, registerProperty("m_positionVariance", &m_positionVariance),
                 "The amount of variance to be used to randomize the position.", RANDOMIZATION);
        Describe(*this, registerProperty("m_orientationVariance", &m_orientationVariance),
                 "The amount of variance to be used to randomize the orientation.", RANDOMIZATION);
        Describe(*this, registerProperty("m_sizeVariance", &m_sizeVariance),
                 "The amount of variance to be used to randomize the size.", RANDOMIZATION);
        Describe(*this, registerProperty("m_positionQuantize", &m_positionQuantize),
                 "The amount of quantization to be used after randomizing the position.", QUANTIZATION);
        Describe(*this, registerProperty("m_orientationQuantize", &m_orientationQuantize),
                 "The amount of quantization to be used after randomizing the orientation.", QUANTIZATION);
        Describe(*this, registerProperty("m_sizeQuantize", &m_sizeQuantize),
                 "The amount of quantization to be used after randomizing the size.", QUANTIZATION);
    }

    void RandomizeAffector::syncComponents(APIBase& api)
    {
        SceneComponentNodeBase::syncComponents<Cloning::RandomizeAffector>(api);
    }

    // Copies the seed and the variance and quantization settings to the components; only the seed
    // is converted on the way.
    void RandomizeAffector::update(APIBase& api)
    {
        syncComponents(api);
        forEachComponent<Cloning::RandomizeAffector>([this](Cloning::RandomizeAffector& component) {
            // TruncateCount would turn every negative seed into 0. This conversion keeps them
            // apart: -3.0 gives 4294967293 and -2.0 gives 4294967294. Seeds that differ only in
            // the fraction, such as 4.2 and 4.9, are the same seed.
            component.m_seed = TruncateSeed(m_seed);
            component.m_positionVariance = m_positionVariance;
            component.m_positionQuantize = m_positionQuantize;
            component.m_orientationVariance = m_orientationVariance;
            component.m_orientationQuantize = m_orientationQuantize;
            component.m_sizeVariance = m_sizeVariance;
            component.m_sizeQuantize = m_sizeQuantize;
        });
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
        // The two callbacks belong together: what one writes the other has to read, so they should
        // only be replaced as a pair.
        source.m_customSerialize = &CompositingEntityNodeBase::SerializeAnimationSource;
        source.m_customDeserialize = &CompositingEntityNodeBase::DeserializeAnimationSource;
    }

    // The camera and the animation were created in the scene on behalf of this node, so they are
    // released along with it.
    AnimationSourceAffector::~AnimationSourceAffector()
    {
        releaseObjects();
    }

    void AnimationSourceAffector::syncComponents(APIBase& api)
    {
        SceneComponentNodeBase::syncComponents<Cloning::AnimationSourceAffector>(api);
    }

    // Depends on its arguments alone. With play on, an offset of 0.5 at frame 48 gives 0.5 + 48 /
    // 24 = 2.5; with play off the time stays at the offset, whatever the frame.
    float AnimationSourceAffector::ComputeAnimationTime(float offset, double frame, bool play, bool loop, float start,
                                                        float end)
    {
        float time = offset;
        if (play)
            time += float(frame) / 24.0f;
        // Looping also applies with play off, so a plain offset is passed through it as well.
        // Without looping, the time may lie outside start and end.
        if (loop)
            time = float(CompositingEntityNodeBase::LoopAnimationTime(time, start, end));
        return time;
    }

    // Evaluates the animation for the current frame and then hands the camera to the components.
    // Without an animation the evaluation is skipped, but the components are still written.
    void AnimationSourceAffector::update(APIBase& api)
    {
        // Comes first because it may replace the camera and the animation, and the handles used
        // below have to be those of the current scene and source.
        updateObjects(api);
        syncComponents(api);
        if (const Animation* animation = m_animation.resolve())
        {
            // Puts the camera back to the identity so that evaluation starts from the same
            // transform each frame. Done after EvaluateAnimation, it would wipe out the pose just
            // computed.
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

    // Keeps the camera and the animation in step with the scene and the chosen source. It runs on
    // every update but does real work only when one of the two has changed or a missing file is
    // being retried.
    void AnimationSourceAffector::updateObjects(APIBase& api)
    {
        Scene& scene = api.m_scene;
        // releaseObjects works on the scene remembered from the previous update, so it has to run
        // before m_objectScene is overwritten at the end.
        if (m_objectScene != &scene)
            releaseObjects();
        // The key stands for the whole source selection. Comparing it with the one last handled
        // avoids making the animation anew each frame.
        const uint64 hash = CompositingEntityNodeBase::ComputeSourceKey(m_animationSource);
        if (hash != m_sourceHash)
            resolveSource(api, hash);
        m_objectScene = &scene;
    }

    // Replaces the animation in steps: drop the old one, make sure there is a camera, find the
    // asset, build the new one. Any early return leaves the node without an animation. Except for
    // a missing file, the hash is kept in that case, so a failed source is not tried again until
    // its key changes or the objects are released.
    void AnimationSourceAffector::resolveSource(APIBase& api, uint64 hash)
    {
        Scene& scene = api.m_scene;
        // The old animation goes whether or not a new one can be made.
        if (scene.owns(m_animation))
            scene.destroyObject(m_animation);
        // Cleared here so that the early returns below leave an empty handle, which update takes
        // as nothing to evaluate.
        m_animation = ObjectRef<Animation>();
        // Stored before the first early return; otherwise a source that cannot be resolved would
        // be worked through again on every update.
        m_sourceHash = hash;
        if (m_animationSource.m_animationName.empty())
            return;

        // One camera serves all sources chosen in turn, so it is created only at the first source
        // and kept when the source changes.
        if (!(m_objectFlags & CAMERA_ATTEMPTED))
        {
            m_camera = scene.createObject<Camera>();
            if (Camera* camera = m_camera.resolve())
                camera->m_flags |= Camera::CAMERA_FLAG_UNCLAIMED;
            else
                LOG_MESSAGE("Unable to create new object for node `%s' (0x%x: %s)", m_displayName,
                            ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            // Set after a failure too, so that a failed creation is logged once and not every
            // frame. releaseObjects clears the flag, which permits a new attempt.
            m_objectFlags |= CAMERA_ATTEMPTED;
        }
        // Covers a creation that failed just now or on an earlier call, as well as a camera that
        // has since gone from the scene.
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

        // The new animation is tied to m_camera, which is why the camera has to exist before this
        // point.
        m_animation = CompositingEntityNodeBase::RetargetSourceAnimation(scene, asset.getFilename(),
                                                                          m_animationSource, m_camera);
    }

    // Gives up the camera and the animation and resets the state that guards their creation. Used
    // when the scene changes and when the node is destroyed.
    void AnimationSourceAffector::releaseObjects()
    {
        // Takes the remembered scene, not the current one, because that is where the objects were
        // made.
        CompositingEntityNodeBase::ReleaseCameraObjects(m_objectScene, m_camera, m_animation);
        // Clearing the flags lets resolveSource create a camera again.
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
        // These objects are not used by name again; constructing them during static initialization
        // is their whole purpose. A new affector type needs its own line here and a higher count
        // below.
        const NodeTypeRegistration<CloneAffector> g_cloneAffectorRegistration;
        const NodeTypeRegistration<CodeAffector> g_codeAffectorRegistration;
        const NodeTypeRegistration<SplineNodeAffector> g_splineNodeAffectorRegistration;
        const NodeTypeRegistration<ViewLookAtAffector> g_viewLookAtAffectorRegistration;
        const NodeTypeRegistration<TransformNodeAffector> g_transformNodeAffectorRegistration;
        const NodeTypeRegistration<RandomizeAffector> g_randomizeAffectorRegistration;
        const NodeTypeRegistration<AnimationSourceAffector> g_animationSourceAffectorRegistration;
    }

    // Has to equal the number of registrations above. A const at namespace scope is otherwise
    // local to its source file; extern makes it visible to others.
    extern const uint g_cloningAffectorNodeTypeCount = 7;
}
