/*
 * Runs the GPU timer against a live GL context and checks how it walks its queries, shares out
 * blocks and logs. A begin()/end() pair brackets GPU work with two timestamp queries from the
 * timer's block, and a later begin() that returns to the pair reads it and smooths the result into
 * m_smoothedTime. The tests share one static pool of blocks, so a timer has to be destroyed before
 * its block can serve another. Queries must exist before they are issued, which the suite's setup
 * ensures.
 */
#include "GpuTestContext.h"
#include "Rendering/RenderDebug.h"
#include "Rendering/RenderingTestSupport.h"

#include "../ContainerTestSupport.h"

#include <GL/glew.h>

#include <memory>
#include <vector>

using namespace Rendering;
using TestSupport::LogCapture;

namespace
{
    class GpuTimerTest : public GpuTest
    {
    protected:
        static void SetUpTestSuite()
        {
            // The static method hides the base one, so the base setup has to be called by hand,
            // before the first GL call in CreateQueries.
            GpuTest::SetUpTestSuite();
            GpuTimer::CreateQueries();
        }

        static void TearDownTestSuite() { GpuTimer::DeleteQueries(); }

        void TearDown() override
        {
            // GL can hold several error flags at once, so one call may not clear them. A leftover
            // error would fail the next test that expects GL_NO_ERROR.
            while (glGetError() != GL_NO_ERROR)
            {
            }
        }

        // Some GPU work for a bracket to measure.
        void work()
        {
            // Built on first use: the tests that only count brackets never compile the shader.
            if (!m_program)
            {
                m_program = TestSupport::BuildProgram(R"(#version 450
                    layout(local_size_x = 64) in;
                    layout(std430, binding = 0) buffer Values { float values[]; };
                    void main()
                    {
                        float value = float(gl_GlobalInvocationID.x);
                        for (int i = 0; i < 200; ++i)
                            value = sin(value + 0.5);
                        values[gl_GlobalInvocationID.x] = value;
                    })");
                glCreateBuffers(1, &m_buffer);
                // 64 groups of 64 invocations write one 4-byte float each, 16384 bytes in all.
                glNamedBufferData(m_buffer, 64 * 64 * 4, nullptr, GL_STATIC_DRAW);
            }
            glUseProgram(m_program);
            glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, m_buffer);
            glDispatchCompute(64, 1, 1);
            glUseProgram(0);
        }

        // GL ignores the name 0 in both deletes, so this also holds for tests that never called
        // work().
        ~GpuTimerTest() override
        {
            glDeleteProgram(m_program);
            glDeleteBuffers(1, &m_buffer);
        }

        GLuint m_program = 0;
        GLuint m_buffer = 0;
    };

    // Blocks until the GPU has the result. Timestamps are in nanoseconds.
    GLuint64 QueryResult(GLuint query)
    {
        GLuint64 value = 0;
        glGetQueryObjectui64v(query, GL_QUERY_RESULT, &value);
        return value;
    }
} // namespace

TEST_F(GpuTimerTest, CounterWalksFivePairsAndWrapsToTheSecondHalf)
{
    GpuTimer timer;
    EXPECT_EQ(timer.m_blockIndex, GpuTimer::NO_BLOCK);
    // Each bracket adds 2, one per query. At 20 the counter falls back to 10 rather than 0, so a
    // value of 10 or more tells that all five pairs have been used, while the value modulo 10
    // still gives the query.
    const uint expected[] = {2, 4, 6, 8, 10, 12, 14, 16, 18, 10, 12, 14, 16, 18, 10};
    for (size_t bracket = 0; bracket < std::size(expected); ++bracket)
    {
        ASSERT_EQ(timer.begin(), 0u);
        timer.end();
        EXPECT_EQ(timer.m_counter, expected[bracket]) << "bracket " << bracket;
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Each bracket's time is read five brackets later, from the GPU's own timestamps.
TEST_F(GpuTimerTest, SixthBracketReadsTheFirst)
{
    GpuTimer timer;
    for (int bracket = 0; bracket < 5; ++bracket)
    {
        ASSERT_EQ(timer.begin(), 0u);
        work();
        timer.end();
        EXPECT_EQ(timer.m_smoothedTime, 0.0f) << "bracket " << bracket;
    }
    // With the GPU done, the sixth begin() finds its result ready and has no reason to log a
    // stall.
    glFinish();
    const GpuTimer::Block& block = GpuTimer::GetBlock(timer.m_blockIndex);
    EXPECT_EQ(block.m_inUse, 1u);
    // Read ahead of the sixth bracket, which issues these two queries again.
    const GLuint64 t0 = QueryResult(block.m_queries[0]);
    const GLuint64 t1 = QueryResult(block.m_queries[1]);
    ASSERT_GT(t1, t0);

    LogCapture log;
    ASSERT_EQ(timer.begin(), 0u);
    timer.end();
    // Nanoseconds over 1e6 give milliseconds. The previous value is 0, so the first measurement
    // enters smoothed and not in full.
    EXPECT_FLOAT_EQ(timer.m_smoothedTime, SmoothTime(0.0f, double(t1 - t0) / 1e6));
    EXPECT_EQ(log.count("stalling"), 0u);

    // The seventh reads the second bracket.
    glFinish();
    const GLuint64 u0 = QueryResult(block.m_queries[2]);
    const GLuint64 u1 = QueryResult(block.m_queries[3]);
    const float before = timer.m_smoothedTime;
    ASSERT_EQ(timer.begin(), 0u);
    timer.end();
    EXPECT_FLOAT_EQ(timer.m_smoothedTime, SmoothTime(before, double(u1 - u0) / 1e6));
}

TEST_F(GpuTimerTest, BlocksAreSharedOutLowestFirstAndFreedOnDestruction)
{
    std::vector<std::unique_ptr<GpuTimer>> timers;
    // Takes every block, and keeps the timers alive so that none returns to the pool.
    for (uint i = 0; i < GpuTimer::BLOCK_COUNT; ++i)
    {
        timers.push_back(std::make_unique<GpuTimer>());
        ASSERT_EQ(timers.back()->begin(), 0u) << i;
        EXPECT_EQ(timers.back()->m_blockIndex, i);
        timers.back()->end();
    }

    GpuTimer late;
    {
        LogCapture log;
        EXPECT_EQ(late.begin(), ERROR_CODE_OUT_OF_MEMORY);
        EXPECT_EQ(log.count("Failed to allocate a GPU timer block"), 1u);
    }
    // Without a block end() must do nothing; the counter stays at 0 for the next try.
    late.end();
    EXPECT_EQ(late.m_blockIndex, GpuTimer::NO_BLOCK);
    EXPECT_EQ(late.m_counter, 0u);

    // Frees a block in the middle: the late timer can only get index 5, and starts there with its
    // first pair.
    timers[5].reset();
    EXPECT_EQ(GpuTimer::GetBlock(5).m_inUse, 0u);
    ASSERT_EQ(late.begin(), 0u);
    EXPECT_EQ(late.m_blockIndex, 5u);
    late.end();
    EXPECT_EQ(late.m_counter, 2u);
}

// A pair whose queries were never issued is skipped: waiting for it would never end.
TEST_F(GpuTimerTest, NeverIssuedQueriesAreNotWaitedOn)
{
    // Fresh names, none of them issued yet.
    GpuTimer::DeleteQueries();
    GpuTimer::CreateQueries();
    {
        GpuTimer timer;
        ASSERT_EQ(timer.begin(), 0u);
        for (int i = 0; i < 6; ++i)
            timer.end();
        // end() alone advances the counter, so six of them reach 12, and the next bracket falls on
        // query 12 - 10 = 2, the start of pair 1.
        EXPECT_EQ(timer.m_counter, 12u);
        // Pair 1 has its end query but never had a begin.
        EXPECT_EQ(timer.begin(), 0u);
        timer.end();
        EXPECT_EQ(timer.m_smoothedTime, 0.0f);
    }
    {
        GpuTimer timer;
        for (int i = 0; i < 5; ++i)
        {
            ASSERT_EQ(timer.begin(), 0u);
            timer.end();
        }
        // Released queries are no queries at all: timing goes on without issuing any.
        GpuTimer::DeleteQueries();
        EXPECT_EQ(GpuTimer::GetBlock(timer.m_blockIndex).m_queries[0], 0u);
        // Drops earlier errors so that the check below speaks for this bracket alone.
        while (glGetError() != GL_NO_ERROR)
        {
        }
        EXPECT_EQ(timer.begin(), 0u);
        work();
        timer.end();
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        // Puts the queries back for the tests that follow in the suite.
        GpuTimer::CreateQueries();
    }
}

TEST_F(GpuTimerTest, NamedScopesLogOnlyAMeasuredTime)
{
    GpuTimer timer;
    LogCapture log;
    {
        GpuTimerScope scope(timer, "Shadows");
    }
    EXPECT_EQ(log.count("completed"), 0u);
    EXPECT_EQ(timer.m_counter, 2u);

    // Set by hand, as no pair is read back before the sixth bracket; the two scopes below
    // therefore leave 2.5 as it is.
    timer.m_smoothedTime = 2.5f;
    {
        GpuTimerScope scope(timer, "Shadows");
    }
    {
        // A scope without a name still advances the timer but logs nothing, so "completed" is
        // counted once.
        GpuTimerScope scope(timer);
    }
    EXPECT_EQ(log.count("`Shadows' completed in 2.500000ms"), 1u);
    EXPECT_EQ(log.count("completed"), 1u);
    EXPECT_EQ(timer.m_counter, 6u);
}
