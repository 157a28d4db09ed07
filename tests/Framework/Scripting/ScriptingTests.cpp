// Script contexts on the calling thread: their creation with the engine's globals and the global
// script, running a script, the console and include, failures and the time limit.
#include "ScriptingTestSupport.h"

#include <cmath>
#include <string>

using namespace Scripting;
using TestSupport::LogCapture;
using TestSupport::MainThreadScripts;
using TestSupport::Number;
using TestSupport::RunForNumber;
using TestSupport::RunScript;
using TestSupport::ScopedScript;
using TestSupport::ScopedTimeLimit;
using TestSupport::ScriptMediaRoot;
using TestSupport::WriteText;

namespace
{
    // Only reads the SDL thread-local slot of the calling thread and never creates a context, so a
    // null result shows that no run has made one yet or that it was released.
    void* ThreadContext()
    {
        return SDL_TLSGet(Internal::g_scriptContextSlot);
    }

    // The member order matters. The media root with its ScriptCore.js exists before the first run
    // can create a context, and because members are destroyed in reverse, the contexts are
    // released while the folders are still there.
    class ScriptContextTest : public ::testing::Test
    {
    protected:
        ScriptMediaRoot m_media;
        MainThreadScripts m_scripts;
    };

    // The line a log listener received without its "[file:line] " head and its line end.
    std::string Message(const std::string& line)
    {
        // Only the first "] " ends the head, so a later one inside the message survives. A line
        // without that mark is kept from its start.
        const size_t start = line.find("] ");
        std::string message = start == std::string::npos ? line : line.substr(start + 2);
        // Takes off one character per pass, line ends at the back and spaces at the front, until
        // neither is left. "[a:1]  one\n" becomes " one\n", then " one", then "one". A message of
        // nothing but a line end becomes empty, which the emptiness check needs in order to stop
        // before back() and front() are called.
        while (!message.empty() && (message.back() == '\n' || message.front() == ' '))
            message = message.back() == '\n' ? message.substr(0, message.size() - 1) : message.substr(1);
        return message;
    }
}

TEST_F(ScriptContextTest, AnEmptyScriptRunsAsANoOpWithoutAContext)
{
    // A script without a text must return before a context is made or values are bound, so both
    // the thread's slot and the main thread's pointer stay null and R keeps its 1.
    ScopedScript script;
    Value values;
    values.createValueForKey("R") = Number(1.0f);
    EXPECT_EQ(script.execute(values), ERROR_CODE_NONE);
    EXPECT_EQ(ThreadContext(), nullptr);
    EXPECT_EQ(Internal::g_mainThreadContext, nullptr);
    EXPECT_EQ(values[Value::Key("R")].m_data[0], 1.0f);

    // destroy() takes a script that had a text back to the empty state: R stays 1, where a
    // leftover of the text would make it 2. The destructor of ScopedScript then calls destroy()
    // once more on the emptied script.
    ASSERT_EQ(script.create("R = 2;"), ERROR_CODE_NONE);
    ASSERT_EQ(script.destroy(), ERROR_CODE_NONE);
    EXPECT_EQ(script.execute(values), ERROR_CODE_NONE);
    EXPECT_EQ(ThreadContext(), nullptr);
    EXPECT_EQ(values[Value::Key("R")].m_data[0], 1.0f);
}

TEST_F(ScriptContextTest, TheFirstRunMakesTheMainThreadContextThatTheTearDownReleases)
{
    // RunForNumber starts R as NaN, which equals nothing, so getting 3 back proves that the script
    // ran and that its result was read.
    EXPECT_EQ(RunForNumber("R = 3;"), 3.0f);
    void* context = ThreadContext();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(Internal::g_mainThreadContext, context);
    EXPECT_EQ(RunForNumber("R = 4;"), 4.0f);
    EXPECT_EQ(ThreadContext(), context) << "one context per thread";

    // The release has to clear both the thread's slot and the main thread's pointer, since a stale
    // one would lead later code to a destroyed context. The run after it makes a new context,
    // which the fixture releases in its turn.
    Scripting::ReleaseMainThreadContext();
    EXPECT_EQ(ThreadContext(), nullptr);
    EXPECT_EQ(Internal::g_mainThreadContext, nullptr);
    EXPECT_EQ(RunForNumber("R = 5;"), 5.0f);
    EXPECT_NE(ThreadContext(), nullptr);
}

TEST_F(ScriptContextTest, EveryContextHasTheConsoleIncludeAndTheGlobalScript)
{
    // Each script answers 1 or 0 through R. One that throws before its assignment leaves the NaN
    // of RunForNumber, which fails the comparison as well.
    const struct
    {
        const char* name;
        const char* script;
    } cases[] = {
        {"console members", "R = ['format', 'assert', 'log'].every(function (k) { return typeof console[k] === "
                            "'function'; }) ? 1 : 0;"},
        {"assert and log carry their names", "R = console.assert.name === 'assert' && console.log.name === 'log' ? 1 "
                                             ": 0;"},
        {"format gives JX text", "R = console.format({a: [1, 'x']}) === '{a:[1,\"x\"]}' ? 1 : 0;"},
        {"format falls back to String", "var o = {}; o.self = o; R = console.format(o) === '[object Object]' ? 1 : 0;"},
        {"include takes one argument", "R = include.length === 1 ? 1 : 0;"},
        {"include is not enumerable but writable and configurable",
         "var d = Object.getOwnPropertyDescriptor(this, 'include'); R = !d.enumerable && d.writable && "
         "d.configurable && Object.keys(this).indexOf('include') < 0 ? 1 : 0;"},
        {"ScriptCore.js defines the constructors", "R = typeof $V === 'function' && typeof $M === 'function' ? 1 : 0;"},
        {"vector arithmetic", "var v = $V([1, 2, 3]).add($V([1, 1, 1])).subtract($V([0.5, 0, 0])).multiply(2); "
                              "R = v.elements.join() === '3,6,8' ? 1 : 0;"},
        {"a matrix applied to a vector", "var v = $M([[0, -1, 0], [1, 0, 0], [0, 0, 2]]).multiply($V([1, 2, 3])); "
                                         "R = v.elements.join() === '-2,1,6' ? 1 : 0;"},
    };
    // The cases share one context, so a var of an earlier script is still a global in the later
    // ones. The vector case gives (1 + 1 - 0.5) * 2 = 3, (2 + 1) * 2 = 6 and (3 + 1) * 2 = 8. The
    // matrix case multiplies by rows: -1 * 2 = -2, 1 * 1 = 1 and 2 * 3 = 6.
    for (const auto& c : cases)
        EXPECT_EQ(RunForNumber(c.script), 1.0f) << c.name;
}

TEST_F(ScriptContextTest, ConsoleLogWritesOneLineAndAssertNothing)
{
    // Objects, arrays and functions are written in the JX notation of console.format, plain
    // strings without quotes, and the arguments are joined by single spaces. A call without
    // arguments still writes a line, whose message is empty.
    const struct
    {
        const char* script;
        const char* line; // null: nothing is written
    } cases[] = {
        {"console.log({a: 1, b: [2, 'x']}, 'text', 3);", "{a:1,b:[2,\"x\"]} text 3"},
        {"console.log('one');", "one"},
        {"console.log(function f() {});", "{_func:true}"},
        {"console.log();", ""},
        {"console.assert(false, 'message');", nullptr},
        {"console.assert(true);", nullptr},
    };
    for (const auto& c : cases)
    {
        // The capture is already listening when the first case creates the context, so loading
        // ScriptCore.js must not write a line either.
        Value values;
        LogCapture log;
        EXPECT_EQ(RunScript(c.script, values), ERROR_CODE_NONE) << c.script;
        // This has to be an ASSERT, because the check below reads the first line and must not be
        // reached when there is none.
        ASSERT_EQ(log.lines.size(), c.line ? 1u : 0u) << c.script;
        if (c.line)
        {
            EXPECT_EQ(Message(log.lines[0]), c.line) << c.script;
        }
    }
}

TEST_F(ScriptContextTest, IncludeEvaluatesFilesOfTheTwoFoldersAndThrowsItsTypeErrors)
{
    // Every file sets the same global to a number of its own, so the value of helped tells which
    // file was evaluated, or 0 when none was.
    WriteText(m_media.base() / "Helper.js", "var helped = 1;");
    WriteText(m_media.scripts() / "MediaHelper.js", "var helped = 2;");
    WriteText(m_media.scripts() / "Sub/Nested.js", "var helped = 3;");
    WriteText(m_media.scripts() / "Broken.js", "var = ;");
    // Reachable only by climbing out of a folder.
    WriteText(m_media.root() / "Outside.js", "var helped = 10;");
    // Seen from Media/Scripts this is ../Outside.js, the name the climbing case asks for. Were a
    // climb let through, the number in helped would tell which of the two files was reached.
    WriteText(m_media.root() / "Media/Outside.js", "var helped = 11;");
    // A null error means that nothing may reach the script's catch. The broken file is such a
    // case: include() logs the failure and returns normally, so helped stays 0 and thrown stays
    // empty.
    const struct
    {
        const char* name;
        const char* call;
        float helped;
        const char* error; // thrown into the script
        const char* log;
    } cases[] = {
        {"the working folder", "include('Helper.js')", 1.0f, nullptr, nullptr},
        {"Media/Scripts", "include('MediaHelper.js')", 2.0f, nullptr, nullptr},
        {"a sub-folder", "include('Sub/Nested.js')", 3.0f, nullptr, nullptr},
        {"a number", "include(5)", 0.0f, "TypeError: include() only accepts a string as input", nullptr},
        {"no argument", "include()", 0.0f, "TypeError: include() only accepts a string as input", nullptr},
        {"an unknown name", "include('Missing.js')", 0.0f, "TypeError: Could not find `Missing.js'; unable to include file",
         nullptr},
        {"climbing out", "include('../Outside.js')", 0.0f,
         "TypeError: Could not find `../Outside.js'; unable to include file", nullptr},
        {"an absolute path", "include('/etc/hostname')", 0.0f,
         "TypeError: Could not find `/etc/hostname'; unable to include file", nullptr},
        {"a file that fails to evaluate", "include('Broken.js')", 0.0f, nullptr,
         "Failed to evaluate included script `Broken.js':\n> SyntaxError"},
    };
    for (const auto& c : cases)
    {
        // Both variables are reset at the start because globals outlive a run, and a value left by
        // the case before could pass for this one's result. An included file's own var helped
        // overwrites the same global.
        const std::string script = std::string("var helped = 0; var thrown = '';\ntry { ") + c.call +
                                   "; } catch (e) { thrown = String(e); }\nR = helped;";
        // The caught error's text comes back through a second run that compares it.
        LogCapture log;
        EXPECT_EQ(RunForNumber(script.c_str()), c.helped) << c.name;
        // RunForNumber brings back only a number, so the text is compared inside the engine. That
        // works because thrown is still a global of the same context in the second run.
        const std::string check = std::string("R = thrown === \"") + (c.error ? c.error : "") + "\" ? 1 : 0;";
        EXPECT_EQ(RunForNumber(check.c_str()), 1.0f) << c.name;
        if (c.log)
        {
            EXPECT_EQ(log.count(c.log), 1u) << c.name;
        }
    }

    // Uncaught, the TypeError fails the run.
    LogCapture log;
    // Here no try surrounds the call, so the error that the cases above caught ends the script and
    // becomes the code of the run.
    Value values;
    EXPECT_EQ(RunScript("include(5);", values), ERROR_CODE_INVALID_OPERATION);
    EXPECT_EQ(log.count("Failed to evaluate script:\n> TypeError: include() only accepts a string as input"), 1u);
}

TEST(ScriptContext, AMissingGlobalScriptIsLoggedAndVectorsThenFailToBind)
{
    // Without the engine's ScriptCore.js no $V constructor exists, and vector values need it to be
    // bound.
    ScriptMediaRoot media(false);
    // Global scripts come from the media root alone, never from the working folder.
    WriteText(media.base() / "ScriptCore.js", "var $V = function (e) { return {elements: e}; };");
    MainThreadScripts scripts;
    Value values;
    values.createValueForKey("V") = TestSupport::Vector(1.0f, 2.0f, 3.0f);
    values.createValueForKey("R") = Number(0.0f);
    LogCapture log;
    // Neither the missing file nor the unbound value counts as a failure of the run. The script
    // just sees V as undefined.
    EXPECT_EQ(RunScript("R = typeof V === 'undefined' ? 1 : 0;", values), ERROR_CODE_NONE);
    // The order of the two lines follows the run: the context and its global script come first,
    // the values are bound afterwards.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_NE(log.lines[0].find("Unable to include global script `ScriptCore.js'"), std::string::npos);
    EXPECT_NE(log.lines[1].find("Failed to bind script value `V' to execution context"), std::string::npos);
    EXPECT_EQ(values[Value::Key("R")].m_data[0], 1.0f);
    // A value that was never bound keeps what the caller put into it, here the 2 of its second
    // component.
    EXPECT_EQ(values[Value::Key("V")].m_data[1], 2.0f);
}

TEST(ScriptContext, AGlobalScriptThatFailsIsLoggedAndTheContextUsed)
{
    ScriptMediaRoot media(false);
    // The assignment comes before the throw, so reading early afterwards shows that the context is
    // kept with whatever the global script had done up to its error.
    WriteText(media.scripts() / "ScriptCore.js", "var early = 1;\nthrow new Error('broken core');");
    MainThreadScripts scripts;
    LogCapture log;
    EXPECT_EQ(RunForNumber("R = early;"), 1.0f);
    EXPECT_EQ(log.count("Failed to evaluate global script `ScriptCore.js':\n> Error: broken core"), 1u);
}

// Evaluation errors are logged, the values read back all the same, and the run reports them.
TEST_F(ScriptContextTest, AScriptThatFailsReturnsItsCodeAfterReadingBack)
{
    // Both texts assign N first, but only the second gets that far. A text with a syntax error
    // does not compile, so none of it runs and N stays 2.
    const struct
    {
        const char* name;
        const char* script;
        const char* log;
    } cases[] = {
        {"syntax error", "N = 5; var = ;", "Failed to evaluate script:\n> SyntaxError"},
        {"thrown error", "N = 5; throw new Error('stop');", "Failed to evaluate script:\n> Error: stop"},
    };
    for (const auto& c : cases)
    {
        Value values;
        values.createValueForKey("N") = Number(2.0f);
        values.createValueForKey("V") = TestSupport::Vector(1.0f, 2.0f, 3.0f);
        values.createValueForKey("M") = TestSupport::Matrix({1, 2, 3, 4, 5, 6, 7, 8, 9});
        LogCapture log;
        EXPECT_EQ(RunScript(c.script, values), ERROR_CODE_INVALID_OPERATION) << c.name;
        EXPECT_EQ(log.count(c.log), 1u) << c.name;
        const bool thrownAfterAssignment = std::string(c.name) == "thrown error";
        EXPECT_EQ(values[Value::Key("N")].m_data[0], thrownAfterAssignment ? 5.0f : 2.0f) << c.name;
        EXPECT_EQ(values[Value::Key("V")].m_data[2], 3.0f) << c.name;
        // The nine numbers go in by columns and come back by rows: the second element returned is
        // 4, the first number of the second column, which was at index 3 on the way in. Code that
        // runs a script twice on the same value has to reckon with this change of order.
        const Value& matrix = values[Value::Key("M")];
        EXPECT_EQ(std::vector<float>(matrix.m_data, matrix.m_data + 9),
                  (std::vector<float>{1, 4, 7, 2, 5, 8, 3, 6, 9}))
            << c.name << ": a matrix comes back in row order";
        // This run uses the same context, so a failed script must not leave anything behind that
        // disturbs the next one.
        EXPECT_EQ(RunForNumber("R = 6;"), 6.0f) << c.name << ": the context stays usable";
    }
}

TEST_F(ScriptContextTest, AValueThatThrowsWhileReadBackFailsTheRunInsteadOfTheProcess)
{
    // The script itself succeeds. The error comes only from the getter, when the values are read
    // back after the run. Outside a protected call such an error would go to the engine's fatal
    // handler and end the process.
    Value values;
    values.createValueForKey("V") = TestSupport::Vector(1.0f, 2.0f, 3.0f);
    LogCapture log;
    EXPECT_EQ(RunScript("V = { get elements() { throw new Error('no elements'); } };", values),
              ERROR_CODE_INVALID_OPERATION);
    EXPECT_EQ(log.count("Failed to read script values:\n> Error: no elements"), 1u);
    // A failed read leaves the caller's vector as it was before the run.
    EXPECT_EQ(values[Value::Key("V")].m_data[0], 1.0f);

    // A constructor that throws leaves its value unbound; the rest of the run goes on.
    EXPECT_EQ(RunScript("$V = function () { throw new Error('no vectors'); };", values), ERROR_CODE_NONE);
    // The run before still bound V with the old $V and replaced the constructor only afterwards.
    // The replacement stays in the shared context, so this is the run whose binding fails, and the
    // message is counted once over both.
    EXPECT_EQ(RunScript("R = 1;", values), ERROR_CODE_NONE);
    EXPECT_EQ(log.count("Failed to bind script value `V' to execution context"), 1u);
    // Numbers are bound without $V, so the broken constructor does not touch them.
    EXPECT_EQ(RunForNumber("R = 7;"), 7.0f);
}

TEST_F(ScriptContextTest, AScriptThatNeverEndsIsStoppedAtItsTimeLimit)
{
    // A short limit keeps the test quick, and the messages below quote its 150 ms. The old limit
    // returns at the end of the scope.
    ScopedTimeLimit limit(150);
    WriteText(m_media.scripts() / "Endless.js", "while (true) {}");
    // The second script shows that a catch cannot swallow the timeout: the inner loop is stopped
    // and caught, yet the outer one must end too. In the third the limit stops the whole run and
    // not just the included file, so N = 2 is never reached and N reads back as 1.
    const struct
    {
        const char* name;
        const char* script;
        const char* log;
    } cases[] = {
        {"a plain loop", "N = 1; while (true) {}", "Failed to evaluate script:\n> RangeError: execution timeout "
                                                    "(stopped at the time limit of 150 ms)"},
        {"a loop that catches the error", "N = 1; for (;;) { try { for (;;) {} } catch (e) {} }",
         "Failed to evaluate script:\n> RangeError: execution timeout (stopped at the time limit of 150 ms)"},
        {"an endless included script", "N = 1; include('Endless.js'); N = 2;",
         "Failed to evaluate included script `Endless.js':\n> RangeError: execution timeout (stopped at the time "
         "limit of 150 ms)"},
    };
    for (const auto& c : cases)
    {
        Value values;
        values.createValueForKey("N") = Number(0.0f);
        LogCapture log;
        EXPECT_EQ(RunScript(c.script, values), ERROR_CODE_TIMED_OUT) << c.name;
        EXPECT_EQ(log.count(c.log), 1u) << c.name;
        EXPECT_EQ(values[Value::Key("N")].m_data[0], 1.0f) << c.name << ": values are read back";
        // The next run gets a time allowance of its own. If the expired limit carried over, it
        // would be stopped as well.
        EXPECT_EQ(RunForNumber("R = 8;"), 8.0f) << c.name << ": the next run on the thread works";
    }
}

TEST(ScriptContext, AnEndlessGlobalScriptIsStoppedAndTheContextUsed)
{
    // Set before the first run, because the global script is evaluated while the context is being
    // created and has to fall under the same limit.
    ScopedTimeLimit limit(150);
    ScriptMediaRoot media(false);
    WriteText(media.scripts() / "ScriptCore.js", "var early = 1; while (true) {}");
    MainThreadScripts scripts;
    LogCapture log;
    EXPECT_EQ(RunForNumber("R = early;"), 1.0f);
    EXPECT_EQ(log.count("Failed to evaluate global script `ScriptCore.js':\n> RangeError: execution timeout (stopped "
                        "at the time limit of 150 ms)"),
              1u);
}

TEST(ScriptContext, AFatalErrorIsLoggedBeforeTheProcessEnds)
{
    // The threadsafe style starts the test program anew for the dying child instead of only
    // forking, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // If the context cannot be created, duk_fatal is not reached, the child lives on and the test
    // fails. The expected text is matched against the child's error output, so the message must
    // have been written there before the process ended.
    EXPECT_DEATH(
        {
            duk_context* context = nullptr;
            if (Internal::CreateContext(context) == ERROR_CODE_NONE)
                duk_fatal(context, "heap beyond repair");
        },
        "Fatal error in the script engine: heap beyond repair");
}

TEST(ScriptContext, AContextThatCannotBeMadeEndsTheRun)
{
    ScriptMediaRoot media;
    MainThreadScripts scripts;
    // Made before the allocator is replaced, so that it is the creation of the context, and not of
    // the script, that runs out of memory.
    ScopedScript script("R = 1;");
    Value values;
    LogCapture log;
    {
        // The inner scope limits the failing allocator to this one run. The normal one is back
        // before the log is examined and the second run starts.
        TestSupport::ScopedAllocator noHeap(0);
        EXPECT_EQ(script.execute(values), ERROR_CODE_OUT_OF_MEMORY);
    }
    EXPECT_EQ(log.count("Unable to create script execution context (0x7: Out of memory)"), 1u);
    // A failed creation must leave the slot empty, because an empty slot is what makes the next
    // run try again.
    EXPECT_EQ(ThreadContext(), nullptr);
    EXPECT_EQ(script.execute(values), ERROR_CODE_NONE) << "the next run tries again";
    EXPECT_NE(ThreadContext(), nullptr);
}
