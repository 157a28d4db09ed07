/*
 * Issues GPU buffer copies and compute dispatches straight to OpenGL, checking the request first
 * and reporting a refusal as an error code. Copy works only from its arguments, while Dispatch
 * takes the program and kernel from the state current in RenderInterface, so both must be set
 * before it is called.
 */
#include "Internal/PendingRenderInterface.h"

#include "Rendering/Buffer.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"

#include <GL/glew.h>

namespace PendingRenderInterface
{
    ErrorCode Copy(Rendering::BufferBase& destination, uint destinationFirst, const Rendering::BufferBase& source,
                   uint sourceFirst, uint count)
    {
        if (!destination.getBuffer())
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The copy destination buffer was not created properly");
        if (!source.getBuffer())
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The copy source buffer was not created properly");
        // The length is in source elements, but each offset uses its own buffer's element size.
        // With sizes 16 (source) and 4, count 3 and destinationFirst 8 give 48 bytes at offset 32,
        // so the destination needs 80. Widening before multiplying keeps large products from
        // wrapping at 32 bits.
        const uint64 bytes = uint64(count) * source.getElementSize();
        const uint64 destinationOffset = uint64(destinationFirst) * destination.getElementSize();
        const uint64 sourceOffset = uint64(sourceFirst) * source.getElementSize();
        if (destinationOffset + bytes > destination.getByteSize())
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "The copy destination segment is out of range");
        if (sourceOffset + bytes > source.getByteSize())
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "The copy source segment is out of range");
        // An empty copy still has its offsets checked above, then succeeds without a GL call.
        if (bytes != 0)
            glCopyNamedBufferSubData(source.getBuffer(), destination.getBuffer(), GLintptr(sourceOffset),
                                     GLintptr(destinationOffset), GLsizeiptr(bytes));
        return ERROR_CODE_NONE;
    }

    ErrorCode Dispatch(uint groupsX, uint groupsY, uint groupsZ)
    {
        using namespace Rendering;
        Program* program = RenderInterface::s_program;
        const ComputePipelineState* state = RenderInterface::s_computePipelineState;
        if (!program || !state || !state->getKernel())
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "No compute program or kernel is current");
        CHECK(program->installComputeShaderState(*state->getKernel()));
        glDispatchCompute(groupsX, groupsY, groupsZ);
        // Shader writes are otherwise unordered with later commands that read them.
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
        return ERROR_CODE_NONE;
    }
}
