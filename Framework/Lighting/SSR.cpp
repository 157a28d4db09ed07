/*
 * Traces glossy reflections in screen space with compute passes after building a depth pyramid
 * from the scene's depth. A classification pass over the whole screen fills a ray queue and a tile
 * queue on the GPU, a small pass turns their counts into indirect dispatch commands, and tracing,
 * resolving and reprojecting then run at the size those commands give. The last pass covers the
 * whole screen again. Two scratch textures alternate as source and target between the passes,
 * while the history and its variance persist across frames. Buffers and textures are created on
 * first use and replaced when the screen outgrows or no longer matches them.
 */
#include "Lighting/SSR.h"

#include "Internal/DebugGroup.h"
#include "Lighting/LightingSystem.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Rendering.h"
#include "Rendering/TextureCache.h"

#include <GL/glew.h>

#include <glm/vec2.hpp>

namespace Lighting
{
    // Bind below is instantiated on this very object, and both run helpers make it the current
    // program before they dispatch.
    SSRProgram g_ssrProgram;
    // Each switch is held on or off by a SwitchScope in drawDeferred, so its setting lasts only as
    // long as that scope.
    Rendering::ContextSwitch SSR::s_useVGVRTSwitch("USE_VGVRT");
    Rendering::ContextSwitch SSR::s_everyPixelTracesSwitch("EVERY_PIXEL_TRACES");

    // Spread over a 7 x 7 window so that, whichever pixel of a 2 x 2 quad traces, every other
    // pixel finds rays of each parity among them.
    const glm::ivec2 SSR::s_reuseOffsets[15] = {{0, 1},  {-2, 1}, {2, -3}, {-3, 0},  {1, 2},
                                                {-1, -2}, {3, 0},  {-3, 3}, {0, -3},  {-1, -1},
                                                {2, 1},  {-2, -2}, {1, 0},  {0, 2},   {3, -1}};

    namespace
    {
        using Rendering::GeometryBuffer;
        using Bind = Rendering::ProgramBinder<g_ssrProgram>;

        constexpr const char* DISPATCH_TEXT = "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)";
        // Shared by the resolve and reprojection passes, which run from the same indirect command.
        constexpr const char* DENOISING_DISPATCH_TEXT =
            "Rendering::RenderInterface::DispatchIndirect(denoisingDispatchIndex)";
        // Equals the group size of ClassifyTiles and UpdateSSR, so in those passes one group
        // handles one tile and the number of groups is also the number of tiles.
        constexpr uint TILE_SIZE = 8;
        // A new history holds nothing to blend and counts as unstable.
        constexpr float EMPTY_HISTORY[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        // The texture is R8, so only the first component is stored; 1 is the highest value that
        // format can hold.
        constexpr float UNSTABLE_VARIANCE[4] = {1.0f, 1.0f, 1.0f, 1.0f};


        // Expects group counts that are already divided by the kernel's group size. The text
        // describes the call if it fails, since callers pass different expressions.
        ErrorCode Run(const Rendering::Kernel& kernel, uint numGroupsX, uint numGroupsY, const char* text)
        {
            Bind::Use(kernel);
            Rendering::RenderInterface::s_program = &g_ssrProgram;
            CHECK_STEP(Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1), text);
                return ERROR_CODE_NONE;
        }

        // Like Run, but the group counts come from the command at dispatchIndex, which
        // WriteSSRArgs must have written earlier in the same frame. The CPU never learns how many
        // rays or tiles there were.
        ErrorCode RunIndirect(const Rendering::Kernel& kernel, uint dispatchIndex, const char* text)
        {
            Bind::Use(kernel);
            Rendering::RenderInterface::s_program = &g_ssrProgram;
            CHECK_STEP(Rendering::RenderInterface::DispatchIndirect(dispatchIndex), text);
                return ERROR_CODE_NONE;
        }
    } // namespace

    // Stores in each member the handle by which drawDeferred binds a resource or value. Resources
    // that are both produced and consumed by the passes mostly appear twice, once for reading and
    // once with an RW prefix for writing.
    void SSRProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_colorBuffer, "ColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_detailsBuffer, "DetailsBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_specularBuffer, "SpecularBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_velocityBuffer, "VelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_previousColorBuffer, "PreviousColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_previousDepthBuffer, "PreviousDepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_previousDetailsBuffer, "PreviousDetailsBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_reflectionsBuffer, "ReflectionsBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_rwReflectionsBuffer, "RWReflectionsBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_intersectionBuffer, "IntersectionBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwIntersectionBuffer, "RWIntersectionBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_rayMaskBuffer, "RayMaskBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwRayMaskBuffer, "RWRayMaskBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_rayDirectionBuffer, "RayDirectionBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwRayDirectionBuffer, "RWRayDirectionBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_historyBuffer, "HistoryBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwHistoryBuffer, "RWHistoryBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_varianceBuffer, "VarianceBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwVarianceBuffer, "RWVarianceBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        // The queues and their counters are declared for reading and writing under one name,
        // because the classification fills them and later passes read them through the same
        // binding.
        DeclareParameter(m_rayBuffer, "RayBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_rayCountBuffer, "RayCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_ssrTileBuffer, "SSRTileBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_ssrTileCountBuffer, "SSRTileCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_reuseOffsetBuffer, "ReuseOffsetBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Written by WriteSSRArgs alone; afterwards the same memory is consumed as dispatch
        // arguments and not through this parameter.
        DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_environmentFallback, "EnvironmentFallback", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_depthBufferThickness, "DepthBufferThickness", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_roughnessThreshold, "RoughnessThreshold", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxIterationCount, "MaxIterationCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bufferDimensions, "BufferDimensions", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_mostDetailedMip, "MostDetailedMip", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_samplesPerQuad, "SamplesPerQuad", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_groupSize, "GroupSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_normalBuffer, "NormalBuffer", SHADER_PARAMETER_ACCESS_READ);
    }

    // The tracing kernel has a one-dimensional group of 64 because it walks a list of queued rays
    // rather than a rectangle of pixels. WriteSSRArgs needs a single invocation, as it only
    // converts two counts into commands.
    DEFINE_PROGRAM_KERNEL(SSRProgram, ClassifyTiles, 8, 8)
    DEFINE_PROGRAM_KERNEL(SSRProgram, IntersectSSR, 64)
    DEFINE_PROGRAM_KERNEL(SSRProgram, ResolveSSR, 8, 8)
    DEFINE_PROGRAM_KERNEL(SSRProgram, ReprojectSSR, 8, 8)
    DEFINE_PROGRAM_KERNEL(SSRProgram, UpdateSSR, 8, 8)
    DEFINE_PROGRAM_KERNEL(SSRProgram, WriteSSRArgs, 1)

    SSR::SSR(LightingSystem* system) : LightingComponentBase(&TypeRecordOf<SSR>(), system) {}

    SSR::~SSR()
    {
        // Releases everything kept between frames. The scratch textures are absent here because
        // drawDeferred holds them only for the length of a call.
        m_depthBuffer.destroy();
        m_historyBuffer.destroy();
        m_varianceBuffer.destroy();
        m_rayBuffer.destroy();
        m_rayCountBuffer.destroy();
        m_ssrTileBuffer.destroy();
        m_ssrTileCountBuffer.destroy();
        m_reuseOffsetBuffer.destroy();
    }

    ErrorCode SSR::update(Scene&)
    {
        // This is a static of GeometryBuffer, so the setting reaches beyond this component. It is
        // written on each update rather than once at construction.
        GeometryBuffer::s_useSpecularIbl = 0;
        return ERROR_CODE_NONE;
    }

    // Prepares the resources, binds everything that stays the same for all passes, then issues the
    // passes and rebinds only the intersection textures between them. The first failing step ends
    // the call with its error code, and the scopes undo the bindings and switches on that path
    // too.
    ErrorCode SSR::drawDeferred(Scene&)
    {
        using namespace Rendering;
        // Has to come first: the pyramid is traced against later, and its size sets the dimensions
        // of every other resource below.
        CHECK_STEP(m_depthBuffer.create(*&GeometryBuffer::Fetch(GBUFFER_DEPTH)),
                   "m_depthBuffer.create(Framework::Rendering::GeometryBuffer::Get("
                   "Framework::Rendering::GBUFFER_DEPTH))");
        Texture2D& pyramid = m_depthBuffer.m_depthBuffer;
        const uint bufferWidth = pyramid.m_width;
        const uint bufferHeight = pyramid.m_height;

        // The mask and the directions each keep one role per pass, while the two intersection
        // textures swap roles after each tracing or denoising step.
        const ScratchTexture<Texture2D> rayMask(bufferWidth, bufferHeight, TEXEL_FORMAT_R8);
        const ScratchTexture<Texture2D> rayDirections(bufferWidth, bufferHeight, TEXEL_FORMAT_RGBA16F);
        const ScratchTexture<Texture2D> intersectionsA(bufferWidth, bufferHeight, TEXEL_FORMAT_RGBA16F);
        const ScratchTexture<Texture2D> intersectionsB(bufferWidth, bufferHeight, TEXEL_FORMAT_RGBA16F);
        // Passes run on the empty stand-ins would write no reflections while the frame reports success.
        if (!rayMask.hasTexture() || !rayDirections.hasTexture() || !intersectionsA.hasTexture() ||
            !intersectionsB.hasTexture())
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                                "Screen-space reflections have no %ux%u scratch ray mask, ray directions or "
                                "intersections",
                                bufferWidth, bufferHeight);

        // The worst case is one ray per pixel: 1920 x 1080 needs room for 2,073,600 entries. With
        // that capacity the queue can hold a ray for each pixel even at 4 samples per quad.
        const uint maxRayCount = bufferWidth * bufferHeight;
        // The buffer only grows, so going back to a smaller screen keeps the larger one. The
        // counter is created first; a ray buffer of sufficient size therefore implies that the
        // counter exists, and a failure in between is retried on the next frame.
        if (m_rayBuffer.getElementCount() < maxRayCount)
        {
            CHECK_STEP(m_rayCountBuffer.create(1), "m_rayCountBuffer.create(1)");
            CHECK_STEP(m_rayBuffer.create(maxRayCount), "m_rayBuffer.create(maxRayCount)");
        }
        // Rounds up so that a partial tile at the right or bottom edge is covered: a width of 1366
        // gives 171 groups, the last of which reaches beyond the screen. For 1920 x 1080 the
        // result is 240 x 135, or 32,400 tiles.
        const uint numGroupsX = CeilDivide(bufferWidth, TILE_SIZE);
        const uint numGroupsY = CeilDivide(bufferHeight, TILE_SIZE);
        const uint maxTileCount = numGroupsX * numGroupsY;
        // Follows the same order as the ray buffers: the counter first, then the buffer whose size
        // is tested.
        if (m_ssrTileBuffer.getElementCount() < maxTileCount)
        {
            CHECK_STEP(m_ssrTileCountBuffer.create(1), "m_ssrTileCountBuffer.create(1)");
            CHECK_STEP(m_ssrTileBuffer.create(maxTileCount), "m_ssrTileBuffer.create(maxTileCount)");
        }
        // The offsets are constant and do not depend on the screen size, so one upload serves the
        // component's whole life.
        if (!m_reuseOffsetBuffer.getBuffer())
        {
            // A reference to the array keeps its length in the type, so the sizeof division below
            // yields 15. A plain pointer would lose it.
            const glm::ivec2(&reuseOffsets)[15] = s_reuseOffsets;
            CHECK_STEP(m_reuseOffsetBuffer.create(static_cast<uint>(sizeof(reuseOffsets) / sizeof(*(reuseOffsets))),
                                                  CPU_ACCESS_MODE_NONE, reuseOffsets),
                       "m_reuseOffsetBuffer.create(static_cast<UInt32>(sizeof(reuseOffsets) / "
                       "sizeof(*(reuseOffsets))), Rendering::CPU_ACCESS_MODE_NONE, reuseOffsets)");
        }
        // Testing the variance alone also covers the history. The history is created first, so if
        // that fails the variance keeps its old size or stays missing, and both are attempted
        // again on the next frame.
        if (m_varianceBuffer.m_width != bufferWidth || m_varianceBuffer.m_height != bufferHeight ||
            !m_varianceBuffer.getTexture())
        {
            CHECK_STEP(m_historyBuffer.create(bufferWidth, bufferHeight, TEXEL_FORMAT_RGBA16F),
                       "m_historyBuffer.create(bufferWidth, bufferHeight, Rendering::TEXEL_FORMAT_RGBA16F)");
            CHECK_STEP(m_varianceBuffer.create(bufferWidth, bufferHeight, TEXEL_FORMAT_R8),
                       "m_varianceBuffer.create(bufferWidth, bufferHeight, Rendering::TEXEL_FORMAT_R8)");
            // The history feeds itself: texels left undefined (a NaN) would never leave it.
            glClearTexImage(m_historyBuffer.getTexture(), 0, GL_RGBA, GL_FLOAT, EMPTY_HISTORY);
            // Starting at full variance marks each pixel as unstable until UpdateSSR has written a
            // value of its own.
            glClearTexImage(m_varianceBuffer.getTexture(), 0, GL_RGBA, GL_FLOAT, UNSTABLE_VARIANCE);
        }

        SSRProgram& program = g_ssrProgram;
        // Declared after the scratch textures, so it is destroyed before them and the program no
        // longer refers to them when they are returned.
        const Rendering::Internal::BindingsScope bindings(program);
        SamplerState* nearest = &SamplerState::s_nearestSamplerState;
        // Binds with nearest filtering, so a pass reads stored texels and not blends of
        // neighbours, which would mix unrelated depths, directions or hit data across edges.
        const auto texture = [&](uint parameter, TextureBase* value)
        { program.getParameter(parameter).setTexture(value, nearest); };
        const auto image = [&](uint parameter, TextureBase* value) { program.getParameter(parameter).setImage(value); };
        texture(program.m_colorBuffer, &GeometryBuffer::Fetch(GBUFFER_COLOR));
        program.getParameter(program.m_depthBuffer).setTexture(&pyramid, nearest);
        texture(program.m_detailsBuffer, &GeometryBuffer::Fetch(GBUFFER_DETAILS));
        texture(program.m_specularBuffer, &GeometryBuffer::Fetch(GBUFFER_SPECULAR));
        texture(program.m_velocityBuffer, &GeometryBuffer::Fetch(GBUFFER_VELOCITY));
        texture(program.m_previousColorBuffer, &GeometryBuffer::Fetch(GBUFFER_PREVIOUS_COLOR));
        texture(program.m_previousDepthBuffer, &GeometryBuffer::Fetch(GBUFFER_PREVIOUS_DEPTH));
        texture(program.m_previousDetailsBuffer, &GeometryBuffer::Fetch(GBUFFER_PREVIOUS_DETAILS));
        image(program.m_reflectionsBuffer, &GeometryBuffer::Fetch(GBUFFER_REFLECTIONS));
        image(program.m_rwReflectionsBuffer, &*intersectionsB);
        // The mask, the directions, the history and the variance are each bound for reading and
        // for writing at once and stay that way for all passes. Only the intersection textures are
        // rebound along the way.
        texture(program.m_rayMaskBuffer, &*rayMask);
        image(program.m_rwRayMaskBuffer, &*rayMask);
        texture(program.m_rayDirectionBuffer, &*rayDirections);
        image(program.m_rwRayDirectionBuffer, &*rayDirections);
        texture(program.m_historyBuffer, &m_historyBuffer);
        image(program.m_rwHistoryBuffer, &m_historyBuffer);
        texture(program.m_varianceBuffer, &m_varianceBuffer);
        image(program.m_rwVarianceBuffer, &m_varianceBuffer);
        Bind::SetBuffer(program.m_rayBuffer, m_rayBuffer);
        Bind::SetBuffer(program.m_rayCountBuffer, m_rayCountBuffer);
        Bind::SetBuffer(program.m_ssrTileBuffer, m_ssrTileBuffer);
        Bind::SetBuffer(program.m_ssrTileCountBuffer, m_ssrTileCountBuffer);
        Bind::SetBuffer(program.m_reuseOffsetBuffer, m_reuseOffsetBuffer);
        Bind::SetValue(program.m_environmentFallback, m_environmentColor);
        // Scales the setting down to the shader's range: the default of 10 arrives as 0.15.
        Bind::SetValue(program.m_depthBufferThickness, m_depthBufferThickness * 0.015f);
        // The threshold is squared before upload, so the default of 0.3 arrives as 0.09. A shader
        // comparison has to use a value on the same squared scale.
        Bind::SetValue(program.m_roughnessThreshold, m_roughnessThreshold * m_roughnessThreshold);
        Bind::SetValue(program.m_maxIterationCount, m_maxIterationCount);
        // Integer dimensions here, unlike the ambient occlusion program, which takes floats
        // together with their reciprocals.
        Bind::SetValue(program.m_bufferDimensions, glm::uvec2(bufferWidth, bufferHeight));
        Bind::SetValue(program.m_mostDetailedMip, m_mostDetailedMip);
        Bind::SetValue(program.m_samplesPerQuad, m_samplesPerQuad);
        const Kernel& intersect = SSRProgram::GetIntersectSSRKernel();
        // Taken from the kernel itself so that the ray count is divided by the real group size.
        // With 64, a queue of 1000 rays needs 16 groups, the last one partly filled.
        Bind::SetValue(program.m_groupSize, intersect.getLocalWorkSize()[0]);
        texture(program.m_normalBuffer, &GeometryBuffer::Fetch(GBUFFER_NORMAL));

        const ::Internal::DebugGroupScope group("SSR");
        const Rendering::Internal::RenderStateScope renderState;
        RenderInterface::s_program = &program;

        // Two consecutive commands: the first sizes the tracing by the number of rays, the second
        // sizes the denoising by the number of tiles.
        const BufferRange dispatchCommands = RenderInterface::AllocateDispatchCommands(2);
        // Checked before the start is used, because the indices below would be meaningless for a
        // range that could not be allocated.
        if (const ErrorCode code = Rendering::Internal::CheckRange(dispatchCommands); code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::AllocateDispatchCommands(2)");
        const uint intersectDispatchIndex = dispatchCommands.m_start;
        const uint denoisingDispatchIndex = dispatchCommands.m_start + 1;

        // The tracing pass writes its hits into intersectionsA. From here the chain is A to B in
        // the resolve, B to A in the reprojection, and A again as the source of the update.
        image(program.m_rwIntersectionBuffer, &*intersectionsA);
        // With the default of 4 samples per quad this is off even though m_useVGVRT is true, since
        // each pixel can already have its own ray. The scope lasts to the end of the method, so
        // all the kernels below run under the same setting.
        const Rendering::Internal::SwitchScope vgvrt(s_useVGVRTSwitch,
                                                     m_useVGVRT && m_samplesPerQuad != SAMPLES_PER_QUAD_4);

        {
            // Limited to this block, so the switch affects the classification and the argument
            // pass but not the tracing and denoising that follow.
            const Rendering::Internal::SwitchScope everyPixel(s_everyPixelTracesSwitch,
                                                              m_samplesPerQuad >= SAMPLES_PER_QUAD_4);
            const ::Internal::DebugGroupScope classifyGroup("ClassifyTiles");
            // The counters keep their values between frames. Without the clears, new entries would
            // be added behind last frame's, and both the queues and the indirect passes would grow
            // past their proper size.
            CHECK_STEP(RenderInterface::Clear(m_rayCountBuffer), "Rendering::RenderInterface::Clear(m_rayCountBuffer)");
            CHECK_STEP(RenderInterface::Clear(m_ssrTileCountBuffer),
                       "Rendering::RenderInterface::Clear(m_ssrTileCountBuffer)");
            CHECK(Run(SSRProgram::GetClassifyTilesKernel(), numGroupsX, numGroupsY, DISPATCH_TEXT));
            // Bound only after the classification, and narrowed to the two commands allocated
            // above, so the kernel addresses them relative to the start of the range.
            Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommands);
            // Must follow the classification, which produces the counts, and precede the first
            // RunIndirect, which consumes the commands.
            CHECK(Run(SSRProgram::GetWriteSSRArgsKernel(), 1, 1, "Rendering::RenderInterface::Dispatch(1, 1, 1)"));
        }
        // The commands stop being a shader output here, before the next passes use them as
        // dispatch arguments.
        Bind::Unbind(program.m_dispatchCommandBuffer);

        {
            const ::Internal::DebugGroupScope intersectGroup("IntersectSSR");
            // Its size follows the number of queued rays, so a view with few reflective pixels
            // costs little tracing.
            CHECK(RunIndirect(intersect, intersectDispatchIndex,
                              "Rendering::RenderInterface::DispatchIndirect(intersectDispatchIndex)"));
        }

        // Turns the traced hits into the source and gives the resolve the other texture to write,
        // so that it can gather neighbouring rays without reading texels it has already replaced.
        texture(program.m_intersectionBuffer, &*intersectionsA);
        image(program.m_rwIntersectionBuffer, &*intersectionsB);
        {
            const ::Internal::DebugGroupScope resolveGroup("ResolveSSR");
            // Runs only over the tiles the classification queued; the reprojection below reuses
            // the same command and so covers the same tiles.
            CHECK(RunIndirect(SSRProgram::GetResolveSSRKernel(), denoisingDispatchIndex, DENOISING_DISPATCH_TEXT));
        }

        // Swaps the roles again: the resolved reflections become the source, and the raw hits, no
        // longer needed, are overwritten.
        texture(program.m_intersectionBuffer, &*intersectionsB);
        image(program.m_rwIntersectionBuffer, &*intersectionsA);
        {
            const ::Internal::DebugGroupScope reprojectGroup("ReprojectSSR");
            CHECK(RunIndirect(SSRProgram::GetReprojectSSRKernel(), denoisingDispatchIndex, DENOISING_DISPATCH_TEXT));
        }

        // The blended result of the reprojection is in intersectionsA, which becomes the input of
        // the final pass.
        texture(program.m_intersectionBuffer, &*intersectionsA);
        {
            const ::Internal::DebugGroupScope updateGroup("UpdateSSR");
            // Dispatched directly over all tiles instead of through the tile queue, so pixels in
            // tiles that were not denoised are reached as well and do not depend on the indirect
            // passes for their coverage.
            CHECK(Run(SSRProgram::GetUpdateSSRKernel(), numGroupsX, numGroupsY, DISPATCH_TEXT));
        }
        return ERROR_CODE_NONE;
    }
}
