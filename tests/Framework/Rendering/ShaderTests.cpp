/*
 * Checks how a shader's text is split around its entry point, where its file is looked up, and how
 * later file changes raise its reload flag. Tests that touch files build a TemporaryMediaRoot
 * first, so lookups go to its base and media folders and not to the repository. The reload tests
 * then start the process-wide thread through ReloadThreadScope, create the shader while it runs so
 * that it enters the watch list, and move file times with ShiftWriteTime. A flag that should rise
 * is polled with WaitFor, while one that should stay down is checked after a fixed sleep. Since
 * the thread and its watch list are shared by the whole process, each test leaves the thread
 * joined and its shaders destroyed.
 */
#include "Rendering/Program.h"
#include "Rendering/Shader.h"
#include "Rendering/ShaderFiles.h"

#include "../ContainerTestSupport.h"
#include "ShaderTestSupport.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

using namespace Rendering;
using namespace std::chrono_literals;
using TestSupport::LogCapture;
using TestSupport::ReloadThreadScope;
using TestSupport::ShiftWriteTime;
using TestSupport::TemporaryMediaRoot;
using TestSupport::WaitFor;
using TestSupport::WriteText;

namespace
{
    // A null pointer becomes "(null)", because building a std::string from null is undefined. Null
    // and the empty string thus compare as different, which tells a missing head from an empty
    // one.
    std::string Text(const char* text)
    {
        return text ? text : "(null)";
    }
} // namespace

// The head is the text before the entry point's identifier and the tail is the text after it; the
// name itself is in neither. With `shade`, "float shade(float x) {...}" gives a head ending in
// "float " and a tail starting with "(float x)".
TEST(Shader, CreateSplitsAtTheEntryPoint)
{
    const struct
    {
        const char* name;
        const char* source;
        const char* entryPoint;
        ErrorCode code;
        // Null here means that the shader must have no head or tail, which is the case in every
        // failing row.
        const char* head;
        const char* tail;
        // Null leaves the log unchecked for that row; it does not demand that nothing was logged.
        const char* log;
    } cases[] = {
        {"function named main", "float main(in vec2 uv) { return 0.0f; }\r\n", "main", ERROR_CODE_NONE, "float ",
         "(in vec2 uv) { return 0.0f; }\r\n", nullptr},
        {"declarations before the function stay in the head",
         "uniform float k;\nfloat shade(float x) { return x * k; }", "shade", ERROR_CODE_NONE,
         "uniform float k;\nfloat ", "(float x) { return x * k; }", nullptr},
        {"only a whole identifier matches", "float mainly() {}\nfloat main() {}", "main", ERROR_CODE_NONE,
         "float mainly() {}\nfloat ", "() {}", nullptr},
        {"an entry point inside comments is never found", "// main\n/* main */ float f();", "main",
         ERROR_CODE_INVALID_OPERATION, nullptr, nullptr,
         "Unable to find entry point `main' while preprocessing shader source"},
        {"an empty source with an empty entry point", "", "", ERROR_CODE_INVALID_DATA, nullptr, nullptr,
         "Shader identifier cannot be NULL"},
        {"a null source", nullptr, "main", ERROR_CODE_INVALID_ARGUMENT, nullptr, nullptr,
         "Shader source cannot be NULL"},
        {"a null entry point", "float main();", nullptr, ERROR_CODE_INVALID_ARGUMENT, nullptr, nullptr,
         "Shader source cannot be NULL"},
        {"an unterminated block comment ends the search", "float /* main", "main", ERROR_CODE_INVALID_OPERATION,
         nullptr, nullptr, "Syntax error: unexpected end of file was found while parsing block comment"},
        {"an escaped character between star and slash does not close a block comment",
         "/* a *\\x/ main */ float main() {}", "main", ERROR_CODE_NONE, "/* a *\\x/ main */ float ", "() {}", nullptr},
        {"an escaped slash after a star does not close a block comment", "/* a *\\/ main */ float main() {}", "main",
         ERROR_CODE_NONE, "/* a *\\/ main */ float ", "() {}", nullptr},
        {"a star after an escaped star closes a block comment", "/* a \\**/ float main() {}", "main", ERROR_CODE_NONE,
         "/* a \\**/ float ", "() {}", nullptr},
    };
    for (const auto& c : cases)
    {
        Shader shader;
        LogCapture log;
        EXPECT_EQ(shader.create(c.source, c.entryPoint), c.code) << c.name;
        EXPECT_EQ(Text(shader.m_head), Text(c.head)) << c.name;
        EXPECT_EQ(Text(shader.m_tail), Text(c.tail)) << c.name;
        if (c.log)
        {
            EXPECT_EQ(log.count(c.log), 1u) << c.name;
        }
        if (c.code == ERROR_CODE_NONE)
        {
            EXPECT_EQ(Text(shader.m_source), Text(c.source)) << c.name;
            EXPECT_EQ(Text(shader.m_entryPoint), Text(c.entryPoint)) << c.name;
            // The hash runs over the source and then on over the entry point, so the same source
            // with another entry point gets another identifier.
            EXPECT_EQ(shader.m_identifier, Rendering::Internal::ContinueHashString(HashString(c.source), c.entryPoint))
                << c.name;
            EXPECT_EQ(shader.m_shaderFilename, nullptr) << c.name;
        }
        else
        {
            // A shader that never held anything stays in its empty state after a failure:
            // identifier 0 and no source.
            EXPECT_EQ(shader.m_identifier, 0u) << c.name;
            EXPECT_EQ(shader.m_source, nullptr) << c.name;
        }
        shader.destroy();
    }
}

TEST(Shader, SameTextKeepsTheShaderAndAFailureKeepsThePreviousOne)
{
    Shader shader;
    ASSERT_EQ(shader.create("float main() { return 1.0; }"), ERROR_CODE_NONE);
    // The address is kept, not the text, since a rebuild from equal text would give equal
    // characters and go unnoticed.
    const char* source = shader.m_source;
    // Set by hand so that the two outcomes can be told apart: a create that changes nothing leaves
    // it at 1, a real rebuild puts it back to 0.
    shader.m_reloadFlag = 1;
    EXPECT_EQ(shader.create("float main() { return 1.0; }"), ERROR_CODE_NONE);
    EXPECT_EQ(shader.m_source, source) << "nothing was rebuilt";
    EXPECT_EQ(shader.m_reloadFlag, 1) << "the reload flag is kept";

    const uint64 identifier = shader.m_identifier;
    // `float` is the very first token, so nothing precedes it and the head is an empty string, not
    // null.
    EXPECT_EQ(shader.create("float main() { return 1.0; }", "float"), ERROR_CODE_NONE);
    EXPECT_NE(shader.m_identifier, identifier) << "another entry point is another shader";
    EXPECT_EQ(Text(shader.m_head), "");
    EXPECT_EQ(shader.m_reloadFlag, 0);

    const uint64 working = shader.m_identifier;
    // The source has no `main`, so the split fails; the shader must then still hold the text and
    // identifier of the last create that worked.
    EXPECT_EQ(shader.create("float broken();", "main"), ERROR_CODE_INVALID_OPERATION);
    EXPECT_EQ(shader.m_identifier, working);
    EXPECT_EQ(Text(shader.m_source), "float main() { return 1.0; }");
    shader.destroy();
    EXPECT_EQ(shader.m_identifier, 0u);
    EXPECT_EQ(shader.m_source, nullptr);
    EXPECT_EQ(shader.m_head, nullptr);
}

TEST(Shader, IdentifiersOfUpTo2048CharactersAreOneToken)
{
    // The character that would be the 2049th is skipped and the rest lexed as a new token.
    const struct
    {
        size_t length;
        bool logged;
        // The token expected from the second nextToken call. Of 2049 characters, 2048 overflow the
        // limit by one, which is skipped, so the next token is "y"; of 2051, two are left after
        // the skipped one, giving "aa".
        std::string next;
    } cases[] = {{2048, false, std::string(2048, 'a')}, {2049, true, "y"}, {2051, true, "aa"}};
    for (const auto& c : cases)
    {
        const std::string text = "x " + std::string(c.length, 'a') + " y";
        Rendering::Internal::ShaderLexer lexer(text.c_str());
        LogCapture log;
        lexer.nextToken();
        EXPECT_STREQ(lexer.m_identifier, "x");
        lexer.nextToken();
        EXPECT_EQ(log.count("Lexer error: cannot parse identifier that is more than 2048 characters long"),
                  c.logged ? 1u : 0u)
            << c.length;
        EXPECT_EQ(std::string(lexer.m_identifier), c.next) << c.length;
    }
}

TEST(Shader, CreateFromFileLooksInTheBaseDirectoryFirst)
{
    TemporaryMediaRoot media;
    WriteText(media.shaders() / "Both.glsl", "float main() { return 1.0; }");
    // The returned number tells the copies apart: 2.0 in the loaded source proves that the base
    // copy won over the media copy with 1.0.
    WriteText(media.base() / "Both.glsl", "float main() { return 2.0; }");
    WriteText(media.shaders() / "MediaOnly.glsl", "float main() { return 3.0; }");
    // This file is found but holds no `main`, so it has to fail in preprocessing and not as a
    // missing file.
    WriteText(media.shaders() / "Empty.glsl", "");
    const struct
    {
        const char* file;
        ErrorCode code;
        const char* source;
        const char* log;
    } cases[] = {
        {"Both.glsl", ERROR_CODE_NONE, "float main() { return 2.0; }", nullptr},
        {"MediaOnly.glsl", ERROR_CODE_NONE, "float main() { return 3.0; }", nullptr},
        {"Nowhere.glsl", ERROR_CODE_FILE_NOT_FOUND, nullptr, "Unable to load shader file `Nowhere.glsl'"},
        {"Empty.glsl", ERROR_CODE_INVALID_OPERATION, nullptr,
         "Unable to preprocess shader source for file `Empty.glsl'"},
        {nullptr, ERROR_CODE_INVALID_ARGUMENT, nullptr, "Shader filename cannot be NULL"},
    };
    for (const auto& c : cases)
    {
        Shader shader;
        // The shader starts with working text so that the failing rows can show that it survives a
        // failed load.
        ASSERT_EQ(shader.create("float main() { return 0.0; }"), ERROR_CODE_NONE);
        LogCapture log;
        // The file name goes through Text because the last row's is null.
        EXPECT_EQ(shader.createFromFile(c.file, "main"), c.code) << Text(c.file);
        if (c.source)
        {
            EXPECT_EQ(Text(shader.m_source), c.source) << c.file;
            EXPECT_EQ(Text(shader.m_shaderFilename), c.file) << c.file;
        }
        else
        {
            EXPECT_EQ(Text(shader.m_source), "float main() { return 0.0; }") << Text(c.file) << ": kept";
            EXPECT_EQ(shader.m_shaderFilename, nullptr) << Text(c.file);
            EXPECT_EQ(log.count(c.log), 1u) << Text(c.file);
        }
        shader.destroy();
    }
}

TEST(ShaderReloadThread, JoinWithoutThreadIsFine)
{
    // An object of its own that was never started, apart from the process-wide thread that the
    // static calls below use.
    Rendering::Internal::ShaderReloadThread thread;
    EXPECT_EQ(thread.join(), ERROR_CODE_NONE);
    EXPECT_EQ(Shader::JoinReloadThread(), ERROR_CODE_NONE);
    EXPECT_EQ(Shader::StartReloadThread(), ERROR_CODE_NONE);
    LogCapture log;
    EXPECT_EQ(Shader::StartReloadThread(), ERROR_CODE_ALREADY_INITIALIZED) << "only one thread";
    EXPECT_EQ(log.count("`g_shaderReloadThread.start()' failed"), 1u);
    // Without this join the thread would run on into later tests, whose own start would fail as
    // already initialized.
    EXPECT_EQ(Shader::JoinReloadThread(), ERROR_CODE_NONE);
    EXPECT_EQ(Shader::JoinReloadThread(), ERROR_CODE_NONE) << "a second join does nothing";
}

TEST(ShaderReloadThread, NewerFileTimesFlagTheShaderOlderOnesDoNot)
{
    TemporaryMediaRoot media;
    const auto file = media.shaders() / "Watched.glsl";
    WriteText(file, "float main() { return 1.0; }");
    Shader shader;
    Shader unwatched;
    ASSERT_EQ(unwatched.createFromFile("Watched.glsl", "main"), ERROR_CODE_NONE) << "made before watching starts";
    {
        ReloadThreadScope thread;
        ASSERT_EQ(shader.createFromFile("Watched.glsl", "main"), ERROR_CODE_NONE);
        // An assertion that ends the test, since the next lines dereference the entry.
        ASSERT_NE(Rendering::Internal::g_shaderReloadThread.getWatchList(), nullptr);
        EXPECT_EQ(Rendering::Internal::g_shaderReloadThread.getWatchList()->m_shader, &shader);
        EXPECT_EQ(Rendering::Internal::g_shaderReloadThread.getWatchList()->m_next, nullptr)
            << "only the shader made while watching";

        ShiftWriteTime(file, -5000ms);
        // That nothing happens cannot be polled for, so the thread is simply given time in which
        // it could have raised the flag wrongly.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(shader.isReloadRequested()) << "an older time triggers nothing";

        // The shift counts from the current time of the file: 5 s back and then 10 s forward
        // leaves it 5 s newer than when the shader was created.
        ShiftWriteTime(file, 10000ms);
        EXPECT_TRUE(WaitFor([&] { return shader.isReloadRequested(); })) << "a newer time flags the shader";
        EXPECT_FALSE(unwatched.isReloadRequested());
        // The request is taken here so that the WaitFor below has to see a new one.
        EXPECT_TRUE(shader.consumeReloadRequest());

        // A copy in the base directory counts too, whichever file the shader was read from.
        WriteText(media.base() / "Watched.glsl", "float main() { return 2.0; }");
        // The media copy already stands about 5 s ahead of the clock, so a base copy written now
        // would be older; 20 s puts it clearly past that.
        ShiftWriteTime(media.base() / "Watched.glsl", 20000ms);
        EXPECT_TRUE(WaitFor([&] { return shader.isReloadRequested(); }));

        shader.destroy();
        EXPECT_EQ(Rendering::Internal::g_shaderReloadThread.getWatchList(), nullptr) << "destroy stops watching";
    }
    unwatched.destroy();
}

TEST(ShaderReloadThread, AShaderDestroyedAfterTheThreadStoppedLeavesNoStaleEntry)
{
    TemporaryMediaRoot media;
    WriteText(media.shaders() / "Stale.glsl", "float main() { return 1.0; }");
    Shader shader;
    {
        ReloadThreadScope thread;
        ASSERT_EQ(shader.createFromFile("Stale.glsl", "main"), ERROR_CODE_NONE);
    }
    // The thread is already joined here, so destroy has to take the entry off the list without a
    // running thread.
    shader.destroy();
    // Watching again must not walk an entry whose file name was freed.
    EXPECT_EQ(Rendering::Internal::g_shaderReloadThread.getWatchList(), nullptr);
    // Declared after the shader and the media root, so it is destroyed first and the thread has
    // stopped before the folder is removed.
    ReloadThreadScope again;
    std::this_thread::sleep_for(150ms);
}

TEST(FileWriteTime, MissingFilesGiveZeroAndLaterWritesLargerTimes)
{
    TemporaryMediaRoot media;
    EXPECT_EQ(Rendering::Internal::GetFileWriteTime((media.base() / "missing").c_str()), 0u);
    const auto file = media.base() / "timed";
    WriteText(file, "x");
    const uint64 first = Rendering::Internal::GetFileWriteTime(file.c_str());
    EXPECT_GT(first, 0u);
    ShiftWriteTime(file, 1500ms);
    // Write times count in milliseconds, so a shift of 1500 ms adds exactly 1500.
    EXPECT_EQ(Rendering::Internal::GetFileWriteTime(file.c_str()), first + 1500);
}

TEST(ShaderReloadThread, DeletingAWatchedFileTriggersNothing)
{
    TemporaryMediaRoot media;
    const auto baseFile = media.base() / "Deleted.glsl";
    const auto mediaFile = media.shaders() / "Deleted.glsl";
    WriteText(mediaFile, "float main() { return 1.0; }");
    WriteText(baseFile, "float main() { return 2.0; }");
    // The newest time seen is the base copy's; the media copy is older.
    ShiftWriteTime(baseFile, 5000ms);
    Shader shader;
    {
        ReloadThreadScope thread;
        ASSERT_EQ(shader.createFromFile("Deleted.glsl", "main"), ERROR_CODE_NONE);

        // Losing the newer copy leaves only an older time, which is no change.
        TestSupport::fs::remove(baseFile);
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(shader.isReloadRequested()) << "the newer copy was deleted";
        TestSupport::fs::remove(mediaFile);
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(shader.isReloadRequested()) << "both copies were deleted";

        // The shader is still watched: a file that comes back newer flags it.
        WriteText(mediaFile, "float main() { return 3.0; }");
        // The base copy's time, 5 s ahead, is still the newest seen although that file is gone. A
        // file written now would be older than that and go unnoticed; 20 s ahead passes it.
        ShiftWriteTime(mediaFile, 20000ms);
        EXPECT_TRUE(WaitFor([&] { return shader.isReloadRequested(); }));
        shader.destroy();
    }
}

TEST(ShaderReloadThread, AReloadThatFindsNeitherFileFailsAndKeepsTheText)
{
    TemporaryMediaRoot media;
    const auto file = media.shaders() / "Vanished.glsl";
    WriteText(file, "float main() { return 1.0; }");
    Shader shader;
    {
        ReloadThreadScope thread;
        ASSERT_EQ(shader.createFromFile("Vanished.glsl", "main"), ERROR_CODE_NONE);
        const uint64 identifier = shader.m_identifier;
        // Addresses are compared further down, not only text, so that freeing and rebuilding equal
        // strings would also count as a change.
        const char* source = shader.m_source;
        const char* head = shader.m_head;
        const char* tail = shader.m_tail;
        const char* fileName = shader.m_shaderFilename;
        TestSupport::fs::remove(file);

        // The reload of a flagged shader passes the shader's own file name and entry point.
        LogCapture log;
        EXPECT_EQ(shader.createFromFile(shader.m_shaderFilename, shader.m_entryPoint), ERROR_CODE_FILE_NOT_FOUND);
        EXPECT_EQ(log.count("Unable to load shader file `Vanished.glsl'"), 1u);
        EXPECT_EQ(shader.m_identifier, identifier);
        EXPECT_EQ(shader.m_source, source);
        EXPECT_EQ(shader.m_head, head);
        EXPECT_EQ(shader.m_tail, tail);
        EXPECT_EQ(shader.m_shaderFilename, fileName);
        EXPECT_EQ(Text(shader.m_source), "float main() { return 1.0; }");
        EXPECT_EQ(Text(shader.m_entryPoint), "main");

        // It stays watched, so the file's return is noticed and the reload then succeeds.
        const Rendering::Internal::ShaderWatchEntry* entry = Rendering::Internal::g_shaderReloadThread.getWatchList();
        // The null check comes first in the chain, so an empty list fails the expectation instead
        // of crashing the test.
        EXPECT_TRUE(entry && entry->m_shader == &shader && !entry->m_next) << "the one entry stays";
        WriteText(file, "float main() { return 4.0; }");
        ShiftWriteTime(file, 10000ms);
        EXPECT_TRUE(WaitFor([&] { return shader.isReloadRequested(); }));
        // This time the text is replaced while both arguments still point at the shader's own
        // strings, so those must stay readable until the call is done with them.
        EXPECT_EQ(shader.createFromFile(shader.m_shaderFilename, shader.m_entryPoint), ERROR_CODE_NONE);
        EXPECT_EQ(Text(shader.m_source), "float main() { return 4.0; }");
        shader.destroy();
    }
}

TEST(ShaderFileWatching, AStageFileInTheBaseDirectoryHidesTheMediaCopy)
{
    TemporaryMediaRoot media;
    const struct
    {
        const char* program;
        const char* extension;
        uint kind;
    } cases[] = {
        {"WatchedFrag", "frag", Program::PROGRAM_KIND_GRAPHICS},
        {"WatchedGeom", "geom", Program::PROGRAM_KIND_GRAPHICS},
        {"WatchedVert", "vert", Program::PROGRAM_KIND_GRAPHICS},
        {"WatchedComp", "comp", Program::PROGRAM_KIND_COMPUTE},
    };
    for (const auto& c : cases)
    {
        // The expectations below carry no case name of their own; this adds the extension to their
        // failure messages.
        SCOPED_TRACE(c.extension);
        const std::string name = std::string(c.program) + "." + c.extension;
        // The base copy lives in the program's directory, the media copy directly in the folder.
        const auto baseFile = media.base() / "Stages" / name;
        const auto mediaFile = media.shaders() / name;
        WriteText(baseFile, "base");
        WriteText(mediaFile, "media");
        // The media copy is made the newer one on purpose: if it were considered at all, its time
        // would be the one recorded.
        ShiftWriteTime(mediaFile, 10000ms);
        const auto timeOf = [](const TestSupport::fs::path& path)
        {
            return Rendering::Internal::GetFileWriteTime(path.c_str());
        };

        // The record starts with a time of 0, so the first update finds any existing file newer
        // and reports a change.
        Program::WatchedProgramFile record{c.program, "Stages", c.kind, 0, nullptr};
        EXPECT_TRUE(record.update());
        EXPECT_EQ(record.m_newestWriteTime, timeOf(baseFile)) << "the newer media copy is not looked at";

        ShiftWriteTime(mediaFile, 20000ms);
        EXPECT_FALSE(record.update()) << "touching the media copy changes nothing";

        ShiftWriteTime(baseFile, 60000ms);
        EXPECT_TRUE(record.update());
        EXPECT_EQ(record.m_newestWriteTime, timeOf(baseFile));

        // Without the base copy the media copy counts, once it is newer than anything seen.
        TestSupport::fs::remove(baseFile);
        // The media copy stands 30 s ahead by now (10 + 20), short of the 60 s recorded from the
        // base copy, so falling back to it is no change.
        EXPECT_FALSE(record.update());
        // This brings the media copy to 90 s ahead, past the recorded 60 s, and it is reported at
        // last.
        ShiftWriteTime(mediaFile, 60000ms);
        EXPECT_TRUE(record.update());
        EXPECT_EQ(record.m_newestWriteTime, timeOf(mediaFile));
    }
}
