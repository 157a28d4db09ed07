#pragma once

#include "Application.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/GlLoader.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
#include "Rendering/RenderDebug.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderPass.h"
#include "Rendering/Rendering.h"
#include "Rendering/TextureCache.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"
#include "ThreadPool.h"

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

// A hidden GL 4.5 window with the renderer, the vertex data store and the scene's GPU resources
// as start-up leaves them, made on first use and kept for the whole run.
class BenchmarkSceneEnvironment
{
public:
    static BenchmarkSceneEnvironment& Get(const char* title)
    {
        static BenchmarkSceneEnvironment s_environment(title);
        return s_environment;
    }

    bool ready() const { return m_ready; }

private:
    explicit BenchmarkSceneEnvironment(const char* title) : m_gl(title)
    {
        if (!m_gl.m_context)
            return;
        m_ready = Rendering::Initialize(m_application.m_maxDrawCount, m_application.m_maxDispatchCount,
                                        m_application.m_gpuScratchBufferSize) == ERROR_CODE_NONE &&
                  Rendering::VertexDataStore::Create(m_application.m_maxVertexCount, m_application.m_maxIndexCount,
                                                     m_application.m_maxDrawCount) == ERROR_CODE_NONE &&
                  Scene::CreateDefaultMeshes() == ERROR_CODE_NONE;
    }

    ~BenchmarkSceneEnvironment()
    {
        if (!m_gl.m_context)
            return;
        Scene::DestroyDefaultMeshes();
        Rendering::VertexDataStore::Destroy();
        Rendering::Terminate();
    }

    Application m_application{TypeRecordOf<Application>()};
    BenchmarkGlContext m_gl;
    bool m_ready = false;
};

// The renderer as the player's start-up leaves it, in a benchmark's current GL context: the thread
// pool, the program cache, the vertex store, the G-buffer at width x height, the default samplers,
// the texture cache, the default meshes and the timer queries. False when a step fails.
inline bool StartBenchmarkRenderer(const Application& application, uint width, uint height)
{
    using namespace Rendering;
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glEnable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
    ThreadPool::Destroy();
    const bool ready =
        ThreadPool::Create(application.m_threadCount) == ERROR_CODE_NONE &&
        Program::InitializeShaderCache() == ERROR_CODE_NONE &&
        Rendering::Initialize(application.m_maxDrawCount, application.m_maxDispatchCount,
                              application.m_gpuScratchBufferSize) == ERROR_CODE_NONE &&
        VertexDataStore::Create(application.m_maxVertexCount, application.m_maxIndexCount,
                                application.m_maxDrawCount) == ERROR_CODE_NONE &&
        GeometryBuffer::CheckLookupTables() == ERROR_CODE_NONE &&
        GeometryBuffer::CreateBuffers(width, height) == ERROR_CODE_NONE &&
        SamplerState::CreateDefaultSamplerStates() == ERROR_CODE_NONE && TextureCache::Create() == ERROR_CODE_NONE &&
        Scene::CreateDefaultMeshes() == ERROR_CODE_NONE;
    GpuTimer::CreateQueries();
    return ready;
}

// Tear-down of what StartBenchmarkRenderer made, in reverse order, while the context is current.
inline void StopBenchmarkRenderer()
{
    using namespace Rendering;
    Scene::DestroyDefaultMeshes();
    TextureCache::Destroy();
    GpuTimer::DeleteQueries();
    GeometryBuffer::DestroyBuffers();
    RenderPass::FreeListBuffers();
    SamplerState::DestroyDefaultSamplerStates();
    ComputePipelineState::ClearCachedPipelineStateObjects();
    GraphicsPipelineState::ClearCachedPipelineStateObjects();
    Program::TerminateShaderCache();
    VertexDataStore::Destroy();
    Rendering::Terminate();
    ThreadPool::Destroy();
}

// What the application does between two turns.
inline void EndBenchmarkFrame(Application& application)
{
    using namespace Rendering;
    RenderInterface::FenceFramePools(GetFrameSlot());
    ++application.m_frameCount;
    RenderInterface::BeginFramePools(GetFrameSlot());
    RenderPass::ResetListCursors();
    Scene::BeginFrame();
}
