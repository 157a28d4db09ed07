#pragma once

#include "Rendering/GeometryBuffer.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"

namespace Rendering
{
    // The bindings of one declared program by its parameter handles, as a pass sets them between
    // its dispatches.
    template <auto& ProgramObject>
    struct ProgramBinder
    {
        // The kernel's compute state becomes current for the next dispatch.
        static void Use(const Kernel& kernel) { RenderInterface::s_computePipelineState = kernel.getComputePipelineState(); }

        static void SetBuffer(uint parameter, BufferBase& buffer)
        {
            ProgramObject.getParameter(parameter).setBuffer(&buffer);
        }

        template <typename T>
        static void SetValue(uint parameter, const T& value)
        {
            ProgramObject.getParameter(parameter).setValue(value);
        }

        // Back to the declared state: nothing bound.
        static void Unbind(uint parameter) { Internal::RedeclareParameter(ProgramObject.getParameter(parameter)); }
    };
}
