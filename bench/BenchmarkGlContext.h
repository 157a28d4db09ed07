#pragma once

#include "Application.h"
#include "Lighting/LightingSystem.h"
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
#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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
    // The lighting family's shared resources (photon buffers, the denoiser) go first, as at the
    // application's tear-down.
    Lighting::LightingSystem::Clear();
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

// The CPU time of a clock (CLOCK_PROCESS_CPUTIME_ID: every thread of the process;
// CLOCK_THREAD_CPUTIME_ID: the calling thread), in seconds.
inline double BenchmarkCpuSeconds(clockid_t clock)
{
    timespec time{};
    clock_gettime(clock, &time);
    return double(time.tv_sec) + double(time.tv_nsec) * 1e-9;
}

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
inline double BenchmarkStatusMiB(const char* field)
{
    FILE* file = std::fopen("/proc/self/status", "r");
    if (!file)
        return 0.0;
    char line[256];
    double value = 0.0;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof(line), file))
        if (std::strncmp(line, field, length) == 0 && line[length] == ':')
        {
            value = std::atof(line + length + 1) / 1024.0;
            break;
        }
    std::fclose(file);
    return value;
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

// The renderer of StartBenchmarkRenderer in a hidden window, over the media root of the source
// tree, made on first use and kept for the whole run; the G-buffer starts at 320x180.
class BenchmarkFrameEnvironment
{
public:
    static BenchmarkFrameEnvironment& Get(const char* title)
    {
        static BenchmarkFrameEnvironment s_environment(title);
        return s_environment;
    }

    bool ready() const { return m_ready; }

    // The G-buffer at the benchmark's size; re-created only when the size changes. The window
    // takes the same size, as the player's does: the passes that draw into the G-buffer take
    // their viewport from it.
    bool resize(uint width, uint height)
    {
        if (width == m_width && height == m_height)
            return true;
        m_width = width;
        m_height = height;
        m_application.m_windowWidth = width;
        m_application.m_windowHeight = height;
        return Rendering::GeometryBuffer::CreateBuffers(width, height) == ERROR_CODE_NONE;
    }

    // What the application does between two turns.
    void endFrame() { EndBenchmarkFrame(m_application); }

    Application& application() { return m_application; }

private:
    explicit BenchmarkFrameEnvironment(const char* title) : m_gl(title)
    {
        if (!m_gl.m_context)
            return;
        m_application.m_windowWidth = m_width;
        m_application.m_windowHeight = m_height;
        m_ready = StartBenchmarkRenderer(m_application, m_width, m_height);
    }

    ~BenchmarkFrameEnvironment()
    {
        if (m_gl.m_context)
            StopBenchmarkRenderer();
    }

    Application m_application{TypeRecordOf<Application>()};
    BenchmarkGlContext m_gl;
    uint m_width = 320;
    uint m_height = 180;
    bool m_ready = false;
};

// Places the mesh in the scene at the world matrix, with no motion since last frame.
inline void AddInstance(Scene& scene, const ObjectRef<Mesh>& mesh, const glm::mat4& world)
{
    // The handle that creation gives names the transform; its scene id does not.
    const ObjectRef<Transform> transform = scene.createObject<Transform>();
    transform.resolve()->m_worldMatrix = world;
    transform.resolve()->m_previousWorldMatrix = world;
    Instance instance;
    instance.m_mesh = mesh;
    instance.m_transform = transform;
    scene.createObject<Instance>(&instance);
}

// A plane 40 units wide with cubes on it in a square grid, lit by one shadow-casting spot light
// and point lights spread over the plane, seen from (0, 18, 30) by the current camera.
struct BenchmarkFrameScene
{
    BenchmarkFrameScene(uint cubeCount, uint lightCount)
    {
        const float extent = 20.0f;
        plane = Scene::CreatePlaneMesh(scene, 1);
        AddInstance(scene, plane, glm::scale(glm::mat4(1.0f), glm::vec3(extent)));
        const ObjectRef<Mesh> cube = Scene::CreateCubeMesh(scene);
        const uint side = uint(std::ceil(std::sqrt(float(cubeCount))));
        const float spacing = 2.0f * extent / float(side + 1);
        for (uint i = 0; i < cubeCount; ++i)
        {
            const glm::vec3 position(-extent + spacing * float(i % side + 1), 0.5f,
                                     -extent + spacing * float(i / side + 1));
            AddInstance(scene, cube, glm::scale(glm::translate(glm::mat4(1.0f), position), glm::vec3(0.5f)));
        }

        Light& spot = *scene.createObject<Light>().resolve();
        spot.m_lightType = Light::TYPE_SPOT;
        spot.m_flags = Light::LIGHT_FLAG_SHADOW_CASTER;
        spot.m_spotOuterAngle = 1.6f;
        spot.m_spotInnerAngle = 1.2f;
        spot.m_outerRadius = 60.0f;
        spot.m_shadowMapSize = 1024;
        const glm::vec3 up(0.0f, 1.0f, 0.0f);
        spot.m_localMatrix = glm::inverse(glm::lookAt(glm::vec3(-15.0f, 20.0f, 10.0f), glm::vec3(0.0f), up));
        spotId = spot.m_id;
        for (uint i = 1; i < lightCount; ++i)
        {
            Light& point = *scene.createObject<Light>().resolve();
            point.m_innerRadius = 2.0f;
            point.m_outerRadius = 6.0f;
            point.m_localMatrix = glm::translate(
                glm::mat4(1.0f), glm::vec3(-extent + 2.0f * extent * float((i * 37) % 101) / 101.0f, 1.5f,
                                           -extent + 2.0f * extent * float((i * 61) % 103) / 103.0f));
        }

        Rendering::RenderInterface::s_camera = Camera();
        Rendering::RenderInterface::s_camera.m_eye = glm::vec3(0.0f, 18.0f, 30.0f);
        Rendering::RenderInterface::s_camera.m_center = glm::vec3(0.0f);
        Rendering::RenderInterface::s_camera.m_far = 200.0f;
    }


    Scene scene;
    ObjectRef<Mesh> plane;
    uint spotId = ObjectBase::NO_ID;
};
