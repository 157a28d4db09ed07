// The player's warm-up, drawn small: it still builds every program the show uses, the shown turns
// are drawn at the window's size, and the first shown turn looks as it does after a warm-up drawn
// at full size.
#include "Rendering/GeometryBuffer.h"
#include "Rendering/Program.h"
#include "Tarnel.h"

#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace
{
    constexpr int WIDTH = 320;
    constexpr int HEIGHT = 180;

    using BuildCounts = Rendering::Program::BuildCounts;

    class WarmUpPlayer : public TarnelApplication
    {
    public:
        WarmUpPlayer(bool reducedWarmUp, bool replayWarmUp)
            : m_replayWarmUp(replayWarmUp)
        {
            m_windowWidth = WIDTH;
            m_windowHeight = HEIGHT;
            if (!reducedWarmUp)
                m_reducedTurnCount = 0;
        }

        ErrorCode initializeScene() override
        {
            m_startTargets = {int(Rendering::GeometryBuffer::GetBufferWidth()),
                              int(Rendering::GeometryBuffer::GetBufferHeight())};
            CHECK(TarnelApplication::initializeScene());
            SDL_SetWindowFullscreen(m_window, 0);
            SDL_SetWindowSize(m_window, WIDTH, HEIGHT);
            return ERROR_CODE_NONE;
        }

        ErrorCode update() override
        {
            const uint turn = m_frameCount;
            // The first shown turn shows the start frame itself, however long the turn before took.
            if (turn == WARM_UP_TURN_COUNT)
                m_deltaTime = 0.0;
            // The shown turns after the first visit the warm-up's frames again, in its order.
            if (turn > WARM_UP_TURN_COUNT)
            {
                ApplyWarmUp(turn - WARM_UP_TURN_COUNT, m_api);
                m_api.m_playbackState = Runtime::PLAYBACK_STATE_PAUSED;
            }
            CHECK(TarnelApplication::update());
            m_sizes.push_back({int(m_windowWidth), int(m_windowHeight)});
            return ERROR_CODE_NONE;
        }

        ErrorCode render() override
        {
            const uint turn = m_frameCount;
            const ErrorCode code = TarnelApplication::render();
            uint widestMap = 0;
            for (const Rendering::Texture2DArray& atlas : Rendering::GeometryBuffer::s_shadowAtlas)
                if (atlas.getTexture())
                    widestMap = std::max(widestMap, atlas.m_width);
            m_widestShadowMaps.push_back(widestMap);
            if (code != ERROR_CODE_NONE)
                m_renderCode = code;
            if (turn + 1 == WARM_UP_TURN_COUNT)
                m_builtBySmallTurns = Rendering::Program::GetBuildCounts();
            if (turn == WARM_UP_TURN_COUNT)
                readWindow();
            const uint lastTurn = WARM_UP_TURN_COUNT + (m_replayWarmUp ? WARM_UP_TURN_COUNT - 1 : 0u);
            m_quit = turn >= lastTurn;
            return code;
        }

        void readWindow()
        {
            m_firstShown.assign(size_t(WIDTH) * HEIGHT * 4, 0);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            glReadBuffer(GL_BACK);
            glReadPixels(0, 0, WIDTH, HEIGHT, GL_RGBA, GL_UNSIGNED_BYTE, m_firstShown.data());
        }

        ErrorCode play()
        {
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            setenv("SARNU_HEADLESS", "1", 1);
            const ErrorCode code = run(0, nullptr);
            m_builtAtEnd = Rendering::Program::GetBuildCounts();
            return code;
        }

        const bool m_replayWarmUp;
        ErrorCode m_renderCode = ERROR_CODE_NONE;
        std::vector<std::pair<int, int>> m_sizes;
        // The targets start-up made, before any turn.
        std::pair<int, int> m_startTargets;
        // Per turn, the side of the largest shadow map made so far.
        std::vector<uint> m_widestShadowMaps;
        std::vector<unsigned char> m_firstShown;
        BuildCounts m_builtBySmallTurns;
        BuildCounts m_builtAtEnd;
    };
}

// Every warm-up turn is drawn at an eighth of the window's size (of its 4:3 fit in the 4:3
// sections), the shown turns at the full size. Drawing the warm-up's frames again at full size
// builds no program that the small turns had not built.
TEST(PlayerWarmUp, TheWarmUpIsDrawnSmallAndBuildsEveryProgramItsFramesUseAtFullSize)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the player tests run under Xvfb";
    WarmUpPlayer player(true, true);
    // The turns counted when the player logs its first shown turn.
    struct FirstShownLog
    {
        const WarmUpPlayer* player;
        std::vector<uint> turns;
    } firstShownLog{&player, {}};
    const auto listen = [](const char* text, void* userData) {
        auto* log = static_cast<FirstShownLog*>(userData);
        if (std::strstr(text, "First shown turn after "))
            log->turns.push_back(log->player->getFrameCount());
    };
    ASSERT_EQ(AddLogListener(listen, &firstShownLog), ERROR_CODE_NONE);
    const ErrorCode played = player.play();
    RemoveLogListener(listen, &firstShownLog);
    ASSERT_EQ(played, ERROR_CODE_NONE);
    // Once, right after the first shown turn went out, however many turns follow it.
    EXPECT_EQ(firstShownLog.turns, std::vector<uint>{TarnelApplication::WARM_UP_TURN_COUNT + 1});
    EXPECT_EQ(player.m_renderCode, ERROR_CODE_NONE);
    const uint divisor = TarnelApplication::WARM_UP_SIZE_DIVISOR;
    // Start-up makes its targets at the warm-up's size, not at a size no turn draws.
    EXPECT_EQ(player.m_startTargets, std::make_pair(WIDTH / int(divisor), HEIGHT / int(divisor)));
    ASSERT_EQ(player.m_sizes.size(), 2 * TarnelApplication::WARM_UP_TURN_COUNT);
    for (size_t turn = 0; turn < player.m_sizes.size(); ++turn)
    {
        const auto [width, height] = player.m_sizes[turn];
        if (turn < TarnelApplication::WARM_UP_TURN_COUNT)
        {
            EXPECT_EQ(height, HEIGHT / int(divisor)) << "turn " << turn;
            EXPECT_TRUE(width == WIDTH / int(divisor) || width == HEIGHT * 4 / 3 / int(divisor)) << "turn " << turn;
        }
        else
        {
            EXPECT_EQ(height, HEIGHT) << "turn " << turn;
            EXPECT_TRUE(width == WIDTH || width == HEIGHT * 4 / 3) << "turn " << turn;
        }
    }
    // The warm-up's shadow maps are drawn at the same fraction, the shown turns' at full size.
    ASSERT_EQ(player.m_widestShadowMaps.size(), 2 * TarnelApplication::WARM_UP_TURN_COUNT);
    const auto widest = [&](size_t first, size_t last)
    {
        return *std::max_element(player.m_widestShadowMaps.begin() + first, player.m_widestShadowMaps.begin() + last);
    };
    const uint warmUpWidest = widest(0, TarnelApplication::WARM_UP_TURN_COUNT);
    const uint shownWidest = widest(TarnelApplication::WARM_UP_TURN_COUNT, player.m_widestShadowMaps.size());
    EXPECT_GT(warmUpWidest, 0u) << "the warm-up draws shadowed lights";
    EXPECT_EQ(warmUpWidest * divisor, shownWidest);
    EXPECT_GT(player.m_builtBySmallTurns.m_compiled + player.m_builtBySmallTurns.m_loaded, 0u);
    EXPECT_EQ(player.m_builtAtEnd.m_compiled, player.m_builtBySmallTurns.m_compiled);
    EXPECT_EQ(player.m_builtAtEnd.m_loaded, player.m_builtBySmallTurns.m_loaded);
}

// The first shown turn after the small warm-up shows what it shows after a warm-up drawn at full
// size. The reference plays in a process of its own: a second player in one process would find
// the first one's statics.
TEST(PlayerWarmUp, TheFirstShownTurnLooksAsAfterAFullSizeWarmUp)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the player tests run under Xvfb";
    const std::string referencePath =
        (std::filesystem::temp_directory_path() / ("sarnu-full-warm-up-" + std::to_string(getpid()))).string();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        WarmUpPlayer full(false, false);
        const bool played = full.play() == ERROR_CODE_NONE && full.m_renderCode == ERROR_CODE_NONE &&
                            full.m_sizes.front() == std::make_pair(WIDTH, HEIGHT);
        FILE* file = played ? std::fopen(referencePath.c_str(), "wb") : nullptr;
        const bool written =
            file && std::fwrite(full.m_firstShown.data(), 1, full.m_firstShown.size(), file) == full.m_firstShown.size();
        if (file)
            std::fclose(file);
        _exit(written ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the player with a full-size warm-up failed";
    std::vector<unsigned char> reference(size_t(WIDTH) * HEIGHT * 4);
    FILE* file = std::fopen(referencePath.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    const size_t read = std::fread(reference.data(), 1, reference.size(), file);
    std::fclose(file);
    std::filesystem::remove(referencePath);
    ASSERT_EQ(read, reference.size());

    WarmUpPlayer reduced(true, false);
    ASSERT_EQ(reduced.play(), ERROR_CODE_NONE);
    EXPECT_EQ(reduced.m_renderCode, ERROR_CODE_NONE);
    ASSERT_EQ(reduced.m_firstShown.size(), reference.size());

    double sum = 0.0;
    int largest = 0;
    double brightness = 0.0;
    for (size_t i = 0; i < reference.size(); ++i)
    {
        if (i % 4 == 3)
            continue;
        const int difference = std::abs(int(reduced.m_firstShown[i]) - int(reference[i]));
        sum += difference;
        largest = std::max(largest, difference);
        brightness += reference[i];
    }
    const double channels = double(WIDTH) * HEIGHT * 3;
    EXPECT_GT(brightness / channels, 1.0) << "the start frame shows something";
    EXPECT_LT(sum / channels, 1.0) << "mean difference, of 255";
    EXPECT_LE(largest, 8) << "largest difference, of 255";
}
