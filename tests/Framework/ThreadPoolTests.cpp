#include "ThreadPool.h"

#include "ContainerTestSupport.h"
#include "Memory.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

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

    Loop loop(1000);
    ThreadPool::ParallelFor(1000, 64, Loop::CountingJob, &loop);
    EXPECT_EQ(loop.jobCalls.load(), 4u);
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
        uint wokenWorkers; // 0: the loop runs on the calling thread
    } cases[] = {
        {"1000 items, 4 workers", LIVE_POOL, 4, 1000, 64, 4},
        {"65 items make 2 batches", LIVE_POOL, 4, 65, 64, 2},
        {"64 items make 1 batch", LIVE_POOL, 4, 64, 64, 0},
        {"1 item", LIVE_POOL, 4, 1, 64, 0},
        {"3 single-item batches", LIVE_POOL, 4, 3, 1, 3},
        {"1000 single-item batches, 2 workers", LIVE_POOL, 2, 1000, 1, 2},
        {"batch size 0 runs single items", LIVE_POOL, 4, 100, 0, 4},
        {"before Create", NO_POOL, 0, 1000, 64, 0},
        {"after Destroy", DESTROYED_POOL, 4, 1000, 64, 0},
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
        if (c.wokenWorkers == 0)
        {
            EXPECT_EQ(itemThreads, std::set<SDL_threadID>{loop.caller}) << c.name;
            for (uint i = 0; i < c.count; ++i)
                ASSERT_EQ(loop.order[i], i) << c.name << ", item " << i;
        }
        else
        {
            // Each woken worker starts the job once; the caller only waits.
            EXPECT_EQ(loop.jobCalls.load(), c.wokenWorkers) << c.name;
            EXPECT_FALSE(loop.jobOnCaller.load()) << c.name;
            EXPECT_EQ(itemThreads.count(loop.caller), 0u) << c.name;
            EXPECT_LE(itemThreads.size(), c.wokenWorkers) << c.name;
        }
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
