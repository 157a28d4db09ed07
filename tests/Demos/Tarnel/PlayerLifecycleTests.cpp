// The player's life in one process: warm-up, playback and the quit rule; what start-up fills and
// tear-down empties (the node factory, every system on the system list, scripting); failing steps.
#include "Internal/GuiRenderer.h"
#include "OS.h"
#include "Rendering/Rendering.h"
#include "Rendering/VertexDataStore.h"
#include "Runtime/NodeFactory.h"
#include "Scripting/Script.h"
#include "Scripting/ScriptingInternal.h"
#include "System/SystemBase.h"
#include "Tarnel.h"
#include "ThreadPool.h"

#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{
    struct RecordingSystem : System::SystemBase
    {
        RecordingSystem(int name, std::vector<int>& cleared);
        ErrorCode update(Scene&, float) override { return ERROR_CODE_NONE; }
        void clear() override { m_cleared.push_back(m_name); }

        int m_name;
        std::vector<int>& m_cleared;
    };

    // Quits after its first rendered turn; remembers what had been cleared while it still ran.
    class OneTurnApplication : public TarnelApplication
    {
    public:
        explicit OneTurnApplication(const std::vector<int>& cleared) : m_cleared(cleared) {}

        ErrorCode render() override
        {
            const ErrorCode code = TarnelApplication::render();
            m_clearedWhileRunning = m_cleared.size();
            m_factoryWhileRunning = g_nodeFactory.size();
            for (const auto& [hash, entry] : g_nodeFactory)
                m_typesWhileRunning.push_back(hash);
            m_registrationsWhileRunning = g_nodeRegistrations;
            m_quit = true;
            return code;
        }

        const std::vector<int>& m_cleared;
        size_t m_clearedWhileRunning = ~size_t(0);
        size_t m_factoryWhileRunning = 0;
        std::vector<uint64> m_typesWhileRunning;
        const Runtime::NodeRegistration* m_registrationsWhileRunning = nullptr;
    };
}

REFLECT_TYPE(RecordingSystem, "Tests::RecordingSystem");

namespace
{
    // Fails the last start-up step, after the window, the GL context and every service exist.
    class FailingSceneApplication : public TarnelApplication
    {
    public:
        ErrorCode initializeScene() override
        {
            CHECK(TarnelApplication::initializeScene());
            return ERROR_CODE_INVALID_DATA;
        }
    };

    // Plays one turn and then fails the first tear-down step.
    class FailingTerminateApplication : public TarnelApplication
    {
    public:
        ErrorCode render() override
        {
            const ErrorCode code = TarnelApplication::render();
            m_quit = true;
            return code;
        }
        ErrorCode terminateScene() override
        {
            TarnelApplication::terminateScene();
            return ERROR_CODE_INVALID_OPERATION;
        }
    };

    void UseHeadlessPlayerSettings()
    {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("SARNU_HEADLESS", "1", 1);
    }
}

namespace
{
    struct PlayerTestNode
    {
    };

    Runtime::NodeBase* CreateNothing() { return nullptr; }
    void DestroyNothing(Runtime::NodeBase*) {}
}

REFLECT_TYPE(PlayerTestNode, "Tests::PlayerTestNode");

RecordingSystem::RecordingSystem(int name, std::vector<int>& cleared)
    : System::SystemBase(&TypeRecordOf<RecordingSystem>()), m_name(name), m_cleared(cleared)
{
}

TEST(PlayerLifecycle, ClearsEveryListedSystemOnceInListOrder)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the player tests run under Xvfb";
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SARNU_HEADLESS", "1", 1);
    std::vector<int> cleared;
    RecordingSystem first(1, cleared);
    RecordingSystem second(2, cleared);
    RecordingSystem third(3, cleared);
    OneTurnApplication application(cleared);
    ASSERT_EQ(application.run(0, nullptr), ERROR_CODE_NONE);
    EXPECT_EQ(application.m_clearedWhileRunning, 0u);
    // The most recently constructed system heads the list.
    EXPECT_EQ(cleared, (std::vector<int>{3, 2, 1}));
}

TEST(PlayerLifecycle, StartUpFillsTheNodeFactoryAndTearDownEmptiesIt)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the player tests run under Xvfb";
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SARNU_HEADLESS", "1", 1);
    ASSERT_TRUE(Runtime::RegisterNodeType(TypeRecordOf<PlayerTestNode>(), CreateNothing, DestroyNothing));
    std::vector<int> cleared;
    OneTurnApplication application(cleared);
    ASSERT_EQ(application.run(0, nullptr), ERROR_CODE_NONE);
    // The engine's own node types register before main as well.
    const auto& types = application.m_typesWhileRunning;
    EXPECT_EQ(std::count(types.begin(), types.end(), TypeRecordOf<PlayerTestNode>().m_hash), 1);
    // Named by its hash alone, so that only the factory's own reference links the family file in.
    EXPECT_EQ(std::count(types.begin(), types.end(), HashString("Runtime::AnimationSourceAffector")), 1);
    EXPECT_GE(application.m_factoryWhileRunning, 2u);
    EXPECT_EQ(application.m_registrationsWhileRunning, nullptr);
    EXPECT_TRUE(g_nodeFactory.empty());
    EXPECT_EQ(g_nodeRegistrations, nullptr);
}

// Everything that started is released, SDL is shut down, and the process can start the player again.
TEST(PlayerLifecycle, AFailingStartUpStepReleasesWhatStartedBefore)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the player tests run under Xvfb";
    UseHeadlessPlayerSettings();
    std::vector<int> cleared;
    {
        RecordingSystem system(1, cleared);
        FailingSceneApplication failing;
        EXPECT_EQ(failing.run(0, nullptr), ERROR_CODE_INVALID_DATA);
        EXPECT_EQ(cleared, std::vector<int>{1});
    }
    EXPECT_EQ(SDL_WasInit(0), 0u);
    EXPECT_EQ(ThreadPool::s_workerCount, 0u);
    EXPECT_EQ(Internal::GuiRenderer::GetInstance(), nullptr);

    OneTurnApplication again(cleared);
    EXPECT_EQ(again.run(0, nullptr), ERROR_CODE_NONE);
}

// A normal tear-down stops at its failing step with that code, but the platform is closed all the
// same. Run in a child process: the services after the failing step stay behind.
TEST(PlayerLifecycle, AFailingTearDownStepStillClosesThePlatform)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the player tests run under Xvfb";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            UseHeadlessPlayerSettings();
            FailingTerminateApplication application;
            const ErrorCode code = application.run(0, nullptr);
            std::exit(code == ERROR_CODE_INVALID_OPERATION && SDL_WasInit(0) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "`terminateScene\\(\\)' failed");
}

// The show warms up over its 38 turns, then plays from the start frame until the quit frame.
TEST(PlayerLifecycle, WarmsUpThenPlaysUntilTheQuitFrame)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the player tests run under Xvfb";
    UseHeadlessPlayerSettings();
    struct CountingApplication : TarnelApplication
    {
        ErrorCode update() override
        {
            const ErrorCode code = TarnelApplication::update();
            if (m_frameCount == WARM_UP_TURN_COUNT)
                m_positionAtPlaybackStart = m_api.m_frame - m_api.m_elapsedTime * 24.0;
            if (const Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance())
            {
                const uint64 vertexBytes = store->m_vertexBuffer->getByteSize();
                const uint64 indexBytes = store->m_indexBuffer->getByteSize();
                if (m_updates == 0)
                    m_storeBytesAtStart = {vertexBytes, indexBytes};
                m_storeBytes = {vertexBytes, indexBytes};
            }
            m_scratchWords = std::max(m_scratchWords, Rendering::GpuScratch::s_scratchBuffer.getElementCount());
            ++m_updates;
            return code;
        }
        uint m_updates = 0;
        double m_positionAtPlaybackStart = -1.0;
        std::pair<uint64, uint64> m_storeBytesAtStart{0, 0};
        std::pair<uint64, uint64> m_storeBytes{0, 0};
        uint m_scratchWords = 0;
    } application;
    application.m_quitFrame = 4;
    ASSERT_EQ(application.run(0, nullptr), ERROR_CODE_NONE);
    const Runtime::API& api = application.m_api;
    EXPECT_GT(application.m_updates, TarnelApplication::WARM_UP_TURN_COUNT);
    EXPECT_EQ(application.m_updates, application.getFrameCount());
    EXPECT_NEAR(application.m_positionAtPlaybackStart, double(api.m_project.m_start), 1e-4);
    EXPECT_EQ(api.m_playbackState, Runtime::PLAYBACK_STATE_PLAYING);
    EXPECT_GE(int(api.m_frame), application.m_quitFrame);
    EXPECT_NE(application.m_storeBytesAtStart.first, 0u);
    EXPECT_EQ(application.m_storeBytes, application.m_storeBytesAtStart)
        << "the vertex store is made large enough for the whole show";
    EXPECT_EQ(uint64(application.m_scratchWords) * 4, application.m_gpuScratchBufferSize)
        << "the GPU scratch is made once, as large as the show needs";
}

// The player keeps each of the software rasterizer's workers on a processor of its own: drawing
// thread N on the N-th processor the process may use, the compute threads (named as the thread
// that made the context) one a processor in the order they were made; its own threads stay free.
TEST(PlayerLifecycle, KeepsTheRasterizersWorkersOnProcessorsOfTheirOwn)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the player tests run under Xvfb";
    UseHeadlessPlayerSettings();
    const std::vector<uint> allowed = OS::GetAllowedProcessors();
    if (allowed.size() < 2)
        GTEST_SKIP() << "one processor: nothing to spread";
    struct ThreadRecordingApplication : TarnelApplication
    {
        ErrorCode render() override
        {
            const ErrorCode code = TarnelApplication::render();
            m_renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
            for (const OS::ThreadEntry& thread : OS::ListThreads())
                m_threads.push_back({thread, OS::GetAllowedProcessors(thread.id)});
            m_quit = true;
            return code;
        }
        std::string m_renderer;
        std::vector<std::pair<OS::ThreadEntry, std::vector<uint>>> m_threads;
    } application;
    ASSERT_EQ(application.run(0, nullptr), ERROR_CODE_NONE);
    ASSERT_NE(application.m_renderer.find("llvmpipe"), std::string::npos);

    std::string mainName;
    for (const auto& [thread, processors] : application.m_threads)
        if (thread.id == OS::GetCurrentThreadId())
            mainName = thread.name;
    ASSERT_FALSE(mainName.empty());
    uint drawing = 0;
    std::vector<uint> computeProcessors;
    for (const auto& [thread, processors] : application.m_threads)
    {
        if (thread.name.rfind("llvmpipe-", 0) == 0)
        {
            const uint index = uint(std::atoi(thread.name.c_str() + std::strlen("llvmpipe-")));
            EXPECT_EQ(processors, std::vector<uint>{allowed[index % allowed.size()]}) << thread.name;
            ++drawing;
        }
        else if (thread.name == mainName && thread.id != OS::GetCurrentThreadId())
        {
            EXPECT_EQ(processors.size(), 1u) << "compute thread " << thread.id;
            if (!processors.empty())
                computeProcessors.push_back(processors[0]);
        }
        else
        {
            EXPECT_EQ(processors, allowed) << thread.name << " is not the driver's worker";
        }
    }
    EXPECT_GE(drawing, 2u);
    ASSERT_GE(computeProcessors.size(), 2u);
    const size_t distinct = std::set<uint>(computeProcessors.begin(), computeProcessors.end()).size();
    EXPECT_EQ(distinct, std::min(computeProcessors.size(), allowed.size()))
        << "no two compute threads share a processor while another is free";
}

namespace
{
    // Watches files, and runs a script on the main thread during its one turn.
    class ScriptingApplication : public TarnelApplication
    {
    public:
        ScriptingApplication() { m_hotReload = true; }

        ErrorCode render() override
        {
            const ErrorCode code = TarnelApplication::render();
            m_reloadThreadWhileRunning = Scripting::Internal::g_scriptReloadThread;
            m_watchingWhileRunning = m_reloadThreadWhileRunning && m_reloadThreadWhileRunning->isRunning();
            Scripting::Script script;
            Scripting::Value values;
            values.createValueForKey("R").m_type = Scripting::VALUE_TYPE_NUMBER;
            if (script.create("R = 4;") == ERROR_CODE_NONE)
                m_runCode = script.execute(values);
            script.destroy();
            m_result = values[Scripting::Value::Key("R")].m_data[0];
            m_contextWhileRunning = Scripting::Internal::g_mainThreadContext;
            m_quit = true;
            return code;
        }

        const Scripting::Internal::ScriptReloadThread* m_reloadThreadWhileRunning = nullptr;
        bool m_watchingWhileRunning = false;
        ErrorCode m_runCode = ~0u;
        float m_result = 0.0f;
        const void* m_contextWhileRunning = nullptr;
    };
}

// Start-up starts the script reload thread when the application watches files; the main thread's
// runs get the context that the tear-down releases after stopping the thread.
TEST(PlayerLifecycle, ScriptingStartsWithTheApplicationAndEndsWithIt)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the player tests run under Xvfb";
    UseHeadlessPlayerSettings();
    ScriptingApplication application;
    ASSERT_EQ(application.run(0, nullptr), ERROR_CODE_NONE);
    EXPECT_NE(application.m_reloadThreadWhileRunning, nullptr);
    EXPECT_TRUE(application.m_watchingWhileRunning);
    EXPECT_EQ(application.m_runCode, ERROR_CODE_NONE);
    EXPECT_EQ(application.m_result, 4.0f);
    EXPECT_NE(application.m_contextWhileRunning, nullptr);
    EXPECT_EQ(Scripting::Internal::g_scriptReloadThread, nullptr);
    EXPECT_EQ(Scripting::Internal::g_mainThreadContext, nullptr);
}
