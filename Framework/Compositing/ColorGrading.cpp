/*
 * Grades the image in one fullscreen pass from input to output. composite packs the component's
 * settings into the vectors the program takes, turns percent offsets into fractions and clamps the
 * contrast, then draws with the vignette switch matching the settings. The program and the switch
 * are statics shared by all instances, so composite holds its changes to them in scopes that end
 * when it returns.
 */
#include "Compositing/ColorGrading.h"

#include "Compositing/CompositingPasses.h"
#include "Internal/DebugGroup.h"
#include "Rendering/GeometryBuffer.h"

#include <cmath>

namespace Compositing
{
    ColorGradingProgram ColorGrading::s_program;
    Rendering::ContextSwitch ColorGrading::s_useVignetteSwitch("USE_VIGNETTE");

    void ColorGradingProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_colorBuffer, "ColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_tintExposure, "TintExposure", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_saturation, "Saturation", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_contrast, "Contrast", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lift, "Lift", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gamma, "Gamma", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gain, "Gain", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_vignette, "Vignette", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendAmount, "BlendAmount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendChannels, "BlendChannels", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& ColorGradingProgram::GetColorGradingKernel()
    {
        // Constructed on the first call and kept until the process ends.
        static const Rendering::Kernel s_kernel("ColorGrading", 1);
        return s_kernel;
    }

    ColorGrading::ColorGrading(const ObjectRef<Camera>& camera, CompositingSystem* system)
        : CameraComponentBase(camera, system, &TypeRecordOf<ColorGrading>())
    {
    }

    ErrorCode ColorGrading::composite(Scene&, Rendering::Texture2D& input, Rendering::Texture2D& output, float)
    {
        const ::Internal::DebugGroupScope debugGroup("ColorGrading");
        const Rendering::Internal::RenderStateScope renderState;
        ColorGradingProgram& program = s_program;
        // Declared after renderState and so destroyed before it: the bindings go back first, then
        // the render state.
        const Internal::BindingsResetScope bindingsReset(program);
        program.getParameter(program.m_colorBuffer).setTexture(&input);
        // One vector carries both settings: tint in xyz, exposure in w.
        program.getParameter(program.m_tintExposure).setValue(glm::vec4(m_tint, m_exposure));
        program.getParameter(program.m_saturation).setValue(m_saturation);
        // A negative contrast becomes 0, and so does NaN, because std::fmax returns the operand
        // that is a number.
        program.getParameter(program.m_contrast).setValue(std::fmax(m_contrast, 0.0f));
        // The offset is a percentage: a shadow offset of 5 arrives as 0.05 in w, beside the colour
        // in xyz. Gamma and gain use the same layout.
        program.getParameter(program.m_lift).setValue(glm::vec4(m_shadowColor, m_shadowOffset * 0.01f));
        program.getParameter(program.m_gamma).setValue(glm::vec4(m_midtoneColor, m_midtoneOffset * 0.01f));
        program.getParameter(program.m_gain).setValue(glm::vec4(m_highlightColor, m_highlightOffset * 0.01f));
        // Blend, intensity and extent in x, y and z, set whether or not the switch below is on.
        program.getParameter(program.m_vignette).setValue(glm::vec3(m_vignetteBlend, m_vignetteIntensity, m_vignetteExtent));
        program.getParameter(program.m_blendAmount).setValue(m_blendAmount);
        program.getParameter(program.m_blendChannels).setValue(m_blendChannels);
        // Has to be a named local: a temporary would end with this statement, before the draw that
        // depends on the switch.
        const Rendering::Internal::SwitchScope vignette(s_useVignetteSwitch, usesVignette());
        CHECK(Internal::DrawFullscreenPass(program, ColorGradingProgram::GetColorGradingKernel(), output, 0,
                                           output.m_width, output.m_height));
        return ERROR_CODE_NONE;
    }
} // namespace Compositing
