#pragma once

#include "Rendering/Program.h"
#include "Rendering/Texture.h"
#include "TypeRecord.h"

namespace Lighting::Internal
{
    // A depth pyramid: level 0 copies a depth texture, each further level keeps the nearest depth
    // of the texels of the level above it that it covers, down to 1 x 1. Odd edges fold their last
    // row and column into the texel beside them, so no depth is lost on the way down.
    class HierarchicalDepthBuffer
    {
    public:
        HierarchicalDepthBuffer();
        ~HierarchicalDepthBuffer();
        HierarchicalDepthBuffer(const HierarchicalDepthBuffer&) = delete;
        HierarchicalDepthBuffer& operator=(const HierarchicalDepthBuffer&) = delete;

        // Rebuilds the pyramid from the depth; the texture follows the source's size.
        ErrorCode create(const Rendering::Texture2D& depthBuffer);
        ErrorCode destroy();

        // floor(log2(max(width, height))) + 1.
        static uint CalculateMipCount(uint width, uint height);

        const TypeRecord* m_typeRecord;
        Rendering::Texture2D m_depthBuffer;
    };

    class HierarchicalDepthBufferProgram : public Rendering::ProgramDeclaration<HierarchicalDepthBufferProgram>
    {
    public:
        static constexpr const char* s_name = "HierarchicalDepthBuffer";

        HierarchicalDepthBufferProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetCopyDepthKernel();
        static const Rendering::Kernel& GetDownsampleDepthKernel();

        uint m_depthBuffer;
        uint m_rwDepthBuffer;
        uint m_mipDimensions;
        uint m_mipLevel;
    };

    extern HierarchicalDepthBufferProgram g_hierarchicalDepthBufferProgram;
}

REFLECT_TYPE(Lighting::Internal::HierarchicalDepthBuffer, "Lighting::Internal::HierarchicalDepthBuffer");
REFLECT_TYPE(Lighting::Internal::HierarchicalDepthBufferProgram, "Lighting::Internal::HierarchicalDepthBufferProgram");
