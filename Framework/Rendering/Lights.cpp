/*
 * Finds the lights that matter to a camera on worker threads, sorts and uploads them, then runs
 * the compute passes that build the per-tile light data. GatherLights comes first: it fills the
 * light arrays of GeometryBuffer and sets the two static counts by which the later steps size
 * their work. UploadLights packs records in that sorted order and copies them to the GPU buffers,
 * one of which CullLights binds as its input. CullLights runs z-binning and depth bounds on
 * request and then tiled culling, while ClearTiles resets the tile buffer without looking at the
 * counts.
 */
#include "Rendering/Lights.h"

#include "Internal/DebugGroup.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/RenderDebug.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/ShadowMaps.h"
#include "Scene.h"
#include "System/GatherClones.h"
#include "ThreadPool.h"
#include "ViewFrustum.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Rendering
{
    // Number of valid entries at the front of GeometryBuffer::s_lights. The array itself is sized
    // for the maximum, so its own count says nothing about the current frame.
    uint LightCulling::s_lightCount = 0;
    // Counts the gathered area lights, including those outside the view, so it can be nonzero
    // while s_lightCount is 0.
    uint LightCulling::s_areaLightCount = 0;

    namespace
    {
        using Internal::BindRange;
        using Internal::CheckRange;
        using Internal::CopyRange;
        using ::Internal::DebugGroupScope;
        using Internal::MappedRange;

        // Tested with a bitwise and, so either bit alone is enough to count as disabled.
        constexpr uint LIGHT_FLAG_DISABLED = 1u | 2u;
        constexpr uint BATCH_SIZE = 64;

        GeometryBufferProgram& GetProgram()
        {
            return GeometryBuffer::s_program;
        }

        // The pipeline state stays current until the next call, so a dispatch of a different
        // kernel needs its own UseKernel before it.
        void UseKernel(const Kernel& kernel)
        {
            RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
        }

        // A NaN key (a light placed by a broken matrix) sorts last instead of breaking the
        // ordering that the sort relies on.
        bool KeyBefore(float a, float b)
        {
            // Covers two NaN keys as well: neither comes before the other, which makes them
            // equivalent. KeyBefore(3, NaN) is true, while KeyBefore(NaN, 3) and KeyBefore(NaN,
            // NaN) are false, so the strict weak ordering that std::sort demands holds.
            if (std::isnan(a))
                return false;
            return std::isnan(b) || a < b;
        }

        // Works in three dispatches: clear the bins, write them from the lights, then encode
        // starts and ends into s_zBinBuffer. The light count and the cull buffer must already be
        // set on the program, which CullLights does before calling.
        ErrorCode RunZBinning()
        {
            GeometryBufferProgram& program = GetProgram();
            const DebugGroupScope debugGroup("ZBinning");
            // Starts and ends are intermediate results and live in scratch memory; what outlasts
            // this function is the encoded s_zBinBuffer.
            const BufferRange starts = GpuScratch::Allocate<Size4>(LightCulling::Z_BIN_COUNT);
            const BufferRange ends = GpuScratch::Allocate<Size4>(LightCulling::Z_BIN_COUNT);
            CHECK(CheckRange(starts));
            CHECK(CheckRange(ends));
            // Both ranges are bound twice, under a read parameter and a read-write one, because
            // the kernels that fill them and the kernel that consumes them go through different
            // names.
            BindRange(program, program.m_zBinStarts, starts);
            BindRange(program, program.m_rwZBinStarts, starts);
            BindRange(program, program.m_zBinEnds, ends);
            BindRange(program, program.m_rwZBinEnds, ends);

            UseKernel(GeometryBufferProgram::GetClearZBinsKernel());
            uint numGroupsX = GeometryBufferProgram::GetClearZBinsKernel().getGroupCount(LightCulling::Z_BIN_COUNT);
            CHECK_STEP(RenderInterface::Dispatch(numGroupsX, 1, 1), "RenderInterface::Dispatch(numGroupsX, 1, 1)");

            // Sized by the number of lights, unlike the clear and encode passes around it, which
            // are sized by the number of bins.
            UseKernel(GeometryBufferProgram::GetWriteZBinsKernel());
            numGroupsX = GeometryBufferProgram::GetWriteZBinsKernel().getGroupCount(LightCulling::s_lightCount);
            CHECK_STEP(RenderInterface::Dispatch(numGroupsX, 1, 1), "RenderInterface::Dispatch(numGroupsX, 1, 1)");

            program.getParameter(program.m_rwZBinBuffer).setBuffer(&GeometryBuffer::s_zBinBuffer);
            program.redeclare(program.m_rwZBinStarts);
            program.redeclare(program.m_rwZBinEnds);
            UseKernel(GeometryBufferProgram::GetEncodeZBinsKernel());
            numGroupsX = GeometryBufferProgram::GetEncodeZBinsKernel().getGroupCount(LightCulling::Z_BIN_COUNT);
            CHECK_STEP(RenderInterface::Dispatch(numGroupsX, 1, 1), "RenderInterface::Dispatch(numGroupsX, 1, 1)");
            program.redeclare(program.m_rwZBinBuffer);
            return ERROR_CODE_NONE;
        }

        // Fills s_depthBoundsBuffer from the depth buffer. The output buffer, the buffer
        // dimensions and the tile size are parameters that CullLights sets beforehand.
        ErrorCode RunDepthBounds()
        {
            GeometryBufferProgram& program = GetProgram();
            const DebugGroupScope debugGroup("ComputeDepthBounds");
            const Kernel& kernel = GeometryBufferProgram::GetComputeDepthBoundsKernel();
            // Gathered four depths at a time: the sampler must clamp at the edges and compare nothing.
            program.getParameter(program.m_depthBuffer)
                .setTexture(&GeometryBuffer::Get(GBUFFER_DEPTH), &SamplerState::s_nearestSamplerState);
            // Dispatched in two dimensions, so the tile counts of x and y are turned into groups
            // separately, whereas the clear and clean passes run over a linear tile count.
            UseKernel(kernel);
            // An invocation per tile.
            const uint numGroupsX = kernel.calculateNumGroupsX(GeometryBuffer::s_tileCount.x);
            const uint numGroupsY = kernel.calculateNumGroupsY(GeometryBuffer::s_tileCount.y);
            CHECK_STEP(RenderInterface::Dispatch(numGroupsX, numGroupsY, 1),
                       "RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)");
            program.redeclare(program.m_rwDepthBoundsBuffer);
            return ERROR_CODE_NONE;
        }

        // Lights are first turned into a list of work items whose length is known only on the GPU.
        // A one-group kernel then prepares the dispatch arguments from it, so the tile pass can be
        // sized without the CPU reading the count back.
        ErrorCode RunTiledCulling()
        {
            GeometryBufferProgram& program = GetProgram();
            const DebugGroupScope debugGroup("TiledCulling");
            const BufferRange cullingBuffer = GpuScratch::Allocate<Size4>(LightCulling::MAX_CULLING_COUNT);
            const BufferRange cullingCountBuffer = GpuScratch::Allocate<Size4>(1);
            CHECK(CheckRange(cullingBuffer));
            CHECK(CheckRange(cullingCountBuffer));
            BindRange(program, program.m_cullingBuffer, cullingBuffer);
            BindRange(program, program.m_rwCullingBuffer, cullingBuffer);
            BindRange(program, program.m_cullingCountBuffer, cullingCountBuffer);
            BindRange(program, program.m_rwCullingCountBuffer, cullingCountBuffer);
            // The capacity is taken from the allocated range itself, so the limit given to the
            // kernels cannot drift from the real size of the work list.
            program.getParameter(program.m_maxCullingCount).setValue(cullingBuffer.m_count);

            // The counter has to start from zero, and scratch memory is not initialised here. The
            // clear is confined to the start and count of this range because the underlying buffer
            // is a pool with other allocations in it.
            CHECK_STEP(RenderInterface::Clear(*cullingCountBuffer.m_texture, cullingCountBuffer.m_start,
                                              cullingCountBuffer.m_count),
                       "RenderInterface::Clear(cullingCountBuffer)");
            UseKernel(GeometryBufferProgram::GetWriteCullingWorkKernel());
            uint numGroupsX =
                GeometryBufferProgram::GetWriteCullingWorkKernel().getGroupCount(LightCulling::s_lightCount);
            CHECK_STEP(RenderInterface::Dispatch(numGroupsX, 1, 1), "RenderInterface::Dispatch(numGroupsX, 1, 1)");

            const BufferRange indirectArgsBuffer = RenderInterface::AllocateDispatchCommands(1);
            CHECK(CheckRange(indirectArgsBuffer));
            BindRange(program, program.m_indirectArgsBuffer, indirectArgsBuffer);
            program.redeclare(program.m_rwCullingBuffer);
            program.redeclare(program.m_rwCullingCountBuffer);
            // One group is enough, as there is a single counter to read and a single dispatch
            // command to write. It has to run after the work list is written and before
            // DispatchIndirect consumes the command.
            UseKernel(GeometryBufferProgram::GetUpdateCullingWorkKernel());
            CHECK_STEP(RenderInterface::Dispatch(1, 1, 1), "RenderInterface::Dispatch(1, 1, 1)");
            program.redeclare(program.m_indirectArgsBuffer);

            program.getParameter(program.m_rwTileBuffer).setBuffer(&GeometryBuffer::s_tileBuffer);
            program.getParameter(program.m_rwLightListBuffer).setBuffer(&GeometryBuffer::s_lightListBuffer);
            UseKernel(GeometryBufferProgram::GetWriteTilesKernel());
            CHECK_STEP(RenderInterface::DispatchIndirect(indirectArgsBuffer.m_start),
                       "RenderInterface::DispatchIndirect(indirectArgsBuffer.m_start)");
            program.redeclare(program.m_rwLightListBuffer);

            // Goes over the full tile grid, not just the tiles that received work. A grid of 120
            // by 68 tiles, for example, gives 8160 as the linear count.
            const Kernel& cleanTiles = GeometryBufferProgram::GetCleanTilesKernel();
            UseKernel(cleanTiles);
            numGroupsX = cleanTiles.getGroupCount(GeometryBuffer::s_tileCount.x * GeometryBuffer::s_tileCount.y);
            CHECK_STEP(RenderInterface::Dispatch(numGroupsX, 1, 1), "RenderInterface::Dispatch(numGroupsX, 1, 1)");
            program.redeclare(program.m_rwTileBuffer);
            return ERROR_CODE_NONE;
        }
    } // namespace

    // ---- Parallel-for items ----

    void LightCulling::gatherLight(uint index)
    {
        // Runs on several threads at once. A light is appended by taking a slot from an atomic
        // counter, so no two threads write the same entry, but the order of the entries depends on
        // scheduling until sortLights runs.
        const Light& light = m_sceneLights[index];
        // A cloned light's clones light in its place, shadowed or not.
        if (light.m_flags & System::OBJECT_FLAG_CLONED)
            return;
        // Lights switched off or black light nothing, unless they still cast shadows.
        if (!(light.m_flags & Light::LIGHT_FLAG_SHADOW_CASTER))
        {
            if (light.m_flags & LIGHT_FLAG_DISABLED)
                return;
            // Black means that no channel is above zero: (0, 0, 0.1) is kept, (0, 0, 0) is
            // dropped.
            if (light.m_color.r <= 0.0f && light.m_color.g <= 0.0f && light.m_color.b <= 0.0f)
                return;
        }
        // Area lights keep their shape records whether or not they reach the view.
        if (light.m_lightType == Light::TYPE_AREA)
            GeometryBuffer::s_areaLights[m_areaLightCounter.fetch_add(1)] = &light;

        // Directional lights keep a zero radius, which IsSphereVisible takes as having no bounds,
        // so they pass the frustum test from any position.
        glm::vec3 center(0.0f);
        float radius = 0.0f;
        if (light.m_lightType != Light::TYPE_DIRECTIONAL)
        {
            const glm::mat4 world = Scene::ComputeLightWorldMatrix(light);
            // Column 3 of the world matrix is the light's position. It is moved to view space
            // because the planes are built from the field of view, aspect and depth range alone,
            // with no camera position or rotation in them.
            center = glm::vec3(m_viewMatrix * world[3]);
            radius = light.m_outerRadius;
        }
        if (!IsSphereVisible(m_planes, center, radius))
            return;
        GeometryBuffer::s_lights[m_lightCounter.fetch_add(1)] =
            GeometryBuffer::VisibleLight{&light, center.x, center.y, center.z, radius};
    }

    // Entry i of the sorted list becomes record i of both arrays, so one index addresses a light's
    // culling sphere and its shading data. Items write just their own index and need no locking.
    void LightCulling::packLight(uint index)
    {
        const GeometryBuffer::VisibleLight& light = GeometryBuffer::s_lights[index];
        m_cullData[index] = glm::vec4(light.m_x, light.m_y, light.m_z, light.m_radius);
        Scene::PackLight(m_lightData[index], *light.m_light);
    }

    // The record's position is the light's index in s_areaLightIndices, not its position in the
    // gathered list. Gathering order changes with thread timing, so it could not serve as a
    // lasting reference.
    void LightCulling::packAreaLight(uint index)
    {
        const Light& light = *GeometryBuffer::s_areaLights[index];
        const uint* areaIndex = Scene::s_areaLightIndices.find(light.m_id);
        // A light without an index, or with one past the end of the mapped range, is skipped
        // rather than written out of bounds.
        if (!areaIndex || *areaIndex >= m_areaLightRecordCount)
            return;
        m_areaLightData[*areaIndex] = ComputeAreaLightRecord(light);
    }

    // The sort is not stable, so lights with equal keys may come out in a different order from one
    // frame to the next. A count of 0 is an empty range and touches no memory.
    void LightCulling::sortLights(GeometryBuffer::VisibleLight* lights, uint count)
    {
        std::sort(lights, lights + count,
                  [](const GeometryBuffer::VisibleLight& a, const GeometryBuffer::VisibleLight& b) {
                      return KeyBefore(ComputeSortKey(a), ComputeSortKey(b));
                  });
    }

    BufferRange LightCulling::allocateAreaLightConstants(uint count)
    {
        // Zero lights yield an empty range instead of a request for zero elements. Otherwise an
        // element is 64 bytes, the size of four corners of 16 bytes.
        if (count == 0)
            return {};
        return RenderInterface::AllocateConstantBuffer<Size64>(count);
    }

    // ---- Shared computations ----

    bool LightCulling::IsSphereVisible(const glm::vec4 planes[6], const glm::vec3& center, float radius)
    {
        if (radius == 0.0f)
            return true;
        for (uint i = 0; i < 6; ++i)
        {
            // The sum is the signed distance from the plane to the centre, positive inside. With a
            // radius of 2, a distance of -2 is rejected and -1.5 is kept, since part of the sphere
            // still reaches in. A NaN centre fails the comparison and passes as visible, which is
            // how NaN keys can reach the sort.
            const glm::vec4& plane = planes[i];
            if (-radius >= plane.x * center.x + plane.y * center.y + plane.z * center.z + plane.w)
                return false;
        }
        return true;
    }

    GeometryBuffer::AreaLightRecord LightCulling::ComputeAreaLightRecord(const Light& light)
    {
        // The corners of a square from -1 to 1 in the light's local xy plane, listed in order
        // around its edge. Their w of 1 lets the world matrix translate them.
        static constexpr glm::vec4 s_corners[4] = {
            {-1.0f, -1.0f, 0.0f, 1.0f}, {1.0f, -1.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 0.0f, 1.0f}, {-1.0f, 1.0f, 0.0f, 1.0f}};
        const glm::mat4 world = Scene::ComputeLightWorldMatrix(light);
        GeometryBuffer::AreaLightRecord record;
        for (uint i = 0; i < 4; ++i)
            record.m_corners[i] = world * s_corners[i];
        // The w of a transformed corner carries no information under an affine matrix, so that of
        // corner 0 holds the two-sided flag. This must follow the loop, which would otherwise
        // overwrite it.
        record.m_corners[0].w = (light.m_flags & Light::LIGHT_FLAG_TWO_SIDED) ? 1.0f : 0.0f;
        return record;
    }

    // ---- Frame steps ----

    ErrorCode LightCulling::GatherLights(Scene& scene, const Camera& camera)
    {
        // A scene without lights needs no arrays: the first one with lights makes them.
        if (scene.m_lights.m_count != 0)
        {
            // Sized for the maximum up front because the workers write into the slots concurrently
            // and cannot grow the array. Later frames find it large enough and skip the resize.
            if (GeometryBuffer::s_lights.getCount() < SceneConfig::MAX_LIGHT_COUNT)
                CHECK(GeometryBuffer::s_lights.resize(SceneConfig::MAX_LIGHT_COUNT));
            if (GeometryBuffer::s_areaLights.getCount() < SceneConfig::MAX_LIGHT_COUNT)
                CHECK(GeometryBuffer::s_areaLights.resize(SceneConfig::MAX_LIGHT_COUNT));
        }

        LightCulling job;
        ComputeViewFrustumPlanes(job.m_planes, camera.m_fovY * 0.5f, camera.m_aspect, camera.m_near, camera.m_far);
        {
            // The matrices of the given camera, whatever camera is current.
            const Internal::RenderStateScope renderState;
            // Everything but the id is taken from the given camera; the id of the current one is
            // carried over.
            const uint id = RenderInterface::s_camera.m_id;
            RenderInterface::s_camera = camera;
            RenderInterface::s_camera.m_id = id;
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            // Copied by value, since the matrices come as pointers and the workers read this one
            // after the block has ended.
            job.m_viewMatrix = *matrices.m_view;
            GeometryBufferProgram& program = GetProgram();
            // CullLights does not set these two matrices, so its kernels work with the camera that
            // the lights were gathered for.
            program.getParameter(program.m_viewMatrix).setValue(*matrices.m_view);
            program.getParameter(program.m_viewProjectionMatrix).setValue(*matrices.m_viewProjection);
        }

        job.m_sceneLights = scene.getObjects<Light>();
        ThreadPool::ParallelFor(scene.m_lights.m_count, BATCH_SIZE,
                                ThreadPool::ParallelForJob<&LightCulling::gatherLight>, &job);
        // The workers are finished at this point, so the counters are final. With an empty scene
        // both become 0, which makes UploadLights and CullLights return early.
        s_lightCount = job.m_lightCounter.load();
        s_areaLightCount = job.m_areaLightCounter.load();

        // Done on the calling thread after the parallel loop, as it may add to the table that
        // packAreaLight later searches from several threads. UploadLights also sizes the area
        // light records by that table.
        for (uint i = 0; i < s_areaLightCount; ++i)
            Scene::AcquireAreaLightIndex(GeometryBuffer::s_areaLights[i]->m_id);
        GeometryBuffer::s_useLtcSwitch.m_enabled = s_areaLightCount != 0;
        sortLights(GeometryBuffer::s_lights.getBlock(), s_lightCount);
        return ERROR_CODE_NONE;
    }

    ErrorCode LightCulling::UploadLights()
    {
        // Area lights are read wherever "USE_LTC" is on, which does not wait for a visible light.
        if (s_lightCount == 0 && s_areaLightCount == 0)
            return ERROR_CODE_NONE;
        CHECK(GeometryBuffer::CreateLightBuffers());

        // A count of zero leaves the range empty; this happens when area lights exist but no light
        // reaches the view.
        const BufferRange lightDataBuffer =
            s_lightCount ? RenderInterface::AllocateConstantBuffer<Size64>(s_lightCount) : BufferRange{};
        const BufferRange lightCullBuffer =
            s_lightCount ? RenderInterface::AllocateConstantBuffer<Size16>(s_lightCount) : BufferRange{};
        // Indices count every area light that asked for one this frame, not only the gathered.
        const uint areaLightRecordCount =
            s_areaLightCount ? std::max(s_areaLightCount, Scene::s_areaLightIndices.m_count) : 0u;
        // With 2 gathered area lights and 5 indices in the table, max(2, 5) gives 5 records, so a
        // light holding index 4 still has a place.
        const BufferRange areaLightBuffer = allocateAreaLightConstants(areaLightRecordCount);

        // Pointers into the pool are taken once every range is had: a growth moves the pool to new
        // storage.
        LightCulling job;
        if (s_lightCount != 0)
        {
            job.m_lightData = MappedRange<PackedLight>(lightDataBuffer);
            job.m_cullData = MappedRange<glm::vec4>(lightCullBuffer);
            if (!job.m_lightData || !job.m_cullData)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the records of %u lights",
                                    s_lightCount);
            // Reads GeometryBuffer::s_lights in its sorted state, so the GPU records inherit the
            // order made by GatherLights.
            ThreadPool::ParallelFor(s_lightCount, BATCH_SIZE, ThreadPool::ParallelForJob<&LightCulling::packLight>,
                                    &job);
        }
        if (s_areaLightCount != 0)
        {
            job.m_areaLightData = MappedRange<GeometryBuffer::AreaLightRecord>(areaLightBuffer);
            job.m_areaLightRecordCount = areaLightRecordCount;
            if (!job.m_areaLightData)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the records of %u area lights",
                                    s_areaLightCount);
            ThreadPool::ParallelFor(s_areaLightCount, BATCH_SIZE,
                                    ThreadPool::ParallelForJob<&LightCulling::packAreaLight>, &job);
        }

        const DebugGroupScope debugGroup("UploadLights");
        if (s_lightCount != 0)
        {
            // The copies come after the parallel loops have filled the mapped ranges; started
            // earlier, they could pick up half-written records.
            CHECK_STEP(CopyRange(GeometryBuffer::s_lightBuffer, lightDataBuffer),
                       "RenderInterface::Copy(s_lightBuffer, lightDataBuffer)");
            CHECK_STEP(CopyRange(GeometryBuffer::s_lightCullBuffer, lightCullBuffer),
                       "RenderInterface::Copy(s_lightCullBuffer, lightCullBuffer)");
        }
        if (s_areaLightCount != 0)
            CHECK_STEP(CopyRange(GeometryBuffer::s_areaLightBuffer, areaLightBuffer),
                       "RenderInterface::Copy(s_areaLightBuffer, areaLightBuffer)");
        return ERROR_CODE_NONE;
    }

    // Needs no gathered lights. CullLights returns before touching the tiles when there are none,
    // so this is the step that can empty the tile buffer in such a frame.
    ErrorCode LightCulling::ClearTiles()
    {
        GeometryBufferProgram& program = GetProgram();
        const Internal::RenderStateScope renderState;
        RenderInterface::s_program = &program;
        program.getParameter(program.m_rwTileBuffer).setBuffer(&GeometryBuffer::s_tileBuffer);
        {
            const DebugGroupScope debugGroup("ClearTiles");
            const Kernel& kernel = GeometryBufferProgram::GetClearTilesKernel();
            UseKernel(kernel);
            const uint numGroupsX = kernel.getGroupCount(GeometryBuffer::s_tileCount.x * GeometryBuffer::s_tileCount.y);
            CHECK_STEP(RenderInterface::Dispatch(numGroupsX, 1, 1), "RenderInterface::Dispatch(numGroupsX, 1, 1)");
        }
        program.redeclare(program.m_rwTileBuffer);
        return ERROR_CODE_NONE;
    }

    ErrorCode LightCulling::CullLights(bool hasZBins, bool hasDepthBounds, GpuTimer& cullingTimer)
    {
        if (s_lightCount == 0)
        {
            // No timer scope is opened on this path, so the smoothed time is zeroed by hand;
            // otherwise it would go on showing the cost of an earlier frame.
            cullingTimer.m_smoothedTime = 0.0f;
            return ERROR_CODE_NONE;
        }

        CHECK(GeometryBuffer::CreateLightListBuffer());
        GeometryBufferProgram& program = GetProgram();
        const Internal::RenderStateScope renderState;
        RenderInterface::s_program = &program;
        {
            const GpuTimerScope timer(cullingTimer);
            // Filled by UploadLights, which therefore has to run before this for the same set of
            // lights.
            program.getParameter(program.m_lightCullBuffer).setBuffer(&GeometryBuffer::s_lightCullBuffer);
            program.getParameter(program.m_lightCount).setValue(s_lightCount);
            if (hasZBins)
                CHECK(RunZBinning());

            program.getParameter(program.m_bufferDimensions)
                .setValue(glm::uvec2(GeometryBuffer::GetBufferWidth(), GeometryBuffer::GetBufferHeight()));
            // Bound here for the tile passes in general; RunDepthBounds binds the same texture
            // again with the nearest sampler that its gathers need.
            program.getParameter(program.m_depthBuffer).setTexture(&GeometryBuffer::Get(GBUFFER_DEPTH));
            program.getParameter(program.m_depthBoundsBuffer).setBuffer(&GeometryBuffer::s_depthBoundsBuffer);
            program.getParameter(program.m_rwDepthBoundsBuffer).setBuffer(&GeometryBuffer::s_depthBoundsBuffer);
            program.getParameter(program.m_loTileBitShift).setValue(LO_TILE_BIT_SHIFT);
            program.getParameter(program.m_loTileSize).setValue(LO_TILE_SIZE);
            if (hasDepthBounds)
                CHECK(RunDepthBounds());

            program.getParameter(program.m_workCount).setValue(WORK_COUNT);
            // Turned on after the bounds have been computed and limited to tiled culling. Without
            // depth bounds the buffer is still bound, but nothing has refreshed it this frame, so
            // the kernels must be told not to rely on it.
            const Internal::SwitchScope depthBoundsSwitch(GeometryBuffer::s_hasDepthBoundsSwitch, hasDepthBounds);
            CHECK(RunTiledCulling());
        }
        // Placed outside the timer's block, so its cost is not counted as culling time.
        CHECK(ShadowMaps::ResetShadows());
        return ERROR_CODE_NONE;
    }
} // namespace Rendering
