/*
 * Computes the bounding box of a group's particles for an emitter mask on the GPU, and keeps the
 * result for repeated requests. A request goes through getAABB, which runs computeAABB only when
 * the stored box doesn't fit the mask. There a count pass sizes the work, an indirect pass writes
 * partial bounds into scratch buffers, reductions fold each axis to a minimum and a maximum, and a
 * last pass writes the group's box buffer. Every stage reads what the one before wrote, so their
 * order is fixed. The scratch buffers are static and shared by the groups, while the box and its
 * cache state belong to each ParticleBuffers.
 */
#include "Particles/ParticleBounds.h"

#include "Internal/DebugGroup.h"
#include "Particles/ParticleBuffers.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/GpuAlgorithms.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/RenderInterface.h"

#include <atomic>

namespace Particles
{
    // Needs static storage: the Bind alias below takes this very object as a template argument,
    // not just its type.
    ParticleAABBProgram g_particleAABBProgram;

    // Scratch for one computeAABB call at a time: the next call, for whichever group, overwrites
    // it, so nothing may rely on its contents afterwards. The count has one element; the six float
    // buffers have the same length, with one partial result per work group of the reduce kernel.
    Rendering::StorageBuffer<uint> ParticleBounds::s_boundsCountBuffer;
    Rendering::StorageBuffer<float> ParticleBounds::s_minBoundsXBuffer;
    Rendering::StorageBuffer<float> ParticleBounds::s_minBoundsYBuffer;
    Rendering::StorageBuffer<float> ParticleBounds::s_minBoundsZBuffer;
    Rendering::StorageBuffer<float> ParticleBounds::s_maxBoundsXBuffer;
    Rendering::StorageBuffer<float> ParticleBounds::s_maxBoundsYBuffer;
    Rendering::StorageBuffer<float> ParticleBounds::s_maxBoundsZBuffer;

    namespace
    {
        using Bind = Rendering::ProgramBinder<g_particleAABBProgram>;
    } // namespace

    // ---- Program ----

    void ParticleAABBProgram::declareParameters()
    {
        using namespace Rendering;
        // The access modes describe this program's use alone. The count and the dispatch command
        // are written here, but read later by the reductions and by the indirect dispatch.
        DeclareParameter(m_positionBuffer, "PositionBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterBuffer, "EmitterBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterCountBuffer, "PerEmitterCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterIndexBuffer, "PerEmitterIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListBuffer, "AliveListBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListCountBuffer, "AliveListCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aabbBuffer, "AABBBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_minBoundsXBuffer, "MinBoundsXBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_minBoundsYBuffer, "MinBoundsYBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_minBoundsZBuffer, "MinBoundsZBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_maxBoundsXBuffer, "MaxBoundsXBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_maxBoundsYBuffer, "MaxBoundsYBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_maxBoundsZBuffer, "MaxBoundsZBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_boundsCountBuffer, "BoundsCountBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_emitterMask, "EmitterMask", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_groupSize, "GroupSize", SHADER_PARAMETER_ACCESS_READ);
    }

    // computeAABB runs the kernels in this order: the first and last as a single work group, the
    // middle one with a group count taken from the command buffer.
    DEFINE_PROGRAM_KERNEL(ParticleAABBProgram, CountParticleBounds, 1)
    DEFINE_PROGRAM_KERNEL(ParticleAABBProgram, ReduceParticleBounds, 128)
    DEFINE_PROGRAM_KERNEL(ParticleAABBProgram, ResolveParticleBounds, 1)

    // ---- Scratch ----

    ErrorCode ParticleBounds::DestroyBuffers()
    {
        // A failure doesn't stop the loop, so the remaining buffers are still destroyed; if
        // several fail, the code of the last one is returned. The casts give the braced list one
        // element type, since the count and the bounds are different buffer types.
        ErrorCode result = ERROR_CODE_NONE;
        for (Rendering::BufferBase* buffer :
             {static_cast<Rendering::BufferBase*>(&s_boundsCountBuffer), static_cast<Rendering::BufferBase*>(&s_minBoundsXBuffer),
              static_cast<Rendering::BufferBase*>(&s_minBoundsYBuffer), static_cast<Rendering::BufferBase*>(&s_minBoundsZBuffer),
              static_cast<Rendering::BufferBase*>(&s_maxBoundsXBuffer), static_cast<Rendering::BufferBase*>(&s_maxBoundsYBuffer),
              static_cast<Rendering::BufferBase*>(&s_maxBoundsZBuffer)})
            if (const ErrorCode code = buffer->destroy(); code != ERROR_CODE_NONE)
                result = code;
        return result;
    }

    // ---- Bounds of a group ----

    Rendering::StorageBuffer<glm::vec4>& ParticleBuffers::getAABB(uint emitterMask)
    {
        // Only one box is kept. Asking for masks 1, 2 and 1 in turn computes three times, because
        // each result replaces the one before.
        if (m_aabbValid && emitterMask == m_aabbEmitterMask)
            return m_aabbBuffer;
        if (const ErrorCode code = computeAABB(emitterMask); code != ERROR_CODE_NONE)
        {
            // The cache state is left untouched, so the next request with this mask tries again.
            // The caller gets a buffer either way and can't tell from it that the computation
            // failed.
            LOG_ONCE("Failed to compute particles AABB (0x%x: %s)", code, GetErrorString(code));
            return m_aabbBuffer;
        }
        // Set only after success, together with the mask the box was made for.
        m_aabbValid = 1;
        m_aabbEmitterMask = emitterMask;
        return m_aabbBuffer;
    }

    ErrorCode ParticleBuffers::computeAABB(uint emitterMask)
    {
        using namespace Rendering;
        using Bounds = ParticleBounds;
        const ::Internal::DebugGroupScope group("ComputeParticleAABB");
        if (const ErrorCode code = checkCreated(); code != ERROR_CODE_NONE)
            return code;
        ParticleAABBProgram& program = g_particleAABBProgram;
        const Rendering::Internal::RenderStateScope renderState;
        const Rendering::Internal::BindingsScope bindings(program);
        RenderInterface::s_program = &program;
        // The group count is decided on the GPU, so the command's place must exist before the
        // count kernel can fill it.
        const BufferRange dispatchCommandBuffer = RenderInterface::AllocateDispatchCommands(1);
        if (const ErrorCode code = Rendering::Internal::CheckRange(dispatchCommandBuffer); code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::AllocateDispatchCommands(1)");

        const Kernel& reduceKernel = ParticleAABBProgram::GetReduceParticleBoundsKernel();
        // Taken from the kernel itself, so that the scratch size and the value given to the shader
        // follow a change of its local size.
        const uint groupSize = reduceKernel.getLocalWorkSize()[0];
        const uint particlesPerGroup = groupSize * ParticleAABBProgram::PARTICLES_PER_INVOCATION;
        // Sized by capacity, since the alive count is in a GPU buffer and isn't read back here.
        const uint maxParticleCount = getMaxParticleCount();
        // Rounds up, so a last, partly filled group has its own slot: if a group covered 512
        // particles, 1000 particles would need (1000 + 511) / 512 = 2 slots. The 64-bit sum can't
        // wrap for counts near the uint limit.
        const uint maxBoundsCount = uint((uint64(maxParticleCount) + particlesPerGroup - 1) / particlesPerGroup);

        // The z maximum is made last: while it is short, an earlier failure is retried.
        if (Bounds::s_maxBoundsZBuffer.getElementCount() < maxBoundsCount)
        {
            // Its size doesn't depend on the particle count, so it is made once and kept when the
            // bounds grow.
            if (!Bounds::s_boundsCountBuffer.getBuffer())
                CHECK_STEP(Bounds::s_boundsCountBuffer.create(1), "s_boundsCountBuffer.create(1)");
            CHECK_STEP(Bounds::s_minBoundsXBuffer.create(maxBoundsCount), "s_minBoundsXBuffer.create(maxBoundsCount)");
            CHECK_STEP(Bounds::s_minBoundsYBuffer.create(maxBoundsCount), "s_minBoundsYBuffer.create(maxBoundsCount)");
            CHECK_STEP(Bounds::s_minBoundsZBuffer.create(maxBoundsCount), "s_minBoundsZBuffer.create(maxBoundsCount)");
            CHECK_STEP(Bounds::s_maxBoundsXBuffer.create(maxBoundsCount), "s_maxBoundsXBuffer.create(maxBoundsCount)");
            CHECK_STEP(Bounds::s_maxBoundsYBuffer.create(maxBoundsCount), "s_maxBoundsYBuffer.create(maxBoundsCount)");
            CHECK_STEP(Bounds::s_maxBoundsZBuffer.create(maxBoundsCount), "s_maxBoundsZBuffer.create(maxBoundsCount)");
        }

        Bind::SetBuffer(program.m_positionBuffer, m_positionBuffer);
        Bind::SetBuffer(program.m_emitterBuffer, m_emitterBuffer);
        Bind::SetBuffer(program.m_perEmitterCountBuffer, m_perEmitterCountBuffer);
        Bind::SetBuffer(program.m_perEmitterIndexBuffer, m_perEmitterIndexBuffer);
        Bind::SetBuffer(program.m_aliveListBuffer, m_aliveListBuffer);
        Bind::SetBuffer(program.m_aliveListCountBuffer, m_aliveListCountBuffer);
        Bind::SetBuffer(program.m_boundsCountBuffer, Bounds::s_boundsCountBuffer);
        Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommandBuffer);
        program.getParameter(program.m_emitterMask).setValue(emitterMask);
        program.getParameter(program.m_groupSize).setValue(groupSize);

        // Must run before the indirect dispatch and the reductions, which take their sizes from
        // what it writes.
        Bind::Use(ParticleAABBProgram::GetCountParticleBoundsKernel());
        if (const ErrorCode code = RenderInterface::Dispatch(1, 1, 1); code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(1, 1, 1)");
        // The command is read as indirect arguments next: it must not stay bound for writing.
        Rendering::Internal::RedeclareParameter(program.getParameter(program.m_dispatchCommandBuffer));

        Bind::SetBuffer(program.m_minBoundsXBuffer, Bounds::s_minBoundsXBuffer);
        Bind::SetBuffer(program.m_minBoundsYBuffer, Bounds::s_minBoundsYBuffer);
        Bind::SetBuffer(program.m_minBoundsZBuffer, Bounds::s_minBoundsZBuffer);
        Bind::SetBuffer(program.m_maxBoundsXBuffer, Bounds::s_maxBoundsXBuffer);
        Bind::SetBuffer(program.m_maxBoundsYBuffer, Bounds::s_maxBoundsYBuffer);
        Bind::SetBuffer(program.m_maxBoundsZBuffer, Bounds::s_maxBoundsZBuffer);
        Bind::Use(reduceKernel);
        if (const ErrorCode code = RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start);
            code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::DispatchIndirect(dispatchIndex)");

        using Reduction = ErrorCode (*)(DataType, BufferBase&, BufferBase&, BufferBase*);
        // Minima and maxima are folded one axis at a time as plain floats: partials 3, -1 and 5
        // give -1 with ReduceMin and 5 with ReduceMax. Each text names its own call, so a failure
        // report from the shared loop still shows which reduction failed.
        const struct
        {
            Reduction reduce;
            StorageBuffer<float>& buffer;
            const char* text;
        } reductions[] = {
            {RenderInterface::ReduceMin, Bounds::s_minBoundsXBuffer,
             "Rendering::RenderInterface::ReduceMin(s_minBoundsXBuffer, s_minBoundsXBuffer, &s_boundsCountBuffer)"},
            {RenderInterface::ReduceMin, Bounds::s_minBoundsYBuffer,
             "Rendering::RenderInterface::ReduceMin(s_minBoundsYBuffer, s_minBoundsYBuffer, &s_boundsCountBuffer)"},
            {RenderInterface::ReduceMin, Bounds::s_minBoundsZBuffer,
             "Rendering::RenderInterface::ReduceMin(s_minBoundsZBuffer, s_minBoundsZBuffer, &s_boundsCountBuffer)"},
            {RenderInterface::ReduceMax, Bounds::s_maxBoundsXBuffer,
             "Rendering::RenderInterface::ReduceMax(s_maxBoundsXBuffer, s_maxBoundsXBuffer, &s_boundsCountBuffer)"},
            {RenderInterface::ReduceMax, Bounds::s_maxBoundsYBuffer,
             "Rendering::RenderInterface::ReduceMax(s_maxBoundsYBuffer, s_maxBoundsYBuffer, &s_boundsCountBuffer)"},
            {RenderInterface::ReduceMax, Bounds::s_maxBoundsZBuffer,
             "Rendering::RenderInterface::ReduceMax(s_maxBoundsZBuffer, s_maxBoundsZBuffer, &s_boundsCountBuffer)"},
        };
        // In place, over as many partials as the count pass wrote.
        for (const auto& reduction : reductions)
            if (const ErrorCode code = reduction.reduce(DATA_TYPE_FLOAT, reduction.buffer, reduction.buffer,
                                                        &Bounds::s_boundsCountBuffer);
                code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, reduction.text);

        // Bound only for this last step, so a failure in an earlier one leaves the previous box as
        // it was.
        Bind::SetBuffer(program.m_aabbBuffer, m_aabbBuffer);
        Bind::Use(ParticleAABBProgram::GetResolveParticleBoundsKernel());
        if (const ErrorCode code = RenderInterface::Dispatch(1, 1, 1); code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(1, 1, 1)");
        return ERROR_CODE_NONE;
    }
}
