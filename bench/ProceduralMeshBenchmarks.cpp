// The procedural mesh generator's frame (field and march on the GPU) at 32^3, 64^3 and 128^3,
// beside a C++ march of the same field with the same case tables on 1 and 8 threads. Both
// write every triangle with three vertices of its own; the counter is triangles per second.
#include "BenchmarkGlContext.h"

#include "Geometry/GeometrySystem.h"
#include "Geometry/MarchingCubesTables.h"
#include "Geometry/MeshGenerators.h"

#include <benchmark/benchmark.h>

#include <glm/common.hpp>
#include <glm/geometric.hpp>

#include <algorithm>
#include <bit>
#include <optional>
#include <thread>
#include <vector>

namespace
{
    constexpr const char* TITLE = "ProceduralMeshBenchmarks";
    // A sphere of radius 0.8 with a box cut out of it, as the procedural's SDF and in C++.
    constexpr const char* SDF_SOURCE =
        "float main(in vec3 p) { return opSubtraction(sdBox(p - vec3(0.5), vec3(0.45)), sdSphere(p, 0.8)); }";

    // The result is negative inside the solid, and max(-box, sphere) cuts the box away. At the
    // origin the box distance is about 0.087 and the sphere's is -0.8, so the result is -0.087,
    // inside. At (0.5, 0.5, 0.5) the box gives -0.45, so the result is 0.45, outside, although the
    // point lies near the sphere's surface.
    float CutSphere(const glm::vec3& p)
    {
        const glm::vec3 q = glm::abs(p - glm::vec3(0.5f)) - glm::vec3(0.45f);
        // The first term is the distance for points outside the box and 0 inside. The second is
        // the negative depth inside and 0 outside.
        const float box = glm::length(glm::max(q, 0.0f)) + std::min(std::max(q.x, std::max(q.y, q.z)), 0.0f);
        return std::max(-box, glm::length(p) - 0.8f);
    }

    struct CpuVertex
    {
        glm::vec3 m_position;
        glm::vec3 m_normal;
    };

    // The field over [-1, 1]^3 at the cell centres, then the triangles of the cells of z in
    // [zBegin, zEnd) with face normals.
    void EvaluateField(uint n, uint zBegin, uint zEnd, std::vector<float>& field)
    {
        // The cube is 2 wide, so n = 32 gives cells of 0.0625 with the first sample at -0.96875.
        const float cell = 2.0f / float(n);
        // x runs fastest, then y, then z. Slabs with separate z ranges write separate elements, so
        // threads can share the vector without a lock; it must already hold n * n * n floats.
        for (uint z = zBegin; z < zEnd; ++z)
            for (uint y = 0; y < n; ++y)
                for (uint x = 0; x < n; ++x)
                    field[x + n * (y + n * z)] =
                        CutSphere(glm::vec3(-1.0f) + (glm::vec3(x, y, z) + 0.5f) * cell);
    }

    // A cube at z also reads the samples at z + 1, so the last layer of a slab needs values
    // written by the next slab. The whole field must therefore be finished before any march
    // begins. The n samples along an axis form only n - 1 cubes, hence the z + 1 < n test for the
    // last slab.
    void MarchSlab(uint n, uint zBegin, uint zEnd, const std::vector<float>& field, std::vector<CpuVertex>& out)
    {
        using namespace Geometry::Internal;
        const float cell = 2.0f / float(n);
        // Clearing keeps the capacity, so later iterations push into memory that is already
        // allocated.
        out.clear();
        for (uint z = zBegin; z < zEnd && z + 1 < n; ++z)
            for (uint y = 0; y + 1 < n; ++y)
                for (uint x = 0; x + 1 < n; ++x)
                {
                    float values[8];
                    uint cubeCase = 0;
                    for (uint i = 0; i < 8; ++i)
                    {
                        const uint cx = x + g_cubeCorners[i][0];
                        const uint cy = y + g_cubeCorners[i][1];
                        const uint cz = z + g_cubeCorners[i][2];
                        values[i] = field[cx + n * (cy + n * cz)];
                        // Bit i is set when corner i is inside. Corners 0 and 3 alone give 1 + 8 =
                        // 9. A value of exactly 0 counts as outside.
                        cubeCase |= uint(values[i] < 0.0f) << i;
                    }
                    for (uint v = 0; v < g_numVertices[cubeCase]; v += 3)
                    {
                        glm::vec3 p[3];
                        for (uint k = 0; k < 3; ++k)
                        {
                            // Each case owns a row of TRI_TABLE_STRIDE entries, and an entry names
                            // the cube edge on which the vertex lies.
                            const uint edge = g_triTable[cubeCase * TRI_TABLE_STRIDE + v + k];
                            const uint a = g_edgeCorners[edge][0];
                            const uint b = g_edgeCorners[edge][1];
                            const glm::vec3 ca(g_cubeCorners[a][0], g_cubeCorners[a][1], g_cubeCorners[a][2]);
                            const glm::vec3 cb(g_cubeCorners[b][0], g_cubeCorners[b][1], g_cubeCorners[b][2]);
                            // This is where the linear blend of the two corner values reaches 0:
                            // -0.25 and 0.75 give t = 0.25. A cut edge has one negative end and
                            // one that is not, so the divisor is not 0.
                            const float t = -values[a] / (values[b] - values[a]);
                            // The 0.5 puts corners at cell centres, the same mapping that
                            // EvaluateField samples with.
                            p[k] = glm::vec3(-1.0f) + (glm::vec3(x, y, z) + glm::mix(ca, cb, t) + 0.5f) * cell;
                        }
                        const glm::vec3 normal = glm::normalize(glm::cross(p[1] - p[0], p[2] - p[0]));
                        for (uint k = 0; k < 3; ++k)
                            out.push_back({p[k], normal});
                    }
                }
    }

    // Field and march on `threads` threads, each a slab of z; the triangle count.
    size_t CpuMarch(uint n, uint threads, std::vector<float>& field, std::vector<std::vector<CpuVertex>>& slabs)
    {
        // Multiplying before dividing makes each slab end where the next begins, even when n does
        // not divide evenly: n = 10 on 4 threads gives 0-2, 2-5, 5-7 and 7-10.
        const auto range = [&](uint t) { return std::pair<uint, uint>(n * t / threads, n * (t + 1) / threads); };
        // The calling thread takes slab 0 and new threads take the rest, so one thread means no
        // std::thread at all. Starting and joining the workers is part of the measured time.
        const auto run = [&](const auto& body) {
            std::vector<std::thread> workers;
            for (uint t = 1; t < threads; ++t)
                workers.emplace_back(body, t);
            body(0);
            for (std::thread& worker : workers)
                worker.join();
        };
        // run joins its workers before it returns, which is the barrier that MarchSlab needs
        // between the two passes.
        run([&](uint t) { EvaluateField(n, range(t).first, range(t).second, field); });
        run([&](uint t) { MarchSlab(n, range(t).first, range(t).second, field, slabs[t]); });
        size_t vertices = 0;
        for (const std::vector<CpuVertex>& slab : slabs)
            vertices += slab.size();
        return vertices / 3;
    }

    void BM_CpuMarch(benchmark::State& state)
    {
        const uint n = uint(state.range(0));
        const uint threads = uint(state.range(1));
        // Allocated once, outside the timed loop. The cast makes the product size_t rather than
        // uint.
        std::vector<float> field(size_t(n) * n * n);
        std::vector<std::vector<CpuVertex>> slabs(threads);
        size_t triangles = 0;
        for (auto _ : state)
        {
            triangles = CpuMarch(n, threads, field, slabs);
            benchmark::DoNotOptimize(slabs.data());
        }
        state.counters["triangles"] = double(triangles);
        state.counters["triangles/s"] =
            benchmark::Counter(double(triangles) * double(state.iterations()), benchmark::Counter::kIsRate);
    }

    // A hidden GL window with the renderer's pools, a vertex store for the 128^3 mesh and the
    // scene's GPU resources, kept for the whole run.
    struct Environment
    {
        Environment() : m_gl(TITLE)
        {
            // The chain runs left to right and stops at the first failure, so nothing after the
            // context test runs without a context.
            m_ready = m_gl.m_context && Rendering::SamplerState::CreateDefaultSamplerStates() == ERROR_CODE_NONE &&
                      Rendering::Initialize(64, 16, 0x4000000) == ERROR_CODE_NONE &&
                      Rendering::VertexDataStore::Create(0x100000, 0x100000, 64) == ERROR_CODE_NONE &&
                      Scene::CreateDefaultMeshes() == ERROR_CODE_NONE;
        }

        // Built at the first call, which only BM_GpuMarch makes, so a run filtered to the CPU
        // march opens no window.
        static Environment& Get()
        {
            static Environment s_environment;
            return s_environment;
        }

        // Members are made in this order and destroyed in reverse, so the application outlives the
        // GL context.
        Application m_application{TypeRecordOf<Application>()};
        BenchmarkGlContext m_gl;
        bool m_ready = false;
    };

    void BM_GpuMarch(benchmark::State& state)
    {
        Environment& environment = Environment::Get();
        if (!environment.m_ready)
        {
            state.SkipWithError("no GL 4.5 context or renderer");
            return;
        }
        const uint n = uint(state.range(0));
        std::vector<float> field(size_t(n) * n * n);
        std::vector<std::vector<CpuVertex>> slabs(1);
        // One untimed CPU march supplies the triangle count, used for the capacity below and for
        // the counters.
        const uint triangles = uint(CpuMarch(n, 1, field, slabs));

        // Optionals let the teardown at the end destroy the system and the scene in a chosen
        // order.
        std::optional<Scene> scene;
        scene.emplace();
        std::optional<Geometry::GeometrySystem> system;
        system.emplace();
        Mesh initial;
        initial.m_boundsMin = glm::vec3(-1.0f);
        initial.m_boundsMax = glm::vec3(1.0f);
        const ObjectRef<Mesh> mesh = scene->createObject<Mesh>(&initial);
        const ObjectRef<Procedural> procedural = scene->createObject<Procedural>();
        Scene::ShaderRecord& record = Scene::s_proceduralShaders[procedural.resolve()->m_id];
        record.m_shader.create(SDF_SOURCE, "main");
        auto* generator = system->addComponent<Geometry::ProceduralMeshGenerator>(mesh);
        generator->m_procedural = procedural;
        generator->m_gridResolution = glm::uvec3(n);
        // Room above the CPU's count: 8000 triangles give 8000 + 1000 + 64 = 9064.
        generator->m_triangleCapacity = triangles + triangles / 8 + 64;

        // glFinish waits until the GPU is done; without it the loop would time little more than
        // the submission of commands.
        const auto frame = [&]() {
            EndBenchmarkFrame(environment.m_application);
            const ErrorCode code = system->update(*scene, 0.0f);
            glFinish();
            return code;
        };
        // The first frame builds the programs.
        if (frame() != ERROR_CODE_NONE)
            state.SkipWithError("the generation failed");
        // After SkipWithError this loop makes no iterations, and control still reaches the
        // teardown below.
        for (auto _ : state)
            frame();
        state.counters["triangles"] = double(triangles);
        state.counters["triangles/s"] =
            benchmark::Counter(double(triangles) * double(state.iterations()), benchmark::Counter::kIsRate);

        // The system goes first, as its generator refers to objects of the scene. The shader is
        // destroyed while the procedural can still be resolved to its record, and the scene
        // follows.
        system->clear();
        system.reset();
        Scene::s_proceduralShaders[procedural.resolve()->m_id].m_shader.destroy();
        scene.reset();
        Scene::BeginFrame();
        Scene::BeginFrame();
    }
} // namespace

// Wall time is used because the work happens on the GPU here and partly on worker threads in
// BM_CpuMarch, where the main thread's CPU time would miss it.
BENCHMARK(BM_GpuMarch)->Arg(32)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
// Each pair is the grid resolution and the thread count.
BENCHMARK(BM_CpuMarch)
    ->Args({32, 1})
    ->Args({32, 8})
    ->Args({64, 1})
    ->Args({64, 8})
    ->Args({128, 1})
    ->Args({128, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
