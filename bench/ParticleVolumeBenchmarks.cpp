// The density volume of a particle group: one buildVolume (bounds, tile allocation, splat and
// the three blur passes, up to the GPU's completion) of 1e4, 1e5 and 1e6 particles spread
// through a 4-unit cube, with cells of 1/16 unit, against the same splat and blur in a plain C++
// loop on one thread over a dense grid of the same cells (the volume's box). The particle bounds
// are recomputed in every GPU iteration, as after every frame's compaction. On llvmpipe the
// kernels run on the same cores as the CPU loop.
#include "Particles/Internal/ParticleVolume.h"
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
    constexpr const char* TITLE = "ParticleVolumeBenchmarks";
    constexpr float CELL_SIZE = 1.0f / 16.0f;
    constexpr float BLUR_FALLOFF = 9.0f;

    std::vector<glm::vec4> CloudPositions(uint count)
    {
        return UniformCloud(count, 2.0f);
    }

    void GpuBuildVolume(benchmark::State& state, uint count)
    {
        Particles::Internal::ParticleVolume volume;
        volume.m_cellSize = CELL_SIZE;
        volume.m_blurFalloff = BLUR_FALLOFF;
        TimeGroupBuild(state, TITLE, CloudPositions(count), 0.0f, "the volume build failed",
                       [&](Scene& scene, Particles::ParticleBuffers& buffers) {
                           return volume.buildVolume(scene, buffers, 0xffffffff);
                       });
    }

    // The GPU's work over a dense grid: bounds, trilinear fixed-point splat, three blur passes.
    void CpuBuildVolume(benchmark::State& state, uint count)
    {
        using Program = Particles::Internal::ParticleVolumeProgram;
        const std::vector<glm::vec4> positions = CloudPositions(count);
        std::vector<uint> splat;
        std::vector<float> current, next;
        const int radius = Program::BLUR_RADIUS;
        float weights[2 * Program::BLUR_RADIUS + 1];
        float weightSum = 0.0f;
        for (int d = -radius; d <= radius; ++d)
        {
            const float t = float(d) / float(radius + 1);
            weights[d + radius] = d == 0 ? 1.0f : std::exp(-BLUR_FALLOFF * t * t);
            weightSum += weights[d + radius];
        }
        for (auto _ : state)
        {
            glm::vec3 low(INFINITY), high(-INFINITY);
            for (const glm::vec4& p : positions)
            {
                low = glm::min(low, glm::vec3(p));
                high = glm::max(high, glm::vec3(p));
            }
            const float tileEdge = CELL_SIZE * 4.0f;
            const glm::vec3 lowTile = glm::floor(low / tileEdge) - 1.0f;
            const glm::ivec3 n = glm::ivec3(glm::floor(high / tileEdge) + 1.0f - lowTile + 1.0f) * 4;
            const glm::vec3 origin = lowTile * tileEdge;
            const size_t cells = size_t(n.x) * n.y * n.z;
            splat.assign(cells, 0u);
            for (const glm::vec4& p : positions)
            {
                const glm::vec3 coordinate = (glm::vec3(p) - origin) / CELL_SIZE - 0.5f;
                const glm::vec3 base = glm::floor(coordinate);
                const glm::vec3 f = coordinate - base;
                const glm::ivec3 b(base);
                for (int corner = 0; corner < 8; ++corner)
                {
                    const glm::ivec3 offset(corner & 1, (corner >> 1) & 1, corner >> 2);
                    const glm::vec3 w = glm::mix(1.0f - f, f, glm::vec3(offset));
                    const glm::ivec3 c = b + offset;
                    splat[size_t(c.x) + size_t(n.x) * (size_t(c.y) + size_t(n.y) * size_t(c.z))] +=
                        uint(w.x * w.y * w.z * float(Program::DENSITY_SCALE) + 0.5f);
                }
            }
            current.resize(cells);
            next.resize(cells);
            for (size_t i = 0; i < cells; ++i)
                current[i] = float(splat[i]) / float(Program::DENSITY_SCALE);
            const size_t strides[3] = {1, size_t(n.x), size_t(n.x) * size_t(n.y)};
            for (int axis = 0; axis < 3; ++axis)
            {
                size_t i = 0;
                for (int z = 0; z < n.z; ++z)
                    for (int y = 0; y < n.y; ++y)
                        for (int x = 0; x < n.x; ++x, ++i)
                        {
                            const int along = axis == 0 ? x : axis == 1 ? y : z;
                            float total = 0.0f;
                            for (int d = -radius; d <= radius; ++d)
                                if (along + d >= 0 && along + d < n[axis])
                                    total += weights[d + radius] * current[size_t(ptrdiff_t(i) + d * ptrdiff_t(strides[axis]))];
                            next[i] = total / weightSum;
                        }
                std::swap(current, next);
            }
            benchmark::DoNotOptimize(current.data());
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }

    const bool s_registered = RegisterSizedContenders(
        {
            {"ParticleVolume/GpuBuildVolume", GpuBuildVolume},
            {"ParticleVolume/CpuSplatAndBlur", CpuBuildVolume},
        },
        {10000u, 100000u, 1000000u});
} // namespace
