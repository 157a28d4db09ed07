/*
 * Builds a signed distance field texture from a component's captured meshes with a chain of GPU
 * kernels: the triangles are drawn once to capture them, sorted into tiles, turned into distances,
 * optionally flooded, then swept along the three axes. Build gathers the instances on worker
 * threads, makes or grows the scratch storage, binds it and issues the passes in a fixed order.
 * The scratch buffers are static, so components share them and their contents last no longer than
 * one build. Because the needed sizes are known on the GPU alone, counts come back through a ring
 * of read-back buffers, and stepReadback enlarges storage that proved too small. A generation
 * number tells counts measured on the present storage from older ones, and EndTurn frees the
 * storage after enough turns without a build.
 */
#include "Procedurals/MeshSDF.h"

#include "Internal/DebugGroup.h"
#include "OS.h"
#include "Procedurals/ProceduralComponents.h"
#include "RenderInstance.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/GpuAlgorithms.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/PipelineState.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderPass.h"
#include "Rendering/TextureCache.h"
#include "ThreadPool.h"

#include <algorithm>

namespace Procedurals
{
    GenerateSDFProgram MeshProceduralComponent::s_program;
    Rendering::ContextSwitch MeshProceduralComponent::s_filterSDFLeaksSwitch("FILTER_SDF_LEAKS");
    // The six buffers go in pairs that must keep matching sizes: 64 voxels for one subtile, one
    // data entry for one triangle, and one triangle index for one reference. Code that replaces
    // one of a pair has to replace the other, since the element count of one stands for both.
    Rendering::StorageBuffer<uint> MeshProceduralComponent::s_voxelBuffer;
    Rendering::StorageBuffer<glm::uvec4> MeshProceduralComponent::s_subtileBuffer;
    Rendering::StorageBuffer<SDFTriangle> MeshProceduralComponent::s_triangleBuffer;
    Rendering::StorageBuffer<glm::uvec2> MeshProceduralComponent::s_triangleDataBuffer;
    Rendering::StorageBuffer<uint> MeshProceduralComponent::s_triangleIndexBuffer;
    Rendering::StorageBuffer<glm::uvec2> MeshProceduralComponent::s_referenceBuffer;
    // Goes up when the storage is enlarged or released. Read-back slots remember the value they
    // were filled under, and only equality is tested, so it does no harm if one step raises it
    // more than once.
    uint MeshProceduralComponent::s_storageGeneration = 0;
    // Counts ended turns, while s_lastBuildTurn holds the value it had at the latest build of any
    // component. Their unsigned difference stays right when the counter wraps.
    uint MeshProceduralComponent::s_turn = 0;
    uint MeshProceduralComponent::s_lastBuildTurn = 0;

    namespace
    {
        constexpr uint INSTANCE_BATCH_SIZE = 64;
        // Cells per subtile: one tile of 4x4x4.
        constexpr uint64 VOXELS_PER_SUBTILE = 64;

        void Use(const Rendering::Kernel& kernel)
        {
            // Dispatches take the pipeline state from this static, so Use has to come before the
            // dispatch meant for that kernel, and it stays in force until the next Use.
            Rendering::RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
        }

        // n + (n + 1) / 2, the size storage grows to for a needed count n.
        uint64 Grown(uint64 needed)
        {
            // The headroom keeps a slightly larger count on a later build from forcing another
            // growth: 1000 needed gives 1500, and 5 gives 8. The sum is 64-bit because a 32-bit
            // count near its limit would wrap here.
            return needed + (needed + 1) / 2;
        }

        // A block that GL cannot bind whole would be bound truncated and written past its end.
        template <typename T>
        ErrorCode CheckBlock(const char* name, uint64 count)
        {
            // The count is tested as well as the bytes because callers narrow it to uint when they
            // create the buffer, and a wrapped count would quietly make a small one. Sizes are
            // therefore kept in 64 bits until this check has passed.
            const uint64 bytes = count * sizeof(T);
            if (count > 0xFFFFFFFFull || !Rendering::FitsStorageBlock(bytes))
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                                    "The mesh SDF builder's %s would need %llu bytes, more than a storage block holds",
                                    name, (unsigned long long)bytes);
            return ERROR_CODE_NONE;
        }

        // Direct dispatches of more groups than an axis takes spread over y.
        ErrorCode DispatchLinear(uint64 groups)
        {
            // The group count is spread over x and y, so kernels dispatched this way have to work
            // out their linear index from both axes.
            const glm::uvec2 split = Rendering::SplitGroupCount(groups);
            CHECK_STEP(Rendering::RenderInterface::Dispatch(split.x, split.y, 1),
                       "Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1)");
            return ERROR_CODE_NONE;
        }
    } // namespace

    void GenerateSDFProgram::declareParameters()
    {
        using namespace Rendering;
        // Each member receives the index that build later hands to getParameter or BindRange, so a
        // parameter has to be declared here before it can be bound there. The string is the name
        // on the shader's side.
        DeclareParameter(m_meshDataBuffer, "MeshDataBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_sdfBuffer, "SDFBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        // The flooding input and output are separate parameters because two textures swap these
        // roles from step to step.
        DeclareParameter(m_jfaBuffer, "JFABuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwJfaBuffer, "RWJFABuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_voxelBuffer, "VoxelBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_triangleBuffer, "TriangleBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_triangleDataBuffer, "TriangleDataBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_triangleIndexBuffer, "TriangleIndexBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_triangleCountBuffer, "TriangleCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_triangleOffsetBuffer, "TriangleOffsetBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_referenceBuffer, "ReferenceBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_referenceCountBuffer, "ReferenceCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_clearTileBuffer, "ClearTileBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_clearTileCountBuffer, "ClearTileCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_occupiedTileBuffer, "OccupiedTileBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_occupiedTileIndexBuffer, "OccupiedTileIndexBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_occupiedTileCountBuffer, "OccupiedTileCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_subtileBuffer, "SubtileBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_subtileCountBuffer, "SubtileCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_tileCountBuffer, "TileCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        // Kernels write the group counts here and DispatchIndirect then consumes them, so the CPU
        // never learns how many groups ran.
        DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_asyncReadbackBuffer, "AsyncReadbackBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_groupSize, "GroupSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridScale, "GridScale", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridBias, "GridBias", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridDimensions, "GridDimensions", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxSubtileCount, "MaxSubtileCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxTriangleCount, "MaxTriangleCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxReferenceCount, "MaxReferenceCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxTriangleCountPerTile, "MaxTriangleCountPerTile", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_sweepDirection, "SweepDirection", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_jfaPassIndex, "JFAPassIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_jfaPassCount, "JFAPassCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_jfaDirection, "JFADirection", SHADER_PARAMETER_ACCESS_READ);
    }

// Makes one getter for each kernel, with the same token serving as function name and kernel name:
// FastClear gives GetFastClearKernel and the string "FastClear". The local static is constructed
// on the first call, which C++ makes thread-safe, and later calls return the same object. X, Y and
// Z are the local group size.
#define GENERATE_SDF_KERNEL(Name, X, Y, Z)                                                                             \
    const Rendering::Kernel& GenerateSDFProgram::Get##Name##Kernel()                                                   \
    {                                                                                                                  \
        static const Rendering::Kernel s_kernel(#Name, X, Y, Z);                                                       \
        return s_kernel;                                                                                               \
    }
    // CaptureTriangles is drawn through a graphics pipeline state rather than dispatched, so build
    // makes no use of its group size. The sizes of the others feed the group counts and the
    // GroupSize parameter.
    GENERATE_SDF_KERNEL(CaptureTriangles, 1, 1, 1)
    GENERATE_SDF_KERNEL(ClearCounters, 128, 1, 1)
    GENERATE_SDF_KERNEL(ScatterReferences, 128, 1, 1)
    GENERATE_SDF_KERNEL(TileSplitting, 128, 1, 1)
    GENERATE_SDF_KERNEL(SortReferences, 128, 1, 1)
    GENERATE_SDF_KERNEL(GenerateSDF, 64, 1, 1)
    GENERATE_SDF_KERNEL(ResolveSDF, 64, 1, 1)
    GENERATE_SDF_KERNEL(FastClear, 64, 1, 1)
    GENERATE_SDF_KERNEL(JumpFlooding, 4, 4, 4)
    GENERATE_SDF_KERNEL(FastSweeping, 16, 16, 1)
    GENERATE_SDF_KERNEL(WriteClearTileCount, 1, 1, 1)
    GENERATE_SDF_KERNEL(WriteSDFArgs, 1, 1, 1)
#undef GENERATE_SDF_KERNEL

    ErrorCode MeshProceduralComponent::ReleaseScratchResources()
    {
        // The voxel buffer goes first, and its handle is what build and EndTurn test on behalf of
        // the whole set. Once it is gone, the next build creates all six again.
        CHECK_STEP(s_voxelBuffer.destroy(), "s_voxelBuffer.destroy()");
        CHECK_STEP(s_subtileBuffer.destroy(), "s_subtileBuffer.destroy()");
        CHECK_STEP(s_triangleBuffer.destroy(), "s_triangleBuffer.destroy()");
        CHECK_STEP(s_triangleDataBuffer.destroy(), "s_triangleDataBuffer.destroy()");
        CHECK_STEP(s_triangleIndexBuffer.destroy(), "s_triangleIndexBuffer.destroy()");
        CHECK_STEP(s_referenceBuffer.destroy(), "s_referenceBuffer.destroy()");
        return ERROR_CODE_NONE;
    }

    // Guesses first sizes from CPU-side counts, with the worst case that every triangle touches
    // every tile, capped at the initial limits. 12 triangles over 8 tiles ask for 96 references if
    // the limit allows. A guess that proves too small is corrected by stepReadback.
    MeshProceduralComponent::StorageSizes MeshProceduralComponent::FitStorage(uint64 triangleCount, uint64 tileCount)
    {
        // A triangle is referenced once per tile its box touches, and a tile takes one subtile per
        // SUBTILE_CAPACITY references: counts past the first sizes are left to the read-back.
        const uint64 perTriangle = std::max<uint64>(tileCount, 1);
        // Dividing the limit instead of multiplying the counts keeps the test free of overflow,
        // and the product below is formed only once it is known to fit. The lower bound of 1 keeps
        // an empty capture from asking for empty buffers.
        const uint64 references = triangleCount > INITIAL_REFERENCE_COUNT / perTriangle
                                      ? uint64(INITIAL_REFERENCE_COUNT)
                                      : std::max<uint64>(triangleCount * perTriangle, 1);
        // An occupied tile needs at least one subtile, and there cannot be more occupied tiles
        // than references. The second term, rounded up, adds the subtiles needed when references
        // fill them to capacity.
        const uint64 subtiles = std::min<uint64>(
            std::min(tileCount, references) + (references + SUBTILE_CAPACITY - 1) / SUBTILE_CAPACITY,
            INITIAL_SUBTILE_COUNT);
        StorageSizes sizes;
        sizes.m_subtileCount = subtiles;
        sizes.m_triangleCount = std::max<uint64>(triangleCount, 1);
        sizes.m_referenceCount = references;
        return sizes;
    }

    ErrorCode MeshProceduralComponent::CreateStorage(const StorageSizes& sizes)
    {
        // The four checks come before the first create, so a refused size leaves the present
        // buffers as they were. Triangle data and triangle indices need no check of their own:
        // their elements are smaller than the SDFTriangle and reference elements checked at the
        // same counts.
        const uint64 voxelCount = sizes.m_subtileCount * VOXELS_PER_SUBTILE;
        CHECK(CheckBlock<uint>("voxels", voxelCount));
        CHECK(CheckBlock<glm::uvec4>("subtiles", sizes.m_subtileCount));
        CHECK(CheckBlock<SDFTriangle>("triangles", sizes.m_triangleCount));
        CHECK(CheckBlock<glm::uvec2>("references", sizes.m_referenceCount));
        CHECK_STEP(s_voxelBuffer.create(uint(voxelCount)), "s_voxelBuffer.create(maxVoxelCount)");
        CHECK_STEP(s_subtileBuffer.create(uint(sizes.m_subtileCount)), "s_subtileBuffer.create(maxSubtileCount)");
        CHECK_STEP(s_triangleBuffer.create(uint(sizes.m_triangleCount)), "s_triangleBuffer.create(maxTriangleCount)");
        CHECK_STEP(s_triangleDataBuffer.create(uint(sizes.m_triangleCount)),
                   "s_triangleDataBuffer.create(maxTriangleCount)");
        CHECK_STEP(s_triangleIndexBuffer.create(uint(sizes.m_referenceCount)),
                   "s_triangleIndexBuffer.create(maxReferenceCount)");
        CHECK_STEP(s_referenceBuffer.create(uint(sizes.m_referenceCount)), "s_referenceBuffer.create(maxReferenceCount)");
        return ERROR_CODE_NONE;
    }

    // Closes a turn and frees the shared storage once it has gone unused for more than
    // IDLE_TURN_LIMIT turns. The difference is taken before the counter moves, so a build made in
    // the turn now ending counts as 0 idle turns; with the last build in turn 10, the end of turn
    // 13 gives 3.
    ErrorCode MeshProceduralComponent::EndTurn()
    {
        // The turns that ended since the one of the last build.
        const uint idleTurns = s_turn - s_lastBuildTurn;
        ++s_turn;
        if (idleTurns <= IDLE_TURN_LIMIT || s_voxelBuffer.getBuffer() == 0)
            return ERROR_CODE_NONE;
        // A build still waiting for its counts ran on storage that is gone: it confirms nothing.
        ++s_storageGeneration;
        CHECK_STEP(ReleaseScratchResources(), "ReleaseScratchResources()");
        OS::ReleaseFreeMemory();
        return ERROR_CODE_NONE;
    }

    // Runs on worker threads, once for each captured mesh. Entries that no longer resolve, or that
    // yield no mesh, are left out, so the list may end up shorter than the capture.
    void MeshProceduralComponent::updateItem(uint i)
    {
        const Instance* instance = m_capturedMeshes[i].resolve();
        if (!instance)
            return;
        // The field takes the listed meshes whether or not the scene's passes draw them.
        Instance copy = *instance;
        // The flag is cleared on a copy because the scene's own instance must keep it.
        copy.m_flags &= ~uint(Instance::INSTANCE_FLAG_UNLINKED);
        Rendering::RenderInstance renderInstance;
        Scene::ComputeInstanceBounds(renderInstance, copy);
        if (renderInstance.m_meshId == ObjectBase::NO_ID)
            return;
        // The atomic increment hands every worker a slot of its own, and relaxed order is enough
        // because nothing but uniqueness depends on it here. An item adds at most one entry, so a
        // list of meshCount entries cannot overrun. The order of entries may differ from run to
        // run.
        m_instanceList[m_instanceCount.fetch_add(1, std::memory_order_relaxed)] = renderInstance;
    }

    // Tells whether a cached field whose build is not yet confirmed should sit this turn out and
    // wait for its counts. It returns false without touching the ring when caching is off, the
    // field is confirmed, or the read-back has not started.
    bool MeshProceduralComponent::awaitReadback()
    {
        if (!m_cacheSignedDistance || m_built || m_ringCounter < 0)
            return false;
        m_readback.read(m_readbackBuffers);
        const uint slot = m_readback.m_ringIndex;
        const uint ring = slot % Rendering::FRAME_POOL_COUNT;
        // Once the ring has gone round, a slot with a generation holds the counts of an earlier
        // build, so there is something to examine and waiting ends. Before that, or with a slot
        // marked NO_GENERATION, the wait goes on.
        if (slot >= Rendering::FRAME_POOL_COUNT && m_slotGenerations[ring] != NO_GENERATION)
            return false;
        // Nothing is written into the slot this turn, so its read five steps on confirms nothing.
        m_ringCounter = int(slot);
        m_slotGenerations[ring] = NO_GENERATION;
        return true;
    }

    // Takes the counts of an earlier build from the ring, decides whether that build is valid and
    // enlarges what overflowed. It may replace the shared buffers, so build calls it after storage
    // exists and before binding anything.
    ErrorCode MeshProceduralComponent::stepReadback()
    {
        // A negative counter asks for a fresh start: the ring index is reset and the slots forget
        // their generations, so counts left from before cannot confirm the new field.
        if (m_ringCounter < 0)
        {
            m_readback.m_ringIndex = Rendering::AsyncReadback<glm::uvec4>::NOT_STARTED;
            std::fill(std::begin(m_slotGenerations), std::end(m_slotGenerations), NO_GENERATION);
        }
        // The counts needed are x for subtiles, y for triangles and z for references, as the
        // comparisons below use them.
        const glm::uvec4 required = m_readback.read(m_readbackBuffers);
        const uint slot = m_readback.m_ringIndex;
        m_ringCounter = int(slot);
        // Counts that cannot be read confirm nothing. Nor do those of a build that ran before the
        // storage last grew: a stage that overflowed then left the later stages' counts short, so
        // they may fit the grown storage while the field they describe had holes.
        const uint ring = slot % Rendering::FRAME_POOL_COUNT;
        if (slot < Rendering::FRAME_POOL_COUNT || !m_readbackBuffers[ring].getMappedData() ||
            m_slotGenerations[ring] == NO_GENERATION)
            return ERROR_CODE_NONE;
        // This is provisional: a matching generation confirms the build, but any overflow found
        // below takes the confirmation back through warn.
        m_built = m_slotGenerations[ring] == s_storageGeneration;

        // Raising the generation makes the counts of builds still in flight out of date, because
        // they ran on the storage about to be replaced.
        const auto warn = [this] {
            LOG_ONCE("Performance warning: re-allocating mesh SDF builder storage");
            ++s_storageGeneration;
            m_built = false;
        };
        // The comparison is with the present buffer, not the one the counted build used, so a late
        // report of an overflow already cured causes no second growth. For 1000 subtiles needed,
        // 1500 are made, together with 96000 voxels.
        if (required.x > s_subtileBuffer.getElementCount())
        {
            warn();
            const uint64 subtileCount = Grown(required.x);
            const uint64 maxVoxelCount = subtileCount * VOXELS_PER_SUBTILE;
            CHECK(CheckBlock<uint>("voxels", maxVoxelCount));
            CHECK(CheckBlock<glm::uvec4>("subtiles", subtileCount));
            CHECK_STEP(s_voxelBuffer.create(uint(maxVoxelCount)), "s_voxelBuffer.create(maxVoxelCount)");
            CHECK_STEP(s_subtileBuffer.create(uint(subtileCount)), "s_subtileBuffer.create(subtileCount)");
        }
        // Growth drops the old contents, which is harmless because the capture pass of this same
        // build writes the triangles again.
        if (required.y > s_triangleBuffer.getElementCount())
        {
            warn();
            const uint64 triangleCount = Grown(required.y);
            CHECK(CheckBlock<SDFTriangle>("triangles", triangleCount));
            CHECK_STEP(s_triangleDataBuffer.create(uint(triangleCount)), "s_triangleDataBuffer.create(triangleCount)");
            CHECK_STEP(s_triangleBuffer.create(uint(triangleCount)), "s_triangleBuffer.create(triangleCount)");
        }
        if (required.z > s_referenceBuffer.getElementCount())
        {
            warn();
            const uint64 referenceCount = Grown(required.z);
            CHECK(CheckBlock<glm::uvec2>("references", referenceCount));
            CHECK_STEP(s_triangleIndexBuffer.create(uint(referenceCount)),
                       "s_triangleIndexBuffer.create(referenceCount)");
            CHECK_STEP(s_referenceBuffer.create(uint(referenceCount)), "s_referenceBuffer.create(referenceCount)");
        }
        return ERROR_CODE_NONE;
    }

    // Records and issues one complete build of the field. The order matters throughout: gather
    // instances, ensure storage, step the read-back, bind, then run the passes, each of which
    // works on what the earlier ones left in the buffers.
    ErrorCode MeshProceduralComponent::build(const glm::uvec3& gridDimensions, const glm::vec3& gridBias,
                                             const glm::vec3& gridScale)
    {
        using namespace Rendering;
        s_lastBuildTurn = s_turn;
        const Rendering::Internal::RenderStateScope renderState;
        // The texture is kept while the grid size stays the same and made anew when any dimension
        // changes.
        if (m_sdfBuffer.getTexture() == 0 || m_sdfBuffer.m_width != gridDimensions.x ||
            m_sdfBuffer.m_height != gridDimensions.y || m_sdfBuffer.m_depth != gridDimensions.z)
            CHECK_STEP(m_sdfBuffer.create(gridDimensions.x, gridDimensions.y, gridDimensions.z, TEXEL_FORMAT_R16F),
                       "m_sdfBuffer.create(gridDimensions.x, gridDimensions.y, gridDimensions.z, "
                       "Rendering::TEXEL_FORMAT_R16F)");
        // A build that stops half way leaves the field without a version.
        m_sdfBuffer.m_contentVersion = 0;

        // Tiles of 4x4x4 cells; the per-tile lists live in the frame's scratch memory.
        const glm::uvec3 tileGrid = (gridDimensions + 3u) / 4u;
        // The cast on the first factor makes the whole product 64-bit. Dimensions round up to
        // whole tiles: 130 cells make 33 tiles, the last only partly inside the grid.
        const uint64 tileCount = uint64(tileGrid.x) * tileGrid.y * tileGrid.z;
        // Keeps the count below 2^30, so a list with four bytes per tile has a size that fits in
        // 32 bits.
        if (tileCount > 0xFFFFFFFFull / 4)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "The mesh SDF builder cannot list %llu tiles",
                                (unsigned long long)tileCount);
        const uint T = uint(tileCount);

        // The capture's instances, gathered first so that storage made now fits their triangles.
        const uint meshCount = uint(m_capturedMeshes.size());
        m_instanceList = RenderPass::AllocateInstanceList(meshCount);
        if (!m_instanceList)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the instance list of %u meshes", meshCount);
        // The counter has to be zero before the workers start, since it is their next free slot.
        // It is read back after ParallelFor, when it has become the length of the list.
        m_instanceCount.store(0, std::memory_order_relaxed);
        ThreadPool::ParallelFor(meshCount, INSTANCE_BATCH_SIZE,
                                ThreadPool::ParallelForJob<&MeshProceduralComponent::updateItem>, this);
        const uint instanceCount = m_instanceCount.load(std::memory_order_relaxed);
        // Storage is missing on the first build and after an idle release. Only then do CPU counts
        // set the sizes: 36 indices count as 12 triangles. Otherwise the existing buffers are used
        // and grow through the read-back alone.
        if (s_voxelBuffer.getBuffer() == 0)
        {
            uint64 triangleCount = 0;
            for (uint i = 0; i < instanceCount; ++i)
                triangleCount += m_instanceList[i].m_indexCount / 3;
            CHECK(CreateStorage(FitStorage(triangleCount, tileCount)));
        }
        // The first four ranges hold one 4-byte entry per tile, while the six after them are
        // single counters. They are checked together below, before any is bound.
        const BufferRange tileCountBuffer = GpuScratch::Allocate<Size4>(T);
        const BufferRange clearTileBuffer = GpuScratch::Allocate<Size4>(T);
        const BufferRange occupiedTileBuffer = GpuScratch::Allocate<Size4>(T);
        const BufferRange occupiedTileIndexBuffer = GpuScratch::Allocate<Size4>(T);
        const BufferRange subtileCountBuffer = GpuScratch::Allocate<Size4>(1);
        const BufferRange triangleCountBuffer = GpuScratch::Allocate<Size4>(1);
        const BufferRange triangleOffsetBuffer = GpuScratch::Allocate<Size4>(1);
        const BufferRange referenceCountBuffer = GpuScratch::Allocate<Size4>(1);
        const BufferRange clearTileCountBuffer = GpuScratch::Allocate<Size4>(1);
        const BufferRange occupiedTileCountBuffer = GpuScratch::Allocate<Size4>(1);
        const BufferRange dispatchCommandBuffer = RenderInterface::AllocateDispatchCommands(1);
        for (const BufferRange* range :
             {&tileCountBuffer, &clearTileBuffer, &occupiedTileBuffer, &occupiedTileIndexBuffer, &subtileCountBuffer,
              &triangleCountBuffer, &triangleOffsetBuffer, &referenceCountBuffer, &clearTileCountBuffer,
              &occupiedTileCountBuffer, &dispatchCommandBuffer})
            CHECK(Rendering::Internal::CheckRange(*range));

        // Both textures are lent for this call only.
        ScratchTexture<Texture3D> jfaTextures[2];
        // Flooding reads one texture while it writes the other, so it needs two. With no flooding
        // passes nothing is borrowed.
        if (m_jfaPassCount > 0)
            for (ScratchTexture<Texture3D>& texture : jfaTextures)
            {
                texture = ScratchTexture<Texture3D>(gridDimensions.x, gridDimensions.y, gridDimensions.z);
                if (!texture.hasTexture())
                    return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                                        "The mesh SDF builder cannot borrow its jump flooding textures");
            }

        // This has to precede the bindings and the capacity parameters below, as either would
        // otherwise refer to buffers this call has just replaced.
        CHECK(stepReadback());

        GenerateSDFProgram& program = s_program;
        const Rendering::Internal::BindingsScope bindings(program);
        RenderInterface::s_program = &program;
        const auto parameter = [&program](uint index) -> ShaderParameter& { return program.getParameter(index); };
        const auto bindRange = [&program](uint index, const BufferRange& range) {
            Rendering::Internal::BindRange(program, index, range);
        };
        parameter(program.m_sdfBuffer).setImage(&m_sdfBuffer);
        // Without flooding the field itself fills both parameters, so they still have a valid
        // image bound. With flooding, texture 0 is bound to both, which makes it the input of the
        // first flooding step.
        Texture3D& jfaFirst = m_jfaPassCount > 0 ? *jfaTextures[0] : m_sdfBuffer;
        parameter(program.m_jfaBuffer).setImage(&jfaFirst);
        parameter(program.m_rwJfaBuffer).setImage(&jfaFirst);
        parameter(program.m_voxelBuffer).setBuffer(&s_voxelBuffer);
        parameter(program.m_triangleBuffer).setBuffer(&s_triangleBuffer);
        parameter(program.m_triangleDataBuffer).setBuffer(&s_triangleDataBuffer);
        parameter(program.m_triangleIndexBuffer).setBuffer(&s_triangleIndexBuffer);
        bindRange(program.m_triangleCountBuffer, triangleCountBuffer);
        bindRange(program.m_triangleOffsetBuffer, triangleOffsetBuffer);
        parameter(program.m_referenceBuffer).setBuffer(&s_referenceBuffer);
        bindRange(program.m_referenceCountBuffer, referenceCountBuffer);
        bindRange(program.m_clearTileBuffer, clearTileBuffer);
        bindRange(program.m_clearTileCountBuffer, clearTileCountBuffer);
        bindRange(program.m_occupiedTileBuffer, occupiedTileBuffer);
        bindRange(program.m_occupiedTileIndexBuffer, occupiedTileIndexBuffer);
        bindRange(program.m_occupiedTileCountBuffer, occupiedTileCountBuffer);
        parameter(program.m_subtileBuffer).setBuffer(&s_subtileBuffer);
        bindRange(program.m_subtileCountBuffer, subtileCountBuffer);
        bindRange(program.m_tileCountBuffer, tileCountBuffer);
        bindRange(program.m_dispatchCommandBuffer, dispatchCommandBuffer);
        // The slot whose counts stepReadback has just looked at is reused for the counts of this
        // build.
        const uint ring = m_readback.m_ringIndex % FRAME_POOL_COUNT;
        parameter(program.m_asyncReadbackBuffer).setBuffer(&m_readbackBuffers[ring]);
        // Taken after stepReadback, so the slot carries the generation of the storage this build
        // really runs on, even if that storage has just grown.
        m_slotGenerations[ring] = s_storageGeneration;
        parameter(program.m_gridScale).setValue(gridScale);
        parameter(program.m_gridBias).setValue(gridBias);
        parameter(program.m_gridDimensions).setValue(gridDimensions);
        // The capacities come from the buffers as they are now, so the kernels see the sizes left
        // by any growth above.
        parameter(program.m_maxSubtileCount).setValue(s_subtileBuffer.getElementCount());
        parameter(program.m_maxTriangleCount).setValue(s_triangleBuffer.getElementCount());
        parameter(program.m_maxReferenceCount).setValue(s_referenceBuffer.getElementCount());
        parameter(program.m_maxTriangleCountPerTile).setValue(GenerateSDFProgram::MAX_TRIANGLE_COUNT_PER_TILE);
        parameter(program.m_jfaPassCount).setValue(m_jfaPassCount);

        {
            const ::Internal::DebugGroupScope group("CaptureSDF");
            // Commands and constants are reserved for every captured mesh, but the draw range
            // below is cut to those that resolved.
            const BufferRange drawCommandBuffer = RenderInterface::AllocateDrawCommands(meshCount);
            const BufferRange instanceConstants = RenderInterface::AllocateConstantBuffer<Size64>(meshCount);
            // The draw covers the instances that resolved to meshes, in the order the workers
            // listed them.
            const BufferRange draws{drawCommandBuffer.m_texture, drawCommandBuffer.m_start, instanceCount};
            CHECK(BuildDrawCommands(draws, instanceConstants, m_instanceList));
            bindRange(program.m_meshDataBuffer, instanceConstants);

            Use(GenerateSDFProgram::GetClearCountersKernel());
            // Counters and per-tile entries live in scratch memory, so they are cleared before the
            // capture begins to add to them.
            CHECK(DispatchLinear(GenerateSDFProgram::GetClearCountersKernel().getGroupCount(T)));
            // With no instances only the draw is skipped. The later passes still run on the
            // cleared counters, so an empty capture also goes through to a finished field.
            if (instanceCount != 0)
            {
                RenderInterface::s_graphicsPipelineState =
                    GenerateSDFProgram::GetCaptureTrianglesKernel().getGraphicsPipelineState();
                CHECK_STEP(RenderInterface::Submit(draws), "Rendering::RenderInterface::Submit(drawCommandBuffer)");
            }
        }
        {
            const ::Internal::DebugGroupScope group("CompactSDF");
            const Kernel& scatter = GenerateSDFProgram::GetScatterReferencesKernel();
            // WriteSDFArgs has no CPU-side count to work from: it turns a GPU count into groups of
            // this size for the indirect dispatch of the scatter kernel, so the value must be set
            // first.
            parameter(program.m_groupSize).setValue(scatter.getLocalWorkSize()[0]);
            Use(GenerateSDFProgram::GetWriteSDFArgsKernel());
            CHECK_STEP(RenderInterface::Dispatch(1, 1, 1), "Rendering::RenderInterface::Dispatch(1, 1, 1)");
            Use(scatter);
            CHECK_STEP(RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start),
                       "Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)");
            const Kernel& sort = GenerateSDFProgram::GetSortReferencesKernel();
            // The size set is that of the sort, although TileSplitting is dispatched next.
            // TileSplitting is the only kernel between the two indirect dispatches, so the size in
            // force must suit the sort that follows.
            parameter(program.m_groupSize).setValue(sort.getLocalWorkSize()[0]);
            Use(GenerateSDFProgram::GetTileSplittingKernel());
            CHECK(DispatchLinear(GenerateSDFProgram::GetTileSplittingKernel().getGroupCount(T)));
            Use(sort);
            CHECK_STEP(RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start),
                       "Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)");
        }
        {
            const ::Internal::DebugGroupScope group("GenerateSDF");
            // The order of the two kernels matters: distances are generated per subtile first and
            // resolved into the field second.
            for (const Kernel* kernel :
                 {&GenerateSDFProgram::GetGenerateSDFKernel(), &GenerateSDFProgram::GetResolveSDFKernel()})
            {
                Use(*kernel);
                CHECK_STEP(RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start),
                           "Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)");
            }
            // The same command buffer now serves another kernel, so its arguments may be rewritten
            // only after ResolveSDF has been dispatched and must be in place before FastClear.
            Use(GenerateSDFProgram::GetWriteClearTileCountKernel());
            CHECK_STEP(RenderInterface::Dispatch(1, 1, 1), "Rendering::RenderInterface::Dispatch(1, 1, 1)");
            Use(GenerateSDFProgram::GetFastClearKernel());
            CHECK_STEP(RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start),
                       "Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)");
        }
        if (m_jfaPassCount > 0)
        {
            const ::Internal::DebugGroupScope group("FloodSDF");
            const Kernel& kernel = GenerateSDFProgram::GetJumpFloodingKernel();
            Use(kernel);
            const uint numGroupsX = kernel.calculateNumGroupsX(gridDimensions.x);
            const uint numGroupsY = kernel.calculateNumGroupsY(gridDimensions.y);
            const uint localZ = kernel.getLocalWorkSize()[2];
            // Rounds up so that a partial group covers the last cells: a depth of 130 with groups
            // of 4 gives 33.
            const uint numGroupsZ = (gridDimensions.z + localZ - 1) / localZ;
            uint k = 0;
            for (uint pass = 0; pass < m_jfaPassCount; ++pass)
                for (uint axis = 0; axis < 3; ++axis)
                {
                    // The write target alternates 1, 0, 1 and so on, starting opposite the texture
                    // bound as input. A pass takes three steps, so one pass ends in texture 1 and
                    // two passes end in texture 0.
                    k = 1 - k;
                    parameter(program.m_jfaPassIndex).setValue(pass);
                    parameter(program.m_jfaDirection).setValue(glm::uvec3(axis == 0, axis == 1, axis == 2));
                    parameter(program.m_rwJfaBuffer).setImage(&*jfaTextures[k]);
                    CHECK_STEP(RenderInterface::Dispatch(numGroupsX, numGroupsY, numGroupsZ),
                               "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, numGroupsZ)");
                    // The texture just written becomes the input of the next step. After the last
                    // step it stays bound, so the kernels that follow see the final flooding
                    // result.
                    parameter(program.m_jfaBuffer).setImage(&*jfaTextures[k]);
                }
        }
        {
            const ::Internal::DebugGroupScope group("SweepSDF");
            // The switch is set before Use fetches the pipeline state and lasts to the end of this
            // block, covering all three sweeps.
            const Rendering::Internal::SwitchScope filter(s_filterSDFLeaksSwitch, m_filterSDFLeaks);
            const Kernel& kernel = GenerateSDFProgram::GetFastSweepingKernel();
            Use(kernel);
            const glm::uvec3 d = gridDimensions;
            // A sweep runs along whole lines of the grid, so its groups cover the plane of the
            // other two axes. For a grid of 64 x 32 x 128, axis 0 takes the 32 x 128 plane, which
            // is 2 by 8 groups of 16 x 16.
            const glm::uvec2 across[3] = {{d.y, d.z}, {d.x, d.z}, {d.x, d.y}};
            for (uint axis = 0; axis < 3; ++axis)
            {
                parameter(program.m_sweepDirection).setValue(axis);
                const uint numGroupsX = kernel.calculateNumGroupsX(across[axis].x);
                const uint numGroupsY = kernel.calculateNumGroupsY(across[axis].y);
                CHECK_STEP(RenderInterface::Dispatch(numGroupsX, numGroupsY, 1),
                           "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)");
            }
        }
        // Reached only when every step has succeeded. An early return leaves the version at the 0
        // set near the start, which marks the field as incomplete.
        m_sdfBuffer.m_contentVersion = Texture3D::NextContentVersion();
        return ERROR_CODE_NONE;
    }
}
