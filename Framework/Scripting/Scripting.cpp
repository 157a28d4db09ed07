/*
 * Gives each thread its own Duktape context, made on first use and kept in a thread-local slot.
 * GetThreadContext builds it through CreateContext, which installs `console` and `include` and
 * then evaluates the engine's scripts. The heap carries a ContextState as its user data;
 * BeginTimedEvaluation and EndTimedEvaluation set and clear its deadline, which Duktape's periodic
 * check reads to stop a script. At tear-down the reload thread and the main thread's context are
 * released by separate calls.
 */
#include "Scripting/ScriptingInternal.h"

#include "Application.h"
#include "Memory.h"
#include "OS.h"
#include "Rendering/ShaderFiles.h"
#include "Scripting/Script.h"

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{
    uint64 SteadyMilliseconds()
    {
        return uint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count());
    }

    // Duktape's own handler aborts without a word; the reason goes to the log first.
    void FatalHandler(void*, const char* message)
    {
        LOG_MESSAGE("Fatal error in the script engine: %s", message ? message : "(no message)");
        // Duktape does not allow a fatal handler to return.
        std::abort();
    }

    bool IsMainThread()
    {
        const Application* application = Application::GetInstance();
        return application && uint(SDL_ThreadID()) == application->m_mainThreadId;
    }

    // The scripts every context evaluates when it is made.
    const char* const s_globalScripts[] = {"ScriptCore.js"};

    // Builds console.format. It captures Duktape.enc now, so a script that replaces it later does
    // not affect logging, and it falls back to String(v) for values the JX encoder throws on, such
    // as circular ones.
    const char* const s_formatSource =
        "(function (E) {return function format(v){try{return E('jx',v);}catch(e){return String(v);}};})(Duktape.enc)";

    // A native function with a forced `name`, put as a member of the object below it.
    void PutNamedFunction(duk_context* context, duk_c_function function, const char* name)
    {
        duk_push_c_function(context, function, DUK_VARARGS);
        duk_push_string(context, "name");
        duk_push_string(context, name);
        duk_def_prop(context, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_FORCE);
        duk_put_prop_string(context, -2, name);
    }

    // A name is kept inside its folder: it is relative, and no ".." climbs above where it began.
    bool StaysInsideFolder(const char* name)
    {
        if (!name[0] || name[0] == '/')
            return false;
        int depth = 0;
        // `depth` counts the folders entered so far; empty parts and "." do not count. "a/../b"
        // goes 1, 0, 1 and passes, while "a/../../b" goes 1, 0, -1 and is refused.
        for (const char* part = name; *part;)
        {
            const char* end = std::strchr(part, '/');
            const size_t length = end ? size_t(end - part) : std::strlen(part);
            if (length == 2 && part[0] == '.' && part[1] == '.')
            {
                if (--depth < 0)
                    return false;
            }
            else if (length != 0 && !(length == 1 && part[0] == '.'))
            {
                ++depth;
            }
            part += length;
            if (*part == '/')
                ++part;
        }
        return true;
    }

    // `found` tells that the file opened.
    char* ReadCandidate(const char* folder, const char* subfolder, const char* name, bool& found)
    {
        found = false;
        char path[Scripting::Internal::SCRIPT_PATH_CAPACITY];
        if (!Scripting::Internal::FormatScriptPath(path, folder, subfolder, name))
            return nullptr;
        uint size = 0;
        return Rendering::Internal::ReadFileContents(path, size, found);
    }
}

// Called by Duktape's executor every few hundred thousand instructions with the heap's user data.
extern "C" int SarnuScriptTimeLimitReached(void* udata)
{
    if (!udata)
        return 0;
    Scripting::Internal::ContextState& state = *static_cast<Scripting::Internal::ContextState*>(udata);
    if (state.m_deadline == 0 || SteadyMilliseconds() < state.m_deadline)
        return 0;
    // The deadline stays set, so a later check stops the script again if it catches the error. The
    // flag lets DescribeEvaluationError name the cause.
    state.m_timeLimitReached = true;
    return 1;
}

namespace Scripting::Internal
{
    const uint g_scriptContextSlot = SDL_TLSCreate();
    duk_context* g_mainThreadContext = nullptr;
    std::atomic<uint> g_timeLimitMilliseconds{1000};

    ContextState& GetContextState(duk_context* context)
    {
        // The user data passed to duk_create_heap comes back with the memory functions. The cast
        // holds only for contexts made by CreateContext.
        duk_memory_functions functions;
        duk_get_memory_functions(context, &functions);
        return *static_cast<ContextState*>(functions.udata);
    }

    // With the default limit, an evaluation begun at 5000 ms is stopped at the first check from
    // 6000 ms on. Clearing the flag keeps an earlier time-out from being reported for this run.
    // Include does not call this, so an included script uses up its includer's remaining time.
    void BeginTimedEvaluation(duk_context* context)
    {
        ContextState& state = GetContextState(context);
        state.m_timeLimitReached = false;
        state.m_deadline = SteadyMilliseconds() + g_timeLimitMilliseconds.load(std::memory_order_relaxed);
    }

    void EndTimedEvaluation(duk_context* context)
    {
        GetContextState(context).m_deadline = 0;
    }

    void DescribeEvaluationError(duk_context* context, char (&text)[ERROR_TEXT_CAPACITY])
    {
        // Replaces the error on the stack with its string; the height stays the same and the
        // caller still has to pop it.
        const char* error = duk_safe_to_string(context, -1);
        if (GetContextState(context).m_timeLimitReached)
            std::snprintf(text, sizeof(text), "%s (stopped at the time limit of %u ms)", error,
                          g_timeLimitMilliseconds.load(std::memory_order_relaxed));
        else
            std::snprintf(text, sizeof(text), "%s", error);
    }

    bool FormatScriptPath(char (&path)[SCRIPT_PATH_CAPACITY], const char* folder, const char* subfolder,
                          const char* name)
    {
        // An empty folder is refused because the path would otherwise start at the root of the
        // file system.
        if (!folder || !folder[0] || !name || !StaysInsideFolder(name))
            return false;
        // snprintf returns the length it needed, so a path that would be cut short is refused
        // instead of naming another file.
        return std::snprintf(path, sizeof(path), "%s%s/%s", folder, subfolder, name) < int(sizeof(path));
    }

    char* ReadScriptFile(const char* name, bool& found)
    {
        const OS::PathTable& paths = OS::GetPaths();
        char* text = ReadCandidate(paths.baseDirectory, "", name, found);
        // The first file that opens decides, even if its text is null; the media folder is tried
        // only when nothing opened.
        if (found)
            return text;
        return ReadCandidate(paths.mediaRoot, "/Media/Scripts", name, found);
    }

    void DestroyContext(void* context)
    {
        if (!context)
            return;
        duk_context* const script = static_cast<duk_context*>(context);
        // The order matters: the state's address can only be asked of a living heap, and
        // destroying the heap may run script finalizers, whose execution can call the time check
        // with that state. So the state goes last.
        ContextState* state = &GetContextState(script);
        duk_destroy_heap(script);
        state->~ContextState();
        Memory::Free(state);
    }

    // The stack must hold exactly the `count` arguments, from index 0 up. Objects are replaced in
    // place by their console.format text; other values are left for duk_join to convert. log("a",
    // 1, {b: 2}) ends as "a 1 {b:2}" on top.
    void JoinConsoleArguments(duk_context* context, duk_idx_t count)
    {
        duk_get_global_string(context, "console");
        duk_get_prop_string(context, -1, "format");
        for (duk_idx_t i = 0; i < count; ++i)
        {
            if (!duk_check_type_mask(context, i, DUK_TYPE_MASK_OBJECT))
                continue;
            duk_dup(context, -1);
            duk_dup(context, i);
            duk_call(context, 1);
            duk_replace(context, i);
        }
        duk_pop_2(context);
        duk_push_string(context, " ");
        duk_insert(context, 0);
        duk_join(context, count);
        duk_to_string(context, -1);
    }

    duk_ret_t ConsoleLog(duk_context* context)
    {
        JoinConsoleArguments(context, duk_get_top(context));
        LOG_MESSAGE("%s", duk_get_string(context, -1));
        return 0;
    }

    duk_ret_t ConsoleAssert(duk_context*)
    {
        return 0;
    }

    duk_ret_t Include(duk_context* context)
    {
        if (!duk_is_string(context, 0))
            return duk_type_error(context, "include() only accepts a string as input");
        const char* name = duk_get_string(context, 0);
        bool found = false;
        char* text = ReadScriptFile(name, found);
        if (!found)
            return duk_type_error(context, "Could not find `%s'; unable to include file", name);
        if (!text)
            return duk_type_error(context, "Unable to copy script source from file `%s'", name);
        // A protected call, because an error thrown past this point would skip freeing `text`. A
        // failing include is therefore logged and the including script goes on. The text runs as
        // global code, so its declarations are visible to the includer.
        if (duk_peval_string(context, text) != 0)
        {
            char error[ERROR_TEXT_CAPACITY];
            DescribeEvaluationError(context, error);
            LOG_MESSAGE("Failed to evaluate included script `%s':\n> %s", name, error);
        }
        duk_pop(context);
        Memory::Free(text);
        return 0;
    }

    ErrorCode BindGlobalObjects(duk_context* context)
    {
        duk_push_object(context);
        duk_eval_string(context, s_formatSource);
        duk_put_prop_string(context, -2, "format");
        PutNamedFunction(context, ConsoleAssert, "assert");
        PutNamedFunction(context, ConsoleLog, "log");
        duk_put_global_string(context, "console");
        return ERROR_CODE_NONE;
    }

    // Only a file that opened but gave no text makes this fail. A missing file or a script error
    // is logged, and the context is used without it.
    ErrorCode IncludeGlobalScripts(duk_context* context)
    {
        for (const char* name : s_globalScripts)
        {
            // The engine's own scripts: never taken from a project's folder.
            bool opened = false;
            char* text = ReadCandidate(OS::GetPaths().mediaRoot, "/Media/Scripts", name, opened);
            if (!opened)
            {
                LOG_MESSAGE("Unable to include global script `%s'", name);
                continue;
            }
            if (!text)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to copy script source from file `%s'", name);
            BeginTimedEvaluation(context);
            if (duk_peval_string(context, text) != 0)
            {
                char error[ERROR_TEXT_CAPACITY];
                DescribeEvaluationError(context, error);
                LOG_MESSAGE("Failed to evaluate global script `%s':\n> %s", name, error);
            }
            // Ended only after the error was described, since turning an error into text can run
            // script code too.
            EndTimedEvaluation(context);
            duk_pop(context);
            Memory::Free(text);
        }
        return ERROR_CODE_NONE;
    }

    // `context` is set only once everything succeeded; after a failure it is null. On success the
    // Duktape stack is empty, as BindValues needs for its fixed indices.
    ErrorCode CreateContext(duk_context*& context)
    {
        context = nullptr;
        void* stateMemory = Memory::Allocate(sizeof(ContextState));
        ContextState* state = stateMemory ? new (stateMemory) ContextState() : nullptr;
        duk_context* created = state ? duk_create_heap(nullptr, nullptr, nullptr, state, FatalHandler) : nullptr;
        if (!created)
        {
            Memory::Free(stateMemory);
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to create script execution context");
        }

        ErrorCode code = BindGlobalObjects(created);
        if (code != ERROR_CODE_NONE)
        {
            DestroyContext(created);
            return ReportError(code, __FILE__, __LINE__, "`%s' failed", "Internal::BindGlobalObjects(context)");
        }
        duk_push_global_object(created);
        duk_push_string(created, "include");
        duk_push_c_function(created, Include, 1);
        // Not enumerable, so loops over the global object skip `include`; writable and
        // configurable, so a script can replace it.
        duk_def_prop(created, -3,
                     DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_CLEAR_ENUMERABLE |
                         DUK_DEFPROP_SET_CONFIGURABLE);
        duk_pop(created);

        // Comes last, because these scripts may already use `console` and `include`.
        code = IncludeGlobalScripts(created);
        if (code != ERROR_CODE_NONE)
        {
            DestroyContext(created);
            return ReportError(code, __FILE__, __LINE__, "`%s' failed", "Internal::IncludeGlobalScripts(context)");
        }
        context = created;
        return ERROR_CODE_NONE;
    }

    ErrorCode GetThreadContext(duk_context*& context)
    {
        context = static_cast<duk_context*>(SDL_TLSGet(g_scriptContextSlot));
        if (context)
            return ERROR_CODE_NONE;
        duk_context* created = nullptr;
        // A failure stores nothing in the slot, so the thread's next call tries again.
        const ErrorCode code = CreateContext(created);
        if (code != ERROR_CODE_NONE)
            return code;
        // SDL runs the destructor when one of its threads ends; the main thread's context is
        // released by the tear-down instead.
        const bool mainThread = IsMainThread();
        if (SDL_TLSSet(g_scriptContextSlot, created, mainThread ? nullptr : DestroyContext) != 0)
        {
            DestroyContext(created);
            return REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "%s", SDL_GetError());
        }
        if (mainThread)
            g_mainThreadContext = created;
        context = created;
        return ERROR_CODE_NONE;
    }
}

namespace Scripting
{
    ErrorCode Initialize()
    {
        const Application* application = Application::GetInstance();
        if (!application || !application->m_hotReload)
            return ERROR_CODE_NONE;
        CHECK_STEP(Internal::StartReloadThread(), "Script::StartReloadThread()");
        return ERROR_CODE_NONE;
    }

    void ReleaseReloadThread()
    {
        Internal::ScriptReloadThread* thread = Internal::g_scriptReloadThread;
        if (!thread)
            return;
        thread->~ScriptReloadThread();
        Memory::Free(thread);
        // A second call finds null and returns early.
        Internal::g_scriptReloadThread = nullptr;
    }

    void ReleaseMainThreadContext()
    {
        // SDL_TLSSet acts on the calling thread, so this belongs on the main thread. The slot is
        // emptied before the context goes, or GetThreadContext would return a destroyed one.
        SDL_TLSSet(Internal::g_scriptContextSlot, nullptr, nullptr);
        if (!Internal::g_mainThreadContext)
            return;
        Internal::DestroyContext(Internal::g_mainThreadContext);
        Internal::g_mainThreadContext = nullptr;
    }
}
