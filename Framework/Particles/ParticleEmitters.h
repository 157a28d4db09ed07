#pragma once

#include "Particles/Particles.h"
#include "Rendering/RenderInterface.h"

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

namespace Particles
{
    // Creates particles in its group under its own emitter index, which every particle it makes
    // carries. Its node writes the fields every frame.
    class ParticleEmitterBase : public ParticleComponentBase
    {
    public:
        static constexpr ComponentKind COMPONENT_KIND = COMPONENT_KIND_EMITTER;

        // Takes an emitter index from the group; -1 (logged) when all are taken or none resolves.
        ParticleEmitterBase(const TypeRecord* typeRecord, const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);
        // Gives the emitter index back to the group while it still exists.
        ~ParticleEmitterBase() override;

        virtual ErrorCode emit(Scene& scene, float elapsedTime) = 0;

        int m_emitterIndex = -1;
        // Particles per second, in units of 10000.
        float m_emissionRate = 1.0f;
        float m_life = 5.0f;
        float m_lifeVariance = 1.0f;
        glm::vec4 m_color{1.0f};
        glm::vec4 m_colorVariance{0.0f};
        float m_velocity = 0.0f;
        // Bernstein control values of the velocity scale over the normalised age.
        glm::vec4 m_velocityAgeCoefficients{1.0f};
        glm::mat4 m_transform{1.0f};
    };

    // What one emit call binds: the saved render state (restored at the end of the state), the
    // number of particles to make this frame and the effective emitter mask.
    class ParticleEmitState
    {
    public:
        ParticleEmitState(ParticleEmitterBase& emitter, float elapsedTime);
        ~ParticleEmitState();
        ParticleEmitState(const ParticleEmitState&) = delete;
        ParticleEmitState& operator=(const ParticleEmitState&) = delete;

        Rendering::RenderInterface::SavedState m_savedState;
        uint m_emittedParticleCount = 0;
        uint m_emitterMask = 0;
    };

    // Particles inside or on the surface of a simple shape placed by the emitter's transform.
    class ShapeParticleEmitter : public ParticleEmitterBase
    {
    public:
        enum Shape : uint
        {
            SHAPE_BOX = 0,
            SHAPE_CONE = 1,
            SHAPE_SPHERE = 2,
            SHAPE_CYLINDER = 3,
            SHAPE_HEMISPHERE = 4,
            SHAPE_TRIANGLE = 5,
            SHAPE_PLANE = 6,
            SHAPE_DISK = 7,
            SHAPE_LINE = 8,
            SHAPE_COUNT = 9,
        };
        static const char* const s_shapeNames[SHAPE_COUNT];

        ShapeParticleEmitter(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);
        ~ShapeParticleEmitter() override = default;

        ErrorCode emit(Scene& scene, float elapsedTime) override;

        Shape m_shape = SHAPE_SPHERE;
        bool m_emitOnSurface = false;
    };

    // Particles spawned from the alive particles of the emitters of its mask.
    class TrailParticleEmitter : public ParticleEmitterBase
    {
    public:
        TrailParticleEmitter(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);
        ~TrailParticleEmitter() override = default;

        ErrorCode emit(Scene& scene, float elapsedTime) override;

        bool m_inheritInitialPosition = false;
    };
}

REFLECT_TYPE(Particles::ParticleEmitterBase, "Particles::ParticleEmitterBase");
REFLECT_TYPE(Particles::ShapeParticleEmitter, "Particles::ShapeParticleEmitter");
REFLECT_TYPE(Particles::ShapeParticleEmitter::Shape, "Particles::ShapeParticleEmitter::Shape");
REFLECT_TYPE(Particles::TrailParticleEmitter, "Particles::TrailParticleEmitter");
