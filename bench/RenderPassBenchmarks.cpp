// Sorting a frame's visible instances into render segments: 10,000 instances over two passes,
// 256 materials of which every eighth has a user shader, a quarter of them double-sided, in
// the order a parallel gather leaves them. The time_per_item counter is wall time per instance.
// Beside it: the reference the engine's sort is held to (the copy of the list, one pass that
// makes a 64-bit key of each record and std::sort of those keys), and the records sorted by
// the comparison itself, as the segments were built before the keys.
#include "RenderInstance.h"
#include "Rendering/RenderPass.h"
#include "Scene.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace
{
    constexpr uint INSTANCE_COUNT = 10000;
    constexpr uint MATERIAL_COUNT = 256;

    struct SegmentFixture
    {
        std::vector<Rendering::RenderInstance> gathered;

        SegmentFixture() : gathered(INSTANCE_COUNT)
        {
            Scene::s_materialShaders.resize(MATERIAL_COUNT);
            for (uint material = 0; material < MATERIAL_COUNT; material += 8)
            {
                Scene::AcquireMaterialShader(material);
                Scene::FindMaterialShader(material)->m_shader.create(
                    "void main(in Surface surface, inout Material material) {}\r\n");
            }
            std::mt19937 generator(7);
            for (uint i = 0; i < INSTANCE_COUNT; ++i)
            {
                Rendering::RenderInstance& instance = gathered[i];
                std::memset(&instance, 0, sizeof(instance));
                instance.m_renderPassIndex = generator() % 2;
                instance.m_materialId = generator() % MATERIAL_COUNT;
                instance.m_meshId = generator() % 100;
                instance.m_flags = generator() % 4 == 0 ? Rendering::RENDER_INSTANCE_FLAG_DOUBLE_SIDED : 0u;
                instance.m_instanceId = i;
            }
        }

        ~SegmentFixture()
        {
            Scene::s_materialShaderIds.clear();
            Scene::ReleaseShaderRecords(Scene::s_materialShaders);
            Rendering::RenderPass::FreeListBuffers();
        }
    };

    void BM_BuildRenderSegments(benchmark::State& state)
    {
        SegmentFixture fixture;
        uint segmentCount = 0;
        for (auto _ : state)
        {
            Rendering::RenderPass::ResetListCursors();
            Rendering::RenderInstance* list = Rendering::RenderPass::AllocateInstanceList(INSTANCE_COUNT);
            std::memcpy(list, fixture.gathered.data(), INSTANCE_COUNT * sizeof(Rendering::RenderInstance));
            benchmark::DoNotOptimize(Rendering::RenderPass::BuildRenderSegments(list, INSTANCE_COUNT, segmentCount));
        }
        state.counters["segments"] = double(segmentCount);
        state.counters["time_per_item"] =
            benchmark::Counter(double(INSTANCE_COUNT), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
    }
    BENCHMARK(BM_BuildRenderSegments)->Unit(benchmark::kMicrosecond);

    void BM_SortPlainKeys(benchmark::State& state)
    {
        SegmentFixture fixture;
        std::vector<Rendering::RenderInstance> list(INSTANCE_COUNT);
        std::vector<uint64> keys(INSTANCE_COUNT);
        for (auto _ : state)
        {
            std::memcpy(list.data(), fixture.gathered.data(), INSTANCE_COUNT * sizeof(Rendering::RenderInstance));
            for (uint i = 0; i < INSTANCE_COUNT; ++i)
                keys[i] = uint64(list[i].m_renderPassIndex) << 48 | uint64(list[i].m_materialId) << 24 |
                          uint64(list[i].m_flags & 1) << 14 | i;
            std::sort(keys.begin(), keys.end());
            benchmark::DoNotOptimize(keys.data());
        }
    }
    BENCHMARK(BM_SortPlainKeys)->Unit(benchmark::kMicrosecond);

    void BM_SortByComparison(benchmark::State& state)
    {
        SegmentFixture fixture;
        std::vector<Rendering::RenderInstance> list(INSTANCE_COUNT);
        for (auto _ : state)
        {
            std::memcpy(list.data(), fixture.gathered.data(), INSTANCE_COUNT * sizeof(Rendering::RenderInstance));
            std::sort(list.begin(), list.end(), Rendering::RenderPass::CompareRenderInstances);
            benchmark::DoNotOptimize(list.data());
        }
    }
    BENCHMARK(BM_SortByComparison)->Unit(benchmark::kMicrosecond);
} // namespace
