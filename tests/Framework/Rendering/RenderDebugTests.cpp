/*
 * Checks the smoothing rule on plain numbers, then the CPU timer that feeds its measurements
 * through it. Neither test needs a GL context.
 */
#include "Rendering/RenderDebug.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Rendering;

TEST(TimerSmoothing, FollowsSmallChangesAndJumpsOnLargeOnes)
{
    // The change is taken relative to the new measurement: 2 to 10 is 8 / 10 = 80 % and gives 2 +
    // 0.05 * 8 = 2.4, while 2 to 0.5 is 1.5 / 0.5 = 300 % and replaces the value.
    const struct
    {
        const char* name;
        float smoothed;
        double measured;
        float result;
    } cases[] = {
        {"a small change moves 5 %", 2.0f, 2.1, 2.005f},
        {"a change of 80 % still moves 5 %", 2.0f, 10.0, 2.4f},
        {"a change of 300 % replaces", 2.0f, 0.5, 0.5f},
        {"the first measurement from 0 is smoothed", 0.0f, 4.0, 0.2f},
        {"a negative duration counts as 0", 3.0f, -1.0, 0.0f},
        {"0 stays 0", 0.0f, 0.0, 0.0f},
        {"below a microsecond the change is measured against 0.001", 0.0f, 0.0005, 0.000025f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(SmoothTime(c.smoothed, c.measured), c.result, 1e-6f) << c.name;
}

TEST(CpuTimer, MeasuresTheTimeBetweenBeginAndEnd)
{
    CpuTimer timer;
    EXPECT_EQ(timer.m_smoothedTime, 0.0f);
    timer.begin();
    const int64 start = timer.m_startTime;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    timer.end();
    // The first measurement of at least 20 ms contributes 5 %.
    EXPECT_GE(timer.m_smoothedTime, 1.0f);
    // Taken after end(), so now - start can't be shorter than the measured time and 5 % of it
    // bounds the result from above.
    const int64 now = CpuTimer::GetNanoseconds();
    EXPECT_GE(now - start, 20000000);
    EXPECT_LE(timer.m_smoothedTime, float(now - start) / 1e6f * 0.05f);
}
