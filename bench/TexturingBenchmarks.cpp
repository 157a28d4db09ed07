// The texturing system on llvmpipe, each pass timed up to the GPU's completion (glFinish).
//
// BM_MipRebuild: the mip chain of one RGBA8 slice of side 512, 1024 or 2048 rebuilt by
// FilterTexture (method 0) against the driver's own glGenerateTextureMipmap of the same
// one-slice array (method 1).
//
// BM_GenerateTexture: the texture generator over a 1024 x 1024 RGBA8 slice that copies another,
// with a chain of 1, 4 or 8 generators (each a wave of its own frequency multiplied into the
// colour), on the GPU (method 0) against the same chain in C++ on 8 threads of the thread pool
// over the same texels, stored as 8-bit values (method 1).
//
// BM_QueueFrame: one update of the texturing system with 100 queued 512 x 512 textures, each with
// one generator copying a texture of its size: plain (flipped, so generated and mip-mapped every
// frame), cached (texels kept: skipped after the first frame) and aliased (the source's slice
// shown without GPU work); and unchanged (mode 3), a generator that copies nothing, whose texels
// come from its settings alone: made in the first frame and left while its content key stays.
#include "Application.h"
#include "Procedurals/Internal/ShaderMerger.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Rendering.h"
#include "Rendering/Texture.h"
#include "Runtime/GeneratorNodeBase.h"
#include "Scene.h"
#include "Texturing/TextureGenerators.h"
#include "Texturing/TexturingSystem.h"
#include "ThreadPool.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace
{
    constexpr uint GENERATOR_SIDE = 1024;
    constexpr uint QUEUED_TEXTURES = 100;
    constexpr uint QUEUED_SIDE = 512;
    constexpr float TWO_PI = 6.2831853f;

    // A generator node whose snippet multiplies the colour by a wave of its frequency.
    class WaveGeneratorNode : public Runtime::GeneratorNodeBase
    {
    public:
        explicit WaveGeneratorNode(float frequency) : GeneratorNodeBase(&TypeRecordOf<WaveGeneratorNode>())
        {
            m_blendMode = Compositing::Internal::BLEND_MODE_REPLACE;
            const std::string snippet =
                std::string(SNIPPET_HEADER) +
                "    result = vec4(sin(uvw * Frequency * 6.2831853f) * 0.5f + 0.5f, 1.0f);\r\n" + SNIPPET_TAIL;
            m_code.create(snippet.c_str(), "main");
            if (m_parameters.resize(BASE_PARAMETER_COUNT + 1) != ERROR_CODE_NONE)
                return;
            Procedurals::Internal::BindingEntry& entry = m_parameters.m_entries[BASE_PARAMETER_COUNT];
            Procedurals::Internal::SetBindingName(entry, "Frequency");
            entry.m_kind = Procedurals::Internal::BINDING_KIND_NUMBER;
            Procedurals::Internal::SetBindingFloat(entry, frequency);
            writeParameters();
        }

        void update(Runtime::APIBase&) override {}
    };
} // namespace

REFLECT_TYPE(WaveGeneratorNode, "WaveGeneratorNode");

namespace
{
    // The renderer as start-up leaves it, with a scene and a texturing system.
    class Environment
    {
    public:
        static Environment& Get()
        {
            static Environment s_environment;
            return s_environment;
        }

        bool ready() const { return m_ready; }

        // A square RGBA8 texture with a pattern, or without pixels (a slice only).
        ObjectRef<Texture> makeTexture(uint side, bool withPixels)
        {
            const ObjectRef<Texture> handle = m_scene->createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
            Texture& texture = *handle.resolve();
            texture.m_width = texture.m_height = side;
            texture.m_channels = 4;
            texture.m_bitsPerChannel = 8;
            if (withPixels)
            {
                auto* pixels = static_cast<uint8*>(Memory::Allocate(size_t(side) * side * 4));
                for (size_t i = 0; i < size_t(side) * side * 4; ++i)
                    pixels[i] = uint8((i * 2654435761u) >> 24);
                texture.m_imageData = pixels;
            }
            return handle;
        }

        void endFrame() { EndBenchmarkFrame(m_application); }

        Application m_application{TypeRecordOf<Application>()};
        std::unique_ptr<Scene> m_scene;
        std::unique_ptr<Texturing::TexturingSystem> m_system;

    private:
        Environment() : m_gl("TexturingBenchmarks")
        {
            if (!m_gl.m_context)
                return;
            m_ready = StartBenchmarkRenderer(m_application, 64, 64);
            m_scene = std::make_unique<Scene>();
            m_system = std::make_unique<Texturing::TexturingSystem>();
        }

        ~Environment()
        {
            if (!m_gl.m_context)
                return;
            m_system.reset();
            m_scene.reset();
            for (Rendering::Texture2DArray& array : Scene::s_textureCache)
                array.destroy();
            StopBenchmarkRenderer();
        }

        BenchmarkGlContext m_gl;
        bool m_ready = false;
    };

    template <typename Work>
    double TimeToCompletion(Work work)
    {
        const auto start = std::chrono::steady_clock::now();
        work();
        glFinish();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    void BM_MipRebuild(benchmark::State& state)
    {
        Environment& environment = Environment::Get();
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        const uint side = uint(state.range(0));
        const bool driver = state.range(1) == 1;
        const ObjectRef<Texture> texture = environment.makeTexture(side, true);
        if (Scene::CommitToTextureCache() != ERROR_CODE_NONE)
        {
            state.SkipWithError("commit failed");
            return;
        }
        const Rendering::Texture2DArray* array = Texturing::TexturingSystem::FindTextureArray(*texture.resolve());
        for (auto _ : state)
        {
            ErrorCode code = ERROR_CODE_NONE;
            state.SetIterationTime(TimeToCompletion([&] {
                if (driver)
                    glGenerateTextureMipmap(array->getTexture());
                else
                    code = Texturing::TexturingSystem::FilterTexture(texture);
            }));
            environment.endFrame();
            if (code != ERROR_CODE_NONE)
            {
                state.SkipWithError("FilterTexture failed");
                break;
            }
        }
        state.counters["levels"] = double(array->getMipCount());
        environment.m_scene->destroyObject(texture);
    }
    BENCHMARK(BM_MipRebuild)
        ->ArgNames({"side", "method"})
        ->ArgsProduct({{512, 1024, 2048}, {0, 1}})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

    // The generator chain of the benchmark on the CPU, texel by texel: the source texel, each
    // generator's wave multiplied in over red, green and blue, stored as 8 bits.
    struct CpuChain
    {
        const uint8* m_source;
        uint8* m_target;
        uint m_side;
        std::vector<float> m_frequencies;

        void row(uint y) const
        {
            const float v = (float(y) + 0.5f) / float(m_side);
            for (uint x = 0; x < m_side; ++x)
            {
                const float u = (float(x) + 0.5f) / float(m_side);
                const size_t at = (size_t(y) * m_side + x) * 4;
                float color[4];
                for (int c = 0; c < 4; ++c)
                    color[c] = float(m_source[at + c]) / 255.0f;
                for (const float frequency : m_frequencies)
                {
                    const float wave[3] = {std::sin(u * frequency * TWO_PI) * 0.5f + 0.5f,
                                           std::sin(v * frequency * TWO_PI) * 0.5f + 0.5f,
                                           std::sin(0.5f * frequency * TWO_PI) * 0.5f + 0.5f};
                    for (int c = 0; c < 3; ++c)
                        color[c] *= wave[c];
                }
                for (int c = 0; c < 4; ++c)
                    m_target[at + c] = uint8(std::lround(std::fmin(std::fmax(color[c], 0.0f), 1.0f) * 255.0f));
            }
        }
    };

    void BM_GenerateTexture(benchmark::State& state)
    {
        Environment& environment = Environment::Get();
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        const uint count = uint(state.range(0));
        const bool cpu = state.range(1) == 1;
        std::vector<std::unique_ptr<WaveGeneratorNode>> nodes;
        std::vector<System::GeneratorReference> references;
        CpuChain chain{nullptr, nullptr, GENERATOR_SIDE, {}};
        for (uint i = 0; i < count; ++i)
        {
            const float frequency = 1.0f + float(i);
            nodes.push_back(std::make_unique<WaveGeneratorNode>(frequency));
            references.push_back({&nodes.back()->m_code, &nodes.back()->m_parameters});
            chain.m_frequencies.push_back(frequency);
        }
        const ObjectRef<Texture> source = environment.makeTexture(GENERATOR_SIDE, true);
        const ObjectRef<Texture> target = environment.makeTexture(GENERATOR_SIDE, false);
        std::vector<uint8> sourceTexels(size_t(GENERATOR_SIDE) * GENERATOR_SIDE * 4);
        std::memcpy(sourceTexels.data(), source.resolve()->m_imageData, sourceTexels.size());
        std::vector<uint8> targetTexels(sourceTexels.size());
        chain.m_source = sourceTexels.data();
        chain.m_target = targetTexels.data();
        if (Scene::CommitToTextureCache() != ERROR_CODE_NONE)
        {
            state.SkipWithError("commit failed");
            return;
        }
        auto* generator = environment.m_system->addComponent<Texturing::GenerateTextureComponent>(target);
        if (!generator || !generator->setGenerators(references.data(), count))
        {
            state.SkipWithError("no generator");
            return;
        }
        generator->m_copiedTexture = source;
        // The program is built before the timing.
        if (!cpu && generator->generate(*environment.m_scene) != ERROR_CODE_NONE)
        {
            state.SkipWithError("generate failed");
            return;
        }
        glFinish();
        for (auto _ : state)
        {
            if (cpu)
            {
                const auto start = std::chrono::steady_clock::now();
                ThreadPool::ParallelFor(GENERATOR_SIDE, 8, ThreadPool::ParallelForJob<&CpuChain::row>, &chain);
                state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
                benchmark::DoNotOptimize(targetTexels.data());
                continue;
            }
            ErrorCode code = ERROR_CODE_NONE;
            state.SetIterationTime(TimeToCompletion([&] { code = generator->generate(*environment.m_scene); }));
            environment.endFrame();
            if (code != ERROR_CODE_NONE)
            {
                state.SkipWithError("generate failed");
                break;
            }
        }
        environment.m_system->clear();
        environment.m_scene->destroyObject(source);
        environment.m_scene->destroyObject(target);
    }
    BENCHMARK(BM_GenerateTexture)
        ->ArgNames({"generators", "method"})
        ->ArgsProduct({{1, 4, 8}, {0, 1}})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

    void BM_QueueFrame(benchmark::State& state)
    {
        Environment& environment = Environment::Get();
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        const int mode = int(state.range(0));
        std::vector<ObjectRef<Texture>> textures;
        const ObjectRef<Texture> source = environment.makeTexture(QUEUED_SIDE, true);
        for (uint i = 0; i < QUEUED_TEXTURES; ++i)
            textures.push_back(environment.makeTexture(QUEUED_SIDE, false));
        if (Scene::CommitToTextureCache() != ERROR_CODE_NONE)
        {
            state.SkipWithError("commit failed");
            return;
        }
        for (const ObjectRef<Texture>& texture : textures)
        {
            auto* generator = environment.m_system->addComponent<Texturing::GenerateTextureComponent>(texture);
            if (!generator)
            {
                state.SkipWithError("no generator");
                return;
            }
            generator->m_copiedTexture = mode == 3 ? ObjectRef<Texture>() : source;
            generator->m_flipTexture = mode == 0;
            generator->m_cacheTexels = mode == 1;
        }
        const auto frame = [&] {
            for (const ObjectRef<Texture>& texture : textures)
                environment.m_system->addToTextureQueue(texture.resolve()->m_id);
            return environment.m_system->update(*environment.m_scene, 0.0f);
        };
        // The first frame builds the programs and, for the cached textures, their texels.
        environment.endFrame();
        if (frame() != ERROR_CODE_NONE)
        {
            state.SkipWithError("update failed");
            return;
        }
        glFinish();
        for (auto _ : state)
        {
            ErrorCode code = ERROR_CODE_NONE;
            state.SetIterationTime(TimeToCompletion([&] { code = frame(); }));
            environment.endFrame();
            if (code != ERROR_CODE_NONE)
            {
                state.SkipWithError("update failed");
                break;
            }
        }
        environment.m_system->clear();
        for (const ObjectRef<Texture>& texture : textures)
            environment.m_scene->destroyObject(texture);
        environment.m_scene->destroyObject(source);
    }
    BENCHMARK(BM_QueueFrame)
        ->ArgNames({"mode"})
        ->DenseRange(0, 3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
} // namespace
