#pragma once

#include "Error.h"

namespace Rendering
{
    class Kernel;
    class Program;
    class Texture2D;
}

// What every compositing effect does to draw or dispatch one pass. The caller has saved the
// render state and restores it.
namespace Compositing::Internal
{
    enum PassBlend : uint
    {
        PASS_BLEND_NONE,
        // Colour added onto the target; alpha keeps the descriptor's default blending.
        PASS_BLEND_ADD,
    };

    // The fullscreen triangle of the program's kernel into a level of the target, over a viewport
    // of width x height from the corner.
    ErrorCode DrawFullscreenPass(Rendering::Program& program, const Rendering::Kernel& kernel,
                                 Rendering::Texture2D& target, uint mipLevel, uint width, uint height,
                                 PassBlend blend = PASS_BLEND_NONE);

    // Enough groups of the kernel's local size to cover width x height.
    ErrorCode DispatchPass(Rendering::Program& program, const Rendering::Kernel& kernel, uint width, uint height);

    // Gives the program's bindings back their declared state on the way out of the scope, so that
    // none keeps naming a texture the pass borrowed.
    class BindingsResetScope
    {
    public:
        explicit BindingsResetScope(Rendering::Program& program) : m_program(program) {}
        ~BindingsResetScope();
        BindingsResetScope(const BindingsResetScope&) = delete;
        BindingsResetScope& operator=(const BindingsResetScope&) = delete;

    private:
        Rendering::Program& m_program;
    };
} // namespace Compositing::Internal
