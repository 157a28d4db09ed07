// The terrain generator's frame at maximum LOD 5, 6 and 7 around one camera: the CPU refinement
// alone, and the whole generation (refinement, terrain shader, both kernels on the GPU), beside
// a uniform grid of patches at the finest level through the same kernels and beside a C++ loop
// that writes the same vertices (lattice, wave heights, central-difference normals) for the
// same patch list. The counter is vertices per second.
#include "BenchmarkGlContext.h"

#include "Geometry/GeometrySystem.h"
#include "Geometry/MeshGenerators.h"
#include "Procedurals/Bindings.h"
#include "Procedurals/Internal/ShaderMerger.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/VertexDataStore.h"

#include <benchmark/benchmark.h>

#include <glm/geometric.hpp>

#include <cmath>
#include <optional>
#include <vector>

namespace
{
    using Geometry::TerrainMeshGenerator;

    constexpr const char* TITLE = "TerrainBenchmarks";
    // Has to stay the same formula as Waves() below, or the GPU and CPU benchmarks no longer do
    // the same work. Frequency is not declared in the snippet: it is the binding that Environment
    // names and sets to FREQUENCY.
    constexpr const char* WAVES_SOURCE = "void main(in vec3 uvw, inout vec4 color)\r\n{\r\n"
                                         "    color = vec4(vec3(sin(uvw.x * Frequency) * cos(uvw.y * Frequency)), 1.0f);\r\n"
                                         "}\r\n";
    constexpr float FREQUENCY = 7.0f;
    const glm::vec3 CAMERA(-60.0f, 3.0f, -40.0f);

    float Waves(glm::vec2 uv)
    {
        return std::sin(uv.x * FREQUENCY) * std::cos(uv.y * FREQUENCY);
    }

    // The two pads fill each 12-byte vec3 up to 16 bytes and the two vec2 share the last 16, so a
    // vertex takes 48 bytes.
    struct CpuVertex
    {
        glm::vec3 m_position;
        float m_pad0;
        glm::vec3 m_normal;
        float m_pad1;
        glm::vec2 m_texcoords;
        glm::vec2 m_texcoords2;
    };

    // The vertices the kernel writes for the patches, without stitching: its cost is the same
    // lattice, height and normal work per vertex.
    void WriteCpuVertices(const std::vector<TerrainMeshGenerator::Patch>& patches, std::vector<CpuVertex>& out)
    {
        // A side of PATCH_SIZE cells has one more vertex than cells. The loops below advance v ROW
        // * ROW times per patch, so PATCH_VERTEX_COUNT must be at least that for the writes to
        // stay inside the vector.
        constexpr uint ROW = TerrainMeshGenerator::PATCH_SIZE + 1;
        out.resize(patches.size() * TerrainMeshGenerator::PATCH_VERTEX_COUNT);
        CpuVertex* v = out.data();
        for (const TerrainMeshGenerator::Patch& patch : patches)
        {
            // Cells along the whole terrain side at this patch's level: each level doubles them,
            // so level 3 gives 8 * PATCH_SIZE. Its inverse du is one cell in texture coordinates.
            const float cells = float(TerrainMeshGenerator::PATCH_SIZE) * std::exp2(float(patch.m_level));
            const float du = 1.0f / cells;
            // Maps world -100..100 to 0..1: a patch starting at x = -50 gets u = 0.25.
            const glm::vec2 origin = (glm::vec2(patch.m_minX, patch.m_minZ) + 100.0f) / 200.0f;
            for (uint j = 0; j < ROW; ++j)
                for (uint i = 0; i < ROW; ++i, ++v)
                {
                    const glm::vec2 uv = origin + glm::vec2(float(i), float(j)) * du;
                    // The neighbours one cell away are evaluated from the formula, not read from
                    // other vertices, so the patch's border needs no special case.
                    const float hx = Waves(uv + glm::vec2(du, 0.0f)) - Waves(uv - glm::vec2(du, 0.0f));
                    const float hz = Waves(uv + glm::vec2(0.0f, du)) - Waves(uv - glm::vec2(0.0f, du));
                    // World distance between the two samples: two cells of du on a side of 200
                    // units. With du = 1/64 it is 6.25.
                    const float step = 2.0f * du * 200.0f;
                    v->m_position = glm::vec3(uv.x * 200.0f - 100.0f, Waves(uv), uv.y * 200.0f - 100.0f);
                    // The normal of a height field is (-dh/dx, 1, -dh/dz). The fixed 1 keeps the
                    // vector from having zero length before it is normalized.
                    v->m_normal = glm::normalize(glm::vec3(-hx / step, 1.0f, -hz / step));
                    v->m_texcoords = uv;
                    v->m_texcoords2 = uv;
                }
        }
    }

    struct Environment
    {
        Environment() : m_gl(TITLE)
        {
            // The chain stops at the first failure, so no renderer call is made without a context.
            // GpuFrame tests m_ready before it touches the GPU.
            m_ready = m_gl.m_context && Rendering::SamplerState::CreateDefaultSamplerStates() == ERROR_CODE_NONE &&
                      Rendering::Initialize(64, 16, 0x4000000) == ERROR_CODE_NONE &&
                      Rendering::VertexDataStore::Create(0x100000, 0x100000, 64) == ERROR_CODE_NONE &&
                      Scene::CreateDefaultMeshes() == ERROR_CODE_NONE;
            // Runs whether or not m_ready is set, because Terrain hands over the shader and
            // bindings without testing it.
            m_waves.create(WAVES_SOURCE);
            if (m_bindings.resize(1) == ERROR_CODE_NONE)
            {
                Procedurals::Internal::SetBindingName(m_bindings.m_entries[0], "Frequency");
                Procedurals::Internal::SetBindingFloat(m_bindings.m_entries[0], FREQUENCY);
            }
        }

        static Environment& Get()
        {
            static Environment s_environment;
            return s_environment;
        }

        Application m_application{TypeRecordOf<Application>()};
        // Declared before the shader and bindings, so the context is created before them and
        // destroyed after them.
        BenchmarkGlContext m_gl;
        Rendering::Shader m_waves;
        Procedurals::Internal::Bindings m_bindings;
        bool m_ready = false;
    };

    // A scene, a geometry system and one terrain with the waves generator.
    struct Terrain
    {
        Terrain(uint maxLod, float threshold)
        {
            m_scene.emplace();
            m_system.emplace();
            m_mesh = m_scene->createObject<Mesh>();
            m_generator = m_system->addComponent<TerrainMeshGenerator>(m_mesh);
            m_generator->m_maxLodCount = maxLod;
            m_generator->m_lodThreshold = threshold;
            Environment& environment = Environment::Get();
            // Passes addresses of members of the static Environment, which outlives the Terrain of
            // each benchmark run.
            m_generator->addGenerator(&environment.m_waves, &environment.m_bindings);
        }
        ~Terrain()
        {
            // The shader is released by the mesh's id, so this has to come before the scene that
            // holds the mesh is reset.
            if (const Mesh* mesh = m_mesh.resolve())
                Scene::ReleaseTerrainShader(mesh->m_id);
            m_system->clear();
            m_system.reset();
            m_scene.reset();
            Scene::BeginFrame();
            Scene::BeginFrame();
        }

        std::optional<Scene> m_scene;
        std::optional<Geometry::GeometrySystem> m_system;
        ObjectRef<Mesh> m_mesh;
        // Set by addComponent on m_system; not to be used once the destructor has cleared that
        // system.
        TerrainMeshGenerator* m_generator = nullptr;
    };

    // Expects the same patch count in each iteration. kIsRate divides the total by the elapsed
    // time: 100 patches over 10 iterations in 2 s give 500 * PATCH_VERTEX_COUNT per second.
    void SetVertexCounters(benchmark::State& state, size_t patches)
    {
        const double vertices = double(patches) * TerrainMeshGenerator::PATCH_VERTEX_COUNT;
        state.counters["patches"] = double(patches);
        state.counters["vertices/s"] = benchmark::Counter(vertices * double(state.iterations()), benchmark::Counter::kIsRate);
    }

    void BM_TerrainRefinement(benchmark::State& state)
    {
        Terrain terrain(uint(state.range(0)), 1.0f);
        for (auto _ : state)
        {
            terrain.m_generator->buildPatches(glm::mat4(1.0f), CAMERA);
            benchmark::DoNotOptimize(terrain.m_generator->m_patches.data());
        }
        SetVertexCounters(state, terrain.m_generator->m_patches.size());
    }

    // The GPU frame of a terrain: threshold 1 refines around the camera, threshold -1 splits
    // every patch down to the maximum LOD.
    void GpuFrame(benchmark::State& state, float threshold)
    {
        Environment& environment = Environment::Get();
        if (!environment.m_ready)
        {
            state.SkipWithError("no GL 4.5 context or renderer");
            return;
        }
        Terrain terrain(uint(state.range(0)), threshold);
        // update() takes no camera argument, so the position goes in through the renderer's static
        // camera, before the first frame.
        Rendering::RenderInterface::s_camera.m_eye = CAMERA;
        const auto frame = [&]() {
            EndBenchmarkFrame(environment.m_application);
            const ErrorCode code = terrain.m_system->update(*terrain.m_scene, 0.0f);
            // Waits for the GPU; without it the time would cover little more than submitting the
            // commands.
            glFinish();
            return code;
        };
        // The first frame builds the programs.
        if (frame() != ERROR_CODE_NONE || terrain.m_generator->m_triangleCount == 0)
        {
            state.SkipWithError("the generation failed");
            return;
        }
        for (auto _ : state)
            frame();
        SetVertexCounters(state, terrain.m_generator->m_patches.size());
    }

    void BM_TerrainGpuFrame(benchmark::State& state)
    {
        GpuFrame(state, 1.0f);
    }

    void BM_UniformGridGpuFrame(benchmark::State& state)
    {
        GpuFrame(state, -1.0f);
    }

    void BM_CpuTerrainVertices(benchmark::State& state)
    {
        Terrain terrain(uint(state.range(0)), 1.0f);
        // Built once, outside the timing. The vertex vector also lives outside the loop, so only
        // the first iteration allocates it.
        terrain.m_generator->buildPatches(glm::mat4(1.0f), CAMERA);
        std::vector<CpuVertex> vertices;
        for (auto _ : state)
        {
            WriteCpuVertices(terrain.m_generator->m_patches, vertices);
            benchmark::DoNotOptimize(vertices.data());
        }
        SetVertexCounters(state, terrain.m_generator->m_patches.size());
    }
} // namespace

BENCHMARK(BM_TerrainRefinement)->Arg(5)->Arg(6)->Arg(7)->Unit(benchmark::kMillisecond);
// Wall-clock time, because the calling thread may use little CPU time while it waits in glFinish.
// The vertices/s rate is then based on the same clock.
BENCHMARK(BM_TerrainGpuFrame)->Arg(5)->Arg(6)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UniformGridGpuFrame)->Arg(5)->Arg(6)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuTerrainVertices)->Arg(5)->Arg(6)->Arg(7)->Unit(benchmark::kMillisecond);
