/*
 * Plays keyframe animations on node trees held in static Scene tables, and copies such animations
 * so that they drive other Meshes or another Camera. Evaluation samples the tracks into the poses
 * of their nodes, then walks down from the roots, turns poses into world matrices for the Meshes
 * and Cameras held there, and puts a pose back to rest as soon as it has been read. Re-targeting
 * clones the node trees from the leaves up, and its map from source node index to clone index is
 * then used to rewire the roots and tracks of the copy. Pointers into the node tables must not be
 * kept across an insertion, which shapes the order of steps in the cloning.
 */
#include "Scene.h"

#include "MathHelpers.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

namespace
{
    // Shortest-path spherical interpolation in double precision. Nearly equal rotations are
    // mixed linearly and left unnormalised, where the sine of the angle would lose all precision.
    glm::dquat Slerp(const glm::dquat& a, glm::dquat b, double f)
    {
        // For unit quaternions this is the cosine of half the angle between the two rotations.
        // Since q and -q are the same rotation, a negative value means that the other sign of b is
        // nearer.
        double k = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
        if (k < 0.0)
        {
            b = -b;
            k = -k;
        }
        // Also catches a k that rounding has pushed above 1, for which acos would give NaN. Past
        // this point the sine that divides the weights is not zero.
        if (k > 1.0 - 0x1p-52)
            return glm::dquat(a.w * (1.0 - f) + b.w * f, a.x * (1.0 - f) + b.x * f, a.y * (1.0 - f) + b.y * f,
                              a.z * (1.0 - f) + b.z * f);
        const double theta = std::acos(k);
        // The weights meet the keys at both ends: f = 0 gives sin(theta) / s = 1 for a and 0 for
        // b, and f = 1 the reverse.
        const double wa = std::sin((1.0 - f) * theta);
        const double wb = std::sin(f * theta);
        const double s = std::sin(theta);
        return glm::dquat((wa * a.w + wb * b.w) / s, (wa * a.x + wb * b.x) / s, (wa * a.y + wb * b.y) / s,
                          (wa * a.z + wb * b.z) / s);
    }

    // Key values hold rotations as x, y, z, w.
    glm::dquat KeyRotation(const glm::vec4& value)
    {
        return glm::dquat(double(value.w), double(value.x), double(value.y), double(value.z));
    }

    // Writes the one pose component that the track's path names and leaves the other two alone, so
    // separate tracks can build up a single pose. The track needs at least one time and one value,
    // since n - 1 would wrap around for n = 0; EvaluateAnimation checks this before the call. The
    // binary search relies on ascending times.
    void SampleTrack(const Scene::AnimationTrack& track, Scene::NodePose& pose, float time)
    {
        // Keys without both a time and a value are ignored, so neither array is read past its end.
        const size_t n = std::min(track.m_times.size(), track.m_values.size());
        const float* times = track.m_times.data();
        const bool step = track.m_interpolation == Scene::AnimationTrack::INTERPOLATION_STEP;
        // A step key holds from its own time on, so a step track looks for the first key after
        // the time; a linear one for the first key not before it.
        size_t low = 0;
        size_t high = n;
        while (low < high)
        {
            const size_t middle = low + (high - low) / 2;
            // With keys at 0, 1 and 2 and a time of 1, a step track ends with low = 2 and steps
            // back to key 1, while a linear track ends with low = 1 and blends keys 0 and 1 with f
            // = 1. Both yield key 1.
            if (step ? !(time < times[middle]) : times[middle] < time)
                low = middle + 1;
            else
                high = middle;
        }
        // These defaults serve a time at or before the first key: low is 0, both indices name key
        // 0, and f = 0 holds its value. Past the last key the branch below holds the last value in
        // the same way, so nothing is extrapolated.
        size_t previous = low;
        size_t next = low;
        double f = 0.0;
        if (low == n)
        {
            previous = next = n - 1;
        }
        else if (low != 0 && step)
        {
            previous = next = low - 1;
        }
        else if (low != 0)
        {
            // Here the search has left times[previous] < time <= times[next], so f lies above 0
            // and at most at 1. Keys at 1 and 3 with a time of 1.5 give f = 0.5 / 2 = 0.25.
            previous = low - 1;
            const double span = double(times[next]) - double(times[previous]);
            f = span > 0.0 ? (double(time) - double(times[previous])) / span : 0.0;
        }
        const glm::vec4& a = track.m_values[previous];
        const glm::vec4& b = track.m_values[next];
        if (track.m_path == Scene::AnimationTrack::ANIMATION_PATH_ROTATION)
        {
            pose.m_rotation = Slerp(KeyRotation(a), KeyRotation(b), f);
            return;
        }
        const glm::dvec3 value(double(a.x) * (1.0 - f) + double(b.x) * f, double(a.y) * (1.0 - f) + double(b.y) * f,
                               double(a.z) * (1.0 - f) + double(b.z) * f);
        if (track.m_path == Scene::AnimationTrack::ANIMATION_PATH_TRANSLATION)
            pose.m_translation = value;
        else if (track.m_path == Scene::AnimationTrack::ANIMATION_PATH_SCALE)
            pose.m_scale = value;
    }

    // What a re-targeted copy of a node tree holds instead of the source's Meshes and Camera.
    struct CloneTargets
    {
        // Camera form: nodes holding the source Camera hold the target instead.
        const ObjectRef<Camera>* m_sourceCamera = nullptr;
        // Read only when m_sourceCamera is set, so the two pointers must be set together.
        const ObjectRef<Camera>* m_targetCamera = nullptr;
        // Mesh form: pool slot of a source Mesh to its target.
        const std::map<uint, ObjectRef<Mesh>>* m_meshTargets = nullptr;
    };

    // Copies one node whose children have been copied before it.
    void CloneAnimationNode(uint source, const std::vector<uint>& children, const CloneTargets& targets,
                            std::map<uint, uint>& clones)
    {
        // The source must exist, which CloneAnimationTree ensures by entering only nodes it has
        // found. This pointer is good only until the insertion further down, so the whole copy is
        // built in a local first.
        const Scene::AnimationNode* node = Scene::s_nodes.find(source);
        Scene::AnimationNode copy;
        copy.m_localMatrix = node->m_localMatrix;
        copy.m_restTranslation = node->m_restTranslation;
        copy.m_restRotation = node->m_restRotation;
        copy.m_restScale = node->m_restScale;
        for (uint child : children)
        {
            // A child that could not be cloned has no entry in the map and is left out of the
            // copy.
            const auto clone = clones.find(child);
            if (clone != clones.end())
                copy.m_children.push_back(clone->second);
        }
        if (targets.m_sourceCamera)
        {
            const ObjectRef<Camera>& held = node->m_camera;
            const ObjectRef<Camera>& wanted = *targets.m_sourceCamera;
            // The id and the pool must both match. A node that holds some other Camera gets none
            // in its copy.
            if (held.isValid() && wanted.isValid() && held.m_id == wanted.m_id && held.m_pool == wanted.m_pool)
                copy.m_camera = *targets.m_targetCamera;
        }
        if (targets.m_meshTargets)
        {
            for (const ObjectRef<Mesh>& mesh : node->m_meshes)
            {
                // A Mesh without a target is dropped rather than shared with the source, so the
                // copy never moves a Mesh it was not given.
                const auto target = targets.m_meshTargets->find(mesh.m_id & 0xffffu);
                if (target != targets.m_meshTargets->end())
                    copy.m_meshes.push_back(target->second);
            }
        }

        const uint index = Scene::s_nodeIds.acquire();
        if (index == ObjectBase::NO_ID)
            return;
        Scene::AnimationNode* record = Scene::s_nodes.insert(index);
        int* count = record ? Scene::s_nodeRefCounts.insert(index) : nullptr;
        if (!count)
        {
            // Gives back the record and the index, so a failed clone leaves no entry under this
            // index. It is not added to the map either, which is how parents, roots and tracks
            // learn to skip it.
            Scene::s_nodes.remove(index);
            Scene::s_nodeIds.release(index);
            return;
        }
        *record = std::move(copy);
        *count = 1;
        if (const Scene::NodePose* pose = Scene::s_nodePoses.find(source))
        {
            // Taken by value because the insertion on the next line may move the entry that pose
            // points to.
            const Scene::NodePose sourcePose = *pose;
            if (Scene::NodePose* clonePose = Scene::s_nodePoses.insert(index))
                *clonePose = sourcePose;
        }
        // Set last, so a node in the map has its record and its owner count in place.
        clones[source] = index;
    }

    // Copies a node's subtree once per re-targeting, children before their parent, on a stack of
    // its own so that a tree of any depth is copied; the copies count one owner.
    void CloneAnimationTree(uint root, const CloneTargets& targets, std::map<uint, uint>& clones)
    {
        struct PendingClone
        {
            uint m_source;
            // Inserting the clones moves the records of the table.
            std::vector<uint> m_children;
            size_t m_nextChild = 0;
        };
        // The path from the root to the current node. An entry remains until its last child has
        // been handled, which is what puts children into the map before their parent looks them
        // up.
        std::vector<PendingClone> path;
        const auto enter = [&path](uint source) {
            if (const Scene::AnimationNode* node = Scene::s_nodes.find(source))
                path.push_back({source, node->m_children});
        };
        enter(root);
        while (!path.empty())
        {
            PendingClone& top = path.back();
            if (top.m_nextChild < top.m_children.size())
            {
                // The child index advances before the push, which may move the entry behind top. A
                // child that is not in the table pushes nothing, and the loop goes on to the next
                // one.
                enter(top.m_children[top.m_nextChild++]);
                continue;
            }
            const PendingClone done = std::move(top);
            path.pop_back();
            // The map is shared by all roots of an animation, so a node reached by two routes is
            // cloned once and both parents refer to the same clone.
            if (!clones.count(done.m_source))
                CloneAnimationNode(done.m_source, done.m_children, targets, clones);
        }
    }

    // Creates the new Animation, clones the node trees and points the copied tracks at the clones.
    // The caller must have passed the animation through IsRetargetSource, as the resolved pointer
    // is used unchecked. An empty handle comes back if the object or its data entry cannot be
    // made; nodes that fail to clone are merely left out.
    ObjectRef<Animation> Retarget(Scene& scene, const ObjectRef<Animation>& animation, const CloneTargets& targets)
    {
        const ObjectRef<Animation> copy = scene.createObject<Animation>();
        if (!copy.isValid())
        {
            REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create animation source for re-targeting");
            return {};
        }
        const uint sourceId = animation.resolve()->m_id;
        const uint copyId = copy.resolve()->m_id;
        // The source is looked up first, so no entry is inserted for an animation without data.
        // The new object is destroyed on failure, and the caller never sees one that lacks its
        // data.
        if (!Scene::s_animationData.find(sourceId) || !Scene::s_animationData.insert(copyId))
        {
            scene.destroyObject(copy);
            return {};
        }
        // The clones are inserted into the node tables; the animation entries stay where they are.
        const std::vector<uint> roots = Scene::s_animationData.find(sourceId)->m_roots;
        std::map<uint, uint> clones;
        std::vector<uint> cloneRoots;
        for (uint root : roots)
        {
            CloneAnimationTree(root, targets, clones);
            const auto clone = clones.find(root);
            if (clone != clones.end())
                cloneRoots.push_back(clone->second);
        }
        const Scene::AnimationData& source = *Scene::s_animationData.find(sourceId);
        Scene::AnimationData& data = *Scene::s_animationData.find(copyId);
        data.m_roots = std::move(cloneRoots);
        for (const Scene::AnimationTrack& track : source.m_tracks)
        {
            // A track is kept only if its node was cloned. Otherwise it would still carry the
            // source's node index and animate the source tree.
            const auto clone = clones.find(track.m_node);
            if (clone == clones.end())
                continue;
            data.m_tracks.push_back(track);
            data.m_tracks.back().m_node = clone->second;
        }
        return copy;
    }

    // A live Animation with its type record: the only kind of source a copy is made from.
    bool IsRetargetSource(const ObjectRef<Animation>& animation)
    {
        const Animation* record = animation.resolve();
        return record && record->m_type;
    }
} // namespace

// The search starts from 0, so the result is never above it: first keys at 2 and 3 give 0, and a
// first key at -1 gives -1. Only the front of each track is read, which relies on ascending times.
float Animation::getStartTime() const
{
    const Scene::AnimationData* data = m_id != NO_ID ? Scene::s_animationData.find(m_id) : nullptr;
    float start = 0.0f;
    if (data)
        for (const Scene::AnimationTrack& track : data->m_tracks)
            if (!track.m_times.empty())
                start = std::min(start, track.m_times.front());
    return start;
}

// The counterpart of getStartTime, never below 0: last keys at 2 and 5 give 5, and an animation
// without keys gives 0.
float Animation::getEndTime() const
{
    const Scene::AnimationData* data = m_id != NO_ID ? Scene::s_animationData.find(m_id) : nullptr;
    float end = 0.0f;
    if (data)
        for (const Scene::AnimationTrack& track : data->m_tracks)
            if (!track.m_times.empty())
                end = std::max(end, track.m_times.back());
    return end;
}

void Scene::EvaluateAnimation(uint animationIndex, float time)
{
    const AnimationData* data = animationIndex != ObjectBase::NO_ID ? s_animationData.find(animationIndex) : nullptr;
    if (!data)
        return;
    // All tracks are sampled before the walk, because the walk uses up the poses. If two tracks
    // drive the same component of a node, the later one wins.
    for (const AnimationTrack& track : data->m_tracks)
    {
        NodePose* pose = s_nodePoses.find(track.m_node);
        if (!pose || !s_nodes.find(track.m_node) || track.m_times.empty() || track.m_values.empty())
            continue;
        SampleTrack(track, *pose, time);
    }
    for (uint root : data->m_roots)
        UpdateAnimationNode(root, glm::dmat4(1.0));
}

void Scene::UpdateAnimationNode(uint nodeIndex, const glm::dmat4& parentWorld)
{
    // Each node's world matrix on the way down, its Meshes and Camera once its children are done,
    // on a stack of its own so that a tree of any depth is evaluated.
    struct PendingNode
    {
        // Points straight into s_nodes, so no node may be inserted while the walk is running.
        const AnimationNode* m_node;
        glm::dmat4 m_world;
        size_t m_nextChild;
    };
    // Keeps its capacity between calls, so repeated evaluation on a thread seldom has to allocate.
    thread_local std::vector<PendingNode> t_path;
    std::vector<PendingNode>& path = t_path;
    path.clear();
    const auto enter = [&path](uint index, const glm::dmat4& parent) {
        const AnimationNode* node = s_nodes.find(index);
        if (!node)
            return;
        glm::dmat4 world;
        if (NodePose* pose = s_nodePoses.find(index))
        {
            // Applied to a point from right to left: scale, then rotation, then translation, then
            // the parent's world matrix.
            world = parent * glm::translate(glm::dmat4(1.0), pose->m_translation) * glm::mat4_cast(pose->m_rotation) *
                    glm::scale(glm::dmat4(1.0), pose->m_scale);
            // Back to rest once read, so the next evaluation finds rest values in the components
            // no track writes. A node with only a rotation track thus keeps its rest translation
            // and scale.
            pose->m_translation = node->m_restTranslation;
            pose->m_rotation = node->m_restRotation;
            pose->m_scale = node->m_restScale;
        }
        else
        {
            world = parent * node->m_localMatrix;
        }
        path.push_back({node, world, 0});
    };
    enter(nodeIndex, parentWorld);
    while (!path.empty())
    {
        PendingNode& top = path.back();
        if (top.m_nextChild < top.m_node->m_children.size())
        {
            // Entering the child may move the path's entries.
            const glm::dmat4 world = top.m_world;
            enter(top.m_node->m_children[top.m_nextChild++], world);
            continue;
        }
        // Matrices stay in double precision down the tree and are cut to float only here, so float
        // rounding does not build up with depth. Since children finish first, a Mesh held by both
        // a node and its descendant ends up with the matrix of the upper node.
        for (const ObjectRef<Mesh>& handle : top.m_node->m_meshes)
            if (Mesh* mesh = handle.resolve())
                mesh->m_matrix = glm::mat4(top.m_world);
        if (Camera* camera = top.m_node->m_camera.resolve())
            SetCameraTransform(top.m_world, *camera);
        path.pop_back();
    }
}

// Asks the roots in turn and stops at the first that says yes. An index with no data gives false,
// just as NO_ID does.
bool Scene::AnimationHasCamera(uint animationIndex)
{
    const AnimationData* data = animationIndex != ObjectBase::NO_ID ? s_animationData.find(animationIndex) : nullptr;
    if (data)
        for (uint root : data->m_roots)
            if (NodeHoldsCamera(root))
                return true;
    return false;
}

bool Scene::AnimationHasMeshes(uint animationIndex)
{
    const AnimationData* data = animationIndex != ObjectBase::NO_ID ? s_animationData.find(animationIndex) : nullptr;
    if (data)
        for (uint root : data->m_roots)
            if (NodeHoldsMeshes(root))
                return true;
    return false;
}

bool Scene::AnimationDrivesCamera(uint animationIndex, uint cameraId)
{
    if (cameraId == ObjectBase::NO_ID)
        return false;
    const AnimationData* data = animationIndex != ObjectBase::NO_ID ? s_animationData.find(animationIndex) : nullptr;
    if (data)
        for (uint root : data->m_roots)
            if (NodeHoldsGivenCamera(root, cameraId))
                return true;
    return false;
}

ObjectRef<Animation> Scene::CreateRetargetedCameraAnimation(Scene& scene, const ObjectRef<Animation>& animation,
                                                            const ObjectRef<Camera>& sourceCamera,
                                                            const ObjectRef<Camera>& targetCamera)
{
    if (!IsRetargetSource(animation) || !sourceCamera.isValid() || !targetCamera.isValid())
        return {};
    // With no Mesh targets set, the clones hold no Meshes at all, so the copy drives only the
    // target Camera.
    CloneTargets targets;
    targets.m_sourceCamera = &sourceCamera;
    targets.m_targetCamera = &targetCamera;
    return Retarget(scene, animation, targets);
}

ObjectRef<Animation> Scene::CreateRetargetedAnimation(Scene& scene, const ObjectRef<Animation>& animation,
                                                      const ObjectRef<Mesh>* sourceMeshes,
                                                      const ObjectRef<Mesh>* targetMeshes, uint count)
{
    if (!IsRetargetSource(animation) || !sourceMeshes || !targetMeshes || count == 0)
        return {};
    std::map<uint, ObjectRef<Mesh>> meshTargets;
    for (uint i = 0; i < count; ++i)
        if (sourceMeshes[i].isValid() && targetMeshes[i].isValid())
            meshTargets.try_emplace(sourceMeshes[i].m_id & 0xffffu, targetMeshes[i]);
    // The targets only borrow meshTargets, which must outlive the call to Retarget. With no source
    // Camera set, the clones hold no Camera.
    CloneTargets targets;
    targets.m_meshTargets = &meshTargets;
    return Retarget(scene, animation, targets);
}
