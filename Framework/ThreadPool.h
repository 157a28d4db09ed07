#pragma once

#include "OS.h"
#include "TypeRecord.h"

#include <algorithm>
#include <atomic>
#include <functional>

namespace Internal
{
    // The record an item function works on: the pointee of a free item function's first
    // parameter, or the class of a member item function.
    template <typename Function>
    struct ParallelForItemData;

    template <typename Data>
    struct ParallelForItemData<void (*)(Data*, uint)>
    {
        using Type = Data;
    };

    template <typename Data>
    struct ParallelForItemData<void (Data::*)(uint)>
    {
        using Type = Data;
    };

    template <typename Data>
    struct ParallelForItemData<void (Data::*)(uint) const>
    {
        using Type = const Data;
    };
}

// A static pool of worker threads that runs one data-parallel loop at a time for the main
// thread. The caller takes batches itself, beside the workers it lets in; a loop too short to
// repay the hand-over runs on the caller alone. Workers spin for a short while after a loop,
// so that the next one finds them awake, and then sleep on a counting semaphore.
struct ThreadPool
{
    // Runs batches of the current loop until none is left.
    using JobFunction = ErrorCode (*)(void* data);

    // Starts an even number of workers, at least two. A loop runs on at most that many threads,
    // the caller included.
    static ErrorCode Create(uint threadCount);
    // Ends and joins every worker; harmless without a pool.
    static ErrorCode Destroy();

    // Runs every item of [0, count) through the job, normally ParallelForJob<item>, and returns
    // when all of them ran. A loop of one batch, or one issued without a pool, runs on the
    // calling thread in item order. Main thread only; items must not issue a parallel-for.
    static void ParallelFor(uint count, uint batchSize, JobFunction job, void* data);

    // The job of one item function: item(data, i) for a free function taking (Data*, uint),
    // or data->item(i) for a member function. Each thread starts on its own run of batches and
    // then helps with the others' runs, taking batches one at a time, so that a thread that
    // finishes early takes over what is left.
    template <auto Item>
    static ErrorCode ParallelForJob(void* data)
    {
        using Data = typename Internal::ParallelForItemData<decltype(Item)>::Type;
        Data* const record = static_cast<Data*>(data);
        const uint64 batchSize = s_batchSize;
        const uint64 itemCount = s_itemCount;
        BatchRange* const ranges = s_ranges;
        const uint rangeCount = s_rangeCount;
        if (rangeCount == 1)
        {
            // A single run belongs to the caller alone: its batches need no counting.
            const uint begin = uint(ranges[0].next.load(std::memory_order_relaxed) * batchSize);
            const uint end = uint(std::min(ranges[0].end * batchSize, itemCount));
            ranges[0].next.store(ranges[0].end, std::memory_order_relaxed);
            for (uint i = begin; i < end; ++i)
                std::invoke(Item, record, i);
            return ERROR_CODE_NONE;
        }
        uint r = t_range < rangeCount ? t_range : 0;
        for (uint visited = 0; visited < rangeCount; ++visited, r = r + 1 < rangeCount ? r + 1 : 0)
        {
            BatchRange& range = ranges[r];
            const uint64 end = range.end;
            // A finished run is only read, so that its line stays with its owner.
            if (range.next.load(std::memory_order_relaxed) >= end)
                continue;
            for (uint64 batch = range.next.fetch_add(1, std::memory_order_relaxed); batch < end;
                 batch = range.next.fetch_add(1, std::memory_order_relaxed))
            {
                const uint begin = uint(batch * batchSize);
                const uint last = uint(std::min(batch * batchSize + batchSize, itemCount));
                for (uint i = begin; i < last; ++i)
                    std::invoke(Item, record, i);
            }
        }
        return ERROR_CODE_NONE;
    }

    // The body of every worker; its user data is unused.
    static int WorkerThreadFunction(void* userData);

    static inline Thread* s_workers = nullptr;
    static inline uint s_workerCount = 0;

    // The current loop, written by the main thread before any worker is let in.
    static inline JobFunction s_job = nullptr;
    static inline void* s_jobData = nullptr;
    static inline uint s_itemCount = 0;
    static inline uint s_batchSize = 0;
    static inline uint s_batchCount = 0;

    // A run of consecutive batches, [next, end), first taken by one thread and then by any.
    // Threads take batches by incrementing `next`, which therefore gets a cache line of its own.
    // 64 bits wide: every thread takes one number past the end, which must not wrap.
    struct alignas(64) BatchRange
    {
        std::atomic<uint64> next; // zero: atomics are value-initialised
        uint64 end = 0;
    };
    // The runs of the current loop; run 0 is the caller's.
    static inline BatchRange* s_ranges = nullptr;
    static inline uint s_rangeCount = 0;
    // The run a thread starts on.
    static inline thread_local uint t_range = 0;
};

REFLECT_TYPE(ThreadPool, "ThreadPool");
