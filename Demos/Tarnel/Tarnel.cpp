#include "Tarnel.h"

#include "OS.h"
#include "Rendering/Draw.h"
#include "Rendering/PipelineState.h"
#include "Rendering/RenderInterface.h"

#include <SDL2/SDL_mixer.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
    constexpr double START_FRAME = -1.0;

    // Every part of the show is visited once before playback so that it is prepared.
    constexpr double s_warmUpFrames[TarnelApplication::WARM_UP_TURN_COUNT] = {
        START_FRAME, 1751.0, 2600.0, 3157.0, 3307.0, 3347.0, 3497.0, 3561.0, 3711.0, 3716.0,
        3894.0,      4044.0, 4141.0, 4291.0, 4288.0, 4380.0, 4530.0, 4630.0, 4780.0, 4872.0,
        5022.0,      5117.0, 5267.0, 5492.0, 5565.0, 5715.0, 5803.0, 5953.0, 6314.0, 6480.0,
        656.0,       1528.0, 2177.0, 2207.0, 5813.0, 5968.0, 6480.0, START_FRAME,
    };
}

TarnelApplication::TarnelApplication()
    : Application(TypeRecordOf<TarnelApplication>())
{
    m_showGui = false;
    m_windowWidth = 1920;
    m_windowHeight = 1080;
    m_windowTitle = "Harbour Light";
    // The show's geometry at its largest, with room to spare: the warm-up would otherwise stop
    // three times to defragment, grow and copy the vertex store (36 MiB and 6 MiB).
    m_maxVertexCount = 0xC0000;
    m_maxIndexCount = 0x180000;
    // The warm-up is never shown: drawn small, it still builds every program and makes every
    // resource the show uses, for a fraction of the pixels.
    m_reducedTurnCount = WARM_UP_TURN_COUNT;
    m_reducedSizeDivisor = WARM_UP_SIZE_DIVISOR;
    // The GPU scratch the show takes in one turn at its largest (6.75 MiB at 1920x1080), with
    // room to spare; the pool grows by itself past it.
    m_gpuScratchBufferSize = 0xC00000;
    // The software rasterizer's workers, left to the scheduler, often share a processor in a
    // pass while another stays idle: a fifth of a turn in Harbour Lights' water.
    m_spreadDriverThreads = true;
    // Lets a test end the show early; the shipped show quits at its own frame.
    if (const char* quitFrame = std::getenv("TARNEL_QUIT_FRAME"))
        m_quitFrame = std::atoi(quitFrame);
}

int TarnelApplication::ApplyWarmUp(uint turn, Runtime::APIBase& api)
{
    const int start = api.m_project.m_start;
    if (turn < WARM_UP_TURN_COUNT)
    {
        const double frame = s_warmUpFrames[turn];
        api.m_frame = frame == START_FRAME ? double(start) : frame;
        return turn == 0 ? 0 : MUSIC_VOLUME_UNCHANGED;
    }
    if (turn == WARM_UP_TURN_COUNT)
    {
        api.m_frame = double(std::max(start, std::min(start, api.m_project.m_end)));
        api.m_playbackState = Runtime::PLAYBACK_STATE_PLAYING;
        return MIX_MAX_VOLUME;
    }
    return MUSIC_VOLUME_UNCHANGED;
}

bool TarnelApplication::ShouldQuit(uint turn, double frame, int quitFrame, bool wrapped)
{
    if (turn < WARM_UP_TURN_COUNT)
        return false;
    return int(frame) >= quitFrame || wrapped;
}

ErrorCode TarnelApplication::initializeScene()
{
    // The show's own copy lies with the media; one in the working folder or at the media root
    // is taken first.
    std::string show = SHOW_FILE;
    if (!OS::FindFileDirectory(SHOW_FILE))
        show = std::string(OS::GetPaths().mediaRoot) + "/Media/" + SHOW_FILE;
    CHECK_STEP(m_api.loadFromFile(show.c_str()), "m_api.loadFromFile(\"HarbourLight.sarnu\")");
    m_api.m_playbackState = Runtime::PLAYBACK_STATE_PAUSED;
    ImGui::GetIO().IniFilename = nullptr;
    return ERROR_CODE_NONE;
}

ErrorCode TarnelApplication::terminateScene()
{
    m_api.unload();
    return ERROR_CODE_NONE;
}

ErrorCode TarnelApplication::update()
{
    const uint turn = m_frameCount;
    const int volume = ApplyWarmUp(turn, m_api);
    if (volume != MUSIC_VOLUME_UNCHANGED)
        Mix_VolumeMusic(volume);
    const double frame = m_api.m_frame;
    CHECK(m_api.update());
    // Once playing, only a wrap past the project's end moves the timeline backwards.
    if (turn > WARM_UP_TURN_COUNT && m_api.m_frame < frame)
        m_wrapped = true;
    return ERROR_CODE_NONE;
}

ErrorCode TarnelApplication::render()
{
    const ErrorCode code = renderFrame();
    // Tested whatever the frame did, so a render that fails every turn cannot keep the player alive.
    if (ShouldQuit(m_frameCount, m_api.m_frame, m_quitFrame, m_wrapped))
        m_quit = true;
    return code;
}

ErrorCode TarnelApplication::renderFrame()
{
    CHECK(m_api.renderGBuffers());
    CHECK(m_api.renderCompositing());
    CHECK(m_api.renderPresent());
    if (m_frameCount < WARM_UP_TURN_COUNT)
    {
        // The warm-up frames are never shown.
        Rendering::RenderInterface::SavedState savedState;
        Rendering::RenderInterface::SaveState(savedState);
        Rendering::RenderInterface::s_graphicsPipelineState =
            Rendering::GraphicsPipelineState::GetCached(Rendering::GraphicsPipelineStateDescriptor());
        const ErrorCode code =
            Rendering::RenderInterface::Clear(Rendering::RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT);
        Rendering::RenderInterface::RestoreState(savedState);
        if (code != ERROR_CODE_NONE)
            return ReportError(
                code, __FILE__, __LINE__, "`%s' failed",
                "Rendering::RenderInterface::Clear(Rendering::RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT)");
    }
    return ERROR_CODE_NONE;
}
