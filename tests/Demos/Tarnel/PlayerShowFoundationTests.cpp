// The first section of the player's own show, rendered by the player in a 320x180 window with the
// timeline held inside the section: its 4:3 camera leaves black columns at both sides, the box
// glows red, the sphere green and the plane blue without any light, and the shape that no link
// leads to is not drawn.
#include "Rendering/Program.h"
#include "Tarnel.h"

#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <glm/glm.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
    // Layer 0 covers the timeline frames 1 to 768.
    constexpr double SECTION_FRAME = 385.0;
    constexpr uint RENDERED_TURNS = 4;
    constexpr int WINDOW_WIDTH = 320;
    constexpr int WINDOW_HEIGHT = 180;
    // 4:3 inside 16:9: the frame is 240 pixels wide, centred.
    constexpr int FRAME_LEFT = 40;
    constexpr int FRAME_RIGHT = 280;

    struct Sample
    {
        const char* name;
        glm::vec3 position;
        glm::vec3 color{0.0f};
        glm::ivec2 pixel{0};
    };

    class FoundationPlayer : public TarnelApplication
    {
    public:
        FoundationPlayer()
        {
            m_windowWidth = WINDOW_WIDTH;
            m_windowHeight = WINDOW_HEIGHT;
        }

        ErrorCode initializeScene() override
        {
            CHECK(TarnelApplication::initializeScene());
            // The player asks for full screen, which Xvfb answers with its whole screen: the window
            // is brought back to its small size.
            SDL_SetWindowFullscreen(m_window, 0);
            SDL_SetWindowSize(m_window, WINDOW_WIDTH, WINDOW_HEIGHT);
            // Past the warm-up: the timeline is held where the test puts it.
            m_frameCount = WARM_UP_TURN_COUNT + 2;
            return ERROR_CODE_NONE;
        }

        ErrorCode update() override
        {
            m_api.m_frame = SECTION_FRAME;
            m_api.m_playbackState = Runtime::PLAYBACK_STATE_PAUSED;
            return TarnelApplication::update();
        }

        ErrorCode render() override
        {
            m_renderCode = TarnelApplication::render();
            if (++m_renderedTurns == RENDERED_TURNS)
            {
                readWindow();
                m_quit = true;
            }
            return m_renderCode;
        }

        // The front centres of the pieces where the section places them, the place of the shape
        // without links, and one point of empty sky.
        std::vector<Sample> m_samples = {
            {"box", {-1.8f, 0.0f, 0.8f}},
            {"sphere", {1.8f, 0.0f, 0.9f}},
            {"plane", {0.0f, -1.5f, -4.0f}},
            {"unlinked shape", {0.0f, 1.8f, 0.0f}},
            {"sky", {0.0f, 2.6f, 0.0f}},
        };
        std::vector<unsigned char> m_pixels;
        ApplicationViewport m_viewport{};
        ErrorCode m_renderCode = ERROR_CODE_FATAL_ERROR;
        uint m_renderedTurns = 0;
        bool m_read = false;

        const unsigned char* pixel(int x, int y) const { return &m_pixels[(size_t(y) * WINDOW_WIDTH + x) * 4]; }

    private:
        // The presented image is in the back buffer until the turn swaps it. Each sample is the
        // mean of the 5 x 5 pixels around its point's projection into the shown frame.
        void readWindow()
        {
            m_pixels.assign(size_t(WINDOW_WIDTH) * WINDOW_HEIGHT * 4, 0);
            GLint readFramebuffer = 0;
            glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            glReadBuffer(GL_BACK);
            glReadPixels(0, 0, WINDOW_WIDTH, WINDOW_HEIGHT, GL_RGBA, GL_UNSIGNED_BYTE, m_pixels.data());
            glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readFramebuffer));

            m_viewport = m_fittedViewport;
            Rendering::Program::CameraMatrices matrices;
            Rendering::Program::GetCameraMatrices(matrices);
            for (Sample& sample : m_samples)
            {
                const glm::vec4 clip = *matrices.m_viewProjection * glm::vec4(sample.position, 1.0f);
                const int x = int(m_viewport.x) + int((clip.x / clip.w * 0.5f + 0.5f) * float(m_viewport.width));
                const int y = int(m_viewport.y) + int((clip.y / clip.w * 0.5f + 0.5f) * float(m_viewport.height));
                sample.pixel = glm::ivec2(x, y);
                glm::vec3 sum(0.0f);
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx)
                    {
                        const unsigned char* p =
                            pixel(std::clamp(x + dx, 0, WINDOW_WIDTH - 1), std::clamp(y + dy, 0, WINDOW_HEIGHT - 1));
                        sum += glm::vec3(p[0], p[1], p[2]) / 255.0f;
                    }
                sample.color = sum / 25.0f;
            }
            m_read = true;
        }
    };

    std::string Describe(const Sample& sample)
    {
        return std::string(sample.name) + " at (" + std::to_string(sample.pixel.x) + ", " +
               std::to_string(sample.pixel.y) + "): " + std::to_string(sample.color.r) + " " +
               std::to_string(sample.color.g) + " " + std::to_string(sample.color.b);
    }
} // namespace

TEST(PlayerShowFoundation, TheFirstSectionShowsItsGlowingShapesInsideBlackColumns)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the player tests run under Xvfb";
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SARNU_HEADLESS", "1", 1);
    FoundationPlayer player;
    ASSERT_EQ(player.run(0, nullptr), ERROR_CODE_NONE);
    ASSERT_TRUE(player.m_read);
    EXPECT_EQ(player.m_renderCode, ERROR_CODE_NONE);

    EXPECT_EQ(player.m_viewport.x, uint(FRAME_LEFT));
    EXPECT_EQ(player.m_viewport.y, 0u);
    EXPECT_EQ(player.m_viewport.width, uint(FRAME_RIGHT - FRAME_LEFT));
    EXPECT_EQ(player.m_viewport.height, uint(WINDOW_HEIGHT));

    // Every pixel outside the frame is black, while the frame itself is lit up to its edges (the
    // plane below, the sky above): a frame that filled the window would show there.
    uint litOutside = 0;
    for (int y = 0; y < WINDOW_HEIGHT; ++y)
        for (int x = 0; x < WINDOW_WIDTH; ++x)
            if (x < FRAME_LEFT || x >= FRAME_RIGHT)
            {
                const unsigned char* p = player.pixel(x, y);
                litOutside += std::max({p[0], p[1], p[2]}) > 8;
            }
    EXPECT_EQ(litOutside, 0u);
    for (const int x : {FRAME_LEFT + 1, FRAME_RIGHT - 2})
    {
        const unsigned char* p = player.pixel(x, 2);
        EXPECT_GT(int(p[2]), 64) << "the plane at the frame's own edge, column " << x;
    }

    const auto& samples = player.m_samples;
    for (const Sample& sample : samples)
        RecordProperty(sample.name, Describe(sample));
    // Each glowing piece: its own channel bright, the others dark.
    const struct
    {
        const Sample& sample;
        int channel;
    } glowing[] = {{samples[0], 0}, {samples[1], 1}, {samples[2], 2}};
    for (const auto& piece : glowing)
        for (int c = 0; c < 3; ++c)
        {
            if (c == piece.channel)
                EXPECT_GT(piece.sample.color[c], 0.5f) << Describe(piece.sample);
            else
                EXPECT_LT(piece.sample.color[c], 0.15f) << Describe(piece.sample);
        }

    // Where the unlinked shape would stand there is only the empty sky.
    const Sample& unlinked = samples[3];
    const Sample& sky = samples[4];
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(unlinked.color[c], sky.color[c], 0.05f) << Describe(unlinked) << " against " << Describe(sky);
    EXPECT_LT(unlinked.color.r, 0.15f) << Describe(unlinked);
}
