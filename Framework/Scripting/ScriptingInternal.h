#pragma once

#include "Scripting/Scripting.h"

#include <duktape.h>

#include <atomic>

// What the scripting sources share beyond the public face of Script and Scripting.
namespace Scripting::Internal
{
    // The thread-local slot of every thread's context, made before main.
    extern const uint g_scriptContextSlot;
    extern duk_context* g_mainThreadContext;

    // The time one run of a script may take, the global and included scripts it evaluates
    // included; past it the interrupt check throws into the script. Tests shorten it.
    extern std::atomic<uint> g_timeLimitMilliseconds;

    // Heap user data of a context, used only by the context's own thread.
    struct ContextState
    {
        // End of the timed evaluation in steady-clock milliseconds; 0 while none is timed.
        uint64 m_deadline = 0;
        // Set when the deadline was found passed, until the next timed evaluation starts.
        bool m_timeLimitReached = false;
    };

    ContextState& GetContextState(duk_context* context);
    // Times the evaluations that follow, until EndTimedEvaluation.
    void BeginTimedEvaluation(duk_context* context);
    void EndTimedEvaluation(duk_context* context);

    // The calling thread's context, created on its first use.
    ErrorCode GetThreadContext(duk_context*& context);
    // A context with the engine's globals and the global scripts, not yet stored for any thread.
    ErrorCode CreateContext(duk_context*& context);
    // The thread-local destructor of worker threads' contexts.
    void DestroyContext(void* context);
    ErrorCode BindGlobalObjects(duk_context* context);
    ErrorCode IncludeGlobalScripts(duk_context* context);

    duk_ret_t ConsoleLog(duk_context* context);
    duk_ret_t ConsoleAssert(duk_context* context);
    duk_ret_t Include(duk_context* context);
    // Replaces the n arguments at the bottom of the stack by their text joined with blanks.
    void JoinConsoleArguments(duk_context* context, duk_idx_t count);

    constexpr uint ERROR_TEXT_CAPACITY = 1024;
    // The error at the top of the stack as text; one stopped by the time limit names the limit.
    void DescribeEvaluationError(duk_context* context, char (&text)[ERROR_TEXT_CAPACITY]);

    // Script files are looked up as "<folder><subfolder>/<name>". A name that would leave the
    // folder, a folder that is not known (an empty entry of the path table) or a path that does
    // not fit the buffer forms no path, and so opens nothing.
    constexpr uint SCRIPT_PATH_CAPACITY = 2048;
    bool FormatScriptPath(char (&path)[SCRIPT_PATH_CAPACITY], const char* folder, const char* subfolder,
                          const char* name);
    // The whole file of a script name, from the working folder or else from Media/Scripts, as a
    // zero-terminated block of Memory::Allocate; null when it is in neither (`found` false) or
    // when the block cannot be had (`found` true).
    char* ReadScriptFile(const char* name, bool& found);

    // Stack slot of the binding target that stands for the global object.
    constexpr duk_idx_t GLOBAL_OBJECT = -1;

    // Every member of a map as a global; other kinds bind nothing. Errors thrown meanwhile (a
    // script's own $V that throws past its call) end the pass with code 3, logged.
    ErrorCode BindValues(duk_context* context, const Value& values);
    // Every member of a map read back from its global, which is then set to undefined.
    ErrorCode ReadValues(duk_context* context, Value& values);
    // Inside a binding pass, whose vector and matrix makers sit at stack slots 0 and 1.
    void BindValue(duk_context* context, const char* name, const Value& value, duk_idx_t target);
    void ReadValue(duk_context* context, const char* name, Value& value, duk_idx_t source);
}
