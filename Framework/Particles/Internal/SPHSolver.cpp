/*
 * Computes one fluid step on the GPU for a particle group and leaves an acceleration per particle
 * in the force buffer. The members are first reduced to a checked set of step parameters; a step
 * without usable kernel weights only clears the buffers. Otherwise the grid is built, all
 * parameters are bound once to the shared program, and the density, per-cell and force passes run
 * in that order, one indirect dispatch command being rewritten before each. The densities and the
 * emitter mask outlive the step, and together they decide whether the next one has a history to
 * compare with.
 */
#include "Particles/Internal/SPHSolver.h"

#include "Internal/DebugGroup.h"
#include "Particles/ParticleBuffers.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/PipelineState.h"
#include "Rendering/RenderInterface.h"

#include <cmath>

namespace Particles::Internal
{
    // One instance serves every solver. The helpers below write straight into it, so a step has to
    // set its bindings anew and cannot count on those of an earlier one.
    SPHSolverProgram g_sphSolverProgram;

    namespace
    {
        // The single-precision pi and 64 pi, widened: the weights must be those of float pi.
        constexpr double PI = 3.1415927410125732;
        // 64 x 3.1415927410125732 = 201.0619354248047, the constant in the denominator of the
        // poly6 weight.
        constexpr double PI_64 = 201.0619354248047;

        // Changes the kernel only. The program is separate state, so s_program must already be the
        // solver's when the dispatch follows.
        void Use(const Rendering::Kernel& kernel)
        {
            Rendering::RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
        }

        // The parameter is given the buffer's address, so callers pass members of the solver, the
        // grid or the particle buffers, never a temporary.
        void SetBuffer(uint parameter, Rendering::BufferBase& buffer)
        {
            g_sphSolverProgram.getParameter(parameter).setBuffer(&buffer);
        }

        // The type of the argument decides what is written, which is why hasHistory is kept as a
        // uint and not as a bool.
        template <typename T>
        void SetValue(uint parameter, const T& value)
        {
            g_sphSolverProgram.getParameter(parameter).setValue(value);
        }

        // Touches one parameter and leaves the others bound, so later passes need no second round
        // of binding.
        void Unbind(uint parameter)
        {
            Rendering::Internal::RedeclareParameter(g_sphSolverProgram.getParameter(parameter));
        }

        // Kernels divide by the weights and by densities built from them: a weight that is not a
        // finite, non-zero float would turn every force into NaN.
        bool UsableWeights(float smoothingRadius, const SPHSolver::KernelWeights& weights)
        {
            // Both ends of the range fail here. A radius of 0.00001 has a ninth power of 1e-45 and
            // a poly6 weight near 1.6e45, beyond the largest float; a radius of 1000000 gives
            // about 1.6e-54, which rounds to 0 as a float.
            const auto usable = [](float value) { return std::isfinite(value) && value != 0.0f; };
            // The radius is tested by itself because a negative one can still give finite,
            // non-zero weights. A NaN radius fails the comparison as well.
            return smoothingRadius > 0.0f && usable(weights.m_poly6) && usable(weights.m_spiky) &&
                   usable(weights.m_viscosity);
        }
    } // namespace

    // ---- Program ----

    void SPHSolverProgram::declareParameters()
    {
        using namespace Rendering;
        // Each call pairs a member with the parameter name used by the shader and with the access
        // the kernels need. The member is then the id that solveForFluid binds through, so a new
        // parameter needs a member, a line here and a binding there.
        DeclareParameter(m_ageBuffer, "AgeBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridBuffer, "GridBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridAABBBuffer, "GridAABBBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridCountBuffer, "GridCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridIndexBuffer, "GridIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridTileBuffer, "GridTileBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridTileCountBuffer, "GridTileCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterBuffer, "EmitterBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_cellPositionBuffer, "CellPositionBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_cellVelocityBuffer, "CellVelocityBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        // Read as well as written: the buffer still holds the densities of the step before, from
        // which the growth in density is worked out.
        DeclareParameter(m_densityBuffer, "DensityBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_forceBuffer, "ForceBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_positionBuffer, "PositionBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_velocityBuffer, "VelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListBuffer, "AliveListBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListCountBuffer, "AliveListCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterCountBuffer, "PerEmitterCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterIndexBuffer, "PerEmitterIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Bound only around the small kernel that sizes the per-cell pass. Reading the command as
        // indirect arguments does not go through this parameter.
        DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_viscosityKernelWeight, "ViscosityKernelWeight", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_spikyKernelWeight, "SpikyKernelWeight", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_poly6KernelWeight, "Poly6KernelWeight", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_smoothingRadius, "SmoothingRadius", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_pressureScale, "PressureScale", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_restDensity, "RestDensity", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterMask, "EmitterMask", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_elapsedTime, "ElapsedTime", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_hasHistory, "HasHistory", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_viscosity, "Viscosity", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_minBounds, "MinBounds", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxBounds, "MaxBounds", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gravity, "Gravity", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_cellSize, "CellSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_tileSize, "TileSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxTileCount, "MaxTileCount", SHADER_PARAMETER_ACCESS_READ);
    }

// The name is used twice, pasted into the getter and turned into the kernel's string: WriteSPHArgs
// defines GetWriteSPHArgsKernel, whose kernel is called "WriteSPHArgs". The static local builds
// the kernel on the first call and returns the same object afterwards, so the reference stays
// valid.
#define SPH_SOLVER_KERNEL(Name, size)                                                                       \
    const Rendering::Kernel& SPHSolverProgram::Get##Name##Kernel()                                          \
    {                                                                                                        \
        static const Rendering::Kernel s_kernel(#Name, size);                                                \
        return s_kernel;                                                                                     \
    }

    // The second argument is the local work size. The density and force passes hand it on when
    // their dispatch is sized, so the group count follows a change made here; WriteSPHArgs is a
    // single thread run as a single group.
    SPH_SOLVER_KERNEL(ComputeDensitySPH, 64)
    SPH_SOLVER_KERNEL(ComputeVelocitySPH, 64)
    SPH_SOLVER_KERNEL(ComputeForceSPH, 64)
    SPH_SOLVER_KERNEL(WriteSPHArgs, 1)
#undef SPH_SOLVER_KERNEL

    // ---- Solver ----

    SPHSolver::SPHSolver() : m_typeRecord(&TypeRecordOf<SPHSolver>()) {}

    // Runs the same way for a solver that never made a step and so never created these four
    // buffers. The grid is a member with its own destructor.
    SPHSolver::~SPHSolver()
    {
        m_forceBuffer.destroy();
        m_densityBuffer.destroy();
        m_cellVelocityBuffer.destroy();
        m_cellPositionBuffer.destroy();
    }

    // The usual SPH constants: 315 / (64 pi h^9) for poly6, and 45 / (pi h^6) for the other two,
    // negative for the spiky gradient and positive for the viscosity Laplacian. A radius of 0.1
    // gives about 1.567e9, -1.432e7 and 1.432e7. Nothing is checked here: a radius of 0 divides by
    // zero, and UsableWeights turns the result down later.
    SPHSolver::KernelWeights SPHSolver::ComputeKernelWeights(float smoothingRadius)
    {
        // Widened before multiplying, because the ninth power soon leaves the float range: for
        // 0.00001 it is 1e-45, far below the smallest normal float of about 1.2e-38.
        const double h = smoothingRadius;
        const double h3 = h * h * h;
        const double h6 = h3 * h3;
        KernelWeights weights;
        weights.m_poly6 = float(315.0 / (PI_64 * h6 * h3));
        weights.m_spiky = float(-45.0 / (PI * h6));
        weights.m_viscosity = float(45.0 / (PI * h6));
        return weights;
    }

    // Works on copies and leaves the members as their owner wrote them, so an out-of-range setting
    // is corrected anew on each step. With the default members it yields no box, a cell size of
    // about 0.0333 and usable weights.
    SPHSolver::StepParameters SPHSolver::computeStepParameters() const
    {
        StepParameters step;
        // The comparisons are strict, so a flat box is no box: corners (0, 0, 0) and (5, 0, 5)
        // fail on y. A NaN in either corner fails too.
        step.m_hasBox = m_maxBounds.x > m_minBounds.x && m_maxBounds.y > m_minBounds.y && m_maxBounds.z > m_minBounds.z;
        step.m_minBounds = step.m_hasBox ? m_minBounds : glm::vec3(0.0f);
        step.m_maxBounds = step.m_hasBox ? m_maxBounds : glm::vec3(0.0f);
        // Written as "greater than" so that a NaN takes the floor too.
        step.m_smoothingRadius = m_smoothingRadius > 0.0f ? m_smoothingRadius : 0.0f;
        // A negative or NaN scale becomes 0 instead of reaching the kernels.
        step.m_pressureScale = m_pressureScale > 0.0f ? m_pressureScale : 0.0f;
        // Floored just above zero rather than at it, so the kernels are never handed a rest
        // density of 0.
        step.m_restDensity = m_restDensity > 0.000001f ? m_restDensity : 0.000001f;
        step.m_viscosity = m_viscosity > 0.0f ? m_viscosity : 0.0f;
        // With cells a third of the radius wide, a neighbour inside the radius lies at most three
        // cells away along each axis. Changing this ratio changes how far a neighbour search has
        // to reach.
        step.m_cellSize = step.m_smoothingRadius / 3.0f;
        step.m_weights = ComputeKernelWeights(step.m_smoothingRadius);
        // Judged on the floored radius, the one the weights were computed from, so a negative or
        // NaN member ends up here as 0 and is unusable.
        step.m_usable = UsableWeights(step.m_smoothingRadius, step.m_weights);
        return step;
    }

    // Stands in for the passes when a step is unusable. The affector still binds and reads the
    // force buffer afterwards, so the buffer has to exist at the right size and hold defined
    // values.
    ErrorCode SPHSolver::clearForces(ParticleBuffers& particleBuffers)
    {
        using namespace Rendering;
        const uint maxParticleCount = particleBuffers.getMaxParticleCount();
        // The force buffer answers for both. The density buffer is created first, so if that fails
        // the force buffer keeps its old state and the next call tries the pair again.
        if (!m_forceBuffer.getBuffer() || m_forceBuffer.getElementCount() != maxParticleCount)
        {
            CHECK_STEP(m_densityBuffer.create(maxParticleCount), "m_densityBuffer.create(particleBuffers.getMaxParticleCount())");
            CHECK_STEP(m_forceBuffer.create(maxParticleCount), "m_forceBuffer.create(particleBuffers.getMaxParticleCount())");
        }
        // Zero densities too: the next usable step then sees every particle's density grow from none.
        CHECK_STEP(RenderInterface::Clear(m_densityBuffer), "Rendering::RenderInterface::Clear(m_densityBuffer)");
        // Zero leaves out gravity as well, since the force entry already includes it.
        CHECK_STEP(RenderInterface::Clear(m_forceBuffer), "Rendering::RenderInterface::Clear(m_forceBuffer)");
        return ERROR_CODE_NONE;
    }

    // Leaves the result in m_forceBuffer, or returns the first error. The caller is expected to
    // have created the group's buffers, and it must bind the force buffer only after this returns,
    // as the buffer may be created anew here.
    ErrorCode SPHSolver::solveForFluid(Scene& scene, ParticleBuffers& particleBuffers, float elapsedTime, uint emitterMask)
    {
        using namespace Rendering;
        SPHSolverProgram& program = g_sphSolverProgram;

        // Read before it is overwritten; a later comparison with the member itself would always
        // find the masks equal.
        const uint previousEmitterMask = m_previousEmitterMask;
        m_previousEmitterMask = emitterMask;
        const StepParameters step = computeStepParameters();
        // Set before the grid is built and passed on to the kernels below, so both work with the
        // same cell width.
        m_particleGrid.m_cellSize = step.m_cellSize;

        // With no usable radius the grid's cells would be 0 wide and every force NaN: the fluid
        // stands still instead, with forces AffectSPH can apply.
        if (!step.m_usable)
        {
            LOG_ONCE("The SPH smoothing radius %g gives no usable kernel weights; the fluid is not simulated (0x%x: %s)",
                     double(m_smoothingRadius), ERROR_CODE_INVALID_ARGUMENT, GetErrorString(ERROR_CODE_INVALID_ARGUMENT));
            // clearForces takes its size from the particle buffers, so their creation is checked
            // before it runs.
            if (const ErrorCode code = particleBuffers.checkCreated(); code != ERROR_CODE_NONE)
                return code;
            return clearForces(particleBuffers);
        }

        // Comes first because the tile counts that size the cell buffers, and the grid buffers
        // bound further down, are those this build leaves behind.
        CHECK_STEP(m_particleGrid.buildGrid(scene, particleBuffers, emitterMask),
                   "m_particleGrid.buildGrid(scene, particleBuffers, emitterMask)");

        const ::Internal::DebugGroupScope group("SPHSolver");
        // This scope and the next undo the step's state and bindings on every return, including
        // the early ones inside the checks. The affector that called is in the middle of its own
        // pass with another program.
        const Rendering::Internal::RenderStateScope renderState;
        const Rendering::Internal::BindingsScope bindings(program);
        // One command is enough for all three passes, because each pass writes its arguments
        // immediately before it dispatches.
        const BufferRange dispatchCommandBuffer = RenderInterface::AllocateDispatchCommands(1);
        CHECK_STEP(Rendering::Internal::CheckRange(dispatchCommandBuffer),
                   "Rendering::RenderInterface::AllocateDispatchCommands(1)");
        RenderInterface::s_program = &program;

        constexpr uint cellCount = ParticleGrid::CELLS_PER_TILE;
        // The cell buffers hold every cell of every occupied tile: 8192 tiles of 64 cells would
        // need 524288 entries.
        const uint cellCapacity = m_particleGrid.getMaxOccupiedTileCount() * cellCount;
        // The velocity buffer is created last and so answers for the pair. A different capacity,
        // larger or smaller, replaces both.
        if (!m_cellVelocityBuffer.getBuffer() || m_cellVelocityBuffer.getElementCount() != cellCapacity)
        {
            CHECK_STEP(m_cellPositionBuffer.create(cellCapacity),
                       "m_cellPositionBuffer.create(m_particleGrid.getMaxOccupiedTileCount() * cellCount)");
            CHECK_STEP(m_cellVelocityBuffer.create(cellCapacity),
                       "m_cellVelocityBuffer.create(m_particleGrid.getMaxOccupiedTileCount() * cellCount)");
        }
        const uint maxParticleCount = particleBuffers.getMaxParticleCount();
        // Stays 0 when the buffers are new, since their densities belong to no earlier step, and
        // also when the mask has changed: 3 followed by 3 gives 1, 3 followed by 1 gives 0. A step
        // after cleared buffers with the same mask does count as having history, with densities of
        // zero.
        uint hasHistory = 0;
        if (!m_forceBuffer.getBuffer() || m_forceBuffer.getElementCount() != maxParticleCount)
        {
            CHECK_STEP(m_densityBuffer.create(maxParticleCount), "m_densityBuffer.create(particleBuffers.getMaxParticleCount())");
            CHECK_STEP(m_forceBuffer.create(maxParticleCount), "m_forceBuffer.create(particleBuffers.getMaxParticleCount())");
        }
        else
            hasHistory = emitterMask == previousEmitterMask ? 1u : 0u;

        // The index is 0 or 1, so this is the other velocity buffer. The solver reads last step's
        // velocities while affectors write the current ones; with a current index of 1 it reads
        // buffer 0.
        const uint previous = 1 - particleBuffers.m_currentBufferIndex;
        SetBuffer(program.m_ageBuffer, particleBuffers.m_ageBuffer);
        SetBuffer(program.m_gridBuffer, m_particleGrid.m_gridBuffer);
        SetBuffer(program.m_gridAABBBuffer, m_particleGrid.m_gridAABBBuffer);
        SetBuffer(program.m_gridCountBuffer, m_particleGrid.m_gridCountBuffer);
        SetBuffer(program.m_gridIndexBuffer, m_particleGrid.m_gridIndexBuffer);
        SetBuffer(program.m_gridTileBuffer, m_particleGrid.m_gridTileBuffer);
        SetBuffer(program.m_gridTileCountBuffer, m_particleGrid.m_gridTileCountBuffer);
        SetBuffer(program.m_emitterBuffer, particleBuffers.m_emitterBuffer);
        SetBuffer(program.m_cellPositionBuffer, m_cellPositionBuffer);
        SetBuffer(program.m_cellVelocityBuffer, m_cellVelocityBuffer);
        SetBuffer(program.m_densityBuffer, m_densityBuffer);
        SetBuffer(program.m_forceBuffer, m_forceBuffer);
        SetBuffer(program.m_positionBuffer, particleBuffers.m_positionBuffer);
        SetBuffer(program.m_velocityBuffer, particleBuffers.m_velocityBuffers[previous]);
        SetBuffer(program.m_aliveListBuffer, particleBuffers.m_aliveListBuffer);
        SetBuffer(program.m_aliveListCountBuffer, particleBuffers.m_aliveListCountBuffer);
        SetBuffer(program.m_perEmitterCountBuffer, particleBuffers.m_perEmitterCountBuffer);
        SetBuffer(program.m_perEmitterIndexBuffer, particleBuffers.m_perEmitterIndexBuffer);
        SetValue(program.m_viscosityKernelWeight, step.m_weights.m_viscosity);
        SetValue(program.m_spikyKernelWeight, step.m_weights.m_spiky);
        SetValue(program.m_poly6KernelWeight, step.m_weights.m_poly6);
        SetValue(program.m_smoothingRadius, step.m_smoothingRadius);
        SetValue(program.m_pressureScale, step.m_pressureScale);
        SetValue(program.m_restDensity, step.m_restDensity);
        SetValue(program.m_emitterMask, emitterMask);
        SetValue(program.m_elapsedTime, elapsedTime);
        SetValue(program.m_hasHistory, hasHistory);
        SetValue(program.m_viscosity, step.m_viscosity);
        // Without a box both corners are zero here, and that is how the kernels learn that the
        // fluid is unbounded.
        SetValue(program.m_minBounds, step.m_minBounds);
        SetValue(program.m_maxBounds, step.m_maxBounds);
        SetValue(program.m_gravity, m_gravity);
        SetValue(program.m_cellSize, m_particleGrid.m_cellSize);
        SetValue(program.m_tileSize, ParticleGrid::TILE_SIZE);
        SetValue(program.m_maxTileCount, m_particleGrid.getMaxTileCount());

        // Sizes a pass over the masked alive particles; writeDispatchArgs runs its own program.
        const auto writeParticleArgs = [&](const Kernel& kernel, const char* text) -> ErrorCode {
            // The local size turns particles into groups: 1000 particles at 64 per group take 16.
            // The mask is the one the kernels see, so the size and the work agree.
            const ErrorCode code =
                particleBuffers.writeDispatchArgs(dispatchCommandBuffer, kernel.getLocalWorkSize()[0], emitterMask);
            // Put back before the error is looked at, so that a failed call leaves the solver's
            // program current too. The kernel changes only on success.
            RenderInterface::s_program = &program;
            if (code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, text);
            Use(kernel);
            return ERROR_CODE_NONE;
        };
        // Runs whichever kernel was made current last, with whatever the command holds at that
        // moment.
        const auto dispatchIndirect = [&]() -> ErrorCode {
            if (const ErrorCode code = RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start);
                code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::DispatchIndirect(dispatchIndex)");
            return ERROR_CODE_NONE;
        };

        {
            // Has to be first: the force pass depends on the densities of all neighbours, not just
            // on those of its own particle.
            const ::Internal::DebugGroupScope pass("ComputeDensitySPH");
            CHECK(writeParticleArgs(SPHSolverProgram::GetComputeDensitySPHKernel(),
                                    "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                                    "computeDensitySPHKernel.getLocalWorkSize().x, emitterMask)"));
            CHECK(dispatchIndirect());
        }
        {
            const ::Internal::DebugGroupScope pass("ComputeVelocitySPH");
            // This pass works on grid cells, so its size comes from a kernel of this program and
            // not from the particle count. The command is bound only now because the density pass
            // was still using it as its indirect arguments.
            Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommandBuffer);
            Use(SPHSolverProgram::GetWriteSPHArgsKernel());
            CHECK_STEP(RenderInterface::Dispatch(1, 1, 1), "Rendering::RenderInterface::Dispatch(1, 1, 1)");
            // The command is read as indirect arguments next: it must not stay bound for writing.
            Unbind(program.m_dispatchCommandBuffer);
            Use(SPHSolverProgram::GetComputeVelocitySPHKernel());
            CHECK(dispatchIndirect());
        }
        {
            const ::Internal::DebugGroupScope pass("ComputeForceSPH");
            // The command holds the size of the per-cell pass at this point and has to be written
            // again for particles.
            CHECK(writeParticleArgs(SPHSolverProgram::GetComputeForceSPHKernel(),
                                    "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                                    "computeForceSPHKernel.getLocalWorkSize().x, emitterMask)"));
            CHECK(dispatchIndirect());
        }
        return ERROR_CODE_NONE;
    }

    ErrorCode SPHSolver::debugGrid(Scene& scene)
    {
        // The count is zero until a grid has been built, and a radius that was unusable from the
        // start never builds one. That is reported as success.
        if (m_particleGrid.getMaxTileCount() == 0)
            return ERROR_CODE_NONE;
        CHECK_STEP(m_particleGrid.debugGrid(scene), "m_particleGrid.debugGrid(scene)");
        return ERROR_CODE_NONE;
    }
}
