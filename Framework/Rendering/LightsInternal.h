#pragma once

#include "Error.h"
#include "Rendering/Buffer.h"
#include "Rendering/Draw.h"
#include "Rendering/Program.h"
#include "Rendering/Rendering.h"

namespace Rendering::Internal
{
    inline void BindRange(Program& program, uint index, const BufferRange& range)
    {
        program.getParameter(index).setBuffer(range.m_texture, range.m_start, range.m_count);
    }

    // A pool or scratch range that could not be had is the empty range; GPU work on it must not run.
    inline ErrorCode CheckRange(const BufferRange& range)
    {
        if (!range.m_texture || !range.m_texture->getBuffer())
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "The supplied range is not a buffer object");
        return ERROR_CODE_NONE;
    }

    // The range's elements into the destination from element 0.
    inline ErrorCode CopyRange(BufferBase& destination, const BufferRange& source)
    {
        CHECK(CheckRange(source));
        CHECK(RenderInterface::Copy(destination, 0, *source.m_texture, source.m_start, source.m_count));
        return ERROR_CODE_NONE;
    }

    // A range of the constant pool that the CPU can write, or null.
    template <typename T> T* MappedRange(const BufferRange& range)
    {
        if (!range.m_texture || !range.m_texture->getMappedData())
            return nullptr;
        return reinterpret_cast<T*>(static_cast<uint*>(range.m_texture->getMappedData()) + range.m_start);
    }
} // namespace Rendering::Internal
