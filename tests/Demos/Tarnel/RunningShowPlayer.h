#pragma once

// The player with its own show, run rather than paused, for scenes whose particles must be
// emitted to be seen: the timeline runs one frame per turn, whatever the machine's speed, from the
// frame before the scene's start to the first sought frame, and on to every later one. A sought
// frame within RUN_UP frames of the one before is reached by running on; a farther one by a jump
// to RUN_UP frames before it. The window is read back before the swap at each sought frame, with
// the live particle count of one particle-system node, after the frame is held paused for the
// given turns.
#include "PausedShowPlayer.h"

#include "Runtime/Node.h"

#include <utility>
#include <vector>

namespace ShowTesting
{
    class RunningShowPlayer : public PausedShowPlayer
    {
    public:
        static constexpr int RUN_UP = 48;

        // With hold turns, the timeline pauses at each sought frame for that many turns before the
        // shot, so that the temporal histories settle on the frame.
        RunningShowPlayer(std::vector<int> frames, int sceneStartFrame, unsigned groupNodeId, unsigned holdTurns = 0)
            : PausedShowPlayer(std::move(frames), 1)
            , m_sceneStartFrame(sceneStartFrame)
            , m_groupNodeId(groupNodeId)
            , m_holdTurns(holdTurns)
        {
        }

        ErrorCode update() override
        {
            // The music clock is replaced by a steady one: each turn moves the timeline one frame.
            m_deltaTime = 1.0 / 24.0;
            const size_t shots = m_shots.size();
            if (shots == m_runs)
            {
                ++m_runs;
                const bool runOn = shots > 0 && m_sought[shots] - m_sought[shots - 1] <= RUN_UP;
                if (!runOn)
                {
                    // The frame before the first frame of the run; the timeline's own step comes next.
                    const int runStart = shots == 0 ? m_sceneStartFrame - 1 : m_sought[shots] - RUN_UP;
                    m_api.m_frame = double(runStart - 1);
                }
                m_api.m_playbackState = Runtime::PLAYBACK_STATE_PLAYING;
            }
            else if (int(m_api.m_frame) == m_sought[shots])
                m_api.m_playbackState = Runtime::PLAYBACK_STATE_PAUSED;
            return TarnelApplication::update();
        }

        ErrorCode render() override
        {
            const ErrorCode code = TarnelApplication::render();
            if (code != ERROR_CODE_NONE)
                m_renderCode = code;
            if (int(m_api.m_frame) == m_sought[m_shots.size()] && m_held++ == m_holdTurns)
            {
                m_held = 0;
                readWindow();
                m_particleCounts.push_back(readParticleCount());
            }
            // Past a sought frame without its shot, the run ends too, and the shots tell.
            m_quit = m_shots.size() == m_sought.size() || int(m_api.m_frame) > m_sought.back();
            ++m_turn;
            return code;
        }

        std::vector<unsigned> m_particleCounts;

    private:
        unsigned readParticleCount() const
        {
            const Runtime::Node* record = m_api.findNode(m_groupNodeId);
            const Runtime::NodeProperty* count =
                record && record->m_object ? record->m_object->findProperty("m_particleCount") : nullptr;
            return count ? *static_cast<const unsigned*>(count->m_data) : 0u;
        }

        const int m_sceneStartFrame;
        const unsigned m_groupNodeId;
        const unsigned m_holdTurns;
        size_t m_runs = 0;
        unsigned m_held = 0;
    };
}
