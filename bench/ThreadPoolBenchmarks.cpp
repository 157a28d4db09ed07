// The pool's parallel-for against OpenMP's and oneTBB's on the same light loop (y = a x + y),
// at 2 and 8 threads (a pool of n workers runs a loop on n threads, the caller included). Each
// size and thread count runs the contenders side by side, after the serial loop of that size.
#include "ThreadPool.h"

#include <benchmark/benchmark.h>

#ifdef _OPENMP
#include <omp.h>
#endif
#if __has_include(<oneapi/tbb/parallel_for.h>)
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#define HAVE_TBB 1
#endif

#include <string>
#include <vector>

namespace
{
    struct Saxpy
    {
        std::vector<float> x;
        std::vector<float> y;
        float a = 1.0001f;

        explicit Saxpy(uint count) : x(count, 1.0f), y(count, 0.5f) {}
    };

    struct Arrays
    {
        const float* x;
        float* y;
        float a;
    };

    void SaxpyItem(Arrays* arrays, uint i)
    {
        arrays->y[i] = arrays->a * arrays->x[i] + arrays->y[i];
    }

    void Finish(benchmark::State& state, Saxpy& saxpy, uint count)
    {
        benchmark::DoNotOptimize(saxpy.y.data());
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }

    void Serial(benchmark::State& state, uint count, uint)
    {
        Saxpy saxpy(count);
        Arrays arrays{saxpy.x.data(), saxpy.y.data(), saxpy.a};
        for (auto _ : state)
        {
            for (uint i = 0; i < count; ++i)
                SaxpyItem(&arrays, i);
            benchmark::ClobberMemory();
        }
        Finish(state, saxpy, count);
    }

    void Pool(benchmark::State& state, uint count, uint threads)
    {
        if (ThreadPool::Create(threads) != ERROR_CODE_NONE)
        {
            state.SkipWithError("ThreadPool::Create failed");
            return;
        }
        Saxpy saxpy(count);
        Arrays arrays{saxpy.x.data(), saxpy.y.data(), saxpy.a};
        for (auto _ : state)
        {
            ThreadPool::ParallelFor(count, 64, ThreadPool::ParallelForJob<&SaxpyItem>, &arrays);
            benchmark::ClobberMemory();
        }
        ThreadPool::Destroy();
        Finish(state, saxpy, count);
    }

#ifdef _OPENMP
    // The reference: OpenMP's static loop, one even share of the items per thread.
    void OpenMP(benchmark::State& state, uint count, uint threads)
    {
        Saxpy saxpy(count);
        Arrays arrays{saxpy.x.data(), saxpy.y.data(), saxpy.a};
        const int signedCount = int(count);
        for (auto _ : state)
        {
#pragma omp parallel for num_threads(threads) schedule(static)
            for (int i = 0; i < signedCount; ++i)
                SaxpyItem(&arrays, uint(i));
            benchmark::ClobberMemory();
        }
        Finish(state, saxpy, count);
    }

    // OpenMP with the pool's own policy (batches of 64 from a shared counter), to tell the
    // cost of that policy from the cost of waking and waiting.
    void OpenMPDynamic64(benchmark::State& state, uint count, uint threads)
    {
        Saxpy saxpy(count);
        Arrays arrays{saxpy.x.data(), saxpy.y.data(), saxpy.a};
        const int signedCount = int(count);
        for (auto _ : state)
        {
#pragma omp parallel for num_threads(threads) schedule(dynamic, 64)
            for (int i = 0; i < signedCount; ++i)
                SaxpyItem(&arrays, uint(i));
            benchmark::ClobberMemory();
        }
        Finish(state, saxpy, count);
    }
#endif

#ifdef HAVE_TBB
    void Tbb(benchmark::State& state, uint count, uint threads)
    {
        Saxpy saxpy(count);
        Arrays arrays{saxpy.x.data(), saxpy.y.data(), saxpy.a};
        tbb::task_arena arena{int(threads)};
        for (auto _ : state)
        {
            arena.execute([&] {
                tbb::parallel_for(tbb::blocked_range<uint>(0, count), [&](const tbb::blocked_range<uint>& range) {
                    for (uint i = range.begin(); i != range.end(); ++i)
                        SaxpyItem(&arrays, i);
                });
            });
            benchmark::ClobberMemory();
        }
        Finish(state, saxpy, count);
    }
#endif

    // Registered by hand so that the contenders of one size and thread count sit together.
    const bool s_registered = [] {
        using Function = void (*)(benchmark::State&, uint, uint);
        const struct
        {
            const char* name;
            Function function;
        } contenders[] = {
            {"ThreadPool", Pool},
#ifdef _OPENMP
            {"OpenMP", OpenMP},
            {"OpenMPDynamic64", OpenMPDynamic64},
#endif
#ifdef HAVE_TBB
            {"TBB", Tbb},
#endif
        };
        for (const uint count : {1000u, 100000u, 10000000u})
        {
            const std::string size = std::to_string(count);
            benchmark::RegisterBenchmark(("ParallelFor/Serial/" + size).c_str(), Serial, count, 1u)
                ->Unit(benchmark::kMicrosecond);
            for (const uint threads : {2u, 8u})
                for (const auto& contender : contenders)
                {
                    const std::string name =
                        std::string("ParallelFor/") + contender.name + "/" + size + "/threads:" + std::to_string(threads);
                    benchmark::RegisterBenchmark(name.c_str(), contender.function, count, threads)
                        ->Unit(benchmark::kMicrosecond)
                        ->UseRealTime();
                }
        }
        return true;
    }();
}
