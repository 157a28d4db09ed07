// The neighbour grid of a particle group: one buildGrid (bounds, tile allocation, counting,
// scan and scatter, up to the GPU's completion) of 1e4, 5e4 and 1e5 particles spread through a
// unit cube, with cells of 0.1 / 3 unit (the fluid solver's default radius), against a counting
// sort of the same particles into the same cells in a plain C++ loop on one thread over a dense
// grid of the bounds' cells. The particle bounds are recomputed in every GPU iteration, as after
// every frame's compaction. On llvmpipe the kernels run on the same cores as the CPU loop.
#include "Particles/Internal/ParticleGrid.h"
#include "Particles/ParticleBounds.h"
#include "Particles/ParticleBuffers.h"
#include "Rendering/Draw.h"
#include "Scene.h"

#include "BenchmarkGlContext.h"
#include "ParticleGroupBenchmarkSupport.h"
#include "SizedContenders.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace
{
    constexpr const char* TITLE = "ParticleGridBenchmarks";
    constexpr float CELL_SIZE = 0.1f / 3.0f;

    std::vector<glm::vec4> CloudPositions(uint count)
    {
        return UniformCloud(count, 0.5f);
    }

    void GpuBuildGrid(benchmark::State& state, uint count)
    {
        Particles::Internal::ParticleGrid grid;
        grid.m_cellSize = CELL_SIZE;
        TimeGroupBuild(state, TITLE, CloudPositions(count), 0.0f, "the grid build failed",
                       [&](Scene& scene, Particles::ParticleBuffers& buffers) {
                           return grid.buildGrid(scene, buffers, 0xffffffff);
                       });
    }

    // The GPU's work over a dense grid: bounds, per-cell counts, exclusive scan, scatter.
    void CpuCountingSort(benchmark::State& state, uint count)
    {
        const std::vector<glm::vec4> positions = CloudPositions(count);
        std::vector<uint> cellOfParticle(count);
        std::vector<uint> counts, offsets, sorted(count);
        for (auto _ : state)
        {
            glm::vec3 low(INFINITY), high(-INFINITY);
            for (const glm::vec4& p : positions)
            {
                low = glm::min(low, glm::vec3(p));
                high = glm::max(high, glm::vec3(p));
            }
            const glm::vec3 origin = glm::floor(low / CELL_SIZE) * CELL_SIZE;
            const glm::ivec3 n = glm::ivec3(glm::floor((high - origin) / CELL_SIZE)) + 1;
            counts.assign(size_t(n.x) * n.y * n.z, 0u);
            for (uint i = 0; i < count; ++i)
            {
                const glm::ivec3 c = glm::clamp(glm::ivec3(glm::floor((glm::vec3(positions[i]) - origin) / CELL_SIZE)),
                                                glm::ivec3(0), n - 1);
                const uint cell = uint(c.x + n.x * (c.y + n.y * c.z));
                cellOfParticle[i] = cell;
                ++counts[cell];
            }
            offsets.resize(counts.size());
            std::exclusive_scan(counts.begin(), counts.end(), offsets.begin(), 0u);
            for (uint i = 0; i < count; ++i)
                sorted[offsets[cellOfParticle[i]]++] = i;
            benchmark::DoNotOptimize(sorted.data());
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }

    const bool s_registered = RegisterSizedContenders(
        {
            {"ParticleGrid/GpuBuildGrid", GpuBuildGrid},
            {"ParticleGrid/CpuCountingSort", CpuCountingSort},
        },
        {10000u, 50000u, 100000u});
} // namespace
