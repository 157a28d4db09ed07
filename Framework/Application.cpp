/*
 * Runs the process from start-up through the turn loop to tear-down. run calls startUp, repeats
 * runTurn until m_quit is set, then calls tearDown and closePlatform. startUp marks its steps as
 * started, and tearDown reads those marks so that a start that broke off halfway can still be
 * released. A turn handles events, applies a changed viewport or render size through resizeWindow,
 * then calls the overridable update, render and renderGui hooks and swaps the window. m_frameCount
 * ties the turns together: it picks the frame pool and decides how long the reduced render size
 * lasts.
 */
#include "Application.h"

#include "Compositing/TAA.h"
#include "Editing/Editing.h"
#include "Internal/GuiRenderer.h"
#include "Memory.h"
#include "OS.h"
#include "PendingServices.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/Runtime.h"
#include "Scene.h"
#include "Scripting/Scripting.h"
#include "System/SystemBase.h"
#include "Rendering/Draw.h"
#include "Rendering/DriverThreads.h"
#include "Rendering/GlLoader.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
#include "Rendering/RenderDebug.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderPass.h"
#include "Rendering/Rendering.h"
#include "Rendering/Shader.h"
#include "Rendering/ShadowMaps.h"
#include "Rendering/Texture.h"
#include "Rendering/TextureCache.h"
#include "Rendering/VertexDataStore.h"
#include "ThreadPool.h"

#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

// A failing step of the turn is logged with the application's name and the turn goes on.
#define LOG_FAILED_STEP(code, stepText)                                                                      \
    LOG_MESSAGE("%s::%s failed (0x%x: %s)", m_typeRecord->m_name, stepText, code, GetErrorString(code))

// The do/while makes the macro a single statement, so it can be the body of an if without braces,
// as with renderGui. The call is evaluated once, and its code goes no further than the log.
#define LOGGED_STEP(call, stepText)                                                                          \
    do                                                                                                       \
    {                                                                                                        \
        const ErrorCode stepCode_ = (call);                                                                  \
        if (stepCode_ != ERROR_CODE_NONE)                                                                    \
            LOG_FAILED_STEP(stepCode_, stepText);                                                            \
    } while (0)

// startUp passes these SDL values as plain numbers. The build stops here if the SDL headers in use
// define them differently.
static_assert(SDL_INIT_AUDIO == 0x00000010u && SDL_INIT_VIDEO == 0x00000020u && SDL_INIT_EVENTS == 0x00004000u);
static_assert(AUDIO_S16LSB == 0x8010);

namespace
{
    // Points at the application built last, without owning it; null before the first constructor
    // has run and after that application is destroyed.
    Application* s_instance = nullptr;

    // Halves round away from zero, whatever the current floating-point rounding mode: 816.5 gives
    // 817.
    int RoundToInt(float value)
    {
        return int(std::lround(value));
    }

    // The bars around a letterboxed or pillarboxed frame show the clear colour.
    ErrorCode ClearLetterboxBars(const Application& application)
    {
        Rendering::GraphicsPipelineStateDescriptor descriptor;
        const ApplicationViewport& viewport = application.m_appliedViewport;
        if (viewport.width != 0 && viewport.height != 0)
        {
            // The applied viewport counts y from the top of the window, the pipeline state from
            // the bottom. In a window 1080 high, y 100 and height 900 leave 80 below. The clamp
            // stops a viewport that reaches past the lower edge from turning into a huge unsigned
            // value.
            const int bottom = int(application.m_windowHeight) - int(viewport.y) - int(viewport.height);
            descriptor.m_viewport[0] = viewport.x;
            descriptor.m_viewport[1] = uint(std::max(bottom, 0));
            descriptor.m_viewport[2] = viewport.width;
            descriptor.m_viewport[3] = viewport.height;
        }
        else
        {
            descriptor.m_viewport[2] = application.m_windowWidth;
            descriptor.m_viewport[3] = application.m_windowHeight;
        }
        Rendering::RenderInterface::SavedState savedState;
        Rendering::RenderInterface::SaveState(savedState);
        Rendering::GraphicsPipelineState* state = Rendering::GraphicsPipelineState::Create(descriptor);
        Rendering::RenderInterface::s_graphicsPipelineState = state;
        // The code is held until the temporary state is released and the saved one is back, so
        // that a failed clear does not leave the bars' state installed.
        const ErrorCode code =
            Rendering::RenderInterface::Clear(Rendering::RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT);
        Rendering::GraphicsPipelineState::Release(state);
        Rendering::RenderInterface::RestoreState(savedState);
        if (code != ERROR_CODE_NONE)
            return ReportError(
                code, __FILE__, __LINE__, "`%s' failed",
                "Rendering::RenderInterface::Clear(Rendering::RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT)");
        return ERROR_CODE_NONE;
    }
}

// Works out two results: the rectangle the image fills, with y counted from the bottom, and the
// size to render at, which is capped to the window. The aspect narrows one side of the viewport
// and centres the image along it. A viewport with a zero width or height stands for the whole
// window.
ViewportFit FitViewport(const ApplicationViewport& applied, int windowWidth, int windowHeight)
{
    ViewportFit fit{};
    ApplicationViewport v = applied;
    if (v.width != 0 && v.height != 0)
    {
        fit.renderWidth = uint(std::min(windowWidth, int(v.width)));
        fit.renderHeight = uint(std::min(windowHeight, int(v.height)));
    }
    else
    {
        v.x = 0;
        v.y = 0;
        v.width = uint(windowWidth);
        v.height = uint(windowHeight);
        fit.renderWidth = uint(windowWidth);
        fit.renderHeight = uint(windowHeight);
    }

    // From here v keeps the viewport as requested, with y from the top, while fit.fitted becomes
    // the adjusted rectangle with y from the bottom.
    fit.fitted = v;
    if (v.width != 0 && v.height != 0)
        fit.fitted.y = uint(std::max(windowHeight - int(v.y) - int(v.height), 0));

    // Only a positive, finite aspect can be fitted; anything else shows the whole viewport.
    const float aspect = v.aspectRatio;
    // Written as a negated comparison so that NaN is caught as well: NaN > 0 is false. The zero
    // aspect stored here tells newFrame that there are no bars to clear.
    if (!(aspect > 0.0f) || !std::isfinite(aspect))
    {
        fit.fitted.aspectRatio = 0.0f;
        return fit;
    }

    const uint fitW = uint(RoundToInt(float(v.height) * aspect));
    const uint fitH = uint(RoundToInt(float(v.width) / aspect));
    // The height needed at full width decides where the bars go. In a 1920x1080 window, aspect
    // 1.25 needs 1536 rows, too many, so the width becomes 1350 and x 285. Aspect 2 needs 960
    // rows, so the full width stays, the height becomes 960 and y 60.
    if (fitH > v.height)
    {
        fit.fitted.width = fitW;
        // The subtraction is unsigned; std::min keeps it at zero or above should rounding make
        // fitW larger than the viewport.
        fit.fitted.x += (v.width - std::min(fitW, v.width)) / 2;
        if (int(fitW) < int(fit.renderWidth))
            fit.renderWidth = fitW;
    }
    else
    {
        fit.fitted.height = fitH;
        fit.fitted.y += (v.height - std::min(fitH, v.height)) / 2;
        fit.renderHeight = std::min(fit.renderHeight, fitH);
    }
    // An aspect that matches the viewport leaves no bars, so it is reported as zero. A full
    // 1920x1080 window at 16:9 ends here with the rectangle unchanged.
    if (fit.fitted.x == v.x && fit.fitted.y == v.y && fit.fitted.width == v.width && fit.fitted.height == v.height)
        fit.fitted.aspectRatio = 0.0f;
    return fit;
}

// The type record is kept by address, so it has to outlive the application. SDL_GetCPUCount needs
// no SDL_Init, which lets an application be a static object built before main.
Application::Application(const TypeRecord& typeRecord)
    : m_typeRecord(&typeRecord)
    , m_threadCount(uint(SDL_GetCPUCount()))
{
    s_instance = this;
}

Application::~Application()
{
    // An older application that is destroyed must not unset a newer one that has since taken its
    // place.
    if (s_instance == this)
        s_instance = nullptr;
}

Application* Application::GetInstance()
{
    return s_instance;
}

// This and the hooks below succeed without doing anything, so a derived class overrides just those
// it needs. A failure of the two initialize hooks ends run; a failure of update, render or
// renderGui is logged and the loop goes on.
ErrorCode Application::initializeApplication(int, char**)
{
    return ERROR_CODE_NONE;
}

ErrorCode Application::terminateApplication()
{
    return ERROR_CODE_NONE;
}

ErrorCode Application::initializeScene()
{
    return ERROR_CODE_NONE;
}

ErrorCode Application::terminateScene()
{
    return ERROR_CODE_NONE;
}

ErrorCode Application::update()
{
    return ERROR_CODE_NONE;
}

ErrorCode Application::render()
{
    return ERROR_CODE_NONE;
}

ErrorCode Application::renderGui()
{
    return ERROR_CODE_NONE;
}

// Returns the start-up error if there is one, otherwise the result of tearDown. closePlatform
// comes after tearDown on both paths, because the release steps still need the GL context.
ErrorCode Application::run(int argc, char** argv)
{
    m_launchTime = std::chrono::steady_clock::now();
    const ErrorCode startCode = startUp(argc, argv);
    if (startCode != ERROR_CODE_NONE)
    {
        // The result is dropped on purpose of the return below: the caller gets the error that
        // stopped the start, not one that followed from it.
        tearDown(true);
        closePlatform();
        return startCode;
    }

    // Taken after start-up, so the first turn's delta does not include the loading time.
    double time = OS::GetTime();
    const uint windowId = SDL_GetWindowID(m_window);
    // The condition is tested at the end, so one turn runs even if m_quit was set during start-up.
    do
    {
        runTurn(time, windowId);
    } while (!m_quit);

    const ErrorCode code = tearDown(false);
    closePlatform();
    return code;
}

// The order matters: later steps build on earlier ones, and a mark set right after its step tells
// tearDown what there is to release. A new step needs its mark here and a matching release there.
ErrorCode Application::startUp(int argc, char** argv)
{
    // Before the driver makes its first target.
    OS::MapLargeBlocksApart();
    OS::KeepHeapTopForReuse();
    // Before the window: the driver may start its threads as soon as it is loaded.
    const std::vector<OS::ThreadEntry> threadsBeforeDriver =
        m_spreadDriverThreads ? OS::ListThreads() : std::vector<OS::ThreadEntry>();
    // Audio, video and events, in that order; together 0x4030.
    CHECK(SDL_Init(0x00000010u | 0x00000020u | 0x00004000u));
    // 22050 Hz, signed 16-bit little-endian, stereo, in chunks of 4096 sample frames, about 186 ms
    // each. Audio has its own flag in place of a start mark because closePlatform closes it, not
    // tearDown.
    CHECK(Mix_OpenAudio(22050, 0x8010, 2, 4096));
    m_audioOpen = true;
    m_mainThreadId = uint(SDL_ThreadID());

    // An empty path means that no media folder was found. It is tested before the window opens, so
    // this failure shows no window.
    if (!OS::GetPaths().mediaRoot[0])
        return REPORT_ERROR(ERROR_CODE_FATAL_ERROR, "Unable to locate media path");

    const ErrorCode windowCode = openWindow();
    if (windowCode != ERROR_CODE_NONE)
        return windowCode;
    markStarted(STARTED_GL_CONTEXT);
    // Placed between the creation of the GL context and that of the thread pool, with the threads
    // listed before SDL_Init as the baseline.
    if (m_spreadDriverThreads)
        Rendering::SpreadDriverThreads(threadsBeforeDriver, OS::GetCurrentThreadId());

    CHECK(ThreadPool::Create(m_threadCount));
    markStarted(STARTED_THREAD_POOL);
    CHECK(Internal::GuiRenderer::Initialize());
    markStarted(STARTED_GUI_RENDERER);
    // Without hot reload the mark stays unset, and tearDown then has no reload thread to join.
    if (m_hotReload)
    {
        CHECK(Rendering::Shader::StartReloadThread());
        markStarted(STARTED_SHADER_RELOAD_THREAD);
    }
    CHECK(Rendering::Program::InitializeShaderCache());
    markStarted(STARTED_SHADER_CACHE);
    CHECK(Rendering::Initialize(m_maxDrawCount, m_maxDispatchCount, m_gpuScratchBufferSize));
    markStarted(STARTED_RENDERING);
    CHECK(Rendering::VertexDataStore::Create(m_maxVertexCount, m_maxIndexCount, m_maxDrawCount));
    markStarted(STARTED_VERTEX_DATA_STORE);
    CHECK(Rendering::GeometryBuffer::CheckLookupTables());
    // A reduced warm-up draws its first turn at a fraction of the window: targets at the window's
    // size would be made (and zeroed by the driver) only to be replaced by that turn.
    const uint divisor = renderSizeDivisor();
    // At 1920x1080 a divisor of 8 makes targets of 240x135. The lower bound of 1 covers a window
    // smaller than the divisor. m_windowWidth and m_windowHeight keep the full size here;
    // resizeWindow changes them later.
    CHECK(Rendering::GeometryBuffer::CreateBuffers(std::max(m_windowWidth / divisor, 1u),
                                                   std::max(m_windowHeight / divisor, 1u)));
    markStarted(STARTED_GEOMETRY_BUFFER);
    CHECK(Rendering::SamplerState::CreateDefaultSamplerStates());
    markStarted(STARTED_DEFAULT_SAMPLERS);
    Rendering::GpuTimer::CreateQueries();
    markStarted(STARTED_GPU_TIMER_QUERIES);
    CHECK(Rendering::TextureCache::Create());
    markStarted(STARTED_TEXTURE_CACHE);
    CHECK(Scene::CreateDefaultMeshes());
    markStarted(STARTED_DEFAULT_MESHES);
    Runtime::FillNodeFactory();
    markStarted(STARTED_NODE_FACTORY);
    CHECK(Scripting::Initialize());
    markStarted(STARTED_SCRIPTING);
    CHECK(Editing::Initialize());
    markStarted(STARTED_EDITING);

    // The hooks are released on a failed start-up even when they fail themselves, so that what
    // they made before failing goes too.
    markStarted(STARTED_APPLICATION);
    CHECK(initializeApplication(argc, argv));
    markStarted(STARTED_SCENE);
    CHECK(initializeScene());
    return ERROR_CODE_NONE;
}

// Opens the window, shows the splash through its plain surface, then creates the GL context and
// loads the GL functions. What it has made when it fails stays in m_window and m_glContext, where
// closePlatform finds it.
ErrorCode Application::openWindow()
{
    // The attributes have to be set before SDL_CreateWindow, since the window's pixel format is
    // chosen from them.
    SDL_GL_SetAttribute(SDL_GL_ACCELERATED_VISUAL, 1);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    // Without this, asking for the splash surface makes SDL rebuild the GL attributes and the
    // context comes back as a compatibility profile.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");

    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI;
    if (m_startHidden)
        flags |= SDL_WINDOW_HIDDEN;
    if (m_resizable)
        flags |= SDL_WINDOW_RESIZABLE;
    m_window = SDL_CreateWindow(m_windowTitle, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, int(m_windowWidth),
                                int(m_windowHeight), flags);
    if (!m_window)
        return REPORT_ERROR(ERROR_CODE_FATAL_ERROR, "Failed to create window");

    // An index past the last display falls back to the last one: with two displays, 3 becomes 1. A
    // count of zero or a negative error value gives display 0.
    m_displayIndex = std::min(m_displayIndex, uint(std::max(SDL_GetNumVideoDisplays(), 1) - 1));
    SDL_Rect bounds{};
    SDL_GetDisplayBounds(int(m_displayIndex), &bounds);
    // Taking the larger value first keeps the unsigned subtraction from wrapping. A display 2560
    // wide leaves 640 spare beside a 1920 window, which moves it in by 320; a 1280 display leaves
    // 0, and the window starts at the display's edge.
    const uint spareWidth = std::max(uint(bounds.w), m_windowWidth) - m_windowWidth;
    const uint spareHeight = std::max(uint(bounds.h), m_windowHeight) - m_windowHeight;
    SDL_SetWindowPosition(m_window, bounds.x + int(spareWidth / 2), bounds.y + int(spareHeight / 2));

    SDL_ShowCursor(SDL_DISABLE);
    // SDL makes a window fullscreen on the display it lies on, so the move above has to come
    // first.
    SDL_SetWindowFullscreen(m_window, SDL_WINDOW_FULLSCREEN);
    m_minimized = false;

    if (SDL_Surface* surface = SDL_GetWindowSurface(m_window))
    {
        // The 1 makes SDL close the stream. The picture is copied unscaled to the top left corner;
        // without a picture the window is filled with black.
        SDL_Surface* splash = SDL_LoadBMP_RW(OS::OpenFileStream("Splash-Loader.bmp"), 1);
        if (splash)
        {
            SDL_BlitSurface(splash, nullptr, surface, nullptr);
            SDL_FreeSurface(splash);
        }
        else
        {
            SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0, 0, 0));
        }
        SDL_UpdateWindowSurface(m_window);
    }

    // The zero format leaves the pixel format open. SDL looks for a mode at least as large as the
    // size asked for and weighs size before format and refresh rate.
    SDL_DisplayMode desired{0, int(m_windowWidth), int(m_windowHeight), int(m_refreshRate), nullptr};
    SDL_DisplayMode closest{};
    SDL_GetClosestDisplayMode(int(m_displayIndex), &desired, &closest);
    CHECK(SDL_SetWindowDisplayMode(m_window, &closest));

    m_glContext = SDL_GL_CreateContext(m_window);
    if (!m_glContext)
    {
        int major = 0;
        int minor = 0;
        SDL_GL_GetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, &major);
        SDL_GL_GetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, &minor);
        char message[128];
        std::snprintf(message, sizeof(message), "Failed to create OpenGL %d.%d context (0x%x: %s)", major, minor,
                      ERROR_CODE_FATAL_ERROR, GetErrorString(ERROR_CODE_FATAL_ERROR));
        OS::ShowErrorMessage("SarnuEngine", message);
        return REPORT_ERROR(ERROR_CODE_FATAL_ERROR, "Failed to create OpenGL %d.%d context", major, minor);
    }

    // No vertical synchronisation under a virtual display; that is no error.
    SDL_GL_SetSwapInterval(1);
    // Needs the context to be current, which SDL_GL_CreateContext has seen to. The GL calls below
    // go through the functions loaded here.
    const GLenum glewCode = Rendering::LoadGlFunctions();
    if (glewCode != GLEW_OK)
        return REPORT_ERROR(ERROR_CODE_FATAL_ERROR, "Failed to initialize GLEW: %s",
                            reinterpret_cast<const char*>(glewGetErrorString(glewCode)));

    LOG_MESSAGE("OpenGL initialized with context %s\n> Selected device is %s\n> Supported shader model is %s",
                reinterpret_cast<const char*>(glGetString(GL_VERSION)),
                reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
                reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION)));

    // The render interface's state cache assumes exactly this state.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // With an alignment of 1, rows lie in memory without padding. The GL default of 4 would expect
    // a row of 3 bytes to take 4.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glDisable(GL_BLEND);
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    glBlendColor(0, 0, 0, 0);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_DEPTH_CLAMP);
    glDisable(GL_POLYGON_OFFSET_FILL);
    glDepthMask(GL_TRUE);
    glDepthFunc(GL_LESS);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glDisable(GL_SCISSOR_TEST);
    glEnable(GL_PROGRAM_POINT_SIZE);
    glEnable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
    glClearColor(0, 0, 0, 1);
    glClearDepth(1.0);
    glLineWidth(1.0f);
    return ERROR_CODE_NONE;
}

// time holds the clock reading that ended the last turn and is moved on at the end of this one.
// Failing steps are logged, so one bad step does not end the loop; m_quit does.
void Application::runTurn(double& time, uint windowId)
{
    SDL_Event event;
    // The queue is emptied before drawing. A quit event just sets the flag, so the turn under way
    // still runs to its end.
    while (SDL_PollEvent(&event))
    {
        if (event.type == SDL_QUIT)
            m_quit = true;
        else if (event.type == SDL_WINDOWEVENT)
            handleWindowEvent(event.window.event);
        else
            m_inputMapper.processEvent(windowId, event);
    }

    const ApplicationViewport& requested = m_requestedViewport;
    // A request written during update or render is picked up here on the next turn. The divisor is
    // compared as well, because it changes with m_frameCount while the request stays the same.
    if (requested.x != m_appliedViewport.x || requested.y != m_appliedViewport.y ||
        requested.width != m_appliedViewport.width || requested.height != m_appliedViewport.height ||
        !(requested.aspectRatio == m_appliedViewport.aspectRatio) || renderSizeDivisor() != m_appliedSizeDivisor)
    {
        // Copied first because resizeWindow reads m_appliedViewport, not the request. A resize
        // that fails is then not set off again next turn by the same difference.
        m_appliedViewport = requested;
        LOGGED_STEP(resizeWindow(), "resizeWindow()");
    }

    if (!m_minimized)
    {
        LOGGED_STEP(newFrame(), "newFrame()");
        m_cpuTimer.begin();
        m_gpuTimer.begin();
        LOGGED_STEP(update(), "update()");
        LOGGED_STEP(render(), "render()");
        if (m_showGui)
            LOGGED_STEP(renderGui(), "renderGui()");
        m_gpuTimer.end();
        m_cpuTimer.end();
        for (Scene* scene = Scene::s_sceneList; scene; scene = scene->m_nextScene)
        {
            // One pass serves both pools, and runItem skips the pool that has ended. With 100
            // meshes and 300 transforms it runs 300 items, and those from 100 on touch transforms
            // alone. It has to follow render, which would otherwise find the previous matrices
            // already overwritten by the current ones.
            const uint count = std::max(scene->m_meshes.m_count, scene->m_transforms.m_count);
            if (count > 0)
                ThreadPool::ParallelFor(count, 64, ThreadPool::ParallelForJob<&Application::runItem>, scene);
        }
        LOGGED_STEP(Rendering::GeometryBuffer::UpdatePreviousBuffers(),
                    "Rendering::GeometryBuffer::UpdatePreviousBuffers()");
        Internal::GuiRenderer::Render();
        // The frame pools form a ring of five. Turn 7 fences pool 2 here; after the count goes up,
        // BeginFramePools opens pool 3, last used by turn 3. Both calls depend on the increment
        // standing between them.
        Rendering::RenderInterface::FenceFramePools(m_frameCount % 5);
        Rendering::Program::InsertMemoryBarrier();

        SDL_GL_SwapWindow(m_window);
        ++m_frameCount;
        // Marks how long the user waited for the show; the swap has the turn's pixels out.
        if (m_reducedTurnCount > 0 && m_frameCount == m_reducedTurnCount + 1)
            LogMessage(__FILE__, __LINE__, "First shown turn after %.3f s",
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - m_launchTime).count());
        Rendering::RenderInterface::BeginFramePools(m_frameCount % 5);
        LOGGED_STEP(Rendering::TextureCache::EndTurn(), "Rendering::TextureCache::EndTurn()");
        m_inputMapper.endTurn();
    }
    else
    {
        // Nothing is drawn while minimized and m_frameCount stands still, so a warm-up pauses too.
        // The wait keeps the loop from spinning, and events are still read about ten times a
        // second to notice the window's return.
        SDL_Delay(100);
    }

    const double now = OS::GetTime();
    // Covers the whole turn, the swap or the wait included, and is what the next turn's update
    // sees.
    m_deltaTime = now - time;
    time = now;
}

// Cases that break go on to read the window's flags again; those that return leave m_maximized and
// m_minimized alone.
void Application::handleWindowEvent(uint8 windowEvent)
{
    switch (windowEvent)
    {
    case SDL_WINDOWEVENT_MOVED:
        // SDL answers with a negative value on failure, which becomes display 0 here.
        m_displayIndex = uint(std::max(SDL_GetWindowDisplayIndex(m_window), 0));
        return;
    case SDL_WINDOWEVENT_RESIZED:
        LOGGED_STEP(resizeWindow(), "resizeWindow()");
        break;
    case SDL_WINDOWEVENT_MINIMIZED:
        // The callback bound last runs first. m_next is read after the callback returns, so a
        // record has to stay bound while its own callback runs.
        for (MinimizeWindowCallback* minimizeWindow = m_minimizeWindowCallbacks; minimizeWindow;
             minimizeWindow = minimizeWindow->m_next)
            LOGGED_STEP(minimizeWindow->m_callback(minimizeWindow->m_userData),
                        "minimizeWindow->m_callback(minimizeWindow->m_userData)");
        break;
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_RESTORED:
        break;
    default:
        return;
    }
    // The state is asked of SDL, not derived from the event: a window restored from minimized may
    // come back maximized.
    const Uint32 flags = SDL_GetWindowFlags(m_window);
    m_maximized = (flags & SDL_WINDOW_MAXIMIZED) != 0;
    m_minimized = (flags & SDL_WINDOW_MINIMIZED) != 0;
}

// Motion vectors compare against last turn's placement.
void Application::runItem(Scene* scene, uint i)
{
    if (i < scene->m_meshes.m_count)
    {
        Mesh& mesh = scene->getObjects<Mesh>()[i];
        mesh.m_previousMatrix = mesh.m_matrix;
    }
    if (i < scene->m_transforms.m_count)
    {
        Transform& transform = scene->getObjects<Transform>()[i];
        transform.m_previousWorldMatrix = transform.m_worldMatrix;
    }
}

ErrorCode Application::newFrame()
{
    Internal::GuiRenderer::BeginFrame(*this);
    Rendering::RenderPass::ResetListCursors();
    // A zero aspect is how FitViewport reports an image without bars.
    if (m_fittedViewport.aspectRatio != 0.0f)
        if (const ErrorCode code = ClearLetterboxBars(*this))
            return code;
    Internal::GuiRenderer::EndFrameInput();
    return Scene::BeginFrame();
}

// Fits the image to the window and remakes what depends on the render size. The window's size
// comes from SDL, because m_windowWidth and m_windowHeight hold the render size once this has run:
// 240x135 during a warm-up at an eighth of 1920x1080.
ErrorCode Application::resizeWindow()
{
    int windowWidth = 0;
    int windowHeight = 0;
    SDL_GetWindowSize(m_window, &windowWidth, &windowHeight);
    Internal::GuiRenderer::SetDisplaySize(windowWidth, windowHeight);

    ViewportFit fit = FitViewport(m_appliedViewport, windowWidth, windowHeight);
    m_fittedViewport = fit.fitted;
    // This, the fitted viewport and the two divisors are settled before the early return below,
    // since a viewport can move or a divisor change without a new target size.
    Rendering::RenderInterface::ForgetInstalledGraphicsPipelineState();
    const uint divisor = renderSizeDivisor();
    Rendering::ShadowMaps::s_sizeDivisor = divisor;
    // Whole-number division: 817 rows at divisor 8 become 102. Tiny results are raised to 1 so
    // that no target is empty.
    fit.renderWidth = std::max(fit.renderWidth / divisor, 1u);
    fit.renderHeight = std::max(fit.renderHeight / divisor, 1u);
    m_appliedSizeDivisor = divisor;

    // Start-up may have made the targets at the reduced size of a warm-up that is then skipped.
    if (fit.renderWidth == m_windowWidth && fit.renderHeight == m_windowHeight &&
        Rendering::GeometryBuffer::GetBufferWidth() == m_windowWidth &&
        Rendering::GeometryBuffer::GetBufferHeight() == m_windowHeight)
        return ERROR_CODE_NONE;

    LOG_MESSAGE("Window is being resized to %dx%d", int(fit.renderWidth), int(fit.renderHeight));
    // Has to be read before CreateBuffers replaces the size. Going from 240 to 1920 wide scales
    // the horizontal jitter by 0.125, as a pixel then covers an eighth of its former share of the
    // image.
    const glm::vec2 oldSize(float(std::max(Rendering::GeometryBuffer::GetBufferWidth(), 1u)),
                            float(std::max(Rendering::GeometryBuffer::GetBufferHeight(), 1u)));
    if (const ErrorCode code = Rendering::GeometryBuffer::CreateBuffers(fit.renderWidth, fit.renderHeight))
        return ReportError(code, __FILE__, __LINE__, "`%s' failed",
                           "Rendering::GeometryBuffer::CreateBuffers(windowWidth, windowHeight)");
    // The next frame's sub-pixel offset was worked out for the old size: keep it in pixels, or the
    // first frame at the new size is drawn displaced by the ratio of the sizes.
    Rendering::RenderInterface::s_jitter *= oldSize / glm::vec2(float(fit.renderWidth), float(fit.renderHeight));
    CHECK(Rendering::TextureCache::Clear());
    CHECK(Internal::GuiRenderer::CreateRenderDrawListsPSO());
    CHECK(Rendering::ComputePipelineState::ClearCachedPipelineStateObjects());
    CHECK(Rendering::GraphicsPipelineState::ClearCachedPipelineStateObjects());
    for (ResizeWindowCallback* resizeWindow = m_resizeWindowCallbacks; resizeWindow; resizeWindow = resizeWindow->m_next)
        LOGGED_STEP(resizeWindow->m_callback(fit.renderWidth, fit.renderHeight, resizeWindow->m_userData),
                    "resizeWindow->m_callback(static_cast<UInt32>(windowWidth), static_cast<UInt32>(windowHeight), "
                    "resizeWindow->m_userData)");
    // Stored last: while the callbacks run, the application still holds the old size and they get
    // the new one as arguments. If a checked step above fails, the old size stays.
    m_windowWidth = fit.renderWidth;
    m_windowHeight = fit.renderHeight;
    return ERROR_CODE_NONE;
}

// With a count of 38 and a divisor of 8, turns 0 to 37 get 8 and turn 38 gets 1. A divisor of zero
// counts as 1, and a count of zero turns the reduction off.
uint Application::renderSizeDivisor() const
{
    return m_frameCount < m_reducedTurnCount ? std::max(m_reducedSizeDivisor, 1u) : 1u;
}

// Puts the record at the head of the list, so the callback bound last is called first. Binding the
// same pair twice calls it twice. The user data is stored as a bare pointer and has to stay valid
// until tearDown releases the list.
ErrorCode Application::bindResizeWindowCallback(ErrorCode (*callback)(uint, uint, void*), void* userData)
{
    ResizeWindowCallback* record = FreeList<ResizeWindowCallback>::Allocate(
        ResizeWindowCallback{callback, userData, m_resizeWindowCallbacks});
    if (!record)
        return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "The resize window callback could not be bound");
    m_resizeWindowCallbacks = record;
    return ERROR_CODE_NONE;
}

ErrorCode Application::bindMinimizeWindowCallback(ErrorCode (*callback)(void*), void* userData)
{
    MinimizeWindowCallback* record = FreeList<MinimizeWindowCallback>::Allocate(
        MinimizeWindowCallback{callback, userData, m_minimizeWindowCallbacks});
    if (!record)
        return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "The minimize window callback could not be bound");
    m_minimizeWindowCallbacks = record;
    return ERROR_CODE_NONE;
}

// Removes the most recently bound record that matches both callback and user data, and does
// nothing if there is none. link points at the pointer that leads to the record, so the head and
// later records are unlinked the same way.
void Application::unbindMinimizeWindowCallback(ErrorCode (*callback)(void*), void* userData)
{
    for (MinimizeWindowCallback** link = &m_minimizeWindowCallbacks; *link; link = &(*link)->m_next)
    {
        MinimizeWindowCallback* record = *link;
        if (record->m_callback != callback || record->m_userData != userData)
            continue;
        *link = record->m_next;
        FreeList<MinimizeWindowCallback>::Delete(record);
        return;
    }
}

namespace
{
    template <typename Record>
    void ReleaseCallbackList(Record*& head)
    {
        // The head moves on before the record is deleted, so m_next is not read from freed memory,
        // and the list ends up null. The callbacks themselves are not called.
        while (Record* record = head)
        {
            head = record->m_next;
            FreeList<Record>::Delete(record);
        }
    }
}

// A step that fails is reported with its text; a normal tear-down stops there, a failed
// start-up goes on releasing.
#define TEAR_DOWN_STEP(call)                                                                                 \
    do                                                                                                       \
    {                                                                                                        \
        const ErrorCode tearDownCode_ = (call);                                                              \
        if (tearDownCode_ != ERROR_CODE_NONE)                                                                \
        {                                                                                                    \
            ReportError(tearDownCode_, __FILE__, __LINE__, "`%s' failed", #call);                            \
            if (!afterFailedStartUp)                                                                         \
                return tearDownCode_;                                                                        \
        }                                                                                                    \
    } while (0)

// Releases what startUp made, guided by the marks. Steps without a test run after any start, even
// one that never reached their counterpart. In a normal tear-down the first reported failure
// returns and leaves the marks set; after a failed start-up the failures are reported and the
// result is still ERROR_CODE_NONE.
ErrorCode Application::tearDown(bool afterFailedStartUp)
{
    if (isStarted(STARTED_SCENE))
        TEAR_DOWN_STEP(terminateScene());
    if (isStarted(STARTED_APPLICATION))
        TEAR_DOWN_STEP(terminateApplication());
    // Runtime objects, scenes and systems let go of their contents first, while scripting, the
    // texture cache, the vertex store and the GL context are still there.
    for (Runtime::APIBase* api = g_runtimeObjects; api; api = api->m_nextRuntime)
        api->unload();
    for (Scene* scene = Scene::s_sceneList; scene; scene = scene->m_nextScene)
        scene->clear();
    for (System::SystemBase* system = g_systemList; system; system = system->m_next)
        system->clear();
    Editing::Terminate();
    Scripting::ReleaseReloadThread();
    Scripting::ReleaseMainThreadContext();
    if (isStarted(STARTED_DEFAULT_MESHES))
        TEAR_DOWN_STEP(Scene::DestroyDefaultMeshes());
    Runtime::ClearNodeFactory();
    ReleaseCallbackList(m_resizeWindowCallbacks);
    // The lighting system has no start mark of its own, so the context's mark stands in for it, as
    // it does for the procedural scratch resources, the pipeline caches and TAA below.
    if (isStarted(STARTED_GL_CONTEXT))
        TEAR_DOWN_STEP(Lighting::LightingSystem::Clear());
    Rendering::TextureCache::Destroy();
    ReleaseCallbackList(m_minimizeWindowCallbacks);
    if (isStarted(STARTED_GPU_TIMER_QUERIES))
        Rendering::GpuTimer::DeleteQueries();
    if (isStarted(STARTED_GEOMETRY_BUFFER))
        TEAR_DOWN_STEP(Rendering::GeometryBuffer::DestroyBuffers());
    Rendering::RenderPass::FreeListBuffers();
    ReleaseLogListeners();
    if (isStarted(STARTED_DEFAULT_SAMPLERS))
        TEAR_DOWN_STEP(Rendering::SamplerState::DestroyDefaultSamplerStates());
    if (isStarted(STARTED_GL_CONTEXT))
    {
        TEAR_DOWN_STEP(Procedurals::ProceduralSystem::ReleaseScratchResources());
        TEAR_DOWN_STEP(Rendering::ComputePipelineState::ClearCachedPipelineStateObjects());
        TEAR_DOWN_STEP(Rendering::GraphicsPipelineState::ClearCachedPipelineStateObjects());
    }
    if (isStarted(STARTED_SHADER_CACHE))
        TEAR_DOWN_STEP(Rendering::Program::TerminateShaderCache());
    if (isStarted(STARTED_SHADER_RELOAD_THREAD))
        TEAR_DOWN_STEP(Rendering::Shader::JoinReloadThread());
    if (isStarted(STARTED_VERTEX_DATA_STORE))
        TEAR_DOWN_STEP(Rendering::VertexDataStore::Destroy());
    if (isStarted(STARTED_GUI_RENDERER))
        TEAR_DOWN_STEP(Internal::GuiRenderer::Terminate());
    if (isStarted(STARTED_GL_CONTEXT))
        TEAR_DOWN_STEP(Compositing::TAA::Terminate());
    if (isStarted(STARTED_RENDERING))
        TEAR_DOWN_STEP(Rendering::Terminate());
    // Created ahead of the other engine parts and destroyed after them, so the releases above
    // still find the pool.
    if (isStarted(STARTED_THREAD_POOL))
        TEAR_DOWN_STEP(ThreadPool::Destroy());
    // Reached when no step has cut the tear-down short; a further call would then skip the steps
    // that test a mark.
    m_startedSteps = 0;
    return ERROR_CODE_NONE;
}

// Undoes the platform part in reverse: context, window, audio, SDL. Each handle is tested and then
// reset, so this works after a start that failed at any point. SDL_Quit may be called even if
// SDL_Init did not succeed.
void Application::closePlatform()
{
    if (m_glContext)
        SDL_GL_DeleteContext(m_glContext);
    m_glContext = nullptr;
    if (m_window)
        SDL_DestroyWindow(m_window);
    m_window = nullptr;
    if (m_audioOpen)
        Mix_CloseAudio();
    m_audioOpen = false;
    SDL_Quit();
}
