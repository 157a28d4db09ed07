#pragma once

#include "Particles/Internal/ParticleMesh.h"
#include "Particles/Internal/SPHSolver.h"
#include "Particles/Particles.h"
#include "Procedurals/Bindings.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Shader.h"

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <string>
#include <vector>

namespace Particles
{
    // Changes the velocities of its group's particles once per frame, after compaction.
    class ParticleAffectorBase : public ParticleComponentBase
    {
    public:
        static constexpr ComponentKind COMPONENT_KIND = COMPONENT_KIND_AFFECTOR;

        ParticleAffectorBase(const TypeRecord* typeRecord, const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);

        virtual ErrorCode affect(Scene& scene, float elapsedTime) = 0;
        virtual ErrorCode postProcess(Scene& scene);

        // Bernstein control values of the effect over the normalised age; all 1 is a constant 1.
        glm::vec4 m_ageCoefficients{1.0f};
        float m_affectorRadius = 10.0f;
        // Random spread of the affected directions, radians.
        float m_affectorSpread = 0.0f;
        float m_velocityScale = 1.0f;
        glm::mat4 m_transform{1.0f};
    };

    // What one affect call binds: the saved render state (restored at the end of the state) and
    // the effective emitter mask. It sets the angle-spread and age-curve switches, binds the
    // shared default user function, makes "ParticleAffect" current with the group's buffers and
    // the affector's values; the end clears the two switches.
    class ParticleAffectState
    {
    public:
        ParticleAffectState(ParticleAffectorBase& affector, float elapsedTime);
        ~ParticleAffectState();
        ParticleAffectState(const ParticleAffectState&) = delete;
        ParticleAffectState& operator=(const ParticleAffectState&) = delete;

        Rendering::RenderInterface::SavedState m_savedState;
        uint m_emitterMask = 0;
    };

    // Runs a user GLSL function per particle; what it returns moves the particle.
    class CodeParticleAffector : public ParticleAffectorBase
    {
    public:
        CodeParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);
        ~CodeParticleAffector() override;

        ErrorCode affect(Scene& scene, float elapsedTime) override;

        std::string m_shaderSource;
        Procedurals::Internal::Bindings m_bindings;
        Rendering::Shader m_shader;
        // The user function with its parameters merged in.
        Rendering::Shader m_mergedShader;
    };

    // Curl noise and turbulence share their members: the noise time advances with the
    // affector's speed over its life.
    class NoiseParticleAffectorBase : public ParticleAffectorBase
    {
    public:
        using ParticleAffectorBase::ParticleAffectorBase;

        float m_noiseTime = 0.0f;
        float m_noiseScale = 1.0f;
        float m_noiseSpeed = 1.0f;
    };

    class CurlNoiseParticleAffector : public NoiseParticleAffectorBase
    {
    public:
        CurlNoiseParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);
        ErrorCode affect(Scene& scene, float elapsedTime) override;
    };

    class TurbulenceParticleAffector : public NoiseParticleAffectorBase
    {
    public:
        TurbulenceParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);
        ErrorCode affect(Scene& scene, float elapsedTime) override;
    };

    // Pulls particles towards points on the triangles of its mesh instances.
    class MeshParticleAffector : public ParticleAffectorBase
    {
    public:
        MeshParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);
        ~MeshParticleAffector() override;

        ErrorCode affect(Scene& scene, float elapsedTime) override;

        bool m_normalizeByArea = true;
        float m_seed = 0.0f;
        std::vector<ObjectRef<Instance>> m_instances;
        Internal::ParticleMesh m_particleMesh;
    };

    // Drives an SPH solver over the group and applies its forces.
    class SPHParticleAffector : public ParticleAffectorBase
    {
    public:
        SPHParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);
        ~SPHParticleAffector() override;

        ErrorCode affect(Scene& scene, float elapsedTime) override;
        // Draws the solver's grid while m_debugParticleGrid is set and the grid was built.
        ErrorCode postProcess(Scene& scene) override;

        float m_smoothingRadius = 0.1f;
        float m_pressureScale = 5.0f;
        float m_restDensity = 1.0f;
        float m_viscosity = 50.0f;
        bool m_debugParticleGrid = false;
        glm::vec3 m_gravity{0.0f, -9.8f, 0.0f};
        // Both zero: no simulation box.
        glm::vec3 m_minBounds{0.0f};
        glm::vec3 m_maxBounds{0.0f};
        Internal::SPHSolver m_sphSolver;
    };

    class VelocityParticleAffector : public ParticleAffectorBase
    {
    public:
        VelocityParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);
        ErrorCode affect(Scene& scene, float elapsedTime) override;
    };

    class VortexParticleAffector : public ParticleAffectorBase
    {
    public:
        VortexParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);
        ErrorCode affect(Scene& scene, float elapsedTime) override;
    };

    // The kernels of the seven affectors, one program build shared by all affectors but the code
    // affector's own functions.
    class ParticleAffectProgram : public Rendering::ProgramDeclaration<ParticleAffectProgram>
    {
    public:
        static constexpr const char* s_name = "ParticleAffect";

        ParticleAffectProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetAffectCodeKernel();
        static const Rendering::Kernel& GetAffectCurlKernel();
        static const Rendering::Kernel& GetAffectMeshKernel();
        static const Rendering::Kernel& GetAffectSPHKernel();
        static const Rendering::Kernel& GetAffectTurbulenceKernel();
        static const Rendering::Kernel& GetAffectVelocityKernel();
        static const Rendering::Kernel& GetAffectVortexKernel();

        uint m_constantBuffer;
        uint m_meshDataBuffer;
        uint m_drawCommandBuffer;
        uint m_ageBuffer;
        uint m_lifeBuffer;
        uint m_positionBuffer;
        uint m_initialPositionBuffer;
        uint m_velocityAgeCoefficientsBuffer;
        uint m_velocityBuffer;
        uint m_initialVelocityBuffer;
        uint m_emitterBuffer;
        uint m_perEmitterCountBuffer;
        uint m_perEmitterIndexBuffer;
        uint m_perEmitterFlagsBuffer;
        uint m_aliveListBuffer;
        uint m_aliveListCountBuffer;
        uint m_instanceIndexBuffer;
        uint m_triangleCountBuffer;
        uint m_triangleIndexBuffer;
        uint m_forceBuffer;
        uint m_indexBuffer;
        uint m_vertexBuffer;
        uint m_particleShader;
        uint m_transformInverse;
        uint m_ageCoefficients;
        uint m_affectorRadius;
        uint m_affectorSpread;
        uint m_velocityScale;
        uint m_emitterMask;
        uint m_elapsedTime;
        uint m_transform;
        uint m_params;
        // The SPH kernel's velocities of the frame before, which a fluid carries on from.
        uint m_previousVelocityBuffer;
    };

    extern ParticleAffectProgram g_particleAffectProgram;
}

REFLECT_TYPE(Particles::ParticleAffectorBase, "Particles::ParticleAffectorBase");
REFLECT_TYPE(Particles::NoiseParticleAffectorBase, "Particles::NoiseParticleAffectorBase");
REFLECT_TYPE(Particles::CodeParticleAffector, "Particles::CodeParticleAffector");
REFLECT_TYPE(Particles::CurlNoiseParticleAffector, "Particles::CurlNoiseParticleAffector");
REFLECT_TYPE(Particles::TurbulenceParticleAffector, "Particles::TurbulenceParticleAffector");
REFLECT_TYPE(Particles::MeshParticleAffector, "Particles::MeshParticleAffector");
REFLECT_TYPE(Particles::SPHParticleAffector, "Particles::SPHParticleAffector");
REFLECT_TYPE(Particles::VelocityParticleAffector, "Particles::VelocityParticleAffector");
REFLECT_TYPE(Particles::VortexParticleAffector, "Particles::VortexParticleAffector");
REFLECT_TYPE(Particles::ParticleAffectProgram, "Particles::ParticleAffectProgram");
