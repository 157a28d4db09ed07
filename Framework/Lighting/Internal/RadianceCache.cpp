/*
 * Shades a buffer of rays on the GPU and, with multi-bounce on, keeps radiance in hashed cells
 * from one frame to the next. resolveRadiance traces the closest hits, fits its buffers to the
 * render size and ray capacity, purges cells, resolves the rays, hands the shadow rays to
 * LightSampling, then updates the cells and the rays. Ray counts stay in GPU buffers, so
 * dispatchIndirect turns a count into dispatch arguments without a CPU readback.
 * debugDrawRadianceCache draws the cells that an earlier resolveRadiance left behind. All
 * instances share one program and its switches, while buffers and frame counters belong to the
 * instance.
 */
#include "Lighting/Internal/RadianceCache.h"

#include "Internal/DebugGroup.h"
#include "Lighting/LightingSystem.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/PipelineState.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/VertexDataStore.h"

#include <algorithm>
#include <cmath>

namespace Lighting::Internal
{
    // Static storage is required here: the Bind alias below takes this object as a template
    // argument, which the language allows just for objects that are not local or temporary. Its
    // constructor calls declare(), so the program is declared during static initialisation, before
    // any RadianceCache needs it.
    RadianceCachingProgram RadianceCache::s_program;
    Rendering::ContextSwitch RadianceCache::s_debugCellsSwitch("DEBUG_CELLS");
    Rendering::ContextSwitch RadianceCache::s_useFeedbackSwitch("USE_FEEDBACK");
    Rendering::ContextSwitch RadianceCache::s_useMultiBounceSwitch("USE_MULTI_BOUNCE");

    namespace
    {
        using ::Internal::DebugGroupScope;
        using Bind = Rendering::ProgramBinder<RadianceCache::s_program>;
        using Rendering::CreateFitting;
        using Rendering::GeometryBuffer;
        using Rendering::Internal::SwitchScope;
        namespace RenderInterface = Rendering::RenderInterface;

        // Asked for again on each call instead of being stored, so a resized geometry buffer
        // changes the cell count, hash size and cell size the next time the cache is resolved or
        // drawn.
        glm::uvec2 RenderSize()
        {
            return glm::uvec2(GeometryBuffer::GetBufferWidth(), GeometryBuffer::GetBufferHeight());
        }
    }

    // Fills each uint member with the handle of the shader parameter of that name; Bind and
    // getParameter later take the handle, not the string. A parameter used by a kernel has to be
    // listed here first, with the access its shaders need.
    void RadianceCachingProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_indexBuffer, "IndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_shapeBuffer, "ShapeBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_vertexBuffer, "VertexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_meshDataBuffer, "MeshDataBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_velocityBuffer, "VelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_previousColorBuffer, "PreviousColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_previousDepthBuffer, "PreviousDepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_previousNormalBuffer, "PreviousNormalBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_countBuffer, "CountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rayBuffer, "RayBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rayHitBuffer, "RayHitBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rayCountBuffer, "RayCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Write access alone: the kernels of this program store the rays' radiance and do not read
        // it back through this parameter.
        DeclareParameter(m_rayRadianceBuffer, "RayRadianceBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        // The hash and value buffers carry the cells across passes and frames, so the kernels both
        // look entries up and change them.
        DeclareParameter(m_radianceHashBuffer, "RadianceHashBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_radianceValueBuffer, "RadianceValueBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        // Of the shadow ray data, the cell, index and count buffers are read again by later passes
        // of this program and need both accesses. The rays, normals and materials are written here
        // and then handed to light sampling, so write access is enough.
        DeclareParameter(m_shadowRayBuffer, "ShadowRayBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_shadowRayCellBuffer, "ShadowRayCellBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_shadowRayIndexBuffer, "ShadowRayIndexBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_shadowRayCountBuffer, "ShadowRayCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_shadowRayNormalBuffer, "ShadowRayNormalBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_shadowRayMaterialBuffer, "ShadowRayMaterialBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        // The two command buffers are shader outputs that the GPU afterwards consumes as indirect
        // arguments. That is why the code unbinds them between writing the arguments and issuing
        // the indirect call.
        DeclareParameter(m_drawCommandBuffer, "DrawCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_asyncReadbackBuffer, "AsyncReadbackBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_indirectLightingIntensity, "IndirectLightingIntensity", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_numEntriesPerCell, "NumEntriesPerCell", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bufferIndex, "BufferIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_frameIndex, "FrameIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rayPushoff, "RayPushoff", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_cellCount, "CellCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_cellSize, "CellSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_groupSize, "GroupSize", SHADER_PARAMETER_ACCESS_READ);
    }

    // The kernels with a local size of 64 are started through DispatchIndirect, and their group
    // size is taken from getLocalWorkSize()[0], so changing the first number here also changes the
    // group count. Y and Z must stay 1 because that calculation looks at X alone. The 1, 1, 1
    // argument writers run as a single invocation; DebugRadianceCells is used in a graphics
    // pipeline instead of being dispatched.
    DEFINE_PROGRAM_KERNEL(RadianceCachingProgram, UpdateRadianceRays, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RadianceCachingProgram, ResolveRadianceRays, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RadianceCachingProgram, UpdateRadianceCells, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RadianceCachingProgram, PurgeRadianceCells, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RadianceCachingProgram, ResolveRadianceCells, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RadianceCachingProgram, PrepareRadiancePurge, 1, 1, 1)
    DEFINE_PROGRAM_KERNEL(RadianceCachingProgram, WriteRadianceArgs, 1, 1, 1)
    DEFINE_PROGRAM_KERNEL(RadianceCachingProgram, WriteRadianceDebugArgs, 1, 1, 1)
    DEFINE_PROGRAM_KERNEL(RadianceCachingProgram, DebugRadianceCells, 1, 1, 1)

    RadianceCache::RadianceCache(LightingSystem* system)
        : m_lightingSystem(system)
        , m_lightSampling(system)
    {
    }

    RadianceCache::~RadianceCache() { destroy(); }

    // Derives the number of hash cells from the pixel count. 1920 x 1080 has 2073600 pixels and
    // gives 129600 cells; 10 x 10 would give 6 and is raised to 16, as is an empty size, so later
    // divisions by the entry count never meet zero.
    uint RadianceCache::GetCellCount(glm::uvec2 renderSize)
    {
        // One cell per 16 pixels, rounded half away from zero.
        const uint64_t pixels = uint64_t(renderSize.x) * renderSize.y;
        // The upper bound, 268435455, is the largest count whose product with 16 entries per cell
        // still fits in 32 bits (4294967280). The pixel product is widened to 64 bits before
        // multiplying, so a huge size cannot wrap before it reaches the clamp.
        const uint64_t cells = (pixels + 8) / 16;
        return uint(std::clamp<uint64_t>(cells, 16, 0xFFFFFFFFull / NUM_ENTRIES_PER_CELL));
    }

    uint64_t RadianceCache::GetMaxEntryCount(glm::uvec2 renderSize)
    {
        // For 1920 x 1080 this is 129600 * 16 = 2073600 entries, and the value buffer holds one
        // element for each of them.
        return uint64_t(GetCellCount(renderSize)) * NUM_ENTRIES_PER_CELL;
    }

    uint64_t RadianceCache::GetRadianceHashCount(glm::uvec2 renderSize, bool debugCells)
    {
        // The arithmetic stays in 64 bits because the entry count may come close to the 32-bit
        // limit and is then multiplied by 9 or 12. At 1920 x 1080 the result is 18662403 words, or
        // 24883203 with the debug words, so switching debugging on or off changes the size and
        // makes resolveRadiance rebuild the cache.
        const uint64_t wordsPerEntry = HASH_ENTRY_WORDS + (debugCells ? HASH_DEBUG_ENTRY_WORDS : 0);
        return wordsPerEntry * GetMaxEntryCount(renderSize) + HASH_HEADER_WORDS;
    }

    // Takes the larger of two per-pixel fractions of fovY, scales it by the footprint and returns
    // the tangent. Landscape sizes use 1 / height and portrait sizes use height / width², the two
    // being equal for a square. At 1920 x 1080 with a fovY of 1 radian and a footprint of 64 the
    // angle is 64 / 1080 = 0.0593, and so is the tangent to that precision. Multiplied by a
    // distance, it gives the width covered there.
    float RadianceCache::GetCellSize(glm::uvec2 renderSize, float fovY, float footprint)
    {
        // A dimension of zero is treated as 1 to keep both divisions finite.
        const float width = float(std::max(renderSize.x, 1u));
        const float height = float(std::max(renderSize.y, 1u));
        return std::tan(std::max(1.0f / height, height / (width * width)) * fovY * footprint);
    }

    // Runs two dispatches: a single invocation that reads the count and writes the group counts
    // into `dispatchCommand`, then the kernel itself from those arguments. A count of 130 with
    // groups of 64 needs 3 groups. The other parameters must be bound beforehand and s_program
    // must be current, as this sets just the count, command and group size. The command slot can
    // be reused as soon as the call returns, because the next use rewrites it first.
    ErrorCode RadianceCache::dispatchIndirect(const Rendering::Kernel& kernel, Rendering::BufferBase& countBuffer,
                                              const Rendering::BufferRange& dispatchCommand)
    {
        RadianceCachingProgram& program = s_program;
        Bind::SetBuffer(program.m_countBuffer, countBuffer);
        Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommand);
        Bind::SetValue(program.m_groupSize, kernel.getLocalWorkSize()[0]);
        Bind::Use(RadianceCachingProgram::GetWriteRadianceArgsKernel());
        const ErrorCode code = RenderInterface::Dispatch(1, 1, 1);
        // Done before the error check so that both outcomes release the range, and before
        // DispatchIndirect so that the arguments are no longer bound for shader writes when they
        // are read.
        Bind::Unbind(program.m_dispatchCommandBuffer);
        if (code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(1, 1, 1)");
        Bind::Use(kernel);
        CHECK_STEP(RenderInterface::DispatchIndirect(dispatchCommand.m_start),
                   "Rendering::RenderInterface::DispatchIndirect(dispatchIndex)");
        return ERROR_CODE_NONE;
    }

    // Shades the descriptor's rays for one frame. The steps depend on each other: hits before
    // shading, buffers before binding, the purge before new cells are looked up, and light
    // sampling between the resolve pass and the updates. A failing step returns at once, which
    // leaves the frame index, buffer index and previous footprint as they were.
    ErrorCode RadianceCache::resolveRadiance(Scene& scene, const RayDescriptor& descriptor,
                                             const std::vector<ObjectRef<Light>>& lightRefs)
    {
        using namespace Rendering;
        const DebugGroupScope debugGroup("RadianceCache");
        const Rendering::Internal::RenderStateScope renderState;
        RadianceCachingProgram& program = s_program;
        const Rendering::Internal::BindingsScope bindings(program);
        // One command slot serves all the indirect dispatches of this call in turn, since the
        // arguments are rewritten right before each of them.
        const BufferRange dispatchCommand = RenderInterface::AllocateDispatchCommands(1);
        CHECK(Rendering::Internal::CheckRange(dispatchCommand));
        const SwitchScope useFeedback(s_useFeedbackSwitch, m_useFeedback);

        // This is the capacity of the ray buffer, not the number of rays in use, which is known
        // just to the GPU through m_rayCountBuffer. Sizing by capacity means that a varying ray
        // count causes no reallocation.
        const uint maxRayCount = descriptor.m_rayBuffer.getElementCount();
        if (!m_rayHitBuffer.getBuffer() || m_rayHitBuffer.getElementCount() != maxRayCount)
            CHECK(CreateFitting(m_rayHitBuffer, maxRayCount, "m_rayHitBuffer.create(maxRayCount)"));

        const glm::uvec2 renderSize = RenderSize();
        const float cellSize = GetCellSize(renderSize, RenderInterface::s_camera.m_fovY, m_cellFootprint);
        const uint cellCount = GetCellCount(renderSize);
        const uint64_t maxEntryCount = GetMaxEntryCount(renderSize);
        // Depends on both the render size and m_debugCells, so comparing this one number with the
        // existing buffer detects a change in either.
        const uint64_t radianceHashCount = GetRadianceHashCount(renderSize, m_debugCells);

        Raytracing::AccelerationStructure& accelerationStructure = *m_lightingSystem->m_accelerationStructure;
        CHECK_STEP(accelerationStructure.intersectClosest(descriptor.m_rayBuffer, m_rayHitBuffer,
                                                           &descriptor.m_rayCountBuffer),
                   "accelerationStructure.intersectClosest(descriptor.m_rayBuffer, m_rayHitBuffer, "
                   "&descriptor.m_rayCountBuffer)");

        // Hits are turned into surfaces by way of the index and vertex buffers, so a scene without
        // them cannot be shaded. Returning here leaves the cached cells untouched.
        const VertexDataStore* store = VertexDataStore::GetInstance();
        if (!store || !store->m_indexBuffer || !store->m_vertexBuffer)
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The rays' hits have no vertex data to be shaded from");
        Raytracing::TriangleStream& triangleStream = m_lightingSystem->m_triangleStream;
        program.getParameter(program.m_depthBuffer).setTexture(&GeometryBuffer::Fetch(GBUFFER_DEPTH));
        program.getParameter(program.m_velocityBuffer).setTexture(&GeometryBuffer::Fetch(GBUFFER_VELOCITY));
        program.getParameter(program.m_previousColorBuffer).setTexture(&GeometryBuffer::Fetch(GBUFFER_PREVIOUS_COLOR));
        program.getParameter(program.m_previousDepthBuffer).setTexture(&GeometryBuffer::Fetch(GBUFFER_PREVIOUS_DEPTH));
        program.getParameter(program.m_previousNormalBuffer)
            .setTexture(&GeometryBuffer::Fetch(GBUFFER_PREVIOUS_NORMAL));
        Bind::SetBuffer(program.m_indexBuffer, *store->m_indexBuffer);
        Bind::SetBuffer(program.m_vertexBuffer, *store->m_vertexBuffer);
        Bind::SetBuffer(program.m_shapeBuffer, triangleStream.m_shapeBuffer);
        Bind::SetBuffer(program.m_meshDataBuffer, triangleStream.m_meshDataBuffer);
        Bind::SetBuffer(program.m_rayBuffer, descriptor.m_rayBuffer);
        Bind::SetBuffer(program.m_rayHitBuffer, m_rayHitBuffer);
        Bind::SetBuffer(program.m_rayCountBuffer, descriptor.m_rayCountBuffer);
        Bind::SetBuffer(program.m_rayRadianceBuffer, descriptor.m_rayRadianceBuffer);
        Bind::SetValue(program.m_indirectLightingIntensity, m_indirectLightingIntensity);
        Bind::SetValue(program.m_numEntriesPerCell, NUM_ENTRIES_PER_CELL);
        // Bound before both counters advance at the end of the function, so all kernels of this
        // call see the same frame and buffer index.
        Bind::SetValue(program.m_bufferIndex, m_bufferIndex);
        Bind::SetValue(program.m_frameIndex, m_frameIndex);
        Bind::SetValue(program.m_rayPushoff, m_rayPushoff);
        Bind::SetValue(program.m_cellCount, cellCount);
        Bind::SetValue(program.m_cellSize, cellSize);

        // With multi-bounce off the cache memory is given back, leaving the hit buffer and the
        // small readback buffers. Turning it on again finds no hash buffer, so the cache restarts
        // empty instead of resuming with old cells.
        if (!m_useMultiBounce)
        {
            CHECK_STEP(m_radianceHashBuffer.destroy(), "m_radianceHashBuffer.destroy()");
            CHECK_STEP(m_radianceValueBuffer.destroy(), "m_radianceValueBuffer.destroy()");
            CHECK_STEP(m_shadowRayBuffer.destroy(), "m_shadowRayBuffer.destroy()");
            CHECK_STEP(m_shadowRayCellBuffer.destroy(), "m_shadowRayCellBuffer.destroy()");
            CHECK_STEP(m_shadowRayIndexBuffer.destroy(), "m_shadowRayIndexBuffer.destroy()");
            CHECK_STEP(m_shadowRayCountBuffer.destroy(), "m_shadowRayCountBuffer.destroy()");
            CHECK_STEP(m_shadowRayNormalBuffer.destroy(), "m_shadowRayNormalBuffer.destroy()");
            CHECK_STEP(m_shadowRayMaterialBuffer.destroy(), "m_shadowRayMaterialBuffer.destroy()");
            m_allocationLevel = 0.0f;
        }
        else
        {
            // The hash buffer's size stands for both cache buffers: when it differs, hash and
            // values are rebuilt and the stored radiance is lost.
            if (!m_radianceHashBuffer.getBuffer() || m_radianceHashBuffer.getElementCount() != radianceHashCount)
            {
                // The hash words outnumber the values: checked first, a size past the block
                // limit makes neither buffer.
                if (!FitsStorageBlock(radianceHashCount * sizeof(uint)))
                    CHECK(CreateFitting(m_radianceHashBuffer, radianceHashCount,
                                        "m_radianceHashBuffer.create(radianceHashCount)"));
                // The values are made before the hash because the test above looks at the hash
                // buffer. If this step fails, the old hash size still differs and the next call
                // tries again; in the opposite order the mismatch would be hidden.
                CHECK(CreateFitting(m_radianceValueBuffer, maxEntryCount,
                                    "m_radianceValueBuffer.create(maxEntryCount)"));
                CHECK(CreateFitting(m_radianceHashBuffer, radianceHashCount,
                                    "m_radianceHashBuffer.create(radianceHashCount)"));
                CHECK_STEP(RenderInterface::Clear(m_radianceHashBuffer),
                           "Rendering::RenderInterface::Clear(m_radianceHashBuffer)");
                // Counts still on their way back describe the discarded cells. Starting a new
                // readback keeps them from being taken for the fill of the new cache.
                m_asyncReadback = AsyncReadback<uint>();
            }
            else if (m_cellFootprint != m_previousCellFootprint)
            {
                // The footprint sets the cell size, so entries stored under the old footprint do
                // not match the new cells. The buffers keep their size, and clearing the hash is
                // enough to start over.
                CHECK_STEP(RenderInterface::Clear(m_radianceHashBuffer),
                           "Rendering::RenderInterface::Clear(m_radianceHashBuffer)");
                m_asyncReadback = AsyncReadback<uint>();
            }
            // One capacity check covers all five per-ray buffers, each with one slot per possible
            // ray. m_shadowRayBuffer is created last for the same reason as the hash buffer: a
            // failure halfway leaves the check true for the next call.
            if (!m_shadowRayBuffer.getBuffer() || m_shadowRayBuffer.getElementCount() != maxRayCount)
            {
                // The ray records are the largest: checked first, as above.
                if (!FitsStorageBlock(uint64_t(maxRayCount) * sizeof(Raytracing::Ray)))
                    CHECK(CreateFitting(m_shadowRayBuffer, maxRayCount, "m_shadowRayBuffer.create(maxRayCount)"));
                CHECK(CreateFitting(m_shadowRayMaterialBuffer, maxRayCount,
                                    "m_shadowRayMaterialBuffer.create(maxRayCount)"));
                CHECK(CreateFitting(m_shadowRayNormalBuffer, maxRayCount,
                                    "m_shadowRayNormalBuffer.create(maxRayCount)"));
                CHECK(CreateFitting(m_shadowRayIndexBuffer, maxRayCount,
                                    "m_shadowRayIndexBuffer.create(maxRayCount)"));
                CHECK(CreateFitting(m_shadowRayCellBuffer, maxRayCount, "m_shadowRayCellBuffer.create(maxRayCount)"));
                CHECK(CreateFitting(m_shadowRayBuffer, maxRayCount, "m_shadowRayBuffer.create(maxRayCount)"));
            }
            if (!m_shadowRayCountBuffer.getBuffer())
                CHECK_STEP(m_shadowRayCountBuffer.create(1), "m_shadowRayCountBuffer.create(1)");
            // One single-value buffer per pooled frame lets the CPU read an older count without
            // waiting for the GPU. For example, a returned count of 518400 with 2073600 entries
            // gives an allocation level of 0.25.
            for (StorageBuffer<uint>& buffer : m_asyncReadbackBuffers)
                if (!buffer.getBuffer())
                {
                    CHECK_STEP(buffer.create(1, CPU_ACCESS_MODE_READ),
                               "m_asyncReadbackBuffers[i].create(1, Rendering::CPU_ACCESS_MODE_READ)");
                    // The ring may reach a slot before a purge has written to it; clearing makes
                    // such a read give 0 instead of undefined memory.
                    CHECK_STEP(RenderInterface::Clear(buffer), "Rendering::RenderInterface::Clear(m_asyncReadbackBuffers[i])");
                }
            // Reading also advances the ring once for this frame; the purge below writes the slot
            // it now points at.
            m_allocationLevel = float(double(m_asyncReadback.read(m_asyncReadbackBuffers)) / double(maxEntryCount));

            Bind::SetBuffer(program.m_radianceHashBuffer, m_radianceHashBuffer);
            Bind::SetBuffer(program.m_radianceValueBuffer, m_radianceValueBuffer);
            Bind::SetBuffer(program.m_shadowRayBuffer, m_shadowRayBuffer);
            Bind::SetBuffer(program.m_shadowRayCellBuffer, m_shadowRayCellBuffer);
            Bind::SetBuffer(program.m_shadowRayIndexBuffer, m_shadowRayIndexBuffer);
            Bind::SetBuffer(program.m_shadowRayCountBuffer, m_shadowRayCountBuffer);
            Bind::SetBuffer(program.m_shadowRayNormalBuffer, m_shadowRayNormalBuffer);
            Bind::SetBuffer(program.m_shadowRayMaterialBuffer, m_shadowRayMaterialBuffer);
            // The count must restart at zero in each call, as light sampling and the three passes
            // after it work from this counter. A leftover value would make them process stale
            // shadow rays.
            CHECK_STEP(RenderInterface::Clear(m_shadowRayCountBuffer),
                       "Rendering::RenderInterface::Clear(m_shadowRayCountBuffer)");
        }

        RenderInterface::s_program = &program;

        // Written out instead of calling dispatchIndirect because the arguments come from
        // PrepareRadiancePurge, not from a count buffer, and because the readback buffer has to
        // stay bound across both dispatches.
        if (m_useMultiBounce)
        {
            const DebugGroupScope group("PurgeRadianceCells");
            Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommand);
            Bind::SetBuffer(program.m_asyncReadbackBuffer,
                            m_asyncReadbackBuffers[m_asyncReadback.m_ringIndex % FRAME_POOL_COUNT]);
            Bind::SetValue(program.m_groupSize, RadianceCachingProgram::GetPurgeRadianceCellsKernel().getLocalWorkSize()[0]);
            Bind::Use(RadianceCachingProgram::GetPrepareRadiancePurgeKernel());
            ErrorCode code = RenderInterface::Dispatch(1, 1, 1);
            Bind::Unbind(program.m_dispatchCommandBuffer);
            if (code != ERROR_CODE_NONE)
            {
                // The regular unbind after the second dispatch is not reached on this path, so the
                // readback buffer is released here.
                Bind::Unbind(program.m_asyncReadbackBuffer);
                return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(1, 1, 1)");
            }
            Bind::Use(RadianceCachingProgram::GetPurgeRadianceCellsKernel());
            code = RenderInterface::DispatchIndirect(dispatchCommand.m_start);
            Bind::Unbind(program.m_asyncReadbackBuffer);
            if (code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::DispatchIndirect(dispatchIndex)");
        }

        // These two switches are set after the purge, so they apply to the resolve and update
        // kernels below, whereas the feedback switch is in force from the start of the call.
        const SwitchScope debugCells(s_debugCellsSwitch, m_debugCells);
        const SwitchScope useMultiBounce(s_useMultiBounceSwitch, m_useMultiBounce);
        {
            const DebugGroupScope group("ResolveRadianceRays");
            // Covers the caller's rays, so the group count comes from the caller's counter; the
            // update passes further down use the shadow ray counter instead.
            CHECK(dispatchIndirect(RadianceCachingProgram::GetResolveRadianceRaysKernel(), descriptor.m_rayCountBuffer,
                                   dispatchCommand));
        }
        if (m_useMultiBounce)
        {
            // Light sampling receives the shadow ray buffers bound above, but not
            // m_shadowRayCellBuffer: the link from a shadow ray to its cell stays within this
            // class.
            const LightSamplingDescriptor lightDescriptor{descriptor.m_rayBuffer,       descriptor.m_rayRadianceBuffer,
                                                          m_shadowRayBuffer,            m_shadowRayIndexBuffer,
                                                          m_shadowRayCountBuffer,       m_shadowRayNormalBuffer,
                                                          m_shadowRayMaterialBuffer};
            CHECK_STEP(m_lightSampling.sampleLights(scene, lightDescriptor, lightRefs),
                       "m_lightSampling.sampleLights(scene, lightDescriptor, lightRefs)");
            // Light sampling leaves its own program current.
            RenderInterface::s_program = &program;
            {
                const DebugGroupScope group("UpdateRadianceCells");
                // The cell passes are sized by the number of shadow rays, not by the number of
                // cells, so their cost follows the rays of this frame and not the capacity of the
                // cache.
                CHECK(dispatchIndirect(RadianceCachingProgram::GetUpdateRadianceCellsKernel(), m_shadowRayCountBuffer,
                                       dispatchCommand));
            }
            {
                const DebugGroupScope group("ResolveRadianceCells");
                CHECK(dispatchIndirect(RadianceCachingProgram::GetResolveRadianceCellsKernel(), m_shadowRayCountBuffer,
                                       dispatchCommand));
            }
            {
                const DebugGroupScope group("UpdateRadianceRays");
                // Runs last so that the rays are updated from cells that have already taken in
                // this frame's light samples.
                CHECK(dispatchIndirect(RadianceCachingProgram::GetUpdateRadianceRaysKernel(), m_shadowRayCountBuffer,
                                       dispatchCommand));
            }
            m_frameIndex += 1;
            // Alternates between 0 and 1. Both counters stand still while multi-bounce is off or
            // when an earlier step failed, so the alternation stays in step with the frames that
            // really updated the cache.
            m_bufferIndex = 1 - m_bufferIndex;
        }
        // Stored on success alone: if a call fails after the footprint changed, the next one sees
        // the difference again and repeats the clear. It is also stored with multi-bounce off,
        // where there are no cells to invalidate.
        m_previousCellFootprint = m_cellFootprint;
        return ERROR_CODE_NONE;
    }

    // Replaces the picture with a view of the cached cells. It does nothing without multi-bounce
    // or a matching cache, but reports an error when m_debugCells is off, since the entries then
    // lack the debug words. It reads the cache without resizing it, so resolveRadiance must have
    // run first with debugging on.
    ErrorCode RadianceCache::debugDrawRadianceCache()
    {
        using namespace Rendering;
        if (!m_useMultiBounce)
            return ERROR_CODE_NONE;
        if (!m_debugCells)
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Cannot visualize the radiance cache if debug is not enabled");
        // The cache of another size or without the debug words has nothing to show yet.
        if (!m_radianceHashBuffer.getBuffer() || !m_radianceValueBuffer.getBuffer() ||
            m_radianceHashBuffer.getElementCount() != GetRadianceHashCount(RenderSize(), true))
            return ERROR_CODE_NONE;

        const DebugGroupScope debugGroup("DebugRadianceCache");
        const BufferRange drawCommandBuffer = RenderInterface::AllocateDrawCommands(1);
        CHECK(Rendering::Internal::CheckRange(drawCommandBuffer));
        if (!drawCommandBuffer.m_texture->getMappedData())
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "The debug draw command cannot be written");
        // m_start counts whole commands, hence the cast before the addition. The CPU fills in the
        // quad's geometry and leaves the instance count, the second field, at 0; the
        // WriteRadianceDebugArgs kernel then completes the command on the GPU.
        DrawCommand* command = static_cast<DrawCommand*>(drawCommandBuffer.m_texture->getMappedData()) + drawCommandBuffer.m_start;
        *command = {Scene::s_quadMesh.m_indexCount, 0, Scene::s_quadMesh.m_firstIndex,
                    std::int32_t(Scene::s_quadMesh.m_baseVertex), 0};

        const Rendering::Internal::RenderStateScope renderState;
        RadianceCachingProgram& program = s_program;
        const Rendering::Internal::BindingsScope bindings(program);
        const SwitchScope debugCells(s_debugCellsSwitch, true);
        RenderInterface::s_program = &program;
        Bind::SetValue(program.m_bufferIndex, m_bufferIndex);
        Rendering::Internal::BindRange(program, program.m_drawCommandBuffer, drawCommandBuffer);
        Bind::SetBuffer(program.m_radianceHashBuffer, m_radianceHashBuffer);
        Bind::SetBuffer(program.m_radianceValueBuffer, m_radianceValueBuffer);
        Bind::SetValue(program.m_numEntriesPerCell, NUM_ENTRIES_PER_CELL);
        Bind::SetValue(program.m_cellCount, GetCellCount(RenderSize()));
        Bind::Use(RadianceCachingProgram::GetWriteRadianceDebugArgsKernel());
        const ErrorCode code = RenderInterface::Dispatch(1, 1, 1);
        // As with the dispatch arguments, the range is released on success and failure alike, and
        // before Submit reads the command.
        Bind::Unbind(program.m_drawCommandBuffer);
        if (code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(1, 1, 1)");

        GraphicsPipelineStateDescriptor descriptor(&RadianceCachingProgram::GetDebugRadianceCellsKernel());
        descriptor.m_colorTargets[0] = Rendering::Internal::TextureTarget(GeometryBuffer::Fetch(GBUFFER_COLOR));
        descriptor.m_depthStencilTarget = Rendering::Internal::TextureTarget(GeometryBuffer::Fetch(GBUFFER_DEPTH));
        // Set before the clear below, which names no textures and so relies on the current
        // targets. A null result means that the pipeline could not be made, and nothing has been
        // cleared yet at that point.
        RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
        if (!RenderInterface::s_graphicsPipelineState)
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Unable to create the pipeline state of `%s'",
                                "DebugRadianceCells");
        // Colour and depth of the geometry buffer are both wiped, so the cells are drawn on an
        // empty image and scene surfaces cannot hide them. Later passes find the debug view's
        // depth there, not the scene's.
        CHECK_STEP(RenderInterface::Clear(RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT |
                                          RenderInterface::CLEAR_MASK_DEPTH_BUFFER_BIT),
                   "Rendering::RenderInterface::Clear(Rendering::RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT | "
                   "Rendering::RenderInterface::CLEAR_MASK_DEPTH_BUFFER_BIT)");
        CHECK_STEP(RenderInterface::Submit(drawCommandBuffer), "Rendering::RenderInterface::Submit(drawCommandBuffer)");
        return ERROR_CODE_NONE;
    }

    // Releases everything the cache owns, including light sampling's resources. Results are
    // ignored so that one failure does not keep the remaining buffers alive. Settings and frame
    // counters keep their values, and resolveRadiance creates the buffers again when it finds them
    // missing.
    void RadianceCache::destroy()
    {
        for (auto& buffer : m_asyncReadbackBuffers)
            buffer.destroy();
        // Reset together with its buffers, so a later resolveRadiance does not continue a ring
        // whose slots are gone.
        m_asyncReadback = Rendering::AsyncReadback<uint>();
        m_radianceHashBuffer.destroy();
        m_radianceValueBuffer.destroy();
        m_shadowRayBuffer.destroy();
        m_shadowRayCellBuffer.destroy();
        m_shadowRayIndexBuffer.destroy();
        m_shadowRayCountBuffer.destroy();
        m_shadowRayNormalBuffer.destroy();
        m_shadowRayMaterialBuffer.destroy();
        m_rayHitBuffer.destroy();
        m_lightSampling.destroy();
    }
}
