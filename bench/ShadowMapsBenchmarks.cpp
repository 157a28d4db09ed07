// Sorting a shadow view's casters by dissolve shader: 1,000 and 10,000 casters over 100 meshes
// of which every eighth has a dissolve shader, in scene order as the gather leaves them. The
// engine's sort makes one key per caster and sorts the keys; beside it the casters sorted by the
// comparison itself, as the shadow views sorted them before the keys. time_per_item is wall time
// per caster.
#include "RenderInstance.h"
#include "Rendering/RenderPass.h"
#include "Rendering/ShadowMaps.h"
#include "Scene.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace
{
    constexpr uint MESH_COUNT = 100;

    struct CasterFixture
    {
        std::vector<Rendering::RenderInstance> gathered;

        explicit CasterFixture(uint count) : gathered(count)
        {
            Scene::s_dissolveShaders.resize(MESH_COUNT);
            for (uint mesh = 0; mesh < MESH_COUNT; mesh += 8)
            {
                Scene::AcquireDissolveShader(mesh);
                Scene::GetDissolveShader(mesh)->m_shader.create(
                    "void main(in Surface surface, inout float opacity) {}\r\n");
            }
            std::mt19937 generator(7);
            for (uint i = 0; i < count; ++i)
            {
                Rendering::RenderInstance& instance = gathered[i];
                std::memset(&instance, 0, sizeof(instance));
                instance.m_meshId = generator() % MESH_COUNT;
                instance.m_instanceId = i;
            }
        }

        ~CasterFixture()
        {
            Scene::s_dissolveShaderIds.clear();
            Scene::ReleaseShaderRecords(Scene::s_dissolveShaders);
            Rendering::RenderPass::FreeListBuffers();
        }
    };

    void SetCounters(benchmark::State& state)
    {
        state.counters["time_per_item"] =
            benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
    }

    // Sorts a fresh copy of the gathered casters per iteration.
    template <typename Sort>
    void TimeSort(benchmark::State& state, Sort sort)
    {
        const uint count = uint(state.range(0));
        CasterFixture fixture(count);
        std::vector<Rendering::RenderInstance> list(count);
        for (auto _ : state)
        {
            std::memcpy(list.data(), fixture.gathered.data(), count * sizeof(Rendering::RenderInstance));
            sort(list);
            benchmark::DoNotOptimize(list.data());
        }
        SetCounters(state);
    }

    void BM_SortShadowCasters(benchmark::State& state)
    {
        TimeSort(state, [](std::vector<Rendering::RenderInstance>& list) {
            Rendering::ShadowMaps::SortShadowCasters(list.data(), uint(list.size()));
        });
    }
    BENCHMARK(BM_SortShadowCasters)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

    void BM_SortShadowCastersByComparison(benchmark::State& state)
    {
        TimeSort(state, [](std::vector<Rendering::RenderInstance>& list) {
            std::sort(list.begin(), list.end(), &Rendering::ShadowMaps::compareDissolveShaders);
        });
    }
    BENCHMARK(BM_SortShadowCastersByComparison)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
} // namespace
