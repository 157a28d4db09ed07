#pragma once

#include "Rendering/GlLoader.h"

#include <GL/glew.h>
#include <SDL2/SDL.h>

// A hidden window with a current GL 4.5 core context for the GPU benchmarks (run them under
// xvfb-run without a display). `m_context` is null when none could be had.
struct BenchmarkGlContext
{
    SDL_Window* m_window = nullptr;
    SDL_GLContext m_context = nullptr;

    explicit BenchmarkGlContext(const char* title)
    {
        if (SDL_Init(SDL_INIT_VIDEO) != 0)
            return;
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        m_window = SDL_CreateWindow(title, 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (m_window)
            m_context = SDL_GL_CreateContext(m_window);
        if (m_context && Rendering::LoadGlFunctions() != GLEW_OK)
        {
            SDL_GL_DeleteContext(m_context);
            m_context = nullptr;
        }
    }

    BenchmarkGlContext(const BenchmarkGlContext&) = delete;
    BenchmarkGlContext& operator=(const BenchmarkGlContext&) = delete;

    ~BenchmarkGlContext()
    {
        if (m_context)
            SDL_GL_DeleteContext(m_context);
        if (m_window)
            SDL_DestroyWindow(m_window);
        SDL_Quit();
    }
};
