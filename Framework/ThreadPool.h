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
    // or data->item(i) for a member function. Each thread takes the batches of its own run and
    // then helps with the others' runs, so that a thread that finishes early takes over what is
    // left. Every claim is a locked instruction, which waits for the thread's pending stores to
    // reach the cache: light batches (more than one item each) are therefore claimed half of
    // what a run has left at a time, from its own run and from another's alike. Single-item
    // batches, the call sites' mark for expensive items, are claimed one by one from the own
    // run, for the finest balance, and in shares of what remains from another's, which keeps
    // helpers from queueing on one counter.
    template <auto Item>
    static ErrorCode ParallelForJob(void* data)
    {
        using Data = typename Internal::ParallelForItemData<decltype(Item)>::Type;
        Data* const record = static_cast<Data*>(data);
        const uint64 batchSize = s_batchSize;
        const uint64 itemCount = s_itemCount;
        BatchRange* const ranges = s_ranges;
        const uint rangeCount = s_rangeCount;
        const auto runBatches = [&](uint64 first, uint64 last) {
            const uint begin = uint(first * batchSize);
            const uint end = uint(std::min(last * batchSize, itemCount));
            for (uint i = begin; i < end; ++i)
                std::invoke(Item, record, i);
        };
        if (rangeCount == 1)
        {
            // A single run belongs to the caller alone: its batches need no counting.
            runBatches(ranges[0].next.load(std::memory_order_relaxed), ranges[0].end);
            ranges[0].next.store(ranges[0].end, std::memory_order_relaxed);
            return ERROR_CODE_NONE;
        }
        uint64 executed = 0;
        const uint own = t_range < rangeCount ? t_range : 0;
        const bool lightBatches = batchSize > 1;
        if (!lightBatches)
        {
            BatchRange& mine = ranges[own];
            for (uint64 batch = mine.next.fetch_add(1, std::memory_order_relaxed); batch < mine.end;
                 batch = mine.next.fetch_add(1, std::memory_order_relaxed))
            {
                runBatches(batch, batch + 1);
                ++executed;
            }
        }
        uint r = lightBatches ? own : own + 1 < rangeCount ? own + 1 : 0;
        for (uint visited = lightBatches ? 0 : 1; visited < rangeCount; ++visited, r = r + 1 < rangeCount ? r + 1 : 0)
        {
            BatchRange& range = ranges[r];
            const uint64 end = range.end;
            const uint64 divisor = lightBatches ? 2 : 2 * uint64(rangeCount);
            // A finished run is only read, so that its line stays with its owner.
            uint64 next = range.next.load(std::memory_order_relaxed);
            while (next < end)
            {
                const uint64 take = std::max<uint64>((end - next) / divisor, 1);
                if (!range.next.compare_exchange_weak(next, next + take, std::memory_order_relaxed))
                    continue;
                const uint64 last = std::min(next + take, end);
                runBatches(next, last);
                executed += last - next;
                next = range.next.load(std::memory_order_relaxed);
            }
        }
        if (executed != 0)
            ReportBatches(executed);
        return ERROR_CODE_NONE;
    }

    // Counts batches of a shared loop as run; the loop ends when all of them are.
    static void ReportBatches(uint64 count);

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
