#include "Cloning/ClonerComponents.h"

#include "MathHelpers.h"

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

    AnimationSourceAffector::AnimationSourceAffector(const ObjectRef<Transform>& entity, CloningSystem* system)
        : ClonerComponentBase(&TypeRecordOf<AnimationSourceAffector>(), entity, system)
    {
    }

    ErrorCode AnimationSourceAffector::clone(Scene&, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out)
    {
        if (in.empty())
            return ERROR_CODE_NONE;
        out.resize(in.size());
        // The camera's world matrix: the node layer plays the animation on that camera.
        glm::mat4 world(1.0f);
        if (const Camera* camera = m_camera.resolve())
        {
            glm::dmat4 transform;
            GetCameraTransform(*camera, transform);
            world = glm::mat4(transform);
        }
        const glm::mat4 step = m_affectOrientation ? m_matrix * world
                                                   : m_matrix * glm::translate(glm::mat4(1.0f), glm::vec3(world[3]));
        for (size_t i = 0; i < in.size(); ++i)
            out[i] = in[i] * step;
        return ERROR_CODE_NONE;
    }
}
