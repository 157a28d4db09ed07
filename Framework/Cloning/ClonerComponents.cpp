/*
 * Holds the shared base of the affectors and the two that multiply every clone by a single matrix.
 * Both reduce their settings to that matrix once and leave the loop over the clones to
 * TransformCloneItem::Run, which other affectors also fall back on.
 */
#include "Cloning/ClonerComponents.h"

#include "MathHelpers.h"
#include "ThreadPool.h"

#include <glm/gtc/matrix_transform.hpp>

namespace Cloning
{
    ClonerComponentBase::ClonerComponentBase(const TypeRecord* typeRecord, const ObjectRef<Transform>& entity,
                                             CloningSystem* system)
        : EntityComponentBase(typeRecord, entity)
        , m_system(system)
        , m_scene(Scene::FindSceneOf(entity))
    {
    }

    void Internal::TransformCloneItem::Run(const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out,
                                           const glm::mat4& matrix)
    {
        // Must come before out.data() is taken, because resizing can move the storage. The item
        // lives on this stack frame, so the loop has to be finished when ParallelFor returns.
        out.resize(in.size());
        TransformCloneItem data{in.data(), out.data(), matrix};
        ThreadPool::ParallelFor(uint(in.size()), 64, &ThreadPool::ParallelForJob<&TransformCloneItem::item>, &data);
    }

    TransformAffector::TransformAffector(const ObjectRef<Transform>& entity, CloningSystem* system)
        : ClonerComponentBase(&TypeRecordOf<TransformAffector>(), entity, system)
    {
    }

    ErrorCode TransformAffector::clone(Scene&, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out)
    {
        Internal::TransformCloneItem::Run(in, out, m_matrix);
        return ERROR_CODE_NONE;
    }

    AnimationSourceAffector::AnimationSourceAffector(const ObjectRef<Transform>& entity, CloningSystem* system)
        : ClonerComponentBase(&TypeRecordOf<AnimationSourceAffector>(), entity, system)
    {
    }

    ErrorCode AnimationSourceAffector::clone(Scene&, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out)
    {
        // Leaves out untouched, which is enough in the chain: CloningSystem::update passes in a
        // list that is already empty.
        if (in.empty())
            return ERROR_CODE_NONE;
        // The camera's world matrix: the node layer plays the animation on that camera.
        glm::mat4 world(1.0f);
        if (const Camera* camera = m_camera.resolve())
        {
            glm::dmat4 transform;
            GetCameraTransform(*camera, transform);
            world = glm::mat4(transform);
        }
        // Without orientation only the camera's position is kept, and the affector matrix still
        // turns and scales it: a scale of 2 makes a camera at (1, 0, 0) shift the clones by 2.
        // Without a camera both branches reduce to the affector matrix.
        const glm::mat4 step = m_affectOrientation ? m_matrix * world
                                                   : m_matrix * glm::translate(glm::mat4(1.0f), glm::vec3(world[3]));
        Internal::TransformCloneItem::Run(in, out, step);
        return ERROR_CODE_NONE;
    }
}
