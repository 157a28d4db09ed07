/*
 * Gives a tiled build its repeated GPU steps: sizing an indirect pass over particles, running it
 * with the arguments just written, and binding the buffer that receives its counters.
 */
#include "Particles/Internal/SparseTiles.h"

#include "Particles/ParticleBuffers.h"
#include "Rendering/Draw.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/RenderInterface.h"

namespace Particles::Internal
{
    ErrorCode ParticlePassDispatcher::writeParticleArgs(const Rendering::Kernel& kernel, const char* text)
    {
        const ErrorCode code =
            m_particleBuffers.writeDispatchArgs(m_dispatchCommandBuffer, kernel.getLocalWorkSize()[0], m_emitterMask);
        // The arguments are written by a program of the particle buffers.
        Rendering::RenderInterface::s_program = &m_program;
        // The program is current again before this test, so a failure leaves it so; the kernel
        // changes only on success.
        if (code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, text);
        Rendering::RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
        return ERROR_CODE_NONE;
    }

    ErrorCode ParticlePassDispatcher::dispatchIndirect()
    {
        // Needs a preceding writeParticleArgs, or another kernel's arguments in the command.
        if (const ErrorCode code = Rendering::RenderInterface::DispatchIndirect(m_dispatchCommandBuffer.m_start);
            code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::DispatchIndirect(dispatchIndex)");
        return ERROR_CODE_NONE;
    }

    void BindReadbackSlot(Rendering::Program& program, uint parameter,
                          Rendering::StorageBuffer<glm::uvec2> (&buffers)[Rendering::FRAME_POOL_COUNT],
                          const Rendering::AsyncReadback<glm::uvec2>& readback)
    {
        using namespace Rendering;
        // The modulo wraps the ring index onto the array: with three slots, index 4 means slot 1.
        StorageBuffer<glm::uvec2>& slot = buffers[readback.m_ringIndex % FRAME_POOL_COUNT];
        if (slot.getBuffer())
            program.getParameter(parameter).setBuffer(&slot);
        else
            Rendering::Internal::BindRange(program, parameter, GpuScratch::Allocate<Size4>(2));
    }
}
