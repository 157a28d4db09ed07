#pragma once

#include "Error.h"
#include "Rendering/ShaderFiles.h"
#include "Scripting/Scripting.h"
#include "TypeRecord.h"

#include <shared_mutex>

struct SDL_mutex;

namespace Scripting
{
    // One JavaScript text ready to run. Every `global <identifier>` of the source declares a
    // parameter: the declaration is blanked out of the executable text, and the parameter values
    // its owner fills are bound as globals on every run. Embedded by value in its owners, which
    // call destroy before discarding it.
    class Script
    {
    public:
        Script();
        Script(const Script&) = delete;
        Script& operator=(const Script&) = delete;

        // The same text again (for a script not read from a file) changes nothing. Every failure
        // leaves the script as it was.
        ErrorCode create(const char* source);
        // Looked up in the working folder, then under "Media/Scripts"; watched while the reload
        // thread runs.
        ErrorCode createFromFile(const char* fileName);
        ErrorCode destroy();
        // The newest last-write time of the places createFromFile looks in; 0 when none holds
        // the file.
        static uint64 GetNewestWriteTime(const char* fileName);
        // Reads the file again; the parameter values are kept.
        ErrorCode reload();

        // Runs the script on the calling thread with the members of a map as globals, and reads
        // them back afterwards. A script that fails to evaluate or runs out of its time is
        // logged; its values are still read back and the failure is returned (3, or 10 for the
        // time limit). Runs on many threads at once; a flagged reload waits for the other runs.
        ErrorCode execute(Value& values);
        // The same without looking at the reload flag, for callers that reload once before they
        // run the script on many threads, so that every run of a pass sees the same text.
        ErrorCode run(Value& values);
        // Reads the file again when the reload thread flagged it; a failure is logged and the
        // script stays as it was.
        void reloadFlagged();

        const TypeRecord* m_typeRecord;
        // Hash of the source text; 0 while the script holds nothing.
        uint64 m_identifier = 0;
        // Set by the reload thread when the file changed; one byte, accessed atomically.
        uint8 m_reloadFlag = 0;
        char** m_parameterNames = nullptr;
        uint m_parameterCount = 0;
        Value m_parameterValues;
        char* m_source = nullptr;
        char* m_scriptFilename = nullptr;
        char* m_executableSource = nullptr;
        // Held shared by every run and exclusively by the reload of a flagged script, so a run
        // sees the old texts or the new ones, never a mix or freed ones.
        std::shared_mutex m_runLock;
    };

    namespace Internal
    {
        // Result of preprocessing; failures show as missing pieces.
        struct PreprocessedScript
        {
            char** m_parameterNames = nullptr;
            uint m_parameterCount = 0;
            char* m_executableSource = nullptr;
        };

        // Finds the `global` declarations (two passes) and blanks each from the word through its
        // identifier in a copy of the source; characters outside keep their positions.
        void PreprocessScript(PreprocessedScript& out, const char* source);
        void ReleasePreprocessedScript(PreprocessedScript& script);

        // Identifiers of a script text, skipping comments. String and regular-expression literals
        // are not recognised: their words are identifiers too.
        class ScriptLexer
        {
        public:
            static constexpr uint TOKEN_CAPACITY = 2048;

            enum TokenKind : int
            {
                TOKEN_IDENTIFIER = 0,
                TOKEN_END = 1,
                TOKEN_NONE = 2,
            };

            explicit ScriptLexer(const char* text);
            void nextToken();

            const char* m_text;
            uint m_position = 0;
            uint m_length;
            int m_kind = TOKEN_NONE;
            uint m_tokenStart = 0;
            char m_token[TOKEN_CAPACITY + 1] = {};

        private:
            void endOfText(const char* message);
        };

        struct ScriptWatchEntry
        {
            Script* m_script;
            // The newest last-write time seen of the script's two candidate files, milliseconds.
            uint64 m_newestWriteTime;
            ScriptWatchEntry* m_next;

            // Refreshes the newest time; true when it changed.
            bool update();
        };

        // Polls the files of the scripts made from files every 100 ms and flags changed ones; a
        // flagged script reloads on its next run.
        class ScriptReloadThread : public Rendering::Internal::WatcherThread
        {
        public:
            ScriptReloadThread();
            ~ScriptReloadThread();
            ScriptReloadThread(const ScriptReloadThread&) = delete;
            ScriptReloadThread& operator=(const ScriptReloadThread&) = delete;

            ErrorCode start();
            static int ScanScriptFiles(void* thread);

            void watch(Script& script);
            void unwatch(const Script& script);

            SDL_mutex* m_mutex;
            ScriptWatchEntry* m_watchList = nullptr;
        };

        // Present from start-up to tear-down when the application watches its files.
        extern ScriptReloadThread* g_scriptReloadThread;
        ErrorCode StartReloadThread();
    }
}

REFLECT_TYPE(Scripting::Script, "Scripting::Script");
