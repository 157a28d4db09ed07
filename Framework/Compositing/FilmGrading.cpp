/*
 * Runs one fullscreen pass from the input image to the output, handing the shader its blend values
 * and four noise settings packed into one vector. The settings live in each component, while the
 * program and its kernel are static and shared by every FilmGrading, so composite sets all four
 * parameters again on each call before it draws. It adds nothing to its own state from one frame
 * to the next.
 */
#include "Compositing/FilmGrading.h"

#include "Compositing/CompositingPasses.h"
#include "Internal/DebugGroup.h"
#include "Rendering/GeometryBuffer.h"

#include <cmath>

namespace Compositing
{
    FilmGradingProgram FilmGrading::s_program;

    void FilmGradingProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_inputBuffer, "InputBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendAmount, "BlendAmount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendChannels, "BlendChannels", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_params, "Params", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& FilmGradingProgram::GetFilmGradingKernel()
    {
        static const Rendering::Kernel s_kernel("FilmGrading", 1);
        return s_kernel;
    }

    FilmGrading::FilmGrading(const ObjectRef<Camera>& camera, CompositingSystem* system)
        : CameraComponentBase(camera, system, &TypeRecordOf<FilmGrading>())
    {
    }

    glm::vec4 FilmGrading::getParams() const
    {
        // Turns the percentage into a fraction: the default 2.5 becomes 0.025. A negative
        // intensity such as -4 gives 0, and so does NaN, because fmax then returns its other
        // operand. The other three values pass unchanged.
        return glm::vec4(m_noiseSpeed, std::fmax(m_noiseIntensity * 0.01f, 0.0f), m_noiseMean, m_noiseVariance);
    }

    ErrorCode FilmGrading::composite(Scene&, Rendering::Texture2D& input, Rendering::Texture2D& output, float)
    {
        const ::Internal::DebugGroupScope debugGroup("FilmGrading");
        const Rendering::Internal::RenderStateScope renderState;
        FilmGradingProgram& program = s_program;
        const Internal::BindingsResetScope bindingsReset(program);
        program.getParameter(program.m_inputBuffer).setTexture(&input);
        program.getParameter(program.m_blendAmount).setValue(m_blendAmount);
        program.getParameter(program.m_blendChannels).setValue(m_blendChannels);
        program.getParameter(program.m_params).setValue(getParams());
        CHECK(Internal::DrawFullscreenPass(program, FilmGradingProgram::GetFilmGradingKernel(), output, 0,
                                           output.m_width, output.m_height));
        return ERROR_CODE_NONE;
    }
} // namespace Compositing
