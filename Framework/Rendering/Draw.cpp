/*
 * Issues indexed indirect draws, compute dispatches, clears and buffer copies through OpenGL, and
 * turns render instances into the commands such draws consume. Draws and dispatches take their
 * program and pipeline state from shared s_ variables, which must be set before the call, and
 * report an error code when a needed piece is absent. Command indices refer to the pool of the
 * current frame slot, not to a buffer the caller passes. BuildDrawCommands fills mapped ranges on
 * worker threads and then hands the list of streamed meshes to RenderPass, so it has to run before
 * its range is submitted.
 */
#include "Rendering/Draw.h"

#include "RenderInstance.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderPass.h"
#include "Rendering/Rendering.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"
#include "ThreadPool.h"

#include <GL/glew.h>

#include <atomic>
#include <bit>

namespace Rendering
{
    namespace RenderInterface
    {
        namespace
        {
            // GL refuses a larger dispatch with an error and runs nothing, which would pass for
            // success; the limits are asked once.
            const uint* GetMaxGroupCounts()
            {
                // A zero first entry means the limits have not been fetched. The loop stores only
                // positive values, so later calls skip it.
                static uint s_maxGroupCounts[3] = {};
                if (s_maxGroupCounts[0] == 0)
                    for (uint axis = 0; axis < 3; ++axis)
                    {
                        GLint count = 0;
                        // Needs a current GL context. The limit is separate for each axis, hence
                        // the indexed query.
                        glGetIntegeri_v(GL_MAX_COMPUTE_WORK_GROUP_COUNT, axis, &count);
                        s_maxGroupCounts[axis] = count > 0 ? uint(count) : 65535u;
                    }
                return s_maxGroupCounts;
            }

            // Has to pass before InstallComputeState, which dereferences the program, the pipeline
            // state and its kernel without testing them.
            ErrorCode CheckDispatchState()
            {
                if (!s_program)
                    return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "No program object was supplied for dispatching");
                if (!s_computePipelineState || !s_computePipelineState->getKernel())
                    return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION,
                                        "No compute pipeline state object was supplied for dispatching");
                return ERROR_CODE_NONE;
            }

            ErrorCode InstallComputeState()
            {
                const ErrorCode code = s_program->installComputeShaderState(*s_computePipelineState->getKernel());
                if (code != ERROR_CODE_NONE)
                    return ReportError(code, __FILE__, __LINE__, "`%s' failed",
                                       "s_program->installComputeShaderState(s_computePipelineState->getKernel())");
                return ERROR_CODE_NONE;
            }

            // Shared path of Draw and DrawLines. Here start and count select commands in the pool,
            // not indices or vertices; each command carries its own index range.
            ErrorCode DrawIndexedIndirect(GLenum mode, uint start, uint count)
            {
                if (!s_program)
                    return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "No program object was supplied for drawing");
                // GL would refuse commands past the end of the pool and draw nothing.
                const BufferBase& pool = s_drawCommandBufferPool[GetFrameSlot()];
                // The sum is made in 64 bits because a 32-bit one could wrap: start 4294967295
                // with count 2 would give 1 and pass the test.
                if (uint64(start) + count > pool.getElementCount())
                    return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT,
                                        "The draw commands %u to %u lie outside the draw command pool of %u", start,
                                        start + count, pool.getElementCount());
                // Commands may have been completed by the GPU, so the barrier has to come before
                // the draw that fetches them.
                Program::InsertDrawMemoryBarrier();
                CHECK(InstallGraphicsPipelineState());
                const Kernel* kernel = s_graphicsPipelineState->getKernel();
                // A missing kernel is turned into an error code here, so it leaves through the
                // same failure branch as a failed install and no draw is issued.
                const ErrorCode code = kernel ? s_program->installGraphicsShaderState(*kernel)
                                              : REPORT_ERROR(ERROR_CODE_INVALID_OPERATION,
                                                             "The graphics pipeline state names no kernel");
                if (code != ERROR_CODE_NONE)
                    return ReportError(code, __FILE__, __LINE__, "`%s' failed",
                                       "s_program->installGraphicsShaderState(s_graphicsPipelineState->getKernel())");
                // With an indirect buffer bound, the pointer argument is a byte offset into it.
                // The final 0 is the stride and means tightly packed, so DrawCommand must match
                // GL's layout of five 32-bit words without padding; start 3 then begins at byte
                // 60.
                glMultiDrawElementsIndirect(mode, GL_UNSIGNED_INT,
                                            reinterpret_cast<const void*>(uintptr_t(start) * sizeof(DrawCommand)),
                                            GLsizei(count), 0);
                return ERROR_CODE_NONE;
            }
        } // namespace

        ErrorCode Draw(uint start, uint count)
        {
            return DrawIndexedIndirect(GL_TRIANGLES, start, count);
        }

        ErrorCode DrawLines(uint start, uint count)
        {
            return DrawIndexedIndirect(GL_LINES, start, count);
        }

        // Only the start and count are used, so the range must come from the draw command pool of
        // the current frame slot; its m_texture is not consulted.
        ErrorCode Submit(const BufferRange& range)
        {
            return Draw(range.m_start, range.m_count);
        }

        // Draws with whatever program and graphics pipeline state are current, using one freshly
        // allocated command per call.
        ErrorCode DrawFullscreenQuad()
        {
            const BufferRange drawCommandBuffer = AllocateDrawCommands(1);
            // The pool reported why it had nothing; writing through its mapping would crash.
            if (!drawCommandBuffer.m_texture || !drawCommandBuffer.m_texture->getMappedData())
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the fullscreen draw command");
            const Mesh& mesh = Scene::s_fullscreenMesh;
            DrawCommand* commands = static_cast<DrawCommand*>(drawCommandBuffer.m_texture->getMappedData());
            // The values follow GL's order: index count, instance count, first index, base vertex,
            // base instance. The command must be written before Submit, which makes GL read it.
            commands[drawCommandBuffer.m_start] = {mesh.m_indexCount, 1, mesh.m_firstIndex,
                                                   std::int32_t(mesh.m_baseVertex), 0};
            CHECK(Submit(drawCommandBuffer));
            return ERROR_CODE_NONE;
        }

        // A group count of zero on an axis passes the checks, and GL then runs no groups without
        // raising an error.
        ErrorCode Dispatch(uint groupsX, uint groupsY, uint groupsZ)
        {
            if (const ErrorCode code = CheckDispatchState())
                return code;
            const uint* maxGroups = GetMaxGroupCounts();
            if (groupsX > maxGroups[0] || groupsY > maxGroups[1] || groupsZ > maxGroups[2])
                return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT,
                                    "The dispatch of %u x %u x %u groups exceeds the limit of %u x %u x %u", groupsX,
                                    groupsY, groupsZ, maxGroups[0], maxGroups[1], maxGroups[2]);
            CHECK(InstallComputeState());
            glDispatchCompute(groupsX, groupsY, groupsZ);
            return ERROR_CODE_NONE;
        }

        // The group counts come from a command in GPU memory, so the CPU can check only the index.
        // A pool of 8 commands accepts 0 to 7.
        ErrorCode DispatchIndirect(uint index)
        {
            if (const ErrorCode code = CheckDispatchState())
                return code;
            const BufferBase& pool = s_dispatchCommandBufferPool[GetFrameSlot()];
            if (index >= pool.getElementCount())
                return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT,
                                    "The dispatch command %u lies outside the dispatch command pool of %u", index,
                                    pool.getElementCount());
            // A kernel may have written the group counts.
            Program::InsertBufferMemoryBarrier(pool);
            CHECK(InstallComputeState());
            // GL takes a byte offset into the bound dispatch indirect buffer, not an element
            // index.
            glDispatchComputeIndirect(GLintptr(uint64(index) * sizeof(DispatchCommand)));
            return ERROR_CODE_NONE;
        }

        ErrorCode Clear(BufferBase& buffer)
        {
            return Clear(buffer, 0, buffer.getElementCount());
        }

        ErrorCode Clear(uint mask)
        {
            // glClear obeys the current scissor and write masks, so the pipeline state is
            // installed first; otherwise the clear would follow what an earlier draw left.
            CHECK(InstallGraphicsPipelineState());
            glClear(mask);
            return ERROR_CODE_NONE;
        }

        // Each start is counted in elements of its own buffer, while count is in source elements.
        // Nothing is copied unless both segments fit entirely.
        ErrorCode Copy(BufferBase& destination, uint destinationStart, const BufferBase& source, uint sourceStart,
                       uint count)
        {
            if (!destination.getBuffer())
                return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The copy destination buffer was not created properly");
            if (!source.getBuffer())
                return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The copy source buffer was not created properly");
            // All sizes are worked out in 64-bit bytes, as the element sizes may differ. With
            // 4-byte source and 16-byte destination elements, copying 8 elements from source start
            // 2 to destination start 1 moves 32 bytes from offset 8 to offset 16.
            const uint64 sourceElementSize = source.getElementSize();
            const uint64 bytes = uint64(count) * sourceElementSize;
            const uint64 destinationOffset = uint64(destinationStart) * destination.getElementSize();
            const uint64 sourceOffset = uint64(sourceStart) * sourceElementSize;
            const uint64 destinationSize =
                uint64(destination.getElementCount()) * destination.getElementSize();
            const uint64 sourceSize = uint64(source.getElementCount()) * sourceElementSize;
            if (destinationSize < destinationOffset + bytes)
                return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "The copy destination segment is out of range");
            if (sourceSize < sourceOffset + bytes)
                return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "The copy source segment is out of range");
            Program::InsertBufferMemoryBarrier(source);
            // Placed after the range checks, so a rejected copy does not register a write to the
            // destination.
            VertexDataStore::NoteWrite(&destination);
            // Named copies need no binding points, so no binding can go stale when a buffer is
            // deleted and its name handed out again.
            glCopyNamedBufferSubData(source.getBuffer(), destination.getBuffer(), GLintptr(sourceOffset),
                                     GLintptr(destinationOffset), GLsizeiptr(bytes));
            return ERROR_CODE_NONE;
        }

        // Takes the smaller of the two element counts: a longer source is cut off, and a longer
        // destination keeps its tail.
        ErrorCode Copy(BufferBase& destination, const BufferBase& source)
        {
            return Copy(destination, 0, source, 0, std::min(destination.getElementCount(), source.getElementCount()));
        }
    } // namespace RenderInterface

    namespace
    {
        // Constant words of one render instance.
        constexpr uint CONSTANT_WORDS_PER_DRAW = 16;

        // State shared by all workers of one BuildDrawCommands call. Item i writes only command i
        // and its own block of constants, so the atomic counter is the only thing the workers
        // contend for.
        struct DrawCommandBuilder
        {
            // Points at the first command of the range, not of the pool, so item indices start at
            // 0.
            DrawCommand* m_commands;
            uint* m_constants;
            // {draw index, stream index} of each streamed mesh, in completion order.
            uint* m_streamedDraws;
            const RenderInstance* m_instances;
            // Doubles as the next free entry of m_streamedDraws and, once all items are done, as
            // its length.
            std::atomic<uint> m_streamedCount{0};

            // Runs concurrently for different i. The lookups in the Scene tables take no lock, so
            // those tables must not change while the job runs.
            void buildItem(uint i)
            {
                const RenderInstance& instance = m_instances[i];
                DrawCommand& command = m_commands[i];
                const Scene::DynamicMeshBlocks* blocks = Scene::s_dynamicMeshBlocks.find(instance.m_meshId);
                // A dynamic mesh with blocks replaces the instance's own geometry; an entry with
                // no indices falls back to the instance's range.
                if (blocks && blocks->m_indexCount != 0)
                {
                    command.firstIndex = blocks->m_firstIndex;
                    command.baseVertex = std::int32_t(blocks->m_baseVertex);
                    command.indexCount = blocks->m_indexCount;
                }
                else
                {
                    command.firstIndex = instance.m_firstIndex;
                    command.baseVertex = std::int32_t(instance.m_baseVertex);
                    command.indexCount = instance.m_indexCount;
                }
                // The GPU completes a streamed mesh's command afterwards; the count written
                // here stands should that not happen, instead of what an earlier frame left.
                if (const uint* streamIndex = Scene::s_meshStreamIndices.find(instance.m_meshId))
                {
                    // fetch_add gives each caller a distinct entry, which is all that is needed
                    // here, so relaxed order suffices. Entry 2 occupies words 4 and 5.
                    const uint entry = m_streamedCount.fetch_add(1, std::memory_order_relaxed);
                    m_streamedDraws[2 * entry] = i;
                    m_streamedDraws[2 * entry + 1] = *streamIndex;
                }
                command.instanceCount = 1;
                // Carries the draw's index, the same i that places its constants at word 16 * i.
                command.baseInstance = i;

                uint* constants = m_constants + CONSTANT_WORDS_PER_DRAW * i;
                const glm::mat4& world = instance.m_worldMatrix;
                // Packs the matrix into 12 words: each group of four holds the xyz of one basis
                // column and one translation component. A translation of (5, 6, 7) lands in words
                // 3, 7 and 11. The bottom row is dropped, so the matrix must be affine.
                for (uint column = 0; column < 3; ++column)
                {
                    constants[4 * column + 0] = std::bit_cast<uint>(world[column][0]);
                    constants[4 * column + 1] = std::bit_cast<uint>(world[column][1]);
                    constants[4 * column + 2] = std::bit_cast<uint>(world[column][2]);
                    constants[4 * column + 3] = std::bit_cast<uint>(world[3][column]);
                }
                // The sign carries the mesh flag: opacity 0.5 is stored as -0.5 for a mesh. A mesh
                // with opacity 0 gives -0.0, which differs from 0.0 only in its sign bit and
                // compares equal to it.
                const float opacity =
                    (instance.m_flags & RENDER_INSTANCE_FLAG_MESH) ? -instance.m_opacity : instance.m_opacity;
                constants[12] = instance.m_materialId;
                constants[13] = std::bit_cast<uint>(opacity);
                // bit_cast compiles only if the handle is as wide as a uint, and it keeps the bits
                // unchanged.
                constants[14] = std::bit_cast<uint>(instance.m_textureHandle);
                constants[15] = std::bit_cast<uint>((instance.m_flags & RENDER_INSTANCE_FLAG_RAYTRACED) ? 1.0f : 0.0f);
            }
        };
    } // namespace

    // Writes one command and 16 constant words per instance; instances must hold at least
    // drawCommands.m_count entries. An empty range succeeds before any pointer is looked at.
    ErrorCode BuildDrawCommands(const BufferRange& drawCommands, const BufferRange& constants,
                                const RenderInstance* instances)
    {
        const uint count = drawCommands.m_count;
        if (count == 0)
            return ERROR_CODE_NONE;
        // A pool that could not supply its range hands out the empty one; the workers would
        // write through a null mapping.
        if (!drawCommands.m_texture || !drawCommands.m_texture->getMappedData())
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "The draw command range is not mapped");
        // The product is taken in 64 bits: 268435456 draws times 16 would wrap to 0 in 32 bits and
        // let any range pass.
        if (!constants.m_texture || !constants.m_texture->getMappedData() ||
            constants.m_count < uint64(count) * CONSTANT_WORDS_PER_DRAW)
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "The constant range is too small for %u draws", count);
        if (!instances)
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "No render instances were supplied");
        // Sized for the worst case, in which each instance is a streamed mesh and needs one pair
        // of uints.
        const BufferRange streamedDraws = RenderInterface::AllocateConstantBuffer<Size8>(count);
        if (!streamedDraws.m_texture || !streamedDraws.m_texture->getMappedData())
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the list of %u streamed draws", count);

        DrawCommandBuilder builder;
        // Each start is added to a typed pointer, so it counts whole commands here and 32-bit
        // words in the two ranges below.
        builder.m_commands = static_cast<DrawCommand*>(drawCommands.m_texture->getMappedData()) + drawCommands.m_start;
        builder.m_constants = static_cast<uint*>(constants.m_texture->getMappedData()) + constants.m_start;
        builder.m_streamedDraws = static_cast<uint*>(streamedDraws.m_texture->getMappedData()) + streamedDraws.m_start;
        builder.m_instances = instances;
        // The builder lives on this stack and its counter is read next, so this relies on
        // ParallelFor returning only after all items have finished.
        ThreadPool::ParallelFor(count, 64, ThreadPool::ParallelForJob<&DrawCommandBuilder::buildItem>, &builder);

        // Passes the number of entries really filled, since the list was allocated for count. The
        // draw indices in it are relative to the start of drawCommands.
        RenderPass::EncodeDrawCommands(drawCommands, streamedDraws, builder.m_streamedCount.load());
        return ERROR_CODE_NONE;
    }
} // namespace Rendering
