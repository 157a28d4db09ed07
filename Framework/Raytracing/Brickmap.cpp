/*
 * Builds a grid of bricks and voxels over a triangle stream on the GPU and traces batches of rays
 * through it. build() derives buffer sizes from the triangle capacity, grows the storage and runs
 * a chain of compute passes, most of them sized by a count that an earlier pass left in a buffer.
 * Such a pass needs its kernel selected first, then its indirect command written, then the
 * dispatch. intersectAny and intersectClosest share traceRays and differ in one shader switch.
 * Programs and switches are static and shared by all brickmaps, so bindings are undone after use,
 * and tracing needs a finished build whose stream still exists.
 */
#include "Raytracing/Brickmap.h"

#include "Internal/DebugGroup.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/GpuAlgorithms.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/PipelineState.h"
#include "Rendering/RenderInterface.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace Raytracing
{
    // One set of programs serves every instance. A binding left behind by one brickmap would be
    // seen by the next user, which is why the passes below release what they bind.
    BrickmapProgram Brickmap::s_program;
    BrickmapBuildProgram Brickmap::s_buildProgram;
    BrickmapOptimizeProgram Brickmap::s_optimizeProgram;
    BrickmapTraceProgram Brickmap::s_traceProgram;
    // Each switch selects a shader variant by its keyword. They are set through scopes, so a trace
    // or a build does not leave its variant on for the next caller.
    Rendering::ContextSwitch Brickmap::s_hasCountSwitch("HAS_COUNT");
    Rendering::ContextSwitch Brickmap::s_drawHeatmapSwitch("DRAW_HEATMAP");
    Rendering::ContextSwitch Brickmap::s_isIrregularSwitch("IS_IRREGULAR");
    Rendering::ContextSwitch Brickmap::s_occlusionQuerySwitch("OCCLUSION_QUERY");
    Rendering::ContextSwitch Brickmap::s_sortedRaysSwitch("SORTED_RAYS");

    namespace
    {
        // Threads per group along x for the build, cell, trace and key kernels. RunArgsKernel also
        // falls back to it when no kernel is selected.
        constexpr uint GROUP_SIZE = 64;
        // Caps the grid at 256 x 256 x 256 = 16777216 bricks, which at 4 bytes each is 67108864
        // bytes for the brick buffer. It must stay even, since computeSizes rounds an odd side up
        // after clamping.
        constexpr uint MAX_GRID_SIDE = 256;

        // Redeclares the listed parameters so that the shared program does not carry this pass's
        // buffers into a later one, where the same buffer may be bound for a different access.
        // Callers do this before they check an error code, so that a failed pass leaves nothing
        // bound either.
        template <typename P>
        void Unbind(P& program, std::initializer_list<uint> parameters)
        {
            for (const uint parameter : parameters)
                Rendering::Internal::RedeclareParameter(program.getParameter(parameter));
        }

        // Selects the kernel for the next dispatch. It has to come before WriteIndirectArgs or
        // WriteBrickCount, because RunArgsKernel reads the group size of the selected kernel.
        void Use(const Rendering::Kernel& kernel)
        {
            Rendering::RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
        }

        // A block larger than GL can address would be bound truncated and written past its end.
        ErrorCode CheckBlockSize(const char* name, uint64 count, uint64 elementSize)
        {
            // The product is taken in 64 bits. 300000000 references of 16 bytes are 4800000000
            // bytes, which would wrap in 32 bits and pass as a small block.
            const uint64 bytes = count * elementSize;
            const uint64 limit = Rendering::GetMaxStorageBlockSize();
            if (!Rendering::FitsStorageBlock(bytes))
                return REPORT_ERROR(
                    ERROR_CODE_OUT_OF_MEMORY,
                    "The brickmap's %s would need %llu bytes, more than the %llu bytes of a storage block", name,
                    (unsigned long long)bytes, (unsigned long long)limit);
            return ERROR_CODE_NONE;
        }

        // Runs a one-thread kernel of "Brickmap" that writes the command, then gives the caller its program and kernel
        // back.
        ErrorCode RunArgsKernel(const Rendering::Kernel& kernel, const Rendering::BufferRange& dispatchCommand)
        {
            using namespace Rendering;
            BrickmapProgram& program = Brickmap::s_program;
            // The kernel selected at this point is the one the command is meant for, not the one
            // about to run here. Its x size is handed over as GroupSize, so that the command can
            // be counted in that kernel's groups.
            const ComputePipelineState* current = RenderInterface::s_computePipelineState;
            const uint groupSize =
                current && current->getKernel() ? current->getKernel()->getLocalWorkSize()[0] : GROUP_SIZE;
            Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommand);
            program.getParameter(program.m_groupSize).setValue(groupSize);
            ErrorCode code = ERROR_CODE_NONE;
            {
                // The block ends the scope right after the dispatch, which restores the caller's
                // program and kernel; the caller can then issue its indirect dispatch without
                // selecting anything again.
                const Rendering::Internal::RenderStateScope state;
                RenderInterface::s_program = &program;
                Use(kernel);
                code = RenderInterface::Dispatch(1, 1, 1);
            }
            // The command buffer is released as a write target before the caller uses it as the
            // source of an indirect dispatch, and also when the dispatch failed.
            Unbind(program, {program.m_dispatchCommandBuffer});
            if (code != ERROR_CODE_NONE)
                return REPORT_ERROR(code, "`%s' failed", "RenderInterface::Dispatch(1, 1, 1)");
            return ERROR_CODE_NONE;
        }
    } // namespace

    // Turns a count that lives on the GPU into a dispatch command without reading it back to the
    // CPU. The target kernel must already be selected. The count buffer stays bound in s_program
    // afterwards; in a build, the bindings scope of runPasses covers that.
    ErrorCode WriteIndirectArgs(const Rendering::BufferRange& dispatchCommand, Rendering::BufferBase& countBuffer)
    {
        BrickmapProgram& program = Brickmap::s_program;
        program.getParameter(program.m_countBuffer).setBuffer(&countBuffer);
        return RunArgsKernel(BrickmapProgram::GetWriteArgsKernel(), dispatchCommand);
    }

    // Binds nothing but the command, so whatever else the kernel reads must already be bound to
    // s_program. runPasses does this at its start with the grid configuration, which stays bound
    // for the whole build.
    ErrorCode WriteBrickCount(const Rendering::BufferRange& dispatchCommand)
    {
        return RunArgsKernel(BrickmapProgram::GetWriteBrickCountKernel(), dispatchCommand);
    }

    void BrickmapProgram::declareParameters()
    {
        using namespace Rendering;
        // The strings are the names the shader source uses for these parameters, so a rename has
        // to be made on both sides. The access says how this program's kernels use the buffer and
        // can differ from the access another program declares for the same one.
        DeclareParameter(m_aabbBuffer, "AABBBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_countBuffer, "CountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_drawCommandBuffer, "DrawCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_brickBuffer, "BrickBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_brickCountBuffer, "BrickCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_voxelBrickBuffer, "VoxelBrickBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_voxelBrickCountBuffer, "VoxelBrickCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_voxelCountBuffer, "VoxelCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_voxelCounterBuffer, "VoxelCounterBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_triangleCountBuffer, "TriangleCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_voxelConfigBuffer, "VoxelConfigBuffer", SHADER_PARAMETER_ACCESS_READ);
        // The configuration buffer is declared twice, once for reading and once for writing: one
        // kernel fills it and later ones read it. runPasses releases the writable binding as soon
        // as the buffer has been filled.
        DeclareParameter(m_rwVoxelConfigBuffer, "RWVoxelConfigBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_rayBuffer, "RayBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_rayHitBuffer, "RayHitBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bufferDimensions, "BufferDimensions", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxBrickCount, "MaxBrickCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_brickDensity, "BrickDensity", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_firstIndex, "FirstIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_baseVertex, "BaseVertex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_groupSize, "GroupSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_count, "Count", SHADER_PARAMETER_ACCESS_READ);
    }

    // The kernel object is a function-local static, created on the first call and shared from then
    // on. One thread is enough here, as it writes a single command.
    const Rendering::Kernel& BrickmapProgram::GetWriteArgsKernel()
    {
        static const Rendering::Kernel s_kernel("WriteArgs", 1, 1, 1);
        return s_kernel;
    }

    const Rendering::Kernel& BrickmapProgram::GetWriteBrickCountKernel()
    {
        static const Rendering::Kernel s_kernel("WriteBrickCount", 1, 1, 1);
        return s_kernel;
    }

    // Also a single thread: it writes the one grid configuration and, in the same run, the command
    // for the first build pass.
    const Rendering::Kernel& BrickmapProgram::GetWriteVoxelConfigKernel()
    {
        static const Rendering::Kernel s_kernel("WriteVoxelConfig", 1, 1, 1);
        return s_kernel;
    }

    void BrickmapBuildProgram::declareParameters()
    {
        using namespace Rendering;
        // Nearly everything is read-write here, since the passes of a build hand their results on
        // in the same buffers: what one kernel fills, the next one reads. Only the triangles and
        // the configuration come from outside this program.
        DeclareParameter(m_brickBuffer, "BrickBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_brickCountBuffer, "BrickCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_brickListBuffer, "BrickListBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_brickListCountBuffer, "BrickListCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_voxelBuffer, "VoxelBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_voxelBrickBuffer, "VoxelBrickBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_voxelCountBuffer, "VoxelCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_voxelCounterBuffer, "VoxelCounterBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_voxelListBuffer, "VoxelListBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_voxelListCountBuffer, "VoxelListCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_voxelTriangleBuffer, "VoxelTriangleBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_voxelTriangleCountBuffer, "VoxelTriangleCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_referenceBuffer, "ReferenceBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_referenceCountBuffer, "ReferenceCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_triangleBuffer, "TriangleBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_voxelConfigBuffer, "VoxelConfigBuffer", SHADER_PARAMETER_ACCESS_READ);
        // The capacities are passed along because the kernels write into buffers whose sizes were
        // fixed on the CPU before the real counts were known.
        DeclareParameter(m_maxReferenceCount, "MaxReferenceCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxVoxelCount, "MaxVoxelCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_voxelDensity, "VoxelDensity", SHADER_PARAMETER_ACCESS_READ);
    }

// Defines one getter per build kernel. The argument is used twice, pasted into the method name and
// turned into the kernel's name string: ClearBricks gives GetClearBricksKernel and "ClearBricks".
// The spelling must therefore match the kernel in the shader.
#define BRICKMAP_BUILD_KERNEL(Name)                                                                                    \
    const Rendering::Kernel& BrickmapBuildProgram::Get##Name##Kernel()                                                 \
    {                                                                                                                  \
        static const Rendering::Kernel s_kernel(#Name, GROUP_SIZE, 1, 1);                                              \
        return s_kernel;                                                                                               \
    }
    BRICKMAP_BUILD_KERNEL(ClearBricks)
    BRICKMAP_BUILD_KERNEL(WriteBricks)
    BRICKMAP_BUILD_KERNEL(AllocateVoxels)
    BRICKMAP_BUILD_KERNEL(ClearVoxels)
    BRICKMAP_BUILD_KERNEL(WriteVoxels)
    BRICKMAP_BUILD_KERNEL(AllocateTriangleLists)
    BRICKMAP_BUILD_KERNEL(WriteTriangleLists)
    BRICKMAP_BUILD_KERNEL(WriteReferences)
#undef BRICKMAP_BUILD_KERNEL

    void BrickmapOptimizeProgram::declareParameters()
    {
        using namespace Rendering;
        // The bricks are finished when this program runs and are only read; its results go to the
        // cell and voxel-brick buffers.
        DeclareParameter(m_brickBuffer, "BrickBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_voxelCellBuffer, "VoxelCellBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_voxelBrickBuffer, "VoxelBrickBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_voxelCounterBuffer, "VoxelCounterBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_voxelConfigBuffer, "VoxelConfigBuffer", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& BrickmapOptimizeProgram::GetWriteCellsKernel()
    {
        static const Rendering::Kernel s_kernel("WriteCells", GROUP_SIZE, 1, 1);
        return s_kernel;
    }

    void BrickmapTraceProgram::declareParameters()
    {
        using namespace Rendering;
        // The whole structure is read-only during a trace. What the kernels write is limited to
        // the hits and, when sorting, the ray keys.
        DeclareParameter(m_brickBuffer, "BrickBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_voxelBuffer, "VoxelBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_voxelCellBuffer, "VoxelCellBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_voxelBrickBuffer, "VoxelBrickBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_voxelCountBuffer, "VoxelCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_voxelTriangleBuffer, "VoxelTriangleBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_voxelConfigBuffer, "VoxelConfigBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_triangleBuffer, "TriangleBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rayBuffer, "RayBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Bound only when the caller passes a count; otherwise RayCount, the capacity of the ray
        // buffer, is the number the kernels have.
        DeclareParameter(m_rayCountBuffer, "RayCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rayHitBuffer, "RayHitBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_rayCount, "RayCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rayKeyBuffer, "RayKeyBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_rayOrderBuffer, "RayOrderBuffer", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& BrickmapTraceProgram::GetTraceRaysKernel()
    {
        static const Rendering::Kernel s_kernel("TraceRays", GROUP_SIZE, 1, 1);
        return s_kernel;
    }

    const Rendering::Kernel& BrickmapTraceProgram::GetFillWithMissesKernel()
    {
        static const Rendering::Kernel s_kernel("FillWithMisses", GROUP_SIZE, 1, 1);
        return s_kernel;
    }

    const Rendering::Kernel& BrickmapTraceProgram::GetWriteRayKeysKernel()
    {
        static const Rendering::Kernel s_kernel("WriteRayKeys", GROUP_SIZE, 1, 1);
        return s_kernel;
    }

    Brickmap::Brickmap()
        : AccelerationStructure(&TypeRecordOf<Brickmap>())
    {
    }

    Brickmap::~Brickmap()
    {
        destroy();
    }

    // Estimates the storage for a build from the triangle capacity alone, before the GPU knows the
    // real box or counts. The results are upper limits for the buffers; the kernels receive the
    // same numbers as their capacities.
    BrickmapSizes Brickmap::computeSizes(uint triangleCapacity) const
    {
        BrickmapSizes sizes;
        const float n = float(triangleCapacity);
        // A box with sides 10g, 10g and 2g holds 200 * g^3 bricks, and g is chosen so that this
        // equals n * density. For n = 20000 and density 1, g is the cube root of 100, about 4.64,
        // and the sides are 46, 46 and 9.
        const float g = std::cbrt(n * m_brickDensity / 200.0f);
        // Never below 1, so a low voxel density does not shrink the reference and voxel estimates;
        // a density of 4.8 doubles them.
        const float s = std::max(m_voxelDensity / 2.4f, 1.0f);
        uint side = 1;
        // Keeps the longest of the three sides, clamped to 1..256, and uses it for all axes below:
        // the real box is not known here, and any axis may turn out to be the long one.
        for (const float factor : {10.0f, 10.0f, 2.0f})
            side = std::max(side, std::clamp(uint(factor * g), 1u, MAX_GRID_SIDE));
        // Rounds up to an even side: 47 becomes 48, 46 stays. An empty stream gives g = 0, a
        // clamped side of 1 and so a grid of 2 x 2 x 2 = 8 bricks, which means no buffer is sized
        // zero.
        sizes.m_side = side + (side & 1u);
        // With a side of 46 this is 97336. It cannot overflow, as the side is at most 256.
        sizes.m_maxBrickTotal = sizes.m_side * sizes.m_side * sizes.m_side;
        // Sized for whichever is larger, triangles or bricks. With 20000 triangles, 97336 bricks
        // and s = 1 this gives 97336 * 8 = 778688 references.
        const float referenceBase = float(std::max(triangleCapacity, sizes.m_maxBrickTotal));
        sizes.m_maxReferenceCount = uint(std::ceil(double(referenceBase * (s * 8.0f))));
        // Starts from 32 voxels per brick, scaled by the allocation factor and s, with at least 64
        // bricks assumed, plus one more per brick. A factor of 1, s = 1 and 97336 bricks give
        // 3114752 + 97336 = 3212088; the smallest grid gives 2048 + 8 = 2056.
        sizes.m_maxVoxelCount =
            uint(std::ceil(double(m_voxelAllocationFactor * 32.0f * s * float(std::max(sizes.m_maxBrickTotal, 64u))))) +
            sizes.m_maxBrickTotal;
        return sizes;
    }

    // Buffers grow when a build needs more than they hold and are otherwise reused, so rebuilding
    // a stream of similar size allocates nothing. Each group below is created together, which lets
    // the size of one buffer stand for the others.
    ErrorCode Brickmap::createStorage(const BrickmapSizes& sizes)
    {
        const uint maxBrickTotal = sizes.m_maxBrickTotal;
        const uint maxVoxelCount = sizes.m_maxVoxelCount;
        const uint maxReferenceCount = sizes.m_maxReferenceCount;
        // Checked before anything is created, so a refused size leaves the last build's storage.
        CHECK(CheckBlockSize("bricks", maxBrickTotal, sizeof(uint)));
        // An irregular brickmap stores three values per voxel in its cell buffer, the largest of
        // the voxel buffers, so that one decides whether the size fits. The count is widened first
        // so that the factor 3 cannot wrap.
        CHECK(CheckBlockSize("voxels", uint64(maxVoxelCount) * (m_isIrregular ? 3 : 1), sizeof(uint)));
        CHECK(CheckBlockSize("references", maxReferenceCount, sizeof(glm::uvec4)));

        // Larger storage is kept when a smaller grid follows, so an element count can exceed what
        // the current build uses.
        if (m_brickBuffer.getElementCount() < maxBrickTotal)
        {
            CHECK(m_brickBuffer.create(maxBrickTotal));
            CHECK(m_brickCountBuffer.create(maxBrickTotal));
        }
        if (m_voxelBuffer.getElementCount() < maxVoxelCount)
        {
            CHECK(m_voxelBuffer.create(maxVoxelCount));
            CHECK(m_voxelCountBuffer.create(maxVoxelCount));
            // The size of the counter buffer does not depend on the capacity; it is created here
            // because it belongs to the same group.
            CHECK(m_voxelCounterBuffer.create(2));
        }
        if (!m_isIrregular)
        {
            // A brickmap switched from irregular to regular gives the memory of the cell data
            // back. Both buffers come and go together, so testing one is enough.
            if (m_voxelBrickBuffer.getBuffer())
            {
                CHECK(m_voxelCellBuffer.destroy());
                CHECK(m_voxelBrickBuffer.destroy());
            }
        }
        else if (m_voxelBrickBuffer.getElementCount() < maxVoxelCount)
        {
            // Three entries per voxel in the cell buffer, one in the voxel-brick buffer, in line
            // with the size checked above.
            CHECK(m_voxelCellBuffer.create(3 * maxVoxelCount));
            CHECK(m_voxelBrickBuffer.create(maxVoxelCount));
        }
        // A single element whose size does not depend on the build, so it is created once and kept
        // until destroy().
        if (!m_voxelConfigBuffer.getBuffer())
            CHECK(m_voxelConfigBuffer.create(1));
        // The voxel list stands for the whole group of lists and counters. Both lists get one
        // place per possible reference.
        if (m_voxelListBuffer.getElementCount() < maxReferenceCount)
        {
            CHECK(m_brickListBuffer.create(maxReferenceCount));
            CHECK(m_brickListCountBuffer.create(1));
            CHECK(m_voxelListBuffer.create(maxReferenceCount));
            CHECK(m_voxelListCountBuffer.create(1));
            CHECK(m_voxelTriangleCountBuffer.create(2));
            CHECK(m_referenceCountBuffer.create(1));
        }
        return ERROR_CODE_NONE;
    }

    // Validates the stream, prepares the storage and records the passes in that order, so a stream
    // that is refused here leaves the existing buffers untouched.
    ErrorCode Brickmap::build(TriangleStream& triangleStream)
    {
        const uint n = triangleStream.getTriangleCapacity();
        // The limit itself is still accepted. The test uses the capacity instead of the current
        // triangle count, because the sizes are derived from the capacity.
        if (n > maxPrimitiveCount)
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION,
                                "Cannot have more than %u primitives in the brickmap; %u was supplied",
                                maxPrimitiveCount, n);
        if (!triangleStream.isCreated())
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The triangle stream was not created properly");
        const BrickmapSizes sizes = computeSizes(n);
        CHECK(createStorage(sizes));

        const ::Internal::DebugGroupScope debugGroup("BrickmapBuild");
        // Has to cover all passes: the kernels must be the variant that matches the buffers
        // createStorage has just prepared.
        const Rendering::Internal::SwitchScope irregular(s_isIrregularSwitch, m_isIrregular);
        CHECK(runPasses(triangleStream, sizes));
        // Set last, since traceRays takes a non-null stream as the sign of a finished build. Only
        // the pointer is kept, so the stream must outlive the traces; its triangle buffer is read
        // again for each of them.
        m_sourceStream = &triangleStream;
        return ERROR_CODE_NONE;
    }

    // The passes run as a chain: clear the grid, write references from triangles, fill bricks from
    // references, allocate voxels per brick, fill voxels from the brick list, allocate triangle
    // lists per voxel and fill them from the voxel list. Their order is fixed, as each one is
    // dispatched over, or reads, what earlier ones produced.
    ErrorCode Brickmap::runPasses(TriangleStream& triangleStream, const BrickmapSizes& sizes)
    {
        using namespace Rendering;
        using RenderInterface::DispatchIndirect;
        // One indirect command serves the whole build. It is rewritten before each dispatch, so a
        // pass must be dispatched before the command for the next one is written.
        const BufferRange dispatchCommand = RenderInterface::AllocateDispatchCommands(1);
        CHECK(Rendering::Internal::CheckRange(dispatchCommand));
        const uint dispatchIndex = dispatchCommand.m_start;

        // Gives the caller's program and kernel back at the end, on an early return as well. The
        // two bindings scopes below do the same for the parameters of both shared programs.
        const Rendering::Internal::RenderStateScope renderState;
        BrickmapProgram& argsProgram = s_program;
        BrickmapBuildProgram& program = s_buildProgram;
        const Rendering::Internal::BindingsScope argsBindings(argsProgram);
        const Rendering::Internal::BindingsScope bindings(program);
        // Stays the current program for the whole chain. The argument kernels switch to their own
        // program in between and restore this one.
        RenderInterface::s_program = &program;

        // The grid over the stream's box, and ClearBricks' command over it.
        argsProgram.getParameter(argsProgram.m_aabbBuffer).setBuffer(&triangleStream.m_aabbBuffer);
        argsProgram.getParameter(argsProgram.m_triangleCountBuffer).setBuffer(&triangleStream.m_triangleCountBuffer);
        // The same buffer is bound as input and as output. The input side stays for the argument
        // kernels that follow, while the output side is released once the configuration is
        // written.
        argsProgram.getParameter(argsProgram.m_voxelConfigBuffer).setBuffer(&m_voxelConfigBuffer);
        argsProgram.getParameter(argsProgram.m_rwVoxelConfigBuffer).setBuffer(&m_voxelConfigBuffer);
        // Despite the parameter's name, the value is the number of bricks along one axis, 46 in
        // the example of computeSizes, and not the total of 97336.
        argsProgram.getParameter(argsProgram.m_maxBrickCount).setValue(sizes.m_side);
        argsProgram.getParameter(argsProgram.m_brickDensity).setValue(m_brickDensity);
        // Selected before the argument kernel runs, so that the group size it receives is the one
        // of ClearBricks.
        Use(BrickmapBuildProgram::GetClearBricksKernel());
        {
            // The code is kept and checked after the release below, so that a failure does not
            // leave the configuration bound for writing.
            const ErrorCode code = RunArgsKernel(BrickmapProgram::GetWriteVoxelConfigKernel(), dispatchCommand);
            Unbind(argsProgram, {argsProgram.m_rwVoxelConfigBuffer});
            CHECK(code);
        }

        // Reused buffers still hold the counts of the last build, so the clearing pass gets the
        // counters before any later pass counts into them.
        program.getParameter(program.m_brickCountBuffer).setBuffer(&m_brickCountBuffer);
        program.getParameter(program.m_brickListCountBuffer).setBuffer(&m_brickListCountBuffer);
        program.getParameter(program.m_voxelCounterBuffer).setBuffer(&m_voxelCounterBuffer);
        program.getParameter(program.m_voxelListCountBuffer).setBuffer(&m_voxelListCountBuffer);
        program.getParameter(program.m_voxelTriangleCountBuffer).setBuffer(&m_voxelTriangleCountBuffer);
        program.getParameter(program.m_referenceCountBuffer).setBuffer(&m_referenceCountBuffer);
        program.getParameter(program.m_voxelConfigBuffer).setBuffer(&m_voxelConfigBuffer);
        CHECK_STEP(DispatchIndirect(dispatchIndex), "RenderInterface::DispatchIndirect(dispatchIndex)");
        // The reference counter and the configuration are left bound on purpose: the next pass
        // needs both, and the configuration is needed by the later ones too.
        Unbind(program, {program.m_voxelCounterBuffer, program.m_voxelTriangleCountBuffer,
                         program.m_voxelListCountBuffer, program.m_brickListCountBuffer, program.m_brickCountBuffer});

        // Goes over the triangles and writes the references, the pairs the next pass works from.
        // The capacity is bound along with the buffer, because the number of references is known
        // only once the kernel runs.
        program.getParameter(program.m_triangleBuffer).setBuffer(&triangleStream.m_triangleBuffer);
        program.getParameter(program.m_referenceBuffer).setBuffer(&m_referenceBuffer);
        program.getParameter(program.m_maxReferenceCount).setValue(sizes.m_maxReferenceCount);
        Use(BrickmapBuildProgram::GetWriteReferencesKernel());
        // Uses the stream's count on the GPU rather than its capacity, so unused places at the end
        // of the stream cost no threads.
        CHECK_STEP(WriteIndirectArgs(dispatchCommand, triangleStream.getTriangleCountBuffer()),
                   "WriteIndirectArgs(triangleStream.getTriangleCountBuffer())");
        CHECK_STEP(DispatchIndirect(dispatchIndex), "RenderInterface::DispatchIndirect(dispatchIndex)");

        // Runs over the references just counted, fills the brick counts and produces the brick
        // list, which WriteVoxels later uses as its input.
        program.getParameter(program.m_brickCountBuffer).setBuffer(&m_brickCountBuffer);
        program.getParameter(program.m_brickListBuffer).setBuffer(&m_brickListBuffer);
        program.getParameter(program.m_brickListCountBuffer).setBuffer(&m_brickListCountBuffer);
        Use(BrickmapBuildProgram::GetWriteBricksKernel());
        CHECK_STEP(WriteIndirectArgs(dispatchCommand, m_referenceCountBuffer),
                   "WriteIndirectArgs(m_referenceCountBuffer)");
        CHECK_STEP(DispatchIndirect(dispatchIndex), "RenderInterface::DispatchIndirect(dispatchIndex)");
        // The brick counter buffer stays bound because the allocation that follows reads it.
        Unbind(program, {program.m_referenceCountBuffer, program.m_brickListCountBuffer, program.m_referenceBuffer,
                         program.m_brickListBuffer});

        // Gives the bricks their share of the voxel buffer. This has to wait until the references
        // are counted per brick, and it must come before voxels are written, since WriteVoxels
        // finds its places through the brick buffer.
        program.getParameter(program.m_brickBuffer).setBuffer(&m_brickBuffer);
        program.getParameter(program.m_voxelBrickBuffer).setBuffer(&m_voxelBrickBuffer);
        program.getParameter(program.m_voxelCountBuffer).setBuffer(&m_voxelCountBuffer);
        program.getParameter(program.m_voxelCounterBuffer).setBuffer(&m_voxelCounterBuffer);
        // The voxel total depends on the scene, so the kernel gets the size of the storage to
        // compare its allocations with.
        program.getParameter(program.m_maxVoxelCount).setValue(sizes.m_maxVoxelCount);
        program.getParameter(program.m_voxelDensity).setValue(m_voxelDensity);
        Use(BrickmapBuildProgram::GetAllocateVoxelsKernel());
        // This pass covers the grid's bricks instead of a list, so its command comes from the
        // configuration and not from a counter buffer.
        CHECK_STEP(WriteBrickCount(dispatchCommand), "WriteBrickCount(dispatchCommandBuffer)");
        CHECK_STEP(DispatchIndirect(dispatchIndex), "RenderInterface::DispatchIndirect(dispatchIndex)");
        Unbind(program, {program.m_voxelBrickBuffer, program.m_brickCountBuffer, program.m_brickBuffer});

        // Regular voxels are cleared over the number just allocated, not over the whole capacity.
        // The voxel counts are still bound from the pass above. Irregular builds skip this, and
        // the counter then stays bound until the triangle lists are allocated.
        if (!m_isIrregular)
        {
            Use(BrickmapBuildProgram::GetClearVoxelsKernel());
            CHECK_STEP(WriteIndirectArgs(dispatchCommand, m_voxelCounterBuffer),
                       "WriteIndirectArgs(m_voxelCounterBuffer)");
            CHECK_STEP(DispatchIndirect(dispatchIndex), "RenderInterface::DispatchIndirect(dispatchIndex)");
            Unbind(program, {program.m_voxelCounterBuffer});
        }

        // Takes the brick list as input and writes the voxel list. The bricks are bound again
        // because the allocation pass released them, and the voxel counts are still bound for
        // counting.
        program.getParameter(program.m_brickBuffer).setBuffer(&m_brickBuffer);
        program.getParameter(program.m_brickListBuffer).setBuffer(&m_brickListBuffer);
        program.getParameter(program.m_brickListCountBuffer).setBuffer(&m_brickListCountBuffer);
        program.getParameter(program.m_voxelListBuffer).setBuffer(&m_voxelListBuffer);
        program.getParameter(program.m_voxelListCountBuffer).setBuffer(&m_voxelListCountBuffer);
        Use(BrickmapBuildProgram::GetWriteVoxelsKernel());
        CHECK_STEP(WriteIndirectArgs(dispatchCommand, m_brickListCountBuffer),
                   "WriteIndirectArgs(m_brickListCountBuffer)");
        CHECK_STEP(DispatchIndirect(dispatchIndex), "RenderInterface::DispatchIndirect(dispatchIndex)");
        Unbind(program, {program.m_voxelListCountBuffer, program.m_brickListCountBuffer, program.m_voxelListBuffer,
                         program.m_brickListBuffer, program.m_brickBuffer});

        // Turns the counts per voxel into places in the triangle lists, stored in the voxel
        // buffer. It can run only after WriteVoxels has finished counting.
        program.getParameter(program.m_voxelBuffer).setBuffer(&m_voxelBuffer);
        program.getParameter(program.m_voxelCounterBuffer).setBuffer(&m_voxelCounterBuffer);
        program.getParameter(program.m_voxelTriangleCountBuffer).setBuffer(&m_voxelTriangleCountBuffer);
        Use(BrickmapBuildProgram::GetAllocateTriangleListsKernel());
        // Dispatched over the allocated voxels, whose number AllocateVoxels left in the counter.
        CHECK_STEP(WriteIndirectArgs(dispatchCommand, m_voxelCounterBuffer), "WriteIndirectArgs(m_voxelCounterBuffer)");
        CHECK_STEP(DispatchIndirect(dispatchIndex), "RenderInterface::DispatchIndirect(dispatchIndex)");
        Unbind(program, {program.m_voxelTriangleCountBuffer, program.m_voxelCounterBuffer, program.m_voxelCountBuffer,
                         program.m_voxelBuffer});

        // Last step of the shared chain: it goes through the voxel list once more and puts the
        // triangles into the lists whose places the previous pass assigned.
        program.getParameter(program.m_voxelBuffer).setBuffer(&m_voxelBuffer);
        program.getParameter(program.m_voxelListBuffer).setBuffer(&m_voxelListBuffer);
        program.getParameter(program.m_voxelListCountBuffer).setBuffer(&m_voxelListCountBuffer);
        program.getParameter(program.m_voxelTriangleBuffer).setBuffer(&m_voxelTriangleBuffer);
        Use(BrickmapBuildProgram::GetWriteTriangleListsKernel());
        CHECK_STEP(WriteIndirectArgs(dispatchCommand, m_voxelListCountBuffer),
                   "WriteIndirectArgs(m_voxelListCountBuffer)");
        CHECK_STEP(DispatchIndirect(dispatchIndex), "RenderInterface::DispatchIndirect(dispatchIndex)");
        Unbind(program, {program.m_voxelTriangleBuffer, program.m_voxelListCountBuffer, program.m_voxelListBuffer,
                         program.m_voxelBuffer});

        // Regular brickmaps have no cell buffers, as createStorage destroys them, so this pass is
        // left out for them.
        if (m_isIrregular)
            CHECK(writeCells(dispatchCommand));
        return ERROR_CODE_NONE;
    }

    // Extra pass for irregular brickmaps that fills the cell buffer from the finished bricks. It
    // reuses the command of runPasses, whose last dispatch has already been issued by then.
    ErrorCode Brickmap::writeCells(const Rendering::BufferRange& dispatchCommand)
    {
        using namespace Rendering;
        BrickmapOptimizeProgram& program = s_optimizeProgram;
        const Rendering::Internal::BindingsScope bindings(program);
        // No restore is needed here: the render state scope of runPasses is still open and brings
        // the earlier program back.
        RenderInterface::s_program = &program;
        program.getParameter(program.m_brickBuffer).setBuffer(&m_brickBuffer);
        program.getParameter(program.m_voxelCellBuffer).setBuffer(&m_voxelCellBuffer);
        program.getParameter(program.m_voxelBrickBuffer).setBuffer(&m_voxelBrickBuffer);
        program.getParameter(program.m_voxelCounterBuffer).setBuffer(&m_voxelCounterBuffer);
        program.getParameter(program.m_voxelConfigBuffer).setBuffer(&m_voxelConfigBuffer);
        Use(BrickmapOptimizeProgram::GetWriteCellsKernel());
        // One item per allocated voxel, which is why the voxel counter must still hold the total
        // of this build.
        CHECK_STEP(WriteIndirectArgs(dispatchCommand, m_voxelCounterBuffer), "WriteIndirectArgs(m_voxelCounterBuffer)");
        CHECK_STEP(RenderInterface::DispatchIndirect(dispatchCommand.m_start),
                   "RenderInterface::DispatchIndirect(dispatchIndex)");
        Unbind(program, {program.m_voxelBrickBuffer, program.m_voxelCellBuffer});
        return ERROR_CODE_NONE;
    }

    // Releases the structure and the buffers used for sorting rays. The source stream belongs to
    // the caller and is left alone.
    ErrorCode Brickmap::destroy()
    {
        CHECK(m_brickBuffer.destroy());
        CHECK(m_brickCountBuffer.destroy());
        CHECK(m_brickListBuffer.destroy());
        CHECK(m_brickListCountBuffer.destroy());
        CHECK(m_voxelBuffer.destroy());
        CHECK(m_voxelCellBuffer.destroy());
        CHECK(m_voxelBrickBuffer.destroy());
        CHECK(m_voxelCountBuffer.destroy());
        CHECK(m_voxelCounterBuffer.destroy());
        CHECK(m_voxelListBuffer.destroy());
        CHECK(m_voxelListCountBuffer.destroy());
        CHECK(m_voxelTriangleCountBuffer.destroy());
        CHECK(m_voxelConfigBuffer.destroy());
        CHECK(m_referenceCountBuffer.destroy());
        CHECK(m_rayKeyBuffer.destroy());
        CHECK(m_rayOrderBuffer.destroy());
        // Without a stream traceRays refuses to run, so destroyed buffers are not bound; a new
        // build is needed first.
        m_sourceStream = nullptr;
        return ERROR_CODE_NONE;
    }

    // Adds up the same buffers that destroy() releases, so a buffer added to one list belongs in
    // the other as well. Buffers that do not exist at the moment, such as the cell data of a
    // regular brickmap, count as 0.
    uint64 Brickmap::getMemoryUsage() const
    {
        uint64 bytes = 0;
        // The casts give the braced list one element type; without them the differing buffer types
        // would keep it from being deduced.
        for (const Rendering::BufferBase* buffer :
             {static_cast<const Rendering::BufferBase*>(&m_brickBuffer),
              static_cast<const Rendering::BufferBase*>(&m_brickCountBuffer),
              static_cast<const Rendering::BufferBase*>(&m_brickListBuffer),
              static_cast<const Rendering::BufferBase*>(&m_brickListCountBuffer),
              static_cast<const Rendering::BufferBase*>(&m_voxelBuffer),
              static_cast<const Rendering::BufferBase*>(&m_voxelCellBuffer),
              static_cast<const Rendering::BufferBase*>(&m_voxelBrickBuffer),
              static_cast<const Rendering::BufferBase*>(&m_voxelCountBuffer),
              static_cast<const Rendering::BufferBase*>(&m_voxelCounterBuffer),
              static_cast<const Rendering::BufferBase*>(&m_voxelListBuffer),
              static_cast<const Rendering::BufferBase*>(&m_voxelListCountBuffer),
              static_cast<const Rendering::BufferBase*>(&m_voxelTriangleCountBuffer),
              static_cast<const Rendering::BufferBase*>(&m_voxelConfigBuffer),
              static_cast<const Rendering::BufferBase*>(&m_referenceCountBuffer),
              static_cast<const Rendering::BufferBase*>(&m_rayKeyBuffer),
              static_cast<const Rendering::BufferBase*>(&m_rayOrderBuffer)})
            bytes += buffer->getBuffer() ? buffer->getSizeInBytes() : 0;
        return bytes;
    }

    // Any hit will do, so the kernel variant for occlusion queries is used. The switch does double
    // duty: traceRays reads it as well to decide whether sorting is worthwhile.
    ErrorCode Brickmap::intersectAny(Rendering::BufferBase& rays, Rendering::BufferBase& hits,
                                     Rendering::BufferBase* count)
    {
        const Rendering::Internal::SwitchScope occlusion(s_occlusionQuerySwitch, true);
        CHECK_STEP(traceRays(rays, hits, count), "traceRays(rays, hits, count)");
        return ERROR_CODE_NONE;
    }

    ErrorCode Brickmap::intersectClosest(Rendering::BufferBase& rays, Rendering::BufferBase& hits,
                                         Rendering::BufferBase* count)
    {
        // Set to false explicitly, so the result does not depend on what the shared switch held
        // before the call.
        const Rendering::Internal::SwitchScope occlusion(s_occlusionQuerySwitch, false);
        CHECK_STEP(traceRays(rays, hits, count), "traceRays(rays, hits, count)");
        return ERROR_CODE_NONE;
    }

    ErrorCode Brickmap::traceRays(Rendering::BufferBase& rays, Rendering::BufferBase& hits,
                                  Rendering::BufferBase* count)
    {
        using namespace Rendering;
        // Covers a brickmap that was never built as well as one that was destroyed.
        if (!m_sourceStream)
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION,
                                "The brickmap was not built properly, cannot trace the rays!");
        const ::Internal::DebugGroupScope debugGroup("BrickmapTrace");
        // With a count the number of rays is read from a buffer on the GPU; without one the whole
        // ray buffer is traced. The variant has to agree with the binding made further down.
        const Rendering::Internal::SwitchScope hasCount(s_hasCountSwitch, count != nullptr);
        const Rendering::Internal::SwitchScope irregular(s_isIrregularSwitch, m_isIrregular);
        const Rendering::Internal::RenderStateScope renderState;
        BrickmapTraceProgram& program = s_traceProgram;
        RenderInterface::s_program = &program;

        program.getParameter(program.m_brickBuffer).setBuffer(&m_brickBuffer);
        program.getParameter(program.m_voxelBuffer).setBuffer(&m_voxelBuffer);
        program.getParameter(program.m_voxelCellBuffer).setBuffer(&m_voxelCellBuffer);
        program.getParameter(program.m_voxelBrickBuffer).setBuffer(&m_voxelBrickBuffer);
        program.getParameter(program.m_voxelCountBuffer).setBuffer(&m_voxelCountBuffer);
        program.getParameter(program.m_voxelTriangleBuffer).setBuffer(&m_voxelTriangleBuffer);
        program.getParameter(program.m_voxelConfigBuffer).setBuffer(&m_voxelConfigBuffer);
        // The triangles are read from the stream itself, not from a copy made at build time.
        program.getParameter(program.m_triangleBuffer).setBuffer(&m_sourceStream->m_triangleBuffer);
        program.getParameter(program.m_rayBuffer).setBuffer(&rays);
        // Released explicitly when there is no count, so that a buffer from an earlier trace does
        // not stay on the shared program.
        if (count)
            program.getParameter(program.m_rayCountBuffer).setBuffer(count);
        else
            Unbind(program, {program.m_rayCountBuffer});
        program.getParameter(program.m_rayHitBuffer).setBuffer(&hits);
        // Computed from bytes, as the buffer is passed as its base type and its own element size
        // need not be that of a Ray.
        const uint capacity = uint(rays.getByteSize() / sizeof(Ray));
        program.getParameter(program.m_rayCount).setValue(capacity);

        ErrorCode code = ERROR_CODE_NONE;
        // Without shapes there is nothing to walk, yet the hits must still be written: the caller
        // would otherwise read results of an earlier batch.
        if (m_sourceStream->m_shapeCount == 0)
            code = dispatchTrace(BrickmapTraceProgram::GetFillWithMissesKernel(), rays, count);
        else
        {
            // Neighbouring threads run in lockstep, and a closest hit walks as many bricks, voxels
            // and triangles as its ray needs: rays from nearby origins in one direction walk alike,
            // so the batches of the lighting passes, which come with a count, are traced in that
            // order. Any-hit batches (shadow rays) trace no faster sorted, and keep their order.
            const bool sorted = !s_occlusionQuerySwitch.m_enabled && count;
            if (sorted)
            {
                code = sortRays(rays, *count);
                // The sort dispatches kernels of its own, so the trace program is made current
                // again. The order buffer is bound only now because sortRays may have just
                // recreated it.
                RenderInterface::s_program = &program;
                program.getParameter(program.m_rayOrderBuffer).setBuffer(&m_rayOrderBuffer);
            }
            // Opened after the sort, since the keys are written while no order exists yet. It is
            // also set for unsorted batches, where it turns the variant off.
            const Rendering::Internal::SwitchScope sortedRays(s_sortedRaysSwitch, sorted);
            if (code == ERROR_CODE_NONE)
                code = dispatchTrace(BrickmapTraceProgram::GetTraceRaysKernel(), rays, count);
        }
        // Reached on failure too, because errors are collected in code instead of being returned
        // at once. The caller's hit buffer is thus not left bound as a write target.
        Unbind(program, {program.m_rayHitBuffer, program.m_rayOrderBuffer});
        return code;
    }

    // Writes a key per counted ray and sorts the places of the rays by it, leaving the rays
    // themselves where they are. The trace then reads them through m_rayOrderBuffer, so the hits
    // can keep the order of the caller's rays.
    ErrorCode Brickmap::sortRays(Rendering::BufferBase& rays, Rendering::BufferBase& count)
    {
        using namespace Rendering;
        // At least 65536 places, so that a small batch (a reduced warm-up's) takes the sort through
        // the same passes as a batch of a full frame, and builds their programs.
        const uint places = std::max(uint(rays.getByteSize() / sizeof(Ray)), 65536u);
        // Recreated on any change of size, smaller ones included, so both buffers have exactly the
        // length asked for. A batch of 10000 rays gets 65536 places, one of 100000 rays gets
        // 100000.
        for (StorageBuffer<uint>* buffer : {&m_rayKeyBuffer, &m_rayOrderBuffer})
            if (!buffer->getBuffer() || buffer->getElementCount() != places)
                CHECK_STEP(buffer->create(places), "buffer->create(places)");
        BrickmapTraceProgram& program = s_traceProgram;
        program.getParameter(program.m_rayKeyBuffer).setBuffer(&m_rayKeyBuffer);
        // Relies on the structure, ray and count bindings that traceRays has already made on the
        // same program.
        const ErrorCode code = dispatchTrace(BrickmapTraceProgram::GetWriteRayKeysKernel(), rays, &count);
        // Released before the sort, which takes the key buffer as its own input, and before the
        // check, so that a failure releases it too.
        Unbind(program, {program.m_rayKeyBuffer});
        CHECK(code);
        // The order of the counted rays: the sort's values start as their places.
        return RenderInterface::SortRadix(m_rayKeyBuffer, &m_rayOrderBuffer, nullptr, &count);
    }

    // Runs a kernel once over the rays: indirectly when the count is on the GPU, directly over the
    // whole buffer otherwise. The program and its parameters must be set by the caller; only the
    // kernel is selected here.
    ErrorCode Brickmap::dispatchTrace(const Rendering::Kernel& kernel, Rendering::BufferBase& rays,
                                      Rendering::BufferBase* count)
    {
        using namespace Rendering;
        // Comes first, because the argument kernel below takes its group size from the selected
        // kernel.
        Use(kernel);
        if (count)
        {
            // Takes a new command per call, so the key pass and the trace of one sorted batch do
            // not share one.
            const BufferRange dispatchCommand = RenderInterface::AllocateDispatchCommands(1);
            CHECK(Rendering::Internal::CheckRange(dispatchCommand));
            const uint dispatchIndex = dispatchCommand.m_start;
            BrickmapProgram& argsProgram = s_program;
            argsProgram.getParameter(argsProgram.m_countBuffer).setBuffer(count);
            const ErrorCode code = RunArgsKernel(BrickmapProgram::GetWriteArgsKernel(), dispatchCommand);
            // The count buffer belongs to the caller, so it is released from the shared program
            // before a failure can return.
            Unbind(argsProgram, {argsProgram.m_countBuffer});
            CHECK(code);
            CHECK_STEP(RenderInterface::DispatchIndirect(dispatchIndex),
                       "RenderInterface::DispatchIndirect(dispatchIndex)");
            return ERROR_CODE_NONE;
        }
        const uint capacity = uint(rays.getByteSize() / sizeof(Ray));
        // Rounds up so that a partly filled last group is still dispatched: 1000 rays with 64
        // threads per group are 15.625, so 16 groups or 1024 threads. RayCount still says 1000,
        // which tells the kernel where the rays end.
        const uint numGroupsX = uint(std::ceil(float(capacity) / float(kernel.getLocalWorkSize()[0])));
        // An empty ray buffer is a success with nothing to do, not an error.
        if (numGroupsX == 0)
            return ERROR_CODE_NONE;
        // Beyond the per-axis limit the groups go over y; the kernels use their linear index.
        const glm::uvec2 groups = Rendering::SplitGroupCount(numGroupsX);
        CHECK_STEP(RenderInterface::Dispatch(groups.x, groups.y, 1), "RenderInterface::Dispatch(numGroupsX, 1, 1)");
        return ERROR_CODE_NONE;
    }
} // namespace Raytracing
