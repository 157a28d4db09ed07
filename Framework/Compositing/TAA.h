#pragma once

#include "Compositing/CompositingSystem.h"
#include "Rendering/Program.h"
#include "Rendering/Texture.h"

namespace Compositing
{
    // Reprojects last frame's history with the velocity target and blends it with the frame into
    // the next history (Reproject, a compute pass of one invocation per 2 x 2 pixels that loads
    // and stores its colours as images), then sharpens the blend back into the frame (Sharpen, a
    // fragment pass over the frame that loads the blend as an image).
    class TAAProgram : public Rendering::ProgramDeclaration<TAAProgram>
    {
    public:
        static constexpr const char* s_name = "TAA";

        TAAProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetReprojectKernel();
        static const Rendering::Kernel& GetSharpenKernel();

        uint m_depthBuffer;
        uint m_colorBuffer;
        uint m_historyBuffer;
        uint m_velocityBuffer;
        uint m_rwHistoryBuffer;
        uint m_hasHistory;
        uint m_sharpenAmount;
        uint m_bufferDimensions;
    };

    // Temporal anti-aliasing of the whole frame, after transparent drawing. The scene is drawn
    // with a sub-pixel jitter while it is on; the runtime's present step sets it.
    class TAA : public CompositeComponentBase
    {
    public:
        static constexpr float DEFAULT_SHARPEN_AMOUNT = 0.4f;

        explicit TAA(CompositingSystem* system);

        ErrorCode postProcess(Scene& scene) override;

        // Destroys the history; once, at tear-down, while the GL context exists.
        static ErrorCode Terminate();

        float m_sharpenAmount = DEFAULT_SHARPEN_AMOUNT;

        // Two histories at the frame's size: a frame reads the one the frame before wrote and
        // writes the other, so that no reprojection reads texels its own frame already
        // overwrote. They swap roles after every frame that wrote one.
        static Rendering::Texture2D s_historyBuffers[2];
        // The history that the next frame reads.
        static uint s_historyIndex;
        static TAAProgram s_program;
    };
} // namespace Compositing

REFLECT_TYPE(Compositing::TAAProgram, "Compositing::TAAProgram");
REFLECT_TYPE(Compositing::TAA, "Compositing::TAA");
