# Run as a build step (cmake -P): copies Duktape's amalgamated source and public header into the
# build tree and writes the copy of its configuration header that the engine compiles with. The
# distribution's configuration leaves out the executor's interrupt counter, without which a script
# that never ends cannot be stopped; this copy turns it on together with the timeout check, which
# calls the engine's time-limit hook. Nothing else of the configuration changes.
#
# Inputs: DUKTAPE_SOURCE_DIR (the folder of duktape.c, duktape.h, duk_config.h) and OUTPUT_DIR.

file(MAKE_DIRECTORY ${OUTPUT_DIR})
file(COPY_FILE ${DUKTAPE_SOURCE_DIR}/duktape.c ${OUTPUT_DIR}/duktape.c ONLY_IF_DIFFERENT)
file(COPY_FILE ${DUKTAPE_SOURCE_DIR}/duktape.h ${OUTPUT_DIR}/duktape.h ONLY_IF_DIFFERENT)

file(READ ${DUKTAPE_SOURCE_DIR}/duk_config.h config)

# A header that no longer carries these lines would silently lose the time limit: stop instead.
foreach(option DUK_USE_INTERRUPT_COUNTER DUK_USE_EXEC_TIMEOUT_CHECK)
    string(FIND "${config}" "\n#undef ${option}\n" position)
    if(position EQUAL -1)
        message(FATAL_ERROR "${DUKTAPE_SOURCE_DIR}/duk_config.h has no '#undef ${option}' line to turn on")
    endif()
endforeach()

string(REPLACE "\n#undef DUK_USE_INTERRUPT_COUNTER\n" "\n#define DUK_USE_INTERRUPT_COUNTER\n" config "${config}")
string(REPLACE "\n#undef DUK_USE_EXEC_TIMEOUT_CHECK\n"
"
#if defined(__cplusplus)
extern \"C\" {
#endif
/* The engine's hook: non-zero once the running evaluation has used up its time. */
int SarnuScriptTimeLimitReached(void *udata);
#if defined(__cplusplus)
}
#endif
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) SarnuScriptTimeLimitReached((udata))
" config "${config}")

# Written only when it changes, so that a re-run does not rebuild every user of the header.
set(target ${OUTPUT_DIR}/duk_config.h)
set(previous "")
if(EXISTS ${target})
    file(READ ${target} previous)
endif()
if(NOT previous STREQUAL config)
    file(WRITE ${target} "${config}")
endif()
