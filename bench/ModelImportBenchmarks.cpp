// Model import against assimp on the same files: a glTF model as GLB and as text with its
// binary buffer beside it, and OBJ files (a test model and a generated grid). Ours is timed
// without a vertex data store (the uploads fail at their first step, after everything before
// them), and with the GL store, uploads and their completion (glFinish). Assimp reads the file
// either as it parses it (no post-processing) or made into indexed triangles like ours
// (triangulated, identical vertices joined). The OBJ parse rate reads from memory.

#include "Internal/ObjLoader.h"
#include "OS.h"
#include "Scene.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <SDL2/SDL_rwops.h>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace
{
    const std::string TEST_MODELS = "/usr/share/assimp/models";

    std::string ReadFile(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // The benchmark's files in a scratch folder that is also the base folder of the file lookup.
    class ModelFiles
    {
    public:
        static ModelFiles& Get()
        {
            static ModelFiles s_files;
            return s_files;
        }

        std::string path(const char* name) const { return m_folder + "/" + name; }
        const std::string& contents(const char* name)
        {
            std::string& text = m_contents[name];
            if (text.empty())
                text = ReadFile(path(name));
            return text;
        }
        const std::string& folder() const { return m_folder; }

    private:
        ModelFiles()
        {
            m_folder = (std::filesystem::temp_directory_path() / ("ModelImportBenchmarks." + std::to_string(getpid())))
                           .string();
            std::filesystem::create_directories(m_folder);
            std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", m_folder.c_str());

            const std::string glb = ReadFile(TEST_MODELS + "/glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb");
            std::ofstream(path("engine.glb"), std::ios::binary) << glb;
            // The same model as text with its binary chunk in a file beside it.
            uint jsonLength = 0;
            uint binLength = 0;
            if (glb.size() >= 28)
            {
                std::memcpy(&jsonLength, glb.data() + 12, 4);
                if (glb.size() >= 28 + size_t(jsonLength))
                    std::memcpy(&binLength, glb.data() + 20 + jsonLength, 4);
            }
            if (glb.size() >= 28 + size_t(jsonLength) + binLength)
            {
                nlohmann::json document = nlohmann::json::parse(glb.substr(20, jsonLength), nullptr, false);
                if (document.is_object() && document["buffers"].is_array() && !document["buffers"].empty())
                    document["buffers"][0]["uri"] = "engine.bin";
                std::ofstream(path("engine.gltf"), std::ios::binary) << document.dump();
                std::ofstream(path("engine.bin"), std::ios::binary) << glb.substr(28 + jsonLength, binLength);
            }

            std::filesystem::copy_file(TEST_MODELS + "/OBJ/WusonOBJ.obj", path("wuson.obj"),
                                       std::filesystem::copy_options::overwrite_existing);

            // A 400 x 400 grid of quads with texture coordinates and normals: some 17 MB.
            constexpr int SIDE = 400;
            std::string grid;
            char line[128];
            for (int y = 0; y <= SIDE; ++y)
                for (int x = 0; x <= SIDE; ++x)
                {
                    const float fx = float(x) / SIDE;
                    const float fy = float(y) / SIDE;
                    std::snprintf(line, sizeof(line), "v %.6f %.6f %.6f\nvt %.6f %.6f\nvn 0 0 1\n", fx * 10.0f,
                                  fy * 10.0f, 0.25f * fx * fy, fx, fy);
                    grid += line;
                }
            for (int y = 0; y < SIDE; ++y)
                for (int x = 0; x < SIDE; ++x)
                {
                    const int a = y * (SIDE + 1) + x + 1;
                    const int b = a + 1;
                    const int c = a + SIDE + 2;
                    const int d = a + SIDE + 1;
                    std::snprintf(line, sizeof(line), "f %d/%d/%d %d/%d/%d %d/%d/%d %d/%d/%d\n", a, a, a, b, b, b, c,
                                  c, c, d, d, d);
                    grid += line;
                }
            std::ofstream(path("grid.obj"), std::ios::binary) << grid;
        }

        ~ModelFiles()
        {
            std::error_code ignored;
            std::filesystem::remove_all(m_folder, ignored);
        }

        std::string m_folder;
        std::map<std::string, std::string> m_contents;
    };

    // The importers log every failed upload; without a store that is one line per mesh.
    class QuietStandardError
    {
    public:
        QuietStandardError() : m_saved(dup(2))
        {
            const int none = open("/dev/null", O_WRONLY);
            dup2(none, 2);
            close(none);
        }
        ~QuietStandardError()
        {
            dup2(m_saved, 2);
            close(m_saved);
        }

    private:
        int m_saved;
    };

    void ReleaseImport(Scene& scene)
    {
        scene.clear();
        for (Scene::PendingTexture& pending : Scene::s_pendingTextures)
            Memory::Free(pending.m_data);
        Scene::s_pendingTextures.clear();
    }

    const char* const MODEL_NAMES[] = {"engine.glb", "engine.gltf", "wuson.obj", "grid.obj"};

    void SetLabel(benchmark::State& state)
    {
        state.SetLabel(MODEL_NAMES[state.range(0)]);
    }

    // Ours without a vertex data store: reading, materials, textures, cameras, animations and the
    // node tree, with the geometry gathered and de-duplicated up to its upload.
    void BM_ImportWithoutUpload(benchmark::State& state)
    {
        const char* name = MODEL_NAMES[state.range(0)];
        ModelFiles::Get();
        Scene scene;
        QuietStandardError quiet;
        for (auto _ : state)
        {
            if (Scene::ImportAssetFile(scene, name) != ERROR_CODE_NONE)
            {
                state.SkipWithError("the import failed");
                break;
            }
            state.PauseTiming();
            ReleaseImport(scene);
            state.ResumeTiming();
        }
        SetLabel(state);
    }
    BENCHMARK(BM_ImportWithoutUpload)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

    void BM_AssimpRead(benchmark::State& state)
    {
        const char* name = MODEL_NAMES[state.range(0)];
        const std::string path = ModelFiles::Get().path(name);
        const uint flags = state.range(1) ? aiProcess_Triangulate | aiProcess_JoinIdenticalVertices : 0;
        Assimp::Importer importer;
        for (auto _ : state)
        {
            const aiScene* scene = importer.ReadFile(path, flags);
            if (!scene)
            {
                state.SkipWithError(importer.GetErrorString());
                break;
            }
            state.PauseTiming();
            importer.FreeScene();
            state.ResumeTiming();
        }
        state.SetLabel(std::string(name) + (state.range(1) ? " indexed triangles" : " parse only"));
    }
    BENCHMARK(BM_AssimpRead)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);

    // OBJ text from memory into the reader's arrays, in MB/s of text.
    void BM_ObjParse(benchmark::State& state)
    {
        const char* name = MODEL_NAMES[2 + state.range(0)];
        ModelFiles& files = ModelFiles::Get();
        const std::string& text = files.contents(name);
        const std::string prefix = files.folder() + "/";
        Internal::ObjLoader loader;
        QuietStandardError quiet;
        for (auto _ : state)
        {
            SDL_RWops* stream = SDL_RWFromConstMem(text.data(), int(text.size()));
            const ErrorCode code = loader.load(stream, prefix.c_str());
            SDL_RWclose(stream);
            if (code != ERROR_CODE_NONE)
            {
                state.SkipWithError("the OBJ text did not load");
                break;
            }
            benchmark::DoNotOptimize(loader.m_indices.data());
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
        state.SetLabel(name);
    }
    BENCHMARK(BM_ObjParse)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

    void BM_AssimpObjParse(benchmark::State& state)
    {
        const char* name = MODEL_NAMES[2 + state.range(0)];
        const std::string& text = ModelFiles::Get().contents(name);
        const uint flags = state.range(1) ? aiProcess_Triangulate | aiProcess_JoinIdenticalVertices : 0;
        Assimp::Importer importer;
        for (auto _ : state)
        {
            if (!importer.ReadFileFromMemory(text.data(), text.size(), flags, "obj"))
            {
                state.SkipWithError(importer.GetErrorString());
                break;
            }
            importer.FreeScene();
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
        state.SetLabel(std::string(name) + (state.range(1) ? " indexed triangles" : " parse only"));
    }
    BENCHMARK(BM_AssimpObjParse)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

    // Ours with the vertex data store: the same import, every primitive uploaded and copied on
    // the GPU, timed until the GPU is done. Registered last, so that the store (made by the first
    // run that needs it) does not exist yet during the runs without it.
    void BM_ImportWithUpload(benchmark::State& state)
    {
        const char* name = MODEL_NAMES[state.range(0)];
        ModelFiles::Get();
        if (!BenchmarkSceneEnvironment::Get("ModelImportBenchmarks").ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        Scene scene;
        for (auto _ : state)
        {
            if (Scene::ImportAssetFile(scene, name) != ERROR_CODE_NONE)
            {
                state.SkipWithError("the import failed");
                break;
            }
            glFinish();
            state.PauseTiming();
            ReleaseImport(scene);
            state.ResumeTiming();
        }
        SetLabel(state);
    }
    BENCHMARK(BM_ImportWithUpload)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
} // namespace
