#include "ThreadPool.h"

#include "Memory.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <new>

namespace
{
    // The semaphores outlive every pool: created before main, closed at process exit.
    struct Semaphores
    {
        SDL_sem* start = SDL_CreateSemaphore(0);
        SDL_sem* done = SDL_CreateSemaphore(0);

        ~Semaphores()
        {
            SDL_DestroySemaphore(start);
            SDL_DestroySemaphore(done);
        }
    };

    Semaphores s_semaphores;

    // Wakes workers while no job is set, so that each of them returns.
    void EndWorkers(Thread* workers, uint count)
    {
        for (uint i = 0; i < count; ++i)
            SDL_SemPost(s_semaphores.start);
        for (uint i = 0; i < count; ++i)
            workers[i].join();
    }
}

ErrorCode ThreadPool::Create(uint threadCount)
{
    if (s_workers)
        return REPORT_ERROR(ERROR_CODE_ALREADY_INITIALIZED, "Thread pool was already created");
    // Without them every wait would return at once and loops would end before their items ran.
    if (!s_semaphores.start || !s_semaphores.done)
        return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create the thread pool semaphores");

    // Rounded up to even; the largest request stays at the largest even count instead of wrapping to 0.
    const uint workerCount = threadCount < 2 ? 2 : threadCount >= 0xFFFFFFFEu ? 0xFFFFFFFEu : (threadCount + 1) & ~1u;
    Thread* workers = static_cast<Thread*>(Memory::Allocate(size_t(workerCount) * sizeof(Thread)));
    if (!workers)
        return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to allocate %u threads", workerCount);
    for (uint i = 0; i < workerCount; ++i)
        new (&workers[i]) Thread();

    s_workers = workers;
    for (uint i = 0; i < workerCount; ++i)
    {
        char name[64];
        std::snprintf(name, sizeof(name), "WorkerThread%u", i);
        if (workers[i].start(name, WorkerThreadFunction, nullptr) != ERROR_CODE_NONE)
        {
            EndWorkers(workers, i);
            s_workers = nullptr;
            Memory::Free(workers);
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to spawn thread %u", i);
        }
    }
    s_workerCount = workerCount;
    return ERROR_CODE_NONE;
}

ErrorCode ThreadPool::Destroy()
{
    EndWorkers(s_workers, s_workerCount);
    Memory::Free(s_workers);
    s_workers = nullptr;
    s_workerCount = 0;
    s_itemCount = 0;
    s_batchSize = 0;
    s_batchCount = 0;
    s_batchCounter.next.store(0, std::memory_order_relaxed);
    return ERROR_CODE_NONE;
}

void ThreadPool::ParallelFor(uint count, uint batchSize, JobFunction job, void* data)
{
    if (count == 0)
        return;
    // A batch size of 0 would divide by zero; it runs as single items.
    if (batchSize == 0)
        batchSize = 1;
    s_itemCount = count;
    s_batchSize = batchSize;
    s_batchCount = count / batchSize + (count % batchSize != 0 ? 1 : 0);
    s_batchCounter.next.store(0, std::memory_order_relaxed);

    if (s_batchCount > 1 && s_workerCount > 0)
    {
        s_job = job;
        s_jobData = data;
        // The semaphores order these writes before the workers' reads, and the workers' item
        // writes before our return.
        const uint woken = s_batchCount < s_workerCount ? s_batchCount : s_workerCount;
        for (uint i = 0; i < woken; ++i)
            SDL_SemPost(s_semaphores.start);
        for (uint i = 0; i < woken; ++i)
            SDL_SemWait(s_semaphores.done);
        s_job = nullptr;
        s_jobData = nullptr;
        return;
    }
    // One batch is not worth waking a thread: the job takes every batch here, in item order.
    job(data);
}

int ThreadPool::WorkerThreadFunction(void*)
{
    for (;;)
    {
        SDL_SemWait(s_semaphores.start);
        const JobFunction job = s_job;
        if (!job)
            return 0;
        job(s_jobData);
        SDL_SemPost(s_semaphores.done);
    }
}
