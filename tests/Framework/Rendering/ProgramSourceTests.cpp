/*
 * Checks how shader stage text is read from disk, rewritten for one kernel and tied to the
 * programs, kernels and context switches that use it. Text passes through two steps: reading
 * expands includes and adds #line markers, then a build puts defines in front, turns the kernel's
 * declaration into main and splices in user shaders. The tests feed both steps small texts, many
 * of them files in a temporary media root, and compare whole strings and the captured log. Source
 * slots, switches and the kernel counter outlive a single test, so tests put back the program
 * slots and switches they change and use lookup types of their own.
 */
#include "Rendering/ContextSwitch.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
#include "Rendering/ProgramInternal.h"
#include "Rendering/Shader.h"
#include "ShaderTestSupport.h"

#include "../ContainerTestSupport.h"

#include <cstring>
#include <string>
#include <vector>

using namespace Rendering;
using TestSupport::LogCapture;
using TestSupport::TemporaryMediaRoot;
using TestSupport::WriteText;

namespace
{
    // The break in front lets a marker follow text that does not end its line, such as `uniform
    // shader Foo;`, since a #line directive needs a line to itself. Where the text before it did
    // end in a break, the expected strings therefore hold one more empty line.
    std::string Marker(uint line)
    {
        return "\r\n#line " + std::to_string(line) + "\r\n";
    }

    // Reads a file the way a stage file is read; "(null)" for no text.
    std::string Read(const TestSupport::fs::path& path)
    {
        // Starting from null makes a read that delivers nothing show up as "(null)", which an
        // empty string could not be told apart from otherwise.
        char* text = nullptr;
        Program::ReadShaderSource(path.c_str(), &text);
        // The characters are copied before the buffer is released, because the text belongs to the
        // caller and has to go back through Memory::Free.
        const std::string result = text ? text : "(null)";
        Memory::Free(text);
        return result;
    }

    // A program with one parameter for each access mode. Tests borrow its stage slots to feed in
    // their own text, and Transform is the parameter that receives user shaders.
    class SourceTestProgram : public ProgramDeclaration<SourceTestProgram>
    {
    public:
        static constexpr const char* s_name = "SourceTest";

        SourceTestProgram() { declare(); }

        void declareParameters()
        {
            // Declaration order decides the indices: Transform gets 0, Output 1 and Count 2. The
            // tests on program declarations compare against exactly this order, so a new parameter
            // belongs at the end.
            DeclareParameter(m_transformIndex, "Transform", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_outputIndex, "Output", SHADER_PARAMETER_ACCESS_WRITE);
            DeclareParameter(m_countIndex, "Count", SHADER_PARAMETER_ACCESS_READ_WRITE);
        }

        // These have no initial value of their own; DeclareParameter writes them by reference
        // while declare() runs in the constructor.
        uint m_transformIndex;
        uint m_outputIndex;
        uint m_countIndex;
    };

    // Covers the case of a declaration that registers nothing, where the program has a count of 0
    // and no bindings table.
    class EmptyTestProgram : public ProgramDeclaration<EmptyTestProgram>
    {
    public:
        static constexpr const char* s_name = "EmptyTest";

        EmptyTestProgram() { declare(); }

        void declareParameters() {}
    };

    // The transformed stage text of a kernel, as compilation receives it after the defines.
    std::string TransformSource(const std::string& text, const Kernel& kernel, const Program& program)
    {
        const uint size = Program::MeasureKernelSource(text.c_str(), program);
        std::vector<char> destination(size, 0);
        Program::WriteKernelSource(text.c_str(), kernel, program, destination.data());
        // The measured size includes the terminator, so the last byte must still be 0 after
        // writing. A text one character longer than measured would overwrite it. EXPECT is used
        // since gtest's ASSERT macros cannot be used in a function that returns a value.
        EXPECT_EQ(destination.back(), 0) << "the terminator stays";
        return std::string(destination.data());
    }

    // Disables every registered switch for the scope, so that defines are predictable.
    class QuietSwitches
    {
    public:
        QuietSwitches()
        {
            // Only switches registered before this point are on the list. A static switch that a
            // test creates later is not saved here, so that test has to turn it off itself before
            // it ends.
            for (ContextSwitch* s = ContextSwitch::GetHead(); s; s = s->m_next)
            {
                m_saved.emplace_back(s, s->m_enabled);
                s->m_enabled = false;
            }
        }
        ~QuietSwitches()
        {
            // Restores the saved state instead of enabling everything, so a switch that was off
            // before the scope stays off.
            for (auto& [s, enabled] : m_saved)
                s->m_enabled = enabled;
        }

    private:
        // Holds plain pointers without ownership, so a saved switch has to live at least as long
        // as this scope.
        std::vector<std::pair<ContextSwitch*, bool>> m_saved;
    };
} // namespace

TEST(ShaderSourceReading, IncludesExpandWithLineMarkers)
{
    TemporaryMediaRoot media;
    // A directive is overwritten by blanks and a CRLF of the same total length. `#include
    // "B.glsl"` has 17 characters, which gives 15 blanks plus the two of the line break; `#include
    // "Common.glsl"` has 22 and gives 20.
    const std::string blanks15(15, ' ');
    const struct
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files; // relative to the root: "Base/", "Media/Shaders/"
        std::string expected;
        const char* log; // a line that must be logged, or null
    } cases[] = {
        {"no include still starts with a marker", {{"Base/A.glsl", "x\r\ny\r\n"}}, Marker(1) + "x\r\ny\r\n", nullptr},
        {"include at line 3 of the including file",
         {{"Base/A.glsl", "line1\r\nline2\r\n#include \"B.glsl\"\r\nline4\r\n"}, {"Base/B.glsl", "b1\r\nb2\r\n"}},
         Marker(1) + "line1\r\nline2\r\n" + blanks15 + "\r\n" + Marker(1) + "b1\r\nb2\r\n" + Marker(3) +
             "\r\nline4\r\n",
         nullptr},
        {"angled include, nested one level further",
         {{"Base/A.glsl", "#include <B.glsl>\n"}, {"Base/B.glsl", "b\n#include \"C.glsl\"\n"}, {"Base/C.glsl", "c\n"}},
         Marker(1) + std::string(15, ' ') + "\r\n" + Marker(1) + "b\n" + std::string(15, ' ') + "\r\n" + Marker(1) +
             "c\n" + Marker(2) + "\n" + Marker(1) + "\n",
         nullptr},
        {"a blank between # and include is no directive",
         {{"Base/A.glsl", "# include \"B.glsl\"\r\nx\r\n"}, {"Base/B.glsl", "b\r\n"}},
         Marker(1) + "# include \"B.glsl\"\r\nx\r\n",
         nullptr},
        {"an include found only under the media root",
         {{"Base/A.glsl", "#include \"Common.glsl\"\nz\n"}, {"Media/Shaders/Common.glsl", "common\n"}},
         Marker(1) + std::string(20, ' ') + "\r\n" + Marker(1) + "common\n" + Marker(1) + "\nz\n",
         nullptr},
        {"a missing include is blanked and reported with its media path",
         {{"Base/A.glsl", "#include \"Missing.glsl\"\nz\n"}},
         Marker(1) + std::string(21, ' ') + "\r\n" + Marker(1) + "\nz\n",
         "Failed to include shader source file `"},
        {"a quoted path broken by a line feed stays in the text",
         {{"Base/A.glsl", "#include \"B.gl\nsl\"\nz\n"}},
         Marker(1) + "#include \"B.gl\nsl\"\nz\n",
         "Syntax error: unexpected new line character while parsing include directive"},
        {"a shader declaration is followed by a marker of its line",
         {{"Base/A.glsl", "a\r\nuniform shader Foo;\r\nb\r\n"}},
         Marker(1) + "a\r\nuniform shader Foo;" + Marker(2) + "\r\nb\r\n",
         nullptr},
        {"a directive inside a comment is not expanded",
         {{"Base/A.glsl", "/* #include \"B.glsl\" */\n// #include \"B.glsl\"\nz\n"}, {"Base/B.glsl", "b\n"}},
         Marker(1) + "/* #include \"B.glsl\" */\n// #include \"B.glsl\"\nz\n",
         nullptr},
        {"a file that includes itself ends with a message",
         {{"Base/A.glsl", "a\n#include \"A.glsl\"\nz\n"}},
         Marker(1) + "a\n" + std::string(15, ' ') + "\r\n" + Marker(2) + "\nz\n",
         "it includes itself"},
        {"an empty file gives no text", {{"Base/A.glsl", ""}}, "(null)", nullptr},
        {"a missing file gives no text", {}, "(null)", nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Empties the base folder so that a B.glsl from an earlier row cannot satisfy an include
        // of this one.
        TestSupport::fs::remove_all(media.base());
        TestSupport::fs::create_directories(media.base());
        for (const auto& [path, text] : c.files)
            WriteText(media.root() / path, text);
        // Created after the files are written and just before the read, so the log holds what this
        // row's read reports.
        LogCapture log;
        EXPECT_EQ(Read(media.base() / "A.glsl"), c.expected);
        // A row that names a message needs it exactly once; a row without one needs a log with no
        // lines at all, so an unexpected warning fails the row even if the text is right.
        if (c.log)
            EXPECT_EQ(log.count(c.log), 1u) << c.name;
        else
            EXPECT_TRUE(log.lines.empty()) << c.name << ": " << (log.lines.empty() ? "" : log.lines[0]);
        // Clearing the base folder does not reach files under Media/Shaders. Without this removal,
        // Common.glsl would stay there and could be found by later rows.
        for (const auto& [path, text] : c.files)
            TestSupport::fs::remove(media.root() / path);
    }
}

// The table above checks only the start of this message. Here the whole path is compared: it is
// the one under the media shader folder, although the including file lies in the base folder.
TEST(ShaderSourceReading, MissingIncludeIsReportedWithTheMediaPath)
{
    TemporaryMediaRoot media;
    WriteText(media.base() / "A.glsl", "#include \"Missing.glsl\"\n");
    LogCapture log;
    Read(media.base() / "A.glsl");
    EXPECT_EQ(log.count("Failed to include shader source file `" + (media.shaders() / "Missing.glsl").string() + "'"),
              1u);
}

TEST(ShaderSourceReading, TooManyFilesEndWithAMessageNotUnboundedRecursion)
{
    TemporaryMediaRoot media;
    // A chain of 140 files, each including the next: the read takes 128 files and stops there.
    for (int i = 0; i < 140; ++i)
        WriteText(media.base() / ("F" + std::to_string(i) + ".glsl"),
                  "f" + std::to_string(i) + "\n#include \"F" + std::to_string(i + 1) + ".glsl\"\n");
    // Files F0 to F127 make up the 128 that may be open, so `f127` is the last text that appears
    // and `f128` must be absent. One message is expected for the whole chain, not one for each
    // level that unwinds.
    LogCapture log;
    const std::string text = Read(media.base() / "F0.glsl");
    EXPECT_EQ(log.count("more than 128 files are open"), 1u);
    EXPECT_NE(text.find("f127\n"), std::string::npos);
    EXPECT_EQ(text.find("f128\n"), std::string::npos);
    // Every expanded file still returns to its includer's numbering.
    EXPECT_NE(text.rfind(Marker(2)), std::string::npos);
}

// Checks the purpose of the markers rather than their spelling: it counts lines as a GLSL compiler
// would and compares the number each source line ends up with. The blanks and the extra empty
// lines around markers may shift the count only until the next marker corrects it.
TEST(ShaderSourceReading, IncludeBlankingKeepsLaterLinesNumbered)
{
    TemporaryMediaRoot media;
    WriteText(media.base() / "A.glsl", "one\n#include \"B.glsl\"\nthree\nfour\n");
    WriteText(media.base() / "B.glsl", "b1\nb2\nb3\n");
    const std::string text = Read(media.base() / "A.glsl");
    // Simulate the compiler's line counting: after "#line N" the next line is N.
    uint line = 0;
    std::vector<std::pair<uint, std::string>> numbered;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        // A last line without a break still counts; its end is the end of the text, and the step
        // past it finishes the loop.
        if (end == std::string::npos)
            end = text.size();
        std::string content = text.substr(start, end - start);
        // Markers end in CRLF while these files use a bare line feed, so the carriage return is
        // dropped to compare both alike.
        if (!content.empty() && content.back() == '\r')
            content.pop_back();
        if (content.rfind("#line ", 0) == 0)
            line = uint(std::stoul(content.substr(6))) - 1;
        else
            numbered.emplace_back(++line, content);
        start = end + 1;
    }
    const std::pair<uint, std::string> expected[] = {{1, "one"}, {1, "b1"},    {2, "b2"},
                                                     {3, "b3"},  {3, "three"}, {4, "four"}};
    for (const auto& [number, content] : expected)
    {
        // The pair of number and content is searched anywhere in the list. Blanked directives and
        // empty lines are in it too, with numbers that do not matter here.
        bool found = false;
        for (const auto& entry : numbered)
            found |= entry.second == content && entry.first == number;
        EXPECT_TRUE(found) << "\"" << content << "\" at line " << number;
    }
}

namespace
{
    // One syntax error of the tokenizer. A row whose error is not at the end of the text gets
    // a shader declaration after it, which shows that the scan goes on past the failed attempt.
    struct SyntaxErrorCase
    {
        const char* name;
        std::string text;
        const char* message; // the whole logged message; null when the attempt fails silently
        bool scanGoesOn;
    };

    const std::string LATER_DECLARATION = "\nuniform shader Later;\n";

    // The same rows serve the reading test and the kernel build test, so both steps must report a
    // given mistake with the same words. A new row is therefore checked in both.
    std::vector<SyntaxErrorCase> SyntaxErrorCases()
    {
        const char* const endInSource = "Syntax error: unexpected end of file was found while parsing program source";
        const char* const endInBlock = "Syntax error: unexpected end of file was found while parsing block comment";
        const char* const endInLine = "Syntax error: unexpected end of file was found while parsing inline comment";
        const char* const endInInclude =
            "Syntax error: unexpected end of file was found while parsing include directive";
        const char* const endInKernel =
            "Syntax error: unexpected end of file was found while parsing kernel declaration";
        const char* const endInUniform =
            "Syntax error: unexpected end of file was found while parsing uniform declaration";
        const char* const endInShader =
            "Syntax error: unexpected end of file was found while parsing shader declaration";
        // Rows where the scan stops are those whose fault is the end of the text itself, so
        // nothing may be appended to them. Rows with a wrong character or a name that is too long
        // let the scan go on. The 2048 character rows sit right at the limit: a path, kernel name
        // or shader name of that length is already refused. The end of the text after `uniform `
        // or `uniform shader ` is silent, whereas after `_kernel` it is reported.
        return {
            {"a slash at the end", "x = a /", endInSource, false},
            {"an unclosed block comment", "x /* open", endInBlock, false},
            {"a block comment ending in a backslash", "x /* open \\", endInBlock, false},
            {"an unterminated line comment", "x // open", endInLine, false},
            {"a line comment ending in a backslash", "x // open \\", endInLine, false},

            {"include at the end", "#include", endInInclude, false},
            {"blanks after include at the end", "#include  ", endInInclude, false},
            {"a slash after include at the end", "#include /", endInInclude, false},
            {"an unclosed quoted path", "#include \"never closed", endInInclude, false},
            {"a backslash at the end of a path", "#include \"a\\", endInInclude, false},
            {"an unclosed block comment before the path", "#include /* open", endInBlock, false},
            {"no quote or bracket", "#include x.glsl",
             "Syntax error: unexpected character `x' while parsing include directive", true},
            {"a slash before the path", "#include /x.glsl",
             "Syntax error: unexpected character `/' while parsing include directive", true},
            {"a line comment before the path", "#include // note",
             "Syntax error: unexpected character `/' while parsing include directive", true},
            {"a double quote in an angled path", "#include <a\"b>",
             "Syntax error: unexpected character `\"' while parsing include directive", true},
            {"a closing bracket in a quoted path", "#include \"a>b\"",
             "Syntax error: unexpected character `>' while parsing include directive", true},
            {"a single backslash in a path", "#include \"a\\b\"",
             "Syntax error: unexpected character `\\' while parsing include directive", true},
            {"a path of 2048 characters", "#include \"" + std::string(2048, 'p') + "\"",
             "Failed to parse include directive: out of memory", true},

            {"_kernel at the end", "_kernel", endInKernel, false},
            {"the word kernel cut by the end", "_kern", endInKernel, false},
            {"blanks after void at the end", "_kernel void ", endInKernel, false},
            {"a name that runs to the end is no declaration", "_kernel void Apply", endInKernel, false},
            {"a slash after _kernel at the end", "_kernel /", endInKernel, false},
            {"an unclosed block comment in a declaration", "_kernel /* open", endInBlock, false},
            {"an unterminated line comment in a declaration", "_kernel void // open", endInLine, false},
            {"a slash between the words", "_kernel /x void Apply(){}",
             "Syntax error: unexpected character `/' while parsing kernel declaration", true},
            {"a kernel name of 2048 characters", "_kernel void " + std::string(2048, 'K') + "(){}",
             "Failed to parse kernel declaration: out of memory", true},

            {"a slash after uniform at the end", "uniform /", endInUniform, false},
            {"an unclosed block comment after uniform", "uniform /* open", endInBlock, false},
            {"a slash after uniform", "uniform /x shader S;",
             "Syntax error: unexpected character `/' while parsing uniform declaration", true},
            {"a slash after shader at the end", "uniform shader /", endInShader, false},
            {"an unterminated line comment after shader", "uniform shader // open", endInLine, false},
            {"a slash after shader", "uniform shader /x S;",
             "Syntax error: unexpected character `/' while parsing shader declaration", true},
            {"a shader name of 2048 characters", "uniform shader " + std::string(2048, 'N') + ";",
             "Lexer error: cannot parse identifier that is more than 2048 characters long", true},
            {"the end between uniform and shader is silent", "uniform ", nullptr, false},
            {"the end after shader is silent", "uniform shader ", nullptr, false},
        };
    }

    // The message of a log line, without the "[file:line]" in front and the line break after it.
    std::string MessageOf(const std::string& line)
    {
        size_t start = line.find(']');
        // A line without a bracket is taken from its first character.
        start = start == std::string::npos ? 0 : start + 1;
        while (start < line.size() && line[start] == ' ')
            ++start;
        size_t end = line.size();
        // The comparison with start guards an empty message, where there is no character left to
        // cut.
        if (end > start && line[end - 1] == '\n')
            --end;
        return line.substr(start, end - start);
    }

    // Compares the complete message and the complete number of lines, so a second report of the
    // same mistake fails as well as a wrong one.
    void ExpectLoggedOnce(const LogCapture& log, const char* message, const char* name)
    {
        if (!message)
        {
            EXPECT_TRUE(log.lines.empty()) << name << ": " << (log.lines.empty() ? "" : log.lines[0]);
            return;
        }
        // ASSERT leaves this helper before lines[0] is read from an empty log. It does not end the
        // calling test, which goes on with its next row.
        ASSERT_EQ(log.lines.size(), 1u) << name;
        EXPECT_EQ(MessageOf(log.lines[0]), message) << name;
    }
} // namespace

TEST(ShaderSourceReading, SyntaxErrorsAreLoggedOnceAndTheTextStaysAsWritten)
{
    TemporaryMediaRoot media;
    for (const SyntaxErrorCase& c : SyntaxErrorCases())
    {
        SCOPED_TRACE(c.name);
        // The later declaration is added only where the scan is expected to survive; after an
        // unclosed comment it would become part of the comment and change the case.
        WriteText(media.base() / "A.glsl", c.text + (c.scanGoesOn ? LATER_DECLARATION : ""));
        LogCapture log;
        const std::string text = Read(media.base() / "A.glsl");
        // A comment error ends the scan at the end of the text; a failed directive leaves its
        // characters in place and the declaration after it still gets the marker of its line.
        EXPECT_EQ(text, Marker(1) + c.text + (c.scanGoesOn ? "\nuniform shader Later;" + Marker(2) + "\n" : ""));
        ExpectLoggedOnce(log, c.message, c.name);
    }
}

TEST(ShaderSourceTransform, AKernelBuildLogsEachSyntaxErrorOnce)
{
    QuietSwitches quiet;
    // Given only one size, the kernel gets 1 in the other two dimensions too, which is what the
    // layout line in the expected prefix shows.
    static const Kernel s_kernel("Apply", 1);
    SourceTestProgram program;
    // The program reaches its text through a slot, and each row's string dies at the end of the
    // loop body. The old pointer is put back right after the build and before the assertions, so a
    // failing ASSERT cannot leave the slot pointing at freed text.
    char* const saved = *program.m_computeSource;
    const std::string prefix = "layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;\r\n"
                               "#define FW_KERNEL_Apply\r\n";
    for (const SyntaxErrorCase& c : SyntaxErrorCases())
    {
        SCOPED_TRACE(c.name);
        // Kept in a named string because the slot takes a mutable pointer into it, which must stay
        // valid through the build.
        std::string text = c.text + (c.scanGoesOn ? LATER_DECLARATION : "");
        *program.m_computeSource = text.data();
        LogCapture log;
        char* source = Program::BuildComputeKernelSource(s_kernel, program);
        *program.m_computeSource = saved;
        ASSERT_NE(source, nullptr);
        // A failed kernel declaration is not renamed, even when it names the kernel; the
        // declaration after a failed directive is still found and blanked.
        EXPECT_EQ(std::string(source),
                  prefix + c.text + (c.scanGoesOn ? "\n" + std::string(19, ' ') + "\r\n\n" : ""));
        // The built source belongs to the caller and is separate from the slot's text, so it is
        // freed on its own.
        Memory::Free(source);
        ExpectLoggedOnce(log, c.message, c.name);
    }

    // Each graphics stage reports its own errors, once.
    char* const savedStages[3] = {*program.m_fragmentSource, *program.m_geometrySource, *program.m_vertexSource};
    // The two stages carry different mistakes, so the log shows which stage each line came from.
    // The geometry slot is set to null to stand for a stage the program lacks.
    std::string fragment = "void main() {} /* open";
    std::string vertex = "void main() {} // open";
    *program.m_fragmentSource = fragment.data();
    *program.m_geometrySource = nullptr;
    *program.m_vertexSource = vertex.data();
    LogCapture log;
    // Starts as nulls so that entries without a source compare equal to null below and can be
    // passed to the same freeing loop.
    char* sources[4] = {};
    Program::BuildGraphicsKernelSources(s_kernel, program, sources);
    *program.m_fragmentSource = savedStages[0];
    *program.m_geometrySource = savedStages[1];
    *program.m_vertexSource = savedStages[2];
    ASSERT_TRUE(sources[1] && sources[3]);
    // Entry 1 holds the fragment text and entry 3 the vertex text. Entry 2 stays null for the
    // absent geometry stage, and entry 0 is left null by a graphics build.
    EXPECT_EQ(sources[0], nullptr);
    EXPECT_EQ(sources[2], nullptr);
    // Graphics sources start with the kernel define alone; the layout line with the local size
    // appears only in compute sources. The faulty text after it is passed on unchanged.
    EXPECT_EQ(std::string(sources[1]), "#define FW_KERNEL_Apply\r\n" + fragment);
    EXPECT_EQ(std::string(sources[3]), "#define FW_KERNEL_Apply\r\n" + vertex);
    for (char* source : sources)
        Memory::Free(source);
    // Two lines in total, one for each faulty stage: the absent stage adds none, and measuring and
    // writing a text must not report its mistake twice.
    EXPECT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.count("Syntax error: unexpected end of file was found while parsing block comment"), 1u);
    EXPECT_EQ(log.count("Syntax error: unexpected end of file was found while parsing inline comment"), 1u);
}

TEST(ShaderSourceTransform, KernelDeclarationBecomesMain)
{
    static const Kernel s_reduceMax("ReduceMax_uint", 128);
    static const Kernel s_foo("Foo", 1);
    SourceTestProgram program;
    // The renamed declaration is filled up with blanks to its old length. `_kernel void
    // ReduceMax_uint` has 27 characters and `void main` has 9, which leaves 18 blanks, so
    // everything after it keeps its position.
    const std::string padding(std::string("_kernel void ReduceMax_uint").size() - 9, ' ');
    // Line breaks inside a declaration are moved behind `void main` as CRLF and count toward the
    // same length. `_kernel`, `void` and `Foo` on three lines take 16 characters: 9 for the new
    // words, 4 for two breaks and 3 blanks. Comments between the words are simply replaced by
    // blanks, and the name must match in full, so `FooBar` is not `Foo`.
    const struct
    {
        const char* name;
        const Kernel& kernel;
        std::string text;
        std::string expected;
    } cases[] = {
        {"the named kernel is renamed, the other stays", s_reduceMax,
         "_kernel void ReduceMax_uint(uint a)\r\n{}\r\n_kernel void ReduceMin_uint(uint a)\r\n{}\r\n",
         "void main" + padding + "(uint a)\r\n{}\r\n_kernel void ReduceMin_uint(uint a)\r\n{}\r\n"},
        {"line breaks inside the declaration are kept", s_foo, "_kernel\nvoid\nFoo()\nx", "void main\r\n\r\n   ()\nx"},
        {"comments and missing blanks between the words", s_foo, "_kernel/*c*/void Foo(){}",
         "void main" + std::string(11, ' ') + "(){}"},
        {"a longer name that starts with the kernel's is another kernel", s_foo, "_kernel void FooBar(){}",
         "_kernel void FooBar(){}"},
        {"an underscore inside an identifier is examined too", s_foo, "my_kernel void Foo(){}",
         "myvoid main" + std::string(7, ' ') + "(){}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TransformSource(c.text, c.kernel, program), c.expected) << c.name;
}

TEST(ShaderSourceTransform, ManyLineBreaksInADeclarationNeverWritePastIt)
{
    static const Kernel s_kernel("X", 1);
    SourceTestProgram program;
    // The words here take 13 characters and `void main` takes 9, so only 4 are spare. With each
    // break already using one character, at most four could grow into CRLF; the others have to
    // stay single or the text behind would be overwritten.
    const std::string declaration = "_kernel\n\n\n\n\n\n\n\n\nvoid X";
    const std::string text = declaration + "(){}tail";
    const std::string result = TransformSource(text, s_kernel, program);
    // The result ends at its first zero byte, so equal sizes also show that no terminator landed
    // inside the text.
    ASSERT_EQ(result.size(), text.size());
    EXPECT_EQ(result.substr(0, 9), "void main");
    // All breaks must survive, because losing one would shift the number of every line after the
    // declaration.
    EXPECT_EQ(std::count(result.begin(), result.end(), '\n'), std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(result.substr(declaration.size()), "(){}tail");
}

TEST(ShaderSourceTransform, UserShadersAreSplicedUnderTheDeclaredName)
{
    static const Kernel s_kernel("Apply", 1);
    SourceTestProgram program;
    Shader shader;
    ASSERT_EQ(shader.create("uint main(uint x) { return x; }\r\n"), ERROR_CODE_NONE);
    const std::string text = "a\r\nuniform shader Transform;" + Marker(2) + "\r\nb";
    // The declaration has 25 characters, so 23 blanks and a CRLF replace it.
    const std::string blanked = std::string(std::strlen("uniform shader Transform;") - 2, ' ') + "\r\n";

    EXPECT_EQ(TransformSource(text, s_kernel, program), "a\r\n" + blanked + Marker(2) + "\r\nb")
        << "unset: only blanked";

    // From here the shader's text follows the blanked declaration, with a marker that starts its
    // numbering at 1. Its `main` is renamed to `Transform`, so the stage can call it by the name
    // it declared.
    program.getParameter(program.m_transformIndex).setShader(&shader);
    EXPECT_EQ(TransformSource(text, s_kernel, program),
              "a\r\n" + blanked + Marker(1) + "uint Transform(uint x) { return x; }\r\n" + Marker(2) + "\r\nb");

    // A declaration whose name is no shader parameter is only blanked.
    const std::string other = "uniform shader Output;\nz";
    // Output is a declared parameter but holds no shader, so nothing is spliced. The 22 characters
    // become 20 blanks plus CRLF, and the original line feed stays behind them.
    EXPECT_EQ(TransformSource(other, s_kernel, program), std::string(20, ' ') + "\r\n\nz");
    // A uniform of another type is no declaration.
    EXPECT_EQ(TransformSource("uniform vec3 shader;", s_kernel, program), "uniform vec3 shader;");
    // Destroyed only after the last transform, since the program's parameter still refers to it
    // until then.
    shader.destroy();
}

// One stage text serves every kernel of its program: what one build found in it must not leak
// into the next, whatever changed between them (the kernel, a shader given or taken, the text's
// own bytes at the same address).
TEST(ShaderSourceTransform, OneTextTransformsAlikeForEveryKernelShaderAndEdit)
{
    static const Kernel s_first("First", 1);
    static const Kernel s_second("Second", 1);
    SourceTestProgram program;
    Shader shader;
    ASSERT_EQ(shader.create("uint main(uint x) { return x; }\r\n"), ERROR_CODE_NONE);
    // The shader declaration stands between the two kernels, so renaming either one and splicing
    // the shader must each leave the text around it correct.
    std::string text = "_kernel void First(){}\r\nuniform shader Transform;\n_kernel void Second(){}\r\n";
    const std::string blanked = std::string(std::strlen("uniform shader Transform;") - 2, ' ') + "\r\n";
    const std::string spliced = blanked + Marker(1) + "uint Transform(uint x) { return x; }\r\n";
    // `_kernel void First` has 18 characters and leaves 9 blanks after `void main`; `Second` is
    // one longer and leaves 10.
    const std::string first = "void main" + std::string(9, ' ') + "(){}\r\n";
    const std::string second = "void main" + std::string(10, ' ') + "(){}\r\n";
    const std::string firstKept = "_kernel void First(){}\r\n";
    const std::string secondKept = "_kernel void Second(){}\r\n";

    // The second round begins with the shader removed again, which covers the way back from bound
    // to unset. Within a round the kernel changes first, then the shader, then the kernel again.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        program.getParameter(program.m_transformIndex).setShader(nullptr);
        EXPECT_EQ(TransformSource(text, s_first, program), first + blanked + "\n" + secondKept);
        EXPECT_EQ(TransformSource(text, s_second, program), firstKept + blanked + "\n" + second);
        program.getParameter(program.m_transformIndex).setShader(&shader);
        EXPECT_EQ(TransformSource(text, s_second, program), firstKept + spliced + "\n" + second);
        EXPECT_EQ(TransformSource(text, s_first, program), first + spliced + "\n" + secondKept);
    }

    // The same buffer edited in place: the second kernel is renamed, the length kept.
    text.replace(text.find("Second"), 6, "Secund");
    // The kernel still asks for `Second`, which the text no longer contains, so neither
    // declaration becomes main. A result remembered for this address from the round before would
    // rename it wrongly.
    EXPECT_EQ(TransformSource(text, s_second, program), firstKept + spliced + "\n_kernel void Secund(){}\r\n");
    // A text that turns faulty is reported again, on every build.
    text.replace(text.size() - 2, 2, "/*");
    // The last CRLF was replaced by an opening comment mark of the same length, so the address and
    // size give no hint of the change. The second pass shows that the report is not limited to the
    // first build of a faulty text.
    for (int build = 0; build < 2; ++build)
    {
        LogCapture log;
        TransformSource(text, s_first, program);
        EXPECT_EQ(log.count("Syntax error: unexpected end of file was found while parsing block comment"), 1u);
    }
    shader.destroy();
}

TEST(ShaderSourceTransform, ComputeSourceStartsWithLayoutDefinesAndKernelDefine)
{
    TemporaryMediaRoot media;
    // Must come before the switches below are turned on. It disables what other tests registered,
    // so the expected defines contain only what this test enables.
    QuietSwitches quiet;
    static ContextSwitch s_switch("SOURCE_TEST_SWITCH");
    // On too, but named by no text: it gets no define.
    static ContextSwitch s_unnamed("UNNAMED_TEST_SWITCH");
    s_switch.m_enabled = true;
    s_unnamed.m_enabled = true;
    // Three different sizes make a mix-up of the x, y and z values visible in the layout line.
    static const Kernel s_kernel("Apply", 64, 2, 1);
    SourceTestProgram program;
    char* text = nullptr;
    WriteText(media.base() / "Stage.comp", "_kernel void Apply(){}\n#ifdef SOURCE_TEST_SWITCH\n#endif\n");
    Program::ReadShaderSource((media.base() / "Stage.comp").c_str(), &text);
    ASSERT_NE(text, nullptr);
    // The text belongs to this test and is freed at the end, so the slot gets its former pointer
    // back as soon as the build is done.
    char* saved = *program.m_computeSource;
    *program.m_computeSource = text;
    char* source = Program::BuildComputeKernelSource(s_kernel, program);
    *program.m_computeSource = saved;
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(std::string(source), "layout(local_size_x = 64, local_size_y = 2, local_size_z = 1) in;\r\n"
                                   "#define SOURCE_TEST_SWITCH\r\n"
                                   "#define FW_KERNEL_Apply\r\n" +
                                       Marker(1) + "void main" + std::string(9, ' ') +
                                       "(){}\n#ifdef SOURCE_TEST_SWITCH\n#endif\n");
    // Both switches are static and stay registered after the test, so they are turned off by hand
    // to keep them from adding defines to later builds.
    s_switch.m_enabled = false;
    s_unnamed.m_enabled = false;
    Memory::Free(source);
    Memory::Free(text);
}

TEST(ContextSwitches, DefinesFollowTheListAndSkipWhatDoesNotFit)
{
    QuietSwitches quiet;
    static ContextSwitch s_tiny("TINY_TEST_SWITCH");
    // Static, as the switch below receives a bare pointer into this string and lives until the
    // program exits. With `#define ` and the line break the 2040 characters make a define of 2050.
    static const std::string s_longName(2040, 'L');
    static ContextSwitch s_longSwitch(s_longName.c_str());
    static ContextSwitch s_short("SHORT_TEST_SWITCH");
    char buffer[ContextSwitch::DEFINE_BUFFER_SIZE];

    EXPECT_EQ(ContextSwitch::WriteDefines(buffer), 0u) << "no switch on";
    // These switches were registered after the quieting scope began, so an empty mask shows that a
    // new switch starts disabled.
    EXPECT_EQ(ContextSwitch::GetEnabledMask(), 0u);

    s_tiny.m_enabled = s_longSwitch.m_enabled = s_short.m_enabled = true;
    LogCapture log;
    const uint length = ContextSwitch::WriteDefines(buffer);
    // The newest switch comes first, so the list runs from the last registered to the first. The
    // long one lies between the two and is left out whole; the shorter define behind it is still
    // written, so one that does not fit does not end the loop.
    EXPECT_EQ(std::string(buffer, length), "#define SHORT_TEST_SWITCH\r\n#define TINY_TEST_SWITCH\r\n");
    // The log line is cut long before the end of the name.
    EXPECT_EQ(log.count("Buffer overflow: could not append context switch `LLLLLLLL"), 1u);
    // The mask has 64 bits and an index wraps into it, so index 64 uses the same bit as index 0.
    // The long switch has its bit set although its define was skipped: the mask follows the
    // enabled flags, not the text that was written.
    EXPECT_EQ(ContextSwitch::GetEnabledMask(), (1ull << (s_tiny.m_index & 63)) | (1ull << (s_longSwitch.m_index & 63)) |
                                                   (1ull << (s_short.m_index & 63)));
    EXPECT_EQ(s_short.m_index, s_longSwitch.m_index + 1) << "indices count up in registration order";
    // As statics, these outlive the test, and the scope did not save them, so they must be off
    // before it ends.
    s_tiny.m_enabled = s_longSwitch.m_enabled = s_short.m_enabled = false;
}

// Letter case matters in the match: `Corporation` contains `ati`, so a search for `ATI` that
// ignored case would also hit the NVIDIA string. An unknown or empty vendor gives an empty string
// rather than null.
TEST(VendorDefine, ChosenFromTheVendorString)
{
    const struct
    {
        const char* vendor;
        const char* define;
    } cases[] = {
        {"ATI Technologies Inc.", "#define FW_AMD\r\n"},
        {"Advanced Micro Devices, Inc. (AMD)", "#define FW_AMD\r\n"},
        {"NVIDIA Corporation", "#define FW_NVIDIA\r\n"},
        {"Intel", "#define FW_INTEL\r\n"},
        {"Mesa/X.org", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(Rendering::Internal::ChooseVendorDefine(c.vendor), c.define) << c.vendor;
}

TEST(ShaderCacheNotice, HeaderThenDriverStringsWithProfileDebugShortened)
{
    std::string notice;
    Rendering::Internal::FormatShaderCacheNotice(notice, "Mesa", "llvmpipe",
                                                 "4.5 (Core Profile/Debug) Mesa 22.3.6 Profile/Debug");
    // Ends the test if the notice is too short, because substr throws when its start lies beyond
    // the end of the string.
    ASSERT_GE(notice.size(), 243u);
    EXPECT_EQ(notice.substr(0, 4), "/*\r\n");
    // The fixed header takes 243 characters, and its last four are two line breaks. A change to
    // its wording moves these offsets, and they have to be adjusted together.
    EXPECT_EQ(notice.substr(239, 4), "\r\n\r\n") << "ten lines, the last one empty";
    // Only the first `Profile/Debug` is shortened to `Profile`; the second one stays as it was.
    // Each of the three strings ends in CRLF and keeps its order.
    EXPECT_EQ(notice.substr(243), "Mesa\r\nllvmpipe\r\n4.5 (Core Profile) Mesa 22.3.6 Profile/Debug\r\n");
}

TEST(ProgramDeclaration, TwoPassesGiveIndicesAndDeclaredEntries)
{
    SourceTestProgram program;
    // The combination is written out here instead of calling a helper, so a change to the formula
    // shows up. The name's hash is shifted and the directory's is not, so swapping the two gives
    // another identifier.
    const uint64 a = HashString("SourceTest");
    const uint64 b = HashString(".");
    EXPECT_EQ(program.m_identifier, a ^ (b + 0x9e3779b9ull + (a << 6) + (a >> 2)));
    EXPECT_EQ(SourceTestProgram().m_identifier, program.m_identifier) << "the same name gives the same identifier";
    EXPECT_STREQ(program.m_name, "SourceTest");
    EXPECT_STREQ(program.m_directory, ".");
    ASSERT_EQ(program.m_count, 3u);
    // Checked with ASSERT because the loops below read entries of this table.
    ASSERT_NE(program.m_bindings, nullptr);

    const struct
    {
        uint index;
        const char* name;
        uint access;
    } expected[] = {{program.m_transformIndex, "Transform", SHADER_PARAMETER_ACCESS_READ},
                    {program.m_outputIndex, "Output", SHADER_PARAMETER_ACCESS_WRITE},
                    {program.m_countIndex, "Count", SHADER_PARAMETER_ACCESS_READ_WRITE}};
    // Each index must equal its position in the declaration, and the type stays NONE until a value
    // or shader is set.
    for (uint i = 0; i < 3; ++i)
    {
        EXPECT_EQ(expected[i].index, i) << expected[i].name;
        const ShaderParameter& parameter = program.getParameter(i);
        EXPECT_STREQ(parameter.m_name, expected[i].name);
        EXPECT_EQ(parameter.m_type, SHADER_PARAMETER_TYPE_NONE) << expected[i].name;
        EXPECT_EQ(parameter.m_access, expected[i].access) << expected[i].name;
    }

    // Values set for one call do not carry over once the bindings are reset.
    program.getParameter(program.m_countIndex).setValue(uint(7));
    Shader shader;
    program.getParameter(program.m_transformIndex).setShader(&shader);
    program.resetBindings();
    // Resetting clears the type and the stored bytes but keeps the access mode, which belongs to
    // the declaration and not to a single call.
    for (uint i = 0; i < 3; ++i)
    {
        const ShaderParameter& parameter = program.getParameter(i);
        EXPECT_EQ(parameter.m_type, SHADER_PARAMETER_TYPE_NONE) << expected[i].name;
        EXPECT_EQ(parameter.m_access, expected[i].access) << expected[i].name;
        // Counts zeros over the whole value storage, so leftovers of the 7 or of the shader
        // pointer are found wherever they were stored.
        EXPECT_EQ(std::count(parameter.m_value, parameter.m_value + ShaderParameter::VALUE_SIZE, 0),
                  long(ShaderParameter::VALUE_SIZE))
            << expected[i].name;
    }

    // Declarations outside a program's declaration change nothing.
    uint untouched = 99;
    Program::DeclareParameter(untouched, "Stray", SHADER_PARAMETER_ACCESS_READ);
    EXPECT_EQ(untouched, 99u);
}

TEST(ProgramDeclaration, NoParametersMeansNoTable)
{
    EmptyTestProgram program;
    EXPECT_EQ(program.m_count, 0u);
    EXPECT_EQ(program.m_bindings, nullptr);
    // Resetting has to cope with a null table, and must not create one.
    program.resetBindings();
    EXPECT_EQ(program.m_bindings, nullptr);
}

// The counts must come from integer arithmetic that cannot wrap. Adding size minus one first would
// turn 0xffffffff with size 64 into 62 in 32 bits, hence 0 groups instead of 0x4000000. A float
// would lose the last item of 2^24 + 1, which it cannot represent.
TEST(Kernel, GroupCountsAreIntegerCeilings)
{
    static const Kernel s_single("GroupSingle", 1, 1);
    static const Kernel s_pairs("GroupPairs", 2, 2);
    // With different sizes in x and y, 65 items give 2 groups in x, since one of 64 leaves 1 over,
    // and 9 in y, since eight of 8 leave 1 over. This also tells the two directions apart.
    static const Kernel s_wide("GroupWide", 64, 8);
    const struct
    {
        const char* name;
        const Kernel& kernel;
        uint count;
        uint groupsX;
        uint groupsY;
    } cases[] = {
        {"no items", s_wide, 0, 0, 0},
        {"one item", s_wide, 1, 1, 1},
        {"one full group", s_wide, 64, 1, 8},
        {"one past a group", s_wide, 65, 2, 9},
        {"2^24 + 1 single items", s_single, (1u << 24) + 1, (1u << 24) + 1, (1u << 24) + 1},
        {"2^24 + 1 items in pairs", s_pairs, (1u << 24) + 1, (1u << 23) + 1, (1u << 23) + 1},
        {"largest count", s_wide, 0xffffffffu, 0x4000000u, 0x20000000u},
        {"largest count, single items", s_single, 0xffffffffu, 0xffffffffu, 0xffffffffu},
    };
    for (const auto& c : cases)
    {
        // getGroupCount is the count in x under another name, so both are held to the same
        // expected value.
        EXPECT_EQ(c.kernel.getGroupCount(c.count), c.groupsX) << c.name;
        EXPECT_EQ(c.kernel.calculateNumGroupsX(c.count), c.groupsX) << c.name;
        EXPECT_EQ(c.kernel.calculateNumGroupsY(c.count), c.groupsY) << c.name;
    }
}

TEST(Kernel, BuiltOnceWithItsPipelineStates)
{
    // A static inside a function is constructed at the first call only, so every call returns the
    // same kernel and its index is taken from the counter once.
    const auto getKernel = []() -> const Kernel&
    {
        static const Kernel s_kernel("BuiltOnce", 32, 4, 2);
        return s_kernel;
    };
    // Has to be constructed before the first call of getKernel, with no other kernel in between;
    // otherwise the two indices would not be neighbours.
    static const Kernel s_before("Before", 1);
    const Kernel& kernel = getKernel();
    EXPECT_EQ(kernel.m_index, s_before.m_index + 1) << "the next index of the global counter";
    EXPECT_EQ(&getKernel(), &kernel);
    EXPECT_EQ(getKernel().m_index, kernel.m_index) << "a later call consumes no index";
    EXPECT_STREQ(kernel.m_entryName, "BuiltOnce");
    EXPECT_EQ(kernel.getLocalWorkSize()[0], 32u);
    EXPECT_EQ(kernel.getLocalWorkSize()[1], 4u);
    EXPECT_EQ(kernel.getLocalWorkSize()[2], 2u);
    // The kernel carries both pipeline states from construction, and each state points back at it,
    // so the addresses are compared rather than the names.
    ASSERT_NE(kernel.getComputePipelineState(), nullptr);
    ASSERT_NE(kernel.getGraphicsPipelineState(), nullptr);
    EXPECT_EQ(kernel.getComputePipelineState()->getKernel(), &kernel);
    EXPECT_EQ(kernel.getGraphicsPipelineState()->getKernel(), &kernel);
    EXPECT_EQ(kernel.getGraphicsPipelineState()->getFramebuffer(), 0u) << "the default state draws to the window";
}

namespace
{
    // Slots are kept by type and directory, and a file is read at the first lookup only. Each test
    // here has a type of its own, since a shared one would return text that another test had
    // already loaded. Only s_name is needed, as the stem of the file names.
    struct LookupOnlyCompute
    {
        static constexpr const char* s_name = "LookupOnlyCompute";
    };
    struct LookupOverride
    {
        static constexpr const char* s_name = "LookupOverride";
    };
    struct LookupDirectories
    {
        static constexpr const char* s_name = "LookupDirectories";
    };
} // namespace

TEST(StageSources, AFamilyReadsItsFilesOnceIntoStableSlots)
{
    TemporaryMediaRoot media;
    // Written before the first lookup, because a later file would go unnoticed: the first lookup
    // fixes the slot's content, including null for a stage without a file.
    WriteText(media.shaders() / "LookupOnlyCompute.comp", "compute\n");

    // The result is the address of the slot, not the text. Code that holds it sees a reloaded text
    // without another lookup.
    char** compute = Program::GetComputeShaderSource<LookupOnlyCompute>(".");
    ASSERT_NE(*compute, nullptr);
    EXPECT_EQ(std::string(*compute), Marker(1) + "compute\n");
    EXPECT_EQ(*Program::GetFragmentShaderSource<LookupOnlyCompute>("."), nullptr);
    EXPECT_EQ(*Program::GetGeometryShaderSource<LookupOnlyCompute>("."), nullptr);
    EXPECT_EQ(*Program::GetVertexShaderSource<LookupOnlyCompute>("."), nullptr);

    // The second lookup reads no file: the slot keeps the text after the file is gone.
    TestSupport::fs::remove(media.shaders() / "LookupOnlyCompute.comp");
    // Compares addresses: the same slot has to come back, not just an equal text.
    EXPECT_EQ(Program::GetComputeShaderSource<LookupOnlyCompute>("."), compute);
    EXPECT_EQ(std::string(*compute), Marker(1) + "compute\n");

    // The resolver replaces the text in the same slot; a vanished file leaves it null.
    Program::LoadComputeShaderSource("LookupOnlyCompute", ".", compute);
    // Loading again replaces what the slot held even when no file is found, so an old text pointer
    // must not be used after a reload; it has to be read from the slot again.
    EXPECT_EQ(*compute, nullptr);
    WriteText(media.shaders() / "LookupOnlyCompute.comp", "again\n");
    Program::LoadComputeShaderSource("LookupOnlyCompute", ".", compute);
    ASSERT_NE(*compute, nullptr);
    EXPECT_EQ(std::string(*compute), Marker(1) + "again\n");
}

TEST(StageSources, TheBaseDirectoryOverridesTheMediaFolder)
{
    TemporaryMediaRoot media;
    // The same file name exists in both folders with different content, so the text alone tells
    // which one was chosen.
    WriteText(media.shaders() / "LookupOverride.frag", "media\n");
    WriteText(media.base() / "LookupOverride.frag", "base\n");
    char** fragment = Program::GetFragmentShaderSource<LookupOverride>(".");
    ASSERT_NE(*fragment, nullptr);
    EXPECT_EQ(std::string(*fragment), Marker(1) + "base\n");
}

TEST(StageSources, EachDirectoryStringHasItsOwnSlot)
{
    TemporaryMediaRoot media;
    WriteText(media.shaders() / "LookupDirectories.vert", "media\n");
    // Only `Sub` gets a file in the base folder. Lookups with `.` and `Other` find nothing there
    // and fall back to the media file, yet each keeps its own slot.
    WriteText(media.base() / "Sub/LookupDirectories.vert", "sub\n");
    char** dot = Program::GetVertexShaderSource<LookupDirectories>(".");
    char** sub = Program::GetVertexShaderSource<LookupDirectories>("Sub");
    char** other = Program::GetVertexShaderSource<LookupDirectories>("Other");
    EXPECT_NE(dot, sub);
    EXPECT_NE(dot, other);
    // All three must hold text before they are turned into strings, since building a std::string
    // from a null pointer is undefined.
    ASSERT_TRUE(*dot && *sub && *other);
    EXPECT_EQ(std::string(*dot), Marker(1) + "media\n");
    EXPECT_EQ(std::string(*sub), Marker(1) + "sub\n");
    EXPECT_EQ(std::string(*other), Marker(1) + "media\n") << "the media fallback ignores the directory";
}

TEST(ProgramDeclaration, AShaderParameterWithoutShaderCountsAsEmpty)
{
    static const Kernel s_kernel("KeyWithoutShader", 1);
    SourceTestProgram program;
    // Setting a null shader is not the same as leaving the parameter unset, so this covers
    // building a key for a parameter that was given a shader pointer of null.
    program.getParameter(program.m_transformIndex).setShader(nullptr);
    // Built before the real shader is set, so its hash records the empty state and can be compared
    // with the later key.
    const CompiledProgramKey empty(s_kernel, program);
    Shader shader;
    ASSERT_EQ(shader.create("float main() { return 1.0; }"), ERROR_CODE_NONE);
    program.getParameter(program.m_transformIndex).setShader(&shader);
    const CompiledProgramKey bound(s_kernel, program);
    EXPECT_NE(empty.m_userShaderHash, bound.m_userShaderHash);
    // Only one parameter holds a shader, so the hash is a single combining step of its identifier
    // with 0. A second bound shader would add another step.
    EXPECT_EQ(bound.m_userShaderHash, HashCombine(shader.m_identifier, 0));
    EXPECT_EQ(empty.m_programIdentifier, program.m_identifier);
    EXPECT_EQ(empty.m_kernelIndex, s_kernel.m_index);
    shader.destroy();
}
