/*
 * Turns shader files into the source text handed on for one kernel. Program::ReadShaderSource
 * expands the includes of a stage file into a single text kept in a slot; the kernel builders then
 * take that text, add defines, rename the chosen kernel to main and splice in the shaders bound to
 * the program. Both steps work in two passes, one that measures and one that writes, and both
 * passes find their places with the same lexer. A change to what one pass emits therefore needs
 * the same change in the pass that sizes the buffer. Texts already lexed are shared between builds
 * through a map guarded by a mutex.
 */
#include "Rendering/Program.h"

#include "Memory.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Shader.h"
#include "Rendering/ShaderFiles.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Rendering
{
    namespace Internal
    {
        // Limits the include occurrences of one read, the top file counted too. It also bounds how
        // deep the include recursion can go, since each level takes an entry of its own.
        constexpr uint MAX_SHADER_SOURCE_FILES = 128;
        // Includes the closing zero, so the longest identifier or include path holds 2047
        // characters.
        constexpr uint SHADER_TOKEN_CAPACITY = 2048;
        // "\r\n#line 1\r\n", the marker in front of every expanded file and spliced shader.
        constexpr uint FIRST_LINE_MARKER_LENGTH = 11;

        // Directives the lexer reports. SHADER_TOKEN_END closes each loop over tokens, while
        // SHADER_TOKEN_NONE is just the state before the first nextToken call.
        enum ShaderToken : uint
        {
            SHADER_TOKEN_INCLUDE = 0,
            SHADER_TOKEN_KERNEL = 1,
            SHADER_TOKEN_SHADER = 2,
            SHADER_TOKEN_END = 3,
            SHADER_TOKEN_NONE = 4,
        };

        // One file of a read: its whole text, taken once by the measuring pass so that the
        // copying pass meets exactly the bytes that were measured.
        struct ShaderSourceFile
        {
            // Owned by the table and released at the end of ReadShaderSource. It stays null for a
            // file that could not be read or that would include itself, and the copying pass then
            // writes nothing for the entry.
            char* m_data;
            uint m_size;
            // Bytes of the line markers that the expansion adds for this file.
            uint m_extra;
            // The table's own copy, because the candidate path it comes from lives in a stack
            // buffer of the measuring function.
            char* m_path;
        };

        // Every file of one read, the top file first and then each include occurrence in the
        // order met; both passes take the entries in the same order.
        struct ShaderSourceTable
        {
            // A fixed array, so a reference to one entry stays valid while the recursion adds
            // others.
            ShaderSourceFile m_files[MAX_SHADER_SOURCE_FILES];
            // Entries in use while measuring, then the index of the next entry to take while
            // copying. ReadShaderSource sets it back to 1 between the passes.
            uint m_count;
        };

        // The files being expanded, from the innermost outwards.
        struct IncludeChain
        {
            // Borrowed from the table entry, and null when copying the path failed. The nodes
            // themselves live in the stack frames of the recursion, so a chain must not be kept
            // after the call.
            const char* m_path;
            const IncludeChain* m_parent;
        };

        // Characters of one text. In the copying pass every character read is also written to
        // the destination at its own offset.
        class ShaderSourceReader
        {
        public:
            ShaderSourceReader(const char* data, uint size, char* destination = nullptr, char* destinationEnd = nullptr)
                : m_data(data)
                , m_size(size)
                , m_destination(destination)
                , m_destinationEnd(destinationEnd)
            {
            }

            // Hands out the next character and returns false at the end of the text, leaving out
            // untouched. Since copying happens here, whatever the lexer consumes, matched or not,
            // has already reached the destination.
            bool read(char& out)
            {
                if (m_position >= m_size)
                {
                    m_current = 0;
                    return false;
                }
                const char c = m_data[m_position];
                // The bound limits only the writing. Reading goes on past a full destination, so
                // positions and line numbers stay the same as in the measuring pass.
                if (m_destination && m_destination + m_position < m_destinationEnd)
                    m_destination[m_position] = c;
                m_current = c;
                ++m_position;
                if (c == '\n')
                    ++m_line;
                out = c;
                return true;
            }

            const char* m_data;
            uint m_size;
            int m_current = 0;
            // Where offset 0 of the text would land, given what has been inserted so far. Writers
            // move it after each insertion so that the next character read lands right behind the
            // inserted text.
            char* m_destination;
            char* m_destinationEnd;
            // Number of characters consumed, so the one just read sits at m_position - 1.
            uint m_position = 0;
            // Counted from 1 and advanced on line feeds alone, so a CR LF pair counts as one line.
            uint m_line = 1;
        };

        // Finds the directives the engine handles itself: includes, kernel declarations and
        // shader declarations. Everything else passes through.
        class ShaderSourceLexer
        {
        public:
            // The copying passes meet exactly what the measuring ones reported on, so they stay quiet.
            ShaderSourceLexer(ShaderSourceReader& reader, bool quiet)
                : m_reader(reader)
                , m_quiet(quiet)
            {
            }

            void nextToken();

            // Shared with the caller, which reads m_position and m_line after a token and may
            // change m_destination before asking for the next one.
            ShaderSourceReader& m_reader;
            bool m_quiet;
            // Set by every syntax error met, whether it was logged or not.
            mutable bool m_reported = false;
            uint m_kind = SHADER_TOKEN_NONE;
            // Offset of the token's first character. The reader's own m_position is one past its
            // last, so the two together give the range to overwrite.
            uint m_position = 0;
            // Include path, kernel name or shader name, depending on m_kind. It is cleared before
            // use and filled to at most 2047 characters, which keeps it zero-terminated.
            char m_text[SHADER_TOKEN_CAPACITY] = {};

        private:
            // How blanks and comments between the words of one directive are skipped.
            struct SkipRules
            {
                const char* m_construct;
                // False for includes: there a second `/` is a syntax error instead of the start of
                // a line comment.
                bool m_lineComments;
                // False while trying a shader declaration, because that attempt starts at ordinary
                // uniforms too and running out of text between their words is not worth a message.
                bool m_reportEndOfText;
            };

            bool read(char& c) { return m_reader.read(c); }
            void endOfText(const char* construct) const;
            void report(const char* format, const char* argument = nullptr) const;
            void reportCharacter(char c) const;
            bool skipBlockComment();
            bool skipLineComment();
            bool skipBlanksAndComments(char& c, const SkipRules& rules);
            bool readWord(const char* word, const char* construct);
            bool readIdentifier(char& c, bool& atEnd);
            bool tryInclude();
            bool tryKernel();
            bool tryShader();
        };

        // Digits count at any place, the first included, so a name such as 2d would be taken as an
        // identifier.
        bool IsIdentifierCharacter(char c)
        {
            return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }

        void ShaderSourceLexer::endOfText(const char* construct) const
        {
            m_reported = true;
            if (!m_quiet)
                LOG_MESSAGE("Syntax error: unexpected end of file was found while parsing %s", construct);
        }

        // The format is passed on with one argument, so it may hold at most one %s, and none when
        // the argument is left out.
        void ShaderSourceLexer::report(const char* format, const char* argument) const
        {
            m_reported = true;
            if (!m_quiet)
                LogMessage(__FILE__, __LINE__, format, argument);
        }

        void ShaderSourceLexer::reportCharacter(char c) const
        {
            m_reported = true;
            if (!m_quiet)
                LOG_MESSAGE("Syntax error: unexpected character `%c' while parsing include directive", c);
        }

        bool ShaderSourceLexer::skipBlockComment()
        {
            bool star = false;
            char c;
            for (;;)
            {
                if (!read(c))
                {
                    endOfText("block comment");
                    return false;
                }
                if (c == '*')
                    star = true;
                else if (c == '/')
                {
                    if (star)
                        return true;
                }
                else if (c == '\\')
                {
                    // A backslash takes the next character with it, which is then not examined as
                    // a star or a slash.
                    if (!read(c))
                    {
                        endOfText("block comment");
                        return false;
                    }
                }
                else
                    star = false;
            }
        }

        // Runs up to the first CR or LF and consumes it. A backslash takes the following character
        // along, so one placed right before a line feed carries the comment on to the next line.
        // Text that ends inside the comment counts as a syntax error.
        bool ShaderSourceLexer::skipLineComment()
        {
            char c;
            for (;;)
            {
                if (!read(c) || (c == '\\' && !read(c)))
                {
                    endOfText("inline comment");
                    return false;
                }
                if (c == '\r' || c == '\n')
                    return true;
            }
        }

        // Starts at the current character c; leaves in c the first one that is neither blank
        // nor part of a comment.
        bool ShaderSourceLexer::skipBlanksAndComments(char& c, const SkipRules& rules)
        {
            for (;;)
            {
                // Line breaks count as blanks, so the words of a directive may stand on different
                // lines.
                if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
                {
                    if (!read(c))
                    {
                        if (rules.m_reportEndOfText)
                            endOfText(rules.m_construct);
                        return false;
                    }
                    continue;
                }
                if (c != '/')
                    return true;
                if (!read(c))
                {
                    endOfText(rules.m_construct);
                    return false;
                }
                if (c == '*')
                {
                    if (!skipBlockComment())
                        return false;
                }
                else if (c == '/' && rules.m_lineComments)
                {
                    if (!skipLineComment())
                        return false;
                }
                else
                {
                    report("Syntax error: unexpected character `/' while parsing %s", rules.m_construct);
                    return false;
                }
                // The comment's last character is consumed but c still holds an older one, so the
                // loop needs a fresh character before it tests again.
                if (!read(c))
                {
                    if (rules.m_reportEndOfText)
                        endOfText(rules.m_construct);
                    return false;
                }
            }
        }

        // Matches the rest of a word whose first letter the caller has consumed. A mismatch
        // returns false without a message, since most text starting with that letter is no
        // directive; the differing character stays consumed.
        bool ShaderSourceLexer::readWord(const char* word, const char* construct)
        {
            char c;
            for (; *word; ++word)
            {
                if (!read(c))
                {
                    endOfText(construct);
                    return false;
                }
                if (c != *word)
                    return false;
            }
            return true;
        }

        // The identifier that starts at the current character c; the character that ends it is
        // consumed and left in c.
        bool ShaderSourceLexer::readIdentifier(char& c, bool& atEnd)
        {
            // Several words of one declaration pass through this buffer in turn. Without the
            // clearing, `shader` read after `uniform` would leave `shaderm` and the comparison in
            // tryShader would fail.
            std::memset(m_text, 0, sizeof(m_text));
            atEnd = false;
            uint length = 0;
            while (IsIdentifierCharacter(c))
            {
                if (length == SHADER_TOKEN_CAPACITY - 1)
                {
                    m_reported = true;
                    if (!m_quiet)
                        LOG_MESSAGE("Lexer error: cannot parse identifier that is more than %u characters long",
                                    SHADER_TOKEN_CAPACITY);
                    return false;
                }
                m_text[length++] = c;
                if (!read(c))
                {
                    // Tells the caller that c still holds the identifier's last letter and not a
                    // character that ended it.
                    atEnd = true;
                    break;
                }
            }
            return true;
        }

        // Entered after `#`. Other preprocessor lines drop out silently at the first letter that
        // differs from `include`; from there on a malformed directive is reported. On success
        // m_text holds the path without its quotes or brackets.
        bool ShaderSourceLexer::tryInclude()
        {
            static constexpr const char* CONSTRUCT = "include directive";
            if (!readWord("include", CONSTRUCT))
                return false;
            char c;
            if (!read(c))
            {
                endOfText(CONSTRUCT);
                return false;
            }
            if (!skipBlanksAndComments(c, {CONSTRUCT, false, true}))
                return false;
            char close;
            if (c == '"')
                close = '"';
            else if (c == '<')
                close = '>';
            else
            {
                reportCharacter(c);
                return false;
            }
            uint length = 0;
            for (;;)
            {
                if (!read(c))
                {
                    endOfText(CONSTRUCT);
                    return false;
                }
                if (c == '\r' || c == '\n')
                {
                    report("Syntax error: unexpected new line character while parsing include directive");
                    return false;
                }
                // Tested before the stray delimiter check below, which would otherwise reject the
                // closing character itself.
                if (c == close)
                    return true;
                if (c == '"' || c == '>')
                {
                    reportCharacter(c);
                    return false;
                }
                // A backslash has to be doubled and is stored once: `a\\b` in the file yields the
                // path a\b. A single one is an error.
                if (c == '\\')
                {
                    if (!read(c))
                    {
                        endOfText(CONSTRUCT);
                        return false;
                    }
                    if (c != '\\')
                    {
                        reportCharacter('\\');
                        return false;
                    }
                }
                if (length == SHADER_TOKEN_CAPACITY - 1)
                {
                    report("Failed to parse include directive: out of memory");
                    return false;
                }
                m_text[length++] = c;
            }
        }

        // Matches `_kernel void name`, with blanks or comments allowed between the words, and
        // leaves the name in m_text. The character that ends the name, usually the opening
        // parenthesis, is consumed as well, so callers step back by one to find the end of the
        // declaration.
        bool ShaderSourceLexer::tryKernel()
        {
            static constexpr const char* CONSTRUCT = "kernel declaration";
            const SkipRules rules{CONSTRUCT, true, true};
            char c;
            if (!readWord("kernel", CONSTRUCT))
                return false;
            if (!read(c))
            {
                endOfText(CONSTRUCT);
                return false;
            }
            // Skipping the blanks has already consumed the first letter of the next word, so `v`
            // is tested by hand and only `oid` is left to read.
            if (!skipBlanksAndComments(c, rules) || c != 'v' || !readWord("oid", CONSTRUCT))
                return false;
            if (!read(c))
            {
                endOfText(CONSTRUCT);
                return false;
            }
            if (!skipBlanksAndComments(c, rules))
                return false;
            uint length = 0;
            while (IsIdentifierCharacter(c))
            {
                if (length == SHADER_TOKEN_CAPACITY - 1)
                {
                    report("Failed to parse kernel declaration: out of memory");
                    return false;
                }
                m_text[length++] = c;
                if (!read(c))
                {
                    endOfText(CONSTRUCT);
                    return false;
                }
            }
            return true;
        }

        // Matches `uniform shader name` and leaves the name in m_text. A uniform of another type
        // fails at its second word without a message. The character after the name, usually the
        // semicolon, belongs to the token and is blanked with it.
        bool ShaderSourceLexer::tryShader()
        {
            // nextToken has consumed this letter, and readIdentifier needs it as the current
            // character to collect the whole word.
            char c = 'u';
            bool atEnd = false;
            if (!readIdentifier(c, atEnd) || atEnd || std::strcmp(m_text, "uniform") != 0)
                return false;
            if (!skipBlanksAndComments(c, {"uniform declaration", true, false}))
                return false;
            if (!readIdentifier(c, atEnd) || atEnd || std::strcmp(m_text, "shader") != 0)
                return false;
            if (!skipBlanksAndComments(c, {"shader declaration", true, false}))
                return false;
            // Here atEnd is ignored: a name that is the last thing in the text still counts. An
            // empty name does not.
            return readIdentifier(c, atEnd) && m_text[0] != 0;
        }

        // Advances to the next directive and sets m_kind, m_position and m_text. There is no
        // stepping back: a failed attempt leaves the reader where it stopped and the scan goes on
        // from there. Comments are skipped as a whole, so a directive written inside one is not
        // found.
        void ShaderSourceLexer::nextToken()
        {
            std::memset(m_text, 0, sizeof(m_text));
            char c;
            while (read(c))
            {
                // Kept before the attempt, because a match moves the reader far beyond the first
                // character.
                const uint start = m_reader.m_position - 1;
                bool found = false;
                switch (c)
                {
                case '#':
                    found = tryInclude();
                    m_kind = SHADER_TOKEN_INCLUDE;
                    break;
                case '_':
                    found = tryKernel();
                    m_kind = SHADER_TOKEN_KERNEL;
                    break;
                case 'u':
                    found = tryShader();
                    m_kind = SHADER_TOKEN_SHADER;
                    break;
                case '/':
                {
                    char next;
                    if (!read(next))
                    {
                        endOfText("program source");
                        break;
                    }
                    // Both calls fail only at the end of the text, so breaking out here still
                    // leaves the whole text read and, in a copying pass, copied.
                    if ((next == '*' && !skipBlockComment()) || (next == '/' && !skipLineComment()))
                        break;
                    continue;
                }
                default:
                    continue;
                }
                if (found)
                {
                    m_position = start;
                    return;
                }
                // A syntax error in a comment ends the scan.
                if (c == '/')
                    break;
                // Drops the part of a name or path that the failed attempt stored.
                std::memset(m_text, 0, sizeof(m_text));
            }
            // Overrides the kind that a failed attempt left in m_kind.
            m_kind = SHADER_TOKEN_END;
            m_position = m_reader.m_size;
        }

        uint FormatLineMarker(char* destination, char* destinationEnd, uint line)
        {
            char marker[32];
            const int length = std::snprintf(marker, sizeof(marker), "\r\n#line %u\r\n", line);
            if (destination)
                for (int i = 0; i < length && destination + i < destinationEnd; ++i)
                    destination[i] = marker[i];
            return uint(length);
        }

        // Returns null when the allocation fails. The copy is released through Memory::Free by
        // ReadShaderSource.
        char* CopyPath(const char* path)
        {
            const size_t length = std::strlen(path);
            char* copy = static_cast<char*>(Memory::Allocate(length + 1));
            if (copy)
                std::memcpy(copy, path, length + 1);
            return copy;
        }

        // Compares the paths as spelled, walking from the innermost file outwards. Entries without
        // a path are skipped.
        bool IsBeingExpanded(const IncludeChain* chain, const char* path)
        {
            for (; chain; chain = chain->m_parent)
                if (chain->m_path && std::strcmp(chain->m_path, path) == 0)
                    return true;
            return false;
        }

        // The included file next to the including one, else under the media root.
        void ResolveInclude(char (&candidate)[SHADER_PATH_CAPACITY], const char* includingPath, const char* include)
        {
            const char* slash = std::strrchr(includingPath, '/');
            const char* backslash = std::strrchr(includingPath, '\\');
            // The later of the two separators wins. With `a/b/main.comp` and the include `util.h`
            // the first candidate is `a/b/util.h`; a path without a separator gives `./util.h`.
            const char* separator = slash > backslash ? slash : backslash;
            if (separator)
                FormatPath(candidate, "%.*s/%s", int(separator - includingPath), includingPath, include);
            else
                FormatPath(candidate, "./%s", include);
            // The fallback path is not probed here. The caller learns whether it exists when it
            // reads the file.
            if (!FileOpens(candidate))
                FormatPath(candidate, "%s/Media/Shaders/%s", OS::GetPaths().mediaRoot, include);
        }

        // Sums into m_extra what the expansion adds for this file and loads its includes depth
        // first, so entries are numbered in the order the directives are met. CopyShaderSourceFile
        // repeats the same walk and relies on that numbering.
        void MeasureShaderSourceFile(ShaderSourceTable& table, uint index, const IncludeChain* parent)
        {
            ShaderSourceFile& file = table.m_files[index];
            // An unreadable or empty file adds nothing, not even its first line marker. The
            // copying pass makes the same test.
            if (!file.m_data || file.m_size == 0)
                return;
            const IncludeChain chain{file.m_path, parent};
            file.m_extra += FIRST_LINE_MARKER_LENGTH;
            ShaderSourceReader reader(file.m_data, file.m_size);
            ShaderSourceLexer lexer(reader, false);
            for (lexer.nextToken(); lexer.m_kind != SHADER_TOKEN_END; lexer.nextToken())
            {
                if (lexer.m_kind == SHADER_TOKEN_INCLUDE)
                {
                    char candidate[SHADER_PATH_CAPACITY];
                    ResolveInclude(candidate, file.m_path ? file.m_path : "", lexer.m_text);
                    // No entry is taken when the table is full. The copying pass then finds the
                    // count at its limit too and leaves the include out, so both passes stay in
                    // step.
                    if (table.m_count == MAX_SHADER_SOURCE_FILES)
                    {
                        REPORT_ERROR(ERROR_CODE_INVALID_DATA,
                                     "Failed to include shader source file `%s': more than %u files are open",
                                     candidate, MAX_SHADER_SOURCE_FILES);
                    }
                    else
                    {
                        // The entry is taken before the file is opened and kept on failure,
                        // because the copying pass takes one for each include without knowing
                        // which ones failed.
                        const uint childIndex = table.m_count++;
                        ShaderSourceFile& child = table.m_files[childIndex];
                        child.m_path = CopyPath(candidate);
                        bool opened = false;
                        // Only the files currently open around this one count. The same file
                        // included twice side by side is allowed and is read once for each
                        // occurrence.
                        if (IsBeingExpanded(&chain, candidate))
                            REPORT_ERROR(ERROR_CODE_INVALID_DATA,
                                         "Failed to include shader source file `%s': it includes itself", candidate);
                        else if (child.m_path && (child.m_data = ReadFileContents(candidate, child.m_size, opened)))
                            MeasureShaderSourceFile(table, childIndex, &chain);
                        else
                            LOG_MESSAGE("Failed to include shader source file `%s'", candidate);
                    }
                }
                if (lexer.m_kind == SHADER_TOKEN_INCLUDE || lexer.m_kind == SHADER_TOKEN_SHADER)
                    file.m_extra += FormatLineMarker(nullptr, nullptr, reader.m_line);
            }
        }

        // Writes the file's expansion at output; returns the end of what was written.
        char* CopyShaderSourceFile(ShaderSourceTable& table, uint index, char* output, char* outputEnd)
        {
            const ShaderSourceFile& file = table.m_files[index];
            if (!file.m_data || file.m_size == 0)
                return output;
            // Offset 0 of the file lands behind its first marker. The size measured for the file
            // already contains these 11 characters.
            char* base = output + FormatLineMarker(output, outputEnd, 1);
            ShaderSourceReader reader(file.m_data, file.m_size, base, outputEnd);
            ShaderSourceLexer lexer(reader, true);
            for (lexer.nextToken(); lexer.m_kind != SHADER_TOKEN_END; lexer.nextToken())
            {
                char* end = base + reader.m_position;
                if (lexer.m_kind == SHADER_TOKEN_INCLUDE)
                {
                    // The directive becomes blanks ending in a line break, so that the included
                    // text starts on a line of its own.
                    for (uint i = lexer.m_position; i < reader.m_position; ++i)
                        base[i] = ' ';
                    // The shortest directive, `#include""`, has ten characters, so the last two
                    // positions belong to it and the text keeps its length.
                    base[reader.m_position - 2] = '\r';
                    base[reader.m_position - 1] = '\n';
                    // The entry's index is read before the recursion moves the count on, as in the
                    // measuring pass. Expanded text goes right behind the blanked directive.
                    if (table.m_count < MAX_SHADER_SOURCE_FILES)
                        end = CopyShaderSourceFile(table, table.m_count++, end, outputEnd);
                }
                else if (lexer.m_kind != SHADER_TOKEN_SHADER)
                    continue;
                end += FormatLineMarker(end, outputEnd, reader.m_line);
                // Chosen so that base plus the current read position equals end. The reader then
                // goes on writing directly behind the insertion without a change to its own
                // offsets.
                base = end - reader.m_position;
                reader.m_destination = base;
            }
            return base + reader.m_position;
        }

        // Returns a parameter only when it can be spliced in, so a result that is not null has a
        // shader with a source. The first shader parameter of that name decides; later ones are
        // not tried if it has none.
        const ShaderParameter* FindShaderParameter(const Program& program, const char* name)
        {
            for (uint i = 0; i < program.m_count; ++i)
            {
                const ShaderParameter& parameter = program.m_bindings[i];
                if (parameter.m_type != SHADER_PARAMETER_TYPE_SHADER || !parameter.m_name ||
                    std::strcmp(parameter.m_name, name) != 0)
                    continue;
                const Shader* shader = parameter.getShader();
                return shader && shader->m_source ? &parameter : nullptr;
            }
            return nullptr;
        }

        // "#define FW_KERNEL_<entry>\r\n": lets one source declare, per kernel, only the
        // resources that kernel uses (unused storage blocks still count against the limits).
        uint FormatKernelDefine(char* destination, size_t capacity, const Kernel& kernel)
        {
            const int length = std::snprintf(destination, capacity, "#define FW_KERNEL_%s\r\n", kernel.m_entryName);
            return length < 0 ? 0 : uint(length);
        }

        // prefix + switch defines + kernel define + transformed text, in one zero-filled block.
        char* BuildKernelSource(const char* prefix, const char* text, const Kernel& kernel, const Program& program)
        {
            char defines[ContextSwitch::DEFINE_BUFFER_SIZE];
            const uint definesLength = ContextSwitch::WriteDefines(defines, program.getRelevantSwitchMask());
            const uint prefixLength = uint(std::strlen(prefix));
            // A null destination with capacity 0 makes snprintf return just the length.
            const uint kernelDefineLength = FormatKernelDefine(nullptr, 0, kernel);
            const uint textSize = Program::MeasureKernelSource(text, program);
            // textSize already counts the closing zero, so the total needs no extra byte.
            const size_t total = size_t(prefixLength) + definesLength + kernelDefineLength + textSize;
            char* source = static_cast<char*>(Memory::Allocate(total));
            if (!source)
            {
                LOG_MESSAGE("Failed to allocate %u bytes for the source of program `%s' and kernel `%s'", uint(total),
                            program.m_name, kernel.m_entryName);
                return nullptr;
            }
            // The writers below stop one byte short of the measured end, so this fill supplies the
            // terminator of the finished source.
            std::memset(source, 0, total);
            std::memcpy(source, prefix, prefixLength);
            std::memcpy(source + prefixLength, defines, definesLength);
            // The extra byte of capacity is for the zero snprintf appends, which falls on the
            // first byte of the kernel text. The text must therefore be written after the define;
            // in the opposite order its first character would be lost.
            FormatKernelDefine(source + prefixLength + definesLength, kernelDefineLength + 1, kernel);
            Program::WriteKernelSource(text, kernel, program,
                                       source + prefixLength + definesLength + kernelDefineLength);
            return source;
        }
    } // namespace Internal

    using namespace Internal;

    // Replaces the text in the slot with the expanded file. The old text is released first, so the
    // slot is left null when the file is missing, empty or too large for a buffer.
    void Program::ReadShaderSource(const char* path, char** slot)
    {
        Memory::Free(*slot);
        *slot = nullptr;

        ShaderSourceTable table;
        // The zero fill gives unused entries null pointers and lets m_extra be summed from 0.
        std::memset(&table, 0, sizeof(table));
        ShaderSourceFile& top = table.m_files[0];
        table.m_count = 1;
        top.m_path = CopyPath(path);
        bool opened = false;
        if (top.m_path)
            top.m_data = ReadFileContents(path, top.m_size, opened);
        MeasureShaderSourceFile(table, 0, nullptr);

        // Summed in 64 bits so that many large files cannot wrap the total before it is compared
        // with the limit below.
        uint64 total = 0;
        for (uint i = 0; i < table.m_count; ++i)
            if (table.m_files[i].m_data)
                total += uint64(table.m_files[i].m_size) + table.m_files[i].m_extra;
        if (total != 0)
        {
            char* text = total < 0x7fffffff ? static_cast<char*>(Memory::Allocate(size_t(total) + 1)) : nullptr;
            if (!text)
            {
                // The kilobytes are rounded up from the size with its closing zero: a total of
                // 2048 means 2049 bytes and is logged as 3kB.
                LOG_MESSAGE("Failed to allocate buffer for reading shader source `%s': %u bytes (%ukB)", path,
                            uint(total + 1), uint((total + 1024) >> 10));
            }
            else
            {
                std::memset(text, 0, size_t(total) + 1);
                // Entry 0 is the top file, so the copying pass takes its first include from entry
                // 1, just as the measuring pass did.
                table.m_count = 1;
                CopyShaderSourceFile(table, 0, text, text + total);
                *slot = text;
            }
        }

        // Walks the whole array instead of trusting m_count, which the copying pass has rewritten.
        for (uint i = 0; i < MAX_SHADER_SOURCE_FILES; ++i)
        {
            Memory::Free(table.m_files[i].m_data);
            Memory::Free(table.m_files[i].m_path);
        }
    }

    namespace
    {
        // A kernel or shader declaration of a stage text: its first character, the reader's
        // position when the lexer returned it, and its name.
        struct DeclarationToken
        {
            uint m_kind;
            uint m_start;
            // One past the character that ended the name. Kernel declarations are rewritten up to
            // m_end - 1, shader declarations up to m_end.
            uint m_end;
            std::string m_name;
        };

        // A stage text's declarations, found once: every kernel of a program transforms the
        // same text, and a show builds hundreds of kernels at start-up.
        struct LexedStageText
        {
            // A copy of the bytes, needed because the caller's text can be freed and its address
            // reused for another one.
            std::string m_text;
            std::vector<DeclarationToken> m_declarations;
        };

        // Guards s_lexedTexts alone. The entries are constant once stored and can be read without
        // it.
        std::mutex s_lexedTextMutex;
        // Keyed by the text's address; an entry serves only a text of the same bytes.
        std::unordered_map<const char*, std::shared_ptr<const LexedStageText>> s_lexedTexts;
        // Texts replaced on disk leave entries behind; past this many the map starts again.
        constexpr size_t MAX_LEXED_TEXTS = 512;

        // Null for a text with syntax errors: the lexing path reports them on every build, as
        // it did before any text was kept.
        std::shared_ptr<const LexedStageText> FindLexedStageText(const char* text, uint length)
        {
            {
                // Held for the lookup only. Two threads may lex the same new text at once; both
                // get the same result and the later one replaces the entry.
                const std::lock_guard<std::mutex> lock(s_lexedTextMutex);
                const auto found = s_lexedTexts.find(text);
                // Length and bytes are compared because a new text can be allocated at the address
                // of a freed one.
                if (found != s_lexedTexts.end() && found->second->m_text.size() == length &&
                    std::memcmp(found->second->m_text.data(), text, length) == 0)
                    return found->second;
            }
            auto lexed = std::make_shared<LexedStageText>();
            ShaderSourceReader reader(text, length);
            ShaderSourceLexer lexer(reader, true);
            // Includes are not recorded, since the writers copy such a token through as plain
            // text.
            for (lexer.nextToken(); lexer.m_kind != SHADER_TOKEN_END; lexer.nextToken())
                if (lexer.m_kind == SHADER_TOKEN_KERNEL || lexer.m_kind == SHADER_TOKEN_SHADER)
                    lexed->m_declarations.push_back({lexer.m_kind, lexer.m_position, reader.m_position, lexer.m_text});
            if (lexer.m_reported)
                return nullptr;
            lexed->m_text.assign(text, length);
            const std::lock_guard<std::mutex> lock(s_lexedTextMutex);
            if (s_lexedTexts.size() >= MAX_LEXED_TEXTS)
                s_lexedTexts.clear();
            // The shared pointer keeps the result alive for a caller that still uses it when the
            // map is cleared or the entry replaced.
            s_lexedTexts[text] = lexed;
            return lexed;
        }

        // Size of the transformed text with its closing zero. Blanked and renamed declarations
        // keep their length, so only spliced shaders add to it: marker, head, name and tail, the
        // same pieces WriteDeclarations emits.
        uint MeasureDeclarations(const LexedStageText& lexed, const Program& program)
        {
            uint size = uint(lexed.m_text.size()) + 1;
            for (const DeclarationToken& token : lexed.m_declarations)
            {
                if (token.m_kind != SHADER_TOKEN_SHADER)
                    continue;
                if (const ShaderParameter* parameter = FindShaderParameter(program, token.m_name.c_str()))
                {
                    const Shader* shader = parameter->getShader();
                    size += uint(token.m_name.size() + std::strlen(shader->m_head) + std::strlen(shader->m_tail)) +
                            FIRST_LINE_MARKER_LENGTH;
                }
            }
            return size;
        }

        // quiet: the text's syntax errors were already reported by the measuring that sized the output.
        uint MeasureTransformedKernelSource(const char* text, const Program& program, bool quiet)
        {
            const uint length = uint(std::strlen(text));
            // For a text with syntax errors this is null, and the loop below lexes again and comes
            // to the same size formula.
            if (const std::shared_ptr<const LexedStageText> lexed = FindLexedStageText(text, length))
                return MeasureDeclarations(*lexed, program);
            uint size = length + 1;
            ShaderSourceReader reader(text, length);
            ShaderSourceLexer lexer(reader, quiet);
            for (lexer.nextToken(); lexer.m_kind != SHADER_TOKEN_END; lexer.nextToken())
            {
                if (lexer.m_kind != SHADER_TOKEN_SHADER)
                    continue;
                if (const ShaderParameter* parameter = FindShaderParameter(program, lexer.m_text))
                {
                    const Shader* shader = parameter->getShader();
                    size += uint(std::strlen(lexer.m_text) + std::strlen(shader->m_head) + std::strlen(shader->m_tail)) +
                            FIRST_LINE_MARKER_LENGTH;
                }
            }
            return size;
        }
    } // namespace

    // Not quiet, so this is the call that logs a text's syntax errors; WriteKernelSource measures
    // once more without repeating them.
    uint Program::MeasureKernelSource(const char* text, const Program& program)
    {
        return MeasureTransformedKernelSource(text, program, false);
    }

    namespace
    {
        // The kernel's declaration becomes "void main" and then the range's line breaks as CR LF,
        // so that the line count stays; a break keeps one character when the range has no room
        // for two.
        void RenameKernelDeclaration(const char* text, uint start, uint end, char* out)
        {
            // Excludes the character that ended the name: `_kernel void Foo(` gives a range of 16,
            // written as `void main` and 7 blanks in front of the parenthesis.
            const uint rangeLength = end - start;
            uint lineFeeds = 0;
            for (uint i = start; i < end; ++i)
                lineFeeds += text[i] == '\n';
            std::memcpy(out, "void main", 9);
            uint written = 9;
            for (; lineFeeds > 0; --lineFeeds)
            {
                // A CR is added only if it still leaves room for the remaining line feeds. With 17
                // characters and 5 line feeds, the first three breaks become CR LF, reaching 15,
                // and the last two a bare LF, ending exactly at 17. `_kernel` and `void` supply 11
                // characters that are not breaks, so the nine of `void main` plus one for each
                // break fit.
                if (rangeLength - written >= lineFeeds + 1)
                    out[written++] = '\r';
                out[written++] = '\n';
            }
            for (; written < rangeLength; ++written)
                out[written] = ' ';
        }

        // The lexing write below, from the declarations found once: the text between them is
        // copied as the reader copies it, each at its offset from the current base.
        void WriteDeclarations(const LexedStageText& lexed, const Kernel& kernel, const Program& program,
                               char* destination, char* destinationEnd)
        {
            const char* text = lexed.m_text.data();
            const uint length = uint(lexed.m_text.size());
            // Offsets into the text stay as lexed; base carries the shift caused by the shaders
            // inserted so far.
            char* base = destination;
            uint copied = 0;
            const auto copyTo = [&](uint end)
            {
                const ptrdiff_t room = destinationEnd - base;
                // Limits the copy to what lies before destinationEnd, expressed as an offset into
                // the text because base moves.
                const uint limit = room <= 0 ? 0 : uint(std::min<ptrdiff_t>(room, ptrdiff_t(end)));
                if (limit > copied)
                    std::memcpy(base + copied, text + copied, limit - copied);
                copied = end;
            };
            const auto put = [destinationEnd](char* at, char c)
            {
                if (at < destinationEnd)
                    *at = c;
            };
            for (const DeclarationToken& token : lexed.m_declarations)
            {
                // Copies the declaration too, before it is overwritten below. Copying it later
                // would bring the original words back.
                copyTo(token.m_end);
                if (token.m_kind == SHADER_TOKEN_KERNEL)
                {
                    // Declarations of other kernels are left as they stand. The length test makes
                    // sure that the nine characters of `void main` fit the range.
                    if (token.m_name == kernel.m_entryName && token.m_end - 1 - token.m_start >= 9)
                        RenameKernelDeclaration(text, token.m_start, token.m_end - 1, base + token.m_start);
                    continue;
                }
                // The declaration is blanked even when no shader is found for it, so no `uniform
                // shader` line is left in the result. Its last two characters become a line break.
                for (uint i = token.m_start; i < token.m_end; ++i)
                    put(base + i, ' ');
                put(base + token.m_end - 2, '\r');
                put(base + token.m_end - 1, '\n');
                const ShaderParameter* parameter = FindShaderParameter(program, token.m_name.c_str());
                if (!parameter)
                    continue;
                const Shader* shader = parameter->getShader();
                char* at = base + token.m_end;
                at += FormatLineMarker(at, destinationEnd, 1);
                const char* const head = shader->m_head;
                const char* const tail = shader->m_tail;
                // The declared name goes between head and tail, so the spliced text carries the
                // name the kernel source uses for it.
                for (const char* piece : {head, token.m_name.c_str(), tail})
                    for (; *piece; ++piece)
                        put(at++, *piece);
                // Makes the offset m_end land at the end of the insertion. With a head of 10, a
                // name of 5 and a tail of 5 characters, base moves on by 11 + 10 + 5 + 5 = 31.
                base = at - token.m_end;
            }
            // The text behind the last declaration, or the whole text when there is none.
            copyTo(length);
        }
    } // namespace

    // Needs a destination of at least MeasureKernelSource bytes for the same text and program,
    // with the bindings unchanged in between. The closing zero is not written here;
    // BuildKernelSource provides it by clearing the block.
    void Program::WriteKernelSource(const char* text, const Kernel& kernel, const Program& program, char* destination)
    {
        const uint length = uint(std::strlen(text));
        if (const std::shared_ptr<const LexedStageText> lexed = FindLexedStageText(text, length))
        {
            // One less than the measured size, which keeps the last byte for the terminator.
            WriteDeclarations(*lexed, kernel, program, destination,
                              destination + MeasureDeclarations(*lexed, program) - 1);
            return;
        }
        char* const destinationEnd = destination + MeasureTransformedKernelSource(text, program, true) - 1;
        char* base = destination;
        // Used for texts with syntax errors. The reader copies each character as the lexer
        // consumes it, and the loop below only corrects the ranges of the declarations.
        ShaderSourceReader reader(text, length, base, destinationEnd);
        ShaderSourceLexer lexer(reader, true);
        const auto put = [destinationEnd](char* at, char c)
        {
            if (at < destinationEnd)
                *at = c;
        };
        for (lexer.nextToken(); lexer.m_kind != SHADER_TOKEN_END; lexer.nextToken())
        {
            if (lexer.m_kind == SHADER_TOKEN_KERNEL && std::strcmp(lexer.m_text, kernel.m_entryName) == 0)
            {
                const uint start = lexer.m_position;
                // Leaves out the character that ended the name, so the parenthesis stays in place.
                const uint end = reader.m_position - 1;
                if (end - start >= 9)
                    RenameKernelDeclaration(text, start, end, base + start);
                continue;
            }
            if (lexer.m_kind != SHADER_TOKEN_SHADER)
                continue;
            for (uint i = lexer.m_position; i < reader.m_position; ++i)
                put(base + i, ' ');
            put(base + reader.m_position - 2, '\r');
            put(base + reader.m_position - 1, '\n');
            const ShaderParameter* parameter = FindShaderParameter(program, lexer.m_text);
            if (!parameter)
                continue;
            const Shader* shader = parameter->getShader();
            char* at = base + reader.m_position;
            at += FormatLineMarker(at, destinationEnd, 1);
            for (const char* piece : {static_cast<const char*>(shader->m_head), static_cast<const char*>(lexer.m_text),
                                      static_cast<const char*>(shader->m_tail)})
                for (; *piece; ++piece)
                    put(at++, *piece);
            // Same shift as in WriteDeclarations, but the reader has to be told as well, since it
            // does the copying here.
            base = at - reader.m_position;
            reader.m_destination = base;
        }
    }

    // Fills one entry for each stage; the caller owns the blocks. An entry is null when the
    // program lacks that stage, when its text was not loaded or when the allocation failed. Entry
    // 0 has no slot and stays null.
    void Program::BuildGraphicsKernelSources(const Kernel& kernel, const Program& program, char* (&sources)[4])
    {
        // Pointers to the slots, so each build takes the text that the slot holds at that moment.
        char** const slots[4] = {nullptr, program.m_fragmentSource, program.m_geometrySource, program.m_vertexSource};
        for (uint stage = 0; stage < 4; ++stage)
        {
            sources[stage] = nullptr;
            if (slots[stage] && *slots[stage])
                sources[stage] = BuildKernelSource("", *slots[stage], kernel, program);
        }
    }

    // Returns a block owned by the caller, or null without a compute text or memory. The work
    // group size comes from the kernel, so kernels sharing one text can have different sizes.
    char* Program::BuildComputeKernelSource(const Kernel& kernel, const Program& program)
    {
        if (!program.m_computeSource || !*program.m_computeSource)
            return nullptr;
        // Three numbers of ten digits give 93 characters, so the line fits.
        char layout[128];
        std::snprintf(layout, sizeof(layout), "layout(local_size_x = %u, local_size_y = %u, local_size_z = %u) in;\r\n",
                      kernel.m_localWorkSize[0], kernel.m_localWorkSize[1], kernel.m_localWorkSize[2]);
        // As the prefix, the layout line stands in front of the defines and the text.
        return BuildKernelSource(layout, *program.m_computeSource, kernel, program);
    }
} // namespace Rendering
