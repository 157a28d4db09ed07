/*
 * Turns a printf-style message into one line of text with its source position, passes it to the
 * registered listeners and then writes it to standard error. Errors and plain messages share this
 * path and differ in the code appended at the end. The listener array is changed and walked under
 * one mutex, while an atomic copy of its count lets logging skip the lock when nobody listens.
 */
#include "Error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Lines longer than the buffer are cut on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

LogListener* g_logListeners = nullptr;
uint g_logListenerCount = 0;

namespace
{
    // Registration is rare, logging is frequent: logging only takes the lock when a listener exists.
    std::recursive_mutex s_listenerMutex;
    // Stored with release after the array has changed and loaded with acquire. It merely decides
    // whether to lock; the loop uses the real count, read under the lock.
    std::atomic<uint> s_listenerCountHint{0};

    constexpr size_t LINE_CAPACITY = 2048;

    // Callbacks run with the lock held. The mutex is recursive because a callback may itself log,
    // and because AddLogListener reports a failed allocation while holding it; a plain mutex would
    // deadlock there.
    void EmitLine(const char* line)
    {
        if (s_listenerCountHint.load(std::memory_order_acquire) != 0)
        {
            std::lock_guard<std::recursive_mutex> lock(s_listenerMutex);
            for (uint i = 0; i < g_logListenerCount; ++i)
                g_logListeners[i].callback(line, g_logListeners[i].userData);
        }
        // Stands in for the debugger output; one call per line keeps concurrent lines whole.
        std::fputs(line, stderr);
    }

    // The tail of the source path, right-aligned in 15 columns.
    void FormatPathField(char (&field)[16], const char* sourceFile)
    {
        const char* path = sourceFile ? sourceFile : "";
        const size_t length = std::strlen(path);
        // Up to 15 characters are padded on the left; longer paths keep their last 15, so
        // "Framework/Error.cpp" (19) becomes "ework/Error.cpp".
        std::snprintf(field, sizeof(field), "%15s", length < 16 ? path : path + length - 15);
    }

    // The caller's format is expanded exactly once, so a '%' in a path or in an expanded
    // argument is never read as a conversion.
    void BuildLine(char (&line)[LINE_CAPACITY], const char* sourceFile, uint lineNumber, const char* format,
                   va_list args, const ErrorCode* code)
    {
        char message[LINE_CAPACITY];
        std::vsnprintf(message, sizeof(message), format ? format : "", args);
        char field[16];
        FormatPathField(field, sourceFile);
        const char* separator = lineNumber <= 999 ? " " : "";
        // For code 7 the line ends in "(0x7: Out of memory)".
        if (code)
            std::snprintf(line, sizeof(line), "[%s:%-3u] %s%s (0x%x: %s)\n", field, lineNumber, separator, message,
                          *code, GetErrorString(*code));
        else
            std::snprintf(line, sizeof(line), "[%s:%-3u] %s%s\n", field, lineNumber, separator, message);
    }
}

const char* GetErrorString(ErrorCode code)
{
    switch (code)
    {
    case ERROR_CODE_NONE: return "No error";
    case ERROR_CODE_FATAL_ERROR: return "Fatal error";
    case ERROR_CODE_INVALID_ARGUMENT: return "Invalid argument";
    case ERROR_CODE_INVALID_OPERATION: return "Invalid operation";
    case ERROR_CODE_INVALID_DATA: return "Invalid data";
    case ERROR_CODE_NOT_INITIALIZED: return "Not initialized";
    case ERROR_CODE_ALREADY_INITIALIZED: return "Already initialized";
    case ERROR_CODE_OUT_OF_MEMORY: return "Out of memory";
    case ERROR_CODE_CANNOT_ACQUIRE: return "Cannot acquire";
    case ERROR_CODE_CANNOT_RELEASE: return "Cannot release";
    case ERROR_CODE_TIMED_OUT: return "Timed out";
    case ERROR_CODE_FILE_NOT_FOUND: return "File not found";
    case ERROR_CODE_FORMAT_UNSUPPORTED: return "Format unsupported";
    default: return "Unknown error";
    }
}

ErrorCode ReportError(ErrorCode code, const char* sourceFile, uint line, const char* format, ...)
{
    char text[LINE_CAPACITY];
    va_list args;
    va_start(args, format);
    BuildLine(text, sourceFile, line, format, args, &code);
    va_end(args);
    EmitLine(text);
    return code;
}

void LogMessage(const char* sourceFile, uint line, const char* format, ...)
{
    char text[LINE_CAPACITY];
    va_list args;
    va_start(args, format);
    BuildLine(text, sourceFile, line, format, args, nullptr);
    va_end(args);
    EmitLine(text);
}

ErrorCode AddLogListener(void (*callback)(const char* text, void* userData), void* userData)
{
    if (!callback)
        return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "A log listener needs a callback");
    std::lock_guard<std::recursive_mutex> lock(s_listenerMutex);
    // With a null array realloc allocates the first one. On failure the old array stays valid, so
    // the global pointer is replaced after the check.
    auto* grown = static_cast<LogListener*>(std::realloc(g_logListeners, (g_logListenerCount + 1) * sizeof(LogListener)));
    if (!grown)
        return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to register the log listener");
    g_logListeners = grown;
    g_logListeners[g_logListenerCount++] = {callback, userData};
    s_listenerCountHint.store(g_logListenerCount, std::memory_order_release);
    return ERROR_CODE_NONE;
}

// Waits for a line being handed out on another thread, since that holds the same lock.
void RemoveLogListener(void (*callback)(const char* text, void* userData), void* userData)
{
    std::lock_guard<std::recursive_mutex> lock(s_listenerMutex);
    for (uint i = 0; i < g_logListenerCount; ++i)
    {
        // The loop stops at the first match, so a pair added twice must be removed twice.
        if (g_logListeners[i].callback != callback || g_logListeners[i].userData != userData)
            continue;
        // Closes the gap and keeps the calling order: removing index 1 of 3 moves 3 - 1 - 1 = 1
        // record, removing the last moves none. The ranges can overlap, hence memmove.
        std::memmove(&g_logListeners[i], &g_logListeners[i + 1], (g_logListenerCount - i - 1) * sizeof(LogListener));
        --g_logListenerCount;
        break;
    }
    s_listenerCountHint.store(g_logListenerCount, std::memory_order_release);
}

void ReleaseLogListeners()
{
    std::lock_guard<std::recursive_mutex> lock(s_listenerMutex);
    std::free(g_logListeners);
    // A null pointer and a zero count let listeners be added again later.
    g_logListeners = nullptr;
    g_logListenerCount = 0;
    s_listenerCountHint.store(0, std::memory_order_release);
}
