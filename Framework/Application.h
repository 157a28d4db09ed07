#pragma once

#include "Error.h"
#include "InputMapper.h"
#include "Rendering/RenderDebug.h"
#include "TypeRecord.h"

#include <chrono>

struct SDL_Window;
class Scene;

struct ApplicationViewport
{
    uint x;
    uint y;
    uint width;
    uint height;
    float aspectRatio;
};

// Result of fitting a requested viewport into the window: where the frame is shown (y from the
// bottom) and the render size. An aspect of 0 in the fitted viewport means no bars.
struct ViewportFit
{
    ApplicationViewport fitted;
    uint renderWidth;
    uint renderHeight;
};
ViewportFit FitViewport(const ApplicationViewport& applied, int windowWidth, int windowHeight);

// Owns the whole life of the process: start-up, the frame loop and tear-down. Exactly one
// object of a derived class exists, as a static of the program.
class Application
{
public:
    struct ResizeWindowCallback
    {
        ErrorCode (*m_callback)(uint width, uint height, void* userData);
        void* m_userData;
        ResizeWindowCallback* m_next;
    };

    struct MinimizeWindowCallback
    {
        ErrorCode (*m_callback)(void* userData);
        void* m_userData;
        MinimizeWindowCallback* m_next;
    };

    explicit Application(const TypeRecord& typeRecord);
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    virtual ~Application();

    virtual ErrorCode initializeApplication(int argc, char** argv);
    virtual ErrorCode terminateApplication();
    virtual ErrorCode initializeScene();
    virtual ErrorCode terminateScene();
    virtual ErrorCode update();
    virtual ErrorCode render();
    virtual ErrorCode renderGui();

    static Application* GetInstance();

    // Start-up, frame loop and tear-down; the result is the process exit code.
    ErrorCode run(int argc, char** argv);
    ErrorCode newFrame();
    ErrorCode resizeWindow();
    // Item of the parallel copy of each mesh's and transform's matrix into its previous-frame slot.
    static void runItem(Scene* scene, uint i);

    ErrorCode bindResizeWindowCallback(ErrorCode (*callback)(uint, uint, void*), void* userData);
    ErrorCode bindMinimizeWindowCallback(ErrorCode (*callback)(void*), void* userData);
    void unbindMinimizeWindowCallback(ErrorCode (*callback)(void*), void* userData);

    uint getWindowWidth() const { return m_windowWidth; }
    uint getWindowHeight() const { return m_windowHeight; }
    uint getMaxAnisotropy() const { return m_maxAnisotropy; }
    uint getFrameCount() const { return m_frameCount; }
    double getDeltaTime() const { return m_deltaTime; }
    const TypeRecord& getTypeRecord() const { return *m_typeRecord; }

    const TypeRecord* m_typeRecord;
    bool m_hotReload = false;
    bool m_showGui = true;
    bool m_quit = false;
    InputMapper m_inputMapper;
    void* m_glContext = nullptr;
    uint m_mainThreadId = 0;
    ApplicationViewport m_appliedViewport{};
    ApplicationViewport m_requestedViewport{};
    ApplicationViewport m_fittedViewport{};
    double m_deltaTime = 0.0;
    uint m_frameCount = 0;
    uint m_threadCount;
    uint m_refreshRate = 60;
    uint m_maxAnisotropy = 8;
    uint m_maxDrawCount = 0x8000;
    uint m_maxDispatchCount = 256;
    uint m_maxIndexCount = 0x80000;
    uint m_maxVertexCount = 0x20000;
    uint m_gpuScratchBufferSize = 0x4000000;
    const char* m_guiFontName = "OpenSans-Semibold.ttf";
    float m_guiFontSize = 16.0f;
    float m_clearColor[4] = {0.1f, 0.1f, 0.8f, 1.0f};
    Rendering::CpuTimer m_cpuTimer;
    Rendering::GpuTimer m_gpuTimer;
    SDL_Window* m_window = nullptr;
    const char* m_windowTitle = "Application";
    uint m_windowWidth = 1280;
    uint m_windowHeight = 720;
    bool m_startHidden = false;
    bool m_maximized = false;
    bool m_minimized = false;
    bool m_resizable = true;
    uint m_displayIndex = 0;
    // On the software rasterizer, keeps each of its worker threads on a processor of its own
    // (see Rendering::SpreadDriverThreads).
    bool m_spreadDriverThreads = false;
    // The first turns, never shown, are drawn at the render size divided by this much: they still
    // build every program and make every resource the show needs, at a fraction of the pixels.
    // The turn after them makes the full-size targets.
    uint m_reducedTurnCount = 0;
    uint m_reducedSizeDivisor = 1;
    ResizeWindowCallback* m_resizeWindowCallbacks = nullptr;
    MinimizeWindowCallback* m_minimizeWindowCallbacks = nullptr;

private:
    std::chrono::steady_clock::time_point m_launchTime;
    // Start-up steps that created something, in order; a failing start-up releases them in reverse.
    enum StartedStep : uint
    {
        STARTED_GL_CONTEXT,
        STARTED_THREAD_POOL,
        STARTED_GUI_RENDERER,
        STARTED_SHADER_RELOAD_THREAD,
        STARTED_SHADER_CACHE,
        STARTED_RENDERING,
        STARTED_VERTEX_DATA_STORE,
        STARTED_GEOMETRY_BUFFER,
        STARTED_DEFAULT_SAMPLERS,
        STARTED_GPU_TIMER_QUERIES,
        STARTED_TEXTURE_CACHE,
        STARTED_DEFAULT_MESHES,
        STARTED_NODE_FACTORY,
        STARTED_SCRIPTING,
        STARTED_EDITING,
        STARTED_APPLICATION,
        STARTED_SCENE,
        STARTED_STEP_COUNT,
    };

    ErrorCode startUp(int argc, char** argv);
    ErrorCode openWindow();
    // Releases the started services in tear-down order. After a failed start-up every started
    // service is released; otherwise the first failing step ends the walk.
    ErrorCode tearDown(bool afterFailedStartUp);
    void closePlatform();
    void runTurn(double& time, uint windowId);
    void handleWindowEvent(uint8 event);
    void logFailedStep(ErrorCode code, const char* step) const;
    void releaseCallbacks();
    uint renderSizeDivisor() const;

    bool isStarted(StartedStep step) const { return (m_startedSteps >> step) & 1; }
    void markStarted(StartedStep step) { m_startedSteps |= 1u << step; }

    uint m_startedSteps = 0;
    uint m_appliedSizeDivisor = 1;
    bool m_audioOpen = false;
};

REFLECT_TYPE(Application, "Application");
