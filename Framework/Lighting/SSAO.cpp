/*
 * Computes the frame's ambient occlusion on the GPU in five compute passes, all issued by one call
 * before opaque drawing. Depth is first copied into an image, then occlusion is estimated,
 * blurred, blended with the previous result and written out. Two scratch textures take turns as
 * source and target between passes, while the history texture is the one result kept from frame to
 * frame. The passes share a single global program, so parameters set for one pass stay set for the
 * next until they are replaced or unbound. The order is fixed, since each pass reads what the one
 * before it wrote.
 */
#include "Lighting/SSAO.h"

#include "Internal/DebugGroup.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/TextureCache.h"

#include <glm/gtc/packing.hpp>
#include <glm/vec4.hpp>

#include <vector>

namespace Lighting
{
    // Bind takes this object as a template argument, which requires static storage duration, so it
    // cannot become a member or a local.
    SSAOProgram g_ssaoProgram;

    namespace
    {
        using Bind = Rendering::ProgramBinder<g_ssaoProgram>;
        // Handed to CHECK_STEP as the description of the call, in place of the longer expression
        // that is really evaluated.
        constexpr const char* DISPATCH_TEXT = "RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)";

        // What the kernels read as "no history yet": occlusion is never negative.
        constexpr float NO_HISTORY = -1.0f;

        // Width and height count shader invocations, not groups and not necessarily pixels: the
        // kernel converts them to group counts. The current program is not set here, so the caller
        // must have stored it in RenderInterface::s_program first, as preDraw does.
        ErrorCode Dispatch(const Rendering::Kernel& kernel, uint width, uint height)
        {
            Bind::Use(kernel);
            CHECK_STEP(Rendering::RenderInterface::Dispatch(kernel.calculateNumGroupsX(width),
                                                            kernel.calculateNumGroupsY(height), 1),
                       DISPATCH_TEXT);
            return ERROR_CODE_NONE;
        }

        // The blur and the reprojection take 2 x 2 pixels an invocation.
        uint BlockCount(uint pixels)
        {
            // Rounds up so that an odd last row or column still gets an invocation: 1080 pixels
            // give 540 blocks, and 1081 give 541, where plain division would drop the last pixel.
            return (pixels + 1) / 2;
        }

        // A new texture's texels are undefined, and a NaN among them would feed itself frame
        // after frame, so the history starts as "no history" everywhere. Rows are padded to four
        // bytes: every texel holds the same value whatever row alignment GL unpacks with.
        ErrorCode CreateHistory(Rendering::Texture2D& history, uint width, uint height)
        {
            // Adding one and clearing the lowest bit rounds the row length up to an even number of
            // two-byte texels. A width of 5 becomes 6 texels, or 12 bytes, which is what GL reads
            // for a 10-byte row under four-byte alignment; without the padding the upload would
            // run past the end of the vector.
            const std::vector<glm::uint16> texels(size_t((width + 1) & ~1u) * height, glm::packHalf1x16(NO_HISTORY));
            return history.create(width, height, Rendering::TEXEL_FORMAT_R16F, 1, texels.data());
        }
    } // namespace

    // Each member receives the handle that preDraw later passes to getParameter or Bind. A texture
    // that one pass writes and a later one reads has two parameters, a plain one for reading and
    // an RW one for writing, so it can move from one role to the other between dispatches.
    void SSAOProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_aoBuffer, "AoBuffer", SHADER_PARAMETER_ACCESS_READ);
        // The output slot of four passes in turn: the estimate, the blur, the reprojection and the
        // final update each bind a different target or reuse a free one here.
        DeclareParameter(m_rwAoBuffer, "RWAoBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_packedNormalBuffer, "PackedNormalBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwPackedNormalBuffer, "RWPackedNormalBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_historyBuffer, "HistoryBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwHistoryBuffer, "RWHistoryBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_velocityBuffer, "VelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_normalBuffer, "NormalBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Reads the R32F copy of the depth, whereas DepthBuffer above is the G-buffer's own
        // texture and serves only as the source of that copy.
        DeclareParameter(m_depthImage, "DepthImage", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwDepthImage, "RWDepthImage", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_bufferDimensions, "BufferDimensions", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aoRadiusClamp, "AoRadiusClamp", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aoRadius, "AoRadius", SHADER_PARAMETER_ACCESS_READ);
    }

    // The numbers are the group size in invocations. For the blur and the reprojection, 8 x 8
    // invocations of 2 x 2 pixels cover 16 x 16 pixels, the same area as a group of the other
    // kernels.
    DEFINE_PROGRAM_KERNEL(SSAOProgram, SSAO, 16, 16)
    DEFINE_PROGRAM_KERNEL(SSAOProgram, BlurSSAO, 8, 8)
    DEFINE_PROGRAM_KERNEL(SSAOProgram, ReprojectSSAO, 8, 8)
    DEFINE_PROGRAM_KERNEL(SSAOProgram, UpdateSSAO, 16, 16)
    DEFINE_PROGRAM_KERNEL(SSAOProgram, CopySSAODepth, 16, 16)

    SSAO::SSAO(LightingSystem* system) : LightingComponentBase(&TypeRecordOf<SSAO>(), system) {}

    SSAO::~SSAO()
    {
        // The history is the only texture this component owns beyond a single preDraw call; the
        // scratch textures end with the scope that took them.
        m_historyBuffer.destroy();
    }

    // Runs the passes in order and stops with an error code at the first step that fails. The
    // occlusion goes from occlusionA (estimate) to occlusionB (blurred), back to occlusionA
    // (blended with the history), and from there to the history and the occlusion target.
    ErrorCode SSAO::preDraw(Scene&)
    {
        using namespace Rendering;
        const ::Internal::DebugGroupScope debugGroup("SSAO");
        const Rendering::Internal::RenderStateScope renderState;
        SSAOProgram& program = g_ssaoProgram;
        // The local Dispatch helper relies on this assignment, so it has to come before the first
        // pass.
        RenderInterface::s_program = &program;

        const uint bufferWidth = GeometryBuffer::GetBufferWidth();
        const uint bufferHeight = GeometryBuffer::GetBufferHeight();
        // Two occlusion textures are enough for three intermediate results, because the raw
        // estimate is no longer needed once it has been blurred.
        const ScratchTexture<Texture2D> occlusionA(bufferWidth, bufferHeight, TEXEL_FORMAT_R16F, 1);
        const ScratchTexture<Texture2D> occlusionB(bufferWidth, bufferHeight, TEXEL_FORMAT_R16F, 1);
        const ScratchTexture<Texture2D> packedNormals(bufferWidth, bufferHeight, TEXEL_FORMAT_R32UI, 1);
        const ScratchTexture<Texture2D> depths(bufferWidth, bufferHeight, TEXEL_FORMAT_R32F, 1);
        // Passes run on the empty stand-in would leave an occlusion target nobody computed
        // while the frame reports success.
        if (!occlusionA.hasTexture() || !occlusionB.hasTexture() || !packedNormals.hasTexture() || !depths.hasTexture())
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                                "Ambient occlusion has no %ux%u scratch occlusion, normal and depth textures",
                                bufferWidth, bufferHeight);
        // Declared after the scratch textures: the program lets go of them before they go back.
        const Rendering::Internal::BindingsScope bindings(program);

        // True on the first frame and after the G-buffer changes size. The accumulated occlusion
        // is then dropped, and the reprojection finds the "no history" value everywhere instead of
        // texels laid out for another size.
        if (!m_historyBuffer.getTexture() || m_historyBuffer.m_width != bufferWidth ||
            m_historyBuffer.m_height != bufferHeight)
            CHECK_STEP(CreateHistory(m_historyBuffer, bufferWidth, bufferHeight),
                       "m_historyBuffer.create(bufferWidth, bufferHeight, TEXEL_FORMAT_R16F)");

        const float width = float(bufferWidth);
        const float height = float(bufferHeight);
        // The last two components are the size of one pixel in texture coordinates: for 1920 x
        // 1080, about 0.00052 and 0.00093.
        Bind::SetValue(program.m_bufferDimensions, glm::vec4(width, height, 1.0f / width, 1.0f / height));
        {
            // The occlusion and the blur read some forty depths a pixel, which llvmpipe loads
            // from an image for less than it fetches them from the depth texture.
            const ::Internal::DebugGroupScope passGroup("CopySSAODepth");
            GeometryBuffer::RequestBuffer(GBUFFER_DEPTH);
            program.getParameter(program.m_depthBuffer).setTexture(&GeometryBuffer::Get(GBUFFER_DEPTH));
            program.getParameter(program.m_rwDepthImage).setImage(&*depths);
            CHECK(Dispatch(SSAOProgram::GetCopySSAODepthKernel(), bufferWidth, bufferHeight));
        }
        // The depth copy leaves its write slot here because the next pass reads the same texture
        // through m_depthImage.
        Bind::Unbind(program.m_rwDepthImage);
        {
            const ::Internal::DebugGroupScope passGroup("SSAO");
            GeometryBuffer::RequestBuffer(GBUFFER_NORMAL);
            program.getParameter(program.m_rwAoBuffer).setImage(&*occlusionA);
            program.getParameter(program.m_rwPackedNormalBuffer).setImage(&*packedNormals);
            program.getParameter(program.m_normalBuffer).setTexture(&GeometryBuffer::Get(GBUFFER_NORMAL));
            program.getParameter(program.m_depthImage).setImage(&*depths);
            // Both settings are read from the component on each call, so a change takes effect in
            // the next frame without recreating anything.
            Bind::SetValue(program.m_aoRadiusClamp, m_aoRadiusClamp);
            Bind::SetValue(program.m_aoRadius, m_aoRadius);
            CHECK(Dispatch(SSAOProgram::GetSSAOKernel(), bufferWidth, bufferHeight));
        }

        // The blur samples both of these textures, so they are released as write targets before
        // they are bound as sources.
        Bind::Unbind(program.m_rwAoBuffer);
        Bind::Unbind(program.m_rwPackedNormalBuffer);
        {
            const ::Internal::DebugGroupScope passGroup("BlurSSAO");
            program.getParameter(program.m_rwAoBuffer).setImage(&*occlusionB);
            program.getParameter(program.m_aoBuffer).setTexture(&*occlusionA, &SamplerState::s_nearestSamplerState);
            // R32UI is an integer format, which GL cannot filter linearly: the texture would be
            // incomplete with a linear sampler. The packed bits could not be averaged in any case.
            program.getParameter(program.m_packedNormalBuffer)
                .setTexture(&*packedNormals, &SamplerState::s_nearestSamplerState);
            // The extents are in blocks: a 1920 x 1080 buffer needs 960 x 540 invocations. Passing
            // pixels would start four times as many.
            CHECK(Dispatch(SSAOProgram::GetBlurSSAOKernel(), BlockCount(bufferWidth), BlockCount(bufferHeight)));
        }

        Bind::Unbind(program.m_rwAoBuffer);
        {
            const ::Internal::DebugGroupScope passGroup("ReprojectSSAO");
            GeometryBuffer::RequestBuffer(GBUFFER_VELOCITY);
            // Overwrites the raw estimate, which the blur has already consumed. Reading occlusionB
            // and writing occlusionA keeps source and target apart.
            program.getParameter(program.m_rwAoBuffer).setImage(&*occlusionA);
            program.getParameter(program.m_aoBuffer).setTexture(&*occlusionB, &SamplerState::s_nearestSamplerState);
            program.getParameter(program.m_historyBuffer)
                .setTexture(&m_historyBuffer, &SamplerState::s_nearestSamplerState);
            program.getParameter(program.m_velocityBuffer).setTexture(&GeometryBuffer::Get(GBUFFER_VELOCITY));
            CHECK(Dispatch(SSAOProgram::GetReprojectSSAOKernel(), BlockCount(bufferWidth), BlockCount(bufferHeight)));
        }

        Bind::Unbind(program.m_rwAoBuffer);
        {
            const ::Internal::DebugGroupScope passGroup("UpdateSSAO");
            // Only here: a frame that fails earlier leaves the target unmarked, and opaque
            // drawing does not read an occlusion nobody wrote.
            GeometryBuffer::RequestBuffer(GBUFFER_OCCLUSION);
            // occlusionA now holds the blended result. This pass runs once per pixel rather than
            // per block, and fills the history for the next frame together with the target that
            // opaque drawing reads.
            program.getParameter(program.m_aoBuffer).setTexture(&*occlusionA, &SamplerState::s_nearestSamplerState);
            program.getParameter(program.m_rwHistoryBuffer).setImage(&m_historyBuffer);
            program.getParameter(program.m_rwAoBuffer).setImage(&GeometryBuffer::Get(GBUFFER_OCCLUSION));
            CHECK(Dispatch(SSAOProgram::GetUpdateSSAOKernel(), bufferWidth, bufferHeight));
        }
        Bind::Unbind(program.m_rwHistoryBuffer);
        return ERROR_CODE_NONE;
    }
}
