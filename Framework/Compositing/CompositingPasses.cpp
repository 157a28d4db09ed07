/*
 * Issues a single draw or dispatch for a compositing effect. Both functions work by writing the
 * static state of RenderInterface, pipeline state and program, and then starting the work, so
 * parameters and switches have to be set before the call. What they write stays in place after
 * they return, which is why the caller needs a scope that restores it.
 */
#include "Compositing/CompositingPasses.h"

#include "Rendering/Draw.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Texture.h"

namespace Compositing::Internal
{
    ErrorCode DrawFullscreenPass(Rendering::Program& program, const Rendering::Kernel& kernel,
                                 Rendering::Texture2D& target, uint mipLevel, uint width, uint height, PassBlend blend)
    {
        using namespace Rendering;
        GraphicsPipelineStateDescriptor descriptor(&kernel);
        descriptor.m_colorTargets[0] = RenderTarget{&target, mipLevel, 0, 0, RENDER_TARGET_TEXTURE_2D};
        // The size is that of the level, not of the whole texture: level 1 of a 1920 x 1080 target
        // takes 960 x 540 to be covered in full.
        descriptor.m_viewport[2] = width;
        descriptor.m_viewport[3] = height;
        if (blend == PASS_BLEND_ADD)
        {
            // Both factors are one, so colours add up: 0.25 drawn onto 0.5 gives 0.75.
            descriptor.m_blendMode = BLEND_MODE_SEPARATE;
            descriptor.m_srcColorBlendFactor = BLEND_FACTOR_ONE;
            descriptor.m_dstColorBlendFactor = BLEND_FACTOR_ONE;
        }
        RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
        RenderInterface::s_program = &program;
        CHECK_STEP(RenderInterface::DrawFullscreenQuad(), "Rendering::RenderInterface::DrawFullscreenQuad()");
        return ERROR_CODE_NONE;
    }

    ErrorCode DispatchPass(Rendering::Program& program, const Rendering::Kernel& kernel, uint width, uint height)
    {
        using namespace Rendering;
        RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
        RenderInterface::s_program = &program;
        const uint numGroupsX = kernel.calculateNumGroupsX(width);
        const uint numGroupsY = kernel.calculateNumGroupsY(height);
        CHECK_STEP(RenderInterface::Dispatch(numGroupsX, numGroupsY, 1),
                   "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)");
        return ERROR_CODE_NONE;
    }

    BindingsResetScope::~BindingsResetScope()
    {
        // As a destructor this also runs when the pass returns early with an error.
        m_program.resetBindings();
    }
} // namespace Compositing::Internal
