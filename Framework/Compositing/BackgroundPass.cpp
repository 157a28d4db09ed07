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

    void BackgroundPassProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_constantBuffer, "ConstantBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_pixelShader, "PixelShader", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_background, "Background", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_projectionMode, "ProjectionMode", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_backgroundColor, "BackgroundColor", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_backgroundAspect, "BackgroundAspect", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_backgroundIntensity, "BackgroundIntensity", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& BackgroundPassProgram::GetBackgroundPassKernel()
    {
        static const Rendering::Kernel s_kernel("BackgroundPass", 1);
        return s_kernel;
    }

    BackgroundPass::BackgroundPass(CompositingSystem* system)
        : CompositeComponentBase(&TypeRecordOf<BackgroundPass>(), system)
    {
    }

    BackgroundPass::~BackgroundPass()
    {
        if (m_shader.m_identifier != 0)
            m_shader.destroy();
    }

    ErrorCode BackgroundPass::composite(Scene&)
    {
        using namespace Rendering;
        // Also puts the camera's jitter flag back.
        const Rendering::Internal::RenderStateScope renderState;
        Compositing::Internal::GeneratorChain chain(*this);
        const uint constantCount = chain.getConstantCount();
        const BufferRange constants =
            constantCount ? RenderInterface::AllocateConstantBuffer<Size16>(constantCount) : BufferRange{};
        glm::uvec4* constantData =
            constants.m_texture && constants.m_texture->getMappedData()
                ? reinterpret_cast<glm::uvec4*>(static_cast<uint*>(constants.m_texture->getMappedData()) + constants.m_start)
                : nullptr;
        if (constantCount != 0 && !constantData)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate %u background constants", constantCount);
        chain.assemble(m_shaderSource, constantData);
        CHECK_STEP(m_shader.create(m_shaderSource.c_str(), "main"), "m_shader.create(m_shaderSource.c_str())");

        const ::Internal::DebugGroupScope debugGroup("DrawBackground");
        // Only where no surface was drawn: the depth still holds its clear value there.
        GraphicsPipelineStateDescriptor descriptor(&BackgroundPassProgram::GetBackgroundPassKernel());
        descriptor.m_colorTargets[0] = Rendering::Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_COLOR));
        descriptor.m_depthStencilTarget = Rendering::Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_DEPTH));
        descriptor.m_depthWrite = 0;
        descriptor.m_depthFunction = COMPARE_FUNCTION_EQUAL;
        GeometryBuffer::RequestBuffer(GBUFFER_COLOR);
        GeometryBuffer::RequestBuffer(GBUFFER_DEPTH);
        RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
        if (!RenderInterface::s_graphicsPipelineState)
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Unable to create the background state");

        BackgroundPassProgram& program = s_program;
        const Compositing::Internal::BindingsResetScope bindingsReset(program);
        program.getParameter(program.m_background).setValue(Overlay::GetTextureIndex(m_texture));
        // The background is drawn without the anti-aliasing jitter.
        RenderInterface::s_camera.m_flags &= ~uint(Camera::CAMERA_FLAG_JITTERED);
        RenderInterface::s_program = &program;
        program.getParameter(program.m_backgroundIntensity).setValue(m_backgroundIntensity);
        program.getParameter(program.m_backgroundAspect).setValue(m_backgroundAspect);
        program.getParameter(program.m_backgroundColor).setValue(m_backgroundColor);
        program.getParameter(program.m_projectionMode).setValue(uint(m_projectionMode));
        program.getParameter(program.m_constantBuffer).setBuffer(constants.m_texture, constants.m_start, constants.m_count);
        program.getParameter(program.m_pixelShader).setShader(&m_shader);
        CHECK_STEP(RenderInterface::DrawFullscreenQuad(), "Rendering::RenderInterface::DrawFullscreenQuad()");
        return ERROR_CODE_NONE;
    }
} // namespace Compositing
