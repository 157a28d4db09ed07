#pragma once

#include "Error.h"
#include "Rendering/ShaderFiles.h"
#include "TypeRecord.h"

struct SDL_mutex;

namespace Rendering
{
    // A piece of GLSL written outside the engine's shader files: one function, named by its entry
    // point, and the declarations before it. Programs splice it into their source under the name
    // of their shader declaration. Holders embed it and pair create with destroy.
    class Shader
    {
    public:
        Shader();
        Shader(const Shader&) = delete;
        Shader& operator=(const Shader&) = delete;

        // Every failure leaves the previous shader in place.
        ErrorCode create(const char* source, const char* entryPoint = "main");
        // Looked up in the base directory, then under "Media/Shaders"; watched while the reload
        // thread runs.
        ErrorCode createFromFile(const char* fileName, const char* entryPoint);
        ErrorCode destroy();
        // The newest last-write time of the places createFromFile looks in; 0 when none holds
        // the file.
        static uint64 GetNewestWriteTime(const char* fileName);

        bool isReloadRequested() const;
        // True when the flag was set; clears it.
        bool consumeReloadRequest();

        static ErrorCode StartReloadThread();
        static ErrorCode JoinReloadThread();

        const TypeRecord* m_typeRecord;
        // 0 while empty; otherwise the 65599 hash over the source and then the entry point.
        uint64 m_identifier = 0;
        // Set by the reload thread when the file changed; one byte, stored atomically.
        uint8 m_reloadFlag = 0;
        char* m_entryPoint = nullptr;
        char* m_source = nullptr;
        char* m_shaderFilename = nullptr;
        // The text before and after the entry-point identifier.
        char* m_head = nullptr;
        char* m_tail = nullptr;
    };

    namespace Internal
    {
        struct ShaderSourceHalves
        {
            char* m_head;
            char* m_tail;
        };

        // Splits at the first identifier token equal to the entry point (comments are never
        // searched); both halves null on failure.
        ShaderSourceHalves SplitShaderSource(const char* source, const char* entryPoint);

        class ShaderLexer
        {
        public:
            static constexpr uint IDENTIFIER_CAPACITY = 2048;

            enum TokenKind : int
            {
                TOKEN_IDENTIFIER = 0,
                TOKEN_END = 1,
                TOKEN_NONE = 2,
            };

            // How a "/" that opens no comment is passed over: together with the character after
            // it, or alone, so that the character after it is lexed as usual (as in 1.0/x).
            enum SlashRule : uint8
            {
                SLASH_SKIPS_NEXT = 0,
                SLASH_ALONE = 1,
            };

            explicit ShaderLexer(const char* text, SlashRule slashRule = SLASH_SKIPS_NEXT);
            void nextToken();

            const char* m_text;
            uint m_cursor = 0;
            uint m_length;
            int m_kind = TOKEN_NONE;
            uint m_tokenStart = 0;
            char m_identifier[IDENTIFIER_CAPACITY + 1] = {};
            SlashRule m_slashRule;

        private:
            void endOfText(const char* message);
        };

        struct ShaderWatchEntry
        {
            Shader* m_shader;
            // The newest last-write time seen, in milliseconds.
            uint64 m_newestWriteTime;
            ShaderWatchEntry* m_next;

            // Refreshes the newest time of the shader's two candidate files; true when it grew.
            bool update();
        };

        // Polls the files of the watched user shaders every 100 ms and flags changed ones; the
        // reload happens on the main thread when a program that binds the shader is installed.
        class ShaderReloadThread : public WatcherThread
        {
        public:
            ShaderReloadThread();
            ~ShaderReloadThread();
            ShaderReloadThread(const ShaderReloadThread&) = delete;
            ShaderReloadThread& operator=(const ShaderReloadThread&) = delete;

            ErrorCode start();
            static int ScanShaderFiles(void* thread);

            void watch(Shader& shader);
            void unwatch(const Shader& shader);
            ShaderWatchEntry* getWatchList() const { return m_watchList; }

            SDL_mutex* m_mutex;
            ShaderWatchEntry* m_watchList = nullptr;
        };

        extern ShaderReloadThread g_shaderReloadThread;
    } // namespace Internal
} // namespace Rendering

REFLECT_TYPE(Rendering::Shader, "Rendering::Shader");
