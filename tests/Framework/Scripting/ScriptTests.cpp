// Script objects: preprocessing of `global` declarations, creation from texts and files, reload,
// and the thread that watches script files.
#include "ScriptingTestSupport.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace Scripting;
using namespace std::chrono_literals;
using TestSupport::LogCapture;
using TestSupport::MainThreadScripts;
using TestSupport::Number;
using TestSupport::ScopedAllocator;
using TestSupport::ScopedScript;
using TestSupport::ScriptMediaRoot;
using TestSupport::ShiftWriteTime;
using TestSupport::WaitFor;
using TestSupport::WriteText;

namespace
{
    // Copies the array into strings so that vectors can be compared. A null array gives an empty
    // result even if the count is not zero, and a null entry becomes "(null)", so a bad result
    // shows up as a failed comparison and not as a crash.
    std::vector<std::string> Names(char** names, uint count)
    {
        std::vector<std::string> result;
        for (uint i = 0; names && i < count; ++i)
            result.emplace_back(names[i] ? names[i] : "(null)");
        return result;
    }

    std::vector<std::string> Parameters(const Script& script)
    {
        return Names(script.m_parameterNames, script.m_parameterCount);
    }

    // Constructing a std::string from null is undefined, so null becomes visible text. Two null
    // pointers then compare equal, which the tables below use to expect an absent source.
    std::string Text(const char* text)
    {
        return text ? text : "(null)";
    }

    // Message parts that the captured log is searched for. They have to match the logged wording
    // letter by letter, so a change to a message must be made here as well.
    const char* const EXPECTED_IDENTIFIER = "Syntax error: expected identifer after `global' keyword in script";
    const char* const TOO_LONG = "Lexer error: cannot parse identifier that is more than 2048 characters long";
    const char* const BLOCK_COMMENT = "Syntax error: unexpected end of file was found while parsing block comment";
    const char* const INLINE_COMMENT = "Syntax error: unexpected end of file was found while parsing inline comment";
    const char* const SOURCE_END = "Syntax error: unexpected end of file was found while parsing script source";
}

TEST(Script, PreprocessingBlanksEachDeclarationAndKeepsEveryOtherCharacterInPlace)
{
    // The three lengths surround the limit of 2048: the longest accepted name, the first one
    // refused, and one with a character left over. In the last case the remaining `a` becomes the
    // parameter, and the keyword, the space and all 2050 characters are blanked, 7 + 2050 = 2057.
    const std::string a2048(2048, 'a');
    const std::string a2049(2049, 'a');
    const std::string a2050(2050, 'a');
    // The declarations are found by a simple scan, not a full parse: comments are skipped, but
    // string literals are not, so `global x` inside quotes counts as a declaration. A syntax error
    // does not undo the declarations found before it. Errors are listed once when the text yields
    // no parameter and twice when it yields at least one, because then both passes run into them.
    const struct
    {
        const char* name;
        std::string source;
        std::vector<std::string> parameters;
        std::string executable;
        // Every line expected in the log, repeated as often as it is logged; an empty list means
        // that nothing may be logged.
        std::vector<const char*> logs;
    } cases[] = {
        {"thirteen blanks", "global abcdef;", {"abcdef"}, std::string(13, ' ') + ";", {}},
        {"two declarations, what lies between the words blanked too", "global a;\nglobal\t/* c */\r\nb;\nx = a + b;",
         {"a", "b"}, "        ;\n" + std::string(17, ' ') + ";\nx = a + b;", {}},
        {"in a block comment", "/* global x */ y = 1;", {}, "/* global x */ y = 1;", {}},
        {"in an inline comment", "// global x\ny = 1;", {}, "// global x\ny = 1;", {}},
        {"an escaped line end continues the inline comment", "// a \\\nglobal z\nglobal w;", {"w"},
         "// a \\\nglobal z\n" + std::string(8, ' ') + ";", {}},
        {"an escaped star does not end the block comment", "/* \\*/ global y */ global v", {"v"},
         "/* \\*/ global y */ " + std::string(8, ' '), {}},
        {"in a string literal", "var s = \"global x\";", {"x"}, "var s = \"        \";", {}},
        {"as the last word", "var a = 1; global", {}, "var a = 1; global", {EXPECTED_IDENTIFIER}},
        // Both passes meet a syntax error that comes after a declaration.
        {"an unterminated block comment keeps what came before", "global x; /* global y", {"x"},
         std::string(8, ' ') + "; /* global y", {BLOCK_COMMENT, BLOCK_COMMENT}},
        {"a backslash ending an inline comment", "global x; // \\", {"x"}, std::string(8, ' ') + "; // \\",
         {INLINE_COMMENT, INLINE_COMMENT}},
        {"a slash ending the text", "global x; y = 1 /", {"x"}, std::string(8, ' ') + "; y = 1 /",
         {SOURCE_END, SOURCE_END}},
        {"a slash before another character is dropped with it", "global x/y", {"x"}, std::string(8, ' ') + "/y",
         {}},
        {"an identifier of 2048 characters", "global " + a2048 + ";", {a2048}, std::string(2055, ' ') + ";", {}},
        {"an identifier of 2049 characters", "global " + a2049, {}, "global " + a2049,
         {TOO_LONG, EXPECTED_IDENTIFIER}},
        {"what follows the 2049th character is a new identifier", "global " + a2050, {"a"},
         std::string(2057, ' '), {TOO_LONG, TOO_LONG}},
        {"global global x declares `global'", "global global x", {"global"}, std::string(13, ' ') + " x", {}},
        {"no declaration", "var x = 1;", {}, "var x = 1;", {}},
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        Internal::PreprocessedScript out;
        Internal::PreprocessScript(out, c.source.c_str());
        EXPECT_EQ(Names(out.m_parameterNames, out.m_parameterCount), c.parameters) << c.name;
        EXPECT_EQ(out.m_parameterCount, c.parameters.size()) << c.name;
        EXPECT_EQ(Text(out.m_executableSource), c.executable) << c.name;
        // The total catches messages that the row does not list; the loop below then checks how
        // often each listed one occurs.
        EXPECT_EQ(log.lines.size(), c.logs.size()) << c.name;
        // std::count compares pointers here, not characters, so a row that expects a message twice
        // must name the same constant both times.
        for (const char* line : c.logs)
            EXPECT_EQ(log.count(line), size_t(std::count(c.logs.begin(), c.logs.end(), line))) << c.name << ": " << line;
        // The names and the text belong to the result and are given back by hand. The checks above
        // use EXPECT, so a failure does not skip this.
        Internal::ReleasePreprocessedScript(out);
    }
}

// The identifier is the hash of the whole source text, and creating a script again from text with
// the same identifier returns early without touching anything.
TEST(Script, CreateInstallsTheTextsAndTheSameTextChangesNothing)
{
    ScopedScript script;
    ASSERT_EQ(script.create("global speed;\nV = speed;"), ERROR_CODE_NONE);
    EXPECT_EQ(script.m_identifier, HashString("global speed;\nV = speed;"));
    EXPECT_EQ(Text(script.m_source), "global speed;\nV = speed;");
    // The keyword, the space and the name take 6 + 1 + 5 = 12 characters; the semicolon is not
    // part of the blanked range.
    EXPECT_EQ(Text(script.m_executableSource), std::string(12, ' ') + ";\nV = speed;");
    EXPECT_EQ(Parameters(script), std::vector<std::string>{"speed"});
    EXPECT_EQ(script.m_scriptFilename, nullptr);

    // Gives the script a value, saves its buffers and sets the reload flag, so that any work done
    // by the second create would show in at least one of them.
    script.m_parameterValues.createValueForKey("speed") = Number(2.0f);
    const char* source = script.m_source;
    const char* executable = script.m_executableSource;
    script.m_reloadFlag = 1;
    {
        // Allows no heap request at all. The scope ends before the next create, which does need
        // the heap, and the recorded requests are checked while it is still active.
        ScopedAllocator noHeap(0);
        EXPECT_EQ(script.create("global speed;\nV = speed;"), ERROR_CODE_NONE);
        EXPECT_TRUE(ScopedAllocator::s_requests.empty()) << "the same text is not copied again";
    }
    EXPECT_EQ(script.m_source, source);
    EXPECT_EQ(script.m_executableSource, executable);
    // The early return does not clear the flag, so a pending reload stays pending.
    EXPECT_EQ(script.m_reloadFlag, 1);
    EXPECT_EQ(script.m_parameterValues.m_members.size(), 1u);

    // Another text replaces everything, the parameter values included.
    ASSERT_EQ(script.create("V = 1;"), ERROR_CODE_NONE);
    EXPECT_EQ(Text(script.m_source), "V = 1;");
    EXPECT_TRUE(Parameters(script).empty());
    // A real replacement does clear the flag, unlike the repeated text above.
    EXPECT_EQ(script.m_reloadFlag, 0);
    EXPECT_EQ(script.m_parameterValues.m_type, VALUE_TYPE_UNDEFINED);
    EXPECT_TRUE(script.m_parameterValues.m_members.empty());

    // Returns the script to its empty state: identifier 0, null pointers and no parameters.
    EXPECT_EQ(script.destroy(), ERROR_CODE_NONE);
    EXPECT_EQ(script.m_identifier, 0u);
    EXPECT_EQ(script.m_source, nullptr);
    EXPECT_EQ(script.m_executableSource, nullptr);
    EXPECT_EQ(script.m_parameterNames, nullptr);
    EXPECT_EQ(script.m_parameterCount, 0u);
}

// A create has to build everything new before it gives up anything old. Each row stops it at a
// different step and expects the earlier identifier, text, parameters and values to be intact.
TEST(Script, EveryFailedCreateLeavesThePreviousScript)
{
    // Heap requests of a create: the copy, the executable text, the names array, one name.
    const struct
    {
        const char* name;
        const char* source;
        // Number of heap requests that succeed before one fails. With 2, the source copy and the
        // executable text are granted and the names array is refused. The rows with -1 fail
        // because of their argument and do not depend on the heap.
        int allowedAllocations;
        ErrorCode code;
        const char* log;
    } cases[] = {
        {"null source", nullptr, -1, ERROR_CODE_INVALID_ARGUMENT, "Script source cannot be NULL"},
        {"empty source", "", -1, ERROR_CODE_INVALID_DATA, "Script identifier cannot be NULL"},
        {"no copy", "global b; B = b;", 0, ERROR_CODE_OUT_OF_MEMORY, "Unable to copy script source"},
        {"no executable text", "global b; B = b;", 1, ERROR_CODE_INVALID_OPERATION,
         "Unable to copy script source for preprocessing (0x7: Out of memory)"},
        {"no names array", "global b; B = b;", 2, ERROR_CODE_INVALID_OPERATION,
         "Unable to allocate 1 parameter entries for preprocessed script"},
        {"no name", "global b; B = b;", 3, ERROR_CODE_INVALID_OPERATION,
         "Unable to allocate entry for script parameter `b'"},
    };
    for (const auto& c : cases)
    {
        // A new script for each row, so that damage done by one failure cannot hide in or spread
        // to the next.
        ScopedScript script("global a; A = a;");
        script.m_parameterValues.createValueForKey("a") = Number(3.0f);
        const uint64 identifier = script.m_identifier;
        LogCapture log;
        {
            // Covers the create alone; the checks after the block build strings and need a working
            // heap.
            ScopedAllocator heap(c.allowedAllocations);
            EXPECT_EQ(script.create(c.source), c.code) << c.name;
        }
        EXPECT_EQ(log.count(c.log), 1u) << c.name;
        // Failures inside the preprocessor are reported twice, first with the detailed cause and
        // then by the caller, which turns them into an invalid operation. A failed source copy
        // happens before preprocessing and keeps its out-of-memory code.
        if (c.code == ERROR_CODE_INVALID_OPERATION)
        {
            EXPECT_EQ(log.count("Unable to preprocess script source"), 1u) << c.name;
        }
        EXPECT_EQ(script.m_identifier, identifier) << c.name;
        EXPECT_EQ(Text(script.m_source), "global a; A = a;") << c.name;
        EXPECT_EQ(Parameters(script), std::vector<std::string>{"a"}) << c.name;
        EXPECT_EQ(script.m_parameterValues.m_members.size(), 1u) << c.name;
    }
}

// The name is tried in the working folder first, so `Both.js` must give R = 1 even though the
// scripts folder has a file of the same name.
TEST(Script, CreateFromFileLooksInTheWorkingFolderThenInMediaScripts)
{
    ScriptMediaRoot media;
    // The lookup goes through the OS paths, so the test is pointless unless they already point at
    // the temporary root.
    ASSERT_EQ(std::string(OS::GetPaths().mediaRoot), media.root().string());
    WriteText(media.base() / "Both.js", "global w; R = 1;");
    WriteText(media.scripts() / "Both.js", "R = 2;");
    WriteText(media.scripts() / "MediaOnly.js", "R = 3;");
    WriteText(media.scripts() / "Sub/Nested.js", "R = 4;");
    WriteText(media.scripts() / "Empty.js", "");
    // Files a name could reach by climbing out of either folder.
    WriteText(media.root() / "Outside.js", "R = 5;");
    WriteText(media.root() / "Media/Outside.js", "R = 6;");
    // `..` is accepted as long as the name stays inside the folder, as in `Sub/../MediaOnly.js`. A
    // folder such as `Sub` is treated like a missing file. A null log means that the message is
    // not checked for that row.
    const struct
    {
        const char* file;
        ErrorCode code;
        const char* source;
        const char* log;
    } cases[] = {
        {"Both.js", ERROR_CODE_NONE, "global w; R = 1;", nullptr},
        {"MediaOnly.js", ERROR_CODE_NONE, "R = 3;", nullptr},
        {"Sub/Nested.js", ERROR_CODE_NONE, "R = 4;", nullptr},
        {"Sub/../MediaOnly.js", ERROR_CODE_NONE, "R = 3;", nullptr},
        {"Missing.js", ERROR_CODE_FILE_NOT_FOUND, nullptr, "Unable to load script file `Missing.js'"},
        {"Sub", ERROR_CODE_FILE_NOT_FOUND, nullptr, "Unable to load script file `Sub'"},
        {"../Outside.js", ERROR_CODE_FILE_NOT_FOUND, nullptr, "Unable to load script file `../Outside.js'"},
        {"Sub/../../Outside.js", ERROR_CODE_FILE_NOT_FOUND, nullptr, nullptr},
        {nullptr, ERROR_CODE_INVALID_ARGUMENT, nullptr, "Script filename cannot be NULL"},
        {"Empty.js", ERROR_CODE_INVALID_DATA, nullptr, "Script identifier cannot be NULL"},
    };
    for (const auto& c : cases)
    {
        const std::string name = Text(c.file);
        ScopedScript script;
        LogCapture log;
        EXPECT_EQ(script.createFromFile(c.file), c.code) << name;
        // For rows that fail, both sides are "(null)": a new script must still have no source
        // afterwards.
        EXPECT_EQ(Text(script.m_source), Text(c.source)) << name;
        if (c.log)
        {
            EXPECT_EQ(log.count(c.log), 1u) << name;
        }
        if (c.code == ERROR_CODE_NONE)
        {
            // The stored filename is the name as it was requested, not the path where the file was
            // found, so a later reload can go through both folders again.
            EXPECT_EQ(Text(script.m_scriptFilename), name);
            EXPECT_EQ(script.m_identifier, HashString(c.source)) << name;
        }
    }
}

// The path is joined as folder, subfolder, slash and name, and is refused when the name leaves the
// folder or the result does not fit. `a/../b.js` goes down and back up, so it stays inside; in
// `a/../../b.js` the second `..` goes above the folder.
TEST(Script, NamesAndPathsThatLeaveTheirFolderOrTheBufferFormNoPath)
{
    // With 2000 characters of folder and one slash, a name of 46 gives 2047 characters, which
    // leaves room for the terminating zero in 2048 bytes. A name of 47 needs one byte more.
    const std::string folder2000(2000, 'f');
    const struct
    {
        const char* name;
        std::string folder;
        std::string file;
        bool formed;
    } cases[] = {
        {"plain", "/w", "a.js", true},
        {"nested", "/w", "a/b/c.js", true},
        {"climbs back inside", "/w", "a/../b.js", true},
        {"dot folders", "/w", "./a/./b.js", true},
        {"climbs out", "/w", "../b.js", false},
        {"climbs out after a folder", "/w", "a/../../b.js", false},
        {"climbs out at the end", "/w", "a/../..", false},
        {"absolute", "/w", "/etc/passwd", false},
        {"empty", "/w", "", false},
        {"2047 characters fit", folder2000, std::string(46, 'n'), true},
        {"2048 characters do not", folder2000, std::string(47, 'n'), false},
        {"an unknown folder", "", "a.js", false},
    };
    for (const auto& c : cases)
    {
        char path[Internal::SCRIPT_PATH_CAPACITY];
        EXPECT_EQ(Internal::FormatScriptPath(path, c.folder.c_str(), "", c.file.c_str()), c.formed) << c.name;
        // The buffer is looked at only after success. The expected text still contains any `..`
        // and `.` parts, since the path is checked but not simplified.
        if (c.formed)
        {
            EXPECT_EQ(std::string(path), c.folder + "/" + c.file) << c.name;
        }
    }
    char path[Internal::SCRIPT_PATH_CAPACITY];
    // The third argument goes between the root and the name, which is how the scripts folder is
    // reached from the media root.
    ASSERT_TRUE(Internal::FormatScriptPath(path, "/m", "/Media/Scripts", "a.js"));
    EXPECT_STREQ(path, "/m/Media/Scripts/a.js");
}

// A plain create from another text drops the parameter values, so a reload has to carry them
// across the replacement itself.
TEST(Script, ReloadKeepsTheParameterValuesAndAFailedReloadKeepsTheScript)
{
    ScriptMediaRoot media;
    WriteText(media.scripts() / "Reloaded.js", "global a; R = a;");
    ScopedScript script;
    ASSERT_EQ(script.createFromFile("Reloaded.js"), ERROR_CODE_NONE);
    script.m_parameterValues.createValueForKey("a") = Number(7.0f);
    // `b` is not declared by the first text. Its value is kept all the same and serves the
    // declaration that the reloaded text adds.
    script.m_parameterValues.createValueForKey("b") = TestSupport::Vector(1.0f, 2.0f, 3.0f);

    WriteText(media.scripts() / "Reloaded.js", "global a; global b; R = a + b.elements[0];");
    script.m_reloadFlag = 1;
    ASSERT_EQ(script.reload(), ERROR_CODE_NONE);
    EXPECT_EQ(script.m_reloadFlag, 0);
    EXPECT_EQ(Text(script.m_source), "global a; global b; R = a + b.elements[0];");
    EXPECT_EQ(Parameters(script), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(script.m_parameterValues.m_members.size(), 2u);
    EXPECT_EQ(script.m_parameterValues[Value::Key("a")].m_data[0], 7.0f);
    // The third element shows that the whole vector was kept and not just its first number.
    EXPECT_EQ(script.m_parameterValues[Value::Key("b")].m_data[2], 3.0f);

    std::filesystem::remove(media.scripts() / "Reloaded.js");
    script.m_reloadFlag = 1;
    LogCapture log;
    EXPECT_EQ(script.reload(), ERROR_CODE_FILE_NOT_FOUND);
    EXPECT_EQ(log.count("`createFromFile(m_scriptFilename)' failed"), 1u);
    // The flag is cleared on failure as well, so a missing file is not tried again until something
    // sets the flag once more.
    EXPECT_EQ(script.m_reloadFlag, 0);
    EXPECT_EQ(Text(script.m_source), "global a; global b; R = a + b.elements[0];");
    EXPECT_EQ(Text(script.m_scriptFilename), "Reloaded.js");
    EXPECT_EQ(script.m_parameterValues.m_members.size(), 2u);

    // A script made from a text has no file to read again.
    ScopedScript text("global c; R = c;");
    text.m_parameterValues.createValueForKey("c") = Number(1.0f);
    text.m_reloadFlag = 1;
    EXPECT_EQ(text.reload(), ERROR_CODE_NONE);
    // With no filename the reload succeeds without doing anything except clearing the flag.
    EXPECT_EQ(text.m_reloadFlag, 0);
    EXPECT_EQ(Text(text.m_source), "global c; R = c;");
    EXPECT_EQ(text.m_parameterValues.m_members.size(), 1u);
}

// ---- The reload thread ----

namespace
{
    // Starts the real reload thread for each test, with temporary folders in place of the usual
    // ones. Scripts are created and run on the test's thread while the watcher sets their reload
    // flags.
    class ScriptReloadThreadTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Has to be set before Initialize, which starts no thread when hot reload is off.
            m_scripts.m_application.m_hotReload = true;
            ASSERT_EQ(Scripting::Initialize(), ERROR_CODE_NONE);
            ASSERT_NE(Internal::g_scriptReloadThread, nullptr);
        }

        // The watcher can write the flag while the test reads it, so the read goes through an
        // atomic reference; a plain read would be a data race.
        bool flagged(const Script& script) const
        {
            return std::atomic_ref<const uint8>(script.m_reloadFlag).load() != 0;
        }

        // Declared first, so the folders are set up before the scripting state and go away after
        // it.
        ScriptMediaRoot m_media;
        MainThreadScripts m_scripts;
    };
}

TEST_F(ScriptReloadThreadTest, ANewerFileInEitherFolderFlagsItsScript)
{
    WriteText(m_media.scripts() / "Watched.js", "R = 1;");
    ScopedScript script;
    ASSERT_EQ(script.createFromFile("Watched.js"), ERROR_CODE_NONE);
    ASSERT_NE(Internal::g_scriptReloadThread->m_watchList, nullptr);
    // The list holds the address of the script object, so its entry must be removed before the
    // script goes away.
    EXPECT_EQ(Internal::g_scriptReloadThread->m_watchList->m_script, &script);

    // Moves the write time forward explicitly. A rewrite within the same clock step as the first
    // write might otherwise not look newer.
    ShiftWriteTime(m_media.scripts() / "Watched.js", 2s);
    EXPECT_TRUE(WaitFor([&] { return flagged(script); }));

    // The run reloads the flagged script on its thread.
    WriteText(m_media.scripts() / "Watched.js", "R = 2;");
    ShiftWriteTime(m_media.scripts() / "Watched.js", 4s);
    ASSERT_TRUE(WaitFor([&] { return flagged(script); }));
    Value values;
    // The variable is supplied up front and read back after the run, so the 2 below can only come
    // from the text that was reloaded before execution.
    values.createValueForKey("R") = Number(0.0f);
    EXPECT_EQ(script.execute(values), ERROR_CODE_NONE);
    EXPECT_EQ(values[Value::Key("R")].m_data[0], 2.0f);
    EXPECT_FALSE(flagged(script));

    // A copy in the working folder that is newer than any time seen flags it too.
    WriteText(m_media.base() / "Watched.js", "R = 3;");
    ShiftWriteTime(m_media.base() / "Watched.js", 10s);
    EXPECT_TRUE(WaitFor([&] { return flagged(script); }));
}

// Only a write time later than the known one counts as a change. An older time or a missing file
// must not trigger a reload.
TEST_F(ScriptReloadThreadTest, AnOlderOrDeletedFileFlagsNothing)
{
    WriteText(m_media.scripts() / "Older.js", "R = 1;");
    WriteText(m_media.scripts() / "Deleted.js", "R = 1;");
    ScopedScript older;
    ScopedScript deleted;
    ASSERT_EQ(older.createFromFile("Older.js"), ERROR_CODE_NONE);
    ASSERT_EQ(deleted.createFromFile("Deleted.js"), ERROR_CODE_NONE);
    ShiftWriteTime(m_media.scripts() / "Older.js", -5s);
    std::filesystem::remove(m_media.scripts() / "Deleted.js");
    // Three polling cycles.
    std::this_thread::sleep_for(350ms);
    EXPECT_FALSE(flagged(older));
    EXPECT_FALSE(flagged(deleted));

    // A flagged script whose file is gone keeps running its text and its parameter values.
    deleted.m_parameterValues.createValueForKey("k") = Number(4.0f);
    // Stored atomically because the watcher is still running. Setting the flag by hand forces the
    // reload attempt that the watcher would not ask for.
    std::atomic_ref<uint8>(deleted.m_reloadFlag).store(1);
    LogCapture log;
    Value values;
    values.createValueForKey("R") = Number(0.0f);
    // A failed reload is logged but does not fail the run: the old text executes, sets R to 1, and
    // the flag is cleared.
    EXPECT_EQ(deleted.execute(values), ERROR_CODE_NONE);
    EXPECT_EQ(log.count("Unable to reload script `Deleted.js' (0xb: File not found)"), 1u);
    EXPECT_EQ(values[Value::Key("R")].m_data[0], 1.0f);
    EXPECT_EQ(Text(deleted.m_source), "R = 1;");
    EXPECT_EQ(deleted.m_parameterValues[Value::Key("k")].m_data[0], 4.0f);
    EXPECT_FALSE(flagged(deleted));
}

// An entry belongs to the script, not to the file: loading a different file replaces it, and
// creating from a text or destroying the script removes it.
TEST_F(ScriptReloadThreadTest, DestroyAndRecreationKeepOneWatchEntryPerScript)
{
    WriteText(m_media.scripts() / "A.js", "R = 1;");
    WriteText(m_media.scripts() / "B.js", "R = 2;");
    const auto entries = [] {
        uint count = 0;
        for (auto* entry = Internal::g_scriptReloadThread->m_watchList; entry; entry = entry->m_next)
            ++count;
        return count;
    };
    {
        ScopedScript a;
        ScopedScript text("R = 3;");
        ASSERT_EQ(a.createFromFile("A.js"), ERROR_CODE_NONE);
        ASSERT_EQ(a.createFromFile("B.js"), ERROR_CODE_NONE);
        EXPECT_EQ(entries(), 1u);
        // The failed load must not add an entry for the second script; the one that is counted
        // still belongs to `a`.
        EXPECT_EQ(text.createFromFile("Missing.js"), ERROR_CODE_FILE_NOT_FOUND);
        EXPECT_EQ(entries(), 1u);
        ASSERT_EQ(a.create("R = 4;"), ERROR_CODE_NONE);
        EXPECT_EQ(entries(), 0u) << "a script made from a text is not watched";
        ASSERT_EQ(text.createFromFile("A.js"), ERROR_CODE_NONE);
        // A script that began as a text is watched once it loads a file. Leaving the block
        // destroys both scripts, which empties the list.
        EXPECT_EQ(entries(), 1u);
    }
    EXPECT_EQ(entries(), 0u);
}

TEST_F(ScriptReloadThreadTest, StartAndStopReportTheirSteps)
{
    // Counts threads by the name that Linux shows for each task of this process.
    // `ScriptReloadThread` has 18 characters and appears cut to 15, which is why the comparison
    // uses the short form.
    const auto threadsNamed = [] {
        uint count = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        {
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            count += name == "ScriptReloadThr" ? 1 : 0; // the kernel keeps 15 characters
        }
        return count;
    };
    EXPECT_TRUE(WaitFor([&] { return threadsNamed() == 1; })) << "the thread names itself once it runs";
    {
        LogCapture log;
        // Starting a running thread is refused and logged, and the thread keeps running.
        EXPECT_EQ(Internal::g_scriptReloadThread->start(), ERROR_CODE_ALREADY_INITIALIZED);
        EXPECT_EQ(log.count("`m_thread.start(\"ScriptReloadThread\", ScanScriptFiles, this)' failed (0x6: Already "
                            "initialized)"),
                  1u);
    }
    // A second start-up replaces the thread.
    ASSERT_EQ(Scripting::Initialize(), ERROR_CODE_NONE);
    EXPECT_NE(Internal::g_scriptReloadThread, nullptr);
    // Waits for exactly one thread, so this fails both if the old thread stays alive and if the
    // new one does not come up.
    EXPECT_TRUE(WaitFor([&] { return threadsNamed() == 1; }));

    Scripting::ReleaseReloadThread();
    EXPECT_EQ(Internal::g_scriptReloadThread, nullptr);
    // The kernel can list a finished thread for a moment longer, so the count is waited for and
    // not read once.
    EXPECT_TRUE(WaitFor([&] { return threadsNamed() == 0; }));

    // Without file watching nothing starts.
    m_scripts.m_application.m_hotReload = false;
    // Having no watcher is not an error: start-up reports success and leaves the pointer null.
    EXPECT_EQ(Scripting::Initialize(), ERROR_CODE_NONE);
    EXPECT_EQ(Internal::g_scriptReloadThread, nullptr);
    WriteText(m_media.scripts() / "Unwatched.js", "R = 1;");
    ScopedScript script;
    // Loading from a file has to cope with that null pointer and simply skip the watch entry.
    EXPECT_EQ(script.createFromFile("Unwatched.js"), ERROR_CODE_NONE);
}
