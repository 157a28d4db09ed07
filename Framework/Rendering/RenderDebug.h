#pragma once

#include "Error.h"
#include "TypeRecord.h"

namespace Rendering
{
    // Exponential smoothing of a measured time in milliseconds: a measurement that differs from
    // the smoothed value by more than itself replaces it, any other moves it by 5 %.
    float SmoothTime(float smoothed, double measured);

    // Measures GPU time between begin and end with timestamp queries, reading each bracket's
    // result five brackets later so that the CPU normally never waits for the GPU.
    class GpuTimer
    {
    public:
        static constexpr uint BLOCK_COUNT = 128;
        static constexpr uint QUERIES_PER_BLOCK = 10;
        static constexpr uint NO_BLOCK = 0xFFFFFFFF;

        // Five begin/end pairs of queries: query 2k begins pair k, query 2k + 1 ends it.
        struct Block
        {
            uint8 m_inUse;
            uint m_queries[QUERIES_PER_BLOCK];
        };

        GpuTimer() = default;
        ~GpuTimer();
        GpuTimer(const GpuTimer&) = delete;
        GpuTimer& operator=(const GpuTimer&) = delete;

        ErrorCode begin();
        // With a name, logs the smoothed time once there is one.
        void end(const char* name = nullptr);

        // Every block's queries exist from start-up to tear-down; timers never create GL objects.
        static void CreateQueries();
        static void DeleteQueries();
        static const Block& GetBlock(uint index);

        float m_smoothedTime = 0.0f;
        uint m_counter = 0;
        uint m_blockIndex = NO_BLOCK;
    };

    // Times the scope's lifetime on a timer.
    class GpuTimerScope
    {
    public:
        explicit GpuTimerScope(GpuTimer& timer, const char* name = nullptr)
            : m_name(name)
            , m_timer(timer)
        {
            m_timer.begin();
        }
        ~GpuTimerScope() { m_timer.end(m_name); }
        GpuTimerScope(const GpuTimerScope&) = delete;
        GpuTimerScope& operator=(const GpuTimerScope&) = delete;

    private:
        const char* m_name;
        GpuTimer& m_timer;
    };

    // Wall-clock time on the CPU between begin and end.
    class CpuTimer
    {
    public:
        void begin();
        void end();
        // The steady clock in nanoseconds.
        static int64 GetNanoseconds();

        float m_smoothedTime = 0.0f;
        int64 m_startTime = 0;
    };
} // namespace Rendering

REFLECT_TYPE(Rendering::GpuTimer, "Rendering::GpuTimer");
REFLECT_TYPE(Rendering::CpuTimer, "Rendering::CpuTimer");
