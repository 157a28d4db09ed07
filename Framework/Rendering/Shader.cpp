/*
 * Turns shader source, given as text or read from a user file, into two halves around its entry
 * point name, and flags file-backed shaders for reload when their files change. Both ways of
 * creating a shader prepare every copy first and drop the old contents only when nothing can fail
 * any more, so a failed call leaves the shader as it was. A background thread polls write times
 * and raises a reload flag in the shader, which its user then peeks at or consumes. That flag is
 * accessed atomically, while the list of watched shaders is guarded by the reload thread's mutex.
 */
#include "Rendering/Shader.h"

#include "Memory.h"
#include "Rendering/ShaderFiles.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace Rendering
{
    namespace
    {
        // The text needs no terminator within the given length, so this can cut a piece out of a
        // larger source. The copy gets its own terminator and belongs to the caller, who releases
        // it with Memory::Free; null means that the allocation failed.
        char* CopyText(const char* text, size_t length)
        {
            char* copy = static_cast<char*>(Memory::Allocate(length + 1));
            if (!copy)
                return nullptr;
            std::memcpy(copy, text, length);
            copy[length] = 0;
            return copy;
        }

        char* CopyText(const char* text)
        {
            return CopyText(text, std::strlen(text));
        }

        // The entry point is hashed on top of the source, so the same text with another entry
        // point counts as another shader. Callers reject a result of 0, because an identifier of 0
        // marks a shader without contents.
        uint64 HashShader(const char* source, const char* entryPoint)
        {
            return Internal::ContinueHashString(HashString(source), entryPoint);
        }

        // Digits count at the start of a word too, so a number such as 2.0 gives the two tokens 2
        // and 0. This is harmless to the search for an entry point, which compares whole tokens.
        bool IsIdentifierCharacter(char c)
        {
            return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }

        // The two places a user shader file may be: the base directory, then the media folder.
        void FormatBasePath(char (&path)[Internal::SHADER_PATH_CAPACITY], const char* fileName)
        {
            Internal::FormatPath(path, "%s/%s", OS::GetPaths().baseDirectory, fileName);
        }

        void FormatMediaPath(char (&path)[Internal::SHADER_PATH_CAPACITY], const char* fileName)
        {
            Internal::FormatPath(path, "%s/Media/Shaders/%s", OS::GetPaths().mediaRoot, fileName);
        }
    } // namespace

    namespace Internal
    {
        ShaderReloadThread g_shaderReloadThread;

        // ---- Lexer ----

        ShaderLexer::ShaderLexer(const char* text, SlashRule slashRule)
            : m_text(text)
            , m_length(text ? uint(std::strlen(text)) : 0)
            , m_slashRule(slashRule)
        {
        }

        // Moves the cursor to the end as well, so that every later nextToken call gives TOKEN_END
        // again. The message is null for a regular end and set when the text stops inside a
        // construct.
        void ShaderLexer::endOfText(const char* message)
        {
            if (message)
                LOG_MESSAGE("%s", message);
            m_cursor = m_length;
            m_kind = TOKEN_END;
            m_tokenStart = m_length;
        }

        // Finds the next identifier and skips comments, white space and punctuation. Afterwards
        // m_tokenStart is the offset of its first character and m_cursor the offset just behind
        // its last: for `void main()` the second token has 5 and 9. Preprocessor lines get no
        // special treatment, so their words come out as tokens.
        void ShaderLexer::nextToken()
        {
            // The characters below are stored without a terminator; this fill supplies the zero
            // that ends the string, and removes what a longer previous identifier left behind.
            std::memset(m_identifier, 0, sizeof(m_identifier));
            while (m_cursor < m_length)
            {
                const char c = m_text[m_cursor++];
                if (c == '/')
                {
                    if (m_cursor >= m_length)
                        return endOfText("Syntax error: unexpected end of file was found while parsing shader source");
                    const char next = m_text[m_cursor++];
                    if (next == '*')
                    {
                        bool star = false;
                        for (;;)
                        {
                            if (m_cursor >= m_length)
                                return endOfText(
                                    "Syntax error: unexpected end of file was found while parsing block comment");
                            const char inner = m_text[m_cursor++];
                            if (inner == '/' && star)
                                break;
                            if (inner == '\\')
                            {
                                if (m_cursor >= m_length)
                                    return endOfText(
                                        "Syntax error: unexpected end of file was found while parsing block comment");
                                ++m_cursor;
                            }
                            // Only a slash right after a star closes: an escaped character between them
                            // breaks the pair.
                            star = inner == '*';
                        }
                    }
                    else if (next == '/')
                    {
                        for (;;)
                        {
                            if (m_cursor >= m_length)
                                return endOfText(
                                    "Syntax error: unexpected end of file was found while parsing inline comment");
                            const char inner = m_text[m_cursor++];
                            if (inner == '\r' || inner == '\n')
                                break;
                            // The character behind a backslash is skipped unseen, so a backslash
                            // directly before a line feed carries the comment on to the next line.
                            if (inner == '\\')
                            {
                                if (m_cursor >= m_length)
                                    return endOfText(
                                        "Syntax error: unexpected end of file was found while parsing inline comment");
                                ++m_cursor;
                            }
                        }
                    }
                    else if (m_slashRule == SLASH_ALONE)
                    {
                        // Gives back the character after a lone slash, so that `a/bc` yields `a`
                        // and `bc`. Without this rule the character goes with the slash and the
                        // second token is `c`.
                        --m_cursor;
                    }
                    continue;
                }
                if (!IsIdentifierCharacter(c))
                    continue;

                // The cursor has already moved past the first character, hence the step back.
                const uint start = m_cursor - 1;
                uint length = 0;
                m_identifier[length++] = c;
                bool tooLong = false;
                while (m_cursor < m_length && IsIdentifierCharacter(m_text[m_cursor]))
                {
                    // A word of exactly IDENTIFIER_CAPACITY characters still fits. One more drops
                    // what was collected, and scanning resumes behind that extra character, so the
                    // remainder of the word is read as a new identifier.
                    if (length == IDENTIFIER_CAPACITY)
                    {
                        LOG_MESSAGE("Lexer error: cannot parse identifier that is more than %u characters long",
                                    IDENTIFIER_CAPACITY);
                        std::memset(m_identifier, 0, sizeof(m_identifier));
                        ++m_cursor;
                        tooLong = true;
                        break;
                    }
                    m_identifier[length++] = m_text[m_cursor++];
                }
                if (tooLong)
                    continue;
                m_kind = TOKEN_IDENTIFIER;
                m_tokenStart = start;
                return;
            }
            endOfText(nullptr);
        }

        // Cuts at the first token equal to the entry point and leaves the name itself out of both
        // halves: `void main() {}` with `main` gives `void ` and `() {}`. Mentions in comments do
        // not count, but an earlier use in code would be taken. The result is either two strings
        // that the caller must free or two nulls.
        ShaderSourceHalves SplitShaderSource(const char* source, const char* entryPoint)
        {
            ShaderLexer lexer(source);
            for (;;)
            {
                lexer.nextToken();
                if (lexer.m_kind == ShaderLexer::TOKEN_END)
                {
                    LOG_MESSAGE("Unable to find entry point `%s' while preprocessing shader source", entryPoint);
                    return {nullptr, nullptr};
                }
                if (std::strcmp(lexer.m_identifier, entryPoint) == 0)
                    break;
            }
            char* head = CopyText(source, lexer.m_tokenStart);
            char* tail = CopyText(source + lexer.m_cursor, lexer.m_length - lexer.m_cursor);
            if (!head || !tail)
            {
                Memory::Free(head);
                Memory::Free(tail);
                LOG_MESSAGE("Unable to preprocess shader source");
                return {nullptr, nullptr};
            }
            return {head, tail};
        }

        // ---- Watching ----

        bool ShaderWatchEntry::update()
        {
            // The remembered time only rises. If the newest time goes down, for example because an
            // older file replaces a newer one, that is not reported as a change.
            const uint64 old = m_newestWriteTime;
            m_newestWriteTime = std::max(m_newestWriteTime, Shader::GetNewestWriteTime(m_shader->m_shaderFilename));
            return m_newestWriteTime != old;
        }

        ShaderReloadThread::ShaderReloadThread()
            : m_mutex(SDL_CreateMutex())
        {
        }

        ShaderReloadThread::~ShaderReloadThread()
        {
            // The thread locks the mutex in each round, so it must have ended before the mutex is
            // destroyed.
            join();
            SDL_DestroyMutex(m_mutex);
            // Shaders destroyed after this point must not reach for the mutex or the entries.
            m_mutex = nullptr;
            m_watchList = nullptr;
        }

        ErrorCode ShaderReloadThread::start()
        {
            return WatcherThread::start("ShaderReloadThread", ScanShaderFiles, this,
                                        "m_thread.start(\"ShaderReloadThread\", ScanShaderFiles, this)");
        }

        int ShaderReloadThread::ScanShaderFiles(void* thread)
        {
            ShaderReloadThread& self = *static_cast<ShaderReloadThread*>(thread);
            while (self.isRunning())
            {
                // The pause lies outside the lock, so watch and unwatch wait for a running scan at
                // most, not for the delay. The running state is tested once per round, so stopping
                // can take a whole pause and scan.
                SDL_Delay(100);
                SDL_LockMutex(self.m_mutex);
                // The lock is held for the whole scan because update reads the shader's file name,
                // which Shader::destroy frees only after unwatch has taken the same lock. Several
                // changes before the flag is consumed merge into one request.
                for (ShaderWatchEntry* entry = self.m_watchList; entry; entry = entry->m_next)
                    if (entry->update())
                        std::atomic_ref<uint8>(entry->m_shader->m_reloadFlag).store(1);
                SDL_UnlockMutex(self.m_mutex);
            }
            return 0;
        }

        // The entry keeps the shader's address, so the shader must stay in place until unwatch,
        // and its file name must already be set. If no entry can be allocated, the shader works
        // but is not watched.
        void ShaderReloadThread::watch(Shader& shader)
        {
            SDL_LockMutex(m_mutex);
            ShaderWatchEntry* entry = FreeList<ShaderWatchEntry>::Allocate(ShaderWatchEntry{&shader, 0, nullptr});
            if (entry)
            {
                // Records the present write time and ignores the result. Otherwise the first scan
                // would compare with 0 and request a reload of a file that was just read.
                entry->update();
                entry->m_next = m_watchList;
                m_watchList = entry;
            }
            SDL_UnlockMutex(m_mutex);
        }

        void ShaderReloadThread::unwatch(const Shader& shader)
        {
            // Also after the thread stopped: a stale entry would point to a freed file name when
            // watching starts again.
            if (!m_mutex)
                return;
            SDL_LockMutex(m_mutex);
            // Walking over links rather than entries lets the head of the list be removed like any
            // other entry. The loop must stop after a removal, since its step would follow a link
            // that may now be null.
            for (ShaderWatchEntry** link = &m_watchList; *link; link = &(*link)->m_next)
            {
                ShaderWatchEntry* entry = *link;
                if (entry->m_shader != &shader)
                    continue;
                *link = entry->m_next;
                FreeList<ShaderWatchEntry>::Delete(entry);
                break;
            }
            SDL_UnlockMutex(m_mutex);
        }
    } // namespace Internal

    // ---- Shader ----

    Shader::Shader()
        : m_typeRecord(&TypeRecordOf<Shader>())
    {
    }

    bool Shader::isReloadRequested() const
    {
        return std::atomic_ref<const uint8>(m_reloadFlag).load() != 0;
    }

    // Reads and clears in one atomic step, so a request raised by the thread at the same moment is
    // either returned now or kept for the next call.
    bool Shader::consumeReloadRequest()
    {
        return std::atomic_ref<uint8>(m_reloadFlag).exchange(0) != 0;
    }

    ErrorCode Shader::create(const char* source, const char* entryPoint)
    {
        if (!source || !entryPoint)
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "Shader source cannot be NULL");
        const uint64 identifier = HashShader(source, entryPoint);
        if (identifier == 0)
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Shader identifier cannot be NULL");
        // Only a shader made from text can skip the work. One that came from a file is rebuilt
        // even for identical text, so that it loses its file name and is no longer watched.
        if (!m_shaderFilename && identifier == m_identifier)
            return ERROR_CODE_NONE;

        const Internal::ShaderSourceHalves halves = Internal::SplitShaderSource(source, entryPoint);
        if (!halves.m_head || !halves.m_tail)
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Unable to preprocess shader source");
        // The arguments are copied before destroy runs, so they may point to this shader's own
        // strings.
        char* sourceCopy = CopyText(source);
        char* entryPointCopy = sourceCopy ? CopyText(entryPoint) : nullptr;
        if (!sourceCopy || !entryPointCopy)
        {
            Memory::Free(halves.m_head);
            Memory::Free(halves.m_tail);
            Memory::Free(sourceCopy);
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to copy shader source");
        }

        if (m_identifier != 0)
            destroy();
        m_head = halves.m_head;
        m_tail = halves.m_tail;
        m_identifier = identifier;
        std::atomic_ref<uint8>(m_reloadFlag).store(0);
        m_entryPoint = entryPointCopy;
        m_source = sourceCopy;
        return ERROR_CODE_NONE;
    }

    // A change to either candidate file counts, including the media copy while a file in the base
    // directory takes precedence over it.
    uint64 Shader::GetNewestWriteTime(const char* fileName)
    {
        char path[Internal::SHADER_PATH_CAPACITY];
        FormatBasePath(path, fileName);
        const uint64 baseTime = Internal::GetFileWriteTime(path);
        FormatMediaPath(path, fileName);
        return std::max(baseTime, Internal::GetFileWriteTime(path));
    }

    ErrorCode Shader::createFromFile(const char* fileName, const char* entryPoint)
    {
        if (!fileName || !entryPoint)
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "Shader filename cannot be NULL");

        char path[Internal::SHADER_PATH_CAPACITY];
        FormatBasePath(path, fileName);
        uint size = 0;
        bool opened = false;
        char* text = Internal::ReadFileContents(path, size, opened);
        // The media folder is tried only when the base file could not be opened. A file that
        // opened but gave no text is a failure of its own and does not fall through to the other
        // folder.
        if (!opened)
        {
            FormatMediaPath(path, fileName);
            text = Internal::ReadFileContents(path, size, opened);
        }
        if (!opened)
            return REPORT_ERROR(ERROR_CODE_FILE_NOT_FOUND, "Unable to load shader file `%s'", fileName);
        if (!text)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to copy shader source from file `%s'", fileName);

        // Unlike create, an unchanged identifier is no reason to stop early here: each successful
        // call installs the text anew and clears the reload flag.
        const uint64 identifier = HashShader(text, entryPoint);
        if (identifier == 0)
        {
            Memory::Free(text);
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Shader identifier cannot be NULL");
        }
        const Internal::ShaderSourceHalves halves = Internal::SplitShaderSource(text, entryPoint);
        if (!halves.m_head || !halves.m_tail)
        {
            Memory::Free(text);
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Unable to preprocess shader source for file `%s'",
                                fileName);
        }
        char* entryPointCopy = CopyText(entryPoint);
        char* fileNameCopy = entryPointCopy ? CopyText(fileName) : nullptr;
        if (!entryPointCopy || !fileNameCopy)
        {
            Memory::Free(text);
            Memory::Free(halves.m_head);
            Memory::Free(halves.m_tail);
            Memory::Free(entryPointCopy);
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to copy shader source from file `%s'", fileName);
        }

        // Must come before the new file name is stored: destroy uses the old one to decide on
        // unwatch, and would otherwise free the new one.
        if (m_identifier != 0)
            destroy();
        m_shaderFilename = fileNameCopy;
        m_identifier = identifier;
        m_head = halves.m_head;
        m_tail = halves.m_tail;
        std::atomic_ref<uint8>(m_reloadFlag).store(0);
        m_entryPoint = entryPointCopy;
        // The buffer that was read becomes the shader's source without another copy, so it must
        // not be freed on this path.
        m_source = text;

        // Comes last because watch reads the file name at once, and because the thread may raise
        // the flag from here on; clearing the flag later could lose a request. A shader loaded
        // while the thread is not running is not added when the thread starts.
        if (Internal::g_shaderReloadThread.isRunning())
            Internal::g_shaderReloadThread.watch(*this);
        return ERROR_CODE_NONE;
    }

    ErrorCode Shader::destroy()
    {
        // Leaving the list first keeps the thread from reading the file name while it is freed and
        // from raising the flag again after it is cleared.
        if (m_shaderFilename)
            Internal::g_shaderReloadThread.unwatch(*this);
        m_identifier = 0;
        std::atomic_ref<uint8>(m_reloadFlag).store(0);
        Memory::Free(m_entryPoint);
        Memory::Free(m_source);
        Memory::Free(m_shaderFilename);
        Memory::Free(m_head);
        Memory::Free(m_tail);
        // Nulling the pointers, together with the zero identifier, makes a repeated destroy or a
        // later create see an empty shader.
        m_entryPoint = nullptr;
        m_source = nullptr;
        m_shaderFilename = nullptr;
        m_head = nullptr;
        m_tail = nullptr;
        return ERROR_CODE_NONE;
    }

    ErrorCode Shader::StartReloadThread()
    {
        using Internal::g_shaderReloadThread;
        CHECK(g_shaderReloadThread.start());
        return ERROR_CODE_NONE;
    }

    ErrorCode Shader::JoinReloadThread()
    {
        using Internal::g_shaderReloadThread;
        CHECK(g_shaderReloadThread.join());
        return ERROR_CODE_NONE;
    }
} // namespace Rendering
