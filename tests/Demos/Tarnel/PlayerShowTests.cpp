// The player with its own show, headless, ended early: the show loads, warms up, starts its music
// at the end of the warm-up and keeps the timeline in step with it; the root node's settings are
// in force and keyed values never outlive an update.
#include "Runtime/CoreNodes.h"
#include "Scene.h"
#include "Tarnel.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
    // One mixing chunk of the audio device, in timeline frames.
    constexpr double CHUNK_FRAMES = 4096.0 / 22050.0 * 24.0;

    class ShowPlayer : public TarnelApplication
    {
    public:
        struct AuthoredValue
        {
            const Runtime::NodeProperty* property;
            float value[4];
        };

        // A small window keeps each turn well below a mixing chunk on a busy machine, so that
        // the drift measured is the timeline's own and not the length of a turn.
        ShowPlayer()
        {
            m_windowWidth = 320;
            m_windowHeight = 180;
        }

        ErrorCode initializeScene() override
        {
            CHECK(TarnelApplication::initializeScene());
            // A full screen keeps the screen's size whatever the window asked for.
            SDL_SetWindowFullscreen(m_window, 0);
            SDL_SetWindowSize(m_window, int(m_windowWidth), int(m_windowHeight));
            m_track = m_api.m_project.m_track;
            for (const auto& [layerId, nodes] : m_api.m_project.m_nodes)
                for (const auto& [id, record] : nodes)
                {
                    if (!record.m_object || record.m_object->m_type != &TypeRecordOf<Runtime::LogicNode>())
                        continue;
                    for (const auto& [hash, property] : record.m_object->m_nodeProperties)
                    {
                        if (!(property.m_flags & Runtime::PROPERTY_FLAG_KEYFRAMED) || !property.m_data)
                            continue;
                        AuthoredValue authored{&property, {}};
                        std::memcpy(authored.value, property.m_data, property.getComponentCount() * sizeof(float));
                        m_authored.push_back(authored);
                    }
                }
            return ERROR_CODE_NONE;
        }

        ErrorCode update() override
        {
            const uint turn = m_frameCount;
            CHECK(TarnelApplication::update());
            m_tracks.push_back(m_api.m_musicTrackId);
            for (const AuthoredValue& authored : m_authored)
                m_changedValues +=
                    std::memcmp(authored.value, authored.property->m_data,
                                authored.property->getComponentCount() * sizeof(float)) != 0;
            if (turn >= WARM_UP_TURN_COUNT)
            {
                m_presentFlags.push_back(m_api.m_presentFlags);
                if (Mix_Music* music = playingMusic())
                {
                    const double musicFrame = 1.0 + 24.0 * Mix_GetMusicPosition(music);
                    m_maxDrift = std::max(m_maxDrift, std::abs(m_api.m_frame - musicFrame));
                    ++m_syncedTurns;
                }
            }
            return ERROR_CODE_NONE;
        }

        Mix_Music* playingMusic() const
        {
            const auto track = m_api.m_project.m_assets.find(uint(m_api.m_project.m_track));
            if (track == m_api.m_project.m_assets.end() || m_api.m_musicTrackId != track->second.m_id)
                return nullptr;
            const ObjectRef<Sound>* handle = track->second.getObject<Sound>(0);
            const Sound* sound = handle ? handle->resolve() : nullptr;
            return sound ? Scene::s_soundClips[sound->m_id].m_music : nullptr;
        }

        int m_track = -1;
        std::vector<AuthoredValue> m_authored;
        std::vector<int> m_tracks;
        std::vector<uint> m_presentFlags;
        uint m_changedValues = 0;
        uint m_syncedTurns = 0;
        double m_maxDrift = 0.0;
    };
}

TEST(PlayerShow, PlaysItsShowWithTheMusicInStep)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the player tests run under Xvfb";
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SARNU_HEADLESS", "1", 1);
    setenv("TARNEL_QUIT_FRAME", "61", 1);
    ShowPlayer player;
    unsetenv("TARNEL_QUIT_FRAME");
    ASSERT_EQ(player.run(0, nullptr), ERROR_CODE_NONE);

    EXPECT_FALSE(player.m_authored.empty()) << "the show's logic nodes have keyed bindings";
    EXPECT_EQ(player.m_changedValues, 0u) << "keyed values are back at their authored values after every update";

    ASSERT_GT(player.m_tracks.size(), size_t(TarnelApplication::WARM_UP_TURN_COUNT + 1));
    const int track = player.m_track;
    EXPECT_GE(track, 0);
    for (uint turn = 0; turn < player.m_tracks.size(); ++turn)
        EXPECT_EQ(player.m_tracks[turn], turn < TarnelApplication::WARM_UP_TURN_COUNT ? -1 : track) << "turn " << turn;

    // Dithering, temporal reprojection and tone mapping: the first layer's root node.
    for (const uint flags : player.m_presentFlags)
        EXPECT_EQ(flags, 14u);
    EXPECT_GE(int(player.m_api.m_frame), 61);
    EXPECT_GE(player.m_syncedTurns, 3u);
    // The music's position moves a mixing chunk at a time, and on a busy machine the mixing
    // thread may run up to a chunk late: the timeline stays within two chunks of it.
    EXPECT_LE(player.m_maxDrift, 2.0 * CHUNK_FRAMES);
}
