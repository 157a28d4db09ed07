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
using TestSupport::ShiftWriteTime;
using TestSupport::TemporaryMediaRoot;
using TestSupport::WaitFor;
using TestSupport::WriteText;

namespace
{
    std::string Text(const char* text)
    {
        return text ? text : "(null)";
    }

    // Stops the reload thread even when a test fails half-way.
    struct ReloadThreadScope
    {
        ReloadThreadScope() { EXPECT_EQ(Shader::StartReloadThread(), ERROR_CODE_NONE); }
        ~ReloadThreadScope() { EXPECT_EQ(Shader::JoinReloadThread(), ERROR_CODE_NONE); }
    };
} // namespace

TEST(Shader, CreateSplitsAtTheEntryPoint)
{
    const struct
    {
        const char* name;
        const char* source;
        const char* entryPoint;
        ErrorCode code;
        const char* head;
        const char* tail;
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
            EXPECT_EQ(shader.m_identifier, Rendering::Internal::ContinueHashString(HashString(c.source), c.entryPoint))
                << c.name;
            EXPECT_EQ(shader.m_shaderFilename, nullptr) << c.name;
        }
        else
        {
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
    const char* source = shader.m_source;
    shader.m_reloadFlag = 1;
    EXPECT_EQ(shader.create("float main() { return 1.0; }"), ERROR_CODE_NONE);
    EXPECT_EQ(shader.m_source, source) << "nothing was rebuilt";
    EXPECT_EQ(shader.m_reloadFlag, 1) << "the reload flag is kept";

    const uint64 identifier = shader.m_identifier;
    EXPECT_EQ(shader.create("float main() { return 1.0; }", "float"), ERROR_CODE_NONE);
    EXPECT_NE(shader.m_identifier, identifier) << "another entry point is another shader";
    EXPECT_EQ(Text(shader.m_head), "");
    EXPECT_EQ(shader.m_reloadFlag, 0);

    const uint64 working = shader.m_identifier;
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
    WriteText(media.base() / "Both.glsl", "float main() { return 2.0; }");
    WriteText(media.shaders() / "MediaOnly.glsl", "float main() { return 3.0; }");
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
        ASSERT_EQ(shader.create("float main() { return 0.0; }"), ERROR_CODE_NONE);
        LogCapture log;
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
    Rendering::Internal::ShaderReloadThread thread;
    EXPECT_EQ(thread.join(), ERROR_CODE_NONE);
    EXPECT_EQ(Shader::JoinReloadThread(), ERROR_CODE_NONE);
    EXPECT_EQ(Shader::StartReloadThread(), ERROR_CODE_NONE);
    LogCapture log;
    EXPECT_EQ(Shader::StartReloadThread(), ERROR_CODE_ALREADY_INITIALIZED) << "only one thread";
    EXPECT_EQ(log.count("`g_shaderReloadThread.start()' failed"), 1u);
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
        ASSERT_NE(Rendering::Internal::g_shaderReloadThread.getWatchList(), nullptr);
        EXPECT_EQ(Rendering::Internal::g_shaderReloadThread.getWatchList()->m_shader, &shader);
        EXPECT_EQ(Rendering::Internal::g_shaderReloadThread.getWatchList()->m_next, nullptr)
            << "only the shader made while watching";

        ShiftWriteTime(file, -5000ms);
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(shader.isReloadRequested()) << "an older time triggers nothing";

        ShiftWriteTime(file, 10000ms);
        EXPECT_TRUE(WaitFor([&] { return shader.isReloadRequested(); })) << "a newer time flags the shader";
        EXPECT_FALSE(unwatched.isReloadRequested());
        EXPECT_TRUE(shader.consumeReloadRequest());

        // A copy in the base directory counts too, whichever file the shader was read from.
        WriteText(media.base() / "Watched.glsl", "float main() { return 2.0; }");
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
    shader.destroy();
    // Watching again must not walk an entry whose file name was freed.
    EXPECT_EQ(Rendering::Internal::g_shaderReloadThread.getWatchList(), nullptr);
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
    EXPECT_EQ(Rendering::Internal::GetFileWriteTime(file.c_str()), first + 1500);
}
