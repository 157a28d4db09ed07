// One compaction of a particle group (ageing, kill, per-emitter counts, scan and segmenting of
// the alive list) against the same work in a plain C++ loop, at 1e4, 1e5 and 1e6 particles
// spread over 8 emitters. Lives are long enough that every particle survives, so each
// iteration does the same work. On llvmpipe the GPU kernels run on the same cores as the CPU
// loop. Times are wall-clock times up to the GPU's completion (glFinish).
#include "Application.h"
#include "Particles/ParticleBuffers.h"

#include "BenchmarkGlContext.h"
#include "SizedContenders.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace
{
    constexpr uint EMITTERS = 8;
    constexpr float ELAPSED_TIME = 1.0f / 60.0f;

    constexpr const char* TITLE = "ParticleBuffersBenchmarks";

    // The application's turn, then the GPU's completion, so that a turn is timed to its end.
    void EndFrame()
    {
        EndBenchmarkFrame(*Application::GetInstance());
        glFinish();
    }

    // The group's particles: ages, long lives, emitters round-robin, the alive list shuffled.
    struct Group
    {
        std::vector<float> ages;
        std::vector<float> lives;
        std::vector<uint> emitters;
        std::vector<uint> alive;

        explicit Group(uint count) : ages(count, 0.0f), lives(count, 1e9f), emitters(count), alive(count)
        {
            for (uint i = 0; i < count; ++i)
                emitters[i] = i % EMITTERS;
            std::iota(alive.begin(), alive.end(), 0u);
            std::shuffle(alive.begin(), alive.end(), std::mt19937(count));
        }
    };

    template <typename T>
    void Upload(Rendering::BufferBase& buffer, const std::vector<T>& values)
    {
        glNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(values.size() * sizeof(T)), values.data());
    }

    void GpuCompactBuffers(benchmark::State& state, uint count)
    {
        if (!BenchmarkSceneEnvironment::Get(TITLE).ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        Particles::ParticleBuffers buffers;
        if (buffers.create(count) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the buffers could not be created");
            return;
        }
        for (uint i = 0; i < EMITTERS; ++i)
            buffers.acquireEmitterIndex();
        buffers.m_emitterResetFlags = 0;
        const Group group(count);
        Upload(buffers.m_ageBuffer, group.ages);
        Upload(buffers.m_lifeBuffer, group.lives);
        Upload(buffers.m_emitterBuffer, group.emitters);
        Upload(buffers.m_aliveListBuffer, group.alive);
        Upload(buffers.m_aliveListCountBuffer, std::vector<uint>{count});
        Upload(buffers.m_deadListCountBuffer, std::vector<uint>{0u});
        // Also builds every kernel before the timing starts.
        if (buffers.compactBuffers(ELAPSED_TIME) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the compaction failed");
            return;
        }
        EndFrame();
        uint survivors = 0;
        glGetNamedBufferSubData(buffers.m_aliveListCountBuffer.getBuffer(), 0, sizeof(uint), &survivors);
        if (survivors != count)
        {
            state.SkipWithError("particles died that should have lived");
            return;
        }
        for (auto _ : state)
        {
            buffers.compactBuffers(ELAPSED_TIME);
            EndFrame();
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
        buffers.destroy();
    }

    // The same compaction on the CPU: age and kill into the next list, count per emitter,
    // scan, and place each survivor in its emitter's segment.
    void CpuCompaction(benchmark::State& state, uint count)
    {
        Group group(count);
        std::vector<uint> next(count);
        std::vector<uint> dead(count);
        for (auto _ : state)
        {
            uint counts[EMITTERS] = {};
            uint nextCount = 0;
            uint deadCount = 0;
            for (const uint particle : group.alive)
            {
                const float age = group.ages[particle] + ELAPSED_TIME;
                group.ages[particle] = age;
                if (age >= group.lives[particle])
                {
                    dead[deadCount++] = particle;
                    continue;
                }
                next[nextCount++] = particle;
                ++counts[group.emitters[particle]];
            }
            uint starts[EMITTERS];
            std::exclusive_scan(counts, counts + EMITTERS, starts, 0u);
            for (uint i = 0; i < nextCount; ++i)
                group.alive[starts[group.emitters[next[i]]]++] = next[i];
            benchmark::DoNotOptimize(group.alive.data());
            benchmark::DoNotOptimize(dead.data());
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }

    const bool s_registered = RegisterSizedContenders(
        {
            {"Compaction/GpuCompactBuffers", GpuCompactBuffers},
            {"Compaction/CpuCompaction", CpuCompaction},
        },
        {10000u, 100000u, 1000000u});
} // namespace
