#pragma once

#include "Scene.h"
#include "System/EntityComponents.h"

#include <glm/mat4x4.hpp>

#include <vector>

namespace Cloning
{
    class CloningSystem;

    // The base of the affectors that nodes attach to a Transform. The node that made one writes
    // its fields every frame before the cloning update and gives it up by clearing m_entity.
    class ClonerComponentBase : public System::EntityComponentBase<Transform>
    {
    public:
        ClonerComponentBase(const TypeRecord* typeRecord, const ObjectRef<Transform>& entity, CloningSystem* system);

        // Turns the clone world matrices of the step before into this step's: sizes and fills
        // `out`, which is never `in`.
        virtual ErrorCode clone(Scene& scene, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out) = 0;

        // The node's own translation, rotation and scale, applied to every clone it writes.
        glm::mat4 m_matrix{1.0f};
        CloningSystem* m_system;
        // The scene whose Transform pool holds the entity; null when none does.
        Scene* m_scene;
    };

    namespace Internal
    {
        // out[i] = in[i] x matrix over a thread-pool loop, batch size 64: the step that every
        // affector takes when it has nothing of its own to apply.
        struct TransformCloneItem
        {
            const glm::mat4* m_in;
            glm::mat4* m_out;
            glm::mat4 m_matrix;

            void item(uint i) const { m_out[i] = m_in[i] * m_matrix; }
            static void Run(const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out, const glm::mat4& matrix);
        };
    }

    // Moves, turns and scales every clone by its own matrix.
    class TransformAffector : public ClonerComponentBase
    {
    public:
        TransformAffector(const ObjectRef<Transform>& entity, CloningSystem* system);

        ErrorCode clone(Scene& scene, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out) override;
    };

    // Moves the clones with a camera that an animation of a model asset drives.
    class AnimationSourceAffector : public ClonerComponentBase
    {
    public:
        AnimationSourceAffector(const ObjectRef<Transform>& entity, CloningSystem* system);

        ErrorCode clone(Scene& scene, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out) override;

        bool m_affectOrientation = true;
        // The empty handle while the node has no camera.
        ObjectRef<Camera> m_camera;
    };
}

REFLECT_TYPE(Cloning::ClonerComponentBase, "Cloning::ClonerComponentBase");
REFLECT_TYPE(Cloning::TransformAffector, "Cloning::TransformAffector");
REFLECT_TYPE(Cloning::AnimationSourceAffector, "Cloning::AnimationSourceAffector");
