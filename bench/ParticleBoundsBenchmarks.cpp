// The bounds of a particle group's alive particles on the GPU (count, reduction and resolve of
// computeAABB, up to the GPU's completion) against a C++ loop over the same alive list that
// keeps the minimum and maximum of the selected emitters' positions, on one thread and, with
// OpenMP, on eight. At 1e5 and 1e6 particles of two emitters, for every emitter and for one.
// On llvmpipe the kernels run on the same cores as the C++ loop.
#include "Particles/ParticleBuffers.h"
#include "Particles/ParticleBounds.h"

#include "BenchmarkGlContext.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace
{
    constexpr const char* TITLE = "ParticleBoundsBenchmarks";

    // Positions, emitter indices (0 and 1 alternating) and a shuffled alive list of every slot.
    struct ParticleSet
    {
        explicit ParticleSet(uint count) : positions(count), emitters(count), alive(count)
        {
            std::mt19937 random(count);
            std::uniform_real_distribution<float> unit(-100.0f, 100.0f);
            for (uint i = 0; i < count; ++i)
            {
                positions[i] = glm::vec4(unit(random), unit(random), unit(random), 1.0f);
                emitters[i] = i & 1u;
            }
            std::iota(alive.begin(), alive.end(), 0u);
            std::shuffle(alive.begin(), alive.end(), random);
        }

        std::vector<glm::vec4> positions;
        std::vector<uint> emitters;
        std::vector<uint> alive;
    };

    struct Box
    {
        glm::vec3 minimum{std::numeric_limits<float>::infinity()};
        glm::vec3 maximum{-std::numeric_limits<float>::infinity()};
    };

    Box CpuBounds(const ParticleSet& particles, uint mask, int threads)
    {
        const std::vector<uint>& alive = particles.alive;
        const std::vector<glm::vec4>& positions = particles.positions;
        const std::vector<uint>& emitters = particles.emitters;
        const long count = long(alive.size());
        float minX = std::numeric_limits<float>::infinity(), minY = minX, minZ = minX;
        float maxX = -minX, maxY = -minX, maxZ = -minX;
#pragma omp parallel for num_threads(threads) reduction(min : minX, minY, minZ) reduction(max : maxX, maxY, maxZ)
        for (long i = 0; i < count; ++i)
        {
            const uint particle = alive[size_t(i)];
            if (((mask >> emitters[particle]) & 1u) == 0)
                continue;
            const glm::vec4& p = positions[particle];
            minX = std::min(minX, p.x);
            minY = std::min(minY, p.y);
            minZ = std::min(minZ, p.z);
            maxX = std::max(maxX, p.x);
            maxY = std::max(maxY, p.y);
            maxZ = std::max(maxZ, p.z);
        }
        return {{minX, minY, minZ}, {maxX, maxY, maxZ}};
    }

    void BM_GpuParticleBounds(benchmark::State& state)
    {
        if (!BenchmarkSceneEnvironment::Get(TITLE).ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        const uint count = uint(state.range(0));
        const uint mask = uint(state.range(1));
        const ParticleSet particles(count);
        Particles::ParticleBuffers buffers;
        if (buffers.create(count) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the particle buffers could not be created");
            return;
        }
        buffers.acquireEmitterIndex();
        buffers.acquireEmitterIndex();
        buffers.m_emitterResetFlags = 0;
        const auto write = [](Rendering::BufferBase& buffer, const auto& values)
        {
            glNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(values.size() * sizeof(values[0])), values.data());
        };
        write(buffers.m_positionBuffer, particles.positions);
        write(buffers.m_emitterBuffer, particles.emitters);
        write(buffers.m_ageBuffer, std::vector<float>(count, 0.0f));
        write(buffers.m_lifeBuffer, std::vector<float>(count, 1e9f));
        write(buffers.m_aliveListBuffer, particles.alive);
        write(buffers.m_aliveListCountBuffer, std::vector<uint>{count});
        write(buffers.m_deadListCountBuffer, std::vector<uint>{0u});
        Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
        // Sorts the list into emitter segments and builds every kernel before the timing.
        if (buffers.compactBuffers(0.0f) != ERROR_CODE_NONE || buffers.computeAABB(mask) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the bounds computation failed");
            return;
        }
        glFinish();
        std::vector<glm::vec4> corners(2);
        glGetNamedBufferSubData(buffers.m_aabbBuffer.getBuffer(), 0, 32, corners.data());
        const Box expected = CpuBounds(particles, mask, 1);
        if (glm::vec3(corners[0]) != expected.minimum || glm::vec3(corners[1]) != expected.maximum)
        {
            state.SkipWithError("the GPU bounds differ from the C++ loop's");
            return;
        }
        for (auto _ : state)
        {
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
            buffers.computeAABB(mask);
            glFinish();
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
        buffers.destroy();
        Particles::ParticleBounds::DestroyBuffers();
    }

    void BM_CpuParticleBounds(benchmark::State& state)
    {
        const uint count = uint(state.range(0));
        const uint mask = uint(state.range(1));
        const int threads = int(state.range(2));
        const ParticleSet particles(count);
        for (auto _ : state)
        {
            const Box box = CpuBounds(particles, mask, threads);
            benchmark::DoNotOptimize(box);
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }
} // namespace

// Masks: every emitter, and the second of two.
BENCHMARK(BM_GpuParticleBounds)
    ->ArgsProduct({{100000, 1000000}, {int64(0xFFFFFFFFu), 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CpuParticleBounds)
    ->ArgsProduct({{100000, 1000000}, {int64(0xFFFFFFFFu), 2}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
