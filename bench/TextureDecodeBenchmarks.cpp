// Image decoding as the texture commit runs it: every pending image decoded, resampled, reduced
// to its mip levels and block-compressed on the thread pool, one image per item; then the whole
// commit of image files read from disk, which also uploads every level into the texture arrays
// (timed up to the GPU's completion, glFinish; on llvmpipe the GPU work runs on the same cores).
// Pools of n threads run loops on n threads, the caller included; 1 is the caller alone.

#include "Application.h"
#include "Rendering/Rendering.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"
#include "ThreadPool.h"

#include "BenchmarkGlContext.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
    constexpr int IMAGE_SIDE = 1024;
    constexpr uint IMAGE_COUNT = 64;

    void AppendBytes(void* context, void* data, int size)
    {
        auto* bytes = static_cast<std::vector<uint8>*>(context);
        bytes->insert(bytes->end(), static_cast<uint8*>(data), static_cast<uint8*>(data) + size);
    }

    // A photo-like image: smooth gradients with some noise, so that neither the PNG decoder
    // nor the block compressor meets a trivial case.
    std::vector<uint8> MakeImage(uint seed, bool png)
    {
        std::vector<uint8> pixels(size_t(IMAGE_SIDE) * IMAGE_SIDE * 3);
        uint state = seed * 2654435761u + 1;
        for (int y = 0; y < IMAGE_SIDE; ++y)
            for (int x = 0; x < IMAGE_SIDE; ++x)
            {
                state = state * 1664525u + 1013904223u;
                uint8* texel = &pixels[(size_t(y) * IMAGE_SIDE + x) * 3];
                texel[0] = uint8((x + seed * 40) / 5 + (state >> 29));
                texel[1] = uint8(y / 4 + (state >> 28));
                texel[2] = uint8((x ^ y) / 8 + (state >> 30));
            }
        std::vector<uint8> file;
        if (png)
            stbi_write_png_to_func(AppendBytes, &file, IMAGE_SIDE, IMAGE_SIDE, 3, pixels.data(), IMAGE_SIDE * 3);
        else
            stbi_write_tga_to_func(AppendBytes, &file, IMAGE_SIDE, IMAGE_SIDE, 3, pixels.data());
        return file;
    }

    const std::vector<std::vector<uint8>>& GetPngFiles()
    {
        static const std::vector<std::vector<uint8>> s_files = [] {
            std::vector<std::vector<uint8>> files;
            for (uint i = 0; i < 4; ++i)
                files.push_back(MakeImage(i, true));
            return files;
        }();
        return s_files;
    }

    void DecodeItem(void*, uint index)
    {
        Scene::DecodePendingTexture(index);
    }

    // Queues the files for decoding, decodes them all on the pool and drops the pixels again.
    void DecodeAll(Scene& scene, const std::vector<std::vector<uint8>>& files, uint count)
    {
        std::vector<ObjectRef<Texture>> textures;
        for (uint i = 0; i < count; ++i)
        {
            const std::vector<uint8>& file = files[i % files.size()];
            textures.push_back(scene.createObject<Texture>(nullptr, Scene::ReleaseTextureImage));
            Scene::s_pendingTextures.push_back(
                {textures.back(), const_cast<uint8*>(file.data()), uint(file.size()), 1});
        }
        ThreadPool::ParallelFor(count, 1, ThreadPool::ParallelForJob<&DecodeItem>, nullptr);
        Scene::s_pendingTextures.clear();
        for (const ObjectRef<Texture>& texture : textures)
            scene.destroyObject(texture);
    }

    // A pool of the benchmark's thread count (1: no pool, the items run on the calling thread).
    bool CreatePool(benchmark::State& state)
    {
        const uint threads = uint(state.range(0));
        if (threads <= 1 || ThreadPool::Create(threads) == ERROR_CODE_NONE)
            return true;
        state.SkipWithError("no thread pool");
        return false;
    }

    void CountImages(benchmark::State& state)
    {
        state.counters["images_per_second"] =
            benchmark::Counter(double(state.iterations()) * IMAGE_COUNT, benchmark::Counter::kIsRate);
    }

    // 64 PNG images of 1024 x 1024 per iteration, on a pool of the given thread count.
    void BM_DecodePngImages(benchmark::State& state)
    {
        if (!CreatePool(state))
            return;
        const auto& files = GetPngFiles();
        Scene scene;
        for (auto _ : state)
            DecodeAll(scene, files, IMAGE_COUNT);
        ThreadPool::Destroy();
        CountImages(state);
    }
    BENCHMARK(BM_DecodePngImages)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

    // One uncompressed 1024 x 1024 image: its decoding is a copy, so the time is the
    // resampling and the DXT compression.
    void BM_CompressDxt(benchmark::State& state)
    {
        const std::vector<std::vector<uint8>> files{MakeImage(7, false)};
        Scene scene;
        for (auto _ : state)
            DecodeAll(scene, files, 1);
        state.counters["megapixels_per_second"] =
            benchmark::Counter(double(state.iterations()) * IMAGE_SIDE * IMAGE_SIDE / 1e6, benchmark::Counter::kIsRate);
    }
    BENCHMARK(BM_CompressDxt)->Unit(benchmark::kMillisecond);

    // 64 different PNG images of 1024 x 1024 written into a folder of their own for the whole
    // run; their names relative to that folder.
    class PngFolder
    {
    public:
        static const PngFolder& Get()
        {
            static const PngFolder s_folder;
            return s_folder;
        }

        std::filesystem::path m_path;
        std::vector<std::string> m_names;

    private:
        PngFolder()
        {
            m_path = std::filesystem::temp_directory_path() / ("SarnuPngCommit-" + std::to_string(getpid()));
            std::filesystem::create_directories(m_path);
            for (uint i = 0; i < IMAGE_COUNT; ++i)
            {
                char name[32];
                std::snprintf(name, sizeof(name), "Image%02u.png", i);
                m_names.push_back(name);
            }
            // Encoding is slow: the files are written on as many threads as there are cores.
            std::vector<std::thread> writers;
            const uint writerCount = std::max(std::thread::hardware_concurrency(), 1u);
            for (uint w = 0; w < writerCount; ++w)
                writers.emplace_back([this, w, writerCount] {
                    for (uint i = w; i < IMAGE_COUNT; i += writerCount)
                    {
                        const std::vector<uint8> file = MakeImage(100 + i, true);
                        std::FILE* out = std::fopen((m_path / m_names[i]).c_str(), "wb");
                        if (out)
                        {
                            std::fwrite(file.data(), 1, file.size(), out);
                            std::fclose(out);
                        }
                    }
                });
            for (std::thread& writer : writers)
                writer.join();
        }

        ~PngFolder()
        {
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    };

    // 64 PNG files of 1024 x 1024 per iteration through the asset import and the whole commit:
    // read from disk by the importer, decoded on a pool of the given thread count, uploaded
    // into the DXT1 array of their size class (rebuilt, as every iteration brings new textures)
    // with all their levels. Destroying the textures afterwards is not timed.
    void BM_CommitPngFiles(benchmark::State& state)
    {
        if (!BenchmarkSceneEnvironment::Get("TextureDecodeBenchmarks").ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        const PngFolder& folder = PngFolder::Get();
        if (!CreatePool(state))
            return;
        // Asset names resolve against the base folder, as those of a project do against its own.
        OS::PathTable& paths = OS::GetPaths();
        const OS::PathTable savedPaths = paths;
        std::snprintf(paths.baseDirectory, sizeof(paths.baseDirectory), "%s", folder.m_path.c_str());
        Scene scene;
        for (auto _ : state)
        {
            for (const std::string& name : folder.m_names)
                if (Scene::ImportAssetFile(scene, name.c_str()) != ERROR_CODE_NONE)
                    state.SkipWithError("an image could not be imported");
            if (Scene::CommitToTextureCache() != ERROR_CODE_NONE)
            {
                state.SkipWithError("the commit failed");
                break;
            }
            glFinish();

            state.PauseTiming();
            scene.clear();
            state.ResumeTiming();
        }
        scene.clear();
        // Drops the arrays again, so that the next run starts as this one did.
        Scene::CommitToTextureCache();
        paths = savedPaths;
        ThreadPool::Destroy();
        CountImages(state);
    }
    BENCHMARK(BM_CommitPngFiles)
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Arg(6)
        ->Arg(8)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    // The part of the commit above that stays on the main thread: the 64 images decoded
    // beforehand (not timed), the commit creates the array and uploads every level of them.
    void BM_UploadDecodedImages(benchmark::State& state)
    {
        if (!BenchmarkSceneEnvironment::Get("TextureDecodeBenchmarks").ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        const PngFolder& folder = PngFolder::Get();
        OS::PathTable& paths = OS::GetPaths();
        const OS::PathTable savedPaths = paths;
        std::snprintf(paths.baseDirectory, sizeof(paths.baseDirectory), "%s", folder.m_path.c_str());
        ThreadPool::Create(std::max(std::thread::hardware_concurrency(), 2u));
        Scene scene;
        for (auto _ : state)
        {
            state.PauseTiming();
            for (const std::string& name : folder.m_names)
                Scene::ImportAssetFile(scene, name.c_str());
            const uint pending = uint(Scene::s_pendingTextures.size());
            ThreadPool::ParallelFor(pending, 1, ThreadPool::ParallelForJob<&DecodeItem>, nullptr);
            for (Scene::PendingTexture& texture : Scene::s_pendingTextures)
                Memory::Free(texture.m_data);
            Scene::s_pendingTextures.clear();
            state.ResumeTiming();

            if (Scene::CommitToTextureCache() != ERROR_CODE_NONE)
            {
                state.SkipWithError("the commit failed");
                break;
            }
            glFinish();

            state.PauseTiming();
            scene.clear();
            state.ResumeTiming();
        }
        scene.clear();
        Scene::CommitToTextureCache();
        ThreadPool::Destroy();
        paths = savedPaths;
        CountImages(state);
    }
    BENCHMARK(BM_UploadDecodedImages)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
