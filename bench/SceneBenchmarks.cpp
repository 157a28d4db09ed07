// The per-frame scene computations of every pass: filling render instances from 10,000 scene
// instances, packing 1,000 lights and copying the 11,000 transforms' and 100 meshes' matrices
// into their previous-frame slots (the end of every turn), on the calling thread and through
// the pool's parallel-for (batches of 64) at 2 and 8 threads. The time_per_item counter is wall
// time per item.
#include "Application.h"
#include "RenderInstance.h"
#include "Rendering/RenderPass.h"
#include "Scene.h"
#include "ThreadPool.h"

#include <benchmark/benchmark.h>

#include <glm/gtc/matrix_transform.hpp>

#include <memory>
#include <string>
#include <vector>

namespace
{
    // Builds one synthetic scene and times three per-index jobs over it, each a SceneFixture
    // method that handles item i alone. Serial and Parallel take the job as a template argument
    // and differ in who runs the index loop; both build a new fixture before timing starts and
    // report through Finish. The fixture also fills static tables of Scene and RenderPass, which
    // its destructor empties, so two fixtures must not be alive at once. A static initialiser at
    // the end registers every combination of job and thread count.
    constexpr uint INSTANCE_COUNT = 10000;
    constexpr uint LIGHT_COUNT = 1000;
    constexpr uint MESH_COUNT = 100;

    // A scene shaped like a show's: many instances over fewer meshes, each under its own transform.
    struct SceneFixture
    {
        Scene scene;
        // Both output arrays are sized up front, so item i writes its own element and parallel
        // batches need no lock or reallocation.
        std::vector<Rendering::RenderInstance> instances;
        std::vector<PackedLight> lights;
        Rendering::DefaultRenderPass pass;

        SceneFixture() : instances(INSTANCE_COUNT), lights(LIGHT_COUNT)
        {
            pass.m_flags = Rendering::RENDER_PASS_FLAG_OPAQUE | Rendering::RENDER_PASS_FLAG_RAYTRACED;
            // The static table keeps the address of a member, so the fixture must stay where it
            // was built and the destructor must take the pointer out again.
            Rendering::RenderPass::s_renderPasses[0] = &pass;
            Rendering::RenderPass::s_renderPassCount = 1;

            std::vector<ObjectRef<Mesh>> meshes;
            for (uint i = 0; i < MESH_COUNT; ++i)
            {
                const ObjectRef<Texture> texture = scene.createObject<Texture>();
                texture.resolve()->m_flags = Texture::TEXTURE_FLAG_TRANSPARENT;
                texture.resolve()->m_channels = 4;
                texture.resolve()->m_arrayLocation = i;
                const ObjectRef<Material> material = scene.createObject<Material>();
                material.resolve()->m_albedoMap = texture;
                // Opacity runs from 0.5 to 0.995, so it stays below 1 for every mesh.
                material.resolve()->m_opacity = 0.5f + 0.005f * float(i);
                const ObjectRef<Mesh> mesh = scene.createObject<Mesh>();
                Mesh& record = *mesh.resolve();
                record.m_material = material;
                record.m_indexCount = 36;
                record.m_boundsMin = glm::vec3(-1.0f);
                record.m_boundsMax = glm::vec3(1.0f);
                record.m_matrix = glm::scale(glm::mat4(1.0f), glm::vec3(1.0f + 0.01f * float(i)));
                meshes.push_back(mesh);
            }
            for (uint i = 0; i < INSTANCE_COUNT; ++i)
            {
                const ObjectRef<Transform> transform = scene.createObject<Transform>();
                // The instances form a 100 by 100 grid. The rotation is multiplied on the right,
                // so each one turns in place before it is moved: instance 1234 lands at (34, 12,
                // 0), turned by 12.34 radians about y.
                transform.resolve()->m_worldMatrix =
                    glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(float(i % 100), float(i / 100), 0.0f)),
                                0.01f * float(i), glm::vec3(0.0f, 1.0f, 0.0f));
                const ObjectRef<Instance> instance = scene.createObject<Instance>();
                // Each mesh is shared by 100 instances, and consecutive instances use different
                // meshes.
                instance.resolve()->m_mesh = meshes[i % MESH_COUNT];
                instance.resolve()->m_transform = transform;
            }
            for (uint i = 0; i < LIGHT_COUNT; ++i)
            {
                const ObjectRef<Transform> transform = scene.createObject<Transform>();
                transform.resolve()->m_worldMatrix = glm::translate(glm::mat4(1.0f), glm::vec3(float(i), 5.0f, 0.0f));
                Light& light = *scene.createObject<Light>().resolve();
                // The four type values take turns, 250 lights each; the spot angles below are set
                // whatever the type.
                light.m_lightType = Light::Type(i % 4);
                light.m_spotInnerAngle = 0.4f;
                light.m_spotOuterAngle = 0.8f;
                light.m_transform = transform;
                light.m_localMatrix = glm::rotate(glm::mat4(1.0f), 0.3f, glm::vec3(1.0f, 0.0f, 0.0f));
                if (i % 4 == Light::TYPE_AREA)
                    Scene::AcquireAreaLightIndex(light.m_id);
                // Lights 0, 64, up to 960 get shadow indices 0 to 15. As 64 is a multiple of 4,
                // all sixteen have type value 0.
                if (i % 64 == 0)
                    *Scene::s_shadowCasterIndices.insert(light.m_id) = i / 64;
            }
        }

        ~SceneFixture()
        {
            // These tables are static and outlive the scene, so entries keyed by this scene's
            // light ids would otherwise still be there for the next fixture.
            Scene::s_areaLightIndices.clear();
            Scene::s_shadowCasterIndices.clear();
            Rendering::RenderPass::s_renderPasses[0] = nullptr;
            Rendering::RenderPass::s_renderPassCount = 0;
        }

        // The same index picks the source object and the output slot, so i must stay below
        // INSTANCE_COUNT.
        void fillInstance(uint i) { Scene::ComputeInstanceBounds(instances[i], scene.getObjects<Instance>()[i]); }

        void packLight(uint i) { Scene::PackLight(lights[i], scene.getObjects<Light>()[i]); }

        // Takes the scene rather than the fixture, and an index from 0 to 10,999: one for each
        // transform, as every instance and every light owns one.
        void copyPreviousMatrices(uint i) { Application::runItem(&scene, i); }
    };

    using Item = void (SceneFixture::*)(uint);

    void Finish(benchmark::State& state, uint count)
    {
        state.SetItemsProcessed(int64(state.iterations()) * count);
        // The rate is items times iterations over the elapsed time, and kInvert turns it into
        // seconds per item: 11,000 items in 1.1 ms come out as 100 ns.
        state.counters["time_per_item"] = benchmark::Counter(
            double(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }

    template <Item item>
    void Serial(benchmark::State& state, uint count)
    {
        auto fixture = std::make_unique<SceneFixture>();
        for (auto _ : state)
        {
            for (uint i = 0; i < count; ++i)
                (fixture.get()->*item)(i);
            // Makes the compiler treat the results as read, so the writes of a pass cannot be
            // dropped.
            benchmark::ClobberMemory();
        }
        Finish(state, count);
    }

    template <Item item>
    void Parallel(benchmark::State& state, uint count, uint threads)
    {
        auto fixture = std::make_unique<SceneFixture>();
        if (ThreadPool::Create(threads) != ERROR_CODE_NONE)
        {
            state.SkipWithError("ThreadPool::Create failed");
            return;
        }
        for (auto _ : state)
        {
            // With batches of 64, the 1,000 lights split into 15 full batches and one of 40.
            ThreadPool::ParallelFor(count, 64, ThreadPool::ParallelForJob<item>, fixture.get());
            benchmark::ClobberMemory();
        }
        // The pool goes before the fixture its jobs work on, and the next run can create one with
        // another thread count.
        ThreadPool::Destroy();
        Finish(state, count);
    }

    // Running the lambda as an initialiser registers the benchmarks without a macro for each, so
    // their names can be built from the table. Each workload gives one serial and two parallel
    // entries, such as Scene/LightPacking/1000/ParallelFor/threads:8.
    const bool s_registered = [] {
        const struct
        {
            const char* name;
            void (*serial)(benchmark::State&, uint);
            void (*parallel)(benchmark::State&, uint, uint);
            uint count;
        } workloads[] = {
            {"InstanceFill", Serial<&SceneFixture::fillInstance>, Parallel<&SceneFixture::fillInstance>,
             INSTANCE_COUNT},
            {"LightPacking", Serial<&SceneFixture::packLight>, Parallel<&SceneFixture::packLight>, LIGHT_COUNT},
            {"PreviousMatrices", Serial<&SceneFixture::copyPreviousMatrices>,
             Parallel<&SceneFixture::copyPreviousMatrices>, INSTANCE_COUNT + LIGHT_COUNT},
        };
        for (const auto& workload : workloads)
        {
            const std::string prefix = std::string("Scene/") + workload.name + "/" + std::to_string(workload.count);
            benchmark::RegisterBenchmark((prefix + "/Serial").c_str(), workload.serial, workload.count)
                ->Unit(benchmark::kMicrosecond);
            // Real time is needed here because the default CPU time covers just the main thread
            // and would miss the work done by the pool's threads.
            for (const uint threads : {2u, 8u})
                benchmark::RegisterBenchmark((prefix + "/ParallelFor/threads:" + std::to_string(threads)).c_str(),
                                             workload.parallel, workload.count, threads)
                    ->Unit(benchmark::kMicrosecond)
                    ->UseRealTime();
        }
        return true;
    }();
}
