// One compaction of a particle group (ageing, kill, per-emitter counts, scan and segmenting of
// the alive list) against the same work in a plain C++ loop, at 1e4, 1e5 and 1e6 particles
// spread over 8 emitters. Lives are long enough that every particle survives, so each
// iteration does the same work. On llvmpipe the GPU kernels run on the same cores as the CPU
// loop. Times are wall-clock times up to the GPU's completion (glFinish).
#include "Application.h"
#include "OS.h"
#include "Particles/ParticleBuffers.h"
#include "Rendering/Program.h"
#include "Rendering/Rendering.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
    namespace fs = std::filesystem;

    constexpr uint EMITTERS = 8;
    constexpr float ELAPSED_TIME = 1.0f / 60.0f;

    // A hidden GL 4.5 window, the frame pools and a shader cache of its own for the whole run.
    class Environment
    {
    public:
        static Environment& Get()
        {
            static Environment s_environment;
            return s_environment;
        }

        bool ready() const { return m_ready; }

        // The application's turn: fences, the GPU's completion, the next frame's pools.
        void endFrame()
        {
            Rendering::RenderInterface::FenceFramePools(Rendering::GetFrameSlot());
            glFinish();
            ++m_application.m_frameCount;
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
        }

    private:
        Environment()
        {
            // The programs read their sources before main; only the binary cache moves here.
            m_root = fs::temp_directory_path() / ("sarnu-particle-buffers-bench-" + std::to_string(getpid()));
            fs::remove_all(m_root);
            fs::create_directories(m_root / "Media");
            std::ofstream(m_root / "Media/Root.txt", std::ios::binary) << OS::g_rootNotice;
            m_saved = OS::GetPaths();
            OS::PathTable& paths = OS::GetPaths();
            std::snprintf(paths.mediaRoot, sizeof(paths.mediaRoot), "%s", m_root.c_str());

            if (!m_gl.m_context)
                return;
            m_ready = Rendering::Program::InitializeShaderCache() == ERROR_CODE_NONE &&
                      Rendering::Initialize(m_application.m_maxDrawCount, m_application.m_maxDispatchCount,
                                            m_application.m_gpuScratchBufferSize) == ERROR_CODE_NONE;
        }

        ~Environment()
        {
            if (m_gl.m_context)
            {
                Rendering::Terminate();
                Rendering::Program::TerminateShaderCache();
            }
            OS::GetPaths() = m_saved;
            std::error_code error;
            fs::remove_all(m_root, error);
        }

        Application m_application{TypeRecordOf<Application>()};
        fs::path m_root;
        OS::PathTable m_saved{};
        BenchmarkGlContext m_gl{"ParticleBuffersBenchmarks"};
        bool m_ready = false;
    };

    // The group's particles: ages, long lives, emitters round-robin, the alive list shuffled.
    struct Group
    {
        std::vector<float> ages;
        std::vector<float> lives;
        std::vector<uint> emitters;
        std::vector<uint> alive;

        explicit Group(uint count) : ages(count, 0.0f), lives(count, 1e9f), emitters(count), alive(count)
        {
            for (uint i = 0; i < count; ++i)
                emitters[i] = i % EMITTERS;
            std::iota(alive.begin(), alive.end(), 0u);
            std::shuffle(alive.begin(), alive.end(), std::mt19937(count));
        }
    };

    template <typename T>
    void Upload(Rendering::BufferBase& buffer, const std::vector<T>& values)
    {
        glNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(values.size() * sizeof(T)), values.data());
    }

    void GpuCompactBuffers(benchmark::State& state, uint count)
    {
        Environment& environment = Environment::Get();
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        Particles::ParticleBuffers buffers;
        if (buffers.create(count) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the buffers could not be created");
            return;
        }
        for (uint i = 0; i < EMITTERS; ++i)
            buffers.acquireEmitterIndex();
        buffers.m_emitterResetFlags = 0;
        const Group group(count);
        Upload(buffers.m_ageBuffer, group.ages);
        Upload(buffers.m_lifeBuffer, group.lives);
        Upload(buffers.m_emitterBuffer, group.emitters);
        Upload(buffers.m_aliveListBuffer, group.alive);
        Upload(buffers.m_aliveListCountBuffer, std::vector<uint>{count});
        Upload(buffers.m_deadListCountBuffer, std::vector<uint>{0u});
        // Also builds every kernel before the timing starts.
        if (buffers.compactBuffers(ELAPSED_TIME) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the compaction failed");
            return;
        }
        environment.endFrame();
        uint survivors = 0;
        glGetNamedBufferSubData(buffers.m_aliveListCountBuffer.getBuffer(), 0, sizeof(uint), &survivors);
        if (survivors != count)
        {
            state.SkipWithError("particles died that should have lived");
            return;
        }
        for (auto _ : state)
        {
            buffers.compactBuffers(ELAPSED_TIME);
            environment.endFrame();
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
        buffers.destroy();
    }

    // The same compaction on the CPU: age and kill into the next list, count per emitter,
    // scan, and place each survivor in its emitter's segment.
    void CpuCompaction(benchmark::State& state, uint count)
    {
        Group group(count);
        std::vector<uint> next(count);
        std::vector<uint> dead(count);
        for (auto _ : state)
        {
            uint counts[EMITTERS] = {};
            uint nextCount = 0;
            uint deadCount = 0;
            for (const uint particle : group.alive)
            {
                const float age = group.ages[particle] + ELAPSED_TIME;
                group.ages[particle] = age;
                if (age >= group.lives[particle])
                {
                    dead[deadCount++] = particle;
                    continue;
                }
                next[nextCount++] = particle;
                ++counts[group.emitters[particle]];
            }
            uint starts[EMITTERS];
            std::exclusive_scan(counts, counts + EMITTERS, starts, 0u);
            for (uint i = 0; i < nextCount; ++i)
                group.alive[starts[group.emitters[next[i]]]++] = next[i];
            benchmark::DoNotOptimize(group.alive.data());
            benchmark::DoNotOptimize(dead.data());
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }

    // Registered by hand so that the contenders of one size sit together.
    const bool s_registered = []
    {
        using Function = void (*)(benchmark::State&, uint);
        const struct
        {
            const char* name;
            Function function;
        } contenders[] = {
            {"Compaction/GpuCompactBuffers", GpuCompactBuffers},
            {"Compaction/CpuCompaction", CpuCompaction},
        };
        for (const uint count : {10000u, 100000u, 1000000u})
            for (const auto& contender : contenders)
                benchmark::RegisterBenchmark((std::string(contender.name) + "/" + std::to_string(count)).c_str(),
                                             contender.function, count)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
        return true;
    }();
} // namespace
