/*
 * Draws the debug views over the finished frame with the shared geometry buffer program. Each
 * full-screen view binds its inputs, sets the switches its variant needs and goes through
 * DrawView; the view frustum is drawn as instanced lines instead. The views hold a render state
 * scope, because they replace the pipeline state and program that the rest of the frame shares.
 */
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/Rendering.h"

namespace Rendering
{
    namespace
    {
        constexpr uint FRUSTUM_EDGE_COUNT = 12;

        // The frame of every full-screen view: its state and program over GBUFFER_COLOR.
        ErrorCode DrawView(GraphicsPipelineState* pipelineState)
        {
            // Sets the shared state without restoring it, so the caller must hold a
            // RenderStateScope.
            RenderInterface::s_graphicsPipelineState = pipelineState;
            RenderInterface::s_program = &GeometryBuffer::s_program;
            CHECK(RenderInterface::DrawFullscreenQuad());
            // The program is shared with the frame's other passes, which would otherwise inherit
            // this view's bindings.
            GeometryBuffer::s_program.resetBindings();
            return ERROR_CODE_NONE;
        }
    } // namespace

    ErrorCode GeometryBuffer::DebugRenderGBuffers()
    {
        const Internal::RenderStateScope renderState;
        // The texture is bound below either way; the switch tells the program whether anyone asked
        // for motion vectors.
        const Internal::SwitchScope velocity(s_hasVelocityBufferSwitch, s_bufferRequests[GBUFFER_VELOCITY] >= 1);
        s_program.getParameter(s_program.m_specularBuffer).setTexture(&Get(GBUFFER_SPECULAR));
        s_program.getParameter(s_program.m_normalBuffer).setTexture(&Get(GBUFFER_NORMAL));
        s_program.getParameter(s_program.m_velocityBuffer).setTexture(&Get(GBUFFER_VELOCITY));
        s_program.getParameter(s_program.m_depthBuffer).setTexture(&Get(GBUFFER_DEPTH));
        CHECK(DrawView(s_debugGBuffersPipelineState));
        return ERROR_CODE_NONE;
    }

    ErrorCode GeometryBuffer::DebugRenderDepthBounds()
    {
        const Internal::RenderStateScope renderState;
        const Internal::SwitchScope depthBounds(s_hasDepthBoundsSwitch, s_hasDepthBounds != 0);
        s_program.getParameter(s_program.m_depthBoundsBuffer).setBuffer(&s_depthBoundsBuffer);
        CHECK(DrawView(s_debugDepthBoundsPipelineState));
        return ERROR_CODE_NONE;
    }

    ErrorCode GeometryBuffer::DebugRenderLightCount()
    {
        const Internal::RenderStateScope renderState;
        s_program.getParameter(s_program.m_depthBuffer).setTexture(&Get(GBUFFER_DEPTH));
        CHECK(DrawView(s_debugLightCountPipelineState));
        return ERROR_CODE_NONE;
    }

    ErrorCode GeometryBuffer::DebugRenderShadows()
    {
        // Comes before the scope and the bindings, so a failure leaves with nothing changed.
        CHECK(CreateShadowBuffer());
        const Internal::RenderStateScope renderState;
        s_program.getParameter(s_program.m_shadowCasterCount).setValue(s_shadowCasterCount);
        CHECK(DrawView(s_debugShadowsPipelineState));
        return ERROR_CODE_NONE;
    }

    ErrorCode GeometryBuffer::DebugRenderViewFrustum(const Camera& camera)
    {
        const Internal::RenderStateScope outer;
        RenderInterface::s_graphicsPipelineState = s_debugViewFrustumPipelineState;
        RenderInterface::s_program = &s_program;
        {
            // Only the matrix is taken with the inspected camera in place. The inner scope ends
            // before the draw, so the lines are seen from the real camera.
            const Internal::RenderStateScope inner;
            const uint id = RenderInterface::s_camera.m_id;
            RenderInterface::s_camera = camera;
            // The assignment copies the whole camera, id included; the shared camera keeps its own
            // id.
            RenderInterface::s_camera.m_id = id;
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            s_program.getParameter(s_program.m_debugViewProjectionInverse).setValue(*matrices.m_viewProjectionInverse);
        }

        const BufferRange drawCommandBuffer = RenderInterface::AllocateDrawCommands(1);
        // The command is written by the CPU, so a range without mapped memory is as useless as
        // none.
        if (!drawCommandBuffer.m_texture || !drawCommandBuffer.m_texture->getMappedData())
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the view frustum draw command");
        // One instance of the default line per edge: a program of this family has no geometry
        // stage to fan one line out into twelve.
        const Mesh& line = Scene::s_lineMesh;
        // Twelve instances, one per edge of the frustum; the last 0 is the first instance.
        static_cast<DrawCommand*>(drawCommandBuffer.m_texture->getMappedData())[drawCommandBuffer.m_start] =
            DrawCommand{line.m_indexCount, FRUSTUM_EDGE_COUNT, line.m_firstIndex, std::int32_t(line.m_baseVertex), 0};
        CHECK(RenderInterface::DrawLines(drawCommandBuffer.m_start, drawCommandBuffer.m_count));
        s_program.resetBindings();
        return ERROR_CODE_NONE;
    }
} // namespace Rendering
