/*
 * Turns an emission rate and a frame time into GPU dispatches that create particles in a group,
 * for shape, trail and mesh emitters. Each emitter holds one of its group's emitter indices from
 * construction to destruction. An emit call builds a ParticleEmitState, which saves the render
 * state, works out the particle count and binds the group's buffers and the emitter's values to
 * the one shared program. It then selects a kernel, fills "Params" and dispatches that count.
 * Shape and trail share EmitWith for this, while the mesh path first gathers its draws and scans
 * them. The state object must outlive the dispatch, because its destructor puts the previous
 * render state back.
 */
#include "Particles/ParticleEmitters.h"

#include "Internal/DebugGroup.h"
#include "Particles/ParticleBuffers.h"
#include "Particles/Particles.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/VertexDataStore.h"
#include "System/GatherClones.h"

#include <cmath>
#include <cstring>

namespace Particles
{
    // The single instance behind all three emit passes. The binder alias below takes it as a
    // template argument, so it must remain an object with static storage duration.
    ParticleEmitProgram g_particleEmitProgram;

    // Indexed by Shape, so the order must follow the enum values: SHAPE_DISK is 7 and finds
    // "Disk". An enum value added without a name here would leave a null pointer in the last
    // entry.
    const char* const ShapeParticleEmitter::s_shapeNames[SHAPE_COUNT] = {
        "Box", "Cone", "Sphere", "Cylinder", "Hemisphere", "Triangle", "Plane", "Disk", "Line",
    };

    namespace
    {
        using Bind = Rendering::ProgramBinder<g_particleEmitProgram>;
        // The eight bytes of "Params": two words whose meaning each emitter gives.
        struct EmitParams
        {
            // The shape, the mesh emit mode, or the trail's inherit flag as the bits of a float.
            uint m_first;
            // The on-surface flag as the bits of a float for shapes, the number of draws for
            // meshes, zero for trails.
            uint m_second;
        };

        // Gives the bit pattern of a float, not its converted value: 1.0f becomes 0x3f800000,
        // where uint(1.0f) would be 1. Copying the bytes avoids reading a float through a uint
        // pointer, which the language leaves undefined.
        uint AsWord(float value)
        {
            uint word;
            std::memcpy(&word, &value, sizeof(word));
            return word;
        }

        // One emit pass with its kernel: the debug group, the emit state and the bindings, each
        // undone on the way out in reverse order (bindings, render state, debug group).
        ErrorCode EmitWith(ParticleEmitterBase& emitter, float elapsedTime, const char* kernelName,
                           const Rendering::Kernel& kernel, const EmitParams& params, const char* dispatchText)
        {
            const ::Internal::DebugGroupScope group(kernelName);
            // Its constructor makes the program current and binds everything except "Params" and
            // "DispatchIndex", so it has to come before the lines that set those.
            const ParticleEmitState particleEmitState(emitter, elapsedTime);
            const Rendering::Internal::BindingsScope bindings(g_particleEmitProgram);
            // The dispatcher expects a bound kernel, so this precedes the dispatch. It also
            // follows the saving of the render state above, so the change stays inside the saved
            // scope.
            Rendering::RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
            Bind::SetValue(g_particleEmitProgram.m_params, params);
            ParticleDispatcher particleDispatcher(g_particleEmitProgram, g_particleEmitProgram.m_dispatchIndex);
            // The count passed here is the one the state wrote to "EmittedParticleCount", and the
            // two must agree. Groups are whole: with a local size of 64, 100 particles take 2
            // groups or 128 invocations, and the kernel's own test against the count drops the
            // last 28.
            if (const ErrorCode code =
                    particleDispatcher.dispatch(particleEmitState.m_emittedParticleCount, kernel.getLocalWorkSize()[0]);
                code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, dispatchText);
            return ERROR_CODE_NONE;
        }
    } // namespace

    // ---- Emitters ----

    ParticleEmitterBase::ParticleEmitterBase(const TypeRecord* typeRecord, const ObjectRef<Emitter>& emitterRef,
                                             ParticleSystem* system)
        : ParticleComponentBase(typeRecord, COMPONENT_KIND_EMITTER, emitterRef, system)
    {
        // The dispenser logs an exhausted group itself; the emitter then keeps -1 for good.
        if (ParticleBuffers* buffers = getParticleBuffers())
            m_emitterIndex = buffers->acquireEmitterIndex();
    }

    // Without the release, emitters created and destroyed in turn would use up the group's 32
    // indices. An emitter that never got an index has nothing to return. Particles still carrying
    // the index are left alone here; acquireEmitterIndex deals with them when the index is handed
    // out again.
    ParticleEmitterBase::~ParticleEmitterBase()
    {
        if (ParticleBuffers* buffers = getParticleBuffers(); buffers && m_emitterIndex >= 0)
            buffers->releaseEmitterIndex(uint(m_emitterIndex));
    }

    ShapeParticleEmitter::ShapeParticleEmitter(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleEmitterBase(&TypeRecordOf<ShapeParticleEmitter>(), emitterRef, system)
    {
    }

    // Indexed by EmitMode, so the order must follow the enum values.
    const char* const MeshParticleEmitter::s_emitModeNames[EMIT_MODE_COUNT] = {"Triangles", "Vertices", "Edges"};

    MeshParticleEmitter::MeshParticleEmitter(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleEmitterBase(&TypeRecordOf<MeshParticleEmitter>(), emitterRef, system)
    {
    }

    MeshParticleEmitter::~MeshParticleEmitter() = default;

    // Emits in three stages: the instances are gathered into draw commands, a scan prepares the
    // buffers from which the kernel picks its place on the meshes, and the emit kernel is
    // dispatched over the particle count. Having nothing to emit or nothing to emit from is a
    // success, not an error.
    ErrorCode MeshParticleEmitter::emit(Scene&, float elapsedTime)
    {
        using namespace Rendering;
        const ::Internal::DebugGroupScope group("EmitMesh");
        System::GatherClones<Instance>(*m_system, m_instances);
        // Built before the early returns below; each of them restores the render state through its
        // destructor.
        const ParticleEmitState particleEmitState(*this, elapsedTime);
        ParticleEmitProgram& program = g_particleEmitProgram;
        const Rendering::Internal::BindingsScope bindings(program);
        // Tested before the gathering and the scan, so an idle emitter pays for neither.
        if (m_instances.empty() || particleEmitState.m_emittedParticleCount == 0)
            return ERROR_CODE_NONE;

        const Kernel& emitMeshKernel = ParticleEmitProgram::GetEmitMeshKernel();
        // Pipeline and program are not set again before the dispatch at the end, so the gathering
        // and the scans in between must leave both as they found them.
        RenderInterface::s_computePipelineState = emitMeshKernel.getComputePipelineState();
        Internal::MeshInstanceDraws draws;
        CHECK_STEP(Internal::GatherMeshInstances(m_instances, draws), "GatherMeshInstances(m_instances, draws)");
        // A list of instances that is not empty can still yield no draws.
        if (draws.m_count == 0)
            return ERROR_CODE_NONE;
        // At this point there are draws, so absent mesh data is reported as an error. The check
        // also guards the two buffer pointers dereferenced further down.
        const VertexDataStore* store = VertexDataStore::GetInstance();
        if (!store || !store->m_indexBuffer || !store->m_vertexBuffer)
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The vertex data store holds no meshes to emit from");

        const BufferRange& drawCommandBuffer = draws.m_drawCommandBuffer;
        const BufferRange& meshDataBuffer = draws.m_meshDataBuffer;
        // The scan must match the kernel switch set below from the same flag: per triangle for
        // picking by area, per instance otherwise. It runs before the buffers of m_particleMesh
        // are bound, so the bindings see them as the scan left them. Both branches are unbraced,
        // so CHECK_STEP has to remain a single statement.
        if (m_normalizeByArea)
            CHECK_STEP(m_particleMesh.scanTriangles(draws.m_instances, drawCommandBuffer, meshDataBuffer),
                       "m_particleMesh.scanTriangles(instanceBuffer, drawCommandBuffer, meshDataBuffer)");
        else
            CHECK_STEP(m_particleMesh.scanInstances(drawCommandBuffer), "m_particleMesh.scanInstances(drawCommandBuffer)");

        // These two are ranges within buffers, so they are bound through BindRange, while the
        // buffers after them are bound whole.
        Rendering::Internal::BindRange(program, program.m_meshDataBuffer, meshDataBuffer);
        Rendering::Internal::BindRange(program, program.m_drawCommandBuffer, drawCommandBuffer);
        Bind::SetBuffer(program.m_instanceIndexBuffer, m_particleMesh.m_instanceIndexBuffer);
        Bind::SetBuffer(program.m_triangleCountBuffer, m_particleMesh.m_triangleCountBuffer);
        Bind::SetBuffer(program.m_triangleIndexBuffer, m_particleMesh.m_triangleIndexBuffer);
        Bind::SetBuffer(program.m_indexBuffer, *store->m_indexBuffer);
        Bind::SetBuffer(program.m_vertexBuffer, *store->m_vertexBuffer);
        // The second word counts the gathered draws, which need not equal the size of m_instances.
        Bind::SetValue(program.m_params, EmitParams{uint(m_emitMode), draws.m_count});

        // Has to stay in scope until the dispatch below has been issued, since it holds the switch
        // to the mode the scan prepared for.
        const Rendering::Internal::SwitchScope normalizeByArea(g_useNormalizeByAreaSwitch, m_normalizeByArea);
        ParticleDispatcher particleDispatcher(program, program.m_dispatchIndex);
        if (const ErrorCode code =
                particleDispatcher.dispatch(particleEmitState.m_emittedParticleCount, emitMeshKernel.getLocalWorkSize()[0]);
            code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "particleDispatcher.dispatch(particleEmitState.m_emittedParticleCount, "
                                            "emitMeshKernel.getLocalWorkSize().x)");
        return ERROR_CODE_NONE;
    }

    TrailParticleEmitter::TrailParticleEmitter(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleEmitterBase(&TypeRecordOf<TrailParticleEmitter>(), emitterRef, system)
    {
    }

    ErrorCode ShapeParticleEmitter::emit(Scene&, float elapsedTime)
    {
        // The flag travels as a float, so the second word is the bits of 1.0f or 0.0f and not the
        // integer 1 or 0.
        const EmitParams params{uint(m_shape), AsWord(m_emitOnSurface ? 1.0f : 0.0f)};
        return EmitWith(*this, elapsedTime, "EmitShape", ParticleEmitProgram::GetEmitShapeKernel(), params,
                        "particleDispatcher.dispatch(particleEmitState.m_emittedParticleCount, "
                        "emitShapeKernel.getLocalWorkSize().x)");
    }

    // The source particles are not named here: they follow from the emitter mask that
    // ParticleEmitState sets.
    ErrorCode TrailParticleEmitter::emit(Scene&, float elapsedTime)
    {
        // The flag sits in the first word here, whereas the shape emitter puts its flag in the
        // second.
        const EmitParams params{AsWord(m_inheritInitialPosition ? 1.0f : 0.0f), 0};
        return EmitWith(*this, elapsedTime, "EmitTrail", ParticleEmitProgram::GetEmitTrailKernel(), params,
                        "particleDispatcher.dispatch(particleEmitState.m_emittedParticleCount, "
                        "emitTrailKernel.getLocalWorkSize().x)");
    }

    // ---- Emit state ----

    uint ParticleEmitState::CountEmittedParticles(float emissionRate, float elapsedTime, uint capacity)
    {
        // NaN fails every comparison, so it lands on 0 with the negative values.
        const double rate = emissionRate > 0.0f ? double(emissionRate) : 0.0;
        // Clamped like the rate, so a negative time cannot turn into a negative count.
        const double time = elapsedTime > 0.0f ? double(elapsedTime) : 0.0;
        // Rounding up gives at least one particle whenever rate and time are both positive. A rate
        // of 1 over 1/60 s is 166.67 and yields 167; a rate of 0.001 over the same time is 0.17
        // and yields 1.
        const double count = std::ceil(rate * (time * 10000.0));
        // Written as a negation so that NaN is caught as well: an infinite rate over a zero time
        // multiplies to NaN and ends here as 0.
        if (!(count > 0.0))
            return 0;
        // Compared as doubles before the conversion, because converting a value beyond the range
        // of uint is undefined. An infinite count therefore gives the capacity, and a capacity of
        // 0 gives 0.
        return count >= double(capacity) ? capacity : uint(count);
    }

    ParticleEmitState::ParticleEmitState(ParticleEmitterBase& emitter, float elapsedTime)
    {
        using namespace Rendering;
        // Must come before the current program is replaced below, or the destructor would restore
        // this program instead of the caller's.
        RenderInterface::SaveState(m_savedState);
        ParticleBuffers* buffers = emitter.getParticleBuffers();
        // Stays 0 when there is no group or its buffers were never created. The count is then 0
        // and the buffer bindings are skipped, though the plain values are still set.
        const uint capacity = buffers && buffers->m_positionBuffer.getBuffer() ? buffers->getMaxParticleCount() : 0;
        // An emitter left without an index exists but never emits.
        const uint emitterCapacity = emitter.m_emitterIndex >= 0 ? capacity : 0;
        // Limited by the size of the whole group, not by its free slots. How many slots are really
        // free is known on the GPU, where the kernels stop at what the dead list holds.
        m_emittedParticleCount = CountEmittedParticles(emitter.m_emissionRate, elapsedTime, emitterCapacity);
        m_emitterMask = emitter.getEmitterMask();

        ParticleEmitProgram& program = g_particleEmitProgram;
        RenderInterface::s_program = &program;
        // A non-zero capacity implies that buffers is not null, so this test also guards the
        // dereferences inside.
        if (capacity != 0)
        {
            Bind::SetBuffer(program.m_positionBuffer, buffers->m_positionBuffer);
            Bind::SetBuffer(program.m_initialPositionBuffer, buffers->m_initialPositionBuffer);
            Bind::SetBuffer(program.m_initialVelocityBuffer, buffers->m_initialVelocityBuffer);
            Bind::SetBuffer(program.m_velocityAgeCoefficientsBuffer, buffers->m_velocityAgeCoefficientsBuffer);
            Bind::SetBuffer(program.m_ageBuffer, buffers->m_ageBuffer);
            Bind::SetBuffer(program.m_lifeBuffer, buffers->m_lifeBuffer);
            Bind::SetBuffer(program.m_emitterBuffer, buffers->m_emitterBuffer);
            Bind::SetBuffer(program.m_initialColorBuffer, buffers->m_initialColorBuffer);
            Bind::SetBuffer(program.m_aliveListBuffer, buffers->m_aliveListBuffer);
            Bind::SetBuffer(program.m_aliveListCountBuffer, buffers->m_aliveListCountBuffer);
            // The alive count as it was before this frame's emission (copied by the system).
            Bind::SetBuffer(program.m_previousAliveListCountBuffer, buffers->m_nextAliveListCountBuffer);
            Bind::SetBuffer(program.m_deadListBuffer, buffers->m_deadListBuffer);
            Bind::SetBuffer(program.m_deadListCountBuffer, buffers->m_deadListCountBuffer);
            Bind::SetBuffer(program.m_perEmitterCountBuffer, buffers->m_perEmitterCountBuffer);
            Bind::SetBuffer(program.m_perEmitterIndexBuffer, buffers->m_perEmitterIndexBuffer);
        }
        Bind::SetValue(program.m_life, emitter.m_life);
        Bind::SetValue(program.m_lifeVariance, emitter.m_lifeVariance);
        Bind::SetValue(program.m_color, emitter.m_color);
        Bind::SetValue(program.m_colorVariance, emitter.m_colorVariance);
        Bind::SetValue(program.m_velocity, emitter.m_velocity);
        Bind::SetValue(program.m_velocityAgeCoefficients, emitter.m_velocityAgeCoefficients);
        Bind::SetValue(program.m_emittedParticleCount, m_emittedParticleCount);
        // The group's real capacity, even for an emitter without an index, whose own limit of 0
        // went only into the count.
        Bind::SetValue(program.m_maxParticleCount, capacity);
        // An index of -1 becomes 0xffffffff here. The emitted count is 0 in that case, so no
        // particle is made with it.
        Bind::SetValue(program.m_emitterIndex, uint(emitter.m_emitterIndex));
        Bind::SetValue(program.m_emitterMask, m_emitterMask);
        Bind::SetValue(program.m_elapsedTime, elapsedTime);
        Bind::SetValue(program.m_transform, emitter.m_transform);
    }

    // Ends the emit pass: the program and pipeline chosen since construction give way to those
    // saved from the caller.
    ParticleEmitState::~ParticleEmitState()
    {
        Rendering::RenderInterface::RestoreState(m_savedState);
    }

    // ---- Program ----

    void ParticleEmitProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_meshDataBuffer, "MeshDataBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_drawCommandBuffer, "DrawCommandBuffer", SHADER_PARAMETER_ACCESS_READ);
        // The trail kernel reads its sources' positions and the alive list: declared for reading
        // too, so that the writes of the passes before it are made visible first.
        DeclareParameter(m_positionBuffer, "PositionBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_initialPositionBuffer, "InitialPositionBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_initialVelocityBuffer, "InitialVelocityBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_velocityAgeCoefficientsBuffer, "VelocityAgeCoefficientsBuffer",
                         SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_ageBuffer, "AgeBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_lifeBuffer, "LifeBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_emitterBuffer, "EmitterBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_initialColorBuffer, "InitialColorBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_aliveListBuffer, "AliveListBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_aliveListCountBuffer, "AliveListCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        // Keeps the count from before the emission readable while "AliveListCountBuffer" grows as
        // particles are appended.
        DeclareParameter(m_previousAliveListCountBuffer, "PreviousAliveListCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Taking a free slot changes only the dead list's count, so the list itself is declared
        // for reading and the count for both.
        DeclareParameter(m_deadListBuffer, "DeadListBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_deadListCountBuffer, "DeadListCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_perEmitterCountBuffer, "PerEmitterCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterIndexBuffer, "PerEmitterIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_instanceIndexBuffer, "InstanceIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_triangleCountBuffer, "TriangleCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_triangleIndexBuffer, "TriangleIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_indexBuffer, "IndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_vertexBuffer, "VertexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_life, "Life", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lifeVariance, "LifeVariance", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_color, "Color", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_colorVariance, "ColorVariance", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_velocity, "Velocity", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_velocityAgeCoefficients, "VelocityAgeCoefficients", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emittedParticleCount, "EmittedParticleCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxParticleCount, "MaxParticleCount", SHADER_PARAMETER_ACCESS_READ);
        // Written by ParticleDispatcher for each slice, not by ParticleEmitState.
        DeclareParameter(m_dispatchIndex, "DispatchIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterIndex, "EmitterIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterMask, "EmitterMask", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_elapsedTime, "ElapsedTime", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_transform, "Transform", SHADER_PARAMETER_ACCESS_READ);
        // One parameter for three kernels, each reading the two words in its own way, so a change
        // to an emitter's EmitParams needs the same change in its kernel.
        DeclareParameter(m_params, "Params", SHADER_PARAMETER_ACCESS_READ);
    }

    // The emit passes ask the kernel for its local work size and repeat no number of their own, so
    // they follow a change made here.
    DEFINE_PROGRAM_KERNEL(ParticleEmitProgram, EmitShape, 64)
    DEFINE_PROGRAM_KERNEL(ParticleEmitProgram, EmitMesh, 64)
    DEFINE_PROGRAM_KERNEL(ParticleEmitProgram, EmitTrail, 64)
}
