/*
 * Runs one fullscreen pass that distorts the input image into the output, driven by a clock and
 * four strengths. Each composite call adds the elapsed time to the clock and hands the sum to the
 * shader, so the pattern moves on as the effect is composited. Clock and strengths belong to the
 * component, whereas the program that receives them is static and shared by every Glitch, which is
 * why all eight parameters are set again before each draw.
 */
#include "Compositing/Glitch.h"

#include "Compositing/CompositingPasses.h"
#include "Internal/DebugGroup.h"
#include "Rendering/GeometryBuffer.h"

namespace Compositing
{
    GlitchProgram Glitch::s_program;

    void GlitchProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_inputBuffer, "InputBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_time, "Time", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rgbIntensity, "RGBIntensity", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_displaceIntensity, "DisplaceIntensity", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_interlaceIntensity, "InterlaceIntensity", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_dropoutIntensity, "DropoutIntensity", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendAmount, "BlendAmount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendChannels, "BlendChannels", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& GlitchProgram::GetGlitchKernel()
    {
        static const Rendering::Kernel s_kernel("Glitch", 1);
        return s_kernel;
    }

    Glitch::Glitch(const ObjectRef<Camera>& camera, CompositingSystem* system)
        : CameraComponentBase(camera, system, &TypeRecordOf<Glitch>())
    {
    }

    ErrorCode Glitch::composite(Scene&, Rendering::Texture2D& input, Rendering::Texture2D& output, float elapsedTime)
    {
        const ::Internal::DebugGroupScope debugGroup("Glitch");
        const Rendering::Internal::RenderStateScope renderState;
        // Added before the parameters are set, so this frame already shows the new time: at 2.0
        // with 0.5 elapsed the shader gets 2.5, and a jump of -1.0 after that gives 1.5. The sum
        // is neither clamped nor wrapped, and it stays advanced even if the draw below fails.
        m_time += elapsedTime;
        GlitchProgram& program = s_program;
        const Internal::BindingsResetScope bindingsReset(program);
        program.getParameter(program.m_inputBuffer).setTexture(&input);
        program.getParameter(program.m_time).setValue(m_time);
        program.getParameter(program.m_rgbIntensity).setValue(m_rgbIntensity);
        program.getParameter(program.m_displaceIntensity).setValue(m_displaceIntensity);
        program.getParameter(program.m_interlaceIntensity).setValue(m_interlaceIntensity);
        program.getParameter(program.m_dropoutIntensity).setValue(m_dropoutIntensity);
        program.getParameter(program.m_blendAmount).setValue(m_blendAmount);
        program.getParameter(program.m_blendChannels).setValue(m_blendChannels);
        CHECK(Internal::DrawFullscreenPass(program, GlitchProgram::GetGlitchKernel(), output, 0, output.m_width,
                                           output.m_height));
        return ERROR_CODE_NONE;
    }
} // namespace Compositing
