/*
 * Blends each frame with a reprojected history and sharpens the result in place. postProcess
 * brings both histories to the frame's size, runs Reproject from the frame and one history into
 * the other, flips the index, then draws Sharpen from the fresh history back into the frame.
 * Histories, index and program are static, so TAA components share them, and Terminate releases
 * the histories for all.
 */
#include "Compositing/TAA.h"

#include "Compositing/CompositingPasses.h"
#include "Internal/DebugGroup.h"
#include "Rendering/GeometryBuffer.h"

#include <glm/vec4.hpp>

#include <cmath>

namespace Compositing
{
    Rendering::Texture2D TAA::s_historyBuffers[2];
    // Holds 0 or 1; flipping with ^ 1 keeps it in range as an index into the two histories.
    uint TAA::s_historyIndex = 0;
    TAAProgram TAA::s_program;

    void TAAProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_colorBuffer, "ColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_historyBuffer, "HistoryBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_velocityBuffer, "VelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
        // The one parameter a shader writes; Sharpen delivers its result through the render target
        // instead.
        DeclareParameter(m_rwHistoryBuffer, "RWHistoryBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_hasHistory, "HasHistory", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_sharpenAmount, "SharpenAmount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bufferDimensions, "BufferDimensions", SHADER_PARAMETER_ACCESS_READ);
    }

    DEFINE_PROGRAM_KERNEL(TAAProgram, Reproject, 64, 1)
    DEFINE_PROGRAM_KERNEL(TAAProgram, Sharpen, 1, 1)

    TAA::TAA(CompositingSystem* system) : CompositeComponentBase(&TypeRecordOf<TAA>(), system)
    {
    }

    ErrorCode TAA::postProcess(Scene&)
    {
        using namespace Rendering;
        const ::Internal::DebugGroupScope debugGroup("TAA");
        const Rendering::Internal::RenderStateScope renderState;

        // A reference, because this target is both the input of Reproject and the destination of
        // Sharpen.
        Texture2D& frame = GeometryBuffer::Get(GBUFFER_COLOR);
        const uint bufferDimensions[2] = {frame.m_width, frame.m_height};

        // Either history missing or of another size discards both. Going from 1920 x 1080 to 1280
        // x 720 gives 0 for one frame, which tells the shader that the new textures hold no
        // earlier frame; the next frame gives 1 again.
        uint hasHistory = 1;
        for (const Texture2D& history : s_historyBuffers)
            if (!history.getTexture() || history.m_width != bufferDimensions[0] ||
                history.m_height != bufferDimensions[1])
                hasHistory = 0;
        if (!hasHistory)
            for (Texture2D& history : s_historyBuffers)
                CHECK_STEP(history.create(bufferDimensions[0], bufferDimensions[1], TEXEL_FORMAT_RGBA16F),
                           "s_historyBuffer.create(bufferDimensions[0], bufferDimensions[1], "
                           "Rendering::TEXEL_FORMAT_RGBA16F)");

        // Index 0 reads history 0 and writes history 1; index 1 does the reverse.
        Texture2D& previousHistory = s_historyBuffers[s_historyIndex];
        Texture2D& nextHistory = s_historyBuffers[s_historyIndex ^ 1];
        GeometryBuffer::RequestBuffer(GBUFFER_DEPTH);
        GeometryBuffer::RequestBuffer(GBUFFER_VELOCITY);

        TAAProgram& program = s_program;
        const Compositing::Internal::BindingsResetScope bindingsReset(program);
        // Gathered four texels at a time: the sampler must clamp at the edges and compare nothing.
        program.getParameter(program.m_depthBuffer)
            .setTexture(&GeometryBuffer::Get(GBUFFER_DEPTH), &SamplerState::s_nearestSamplerState);
        program.getParameter(program.m_historyBuffer).setTexture(&previousHistory);
        program.getParameter(program.m_velocityBuffer).setImage(&GeometryBuffer::Get(GBUFFER_VELOCITY));
        program.getParameter(program.m_hasHistory).setValue(hasHistory);
        // Negative amounts become 0, and so does NaN, since fmax returns its other argument then.
        program.getParameter(program.m_sharpenAmount).setValue(std::fmax(m_sharpenAmount, 0.0f));
        const float width = float(bufferDimensions[0]);
        const float height = float(bufferDimensions[1]);
        // Size in xy and texel size in zw: 1280 x 720 gives (1280, 720, 0.00078, 0.00139).
        program.getParameter(program.m_bufferDimensions).setValue(glm::vec4(width, height, 1.0f / width, 1.0f / height));

        program.getParameter(program.m_colorBuffer).setImage(&frame);
        // Reproject takes one invocation a 2 x 2 block of pixels, 64 blocks a group.
        const uint blocksX = (bufferDimensions[0] + 1) / 2;
        // Rounded up so that an odd last row still gets an invocation: 1080 rows make 540 blocks,
        // 1081 make 541.
        const uint blocksY = (bufferDimensions[1] + 1) / 2;
        program.getParameter(program.m_rwHistoryBuffer).setImage(&nextHistory);
        {
            const ::Internal::DebugGroupScope passGroup("Reproject");
            CHECK(Compositing::Internal::DispatchPass(program, TAAProgram::GetReprojectKernel(), blocksX, blocksY));
        }
        // The history just written is the one the next frame reads.
        s_historyIndex ^= 1;

        // The history just written holds the blend, so no scratch image carries it to Sharpen.
        program.getParameter(program.m_colorBuffer).setImage(&nextHistory);
        {
            const ::Internal::DebugGroupScope passGroup("Sharpen");
            // Sharpen can write the frame because the colour input was rebound to the history
            // above; otherwise the pass would read its own render target.
            CHECK(Compositing::Internal::DrawFullscreenPass(program, TAAProgram::GetSharpenKernel(), frame, 0,
                                                            bufferDimensions[0], bufferDimensions[1]));
        }
        return ERROR_CODE_NONE;
    }

    ErrorCode TAA::Terminate()
    {
        for (Rendering::Texture2D& history : s_historyBuffers)
            CHECK_STEP(history.destroy(), "s_historyBuffer.destroy()");
        // Back to the starting state, so a later postProcess begins with history 0 as the one to
        // read.
        s_historyIndex = 0;
        return ERROR_CODE_NONE;
    }
} // namespace Compositing
