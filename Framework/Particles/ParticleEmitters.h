#pragma once

#include "Particles/Internal/ParticleMesh.h"
#include "Particles/Particles.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include <vector>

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
    // number of particles to make this frame and the effective emitter mask. It makes
    // "ParticleEmit" current with the group's buffers and the emitter's values; "DispatchIndex"
    // and "Params" are the caller's.
    class ParticleEmitState
    {
    public:
        ParticleEmitState(ParticleEmitterBase& emitter, float elapsedTime);
        ~ParticleEmitState();
        ParticleEmitState(const ParticleEmitState&) = delete;
        ParticleEmitState& operator=(const ParticleEmitState&) = delete;

        // min(ceil(rate x time x 10000), capacity) in double precision; a negative or NaN rate
        // or time counts as 0, so nothing carries over from one frame to the next.
        static uint CountEmittedParticles(float emissionRate, float elapsedTime, uint capacity);

        Rendering::RenderInterface::SavedState m_savedState;
        uint m_emittedParticleCount = 0;
        uint m_emitterMask = 0;
    };

    // Particles inside or on the surface of a simple shape placed by the emitter's transform,
    // leaving at m_velocity along the shape's outward direction. In local space every shape
    // fits [-1, 1]^3: the box is that cube; the cone has its apex at the origin and opens along
    // +y to a base of radius 1 at y = 1, its particles leaving away from the apex (a cone
    // squeezed in x and z makes a fountain); sphere and hemisphere (y >= 0) have radius 1; the
    // cylinder has radius 1 about y over [-1, 1]; triangle (-1, 0, -1), (1, 0, -1), (0, 0, 1),
    // plane [-1, 1]^2 and disk of radius 1 lie in the xz plane and emit along +y, as does the
    // line from (-1, 0, 0) to (1, 0, 0). The surface of a flat shape is its outline, of the
    // line its two ends.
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

    // Particles on the triangles, vertices or edges of its mesh instances, the triangles picked
    // by area or uniformly.
    class MeshParticleEmitter : public ParticleEmitterBase
    {
    public:
        enum EmitMode : uint
        {
            EMIT_MODE_TRIANGLES = 0,
            EMIT_MODE_VERTICES = 1,
            EMIT_MODE_EDGES = 2,
            EMIT_MODE_COUNT = 3,
        };
        static const char* const s_emitModeNames[EMIT_MODE_COUNT];

        MeshParticleEmitter(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);
        ~MeshParticleEmitter() override;

        ErrorCode emit(Scene& scene, float elapsedTime) override;

        EmitMode m_emitMode = EMIT_MODE_TRIANGLES;
        bool m_normalizeByArea = true;
        // Rewritten by the node every frame; clones are expanded at each emission.
        std::vector<ObjectRef<Instance>> m_instances;
        Internal::ParticleMesh m_particleMesh;
    };

    // Emission of the shape, mesh and trail emitters. The kernels pop free slots from the dead
    // list (never more than it holds) and append the new particles to the alive list.
    class ParticleEmitProgram : public Rendering::ProgramDeclaration<ParticleEmitProgram>
    {
    public:
        static constexpr const char* s_name = "ParticleEmit";

        ParticleEmitProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetEmitShapeKernel();
        static const Rendering::Kernel& GetEmitMeshKernel();
        static const Rendering::Kernel& GetEmitTrailKernel();

        uint m_meshDataBuffer;
        uint m_drawCommandBuffer;
        uint m_positionBuffer;
        uint m_initialPositionBuffer;
        uint m_initialVelocityBuffer;
        uint m_velocityAgeCoefficientsBuffer;
        uint m_ageBuffer;
        uint m_lifeBuffer;
        uint m_emitterBuffer;
        uint m_initialColorBuffer;
        uint m_aliveListBuffer;
        uint m_aliveListCountBuffer;
        uint m_previousAliveListCountBuffer;
        uint m_deadListBuffer;
        uint m_deadListCountBuffer;
        uint m_perEmitterCountBuffer;
        uint m_perEmitterIndexBuffer;
        uint m_instanceIndexBuffer;
        uint m_triangleCountBuffer;
        uint m_triangleIndexBuffer;
        uint m_indexBuffer;
        uint m_vertexBuffer;
        uint m_life;
        uint m_lifeVariance;
        uint m_color;
        uint m_colorVariance;
        uint m_velocity;
        uint m_velocityAgeCoefficients;
        uint m_emittedParticleCount;
        uint m_maxParticleCount;
        uint m_dispatchIndex;
        uint m_emitterIndex;
        uint m_emitterMask;
        uint m_elapsedTime;
        uint m_transform;
        uint m_params;
    };

    extern ParticleEmitProgram g_particleEmitProgram;
}

REFLECT_TYPE(Particles::ParticleEmitterBase, "Particles::ParticleEmitterBase");
REFLECT_TYPE(Particles::ShapeParticleEmitter, "Particles::ShapeParticleEmitter");
REFLECT_TYPE(Particles::ShapeParticleEmitter::Shape, "Particles::ShapeParticleEmitter::Shape");
REFLECT_TYPE(Particles::MeshParticleEmitter, "Particles::MeshParticleEmitter");
REFLECT_TYPE(Particles::MeshParticleEmitter::EmitMode, "Particles::MeshParticleEmitter::EmitMode");
REFLECT_TYPE(Particles::TrailParticleEmitter, "Particles::TrailParticleEmitter");
REFLECT_TYPE(Particles::ParticleEmitProgram, "Particles::ParticleEmitProgram");
