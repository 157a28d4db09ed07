// The area tables of 100 placed meshes of 10,000 triangles each (1e6 triangles) that mesh
// emitters and attractors pick triangles from: the frame's gather of the instances into draws
// and `scanTriangles` (area draw, float scan, arguments, total; beside it `scanInstances`, the
// uniform tables without the area draw), against the same table on the
// CPU: every triangle's world-space area from the meshes' vertices and indices, summed in
// triangle order, on one thread and on eight (each mesh's sums on a thread, then the meshes'
// offsets). On llvmpipe the GPU passes run on the same cores. Times are wall-clock times up to
// the GPU's completion (glFinish).
#include "Particles/Internal/ParticleMesh.h"

#include "../tests/Framework/Procedurals/MeshSDFTestSupport.h"
#include "BenchmarkGlContext.h"
#include "SizedContenders.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>

#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace
{
    constexpr const char* TITLE = "ParticleMeshBenchmarks";
    constexpr uint THREAD_COUNT = 8;
    // 50 x 100 quads of two triangles.
    constexpr uint GRID_X = 50;
    constexpr uint GRID_Z = 100;

    // A grid of 10,000 triangles over the unit square with random heights.
    TestSupport::TriangleMesh Grid(uint seed)
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> height(0.0f, 0.1f);
        TestSupport::TriangleMesh mesh;
        for (uint z = 0; z <= GRID_Z; ++z)
            for (uint x = 0; x <= GRID_X; ++x)
                mesh.m_positions.emplace_back(float(x) / GRID_X, height(random), float(z) / GRID_Z);
        for (uint z = 0; z < GRID_Z; ++z)
            for (uint x = 0; x < GRID_X; ++x)
            {
                const uint corner = z * (GRID_X + 1) + x;
                mesh.m_indices.insert(mesh.m_indices.end(), {corner, corner + GRID_X + 1, corner + 1, corner + 1,
                                                             corner + GRID_X + 1, corner + GRID_X + 2});
            }
        return mesh;
    }

    glm::mat4 Placement(uint i)
    {
        const glm::mat4 moved = glm::translate(glm::mat4(1.0f), glm::vec3(float(i % 10), 0.0f, float(i / 10)));
        return glm::scale(glm::rotate(moved, 0.1f * float(i), glm::vec3(0, 1, 0)), glm::vec3(1.0f + 0.01f * float(i)));
    }

    struct PlacedMeshes
    {
        explicit PlacedMeshes(uint count)
        {
            for (uint i = 0; i < count; ++i)
            {
                m_meshes.push_back(Grid(i));
                m_worlds.push_back(Placement(i));
            }
        }

        std::vector<TestSupport::TriangleMesh> m_meshes;
        std::vector<glm::mat4> m_worlds;
    };

    // The running sums of one mesh's world-space triangle areas, from `start` on.
    float SumAreas(const TestSupport::TriangleMesh& mesh, const glm::mat4& world, float start, float* out)
    {
        std::vector<glm::vec3> placed(mesh.m_positions.size());
        for (size_t v = 0; v < placed.size(); ++v)
            placed[v] = glm::vec3(world * glm::vec4(mesh.m_positions[v], 1.0f));
        float sum = start;
        for (size_t i = 0; i < mesh.m_indices.size(); i += 3)
        {
            const glm::vec3& a = placed[mesh.m_indices[i]];
            *out++ = sum;
            sum += 0.5f * glm::length(glm::cross(placed[mesh.m_indices[i + 1]] - a, placed[mesh.m_indices[i + 2]] - a));
        }
        return sum;
    }

    void GpuScan(benchmark::State& state, uint meshCount, bool byArea)
    {
        if (!BenchmarkSceneEnvironment::Get(TITLE).ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        ThreadPool::Destroy();
        ThreadPool::Create(THREAD_COUNT);
        {
            const PlacedMeshes placed(meshCount);
            Scene scene;
            std::vector<ObjectRef<Instance>> instances;
            for (uint i = 0; i < meshCount; ++i)
                instances.push_back(TestSupport::AddMeshInstance(scene, placed.m_meshes[i], placed.m_worlds[i]));
            auto mesh = std::make_unique<Particles::Internal::ParticleMesh>();
            const auto frame = [&]() -> bool {
                Particles::Internal::MeshInstanceDraws draws;
                if (Particles::Internal::GatherMeshInstances(instances, draws) != ERROR_CODE_NONE ||
                    draws.m_count != meshCount)
                    return false;
                const ErrorCode code =
                    byArea ? mesh->scanTriangles(draws.m_instances, draws.m_drawCommandBuffer, draws.m_meshDataBuffer)
                           : mesh->scanInstances(draws.m_drawCommandBuffer);
                const bool done = code == ERROR_CODE_NONE;
                glFinish();
                EndBenchmarkFrame(*Application::GetInstance());
                return done;
            };
            // The first scan builds the programs.
            if (!frame())
            {
                state.SkipWithError("the scan failed");
                return;
            }
            for (auto _ : state)
                if (!frame())
                {
                    state.SkipWithError("the scan failed");
                    break;
                }
            mesh.reset();
        }
        state.SetItemsProcessed(int64(state.iterations()) * meshCount * GRID_X * GRID_Z * 2);
        ThreadPool::Destroy();
    }

    void GpuScanTriangles(benchmark::State& state, uint meshCount) { GpuScan(state, meshCount, true); }

    // The uniform tables alone (no area draw), for what the area pass adds.
    void GpuScanInstances(benchmark::State& state, uint meshCount) { GpuScan(state, meshCount, false); }

    void CpuAreaTable(benchmark::State& state, uint meshCount)
    {
        const PlacedMeshes placed(meshCount);
        std::vector<float> table(size_t(meshCount) * GRID_X * GRID_Z * 2);
        const size_t perMesh = size_t(GRID_X) * GRID_Z * 2;
        for (auto _ : state)
        {
            float sum = 0.0f;
            for (uint i = 0; i < meshCount; ++i)
                sum = SumAreas(placed.m_meshes[i], placed.m_worlds[i], sum, table.data() + i * perMesh);
            benchmark::DoNotOptimize(table.data());
            benchmark::DoNotOptimize(sum);
        }
        state.SetItemsProcessed(int64(state.iterations()) * int64(table.size()));
    }

    void CpuAreaTableThreads(benchmark::State& state, uint meshCount)
    {
        const PlacedMeshes placed(meshCount);
        const size_t perMesh = size_t(GRID_X) * GRID_Z * 2;
        std::vector<float> table(meshCount * perMesh);
        std::vector<float> totals(meshCount);
        for (auto _ : state)
        {
            std::vector<std::thread> threads;
            for (uint thread = 0; thread < THREAD_COUNT; ++thread)
                threads.emplace_back([&, thread] {
                    for (uint i = thread; i < meshCount; i += THREAD_COUNT)
                        totals[i] = SumAreas(placed.m_meshes[i], placed.m_worlds[i], 0.0f, table.data() + i * perMesh);
                });
            for (std::thread& thread : threads)
                thread.join();
            threads.clear();
            // Each mesh's sums move up by the areas of the meshes before it.
            std::vector<float> offsets(meshCount, 0.0f);
            for (uint i = 1; i < meshCount; ++i)
                offsets[i] = offsets[i - 1] + totals[i - 1];
            for (uint thread = 0; thread < THREAD_COUNT; ++thread)
                threads.emplace_back([&, thread] {
                    for (uint i = thread; i < meshCount; i += THREAD_COUNT)
                        for (size_t k = 0; k < perMesh; ++k)
                            table[i * perMesh + k] += offsets[i];
                });
            for (std::thread& thread : threads)
                thread.join();
            benchmark::DoNotOptimize(table.data());
        }
        state.SetItemsProcessed(int64(state.iterations()) * int64(table.size()));
    }

    const bool s_registered = RegisterSizedContenders(
        {
            {"AreaTable/GpuScanTriangles", GpuScanTriangles},
            {"AreaTable/GpuScanInstances", GpuScanInstances},
            {"AreaTable/CpuOneThread", CpuAreaTable},
            {"AreaTable/CpuEightThreads", CpuAreaTableThreads},
        },
        {100});
}
