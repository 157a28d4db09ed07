/*
 * Computes diffuse global illumination on the GPU from probes laid over the screen, spread across
 * frames. update runs first: it gathers the lights and requests the shadow maps and acceleration
 * structure that tracing relies on. preDraw then reprojects last frame's probes, spawns rays for a
 * subset of them, has the radiance cache light those rays, and blends, filters and projects the
 * result. resolveDiffuse turns the probes into a per-pixel diffuse target. Most state lives in
 * pairs of resources selected by m_bufferIndex, one half being written while the other serves as
 * history; postProcess shows the half written last.
 */
#include "Lighting/RaytracedGI.h"

#include "Internal/DebugGroup.h"
#include "MathHelpers.h"
#include "Lighting/LightingSystem.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/GpuAlgorithms.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/PipelineState.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Rendering.h"
#include "Rendering/TextureCache.h"
#include "System/GatherClones.h"

#include <GL/glew.h>

#include <glm/trigonometric.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Lighting
{
    // One program object serves every instance of the component. Bind takes it as a template
    // argument, so a value set through Bind or getParameter stays visible to whichever pass runs
    // next, until something sets it again.
    RaytracedGIProgram RaytracedGI::s_program;
    // While this is null the constructor asks the driver for its vendor string; any other value
    // replaces that answer, which makes the Intel path reachable on other hardware. It must be set
    // before the component is constructed, since the constructor reads it once.
    const char* RaytracedGI::s_vendorOverride = nullptr;
    // Static, so the message in update appears once for the whole process rather than once per
    // frame or per component.
    bool RaytracedGI::s_intelWarningLogged = false;

    namespace
    {
        using ::Internal::DebugGroupScope;
        using Bind = Rendering::ProgramBinder<RaytracedGI::s_program>;
        using Rendering::CreateFitting;
        using Rendering::GeometryBuffer;
        namespace RenderInterface = Rendering::RenderInterface;

        constexpr uint PROBE_SIZE = RaytracedGI::PROBE_SIZE;
        constexpr const char* DISPATCH_INDIRECT_TEXT = "Rendering::RenderInterface::DispatchIndirect(dispatchIndex)";
        // glClearTexImage is given GL_RGBA and GL_FLOAT, so it reads four floats from here
        // whatever channel count the texture has.
        constexpr float ZERO[4] = {0.0f, 0.0f, 0.0f, 0.0f};

        // Takes numbers of groups, not of pixels or probes; callers divide by the kernel's local
        // size first. The global program pointer is set on each call because other rendering code,
        // such as the radiance cache, may have pointed it elsewhere.
        ErrorCode Run(const Rendering::Kernel& kernel, uint groupsX, uint groupsY, const char* text)
        {
            Bind::Use(kernel);
            RenderInterface::s_program = &RaytracedGI::s_program;
            CHECK_STEP(RenderInterface::Dispatch(groupsX, groupsY, 1), text);
            return ERROR_CODE_NONE;
        }

        // One invocation per pixel of a size x.y image, in the kernel's own groups.
        ErrorCode RunOverPixels(const Rendering::Kernel& kernel, glm::uvec2 size, const char* text)
        {
            // Asking the kernel for its own group size lets the pixel passes change shape without
            // touching their callers. At 1920 x 1080, a 64 x 1 kernel gets 30 x 1080 groups and an
            // 8 x 8 kernel gets 240 x 135.
            return Run(kernel, kernel.calculateNumGroupsX(size.x), kernel.calculateNumGroupsY(size.y), text);
        }

        // The group count comes from the indirect command at dispatchIndex, so WriteProbeArgs must
        // have filled that command for this pass beforehand. The CPU never learns how many probes
        // or rays there are.
        ErrorCode RunIndirect(const Rendering::Kernel& kernel, uint dispatchIndex)
        {
            Bind::Use(kernel);
            RenderInterface::s_program = &RaytracedGI::s_program;
            CHECK_STEP(RenderInterface::DispatchIndirect(dispatchIndex), DISPATCH_INDIRECT_TEXT);
            return ERROR_CODE_NONE;
        }

        // Creates the texture and zeroes each mip level, except for R32UI: OpenGL rejects a float
        // clear of an integer format. A caller that makes an R32UI texture has to initialise it by
        // other means, as createResources does with the ClearProbeMask kernel.
        ErrorCode CreateCleared(Rendering::Texture2D& texture, glm::uvec2 size, Rendering::TexelFormat format,
                                uint mipCount, const char* text)
        {
            CHECK_STEP(texture.create(size.x, size.y, format, mipCount), text);
            // Histories feed themselves: texels left undefined (a NaN) would never leave them.
            if (format != Rendering::TEXEL_FORMAT_R32UI)
                for (uint level = 0; level < mipCount; ++level)
                    glClearTexImage(texture.getTexture(), GLint(level), GL_RGBA, GL_FLOAT, ZERO);
            return ERROR_CODE_NONE;
        }

        // Also false for a texture that was never created, so one test covers both the first frame
        // and a resize. Format and mip count aren't compared.
        bool HasSize(const Rendering::Texture2D& texture, glm::uvec2 size)
        {
            return texture.getTexture() && texture.m_width == size.x && texture.m_height == size.y;
        }

        // Rounds up so that a partly filled last group still runs: 130 items in groups of 64 need
        // 3 groups. The kernel therefore sees some invocations past the end of the data.
        uint GroupCount(uint count, uint groupSize) { return CeilDivide(count, groupSize); }
    }

    // Fills each member with the handle that getParameter and Bind later take. One resource can be
    // reached through several parameters, for example a probe texture sampled as ProbeBuffer, read
    // as PreviousProbeBuffer or written as RWProbeBuffer, so swapping halves means updating each
    // of them.
    void RaytracedGIProgram::declareParameters()
    {
        using namespace Rendering;
        constexpr uint R = SHADER_PARAMETER_ACCESS_READ;
        constexpr uint W = SHADER_PARAMETER_ACCESS_WRITE;
        constexpr uint RW = SHADER_PARAMETER_ACCESS_READ_WRITE;
        DeclareParameter(m_depthBuffer, "DepthBuffer", R);
        DeclareParameter(m_normalBuffer, "NormalBuffer", R);
        DeclareParameter(m_velocityBuffer, "VelocityBuffer", R);
        DeclareParameter(m_blurMaskBuffer, "BlurMaskBuffer", R);
        DeclareParameter(m_probeBuffer, "ProbeBuffer", R);
        DeclareParameter(m_probeMaskBuffer, "ProbeMaskBuffer", R);
        DeclareParameter(m_probeCacheBuffer, "ProbeCacheBuffer", R);
        DeclareParameter(m_probeCacheIndexBuffer, "ProbeCacheIndexBuffer", R);
        DeclareParameter(m_previousColorBuffer, "PreviousColorBuffer", R);
        DeclareParameter(m_previousDepthBuffer, "PreviousDepthBuffer", R);
        DeclareParameter(m_previousNormalBuffer, "PreviousNormalBuffer", R);
        DeclareParameter(m_previousProbeBuffer, "PreviousProbeBuffer", R);
        DeclareParameter(m_previousProbeMaskBuffer, "PreviousProbeMaskBuffer", R);
        DeclareParameter(m_previousColorDeltaBuffer, "PreviousColorDeltaBuffer", R);
        DeclareParameter(m_rayBuffer, "RayBuffer", RW);
        // This slot doesn't always hold the ray counter. WriteProbeArgs binds whichever count list
        // it is given here, and resolveDiffuse binds the blur sample counter, so a pass that needs
        // the ray count depends on the counter having been put back.
        DeclareParameter(m_rayCountBuffer, "RayCountBuffer", RW);
        DeclareParameter(m_rayRadianceBuffer, "RayRadianceBuffer", R);
        DeclareParameter(m_probeSHBuffer, "ProbeSHBuffer", RW);
        DeclareParameter(m_probeSpawnBuffer, "ProbeSpawnBuffer", RW);
        DeclareParameter(m_probeCacheLRUBuffer, "ProbeCacheLRUBuffer", RW);
        DeclareParameter(m_probeCacheLRUFlagBuffer, "ProbeCacheLRUFlagBuffer", RW);
        DeclareParameter(m_probeCacheLRUIndexBuffer, "ProbeCacheLRUIndexBuffer", R);
        DeclareParameter(m_probeCacheListBuffer, "ProbeCacheListBuffer", RW);
        DeclareParameter(m_probeCacheListCountBuffer, "ProbeCacheListCountBuffer", RW);
        DeclareParameter(m_probeCacheListIndexBuffer, "ProbeCacheListIndexBuffer", R);
        DeclareParameter(m_probeCacheListElementBuffer, "ProbeCacheListElementBuffer", RW);
        DeclareParameter(m_previousProbeSHBuffer, "PreviousProbeSHBuffer", R);
        DeclareParameter(m_emptyProbeBuffer, "EmptyProbeBuffer", RW);
        DeclareParameter(m_overrideProbeBuffer, "OverrideProbeBuffer", RW);
        DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", W);
        DeclareParameter(m_rwColorBuffer, "RWColorBuffer", RW);
        DeclareParameter(m_rwBlurMaskBuffer, "RWBlurMaskBuffer", W);
        DeclareParameter(m_rwColorDeltaBuffer, "RWColorDeltaBuffer", W);
        DeclareParameter(m_rwPreviousProbeBuffer, "RWPreviousProbeBuffer", W);
        DeclareParameter(m_rwProbeCacheIndexBuffer, "RWProbeCacheIndexBuffer", W);
        DeclareParameter(m_rwProbeCacheBuffer, "RWProbeCacheBuffer", W);
        DeclareParameter(m_rwProbeMaskBuffer, "RWProbeMaskBuffer", W);
        // Used for more than probes: FilterDiffuse receives the geometry buffer's diffuse target
        // through this parameter.
        DeclareParameter(m_rwProbeBuffer, "RWProbeBuffer", RW);
        DeclareParameter(m_blurDirection, "BlurDirection", R);
        DeclareParameter(m_rayPushoff, "RayPushoff", R);
        DeclareParameter(m_groupSize, "GroupSize", R);
        DeclareParameter(m_mipLevel, "MipLevel", R);
        DeclareParameter(m_cellSize, "CellSize", R);
        DeclareParameter(m_probeCacheLRU, "ProbeCacheLRU", R);
        DeclareParameter(m_probeSpawnSize, "ProbeSpawnSize", R);
        DeclareParameter(m_bufferDimensions, "BufferDimensions", R);
    }

    // The three numbers are the local work group size. Several dispatches in createResources and
    // preDraw repeat them as literal 8 or 64 instead of asking the kernel, so changing a size here
    // means changing the matching GroupCount or WriteProbeArgs call as well. DebugProbes is drawn
    // as a fullscreen quad, not dispatched.
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, ResetCounters, 1, 1, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, InitProbeCache, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, ClearProbeMask, 8, 8, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, FilterProbeMask, 8, 8, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, ReprojectProbes, 8, 8, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, CountProbes, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, ScatterProbes, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, SpawnProbes, 8, 8, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, PatchProbes, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, SampleProbes, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, BlendProbes, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, ReorderProbes, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, FilterProbes, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, ProjectProbes, 64, 1, 1)
    // The passes over pixels with no use for their group run in rows of 64 pixels, which llvmpipe
    // runs faster than 8 x 8 squares.
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, InterpolateDiffuse, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, ReprojectDiffuse, 8, 8, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, FilterBlurMask, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, FilterDiffuse, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, WriteProbeArgs, 1, 1, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedGIProgram, DebugProbes, 1, 1, 1)

    bool RaytracedGI::IsIntelVendor(const char* vendor) { return vendor && std::strstr(vendor, "Intel") != nullptr; }

    // Needs a current OpenGL context unless s_vendorOverride is set, because it queries GL_VENDOR.
    // No textures or buffers are made here; preDraw creates them once the render size is known.
    RaytracedGI::RaytracedGI(LightingSystem* system)
        : LightingComponentBase(&TypeRecordOf<RaytracedGI>(), system)
        , m_radianceCache(system)
    {
        const char* vendor = s_vendorOverride;
        if (!vendor)
            vendor = reinterpret_cast<const char*>(glGetString(GL_VENDOR));
        // Decided once and kept. With this set, update, preDraw and postProcess return early
        // without an error, so the component stays in the scene but has no effect. A null vendor
        // string counts as not Intel.
        m_isIntelGpu = IsIntelVendor(vendor);
    }

    // On an Intel GPU preDraw never creates anything, so these calls then run on empty objects.
    // s_program is left alone because it is shared with other instances.
    RaytracedGI::~RaytracedGI()
    {
        m_radianceCache.destroy();
        for (uint i = 0; i < 2; ++i)
        {
            m_diffuseBuffers[i].destroy();
            m_colorDeltaBuffers[i].destroy();
            m_probeBuffers[i].destroy();
            m_probeMaskBuffers[i].destroy();
            m_probeSHBuffers[i].destroy();
        }
        m_specularBuffer.destroy();
        m_probeCacheBuffer.destroy();
        m_probeCacheIndexBuffer.destroy();
        m_probeCacheLRUBuffer.destroy();
        m_probeCacheLRUFlagBuffer.destroy();
        m_probeCacheLRUIndexBuffer.destroy();
        m_probeCacheListCountBuffer.destroy();
        m_probeCacheListIndexBuffer.destroy();
        m_rayBuffer.destroy();
        m_rayCountBuffer.destroy();
        m_rayRadianceBuffer.destroy();
        m_blurSampleCountBuffer.destroy();
    }

    // Gives the pixel area that shares one traced probe. At 64 rays per probe, an 8 x 8 tile is
    // one ray per pixel, 16 x 8 is 64 rays for 128 pixels, or a half, and 32 x 32 is a sixteenth.
    // The ratios that need an oblong tile stretch it along the longer screen axis; a square image
    // counts as tall. An unknown mode yields {0, 0}, which preDraw turns into an error.
    glm::uvec2 RaytracedGI::getTileSize(glm::uvec2 renderSize) const
    {
        const bool wide = renderSize.x > renderSize.y;
        switch (m_samplingMode)
        {
        case SAMPLING_MODE_1_SPP: return {8, 8};
        case SAMPLING_MODE_1_2_SPP: return wide ? glm::uvec2(16, 8) : glm::uvec2(8, 16);
        case SAMPLING_MODE_1_4_SPP: return {16, 16};
        case SAMPLING_MODE_1_8_SPP: return wide ? glm::uvec2(32, 16) : glm::uvec2(16, 32);
        case SAMPLING_MODE_1_16_SPP: return {32, 32};
        default: return {0, 0};
        }
    }

    // Derives each size from the render and tile sizes alone. With a PROBE_SIZE of 8, 1920 x 1080
    // has 240 x 135 = 32400 probes. A 16 x 16 tile then traces 120 x 68 = 8160 of them per frame,
    // which at 64 rays per probe makes 522240 rays.
    RaytracedGI::Sizes RaytracedGI::GetSizes(glm::uvec2 renderSize, glm::uvec2 tileSize)
    {
        Sizes sizes;
        sizes.m_probeCount = {CeilDivide(renderSize.x, PROBE_SIZE), CeilDivide(renderSize.y, PROBE_SIZE)};
        sizes.m_probeTotal = sizes.m_probeCount.x * sizes.m_probeCount.y;
        // Whole probes only, so this can exceed the render size: with a PROBE_SIZE of 8, a width
        // of 1366 needs 171 probes and a texture 1368 texels wide.
        sizes.m_probeBufferSize = sizes.m_probeCount * PROBE_SIZE;
        // Counts the levels of a full mip chain by halving the longer side until nothing is left:
        // 240, 120, 60, 30, 15, 7, 3, 1 gives 8. The shorter side may reach zero earlier, which is
        // why users of a level clamp its size to at least 1.
        for (uint extent = std::max(sizes.m_probeCount.x, sizes.m_probeCount.y); extent != 0; extent >>= 1)
            ++sizes.m_probeMaskMipCount;
        // Returns before dividing by a zero tile. The probe sizes are already filled in; the trace
        // sizes keep their initial values.
        if (tileSize.x == 0 || tileSize.y == 0)
            return sizes;
        sizes.m_traceCount = {CeilDivide(renderSize.x, tileSize.x), CeilDivide(renderSize.y, tileSize.y)};
        sizes.m_tracedProbeCount = sizes.m_traceCount.x * sizes.m_traceCount.y;
        sizes.m_maxRayCount = RAYS_PER_PROBE * sizes.m_tracedProbeCount;
        return sizes;
    }

    // Must run before preDraw in each frame, since preDraw hands the m_lightRefs gathered here to
    // the radiance cache. The image-based lighting switches are cleared only past the Intel test,
    // so on those GPUs image-based lighting keeps its setting.
    ErrorCode RaytracedGI::update(Scene&)
    {
        if (m_isIntelGpu)
        {
            if (!s_intelWarningLogged)
            {
                s_intelWarningLogged = true;
                LOG_MESSAGE("Raytraced GI isn't supported on Intel GPUs (0x%x: %s)",
                            uint(ERROR_CODE_INVALID_OPERATION), GetErrorString(ERROR_CODE_INVALID_OPERATION));
            }
            return ERROR_CODE_NONE;
        }
        System::GatherClones(*m_lightingSystem, m_lightRefs);
        // Only shadow casters that aren't directional ask for a shadow map here. A reference that
        // no longer resolves to a light is passed over.
        for (const ObjectRef<Light>& reference : m_lightRefs)
        {
            const Light* light = reference.resolve();
            if (light && (light->m_flags & Light::LIGHT_FLAG_SHADOW_CASTER) &&
                light->m_lightType != Light::TYPE_DIRECTIONAL)
                Scene::RequestShadowMap(light->m_id);
        }
        // Or-ed in, so requests that other components have already made on the lighting system
        // survive.
        m_lightingSystem->m_requestFlags |= LightingSystem::REQUEST_FLAG_ACCELERATION_STRUCTURE;
        // This is the same condition as `diffuse` in preDraw, which decides whether resolveDiffuse
        // fills the diffuse target. Keep the two in step, otherwise a frame could lose its
        // image-based diffuse term with nothing to take its place.
        if (m_mode == MODE_DIFFUSE_ONLY || m_mode == MODE_DIFFUSE_AND_SPECULAR)
            GeometryBuffer::s_useDiffuseIbl = 0;
        if (m_mode == MODE_SPECULAR_ONLY || m_mode == MODE_DIFFUSE_AND_SPECULAR)
            GeometryBuffer::s_useSpecularIbl = 0;
        return ERROR_CODE_NONE;
    }

    // The indirect arguments of one dispatch of `groupSize`-wide groups over the count held in
    // element 0 of `countList`.
    static ErrorCode WriteProbeArgs(const Rendering::BufferRange& countList, uint groupSize,
                                    const Rendering::BufferRange& dispatchCommand, Rendering::BufferBase& rayCountBuffer)
    {
        using namespace Rendering;
        RaytracedGIProgram& program = RaytracedGI::s_program;
        const Rendering::Internal::RenderStateScope renderState;
        Bind::SetValue(program.m_groupSize, groupSize);
        // Borrows the RayCountBuffer parameter for whichever list is being counted, so that a
        // single kernel serves the probe lists and the ray counter alike. The kernel reads element
        // 0, so each list passed in must keep its length there.
        Rendering::Internal::BindRange(program, program.m_rayCountBuffer, countList);
        Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommand);
        Bind::Use(RaytracedGIProgram::GetWriteProbeArgsKernel());
        RenderInterface::s_program = &program;
        const ErrorCode code = RenderInterface::Dispatch(1, 1, 1);
        // Done before the result of the dispatch is examined, so the parameter refers to the real
        // ray counter again on the failure path too. Later passes rely on that binding without
        // renewing it.
        Bind::SetBuffer(program.m_rayCountBuffer, rayCountBuffer);
        Bind::Unbind(program.m_dispatchCommandBuffer);
        if (code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(1, 1, 1)");
        return ERROR_CODE_NONE;
    }

    namespace
    {
        // Lets a buffer owned by the component go where WriteProbeArgs expects a range, next to
        // the ranges cut from scratch memory.
        Rendering::BufferRange WholeBuffer(Rendering::BufferBase& buffer)
        {
            return Rendering::BufferRange{&buffer, 0, buffer.getElementCount()};
        }
    }

    // Creates whatever is absent or has the wrong size; when nothing changed it makes no new
    // resource. Each group is judged by one member, so resources in a group must follow the same
    // size. A resize discards the accumulated history, while a new sampling mode only replaces the
    // ray buffers, because only m_maxRayCount depends on the tile. It dispatches kernels of its
    // own, so preDraw sets the program's constants before calling it.
    ErrorCode RaytracedGI::createResources(const Sizes& sizes, glm::uvec2 renderSize)
    {
        using namespace Rendering;
        RaytracedGIProgram& program = s_program;
        if (!HasSize(m_diffuseBuffers[0], renderSize))
            for (uint i = 0; i < 2; ++i)
                CHECK(CreateCleared(m_diffuseBuffers[i], renderSize, TEXEL_FORMAT_RGBA16F, 1,
                                    "m_diffuseBuffers[i].create(bufferWidth, bufferHeight, TEXEL_FORMAT_RGBA16F)"));
        if (!HasSize(m_specularBuffer, renderSize))
            CHECK(CreateCleared(m_specularBuffer, renderSize, TEXEL_FORMAT_RGBA16F, 1,
                                "m_specularBuffer.create(bufferWidth, bufferHeight, TEXEL_FORMAT_RGBA16F)"));
        if (!HasSize(m_colorDeltaBuffers[0], renderSize))
            for (uint i = 0; i < 2; ++i)
                CHECK(CreateCleared(m_colorDeltaBuffers[i], renderSize, TEXEL_FORMAT_R16F, 1,
                                    "m_colorDeltaBuffers[i].create(bufferWidth, bufferHeight, TEXEL_FORMAT_R16F)"));
        for (uint i = 0; i < 2; ++i)
        {
            m_diffuseBuffers[i].m_samplerState = &SamplerState::s_nearestSamplerState;
            m_colorDeltaBuffers[i].m_samplerState = &SamplerState::s_nearestSamplerState;
        }
        m_specularBuffer.m_samplerState = &SamplerState::s_linearSamplerState;

        // This one test covers the probe masks too, since both sizes come from m_probeCount.
        if (!HasSize(m_probeBuffers[0], sizes.m_probeBufferSize))
        {
            for (uint i = 0; i < 2; ++i)
                CHECK(CreateCleared(m_probeBuffers[i], sizes.m_probeBufferSize, TEXEL_FORMAT_RGBA16F, 1,
                                    "m_probeBuffers[i].create(probeBufferSize.x, probeBufferSize.y, "
                                    "TEXEL_FORMAT_RGBA16F)"));
            for (uint i = 0; i < 2; ++i)
            {
                CHECK(CreateCleared(m_probeMaskBuffers[i], sizes.m_probeCount, TEXEL_FORMAT_R32UI,
                                    sizes.m_probeMaskMipCount,
                                    "m_probeMaskBuffers[i].create(probeCount.x, probeCount.y, TEXEL_FORMAT_R32UI, "
                                    "probeMaskMipCount)"));
                const DebugGroupScope group("ClearProbeMask");
                // CreateCleared leaves R32UI contents undefined, so each level is cleared by a
                // dispatch. The clamp to 1 matters for elongated images: with 240 x 100 probes,
                // level 7 would otherwise be 1 x 0 and get no groups.
                for (uint level = 0; level < sizes.m_probeMaskMipCount; ++level)
                {
                    program.getParameter(program.m_rwProbeMaskBuffer).setImage(&m_probeMaskBuffers[i], level);
                    CHECK(Run(RaytracedGIProgram::GetClearProbeMaskKernel(),
                              GroupCount(std::max(1u, sizes.m_probeCount.x >> level), 8),
                              GroupCount(std::max(1u, sizes.m_probeCount.y >> level), 8),
                              "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)"));
                }
            }
        }
        // Nine elements per probe, as many as three bands of spherical harmonics have coefficients
        // (1 + 3 + 5). The 9ull below keeps the requested count in 64 bits, so a huge size can't
        // wrap to a small allocation request.
        if (!m_probeSHBuffers[0].getBuffer() || m_probeSHBuffers[0].getElementCount() != 9 * sizes.m_probeTotal)
            for (uint i = 0; i < 2; ++i)
                CHECK(CreateFitting(m_probeSHBuffers[i], 9ull * sizes.m_probeTotal,
                                    "m_probeSHBuffers[i].create(9 * probeCount.x * probeCount.y)"));
        if (!HasSize(m_probeCacheBuffer, sizes.m_probeBufferSize))
        {
            // Held in 64 bits so that 3 * n + 2 can't wrap before CreateFitting sees it. That
            // length is two leading elements plus three runs of n, the layout preDraw describes to
            // the shaders through m_probeCacheLRU. The flag and index buffers have n + 1 elements
            // because an exclusive sum needs one more to leave the total in the last.
            const uint64 n = sizes.m_probeTotal;
            CHECK(CreateCleared(m_probeCacheBuffer, sizes.m_probeBufferSize, TEXEL_FORMAT_RGBA16F, 1,
                                "m_probeCacheBuffer.create(probeBufferSize.x, probeBufferSize.y, TEXEL_FORMAT_RGBA16F)"));
            // An entry of zeros is an empty slot.
            CHECK(CreateCleared(m_probeCacheIndexBuffer, sizes.m_probeCount, TEXEL_FORMAT_RGBA32F, 1,
                                "m_probeCacheIndexBuffer.create(probeCount.x, probeCount.y, TEXEL_FORMAT_RGBA32F)"));
            CHECK(CreateFitting(m_probeCacheLRUBuffer, 3 * n + 2, "m_probeCacheLRUBuffer.create(3 * probeCount + 2)"));
            CHECK(CreateFitting(m_probeCacheLRUFlagBuffer, n + 1, "m_probeCacheLRUFlagBuffer.create(probeCount + 1)"));
            CHECK(CreateFitting(m_probeCacheLRUIndexBuffer, n + 1, "m_probeCacheLRUIndexBuffer.create(probeCount + 1)"));
            CHECK(CreateFitting(m_probeCacheListCountBuffer, n, "m_probeCacheListCountBuffer.create(probeCount)"));
            CHECK(CreateFitting(m_probeCacheListIndexBuffer, n, "m_probeCacheListIndexBuffer.create(probeCount)"));
            CHECK_STEP(RenderInterface::Clear(m_probeCacheLRUFlagBuffer),
                       "Rendering::RenderInterface::Clear(m_probeCacheLRUFlagBuffer)");
            const DebugGroupScope group("InitProbeCache");
            // preDraw binds this buffer only after createResources has returned, so the
            // initialising dispatch has to bind it for itself.
            Bind::SetBuffer(program.m_probeCacheLRUBuffer, m_probeCacheLRUBuffer);
            CHECK(Run(RaytracedGIProgram::GetInitProbeCacheKernel(), GroupCount(sizes.m_probeTotal, 64), 1,
                      "Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1)"));
        }
        // Must match exactly, not just be large enough, so a sampling mode that needs fewer rays
        // also leads to new buffers. The counter is a single element, and it is re-created along
        // with the rays it counts.
        if (!m_rayBuffer.getBuffer() || m_rayBuffer.getElementCount() != sizes.m_maxRayCount)
        {
            CHECK_STEP(m_rayCountBuffer.create(1), "m_rayCountBuffer.create(1)");
            CHECK(CreateFitting(m_rayBuffer, sizes.m_maxRayCount, "m_rayBuffer.create(maxRayCount)"));
            CHECK(CreateFitting(m_rayRadianceBuffer, sizes.m_maxRayCount, "m_rayRadianceBuffer.create(maxRayCount)"));
            CHECK_STEP(RenderInterface::Clear(m_rayRadianceBuffer),
                       "Rendering::RenderInterface::Clear(m_rayRadianceBuffer)");
            // The frame-wide binding was made before the buffer was re-created.
            Bind::SetBuffer(program.m_rayCountBuffer, m_rayCountBuffer);
        }
        // One counter whatever the resolution, so it never needs replacing after a resize.
        // resolveDiffuse clears it every frame.
        if (!m_blurSampleCountBuffer.getBuffer())
            CHECK_STEP(m_blurSampleCountBuffer.create(1), "m_blurSampleCountBuffer.create(1)");
        return ERROR_CODE_NONE;
    }

    // The passes hand work to each other through lists on the GPU: one pass appends,
    // WriteProbeArgs turns the list's length into indirect arguments, and RunIndirect covers just
    // those entries. Their order is therefore fixed. An error returns at once and leaves
    // m_bufferIndex unchanged, so the next frame writes the same half again.
    ErrorCode RaytracedGI::preDraw(Scene& scene)
    {
        using namespace Rendering;
        if (m_isIntelGpu)
            return ERROR_CODE_NONE;

        const glm::uvec2 renderSize(GeometryBuffer::GetBufferWidth(), GeometryBuffer::GetBufferHeight());
        const glm::uvec2 tileSize = getTileSize(renderSize);
        // A sampling mode outside 0..4 has no trace tile: every trace size would divide by zero.
        if (tileSize.x == 0 || tileSize.y == 0)
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "Invalid ray-traced GI sampling mode %u", m_samplingMode);
        if (renderSize.x == 0 || renderSize.y == 0)
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The geometry buffer has no size");
        const Sizes sizes = GetSizes(renderSize, tileSize);
        const uint n = sizes.m_probeTotal;
        // The half written in this frame; 1 - p holds the previous frame's results. With p = 0,
        // probes go into m_probeBuffers[0] and history is read from m_probeBuffers[1].
        const uint p = m_bufferIndex & 1;
        const float fov = RenderInterface::s_camera.m_fovY;
        const float w = float(renderSize.x);
        const float h = float(renderSize.y);
        // The tangent of the angle spanned by about eight pixels. For 1920 x 1080, 1/h is 0.000926
        // and h/w² is 0.000293, so the first wins; with a field of view of 1.047 radians the
        // result is about 0.0078. A portrait image takes the second term, and both are equal when
        // the image is square.
        const float cellSize = std::tan(std::max(1.0f / h, h / (w * w)) * fov * 8.0f);
        // The setting is an exponent, which gives fine control over very small offsets: 0 means
        // 0.0001, 1 means 0.001 and 4 means 1.
        const float rayPushoff = std::pow(10.0f, m_rayPushoff - 4.0f);
        const bool diffuse = m_mode == MODE_DIFFUSE_ONLY || m_mode == MODE_DIFFUSE_AND_SPECULAR;

        if (m_useBentNormals && diffuse)
        {
            const ScratchTexture<Texture2D> giBuffer(renderSize.x, renderSize.y, TEXEL_FORMAT_RGBA16F);
            const ScratchTexture<Texture2D> bentNormalsBuffer(renderSize.x, renderSize.y, TEXEL_FORMAT_RGBA16F);
            CHECK_STEP(m_ssgi.calculateBentNormals(*giBuffer, *bentNormalsBuffer),
                       "m_ssgi.calculateBentNormals(*giBuffer, *bentNormalsBuffer)");
        }

        const DebugGroupScope group("RaytracedGI");
        const Rendering::Internal::RenderStateScope renderState;
        RaytracedGIProgram& program = s_program;
        const Rendering::Internal::BindingsScope bindings(program);
        RenderInterface::s_program = &program;

        SamplerState* nearest = &SamplerState::s_nearestSamplerState;
        const auto texture = [&](uint parameter, TextureBase* value, SamplerState* sampler = nullptr)
        { program.getParameter(parameter).setTexture(value, sampler ? sampler : nearest); };
        // Binds one mip level for direct texel access, without a sampler, whereas the helper above
        // binds a texture for sampling, with nearest filtering unless told otherwise.
        const auto image = [&](uint parameter, TextureBase* value, uint level = 0)
        { program.getParameter(parameter).setImage(value, level); };

        texture(program.m_depthBuffer, &GeometryBuffer::Fetch(GBUFFER_DEPTH));
        image(program.m_normalBuffer, &GeometryBuffer::Fetch(GBUFFER_NORMAL));
        texture(program.m_velocityBuffer, &GeometryBuffer::Fetch(GBUFFER_VELOCITY));
        texture(program.m_previousDepthBuffer, &GeometryBuffer::Fetch(GBUFFER_PREVIOUS_DEPTH));
        image(program.m_previousNormalBuffer, &GeometryBuffer::Fetch(GBUFFER_PREVIOUS_NORMAL));
        Bind::SetValue(program.m_rayPushoff, rayPushoff);
        Bind::SetValue(program.m_cellSize, cellSize);
        // Start offsets of three runs of n elements in m_probeCacheLRUBuffer, behind its first two
        // elements. With n = 32400 they are (2, 32402, 64802) when p is 0 and (32402, 2, 64802)
        // when p is 1: the first two runs swap roles each frame and the third stays put. The last
        // run ends at 97202, the size of the buffer.
        Bind::SetValue(program.m_probeCacheLRU, glm::uvec3(p * n + 2, (1 - p) * n + 2, 2 * n + 2));
        Bind::SetValue(program.m_probeSpawnSize, tileSize);
        Bind::SetValue(program.m_bufferDimensions, renderSize);

        CHECK(createResources(sizes, renderSize));

        // Bound only now because createResources may have just replaced these textures; bindings
        // made earlier would refer to the old ones.
        texture(program.m_probeBuffer, &m_probeBuffers[p]);
        texture(program.m_probeMaskBuffer, &m_probeMaskBuffers[p]);
        texture(program.m_previousProbeBuffer, &m_probeBuffers[1 - p]);
        texture(program.m_previousProbeMaskBuffer, &m_probeMaskBuffers[1 - p]);
        image(program.m_rwProbeBuffer, &m_probeBuffers[p]);
        image(program.m_rwPreviousProbeBuffer, &m_probeBuffers[1 - p]);
        Bind::SetBuffer(program.m_rayCountBuffer, m_rayCountBuffer);

        // A single indirect command serves all the indirect passes of the frame. Each
        // WriteProbeArgs overwrites it, so a new indirect pass must write its own arguments
        // directly before it runs.
        const BufferRange dispatchCommand = RenderInterface::AllocateDispatchCommands(1);
        if (const ErrorCode code = Rendering::Internal::CheckRange(dispatchCommand); code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::AllocateDispatchCommands(1)");
        const uint dispatchIndex = dispatchCommand.m_start;
        const BufferRange probeSpawnBuffer = GpuScratch::Allocate<Size4>(3 * sizes.m_tracedProbeCount);
        // The extra element is the length of the list, which WriteProbeArgs reads from element 0;
        // up to n probes follow it. The list elements below are sized the same way, with one
        // length and room for three entries per probe.
        const BufferRange emptyProbeBuffer = GpuScratch::Allocate<Size4>(n + 1);
        const BufferRange overrideProbeBuffer = GpuScratch::Allocate<Size4>(sizes.m_tracedProbeCount + 1);
        const BufferRange probeCacheListBuffer = GpuScratch::Allocate<Size4>(n);
        const BufferRange probeCacheListElementBuffer = GpuScratch::Allocate<Size4>(3 * n + 1);
        for (const BufferRange* range : {&probeSpawnBuffer, &emptyProbeBuffer, &overrideProbeBuffer,
                                         &probeCacheListBuffer, &probeCacheListElementBuffer})
            if (const ErrorCode code = Rendering::Internal::CheckRange(*range); code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, "Rendering::GpuScratch::Allocate<Rendering::Size4>(count)");
        // Only resolveDiffuse uses these, yet they are acquired ahead of the frame's passes, so
        // running out of memory is reported before any probe history has been modified.
        const ScratchTexture<Texture2D> blurMaskA(renderSize.x, renderSize.y, TEXEL_FORMAT_R8);
        const ScratchTexture<Texture2D> blurMaskB(renderSize.x, renderSize.y, TEXEL_FORMAT_R8);
        // Filtering through the empty stand-ins would resolve nothing while reporting success.
        if (!blurMaskA.hasTexture() || !blurMaskB.hasTexture())
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Ray-traced GI has no %ux%u scratch blur masks",
                                renderSize.x, renderSize.y);

        Rendering::Internal::BindRange(program, program.m_emptyProbeBuffer, emptyProbeBuffer);
        Rendering::Internal::BindRange(program, program.m_overrideProbeBuffer, overrideProbeBuffer);
        Bind::SetBuffer(program.m_probeCacheLRUBuffer, m_probeCacheLRUBuffer);
        Rendering::Internal::BindRange(program, program.m_probeCacheListElementBuffer, probeCacheListElementBuffer);
        {
            // Runs once the ranges that carry counts are bound and before the first pass that
            // appends to them; otherwise new entries would be added behind an old length.
            const DebugGroupScope pass("ResetCounters");
            CHECK(Run(RaytracedGIProgram::GetResetCountersKernel(), 1, 1,
                      "Rendering::RenderInterface::Dispatch(1, 1, 1)"));
        }
        {
            const DebugGroupScope pass("ReprojectProbes");
            Bind::SetBuffer(program.m_probeSHBuffer, m_probeSHBuffers[p]);
            Bind::SetBuffer(program.m_previousProbeSHBuffer, m_probeSHBuffers[1 - p]);
            image(program.m_rwProbeMaskBuffer, &m_probeMaskBuffers[p], 0);
            // These are groups, not pixels: one 8 x 8 group per probe, hence no division by the
            // group size as in the other dispatches. Only level 0 of the mask is bound for writing
            // here; FilterProbeMask handles the coarser levels later.
            CHECK(Run(RaytracedGIProgram::GetReprojectProbesKernel(), sizes.m_probeCount.x, sizes.m_probeCount.y,
                      "Rendering::RenderInterface::Dispatch(probeCount.x, probeCount.y, 1)"));
            Bind::Unbind(program.m_probeSHBuffer);
        }
        {
            // Builds per-cell lists in the manner of a counting sort: CountProbes counts the
            // entries of each list, the exclusive sum turns counts into start positions, and
            // ScatterProbes puts the entries in place. Counts of 2, 0, 3 become starts 0, 2, 2.
            // The counts must be cleared first, or those of the previous frame would be added in.
            const DebugGroupScope pass("LookupProbes");
            Rendering::Internal::BindRange(program, program.m_probeCacheListBuffer, probeCacheListBuffer);
            texture(program.m_probeCacheIndexBuffer, &m_probeCacheIndexBuffer);
            // PatchProbes fills disoccluded probes from the cache's blocks.
            texture(program.m_probeCacheBuffer, &m_probeCacheBuffer);
            Bind::SetBuffer(program.m_probeCacheLRUFlagBuffer, m_probeCacheLRUFlagBuffer);
            Bind::SetBuffer(program.m_probeCacheListCountBuffer, m_probeCacheListCountBuffer);
            Bind::SetBuffer(program.m_probeCacheListIndexBuffer, m_probeCacheListIndexBuffer);
            CHECK_STEP(RenderInterface::Clear(m_probeCacheListCountBuffer),
                       "Rendering::RenderInterface::Clear(m_probeCacheListCountBuffer)");
            CHECK(Run(RaytracedGIProgram::GetCountProbesKernel(), GroupCount(n, 64), 1,
                      "Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1)"));
            CHECK_STEP(RenderInterface::ScanExclusiveSum(m_probeCacheListIndexBuffer, m_probeCacheListCountBuffer),
                       "Rendering::RenderInterface::ScanExclusiveSum(m_probeCacheListIndexBuffer, "
                       "m_probeCacheListCountBuffer)");
            CHECK_STEP(WriteProbeArgs(probeCacheListElementBuffer,
                                      RaytracedGIProgram::GetScatterProbesKernel().getLocalWorkSize()[0],
                                      dispatchCommand, m_rayCountBuffer),
                       "WriteProbeArgs(probeCacheListElementBuffer, scatterProbesKernel.getLocalWorkSize().x)");
            CHECK(RunIndirect(RaytracedGIProgram::GetScatterProbesKernel(), dispatchIndex));
        }
        {
            // One invocation per trace tile, not per probe, which is what limits the rays per
            // frame. At 1920 x 1080 with 16 x 16 tiles there are 120 x 68 tiles, so 15 x 9 groups.
            const DebugGroupScope pass("SpawnProbes");
            Rendering::Internal::BindRange(program, program.m_probeSpawnBuffer, probeSpawnBuffer);
            CHECK(Run(RaytracedGIProgram::GetSpawnProbesKernel(), GroupCount(sizes.m_traceCount.x, 8),
                      GroupCount(sizes.m_traceCount.y, 8),
                      "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)"));
        }
        {
            const DebugGroupScope pass("PatchProbes");
            CHECK_STEP(WriteProbeArgs(emptyProbeBuffer, 64, dispatchCommand, m_rayCountBuffer),
                       "WriteProbeArgs(emptyProbeBuffer, patchProbesKernel.getLocalWorkSize().x)");
            CHECK(RunIndirect(RaytracedGIProgram::GetPatchProbesKernel(), dispatchIndex));
        }
        {
            // Sized by the ray counter: a group of 64 invocations covers 64 rays, which is one
            // probe's worth. The passes that spawn rays must have finished counting before the
            // arguments are written.
            const DebugGroupScope pass("SampleProbes");
            Bind::SetBuffer(program.m_rayBuffer, m_rayBuffer);
            texture(program.m_probeCacheBuffer, &m_probeCacheBuffer);
            CHECK_STEP(WriteProbeArgs(WholeBuffer(m_rayCountBuffer), 64, dispatchCommand, m_rayCountBuffer),
                       "WriteProbeArgs(m_rayCountBuffer, sampleProbesKernel.getLocalWorkSize().x)");
            CHECK(RunIndirect(RaytracedGIProgram::GetSampleProbesKernel(), dispatchIndex));
        }
        {
            // The settings are copied to the cache each frame, so changes made on this component
            // take effect without rebuilding it. The cache gets the rays and their count and
            // lights them into m_rayRadianceBuffer, which BlendProbes reads next. It uses the
            // lights that update gathered.
            Rendering::Internal::RenderStateScope radianceState;
            m_radianceCache.m_cellFootprint = m_radianceCellFootprint;
            m_radianceCache.m_debugCells = m_debugHashCells;
            m_radianceCache.m_useFeedback = m_useFeedback;
            m_radianceCache.m_useMultiBounce = m_useMultiBounce;
            m_radianceCache.m_indirectLightingIntensity = m_indirectLightingIntensity;
            m_radianceCache.m_rayPushoff = rayPushoff;
            const Internal::RadianceCache::RayDescriptor descriptor{m_rayBuffer, m_rayCountBuffer,
                                                                    m_rayRadianceBuffer};
            CHECK_STEP(m_radianceCache.resolveRadiance(scene, descriptor, m_lightRefs),
                       "m_radianceCache.resolveRadiance(scene, descriptor, m_lightRefs)");
            // The cache renders with its own program and may leave the global pointer on it, so
            // this pass sequence claims it back.
            RenderInterface::s_program = &program;
        }
        {
            const DebugGroupScope pass("BlendProbes");
            Bind::SetBuffer(program.m_rayRadianceBuffer, m_rayRadianceBuffer);
            image(program.m_rwProbeCacheBuffer, &m_probeCacheBuffer);
            image(program.m_rwProbeCacheIndexBuffer, &m_probeCacheIndexBuffer);
            CHECK_STEP(WriteProbeArgs(WholeBuffer(m_rayCountBuffer), 64, dispatchCommand, m_rayCountBuffer),
                       "WriteProbeArgs(m_rayCountBuffer, blendProbesKernel.getLocalWorkSize().x)");
            CHECK(RunIndirect(RaytracedGIProgram::GetBlendProbesKernel(), dispatchIndex));
            // The copy below reads texels that BlendProbes wrote as an image. OpenGL doesn't order
            // such writes against a later copy unless a barrier is issued.
            Program::InsertMemoryBarrier();
            // Gives the other half the current probes as well. FilterProbes is sized by the ray
            // count, so it doesn't cover every probe; without the copy, its second direction could
            // read old history wherever the first direction wrote nothing. From here on, the
            // previous frame's probes are gone.
            glCopyImageSubData(m_probeBuffers[p].getTexture(), GL_TEXTURE_2D, 0, 0, 0, 0,
                               m_probeBuffers[1 - p].getTexture(), GL_TEXTURE_2D, 0, 0, 0, 0,
                               GLsizei(sizes.m_probeBufferSize.x), GLsizei(sizes.m_probeBufferSize.y), 1);
        }
        {
            // The exclusive sum tells each flagged entry how many flagged ones precede it, and so
            // its place in a compacted order. Flags 1, 0, 1, 1 give 0, 1, 1, 2, so the flagged
            // entries take places 0, 1 and 2. The dispatch then covers all n entries, not just
            // those touched in this frame.
            const DebugGroupScope pass("ReorderProbes");
            Bind::SetBuffer(program.m_probeCacheLRUIndexBuffer, m_probeCacheLRUIndexBuffer);
            CHECK_STEP(RenderInterface::ScanExclusiveSum(m_probeCacheLRUIndexBuffer, m_probeCacheLRUFlagBuffer),
                       "Rendering::RenderInterface::ScanExclusiveSum(m_probeCacheLRUIndexBuffer, "
                       "m_probeCacheLRUFlagBuffer)");
            CHECK(Run(RaytracedGIProgram::GetReorderProbesKernel(), GroupCount(n, 64), 1,
                      "Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1)"));
        }
        {
            const DebugGroupScope pass("FilterProbeMask");
            // Starts at 1 because ReprojectProbes and the passes after it work on level 0. With
            // 240 x 135 probes, level 3 is 30 x 16 and takes 4 x 2 groups.
            for (uint level = 1; level < sizes.m_probeMaskMipCount; ++level)
            {
                Bind::SetValue(program.m_mipLevel, level);
                image(program.m_rwProbeMaskBuffer, &m_probeMaskBuffers[p], level);
                CHECK(Run(RaytracedGIProgram::GetFilterProbeMaskKernel(),
                          GroupCount(std::max(1u, sizes.m_probeCount.x >> level), 8),
                          GroupCount(std::max(1u, sizes.m_probeCount.y >> level), 8),
                          "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)"));
            }
            // After the loop the parameter changes meaning: it now holds the number of levels, 8
            // for 240 x 135 probes, for the passes that follow.
            Bind::SetValue(program.m_mipLevel, sizes.m_probeMaskMipCount);
        }
        {
            const DebugGroupScope pass("FilterProbes");
            CHECK_STEP(WriteProbeArgs(WholeBuffer(m_rayCountBuffer), 64, dispatchCommand, m_rayCountBuffer),
                       "WriteProbeArgs(m_rayCountBuffer, filterProbesKernel.getLocalWorkSize().x)");
            // A separable blur that goes back and forth: the horizontal direction reads half p and
            // writes 1 - p, the vertical one reads 1 - p and writes p. The result has to end in p,
            // which the next frame treats as history, so the number of directions must stay even.
            // Both use the arguments written above.
            for (uint direction = 0; direction < 2; ++direction)
            {
                const uint source = direction == 0 ? p : 1 - p;
                Bind::SetValue(program.m_blurDirection, direction == 0 ? glm::uvec2(1, 0) : glm::uvec2(0, 1));
                texture(program.m_previousProbeBuffer, &m_probeBuffers[source]);
                image(program.m_rwProbeBuffer, &m_probeBuffers[1 - source]);
                CHECK(RunIndirect(RaytracedGIProgram::GetFilterProbesKernel(), dispatchIndex));
            }
        }
        Bind::SetBuffer(program.m_probeSHBuffer, m_probeSHBuffers[p]);
        {
            // The counter holds rays, but this kernel works on probes, so the group size is given
            // in rays: 64 invocations times 64 rays is 4096. A count of 6400 rays stands for 100
            // probes, which need two groups.
            const DebugGroupScope pass("ProjectProbes");
            // One invocation per probe of 64 rays.
            CHECK_STEP(WriteProbeArgs(WholeBuffer(m_rayCountBuffer), 64 * 64, dispatchCommand, m_rayCountBuffer),
                       "WriteProbeArgs(m_rayCountBuffer, 64 * projectProbesKernel.getLocalWorkSize().x)");
            CHECK(RunIndirect(RaytracedGIProgram::GetProjectProbesKernel(), dispatchIndex));
        }
        if (diffuse)
            CHECK(resolveDiffuse(renderSize, *blurMaskA, *blurMaskB));

        // Flipped only after resolveDiffuse, which works out p from m_bufferIndex again and must
        // get the same half. From here until the next preDraw, the newest results are at 1 -
        // m_bufferIndex.
        m_bufferIndex = 1 - p;
        return ERROR_CODE_NONE;
    }

    // Relies on what preDraw has left bound, including the constants, the geometry buffer inputs
    // and the probe data, so it can't be called by itself. Both masks must have the render size.
    // The diffuse histories follow the same halves as the probes.
    ErrorCode RaytracedGI::resolveDiffuse(glm::uvec2 renderSize, Rendering::Texture2D& blurMaskA,
                                          Rendering::Texture2D& blurMaskB)
    {
        using namespace Rendering;
        RaytracedGIProgram& program = s_program;
        const uint p = m_bufferIndex & 1;
        SamplerState* nearest = &SamplerState::s_nearestSamplerState;
        const auto texture = [&](uint parameter, TextureBase* value)
        { program.getParameter(parameter).setTexture(value, nearest); };
        const auto image = [&](uint parameter, TextureBase* value) { program.getParameter(parameter).setImage(value); };
        constexpr const char* DISPATCH_TEXT = "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)";
        {
            const DebugGroupScope pass("InterpolateDiffuse");
            image(program.m_rwColorBuffer, &m_diffuseBuffers[p]);
            image(program.m_previousColorBuffer, &m_diffuseBuffers[1 - p]);
            CHECK(RunOverPixels(RaytracedGIProgram::GetInterpolateDiffuseKernel(), renderSize, DISPATCH_TEXT));
        }
        {
            const DebugGroupScope pass("ReprojectDiffuse");
            image(program.m_rwBlurMaskBuffer, &blurMaskA);
            // From here on the RayCountBuffer parameter counts blur samples instead of rays, so no
            // pass that works on traced rays may follow without binding m_rayCountBuffer again, as
            // preDraw does every frame.
            Bind::SetBuffer(program.m_rayCountBuffer, m_blurSampleCountBuffer);
            image(program.m_rwColorDeltaBuffer, &m_colorDeltaBuffers[p]);
            texture(program.m_previousColorDeltaBuffer, &m_colorDeltaBuffers[1 - p]);
            CHECK_STEP(RenderInterface::Clear(m_blurSampleCountBuffer),
                       "Rendering::RenderInterface::Clear(m_blurSampleCountBuffer)");
            CHECK(RunOverPixels(RaytracedGIProgram::GetReprojectDiffuseKernel(), renderSize, DISPATCH_TEXT));
        }
        {
            const DebugGroupScope pass("FilterBlurMask");
            // The masks are passed along: ReprojectDiffuse writes A, this pass reads A and writes
            // B, and FilterDiffuse reads B. Two textures are needed so that a pass never reads
            // neighbours it has already overwritten.
            texture(program.m_blurMaskBuffer, &blurMaskA);
            image(program.m_rwBlurMaskBuffer, &blurMaskB);
            CHECK(RunOverPixels(RaytracedGIProgram::GetFilterBlurMaskKernel(), renderSize, DISPATCH_TEXT));
        }
        {
            const DebugGroupScope pass("FilterDiffuse");
            texture(program.m_blurMaskBuffer, &blurMaskB);
            image(program.m_rwProbeBuffer, &GeometryBuffer::Get(GBUFFER_DIFFUSE));
            // The same back and forth as in FilterProbes: horizontally from p to 1 - p, then
            // vertically back to p. The filtered image therefore ends in the half that the next
            // frame reads as its previous colour, and 1 - p serves as working space.
            for (uint direction = 0; direction < 2; ++direction)
            {
                const uint source = direction == 0 ? p : 1 - p;
                Bind::SetValue(program.m_blurDirection, direction == 0 ? glm::uvec2(1, 0) : glm::uvec2(0, 1));
                image(program.m_rwColorBuffer, &m_diffuseBuffers[1 - source]);
                image(program.m_previousColorBuffer, &m_diffuseBuffers[source]);
                CHECK(RunOverPixels(RaytracedGIProgram::GetFilterDiffuseKernel(), renderSize, DISPATCH_TEXT));
            }
        }
        // Marked used only once it holds the result, so that a failed pass never lights the
        // frame with whatever the target held.
        GeometryBuffer::RequestBuffer(GBUFFER_DIFFUSE);
        return ERROR_CODE_NONE;
    }

    // Draws at most one debug view. The cache's cells take precedence over the screen probes, and
    // their flag is the copy that preDraw handed to the cache.
    ErrorCode RaytracedGI::postProcess(Scene&)
    {
        using namespace Rendering;
        if (m_isIntelGpu)
            return ERROR_CODE_NONE;
        if (m_radianceCache.m_debugCells)
            return m_radianceCache.debugDrawRadianceCache();
        if (!m_debugScreenProbes)
            return ERROR_CODE_NONE;
        // preDraw has already flipped the index, so the half just written is the opposite one:
        // after a frame with p = 0, m_bufferIndex is 1 and this gives 0. If preDraw failed before
        // the flip, it gives the last half that was completed.
        const uint written = 1 - (m_bufferIndex & 1);
        // Nothing was traced yet: there is no probe to show.
        if (!m_probeBuffers[written].getTexture())
            return ERROR_CODE_NONE;
        const DebugGroupScope group("DebugGI");
        const Rendering::Internal::RenderStateScope renderState;
        RaytracedGIProgram& program = s_program;
        const Rendering::Internal::BindingsScope bindings(program);
        Texture2D& target = GeometryBuffer::Fetch(GBUFFER_COLOR);
        CHECK(Rendering::Internal::UseFullscreenTarget(RaytracedGIProgram::GetDebugProbesKernel(), target));
        RenderInterface::s_program = &program;
        SamplerState* nearest = &SamplerState::s_nearestSamplerState;
        program.getParameter(program.m_probeBuffer).setTexture(&m_probeBuffers[written], nearest);
        program.getParameter(program.m_probeMaskBuffer).setTexture(&m_probeMaskBuffers[written], nearest);
        // The size of the colour target being drawn to, which replaces the geometry buffer size
        // that preDraw uses for the same parameter.
        Bind::SetValue(program.m_bufferDimensions, glm::uvec2(target.m_width, target.m_height));
        CHECK_STEP(RenderInterface::DrawFullscreenQuad(), "Rendering::RenderInterface::DrawFullscreenQuad()");
        return ERROR_CODE_NONE;
    }
}
