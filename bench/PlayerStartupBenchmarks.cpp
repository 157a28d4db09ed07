// The player's start-up, measured two ways.
//
// BM_StartupMemory walks the player's start-up steps in this process with a 1920x1080 window
// and an empty scene, up to and through its first frames (deferred frame and present), and
// reports the resident memory that each step adds, in MiB: "driver" (the GL context),
// "frame_pools" (indirect command and constant pools, GPU scratch, present targets),
// "vertex_store", "render_targets" (the G-buffer and its frame resources), "texture_cache",
// "default_meshes" and "first_frames" (programs compiled on first use, lazily made targets);
// "peak" is the process's high-water mark; each step's time is beside it ("driver_ms", ...). It runs first, before anything else of this run
// touches memory. It also times the start-up steps ("startup_ms") and the first turn
// ("first_frame_ms", which builds and first runs every program the frame uses).
//
// BM_FirstFrame runs BM_StartupMemory in a fresh process of this program: cold with a fresh
// Mesa shader cache folder and no program binaries in the engine's cache, warm with both as
// the run before left them.
//
// BM_PlayerRun starts the real player executable as a process (the show, HarbourLight.sarnu; it
// quits after its 38 warm-up turns and the first shown one) and reports its wall time from launch
// to exit, "first_shown_s" (from launch to its first shown turn, the wait a user sees, timed when
// the player's "First shown turn" log line arrives), its peak resident memory, "cpu_s" (the CPU
// time of all its threads, llvmpipe's included: a busy machine stretches the wall time, much less
// this) and "programs_compiled", the program binaries the run wrote (one per variant compiled from
// its texts; a warm run should write none). The cold run gives Mesa a fresh shader cache folder and
// empties the engine's program binary cache first, so every program is compiled and linked from
// source and llvmpipe makes its machine code on the first draw or dispatch; the warm run finds both
// caches as the run before left them.
#include "Application.h"
#include "OS.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/Present.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderPass.h"
#include "Rendering/Rendering.h"
#include "Rendering/Texture.h"
#include "Rendering/TextureCache.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"
#include "ThreadPool.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Rendering;
namespace fs = std::filesystem;

namespace
{
    void BM_StartupMemory(benchmark::State& state)
    {
        for (auto _ : state)
        {
            Application application{TypeRecordOf<Application>()};
            application.m_windowWidth = 1920;
            application.m_windowHeight = 1080;
            const auto begin = std::chrono::steady_clock::now();
            const auto millisecondsSince = [](std::chrono::steady_clock::time_point start) {
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            };
            double last = BenchmarkStatusMiB("VmRSS");
            state.counters["process"] = last;
            auto stepStart = begin;
            const auto step = [&](const char* name) {
                const double now = BenchmarkStatusMiB("VmRSS");
                state.counters[name] = now - last;
                state.counters[std::string(name) + "_ms"] = millisecondsSince(stepStart);
                last = now;
                stepStart = std::chrono::steady_clock::now();
            };

            if (SDL_Init(SDL_INIT_VIDEO) != 0)
            {
                state.SkipWithError("no video");
                return;
            }
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
            SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
            SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
            SDL_Window* window = SDL_CreateWindow("PlayerStartupBenchmarks", 0, 0, 1920, 1080, SDL_WINDOW_OPENGL);
            SDL_GLContext context = window ? SDL_GL_CreateContext(window) : nullptr;
            if (!context || LoadGlFunctions() != GLEW_OK)
            {
                state.SkipWithError("no GL 4.5 context");
                return;
            }
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            glEnable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
            glFinish();
            step("driver");

            bool ready = ThreadPool::Create(application.m_threadCount) == ERROR_CODE_NONE &&
                         Program::InitializeShaderCache() == ERROR_CODE_NONE;
            step("threads");
            ready = ready && Rendering::Initialize(application.m_maxDrawCount, application.m_maxDispatchCount,
                                                   application.m_gpuScratchBufferSize) == ERROR_CODE_NONE;
            glFinish();
            step("frame_pools");
            ready = ready && VertexDataStore::Create(application.m_maxVertexCount, application.m_maxIndexCount,
                                                     application.m_maxDrawCount) == ERROR_CODE_NONE;
            glFinish();
            step("vertex_store");
            ready = ready && GeometryBuffer::CheckLookupTables() == ERROR_CODE_NONE &&
                    GeometryBuffer::CreateBuffers(1920, 1080) == ERROR_CODE_NONE &&
                    SamplerState::CreateDefaultSamplerStates() == ERROR_CODE_NONE;
            GpuTimer::CreateQueries();
            glFinish();
            step("render_targets");
            ready = ready && TextureCache::Create() == ERROR_CODE_NONE;
            glFinish();
            step("texture_cache");
            ready = ready && Scene::CreateDefaultMeshes() == ERROR_CODE_NONE;
            glFinish();
            step("default_meshes");

            state.counters["startup_ms"] = millisecondsSince(begin);

            // The player's turns with an empty scene: the frame, the present, the end of turn.
            // The first builds every program the frame uses and runs each once.
            {
                Scene scene;
                RenderInterface::s_camera = Camera();
                RenderInterface::s_camera.m_aspect = 16.0f / 9.0f;
                const GeometryBuffer::DrawCallbacks callbacks;
                for (uint turn = 0; ready && turn < 3; ++turn)
                {
                    const auto turnStart = std::chrono::steady_clock::now();
                    RenderPass::ResetListCursors();
                    ready = Scene::BeginFrame() == ERROR_CODE_NONE &&
                            GeometryBuffer::FillBuffers(scene, callbacks) == ERROR_CODE_NONE;
                    GeometryBuffer::RequestBuffer(GBUFFER_COLOR);
                    ready = ready && RenderInterface::Present(GeometryBuffer::Get(GBUFFER_COLOR), 0) == ERROR_CODE_NONE &&
                            GeometryBuffer::UpdatePreviousBuffers() == ERROR_CODE_NONE;
                    RenderInterface::FenceFramePools(application.m_frameCount % 5);
                    Program::InsertMemoryBarrier();
                    SDL_GL_SwapWindow(window);
                    ++application.m_frameCount;
                    RenderInterface::BeginFramePools(application.m_frameCount % 5);
                    glFinish();
                    state.counters[turn == 0 ? "first_frame_ms" : "later_frame_ms"] = millisecondsSince(turnStart);
                }
                step("first_frames");
            }
            state.counters["peak"] = BenchmarkStatusMiB("VmHWM");
            if (!ready)
                state.SkipWithError("a start-up step or a frame failed");

            Scene::DestroyDefaultMeshes();
            TextureCache::Destroy();
            GpuTimer::DeleteQueries();
            GeometryBuffer::DestroyBuffers();
            RenderPass::FreeListBuffers();
            SamplerState::DestroyDefaultSamplerStates();
            ComputePipelineState::ClearCachedPipelineStateObjects();
            GraphicsPipelineState::ClearCachedPipelineStateObjects();
            Program::TerminateShaderCache();
            VertexDataStore::Destroy();
            Rendering::Terminate();
            ThreadPool::Destroy();
            SDL_GL_DeleteContext(context);
            SDL_DestroyWindow(window);
            SDL_Quit();
        }
    }
    BENCHMARK(BM_StartupMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

    // The engine's program binaries live in "ShaderCache" under the media root, which the
    // player finds from its build folder as this benchmark does from its own.
    void EmptyProgramCache()
    {
        std::error_code error;
        const fs::path folder = fs::path(OS::GetPaths().mediaRoot) / "ShaderCache";
        for (const auto& entry : fs::directory_iterator(folder, error))
            if (entry.path().extension() == ".shader")
                fs::remove(entry.path(), error);
    }

    // Written binaries are named after the variant, so new names are variants compiled.
    std::set<std::string> ProgramCacheFiles()
    {
        std::set<std::string> names;
        std::error_code error;
        const fs::path folder = fs::path(OS::GetPaths().mediaRoot) / "ShaderCache";
        for (const auto& entry : fs::directory_iterator(folder, error))
            if (entry.path().extension() == ".shader")
                names.insert(entry.path().filename().string());
        return names;
    }

    // Start-up and first frame in a fresh process: this program again, running only
    // BM_StartupMemory, with the given Mesa cache folder; its counters come back as JSON.
    bool RunStartupChild(const std::string& mesaCache, double& startupMs, double& firstFrameMs)
    {
        const fs::path output = fs::temp_directory_path() / ("sarnu-startup-" + std::to_string(getpid()) + ".json");
        const pid_t child = fork();
        if (child == 0)
        {
            setenv("MESA_SHADER_CACHE_DIR", mesaCache.c_str(), 1);
            const std::string out = "--benchmark_out=" + output.string();
            if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
                _exit(127);
            execl("/proc/self/exe", "PlayerStartupBenchmarks", "--benchmark_filter=BM_StartupMemory",
                  "--benchmark_out_format=json", out.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return false;
        std::string json;
        if (FILE* file = std::fopen(output.c_str(), "r"))
        {
            char buffer[4096];
            size_t read = 0;
            while ((read = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
                json.append(buffer, read);
            std::fclose(file);
        }
        fs::remove(output);
        const auto field = [&json](const char* name, double& value) {
            const size_t at = json.find(std::string("\"") + name + "\":");
            if (at == std::string::npos)
                return false;
            value = std::atof(json.c_str() + at + std::strlen(name) + 3);
            return true;
        };
        return field("startup_ms", startupMs) && field("first_frame_ms", firstFrameMs);
    }

    // Cold: a fresh Mesa cache and no program binaries; warm: both as the run before left them.
    void BM_FirstFrame(benchmark::State& state)
    {
        const bool cold = state.range(0) == 0;
        const fs::path mesaCache = fs::temp_directory_path() / ("sarnu-first-frame-mesa-" + std::to_string(getpid()));
        fs::remove_all(mesaCache);
        double startup = 0.0;
        double firstFrame = 0.0;
        if (!cold && !RunStartupChild(mesaCache.string(), startup, firstFrame))
        {
            state.SkipWithError("the start-up failed");
            return;
        }
        double startupSum = 0.0;
        double firstFrameSum = 0.0;
        for (auto _ : state)
        {
            if (cold)
            {
                fs::remove_all(mesaCache);
                EmptyProgramCache();
            }
            if (!RunStartupChild(mesaCache.string(), startup, firstFrame))
            {
                state.SkipWithError("the start-up failed");
                break;
            }
            state.SetIterationTime((startup + firstFrame) / 1000.0);
            startupSum += startup;
            firstFrameSum += firstFrame;
        }
        state.counters["startup_ms"] = benchmark::Counter(startupSum, benchmark::Counter::kAvgIterations);
        state.counters["first_frame_ms"] = benchmark::Counter(firstFrameSum, benchmark::Counter::kAvgIterations);
        fs::remove_all(mesaCache);
    }

    struct PlayerRun
    {
        bool ok = false;
        double seconds = 0.0;
        // From launch to the player's "First shown turn" log line; negative if it never came.
        double firstShownSeconds = -1.0;
        double cpuSeconds = 0.0;
        double peakMiB = 0.0;
    };

    PlayerRun RunPlayer(const std::string& mesaCache)
    {
        PlayerRun run;
        // The player's log comes back through a pipe, read as it is written.
        int logPipe[2] = {-1, -1};
        if (pipe(logPipe) != 0)
            return run;
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0)
        {
            close(logPipe[0]);
            if (chdir(SOURCE_ROOT) != 0 || dup2(logPipe[1], STDERR_FILENO) < 0)
                _exit(127);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            setenv("SARNU_HEADLESS", "1", 1);
            setenv("TARNEL_QUIT_FRAME", "0", 1);
            setenv("MESA_SHADER_CACHE_DIR", mesaCache.c_str(), 1);
            if (!std::freopen("/dev/null", "w", stdout))
                _exit(127);
            execl(TARNEL_EXECUTABLE, TARNEL_EXECUTABLE, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(logPipe[1]);
        if (child >= 0)
        {
            std::string log;
            char buffer[4096];
            ssize_t read = 0;
            while ((read = ::read(logPipe[0], buffer, sizeof(buffer))) > 0)
            {
                log.append(buffer, size_t(read));
                if (run.firstShownSeconds < 0.0 && log.find("First shown turn") != std::string::npos)
                    run.firstShownSeconds =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
        }
        close(logPipe[0]);
        int status = 0;
        rusage usage{};
        if (child < 0 || wait4(child, &status, 0, &usage) != child)
            return run;
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        run.peakMiB = double(usage.ru_maxrss) / 1024.0;
        run.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
        return run;
    }

    void BM_PlayerRun(benchmark::State& state)
    {
        const bool cold = state.range(0) == 0;
        const fs::path mesaCache = fs::temp_directory_path() / ("sarnu-startup-mesa-" + std::to_string(getpid()));
        if (!cold)
        {
            // One run leaves both caches filled.
            fs::remove_all(mesaCache);
            if (!RunPlayer(mesaCache.string()).ok)
            {
                state.SkipWithError("the player failed");
                return;
            }
        }
        double peak = 0.0;
        double compiled = 0.0;
        double cpu = 0.0;
        double firstShown = 0.0;
        for (auto _ : state)
        {
            if (cold)
            {
                state.PauseTiming();
                fs::remove_all(mesaCache);
                EmptyProgramCache();
                state.ResumeTiming();
            }
            const std::set<std::string> before = ProgramCacheFiles();
            const PlayerRun run = RunPlayer(mesaCache.string());
            for (const std::string& name : ProgramCacheFiles())
                compiled += before.count(name) ? 0.0 : 1.0;
            if (!run.ok || run.firstShownSeconds < 0.0)
            {
                state.SkipWithError(run.ok ? "the player never logged its first shown turn" : "the player failed");
                break;
            }
            state.SetIterationTime(run.seconds);
            peak = std::max(peak, run.peakMiB);
            cpu += run.cpuSeconds;
            firstShown += run.firstShownSeconds;
        }
        state.counters["first_shown_s"] = benchmark::Counter(firstShown, benchmark::Counter::kAvgIterations);
        state.counters["peak_MiB"] = peak;
        state.counters["programs_compiled"] = benchmark::Counter(compiled, benchmark::Counter::kAvgIterations);
        state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
        fs::remove_all(mesaCache);
    }
    BENCHMARK(BM_FirstFrame)->ArgName("warm")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_PlayerRun)->ArgName("warm")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
} // namespace
