/*
 * Splits normals and depths into quarter-resolution slices, computes depth bounds over them, and
 * joins colour slices back into one image. The order is create for the colour format,
 * deinterleave, then calculateDepthBounds and the caller's own work on the slices, and
 * reinterleave last. Splitting and bounds run as compute dispatches, while joining and the debug
 * view are fullscreen draws through DrawInto. All of them set parameters on one global program,
 * and the size and format of the colour slices serve as the record of whether the slices are
 * usable.
 */
#include "Lighting/Internal/DeinterleavedGeometryBuffer.h"

#include "Internal/DebugGroup.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/PipelineState.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/RenderInterface.h"

namespace Lighting::Internal
{
    DeinterleavedGeometryBufferProgram g_deinterleavedGeometryBufferProgram;
    DeinterleavedGeometryBuffer g_deinterleavedGeometryBuffer;

    namespace
    {
        // Shared by deinterleave and reinterleave for the case where create has not yet set a
        // colour format.
        constexpr const char* NOT_CREATED = "The de-interleaved geometry buffer was not created properly";

        using Bind = Rendering::ProgramBinder<g_deinterleavedGeometryBufferProgram>;

        // Draws the fullscreen triangle of the kernel into level 0 of the target.
        ErrorCode DrawInto(const Rendering::Kernel& kernel, Rendering::Texture2D& target)
        {
            using namespace Rendering;
            // The kernel and target are set up here, but the parameters are not: callers set what
            // the kernel reads on the global program before calling.
            CHECK(Rendering::Internal::UseFullscreenTarget(kernel, target));
            RenderInterface::s_program = &g_deinterleavedGeometryBufferProgram;
            CHECK_STEP(RenderInterface::DrawFullscreenQuad(), "Rendering::RenderInterface::DrawFullscreenQuad()");
            return ERROR_CODE_NONE;
        }
    }

    void DeinterleavedGeometryBufferProgram::declareParameters()
    {
        using namespace Rendering;
        // DepthBuffer is the full-resolution source that deinterleave reads, whereas DepthBuffers
        // is the array of slices that calculateDepthBounds reads. The two names differ by one
        // letter and are not interchangeable.
        DeclareParameter(m_colorBuffer, "ColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_normalBuffer, "NormalBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_depthBuffers, "DepthBuffers", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwNormalBuffer, "RWNormalBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_rwDepthBuffer, "RWDepthBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_rwDepthBoundsBuffer, "RWDepthBoundsBuffer", SHADER_PARAMETER_ACCESS_WRITE);
    }

    // The first two kernels are dispatched, and their group counts follow from the sizes given
    // here. ReinterleaveBuffers and DebugDeinterleavedBuffers are drawn through DrawInto, so no
    // group count is worked out from theirs.
    DEFINE_PROGRAM_KERNEL(DeinterleavedGeometryBufferProgram, CalculateDepthBounds, 8, 8)
    DEFINE_PROGRAM_KERNEL(DeinterleavedGeometryBufferProgram, DeinterleaveBuffers, 16, 16)
    DEFINE_PROGRAM_KERNEL(DeinterleavedGeometryBufferProgram, ReinterleaveBuffers, 16, 16)
    DEFINE_PROGRAM_KERNEL(DeinterleavedGeometryBufferProgram, DebugDeinterleavedBuffers, 1, 1)

    DeinterleavedGeometryBuffer::DeinterleavedGeometryBuffer()
        : m_typeRecord(&TypeRecordOf<DeinterleavedGeometryBuffer>())
    {
    }

    DeinterleavedGeometryBuffer::~DeinterleavedGeometryBuffer()
    {
        destroy();
    }

    glm::uvec2 DeinterleavedGeometryBuffer::GetQuarterSize(uint width, uint height)
    {
        // Rounds up, so that a partly filled last block of four pixels still gets a texel: 1920
        // gives 480 and 1921 gives 481.
        return glm::uvec2((width + 3) >> 2, (height + 3) >> 2);
    }

    uint DeinterleavedGeometryBuffer::GetTileCount(uint quarterWidth, uint quarterHeight)
    {
        // The divisions come after the multiplications, so rounding never drops below the need of
        // 16 x ceil(width / 8) x ceil(height / 8). A quarter size of 1 x 1 gives exactly 16. A
        // size of 480 x 270 gives 974 x 277 / 8 = 33724, where 60 x 34 tiles in 16 slices need
        // 32640.
        return ((quarterWidth + 7) * 16 / 8 * (quarterHeight + 7)) / 8;
    }

    void DeinterleavedGeometryBuffer::create(Rendering::TexelFormat texelFormat)
    {
        m_texelFormat = texelFormat;
    }

    bool DeinterleavedGeometryBuffer::isDeinterleaved() const
    {
        // The colour slices stand for all three arrays, because deinterleave creates them last.
        // The format must also be the one create recorded.
        return m_colorBuffer.getTexture() != 0 && m_colorBuffer.getTexelFormat() == m_texelFormat;
    }

    ErrorCode DeinterleavedGeometryBuffer::deinterleave(Rendering::Texture2D& normalBuffer,
                                                        Rendering::Texture2D& depthBuffer)
    {
        using namespace Rendering;
        DeinterleavedGeometryBuffer& self = *this;
        // TEXEL_FORMAT_COUNT is the initial value and means that create has not chosen a format.
        if (m_texelFormat == TEXEL_FORMAT_COUNT)
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "%s", NOT_CREATED);
        if (!normalBuffer.getTexture() || !depthBuffer.getTexture())
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT,
                                "One or all of the interleaved buffers were not created properly");
        // After this check the normal buffer's size speaks for both sources.
        if (normalBuffer.m_width != depthBuffer.m_width || normalBuffer.m_height != depthBuffer.m_height)
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "The interleaved buffers must have the same dimensions");

        const uint width = normalBuffer.m_width;
        const uint height = normalBuffer.m_height;
        const glm::uvec2 quarter = GetQuarterSize(width, height);
        const uint quarterWidth = quarter.x;
        const uint quarterHeight = quarter.y;
        // Slices freed by destroy are made again too.
        if (quarterWidth != m_colorBuffer.m_width || quarterHeight != m_colorBuffer.m_height ||
            !m_colorBuffer.getTexture())
        {
            // Depth and normals are created before colour because the test above looks at the
            // colour slices alone. If one of these two fails, the colour slices keep their old
            // size or stay absent, and the next call tries again.
            CHECK_STEP(self.m_depthBuffer.create(quarterWidth, quarterHeight, SLICE_COUNT, TEXEL_FORMAT_R32F),
                       "self.m_depthBuffer.create(quarterWidth, quarterHeight, SLICE_COUNT, "
                       "Rendering::TEXEL_FORMAT_R32F)");
            CHECK_STEP(self.m_normalBuffer.create(quarterWidth, quarterHeight, SLICE_COUNT, TEXEL_FORMAT_RGBA8),
                       "self.m_normalBuffer.create(quarterWidth, quarterHeight, SLICE_COUNT, "
                       "Rendering::TEXEL_FORMAT_RGBA8)");
            CHECK_STEP(self.m_colorBuffer.create(quarterWidth, quarterHeight, SLICE_COUNT, m_texelFormat),
                       "self.m_colorBuffer.create(quarterWidth, quarterHeight, SLICE_COUNT, m_texelFormat)");
        }

        const ::Internal::DebugGroupScope debugGroup("DeinterleaveGBuffers");
        const Rendering::Internal::RenderStateScope renderState;
        DeinterleavedGeometryBufferProgram& program = g_deinterleavedGeometryBufferProgram;
        const Kernel& kernel = DeinterleavedGeometryBufferProgram::GetDeinterleaveBuffersKernel();
        Bind::Use(kernel);
        RenderInterface::s_program = &program;
        program.getParameter(program.m_normalBuffer).setTexture(&normalBuffer);
        program.getParameter(program.m_depthBuffer).setTexture(&depthBuffer);
        program.getParameter(program.m_rwNormalBuffer).setImage(&m_normalBuffer);
        program.getParameter(program.m_rwDepthBuffer).setImage(&m_depthBuffer);
        // The groups cover the full-resolution source, not the slices. A width of 1920 makes 120
        // groups of 16 pixels, and each 16 x 16 block of pixels fills 4 x 4 texels in every slice.
        const uint numGroupsX = kernel.calculateNumGroupsX(width);
        const uint numGroupsY = kernel.calculateNumGroupsY(height);
        const ErrorCode code = RenderInterface::Dispatch(numGroupsX, numGroupsY, 1);
        // The written images are released before the result is looked at, so a failed dispatch
        // does not leave them bound for writing.
        Bind::Unbind(program.m_rwNormalBuffer);
        Bind::Unbind(program.m_rwDepthBuffer);
        if (code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)");
        return ERROR_CODE_NONE;
    }

    // Tiles of 8 x 8 texels, the only size asked for.
    ErrorCode DeinterleavedGeometryBuffer::calculateDepthBounds(uint)
    {
        using namespace Rendering;
        DeinterleavedGeometryBuffer& self = *this;
        if (!isDeinterleaved())
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "The geometry buffer was not de-interleaved properly");
        const uint quarterWidth = m_colorBuffer.m_width;
        const uint quarterHeight = m_colorBuffer.m_height;
        const uint tileCount = GetTileCount(quarterWidth, quarterHeight);
        // The buffer is kept from call to call and made again only when the slice size calls for
        // another number of entries.
        if (m_depthBoundsBuffer.getElementCount() != tileCount)
            CHECK_STEP(self.m_depthBoundsBuffer.create(tileCount), "self.m_depthBoundsBuffer.create(tileCount)");

        const ::Internal::DebugGroupScope debugGroup("DeinterleavedDepthBounds");
        const Rendering::Internal::RenderStateScope renderState;
        DeinterleavedGeometryBufferProgram& program = g_deinterleavedGeometryBufferProgram;
        const Kernel& kernel = DeinterleavedGeometryBufferProgram::GetCalculateDepthBoundsKernel();
        Bind::Use(kernel);
        RenderInterface::s_program = &program;
        program.getParameter(program.m_depthBuffers).setImage(&m_depthBuffer);
        Bind::SetBuffer(program.m_rwDepthBoundsBuffer, m_depthBoundsBuffer);
        // One invocation per tile.
        const uint numGroupsX = kernel.calculateNumGroupsX(CeilDivide(quarterWidth, 8));
        // Two divisions by 8 follow each other: texels to tiles, then tiles to groups. A quarter
        // height of 256 has 32 tiles, which take 4 groups.
        const uint numGroupsY = kernel.calculateNumGroupsY(CeilDivide(quarterHeight, 8));
        // One layer of groups for each slice, so a single dispatch covers them all.
        const uint numGroupsZ = SLICE_COUNT;
        const ErrorCode code = RenderInterface::Dispatch(numGroupsX, numGroupsY, numGroupsZ);
        // Released ahead of the error check, as in deinterleave, so that both ways out leave the
        // bounds free for reading.
        Bind::Unbind(program.m_rwDepthBoundsBuffer);
        if (code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, numGroupsZ)");
        return ERROR_CODE_NONE;
    }

    // Nothing in this class fills the colour slices; the caller must have written its result into
    // m_colorBuffer between deinterleave and this call.
    ErrorCode DeinterleavedGeometryBuffer::reinterleave(Rendering::Texture2D& target)
    {
        using namespace Rendering;
        if (m_texelFormat == TEXEL_FORMAT_COUNT)
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "%s", NOT_CREATED);
        if (!isDeinterleaved())
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "The geometry buffer was not de-interleaved properly");
        // Equal quarter sizes are enough, so the target need not match the source to the pixel:
        // widths from 1917 to 1920 all give 480.
        if (!target.getTexture() || GetQuarterSize(target.m_width, target.m_height) !=
                                        glm::uvec2(m_colorBuffer.m_width, m_colorBuffer.m_height))
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "Cannot de-interleaved into supplied color buffer");

        const ::Internal::DebugGroupScope debugGroup("ResolveDeinterleavedBuffer");
        const Rendering::Internal::RenderStateScope renderState;
        DeinterleavedGeometryBufferProgram& program = g_deinterleavedGeometryBufferProgram;
        program.getParameter(program.m_colorBuffer).setTexture(&m_colorBuffer);
        CHECK(DrawInto(DeinterleavedGeometryBufferProgram::GetReinterleaveBuffersKernel(), target));
        return ERROR_CODE_NONE;
    }

    // Reads the normal slices only, so it needs an earlier deinterleave but no colour result.
    ErrorCode DeinterleavedGeometryBuffer::debugDeinterleavedBuffers(Rendering::Texture2D& colorBuffer)
    {
        const Rendering::Internal::RenderStateScope renderState;
        DeinterleavedGeometryBufferProgram& program = g_deinterleavedGeometryBufferProgram;
        program.getParameter(program.m_normalBuffer).setTexture(&m_normalBuffer);
        CHECK(DrawInto(DeinterleavedGeometryBufferProgram::GetDebugDeinterleavedBuffersKernel(), colorBuffer));
        return ERROR_CODE_NONE;
    }

    ErrorCode DeinterleavedGeometryBuffer::destroy()
    {
        // m_texelFormat is left as it is, so deinterleave can follow without another create and
        // builds the slices afresh.
        m_colorBuffer.destroy();
        m_normalBuffer.destroy();
        CHECK_STEP(m_depthBuffer.destroy(), "m_depthBuffer.destroy()");
        CHECK_STEP(m_depthBoundsBuffer.destroy(), "m_depthBoundsBuffer.destroy()");
        return ERROR_CODE_NONE;
    }
}
