// Material shaders on llvmpipe.
//
// BM_GenerateAndBuild/materials/warm: planes whose materials carry four components each (colour,
// gradient, Voronoi cells and a code component). One iteration composes every material's shader
// (ShadingSystem::update) and draws the two G-buffer frames that upload the materials and build
// their material programs. Every iteration starts as a new process would: the engine's compiled
// programs are forgotten, so every program comes from its program binary cache or from source.
// Cold (warm = 0): each iteration gives every code component a new literal, so neither the
// engine's binary cache nor Mesa's (in a fresh folder for the run) has seen the material texts.
// Warm (warm = 1): the texts of the first iteration, so every material program loads from the
// binary cache. The other programs of the frame load from the binary cache in both.
// BM_BuildFramesOnly: the same two frames without materials, the part of each iteration above
// that is not the material programs' own.
//
// BM_ComposeUnchanged/threads: the per-frame composition of 100 materials whose components did not
// change, on the main thread alone and on pools of 2 and 8 workers: every component is refreshed and every stack merged
// again, and the unchanged text builds no program. BM_GenerateAndBuild/1/0 is the cost that rule
// saves per material: one compile and link of the same kind of text.
#include "Application.h"
#include "OS.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderPass.h"
#include "Rendering/Rendering.h"
#include "Rendering/TextureCache.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"
#include "Shading/MaterialComponents.h"
#include "Shading/ShadingSystem.h"
#include "ThreadPool.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Rendering;
namespace fs = std::filesystem;

namespace
{
    constexpr uint WIDTH = 320;
    constexpr uint HEIGHT = 180;

    // Mesa's cache in a fresh folder of the run; it is read when the context is made, so this
    // member comes before the context.
    struct FreshMesaCache
    {
        FreshMesaCache()
        {
            m_folder = fs::temp_directory_path() / ("sarnu-shading-bench-" + std::to_string(getpid()));
            fs::remove_all(m_folder);
            fs::create_directories(m_folder);
            setenv("MESA_SHADER_CACHE_DIR", m_folder.c_str(), 1);
        }
        ~FreshMesaCache()
        {
            std::error_code error;
            fs::remove_all(m_folder, error);
        }
        fs::path m_folder;
    };

    // The renderer as start-up leaves it, with the G-buffer at 320x180 and the thread pool.
    class Environment
    {
    public:
        static Environment& Get()
        {
            static Environment s_environment;
            return s_environment;
        }

        bool ready() const { return m_ready; }

        ErrorCode drawFrame(Scene& scene)
        {
            RenderPass::ResetListCursors();
            RenderInterface::BeginFramePools(GetFrameSlot());
            ErrorCode code = Scene::BeginFrame();
            if (code == ERROR_CODE_NONE)
                code = GeometryBuffer::FillBuffers(scene, {});
            glFinish();
            RenderInterface::FenceFramePools(GetFrameSlot());
            ++m_application.m_frameCount;
            return code;
        }

        // As a new process starts: no compiled program in memory, the binary cache on disk kept.
        static bool ForgetCompiledPrograms()
        {
            return Program::TerminateShaderCache() == ERROR_CODE_NONE &&
                   Program::InitializeShaderCache() == ERROR_CODE_NONE;
        }

        bool setThreadCount(uint threadCount)
        {
            if (m_threadCount == threadCount)
                return true;
            ThreadPool::Destroy();
            m_threadCount = threadCount;
            // Without a pool a loop runs on the calling thread alone; a pool has at least two.
            return threadCount <= 1 || ThreadPool::Create(threadCount) == ERROR_CODE_NONE;
        }

    private:
        Environment()
        {
            if (!m_gl.m_context)
                return;
            m_threadCount = m_application.m_threadCount;
            m_ready = StartBenchmarkRenderer(m_application, WIDTH, HEIGHT);
        }

        ~Environment()
        {
            if (!m_gl.m_context)
                return;
            StopBenchmarkRenderer();
        }

        Application m_application{TypeRecordOf<Application>()};
        FreshMesaCache m_mesaCache;
        BenchmarkGlContext m_gl{"ShadingBenchmarks"};
        uint m_threadCount = 0;
        bool m_ready = false;
    };

    // Planes in a row seen from above, each with a material of its own and four components on it.
    struct MaterialScene
    {
        explicit MaterialScene(uint count)
        {
            Camera& camera = RenderInterface::s_camera;
            camera = Camera();
            camera.m_eye = glm::vec3(0.0f, 20.0f, 0.0f);
            camera.m_center = glm::vec3(0.0f);
            camera.m_up = glm::vec3(0.0f, 0.0f, -1.0f);
            camera.m_aspect = float(WIDTH) / float(HEIGHT);
            const ObjectRef<Mesh> base = Scene::CreatePlaneMesh(scene, 1);
            for (uint i = 0; i < count; ++i)
            {
                // Every plane needs a mesh of its own, since the mesh names the material.
                const ObjectRef<Mesh> mesh = i == 0 ? base : Scene::CreatePlaneMesh(scene, 1);
                const ObjectRef<Material> material = scene.createObject<Material>();
                const ObjectRef<Transform> transform = scene.createObject<Transform>();
                if (!mesh.isValid() || !material.isValid() || !transform.isValid())
                    return;
                mesh.resolve()->m_material = material;
                const glm::mat4 world = glm::translate(glm::mat4(1.0f), glm::vec3(-9.0f + 18.0f * float(i % 8) / 7.0f,
                                                                                  0.0f, -5.0f + float(i / 8)));
                transform.resolve()->m_worldMatrix = world;
                transform.resolve()->m_previousWorldMatrix = world;
                Instance instance;
                instance.m_mesh = mesh;
                instance.m_transform = transform;
                if (!scene.createObject<Instance>(&instance).isValid())
                    return;
                auto* colour = system.addComponent<Shading::ColorMaterialComponent>(material);
                auto* gradient = system.addComponent<Shading::GradientMaterialComponent>(material);
                auto* voronoi = system.addComponent<Shading::VoronoiCellsMaterialComponent>(material);
                auto* code = system.addComponent<Shading::CodeMaterialComponent>(material);
                if (!colour || !gradient || !voronoi || !code)
                    return;
                colour->m_color = glm::vec3(0.2f, 0.4f, 0.8f);
                gradient->m_gradientMode = Shading::GradientMaterialComponent::GRADIENT_MODE_REPEAT;
                gradient->m_outputChannels = Shading::MaterialComponentBase::OUTPUT_CHANNEL_EMISSIVITY;
                codes.push_back(code);
            }
            complete = true;
        }

        ~MaterialScene()
        {
            system.clear();
            Scene::BeginFrame();
        }

        // Texts that neither cache has seen when generation is new to the process.
        void writeCodeTexts(uint generation)
        {
            for (size_t i = 0; i < codes.size(); ++i)
                codes[i]->m_shaderSource = "void main(in Surface surface, inout Material material)\r\n{\r\n"
                                           "    material.m_emissivity += vec3(" +
                                           std::to_string(generation) + ".0 * 1e-9, " + std::to_string(i) +
                                           ".0 * 1e-9, 0.0);\r\n}\r\n";
        }

        Scene scene;
        Shading::ShadingSystem system;
        std::vector<Shading::CodeMaterialComponent*> codes;
        bool complete = false;
    };

    bool RunIteration(Environment& environment, MaterialScene& materials)
    {
        if (materials.system.update(materials.scene, 0.0f) != ERROR_CODE_NONE)
            return false;
        // The first frame uploads the materials, the second draws with every program.
        return environment.drawFrame(materials.scene) == ERROR_CODE_NONE &&
               environment.drawFrame(materials.scene) == ERROR_CODE_NONE;
    }

    void BM_GenerateAndBuild(benchmark::State& state)
    {
        Environment& environment = Environment::Get();
        if (!environment.ready() || !environment.setThreadCount(8))
            return state.SkipWithError("no GL 4.5 context with the renderer");
        MaterialScene materials(uint(state.range(0)));
        if (!materials.complete)
            return state.SkipWithError("the scene could not be made");
        const bool warm = state.range(1) != 0;
        // Never repeats within the process: a text seen before would hit a cache.
        static uint s_generation = 1;
        const uint warmGeneration = ++s_generation;
        // One frame first, so that the frame's other programs are in the binary cache and only
        // the material programs differ between cold and warm.
        materials.writeCodeTexts(warmGeneration);
        if (!RunIteration(environment, materials))
            return state.SkipWithError("a frame failed");
        for (auto _ : state)
        {
            state.PauseTiming();
            materials.writeCodeTexts(warm ? warmGeneration : ++s_generation);
            const bool forgotten = Environment::ForgetCompiledPrograms();
            state.ResumeTiming();
            if (!forgotten || !RunIteration(environment, materials))
                return state.SkipWithError("a frame failed");
        }
        state.counters["materials"] = double(state.range(0));
    }
    BENCHMARK(BM_GenerateAndBuild)
        ->ArgNames({"materials", "warm"})
        ->ArgsProduct({{1, 10, 50}, {0, 1}})
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0)
        ->UseRealTime();

    void BM_BuildFramesOnly(benchmark::State& state)
    {
        Environment& environment = Environment::Get();
        if (!environment.ready() || !environment.setThreadCount(8))
            return state.SkipWithError("no GL 4.5 context with the renderer");
        MaterialScene materials(1);
        materials.system.clear();
        if (!RunIteration(environment, materials))
            return state.SkipWithError("a frame failed");
        for (auto _ : state)
        {
            state.PauseTiming();
            const bool forgotten = Environment::ForgetCompiledPrograms();
            state.ResumeTiming();
            if (!forgotten || !RunIteration(environment, materials))
                return state.SkipWithError("a frame failed");
        }
    }
    BENCHMARK(BM_BuildFramesOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

    void BM_ComposeUnchanged(benchmark::State& state)
    {
        Environment& environment = Environment::Get();
        if (!environment.ready() || !environment.setThreadCount(uint(state.range(0))))
            return state.SkipWithError("no GL 4.5 context with the renderer");
        MaterialScene materials(100);
        if (!materials.complete)
            return state.SkipWithError("the scene could not be made");
        materials.writeCodeTexts(0);
        // The first update after the texts were set composes them; the frame builds them.
        if (!RunIteration(environment, materials) || materials.system.update(materials.scene, 0.0f) != ERROR_CODE_NONE)
            return state.SkipWithError("a frame failed");
        for (auto _ : state)
        {
            if (materials.system.update(materials.scene, 0.0f) != ERROR_CODE_NONE)
                return state.SkipWithError("the update failed");
        }
        state.counters["per_material"] = benchmark::Counter(
            100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }
    BENCHMARK(BM_ComposeUnchanged)->ArgName("threads")->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
}
