// The line renderer's update (hash grid counting sort, compaction of the connections, and the
// connection pass, up to the GPU's completion) against a C++ uniform-grid neighbour search of the
// same cell size and line limit: a counting sort of the particles by cell entry, then each
// particle's search of its 27 cells for the higher slots closer than a cell, on one thread and,
// with OpenMP, on eight. 1e4 and 1e5 particles in a unit cube, the cell sized for about four
// neighbours each. On llvmpipe the kernels run on the same cores as the C++ search.
#include "Particles/ParticleBuffers.h"
#include "Particles/ParticleRenderers.h"

#include "BenchmarkGlContext.h"
#include "SizedContenders.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace
{
    constexpr const char* TITLE = "LineRendererBenchmarks";
    constexpr uint LINES_PER_PARTICLE = 8;
    constexpr float ELAPSED_TIME = 1.0f / 60.0f;

    // About four neighbours closer than the cell for `count` particles in the unit cube.
    float CellSizeFor(uint count)
    {
        // A sphere of radius r holds about count * 4/3 * pi * r^3 particles; setting this to 4
        // gives r^3 = 3 / (pi * count). For 10,000 particles r is about 0.0457, for 100,000 about
        // 0.0212. Particles near the cube's faces have fewer neighbours.
        return float(std::cbrt(3.0 / (3.14159265358979 * double(count))));
    }

    // Seeded by the count, so the GPU and the CPU search get the same particles at each size.
    std::vector<glm::vec4> Positions(uint count)
    {
        std::mt19937 random(count);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        std::vector<glm::vec4> positions(count);
        for (glm::vec4& position : positions)
            position = glm::vec4(unit(random), unit(random), unit(random), 1.0f);
        return positions;
    }

    template <typename T>
    void Upload(Rendering::BufferBase& buffer, const std::vector<T>& values)
    {
        // Writes from the start of the buffer; the values must fit into its existing storage.
        glNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(values.size() * sizeof(T)), values.data());
    }

    void GpuLineUpdate(benchmark::State& state, uint count)
    {
        if (!BenchmarkSceneEnvironment::Get(TITLE).ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        auto scene = std::make_unique<Scene>();
        Particles::ParticleSystem system;
        const ObjectRef<Emitter> group = scene->createObject<Emitter>();
        // An invalid group yields a null pointer, so the check below covers both a failed creation
        // and missing buffers.
        Particles::ParticleBuffers* buffers = group.isValid() ? group.resolve()->getParticleBuffers() : nullptr;
        if (!buffers || buffers->create(count) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the group could not be made");
            return;
        }
        buffers->acquireEmitterIndex();
        buffers->m_emitterResetFlags = 0;
        std::vector<uint> alive(count);
        // Every slot is listed as alive, in order: the list is 0, 1, 2 and so on up to count - 1.
        std::iota(alive.begin(), alive.end(), 0u);
        std::vector<uint> perEmitterCounts(32, 0u);
        // All particles belong to emitter 0, matching the zeros uploaded to the emitter buffer;
        // the other 31 counts stay zero.
        perEmitterCounts[0] = count;
        Upload(buffers->m_positionBuffer, Positions(count));
        Upload(buffers->m_ageBuffer, std::vector<float>(count, 0.0f));
        // With age 0 and a life of 1e9, no particle comes near its end within the run, so the
        // workload stays constant.
        Upload(buffers->m_lifeBuffer, std::vector<float>(count, 1e9f));
        Upload(buffers->m_emitterBuffer, std::vector<uint>(count, 0u));
        Upload(buffers->m_aliveListBuffer, alive);
        // The braces matter: they make one element holding the count, whereas parentheses would
        // make count zeros.
        Upload(buffers->m_aliveListCountBuffer, std::vector<uint>{count});
        Upload(buffers->m_perEmitterCountBuffer, perEmitterCounts);
        Upload(buffers->m_perEmitterIndexBuffer, std::vector<uint>(32, 0u));

        Particles::LineParticleRenderer renderer(group, &system);
        renderer.m_cellSize = CellSizeFor(count);
        renderer.m_linesPerParticle = LINES_PER_PARTICLE;
        renderer.m_lineConnectionLife = 0.5f;
        const auto frame = [&]
        {
            // Restarting the frame's pools is possible here because the previous call ended with
            // glFinish, so the GPU no longer uses what they handed out.
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
            const ErrorCode code = renderer.update(*scene, ELAPSED_TIME);
            glFinish();
            return code;
        };
        // Also builds every kernel and the buffers before the timing starts.
        if (frame() != ERROR_CODE_NONE)
        {
            state.SkipWithError("the update failed");
            return;
        }
        uint connections = 0;
        // Reads the number of connections left by the untimed update, so that it can be set beside
        // the CPU search's counter.
        glGetNamedBufferSubData(renderer.m_lineConnectionCounterBuffer.getBuffer(), 0, sizeof(uint), &connections);
        state.counters["connections"] = double(connections);
        for (auto _ : state)
            frame();
        state.SetItemsProcessed(int64(state.iterations()) * count);
        buffers->destroy();
    }

    // The grid search on the CPU: entries hashed as the kernels do, the pairs each particle
    // makes up to the limit of lines at both ends.
    struct CpuGrid
    {
        // Members are initialized in declaration order, so entryCount must stay declared before
        // the arrays sized from it.
        explicit CpuGrid(uint count)
            : positions(Positions(count))
            , cellSize(CellSizeFor(count))
            , entryCount(uint(Particles::LineParticleRenderer::GetEntryCount(count)))
            , entryOf(count)
            , counts(entryCount)
            , starts(entryCount)
            , elements(count)
            , lines(count)
        {
        }

        glm::ivec3 cellOf(const glm::vec4& position) const
        {
            return glm::ivec3(glm::floor(glm::vec3(position) / cellSize));
        }

        uint entry(const glm::ivec3& cell) const
        {
            // Neighbours below the cube have a coordinate of -1, which becomes 4294967295; the
            // unsigned products then wrap in a defined way.
            const glm::uvec3 c(cell);
            uint key = c.x * 0x8DA6B343u ^ c.y * 0xD8163841u ^ c.z * 0xCB1AB31Fu;
            key ^= key >> 16u;
            key *= 0x7FEB352Du;
            key ^= key >> 15u;
            // Distinct cells can share an entry. The search tolerates this because it tests the
            // real distance of each candidate.
            return key % entryCount;
        }

        bool takeLine(uint particle)
        {
            // fetch_add returns the old value: at 7 the line is granted and the count becomes 8;
            // at 8 it is refused and the increment undone. Relaxed order is enough because the
            // counter guards no other data.
            if (lines[particle].fetch_add(1, std::memory_order_relaxed) < LINES_PER_PARTICLE)
                return true;
            lines[particle].fetch_sub(1, std::memory_order_relaxed);
            return false;
        }

        uint64 search(int threads)
        {
            const uint count = uint(positions.size());
            std::fill(counts.begin(), counts.end(), 0u);
            // Remembers each particle's entry while counting, so the placement pass below need not
            // hash again.
            for (uint p = 0; p < count; ++p)
                ++counts[entryOf[p] = entry(cellOf(positions[p]))];
            // Turns counts into start offsets: counts 2, 0, 3 give starts 0, 2, 2.
            std::exclusive_scan(counts.begin(), counts.end(), starts.begin(), 0u);
            // A copy serves as the write cursors, since the search below still needs the unchanged
            // starts.
            std::vector<uint> placed(starts);
            for (uint p = 0; p < count; ++p)
                elements[placed[entryOf[p]]++] = p;
            // The grid object is reused across iterations, so the previous search's line counts
            // have to be cleared.
            for (std::atomic<uint>& line : lines)
                line.store(0, std::memory_order_relaxed);

            uint64 made = 0;
#pragma omp parallel for num_threads(threads) reduction(+ : made) schedule(dynamic, 256)
            for (long i = 0; i < long(count); ++i)
            {
                const uint p = uint(i);
                const glm::vec3 position(positions[p]);
                const glm::ivec3 cell = cellOf(positions[p]);
                // A cell is as wide as the search radius, so a partner within reach lies at most
                // one cell away on each axis and 27 cells suffice.
                for (int z = -1; z <= 1; ++z)
                    for (int y = -1; y <= 1; ++y)
                        for (int x = -1; x <= 1; ++x)
                        {
                            const uint e = entry(cell + glm::ivec3(x, y, z));
                            for (uint j = starts[e]; j < starts[e] + counts[e]; ++j)
                            {
                                const uint q = elements[j];
                                // Only higher slots are taken, which excludes the particle itself
                                // and leaves each pair to its lower slot.
                                if (q <= p || glm::distance(position, glm::vec3(positions[q])) >= cellSize)
                                    continue;
                                // Once p has no line left, no further candidate can succeed, so
                                // all the nested loops are left at once.
                                if (!takeLine(p))
                                    goto done;
                                if (!takeLine(q))
                                {
                                    // The partner is full, so the line already taken from p is
                                    // returned and p can still connect to another candidate.
                                    lines[p].fetch_sub(1, std::memory_order_relaxed);
                                    continue;
                                }
                                ++made;
                            }
                        }
            done:;
            }
            return made;
        }

        std::vector<glm::vec4> positions;
        float cellSize;
        uint entryCount;
        std::vector<uint> entryOf;
        std::vector<uint> counts;
        std::vector<uint> starts;
        std::vector<uint> elements;
        // Atomics can be neither copied nor moved, so this vector gets its final size at
        // construction and must not be resized.
        std::vector<std::atomic<uint>> lines;
    };

    void CpuSearch(benchmark::State& state, uint count, int threads)
    {
        CpuGrid grid(count);
        uint64 made = 0;
        for (auto _ : state)
        {
            // Generating the positions is outside the timing, but search rebuilds the grid on each
            // call, so the counting sort is measured as it is on the GPU.
            made = grid.search(threads);
            benchmark::DoNotOptimize(made);
        }
        state.counters["connections"] = double(made);
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }

    // Registered contenders take only the state and the size, so each thread count needs a wrapper
    // of its own.
    void CpuSearchOneThread(benchmark::State& state, uint count)
    {
        CpuSearch(state, count, 1);
    }

    void CpuSearchEightThreads(benchmark::State& state, uint count)
    {
        CpuSearch(state, count, 8);
    }

    const bool s_registered = RegisterSizedContenders({{"GpuLineUpdate", GpuLineUpdate},
                                                       {"CpuGridSearch1", CpuSearchOneThread},
                                                       {"CpuGridSearch8", CpuSearchEightThreads}},
                                                      {10000, 100000});
} // namespace
