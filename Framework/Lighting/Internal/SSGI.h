#pragma once

#include "Error.h"
#include "Rendering/Program.h"
#include "Rendering/Texture.h"
#include "TypeRecord.h"

namespace Lighting::Internal
{
    // A program with no parameter and the one kernel "Test".
    class SSGIProgram : public Rendering::ProgramDeclaration<SSGIProgram>
    {
    public:
        static constexpr const char* s_name = "SSGI";

        SSGIProgram() { declare(); }
        void declareParameters() {}

        static const Rendering::Kernel& GetTestKernel();
    };

    // The screen-space GI step of the ray-traced GI component. It binds and writes nothing: its
    // one kernel is dispatched as a single group.
    class SSGI
    {
    public:
        ErrorCode calculateBentNormals(Rendering::Texture2D& giBuffer, Rendering::Texture2D& bentNormalsBuffer);

        static SSGIProgram s_program;
    };
}

REFLECT_TYPE(Lighting::Internal::SSGI, "Lighting::Internal::SSGI");
