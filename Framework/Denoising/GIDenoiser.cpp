/*
 * Filters global illumination by accumulating it over frames and blurring it tile by tile. create
 * makes the lasting resources: a history, two tile lists and a counter. apply then marks
 * disocclusions, reprojects the input into an accumulation image, sorts tiles into a blur list and
 * a copy list, and processes the lists horizontally into an intermediate image and vertically into
 * the output. The lists are consumed by indirect dispatches, so the CPU never learns their
 * lengths. create has to succeed before apply.
 */
#include "Denoising/GIDenoiser.h"

#include "Internal/DebugGroup.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/Rendering.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/TextureCache.h"

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include <vector>

namespace Denoising
{
    namespace
    {
        // Has to match the 16 x 16 group size given to the GI kernels where they are defined,
        // since one group handles one tile.
        constexpr uint TILE_SIZE = 16;
        constexpr const char* DISPATCH_TEXT = "RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)";

        // One group per tile.
        ErrorCode DispatchTiles(const Rendering::Kernel& kernel, uint width, uint height)
        {
            using namespace Rendering;
            // Only the kernel is chosen here; the caller must already have set the current program
            // and its bindings.
            RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
            return RenderInterface::Dispatch(kernel.calculateNumGroupsX(width), kernel.calculateNumGroupsY(height), 1);
        }

        // One group per entry of the list that the command counts.
        ErrorCode DispatchList(const Rendering::Kernel& kernel, uint index)
        {
            using namespace Rendering;
            RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
            // The index selects a command in the dispatch buffer, whose group counts were left
            // there by an earlier pass.
            return RenderInterface::DispatchIndirect(index);
        }
    }

    GIDenoiser::GIDenoiser() : FilterBase(&TypeRecordOf<GIDenoiser>()) {}

    GIDenoiser::~GIDenoiser()
    {
        // The result is dropped because a destructor has no way to return it.
        destroy();
    }

    uint GIDenoiser::GetTileCount(uint width, uint height)
    {
        // Each side is rounded up, so partial tiles at the right and bottom count: 1920 x 1080
        // gives 120 * 68 = 8160. A zero side gives no tiles.
        return ((width + TILE_SIZE - 1) / TILE_SIZE) * ((height + TILE_SIZE - 1) / TILE_SIZE);
    }

    ErrorCode GIDenoiser::create()
    {
        using namespace Rendering;
        // The size is taken once. apply compares its images with the current geometry buffer and
        // not with this history, so a resize calls for a new create.
        const uint bufferWidth = GeometryBuffer::GetBufferWidth();
        const uint bufferHeight = GeometryBuffer::GetBufferHeight();
        // Made empty: a history that feeds itself would keep whatever the new texture held.
        const std::vector<uint16> emptyHistory(size_t(bufferWidth) * bufferHeight * 4, 0);
        // Four 16-bit values a pixel, where all bits zero is the half-float 0.0. At 1920 x 1080
        // that is 8,294,400 values, or 16,588,800 bytes.
        CHECK_STEP(m_historyBuffer.create(bufferWidth, bufferHeight, TEXEL_FORMAT_RGBA16F, 1, emptyHistory.data()),
                   "m_historyBuffer.create(bufferWidth, bufferHeight, TEXEL_FORMAT_RGBA16F)");
        // Stored on the texture, because apply binds the history without naming a sampler. Nearest
        // filtering returns stored texels without mixing neighbours.
        m_historyBuffer.m_samplerState = &SamplerState::s_nearestSamplerState;
        // Each list has room for all tiles, because a frame may put every one of them into the
        // same list.
        const uint tileCount = GetTileCount(bufferWidth, bufferHeight);
        CHECK_STEP(m_blurTileBuffer.create(tileCount), "m_blurTileBuffer.create(tileCount)");
        CHECK_STEP(m_copyTileBuffer.create(tileCount), "m_copyTileBuffer.create(tileCount)");
        CHECK_STEP(m_blurSampleCountBuffer.create(1), "m_blurSampleCountBuffer.create(1)");
        return ERROR_CODE_NONE;
    }

    ErrorCode GIDenoiser::destroy()
    {
        // The guard lets the destructor run on a filter whose create was never called or failed
        // early.
        if (m_historyBuffer.getTexture())
            m_historyBuffer.destroy();
        CHECK_STEP(m_blurTileBuffer.destroy(), "m_blurTileBuffer.destroy()");
        CHECK_STEP(m_copyTileBuffer.destroy(), "m_copyTileBuffer.destroy()");
        CHECK_STEP(m_blurSampleCountBuffer.destroy(), "m_blurSampleCountBuffer.destroy()");
        return ERROR_CODE_NONE;
    }

    uint64 GIDenoiser::getMemoryUsage() const
    {
        // Counts what the filter keeps between frames; the scratch textures of apply are held only
        // during the call and are left out.
        return m_historyBuffer.getSizeInBytes() + m_blurTileBuffer.getSizeInBytes() +
               m_copyTileBuffer.getSizeInBytes() + m_blurSampleCountBuffer.getSizeInBytes();
    }

    // Runs the whole chain for one frame. The argument and scratch checks come before the first
    // dispatch, so a call they refuse leaves output and history as they were.
    ErrorCode GIDenoiser::apply(Rendering::Texture2D& input, Rendering::Texture2D& output)
    {
        using namespace Rendering;
        const Rendering::Internal::RenderStateScope renderState;
        GIDenoiseProgram& program = g_giDenoiseProgram;
        RenderInterface::s_program = &program;

        // The history is the first thing create makes, and stands here for create having been
        // called.
        if (!m_historyBuffer.getTexture())
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The global illumination filter was not created properly");
        if (!input.getTexture() || !output.getTexture())
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT,
                                "The input and/or output buffer was not created properly; cannot filter");
        if (input.m_width != output.m_width || input.m_height != output.m_height)
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "The sizes of the input and output buffer must match for "
                                                              "the global illumination filter");
        const uint w = input.m_width;
        const uint h = input.m_height;
        // The passes combine these images with depth, normals and velocity of the geometry buffer,
        // and the tile lists were sized for it as well.
        if (w != GeometryBuffer::GetBufferWidth() || h != GeometryBuffer::GetBufferHeight())
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "The size of the buffers for the global illumination "
                                                              "filter must match that of the geometry buffer");

        // Two neighbouring commands: the first drives the blur list, the second the copy list. The
        // range is checked before its start is used.
        const BufferRange dispatchCommands = RenderInterface::AllocateDispatchCommands(2);
        CHECK(Rendering::Internal::CheckRange(dispatchCommands));
        const uint dispatchIndex = dispatchCommands.m_start;
        const ScratchTexture<Texture2D> accumulation(w, h, TEXEL_FORMAT_RGBA16F);
        const ScratchTexture<Texture2D> intermediate(w, h, TEXEL_FORMAT_RGBA16F);
        // Two masks, because the classification pass reads the first while writing the second.
        const ScratchTexture<Texture2D> blurMask1(w, h, TEXEL_FORMAT_R16F);
        const ScratchTexture<Texture2D> blurMask2(w, h, TEXEL_FORMAT_R16F);
        const ScratchTexture<Texture2D> disocclusionMask(w, h, TEXEL_FORMAT_R8);
        const ScratchTexture<Texture2D> blurSurfaces(w, h, TEXEL_FORMAT_RGBA32F);
        // Filtering through empty stand-ins would leave the output as it was while reporting
        // success; a missing mask is refused by the mask pass itself.
        if (!accumulation.hasTexture() || !intermediate.hasTexture() || !blurMask1.hasTexture() ||
            !blurMask2.hasTexture() || !blurSurfaces.hasTexture())
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                                "The global illumination filter has no %ux%u scratch textures", w, h);

        // Runs before this program's bindings are made, as it selects a program and pipeline of
        // its own.
        CHECK_STEP(WriteDisocclusionMask(*disocclusionMask), "WriteDisocclusionMask(*disocclusionMask)");

        const ::Internal::DebugGroupScope debugGroup("GIDenoise");
        // No binding outlives the application, whichever way it ends.
        const Rendering::Internal::BindingsScope bindings(program);
        // Needed a second time: the mask pass has just made its own program current.
        RenderInterface::s_program = &program;
        Texture2D& velocityBuffer = GeometryBuffer::Fetch(GBUFFER_VELOCITY);
        Texture2D& normalBuffer = GeometryBuffer::Fetch(GBUFFER_NORMAL);
        Texture2D& depthBuffer = GeometryBuffer::Fetch(GBUFFER_DEPTH);
        Texture2D& previousNormalBuffer = GeometryBuffer::Fetch(GBUFFER_PREVIOUS_NORMAL);
        Texture2D& previousDepthBuffer = GeometryBuffer::Fetch(GBUFFER_PREVIOUS_DEPTH);

        program.getParameter(program.m_colorBuffer).setTexture(&input, &SamplerState::s_nearestSamplerState);
        // Reprojection writes its blended colour here, and the first blur pass reads it.
        program.getParameter(program.m_rwColorBuffer).setImage(&*accumulation);
        program.getParameter(program.m_historyBuffer).setTexture(&m_historyBuffer);
        // Output of the first pass; the binding moves to the second mask before classification.
        program.getParameter(program.m_rwBlurMaskBuffer).setImage(&*blurMask1);
        program.getParameter(program.m_velocityBuffer).setTexture(&velocityBuffer);
        program.getParameter(program.m_depthBuffer).setTexture(&depthBuffer);
        program.getParameter(program.m_previousNormalBuffer).setTexture(&previousNormalBuffer);
        program.getParameter(program.m_previousDepthBuffer).setTexture(&previousDepthBuffer);
        program.getParameter(program.m_disocclusionMask)
            .setTexture(&*disocclusionMask, &SamplerState::s_nearestSamplerState);
        program.getParameter(program.m_normalImage).setImage(&normalBuffer);
        program.getParameter(program.m_rwBlurSurfaceBuffer).setImage(&*blurSurfaces);
        program.getParameter(program.m_blurSampleCountBuffer).setBuffer(&m_blurSampleCountBuffer);
        Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommands);
        program.getParameter(program.m_bufferDimensions)
            .setValue(glm::vec4(float(w), float(h), 1.0f / float(w), 1.0f / float(h)));
        {
            const ::Internal::DebugGroupScope group("ReprojectGI");
            // Covers the full image, since no tile lists exist yet. It reads the history while
            // that still holds the previous frame's result.
            CHECK_STEP(DispatchTiles(GIDenoiseProgram::GetReprojectGIKernel(), w, h), DISPATCH_TEXT);
        }

        // What reprojection wrote now becomes an input, and the writing parameter moves on to the
        // other mask.
        program.getParameter(program.m_blurMaskImage).setImage(&*blurMask1);
        program.getParameter(program.m_blurTileBuffer).setBuffer(&m_blurTileBuffer);
        program.getParameter(program.m_copyTileBuffer).setBuffer(&m_copyTileBuffer);
        program.getParameter(program.m_rwBlurMaskBuffer).setImage(&*blurMask2);
        {
            const ::Internal::DebugGroupScope group("ClassifyGITiles");
            // Also visits every tile, because it is the pass that decides which list each one
            // enters.
            CHECK_STEP(DispatchTiles(GIDenoiseProgram::GetInitGIDenoiserKernel(), w, h), DISPATCH_TEXT);
        }

        program.getParameter(program.m_blurMaskBuffer).setTexture(&*blurMask2);
        // Made writable only now, after reprojection has read it; bound earlier, last frame's
        // values could be overwritten while still needed.
        program.getParameter(program.m_rwHistoryBuffer).setImage(&m_historyBuffer);
        program.getParameter(program.m_blurSurfaceImage).setImage(&*blurSurfaces);
        // Blurring along one axis at a time costs far fewer samples than a square kernel: a radius
        // of 4 takes 9 + 9 = 18 samples a pixel instead of 81.
        for (uint pass = 0; pass < 2; ++pass)
        {
            const ::Internal::DebugGroupScope group("BlurGITiles");
            program.getParameter(program.m_blurDirection).setValue(pass == 0 ? glm::ivec2(1, 0) : glm::ivec2(0, 1));
            // Pass 0 goes from accumulation to intermediate, pass 1 from intermediate to output,
            // so no pass reads the image it writes.
            program.getParameter(program.m_colorBuffer).setTexture(pass == 0 ? &*accumulation : &*intermediate);
            program.getParameter(program.m_colorImage).setImage(pass == 0 ? &*accumulation : &*intermediate);
            program.getParameter(program.m_rwColorBuffer).setImage(pass == 0 ? &*intermediate : &output);
            CHECK_STEP(DispatchList(GIDenoiseProgram::GetBlurGITileKernel(), dispatchIndex + 0),
                       "RenderInterface::DispatchIndirect(dispatchIndex + 0)");
            // The copy has to run in both passes. Tiles that are not blurred would otherwise be
            // missing from the intermediate image, and the second pass would read whatever the
            // scratch texture held there.
            CHECK_STEP(DispatchList(GIDenoiseProgram::GetCopyGITileKernel(), dispatchIndex + 1),
                       "RenderInterface::DispatchIndirect(dispatchIndex + 1)");
        }
        return ERROR_CODE_NONE;
    }
}
