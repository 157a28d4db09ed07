#pragma once

#include "Types.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace DataGenerator
{
    // Calls work(i) for every i below count, on up to threadCount threads (the caller's included).
    template <typename Work>
    void ParallelFor(uint count, uint threadCount, const Work& work)
    {
        std::atomic<uint> next{0};
        const auto run = [&]()
        {
            for (uint i = next++; i < count; i = next++)
                work(i);
        };
        std::vector<std::thread> threads;
        for (uint i = 1; i < std::min(std::max(threadCount, 1u), count); ++i)
            threads.emplace_back(run);
        run();
        for (std::thread& thread : threads)
            thread.join();
    }
} // namespace DataGenerator
