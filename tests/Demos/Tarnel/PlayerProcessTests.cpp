// Runs the real player executable as a process, the way a user starts it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "OS.h"

namespace fs = std::filesystem;

namespace
{
    struct RunResult
    {
        int exitCode = -1;
        bool timedOut = false;
        std::string output;
    };

    constexpr int WARM_UP_TIMEOUT_SECONDS = 240;

    // `whileRunning`, when given, is called with the player's process id as the player runs.
    RunResult RunPlayer(const std::string& executable, const std::string& workingFolder,
                        const std::vector<std::pair<std::string, std::string>>& environment, int timeoutSeconds = 120,
                        const std::function<void(pid_t)>& whileRunning = {})
    {
        RunResult result;
        const fs::path log = fs::temp_directory_path() / ("tarnel-" + std::to_string(getpid()) + ".log");
        const pid_t child = fork();
        if (child == 0)
        {
            if (chdir(workingFolder.c_str()) != 0)
                _exit(127);
            for (const auto& [name, value] : environment)
                setenv(name.c_str(), value.c_str(), 1);
            FILE* out = std::freopen(log.c_str(), "w", stderr);
            if (!out)
                _exit(127);
            dup2(fileno(stderr), STDOUT_FILENO);
            execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                result.timedOut = true;
                break;
            }
            if (whileRunning)
                whileRunning(child);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (WIFEXITED(status))
            result.exitCode = WEXITSTATUS(status);
        std::ifstream file(log);
        result.output.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        fs::remove(log);
        return result;
    }

    // A folder with a copy of the player, away from the repository's media root.
    struct LonelyPlayer
    {
        fs::path folder;
        std::string executable;

        LonelyPlayer()
        {
            char pattern[] = "/tmp/sarnu-player-XXXXXX";
            folder = mkdtemp(pattern);
            executable = (folder / "Tarnel").string();
            fs::copy_file(TARNEL_EXECUTABLE, executable);
        }
        ~LonelyPlayer() { fs::remove_all(folder); }
    };

    const std::vector<std::pair<std::string, std::string>> HEADLESS = {{"SDL_AUDIODRIVER", "dummy"},
                                                                        {"SARNU_HEADLESS", "1"}};
}

TEST(PlayerProcess, PlaysThroughWarmUpAndQuitsAtTheQuitFrame)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the player tests run under Xvfb";
    // SDL makes the context through GLX, or through EGL when GLX is unavailable or busy.
    const struct
    {
        const char* name;
        const char* forceEgl;
    } cases[] = {{"GLX context", "0"}, {"EGL context", "1"}};
    for (const auto& c : cases)
    {
        auto environment = HEADLESS;
        environment.emplace_back("TARNEL_QUIT_FRAME", "30");
        environment.emplace_back("SDL_VIDEO_X11_FORCE_EGL", c.forceEgl);
        // The warm-up draws every scene once at 1920x1080 in software, photon mapping included:
        // well over a minute when other tests share the machine. The limit only catches a hang.
        const RunResult run = RunPlayer(TARNEL_EXECUTABLE, SOURCE_ROOT, environment, WARM_UP_TIMEOUT_SECONDS);
        EXPECT_FALSE(run.timedOut) << c.name << "\n" << run.output;
        EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << run.output;
        EXPECT_NE(run.output.find("OpenGL initialized with context 4.5 (Core Profile)"), std::string::npos)
            << c.name << "\n" << run.output;
        EXPECT_NE(run.output.find("Selected device is llvmpipe"), std::string::npos) << c.name << "\n" << run.output;
    }
}

// Where the system gives huge pages only on request, the player starts itself again at once
// with them asked of the C library, and plays on; settings that already choose are kept. The
// library's advice shows as the "hg" flag of the mappings it made.
TEST(PlayerProcess, ThePlayerStartsAgainWithHugePagesAskedFor)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the player tests run under Xvfb";
    const std::string mode = OS::ReadHugePageMode();
    if (OS::HugePageTunables(nullptr, mode.c_str()).empty())
        GTEST_SKIP() << "the system's huge-page mode is \"" << mode << "\"";

    const struct
    {
        const char* name;
        const char* tunables;
        bool advised;
    } cases[] = {
        {"other settings", "glibc.malloc.arena_max=8", true},
        {"huge pages declined", "glibc.malloc.hugetlb=0", false},
    };
    for (const auto& c : cases)
    {
        auto environment = HEADLESS;
        environment.emplace_back("TARNEL_QUIT_FRAME", "0");
        environment.emplace_back("GLIBC_TUNABLES", c.tunables);
        // The restart keeps the process id; its mappings are read while it plays.
        bool advised = false;
        const RunResult run = RunPlayer(TARNEL_EXECUTABLE, SOURCE_ROOT, environment, WARM_UP_TIMEOUT_SECONDS,
                                        [&](pid_t player)
                                        {
                                            std::ifstream file("/proc/" + std::to_string(player) + "/smaps");
                                            for (std::string line; !advised && std::getline(file, line);)
                                                advised = line.rfind("VmFlags:", 0) == 0 &&
                                                          (line + " ").find(" hg ") != std::string::npos;
                                        });
        EXPECT_EQ(advised, c.advised) << c.name;
        EXPECT_FALSE(run.timedOut) << c.name << "\n" << run.output;
        EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << run.output;
    }
}

// The programs are static objects in the player's symbol table: a declaration that the linker
// left out of the player is missing there.
TEST(PlayerProcess, ThePlayerHoldsEveryCompositingProgram)
{
    const std::string command = std::string("nm -C --defined-only '") + TARNEL_EXECUTABLE + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    std::string symbols;
    char buffer[4096];
    for (size_t read; (read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        symbols.append(buffer, read);
    ASSERT_EQ(pclose(pipe), 0) << command;
    for (const char* program : {"TAA", "DepthOfField", "Bloom", "Glitch", "Overlay", "FilmGrading", "ColorGrading",
                                "BackgroundPass", "ChromaticDispersion", "LensFlare"})
    {
        const std::string symbol = std::string(" Compositing::") + program + "::s_program\n";
        EXPECT_NE(symbols.find(symbol), std::string::npos) << program;
    }
}

TEST(PlayerProcess, MissingMediaRootEndsStartUpWithoutBlocking)
{
    const struct
    {
        const char* name;
        const char* rootContent; // null: no Root.txt at all
    } cases[] = {
        {"no Root.txt", nullptr},
        {"235-byte Root.txt", "\n"},
    };
    for (const auto& c : cases)
    {
        LonelyPlayer player;
        if (c.rootContent)
        {
            fs::create_directories(player.folder / "Media");
            std::ofstream(player.folder / "Media/Root.txt", std::ios::binary) << OS::g_rootNotice << c.rootContent;
        }
        const RunResult run = RunPlayer(player.executable, player.folder.string(), HEADLESS, 60);
        EXPECT_FALSE(run.timedOut) << c.name;
        EXPECT_EQ(run.exitCode, 1) << c.name << "\n" << run.output;
        EXPECT_NE(run.output.find("Unable to locate media path (0x1: Fatal error)"), std::string::npos)
            << c.name << "\n" << run.output;
        EXPECT_EQ(run.output.find("OpenGL initialized"), std::string::npos) << c.name << "\n" << run.output;
    }
}

TEST(PlayerProcess, AudioDeviceFailureEndsStartUpWithTheGuardLine)
{
    const RunResult run =
        RunPlayer(TARNEL_EXECUTABLE, SOURCE_ROOT, {{"SDL_AUDIODRIVER", "nosuchdriver"}, {"SARNU_HEADLESS", "1"}}, 60);
    EXPECT_FALSE(run.timedOut);
    // The library reports failure as -1, which the guard passes on unchanged.
    EXPECT_EQ(run.exitCode, 255) << run.output;
    EXPECT_NE(run.output.find("' failed (0xffffffff: Unknown error)"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("OpenGL initialized"), std::string::npos) << run.output;
}
