// What a code node's bindings cost when a project is stored and loaded: a logic node with 1, 16
// and 256 keyframed bindings beside a node with as many keyframed float properties. Both go
// through the project writer and reader; the difference is the bindings' own records (their
// "m_bindings" entry, written beside the properties, and the properties registered anew on
// every load).

#include "Archive.h"
#include "Runtime/CoreNodes.h"
#include "Runtime/Internal/CodeNodeCommon.h"
#include "Runtime/Runtime.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
    constexpr uint KEYS_PER_TRACK = 4;
    constexpr uint MAX_VALUES = 256;

    // A node of plain float properties; the count is read when it is made.
    struct FloatsNode : Runtime::NodeBase
    {
        static inline uint s_count = 0;

        FloatsNode();

        float m_values[MAX_VALUES] = {};
        char m_names[MAX_VALUES][24] = {};
    };

    struct BenchApi : Runtime::APIBase
    {
        BenchApi() : APIBase(&TypeRecordOf<Runtime::APIBase>()) {}
    };
}

REFLECT_TYPE(FloatsNode, "Bench::FloatsNode");

namespace
{
    FloatsNode::FloatsNode()
        : NodeBase(&TypeRecordOf<FloatsNode>(), Runtime::NODE_KIND_COMPONENT, Runtime::NODE_SYSTEM_NONE)
    {
        for (uint i = 0; i < s_count; ++i)
        {
            std::snprintf(m_names[i], sizeof(m_names[i]), "m_value%u", i);
            registerProperty(m_names[i], &m_values[i]);
        }
    }

    void AddKeys(Runtime::NodeProperty& property)
    {
        property.m_flags = Runtime::PROPERTY_FLAG_KEYFRAMED;
        for (uint k = 0; k < KEYS_PER_TRACK; ++k)
        {
            uint index = 0;
            property.insertKeyframe(0, int(k * 12), &index);
            property.getKeyframe(0, index).m_value = float(k) * 0.5f;
        }
    }

    // The reader keeps a node object of the type it reads, so no factory is involved.
    template <typename T>
    T& Attach(Runtime::Node& record)
    {
        record.m_object = Runtime::CreateNode<T>();
        record.m_factoryEntry = {&Runtime::CreateNode<T>, &Runtime::DestroyNode<T>};
        return *static_cast<T*>(record.m_object);
    }

    // One layer holding one node of the type, filled with `count` keyframed values.
    std::unique_ptr<BenchApi> MakeProject(bool bindings, uint count)
    {
        auto api = std::make_unique<BenchApi>();
        Runtime::Layer& layer = *api->m_project.emplaceLayer(0).first;
        layer.m_id = 0;
        Runtime::Node& record = *api->m_project.emplaceNode(api->m_project.emplaceNodeMap(0), 0).first;
        record.m_id = 0;
        if (bindings)
        {
            auto& node = Attach<Runtime::LogicNode>(record);
            Runtime::Internal::Bindings& table = node.m_common->m_bindings;
            for (uint i = 0; i < count; ++i)
            {
                Runtime::Internal::Bindings::Binding& binding = *table.insertBinding();
                std::snprintf(binding.m_name, sizeof(binding.m_name), "value%u", i);
                binding.m_value[0] = float(i);
                AddKeys(*node.findProperty(Runtime::Internal::Bindings::PropertyName(binding.m_id).m_text));
            }
        }
        else
        {
            FloatsNode::s_count = count;
            auto& node = Attach<FloatsNode>(record);
            for (uint i = 0; i < count; ++i)
            {
                node.m_values[i] = float(i);
                AddKeys(*node.findProperty(node.m_names[i]));
            }
        }
        return api;
    }

    void BM_Store(benchmark::State& state, bool bindings)
    {
        const std::unique_ptr<BenchApi> api = MakeProject(bindings, uint(state.range(0)));
        Archive archive(nullptr, 0);
        for (auto _ : state)
        {
            archive.clear();
            api->storeToArchive(archive);
            benchmark::DoNotOptimize(archive.m_root.m_members.size());
        }
    }

    void BM_Load(benchmark::State& state, bool bindings)
    {
        const std::unique_ptr<BenchApi> api = MakeProject(bindings, uint(state.range(0)));
        Archive archive(nullptr, 0);
        api->storeToArchive(archive);
        for (auto _ : state)
        {
            api->loadFromArchive(archive);
            // The records are the file's own: nothing to claim or give back.
            api->m_assetIdRemaps.clear();
            api->m_layerIdRemaps.clear();
            api->m_nodeIdRemaps.clear();
        }
    }

    void BM_StoreBindings(benchmark::State& state) { BM_Store(state, true); }
    void BM_StoreFloats(benchmark::State& state) { BM_Store(state, false); }
    void BM_LoadBindings(benchmark::State& state) { BM_Load(state, true); }
    void BM_LoadFloats(benchmark::State& state) { BM_Load(state, false); }
}

BENCHMARK(BM_StoreBindings)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(BM_StoreFloats)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(BM_LoadBindings)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(BM_LoadFloats)->Arg(1)->Arg(16)->Arg(256);
