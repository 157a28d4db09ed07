#pragma once

#include "Particles/ParticleBuffers.h"

#include <GL/glew.h>
#include <glm/vec4.hpp>

#include <numeric>
#include <vector>

// Makes a created group of exactly positions.size() slots hold every slot alive for its one
// emitter, with ages far from their lives, and sorts its alive list into the emitter's segment.
// False when the group cannot be made so.
inline bool FillAliveGroup(Particles::ParticleBuffers& buffers, const std::vector<glm::vec4>& positions)
{
    const uint count = uint(positions.size());
    if (buffers.getMaxParticleCount() != count || buffers.acquireEmitterIndex() != 0)
        return false;
    buffers.m_emitterResetFlags = 0;
    const auto write = [](Rendering::BufferBase& buffer, const auto& values) {
        glNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(values.size() * sizeof(values[0])), values.data());
    };
    std::vector<uint> alive(count);
    std::iota(alive.begin(), alive.end(), 0u);
    write(buffers.m_positionBuffer, positions);
    write(buffers.m_emitterBuffer, std::vector<uint>(count, 0u));
    write(buffers.m_ageBuffer, std::vector<float>(count, 0.0f));
    write(buffers.m_lifeBuffer, std::vector<float>(count, 1e9f));
    write(buffers.m_aliveListBuffer, alive);
    write(buffers.m_aliveListCountBuffer, std::vector<uint>{count});
    write(buffers.m_deadListCountBuffer, std::vector<uint>{0u});
    return buffers.compactBuffers(0.0f) == ERROR_CODE_NONE;
}
