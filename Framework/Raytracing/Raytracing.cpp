/*
 * Captures the triangles of drawn instances into GPU buffers that an acceleration structure can be
 * built from. A stream is created with a triangle capacity, and each capture appends shapes and
 * triangles until clear resets the counts. Within a capture, a compute pass allocates triangle
 * blocks, a second checks for overflow, a draw writes the triangles and their bounds, reductions
 * condense those bounds, and a last compute pass resolves box and count. The triangle count lives
 * on the GPU; the CPU learns it through a readback and enlarges the storage in a later capture.
 */
#include "Raytracing/Raytracing.h"

#include "Internal/DebugGroup.h"
#include "RenderInstance.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/GpuAlgorithms.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/PipelineState.h"
#include "Rendering/RenderInterface.h"

#include <initializer_list>

namespace Raytracing
{
    // One program object serves every stream, so a capture has to bind its own stream's buffers
    // anew and cannot rely on earlier bindings.
    TriangleCaptureProgram TriangleStream::s_program;

    namespace
    {
        // Instances handled by one thread group of the allocation pass; capture derives its group
        // count from the kernel that is built with this width.
        constexpr uint ALLOCATE_GROUP_SIZE = 64;

        // Puts the listed parameters back to their declared state between passes. Capture needs
        // this because a buffer written under one name is often read under another by the pass
        // that follows.
        void Unbind(TriangleCaptureProgram& program, std::initializer_list<uint> parameters)
        {
            for (const uint parameter : parameters)
                Rendering::Internal::RedeclareParameter(program.getParameter(parameter));
        }
    }

    // Fills each uint member with the handle that getParameter later takes. The strings are the
    // names on the shader side, so a rename has to happen in both places.
    void TriangleCaptureProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_drawCommandBuffer, "DrawCommandBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_meshDataBuffer, "MeshDataBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Each bounds buffer has two parameters: the draw writes through the RW name, and the
        // resolve pass reads the same buffer through the plain one.
        DeclareParameter(m_minBoundsXBuffer, "MinBoundsXBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwMinBoundsXBuffer, "RWMinBoundsXBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_minBoundsYBuffer, "MinBoundsYBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwMinBoundsYBuffer, "RWMinBoundsYBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_minBoundsZBuffer, "MinBoundsZBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwMinBoundsZBuffer, "RWMinBoundsZBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_maxBoundsXBuffer, "MaxBoundsXBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwMaxBoundsXBuffer, "RWMaxBoundsXBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_maxBoundsYBuffer, "MaxBoundsYBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwMaxBoundsYBuffer, "RWMaxBoundsYBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_maxBoundsZBuffer, "MaxBoundsZBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwMaxBoundsZBuffer, "RWMaxBoundsZBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        // Declared read-write, unlike the RW parameters around it that are only written; the
        // triangle count below is the other such case.
        DeclareParameter(m_rwAABBBuffer, "RWAABBBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_rwShapeBuffer, "RWShapeBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_rwMeshDataBuffer, "RWMeshDataBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_rwTriangleBuffer, "RWTriangleBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_triangleBlockBuffer, "TriangleBlockBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwTriangleBlockBuffer, "RWTriangleBlockBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_triangleCountBuffer, "TriangleCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwTriangleCountBuffer, "RWTriangleCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_rwAsyncReadbackBuffer, "RWAsyncReadbackBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        // Holds the triangle total from before the current capture, copied from the count buffer
        // just before that is cleared.
        DeclareParameter(m_triangleOffsetBuffer, "TriangleOffsetBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxTriangleCount, "MaxTriangleCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_shapeCount, "ShapeCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_count, "Count", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& TriangleCaptureProgram::GetAllocateTriangleBlocksKernel()
    {
        // A function-local static is constructed on the first call, not during static
        // initialization, and every later call returns the same object.
        static const Rendering::Kernel s_kernel("AllocateTriangleBlocks", ALLOCATE_GROUP_SIZE, 1, 1);
        return s_kernel;
    }

    const Rendering::Kernel& TriangleCaptureProgram::GetCheckForTriangleStreamOverflowKernel()
    {
        // A single thread is enough, since the pass is dispatched once per capture and works on
        // the totals, not on instances.
        static const Rendering::Kernel s_kernel("CheckForTriangleStreamOverflow", 1, 1, 1);
        return s_kernel;
    }

    const Rendering::Kernel& TriangleCaptureProgram::GetResolveTriangleStreamKernel()
    {
        static const Rendering::Kernel s_kernel("ResolveTriangleStream", 1, 1, 1);
        return s_kernel;
    }

    const Rendering::Kernel& TriangleCaptureProgram::GetCaptureTrianglesKernel()
    {
        // Used for its graphics pipeline state: this kernel runs through the submitted draw
        // commands, not through a dispatch.
        static const Rendering::Kernel s_kernel("CaptureTriangles", 1, 1, 1);
        return s_kernel;
    }

    // Allocates no triangle storage; that is left to create, and clear and capture report an error
    // as long as isCreated is false.
    TriangleStream::TriangleStream() : m_typeRecord(&TypeRecordOf<TriangleStream>())
    {
    }

    TriangleStream::~TriangleStream()
    {
        // A destructor cannot return the error code, so a caller who needs it has to call destroy
        // first.
        destroy();
    }

    // Creates the buffers whose size follows the triangle capacity, for create and again when
    // capture has to grow. The size check comes first, so a refused capacity leaves the existing
    // buffers untouched.
    ErrorCode TriangleStream::createTriangleStorage(uint capacity)
    {
        // Each per-triangle buffer is one storage block: one that GL cannot address whole would
        // be bound truncated and written past its end.
        const uint64 bytes = uint64(capacity) * sizeof(CapturedTriangle);
        // Only reported in the message; the decision itself is made by FitsStorageBlock.
        const uint64 limit = Rendering::GetMaxStorageBlockSize();
        if (!Rendering::FitsStorageBlock(bytes))
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                                "The triangle stream cannot hold %u triangles: their %llu bytes exceed the %llu bytes of "
                                "a storage block",
                                capacity, (unsigned long long)bytes, (unsigned long long)limit);
        const uint maxTriangleCount = capacity;
        CHECK(m_minBoundsXBuffer.create(maxTriangleCount));
        CHECK(m_minBoundsYBuffer.create(maxTriangleCount));
        CHECK(m_minBoundsZBuffer.create(maxTriangleCount));
        CHECK(m_maxBoundsXBuffer.create(maxTriangleCount));
        CHECK(m_maxBoundsYBuffer.create(maxTriangleCount));
        CHECK(m_maxBoundsZBuffer.create(maxTriangleCount));
        CHECK(m_triangleBuffer.create(maxTriangleCount));
        return ERROR_CODE_NONE;
    }

    ErrorCode TriangleStream::create(uint triangleCapacity)
    {
        // The box is a single element and the two shape buffers have the fixed size maxShapeCount,
        // so only the triangle storage is ever re-created by a capture.
        CHECK(m_aabbBuffer.create(1));
        CHECK(m_shapeBuffer.create(maxShapeCount));
        CHECK(m_meshDataBuffer.create(maxShapeCount));
        CHECK_STEP(createTriangleStorage(triangleCapacity), "createTriangleStorage(triangleCapacity)");
        CHECK(m_triangleCountBuffer.create(1));
        // Has to come last: clear rejects a stream that is not created, and it writes to the box
        // and count buffers made above.
        CHECK(clear());
        return ERROR_CODE_NONE;
    }

    ErrorCode TriangleStream::destroy()
    {
        CHECK(m_aabbBuffer.destroy());
        CHECK(m_shapeBuffer.destroy());
        CHECK(m_meshDataBuffer.destroy());
        CHECK(m_minBoundsXBuffer.destroy());
        CHECK(m_minBoundsYBuffer.destroy());
        CHECK(m_minBoundsZBuffer.destroy());
        CHECK(m_maxBoundsXBuffer.destroy());
        CHECK(m_maxBoundsYBuffer.destroy());
        CHECK(m_maxBoundsZBuffer.destroy());
        CHECK(m_triangleBuffer.destroy());
        CHECK(m_triangleCountBuffer.destroy());
        // create does not make these buffers; they belong to the readback that capture uses, but
        // are released here with the rest.
        for (uint i = 0; i < Rendering::FRAME_POOL_COUNT; ++i)
            CHECK(m_asyncReadbackBuffers[i].destroy());
        m_shapeCount = 0;
        return ERROR_CODE_NONE;
    }

    // Starts a new accumulation by resetting the CPU shape count and the GPU box and triangle
    // count. The triangle and shape buffers keep their old contents, which the next captures
    // overwrite from the start.
    ErrorCode TriangleStream::clear()
    {
        using Rendering::RenderInterface::Clear;
        if (!isCreated())
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The triangle stream was not created properly");
        m_shapeCount = 0;
        CHECK_STEP(Clear(m_aabbBuffer), "RenderInterface::Clear(m_aabbBuffer)");
        CHECK_STEP(Clear(m_triangleCountBuffer), "RenderInterface::Clear(m_triangleCountBuffer)");
        return ERROR_CODE_NONE;
    }

    // Appends the instances' shapes and triangles to what was captured since the last clear. The
    // passes depend on one another's output, so their order and the rebinding between them matter.
    ErrorCode TriangleStream::capture(const Rendering::RenderInstance* instances, uint count)
    {
        using namespace Rendering;
        if (!isCreated())
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The triangle stream was not created properly");
        // The shape records and instance constants hold maxShapeCount shapes between clears;
        // the instances past them would be written beyond both buffers.
        const uint room = maxShapeCount - std::min(m_shapeCount, maxShapeCount);
        if (count > room)
        {
            // Too many instances is not an error: with room for 10 and 25 passed in, the first 10
            // are captured and 15 are left out.
            LOG_ONCE("The triangle stream holds %u shapes between clears: %u of %u instances are left out of the "
                     "capture",
                     maxShapeCount, count - room, count);
            count = room;
        }
        // Covers both an empty input and a stream whose shape slots are used up; either way it
        // succeeds without touching the GPU.
        if (count == 0)
            return ERROR_CODE_NONE;

        const ::Internal::DebugGroupScope debugGroup("TriangleCapture");
        const Rendering::Internal::RenderStateScope renderState;
        TriangleCaptureProgram& program = s_program;
        // Both scope objects live until the function returns, so they also cover the early error
        // returns below.
        const Rendering::Internal::BindingsScope bindings(program);
        RenderInterface::s_program = &program;

        const BufferRange drawCommandBuffer = RenderInterface::AllocateDrawCommands(count);
        const BufferRange instanceConstants = RenderInterface::AllocateConstantBuffer<Size64>(count);
        CHECK(BuildDrawCommands(drawCommandBuffer, instanceConstants, instances));

        // This value is read before the current passes are recorded, so it can only come from an
        // earlier capture. Growth therefore trails a scene that suddenly gets larger.
        const uint requiredTriangleCount = m_asyncReadback.read(m_asyncReadbackBuffers);
        if (requiredTriangleCount > getTriangleCapacity())
        {
            // Adds half again, rounded up, so that slow growth does not re-allocate each time:
            // 1000 required triangles give 1500, and 3 give 5. The sum is 64-bit because above
            // 2863311530 the result no longer fits the uint capacity.
            const uint64 grown = uint64(requiredTriangleCount) + (uint64(requiredTriangleCount) + 1) / 2;
            if (grown > 0xFFFFFFFFu)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "The triangle stream cannot hold %llu triangles",
                                    (unsigned long long)grown);
            LOG_ONCE("Performance warning: re-allocating required triangle capture storage");
            CHECK_STEP(createTriangleStorage(uint(grown)), "createTriangleStorage(maxTriangleCount)");
        }
        // Read after the possible growth, so the shader gets the limit of the buffers that are
        // actually bound.
        const uint capacity = getTriangleCapacity();

        // One 4-byte entry per instance for its triangle block, and below it a single entry for
        // the offset; both are scratch for this capture only.
        const BufferRange triangleBlockBuffer = GpuScratch::Allocate<Size4>(count);
        const BufferRange triangleOffsetBuffer = GpuScratch::Allocate<Size4>(1);
        CHECK(Rendering::Internal::CheckRange(triangleBlockBuffer));
        CHECK(Rendering::Internal::CheckRange(triangleOffsetBuffer));

        Rendering::Internal::BindRange(program, program.m_drawCommandBuffer, drawCommandBuffer);
        // Despite the similar names, these are two buffers: the passes read this capture's
        // instance constants here, while the RW parameter below writes the stream's own mesh data.
        Rendering::Internal::BindRange(program, program.m_meshDataBuffer, instanceConstants);
        program.getParameter(program.m_rwShapeBuffer).setBuffer(&m_shapeBuffer);
        program.getParameter(program.m_rwMeshDataBuffer).setBuffer(&m_meshDataBuffer);
        Rendering::Internal::BindRange(program, program.m_rwTriangleBlockBuffer, triangleBlockBuffer);
        program.getParameter(program.m_rwTriangleCountBuffer).setBuffer(&m_triangleCountBuffer);
        Rendering::Internal::BindRange(program, program.m_triangleOffsetBuffer, triangleOffsetBuffer);
        program.getParameter(program.m_maxTriangleCount).setValue(capacity);
        // Passes the number of shapes already stored, so it has to be set before the increment:
        // with 5 stored and 3 new instances the shader gets 5 and 3, and the member then becomes
        // 8.
        program.getParameter(program.m_shapeCount).setValue(m_shapeCount);
        program.getParameter(program.m_count).setValue(count);
        m_shapeCount += count;

        // The offset keeps the triangles of earlier captures since the clear; this capture's
        // blocks are counted from zero and placed after them.
        CHECK_STEP(RenderInterface::Copy(*triangleOffsetBuffer.m_texture,
                                         triangleOffsetBuffer.m_start, m_triangleCountBuffer, 0, 1),
                   "RenderInterface::Copy( *static_cast<const BufferBase *>(triangleOffsetBuffer.m_texture), "
                   "triangleOffsetBuffer.m_start, m_triangleCountBuffer, 0, 1)");
        // Must follow the copy, or the offset would be lost. If 120 triangles were stored, the
        // offset keeps 120 while the blocks of this capture count up from 0.
        CHECK_STEP(RenderInterface::Clear(m_triangleCountBuffer), "RenderInterface::Clear(m_triangleCountBuffer)");

        const uint numGroupsX = TriangleCaptureProgram::GetAllocateTriangleBlocksKernel().getGroupCount(count);
        RenderInterface::s_computePipelineState =
            TriangleCaptureProgram::GetAllocateTriangleBlocksKernel().getComputePipelineState();
        CHECK_STEP(RenderInterface::Dispatch(numGroupsX, 1, 1), "RenderInterface::Dispatch(numGroupsX, 1, 1)");
        // The count buffer stays bound for writing, because the overflow check that follows uses
        // it too.
        Unbind(program, {program.m_rwShapeBuffer, program.m_rwMeshDataBuffer, program.m_rwTriangleBlockBuffer});

        // Picks the ring slot for this capture's result, which a later capture's read call
        // collects.
        program.getParameter(program.m_rwAsyncReadbackBuffer)
            .setBuffer(&m_asyncReadbackBuffers[m_asyncReadback.m_ringIndex % FRAME_POOL_COUNT]);
        RenderInterface::s_computePipelineState =
            TriangleCaptureProgram::GetCheckForTriangleStreamOverflowKernel().getComputePipelineState();
        CHECK_STEP(RenderInterface::Dispatch(1, 1, 1), "RenderInterface::Dispatch(1, 1, 1)");
        // The count is bound next under its read name for the draw, so its writable binding ends
        // here.
        Unbind(program, {program.m_rwAsyncReadbackBuffer, program.m_rwTriangleCountBuffer});

        program.getParameter(program.m_rwTriangleBuffer).setBuffer(&m_triangleBuffer);
        // The same range the allocation pass filled, now read by the draw to place each instance's
        // triangles.
        Rendering::Internal::BindRange(program, program.m_triangleBlockBuffer, triangleBlockBuffer);
        program.getParameter(program.m_triangleCountBuffer).setBuffer(&m_triangleCountBuffer);
        // Minimum x, y, z, then maximum x, y, z, under their read and their write names.
        StorageBuffer<float>* const boundsBuffers[6] = {&m_minBoundsXBuffer, &m_minBoundsYBuffer, &m_minBoundsZBuffer,
                                                        &m_maxBoundsXBuffer, &m_maxBoundsYBuffer, &m_maxBoundsZBuffer};
        // The three arrays share one order, and the loops pair them by index, so index 4 is
        // maximum y in each; reordering one alone would mix up the bounds.
        const uint readBounds[6] = {program.m_minBoundsXBuffer, program.m_minBoundsYBuffer, program.m_minBoundsZBuffer,
                                    program.m_maxBoundsXBuffer, program.m_maxBoundsYBuffer, program.m_maxBoundsZBuffer};
        const uint writeBounds[6] = {program.m_rwMinBoundsXBuffer, program.m_rwMinBoundsYBuffer,
                                     program.m_rwMinBoundsZBuffer, program.m_rwMaxBoundsXBuffer,
                                     program.m_rwMaxBoundsYBuffer, program.m_rwMaxBoundsZBuffer};
        for (uint axis = 0; axis < 6; ++axis)
            program.getParameter(writeBounds[axis]).setBuffer(boundsBuffers[axis]);
        RenderInterface::s_graphicsPipelineState =
            TriangleCaptureProgram::GetCaptureTrianglesKernel().getGraphicsPipelineState();
        CHECK_STEP(RenderInterface::Submit(drawCommandBuffer), "RenderInterface::Submit(drawCommandBuffer)");
        // The reductions below read and write these same buffers through a program of their own,
        // so the write bindings are dropped first.
        for (uint axis = 0; axis < 6; ++axis)
            Rendering::Internal::RedeclareParameter(program.getParameter(writeBounds[axis]));
        Rendering::Internal::RedeclareParameter(program.getParameter(program.m_rwTriangleBuffer));

        // Source and destination are the same buffer, so the per-triangle bounds do not survive
        // the reduction. The count comes from the GPU buffer, as the CPU does not know it at this
        // point.
        CHECK_STEP(RenderInterface::ReduceMin(m_minBoundsXBuffer, m_minBoundsXBuffer, &m_triangleCountBuffer),
                   "RenderInterface::ReduceMin(m_minBoundsXBuffer, m_minBoundsXBuffer, &m_triangleCountBuffer)");
        CHECK_STEP(RenderInterface::ReduceMin(m_minBoundsYBuffer, m_minBoundsYBuffer, &m_triangleCountBuffer),
                   "RenderInterface::ReduceMin(m_minBoundsYBuffer, m_minBoundsYBuffer, &m_triangleCountBuffer)");
        CHECK_STEP(RenderInterface::ReduceMin(m_minBoundsZBuffer, m_minBoundsZBuffer, &m_triangleCountBuffer),
                   "RenderInterface::ReduceMin(m_minBoundsZBuffer, m_minBoundsZBuffer, &m_triangleCountBuffer)");
        CHECK_STEP(RenderInterface::ReduceMax(m_maxBoundsXBuffer, m_maxBoundsXBuffer, &m_triangleCountBuffer),
                   "RenderInterface::ReduceMax(m_maxBoundsXBuffer, m_maxBoundsXBuffer, &m_triangleCountBuffer)");
        CHECK_STEP(RenderInterface::ReduceMax(m_maxBoundsYBuffer, m_maxBoundsYBuffer, &m_triangleCountBuffer),
                   "RenderInterface::ReduceMax(m_maxBoundsYBuffer, m_maxBoundsYBuffer, &m_triangleCountBuffer)");
        CHECK_STEP(RenderInterface::ReduceMax(m_maxBoundsZBuffer, m_maxBoundsZBuffer, &m_triangleCountBuffer),
                   "RenderInterface::ReduceMax(m_maxBoundsZBuffer, m_maxBoundsZBuffer, &m_triangleCountBuffer)");

        // The reductions ran their own program.
        RenderInterface::s_program = &program;
        program.getParameter(program.m_rwAABBBuffer).setBuffer(&m_aabbBuffer);
        for (uint axis = 0; axis < 6; ++axis)
            program.getParameter(readBounds[axis]).setBuffer(boundsBuffers[axis]);
        // Bound for writing again, since it was released after the overflow check.
        program.getParameter(program.m_rwTriangleCountBuffer).setBuffer(&m_triangleCountBuffer);
        RenderInterface::s_computePipelineState =
            TriangleCaptureProgram::GetResolveTriangleStreamKernel().getComputePipelineState();
        // Runs after all six reductions because it takes their results through the read names
        // bound above.
        CHECK_STEP(RenderInterface::Dispatch(1, 1, 1), "RenderInterface::Dispatch(1, 1, 1)");
        Unbind(program, {program.m_rwTriangleCountBuffer, program.m_rwAABBBuffer});
        return ERROR_CODE_NONE;
    }
}
