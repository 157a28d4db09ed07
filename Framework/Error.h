#pragma once

#include "Types.h"

#include <atomic>

// Every fallible operation returns one of these; 0 is success.
using ErrorCode = uint;

enum : ErrorCode
{
    ERROR_CODE_NONE = 0,
    ERROR_CODE_FATAL_ERROR = 1,
    ERROR_CODE_INVALID_ARGUMENT = 2,
    ERROR_CODE_INVALID_OPERATION = 3,
    ERROR_CODE_INVALID_DATA = 4,
    ERROR_CODE_NOT_INITIALIZED = 5,
    ERROR_CODE_ALREADY_INITIALIZED = 6,
    ERROR_CODE_OUT_OF_MEMORY = 7,
    ERROR_CODE_CANNOT_ACQUIRE = 8,
    ERROR_CODE_CANNOT_RELEASE = 9,
    ERROR_CODE_TIMED_OUT = 10,
    ERROR_CODE_FILE_NOT_FOUND = 11,
    ERROR_CODE_FORMAT_UNSUPPORTED = 12,
};

const char* GetErrorString(ErrorCode code);

// Formats "[path:line] message (0xcode: text)\n", hands it to the log listeners and to
// standard error, and returns the code unchanged.
ErrorCode ReportError(ErrorCode code, const char* sourceFile, uint line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The same without a code: "[path:line] message\n".
void LogMessage(const char* sourceFile, uint line, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Receivers of every log line, called in registration order.
struct LogListener
{
    void (*callback)(const char* text, void* userData);
    void* userData;
};

extern LogListener* g_logListeners;
extern uint g_logListenerCount;

ErrorCode AddLogListener(void (*callback)(const char* text, void* userData), void* userData);
void RemoveLogListener(void (*callback)(const char* text, void* userData), void* userData);
// Frees the listener array; called last thing at tear-down.
void ReleaseLogListeners();

#define REPORT_ERROR(code, ...) ReportError((code), __FILE__, __LINE__, __VA_ARGS__)
#define LOG_MESSAGE(...) LogMessage(__FILE__, __LINE__, __VA_ARGS__)

// Guards a fallible call: on failure logs "`<call text>' failed" and returns the same code,
// so a deep failure logs one line per guarded level.
#define CHECK(call)                                                                                          \
    do                                                                                                       \
    {                                                                                                        \
        const ErrorCode checkedCode_ = (call);                                                               \
        if (checkedCode_ != ERROR_CODE_NONE)                                                                 \
            return ReportError(checkedCode_, __FILE__, __LINE__, "`%s' failed", #call);                      \
    } while (0)

// CHECK for a step whose logged text is the step's own name rather than the call as the code
// spells it.
#define CHECK_STEP(call, text)                                                                               \
    do                                                                                                       \
    {                                                                                                        \
        const ErrorCode stepCode_ = (call);                                                                  \
        if (stepCode_ != ERROR_CODE_NONE)                                                                    \
            return ReportError(stepCode_, __FILE__, __LINE__, "`%s' failed", text);                          \
    } while (0)

// Logs "`<text>' failed" for a failed call whose code the caller keeps, and gives the code back.
#define REPORT_FAILED_CALL(code, text) ReportError((code), __FILE__, __LINE__, "`%s' failed", (text))

// Logs a warning once for the whole process at this one site.
#define LOG_ONCE(...)                                                                                        \
    do                                                                                                       \
    {                                                                                                        \
        static std::atomic<bool> s_logged_{false};                                                           \
        if (!s_logged_.exchange(true, std::memory_order_relaxed))                                            \
            LogMessage(__FILE__, __LINE__, __VA_ARGS__);                                                     \
    } while (0)
