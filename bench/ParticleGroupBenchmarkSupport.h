#pragma once

#include "BenchmarkGlContext.h"
#include "Particles/ParticleBounds.h"
#include "Particles/ParticleBuffers.h"
#include "Rendering/RenderInterface.h"
#include "Scene.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <glm/vec4.hpp>

#include <numeric>
#include <random>
#include <vector>

// Makes a created group of exactly positions.size() slots hold every slot alive and at rest for
// its one emitter, aged age with lives far beyond it, and sorts its alive list into the emitter's
// segment. False when the group cannot be made so.
inline bool FillAliveGroup(Particles::ParticleBuffers& buffers, const std::vector<glm::vec4>& positions,
                           float age = 0.0f)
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
    for (Rendering::StorageBuffer<glm::vec4>& velocities : buffers.m_velocityBuffers)
        write(velocities, std::vector<glm::vec4>(count, glm::vec4(0.0f)));
    write(buffers.m_initialVelocityBuffer, std::vector<glm::vec4>(count, glm::vec4(0.0f)));
    write(buffers.m_emitterBuffer, std::vector<uint>(count, 0u));
    write(buffers.m_ageBuffer, std::vector<float>(count, age));
    write(buffers.m_lifeBuffer, std::vector<float>(count, 1e9f));
    write(buffers.m_aliveListBuffer, alive);
    write(buffers.m_aliveListCountBuffer, std::vector<uint>{count});
    write(buffers.m_deadListCountBuffer, std::vector<uint>{0u});
    return buffers.compactBuffers(0.0f) == ERROR_CODE_NONE;
}

// Positions spread evenly over the cube of the given half extent about the origin.
inline std::vector<glm::vec4> UniformCloud(uint count, float halfExtent)
{
    std::mt19937 random(count);
    std::uniform_real_distribution<float> unit(-halfExtent, halfExtent);
    std::vector<glm::vec4> positions(count);
    for (glm::vec4& position : positions)
        position = glm::vec4(unit(random), unit(random), unit(random), 1.0f);
    return positions;
}

// Times build(scene, buffers) over a group of the positions, all alive for one emitter (aged
// age), after one untimed build that compiles its kernels; reports particles per second. A group
// or first build that fails skips the run with failure.
template <typename Build>
void TimeGroupBuild(benchmark::State& state, const char* title, const std::vector<glm::vec4>& positions, float age,
                    const char* failure, Build&& build)
{
    if (!BenchmarkSceneEnvironment::Get(title).ready())
    {
        state.SkipWithError("no GL 4.5 context");
        return;
    }
    Scene scene;
    Particles::ParticleBuffers buffers;
    if (buffers.create(uint(positions.size())) != ERROR_CODE_NONE)
    {
        state.SkipWithError("the particle buffers could not be created");
        return;
    }
    Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
    if (!FillAliveGroup(buffers, positions, age) || build(scene, buffers) != ERROR_CODE_NONE)
    {
        state.SkipWithError(failure);
        buffers.destroy();
        return;
    }
    glFinish();
    for (auto _ : state)
    {
        Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
        buffers.m_aabbValid = 0;
        build(scene, buffers);
        glFinish();
    }
    state.SetItemsProcessed(int64(state.iterations()) * int64(positions.size()));
    buffers.destroy();
    Particles::ParticleBounds::DestroyBuffers();
}
