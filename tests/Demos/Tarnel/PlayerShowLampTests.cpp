// The player with its own show at the lighthouse lamp, headless: one shot seen paused at a frame
// where the glow and the grey grade are on its camera, and at a later frame of the same layer
// where they are out of range. The window is read back before each swap.
#include "../../../tools/DataGenerator/Show.h"
#include "Tarnel.h"

#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace
{
    constexpr int WIDTH = 320;
    constexpr int HEIGHT = 180;
    // Turns at each frame before the window is read: enough for the temporal history to settle.
    constexpr uint TURNS_PER_FRAME = 8;

    struct Image
    {
        std::vector<unsigned char> pixels;

        const unsigned char* at(int x, int y) const { return &pixels[(size_t(y) * WIDTH + x) * 4]; }
        float luminance(int x, int y) const
        {
            const unsigned char* p = at(x, y);
            return (0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]) / 255.0f;
        }
        // The spread between the strongest and the weakest channel, 0 for grey.
        int chroma(int x, int y) const
        {
            const unsigned char* p = at(x, y);
            return std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
        }
    };

    class LampPlayer : public TarnelApplication
    {
    public:
        LampPlayer()
        {
            m_windowWidth = WIDTH;
            m_windowHeight = HEIGHT;
        }

        ErrorCode initializeScene() override
        {
            CHECK(TarnelApplication::initializeScene());
            // The player opens full screen; the shot is read from a small window instead.
            SDL_SetWindowFullscreen(m_window, 0);
            SDL_SetWindowSize(m_window, WIDTH, HEIGHT);
            CHECK(resizeWindow());
            // The warm-up is over: the timeline is only ever sought, never played.
            m_frameCount = WARM_UP_TURN_COUNT + 2;
            return ERROR_CODE_NONE;
        }

        ErrorCode update() override
        {
            m_api.m_frame = double(m_turn < TURNS_PER_FRAME ? DataGenerator::LAMP_FRAME_WITH_EFFECTS
                                                            : DataGenerator::LAMP_FRAME_PLAIN);
            m_api.m_playbackState = Runtime::PLAYBACK_STATE_PAUSED;
            return TarnelApplication::update();
        }

        ErrorCode render() override
        {
            const ErrorCode code = TarnelApplication::render();
            if (code != ERROR_CODE_NONE)
                m_renderCode = code;
            ++m_turn;
            if (m_turn == TURNS_PER_FRAME)
                readWindow(m_withEffects);
            else if (m_turn == 2 * TURNS_PER_FRAME)
            {
                readWindow(m_plain);
                m_quit = true;
            }
            return code;
        }

        void readWindow(Image& image)
        {
            m_sizes.push_back({int(m_windowWidth), int(m_windowHeight)});
            image.pixels.assign(size_t(WIDTH) * HEIGHT * 4, 0);
            GLint readFramebuffer = 0;
            glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            glReadBuffer(GL_BACK);
            glReadPixels(0, 0, WIDTH, HEIGHT, GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
            glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readFramebuffer));
            m_frames.push_back(int(m_api.m_frame));
        }

        uint m_turn = 0;
        ErrorCode m_renderCode = ERROR_CODE_NONE;
        Image m_withEffects;
        Image m_plain;
        std::vector<int> m_frames;
        std::vector<std::pair<int, int>> m_sizes;
    };
} // namespace

TEST(PlayerShowLamp, TheLampGlowsAndIsGradedGreyOnlyWhileItsEffectsAreInRange)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the player tests run under Xvfb";
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SARNU_HEADLESS", "1", 1);
    LampPlayer player;
    ASSERT_EQ(player.run(0, nullptr), ERROR_CODE_NONE);
    EXPECT_EQ(player.m_renderCode, ERROR_CODE_NONE);
    const std::vector<int> sought = {DataGenerator::LAMP_FRAME_WITH_EFFECTS, DataGenerator::LAMP_FRAME_PLAIN};
    ASSERT_EQ(player.m_frames, sought)
        << "the timeline stays where it was sought";
    for (const auto& size : player.m_sizes)
        ASSERT_EQ(size, std::make_pair(WIDTH, HEIGHT)) << "the shot is read at the window's size";
    const Image& glow = player.m_withEffects;
    const Image& plain = player.m_plain;

    // The plain shot: an orange lamp in the middle of a black room.
    const int cx = WIDTH / 2;
    const int cy = HEIGHT / 2;
    ASSERT_GT(plain.luminance(cx, cy), 0.3f) << "the lamp is in the middle of the shot";
    EXPECT_GT(plain.chroma(cx, cy), 60) << "the plain lamp is orange";
    EXPECT_LT(plain.luminance(4, 4), 0.02f) << "the room is dark";
    EXPECT_LT(plain.luminance(WIDTH - 5, HEIGHT - 5), 0.02f) << "the room is dark";

    // The lamp's right edge along the middle row, where the plain shot falls to dark.
    int edge = cx;
    while (edge < WIDTH - 1 && plain.luminance(edge, cy) > 0.05f)
        ++edge;
    ASSERT_LT(edge, WIDTH - 24) << "the lamp ends inside the shot";
    RecordProperty("lamp edge", std::to_string(edge));

    // Just past the edge the glow lights what the plain shot leaves dark, less with distance.
    struct Gap
    {
        int pixels;
        float minimumGain;
    };
    const Gap gaps[] = {{3, 0.03f}, {8, 0.01f}};
    float previousGain = 1.0f;
    for (const Gap& gap : gaps)
    {
        float gain = 0.0f;
        for (int dy = -2; dy <= 2; ++dy)
            gain += glow.luminance(edge + gap.pixels, cy + dy) - plain.luminance(edge + gap.pixels, cy + dy);
        gain /= 5.0f;
        RecordProperty("glow " + std::to_string(gap.pixels) + " px past the edge", std::to_string(gain));
        EXPECT_GT(gain, gap.minimumGain) << gap.pixels << " px past the lamp's edge";
        EXPECT_LT(gain, previousGain) << "the glow falls off with distance, at " << gap.pixels << " px";
        previousGain = gain;
    }

    // Graded grey: the lamp and its glow keep no colour while the plain shot shows it.
    const int samples[][2] = {{cx, cy}, {cx - 10, cy + 5}, {(cx + edge) / 2, cy}, {edge + 3, cy}};
    for (const auto& sample : samples)
    {
        const int x = sample[0];
        const int y = sample[1];
        EXPECT_LE(glow.chroma(x, y), 4) << "graded pixel at " << x << ", " << y;
        EXPECT_GT(glow.luminance(x, y), 0.05f) << "graded pixel at " << x << ", " << y << " is lit";
    }
    EXPECT_GT(plain.chroma((cx + edge) / 2, cy), 40) << "the plain lamp keeps its colour";
}
