// Generator chains over 1024x1024 texels.
//
// BM_GeneratorChainGpu: chains of 1, 4 and 8 generator nodes (noise of three octaves, ocean of
// three octaves, a four-colour ramp, the code generator's default code, then a constant, a
// colour, noise and ocean again), each blending halfway over the one before, updated as the
// runtime updates them and run by the background pass over a 1024x1024 frame on llvmpipe, up to
// the GPU's completion. The program is compiled before the timed runs, so each run merges the
// chain, writes its constants and draws.
//
// BM_GeneratorChainCpu: the same chains as the same formulas in C++, on 8 threads (rows split
// evenly), one texel after another through every generator.
#include "Application.h"
#include "Compositing/BackgroundPass.h"
#include "Compositing/CompositingSystem.h"
#include "Runtime/GeneratorNodes.h"
#include "Runtime/Runtime.h"

#include "../tests/Framework/Runtime/GeneratorFormulas.h"
#include "BenchmarkGlContext.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

using namespace Runtime;
using namespace TestSupport::GeneratorFormulas;

namespace
{
    constexpr uint SIZE = 1024;
    constexpr uint THREAD_COUNT = 8;
    constexpr float BLEND_AMOUNT = 0.5f;
    const glm::vec4 BACKGROUND(0.2f, 0.3f, 0.4f, 1.0f);

    // One shared GL context and renderer for the GPU runs. Get() builds it on first use and later
    // calls reuse it, so the start-up cost is paid once. Callers must test ready() before they
    // touch the renderer.
    class Environment
    {
    public:
        static Environment& Get()
        {
            static Environment s_environment;
            return s_environment;
        }

        bool ready() const { return m_ready; }
        void endFrame() { EndBenchmarkFrame(m_application); }

    private:
        Environment()
        {
            // Without a context the renderer is never started and m_ready keeps its initial false,
            // which the benchmark reports as a skip.
            if (!m_gl.m_context)
                return;
            m_ready = StartBenchmarkRenderer(m_application, SIZE, SIZE);
        }

        ~Environment()
        {
            // The destructor body runs before the members are destroyed, so the context object
            // still exists while the renderer stops. The test is on the context, not on m_ready,
            // so a start that reported failure is stopped too.
            if (m_gl.m_context)
                StopBenchmarkRenderer();
        }

        // Members are built in this order and destroyed in reverse: m_application exists before
        // the context and outlives it.
        Application m_application{TypeRecordOf<Application>()};
        BenchmarkGlContext m_gl{"GeneratorNodeBenchmarks"};
        bool m_ready = false;
    };

    struct BenchApi : APIBase
    {
        // The fixed frame keeps every update at the same animation time. BM_GeneratorChainCpu
        // repeats this 30 in its own time values, so the two must change together.
        BenchApi() : APIBase(&TypeRecordOf<APIBase>()) { m_frame = 30.0; }
    };

    enum Kind
    {
        KIND_NOISE,
        KIND_OCEAN,
        KIND_RAMP,
        KIND_CODE,
        KIND_CONSTANT,
        KIND_COLOR,
    };
    // A chain of length n takes the first n entries, so length 4 is noise, ocean, ramp and code.
    // The length must not exceed 8, since neither Chain nor ChainTexel checks it.
    constexpr Kind CHAIN[8] = {KIND_NOISE, KIND_OCEAN,    KIND_RAMP,  KIND_CODE,
                               KIND_CONSTANT, KIND_COLOR, KIND_NOISE, KIND_OCEAN};

    const glm::vec4 RAMP_COLORS[4] = {
        {0.0f, 0.0f, 0.2f, 1.0f}, {0.1f, 0.4f, 0.8f, 1.0f}, {0.9f, 0.8f, 0.5f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}};
    const glm::vec4 COLOR(0.8f, 0.4f, 0.1f, 1.0f);
    constexpr float CONSTANT = 0.7f;

    // The chain's nodes, owned by their freelists.
    struct Chain
    {
        explicit Chain(uint length)
        {
            for (uint i = 0; i < length; ++i)
            {
                GeneratorNodeBase* node = nullptr;
                switch (CHAIN[i])
                {
                case KIND_NOISE:
                    node = make<NoiseGeneratorNode>();
                    static_cast<NoiseGeneratorNode*>(node)->m_noiseFrequency = 8.0f;
                    break;
                case KIND_OCEAN:
                    node = make<OceanGeneratorNode>();
                    static_cast<OceanGeneratorNode*>(node)->m_seaOctaves = 3;
                    break;
                case KIND_RAMP:
                {
                    auto* ramp = make<ColorRampGeneratorNode>();
                    ramp->setColorCount(4);
                    for (uint k = 0; k < 4; ++k)
                        ramp->m_colors[k] = RAMP_COLORS[k];
                    node = ramp;
                    break;
                }
                case KIND_CODE:
                    node = make<CodeGeneratorNode>();
                    break;
                case KIND_CONSTANT:
                    node = make<ConstantGeneratorNode>();
                    static_cast<ConstantGeneratorNode*>(node)->m_constant = CONSTANT;
                    break;
                case KIND_COLOR:
                    node = make<ColorGeneratorNode>();
                    static_cast<ColorGeneratorNode*>(node)->m_color = COLOR;
                    break;
                }
                // Each kind in CHAIN has a case above, so node is not null here. A new kind
                // without a case would be dereferenced as null.
                node->m_blendAmount = BLEND_AMOUNT;
                m_nodes.push_back(node);
            }
        }

        ~Chain()
        {
            for (auto& release : m_releases)
                release();
        }

        // Allocates a node and records how to free it. m_nodes keeps only base pointers, so the
        // closure holds the concrete T that the matching FreeList needs for Delete.
        template <typename T>
        T* make()
        {
            T* node = FreeList<T>::Allocate();
            m_releases.push_back([node]() { FreeList<T>::Delete(node); });
            return node;
        }

        std::vector<GeneratorNodeBase*> m_nodes;
        std::vector<std::function<void()>> m_releases;
    };

    // What the chain gives at one texel, as the snippets compute it.
    glm::vec4 ChainTexel(uint length, const glm::vec3& uvw, float noiseTime, float oceanTime)
    {
        glm::vec4 color = BACKGROUND;
        for (uint i = 0; i < length; ++i)
        {
            glm::vec4 result(0.0f);
            // Noise, ocean and constant keep this value and spread one scalar over all four
            // components; the kinds that yield a full colour pass 15 instead.
            uint channels = 7;
            switch (CHAIN[i])
            {
            case KIND_NOISE:
                // The frequency 8 and the count 3 have to agree with the node set up in Chain, or
                // the CPU and GPU runs would compute different work.
                result = glm::vec4(Noise(uvw, {8.0f, noiseTime, 0.5f, 2.0f}, 3));
                break;
            case KIND_OCEAN:
                result = glm::vec4(Ocean(uvw, {0.16f, 4.0f, oceanTime, 10.0f}, 3));
                break;
            case KIND_RAMP:
                result = Ramp(RAMP_COLORS, 4, uvw.x);
                channels = 15;
                break;
            case KIND_CODE:
                result = DefaultCode(uvw);
                channels = 15;
                break;
            case KIND_CONSTANT:
                result = glm::vec4(CONSTANT);
                break;
            case KIND_COLOR:
                result = COLOR;
                channels = 15;
                break;
            }
            // The blended result becomes the input of the next generator, so the order of CHAIN
            // affects the final colour.
            color = BlendReplace(color, result, BLEND_AMOUNT, channels);
        }
        return color;
    }

    void BM_GeneratorChainGpu(benchmark::State& state)
    {
        Environment& environment = Environment::Get();
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context with the renderer");
            return;
        }
        const uint length = uint(state.range(0));
        BenchApi api;
        Chain chain(length);
        Scene scene;
        Compositing::CompositingSystem system;
        Compositing::BackgroundPass* pass = system.addComponent<Compositing::BackgroundPass>();
        if (!pass)
        {
            state.SkipWithError("no background pass");
            return;
        }
        pass->m_backgroundColor = glm::vec3(BACKGROUND);
        const float far = 1.0f;
        // Fills level 0 of the depth target with 1.0 once, before the warm-up; the run lambda does
        // not repeat it.
        glClearTexImage(Rendering::GeometryBuffer::Get(Rendering::GBUFFER_DEPTH).getTexture(), 0, GL_DEPTH_COMPONENT,
                        GL_FLOAT, &far);
        // One whole frame: update the nodes, rebuild the pass's generator list, composite, wait,
        // end the frame. The nodes are updated first so that the pass gets their current code and
        // parameters.
        const auto run = [&]() {
            for (GeneratorNodeBase* node : chain.m_nodes)
                node->update(api);
            // The list is refilled on each run; without clearing it, the chain would be added
            // again on top of the previous run's entries.
            pass->m_generators.clear();
            for (GeneratorNodeBase* node : chain.m_nodes)
                pass->addGenerator(&node->m_code, &node->m_parameters);
            const ErrorCode code = pass->composite(scene);
            // Blocks until the GPU has finished, so the measured time covers the drawing and not
            // just the submission of commands.
            glFinish();
            environment.endFrame();
            return code;
        };
        // The results of these runs are ignored; a failure that persists is caught in the timed
        // loop.
        for (uint warmUp = 0; warmUp < 3; ++warmUp)
            run();
        for (auto _ : state)
        {
            const auto start = std::chrono::steady_clock::now();
            const ErrorCode code = run();
            // UseManualTime makes the benchmark rely on this value, in seconds, so each iteration
            // has to set it. The span includes the end of the frame.
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (code != ERROR_CODE_NONE)
            {
                state.SkipWithError("the pass failed");
                // SkipWithError does not leave the loop by itself.
                break;
            }
        }
        // One iteration covers 1.048576 million texels, and kIsRate divides the total by the
        // measured time: 10 ms per iteration gives about 104.9.
        state.counters["Mtexels"] = benchmark::Counter(double(SIZE) * SIZE * 1e-6 * double(state.iterations()),
                                                         benchmark::Counter::kIsRate);
        system.clear();
    }
    BENCHMARK(BM_GeneratorChainGpu)->ArgName("chain")->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Unit(
        benchmark::kMillisecond);

    void BM_GeneratorChainCpu(benchmark::State& state)
    {
        const uint length = uint(state.range(0));
        std::vector<glm::vec4> image(size_t(SIZE) * SIZE);
        // With frame 30 this gives 0.625 for noise, and the next line gives 1.25 for ocean.
        const float noiseTime = float(0.5 * 30.0 / 24.0);
        const float oceanTime = float(30.0 / 24.0);
        for (auto _ : state)
        {
            // The threads are started and joined within each iteration, so their creation is part
            // of the measured time.
            std::vector<std::thread> threads;
            // t is captured by value because the loop changes it while threads run. The other
            // captures are references, which stay valid because all threads are joined before the
            // iteration ends.
            for (uint t = 0; t < THREAD_COUNT; ++t)
                threads.emplace_back([&, t]() {
                    // Thread 0 takes rows 0 to 127 and thread 7 rows 896 to 1023. The ranges do
                    // not overlap, so the writes to image need no lock.
                    for (uint y = t * SIZE / THREAD_COUNT; y < (t + 1) * SIZE / THREAD_COUNT; ++y)
                        for (uint x = 0; x < SIZE; ++x)
                            image[size_t(y) * SIZE + x] = ChainTexel(
                                length, {(float(x) + 0.5f) / SIZE, (float(y) + 0.5f) / SIZE, 0.5f}, noiseTime, oceanTime);
                });
            for (std::thread& thread : threads)
                thread.join();
            // Keeps the compiler from dropping the image writes, whose result is not read
            // anywhere.
            benchmark::DoNotOptimize(image.data());
        }
        state.counters["Mtexels"] = benchmark::Counter(double(SIZE) * SIZE * 1e-6 * double(state.iterations()),
                                                         benchmark::Counter::kIsRate);
    }
    // Wall-clock time is used because the work happens in other threads, while the main thread
    // mostly waits in join.
    BENCHMARK(BM_GeneratorChainCpu)->ArgName("chain")->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(
        benchmark::kMillisecond);
} // namespace
