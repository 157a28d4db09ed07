/*
 * Times GPU and CPU work and keeps one smoothed figure in milliseconds per timer. A GPU timer
 * takes a block of queries from a fixed pool at its first begin and holds it until it is
 * destroyed. Begin and end each issue one timestamp, and begin first reads the pair that was
 * issued five brackets earlier in the same slot. CreateQueries has to run before GPU times can
 * appear; until then begin and end issue nothing.
 */
#include "Rendering/RenderDebug.h"

#include <GL/glew.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace Rendering
{
    namespace
    {
        // Static storage starts as zeros, so each block is free and has no queries at first.
        GpuTimer::Block s_blocks[GpuTimer::BLOCK_COUNT];

        void WaitForQuery(GLuint query)
        {
            GLuint available = 0;
            glGetQueryObjectuiv(query, GL_QUERY_RESULT_AVAILABLE, &available);
            if (available)
                return;
            LOG_MESSAGE("Performance warning: stalling the CPU in order to retrieve the GPU time");
            // Hands the queued commands to the GPU so that the query polled below can complete.
            glFlush();
            while (!available)
                glGetQueryObjectuiv(query, GL_QUERY_RESULT_AVAILABLE, &available);
        }
    } // namespace

    float SmoothTime(float smoothed, double measured)
    {
        const double value = std::max(measured, 0.0);
        // The floor of 0.001 keeps a measurement of 0 from dividing by zero. From 10, a measured 4
        // changes by 6 / 4 = 1.5 and is taken as it is; a measured 6 changes by 0.67 and gives
        // 0.05 * 6 + 0.95 * 10 = 9.8.
        const double change = std::abs(value - double(smoothed)) / std::max(value, 0.001);
        const double weight = change > 1.0 ? 0.0 : 0.95;
        return float((1.0 - weight) * value + weight * double(smoothed));
    }

    GpuTimer::~GpuTimer()
    {
        // The queries stay with the block. Its next owner counts from 0 and so reissues all five
        // pairs before it reads one.
        if (m_blockIndex != NO_BLOCK)
            s_blocks[m_blockIndex].m_inUse = 0;
    }

    ErrorCode GpuTimer::begin()
    {
        if (m_blockIndex == NO_BLOCK)
        {
            const Block* free =
                std::find_if(s_blocks, s_blocks + BLOCK_COUNT, [](const Block& b) { return !b.m_inUse; });
            if (free == s_blocks + BLOCK_COUNT)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to allocate a GPU timer block");
            m_blockIndex = uint(free - s_blocks);
            s_blocks[m_blockIndex].m_inUse = 1;
        }
        const Block& block = s_blocks[m_blockIndex];
        const uint k = m_counter % QUERIES_PER_BLOCK;
        // Without queries (none created yet, or already deleted) there is nothing to time, and
        // issuing name 0 would leave a GL error for whoever checks next.
        if (block.m_queries[k] == 0)
            return ERROR_CODE_NONE;
        // A query that was never issued (or has been released) never becomes available, so its
        // pair is skipped instead of waited on.
        if (m_counter >= QUERIES_PER_BLOCK && glIsQuery(block.m_queries[k]) && glIsQuery(block.m_queries[k + 1]))
        {
            WaitForQuery(block.m_queries[k]);
            WaitForQuery(block.m_queries[k + 1]);
            GLuint64 t0 = 0;
            GLuint64 t1 = 0;
            glGetQueryObjectui64v(block.m_queries[k], GL_QUERY_RESULT, &t0);
            glGetQueryObjectui64v(block.m_queries[k + 1], GL_QUERY_RESULT, &t1);
            m_smoothedTime = SmoothTime(m_smoothedTime, double(uint64(t1 - t0)) / 1000000.0);
        }
        glQueryCounter(block.m_queries[k], GL_TIMESTAMP);
        return ERROR_CODE_NONE;
    }

    void GpuTimer::end(const char* name)
    {
        if (name && m_smoothedTime > 0.0f)
            LOG_MESSAGE("`%s' completed in %.6fms", name, double(m_smoothedTime));
        if (m_blockIndex == NO_BLOCK)
            return;
        const GLuint query = s_blocks[m_blockIndex].m_queries[m_counter % QUERIES_PER_BLOCK + 1];
        if (query != 0)
            glQueryCounter(query, GL_TIMESTAMP);
        // Runs 0, 2, ... 18 and then falls back to 10 rather than 0, so that begin can take 10 or
        // more to mean that all pairs have been issued.
        m_counter += 2;
        if (m_counter == 2 * QUERIES_PER_BLOCK)
            m_counter -= QUERIES_PER_BLOCK;
    }

    void GpuTimer::CreateQueries()
    {
        for (Block& block : s_blocks)
            glGenQueries(GLsizei(QUERIES_PER_BLOCK), block.m_queries);
    }

    void GpuTimer::DeleteQueries()
    {
        for (Block& block : s_blocks)
        {
            glDeleteQueries(GLsizei(QUERIES_PER_BLOCK), block.m_queries);
            // With the names zeroed, begin and end skip their queries instead of using deleted
            // ones.
            std::fill(block.m_queries, block.m_queries + QUERIES_PER_BLOCK, 0u);
        }
    }

    const GpuTimer::Block& GpuTimer::GetBlock(uint index)
    {
        // The index must be below BLOCK_COUNT.
        return s_blocks[index];
    }

    int64 CpuTimer::GetNanoseconds()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void CpuTimer::begin()
    {
        m_startTime = GetNanoseconds();
    }

    void CpuTimer::end()
    {
        const int64 elapsed = GetNanoseconds() - m_startTime;
        m_smoothedTime = SmoothTime(m_smoothedTime, float(elapsed) / 1000000.0f);
    }
} // namespace Rendering
