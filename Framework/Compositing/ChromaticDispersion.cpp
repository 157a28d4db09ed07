/*
 * Draws one fullscreen pass that reads the input image and writes the dispersed result to the
 * output. The program is a static shared by all instances, so composite sets each of its
 * parameters again before drawing and has the bindings reset afterwards. getParameter takes the
 * indices that declareParameters fills in, so the declaration has to come before the first
 * composite.
 */
#include "Compositing/ChromaticDispersion.h"

#include "Compositing/CompositingPasses.h"
#include "Internal/DebugGroup.h"
#include "Rendering/GeometryBuffer.h"

namespace Compositing
{
    ChromaticDispersionProgram ChromaticDispersion::s_program;

    void ChromaticDispersionProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_colorBuffer, "ColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_strength, "Strength", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_falloff, "Falloff", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendAmount, "BlendAmount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendChannels, "BlendChannels", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& ChromaticDispersionProgram::GetChromaticDispersionKernel()
    {
        // Built on the first call, not during static initialisation; later calls return the same
        // object.
        static const Rendering::Kernel s_kernel("ChromaticDispersion", 1);
        return s_kernel;
    }

    ChromaticDispersion::ChromaticDispersion(const ObjectRef<Camera>& camera, CompositingSystem* system)
        : CameraComponentBase(camera, system, &TypeRecordOf<ChromaticDispersion>())
    {
    }

    ErrorCode ChromaticDispersion::composite(Scene&, Rendering::Texture2D& input, Rendering::Texture2D& output,
                                             float)
    {
        // The leading :: is needed: inside this namespace a plain Internal finds
        // Compositing::Internal.
        const ::Internal::DebugGroupScope debugGroup("ChromaticDispersion");
        const Rendering::Internal::RenderStateScope renderState;
        ChromaticDispersionProgram& program = s_program;
        // Locals are destroyed in reverse order, so the bindings are reset before the render state
        // is restored.
        const Internal::BindingsResetScope bindingsReset(program);
        // Read while output is being drawn, so the two have to be different textures; runChain
        // sees to that for components with m_separateOutput.
        program.getParameter(program.m_colorBuffer).setTexture(&input);
        program.getParameter(program.m_strength).setValue(m_strength);
        program.getParameter(program.m_falloff).setValue(m_falloff);
        program.getParameter(program.m_blendAmount).setValue(m_blendAmount);
        program.getParameter(program.m_blendChannels).setValue(m_blendChannels);
        CHECK(Internal::DrawFullscreenPass(program, ChromaticDispersionProgram::GetChromaticDispersionKernel(), output,
                                           0, output.m_width, output.m_height));
        return ERROR_CODE_NONE;
    }
} // namespace Compositing
