// The mesh component's distance field of a 1,280-triangle sphere at 32^3, 64^3 and 128^3 (the
// default settings: no flooding, no leak filter; and with five flooding passes, which make the
// far cells exact too), against a C++ brute force on 8 threads that
// takes, for every cell, the signed distance to the nearest of all triangles with the same
// choice between equally near triangles. On llvmpipe the GPU build runs on the same cores, so the
// ratio compares the tiled build with the brute force. Times are wall-clock times up to the GPU's
// completion (glFinish).
#include "Procedurals/ProceduralComponents.h"

#include "../tests/Framework/Procedurals/MeshSDFTestSupport.h"
#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <optional>
#include <thread>
#include <vector>

namespace
{
    constexpr const char* TITLE = "MeshSDFBenchmarks";
    // Both contenders use this count: the size of the component's thread pool, and the number of
    // std::threads as well as the z stride of the brute force, so changing it keeps the comparison
    // even.
    constexpr uint THREAD_COUNT = 8;
    constexpr float RADIUS = 1.0f;
    // A subdivision splits each triangle in four, so three of them turn the 20 faces of an
    // icosahedron into 20 * 4^3 = 1,280.
    constexpr uint SUBDIVISIONS = 3;

    // Finds which feature of the triangle p projects onto, trying corners and edges before the
    // interior. For a = (0,0,0), b = (1,0,0), c = (0,1,0) and p = (0.25,0.25,1), no early return
    // applies: va = 0.5, vb = 0.25 and vc = 0.25, giving (0.25,0.25,0).
    glm::vec3 ClosestPointOnTriangle(const glm::vec3& p, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c)
    {
        const glm::vec3 ab = b - a;
        const glm::vec3 ac = c - a;
        const glm::vec3 ap = p - a;
        const float d1 = glm::dot(ab, ap);
        const float d2 = glm::dot(ac, ap);
        if (d1 <= 0.0f && d2 <= 0.0f)
            return a;
        const glm::vec3 bp = p - b;
        const float d3 = glm::dot(ab, bp);
        const float d4 = glm::dot(ac, bp);
        if (d3 >= 0.0f && d4 <= d3)
            return b;
        const float vc = d1 * d4 - d3 * d2;
        // d1 - d3 is the squared length of ab, so the quotient is the fraction of the way from a
        // to b; the signs of d1 and d3 keep it within 0 to 1.
        if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f)
            return a + ab * (d1 / (d1 - d3));
        const glm::vec3 cp = p - c;
        const float d5 = glm::dot(ab, cp);
        const float d6 = glm::dot(ac, cp);
        if (d6 >= 0.0f && d5 <= d6)
            return c;
        const float vb = d5 * d2 - d1 * d6;
        if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f)
            return a + ac * (d2 / (d2 - d6));
        const float va = d3 * d6 - d5 * d4;
        // d4 - d3 and d5 - d6 measure p along bc from b and from c; their sum is the squared
        // length of bc.
        if (va <= 0.0f && (d4 - d3) >= 0.0f && (d5 - d6) >= 0.0f)
            return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
        const float denominator = 1.0f / (va + vb + vc);
        return a + ab * (vb * denominator) + ac * (vc * denominator);
    }

    // A sphere mesh in the scene and a mesh component over it, on the benchmark's renderer.
    struct SDFScene
    {
        SDFScene()
        {
            m_mesh = TestSupport::Icosphere(RADIUS, SUBDIVISIONS);
            m_instance = TestSupport::AddMeshInstance(m_scene, m_mesh, glm::mat4(1.0f));
            m_component.emplace(m_scene.createObject<Procedural>(), &m_system);
            m_component->m_meshes = {m_instance};
        }

        ~SDFScene()
        {
            // The component goes before the scratch resources it shares with others of its type,
            // and while the scene and system it was built on still exist.
            m_component.reset();
            Procedurals::MeshProceduralComponent::ReleaseScratchResources();
        }

        TestSupport::TriangleMesh m_mesh;
        Scene m_scene;
        Procedurals::ProceduralSystem m_system;
        ObjectRef<Instance> m_instance;
        // Optional so that the constructor can build it once the instance exists, and the
        // destructor can end it ahead of the other members.
        std::optional<Procedurals::MeshProceduralComponent> m_component;
    };

    void BM_MeshSDF(benchmark::State& state)
    {
        BenchmarkSceneEnvironment& environment = BenchmarkSceneEnvironment::Get(TITLE);
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        // Replaces whatever pool an earlier run left, so the thread count is the same for each
        // measurement.
        ThreadPool::Destroy();
        ThreadPool::Create(THREAD_COUNT);
        if (!Rendering::TextureCache::Exists() && Rendering::TextureCache::Create() != ERROR_CODE_NONE)
        {
            state.SkipWithError("no texture cache for the flooding textures");
            return;
        }
        {
            // The enclosing block ends the scene and its component before the thread pool is
            // destroyed.
            SDFScene scene;
            scene.m_component->m_gridResolution = glm::uvec3(uint(state.range(0)));
            scene.m_component->m_jfaPassCount = uint(state.range(1));
            // The first build compiles the programs.
            if (scene.m_component->update(scene.m_scene) != ERROR_CODE_NONE)
            {
                state.SkipWithError("the build failed");
                return;
            }
            // Drains the first build's GPU work, which would otherwise be counted in the first
            // timed iteration.
            glFinish();
            for (auto _ : state)
            {
                EndBenchmarkFrame(*Application::GetInstance());
                if (scene.m_component->update(scene.m_scene) != ERROR_CODE_NONE)
                {
                    state.SkipWithError("the build failed");
                    break;
                }
                glFinish();
            }
            state.counters["triangles"] = double(scene.m_mesh.m_indices.size() / 3);
        }
        state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0) * state.range(0) * state.range(0));
        ThreadPool::Destroy();
    }
    BENCHMARK(BM_MeshSDF)
        ->ArgsProduct({{32, 64, 128}, {0, 5}})
        ->ArgNames({"resolution", "passes"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    // Every cell against every triangle, z-slices shared out to eight threads, over the same box
    // (the sphere's grown by 5%).
    void BM_MeshSDFBruteForceOnCpu(benchmark::State& state)
    {
        const uint resolution = uint(state.range(0));
        const TestSupport::TriangleMesh mesh = TestSupport::Icosphere(RADIUS, SUBDIVISIONS);
        const uint triangleCount = uint(mesh.m_indices.size() / 3);
        // Corners are laid out three per triangle, sparing the inner loop the index lookups.
        std::vector<glm::vec3> corners(mesh.m_indices.size());
        std::vector<glm::vec3> normals(triangleCount);
        for (size_t i = 0; i < corners.size(); ++i)
            corners[i] = mesh.m_positions[mesh.m_indices[i]];
        for (uint t = 0; t < triangleCount; ++t)
            normals[t] = glm::normalize(glm::cross(corners[3 * t + 1] - corners[3 * t], corners[3 * t + 2] - corners[3 * t]));
        const float half = RADIUS * 1.05f;
        // At resolution 32 a cell is 2.1 / 32 = 0.065625 wide, and the first centre lies at -1.05
        // + 0.0328125 = -1.0171875.
        const float cell = 2.0f * half / float(resolution);
        std::vector<float> field(size_t(resolution) * resolution * resolution);
        for (auto _ : state)
        {
            std::vector<std::thread> threads;
            // The thread number is captured by value because the loop goes on changing it. With 32
            // slices, thread 3 takes 3, 11, 19 and 27; no two threads write the same cell, so no
            // lock is needed.
            for (uint thread = 0; thread < THREAD_COUNT; ++thread)
                threads.emplace_back([&, thread] {
                    for (uint z = thread; z < resolution; z += THREAD_COUNT)
                        for (uint y = 0; y < resolution; ++y)
                            for (uint x = 0; x < resolution; ++x)
                            {
                                const glm::vec3 p = -half + (glm::vec3(x, y, z) + 0.5f) * cell;
                                float best = INFINITY;
                                float bestCosine = 0.0f;
                                for (uint t = 0; t < triangleCount; ++t)
                                {
                                    const glm::vec3 offset =
                                        p - ClosestPointOnTriangle(p, corners[3 * t], corners[3 * t + 1], corners[3 * t + 2]);
                                    const float distance = glm::length(offset);
                                    // Positive on the side the normal points to. A centre lying on
                                    // the triangle counts as 1, which avoids dividing by zero.
                                    const float cosine = distance > 0.0f ? glm::dot(offset, normals[t]) / distance : 1.0f;
                                    const float tolerance = 1e-4f * cell;
                                    // Triangles sharing the nearest edge or corner tie up to
                                    // rounding, yet may disagree on the sign. The one facing the
                                    // cell most directly decides: of cosines 0.2 and -0.9, the
                                    // second wins and the cell is inside.
                                    if (distance < best - tolerance ||
                                        (distance <= best + tolerance && std::abs(cosine) > std::abs(bestCosine)))
                                    {
                                        best = distance;
                                        bestCosine = cosine;
                                    }
                                }
                                // x runs fastest, then y, then z: at resolution 32, cell (1,2,3)
                                // is element 1 + 32 * (2 + 32 * 3) = 3137.
                                field[x + resolution * (y + size_t(resolution) * z)] = bestCosine < 0.0f ? -best : best;
                            }
                });
            // Destroying a thread that is still joinable would terminate the program.
            for (std::thread& thread : threads)
                thread.join();
            benchmark::DoNotOptimize(field.data());
        }
        state.counters["triangles"] = double(triangleCount);
        state.SetItemsProcessed(int64_t(state.iterations()) * resolution * resolution * resolution);
    }
    // Real time matters here because the main thread mostly waits in join, so its own CPU time
    // would miss the work.
    BENCHMARK(BM_MeshSDFBruteForceOnCpu)->Arg(32)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
}
