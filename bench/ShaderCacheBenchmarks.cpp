// Cold start (every program variant compiled and linked from source) against warm start (every
// variant loaded from the program binary cache), over the programs the shader pipeline has so far.
//
// Mesa's own shader cache cannot simply be switched off: with MESA_SHADER_CACHE_DISABLE set it
// offers no program binary format at all, so the engine's cache would never hit. Instead Mesa's
// cache lives in a fresh folder for the run, and every cold iteration gives each stage file a new
// first line, so that neither cache has seen the text before.

#include "OS.h"
#include "Rendering/Program.h"
#include "Rendering/ProgramInternal.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace Rendering;
namespace fs = std::filesystem;

namespace
{
    // Holds three kernels, so one text gives three variants to build. The benchmarks only compile
    // and link them: nothing dispatches a kernel or sets Count and Scale.
    const char* const COMPUTE_SOURCE = R"(
layout(std430) buffer Output { uint OutputValues[]; };
layout(std430) buffer Input { uint InputValues[]; };
uniform uint Count;
uniform uint Scale;
uint Square(uint x) { return x * x; }
_kernel void WriteSquares() { uint i = gl_GlobalInvocationID.x; if (i < Count) OutputValues[i] = Square(i) * Scale; }
_kernel void WriteOffsets() { uint i = gl_GlobalInvocationID.x; if (i < Count) OutputValues[i] = i + 1000u; }
_kernel void Copy() { uint i = gl_GlobalInvocationID.x; if (i < Count) OutputValues[i] = InputValues[i]; }
)";

    // ScanBlock doubles offset from 1 to 128, and after each pass an element holds the sum of
    // twice as many predecessors: 3, 1, 4, 1 becomes 3, 4, 5, 5 at offset 1 and 3, 4, 8, 9 at
    // offset 2. The first barrier makes the last pass's sums visible, the second lets every
    // neighbour be read before Scratch[i] changes. ReduceMax halves stride instead, until
    // Scratch[0] holds the block's maximum.
    const char* const PREFIX_SUM_SOURCE = R"(
layout(std430) buffer Values { uint Data[]; };
uniform uint Count;
shared uint Scratch[256];
_kernel void ScanBlock()
{
    uint i = gl_LocalInvocationID.x;
    uint g = gl_GlobalInvocationID.x;
    Scratch[i] = g < Count ? Data[g] : 0u;
    for (uint offset = 1u; offset < 256u; offset <<= 1u)
    {
        barrier();
        uint value = i >= offset ? Scratch[i - offset] : 0u;
        barrier();
        Scratch[i] += value;
    }
    barrier();
    if (g < Count)
        Data[g] = Scratch[i];
}
_kernel void ReduceMax()
{
    uint i = gl_LocalInvocationID.x;
    uint g = gl_GlobalInvocationID.x;
    Scratch[i] = g < Count ? Data[g] : 0u;
    for (uint stride = 128u; stride > 0u; stride >>= 1u)
    {
        barrier();
        if (i < stride)
            Scratch[i] = max(Scratch[i], Scratch[i + stride]);
    }
    if (i == 0u)
        Data[gl_WorkGroupID.x] = Scratch[0];
}
)";

    // Needs no vertex buffer: gl_VertexID 0, 1 and 2 give the corners (-1, -1), (3, -1) and (-1,
    // 3), one triangle that covers the whole viewport, with TexCoord running from 0 to 1 across
    // the visible part.
    const char* const VERTEX_SOURCE = R"(
out vec2 TexCoord;
void EmitTriangle()
{
    vec2 position = vec2((gl_VertexID & 1) * 4 - 1, (gl_VertexID & 2) * 2 - 1);
    TexCoord = position * 0.5 + 0.5;
    gl_Position = vec4(position, 0.5, 1.0);
}
_kernel void DrawTriangle() { EmitTriangle(); }
_kernel void DrawTextured() { EmitTriangle(); }
)";

    // The kernel names repeat those of VERTEX_SOURCE, because one Kernel object selects the entry
    // point of both stages.
    const char* const FRAGMENT_SOURCE = R"(
in vec2 TexCoord;
uniform vec4 Color;
uniform sampler2D Image;
layout(location = 0) out vec4 FragmentColor;
_kernel void DrawTriangle() { FragmentColor = Color; }
_kernel void DrawTextured() { FragmentColor = texture(Image, TexCoord) * Color + vec4(TexCoord, 0.0, 0.0); }
)";

    class BenchComputeProgram : public ProgramDeclaration<BenchComputeProgram>
    {
    public:
        // Must stay the stem of the file name that writeSources uses, here BenchCompute.comp; the
        // same holds for the two programs below.
        static constexpr const char* s_name = "BenchCompute";
        BenchComputeProgram() { declare(); }
        void declareParameters() {}
    };

    class BenchScanProgram : public ProgramDeclaration<BenchScanProgram>
    {
    public:
        static constexpr const char* s_name = "BenchScan";
        BenchScanProgram() { declare(); }
        void declareParameters() {}
    };

    class BenchDrawProgram : public ProgramDeclaration<BenchDrawProgram>
    {
    public:
        static constexpr const char* s_name = "BenchDraw";
        BenchDrawProgram() { declare(); }
        void declareParameters() {}
    };

    // A hidden GL 4.5 window, a media root of its own and an open shader cache for the whole run.
    class Environment
    {
    public:
        // Made on the first call, so the window and the folders appear only once a benchmark runs,
        // and both benchmarks share one cache folder. The destructor runs at process exit.
        static Environment& Get()
        {
            static Environment s_environment;
            return s_environment;
        }

        // False without a context or when the shader cache did not open; check it before any other
        // call.
        bool ready() const { return m_ready; }

        // Replaces the stage files and then the texts the programs hold. Programs already built
        // from older texts stay in memory until ForgetCompiledPrograms runs, so callers do that
        // next.
        void writeSources(uint generation)
        {
            // A comment line changes the text, and so what the caches look up, while the work of
            // compiling stays the same.
            const std::string first = "// generation " + std::to_string(generation) + "\n";
            const std::pair<const char*, const char*> files[] = {{"BenchCompute.comp", COMPUTE_SOURCE},
                                                                 {"BenchScan.comp", PREFIX_SUM_SOURCE},
                                                                 {"BenchDraw.vert", VERTEX_SOURCE},
                                                                 {"BenchDraw.frag", FRAGMENT_SOURCE}};
            // Each stream is a temporary that closes at the end of its statement, so the files are
            // complete before the loaders below read them.
            for (const auto& [name, text] : files)
                std::ofstream(m_root / "Media/Shaders" / name, std::ios::binary) << first << text;
            // The list type is spelled out because pointers to three different classes would not
            // deduce a common element type.
            for (Program* program : std::initializer_list<Program*>{&m_compute, &m_scan, &m_draw})
            {
                Program::LoadComputeShaderSource(program->m_name, program->m_directory, program->m_computeSource);
                Program::LoadFragmentShaderSource(program->m_name, program->m_directory, program->m_fragmentSource);
                Program::LoadVertexShaderSource(program->m_name, program->m_directory, program->m_vertexSource);
            }
        }

        // Every variant of every program; false when one of them failed to build.
        bool buildAll()
        {
            // Combined with &= rather than &&, so that a failed variant does not keep the later
            // ones from being built.
            bool built = true;
            for (const Kernel* kernel : {&m_writeSquares, &m_writeOffsets, &m_copy})
                built &= m_compute.getComputeProgram(*kernel)->m_program != 0;
            for (const Kernel* kernel : {&m_scanBlock, &m_reduceMax})
                built &= m_scan.getComputeProgram(*kernel)->m_program != 0;
            for (const Kernel* kernel : {&m_drawTriangle, &m_drawTextured})
                built &= m_draw.getGraphicsProgram(*kernel)->m_program != 0;
            // Waits for work the driver still has queued, so that it counts in the iteration that
            // caused it.
            glFinish();
            return built;
        }

        // 3 compute, 2 scan and 2 draw kernels; keep it in step with the lists in buildAll, since
        // per_variant is computed from it.
        static constexpr uint VARIANT_COUNT = 7;

    private:
        // The program members are constructed before this body runs, thus before there are files
        // or a context; their texts arrive with the first writeSources.
        Environment()
        {
            // The process id keeps simultaneous runs apart, and remove_all clears what an earlier
            // process with the same id may have left.
            m_root = fs::temp_directory_path() / ("sarnu-shader-bench-" + std::to_string(getpid()));
            fs::remove_all(m_root);
            fs::create_directories(m_root / "Media/Shaders");
            fs::create_directories(m_root / "MesaCache");
            std::ofstream(m_root / "Media/Root.txt", std::ios::binary) << OS::g_rootNotice;
            setenv("MESA_SHADER_CACHE_DIR", (m_root / "MesaCache").c_str(), 1);

            // A copy, taken before the table is changed through the reference below, so that the
            // destructor can put the old paths back.
            m_saved = OS::GetPaths();
            OS::PathTable& paths = OS::GetPaths();
            std::snprintf(paths.mediaRoot, sizeof(paths.mediaRoot), "%s", m_root.c_str());
            std::snprintf(paths.baseDirectory, sizeof(paths.baseDirectory), "%s", m_root.c_str());

            // Mesa reads its cache folder when the context is made, so the context comes after it.
            m_gl.emplace("ShaderCacheBenchmarks");
            // The cache is opened only if the context exists.
            m_ready = m_gl->m_context && Program::InitializeShaderCache() == ERROR_CODE_NONE;
        }

        // Runs while m_gl still holds the context, which closing the cache comes before. The
        // error_code overload keeps a failed removal from throwing out of a destructor.
        ~Environment()
        {
            if (m_ready)
                Program::TerminateShaderCache();
            OS::GetPaths() = m_saved;
            std::error_code error;
            fs::remove_all(m_root, error);
        }

        fs::path m_root;
        OS::PathTable m_saved;
        // Optional, so that the constructor body can set the environment first. Declared ahead of
        // the programs, it is destroyed after them.
        std::optional<BenchmarkGlContext> m_gl;
        bool m_ready = false;
        BenchComputeProgram m_compute;
        BenchScanProgram m_scan;
        BenchDrawProgram m_draw;
        Kernel m_writeSquares{"WriteSquares", 64};
        Kernel m_writeOffsets{"WriteOffsets", 64};
        Kernel m_copy{"Copy", 64};
        // The 256 matches the size of Scratch, which the scan kernels index by local invocation.
        Kernel m_scanBlock{"ScanBlock", 256};
        Kernel m_reduceMax{"ReduceMax", 256};
        Kernel m_drawTriangle{"DrawTriangle", 1};
        Kernel m_drawTextured{"DrawTextured", 1};
    };

    // Forgets every compiled program, as a new run of the process would start.
    void ForgetCompiledPrograms(benchmark::State& state)
    {
        // Only the programs in memory go; the binaries on disk stay for the next build to find.
        if (Program::TerminateShaderCache() != ERROR_CODE_NONE || Program::InitializeShaderCache() != ERROR_CODE_NONE)
            state.SkipWithError("the shader cache could not be reopened");
    }

    // The rate counter multiplies by the iterations and divides by the time, then inverts: 10
    // iterations in 2 s are 35 variants per second, shown as about 0.029 s each.
    void SetCounters(benchmark::State& state)
    {
        state.counters["variants"] = Environment::VARIANT_COUNT;
        // Seconds per variant.
        state.counters["per_variant"] = benchmark::Counter(
            Environment::VARIANT_COUNT, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }
} // namespace

static void BM_ColdStart(benchmark::State& state)
{
    Environment& environment = Environment::Get();
    if (!environment.ready())
        return state.SkipWithError("no GL 4.5 context");
    // Never repeats within the process, also across repetitions: a text seen before would hit.
    static uint s_generation = 1;
    for (auto _ : state)
    {
        state.PauseTiming();
        // The first text is generation 2, so no cold text ever equals generation 0 of
        // BM_WarmStart.
        environment.writeSources(++s_generation);
        ForgetCompiledPrograms(state);
        state.ResumeTiming();
        if (!environment.buildAll())
            state.SkipWithError("a variant failed to build");
    }
    SetCounters(state);
}
BENCHMARK(BM_ColdStart)->Unit(benchmark::kMillisecond)->MinTime(2.0);

static void BM_WarmStart(benchmark::State& state)
{
    Environment& environment = Environment::Get();
    if (!environment.ready())
        return state.SkipWithError("no GL 4.5 context");
    // One fixed generation for the whole benchmark, as the texts must not change between the
    // filling build and the timed ones.
    environment.writeSources(0);
    ForgetCompiledPrograms(state);
    // Untimed: puts every variant into the binary cache, so that the first timed iteration is
    // already warm.
    if (!environment.buildAll())
        return state.SkipWithError("a variant failed to build");
    for (auto _ : state)
    {
        state.PauseTiming();
        // Without this, buildAll would find the programs of the previous iteration in memory and
        // never load a binary.
        ForgetCompiledPrograms(state);
        state.ResumeTiming();
        if (!environment.buildAll())
            state.SkipWithError("a variant failed to build");
    }
    SetCounters(state);
}
BENCHMARK(BM_WarmStart)->Unit(benchmark::kMillisecond)->MinTime(2.0);
