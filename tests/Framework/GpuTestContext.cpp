/*
 * Creates a hidden SDL window with an OpenGL context and shares both among the tests of the
 * process through file-level state. Suite and test setup both ask for the context, but work is
 * done only until there is one or a failure is recorded. Each test then makes it current and
 * starts with no GL error pending.
 */
#include "GpuTestContext.h"

#include "Rendering/GlLoader.h"

#include <GL/glew.h>
#include <SDL2/SDL.h>

#include <string>

namespace
{
    SDL_Window* s_window = nullptr;
    SDL_GLContext s_context = nullptr;
    std::string s_failure;

    // Also clears up a half-made attempt. The context goes before its window, and the null
    // pointers let the next attempt start afresh.
    void DestroyContext()
    {
        if (s_context)
            SDL_GL_DeleteContext(s_context);
        if (s_window)
            SDL_DestroyWindow(s_window);
        s_context = nullptr;
        s_window = nullptr;
    }

    // Empty on success, otherwise what went wrong.
    std::string TryCreateContext()
    {
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        s_window = SDL_CreateWindow("GpuTests", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (!s_window)
            return std::string("SDL_CreateWindow failed: ") + SDL_GetError();
        s_context = SDL_GL_CreateContext(s_window);
        if (!s_context)
            return std::string("SDL_GL_CreateContext failed: ") + SDL_GetError();
        // Needs a current context, which SDL_GL_CreateContext has just provided.
        if (const uint code = Rendering::LoadGlFunctions(); code != GLEW_OK)
            return std::string("glewInit failed: ") + reinterpret_cast<const char*>(glewGetErrorString(code));
        const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
        // A driver may give another version than the one requested, so the result is checked.
        if (!version || std::string(version).find("4.5 (Core Profile)") == std::string::npos)
            return std::string("not a 4.5 core context: ") + (version ? version : "(none)");
        return {};
    }

    // One context for the whole test process, made on first use and kept until exit. A virtual
    // display that resets when its last client leaves refuses a connection that comes during the
    // reset, so it is tried a few times.
    void CreateContext()
    {
        // A recorded failure is final: later tests report it at once instead of trying again.
        if (s_context || !s_failure.empty())
            return;
        if (SDL_Init(SDL_INIT_VIDEO) != 0)
        {
            s_failure = std::string("SDL_Init failed: ") + SDL_GetError();
            return;
        }
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            s_failure = TryCreateContext();
            if (s_failure.empty())
                return;
            DestroyContext();
            SDL_Delay(200);
        }
    }
}

void GpuTest::SetUpTestSuite()
{
    CreateContext();
}

void GpuTest::SetUp()
{
    CreateContext();
    // A fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(s_failure.empty()) << s_failure;
    SDL_GL_MakeCurrent(s_window, s_context);
    // One call returns one error flag, and several may be set.
    while (glGetError() != GL_NO_ERROR)
    {
    }
}
