// What long link lists and key tracks cost to fill, beside a plain vector holding the same:
// - n distinct ids read into a link list in one go, as the project reader does (addLinks, which
//   skips ids already linked), beside std::vector::push_back behind an unordered_set doing the
//   same skip;
// - n keys inserted into a track in ascending frames, as the project reader does, and in
//   descending frames, each before all the others, beside std::vector::insert at the same
//   positions.

#include "Runtime/Node.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace
{
    std::vector<uint> DistinctIds(uint count)
    {
        std::vector<uint> ids(count);
        for (uint i = 0; i < count; ++i)
            ids[i] = i * 2654435761u;
        return ids;
    }

    void BM_LinkListAddLinks(benchmark::State& state)
    {
        const std::vector<uint> ids = DistinctIds(uint(state.range(0)));
        for (auto _ : state)
        {
            Runtime::NodeRefBase links(Runtime::NODE_SYSTEM_NONE, Runtime::NODE_REF_MODE_MULTIPLE);
            benchmark::DoNotOptimize(links.addLinks(ids.data(), uint(ids.size())));
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }

    void BM_VectorPushBackOfNewIds(benchmark::State& state)
    {
        const std::vector<uint> ids = DistinctIds(uint(state.range(0)));
        for (auto _ : state)
        {
            std::vector<uint> links;
            std::unordered_set<uint> linked;
            for (uint id : ids)
                if (linked.insert(id).second)
                    links.push_back(id);
            benchmark::DoNotOptimize(links.data());
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }

    // The frame of the i-th of n keys: ascending when range(1) is 0, descending otherwise.
    int KeyFrame(const benchmark::State& state, int i)
    {
        return state.range(1) == 0 ? i : int(state.range(0)) - i;
    }

    void BM_TrackInsertKeyframe(benchmark::State& state)
    {
        const int count = int(state.range(0));
        for (auto _ : state)
        {
            Runtime::NodeProperty property;
            uint index = 0;
            for (int i = 0; i < count; ++i)
                property.insertKeyframe(0, KeyFrame(state, i), &index);
            benchmark::DoNotOptimize(property.getKeyframeCount(0));
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }

    void BM_VectorInsertKeyframe(benchmark::State& state)
    {
        const int count = int(state.range(0));
        for (auto _ : state)
        {
            std::vector<Runtime::Keyframe> keys;
            for (int i = 0; i < count; ++i)
            {
                const int frame = KeyFrame(state, i);
                const auto at = std::lower_bound(keys.begin(), keys.end(), frame, [](const Runtime::Keyframe& key, int f) {
                    return key.m_frameIndex < f;
                });
                keys.insert(at, Runtime::Keyframe{nullptr, frame, 0.0f, glm::vec4(0.0f)});
            }
            benchmark::DoNotOptimize(keys.data());
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }

    BENCHMARK(BM_LinkListAddLinks)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_VectorPushBackOfNewIds)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_TrackInsertKeyframe)
        ->ArgsProduct({{1000, 30000, 300000}, {0}})
        ->Args({30000, 1})
        ->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_VectorInsertKeyframe)
        ->ArgsProduct({{1000, 30000, 300000}, {0}})
        ->Args({30000, 1})
        ->Unit(benchmark::kMillisecond);
}
