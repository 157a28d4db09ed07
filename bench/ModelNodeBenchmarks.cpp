// Rebuilding a model node of 100 meshes (every copy, instance and matrix made again, as a change
// of the selection asks) beside importing the same glTF file into a scene with its uploads.
#include "OS.h"
#include "Runtime/ModelNode.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/Runtime.h"

#include "BenchmarkGlContext.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
    constexpr int MESH_COUNT = 100;
    constexpr const char* MODEL_NAME = "Fleet.gltf";

    // Takes three bytes at a time and writes four digits of six bits each. The 48 bytes passed
    // here divide evenly by three, so their 64 digits carry no padding; an empty vector gives an
    // empty string.
    std::string Base64(const std::vector<unsigned char>& bytes)
    {
        static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string text;
        for (size_t i = 0; i < bytes.size(); i += 3)
        {
            // Bytes past the end count as zero, and their digits become '=' below. A last lone
            // byte 0x01 gives chunk 0x010000, whose digits 0 and 16 make "AQ==".
            const uint chunk = uint(bytes[i]) << 16 | (i + 1 < bytes.size() ? uint(bytes[i + 1]) << 8 : 0) |
                               (i + 2 < bytes.size() ? uint(bytes[i + 2]) : 0);
            text += digits[(chunk >> 18) & 63];
            text += digits[(chunk >> 12) & 63];
            text += i + 1 < bytes.size() ? digits[(chunk >> 6) & 63] : '=';
            text += i + 2 < bytes.size() ? digits[chunk & 63] : '=';
        }
        return text;
    }

    // 100 meshes of one shared triangle each, every one on its own node.
    std::string BuildFleet()
    {
        // Nine floats fill the first 36 bytes and three indices the next 12. The offsets and
        // lengths of the buffer views below repeat this split, so both have to change together.
        std::vector<unsigned char> buffer(36 + 12);
        const float positions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
        const uint indices[3] = {0, 1, 2};
        std::memcpy(buffer.data(), positions, 36);
        std::memcpy(buffer.data() + 36, indices, 12);
        nlohmann::json document = {{"asset", {{"version", "2.0"}}}, {"scene", 0}};
        document["bufferViews"] = {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 36}},
                                   {{"buffer", 0}, {"byteOffset", 36}, {"byteLength", 12}}};
        document["accessors"] = {{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}},
                                 {{"bufferView", 1}, {"componentType", 5125}, {"count", 3}, {"type", "SCALAR"}}};
        nlohmann::json roots = nlohmann::json::array();
        for (int i = 0; i < MESH_COUNT; ++i)
        {
            // Each mesh names accessors 0 and 1, so the geometry is stored once however many
            // meshes there are. The first push_back turns the null member into an array.
            document["meshes"].push_back(
                {{"name", "Boat" + std::to_string(i)},
                 {"primitives", {{{"attributes", {{"POSITION", 0}}}, {"indices", 1}}}}});
            // Mesh i and node i are pushed in the same turn, which is why i serves as mesh index
            // here and as node index in the roots. The translation sets the meshes one unit apart
            // along x.
            document["nodes"].push_back({{"mesh", i}, {"translation", {float(i), 0.0f, 0.0f}}});
            roots.push_back(i);
        }
        // The extra pair of braces makes an array that holds one object, as glTF asks for its
        // scenes and buffers.
        document["scenes"] = {{{"nodes", roots}}};
        // The data URI keeps the geometry inside the document, so no second file has to be written
        // beside it.
        document["buffers"] = {{{"byteLength", buffer.size()},
                                {"uri", "data:application/octet-stream;base64," + Base64(buffer)}}};
        return document.dump();
    }

    // The file in a scratch folder that is the base folder of the file lookup.
    struct FleetFile
    {
        FleetFile()
        {
            // The process id keeps the folders of two benchmark processes running at once apart.
            folder = std::filesystem::temp_directory_path() / ("sarnu-model-bench-" + std::to_string(getpid()));
            std::filesystem::create_directories(folder);
            // The stream is a temporary and closes at the end of the statement, so the file is
            // complete before a benchmark loads it.
            std::ofstream(folder / MODEL_NAME) << BuildFleet();
            std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", folder.c_str());
        }
        // Takes the file away with its folder, so a FleetFile has to outlive every load from it.
        ~FleetFile() { std::filesystem::remove_all(folder); }

        std::filesystem::path folder;
    };

    struct BenchApi : Runtime::APIBase
    {
        BenchApi() : APIBase(&TypeRecordOf<Runtime::APIBase>()) {}
        // Unloading here happens while the members of the base class still exist.
        ~BenchApi() override { unload(); }
    };

    void BM_ModelNodeRebuild(benchmark::State& state)
    {
        if (!BenchmarkSceneEnvironment::Get("ModelNodeBenchmarks").ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        FleetFile file;
        Runtime::FillNodeFactory();
        BenchApi api;
        Runtime::Layer& layer = *api.m_project.emplaceLayer(1).first;
        layer.m_id = 1;
        Runtime::Asset& asset = *api.m_project.emplaceAsset(1).first;
        asset.m_id = 1;
        asset.m_filename = MODEL_NAME;
        Runtime::Node& record = *api.m_project.emplaceNode(api.m_project.emplaceNodeMap(1), 1).first;
        record.m_id = 1;
        // The object is made from the hash of ModelNode, which is what makes the static_cast below
        // valid. The factory was filled before this call.
        record.createObject(TypeRecordOf<Runtime::ModelNode>().m_hash);
        auto& node = *static_cast<Runtime::ModelNode*>(record.m_object);
        node.m_model.m_id = 1;
        asset.refresh(api);
        asset.refresh(api);
        node.update(api);
        // Without this check a model that failed to load would be timed as a very fast rebuild of
        // nothing.
        if (node.m_meshObjects.size() != MESH_COUNT)
        {
            state.SkipWithError("the model did not load");
            return;
        }
        for (auto _ : state)
        {
            // Both words draw every mesh; the changed hash rebuilds them all.
            node.m_meshes.m_flags ^= Runtime::ModelNode::MESHES_ALL_SELECTED;
            node.update(api);
            benchmark::DoNotOptimize(node.m_meshObjects.data());
        }
        state.SetItemsProcessed(int64(state.iterations()) * MESH_COUNT);
    }
    BENCHMARK(BM_ModelNodeRebuild)->Unit(benchmark::kMicrosecond);

    void BM_ModelImport(benchmark::State& state)
    {
        if (!BenchmarkSceneEnvironment::Get("ModelNodeBenchmarks").ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        FleetFile file;
        Scene scene;
        for (auto _ : state)
        {
            if (Scene::ImportAssetFile(scene, MODEL_NAME) != ERROR_CODE_NONE)
            {
                state.SkipWithError("the import failed");
                break;
            }
            // Waits until GL has carried out the uploads, so their cost falls into the iteration
            // that issued them.
            glFinish();
            state.PauseTiming();
            // Each import starts from an emptied scene, and the clearing stays out of the measured
            // time.
            scene.clear();
            state.ResumeTiming();
        }
        state.SetItemsProcessed(int64(state.iterations()) * MESH_COUNT);
    }
    BENCHMARK(BM_ModelImport)->Unit(benchmark::kMicrosecond);
} // namespace
