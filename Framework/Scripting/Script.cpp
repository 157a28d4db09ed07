/*
 * Loads script text from memory or from a file, prepares it for the Duktape engine and runs it,
 * reloading file scripts when their files change. Loading copies the text, uses the lexer to
 * collect the names declared with `global` and blanks those declarations in a second copy, which
 * is the one evaluated. A background thread polls write times and sets a flag on the script; the
 * next execute call sees the flag and reloads before running. Runs share m_runLock and a flagged
 * reload takes it exclusively, while the watch list has its own SDL mutex.
 */
#include "Scripting/Script.h"

#include "Memory.h"
#include "OS.h"
#include "Scripting/ScriptingInternal.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace
{
    // `text` must not be null. The result belongs to the caller, who releases it with
    // Memory::Free; it is null when the allocation fails.
    char* CopyText(const char* text)
    {
        const size_t length = std::strlen(text);
        char* copy = static_cast<char*>(Memory::Allocate(length + 1));
        if (copy)
            std::memcpy(copy, text, length + 1);
        return copy;
    }

    // Digits count even in first place, so `12` is a token of its own, while `$` does not count
    // and splits `a$b` into `a` and `b`.
    bool IsIdentifierCharacter(char c)
    {
        return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }

    // PreprocessScript returns no error code, so its callers detect a failed allocation here, by
    // the pointers it left null. A script without parameters is complete with a null name array.
    bool IsComplete(const Scripting::Internal::PreprocessedScript& script)
    {
        if (!script.m_executableSource)
            return false;
        if (script.m_parameterCount == 0)
            return true;
        if (!script.m_parameterNames)
            return false;
        for (uint i = 0; i < script.m_parameterCount; ++i)
            if (!script.m_parameterNames[i])
                return false;
        return true;
    }

    // The newer of `time` and the last-write time of the candidate file.
    uint64 NewestWriteTime(uint64 time, const char* folder, const char* subfolder, const char* name)
    {
        char path[Scripting::Internal::SCRIPT_PATH_CAPACITY];
        // When no path can be formed, `time` passes through unchanged, so calls can be chained
        // over several folders.
        if (!Scripting::Internal::FormatScriptPath(path, folder, subfolder, name))
            return time;
        return std::max(time, Rendering::Internal::GetFileWriteTime(path));
    }
}

namespace Scripting
{
    namespace Internal
    {
        // While this is null or its thread is not running, scripts still load from files but are
        // not put on the watch list.
        ScriptReloadThread* g_scriptReloadThread = nullptr;

        // ---- Lexer ----

        ScriptLexer::ScriptLexer(const char* text)
            : m_text(text)
            , m_length(text ? uint(std::strlen(text)) : 0)
        {
        }

        // Moving the position to the end makes later nextToken calls return TOKEN_END again. The
        // ordinary end of the text passes null and logs nothing.
        void ScriptLexer::endOfText(const char* message)
        {
            if (message)
                LOG_MESSAGE("%s", message);
            m_position = m_length;
            m_kind = TOKEN_END;
            m_tokenStart = m_length;
        }

        // Advances to the next run of identifier characters, skipping comments, blanks and
        // punctuation. Afterwards m_tokenStart is the offset of the token's first character and
        // m_position is one past its last, a pair PreprocessScript uses to blank declarations.
        void ScriptLexer::nextToken()
        {
            // The loop below copies characters without a terminator, so these zeros end the
            // string. They also leave the token empty when the text runs out.
            std::memset(m_token, 0, sizeof(m_token));
            while (m_position < m_length)
            {
                const char c = m_text[m_position++];
                if (c == '/')
                {
                    if (m_position >= m_length)
                        return endOfText("Syntax error: unexpected end of file was found while parsing script source");
                    const char next = m_text[m_position++];
                    if (next == '*')
                    {
                        bool star = false;
                        for (;;)
                        {
                            if (m_position >= m_length)
                                return endOfText(
                                    "Syntax error: unexpected end of file was found while parsing block comment");
                            const char inner = m_text[m_position++];
                            if (inner == '/' && star)
                                break;
                            if (inner == '\\')
                            {
                                // The escaped character is skipped; a pending '*' stays pending.
                                if (m_position >= m_length)
                                    return endOfText(
                                        "Syntax error: unexpected end of file was found while parsing block comment");
                                ++m_position;
                                continue;
                            }
                            star = inner == '*';
                        }
                    }
                    else if (next == '/')
                    {
                        for (;;)
                        {
                            if (m_position >= m_length)
                                return endOfText(
                                    "Syntax error: unexpected end of file was found while parsing inline comment");
                            const char inner = m_text[m_position++];
                            if (inner == '\r' || inner == '\n')
                                break;
                            if (inner == '\\')
                            {
                                if (m_position >= m_length)
                                    return endOfText(
                                        "Syntax error: unexpected end of file was found while parsing inline comment");
                                ++m_position;
                            }
                        }
                    }
                    continue;
                }
                if (!IsIdentifierCharacter(c))
                    continue;

                // m_position has already moved past `c`, hence the step back by one.
                const uint start = m_position - 1;
                uint length = 0;
                m_token[length++] = c;
                bool tooLong = false;
                while (m_position < m_length && IsIdentifierCharacter(m_text[m_position]))
                {
                    // Tested before the write, so at most TOKEN_CAPACITY characters are stored.
                    if (length == TOKEN_CAPACITY)
                    {
                        LOG_MESSAGE("Lexer error: cannot parse identifier that is more than %u characters long",
                                    TOKEN_CAPACITY);
                        std::memset(m_token, 0, sizeof(m_token));
                        ++m_position;
                        tooLong = true;
                        break;
                    }
                    m_token[length++] = m_text[m_position++];
                }
                if (tooLong)
                    continue;
                m_kind = TOKEN_IDENTIFIER;
                m_tokenStart = start;
                return;
            }
            endOfText(nullptr);
        }

        // ---- Preprocessing ----

        void ReleasePreprocessedScript(PreprocessedScript& script)
        {
            // The count can be nonzero while the array is null, when allocating the array failed,
            // so the array is tested before its entries are visited.
            if (script.m_parameterNames)
                for (uint i = 0; i < script.m_parameterCount; ++i)
                    Memory::Free(script.m_parameterNames[i]);
            Memory::Free(script.m_parameterNames);
            Memory::Free(script.m_executableSource);
            // Clears the pointers just freed, so the structure can be filled again.
            script = PreprocessedScript();
        }

        // Lexes the source twice: the first pass counts the `global` declarations to size the name
        // array, the second copies the names and blanks the declarations in the executable copy.
        // `out` is overwritten without being freed, so it must not own anything on entry. After a
        // failed allocation it may be partly filled, and the caller has to release it.
        void PreprocessScript(PreprocessedScript& out, const char* source)
        {
            out = PreprocessedScript();
            out.m_executableSource = CopyText(source);
            if (!out.m_executableSource)
            {
                LOG_MESSAGE("Unable to copy script source for preprocessing (0x%x: %s)", ERROR_CODE_OUT_OF_MEMORY,
                            GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
                return;
            }

            uint count = 0;
            {
                ScriptLexer lexer(source);
                for (lexer.nextToken(); lexer.m_kind == ScriptLexer::TOKEN_IDENTIFIER; lexer.nextToken())
                {
                    if (std::strcmp(lexer.m_token, "global") != 0)
                        continue;
                    // Consumes the name together with the keyword, so a parameter that is itself
                    // called `global` is not counted as a second declaration.
                    lexer.nextToken();
                    if (lexer.m_kind != ScriptLexer::TOKEN_IDENTIFIER)
                    {
                        LOG_MESSAGE("Syntax error: expected identifer after `global' keyword in script");
                        return;
                    }
                    ++count;
                }
            }
            if (count == 0)
                return;

            // Set before the allocation, so that a failure leaves a nonzero count with a null
            // array, which IsComplete rejects.
            out.m_parameterCount = count;
            out.m_parameterNames = static_cast<char**>(Memory::Allocate(count * sizeof(char*)));
            if (!out.m_parameterNames)
            {
                LOG_MESSAGE("Unable to allocate %u parameter entries for preprocessed script", count);
                return;
            }
            // Names are filled in one by one; zeroed entries let IsComplete notice when the second
            // pass stopped early.
            std::memset(out.m_parameterNames, 0, count * sizeof(char*));

            ScriptLexer lexer(source);
            uint index = 0;
            for (lexer.nextToken(); lexer.m_kind == ScriptLexer::TOKEN_IDENTIFIER; lexer.nextToken())
            {
                // The same text lexes the same way: the first pass counted every declaration.
                if (std::strcmp(lexer.m_token, "global") != 0 || index == count)
                    continue;
                const uint start = lexer.m_tokenStart;
                lexer.nextToken();
                char* name = CopyText(lexer.m_token);
                if (!name)
                {
                    LOG_MESSAGE("Unable to allocate entry for script parameter `%s'", lexer.m_token);
                    return;
                }
                out.m_parameterNames[index++] = name;
                // Overwrites keyword and name with spaces, since `global` is not part of the
                // language the engine evaluates. For `global speed;` start is 0 and m_position is
                // 12, so twelve spaces are written and the `;` remains. The length does not
                // change, so offsets found in `source` stay valid in this copy, and the lexer,
                // which reads `source`, is not affected.
                std::memset(out.m_executableSource + start, ' ', lexer.m_position - start);
            }
        }

        // ---- Watching ----

        bool ScriptWatchEntry::update()
        {
            // The stored time can only grow. If it is 500 and the file is replaced by one dated
            // 300, it stays 500 and no change is reported; a file dated 501 reports one.
            const uint64 old = m_newestWriteTime;
            m_newestWriteTime = std::max(m_newestWriteTime, Script::GetNewestWriteTime(m_script->m_scriptFilename));
            return m_newestWriteTime != old;
        }

        ScriptReloadThread::ScriptReloadThread()
            : m_mutex(SDL_CreateMutex())
        {
        }

        ScriptReloadThread::~ScriptReloadThread()
        {
            // The scan loop locks the mutex, so the thread has to finish before the mutex is
            // destroyed.
            join();
            SDL_DestroyMutex(m_mutex);
        }

        ErrorCode ScriptReloadThread::start()
        {
            // The thread receives a plain pointer to this object, which therefore must stay at its
            // address until the thread is joined.
            return WatcherThread::start("ScriptReloadThread", ScanScriptFiles, this,
                                        "m_thread.start(\"ScriptReloadThread\", ScanScriptFiles, this)");
        }

        int ScriptReloadThread::ScanScriptFiles(void* thread)
        {
            ScriptReloadThread& self = *static_cast<ScriptReloadThread*>(thread);
            while (self.isRunning())
            {
                // Sleeping before taking the lock leaves the list free for watch and unwatch
                // between scans. A stop request is noticed after the current sleep and scan.
                SDL_Delay(100);
                SDL_LockMutex(self.m_mutex);
                // The thread only raises the flag; the reload happens on a thread that calls
                // execute. The flag is read there without m_mutex, hence the atomic access. This
                // loop never takes m_runLock, so a reload that holds it can wait for m_mutex in
                // watch or unwatch without a deadlock.
                for (ScriptWatchEntry* entry = self.m_watchList; entry; entry = entry->m_next)
                    if (entry->update())
                        std::atomic_ref<uint8>(entry->m_script->m_reloadFlag).store(1);
                SDL_UnlockMutex(self.m_mutex);
            }
            return 0;
        }

        void ScriptReloadThread::watch(Script& script)
        {
            SDL_LockMutex(m_mutex);
            ScriptWatchEntry* entry = FreeList<ScriptWatchEntry>::Allocate(ScriptWatchEntry{&script, 0, nullptr});
            if (entry)
            {
                // Raises the entry's time from 0 to the current write time before the entry is
                // linked. Otherwise the first scan would see a change and reload a script that was
                // just loaded.
                entry->update();
                entry->m_next = m_watchList;
                m_watchList = entry;
            }
            SDL_UnlockMutex(m_mutex);
        }

        // Walks the links rather than the entries, so removing the first entry needs no special
        // case. Once this returns, no scan is still using the removed entry.
        void ScriptReloadThread::unwatch(const Script& script)
        {
            SDL_LockMutex(m_mutex);
            for (ScriptWatchEntry** link = &m_watchList; *link; link = &(*link)->m_next)
            {
                ScriptWatchEntry* entry = *link;
                if (entry->m_script != &script)
                    continue;
                *link = entry->m_next;
                FreeList<ScriptWatchEntry>::Delete(entry);
                break;
            }
            SDL_UnlockMutex(m_mutex);
        }

        ErrorCode StartReloadThread()
        {
            ReleaseReloadThread();
            // The object is built with placement new in memory from Memory::Allocate, so releasing
            // it takes an explicit destructor call and Memory::Free, not `delete`.
            void* memory = Memory::Allocate(sizeof(ScriptReloadThread));
            if (!memory)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the script reload thread");
            ScriptReloadThread* thread = new (memory) ScriptReloadThread();
            // Stored before the mutex and the thread are checked, so after a failure the object
            // can still be reached through the global.
            g_scriptReloadThread = thread;
            if (!thread->m_mutex)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to create the script reload mutex (%s)",
                                    SDL_GetError());
            CHECK_STEP(thread->start(), "g_scriptReloadThread->start()");
            return ERROR_CODE_NONE;
        }
    }

    // ---- Script ----

    Script::Script()
        : m_typeRecord(&TypeRecordOf<Script>())
    {
    }

    // Replaces the script with in-memory text. Whatever can fail happens before destroy is called,
    // so on an error the previous script stays as it was.
    ErrorCode Script::create(const char* source)
    {
        if (!source)
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "Script source cannot be NULL");
        const uint64 identifier = HashString(source);
        // Zero is the identifier of a script with nothing loaded, so text that hashes to zero
        // cannot be accepted.
        if (identifier == 0)
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Script identifier cannot be NULL");
        // Same text again: nothing is rebuilt and the parameter values are kept. A script that
        // came from a file is rebuilt even for equal text, which drops its file name.
        if (!m_scriptFilename && identifier == m_identifier)
            return ERROR_CODE_NONE;

        char* copy = CopyText(source);
        if (!copy)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to copy script source");
        Internal::PreprocessedScript preprocessed;
        Internal::PreprocessScript(preprocessed, copy);
        if (!IsComplete(preprocessed))
        {
            Memory::Free(copy);
            Internal::ReleasePreprocessedScript(preprocessed);
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Unable to preprocess script source");
        }

        // Skipped when nothing is loaded, so parameter values set before the first load survive
        // it, while replacing a loaded script clears them.
        if (m_identifier != 0)
            destroy();
        // Ownership of the names and the executable text moves to the script here, so
        // `preprocessed` must not be released on this path.
        m_parameterNames = preprocessed.m_parameterNames;
        m_parameterCount = preprocessed.m_parameterCount;
        m_executableSource = preprocessed.m_executableSource;
        m_identifier = identifier;
        std::atomic_ref<uint8>(m_reloadFlag).store(0);
        m_source = copy;
        return ERROR_CODE_NONE;
    }

    uint64 Script::GetNewestWriteTime(const char* fileName)
    {
        // The result of the first folder is the starting value for the second: times of 100 and
        // 250 give 250. A newer copy in either place therefore counts as a change.
        const OS::PathTable& paths = OS::GetPaths();
        return NewestWriteTime(NewestWriteTime(0, paths.baseDirectory, "", fileName), paths.mediaRoot, "/Media/Scripts",
                               fileName);
    }

    // Takes no lock on m_runLock, because reloadFlagged calls it through reload with that lock
    // held and a std::shared_mutex must not be locked twice by one thread. As in create, an error
    // leaves the previous script in place.
    ErrorCode Script::createFromFile(const char* fileName)
    {
        if (!fileName)
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "Script filename cannot be NULL");
        bool found = false;
        // Two failures are told apart: `found` false means there was no file, and a null text with
        // `found` true means its contents could not be copied.
        char* text = Internal::ReadScriptFile(fileName, found);
        if (!found)
            return REPORT_ERROR(ERROR_CODE_FILE_NOT_FOUND, "Unable to load script file `%s'", fileName);
        if (!text)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to copy script source from file `%s'", fileName);

        const uint64 identifier = HashString(text);
        if (identifier == 0)
        {
            Memory::Free(text);
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Script identifier cannot be NULL");
        }
        Internal::PreprocessedScript preprocessed;
        Internal::PreprocessScript(preprocessed, text);
        if (!IsComplete(preprocessed))
        {
            Memory::Free(text);
            Internal::ReleasePreprocessedScript(preprocessed);
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Unable to preprocess script source for file `%s'",
                                fileName);
        }
        char* fileNameCopy = CopyText(fileName);
        if (!fileNameCopy)
        {
            Memory::Free(text);
            Internal::ReleasePreprocessedScript(preprocessed);
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to copy script source from file `%s'", fileName);
        }

        // `fileName` may be this script's own file name, which destroy frees: not used below.
        if (m_identifier != 0)
            destroy();
        m_scriptFilename = fileNameCopy;
        m_parameterNames = preprocessed.m_parameterNames;
        m_parameterCount = preprocessed.m_parameterCount;
        m_executableSource = preprocessed.m_executableSource;
        m_identifier = identifier;
        std::atomic_ref<uint8>(m_reloadFlag).store(0);
        m_source = text;

        // Done last, because watch reads m_scriptFilename at once to get the starting write time.
        Internal::ScriptReloadThread* thread = Internal::g_scriptReloadThread;
        if (thread && thread->isRunning())
            thread->watch(*this);
        return ERROR_CODE_NONE;
    }

    ErrorCode Script::destroy()
    {
        // Has to come before the file name is freed, since the watching thread reads it through
        // the list entry during a scan.
        Internal::ScriptReloadThread* thread = Internal::g_scriptReloadThread;
        if (thread && thread->isRunning() && m_scriptFilename)
            thread->unwatch(*this);
        m_identifier = 0;
        std::atomic_ref<uint8>(m_reloadFlag).store(0);
        // Parameter values go with the script; reload holds on to them itself to carry them
        // across.
        m_parameterValues.clear();
        if (m_parameterNames)
            for (uint i = 0; i < m_parameterCount; ++i)
                Memory::Free(m_parameterNames[i]);
        // The names were freed above while the count was still valid; the array itself goes after
        // them.
        Memory::Free(m_parameterNames);
        Memory::Free(m_source);
        Memory::Free(m_scriptFilename);
        Memory::Free(m_executableSource);
        m_parameterNames = nullptr;
        m_parameterCount = 0;
        m_source = nullptr;
        m_scriptFilename = nullptr;
        m_executableSource = nullptr;
        return ERROR_CODE_NONE;
    }

    ErrorCode Script::reload()
    {
        // Cleared before the attempt, so a file that fails to load is not retried on each execute.
        // The script stays watched, and a newer write time raises the flag again.
        std::atomic_ref<uint8>(m_reloadFlag).store(0);
        if (!m_scriptFilename)
            return ERROR_CODE_NONE;
        // A successful createFromFile calls destroy, which clears m_parameterValues, so they are
        // held here and put back. On failure destroy was not reached and the values are still in
        // place.
        Value kept = m_parameterValues;
        CHECK(createFromFile(m_scriptFilename));
        m_parameterValues = std::move(kept);
        return ERROR_CODE_NONE;
    }

    void Script::reloadFlagged()
    {
        // One of the threads that saw the flag reloads, once no run holds the old texts; the
        // others find the flag cleared when their turn comes.
        std::unique_lock<std::shared_mutex> lock(m_runLock);
        if (std::atomic_ref<uint8>(m_reloadFlag).load() == 0)
            return;
        const ErrorCode code = reload();
        if (code == ERROR_CODE_NONE)
            return;
        if (m_scriptFilename)
            LOG_MESSAGE("Unable to reload script `%s' (0x%x: %s)", m_scriptFilename, code, GetErrorString(code));
        else
            LOG_MESSAGE("Unable to reload script (0x%x: %s)", code, GetErrorString(code));
    }

    ErrorCode Script::execute(Value& values)
    {
        // Tested without a lock, so the usual run does not pay for an exclusive one. reloadFlagged
        // tests again under the lock and releases it before run takes its shared lock. A failed
        // reload is logged there, and the previous text is run.
        if (std::atomic_ref<uint8>(m_reloadFlag).load() != 0)
            reloadFlagged();
        return run(values);
    }

    // Evaluates the executable text with `values` and the parameters bound, then reads `values`
    // back. With nothing loaded it succeeds and leaves `values` untouched.
    ErrorCode Script::run(Value& values)
    {
        // Shared, so several threads can run the script at once; it keeps reloadFlagged from
        // freeing the text and the parameter values during the evaluation.
        std::shared_lock<std::shared_mutex> lock(m_runLock);
        if (!m_executableSource)
            return ERROR_CODE_NONE;

        duk_context* context = nullptr;
        const ErrorCode contextCode = Internal::GetThreadContext(context);
        if (contextCode != ERROR_CODE_NONE)
            return contextCode;

        // Parameters are bound last, so a parameter overrides a value of the same name.
        Internal::BeginTimedEvaluation(context);
        // A failed binding is remembered but does not return early, so the evaluation still takes
        // place and EndTimedEvaluation is reached on each path from here.
        bool failed = Internal::BindValues(context, values) != ERROR_CODE_NONE;
        failed |= Internal::BindValues(context, m_parameterValues) != ERROR_CODE_NONE;
        // duk_peval_string leaves one value on the stack, the result or the error. The error has
        // to be described before the duk_pop below, which removes the value in both cases.
        if (duk_peval_string(context, m_executableSource) != 0)
        {
            char error[Internal::ERROR_TEXT_CAPACITY];
            Internal::DescribeEvaluationError(context, error);
            LOG_MESSAGE("Failed to evaluate script:\n> %s", error);
            failed = true;
        }
        duk_pop(context);
        // Runs even after a failed evaluation, so the caller's values are read back in that case
        // too.
        failed |= Internal::ReadValues(context, values) != ERROR_CODE_NONE;
        // Read before the timed evaluation is closed. It only selects the error code: a run that
        // did not fail returns ERROR_CODE_NONE whatever this says.
        const bool timedOut = Internal::GetContextState(context).m_timeLimitReached;
        Internal::EndTimedEvaluation(context);
        if (!failed)
            return ERROR_CODE_NONE;
        return timedOut ? ERROR_CODE_TIMED_OUT : ERROR_CODE_INVALID_OPERATION;
    }
}
