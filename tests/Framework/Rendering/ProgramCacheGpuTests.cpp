/*
 * Exercises the on-disk program cache and the two kinds of hot reload on a real GL context. The
 * tests write small shader sources into a temporary media folder, run their kernels and judge the
 * outcome by the numbers read back, the files left in the cache folder, the build counts and the
 * GL calls made. Closing and reopening the cache stands for a new run of the application. For
 * reloads, a file is rewritten, its write time is shifted, and the test waits for a flag raised by
 * a watching thread; the next run or installation then consumes that flag.
 */
#include "Rendering/ContextSwitch.h"
#include "Rendering/Shader.h"

#include "../ContainerTestSupport.h"
#include "ShaderGpuTestSupport.h"

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Rendering;
using namespace std::chrono_literals;
using TestSupport::CountedGlCall;
using TestSupport::LogCapture;
using TestSupport::ReadBuffer;
using TestSupport::ReadText;
using TestSupport::ReloadThreadScope;
using TestSupport::ShiftWriteTime;
using TestSupport::WaitFor;
using TestSupport::WriteText;
using TestSupport::fs::path;

namespace
{
    // A compute family whose one kernel fills its output with a number.
    template <const char* Name>
    class FillProgram : public ProgramDeclaration<FillProgram<Name>>
    {
    public:
        // Selects the stage file: the CacheFill instance reads CacheFill.comp from the shader
        // folder.
        static constexpr const char* s_name = Name;

        // The base class depends on the template argument, so its members are found only through
        // this-> here, and through Program:: below.
        FillProgram() { this->declare(); }

        void declareParameters()
        {
            Program::DeclareParameter(m_outputIndex, "Output", SHADER_PARAMETER_ACCESS_WRITE);
            Program::DeclareParameter(m_countIndex, "Count", SHADER_PARAMETER_ACCESS_READ);
            // FillSource declares no Transform; the parameter serves the ProgramSplice instance,
            // whose kernel calls a user shader.
            Program::DeclareParameter(m_transformIndex, "Transform", SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_outputIndex;
        uint m_countIndex;
        uint m_transformIndex;
    };

    // Arrays rather than string literals, because a literal cannot be the argument of a const
    // char* template parameter.
    constexpr char CACHE_FILL[] = "CacheFill";
    constexpr char RELOAD_FILL[] = "ReloadFill";
    constexpr char RELOAD_OTHER[] = "ReloadOther";
    constexpr char RELOAD_DRAW[] = "ReloadDraw";
    constexpr char PROGRAM_SPLICE[] = "ProgramSplice";
    constexpr char RELOAD_BASE[] = "ReloadBase";

    // Builds a stage with two kernels from one GLSL expression, which may use the invocation index
    // i. FillTwice wraps it in parentheses, so "i + 11u" at i = 3 gives 2 * 14 = 28 and not 2 * 3
    // + 11 = 17.
    std::string FillSource(const std::string& value)
    {
        // Invocations at or past Count write nothing, which keeps both kernels inside the output
        // buffer.
        return "layout(std430) buffer Output\n{\n    uint OutputValues[];\n};\nuniform uint Count;\n"
               "_kernel void Fill()\n{\n    uint i = gl_GlobalInvocationID.x;\n    if (i < Count)\n"
               "        OutputValues[i] = " +
               value +
               ";\n}\n_kernel void FillTwice()\n{\n    uint i = gl_GlobalInvocationID.x;\n"
               "    if (i < Count)\n        OutputValues[i] = 2u * (" +
               value + ");\n}\n";
    }

    const Kernel& GetFillKernel()
    {
        // Built at the first call and then shared, so each test names the same kernel object. The
        // group size of 64 lets a single group fill the 64 values that Run reads back.
        static const Kernel s_kernel("Fill", 64);
        return s_kernel;
    }

    const Kernel& GetFillTwiceKernel()
    {
        static const Kernel s_kernel("FillTwice", 64);
        return s_kernel;
    }

    const Kernel& GetApplyKernel()
    {
        static const Kernel s_kernel("Apply", 64);
        return s_kernel;
    }

    // Adds the steps these tests repeat to the shared GPU fixture, whose m_media holds the
    // temporary shader, base and cache folders.
    class ProgramCacheTest : public TestSupport::ShaderPipelineGpuTest
    {
    protected:
        // Dispatches a 64-item kernel and returns what it wrote.
        std::vector<uint> Run(Program& program, const Kernel& kernel, uint outputIndex, uint countIndex)
        {
            // Each run gets a buffer of its own, so the values returned cannot be left over from
            // an earlier run.
            StorageBuffer<uint> output;
            EXPECT_EQ(output.create(64), ERROR_CODE_NONE);
            program.getParameter(outputIndex).setBuffer(&output);
            program.getParameter(countIndex).setValue(uint(64));
            Dispatch(program, kernel, 1);
            return ReadBuffer<uint>(output);
        }

        template <typename P>
        std::vector<uint> Run(P& program, const Kernel& kernel)
        {
            // Serves the FillProgram instances, which carry the indices of Output and Count as
            // public fields.
            return Run(program, kernel, program.m_outputIndex, program.m_countIndex);
        }

        // Closes the cache and opens it again: every compiled program is forgotten, as in a new run.
        void Reopen()
        {
            ASSERT_EQ(Program::TerminateShaderCache(), ERROR_CODE_NONE);
            ResetGlState();
            ASSERT_EQ(Program::InitializeShaderCache(), ERROR_CODE_NONE);
        }

        std::set<std::string> CacheFiles() const
        {
            // A sorted set makes the comparison independent of the order in which the directory
            // lists its entries.
            std::set<std::string> names;
            for (const auto& entry : TestSupport::fs::directory_iterator(m_media->cache()))
                names.insert(entry.path().filename().string());
            return names;
        }

        // Predicts the file name of a variant as identifier, underscore, hash of the generated
        // source, then ".shader". The source is generated with the context switches as they stand
        // at the call, so a caller must set the switches of the variant it means first.
        static std::string CacheFileName(const Program& program, const Kernel& kernel)
        {
            // One slot per stage source; a compute kernel fills the first and leaves the rest
            // null. The generated text belongs to the caller, hence the Free after hashing.
            char* sources[4] = {Program::BuildComputeKernelSource(kernel, program), nullptr, nullptr, nullptr};
            const uint64 hash = Program::HashKernelSources(sources);
            Memory::Free(sources[0]);
            return std::to_string(program.m_identifier) + "_" + std::to_string(hash) + ".shader";
        }

        // Mesa offers no binary format when its own shader cache is off (MESA_SHADER_CACHE_DISABLE).
        static void RequireProgramBinaries()
        {
            GLint formats = 0;
            glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
            ASSERT_GT(formats, 0) << "the driver offers no program binary format; is MESA_SHADER_CACHE_DISABLE set?";
        }

        // A variant that was never built counts as not dirty.
        static bool IsDirty(Program::CompiledPrograms& programs, const Kernel& kernel, const Program& program)
        {
            CompiledProgram* compiled = Program::findCompiledProgram(programs, kernel, program);
            // The flag is raised by the file thread while the test polls it, so it is read
            // atomically.
            return compiled && std::atomic_ref<uint8>(compiled->m_dirty).load() != 0;
        }
    };
} // namespace

TEST_F(ProgramCacheTest, EveryVariantIsCachedAndAFreshRunLoadsThemWithoutCompiling)
{
    // A fatal assertion in a helper ends only the helper; this wrapper makes it end the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(RequireProgramBinaries());
    // The text names one switch, which changes nothing it computes.
    WriteText(m_media->shaders() / "CacheFill.comp", FillSource("i * 7u") + "#ifdef CACHE_TEST_VARIANT\n#endif\n");
    FillProgram<CACHE_FILL> program;
    ReloadSources(program);
    static ContextSwitch s_variant("CACHE_TEST_VARIANT");
    static ContextSwitch s_unnamed("CACHE_TEST_UNNAMED");

    // Two kernels, and one of them again with the switch the text names; then with a switch the
    // text does not name, which is the first variant again rather than one of its own.
    const auto runAll = [&]
    {
        std::vector<std::vector<uint>> results;
        results.push_back(Run(program, GetFillKernel()));
        results.push_back(Run(program, GetFillTwiceKernel()));
        s_variant.m_enabled = true;
        results.push_back(Run(program, GetFillKernel()));
        s_variant.m_enabled = false;
        s_unnamed.m_enabled = true;
        results.push_back(Run(program, GetFillKernel()));
        s_unnamed.m_enabled = false;
        return results;
    };
    // The counts are compared as differences, so programs built before this point do not matter.
    const Program::BuildCounts before = Program::GetBuildCounts();
    const std::vector<std::vector<uint>> first = runAll();
    const Program::BuildCounts cold = Program::GetBuildCounts();
    // Four runs but three builds: Fill, FillTwice and Fill with the named switch. The fourth run
    // finds the first variant.
    EXPECT_EQ(cold.m_compiled - before.m_compiled, 3u);
    EXPECT_EQ(cold.m_loaded - before.m_loaded, 0u);
    // Item 5 holds 5 * 7 = 35, and FillTwice doubles it to 70.
    EXPECT_EQ(first[0][5], 35u);
    EXPECT_EQ(first[1][5], 70u);
    EXPECT_EQ(first[2], first[0]);
    EXPECT_EQ(first[3], first[0]);

    std::set<std::string> expected = {"ShaderCache.txt", CacheFileName(program, GetFillKernel()),
                                      CacheFileName(program, GetFillTwiceKernel())};
    // The switch has to be on while the name is computed, since its define is part of the hashed
    // source.
    s_variant.m_enabled = true;
    expected.insert(CacheFileName(program, GetFillKernel()));
    s_variant.m_enabled = false;
    EXPECT_EQ(expected.size(), 4u) << "the switch's define makes its own file";
    EXPECT_EQ(CacheFiles(), expected) << "one file per variant, no temporary left behind";

    Reopen();
    // The counters start after the cache is reopened, so they see the second round of runs alone.
    CountedGlCall<&__glewCreateShader> createShader;
    CountedGlCall<&__glewProgramBinary> programBinary;
    const std::vector<std::vector<uint>> second = runAll();
    EXPECT_EQ(createShader.count(), 0) << "no shader compiled";
    // One binary per variant; the fourth run reuses a program that is already in memory.
    EXPECT_EQ(programBinary.count(), 3);
    const Program::BuildCounts warm = Program::GetBuildCounts();
    EXPECT_EQ(warm.m_compiled, 0u) << "the counts start again with the cache";
    EXPECT_EQ(warm.m_loaded, 3u);
    EXPECT_EQ(second, first);
}

TEST_F(ProgramCacheTest, ANoticeThatDiffersPurgesTheFilesOfTheFolder)
{
    const path notice = m_media->cache() / "ShaderCache.txt";
    const std::string current = ReadText(notice);
    // Makes sure there are enough bytes for the edit at size() - 3 below.
    ASSERT_GE(current.size(), 243u + 6u);
    std::string changed = current;
    // Flips the lowest bit of one byte near the end, so the length stays the same and a comparison
    // has to reach the last bytes to notice.
    changed[changed.size() - 3] ^= 1;
    const struct
    {
        const char* name;
        std::string notice; // empty: no notice file
        // Whether opening the cache deletes the program files. The padded case starts with the
        // current notice in full and differs by the spaces after it, which bring it to 2100 bytes.
        bool purged;
    } cases[] = {
        {"the same notice", current, false},
        {"one byte differs", changed, true},
        {"more than 2046 bytes", current + std::string(2100 - current.size(), ' '), true},
        {"no notice", "", true},
    };
    for (const auto& c : cases)
    {
        // The notice is compared when the cache opens, so the files are planted while it is
        // closed.
        ASSERT_EQ(Program::TerminateShaderCache(), ERROR_CODE_NONE);
        TestSupport::fs::remove(notice);
        if (!c.notice.empty())
            WriteText(notice, c.notice);
        // Named like a cached program, identifier 1 and hash 2, so that a purge takes it for one.
        WriteText(m_media->cache() / "1_2.shader", "stale");
        WriteText(m_media->cache() / "Kept/3_4.shader", "in a subfolder");
        ASSERT_EQ(Program::InitializeShaderCache(), ERROR_CODE_NONE);
        EXPECT_EQ(TestSupport::fs::exists(m_media->cache() / "1_2.shader"), !c.purged) << c.name;
        EXPECT_TRUE(TestSupport::fs::exists(m_media->cache() / "Kept/3_4.shader")) << c.name << ": subfolders stay";
        EXPECT_EQ(ReadText(notice), current) << c.name << ": the notice is the driver's";
    }
}

TEST_F(ProgramCacheTest, ACacheFileThatCannotServeIsReplacedByACompiledProgram)
{
    ASSERT_NO_FATAL_FAILURE(RequireProgramBinaries());
    WriteText(m_media->shaders() / "CacheFill.comp", FillSource("i + 11u"));
    FillProgram<CACHE_FILL> program;
    ReloadSources(program);
    const std::vector<uint> expected = Run(program, GetFillKernel());
    ASSERT_EQ(expected[3], 14u);
    // Taken after the first run, which wrote the file; its content is the good binary that the
    // cases below damage.
    const path file = m_media->cache() / CacheFileName(program, GetFillKernel());
    const std::string valid = ReadText(file);
    // The cases keep the first 4 bytes or only 2 of them, so the valid file must be longer than
    // that.
    ASSERT_GT(valid.size(), 4u);

    const struct
    {
        const char* name;
        std::string content;
        // With the first 4 bytes intact the rest reaches the driver, which refuses it. A file of 2
        // bytes or none is dropped before that, so no link failure is logged.
        bool rejected; // the driver refuses the binary: reported as a failed link
    } cases[] = {
        {"a damaged binary", valid.substr(0, 4) + std::string(valid.size() - 4, '\x5a'), true},
        {"a truncated binary", valid.substr(0, valid.size() / 2), true},
        {"shorter than its header", valid.substr(0, 2), false},
        {"empty", "", false},
    };
    for (const auto& c : cases)
    {
        WriteText(file, c.content);
        // The file is replaced first, then the program in memory is forgotten; otherwise the next
        // run would not look at the file.
        Reopen();
        LogCapture log;
        CountedGlCall<&__glewCreateShader> createShader;
        EXPECT_EQ(Run(program, GetFillKernel()), expected) << c.name;
        EXPECT_EQ(log.count("Failed to link shader program object for program `CacheFill' and kernel `Fill' with logs"),
                  c.rejected ? 1u : 0u)
            << c.name;
        EXPECT_EQ(createShader.count(), 1) << c.name << ": compiled from source";
        // Sizes are compared, not bytes, which is enough to tell the new file from the damaged,
        // cut or empty one.
        EXPECT_EQ(ReadText(file).size(), valid.size()) << c.name << ": a good binary took its place";

        Reopen();
        // The first run of this case compiled one shader, so the count goes back to zero before
        // the run that should load.
        createShader.reset();
        EXPECT_EQ(Run(program, GetFillKernel()), expected) << c.name;
        EXPECT_EQ(createShader.count(), 0) << c.name << ": the next run loads it again";
    }
}

namespace
{
    // A family with a vertex and a fragment file and no parameters, so its one variant lands among
    // the graphics programs.
    class ReloadDrawProgram : public ProgramDeclaration<ReloadDrawProgram>
    {
    public:
        static constexpr const char* s_name = RELOAD_DRAW;
        ReloadDrawProgram() { declare(); }
        void declareParameters() {}
    };
} // namespace

TEST_F(ProgramCacheTest, WithWatchingOnAChangedStageFileRebuildsOnlyItsProgram)
{
    WriteText(m_media->shaders() / "ReloadFill.comp", FillSource("1u"));
    WriteText(m_media->shaders() / "ReloadOther.comp", FillSource("5u"));
    WriteText(m_media->shaders() / "ReloadDraw.vert", "void main() { gl_Position = vec4(0.0); }\n");
    WriteText(m_media->shaders() / "ReloadDraw.frag", "out vec4 color;\nvoid main() { color = vec4(1.0); }\n");
    // The flag takes effect when the cache opens, so it is set before Reopen, which then starts
    // the file thread.
    m_application->m_hotReload = true;
    Reopen();
    ASSERT_TRUE(Rendering::Internal::g_shaderFileThread.isRunning());

    FillProgram<RELOAD_FILL> fill;
    FillProgram<RELOAD_OTHER> other;
    ReloadDrawProgram draw;
    // The list type is spelled out because pointers to three different classes give the compiler
    // no common type to deduce.
    for (Program* program : std::initializer_list<Program*>{&fill, &other, &draw})
        ReloadSources(*program);
    EXPECT_EQ(Run(fill, GetFillKernel())[9], 1u);
    EXPECT_EQ(Run(other, GetFillKernel())[9], 5u);
    // Asking for the graphics program builds it without a draw call.
    ASSERT_NE(draw.getGraphicsProgram(Rendering::Internal::GetDefaultKernel())->m_program, 0u);
    uint records = 0;
    for (const Program::WatchedProgramFile* record = Program::GetWatchedProgramFiles(); record; record = record->m_next)
        ++records;
    EXPECT_EQ(records, 3u) << "one record per variant built while watching";

    Program::CompiledPrograms& compute = Program::GetComputePrograms();
    Program::CompiledPrograms& graphics = Program::GetGraphicsPrograms();
    const path fillFile = m_media->shaders() / "ReloadFill.comp";
    WriteText(fillFile, FillSource("2u"));
    // Five seconds ahead makes the edit newer than the first version even where both writes fall
    // within one tick of the file system's clock.
    ShiftWriteTime(fillFile, 5000ms);
    EXPECT_TRUE(WaitFor([&] { return IsDirty(compute, GetFillKernel(), fill); })) << "marked within the polling period";
    EXPECT_FALSE(IsDirty(compute, GetFillKernel(), other));
    EXPECT_FALSE(IsDirty(graphics, Rendering::Internal::GetDefaultKernel(), draw));
    // The run finds the variant dirty, builds it from the new text and clears the flag, as the
    // next check confirms.
    EXPECT_EQ(Run(fill, GetFillKernel())[9], 2u) << "the rebuilt variant uses the new text";
    EXPECT_FALSE(IsDirty(compute, GetFillKernel(), fill));

    // An older copy of the file triggers nothing.
    WriteText(fillFile, FillSource("3u"));
    ShiftWriteTime(fillFile, -60000ms);
    // Nothing can be waited for when no flag is expected, so a fixed pause gives the thread time
    // to look at the file.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(IsDirty(compute, GetFillKernel(), fill));
    // The file now says 3u; the answer of 2 shows that the older time stamp kept the built program
    // in use.
    EXPECT_EQ(Run(fill, GetFillKernel())[9], 2u);

    // A drawing stage marks only the graphics variants.
    ShiftWriteTime(m_media->shaders() / "ReloadDraw.frag", 5000ms);
    EXPECT_TRUE(WaitFor([&] { return IsDirty(graphics, Rendering::Internal::GetDefaultKernel(), draw); }));
    EXPECT_FALSE(IsDirty(compute, GetFillKernel(), fill));

    // Closing the cache stops the thread. The flag is then cleared and the cache opened again,
    // which leaves it open and unwatched for whatever follows.
    ASSERT_EQ(Program::TerminateShaderCache(), ERROR_CODE_NONE);
    EXPECT_FALSE(Rendering::Internal::g_shaderFileThread.isRunning());
    EXPECT_EQ(Program::GetWatchedProgramFiles(), nullptr) << "the records go with the thread";
    m_application->m_hotReload = false;
    ASSERT_EQ(Program::InitializeShaderCache(), ERROR_CODE_NONE);
}

TEST_F(ProgramCacheTest, WithWatchingOffNoRecordIsMade)
{
    WriteText(m_media->shaders() / "CacheFill.comp", FillSource("3u"));
    FillProgram<CACHE_FILL> program;
    ReloadSources(program);
    EXPECT_EQ(Run(program, GetFillKernel())[0], 3u);
    // Nothing in this test turned m_hotReload on, so the cache was opened without its file thread.
    EXPECT_FALSE(Rendering::Internal::g_shaderFileThread.isRunning());
    EXPECT_EQ(Program::GetWatchedProgramFiles(), nullptr);
}

TEST_F(ProgramCacheTest, AChangedUserShaderFileIsSplicedAgainAtTheNextInstallation)
{
    m_media->install("ProgramSplice.comp");
    m_media->install("UserTransform.glsl");
    FillProgram<PROGRAM_SPLICE> program;
    ReloadSources(program);
    // User shader files are followed by this thread, apart from the one that watches stage files,
    // and m_hotReload stays off.
    ASSERT_EQ(Shader::StartReloadThread(), ERROR_CODE_NONE);
    Shader shader;
    ASSERT_EQ(shader.createFromFile("UserTransform.glsl", "main"), ERROR_CODE_NONE);
    program.getParameter(program.m_transformIndex).setShader(&shader);
    EXPECT_EQ(Run(program, GetApplyKernel())[10], 37u);

    const path file = m_media->shaders() / "UserTransform.glsl";
    WriteText(file, "uint main(uint x) { return x + 1u; }\n");
    ShiftWriteTime(file, 5000ms);
    EXPECT_TRUE(WaitFor([&] { return shader.isReloadRequested(); }));
    program.getParameter(program.m_transformIndex).setShader(&shader);
    // The new text adds 1 to the index, so item 10 holds 11.
    EXPECT_EQ(Run(program, GetApplyKernel())[10], 11u) << "the new text is spliced";
    EXPECT_FALSE(shader.isReloadRequested());

    // A broken edit keeps the last working text.
    WriteText(file, "uint transform(uint x) { return x; }\n");
    // Twice the earlier shift, so this edit is also newer than the previous one, which was already
    // dated ahead.
    ShiftWriteTime(file, 10000ms);
    EXPECT_TRUE(WaitFor([&] { return shader.isReloadRequested(); }));
    LogCapture log;
    program.getParameter(program.m_transformIndex).setShader(&shader);
    EXPECT_EQ(Run(program, GetApplyKernel())[10], 11u);
    EXPECT_EQ(log.count("Unable to reload shader `UserTransform.glsl' bound at `Transform' (0x3: Invalid operation)"),
              1u);

    EXPECT_EQ(Shader::JoinReloadThread(), ERROR_CODE_NONE);
    shader.destroy();
}

TEST_F(ProgramCacheTest, AUserShaderFileThatVanishesBeforeItsReloadKeepsTheLastText)
{
    m_media->install("ProgramSplice.comp");
    m_media->install("UserTransform.glsl");
    FillProgram<PROGRAM_SPLICE> program;
    ReloadSources(program);
    ReloadThreadScope thread;
    Shader shader;
    ASSERT_EQ(shader.createFromFile("UserTransform.glsl", "main"), ERROR_CODE_NONE);
    program.getParameter(program.m_transformIndex).setShader(&shader);
    EXPECT_EQ(Run(program, GetApplyKernel())[10], 37u);
    // Kept to show that a failed reload does not give the shader a new identity.
    const uint64 identifier = shader.m_identifier;

    // The edit is noticed, then the file is gone before the program is installed again.
    const path file = m_media->shaders() / "UserTransform.glsl";
    WriteText(file, "uint main(uint x) { return x + 1u; }\n");
    ShiftWriteTime(file, 5000ms);
    EXPECT_TRUE(WaitFor([&] { return shader.isReloadRequested(); }));
    // Removed only after the flag is up; a file deleted earlier might never be noticed as changed.
    TestSupport::fs::remove(file);

    LogCapture log;
    program.getParameter(program.m_transformIndex).setShader(&shader);
    EXPECT_EQ(Run(program, GetApplyKernel())[10], 37u) << "the last text is still spliced";
    EXPECT_EQ(log.count("Unable to reload shader `UserTransform.glsl' bound at `Transform' (0xb: File not found)"),
              1u);
    EXPECT_FALSE(shader.isReloadRequested()) << "one attempt per noticed change";
    EXPECT_EQ(shader.m_identifier, identifier);
    EXPECT_STREQ(shader.m_shaderFilename, "UserTransform.glsl");

    // With the flag consumed, the next installation tries nothing.
    log.lines.clear();
    program.getParameter(program.m_transformIndex).setShader(&shader);
    EXPECT_EQ(Run(program, GetApplyKernel())[10], 37u);
    EXPECT_EQ(log.count("Unable to reload shader"), 0u);
    shader.destroy();
}

TEST_F(ProgramCacheTest, WithWatchingOnTheBaseDirectoryCopyOfAStageIsTheOneWatched)
{
    const path baseFile = m_media->base() / "ReloadBase.comp";
    const path mediaFile = m_media->shaders() / "ReloadBase.comp";
    // The two copies write different numbers, so the result tells which file was read: 1 from the
    // base folder, 9 from the media folder.
    WriteText(baseFile, FillSource("1u"));
    WriteText(mediaFile, FillSource("9u"));
    m_application->m_hotReload = true;
    Reopen();
    FillProgram<RELOAD_BASE> program;
    ReloadSources(program);
    EXPECT_EQ(Run(program, GetFillKernel())[9], 1u) << "the base copy is read";

    Program::CompiledPrograms& compute = Program::GetComputePrograms();
    WriteText(mediaFile, FillSource("8u"));
    ShiftWriteTime(mediaFile, 5000ms);
    // A fixed pause, since the expected outcome is that no flag appears.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(IsDirty(compute, GetFillKernel(), program)) << "the media copy is not watched";
    EXPECT_EQ(Run(program, GetFillKernel())[9], 1u);

    WriteText(baseFile, FillSource("2u"));
    ShiftWriteTime(baseFile, 5000ms);
    EXPECT_TRUE(WaitFor([&] { return IsDirty(compute, GetFillKernel(), program); }));
    EXPECT_EQ(Run(program, GetFillKernel())[9], 2u);

    ASSERT_EQ(Program::TerminateShaderCache(), ERROR_CODE_NONE);
    m_application->m_hotReload = false;
    ASSERT_EQ(Program::InitializeShaderCache(), ERROR_CODE_NONE);
}
