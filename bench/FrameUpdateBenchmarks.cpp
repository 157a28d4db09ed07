// The runtime object's update for shows of 10, 100 and 1,000 nodes with 0, 10 and 100 keyframed
// properties; and the step that sets the authored values aside and puts them back around the node
// updates, in the exact form the update uses (the values' bytes) beside the text form of the
// properties' own Serialize and Deserialize ("%f" text in an archive).

#include "Application.h"
#include "Archive.h"
#include "Runtime/Runtime.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{
    struct BenchNode : Runtime::NodeBase
    {
        BenchNode();
        float m_value = 0.1234567f;
        glm::vec3 m_vector{0.25f, 0.5f, 0.75f};
    };
}

REFLECT_TYPE(BenchNode, "Bench::FrameUpdateNode");

namespace
{
    BenchNode::BenchNode()
        : NodeBase(&TypeRecordOf<BenchNode>(), Runtime::NODE_KIND_ENTITY, Runtime::NODE_SYSTEM_SCENE)
    {
        registerProperty("m_value", &m_value);
        registerProperty("m_vector", &m_vector);
    }

    // One layer of nodes; the first `keyed` properties (the float, then the vector, node by node)
    // carry 24 keys on each of their tracks.
    struct Show
    {
        explicit Show(uint nodeCount, uint keyed)
        {
            m_application.m_windowWidth = 1920;
            m_application.m_windowHeight = 1080;
            // Neither timeline nor music moves: the update's own work is measured.
            m_api.m_playbackState = 2;
            m_api.m_frame = 100.0;
            Runtime::Layer& layer = *m_api.m_project.emplaceLayer(0).first;
            layer.m_id = 0;
            layer.m_ranges[0] = {0, 0, 100000};
            Runtime::Internal::Project::NodeMap& nodes = m_api.m_project.emplaceNodeMap(0);
            for (uint id = 0; id < nodeCount; ++id)
            {
                Runtime::Node& record = *m_api.m_project.emplaceNode(nodes, id).first;
                record.m_id = int(id);
                BenchNode* node = FreeList<BenchNode>::Allocate();
                record.m_object = node;
                record.m_factoryEntry = {nullptr, &Runtime::DestroyNode<BenchNode>};
                record.m_ranges[0] = {0, 0, 100000};
                node->m_record = &record;
                m_nodes.push_back(node);
            }
            for (uint i = 0; i < keyed && i / 2 < nodeCount; ++i)
            {
                Runtime::NodeProperty& property = *m_nodes[i / 2]->findProperty(i % 2 ? "m_vector" : "m_value");
                property.m_flags |= Runtime::PROPERTY_FLAG_KEYFRAMED;
                for (uint track = 0; track < property.getComponentCount(); ++track)
                    for (int key = 0; key < 24; ++key)
                    {
                        uint index = 0;
                        property.insertKeyframe(track, key * 10, &index);
                        property.getKeyframe(track, index).m_value = float(key % 5);
                    }
                m_keyed.push_back(&property);
                m_keyedNodes.push_back(m_nodes[i / 2]);
            }
        }

        ~Show()
        {
            m_api.unload();
            m_application.unbindMinimizeWindowCallback(&Runtime::APIBase::MinimizeCallback, &m_api);
        }

        Application m_application{TypeRecordOf<Application>()};
        Runtime::APIBase m_api{&TypeRecordOf<Runtime::APIBase>()};
        std::vector<BenchNode*> m_nodes;
        std::vector<Runtime::NodeProperty*> m_keyed;
        std::vector<BenchNode*> m_keyedNodes;
    };

    void BM_Update(benchmark::State& state)
    {
        Show show(uint(state.range(0)), uint(state.range(1)));
        for (auto _ : state)
            benchmark::DoNotOptimize(show.m_api.update());
        state.counters["nodes"] = double(state.range(0));
        state.counters["keyed"] = double(state.range(1));
    }

    // The set-aside step alone, as the update does it.
    void BM_SetAsideExact(benchmark::State& state)
    {
        Show show(100, uint(state.range(0)));
        std::vector<uint8> bytes;
        for (auto _ : state)
        {
            bytes.clear();
            for (Runtime::NodeProperty* property : show.m_keyed)
            {
                const size_t size = property->getComponentCount() * sizeof(float);
                const size_t offset = bytes.size();
                bytes.resize(offset + size);
                std::memcpy(bytes.data() + offset, property->m_data, size);
            }
            size_t offset = 0;
            for (Runtime::NodeProperty* property : show.m_keyed)
            {
                const size_t size = property->getComponentCount() * sizeof(float);
                std::memcpy(property->m_data, bytes.data() + offset, size);
                offset += size;
            }
            benchmark::DoNotOptimize(bytes.data());
        }
    }

    // The same through each property's Serialize and Deserialize, one archive object per node.
    void BM_SetAsideText(benchmark::State& state)
    {
        Show show(100, uint(state.range(0)));
        static char storage[4096];
        Archive archive(storage, sizeof(storage));
        for (auto _ : state)
        {
            archive.clear();
            for (size_t i = 0; i < show.m_keyed.size(); ++i)
            {
                Runtime::NodeProperty& property = *show.m_keyed[i];
                const Archive::Key id(uint(show.m_keyedNodes[i]->m_record->m_id));
                // A second property of the node joins the node's object.
                const auto found = archive.m_root.m_members.find(id);
                Archive::Value& node =
                    found != archive.m_root.m_members.end() ? found->second : archive.m_root.createValueForKey(id);
                property.m_serialize(property, archive, node.createValueForKey(Archive::Key(property.m_name)));
            }
            for (size_t i = 0; i < show.m_keyed.size(); ++i)
            {
                Runtime::NodeProperty& property = *show.m_keyed[i];
                const Archive::Key id(uint(show.m_keyedNodes[i]->m_record->m_id));
                const Archive::Value& node = archive.m_root.m_members.find(id)->second;
                const auto value = node.m_members.find(Archive::Key(property.m_name));
                property.m_deserialize(*show.m_keyedNodes[i], property, value->second);
            }
        }
    }
}

BENCHMARK(BM_Update)->ArgsProduct({{10, 100, 1000}, {0, 10, 100}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetAsideExact)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetAsideText)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
