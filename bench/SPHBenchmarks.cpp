// One SPH step of a fluid block: the solver's solveForFluid (the grid build, then the density,
// per-cell and force passes, up to the GPU's completion), and the SPH affector's affect (the same
// with AffectSPH after it), of 1e4, 5e4 and 1e5 particles packed at half the smoothing radius, against a C++ SPH with the same kernels (Poly6 density, spiky
// pressure gradient, viscosity Laplacian, gravity) over a uniform neighbour grid of cell h, built
// by a counting sort every step, on 1 and on 8 threads. Items are particles. On llvmpipe the
// kernels run on the same cores as the CPU loops.
#include "Particles/Internal/SPHSolver.h"
#include "Particles/ParticleBounds.h"
#include "Particles/ParticleAffectors.h"
#include "Particles/ParticleBuffers.h"
#include "Particles/Particles.h"
#include "Rendering/Draw.h"
#include "Scene.h"

#include "BenchmarkGlContext.h"
#include "SizedContenders.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <glm/geometric.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace
{
    constexpr const char* TITLE = "SPHBenchmarks";
    constexpr float SMOOTHING_RADIUS = 0.1f;
    constexpr float PRESSURE_SCALE = 5.0f;
    constexpr float REST_DENSITY = 1.0f;
    constexpr float VISCOSITY = 50.0f;
    constexpr float STEP = 1.0f / 24.0f;
    // Density of the inside of a lattice of spacing h / 2 in units of Poly6 weight * h^6, as the
    // kernels take it for their unit.
    constexpr float LATTICE_KERNEL_SUM = 5.15625f;

    // A jittered block at half the smoothing radius, as a settled fluid packs.
    std::vector<glm::vec4> BlockPositions(uint count)
    {
        const uint side = uint(std::ceil(std::cbrt(double(count))));
        std::mt19937 random(count);
        std::uniform_real_distribution<float> jitter(-0.1f * SMOOTHING_RADIUS, 0.1f * SMOOTHING_RADIUS);
        std::vector<glm::vec4> positions(count);
        for (uint i = 0; i < count; ++i)
        {
            const glm::vec3 lattice(float(i % side), float((i / side) % side), float(i / (side * side)));
            positions[i] = glm::vec4(lattice * (0.5f * SMOOTHING_RADIUS) +
                                         glm::vec3(jitter(random), jitter(random), jitter(random)),
                                     1.0f);
        }
        return positions;
    }

    // One emitter's particles alive in the block, at rest and old enough to have no velocity of
    // their own yet.
    void WriteBlock(Particles::ParticleBuffers& buffers, uint count)
    {
        buffers.acquireEmitterIndex();
        buffers.m_emitterResetFlags = 0;
        const auto write = [](Rendering::BufferBase& buffer, const auto& values) {
            glNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(values.size() * sizeof(values[0])), values.data());
        };
        std::vector<uint> alive(count);
        std::iota(alive.begin(), alive.end(), 0u);
        write(buffers.m_positionBuffer, BlockPositions(count));
        for (Rendering::StorageBuffer<glm::vec4>& velocities : buffers.m_velocityBuffers)
            write(velocities, std::vector<glm::vec4>(count, glm::vec4(0.0f)));
        write(buffers.m_initialVelocityBuffer, std::vector<glm::vec4>(count, glm::vec4(0.0f)));
        write(buffers.m_emitterBuffer, std::vector<uint>(count, 0u));
        write(buffers.m_ageBuffer, std::vector<float>(count, 10.0f));
        write(buffers.m_lifeBuffer, std::vector<float>(count, 1e9f));
        write(buffers.m_aliveListBuffer, alive);
        write(buffers.m_aliveListCountBuffer, std::vector<uint>{count});
        write(buffers.m_deadListCountBuffer, std::vector<uint>{0u});
    }

    void GpuSolveForFluid(benchmark::State& state, uint count)
    {
        if (!BenchmarkSceneEnvironment::Get(TITLE).ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        Scene scene;
        Particles::ParticleBuffers buffers;
        if (buffers.create(count) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the particle buffers could not be created");
            return;
        }
        WriteBlock(buffers, count);
        Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
        Particles::Internal::SPHSolver solver;
        solver.m_smoothingRadius = SMOOTHING_RADIUS;
        solver.m_pressureScale = PRESSURE_SCALE;
        solver.m_restDensity = REST_DENSITY;
        solver.m_viscosity = VISCOSITY;
        // Sorts the list into emitter segments and builds every kernel before the timing.
        if (buffers.compactBuffers(0.0f) != ERROR_CODE_NONE ||
            solver.solveForFluid(scene, buffers, STEP, 0xffffffff) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the SPH step failed");
            return;
        }
        glFinish();
        for (auto _ : state)
        {
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
            buffers.m_aabbValid = 0;
            solver.solveForFluid(scene, buffers, STEP, 0xffffffff);
            glFinish();
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
        buffers.destroy();
        Particles::ParticleBounds::DestroyBuffers();
    }

    // The step as the particle system takes it: the SPH affector's affect, which runs the solver
    // and then AffectSPH over the same particles.
    void GpuAffectSPH(benchmark::State& state, uint count)
    {
        if (!BenchmarkSceneEnvironment::Get(TITLE).ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        Scene scene;
        Particles::ParticleSystem system;
        const ObjectRef<Emitter> group = scene.createObject<Emitter>();
        Particles::ParticleBuffers* buffers = group.isValid() ? group.resolve()->getParticleBuffers() : nullptr;
        if (!buffers || buffers->create(count) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the particle group could not be created");
            return;
        }
        WriteBlock(*buffers, count);
        Particles::SPHParticleAffector* affector = system.addComponent<Particles::SPHParticleAffector>(group);
        if (!affector)
        {
            state.SkipWithError("the SPH affector could not be added");
            return;
        }
        affector->m_emitterMask = 0xffffffff;
        Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
        // Sorts the list into emitter segments and builds every kernel before the timing.
        if (buffers->compactBuffers(0.0f) != ERROR_CODE_NONE || affector->affect(scene, STEP) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the SPH affector failed");
            return;
        }
        glFinish();
        for (auto _ : state)
        {
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
            buffers->m_aabbValid = 0;
            affector->affect(scene, STEP);
            glFinish();
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
        system.clear();
        scene.destroyObject<Emitter>(group);
        Particles::ParticleBounds::DestroyBuffers();
    }

    // The same step in C++: counting sort into cells of h over the block's bounds, Poly6
    // densities, then spiky pressure and viscosity over the 27 cells around each particle.
    void CpuSPH(benchmark::State& state, uint count, int threads)
    {
        const std::vector<glm::vec4> positions = BlockPositions(count);
        const std::vector<glm::vec3> velocities(count, glm::vec3(0.0f));
        const Particles::Internal::SPHSolver::KernelWeights weights =
            Particles::Internal::SPHSolver::ComputeKernelWeights(SMOOTHING_RADIUS);
        const float h = SMOOTHING_RADIUS;
        const float h2 = h * h;
        const float mass = 1.0f / (weights.m_poly6 * h2 * h2 * h2 * LATTICE_KERNEL_SUM);
        const glm::vec3 gravity(0.0f, -9.8f, 0.0f);
        std::vector<uint> cellStart, sorted(count), cellOf(count);
        std::vector<float> densities(count);
        std::vector<glm::vec3> accelerations(count);
        for (auto _ : state)
        {
            glm::vec3 low(INFINITY), high(-INFINITY);
            for (const glm::vec4& p : positions)
            {
                low = glm::min(low, glm::vec3(p));
                high = glm::max(high, glm::vec3(p));
            }
            const glm::ivec3 n = glm::ivec3(glm::floor((high - low) / h)) + 1;
            const auto cellIndex = [&](glm::ivec3 c) { return uint(c.x + n.x * (c.y + n.y * c.z)); };
            cellStart.assign(size_t(n.x) * n.y * n.z + 1, 0u);
            for (uint i = 0; i < count; ++i)
            {
                cellOf[i] = cellIndex(glm::ivec3((glm::vec3(positions[i]) - low) / h));
                ++cellStart[cellOf[i] + 1];
            }
            std::partial_sum(cellStart.begin(), cellStart.end(), cellStart.begin());
            {
                std::vector<uint> fill(cellStart.begin(), cellStart.end() - 1);
                for (uint i = 0; i < count; ++i)
                    sorted[fill[cellOf[i]]++] = i;
            }
            const auto forNeighbours = [&](uint i, auto&& visit) {
                const glm::ivec3 c((glm::vec3(positions[i]) - low) / h);
                for (int z = std::max(c.z - 1, 0); z <= std::min(c.z + 1, n.z - 1); ++z)
                    for (int y = std::max(c.y - 1, 0); y <= std::min(c.y + 1, n.y - 1); ++y)
                        for (int x = std::max(c.x - 1, 0); x <= std::min(c.x + 1, n.x - 1); ++x)
                        {
                            const uint cell = cellIndex({x, y, z});
                            for (uint k = cellStart[cell]; k < cellStart[cell + 1]; ++k)
                                visit(sorted[k]);
                        }
            };
#pragma omp parallel for num_threads(threads) schedule(dynamic, 256)
            for (int i = 0; i < int(count); ++i)
            {
                float sum = 0.0f;
                forNeighbours(uint(i), [&](uint j) {
                    const glm::vec3 d = glm::vec3(positions[i]) - glm::vec3(positions[j]);
                    const float r2 = glm::dot(d, d);
                    if (r2 < h2)
                        sum += (h2 - r2) * (h2 - r2) * (h2 - r2);
                });
                densities[i] = mass * weights.m_poly6 * sum;
            }
#pragma omp parallel for num_threads(threads) schedule(dynamic, 256)
            for (int i = 0; i < int(count); ++i)
            {
                const float pressure = PRESSURE_SCALE * std::max(densities[i] - REST_DENSITY, 0.0f);
                glm::vec3 pressureSum(0.0f), viscositySum(0.0f);
                forNeighbours(uint(i), [&](uint j) {
                    if (j == uint(i))
                        return;
                    const glm::vec3 d = glm::vec3(positions[i]) - glm::vec3(positions[j]);
                    const float r = glm::length(d);
                    if (r >= h || r <= 0.0f)
                        return;
                    const float neighbourPressure = PRESSURE_SCALE * std::max(densities[j] - REST_DENSITY, 0.0f);
                    pressureSum -= mass * (pressure + neighbourPressure) / (2.0f * densities[j]) * weights.m_spiky *
                                   (h - r) * (h - r) * (d / r);
                    viscositySum += mass / densities[j] * weights.m_viscosity * (h - r) * (velocities[j] - velocities[i]);
                });
                accelerations[i] = (pressureSum + VISCOSITY * viscositySum) / densities[i] + gravity;
            }
            benchmark::DoNotOptimize(accelerations.data());
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }

    void CpuSPHOneThread(benchmark::State& state, uint count) { CpuSPH(state, count, 1); }
    void CpuSPHEightThreads(benchmark::State& state, uint count) { CpuSPH(state, count, 8); }

    const bool s_registered = RegisterSizedContenders(
        {
            {"SPH/GpuSolveForFluid", GpuSolveForFluid},
            {"SPH/GpuAffectSPH", GpuAffectSPH},
            {"SPH/CpuSPH1Thread", CpuSPHOneThread},
            {"SPH/CpuSPH8Threads", CpuSPHEightThreads},
        },
        {10000u, 50000u, 100000u});
} // namespace
