// One frame's emission of a shape emitter (a transformed cone, inside) into an emptied group of
// 1e4, 1e5 and 1e6 particles, against the same work in a plain C++ loop on one thread: pop a
// free slot, sample the cone, transform, write position, initial position, velocity, age,
// life, emitter, colour and coefficients, and append to the alive list. Both sides start each
// iteration from an empty group by setting the counts back: popping leaves the dead list's
// entries in place. On llvmpipe the kernels run on the same cores as the CPU loop. Times are
// wall-clock times up to the GPU's completion.
#include "Application.h"
#include "Particles/ParticleBuffers.h"
#include "Particles/ParticleEmitters.h"
#include "Rendering/Draw.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/packing.hpp>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace
{
    constexpr const char* TITLE = "ParticleEmittersBenchmarks";
    constexpr float TWO_PI = 6.28318530718f;

    // The emitter's placement: a narrow cone lifted a little, as a fountain's.
    glm::mat4 FountainTransform()
    {
        return glm::scale(glm::translate(glm::mat4(1.0f), {0.0f, 0.5f, 0.0f}), {0.2f, 1.0f, 0.2f});
    }

    // Rate x 10000 x step particles: one frame of `count` at this rate and a step of 0.01 s.
    float RateFor(uint count) { return float(count) / 100.0f; }

    void GpuEmitShape(benchmark::State& state, uint count)
    {
        if (!BenchmarkSceneEnvironment::Get(TITLE).ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        Scene scene;
        const ObjectRef<Emitter> group = scene.createObject<Emitter>();
        Particles::ParticleBuffers* buffers = group.resolve() ? group.resolve()->getParticleBuffers() : nullptr;
        if (!buffers || buffers->create(count) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the buffers could not be created");
            return;
        }
        Particles::ParticleSystem system;
        Particles::ShapeParticleEmitter* emitter = system.addComponent<Particles::ShapeParticleEmitter>(group);
        if (!emitter)
        {
            state.SkipWithError("no emitter");
            return;
        }
        emitter->m_shape = Particles::ShapeParticleEmitter::SHAPE_CONE;
        emitter->m_velocity = 3.0f;
        emitter->m_colorVariance = glm::vec4(0.1f);
        emitter->m_transform = FountainTransform();
        emitter->m_emissionRate = RateFor(count);
        // One emission before the timing builds the kernels and checks the count.
        const uint empty[2] = {0u, count};
        const auto frame = [&] {
            glNamedBufferSubData(buffers->m_aliveListCountBuffer.getBuffer(), 0, sizeof(uint), &empty[0]);
            glNamedBufferSubData(buffers->m_deadListCountBuffer.getBuffer(), 0, sizeof(uint), &empty[1]);
            Rendering::RenderInterface::Copy(buffers->m_nextAliveListCountBuffer, 0, buffers->m_aliveListCountBuffer, 0,
                                             1);
            const ErrorCode code = emitter->emit(scene, 0.01f);
            EndBenchmarkFrame(*Application::GetInstance());
            glFinish();
            return code;
        };
        const ErrorCode code = frame();
        uint alive = 0;
        glGetNamedBufferSubData(buffers->m_aliveListCountBuffer.getBuffer(), 0, sizeof(uint), &alive);
        if (code != ERROR_CODE_NONE || alive != count)
        {
            state.SkipWithError("the emission failed");
            return;
        }
        for (auto _ : state)
            frame();
        state.SetItemsProcessed(int64(state.iterations()) * count);
        system.clear();
        buffers->destroy();
    }

    // The group's attributes as the CPU loop keeps them.
    struct CpuGroup
    {
        std::vector<glm::vec4> positions, initialPositions, velocities;
        std::vector<float> ages, lives;
        std::vector<uint> emitters, alive, dead;
        std::vector<glm::uvec2> colors, coefficients;

        explicit CpuGroup(uint count)
            : positions(count), initialPositions(count), velocities(count), ages(count), lives(count),
              emitters(count), alive(count), dead(count), colors(count), coefficients(count)
        {
        }
    };

    uint HashWord(uint value)
    {
        const uint state = value * 747796405u + 2891336453u;
        const uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
        return (word >> 22u) ^ word;
    }

    float NextRandom(uint& state)
    {
        state = HashWord(state);
        return float(state >> 8u) * (1.0f / 16777216.0f);
    }

    void CpuEmitShape(benchmark::State& state, uint count)
    {
        CpuGroup group(count);
        const glm::mat4 transform = FountainTransform();
        const glm::mat3 directions(transform);
        const glm::vec4 color(1.0f), colorVariance(0.1f), coefficients(1.0f);
        for (uint i = 0; i < count; ++i)
            group.dead[i] = count - 1 - i;
        uint frame = 0;
        for (auto _ : state)
        {
            uint deadCount = count;
            uint aliveCount = 0;
            ++frame;
            for (uint item = 0; item < count && deadCount != 0; ++item)
            {
                const uint particle = group.dead[--deadCount];
                uint random = HashWord(HashWord(HashWord(frame)) ^ item) ^ HashWord(particle);
                const float height = std::cbrt(NextRandom(random));
                const float radius = height * std::sqrt(NextRandom(random));
                const float angle = TWO_PI * NextRandom(random);
                const glm::vec3 local(radius * std::cos(angle), height, radius * std::sin(angle));
                const glm::vec3 outward = height > 0.0f ? glm::normalize(local) : glm::vec3(0, 1, 0);
                const glm::vec4 position = transform * glm::vec4(local, 1.0f);
                group.positions[particle] = position;
                group.initialPositions[particle] = position;
                group.velocities[particle] = glm::vec4(3.0f * glm::normalize(directions * outward), 0.0f);
                group.coefficients[particle] = {glm::packHalf2x16({coefficients.x, coefficients.y}),
                                                glm::packHalf2x16({coefficients.z, coefficients.w})};
                group.ages[particle] = 0.0f;
                group.lives[particle] = std::max(5.0f + (2.0f * NextRandom(random) - 1.0f), 0.0f);
                group.emitters[particle] = 0;
                glm::vec4 variation;
                for (int channel = 0; channel < 4; ++channel)
                    variation[channel] = NextRandom(random);
                const glm::vec4 c = glm::clamp(color + colorVariance * (2.0f * variation - 1.0f), 0.0f, 1.0f);
                group.colors[particle] = {glm::packHalf2x16({c.x, c.y}), glm::packHalf2x16({c.z, c.w})};
                group.alive[aliveCount++] = particle;
            }
            benchmark::DoNotOptimize(group.alive.data());
            benchmark::DoNotOptimize(group.positions.data());
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }

    // Registered by hand so that the contenders of one size sit together.
    const bool s_registered = []
    {
        using Function = void (*)(benchmark::State&, uint);
        const struct
        {
            const char* name;
            Function function;
        } contenders[] = {
            {"Emission/GpuEmitShape", GpuEmitShape},
            {"Emission/CpuEmitShape", CpuEmitShape},
        };
        for (const uint count : {10000u, 100000u, 1000000u})
            for (const auto& contender : contenders)
                benchmark::RegisterBenchmark((std::string(contender.name) + "/" + std::to_string(count)).c_str(),
                                             contender.function, count)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
        return true;
    }();
} // namespace
