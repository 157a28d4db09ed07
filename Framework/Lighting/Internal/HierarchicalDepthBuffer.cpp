/*
 * Builds a mip chain of depths on the GPU, sized after the source depth texture. create first
 * makes or reuses the texture, then copies the source into level 0, then runs one dispatch per
 * further level, each reading the level written just before it. The same program parameters serve
 * both kernels and are bound anew between dispatches, so the order of those bindings matters.
 */
#include "Lighting/Internal/HierarchicalDepthBuffer.h"

#include "Internal/DebugGroup.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/RenderInterface.h"

#include <algorithm>
#include <bit>

#include <glm/vec2.hpp>

namespace Lighting::Internal
{
    // One program serves every pyramid, so its bindings belong to the latest user and not to an
    // instance.
    HierarchicalDepthBufferProgram g_hierarchicalDepthBufferProgram;

    namespace
    {
        using Bind = Rendering::ProgramBinder<g_hierarchicalDepthBufferProgram>;
        constexpr const char* DISPATCH_TEXT = "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)";
    } // namespace

    void HierarchicalDepthBufferProgram::declareParameters()
    {
        using namespace Rendering;
        // Holds the source texture during the copy and the pyramid itself during the downsampling,
        // where MipLevel says which level to read.
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwDepthBuffer, "RWDepthBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_mipDimensions, "MipDimensions", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_mipLevel, "MipLevel", SHADER_PARAMETER_ACCESS_READ);
    }

    DEFINE_PROGRAM_KERNEL(HierarchicalDepthBufferProgram, CopyDepth, 16, 16)
    DEFINE_PROGRAM_KERNEL(HierarchicalDepthBufferProgram, DownsampleDepth, 16, 16)

    HierarchicalDepthBuffer::HierarchicalDepthBuffer() : m_typeRecord(&TypeRecordOf<HierarchicalDepthBuffer>()) {}

    HierarchicalDepthBuffer::~HierarchicalDepthBuffer()
    {
        destroy();
    }

    uint HierarchicalDepthBuffer::CalculateMipCount(uint width, uint height)
    {
        // The bit width of the longer side is the number of halvings down to 1, plus one: 1920
        // lies between 1024 and 2048 and gives 11 levels. The 1u makes an empty size count as one
        // level.
        return uint(std::bit_width(std::max({width, height, 1u})));
    }

    ErrorCode HierarchicalDepthBuffer::create(const Rendering::Texture2D& depthBuffer)
    {
        using namespace Rendering;
        const uint bufferWidth = depthBuffer.m_width;
        const uint bufferHeight = depthBuffer.m_height;
        const uint mipCount = CalculateMipCount(bufferWidth, bufferHeight);
        if (depthBuffer.getTexture() == 0)
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT,
                                "An invalid depth buffer was supplied, cannot calculate depth hierarchy");

        // A texture of the same size and level count is written over in place, so rebuilding each
        // frame allocates nothing until the source changes size.
        if (m_depthBuffer.getTexture() == 0 || m_depthBuffer.m_width != bufferWidth ||
            m_depthBuffer.m_height != bufferHeight || m_depthBuffer.getMipCount() != mipCount)
        {
            CHECK_STEP(m_depthBuffer.create(bufferWidth, bufferHeight, TEXEL_FORMAT_R32F, mipCount),
                       "m_depthBuffer.create(bufferWidth, bufferHeight, Rendering::TEXEL_FORMAT_R32F, mipCount)");
            // Nearest sampling returns stored depths; filtering would blend neighbours into depths
            // that no surface has.
            m_depthBuffer.m_samplerState = &SamplerState::s_nearestSamplerState;
        }

        const ::Internal::DebugGroupScope group("HierarchicalDepthBuffer");
        const Rendering::Internal::RenderStateScope renderState;
        HierarchicalDepthBufferProgram& program = g_hierarchicalDepthBufferProgram;
        RenderInterface::s_program = &program;
        // Nothing may write the pyramid through the image once it is built, whichever way out.
        struct ImageRelease
        {
            ~ImageRelease() { Bind::Unbind(g_hierarchicalDepthBufferProgram.m_rwDepthBuffer); }
        } imageRelease;

        const Kernel& copyDepth = HierarchicalDepthBufferProgram::GetCopyDepthKernel();
        Bind::Use(copyDepth);
        // The cast only satisfies setTexture's parameter type: the parameter is declared for
        // reading, and the source is not written here.
        program.getParameter(program.m_depthBuffer).setTexture(const_cast<Texture2D*>(&depthBuffer),
                                                               &SamplerState::s_nearestSamplerState);
        program.getParameter(program.m_rwDepthBuffer).setImage(&m_depthBuffer, 0);
        CHECK_STEP(RenderInterface::Dispatch(copyDepth.calculateNumGroupsX(bufferWidth),
                                             copyDepth.calculateNumGroupsY(bufferHeight), 1),
                   DISPATCH_TEXT);

        const Kernel& downsampleDepth = HierarchicalDepthBufferProgram::GetDownsampleDepthKernel();
        Bind::Use(downsampleDepth);
        uint width = bufferWidth;
        uint height = bufferHeight;
        // Levels must be built in ascending order. A 5 x 3 source has three levels: the first pass
        // reads 5 x 3 and writes 2 x 1, the second reads 2 x 1 and writes 1 x 1.
        for (uint level = 1; level < mipCount; ++level)
        {
            Bind::SetValue(program.m_mipLevel, level - 1);
            program.getParameter(program.m_depthBuffer).setTexture(&m_depthBuffer, &SamplerState::s_nearestSamplerState);
            // Set before the halving below, because the kernel gets the size of the level it
            // reads, while the group counts come from the level it writes.
            Bind::SetValue(program.m_mipDimensions, glm::uvec2(width, height));
            program.getParameter(program.m_rwDepthBuffer).setImage(&m_depthBuffer, level);
            // The shorter side stops at 1 while the longer one goes on: 8 x 2 becomes 4 x 1, 2 x 1
            // and then 1 x 1.
            width = std::max(width >> 1, 1u);
            height = std::max(height >> 1, 1u);
            CHECK_STEP(RenderInterface::Dispatch(downsampleDepth.calculateNumGroupsX(width),
                                                 downsampleDepth.calculateNumGroupsY(height), 1),
                       DISPATCH_TEXT);
        }
        return ERROR_CODE_NONE;
    }

    ErrorCode HierarchicalDepthBuffer::destroy()
    {
        // A pyramid that was never created has nothing to free, and that counts as success.
        if (m_depthBuffer.getTexture() != 0)
            return m_depthBuffer.destroy();
        return ERROR_CODE_NONE;
    }
}
