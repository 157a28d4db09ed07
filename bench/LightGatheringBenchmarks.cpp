// The CPU side of the frame's lights: gathering the scene's lights against the camera (the
// view-space sphere test), assigning area-light indices and sorting the visible ones by their
// nearest depth (LightCulling::GatherLights), for 16, 256, 4096 and 32768 lights of which about
// two thirds reach the view, on the calling thread and on a pool of 8 threads. The
// time_per_item counter is wall time per scene light.
#include "Rendering/GeometryBuffer.h"
#include "Rendering/Lights.h"
#include "Scene.h"
#include "ThreadPool.h"

#include <benchmark/benchmark.h>

#include <glm/gtc/matrix_transform.hpp>

#include <memory>
#include <random>

namespace
{
    struct LightScene
    {
        Scene scene;
        Camera camera;

        explicit LightScene(uint count)
        {
            camera.m_aspect = 16.0f / 9.0f;
            camera.m_far = 200.0f;
            std::mt19937 random(7);
            std::uniform_real_distribution<float> unit(0.0f, 1.0f);
            for (uint i = 0; i < count; ++i)
            {
                Light& light = *scene.createObject<Light>().resolve();
                light.m_lightType = Light::Type(i % 4 == 3 ? Light::TYPE_AREA : i % 3);
                light.m_outerRadius = 1.0f + 10.0f * unit(random);
                light.m_localMatrix = glm::translate(glm::mat4(1.0f), glm::vec3(200.0f * unit(random) - 100.0f,
                                                                                20.0f * unit(random) - 10.0f,
                                                                                -250.0f * unit(random) + 50.0f));
            }
        }

        ~LightScene()
        {
            Scene::s_areaLightIndices.clear();
            scene.clear();
        }
    };

    void GatherLights(benchmark::State& state)
    {
        const uint count = uint(state.range(0));
        const uint threads = uint(state.range(1));
        if (Rendering::GeometryBuffer::s_lights.resize(SceneConfig::MAX_LIGHT_COUNT) != ERROR_CODE_NONE ||
            Rendering::GeometryBuffer::s_areaLights.resize(SceneConfig::MAX_LIGHT_COUNT) != ERROR_CODE_NONE)
        {
            state.SkipWithError("The light arrays could not be allocated");
            return;
        }
        if (threads != 0 && ThreadPool::Create(threads) != ERROR_CODE_NONE)
        {
            state.SkipWithError("ThreadPool::Create failed");
            return;
        }
        auto fixture = std::make_unique<LightScene>(count);
        for (auto _ : state)
        {
            Scene::s_areaLightIndices.clear();
            if (Rendering::LightCulling::GatherLights(fixture->scene, fixture->camera) != ERROR_CODE_NONE)
            {
                state.SkipWithError("GatherLights failed");
                break;
            }
            benchmark::ClobberMemory();
        }
        state.counters["visible"] = double(Rendering::LightCulling::s_lightCount);
        state.SetItemsProcessed(int64(state.iterations()) * count);
        state.counters["time_per_item"] = benchmark::Counter(
            double(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
        fixture.reset();
        if (threads != 0)
            ThreadPool::Destroy();
    }
} // namespace

BENCHMARK(GatherLights)
    ->ArgNames({"lights", "threads"})
    ->ArgsProduct({{16, 256, 4096, 32768}, {0, 8}})
    ->Unit(benchmark::kMicrosecond);
