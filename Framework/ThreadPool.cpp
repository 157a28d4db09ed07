#include "ThreadPool.h"

#include "Memory.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace
{
    using Clock = std::chrono::steady_clock;

    // How long a worker stays awake after a loop, waiting for the next one. Loops of one frame
    // follow each other closely; between frames the workers sleep.
    constexpr Clock::duration SPIN_TIME = std::chrono::microseconds(100);
    // A loop whose batches would take the caller less than this runs on the caller alone: letting
    // workers in and waiting for them costs about as much.
    constexpr double PARALLEL_THRESHOLD_NS = 10000.0;
    // A job's loops are timed again every so often, so that its history follows the items'
    // cost; a clock read costs as much as many light items.
    constexpr uint RETIME_INTERVAL = 64;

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

    // Values that workers poll or change while the main thread writes them, one per cache line.
    struct alignas(64) Shared
    {
        std::atomic<uint> value{0};
    };
    // Seats left in the running loop: a worker that takes one runs the loop's job on the run
    // of batches its seat names. Zero between loops.
    Shared s_seats;
    // Workers that announced they are going to sleep and that nobody has posted for yet.
    Shared s_sleepers;
    // Workers that took a seat of the last shared loop and have not left it yet; the next loop
    // waits for them before it changes what they read.
    Shared s_users;
    // Seated workers inside the job of the last shared loop, and whether that loop is closed:
    // a seated worker that comes to it closed does not go in.
    Shared s_inside;
    Shared s_closed;
    // Set while the pool ends its workers.
    Shared s_stopping;
    // Batches of the shared loop that have run, out of s_sharedBatches; whoever runs the last
    // one tells the caller, through the done semaphore unless it is the caller.
    struct alignas(64) BatchCount
    {
        std::atomic<uint64> value{0};
    };
    BatchCount s_batchesDone;
    uint64 s_sharedBatches = 0;
    bool s_completedByCaller = false;

    // The runs of batches of pooled loops (one per seat) inside their allocation, and the run of
    // a loop on one thread.
    ThreadPool::BatchRange* s_poolRanges = nullptr;
    void* s_poolRangeMemory = nullptr;
    ThreadPool::BatchRange s_singleRange;

    constexpr uint NO_SEAT = ~0u;

    // One turn of a wait loop: a pause for the first turns, then the processor is offered to any
    // other thread that is ready, a preempted worker of the same loop perhaps.
    void Pause(uint spin)
    {
#if defined(__x86_64__) || defined(__i386__)
        if (spin < 64)
        {
            _mm_pause();
            return;
        }
#endif
        std::this_thread::yield();
    }

    // What the loops of one job cost, as the main thread last measured them.
    struct JobHistory
    {
        ThreadPool::JobFunction job = nullptr;
        double nsPerBatch = 0.0;
        uint untimedRuns = 0;
    };
    constexpr uint HISTORY_SIZE = 128;
    JobHistory s_history[HISTORY_SIZE];

    // The job's entry, made on first use; null when the table is full.
    JobHistory* FindHistory(ThreadPool::JobFunction job)
    {
        const uintptr_t key = reinterpret_cast<uintptr_t>(job);
        uint slot = uint((key >> 4) ^ (key >> 12)) % HISTORY_SIZE;
        for (uint probe = 0; probe < HISTORY_SIZE; ++probe, slot = (slot + 1) % HISTORY_SIZE)
        {
            JobHistory& entry = s_history[slot];
            if (entry.job == job)
                return &entry;
            if (!entry.job)
            {
                entry.job = job;
                return &entry;
            }
        }
        return nullptr;
    }

    double ElapsedNs(Clock::time_point since)
    {
        return std::chrono::duration<double, std::nano>(Clock::now() - since).count();
    }

    // Runs batches [begin, end) of the current loop on the calling thread, in order.
    void RunOnCaller(ThreadPool::JobFunction job, void* data, uint64 begin, uint64 end)
    {
        s_singleRange.next.store(begin, std::memory_order_relaxed);
        s_singleRange.end = end;
        ThreadPool::s_ranges = &s_singleRange;
        ThreadPool::s_rangeCount = 1;
        ThreadPool::t_range = 0;
        job(data);
    }

    // Runs the first batches alone, timing them at doubling counts, until either the loop is
    // done or what is left would take long enough to share. Returns the first batch not run.
    // The job's history takes the new timing as it is: a loop preempted while it was timed sends
    // the job's next loops to the workers only until the next timing.
    uint64 RunProbe(ThreadPool::JobFunction job, void* data, uint64 batchCount, JobHistory* history)
    {
        const Clock::time_point start = Clock::now();
        uint64 done = 0;
        for (uint64 step = 1;; step = done)
        {
            const uint64 next = std::min(batchCount, done + step);
            RunOnCaller(job, data, done, next);
            done = next;
            // Never 0, which marks a job not timed yet.
            const double nsPerBatch = std::max(ElapsedNs(start) / double(done), 1e-3);
            if (done == batchCount || nsPerBatch * double(batchCount - done) >= PARALLEL_THRESHOLD_NS)
            {
                if (history)
                    history->nsPerBatch = nsPerBatch;
                return done;
            }
        }
    }

    // Wakes up to `wanted` of the workers that went to sleep; the ones that are still spinning
    // find the seats by themselves. The caller wakes one, and each worker that takes a seat
    // wakes up to two more while seats are left, so that the caller makes one system call at
    // most and the waking spreads over the woken.
    void WakeSleepers(uint wanted)
    {
        uint sleepers = s_sleepers.value.load(std::memory_order_seq_cst);
        uint posts = 0;
        do
        {
            posts = std::min(sleepers, wanted);
            if (posts == 0)
                return;
        } while (!s_sleepers.value.compare_exchange_weak(sleepers, sleepers - posts, std::memory_order_seq_cst));
        for (uint i = 0; i < posts; ++i)
            SDL_SemPost(s_semaphores.start);
    }

    // Waits until every batch of the shared loop has run. Workers that took a seat and have not
    // started are not waited for: with nothing left they only leave.
    void WaitForBatches()
    {
        if (s_completedByCaller)
            return;
        const Clock::time_point spinEnd = Clock::now() + SPIN_TIME;
        for (uint spin = 1; s_batchesDone.value.load(std::memory_order_acquire) != s_sharedBatches; ++spin)
        {
            if (spin % 64 == 0 && Clock::now() >= spinEnd)
                break;
            Pause(spin);
        }
        // The worker that ran the last batch posts once; after the spin this does not sleep.
        SDL_SemWait(s_semaphores.done);
    }

    // Waits for the workers still seated in the last shared loop, which read its state.
    void WaitForSeatedWorkers()
    {
        for (uint spin = 1; s_users.value.load(std::memory_order_acquire) != 0; ++spin)
            Pause(spin);
    }

    // Shares batches [begin, batch count) between the caller and as many workers as there are
    // runs besides the caller's, at most one per batch.
    void RunShared(ThreadPool::JobFunction job, void* data, uint64 begin)
    {
        const uint64 batches = ThreadPool::s_batchCount - begin;
        const uint seats = uint(std::min<uint64>(batches, ThreadPool::s_workerCount));
        if (seats < 2)
        {
            RunOnCaller(job, data, begin, ThreadPool::s_batchCount);
            return;
        }
        for (uint r = 0; r < seats; ++r)
        {
            s_poolRanges[r].next.store(begin + batches * r / seats, std::memory_order_relaxed);
            s_poolRanges[r].end = begin + batches * (r + 1) / seats;
        }
        ThreadPool::s_ranges = s_poolRanges;
        ThreadPool::s_rangeCount = seats;
        ThreadPool::s_job = job;
        ThreadPool::s_jobData = data;
        s_batchesDone.value.store(0, std::memory_order_relaxed);
        s_sharedBatches = batches;
        s_completedByCaller = false;
        s_users.value.store(seats - 1, std::memory_order_relaxed);
        s_closed.value.store(0, std::memory_order_relaxed);
        // Publishes the loop; seen by workers that announce sleep after this, else they are woken.
        s_seats.value.store(seats - 1, std::memory_order_seq_cst);
        WakeSleepers(1);

        ThreadPool::t_range = 0;
        job(data);

        // Every batch is taken: seats nobody took in time are withdrawn.
        const uint unseated = s_seats.value.exchange(0, std::memory_order_acq_rel);
        s_users.value.fetch_sub(unseated, std::memory_order_acq_rel);
        WaitForBatches();
        // Workers still in the job find nothing left and come out; the data they were given
        // may end with the caller's return.
        s_closed.value.store(1, std::memory_order_seq_cst);
        for (uint spin = 1; s_inside.value.load(std::memory_order_seq_cst) != 0; ++spin)
            Pause(spin);
    }

    // Takes a seat of a loop, spinning for a while and then sleeping until one is offered.
    // Returns the run of the seat, or NO_SEAT when the pool stops.
    uint WaitForSeat()
    {
        for (;;)
        {
            const Clock::time_point spinEnd = Clock::now() + SPIN_TIME;
            for (uint spin = 1;; ++spin)
            {
                if (s_stopping.value.load(std::memory_order_acquire))
                    return NO_SEAT;
                uint seats = s_seats.value.load(std::memory_order_relaxed);
                while (seats != 0)
                    if (s_seats.value.compare_exchange_weak(seats, seats - 1, std::memory_order_acquire,
                                                            std::memory_order_relaxed))
                    {
                        if (seats > 1)
                            WakeSleepers(std::min(seats - 1, 2u));
                        return ThreadPool::s_rangeCount - seats;
                    }
                if (spin % 64 == 0 && Clock::now() >= spinEnd)
                    break;
                Pause(spin);
            }

            s_sleepers.value.fetch_add(1, std::memory_order_seq_cst);
            if (s_seats.value.load(std::memory_order_seq_cst) != 0 ||
                s_stopping.value.load(std::memory_order_seq_cst))
            {
                // Work came while announcing: withdraw the announcement, unless a poster has
                // already counted on it, in which case its post is on the way.
                uint sleepers = s_sleepers.value.load(std::memory_order_relaxed);
                bool withdrawn = false;
                while (sleepers != 0 && !withdrawn)
                    withdrawn = s_sleepers.value.compare_exchange_weak(sleepers, sleepers - 1,
                                                                       std::memory_order_seq_cst);
                if (withdrawn)
                    continue;
            }
            SDL_SemWait(s_semaphores.start);
        }
    }

    // Ends and joins the workers, then takes back the posts that no sleeping worker consumed.
    void EndWorkers(Thread* workers, uint count)
    {
        s_stopping.value.store(1, std::memory_order_seq_cst);
        for (uint i = 0; i < count; ++i)
            SDL_SemPost(s_semaphores.start);
        for (uint i = 0; i < count; ++i)
            workers[i].join();
        while (SDL_SemTryWait(s_semaphores.start) == 0)
        {
        }
        s_sleepers.value.store(0, std::memory_order_relaxed);
        s_seats.value.store(0, std::memory_order_relaxed);
        s_stopping.value.store(0, std::memory_order_relaxed);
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
    // Each run on a cache line of its own, which the allocator does not align to.
    void* rangeMemory = Memory::Allocate(size_t(workerCount) * sizeof(BatchRange) + alignof(BatchRange) - 1);
    if (!rangeMemory)
    {
        Memory::Free(workers);
        return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to allocate %u threads", workerCount);
    }
    const uintptr_t rangeAddress = (reinterpret_cast<uintptr_t>(rangeMemory) + alignof(BatchRange) - 1) &
                                   ~uintptr_t(alignof(BatchRange) - 1);
    BatchRange* ranges = reinterpret_cast<BatchRange*>(rangeAddress);
    for (uint i = 0; i < workerCount; ++i)
    {
        new (&workers[i]) Thread();
        new (&ranges[i]) BatchRange();
    }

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
            Memory::Free(rangeMemory);
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to spawn thread %u", i);
        }
    }
    s_poolRanges = ranges;
    s_poolRangeMemory = rangeMemory;
    s_workerCount = workerCount;
    return ERROR_CODE_NONE;
}

ErrorCode ThreadPool::Destroy()
{
    if (s_workers)
        EndWorkers(s_workers, s_workerCount);
    Memory::Free(s_workers);
    Memory::Free(s_poolRangeMemory);
    s_workers = nullptr;
    s_poolRanges = nullptr;
    s_poolRangeMemory = nullptr;
    s_workerCount = 0;
    s_itemCount = 0;
    s_batchSize = 0;
    s_batchCount = 0;
    s_ranges = nullptr;
    s_rangeCount = 0;
    return ERROR_CODE_NONE;
}

void ThreadPool::ParallelFor(uint count, uint batchSize, JobFunction job, void* data)
{
    if (count == 0)
        return;
    WaitForSeatedWorkers();
    // A batch size of 0 would divide by zero; it runs as single items.
    if (batchSize == 0)
        batchSize = 1;
    s_itemCount = count;
    s_batchSize = batchSize;
    s_batchCount = count / batchSize + (count % batchSize != 0 ? 1 : 0);
    const uint64 batchCount = s_batchCount;

    // One batch is not worth a second thread.
    if (batchCount == 1 || s_workerCount == 0)
    {
        RunOnCaller(job, data, 0, batchCount);
        return;
    }
    // Single-item batches are how call sites mark expensive items: shared at once.
    if (batchSize == 1)
    {
        RunShared(job, data, 0);
        return;
    }

    // Light items: whether sharing pays depends on their cost, which the job's earlier loops
    // tell. A job seen for the first time, and every so often a known one, is timed on its first
    // batches on the caller alone: a shared loop's own time would count the hand-over as item
    // cost and keep a light job shared for good.
    JobHistory* history = FindHistory(job);
    bool timed = !history || history->nsPerBatch == 0.0;
    if (!timed && ++history->untimedRuns >= RETIME_INTERVAL)
    {
        history->untimedRuns = 0;
        timed = true;
    }
    if (timed)
    {
        const uint64 begin = RunProbe(job, data, batchCount, history);
        if (begin < batchCount)
            RunShared(job, data, begin);
        return;
    }
    if (history->nsPerBatch * double(batchCount) < PARALLEL_THRESHOLD_NS)
        RunOnCaller(job, data, 0, batchCount);
    else
        RunShared(job, data, 0);
}

void ThreadPool::ReportBatches(uint64 count)
{
    const uint64 done = s_batchesDone.value.fetch_add(count, std::memory_order_acq_rel) + count;
    if (done != s_sharedBatches)
        return;
    if (t_range == 0)
        s_completedByCaller = true;
    else
        SDL_SemPost(s_semaphores.done);
}

int ThreadPool::WorkerThreadFunction(void*)
{
    for (;;)
    {
        const uint range = WaitForSeat();
        if (range == NO_SEAT)
            return 0;
        t_range = range;
        s_inside.value.fetch_add(1, std::memory_order_seq_cst);
        if (!s_closed.value.load(std::memory_order_seq_cst))
            s_job(s_jobData);
        s_inside.value.fetch_sub(1, std::memory_order_release);
        s_users.value.fetch_sub(1, std::memory_order_release);
    }
}
