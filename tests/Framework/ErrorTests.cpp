/*
 * Pins down the text and flow of the error log: code names, line layout, truncation, propagation
 * through CHECK, listeners and one-time messages. Most tests hold a LogCapture while they log and
 * then compare the lines it collected. The listener test registers its own callbacks instead and
 * releases them before its data goes away.
 */
#include "ContainerTestSupport.h"
#include "Error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
    ErrorCode Innermost()
    {
        return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "innermost failure");
    }

    ErrorCode Middle()
    {
        // A failing code leaves the function here, so the caller receives the innermost code
        // unchanged and the return below is reached only on success.
        CHECK(Innermost());
        return ERROR_CODE_NONE;
    }

    ErrorCode Outermost()
    {
        CHECK(Middle());
        return ERROR_CODE_NONE;
    }
}

TEST(Error, CodesHaveTheirTexts)
{
    // Code 12 is the last with a text of its own. From 13 up to the largest 32-bit value, the
    // codes tried share one fallback.
    const struct
    {
        ErrorCode code;
        const char* text;
    } cases[] = {
        {0, "No error"},          {1, "Fatal error"},      {2, "Invalid argument"},     {3, "Invalid operation"},
        {4, "Invalid data"},      {5, "Not initialized"},  {6, "Already initialized"},  {7, "Out of memory"},
        {8, "Cannot acquire"},    {9, "Cannot release"},   {10, "Timed out"},           {11, "File not found"},
        {12, "Format unsupported"}, {13, "Unknown error"}, {0x1f, "Unknown error"},     {0xffffffff, "Unknown error"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(GetErrorString(c.code), c.text) << "code " << c.code;
}

TEST(Error, LineLayout)
{
    // The path has 185 + 16 = 201 characters, of which the log keeps the last 15,
    // "last/fifteen.cc".
    const std::string longPath = std::string(185, 'x') + "/last/fifteen.cc";
    const struct
    {
        const char* path;
        uint line;
        ErrorCode code;
        bool isError;
        const char* expected;
    } cases[] = {
        {"abcdefghijklmno", 7, 7, true, "[abcdefghijklmno:7  ]  message (0x7: Out of memory)\n"},
        {"a.cpp", 7, 7, true, "[          a.cpp:7  ]  message (0x7: Out of memory)\n"},
        {"/src/Framework/Application.cpp", 1000, 0x1f, true, "[Application.cpp:1000] message (0x1f: Unknown error)\n"},
        {"/src/Framework/Application.cpp", 999, 2, true, "[Application.cpp:999]  message (0x2: Invalid argument)\n"},
        {"/src/Framework/Application.cpp", 12345, 0, false, "[Application.cpp:12345] message\n"},
        {"x.cpp", 42, 0, false, "[          x.cpp:42 ]  message\n"},
        {longPath.c_str(), 1, 3, true, "[last/fifteen.cc:1  ]  message (0x3: Invalid operation)\n"},
        {"", 1, 0, false, "[               :1  ]  message\n"},
    };
    TestSupport::LogCapture captured;
    for (const auto& c : cases)
    {
        // Each case expects exactly one line, so those of the case before must go.
        captured.lines.clear();
        if (c.isError)
            EXPECT_EQ(ReportError(c.code, c.path, c.line, "%s", "message"), c.code) << c.expected;
        else
            LogMessage(c.path, c.line, "%s", "message");
        ASSERT_EQ(captured.lines.size(), 1u) << c.expected;
        EXPECT_EQ(captured.lines[0], c.expected);
    }
}

TEST(Error, PercentSignsAreNeverInterpretedTwice)
{
    TestSupport::LogCapture captured;
    ReportError(2, "/odd%s%n/pa%dth.cpp", 5, "value %s", "100%s%n");
    ASSERT_EQ(captured.lines.size(), 1u);
    // Only the "%s" of the format is expanded. The signs in the path and in the argument come out
    // as they are, and the path is again cut to its last 15 characters.
    EXPECT_EQ(captured.lines[0], "[%s%n/pa%dth.cpp:5  ]  value 100%s%n (0x2: Invalid argument)\n");
}

TEST(Error, OverlongLinesAreCutWithoutLineFeed)
{
    TestSupport::LogCapture captured;
    const std::string longMessage(5000, 'z');
    LogMessage("a.cpp", 1, "%s", longMessage.c_str());
    ASSERT_EQ(captured.lines.size(), 1u);
    // The line feed would come after the message, so it is lost with the rest of the 5000
    // characters.
    EXPECT_EQ(captured.lines[0].size(), 2047u);
    EXPECT_NE(captured.lines[0].back(), '\n');
}

TEST(Error, CheckLogsOneLinePerLevel)
{
    TestSupport::LogCapture captured;
    EXPECT_EQ(Outermost(), ERROR_CODE_INVALID_DATA);
    // One line comes from the report itself and one from each CHECK on the way out, innermost
    // first, quoting the call that failed.
    ASSERT_EQ(captured.lines.size(), 3u);
    EXPECT_NE(captured.lines[0].find("innermost failure (0x4: Invalid data)"), std::string::npos);
    EXPECT_NE(captured.lines[1].find("`Innermost()' failed (0x4: Invalid data)"), std::string::npos);
    EXPECT_NE(captured.lines[2].find("`Middle()' failed (0x4: Invalid data)"), std::string::npos);
}

TEST(Error, ListenersAreCalledInOrderAndReleased)
{
    std::vector<int> order;
    // Lambdas without captures convert to plain function pointers, so the vector has to travel
    // through the data pointer.
    auto first = [](const char*, void* data) { static_cast<std::vector<int>*>(data)->push_back(1); };
    auto second = [](const char*, void* data) { static_cast<std::vector<int>*>(data)->push_back(2); };
    ASSERT_EQ(AddLogListener(first, &order), 0u);
    ASSERT_EQ(AddLogListener(second, &order), 0u);
    LOG_MESSAGE("hello");
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // The listeners hold the address of the local vector, so they must be released before it is
    // destroyed.
    ReleaseLogListeners();
    EXPECT_EQ(g_logListenerCount, 0u);
    LOG_MESSAGE("after release");
    EXPECT_EQ(order.size(), 2u);
}

TEST(Error, LogOnceLogsAtTheFirstPassOnly)
{
    TestSupport::LogCapture captured;
    // One LOG_ONCE is passed three times, and the line that remains carries the value of the first
    // pass, 0.
    for (int i = 0; i < 3; ++i)
        LOG_ONCE("Warning: repeated %d", i);
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_NE(captured.lines[0].find("Warning: repeated 0"), std::string::npos);
}
