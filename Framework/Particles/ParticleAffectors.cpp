/*
 * Runs the particle affectors, each a compute pass over the alive particles of the emitters in its
 * mask that works on their current velocities. An affect method first obtains the group's created
 * buffers, then holds a ParticleAffectState, which saves the render state, sets the switches and
 * binds what all kernels share. It adds its own bindings, has the dispatch sized on the GPU and
 * runs the kernel. The program and the switches are global, so the state object must live until
 * the dispatch is issued. The code, mesh and SPH affectors do extra work around this path: merging
 * a shader, scanning triangles or solving the fluid.
 */
#include "Particles/ParticleAffectors.h"

#include "Internal/DebugGroup.h"
#include "Particles/ParticleBuffers.h"
#include "Procedurals/Internal/ShaderMerger.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/VertexDataStore.h"
#include "System/GatherClones.h"

#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include <cmath>
#include <limits>

namespace Particles
{
    // Shared by all affectors. ParticleAffectState resets its bindings when a pass ends, so no
    // pass may rely on what another one bound.
    ParticleAffectProgram g_particleAffectProgram;

    namespace
    {
        using Bind = Rendering::ProgramBinder<g_particleAffectProgram>;
        // The user function every affect state binds: it adds nothing, and as one shader it keeps
        // every affector but the code affector on one build of the program. Kept for the run.
        Rendering::Shader s_defaultUserFunction;
        const char* const DEFAULT_USER_FUNCTION = "vec3 main(in uint idx, in Particle particle) { return vec3(0.0f); }\r\n";

        // "Params" of the noise affectors.
        struct NoiseParams
        {
            // Already multiplied by half the speed as it was accumulated; the kernel gets a
            // position in the noise, not seconds.
            float m_noiseTime;
            float m_noiseScale;
        };
        // The struct is written as raw bytes into the shader parameter, so a padded or added
        // member has to be matched in the shader. MeshParams goes to the same parameter, and the
        // kernel that runs decides which of the two layouts applies.
        static_assert(sizeof(NoiseParams) == 8);

        // "Params" of the mesh affector.
        struct MeshParams
        {
            int m_seed;
            uint m_drawCount;
        };
        static_assert(sizeof(MeshParams) == 8);

        // NaN differs from everything, as the comparison says.
        bool HasAgeCoefficients(const glm::vec4& coefficients)
        {
            // Four ones leave the switch off, while (1, 1, 1, 0.5) turns it on. A NaN component
            // turns it on as well, because its equality test fails.
            return !(coefficients.x == 1.0f && coefficients.y == 1.0f && coefficients.z == 1.0f &&
                     coefficients.w == 1.0f);
        }

        bool HasAngleSpread(float spread)
        {
            // Negative zero equals zero and counts as no spread; NaN counts as spread.
            return !(spread == 0.0f);
        }

        // The nearest integer, halves away from zero; a seed beyond int32 (or NaN) has no nearest
        // int32, so it saturates (NaN gives 0) instead of converting out of range.
        int RoundSeed(float seed)
        {
            // 2.5 becomes 3 and -2.5 becomes -3.
            const float rounded = std::round(seed);
            // Only NaN differs from itself. It has to be caught here, since both range tests below
            // are false for it and it would reach the conversion.
            if (!(rounded == rounded))
                return 0;
            // 2147483648 is 2^31, one more than the largest int. The next float below it is
            // 2147483520, which fits, so no value slips between this test and the conversion.
            if (rounded >= 2147483648.0f)
                return std::numeric_limits<int>::max();
            // Strictly less, because -2^31 itself is a valid int and converts exactly.
            if (rounded < -2147483648.0f)
                return std::numeric_limits<int>::min();
            return int(rounded);
        }

        // The range is checked at once, so a failed allocation is reported here and not by a later
        // write into an empty command.
        ErrorCode AllocateDispatch(Rendering::BufferRange& dispatchCommandBuffer)
        {
            dispatchCommandBuffer = Rendering::RenderInterface::AllocateDispatchCommands(1);
            if (const ErrorCode code = Rendering::Internal::CheckRange(dispatchCommandBuffer); code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::AllocateDispatchCommands(1)");
            return ERROR_CODE_NONE;
        }

        // The group's dispatch arguments for the kernel over the masked alive particles.
        ErrorCode WriteAffectArgs(ParticleBuffers& particleBuffers, const Rendering::BufferRange& dispatchCommandBuffer,
                                  const Rendering::Kernel& kernel, uint emitterMask, const char* writeText)
        {
            // The kernel's local size in x turns the particle count into a group count. The caller
            // passes the text, so the reported error names the call of the affector that failed.
            if (const ErrorCode code =
                    particleBuffers.writeDispatchArgs(dispatchCommandBuffer, kernel.getLocalWorkSize()[0], emitterMask);
                code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, writeText);
            // Sizing runs its own program; the kernel's comes back for the dispatch.
            Rendering::RenderInterface::s_program = &g_particleAffectProgram;
            // Set only when the sizing succeeded. The affect kernel must be current before
            // DispatchAffect, which selects none itself.
            Rendering::RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
            return ERROR_CODE_NONE;
        }

        ErrorCode DispatchAffect(const Rendering::BufferRange& dispatchCommandBuffer)
        {
            // The start of the range identifies the command. Its arguments must have been written
            // by WriteAffectArgs first.
            CHECK_STEP(Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start),
                       "Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)");
            return ERROR_CODE_NONE;
        }

        // The common tail: one dispatch command, sized on the GPU, then the dispatch.
        ErrorCode RunAffectKernel(ParticleBuffers& particleBuffers, const ParticleAffectState& particleAffectState,
                                  const Rendering::Kernel& kernel, const char* writeText)
        {
            // Taking the state by reference means a caller must already hold one, so the shared
            // bindings are in place. Its mask sizes the dispatch and is also the mask bound for
            // the kernel.
            Rendering::BufferRange dispatchCommandBuffer;
            CHECK(AllocateDispatch(dispatchCommandBuffer));
            CHECK(WriteAffectArgs(particleBuffers, dispatchCommandBuffer, kernel, particleAffectState.m_emitterMask,
                                  writeText));
            return DispatchAffect(dispatchCommandBuffer);
        }

        // A field affector's pass: its debug group, the state, its own bindings, the common tail;
        // undone in reverse order on every way out.
        template <typename BindParams>
        ErrorCode AffectWith(ParticleAffectorBase& affector, float elapsedTime, const char* kernelName,
                             const Rendering::Kernel& kernel, const char* writeText, BindParams bindParams)
        {
            const ::Internal::DebugGroupScope group(kernelName);
            ParticleBuffers* particleBuffers = nullptr;
            // Checked before the state is constructed, so a group whose buffers are not available
            // returns without touching bindings or switches.
            if (const ErrorCode code = affector.getCreatedParticleBuffers(particleBuffers); code != ERROR_CODE_NONE)
                return code;
            const ParticleAffectState particleAffectState(affector, elapsedTime);
            // Runs between the shared bindings and the dispatch, so an affector can add parameters
            // or replace ones the state has set.
            bindParams();
            return RunAffectKernel(*particleBuffers, particleAffectState, kernel, writeText);
        }

        // Advances the noise time by t x speed x 0.5 and passes (time, scale x 0.5).
        ErrorCode AffectNoise(NoiseParticleAffectorBase& affector, float elapsedTime, const char* kernelName,
                              const Rendering::Kernel& kernel, const char* writeText)
        {
            // The lambda runs only once the buffers are known to exist, so the noise stands still
            // while they do not.
            return AffectWith(affector, elapsedTime, kernelName, kernel, writeText, [&affector, elapsedTime]() {
                // Accumulated rather than computed from a total time, so a change of speed alters
                // the pace from here on without a jump in the pattern. A frame of 0.02 s at speed
                // 3 adds 0.02 x 1.5 = 0.03.
                affector.m_noiseTime += elapsedTime * (affector.m_noiseSpeed * 0.5f);
                Bind::SetValue(g_particleAffectProgram.m_params,
                               NoiseParams{affector.m_noiseTime, affector.m_noiseScale * 0.5f});
            });
        }
    } // namespace

    // ---- Affect state ----

    ParticleAffectState::ParticleAffectState(ParticleAffectorBase& affector, float elapsedTime)
    {
        using namespace Rendering;
        // Must come before the first change below; the destructor restores exactly this state as
        // its last act.
        RenderInterface::SaveState(m_savedState);
        // Kept in the object because it is needed twice, as a shader value below and for sizing
        // the dispatch. Two different masks would make the number of threads disagree with the
        // particles the kernel selects.
        m_emitterMask = affector.getEmitterMask();
        // The switches are global and pick the shader variant. They stay as set here until the
        // destructor turns them off, and the dispatch has to fall inside that span.
        g_hasAgeCoefficientsSwitch.m_enabled = HasAgeCoefficients(affector.m_ageCoefficients);
        g_hasAngleSpreadSwitch.m_enabled = HasAngleSpread(affector.m_affectorSpread);

        ParticleAffectProgram& program = g_particleAffectProgram;
        // Identifier 0 means not created yet, so the first affect state builds the shader and
        // later ones reuse it.
        if (s_defaultUserFunction.m_identifier == 0)
            s_defaultUserFunction.create(DEFAULT_USER_FUNCTION, "main");
        // A default only: the code affector puts its merged shader in this parameter after the
        // state is constructed.
        program.getParameter(program.m_particleShader).setShader(&s_defaultUserFunction);
        RenderInterface::s_program = &program;
        // Without buffers the binding is skipped and only the values below are set. The affect
        // methods here return earlier in that case.
        if (ParticleBuffers* buffers = affector.getParticleBuffers())
        {
            // Selects this frame's velocity and flag buffers out of two. The other velocity buffer
            // holds the previous step, which the SPH pass binds separately.
            const uint current = buffers->m_currentBufferIndex;
            Bind::SetBuffer(program.m_ageBuffer, buffers->m_ageBuffer);
            Bind::SetBuffer(program.m_lifeBuffer, buffers->m_lifeBuffer);
            Bind::SetBuffer(program.m_positionBuffer, buffers->m_positionBuffer);
            Bind::SetBuffer(program.m_initialPositionBuffer, buffers->m_initialPositionBuffer);
            Bind::SetBuffer(program.m_velocityBuffer, buffers->m_velocityBuffers[current]);
            Bind::SetBuffer(program.m_initialVelocityBuffer, buffers->m_initialVelocityBuffer);
            Bind::SetBuffer(program.m_velocityAgeCoefficientsBuffer, buffers->m_velocityAgeCoefficientsBuffer);
            Bind::SetBuffer(program.m_emitterBuffer, buffers->m_emitterBuffer);
            Bind::SetBuffer(program.m_perEmitterCountBuffer, buffers->m_perEmitterCountBuffer);
            Bind::SetBuffer(program.m_perEmitterIndexBuffer, buffers->m_perEmitterIndexBuffer);
            Bind::SetBuffer(program.m_perEmitterFlagsBuffer, buffers->m_perEmitterFlagsBuffers[current]);
            Bind::SetBuffer(program.m_aliveListBuffer, buffers->m_aliveListBuffer);
            Bind::SetBuffer(program.m_aliveListCountBuffer, buffers->m_aliveListCountBuffer);
        }
        // Inverted in double precision and narrowed afterwards, which loses less than inverting in
        // float when the transform has a large offset or an uneven scale.
        Bind::SetValue(program.m_transformInverse, glm::mat4(glm::inverse(glm::dmat4(affector.m_transform))));
        Bind::SetValue(program.m_ageCoefficients, affector.m_ageCoefficients);
        Bind::SetValue(program.m_affectorRadius, affector.m_affectorRadius);
        Bind::SetValue(program.m_affectorSpread, affector.m_affectorSpread);
        // The kernels get a quarter of the member: a scale of 2 arrives as 0.5.
        Bind::SetValue(program.m_velocityScale, affector.m_velocityScale * 0.25f);
        Bind::SetValue(program.m_transform, affector.m_transform);
        Bind::SetValue(program.m_emitterMask, m_emitterMask);
        Bind::SetValue(program.m_elapsedTime, elapsedTime);
    }

    ParticleAffectState::~ParticleAffectState()
    {
        // Undoes the constructor from the inside out: bindings, then switches, then the saved
        // render state. Leaving a switch on would give later passes of this program the wrong
        // variant.
        g_particleAffectProgram.resetBindings();
        g_hasAngleSpreadSwitch.m_enabled = false;
        g_hasAgeCoefficientsSwitch.m_enabled = false;
        Rendering::RenderInterface::RestoreState(m_savedState);
    }

    // ---- Affectors ----

    ParticleAffectorBase::ParticleAffectorBase(const TypeRecord* typeRecord, const ObjectRef<Emitter>& emitterRef,
                                               ParticleSystem* system)
        : ParticleComponentBase(typeRecord, COMPONENT_KIND_AFFECTOR, emitterRef, system)
    {
    }

    // Most affectors have nothing to do after the particle passes; the SPH affector overrides this
    // to draw its grid.
    ErrorCode ParticleAffectorBase::postProcess(Scene&)
    {
        return ReturnSuccess();
    }

    CodeParticleAffector::CodeParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleAffectorBase(&TypeRecordOf<CodeParticleAffector>(), emitterRef, system)
    {
    }

    CodeParticleAffector::~CodeParticleAffector()
    {
        // The two shaders are tested separately, since a snippet can exist without a merged shader
        // when affect returned between the two steps.
        if (m_mergedShader.m_identifier != 0)
            m_mergedShader.destroy();
        if (m_shader.m_identifier != 0)
            m_shader.destroy();
        m_bindings.release();
    }

    // Builds the user's text, works out how many constants its parameters take, merges both into a
    // shader the program can call, and then runs the common path. The order matters: the merge
    // writes into constant memory that must be allocated with the size counted beforehand.
    ErrorCode CodeParticleAffector::affect(Scene&, float elapsedTime)
    {
        using namespace Rendering;
        // A text that does not build skips the pass without failing the frame, and is tried
        // again next frame.
        if (const ErrorCode code = m_shader.create(m_shaderSource.c_str(), "main"); code != ERROR_CODE_NONE)
        {
            LOG_MESSAGE("Failed to create shader for particle affect pass (0x%x: %s)", code, GetErrorString(code));
            return ERROR_CODE_NONE;
        }

        // The merger takes arrays of shader and binding pointers. With a single snippet, the
        // addresses of these two locals serve as arrays of one, which is the 1 passed in both
        // calls.
        const Shader* snippet = &m_shader;
        const Procedurals::Internal::Bindings* table = &m_bindings;
        // Only the number of constant vectors is of interest here. The null arguments leave out
        // the other outputs, as they do in the merge below.
        const uint vec4Count =
            Procedurals::Internal::ShaderMerger::CalculateBindingCounts(&snippet, &table, 1, nullptr, nullptr);
        // A snippet without parameters allocates nothing and keeps an empty range.
        const BufferRange constants =
            vec4Count != 0 ? RenderInterface::AllocateConstantBuffer<Size16>(vec4Count) : BufferRange{};
        // May be null for a snippet without parameters. That is fine, so the test below looks at
        // the count as well as at the pointer.
        glm::uvec4* constantData = Rendering::Internal::MappedRange<glm::uvec4>(constants);
        // Merging into no memory would lose the parameters without a word.
        if (vec4Count != 0 && !constantData)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate %u particle affect constants", vec4Count);
        Procedurals::Internal::ShaderMerger merger{};
        // Fills the mapped constants and produces the merged shader in one go, so both belong to
        // the same snippet and parameter values.
        merger.merge(&snippet, &table, 1, &m_mergedShader, constantData, nullptr, nullptr);

        const ::Internal::DebugGroupScope group("AffectCode");
        ParticleBuffers* particleBuffers = nullptr;
        if (const ErrorCode code = getCreatedParticleBuffers(particleBuffers); code != ERROR_CODE_NONE)
            return code;
        const ParticleAffectState particleAffectState(*this, elapsedTime);
        ParticleAffectProgram& program = g_particleAffectProgram;
        // Has to follow the state's constructor, which binds the default user function; done
        // earlier, the shader set below would be overwritten by it.
        Rendering::Internal::BindRange(program, program.m_constantBuffer, constants);
        program.getParameter(program.m_particleShader).setShader(&m_mergedShader);
        return RunAffectKernel(*particleBuffers, particleAffectState, ParticleAffectProgram::GetAffectCodeKernel(),
                               "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                               "affectCodeKernel.getLocalWorkSize().x, particleAffectState.m_emitterMask)");
    }

    CurlNoiseParticleAffector::CurlNoiseParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : NoiseParticleAffectorBase(&TypeRecordOf<CurlNoiseParticleAffector>(), emitterRef, system)
    {
    }

    ErrorCode CurlNoiseParticleAffector::affect(Scene&, float elapsedTime)
    {
        // Shares all its handling of noise time and scale with the turbulence affector; only the
        // kernel and the reported text differ.
        return AffectNoise(*this, elapsedTime, "AffectCurl", ParticleAffectProgram::GetAffectCurlKernel(),
                           "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                           "affectCurlKernel.getLocalWorkSize().x, particleAffectState.m_emitterMask)");
    }

    TurbulenceParticleAffector::TurbulenceParticleAffector(const ObjectRef<Emitter>& emitterRef,
                                                           ParticleSystem* system)
        : NoiseParticleAffectorBase(&TypeRecordOf<TurbulenceParticleAffector>(), emitterRef, system)
    {
    }

    ErrorCode TurbulenceParticleAffector::affect(Scene&, float elapsedTime)
    {
        // Each affector object advances its own noise time, so two of them on one group move
        // through the noise independently.
        return AffectNoise(*this, elapsedTime, "AffectTurbulence", ParticleAffectProgram::GetAffectTurbulenceKernel(),
                           "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                           "affectTurbulenceKernel.getLocalWorkSize().x, particleAffectState.m_emitterMask)");
    }

    MeshParticleAffector::MeshParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleAffectorBase(&TypeRecordOf<MeshParticleAffector>(), emitterRef, system)
    {
    }

    MeshParticleAffector::~MeshParticleAffector() = default;

    // Prepares the mesh data before the affect pass: gathers the instances and their draws, scans
    // them into index and count buffers, then binds the results and dispatches over the particles.
    // It cannot use AffectWith, because the scans can fail and have to run between the state and
    // the bindings.
    ErrorCode MeshParticleAffector::affect(Scene&, float elapsedTime)
    {
        using namespace Rendering;
        const ::Internal::DebugGroupScope group("AffectMesh");
        // Gathered anew on each call, so instances added or removed since the last frame are taken
        // into account.
        System::GatherClones<Instance>(*m_system, m_instances);
        ParticleBuffers* particleBuffers = nullptr;
        if (const ErrorCode code = getCreatedParticleBuffers(particleBuffers); code != ERROR_CODE_NONE)
            return code;
        const ParticleAffectState particleAffectState(*this, elapsedTime);
        BufferRange dispatchCommandBuffer;
        CHECK(AllocateDispatch(dispatchCommandBuffer));
        const Kernel& affectMeshKernel = ParticleAffectProgram::GetAffectMeshKernel();
        // Made current before the scans, which hand back the state they found.
        RenderInterface::s_computePipelineState = affectMeshKernel.getComputePipelineState();

        // With no instance left the scan still clears the triangle count, so that the kernel
        // finds nothing to pull towards.
        Internal::MeshInstanceDraws draws;
        // Fills the draw commands and mesh data that both the scans and the affect kernel read, so
        // everything below refers to the same set of instances.
        CHECK_STEP(Internal::GatherMeshInstances(m_instances, draws),
                   "Particles::Internal::GatherMeshInstances(m_instances, draws)");
        // The member is a float while the kernel takes an integer, so values such as 1.2 and 0.9
        // give the same seed, 1.
        const int seed = RoundSeed(m_seed);
        // The flag selects the scan here and the shader variant at the end. The two must agree, as
        // the kernel reads the buffers that the chosen scan has filled.
        if (m_normalizeByArea)
            CHECK_STEP(m_particleMesh.scanTriangles(draws.m_instances, draws.m_drawCommandBuffer, draws.m_meshDataBuffer),
                       "m_particleMesh.scanTriangles(instanceBuffer, drawCommandBuffer, meshDataBuffer)");
        else
            CHECK_STEP(m_particleMesh.scanInstances(draws.m_drawCommandBuffer),
                       "m_particleMesh.scanInstances(drawCommandBuffer)");

        // The scans put the render state back, so "ParticleAffect" and its kernel are current again.
        ParticleAffectProgram& program = g_particleAffectProgram;
        Rendering::Internal::BindRange(program, program.m_meshDataBuffer, draws.m_meshDataBuffer);
        Rendering::Internal::BindRange(program, program.m_drawCommandBuffer, draws.m_drawCommandBuffer);
        // Bound after the scans, which produce the contents of these three buffers.
        Bind::SetBuffer(program.m_instanceIndexBuffer, m_particleMesh.m_instanceIndexBuffer);
        Bind::SetBuffer(program.m_triangleCountBuffer, m_particleMesh.m_triangleCountBuffer);
        Bind::SetBuffer(program.m_triangleIndexBuffer, m_particleMesh.m_triangleIndexBuffer);
        // The geometry store and each of its buffers may be missing, and whatever is missing stays
        // unbound.
        if (VertexDataStore* store = VertexDataStore::GetInstance())
        {
            if (store->m_indexBuffer)
                Bind::SetBuffer(program.m_indexBuffer, *store->m_indexBuffer);
            if (store->m_vertexBuffer)
                Bind::SetBuffer(program.m_vertexBuffer, *store->m_vertexBuffer);
        }
        // The draw count travels with the seed, so the kernel knows how many draw commands are
        // valid; it is 0 when no instance was gathered.
        Bind::SetValue(program.m_params, MeshParams{seed, draws.m_count});

        // Sized by alive particles and not by triangles: each thread handles one particle. It also
        // makes the affect program and kernel current for the dispatch.
        CHECK(WriteAffectArgs(*particleBuffers, dispatchCommandBuffer, affectMeshKernel,
                              particleAffectState.m_emitterMask,
                              "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                              "affectMeshKernel.getLocalWorkSize().x, particleAffectState.m_emitterMask)"));
        // Covers only the dispatch. The scope ends after the return value is computed, so the
        // variant holds for this pass and is undone for the next.
        const Rendering::Internal::SwitchScope normalizeByArea(g_useNormalizeByAreaSwitch, m_normalizeByArea);
        return DispatchAffect(dispatchCommandBuffer);
    }

    SPHParticleAffector::SPHParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleAffectorBase(&TypeRecordOf<SPHParticleAffector>(), emitterRef, system)
    {
    }

    SPHParticleAffector::~SPHParticleAffector() = default;

    // Solves the fluid first, which changes no velocity, and then applies the resulting forces in
    // a pass of its own.
    ErrorCode SPHParticleAffector::affect(Scene& scene, float elapsedTime)
    {
        using namespace Rendering;
        // Copied on every call, so a changed setting takes effect with the next step. The solver
        // limits the values in its own step parameters, and the members on both sides keep what
        // the user set.
        m_sphSolver.m_smoothingRadius = m_smoothingRadius;
        m_sphSolver.m_pressureScale = m_pressureScale;
        m_sphSolver.m_restDensity = m_restDensity;
        m_sphSolver.m_viscosity = m_viscosity;
        m_sphSolver.m_gravity = m_gravity;
        m_sphSolver.m_minBounds = m_minBounds;
        m_sphSolver.m_maxBounds = m_maxBounds;
        ParticleBuffers* particleBuffers = nullptr;
        if (const ErrorCode code = getCreatedParticleBuffers(particleBuffers); code != ERROR_CODE_NONE)
            return code;
        // Constructed before the solve because it supplies the emitter mask. The solver brackets
        // its work in scopes of its own, so the bindings made here are still there for the affect
        // pass.
        const ParticleAffectState particleAffectState(*this, elapsedTime);
        CHECK_STEP(m_sphSolver.solveForFluid(scene, *particleBuffers, elapsedTime, particleAffectState.m_emitterMask),
                   "m_sphSolver.solveForFluid(scene, particleBuffers, elapsedTime, particleAffectState.m_emitterMask)");

        const ::Internal::DebugGroupScope group("AffectSPH");
        ParticleAffectProgram& program = g_particleAffectProgram;
        // Only bound now, because the solve creates the buffer on the first step and again
        // whenever the group's particle count changes.
        Bind::SetBuffer(program.m_forceBuffer, m_sphSolver.m_forceBuffer);
        // The same slot the solver read its velocities from. The forces were computed for those
        // velocities, so they have to be added to them and not to what earlier affectors wrote
        // this frame.
        Bind::SetBuffer(program.m_previousVelocityBuffer,
                        particleBuffers->m_velocityBuffers[1 - particleBuffers->m_currentBufferIndex]);
        return RunAffectKernel(*particleBuffers, particleAffectState, ParticleAffectProgram::GetAffectSPHKernel(),
                               "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                               "affectSPHKernel.getLocalWorkSize().x, particleAffectState.m_emitterMask)");
    }

    ErrorCode SPHParticleAffector::postProcess(Scene& scene)
    {
        // The grid exists only after a usable step, so switching the debug view on before then
        // draws nothing and is no error.
        if (!m_debugParticleGrid || m_sphSolver.m_particleGrid.getMaxTileCount() == 0)
            return ERROR_CODE_NONE;
        CHECK_STEP(m_sphSolver.debugGrid(scene), "m_sphSolver.debugGrid(scene)");
        return ERROR_CODE_NONE;
    }

    VelocityParticleAffector::VelocityParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleAffectorBase(&TypeRecordOf<VelocityParticleAffector>(), emitterRef, system)
    {
    }

    ErrorCode VelocityParticleAffector::affect(Scene&, float elapsedTime)
    {
        // The empty callback is deliberate: radius, spread, transform and velocity scale are
        // already bound by the state, and this kernel takes nothing more.
        return AffectWith(*this, elapsedTime, "AffectVelocity", ParticleAffectProgram::GetAffectVelocityKernel(),
                          "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                          "affectVelocityKernel.getLocalWorkSize().x, particleAffectState.m_emitterMask)",
                          []() {});
    }

    VortexParticleAffector::VortexParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleAffectorBase(&TypeRecordOf<VortexParticleAffector>(), emitterRef, system)
    {
    }

    ErrorCode VortexParticleAffector::affect(Scene&, float elapsedTime)
    {
        // Like the velocity affector, it needs only the shared parameters.
        return AffectWith(*this, elapsedTime, "AffectVortex", ParticleAffectProgram::GetAffectVortexKernel(),
                          "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                          "affectVortexKernel.getLocalWorkSize().x, particleAffectState.m_emitterMask)",
                          []() {});
    }

    // ---- Program ----

    void ParticleAffectProgram::declareParameters()
    {
        using namespace Rendering;
        // One program declares the parameters of all seven kernels. Each affector binds just those
        // its kernel uses, beyond the shared ones set by ParticleAffectState.
        DeclareParameter(m_constantBuffer, "ConstantBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_meshDataBuffer, "MeshDataBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_drawCommandBuffer, "DrawCommandBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_ageBuffer, "AgeBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lifeBuffer, "LifeBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_positionBuffer, "PositionBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_initialPositionBuffer, "InitialPositionBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_velocityAgeCoefficientsBuffer, "VelocityAgeCoefficientsBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Read and written, as affectors run one after another on the same buffer and each builds
        // on the velocities the one before left.
        DeclareParameter(m_velocityBuffer, "VelocityBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_initialVelocityBuffer, "InitialVelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterBuffer, "EmitterBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterCountBuffer, "PerEmitterCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterIndexBuffer, "PerEmitterIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        // The only other particle buffer declared for writing; all the rest are inputs to the
        // kernels.
        DeclareParameter(m_perEmitterFlagsBuffer, "PerEmitterFlagsBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_aliveListBuffer, "AliveListBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListCountBuffer, "AliveListCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_instanceIndexBuffer, "InstanceIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_triangleCountBuffer, "TriangleCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_triangleIndexBuffer, "TriangleIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Written by the SPH solver through its own program and only read here. It is bound for
        // the SPH pass alone.
        DeclareParameter(m_forceBuffer, "ForceBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_indexBuffer, "IndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_vertexBuffer, "VertexBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Holds a shader instead of data: the default function that returns zero, or the merged
        // text of the code affector.
        DeclareParameter(m_particleShader, "ParticleShader", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_transformInverse, "TransformInverse", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_ageCoefficients, "AgeCoefficients", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_affectorRadius, "AffectorRadius", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_affectorSpread, "AffectorSpread", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_velocityScale, "VelocityScale", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterMask, "EmitterMask", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_elapsedTime, "ElapsedTime", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_transform, "Transform", SHADER_PARAMETER_ACCESS_READ);
        // Its meaning depends on the kernel: NoiseParams for curl and turbulence, MeshParams for
        // the mesh pass.
        DeclareParameter(m_params, "Params", SHADER_PARAMETER_ACCESS_READ);
        // Kept apart from VelocityBuffer because the SPH kernel needs both, the previous step's
        // velocity to start from and the current one to write.
        DeclareParameter(m_previousVelocityBuffer, "PreviousVelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
    }

    // Every kernel runs 64 threads per group along x. The sizing code reads only that first
    // dimension, so a kernel with a y or z size above 1 would be given too many groups.
    DEFINE_PROGRAM_KERNEL(ParticleAffectProgram, AffectCode, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(ParticleAffectProgram, AffectCurl, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(ParticleAffectProgram, AffectMesh, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(ParticleAffectProgram, AffectSPH, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(ParticleAffectProgram, AffectTurbulence, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(ParticleAffectProgram, AffectVelocity, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(ParticleAffectProgram, AffectVortex, 64, 1, 1)
}
