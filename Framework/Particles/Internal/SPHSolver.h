#pragma once

#include "Particles/Internal/ParticleGrid.h"

#include <glm/vec3.hpp>

namespace Particles::Internal
{
    // Smoothed-particle hydrodynamics over a group's alive particles: every step grids them,
    // gathers each particle's density from its neighbours, derives per-cell data and writes a
    // force per particle, which the SPH affector applies. It moves no particle itself.
    class SPHSolver
    {
    public:
        // The kernel weights of a smoothing radius, computed in double precision with the
        // single-precision pi and stored as floats.
        struct KernelWeights
        {
            float m_poly6;
            float m_spiky;
            float m_viscosity;
        };

        // What one step passes to the kernels, from the members as the owner last wrote them.
        struct StepParameters
        {
            // The box counts only when the maximum exceeds the minimum on every axis; else both
            // corners are zero, which leaves the fluid unbounded.
            bool m_hasBox;
            glm::vec3 m_minBounds;
            glm::vec3 m_maxBounds;
            float m_smoothingRadius;
            float m_pressureScale;
            float m_restDensity;
            float m_viscosity;
            float m_cellSize;
            KernelWeights m_weights;
            // False when the radius gives a weight that is no finite, non-zero float: such a
            // step builds no grid and leaves zero forces.
            bool m_usable;
        };

        SPHSolver();
        ~SPHSolver();
        SPHSolver(const SPHSolver&) = delete;
        SPHSolver& operator=(const SPHSolver&) = delete;

        ErrorCode solveForFluid(Scene& scene, ParticleBuffers& particleBuffers, float elapsedTime, uint emitterMask);
        // The grid's lines once it has tile slots; nothing before.
        ErrorCode debugGrid(Scene& scene);

        static KernelWeights ComputeKernelWeights(float smoothingRadius);
        StepParameters computeStepParameters() const;

        const TypeRecord* m_typeRecord;
        float m_smoothingRadius = 0.1f;
        float m_pressureScale = 5.0f;
        float m_restDensity = 1.0f;
        float m_viscosity = 50.0f;
        glm::vec3 m_gravity{0.0f, -9.8f, 0.0f};
        // The simulation box counts only when the maximum exceeds the minimum on every axis.
        glm::vec3 m_minBounds{0.0f};
        glm::vec3 m_maxBounds{0.0f};
        uint m_previousEmitterMask = 0;
        ParticleGrid m_particleGrid;
        Rendering::StorageBuffer<glm::vec4> m_cellPositionBuffer;
        Rendering::StorageBuffer<glm::vec4> m_cellVelocityBuffer;
        Rendering::StorageBuffer<float> m_densityBuffer;
        // One entry per particle slot of the group, valid for the alive particles of the step's
        // mask:
        //   xyz  acceleration in world units per second squared (pressure, viscosity, gravity and
        //        the box's push together). AffectSPH adds xyz * ElapsedTime, unscaled, to the
        //        particle's velocity of the previous step, the one the solver read: the group's
        //        m_velocityBuffers[1 - m_currentBufferIndex]. A particle born this step counts as
        //        at rest, and so does one whose previous velocity is not stamped (w) with an age
        //        above 0 and below its age now: that slot was written for another particle. The
        //        box's push is exact only when the whole of it is applied to that velocity and
        //        the result advected over the same ElapsedTime. A step of no time, or of negative
        //        time, leaves zero here.
        //   w    how much the particle's density grew since the previous step (0 without
        //        history); AffectSPH ignores it.
        // A step whose smoothing radius gives no usable kernel weights leaves zeros here.
        Rendering::StorageBuffer<glm::vec4> m_forceBuffer;

    private:
        // Zero forces (and densities) for every particle slot of the group.
        ErrorCode clearForces(ParticleBuffers& particleBuffers);
    };

    class SPHSolverProgram : public Rendering::ProgramDeclaration<SPHSolverProgram>
    {
    public:
        static constexpr const char* s_name = "SPHSolver";

        SPHSolverProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetComputeDensitySPHKernel();
        static const Rendering::Kernel& GetComputeVelocitySPHKernel();
        static const Rendering::Kernel& GetComputeForceSPHKernel();
        static const Rendering::Kernel& GetWriteSPHArgsKernel();

        uint m_ageBuffer;
        uint m_gridBuffer;
        uint m_gridAABBBuffer;
        uint m_gridCountBuffer;
        uint m_gridIndexBuffer;
        uint m_gridTileBuffer;
        uint m_gridTileCountBuffer;
        uint m_emitterBuffer;
        uint m_cellPositionBuffer;
        uint m_cellVelocityBuffer;
        uint m_densityBuffer;
        uint m_forceBuffer;
        uint m_positionBuffer;
        uint m_velocityBuffer;
        uint m_aliveListBuffer;
        uint m_aliveListCountBuffer;
        uint m_perEmitterCountBuffer;
        uint m_perEmitterIndexBuffer;
        uint m_dispatchCommandBuffer;
        uint m_viscosityKernelWeight;
        uint m_spikyKernelWeight;
        uint m_poly6KernelWeight;
        uint m_smoothingRadius;
        uint m_pressureScale;
        uint m_restDensity;
        uint m_emitterMask;
        uint m_elapsedTime;
        uint m_hasHistory;
        uint m_viscosity;
        uint m_minBounds;
        uint m_maxBounds;
        uint m_gravity;
        uint m_cellSize;
        uint m_tileSize;
        uint m_maxTileCount;
    };

    extern SPHSolverProgram g_sphSolverProgram;
}

REFLECT_TYPE(Particles::Internal::SPHSolver, "Particles::Internal::SPHSolver");
REFLECT_TYPE(Particles::Internal::SPHSolverProgram, "Particles::Internal::SPHSolverProgram");
