#include "Rendering/DriverThreads.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
    using Rendering::DriverThreadBinding;

    // The process before the context: its main thread "player", the audio thread and a thread
    // of the main thread's name that the application started itself.
    const std::vector<OS::ThreadEntry> BEFORE = {{100, "player"}, {101, "SDLAudioP2"}, {102, "player"}};
}

// What the context made is spread: the drawing thread N goes to the N-th processor, the compute
// threads (unnamed, so carrying the creator's name) to the processors in the order they were
// made; named threads of the driver, threads that were there before and the creator stay free.
TEST(DriverThreads, EachWorkerOfTheContextGoesToAProcessorOfItsOwn)
{
    const std::vector<OS::ThreadEntry> after = {
        {100, "player"},     {101, "SDLAudioP2"}, {102, "player"},         {110, "llvmpipe-1"},
        {111, "llvmpipe-0"}, {114, "player"},     {113, "player"},         {115, "player:disk$0"},
        {116, "llvmpipe-2"}, {117, "llvmpipe-x"}, {118, "llvmpipe-"},      {119, "llvmpipe-3"},
        {120, "player"},     {121, "player"},     {122, "WorkerThread0"},
    };
    const struct
    {
        const char* name;
        std::vector<uint> processors;
        std::vector<DriverThreadBinding> expected;
    } cases[] = {
        {"as many processors as workers",
         {0, 1, 2, 3},
         {{110, 1}, {111, 0}, {113, 0}, {114, 1}, {116, 2}, {119, 3}, {120, 2}, {121, 3}}},
        {"fewer processors: round the list",
         {0, 1},
         {{110, 1}, {111, 0}, {113, 0}, {114, 1}, {116, 0}, {119, 1}, {120, 0}, {121, 1}}},
        {"the processors the process may use, not the first ones",
         {2, 5, 7},
         {{110, 5}, {111, 2}, {113, 2}, {114, 5}, {116, 7}, {119, 2}, {120, 7}, {121, 2}}},
        {"one processor: nothing to spread", {3}, {}},
        {"no processor known", {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rendering::PlanDriverThreadBindings(BEFORE, after, 100, c.processors), c.expected) << c.name;
}

// A creator that is not listed (the list was read on another thread's behalf, or failed) leaves
// no name to know the compute threads by, and nothing is bound; so does a context that made no
// thread.
TEST(DriverThreads, NothingIsBoundWithoutTheCreatorOrNewThreads)
{
    const std::vector<OS::ThreadEntry> after = {{100, "player"}, {110, "llvmpipe-0"}, {111, "player"}};
    EXPECT_TRUE(Rendering::PlanDriverThreadBindings(BEFORE, after, 99, {0, 1}).empty());
    EXPECT_TRUE(Rendering::PlanDriverThreadBindings(BEFORE, {}, 100, {0, 1}).empty());
    EXPECT_TRUE(Rendering::PlanDriverThreadBindings(BEFORE, BEFORE, 100, {0, 1}).empty());
}
