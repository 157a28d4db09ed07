#pragma once

// The player with its own show, headless in a small window, sought to one timeline frame after
// another and paused there: each frame is held for some turns, so that the temporal histories
// settle, and the window is then read back before the swap. The show tests of each layer check
// the shots it takes.
#include "Rendering/Program.h"
#include "Tarnel.h"

#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <glm/common.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace ShowTesting
{
    constexpr int WIDTH = 320;
    constexpr int HEIGHT = 180;

    // Window pixels from min to max, both included.
    struct Rectangle
    {
        glm::ivec2 min;
        glm::ivec2 max;
        bool holds(int x, int y) const { return x >= min.x && x <= max.x && y >= min.y && y <= max.y; }
    };

    // A window read back: RGBA rows from the bottom of the window up, as GL reads them.
    struct Shot
    {
        std::vector<unsigned char> pixels;
        // The camera the frame was drawn with, for the places a test finds from the scene.
        glm::mat4 viewProjection{1.0f};

        const unsigned char* at(int x, int y) const { return &pixels[(size_t(y) * WIDTH + x) * 4]; }
        // Rec. 709 luminance of the displayed pixel, 0 to 1.
        float luminance(int x, int y) const
        {
            const unsigned char* p = at(x, y);
            return (0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]) / 255.0f;
        }
        // The window pixel that a world point projects to.
        glm::ivec2 project(const glm::vec3& point) const
        {
            const glm::vec4 clip = viewProjection * glm::vec4(point, 1.0f);
            return glm::ivec2(int((clip.x / clip.w * 0.5f + 0.5f) * float(WIDTH)),
                              int((clip.y / clip.w * 0.5f + 0.5f) * float(HEIGHT)));
        }
        // The window rectangle that the eight corners of a world box project into, widened by
        // margin pixels on every side.
        Rectangle projectBox(const glm::vec3& min, const glm::vec3& max, int margin) const
        {
            Rectangle rectangle{glm::ivec2(WIDTH), glm::ivec2(-1)};
            for (int corner = 0; corner < 8; ++corner)
            {
                const glm::ivec2 pixel = project(glm::vec3((corner & 1) ? max.x : min.x, (corner & 2) ? max.y : min.y,
                                                           (corner & 4) ? max.z : min.z));
                rectangle.min = glm::min(rectangle.min, pixel - margin);
                rectangle.max = glm::max(rectangle.max, pixel + margin);
            }
            return rectangle;
        }
        // The spread between the strongest and the weakest channel, 0 for grey.
        int chroma(int x, int y) const
        {
            const unsigned char* p = at(x, y);
            return std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
        }
    };

    // Whether the square of pixels radius around the point's projection lies in the window.
    inline bool HoldsRegion(const Shot& shot, const glm::vec3& point, int radius)
    {
        const glm::ivec2 p = shot.project(point);
        return p.x >= radius && p.y >= radius && p.x < WIDTH - radius && p.y < HEIGHT - radius;
    }

    // The mean displayed colour, 0 to 255 a channel, of the square of pixels radius around the
    // point's projection.
    inline glm::vec3 RegionColour(const Shot& shot, const glm::vec3& point, int radius)
    {
        const glm::ivec2 centre = shot.project(point);
        glm::vec3 sum(0.0f);
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx)
            {
                const unsigned char* p = shot.at(centre.x + dx, centre.y + dy);
                sum += glm::vec3(p[0], p[1], p[2]);
            }
        const int side = 2 * radius + 1;
        return sum / float(side * side);
    }

    // How much redder than green a colour is; a grey, black included, is 1.
    inline float RedOverGreen(const glm::vec3& colour) { return (colour.r + 1.0f) / (colour.g + 1.0f); }

    inline std::string Describe(const glm::vec3& colour)
    {
        char text[64];
        std::snprintf(text, sizeof(text), "(%.1f, %.1f, %.1f)", colour.r, colour.g, colour.b);
        return text;
    }

    class PausedShowPlayer : public TarnelApplication
    {
    public:
        PausedShowPlayer(std::vector<int> frames, unsigned turnsPerFrame)
            : m_sought(std::move(frames))
            , m_turnsPerFrame(turnsPerFrame)
        {
            m_windowWidth = WIDTH;
            m_windowHeight = HEIGHT;
        }

        ErrorCode initializeScene() override
        {
            CHECK(TarnelApplication::initializeScene());
            // The player opens full screen; the shots are read from a small window instead.
            SDL_SetWindowFullscreen(m_window, 0);
            SDL_SetWindowSize(m_window, WIDTH, HEIGHT);
            CHECK(resizeWindow());
            // The warm-up is over: the timeline is only ever sought, never played.
            m_frameCount = WARM_UP_TURN_COUNT + 2;
            return ERROR_CODE_NONE;
        }

        ErrorCode update() override
        {
            m_api.m_frame = double(m_sought[std::min<size_t>(m_turn / m_turnsPerFrame, m_sought.size() - 1)]);
            m_api.m_playbackState = Runtime::PLAYBACK_STATE_PAUSED;
            return TarnelApplication::update();
        }

        ErrorCode render() override
        {
            const ErrorCode code = TarnelApplication::render();
            if (code != ERROR_CODE_NONE)
                m_renderCode = code;
            if (++m_turn % m_turnsPerFrame == 0)
            {
                readWindow();
                m_quit = m_shots.size() == m_sought.size();
            }
            return code;
        }

        // Runs the player in the test's process, headless with dummy audio.
        ErrorCode play()
        {
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            setenv("SARNU_HEADLESS", "1", 1);
            return run(0, nullptr);
        }

        const std::vector<int> m_sought;
        const unsigned m_turnsPerFrame;
        unsigned m_turn = 0;
        ErrorCode m_renderCode = ERROR_CODE_NONE;
        // One shot per sought frame, with the frame and the window size each was taken at.
        std::vector<Shot> m_shots;
        std::vector<int> m_frames;
        std::vector<std::pair<int, int>> m_sizes;

    protected:
        // Reads the window before the swap, with the frame it shows and the camera it was drawn with.
        void readWindow()
        {
            m_sizes.push_back({int(m_windowWidth), int(m_windowHeight)});
            Shot& shot = m_shots.emplace_back();
            shot.pixels.assign(size_t(WIDTH) * HEIGHT * 4, 0);
            GLint readFramebuffer = 0;
            glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            glReadBuffer(GL_BACK);
            glReadPixels(0, 0, WIDTH, HEIGHT, GL_RGBA, GL_UNSIGNED_BYTE, shot.pixels.data());
            glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readFramebuffer));
            Rendering::Program::CameraMatrices matrices;
            Rendering::Program::GetCameraMatrices(matrices);
            shot.viewProjection = *matrices.m_viewProjection;
            m_frames.push_back(int(m_api.m_frame));
        }
    };
}

// Plays the show through its frames and checks that every shot was taken where it was sought, at
// the window's size, after no failed render.
#define PLAY_PAUSED_SHOW(player)                                                                                      \
    do                                                                                                                \
    {                                                                                                                 \
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the player tests run under Xvfb";                              \
        ASSERT_EQ((player).play(), ERROR_CODE_NONE);                                                                  \
        EXPECT_EQ((player).m_renderCode, ERROR_CODE_NONE);                                                            \
        ASSERT_EQ((player).m_frames, (player).m_sought) << "the timeline stays where it was sought";                  \
        for (const auto& size : (player).m_sizes)                                                                     \
            ASSERT_EQ(size, std::make_pair(ShowTesting::WIDTH, ShowTesting::HEIGHT))                                  \
                << "the shot is read at the window's size";                                                           \
    } while (false)
