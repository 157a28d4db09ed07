/*
 * Draws the background as one full-screen quad into the colour target of the geometry buffer,
 * using the depth there to leave drawn surfaces alone. composite() first gets the generator chain
 * built into m_shader, then picks the pipeline state, sets switches and parameters and draws; a
 * failing step returns before the later ones. The program and both switches are static and shared
 * by all passes, so each draw sets its values again, and scope objects put changed state back on
 * return. plainColor() answers from the pass's own fields without drawing.
 */
#include "Compositing/BackgroundPass.h"

#include "Compositing/CompositingPasses.h"
#include "Compositing/GeneratorChain.h"
#include "Compositing/Overlay.h"
#include "Internal/DebugGroup.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Rendering.h"
#include "Rendering/RenderInterface.h"

namespace Compositing
{
    BackgroundPassProgram BackgroundPass::s_program;
    Rendering::ContextSwitch BackgroundPass::s_hasMapSwitch("HAS_BACKGROUND_MAP");
    Rendering::ContextSwitch BackgroundPass::s_aroundViewerSwitch("BACKGROUND_AROUND_VIEWER");

    void BackgroundPassProgram::declareParameters()
    {
        using namespace Rendering;
        // Each call fills the member with the handle that composite() later hands to
        // getParameter(), so a parameter has to be declared here before it can be given a value.
        DeclareParameter(m_constantBuffer, "ConstantBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_pixelShader, "PixelShader", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_background, "Background", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_backgroundColor, "BackgroundColor", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_backgroundAspect, "BackgroundAspect", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_backgroundIntensity, "BackgroundIntensity", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& BackgroundPassProgram::GetBackgroundPassKernel()
    {
        // Built on the first call and kept until the process ends, so the pipeline descriptor can
        // hold its address.
        static const Rendering::Kernel s_kernel("BackgroundPass", 1);
        return s_kernel;
    }

    BackgroundPass::BackgroundPass(CompositingSystem* system)
        : CompositeComponentBase(&TypeRecordOf<BackgroundPass>(), system)
    {
    }

    BackgroundPass::~BackgroundPass()
    {
        // With an identifier of 0 there is no shader object to destroy.
        if (m_shader.m_identifier != 0)
            m_shader.destroy();
    }

    bool BackgroundPass::plainColor(glm::vec4& color) const
    {
        // A texture or a usable generator can make pixels differ, so either one rules out a single
        // colour; `color` then stays as the caller had it.
        if (Overlay::GetTextureIndex(m_texture) != Overlay::NO_TEXTURE || Internal::HasUsableGenerator(*this))
            return false;
        // Colour (0.5, 0.25, 0) at intensity 2 gives (1, 0.5, 0, 1). Nothing is clamped, so a
        // component can exceed 1.
        color = glm::vec4(m_backgroundColor * m_backgroundIntensity, 1.0f);
        return true;
    }

    ErrorCode BackgroundPass::composite(Scene&)
    {
        using namespace Rendering;
        // Also puts the camera's jitter flag back.
        const Rendering::Internal::RenderStateScope renderState;
        // An unchanged text keeps the compiled program.
        BufferRange constants;
        // Has to succeed before the draw is set up: m_shader is bound as the pixel shader below,
        // and `constants` is the range bound as its constant buffer.
        CHECK(Compositing::Internal::BuildChainShader(*this, "background", m_shaderSource, m_shader, constants));

        const ::Internal::DebugGroupScope debugGroup("DrawBackground");
        // Only where no surface was drawn: the depth still holds its clear value there.
        GraphicsPipelineStateDescriptor descriptor(&BackgroundPassProgram::GetBackgroundPassKernel());
        descriptor.m_colorTargets[0] = Rendering::Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_COLOR));
        descriptor.m_depthStencilTarget = Rendering::Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_DEPTH));
        // Testing without writing leaves the depth as the geometry left it.
        descriptor.m_depthWrite = 0;
        descriptor.m_depthFunction = COMPARE_FUNCTION_EQUAL;
        GeometryBuffer::RequestBuffer(GBUFFER_COLOR);
        GeometryBuffer::RequestBuffer(GBUFFER_DEPTH);
        RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
        if (!RenderInterface::s_graphicsPipelineState)
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Unable to create the background state");

        BackgroundPassProgram& program = s_program;
        const Compositing::Internal::BindingsResetScope bindingsReset(program);
        const uint texture = Overlay::GetTextureIndex(m_texture);
        const bool hasMap = texture != Overlay::NO_TEXTURE;
        const Rendering::Internal::SwitchScope mapSwitch(s_hasMapSwitch, hasMap);
        // The projection mode counts only together with a texture; without one this switch stays
        // off even in spherical mode.
        const Rendering::Internal::SwitchScope aroundViewerSwitch(
            s_aroundViewerSwitch, hasMap && m_projectionMode == PROJECTION_MODE_SPHERICAL);
        program.getParameter(program.m_background).setValue(texture);
        // The background is drawn without the anti-aliasing jitter.
        RenderInterface::s_camera.m_flags &= ~uint(Camera::CAMERA_FLAG_JITTERED);
        RenderInterface::s_program = &program;
        program.getParameter(program.m_backgroundIntensity).setValue(m_backgroundIntensity);
        program.getParameter(program.m_backgroundAspect).setValue(m_backgroundAspect);
        program.getParameter(program.m_backgroundColor).setValue(m_backgroundColor);
        program.getParameter(program.m_constantBuffer).setBuffer(constants.m_texture, constants.m_start, constants.m_count);
        program.getParameter(program.m_pixelShader).setShader(&m_shader);
        CHECK_STEP(RenderInterface::DrawFullscreenQuad(), "Rendering::RenderInterface::DrawFullscreenQuad()");
        return ERROR_CODE_NONE;
    }
} // namespace Compositing
