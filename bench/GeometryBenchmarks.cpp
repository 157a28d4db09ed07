// The geometry system's frame: noise displacement with GPU normals for 1 to 256 plane meshes,
// beside one C++ thread that displaces the same vertices and recomputes their normals; and the
// dissolve assembly of 256 meshes that share one chain, beside 256 distinct chains.
#include "BenchmarkGlContext.h"

#include "Geometry/GeometrySystem.h"
#include "Geometry/MeshDisplacers.h"
#include "Procedurals/Bindings.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Shader.h"

#include <benchmark/benchmark.h>

#include <glm/geometric.hpp>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
    constexpr const char* TITLE = "GeometryBenchmarks";
    constexpr const char* GENERATOR_SOURCE =
        "void main(in vec3 uvw, inout vec4 color)\r\n{\r\n    color = vec4(vec3(0.1f * sin(4.0f * uvw.x + 3.0f * uvw.z)), "
        "1.0f);\r\n}\r\n";

    float Height(const glm::vec3& p)
    {
        return 0.1f * std::sin(4.0f * p.x + 3.0f * p.z);
    }

    struct Generator
    {
        Generator() { m_shader.create(GENERATOR_SOURCE); }
        ~Generator() { m_shader.destroy(); }

        Rendering::Shader m_shader;
        Procedurals::Internal::Bindings m_bindings;
    };

    // A scene of plane meshes of the factor, each with one component of the geometry system.
    struct GeometryScene
    {
        GeometryScene(uint meshCount, uint factor) : m_meshes(meshCount)
        {
            for (ObjectRef<Mesh>& mesh : m_meshes)
                mesh = Scene::CreatePlaneMesh(m_scene, factor);
        }

        ~GeometryScene()
        {
            m_system.clear();
            for (const ObjectRef<Mesh>& mesh : m_meshes)
                m_scene.destroyObject(mesh);
            // Two frame starts free the dynamic blocks of meshes that are gone.
            Scene::BeginFrame();
            Scene::BeginFrame();
        }

        bool valid() const
        {
            for (const ObjectRef<Mesh>& mesh : m_meshes)
                if (!mesh.isValid())
                    return false;
            return true;
        }

        ErrorCode frame()
        {
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
            if (const ErrorCode code = Scene::BeginFrame(); code != ERROR_CODE_NONE)
                return code;
            return m_system.update(m_scene, 0.0f);
        }

        Scene m_scene;
        Geometry::GeometrySystem m_system;
        std::vector<ObjectRef<Mesh>> m_meshes;
        Generator m_generator;
    };

    // One frame of the system with a noise displacer per mesh; the GPU time of the frame's work
    // from a timer query, which waits for it.
    void BM_GeometryUpdate(benchmark::State& state)
    {
        if (!BenchmarkSceneEnvironment::Get(TITLE).ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        GeometryScene scene(uint(state.range(0)), uint(state.range(1)));
        if (!scene.valid())
        {
            state.SkipWithError("the meshes do not fit the vertex data store");
            return;
        }
        for (const ObjectRef<Mesh>& mesh : scene.m_meshes)
        {
            auto* displacer = scene.m_system.addComponent<Geometry::NoiseMeshDisplacer>(mesh);
            displacer->addGenerator(&scene.m_generator.m_shader, &scene.m_generator.m_bindings);
        }
        // The first frame builds the programs.
        if (scene.frame() != ERROR_CODE_NONE)
        {
            state.SkipWithError("the geometry update failed");
            return;
        }
        glFinish();
        GLuint query = 0;
        glGenQueries(1, &query);
        double gpuSeconds = 0.0;
        for (auto _ : state)
        {
            glBeginQuery(GL_TIME_ELAPSED, query);
            const ErrorCode code = scene.frame();
            glEndQuery(GL_TIME_ELAPSED);
            GLuint64 nanoseconds = 0;
            glGetQueryObjectui64v(query, GL_QUERY_RESULT, &nanoseconds);
            gpuSeconds += double(nanoseconds) * 1e-9;
            if (code != ERROR_CODE_NONE)
            {
                state.SkipWithError("the geometry update failed");
                break;
            }
        }
        glDeleteQueries(1, &query);
        state.counters["gpu_ms"] = benchmark::Counter(gpuSeconds * 1e3, benchmark::Counter::kAvgIterations);
        state.counters["vertices"] = double(scene.m_meshes.size()) * double((state.range(1) + 1) * (state.range(1) + 1));
    }

    // The same displacement and normals in one C++ thread over copies of the planes.
    void BM_CpuReferenceDisplacement(benchmark::State& state)
    {
        const uint meshCount = uint(state.range(0));
        const uint n = uint(state.range(1));
        std::vector<glm::vec3> positions;
        std::vector<uint> indices;
        for (uint i = 0; i <= n; ++i)
            for (uint j = 0; j <= n; ++j)
                positions.emplace_back(2.0f * float(j) / float(n) - 1.0f, 0.0f, 2.0f * float(i) / float(n) - 1.0f);
        for (uint q = 0; q < n * n; ++q)
        {
            const uint a = q % n + (n + 1) * (q / n);
            const uint b = a + n + 1;
            indices.insert(indices.end(), {a + 1, a, b, b, b + 1, a + 1});
        }
        const glm::vec3 up(0.0f, 1.0f, 0.0f);
        std::vector<glm::vec3> displaced(positions.size());
        std::vector<glm::vec3> normals(positions.size());
        for (auto _ : state)
        {
            for (uint mesh = 0; mesh < meshCount; ++mesh)
            {
                for (size_t v = 0; v < positions.size(); ++v)
                    displaced[v] = positions[v] + Height(positions[v]) * up;
                std::fill(normals.begin(), normals.end(), glm::vec3(0.0f));
                for (size_t t = 0; t < indices.size(); t += 3)
                {
                    const glm::vec3 face = glm::cross(displaced[indices[t + 1]] - displaced[indices[t]],
                                                      displaced[indices[t + 2]] - displaced[indices[t]]);
                    const float length = glm::length(face);
                    if (length > 0.0f)
                        for (size_t k = 0; k < 3; ++k)
                            normals[indices[t + k]] += face / length;
                }
                for (glm::vec3& normal : normals)
                    normal = glm::normalize(normal);
                benchmark::DoNotOptimize(normals.data());
            }
        }
        state.counters["vertices"] = double(meshCount) * double(positions.size());
    }

    // The dissolve assembly of 256 meshes: one chain shared by all (range 1) or one per mesh.
    void BM_DissolveAssembly(benchmark::State& state)
    {
        if (!BenchmarkSceneEnvironment::Get(TITLE).ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        const bool shared = state.range(0) != 0;
        GeometryScene scene(256, 1);
        uint key = 0;
        for (const ObjectRef<Mesh>& mesh : scene.m_meshes)
        {
            auto* displacer = scene.m_system.addComponent<Geometry::DissolveMeshDisplacer>(mesh);
            displacer->addGenerator(&scene.m_generator.m_shader, &scene.m_generator.m_bindings);
            displacer->m_dissolveKey = shared ? 1 : key++;
        }
        for (auto _ : state)
            if (scene.frame() != ERROR_CODE_NONE)
            {
                state.SkipWithError("the geometry update failed");
                break;
            }
    }
} // namespace

// 33 x 33 = 1,089 and 129 x 129 = 16,641 vertices. 256 meshes of 16,641 vertices with their
// displaced copies would pass the 128 MiB that a storage binding of the vertex store may span.
BENCHMARK(BM_GeometryUpdate)
    ->Args({1, 32})->Args({16, 32})->Args({256, 32})->Args({1, 128})->Args({16, 128})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuReferenceDisplacement)
    ->Args({1, 32})->Args({16, 32})->Args({256, 32})->Args({1, 128})->Args({16, 128})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DissolveAssembly)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
