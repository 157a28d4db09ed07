/*
 * Runs the one kernel of SSGIProgram as a single 8 x 8 group inside a debug group and a render
 * state scope, and reports a failed dispatch to the caller.
 */
#include "Lighting/Internal/SSGI.h"

#include "Internal/DebugGroup.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/RenderInterface.h"

namespace Lighting::Internal
{
    SSGIProgram SSGI::s_program;

    DEFINE_PROGRAM_KERNEL(SSGIProgram, Test, 8, 8, 1)

    // The two textures are the caller's scratch: the step neither binds nor writes them.
    ErrorCode SSGI::calculateBentNormals(Rendering::Texture2D&, Rendering::Texture2D&)
    {
        using namespace Rendering;
        const ::Internal::DebugGroupScope group("SSGI");
        const Rendering::Internal::RenderStateScope renderState;
        // The program has to be current before Use selects its kernel and Dispatch runs it.
        RenderInterface::s_program = &s_program;
        ProgramBinder<s_program>::Use(SSGIProgram::GetTestKernel());
        CHECK_STEP(RenderInterface::Dispatch(1, 1, 1), "Rendering::RenderInterface::Dispatch(1, 1, 1)");
        return ERROR_CODE_NONE;
    }
}
