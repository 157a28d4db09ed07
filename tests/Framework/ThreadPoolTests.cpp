#include "ThreadPool.h"

#include "ContainerTestSupport.h"
#include "Memory.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
    // Threads of the process named like pool workers, as the OS sees them; other threads
    // (a sanitizer's, the test runner's) do not count.
    size_t CountWorkerThreads()
    {
        size_t count = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        {
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            count += name.rfind("WorkerThread", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    // A joined thread leaves the task list a moment after its join returns.
    size_t WaitForWorkerThreads(size_t expected)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        size_t count = CountWorkerThreads();
        while (count != expected && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            count = CountWorkerThreads();
        }
        return count;
    }

    // What a loop did: how often each item ran, on which thread and in which order, and how
    // often (and where) the job was started.
    struct Loop
    {
        std::vector<std::atomic<int>> runs;
        std::vector<SDL_threadID> threads;
        std::vector<uint> order;
        std::atomic<uint> sequence{0};
        std::atomic<uint> jobCalls{0};
        std::atomic<bool> jobOnCaller{false};
        SDL_threadID caller = SDL_ThreadID();

        explicit Loop(uint count) : runs(count), threads(count), order(count) {}

        static void Item(Loop* loop, uint i)
        {
            loop->runs[i].fetch_add(1);
            loop->threads[i] = SDL_ThreadID();
            loop->order[i] = loop->sequence.fetch_add(1);
        }

        static ErrorCode CountingJob(void* data)
        {
            Loop* loop = static_cast<Loop*>(data);
            loop->jobCalls.fetch_add(1);
            if (SDL_ThreadID() == loop->caller)
                loop->jobOnCaller = true;
            return ThreadPool::ParallelForJob<&Loop::Item>(data);
        }
    };

    // Items that each wait until every item of the loop has started, so that they all finish
    // only when as many threads run them at once; a wait gives up after 10 seconds.
    struct Rendezvous
    {
        uint expected;
        std::atomic<uint> started{0};
        std::atomic<bool> timedOut{false};
        std::vector<SDL_threadID> threads;
        std::vector<std::atomic<int>> runs;

        explicit Rendezvous(uint count) : expected(count), threads(count), runs(count) {}

        static void Item(Rendezvous* rendezvous, uint i)
        {
            rendezvous->runs[i].fetch_add(1);
            rendezvous->threads[i] = SDL_ThreadID();
            rendezvous->started.fetch_add(1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (rendezvous->started.load() < rendezvous->expected)
            {
                if (std::chrono::steady_clock::now() > deadline)
                {
                    rendezvous->timedOut = true;
                    return;
                }
                std::this_thread::yield();
            }
        }

        size_t distinctThreads() const { return std::set<SDL_threadID>(threads.begin(), threads.end()).size(); }
    };

    struct ThreadPoolTest : ::testing::Test
    {
        void TearDown() override { ThreadPool::Destroy(); }
    };
}

TEST_F(ThreadPoolTest, WorkerCountIsEvenAndAtLeastTwo)
{
    const struct
    {
        uint requested;
        uint workers;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 4}, {5, 6}, {8, 8}};
    for (const auto& c : cases)
    {
        ASSERT_EQ(ThreadPool::Create(c.requested), 0u) << "requested " << c.requested;
        ASSERT_EQ(ThreadPool::s_workerCount, c.workers) << "requested " << c.requested;
        EXPECT_EQ(WaitForWorkerThreads(c.workers), c.workers) << "requested " << c.requested;
        for (uint i = 0; i < c.workers; ++i)
        {
            const char* name = SDL_GetThreadName(ThreadPool::s_workers[i].m_thread);
            EXPECT_STREQ(name, ("WorkerThread" + std::to_string(i)).c_str()) << "requested " << c.requested;
        }
        EXPECT_EQ(ThreadPool::Destroy(), 0u) << "requested " << c.requested;
        EXPECT_EQ(ThreadPool::s_workers, nullptr) << "requested " << c.requested;
        EXPECT_EQ(ThreadPool::s_workerCount, 0u) << "requested " << c.requested;
        EXPECT_EQ(WaitForWorkerThreads(0), 0u) << "requested " << c.requested;
    }
}

TEST_F(ThreadPoolTest, SecondCreateFailsAndKeepsThePool)
{
    ASSERT_EQ(ThreadPool::Create(4), 0u);
    const Thread* workers = ThreadPool::s_workers;
    TestSupport::LogCapture log;
    EXPECT_EQ(ThreadPool::Create(2), ERROR_CODE_ALREADY_INITIALIZED);
    EXPECT_GT(log.count("Thread pool was already created"), 0u);
    EXPECT_EQ(ThreadPool::s_workers, workers);
    EXPECT_EQ(ThreadPool::s_workerCount, 4u);
    EXPECT_EQ(WaitForWorkerThreads(4), 4u);

    // The kept pool still runs four items at once.
    Rendezvous rendezvous(4);
    ThreadPool::ParallelFor(4, 1, ThreadPool::ParallelForJob<&Rendezvous::Item>, &rendezvous);
    EXPECT_FALSE(rendezvous.timedOut.load());
    EXPECT_EQ(rendezvous.distinctThreads(), 4u);
}

TEST_F(ThreadPoolTest, DestroyWithoutPoolReturnsZero)
{
    EXPECT_EQ(ThreadPool::Destroy(), 0u);
    EXPECT_EQ(ThreadPool::Destroy(), 0u);
    EXPECT_EQ(ThreadPool::s_workers, nullptr);
}

TEST_F(ThreadPoolTest, ParallelForRunsEveryItemOnce)
{
    enum Pool
    {
        NO_POOL,
        LIVE_POOL,
        DESTROYED_POOL,
    };
    const struct
    {
        const char* name;
        Pool pool;
        uint threads;
        uint count;
        uint batchSize;
        bool onCaller; // the loop runs on the calling thread, in item order
    } cases[] = {
        {"1000 items, 4 workers", LIVE_POOL, 4, 1000, 64, false},
        {"65 items make 2 batches", LIVE_POOL, 4, 65, 64, false},
        {"64 items make 1 batch", LIVE_POOL, 4, 64, 64, true},
        {"1 item", LIVE_POOL, 4, 1, 64, true},
        {"3 single-item batches", LIVE_POOL, 4, 3, 1, false},
        {"1000 single-item batches, 2 workers", LIVE_POOL, 2, 1000, 1, false},
        {"batch size 0 runs single items", LIVE_POOL, 4, 100, 0, false},
        {"200000 items, 8 workers", LIVE_POOL, 8, 200000, 64, false},
        {"before Create", NO_POOL, 0, 1000, 64, true},
        {"after Destroy", DESTROYED_POOL, 4, 1000, 64, true},
    };
    for (const auto& c : cases)
    {
        if (c.pool != NO_POOL)
        {
            ASSERT_EQ(ThreadPool::Create(c.threads), 0u) << c.name;
        }
        if (c.pool == DESTROYED_POOL)
            ThreadPool::Destroy();

        Loop loop(c.count);
        ThreadPool::ParallelFor(c.count, c.batchSize, Loop::CountingJob, &loop);

        std::set<SDL_threadID> itemThreads;
        for (uint i = 0; i < c.count; ++i)
        {
            ASSERT_EQ(loop.runs[i].load(), 1) << c.name << ", item " << i;
            itemThreads.insert(loop.threads[i]);
        }
        if (c.onCaller)
        {
            EXPECT_EQ(itemThreads, std::set<SDL_threadID>{loop.caller}) << c.name;
            for (uint i = 0; i < c.count; ++i)
                ASSERT_EQ(loop.order[i], i) << c.name << ", item " << i;
        }
        else
        {
            // At most one thread per batch and no more than the pool's count, the caller among
            // them: it takes batches too.
            const uint batchSize = std::max(c.batchSize, 1u);
            const uint batches = (c.count + batchSize - 1) / batchSize;
            const uint threads = std::min(batches, ThreadPool::s_workerCount);
            EXPECT_TRUE(loop.jobOnCaller.load()) << c.name;
            EXPECT_LE(itemThreads.size(), threads) << c.name;
            // Single-item batches are shared at once: the caller and each worker that joins
            // start the job once.
            if (batchSize == 1)
            {
                EXPECT_LE(loop.jobCalls.load(), threads) << c.name;
            }
        }
        ThreadPool::Destroy();
    }
}

TEST_F(ThreadPoolTest, CallerTakesBatchesBesideTheWorkers)
{
    // As many items as the pool runs threads, each waiting for all the others: the loop ends
    // only when the caller and every other worker but one run an item at the same time. The
    // second round finds the workers asleep, so that the woken ones have to wake the others.
    for (const uint workers : {2u, 4u, 8u})
    {
        ASSERT_EQ(ThreadPool::Create(workers), 0u) << workers << " workers";
        for (uint round = 0; round < 3; ++round)
        {
            if (round == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            Rendezvous rendezvous(workers);
            ThreadPool::ParallelFor(workers, 1, ThreadPool::ParallelForJob<&Rendezvous::Item>, &rendezvous);
            EXPECT_FALSE(rendezvous.timedOut.load()) << workers << " workers, round " << round;
            for (uint i = 0; i < workers; ++i)
                EXPECT_EQ(rendezvous.runs[i].load(), 1) << workers << " workers, round " << round << ", item " << i;
            EXPECT_EQ(rendezvous.distinctThreads(), workers) << workers << " workers, round " << round;
            EXPECT_EQ(std::count(rendezvous.threads.begin(), rendezvous.threads.end(), SDL_ThreadID()), 1)
                << workers << " workers, round " << round;
        }
        ThreadPool::Destroy();
    }
}

namespace
{
    // Light items for the first `cheapItems`, then items that sleep: a loop that looks short
    // on its first batches and is not.
    struct TurningLoop
    {
        uint cheapItems;
        std::vector<std::atomic<int>> runs;
        std::vector<SDL_threadID> threads;

        TurningLoop(uint count, uint cheap) : cheapItems(cheap), runs(count), threads(count) {}

        static void Item(TurningLoop* loop, uint i)
        {
            loop->runs[i].fetch_add(1);
            loop->threads[i] = SDL_ThreadID();
            if (i >= loop->cheapItems)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    };
}

TEST_F(ThreadPoolTest, ALightLoopThatTurnsLongIsShared)
{
    ASSERT_EQ(ThreadPool::Create(4), 0u);
    TurningLoop loop(64 * 64, 10 * 64);
    ThreadPool::ParallelFor(64 * 64, 64, ThreadPool::ParallelForJob<&TurningLoop::Item>, &loop);
    std::set<SDL_threadID> threads;
    for (uint i = 0; i < loop.runs.size(); ++i)
    {
        ASSERT_EQ(loop.runs[i].load(), 1) << "item " << i;
        threads.insert(loop.threads[i]);
    }
    EXPECT_EQ(loop.threads[0], SDL_ThreadID()) << "the caller starts alone";
    EXPECT_GT(threads.size(), 1u) << "the long rest of the loop is shared";
    EXPECT_LE(threads.size(), 4u);
}

namespace
{
    // Items that sleep while `slow` is set, else do `work` steps in registers; its own item
    // function, so that no other test's loops shape its job's history.
    struct SlowingLoop
    {
        bool slow = true;
        uint work = 0;
        // The thread of each item, told by the address of a thread-local, which costs far less
        // to take than a thread id.
        std::vector<const void*> threads;

        explicit SlowingLoop(uint count) : threads(count) {}

        static const void* Self()
        {
            static thread_local char self;
            return &self;
        }

        static void Item(SlowingLoop* loop, uint i)
        {
            loop->threads[i] = Self();
            if (loop->slow)
            {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                return;
            }
            uint value = i;
            for (uint step = 0; step < loop->work; ++step)
            {
                value = value * 2654435761u + step;
                asm volatile("" : "+r"(value));
            }
        }

        void run() { ThreadPool::ParallelFor(uint(threads.size()), 64, ThreadPool::ParallelForJob<&Item>, this); }

        // The least time of a few light loops on the calling thread alone (without a pool).
        std::chrono::steady_clock::duration fastestLightLoop()
        {
            slow = false;
            auto fastest = std::chrono::steady_clock::duration::max();
            for (uint round = 0; round < 50; ++round)
            {
                const auto start = std::chrono::steady_clock::now();
                run();
                fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
            }
            return fastest;
        }
    };
}

TEST_F(ThreadPoolTest, AJobThatTurnsLightReturnsToTheCaller)
{
    // Once shared, a job must not be kept shared by what sharing itself costs: when its items
    // turn light, its loops come back to the caller alone within a few retimings. The fault
    // shows with loops that take the caller alone a few microseconds, below the pool's 10 us
    // sharing threshold yet long enough for spinning workers to join them: the items' work is
    // set to that on this machine and build.
#if defined(__SANITIZE_ADDRESS__)
    // Instrumentation puts the loops' timings near the sharing threshold, so the pool's choice
    // says nothing about its retiming there.
    GTEST_SKIP() << "timings of an instrumented build";
#endif
    SlowingLoop loop(1000);
    while (loop.fastestLightLoop() < std::chrono::microseconds(2) && loop.work < 4096)
        loop.work = loop.work == 0 ? 1 : loop.work * 2;
    const auto light = loop.fastestLightLoop();
    if (light > std::chrono::microseconds(6))
        GTEST_SKIP() << "the light loop takes " << std::chrono::duration<double, std::micro>(light).count()
                     << " us in this build";

    ASSERT_EQ(ThreadPool::Create(8), 0u);
    // The job's history outlives the test (a repeated run finds it light): slow loops are
    // issued until one of them is shared.
    loop.slow = true;
    bool shared = false;
    for (uint round = 0; round < 200 && !shared; ++round)
    {
        loop.run();
        shared = std::set<const void*>(loop.threads.begin(), loop.threads.end()).size() > 1;
    }
    ASSERT_TRUE(shared) << "slow loops are shared";
    loop.slow = false;
    uint onCallerAlone = 0;
    const uint loops = 2000;
    for (uint round = 0; round < loops; ++round)
    {
        std::fill(loop.threads.begin(), loop.threads.end(), nullptr);
        loop.run();
        onCallerAlone += std::all_of(loop.threads.begin(), loop.threads.end(),
                                     [](const void* thread) { return thread == SlowingLoop::Self(); });
    }
    // A timing may be preempted, or land near the threshold in an instrumented build, and send
    // the next stretch of loops to the workers; kept shared for good, almost none run alone.
    EXPECT_GT(onCallerAlone, loops / 10);
}

TEST_F(ThreadPoolTest, LoopsFindTheWorkersSpinningDozingOrAsleep)
{
    // Gaps between loops end before, about when and long after the workers stop spinning, so
    // that seats are offered while workers take them, withdraw, announce sleep or wake up.
    ASSERT_EQ(ThreadPool::Create(8), 0u);
    const uint gapsUs[] = {0, 0, 0, 20, 90, 100, 110, 150, 2000};
    for (uint round = 0; round < 3000; ++round)
    {
        const uint count = 1 + round * 7919 % 600;
        const uint batchSize = round % 3 == 0 ? 1 : round % 3 == 1 ? 64 : 7;
        Loop loop(count);
        ThreadPool::ParallelFor(count, batchSize, Loop::CountingJob, &loop);
        for (uint i = 0; i < count; ++i)
            ASSERT_EQ(loop.runs[i].load(), 1) << "round " << round << ", item " << i;
        const uint gap = gapsUs[round % std::size(gapsUs)];
        if (gap != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(gap));
    }
    // After all that, every worker can still take a seat.
    Rendezvous rendezvous(8);
    ThreadPool::ParallelFor(8, 1, ThreadPool::ParallelForJob<&Rendezvous::Item>, &rendezvous);
    EXPECT_FALSE(rendezvous.timedOut.load());
    EXPECT_EQ(rendezvous.distinctThreads(), 8u);
}

TEST_F(ThreadPoolTest, DestroyEndsWorkersWhateverTheyAreDoing)
{
    const struct
    {
        const char* name;
        uint gapUs;
    } cases[] = {
        {"spinning right after a loop", 0},
        {"about to sleep", 100},
        {"asleep", 5000},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(ThreadPool::Create(8), 0u) << c.name;
        // Every worker took part, so every one of them spins after the loop.
        Rendezvous first(8);
        ThreadPool::ParallelFor(8, 1, ThreadPool::ParallelForJob<&Rendezvous::Item>, &first);
        ASSERT_FALSE(first.timedOut.load()) << c.name;
        if (c.gapUs != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(c.gapUs));
        EXPECT_EQ(ThreadPool::Destroy(), 0u) << c.name;
        EXPECT_EQ(WaitForWorkerThreads(0), 0u) << c.name;

        // Nothing of the old pool is left over: a new one starts all its workers and they all
        // take seats in its first loop.
        ASSERT_EQ(ThreadPool::Create(8), 0u) << c.name;
        Rendezvous second(8);
        ThreadPool::ParallelFor(8, 1, ThreadPool::ParallelForJob<&Rendezvous::Item>, &second);
        EXPECT_FALSE(second.timedOut.load()) << c.name;
        EXPECT_EQ(second.distinctThreads(), 8u) << c.name;
        Loop loop(5000);
        ThreadPool::ParallelFor(5000, 64, Loop::CountingJob, &loop);
        for (uint i = 0; i < 5000; ++i)
            ASSERT_EQ(loop.runs[i].load(), 1) << c.name << ", item " << i;
        ThreadPool::Destroy();
    }
}

TEST_F(ThreadPoolTest, EmptyLoopRunsNothing)
{
    ASSERT_EQ(ThreadPool::Create(4), 0u);
    Loop loop(0);
    ThreadPool::ParallelFor(0, 64, Loop::CountingJob, &loop);
    EXPECT_EQ(loop.jobCalls.load(), 0u);
}

TEST_F(ThreadPoolTest, MemberItemsRunOnTheirRecord)
{
    struct Squares
    {
        uint values[1000] = {};
        void squareItem(uint i) { values[i] = i * i; }
    };
    ASSERT_EQ(ThreadPool::Create(4), 0u);
    Squares squares;
    ThreadPool::ParallelFor(1000, 64, ThreadPool::ParallelForJob<&Squares::squareItem>, &squares);
    for (uint i = 0; i < 1000; ++i)
        ASSERT_EQ(squares.values[i], i * i) << "item " << i;
}

TEST_F(ThreadPoolTest, PoolRunsManyLoopsInARow)
{
    ASSERT_EQ(ThreadPool::Create(8), 0u);
    for (uint round = 0; round < 200; ++round)
    {
        const uint count = 1 + round * 37 % 2000;
        Loop loop(count);
        ThreadPool::ParallelFor(count, round % 3 == 0 ? 1 : 64, Loop::CountingJob, &loop);
        for (uint i = 0; i < count; ++i)
            ASSERT_EQ(loop.runs[i].load(), 1) << "round " << round << ", item " << i;
    }
}

namespace
{
    size_t s_requestedBytes = 0;

    void* RefuseAllocation(size_t bytes)
    {
        s_requestedBytes = bytes;
        return nullptr;
    }
}

TEST_F(ThreadPoolTest, AllocationFailureStartsNoThread)
{
    const struct
    {
        uint requested;
        const char* message;
        size_t bytes;
    } cases[] = {
        {1, "Failed to allocate 2 threads", 2 * sizeof(Thread)},
        {7, "Failed to allocate 8 threads", 8 * sizeof(Thread)},
        {0xFFFFFFFFu, "Failed to allocate 4294967294 threads", size_t(0xFFFFFFFEu) * sizeof(Thread)},
    };
    const Memory::AllocateFunction allocate = Memory::g_allocate;
    for (const auto& c : cases)
    {
        TestSupport::LogCapture log;
        Memory::g_allocate = RefuseAllocation;
        const ErrorCode code = ThreadPool::Create(c.requested);
        Memory::g_allocate = allocate;
        EXPECT_EQ(code, ERROR_CODE_OUT_OF_MEMORY) << "requested " << c.requested;
        EXPECT_GT(log.count(c.message), 0u) << "requested " << c.requested;
        EXPECT_EQ(s_requestedBytes, c.bytes) << "requested " << c.requested;
        EXPECT_EQ(ThreadPool::s_workers, nullptr) << "requested " << c.requested;
        EXPECT_EQ(ThreadPool::s_workerCount, 0u) << "requested " << c.requested;
        EXPECT_EQ(WaitForWorkerThreads(0), 0u) << "requested " << c.requested;
    }
}

namespace
{
    // SDL's heap for the test below: refuses every request of the test's thread once the
    // given number of workers has started, so that creating the next one fails.
    uint s_failingWorker = 0;
    SDL_threadID s_failingThread = 0;

    bool MustFail()
    {
        if (SDL_ThreadID() != s_failingThread || !ThreadPool::s_workers)
            return false;
        for (uint i = 0; i < s_failingWorker; ++i)
            if (!ThreadPool::s_workers[i].m_thread)
                return false;
        return true;
    }

    void* FailingMalloc(size_t size)
    {
        return MustFail() ? nullptr : std::malloc(size);
    }

    void* FailingCalloc(size_t count, size_t size)
    {
        return MustFail() ? nullptr : std::calloc(count, size);
    }

    void* FailingRealloc(void* memory, size_t size)
    {
        return MustFail() ? nullptr : std::realloc(memory, size);
    }
}

TEST_F(ThreadPoolTest, SpawnFailureEndsTheStartedWorkers)
{
    const uint failingWorkers[] = {0, 2, 5};
    SDL_malloc_func sdlMalloc;
    SDL_calloc_func sdlCalloc;
    SDL_realloc_func sdlRealloc;
    SDL_free_func sdlFree;
    SDL_GetMemoryFunctions(&sdlMalloc, &sdlCalloc, &sdlRealloc, &sdlFree);
    // SDL's error text needs a buffer of this thread; allocating it under the failing heap
    // would recurse, so it is made roomy beforehand.
    SDL_SetError("%s", std::string(256, '.').c_str());
    SDL_ClearError();
    for (const uint failing : failingWorkers)
    {
        TestSupport::LogCapture log;
        s_failingWorker = failing;
        s_failingThread = SDL_ThreadID();
        ASSERT_EQ(SDL_SetMemoryFunctions(FailingMalloc, FailingCalloc, FailingRealloc, std::free), 0);
        const ErrorCode code = ThreadPool::Create(6);
        SDL_SetMemoryFunctions(sdlMalloc, sdlCalloc, sdlRealloc, sdlFree);

        EXPECT_EQ(code, ERROR_CODE_OUT_OF_MEMORY) << "failing worker " << failing;
        EXPECT_GT(log.count("Failed to spawn thread " + std::to_string(failing)), 0u) << "failing worker " << failing;
        EXPECT_EQ(ThreadPool::s_workers, nullptr) << "failing worker " << failing;
        EXPECT_EQ(ThreadPool::s_workerCount, 0u) << "failing worker " << failing;
        EXPECT_EQ(WaitForWorkerThreads(0), 0u) << "failing worker " << failing;

        // No pool is left behind: loops run inline and a new pool can be made.
        Loop loop(1000);
        ThreadPool::ParallelFor(1000, 64, Loop::CountingJob, &loop);
        EXPECT_EQ(loop.sequence.load(), 1000u) << "failing worker " << failing;
        EXPECT_EQ(loop.order[999], 999u) << "failing worker " << failing;
        EXPECT_EQ(ThreadPool::Create(6), 0u) << "failing worker " << failing;
        ThreadPool::Destroy();
    }
}
