/*
 * Blends fog over the lit colour image with one fullscreen draw. postProcess describes an
 * alpha-blended pipeline state on the geometry buffer's colour target, has getShaderConstants pack
 * the settings and the current camera's near plane into vectors, hands those and the depth buffer
 * to the shared global program, and draws. The program and pipeline state are set through the
 * render interface's globals, so they must be in place before the draw call.
 */
#include "Lighting/FogScattering.h"

#include "Internal/DebugGroup.h"
#include "MatrixComposition.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/PipelineState.h"
#include "Rendering/RenderInterface.h"

#include <glm/common.hpp>
#include <glm/mat4x4.hpp>

#include <algorithm>

namespace Lighting
{
    FogScatteringProgram g_fogScatteringProgram;

    void FogScatteringProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_fogColor, "FogColor", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_fogParams, "FogParams", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_sunColor, "SunColor", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_sunParams, "SunParams", SHADER_PARAMETER_ACCESS_READ);
    }

    DEFINE_PROGRAM_KERNEL(FogScatteringProgram, DrawFog, 1, 1, 1)

    FogScattering::FogScattering(LightingSystem* system) : LightingComponentBase(&TypeRecordOf<FogScattering>(), system)
    {
    }

    glm::vec3 FogScattering::ComputeSunDirection(float azimuth, float elevation)
    {
        // With no translation and a scale of one, the third column of the matrix is the turned z
        // axis and stays of unit length. For elevation 0.5 and azimuth 0 the turn is -45 degrees
        // about x, which gives about (0, 0.71, 0.71).
        const glm::mat4 orientation = RecomposeMatrixFromComponents(
            glm::vec3(0.0f), glm::vec3(-90.0f * elevation, -180.0f * azimuth, 0.0f), glm::vec3(1.0f));
        return glm::vec3(orientation[2]);
    }

    FogScattering::ShaderConstants FogScattering::getShaderConstants(float nearPlane) const
    {
        ShaderConstants constants;
        constants.m_fogColor = glm::vec4(m_fogColor, m_skipSkyPixels ? 1.0f : 0.0f);
        // A density setting of 1 reaches the shader as 0.1. With the near plane at 0.5, a start
        // distance of 0 becomes 0.5, while the default of 10 stays as it is.
        constants.m_fogParams = glm::vec4(m_fogDensity * 0.1f, std::max(m_fogDistanceStart, nearPlane),
                                          m_fogHeightStart, m_fogHeightEnd);
        constants.m_sunColor = m_sunColor;
        // Only the blend amount is clamped; the other settings go through as they are set.
        constants.m_sunParams =
            glm::vec4(ComputeSunDirection(m_sunAzimuth, m_sunElevation), glm::clamp(m_blendAmount, 0.0f, 1.0f));
        return constants;
    }

    ErrorCode FogScattering::postProcess(Scene&)
    {
        using namespace Rendering;
        GraphicsPipelineStateDescriptor descriptor(&FogScatteringProgram::GetDrawFogKernel());
        GeometryBuffer::RequestBuffer(GBUFFER_COLOR);
        descriptor.m_colorTargets[0] = Rendering::Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_COLOR));
        descriptor.m_blendMode = BLEND_MODE_ENABLED;
        // The result is alpha x fog + (1 - alpha) x lit image, so an alpha of 0.25 keeps three
        // quarters of the lit colour.
        descriptor.m_srcColorBlendFactor = BLEND_FACTOR_SRC_ALPHA;
        descriptor.m_dstColorBlendFactor = BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        GraphicsPipelineState* state = GraphicsPipelineState::GetCached(descriptor);

        const ::Internal::DebugGroupScope debugGroup("FogScattering");
        const Rendering::Internal::RenderStateScope renderState;
        RenderInterface::s_graphicsPipelineState = state;
        FogScatteringProgram& program = g_fogScatteringProgram;
        const Rendering::Internal::BindingsScope bindings(program);
        RenderInterface::s_program = &program;

        const ShaderConstants constants = getShaderConstants(RenderInterface::s_camera.m_near);
        GeometryBuffer::RequestBuffer(GBUFFER_DEPTH);
        program.getParameter(program.m_depthBuffer).setTexture(&GeometryBuffer::Get(GBUFFER_DEPTH));
        program.getParameter(program.m_fogColor).setValue(constants.m_fogColor);
        program.getParameter(program.m_fogParams).setValue(constants.m_fogParams);
        program.getParameter(program.m_sunColor).setValue(constants.m_sunColor);
        program.getParameter(program.m_sunParams).setValue(constants.m_sunParams);
        CHECK_STEP(RenderInterface::DrawFullscreenQuad(), "Rendering::RenderInterface::DrawFullscreenQuad()");
        return ERROR_CODE_NONE;
    }
}
