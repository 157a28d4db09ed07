// The built-in GPU algorithms against the CPU on the same data, at 1e5, 1e6 and 1e7 elements:
// radix sort against std::sort and oneTBB's parallel_sort, exclusive scan against
// std::exclusive_scan, minimum reduction against std::reduce. On llvmpipe the GPU programs run
// on the same cores as the CPU contenders, so each ratio compares two CPU implementations.
// Times are wall-clock times up to the GPU's completion (glFinish). The sorts also report
// "process_cpu_ms", the CPU time of all the process's threads (llvmpipe's included) per sort:
// on a busy machine the wall-clock time of a multi-threaded contender depends on what else
// runs, its CPU time much less.
#include "Application.h"
#include "OS.h"
#include "Rendering/Draw.h"
#include "Rendering/GpuAlgorithms.h"
#include "Rendering/Program.h"
#include "Rendering/Rendering.h"

#include "BenchmarkGlContext.h"
#include "SizedContenders.h"

#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#if __has_include(<oneapi/tbb/parallel_sort.h>)
#include <oneapi/tbb/parallel_sort.h>
// Set only when the oneTBB header is found; without it both the TBB contender and its entry in the
// registration list drop out, and the other contenders still build.
#define HAVE_TBB 1
#endif

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Rendering;

namespace
{
    namespace fs = std::filesystem;

    // A hidden GL 4.5 window, the frame pools with the application's default scratch size and a
    // shader cache of its own for the whole run.
    class Environment
    {
    public:
        // The static is built on the first call, which comes from a GPU contender through Prepare,
        // so a run that executes only CPU contenders opens no GL context.
        static Environment& Get()
        {
            static Environment s_environment;
            return s_environment;
        }

        bool ready() const { return m_ready; }

        // Each measured operation is one frame's worth of scratch memory.
        static void EndFrame()
        {
            // The wait has to come before the rewind below: the next operation reuses the same
            // scratch ranges, which the GPU must have finished with. Inside a timed loop it also
            // makes the iteration's wall time include the GPU's work, since GL calls may return
            // before it is done.
            glFinish();
            GpuScratch::s_scratchBuffer.m_allocationOffset = 0;
        }

    private:
        Environment()
        {
            // The programs read their sources before main; only the binary cache moves here.
            m_root = fs::temp_directory_path() / ("sarnu-gpu-algorithms-bench-" + std::to_string(getpid()));
            // The process id in the name keeps concurrent runs apart; a directory left by an
            // earlier process with the same id is cleared first.
            fs::remove_all(m_root);
            fs::create_directories(m_root / "Media");
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before the shader cache starts.
            std::ofstream(m_root / "Media/Root.txt", std::ios::binary) << OS::g_rootNotice;
            // The table is copied before the next lines change it through a reference; the
            // destructor writes this copy back.
            m_saved = OS::GetPaths();
            OS::PathTable& paths = OS::GetPaths();
            std::snprintf(paths.mediaRoot, sizeof(paths.mediaRoot), "%s", m_root.c_str());

            // Without a context no GL work is tried and m_ready stays false, which makes Prepare
            // skip the GPU contenders.
            if (!m_gl.m_context)
                return;
            // The shader cache starts after the media root has been redirected above, and the
            // renderer starts only if the cache succeeded.
            m_ready = Program::InitializeShaderCache() == ERROR_CODE_NONE &&
                      Rendering::Initialize(m_application.m_maxDrawCount, m_application.m_maxDispatchCount,
                                            m_application.m_gpuScratchBufferSize) == ERROR_CODE_NONE;
        }

        ~Environment()
        {
            // m_gl is a member, so it is destroyed after this body and the context still exists
            // while the renderer and the shader cache are shut down, in the reverse of their start
            // order.
            if (m_gl.m_context)
            {
                Rendering::Terminate();
                Program::TerminateShaderCache();
            }
            OS::GetPaths() = m_saved;
            std::error_code error;
            // The overload with an error code reports a failed removal through it instead of
            // throwing, which in a destructor would end the process.
            fs::remove_all(m_root, error);
        }

        Application m_application{TypeRecordOf<Application>()};
        fs::path m_root;
        OS::PathTable m_saved{};
        BenchmarkGlContext m_gl{"GpuAlgorithmsBenchmarks"};
        bool m_ready = false;
    };

    // The count is also the seed, so contenders of the same size get identical keys and a repeated
    // run measures the same data.
    std::vector<uint> RandomKeys(uint count)
    {
        std::mt19937 generator(count);
        std::vector<uint> keys(count);
        for (uint& key : keys)
            key = generator();
        return keys;
    }

    // Small values, so that the sums of 1e7 of them stay exact.
    std::vector<uint> RandomCounts(uint count)
    {
        std::mt19937 generator(count);
        std::vector<uint> values(count);
        // The mask limits values to 0..255. For 1e7 elements the largest possible sum is 2.55e9,
        // below 2^32 (about 4.29e9), so the 32-bit prefix sums cannot wrap.
        for (uint& value : values)
            value = generator() & 255;
        return values;
    }

    // On false the state already carries the error, so the caller only has to return.
    bool Prepare(benchmark::State& state)
    {
        if (Environment::Get().ready())
            return true;
        state.SkipWithError("no GL 4.5 context");
        return false;
    }

    template <typename T>
    std::vector<T> ReadBack(const BufferBase& buffer)
    {
        // Shader writes to a storage buffer are not guaranteed to be visible to a buffer read
        // without this barrier, even when the commands have finished.
        glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
        std::vector<T> values(buffer.getByteSize() / sizeof(T));
        glGetNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(values.size() * sizeof(T)), values.data());
        return values;
    }

    void Finish(benchmark::State& state, uint count)
    {
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }

    // The clock is read when the object is constructed, so it must be declared directly before the
    // timed loop, after data generation and validation.
    class ProcessCpuTime
    {
    public:
        void finish(benchmark::State& state, uint count) const
        {
            const double seconds = double(std::clock() - m_start) / CLOCKS_PER_SEC;
            // The mean per iteration: 3 s of CPU time over 100 iterations gives 30 ms. With eight
            // busy threads it can be about eight times the wall time. The lower bound of 1 keeps
            // the division defined when no iteration ran.
            state.counters["process_cpu_ms"] = 1000.0 * seconds / double(std::max<int64>(state.iterations(), 1));
            Finish(state, count);
        }

    private:
        std::clock_t m_start = std::clock();
    };

    // Every iteration sorts the same unsorted keys: a GPU copy restores them first, as the CPU
    // contenders copy theirs.
    void GpuSortRadix(benchmark::State& state, uint count)
    {
        if (!Prepare(state))
            return;
        const std::vector<uint> keys = RandomKeys(count);
        StorageBuffer<uint> pristine;
        StorageBuffer<uint> sorted;
        // Only the pristine buffer gets the keys; the sorted one has no defined contents until the
        // first copy.
        if (pristine.create(count, CPU_ACCESS_MODE_NONE, keys.data()) != ERROR_CODE_NONE ||
            sorted.create(count) != ERROR_CODE_NONE)
        {
            state.SkipWithError("buffer creation failed");
            return;
        }
        // Also builds every kernel before the timing starts.
        if (RenderInterface::Copy(sorted, pristine) != ERROR_CODE_NONE ||
            RenderInterface::SortRadix(sorted) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the sort failed");
            return;
        }
        Environment::EndFrame();
        const std::vector<uint> result = ReadBack<uint>(sorted);
        // The result is checked once, outside the timed loop, so the read-back costs the
        // measurement nothing.
        if (!std::is_sorted(result.begin(), result.end()))
        {
            state.SkipWithError("the keys came back unsorted");
            return;
        }
        const ProcessCpuTime cpuTime;
        for (auto _ : state)
        {
            RenderInterface::Copy(sorted, pristine);
            RenderInterface::SortRadix(sorted);
            Environment::EndFrame();
        }
        cpuTime.finish(state, count);
    }

    void StdSort(benchmark::State& state, uint count)
    {
        const std::vector<uint> keys = RandomKeys(count);
        std::vector<uint> sorted(count);
        const ProcessCpuTime cpuTime;
        for (auto _ : state)
        {
            // The copy is timed on purpose, to match the GPU contender's buffer copy. The
            // destination is allocated once outside the loop, so allocation is not part of the
            // result.
            std::copy(keys.begin(), keys.end(), sorted.begin());
            std::sort(sorted.begin(), sorted.end());
            benchmark::DoNotOptimize(sorted.data());
        }
        cpuTime.finish(state, count);
    }

#ifdef HAVE_TBB
    void TbbParallelSort(benchmark::State& state, uint count)
    {
        const std::vector<uint> keys = RandomKeys(count);
        std::vector<uint> sorted(count);
        const ProcessCpuTime cpuTime;
        for (auto _ : state)
        {
            std::copy(keys.begin(), keys.end(), sorted.begin());
            tbb::parallel_sort(sorted.begin(), sorted.end());
            // Nothing reads the sorted keys afterwards; this keeps the compiler from treating the
            // work as dead.
            benchmark::DoNotOptimize(sorted.data());
        }
        cpuTime.finish(state, count);
    }
#endif

    void GpuScanExclusiveSum(benchmark::State& state, uint count)
    {
        if (!Prepare(state))
            return;
        const std::vector<uint> values = RandomCounts(count);
        StorageBuffer<uint> source;
        StorageBuffer<uint> destination;
        // This first scan runs outside the timing, so one-off preparation is not measured, and its
        // output is the one compared with the CPU's.
        if (source.create(count, CPU_ACCESS_MODE_NONE, values.data()) != ERROR_CODE_NONE ||
            destination.create(count) != ERROR_CODE_NONE ||
            RenderInterface::ScanExclusiveSum(destination, source) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the scan failed");
            return;
        }
        Environment::EndFrame();
        std::vector<uint> expected(count);
        // Each output is the sum of the inputs before it: 3, 1, 4 gives 0, 3, 4. The type of the
        // initial value is also the accumulator's type, hence 0u.
        std::exclusive_scan(values.begin(), values.end(), expected.begin(), 0u);
        if (ReadBack<uint>(destination) != expected)
        {
            state.SkipWithError("the scan differs from the CPU's");
            return;
        }
        // The scan writes to a separate destination, so the source needs no restoring between
        // iterations, unlike in the sort.
        for (auto _ : state)
        {
            RenderInterface::ScanExclusiveSum(destination, source);
            Environment::EndFrame();
        }
        Finish(state, count);
    }

    void StdExclusiveScan(benchmark::State& state, uint count)
    {
        const std::vector<uint> values = RandomCounts(count);
        std::vector<uint> sums(count);
        for (auto _ : state)
        {
            std::exclusive_scan(values.begin(), values.end(), sums.begin(), 0u);
            benchmark::DoNotOptimize(sums.data());
        }
        Finish(state, count);
    }

    void GpuReduceMin(benchmark::State& state, uint count)
    {
        if (!Prepare(state))
            return;
        const std::vector<uint> values = RandomKeys(count);
        StorageBuffer<uint> source;
        StorageBuffer<uint> destination;
        // The reduction leaves a single value, so one element is enough for the destination.
        if (source.create(count, CPU_ACCESS_MODE_NONE, values.data()) != ERROR_CODE_NONE ||
            destination.create(1) != ERROR_CODE_NONE ||
            RenderInterface::ReduceMin(destination, source) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the reduction failed");
            return;
        }
        Environment::EndFrame();
        if (ReadBack<uint>(destination)[0] != *std::min_element(values.begin(), values.end()))
        {
            state.SkipWithError("the minimum differs from the CPU's");
            return;
        }
        for (auto _ : state)
        {
            RenderInterface::ReduceMin(destination, source);
            Environment::EndFrame();
        }
        Finish(state, count);
    }

    void StdReduceMin(benchmark::State& state, uint count)
    {
        const std::vector<uint> values = RandomKeys(count);
        for (auto _ : state)
        {
            // 0xFFFFFFFF is the neutral start for an unsigned minimum: no key exceeds it.
            // std::reduce may regroup and reorder its operands, which is harmless because min is
            // associative and commutative. Without an execution policy it runs on the calling
            // thread.
            const uint minimum =
                std::reduce(values.begin(), values.end(), 0xFFFFFFFFu, [](uint a, uint b) { return std::min(a, b); });
            benchmark::DoNotOptimize(minimum);
        }
        Finish(state, count);
    }

    // The initializer exists for its side effect of registering the contenders. The part of a name
    // before the slash groups those that solve the same problem.
    const bool s_registered = RegisterSizedContenders(
        {
            {"Sort/GpuSortRadix", GpuSortRadix},
            {"Sort/StdSort", StdSort},
#ifdef HAVE_TBB
            {"Sort/TbbParallelSort", TbbParallelSort},
#endif
            {"Scan/GpuScanExclusiveSum", GpuScanExclusiveSum},
            {"Scan/StdExclusiveScan", StdExclusiveScan},
            {"Reduce/GpuReduceMin", GpuReduceMin},
            {"Reduce/StdReduceMin", StdReduceMin},
        },
        {100000u, 1000000u, 10000000u});
} // namespace
