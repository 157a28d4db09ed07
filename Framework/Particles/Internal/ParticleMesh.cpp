/*
 * Turns a list of mesh instances into GPU draws, then builds prefix-sum tables over those draws
 * and their triangles. GatherMeshInstances resolves the handles in parallel and fills the draw
 * commands. A ParticleMesh then takes these commands either through scanInstances, which stops at
 * the per-draw table and a total, or through scanTriangles, which also runs the draws to fill a
 * per-triangle table. Both share writeInstanceTables. The triangle table is sized by the larger of
 * a CPU estimate and a count read back from earlier frames.
 */
#include "Particles/Internal/ParticleMesh.h"

#include "RenderInstance.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/GpuAlgorithms.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderPass.h"
#include "ThreadPool.h"

#include <algorithm>
#include <atomic>

namespace Particles::Internal
{
    // One program object is shared by every ParticleMesh, so each scan opens a BindingsScope
    // before it binds anything.
    ParticleMeshProgram g_particleMeshProgram;

    namespace
    {
        using Bind = Rendering::ProgramBinder<g_particleMeshProgram>;
        constexpr uint GATHER_BATCH_SIZE = 64;

        // The parallel gather's shared state: each item resolves one handle and appends the
        // render instance of a live instance with a mesh at a slot of its own.
        struct InstanceGather
        {
            // Borrowed from the caller, as is m_list, and used only while the parallel loop runs.
            // m_list needs room for one entry per handle, since every item may append.
            const ObjectRef<Instance>* m_references;
            Rendering::RenderInstance* m_list;
            std::atomic<uint> m_count{0};

            // Runs on several threads at once. Slots go out in the order the items finish, so the
            // list does not keep the order of the handles.
            void gatherItem(uint i)
            {
                const Instance* instance = m_references[i].resolve();
                // A handle whose instance is gone is skipped before a slot is taken, so the list
                // has no gaps.
                if (!instance)
                    return;
                // Particles use the listed meshes whether or not the scene's passes draw them,
                // and the draw stands for no instance of the frame's own lists.
                Instance copy = *instance;
                copy.m_id = ObjectBase::NO_ID;
                // Both changes are made on the copy, so the scene's own instance keeps its id and
                // flags.
                copy.m_flags &= ~uint(Instance::INSTANCE_FLAG_UNLINKED);
                Rendering::RenderInstance renderInstance;
                // Both matrices get a defined value before ComputeInstanceBounds receives the
                // struct.
                renderInstance.m_worldMatrix = glm::mat4(1.0f);
                renderInstance.m_previousWorldMatrix = glm::mat4(1.0f);
                Scene::ComputeInstanceBounds(renderInstance, copy);
                // An instance without a mesh has nothing to draw and takes no slot either.
                if (renderInstance.m_meshId == ObjectBase::NO_ID)
                    return;
                // fetch_add returns the old value, so items that meet at 5 get 5, 6 and 7 and
                // never share a slot. Relaxed order is enough, because the entries are read only
                // after the loop has ended.
                m_list[m_count.fetch_add(1, std::memory_order_relaxed)] = renderInstance;
            }
        };

        // The triangles the draws will hold, as far as the CPU knows: a mesh whose geometry the
        // GPU writes counts with what its blocks hold, unless its own draw range says more.
        uint EstimateTriangleCount(const Rendering::RenderInstance* instances, uint count)
        {
            // Summed in 64 bits, so that many large meshes cannot wrap the total before it is
            // clamped.
            uint64 estimate = 0;
            for (uint i = 0; i < count; ++i)
            {
                const Rendering::RenderInstance& instance = instances[i];
                const Scene::DynamicMeshBlocks* blocks = Scene::s_dynamicMeshBlocks.find(instance.m_meshId);
                // A mesh with no blocks, or with blocks not in use, counts as 0 here, which leaves
                // the instance's own index count to decide.
                const uint dynamicIndexCount = blocks && blocks->m_used ? blocks->m_indexCount : 0;
                // Three indices make a triangle: blocks with 300 indices and a draw range of 360
                // give max(300, 360) / 3 = 120.
                estimate += std::max(dynamicIndexCount, instance.m_indexCount) / 3;
            }
            // Clamped to the largest uint. A plain cast would turn a total just above that limit
            // into a very small one.
            return uint(std::min<uint64>(estimate, 0xFFFFFFFFull));
        }
    } // namespace

    // Clears draws first, so a failed call never leaves the caller with the ranges of an earlier
    // one. Dead handles and instances without a mesh are dropped silently, so m_count may be lower
    // than the number of handles.
    ErrorCode GatherMeshInstances(const std::vector<ObjectRef<Instance>>& instances, MeshInstanceDraws& draws)
    {
        using namespace Rendering;
        draws = MeshInstanceDraws{};
        const uint count = uint(instances.size());
        // Sized for the worst case, where every handle yields an instance; the number that do is
        // known only after the gather.
        RenderInstance* list = RenderPass::AllocateInstanceList(count);
        if (!list)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the instance list of %u meshes", count);
        InstanceGather gather;
        gather.m_references = instances.data();
        gather.m_list = list;
        if (count != 0)
            ThreadPool::ParallelFor(count, GATHER_BATCH_SIZE, ThreadPool::ParallelForJob<&InstanceGather::gatherItem>,
                                    &gather);
        // gather lives on this stack frame and the list is used from here on, so the parallel loop
        // must have finished all its items by this point.
        const uint gathered = gather.m_count.load(std::memory_order_relaxed);

        draws.m_instances = list;
        draws.m_count = gathered;
        // Sized by what was gathered and not by what was asked for: 10 handles of which 2 are dead
        // give 8 commands and 8 blocks of 64 bytes.
        draws.m_drawCommandBuffer = RenderInterface::AllocateDrawCommands(gathered);
        draws.m_meshDataBuffer = RenderInterface::AllocateConstantBuffer<Size64>(gathered);
        // Nothing to draw is a success. It returns before the range checks, which an allocation of
        // zero elements need not pass.
        if (gathered == 0)
            return ERROR_CODE_NONE;
        CHECK_STEP(Rendering::Internal::CheckRange(draws.m_drawCommandBuffer),
                   "Rendering::RenderInterface::AllocateDrawCommands(instanceCount)");
        CHECK_STEP(Rendering::Internal::CheckRange(draws.m_meshDataBuffer),
                   "Rendering::RenderInterface::AllocateConstantBuffer<Size64>(instanceCount)");
        // The list is passed without a length; the number of draws comes with the command range.
        CHECK_STEP(BuildDrawCommands(draws.m_drawCommandBuffer, draws.m_meshDataBuffer, list),
                   "Rendering::BuildDrawCommands(drawCommandBuffer, meshDataBuffer, instanceBuffer)");
        return ERROR_CODE_NONE;
    }

    // ---- Program ----

    void ParticleMeshProgram::declareParameters()
    {
        using namespace Rendering;
        // These handles serve all four kernels. The index tables are read and written, while the
        // draw commands are only read, as the draws themselves consume them too.
        DeclareParameter(m_meshDataBuffer, "MeshDataBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_drawCommandBuffer, "DrawCommandBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_asyncReadbackBuffer, "AsyncReadbackBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_instanceIndexBuffer, "InstanceIndexBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_triangleAreaBuffer, "TriangleAreaBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_triangleCountBuffer, "TriangleCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_triangleIndexBuffer, "TriangleIndexBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_maxTriangleCount, "MaxTriangleCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_instanceCount, "InstanceCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_groupSize, "GroupSize", SHADER_PARAMETER_ACCESS_READ);
    }

    DEFINE_PROGRAM_KERNEL(ParticleMeshProgram, WriteInstanceBuffer, 64)
    DEFINE_PROGRAM_KERNEL(ParticleMeshProgram, WriteTriangleBuffer, 64)
    DEFINE_PROGRAM_KERNEL(ParticleMeshProgram, WriteTriangleArgs, 1)
    DEFINE_PROGRAM_KERNEL(ParticleMeshProgram, WriteTriangleCount, 1)

    // ---- Mesh ----

    ParticleMesh::ParticleMesh() : m_typeRecord(&TypeRecordOf<ParticleMesh>()) {}

    ParticleMesh::~ParticleMesh()
    {
        for (Rendering::StorageBuffer<uint>& buffer : m_asyncTriangleCountBuffers)
            buffer.destroy();
        m_triangleIndexBuffer.destroy();
        m_triangleCountBuffer.destroy();
        m_triangleAreaBuffer.destroy();
        m_instanceIndexBuffer.destroy();
    }

    // Fills the per-draw table and scans it in place, so values of 12, 2 and 8 become the starts
    // 0, 12 and 14. The caller must have created the buffers, opened the scopes and set s_program.
    // The bindings made here stay in place for the caller's next passes.
    ErrorCode ParticleMesh::writeInstanceTables(const Rendering::BufferRange& drawCommandBuffer)
    {
        using namespace Rendering;
        ParticleMeshProgram& program = g_particleMeshProgram;
        const uint count = drawCommandBuffer.m_count;
        const Kernel& writeInstanceBufferKernel = ParticleMeshProgram::GetWriteInstanceBufferKernel();
        Bind::Use(writeInstanceBufferKernel);
        Rendering::Internal::BindRange(program, program.m_drawCommandBuffer, drawCommandBuffer);
        Bind::SetBuffer(program.m_instanceIndexBuffer, m_instanceIndexBuffer);
        Bind::SetBuffer(program.m_triangleCountBuffer, m_triangleCountBuffer);
        Bind::SetValue(program.m_instanceCount, count);
        // With no draws the kernel would not run and the total of an earlier call would remain, so
        // the total is cleared instead.
        if (count > 0)
            CHECK_STEP(RenderInterface::Dispatch(writeInstanceBufferKernel.getGroupCount(count), 1, 1),
                       "Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1)");
        else
            CHECK_STEP(RenderInterface::Clear(m_triangleCountBuffer),
                       "Rendering::RenderInterface::Clear(m_triangleCountBuffer)");
        // With 0 draws the buffer may never have been created. It may also be longer than count,
        // but an exclusive sum depends only on the entries before it, so leftovers past the end
        // cannot change the starts in use.
        if (m_instanceIndexBuffer.getBuffer())
            CHECK_STEP(RenderInterface::ScanExclusiveSum(m_instanceIndexBuffer, m_instanceIndexBuffer),
                       "Rendering::RenderInterface::ScanExclusiveSum(m_instanceIndexBuffer, m_instanceIndexBuffer)");
        // The scan runs its own program.
        RenderInterface::s_program = &program;
        return ERROR_CODE_NONE;
    }

    // The short path: it needs no instance list or mesh data, draws nothing and leaves the
    // triangle tables alone.
    ErrorCode ParticleMesh::scanInstances(const Rendering::BufferRange& drawCommandBuffer)
    {
        using namespace Rendering;
        const Rendering::Internal::RenderStateScope renderState;
        ParticleMeshProgram& program = g_particleMeshProgram;
        const Rendering::Internal::BindingsScope bindings(program);
        RenderInterface::s_program = &program;
        const uint count = drawCommandBuffer.m_count;
        // Only ever replaced by a larger buffer, so a draw count that goes up and down does not
        // create one each frame.
        if (!m_instanceIndexBuffer.getBuffer() || m_instanceIndexBuffer.getElementCount() < count)
            CHECK_STEP(m_instanceIndexBuffer.create(count), "m_instanceIndexBuffer.create(drawCommandBuffer.m_count)");
        if (!m_triangleCountBuffer.getBuffer())
            CHECK_STEP(m_triangleCountBuffer.create(1), "m_triangleCountBuffer.create(1)");

        CHECK(writeInstanceTables(drawCommandBuffer));
        // Has to follow writeInstanceTables, whose results and bindings it works with. One group
        // is enough for a single total.
        Bind::Use(ParticleMeshProgram::GetWriteTriangleCountKernel());
        CHECK_STEP(RenderInterface::Dispatch(1, 1, 1), "Rendering::RenderInterface::Dispatch(1, 1, 1)");
        return ERROR_CODE_NONE;
    }

    ErrorCode ParticleMesh::scanTriangles(const Rendering::RenderInstance* instanceBuffer,
                                          const Rendering::BufferRange& drawCommandBuffer,
                                          const Rendering::BufferRange& meshDataBuffer)
    {
        using namespace Rendering;
        const uint count = drawCommandBuffer.m_count;
        // instanceBuffer may be null; the capacity then rests on the count read back alone.
        const uint estimate = instanceBuffer ? EstimateTriangleCount(instanceBuffer, count) : 0;
        const uint readBack = m_asyncTriangleCount.read(m_asyncTriangleCountBuffers);
        // The estimate covers meshes that are new this frame, while the late count covers
        // triangles the CPU does not know of. With 500 estimated and 800 read back, the table gets
        // room for 800.
        const uint maxTriangleCount = std::max(estimate, readBack);

        const Rendering::Internal::RenderStateScope renderState;
        ParticleMeshProgram& program = g_particleMeshProgram;
        const Rendering::Internal::BindingsScope bindings(program);
        RenderInterface::s_program = &program;
        const BufferRange dispatchCommandBuffer = RenderInterface::AllocateDispatchCommands(1);
        CHECK_STEP(Rendering::Internal::CheckRange(dispatchCommandBuffer),
                   "Rendering::RenderInterface::AllocateDispatchCommands(1)");

        if (!m_instanceIndexBuffer.getBuffer() || m_instanceIndexBuffer.getElementCount() < count)
            CHECK_STEP(m_instanceIndexBuffer.create(count), "m_instanceIndexBuffer.create(drawCommandBuffer.m_count)");
        if (!m_triangleAreaBuffer.getBuffer())
            CHECK_STEP(m_triangleAreaBuffer.create(1), "m_triangleAreaBuffer.create(1)");
        if (!m_triangleCountBuffer.getBuffer())
            CHECK_STEP(m_triangleCountBuffer.create(1), "m_triangleCountBuffer.create(1)");
        if (!m_triangleIndexBuffer.getBuffer() || m_triangleIndexBuffer.getElementCount() < maxTriangleCount)
            CHECK_STEP(m_triangleIndexBuffer.create(maxTriangleCount), "m_triangleIndexBuffer.create(maxTriangleCount)");

        CHECK(writeInstanceTables(drawCommandBuffer));

        const Kernel& writeTriangleBufferKernel = ParticleMeshProgram::GetWriteTriangleBufferKernel();
        Rendering::Internal::BindRange(program, program.m_meshDataBuffer, meshDataBuffer);
        Bind::SetBuffer(program.m_triangleAreaBuffer, m_triangleAreaBuffer);
        Bind::SetBuffer(program.m_triangleIndexBuffer, m_triangleIndexBuffer);
        // This is the figure for the current frame. The buffer may be larger, left from a frame
        // with more triangles.
        Bind::SetValue(program.m_maxTriangleCount, maxTriangleCount);
        // Without draws or without room for a triangle nothing would write the area, so it is
        // cleared and does not keep the value of an earlier frame.
        if (count > 0 && maxTriangleCount > 0)
        {
            // The same kernel runs twice: here through its graphics pipeline, driven by the mesh
            // draws, and at the end as a compute dispatch.
            RenderInterface::s_graphicsPipelineState = writeTriangleBufferKernel.getGraphicsPipelineState();
            CHECK_STEP(RenderInterface::Draw(drawCommandBuffer.m_start, drawCommandBuffer.m_count),
                       "Rendering::RenderInterface::Submit(drawCommandBuffer)");
        }
        else
        {
            CHECK_STEP(RenderInterface::Clear(m_triangleAreaBuffer),
                       "Rendering::RenderInterface::Clear(m_triangleAreaBuffer)");
        }
        // Scanned in place, after the draws have written it. If no frame has had a triangle yet,
        // there is no buffer to scan.
        if (m_triangleIndexBuffer.getBuffer())
            CHECK_STEP(RenderInterface::ScanExclusiveSum(m_triangleIndexBuffer, m_triangleIndexBuffer),
                       "Rendering::RenderInterface::ScanExclusiveSum(m_triangleIndexBuffer, m_triangleIndexBuffer)");
        RenderInterface::s_program = &program;

        // The read above stepped the ring: its slot is this frame's, whose value it read.
        StorageBuffer<uint>& readbackSlot =
            m_asyncTriangleCountBuffers[m_asyncTriangleCount.m_ringIndex % FRAME_POOL_COUNT];
        Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommandBuffer);
        // The slot may have no buffer yet. A scratch element then takes its place, so the kernel
        // always has a target to write to, and the value is simply dropped.
        if (readbackSlot.getBuffer())
            Bind::SetBuffer(program.m_asyncReadbackBuffer, readbackSlot);
        else
            Rendering::Internal::BindRange(program, program.m_asyncReadbackBuffer, GpuScratch::Allocate<Size4>(1));
        // The group size is that of WriteTriangleBuffer, which consumes the command, and not that
        // of the kernel writing it.
        Bind::SetValue(program.m_groupSize, writeTriangleBufferKernel.getLocalWorkSize()[0]);
        Bind::Use(ParticleMeshProgram::GetWriteTriangleArgsKernel());
        CHECK_STEP(RenderInterface::Dispatch(1, 1, 1), "Rendering::RenderInterface::Dispatch(1, 1, 1)");
        // The command is read as indirect arguments next: it must not stay bound for writing.
        Rendering::Internal::RedeclareParameter(program.getParameter(program.m_dispatchCommandBuffer));
        // The readback slot is released in the same way, so the last pass runs without it.
        Rendering::Internal::RedeclareParameter(program.getParameter(program.m_asyncReadbackBuffer));

        // Comes last, as it needs both the scanned triangle table and the command that
        // WriteTriangleArgs has just written.
        Bind::Use(writeTriangleBufferKernel);
        CHECK_STEP(RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start),
                   "Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)");
        return ERROR_CODE_NONE;
    }
}
