#pragma once

#include "Rendering/Buffer.h"

#include <GL/glew.h>

#include <vector>

namespace TestSupport
{
    // Writes the values at the start of the buffer, ordered after the GPU's earlier writes to it.
    template <typename T>
    void WriteBuffer(Rendering::BufferBase& buffer, const std::vector<T>& values)
    {
        glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
        glNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(values.size() * sizeof(T)), values.data());
    }
}
