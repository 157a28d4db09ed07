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
// thread. Workers sleep on a counting semaphore between loops; the main thread wakes at most
// one worker per batch and sleeps on a second semaphore until the woken ones are done.
struct ThreadPool
{
    // Runs batches of the current loop until none is left.
    using JobFunction = ErrorCode (*)(void* data);

    // Starts an even number of workers, at least two.
    static ErrorCode Create(uint threadCount);
    // Ends and joins every worker; harmless without a pool.
    static ErrorCode Destroy();

    // Runs every item of [0, count) through the job, normally ParallelForJob<item>, and returns
    // when all of them ran. A loop of one batch, or one issued without a pool, runs on the
    // calling thread in item order. Main thread only; items must not issue a parallel-for.
    static void ParallelFor(uint count, uint batchSize, JobFunction job, void* data);

    // The job of one item function: item(data, i) for a free function taking (Data*, uint),
    // or data->item(i) for a member function. Batches are taken one at a time, so a worker
    // that finishes early takes over the remaining ones.
    template <auto Item>
    static ErrorCode ParallelForJob(void* data)
    {
        using Data = typename Internal::ParallelForItemData<decltype(Item)>::Type;
        Data* const record = static_cast<Data*>(data);
        const uint64 batchSize = s_batchSize;
        const uint64 batchCount = s_batchCount;
        const uint64 itemCount = s_itemCount;
        for (uint64 batch = s_batchCounter.next.fetch_add(1, std::memory_order_relaxed); batch < batchCount;
             batch = s_batchCounter.next.fetch_add(1, std::memory_order_relaxed))
        {
            const uint begin = uint(batch * batchSize);
            const uint end = uint(std::min(batch * batchSize + batchSize, itemCount));
            for (uint i = begin; i < end; ++i)
                std::invoke(Item, record, i);
        }
        return ERROR_CODE_NONE;
    }

    // The body of every worker; its user data is unused.
    static int WorkerThreadFunction(void* userData);

    static inline Thread* s_workers = nullptr;
    static inline uint s_workerCount = 0;

    // The current loop, written by the main thread before the workers are woken.
    static inline JobFunction s_job = nullptr;
    static inline void* s_jobData = nullptr;
    static inline uint s_itemCount = 0;
    static inline uint s_batchSize = 0;
    static inline uint s_batchCount = 0;
    // The only value workers write while a loop runs, so it gets a cache line of its own.
    // 64 bits wide: every worker takes one number past the last batch, which must not wrap
    // back to batch 0 when a loop has close to 2^32 batches.
    struct alignas(64) BatchCounter
    {
        std::atomic<uint64> next; // zero: atomics are value-initialised
    };
    static inline BatchCounter s_batchCounter;
};

REFLECT_TYPE(ThreadPool, "ThreadPool");
