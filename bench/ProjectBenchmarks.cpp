// Project files of 10, 1,000 and 10,000 nodes, each node with a property of every value type,
// 24 keys over three tracks and two links, made by the engine's own writer: loading them into a
// runtime object (file read, reader, id remap) and storing them (writer and text), beside the
// archive alone and nlohmann-json reading and writing the same text.

#include "../tests/Framework/Runtime/NodeTestSupport.h"

#include "OS.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace
{
    constexpr uint NODES_PER_LAYER = 100;
    constexpr uint KEYS_PER_TRACK = 8;

    // Fills an empty project with values derived from the ids alone, so every run produces the
    // same content. The four assets come first, and each node picks one of them as its script by
    // id % 4.
    void BuildProject(Runtime::APIBase& api, uint nodeCount)
    {
        Runtime::Internal::Project& project = api.m_project;
        for (uint i = 0; i < 4; ++i)
        {
            Runtime::Asset& asset = *project.emplaceAsset(i).first;
            asset.m_id = int(i);
            asset.setName(nullptr);
            asset.m_filename = "Media/Scripts/script" + std::to_string(i) + ".js";
        }
        const uint64 type = TypeRecordOf<TestSupport::PropertyNode>().m_hash;
        for (uint id = 0; id < nodeCount; ++id)
        {
            // Nodes 0 to 99 fall in layer 0, nodes 100 to 199 in layer 1, and so on, so 10,000
            // nodes make 100 layers.
            const uint layerId = id / NODES_PER_LAYER;
            Runtime::Layer& layer = *project.emplaceLayer(layerId).first;
            layer.m_id = int(layerId);
            Runtime::Node& record = *project.emplaceNode(project.emplaceNodeMap(layerId), id).first;
            record.m_id = int(id);
            // The object must exist before its fields are set. The static_cast below is valid only
            // because this hash is that of PropertyNode.
            record.createObject(type);
            record.setDefaultName();
            // Node 57 gets the range 7 to 507: starts vary from 0 to 49 and the length stays 500.
            record.m_ranges[0] = {0, int(id % 50), int(id % 50 + 500)};
            auto& node = *static_cast<TestSupport::PropertyNode*>(record.m_object);
            node.m_priority = float(id % 7) * 0.5f;
            node.m_float = float(id) * 0.25f;
            node.m_vec3 = glm::vec3(float(id), -float(id), 0.125f);
            node.m_text = "node " + std::to_string(id);
            node.m_script.m_id = int(id % 4);
            // The result is dereferenced unchecked, so the name must match a property of
            // PropertyNode.
            Runtime::NodeProperty& keyed = *node.findProperty("m_vec3");
            keyed.m_flags |= Runtime::PROPERTY_FLAG_KEYFRAMED;
            for (uint track = 0; track < 3; ++track)
                for (uint k = 0; k < KEYS_PER_TRACK; ++k)
                {
                    // insertKeyframe reports the new key's position through index, which is then
                    // used to set its value. Key 3 of track 2 sits at time 72 with the value 1.5 +
                    // 2 = 3.5.
                    uint index = 0;
                    keyed.insertKeyframe(track, int(k * 24), &index);
                    keyed.getKeyframe(track, index).m_value = float(k) * 0.5f + float(track);
                }
            // Link targets wrap within the node's own layer: node 199 links to 100 and 101, not to
            // 200 and 201.
            const uint first = layerId * NODES_PER_LAYER;
            node.m_nodeRef->addLink(first + (id + 1) % NODES_PER_LAYER);
            node.m_generators.addLink(first + (id + 2) % NODES_PER_LAYER);
        }
    }

    // Returns an empty string when the file can't be opened. Binary mode keeps the length equal to
    // the bytes on disk, which Inputs relies on for its sizes.
    std::string ReadWholeFile(const std::string& path)
    {
        std::string text;
        FILE* file = std::fopen(path.c_str(), "rb");
        if (!file)
            return text;
        char block[1 << 16];
        for (size_t read; (read = std::fread(block, 1, sizeof(block), file)) != 0;)
            text.append(block, read);
        std::fclose(file);
        return text;
    }

    // The generated files live in a scratch folder for the whole run.
    struct Inputs
    {
        std::string folder;
        // File size in bytes by node count, the basis of the throughput figures of the reading
        // benchmarks.
        std::map<uint, int64_t> sizes;

        Inputs()
        {
            // mkdtemp writes the unique name over the X characters, so this must be a writable
            // array and not a pointer to a literal.
            char pattern[] = "/tmp/sarnu-project-bench-XXXXXX";
            folder = mkdtemp(pattern);
            Runtime::FillNodeFactory();
            for (uint count : {10u, 1000u, 10000u})
            {
                // A fresh API for each count keeps the nodes of one project out of the next.
                auto api = std::make_unique<Runtime::API>();
                BuildProject(*api, count);
                Archive archive(nullptr, 0);
                api->storeToArchive(archive);
                archive.writeToJSONFile(path(count).c_str());
                sizes[count] = int64_t(ReadWholeFile(path(count)).size());
            }
        }
        // Runs when the static in GetInputs is destroyed at normal program exit, so the files
        // serve all benchmarks before that.
        ~Inputs() { std::filesystem::remove_all(folder); }

        std::string name(uint count) const { return "project" + std::to_string(count) + ".sarnu"; }
        std::string path(uint count) const { return folder + "/" + name(count); }
    };

    // The first caller pays for generating all three files. The benchmarks call this before their
    // timed loops, so that cost is not measured.
    const Inputs& GetInputs()
    {
        static const Inputs s_inputs;
        return s_inputs;
    }

    // Shared by ProjectLoad and ProjectStore, so a load usually starts with an earlier project
    // still in place and its time includes dropping that one.
    Runtime::API& GetApi()
    {
        static Runtime::API s_api;
        return s_api;
    }

    uint NodeCount(const benchmark::State& state)
    {
        return uint(state.range(0));
    }

    // The whole load as the player does it: unload, file, reader, remap.
    void ProjectLoad(benchmark::State& state)
    {
        const Inputs& inputs = GetInputs();
        Runtime::API& api = GetApi();
        const std::string path = inputs.path(NodeCount(state));
        for (auto _ : state)
        {
            if (api.loadFromFile(path.c_str()) != ERROR_CODE_NONE)
                state.SkipWithError("load failed");
            benchmark::DoNotOptimize(api.m_project.m_nodes.size());
        }
        state.SetBytesProcessed(state.iterations() * inputs.sizes.at(NodeCount(state)));
    }

    // The writer into a fresh archive, and its text.
    void ProjectStore(benchmark::State& state)
    {
        const Inputs& inputs = GetInputs();
        Runtime::API& api = GetApi();
        // Loading before the loop leaves only the writing to be timed.
        if (api.loadFromFile(inputs.path(NodeCount(state)).c_str()) != ERROR_CODE_NONE)
            state.SkipWithError("load failed");
        // Kept outside the loop so that its size is still known afterwards for the byte count.
        std::string text;
        for (auto _ : state)
        {
            // A new archive for each iteration stops content from piling up; its construction and
            // destruction are timed too.
            Archive archive(nullptr, 0);
            api.storeToArchive(archive);
            archive.writeToJSONString(text);
            benchmark::DoNotOptimize(text.data());
        }
        state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
    }

    // The archive's read of the same file, as the load begins.
    void ArchiveRead(benchmark::State& state)
    {
        const Inputs& inputs = GetInputs();
        // The archive is opened by bare file name below, so the base directory is pointed at the
        // scratch folder. The setting is not restored afterwards.
        std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", inputs.folder.c_str());
        const std::string name = inputs.name(NodeCount(state));
        for (auto _ : state)
        {
            // Declared before the archive that is handed this buffer, so it is destroyed after it.
            char initial[4096];
            Archive archive(initial, sizeof(initial));
            if (archive.createFromJSONFile(name.c_str()) != ERROR_CODE_NONE)
                state.SkipWithError("archive read failed");
            benchmark::DoNotOptimize(archive.m_root.m_members.size());
        }
        state.SetBytesProcessed(state.iterations() * inputs.sizes.at(NodeCount(state)));
    }

    void NlohmannParse(benchmark::State& state)
    {
        const Inputs& inputs = GetInputs();
        const std::string path = inputs.path(NodeCount(state));
        for (auto _ : state)
        {
            // The file is read inside the loop so that the comparison with ArchiveRead, which also
            // starts from the file, includes the same step.
            const std::string text = ReadWholeFile(path);
            // The false turns exceptions off: a syntax error yields a discarded value, which the
            // next test catches.
            const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
            if (document.is_discarded())
                state.SkipWithError("nlohmann-json parse failed");
            benchmark::DoNotOptimize(document.size());
        }
        state.SetBytesProcessed(state.iterations() * inputs.sizes.at(NodeCount(state)));
    }

    // nlohmann-json writing the same document as text with the same indentation.
    void NlohmannDump(benchmark::State& state)
    {
        const Inputs& inputs = GetInputs();
        // Parsed once before the loop, so only dump is timed. Unlike in NlohmannParse, a syntax
        // error throws here.
        const nlohmann::json document = nlohmann::json::parse(ReadWholeFile(inputs.path(NodeCount(state))));
        std::string text;
        for (auto _ : state)
        {
            text = document.dump(1, '\t');
            benchmark::DoNotOptimize(text.data());
        }
        state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
    }
}

// The arguments are node counts and must be among those that Inputs generates. Another count would
// have no file, and sizes.at would throw for it.
BENCHMARK(ProjectLoad)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ArchiveRead)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(NlohmannParse)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProjectStore)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(NlohmannDump)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
