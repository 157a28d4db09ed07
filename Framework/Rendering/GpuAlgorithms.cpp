/*
 * Runs the engine's GPU buffer algorithms: clearing, exclusive prefix sums, minimum and maximum
 * reductions, and a radix sort. The public functions check their buffers, and the multi-pass ones
 * take scratch ranges and then open a ComputeScope, which makes a static program current and
 * restores the earlier state when it ends. Inside that scope they select a kernel, set parameters
 * through the handles stored in the program object, and dispatch. The sort calls the scan once per
 * digit pass, so the two scopes nest. The programs and the two switches are shared by the whole
 * file, so calls must not overlap on different threads.
 */
#include "Rendering/GpuAlgorithms.h"

#include "Rendering/ContextSwitch.h"
#include "Rendering/Draw.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Rendering.h"
#include "Rendering/VertexDataStore.h"

#include <algorithm>

namespace Rendering
{
    // Turns a linear group count into x and y counts that respect the per-axis limit. 1000 groups
    // give (1000, 1); zero gives (0, 1), which dispatches nothing.
    glm::uvec2 SplitGroupCount(uint64 groups)
    {
        constexpr uint64 MAX_GROUPS_PER_AXIS = 65535;
        if (groups <= MAX_GROUPS_PER_AXIS)
            return glm::uvec2(uint(groups), 1u);
        // Rounds y up, so the grid can hold more groups than asked for: 65536 gives (65535, 2),
        // which is 131070 groups. A kernel dispatched this way has to ignore group indices past
        // its work. The y count is not clamped, so the caller must keep the total within 65535 *
        // 65535.
        return glm::uvec2(uint(MAX_GROUPS_PER_AXIS), uint((groups + MAX_GROUPS_PER_AXIS - 1) / MAX_GROUPS_PER_AXIS));
    }

    namespace
    {
        // These switches are global state that the operations below set before they dispatch.
        // ComputeScope records both values on entry and puts them back on exit, so an operation
        // can change them without affecting its caller.
        ContextSwitch s_hasCountSwitch("HAS_COUNT");
        ContextSwitch s_writeValuesSwitch("WRITE_VALUES");

        // Holds the parameters of the clear. The uint fields are not the shader's values but the
        // handles that getParameter takes to reach the parameter behind each name.
        class BufferProgram : public ProgramDeclaration<BufferProgram>
        {
        public:
            static constexpr const char* s_name = "Buffer";

            // declare() is called here, in the derived constructor's body, when the base is
            // complete and the handle fields below already exist. The other programs follow the
            // same pattern.
            BufferProgram() { declare(); }

            void declareParameters()
            {
                DeclareParameter(m_destinationBuffer, "DestinationBuffer", SHADER_PARAMETER_ACCESS_WRITE);
                DeclareParameter(m_destinationStart, "DestinationStart", SHADER_PARAMETER_ACCESS_READ);
                // Clear sets this to the number of the first thread of a dispatch, so a clear
                // split over several dispatches carries on where the last one stopped.
                DeclareParameter(m_dispatchIndex, "DispatchIndex", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_count, "Count", SHADER_PARAMETER_ACCESS_READ);
            }

            uint m_destinationBuffer;
            uint m_destinationStart;
            uint m_dispatchIndex;
            uint m_count;
        };

        // A buffer parameter declared once per element type; both names get the same range.
        struct TypedParameter
        {
            uint m_uint;
            uint m_float;
        };

        // One program serves the minimum and maximum kernels for both element types, which is why
        // the buffers are declared under a uint name and a float name.
        class ReduceProgram : public ProgramDeclaration<ReduceProgram>
        {
        public:
            static constexpr const char* s_name = "Reduce";

            ReduceProgram() { declare(); }

            void declareParameters()
            {
                DeclareParameter(m_destinationBuffer.m_uint, "DestinationBuffer_uint", SHADER_PARAMETER_ACCESS_WRITE);
                DeclareParameter(m_destinationBuffer.m_float, "DestinationBuffer_float", SHADER_PARAMETER_ACCESS_WRITE);
                DeclareParameter(m_sourceBuffer.m_uint, "SourceBuffer_uint", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_sourceBuffer.m_float, "SourceBuffer_float", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_countBuffer, "CountBuffer", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_count, "Count", SHADER_PARAMETER_ACCESS_READ);
                // Tells the kernel which level of the reduction it runs: 0 reads the caller's
                // source, 1 and 2 read the partial results of the level before.
                DeclareParameter(m_pass, "Pass", SHADER_PARAMETER_ACCESS_READ);
            }

            TypedParameter m_destinationBuffer;
            TypedParameter m_sourceBuffer;
            uint m_countBuffer;
            uint m_count;
            uint m_pass;
        };

        // Shared by the three kernels of a scan. A pass that needs no partial sums gets an empty
        // range for PartialScanBuffer.
        class ScanExclusiveProgram : public ProgramDeclaration<ScanExclusiveProgram>
        {
        public:
            static constexpr const char* s_name = "ScanExclusive";

            ScanExclusiveProgram() { declare(); }

            void declareParameters()
            {
                DeclareParameter(m_destinationBuffer.m_uint, "DestinationBuffer_uint", SHADER_PARAMETER_ACCESS_WRITE);
                DeclareParameter(m_destinationBuffer.m_float, "DestinationBuffer_float", SHADER_PARAMETER_ACCESS_WRITE);
                DeclareParameter(m_sourceBuffer.m_uint, "SourceBuffer_uint", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_sourceBuffer.m_float, "SourceBuffer_float", SHADER_PARAMETER_ACCESS_READ);
                // Read and write access, because one kernel fills the partial sums and another
                // reads them back through the same parameter.
                DeclareParameter(m_partialScanBuffer.m_uint, "PartialScanBuffer_uint",
                                 SHADER_PARAMETER_ACCESS_READ_WRITE);
                DeclareParameter(m_partialScanBuffer.m_float, "PartialScanBuffer_float",
                                 SHADER_PARAMETER_ACCESS_READ_WRITE);
                DeclareParameter(m_count, "Count", SHADER_PARAMETER_ACCESS_READ);
            }

            TypedParameter m_destinationBuffer;
            TypedParameter m_sourceBuffer;
            TypedParameter m_partialScanBuffer;
            uint m_count;
        };

        // Declared with its parameters; no operation dispatches it.
        class SortMergeProgram : public ProgramDeclaration<SortMergeProgram>
        {
        public:
            static constexpr const char* s_name = "SortMerge";

            SortMergeProgram() { declare(); }

            void declareParameters()
            {
                DeclareParameter(m_keyBuffer, "KeyBuffer", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_rwKeyBuffer, "RWKeyBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
                DeclareParameter(m_countBuffer, "CountBuffer", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_segmentBuffer, "SegmentBuffer", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_rangeBuffer, "RangeBuffer", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_rwRangeBuffer, "RWRangeBuffer", SHADER_PARAMETER_ACCESS_WRITE);
                DeclareParameter(m_compressedRanges, "CompressedRanges", SHADER_PARAMETER_ACCESS_READ_WRITE);
                DeclareParameter(m_partitionBuffer, "PartitionBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
                DeclareParameter(m_copyListBuffer, "CopyListBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
                DeclareParameter(m_mergeListBuffer, "MergeListBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
                DeclareParameter(m_copyStatusBuffer, "CopyStatusBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
                DeclareParameter(m_opCounters, "OpCounters", SHADER_PARAMETER_ACCESS_READ_WRITE);
                DeclareParameter(m_indirectArgsBuffer, "IndirectArgsBuffer", SHADER_PARAMETER_ACCESS_WRITE);
                DeclareParameter(m_partitionCount, "PartitionCount", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_rangeCount, "RangeCount", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_groupSize, "GroupSize", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_pass, "Pass", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_count, "Count", SHADER_PARAMETER_ACCESS_READ);
            }

            uint m_keyBuffer;
            uint m_rwKeyBuffer;
            uint m_countBuffer;
            uint m_segmentBuffer;
            uint m_rangeBuffer;
            uint m_rwRangeBuffer;
            uint m_compressedRanges;
            uint m_partitionBuffer;
            uint m_copyListBuffer;
            uint m_mergeListBuffer;
            uint m_copyStatusBuffer;
            uint m_opCounters;
            uint m_indirectArgsBuffer;
            uint m_partitionCount;
            uint m_rangeCount;
            uint m_groupSize;
            uint m_pass;
            uint m_count;
        };

        // Shared by the four kernels of the sort: writing the initial values, computing the
        // indirect group count, counting digits and scattering. Bindings made for one kernel stay
        // on the program for the next, which is why SortRadix clears some of them by hand.
        class SortRadixProgram : public ProgramDeclaration<SortRadixProgram>
        {
        public:
            static constexpr const char* s_name = "SortRadix";

            SortRadixProgram() { declare(); }

            void declareParameters()
            {
                DeclareParameter(m_keyBuffer, "KeyBuffer", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_rwKeyBuffer, "RWKeyBuffer", SHADER_PARAMETER_ACCESS_WRITE);
                DeclareParameter(m_valueBuffer, "ValueBuffer", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_rwValueBuffer, "RWValueBuffer", SHADER_PARAMETER_ACCESS_WRITE);
                // Read and write access, since the histogram kernel writes the counts and the
                // scatter kernel reads them after the scan has turned them into offsets.
                DeclareParameter(m_histogramBuffer, "HistogramBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
                DeclareParameter(m_indirectArgsBuffer, "IndirectArgsBuffer", SHADER_PARAMETER_ACCESS_WRITE);
                DeclareParameter(m_countBuffer, "CountBuffer", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_groupSize, "GroupSize", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_bitshift, "Bitshift", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_count, "Count", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_keyStart, "KeyStart", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_valueStart, "ValueStart", SHADER_PARAMETER_ACCESS_READ);
            }

            uint m_keyBuffer;
            uint m_rwKeyBuffer;
            uint m_valueBuffer;
            uint m_rwValueBuffer;
            uint m_histogramBuffer;
            uint m_indirectArgsBuffer;
            uint m_countBuffer;
            uint m_groupSize;
            uint m_bitshift;
            uint m_count;
            // The keys and values are read through the buffers' own views, which see whole buffers.
            uint m_keyStart;
            uint m_valueStart;
        };

        // Built during static initialisation in the order written, after the two switches at the
        // top of the file. They live until the program exits, so a binding left on them would
        // outlast the call that made it.
        BufferProgram s_bufferProgram;
        ReduceProgram s_reduceProgram;
        ScanExclusiveProgram s_scanExclusiveProgram;
        SortMergeProgram s_sortMergeProgram;
        SortRadixProgram s_sortRadixProgram;

        // A scan group covers 1024 elements and a distribute group 512, so the sum of one scan
        // block is spread by two distribute groups. These sizes set the group counts below and
        // have to agree with the kernels.
        constexpr uint SCAN_BLOCK_SIZE = 1024;
        constexpr uint DISTRIBUTE_BLOCK_SIZE = 512;
        constexpr uint REDUCE_BLOCK_SIZE = 1024;
        // Match the sort kernels: 8-bit digits, four passes over 32-bit keys. Blocks of 8 threads
        // with long runs of keys keep the per-thread digit columns, which every block writes and
        // reads once per pass, small against the keys.
        constexpr uint SORT_KEYS_PER_THREAD = 1024;
        // The digit width has to divide 32. A width of 5 would give 32 / 5 = 6 passes, an even
        // number that satisfies the check in SortRadix, yet 6 * 5 = 30 bits would leave the top
        // two bits of the keys unsorted.
        constexpr uint SORT_DIGIT_BITS = 8;
        constexpr uint SORT_DIGIT_COUNT = 1u << SORT_DIGIT_BITS;
        constexpr uint SORT_PASS_COUNT = 32 / SORT_DIGIT_BITS;
        // The limit GL guarantees on every axis of a dispatch; larger counts spread over y.
        constexpr uint MAX_GROUPS_PER_AXIS = 65535;

        // The kernel is a function-local static, so it is created on the first call and not during
        // static initialisation; later calls return the same object. The other kernel getters work
        // the same way.
        const Kernel& GetReduceMinUintKernel()
        {
            static const Kernel s_kernel("ReduceMin_uint", 128);
            return s_kernel;
        }

        const Kernel& GetReduceMinFloatKernel()
        {
            static const Kernel s_kernel("ReduceMin_float", 128);
            return s_kernel;
        }

        const Kernel& GetReduceMaxUintKernel()
        {
            static const Kernel s_kernel("ReduceMax_uint", 128);
            return s_kernel;
        }

        const Kernel& GetReduceMaxFloatKernel()
        {
            static const Kernel s_kernel("ReduceMax_float", 128);
            return s_kernel;
        }

        // Returns the three kernels of a scan for one element type, or null for a type without
        // them, which ScanExclusiveSum turns into an error. The result points to statics, so it
        // stays valid and the caller must not free it.
        const RenderInterface::ScanKernels* GetScanKernels(DataType type)
        {
            if (type == DATA_TYPE_UINT)
            {
                static const Kernel s_scan("ScanExclusiveSum_uint", 128);
                static const Kernel s_scanPart("ScanExclusiveSumPart_uint", 128);
                static const Kernel s_distribute("DistributePartSums_uint", 128);
                // Filled by position, so the order must stay that of the ScanKernels fields: whole
                // scan, partial scan, distribute.
                static const RenderInterface::ScanKernels s_kernels{&s_scan, &s_scanPart, &s_distribute};
                return &s_kernels;
            }
            if (type == DATA_TYPE_FLOAT)
            {
                static const Kernel s_scan("ScanExclusiveSum_float", 128);
                static const Kernel s_scanPart("ScanExclusiveSumPart_float", 128);
                static const Kernel s_distribute("DistributePartSums_float", 128);
                static const RenderInterface::ScanKernels s_kernels{&s_scan, &s_scanPart, &s_distribute};
                return &s_kernels;
            }
            return nullptr;
        }

        // The size of 8 must match that of the scatter kernel. SortRadix works out its number of
        // blocks from the scatter kernel alone and dispatches both kernels with it, so different
        // sizes would make them disagree about which keys a block holds.
        const Kernel& GetBitHistogramKernel()
        {
            static const Kernel s_kernel("BitHistogram", 8);
            return s_kernel;
        }

        const Kernel& GetScatterKeysKernel()
        {
            static const Kernel s_kernel("ScatterKeys", 8);
            return s_kernel;
        }

        const Kernel& GetWriteValuesKernel()
        {
            static const Kernel s_kernel("WriteValues", 64);
            return s_kernel;
        }

        const Kernel& GetWriteNumGroupsKernel()
        {
            static const Kernel s_kernel("WriteNumGroups", 1);
            return s_kernel;
        }


        // Saves the render state and the switches that the algorithms set, makes the program
        // current and puts everything back on every way out.
        class ComputeScope
        {
        public:
            // The switches are copied in the initialiser list, before the body runs, so the saved
            // values are those of the caller. An operation must therefore set its switches after
            // it has created the scope.
            explicit ComputeScope(Program& program)
                : m_hasCount(s_hasCountSwitch.m_enabled)
                , m_writeValues(s_writeValuesSwitch.m_enabled)
            {
                RenderInterface::SaveState(m_savedState);
                RenderInterface::s_program = &program;
            }

            // Runs on early error returns as well. Scopes nest like a stack: when the scan inside
            // a sort ends, the sort's program and switches are in force again.
            ~ComputeScope()
            {
                s_hasCountSwitch.m_enabled = m_hasCount;
                s_writeValuesSwitch.m_enabled = m_writeValues;
                RenderInterface::RestoreState(m_savedState);
            }

            // A copy would restore the same saved state a second time, possibly after another
            // operation had changed it.
            ComputeScope(const ComputeScope&) = delete;
            ComputeScope& operator=(const ComputeScope&) = delete;

            // Selects the kernel for the dispatches that follow. It is static because it writes
            // global render state, but it belongs inside a live scope, whose destructor undoes it.
            static void Use(const Kernel& kernel)
            {
                RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
            }

        private:
            RenderInterface::SavedState m_savedState;
            bool m_hasCount;
            bool m_writeValues;
        };

        // A one-dimensional dispatch of any size: beyond the per-axis limit the groups spread
        // over y, and the kernels take their linear group index.
        ErrorCode DispatchGroups(uint groups)
        {
            if (groups <= MAX_GROUPS_PER_AXIS)
                return RenderInterface::Dispatch(groups, 1, 1);
            // 70000 groups become 65535 by 2, or 131070. The 61070 extra groups have linear
            // indices past the last block, so the kernels must limit themselves by the count they
            // are given.
            return RenderInterface::Dispatch(MAX_GROUPS_PER_AXIS, CeilDivide(groups, MAX_GROUPS_PER_AXIS), 1);
        }

        // Scratch memory of this frame. An empty or short range fails here, before any kernel
        // could run on it and report success with undefined results.
        ErrorCode AllocateScratch(uint count, BufferRange& range)
        {
            // Elements are four bytes wide, which fits the uint and float data of the algorithms
            // alike. The range is overwritten even when the check below fails, so a caller must
            // not use it after an error.
            range = GpuScratch::Allocate<Size4>(count);
            if (!range.m_texture || range.m_count < count)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate %u elements of GPU scratch memory",
                                    count);
            return ERROR_CODE_NONE;
        }

        BufferRange WholeBuffer(BufferBase& buffer)
        {
            return {&buffer, 0, buffer.getElementCount()};
        }

        // False for an empty range too: the null test comes first and keeps getBuffer from being
        // called on a null pointer.
        bool IsCreated(const BufferRange& range)
        {
            return range.m_texture && range.m_texture->getBuffer();
        }

        void SetRange(ShaderParameter& parameter, const BufferRange& range)
        {
            parameter.setBuffer(range.m_texture, range.m_start, range.m_count);
        }

        // Sets both names to the same range, so the passes do not have to know whether the current
        // kernel works on uint or float.
        void SetTypedRange(Program& program, const TypedParameter& parameter, const BufferRange& range)
        {
            SetRange(program.getParameter(parameter.m_uint), range);
            SetRange(program.getParameter(parameter.m_float), range);
        }
    } // namespace

    namespace Internal
    {
        // Outside the unnamed namespace, unlike the getters above, so other translation units can
        // reach this same kernel object.
        const Kernel& GetClearBufferKernel()
        {
            static const Kernel s_kernel("ClearBuffer", 64);
            return s_kernel;
        }
    } // namespace Internal

    namespace RenderInterface
    {
        // Writes through a view of the whole buffer and gives the kernel the start and length in
        // 32-bit words. Long ranges are split over several dispatches, each told the number of its
        // first thread.
        ErrorCode Clear(BufferBase& buffer, uint start, uint count)
        {
            // Tested first, so clearing nothing succeeds even on a buffer that was never created.
            if (count == 0)
                return ERROR_CODE_NONE;
            if (!buffer.getBuffer())
                return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The clear buffer was not created properly");
            // The sum is taken in 64 bits. In 32 bits a start of 4294967295 with a count of 2
            // would wrap to 1 and pass the test.
            if (uint64(start) + count > buffer.getElementCount())
                return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "The clear segment is out of range");
            VertexDataStore::NoteWrite(&buffer);
            // The kernel clears whole 32-bit words; rounding a byte range to words would clear
            // neighbouring elements or leave some of the range.
            const uint64 startBytes = uint64(start) * buffer.getElementSize();
            // With elements of 16 bytes, a start of 3 and a count of 5 give 48 and 80 bytes, which
            // the kernel receives as word 12 and 20 words. With one-byte elements a count of 6 is
            // rejected below, as it ends in the middle of a word.
            const uint64 countBytes = uint64(count) * buffer.getElementSize();
            if (startBytes % 4 != 0 || countBytes % 4 != 0)
                return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "The clear segment is not made of whole 32-bit words");

            const Kernel& kernel = Internal::GetClearBufferKernel();
            ComputeScope scope(s_bufferProgram);
            ComputeScope::Use(kernel);
            BufferProgram& program = s_bufferProgram;
            program.getParameter(program.m_destinationBuffer).setBuffer(&buffer);
            program.getParameter(program.m_destinationStart).setValue(uint(startBytes / 4));
            program.getParameter(program.m_count).setValue(uint(countBytes / 4));

            // One thread per 16 bytes, at least one.
            const uint threadCount = std::max(uint(countBytes / 16), 1u);
            // The kernel's 64 threads times 65535 groups make 4194240 threads per dispatch, or
            // 67107840 bytes at 16 bytes a thread.
            const uint threadsPerDispatch = kernel.getLocalWorkSize()[0] * MAX_GROUPS_PER_AXIS;
            // The step is the size of the dispatch just made, so the index ends exactly on
            // threadCount and cannot run past it. Clearing 100000000 bytes takes 6250000 threads:
            // the first dispatch covers 4194240 from thread 0, the second the other 2055760 from
            // thread 4194240.
            for (uint first = 0; first < threadCount; first += std::min(threadCount - first, threadsPerDispatch))
            {
                program.getParameter(program.m_dispatchIndex).setValue(first);
                const uint numGroupsX = kernel.getGroupCount(std::min(threadCount - first, threadsPerDispatch));
                CHECK(Dispatch(numGroupsX, 1, 1));
            }
            return ERROR_CODE_NONE;
        }

        // Scans in blocks of 1024 and uses as many levels as the count needs. Each block is
        // scanned on its own and leaves its total in a partials buffer; scanning those totals
        // gives every block its offset, which the distribute pass adds to the block's elements.
        // Destination and source may be the same range, as the sort and the inner levels rely on.
        ErrorCode ScanExclusive(const ScanKernels& kernels, const BufferRange& destination, const BufferRange& source)
        {
            if (!IsCreated(destination))
                return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The scan destination buffer was not created properly");
            if (!IsCreated(source))
                return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The scan source buffer was not created properly");
            if (destination.m_count != source.m_count)
                return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "The sizes of the scan buffers do not match");
            const uint count = destination.m_count;
            // Three levels reach 1024 * 1024 * 1024 elements, so the limit must not exceed that;
            // beyond it the top partials would no longer fit the single group that scans them.
            if (count > MAX_SCAN_ELEMENT_COUNT)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                                    "The number of elements to scan exceeds the allowed maximum of %u",
                                    MAX_SCAN_ELEMENT_COUNT);

            // For 5000 elements this gives 5 scan groups and 10 distribute groups. For 3000000 it
            // gives 2930 scan groups at the bottom and 3 at the top, with 5860 and 6 distribute
            // groups.
            const uint scanBottomLevelNumGroups = CeilDivide(count, SCAN_BLOCK_SIZE);
            const uint scanTopLevelNumGroups = CeilDivide(scanBottomLevelNumGroups, SCAN_BLOCK_SIZE);
            const uint distributeBottomLevelNumGroups = CeilDivide(count, DISTRIBUTE_BLOCK_SIZE);
            const uint distributeTopLevelNumGroups = CeilDivide(scanBottomLevelNumGroups, DISTRIBUTE_BLOCK_SIZE);
            BufferRange bottomPartials;
            BufferRange topPartials;
            // Scratch is taken before the scope opens, so running out of memory returns before any
            // render state has changed.
            if (count > SCAN_BLOCK_SIZE)
                CHECK(AllocateScratch(scanBottomLevelNumGroups, bottomPartials));
            if (count > SCAN_BLOCK_SIZE * SCAN_BLOCK_SIZE)
                CHECK(AllocateScratch(scanTopLevelNumGroups, topPartials));

            ScanExclusiveProgram& program = s_scanExclusiveProgram;
            ComputeScope scope(program);
            // Sets every parameter of the program for one pass, so nothing from the previous pass
            // carries over. The count is that of the level being processed, not that of the whole
            // scan.
            const auto setPass = [&](const Kernel* kernel, const BufferRange& passDestination,
                                     const BufferRange& passSource, const BufferRange& partials, uint passCount)
            {
                ComputeScope::Use(*kernel);
                SetTypedRange(program, program.m_destinationBuffer, passDestination);
                SetTypedRange(program, program.m_sourceBuffer, passSource);
                SetTypedRange(program, program.m_partialScanBuffer, partials);
                program.getParameter(program.m_count).setValue(passCount);
            };

            if (count <= SCAN_BLOCK_SIZE)
            {
                // Up to 1024 elements fit one group, which needs no partial sums.
                setPass(kernels.m_scan, destination, source, {}, count);
                CHECK(Dispatch(1, 1, 1));
            }
            else if (count <= SCAN_BLOCK_SIZE * SCAN_BLOCK_SIZE)
            {
                setPass(kernels.m_scanPart, destination, source, bottomPartials, count);
                CHECK_STEP(DispatchGroups(scanBottomLevelNumGroups), "Dispatch(scanBottomLevelNumGroups, 1, 1)");
                // Scans the block totals in place, so each entry becomes the sum of the blocks
                // before it. It must run between the partial scan that writes the totals and the
                // distribute pass that adds them.
                setPass(kernels.m_scan, bottomPartials, bottomPartials, {}, scanBottomLevelNumGroups);
                CHECK(Dispatch(1, 1, 1));
                // Source and destination are both the destination here, because the block-wise
                // results already lie there and the pass only adds the offsets.
                setPass(kernels.m_distribute, destination, destination, bottomPartials, count);
                CHECK_STEP(DispatchGroups(distributeBottomLevelNumGroups),
                           "Dispatch(distributeBottomLevelNumGroups, 1, 1)");
            }
            else
            {
                setPass(kernels.m_scanPart, destination, source, bottomPartials, count);
                CHECK_STEP(DispatchGroups(scanBottomLevelNumGroups), "Dispatch(scanBottomLevelNumGroups, 1, 1)");
                setPass(kernels.m_scanPart, bottomPartials, bottomPartials, topPartials, scanBottomLevelNumGroups);
                CHECK_STEP(DispatchGroups(scanTopLevelNumGroups), "Dispatch(scanTopLevelNumGroups, 1, 1)");
                setPass(kernels.m_scan, topPartials, topPartials, {}, scanTopLevelNumGroups);
                CHECK(Dispatch(1, 1, 1));
                // The levels unwind from the top. The bottom partials must get their own offsets
                // first, because the next pass adds them to the elements; in the opposite order
                // the elements would miss the sums of earlier runs of 1024 blocks.
                setPass(kernels.m_distribute, bottomPartials, bottomPartials, topPartials, scanBottomLevelNumGroups);
                CHECK_STEP(DispatchGroups(distributeTopLevelNumGroups), "Dispatch(distributeTopLevelNumGroups, 1, 1)");
                setPass(kernels.m_distribute, destination, destination, bottomPartials, count);
                CHECK_STEP(DispatchGroups(distributeBottomLevelNumGroups),
                           "Dispatch(distributeBottomLevelNumGroups, 1, 1)");
            }
            // The program is static, so its bindings are dropped here instead of keeping
            // references to the caller's buffers and this frame's scratch memory.
            program.resetBindings();
            return ERROR_CODE_NONE;
        }

        // Reduces blocks of 1024 elements to one partial result each and repeats on the partials
        // until a single group writes the destination. 5000 elements take 5 groups and then 1;
        // 3000000 take 2930, 3 and 1. The same kernel runs at every level.
        ErrorCode Reduce(const Kernel& kernel, const BufferRange& destination, const BufferRange& source,
                         BufferBase* countBuffer)
        {
            if (!IsCreated(destination))
                return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The destination buffer was not created properly");
            if (!IsCreated(source))
                return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The source buffer was not created properly");
            if (countBuffer && !countBuffer->getBuffer())
                return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The count buffer was not created properly");
            const uint count = source.m_count;
            if (count > MAX_SCAN_ELEMENT_COUNT)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                                    "The number of elements to reduce exceeds the allowed maximum of %u",
                                    MAX_SCAN_ELEMENT_COUNT);

            const uint reduceBottomLevelNumGroups = CeilDivide(count, REDUCE_BLOCK_SIZE);
            const uint reduceTopLevelNumGroups = CeilDivide(reduceBottomLevelNumGroups, REDUCE_BLOCK_SIZE);
            BufferRange bottomPartials;
            BufferRange topPartials;
            if (count > REDUCE_BLOCK_SIZE)
                CHECK(AllocateScratch(reduceBottomLevelNumGroups, bottomPartials));
            if (count > REDUCE_BLOCK_SIZE * REDUCE_BLOCK_SIZE)
                CHECK(AllocateScratch(reduceTopLevelNumGroups, topPartials));

            ReduceProgram& program = s_reduceProgram;
            ComputeScope scope(program);
            ComputeScope::Use(kernel);
            if (countBuffer)
                program.getParameter(program.m_countBuffer).setBuffer(countBuffer);
            // Set once for all the passes, unlike in the scan. The kernel always gets the source's
            // count and learns its level from Pass.
            program.getParameter(program.m_count).setValue(count);
            // Assigned on both paths, so a value left on by an outer operation cannot make the
            // kernel look for a count buffer that this call does not have.
            s_hasCountSwitch.m_enabled = countBuffer != nullptr;
            const auto setPass = [&](uint pass, const BufferRange& passDestination, const BufferRange& passSource)
            {
                program.getParameter(program.m_pass).setValue(pass);
                SetTypedRange(program, program.m_destinationBuffer, passDestination);
                SetTypedRange(program, program.m_sourceBuffer, passSource);
            };

            if (count <= REDUCE_BLOCK_SIZE)
            {
                setPass(0, destination, source);
                CHECK(Dispatch(1, 1, 1));
            }
            else if (count <= REDUCE_BLOCK_SIZE * REDUCE_BLOCK_SIZE)
            {
                setPass(0, bottomPartials, source);
                CHECK_STEP(DispatchGroups(reduceBottomLevelNumGroups), "Dispatch(reduceBottomLevelNumGroups, 1, 1)");
                setPass(1, destination, bottomPartials);
                CHECK(Dispatch(1, 1, 1));
            }
            else
            {
                setPass(0, bottomPartials, source);
                CHECK_STEP(DispatchGroups(reduceBottomLevelNumGroups), "Dispatch(reduceBottomLevelNumGroups, 1, 1)");
                // The partials of one level are the source of the next, so the dispatches depend
                // on one another in this order.
                setPass(1, topPartials, bottomPartials);
                CHECK_STEP(DispatchGroups(reduceTopLevelNumGroups), "Dispatch(reduceTopLevelNumGroups, 1, 1)");
                setPass(2, destination, topPartials);
                CHECK(Dispatch(1, 1, 1));
            }
            program.resetBindings();
            return ERROR_CODE_NONE;
        }

        // Picks the kernels for the element type and scans one whole buffer into another. The
        // element counts of the two buffers must be equal, which ScanExclusive checks.
        ErrorCode ScanExclusiveSum(DataType type, BufferBase& destination, BufferBase& source)
        {
            const ScanKernels* kernels = GetScanKernels(type);
            if (!kernels)
                return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Unsupported data type for exclusive scan");
            const ErrorCode code = ScanExclusive(*kernels, WholeBuffer(destination), WholeBuffer(source));
            if (code == ERROR_CODE_NONE)
                return ERROR_CODE_NONE;
            // ScanExclusive has already reported the cause. These two reports add the inner and
            // the outer call, so the log reads like a call stack.
            ReportError(code, __FILE__, __LINE__, "`%s' failed", "ScanExclusive(*kernels, destination, source)");
            return ReportError(code, __FILE__, __LINE__, "`%s' failed",
                               type == DATA_TYPE_UINT ? "ScanExclusiveSum(DATA_TYPE_UINT, destination, source)"
                                                      : "ScanExclusiveSum(DATA_TYPE_FLOAT, destination, source)");
        }

        namespace
        {
            // The values 0 and 1 select the rows of the tables in ReduceTyped, so the order here
            // must match the order there.
            enum Reduction : uint
            {
                REDUCTION_MIN,
                REDUCTION_MAX,
            };

            // The shared body of ReduceMin and ReduceMax: looks up the kernel by reduction and
            // type, runs it over the whole buffers and adds the call texts to a failure's report.
            ErrorCode ReduceTyped(Reduction reduction, DataType type, BufferBase& destination, BufferBase& source,
                                  BufferBase* countBuffer)
            {
                // The second index is the data type itself, so the table needs DATA_TYPE_UINT to
                // be 0 and DATA_TYPE_FLOAT to be 1. The first call fills the whole table and so
                // creates all four kernels.
                static const Kernel* const s_kernels[2][2] = {
                    {&GetReduceMinUintKernel(), &GetReduceMinFloatKernel()},
                    {&GetReduceMaxUintKernel(), &GetReduceMaxFloatKernel()},
                };
                static const char* const s_texts[2][2] = {
                    {"ReduceMin(DATA_TYPE_UINT, destination, source, count)",
                     "ReduceMin(DATA_TYPE_FLOAT, destination, source, count)"},
                    {"ReduceMax(DATA_TYPE_UINT, destination, source, count)",
                     "ReduceMax(DATA_TYPE_FLOAT, destination, source, count)"},
                };
                // Also guards the table lookups below, which another type would index out of
                // bounds.
                if (type != DATA_TYPE_UINT && type != DATA_TYPE_FLOAT)
                    return REPORT_ERROR(ERROR_CODE_INVALID_DATA, reduction == REDUCTION_MIN
                                                                     ? "Unsupported data type for minimum reduction"
                                                                     : "Unsupported data type for maximum reduction");
                const Kernel* kernel = s_kernels[reduction][type];
                const ErrorCode code = Reduce(*kernel, WholeBuffer(destination), WholeBuffer(source), countBuffer);
                if (code == ERROR_CODE_NONE)
                    return ERROR_CODE_NONE;
                ReportError(code, __FILE__, __LINE__, "`%s' failed", "Reduce(*kernel, destination, source, count)");
                return ReportError(code, __FILE__, __LINE__, "`%s' failed", s_texts[reduction][type]);
            }
        } // namespace

        ErrorCode ReduceMin(DataType type, BufferBase& destination, BufferBase& source, BufferBase* countBuffer)
        {
            return ReduceTyped(REDUCTION_MIN, type, destination, source, countBuffer);
        }

        ErrorCode ReduceMax(DataType type, BufferBase& destination, BufferBase& source, BufferBase* countBuffer)
        {
            return ReduceTyped(REDUCTION_MAX, type, destination, source, countBuffer);
        }

        // Sorts the keys in place, from the lowest digit to the highest. With a destination,
        // values move along with their keys: they come from the source, or from the WriteValues
        // kernel when there is none. A source without a destination only takes part in the checks.
        // The count buffer lets the GPU decide how much to sort, while the buffer sizes still fix
        // the scratch memory and the histogram.
        ErrorCode SortRadix(StorageBuffer<uint>& keys, StorageBuffer<uint>* destination, StorageBuffer<uint>* source,
                            BufferBase* countBuffer)
        {
            if (!keys.getBuffer())
                return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The keys buffer was not created properly");
            if (destination && !destination->getBuffer())
                return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The destination buffer was not created properly");
            if (source && !source->getBuffer())
                return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The source buffer was not created properly");
            if (countBuffer && !countBuffer->getBuffer())
                return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The count buffer was not created properly");
            // The destination sets the count when there is one. A longer key buffer is allowed,
            // and its keys beyond the count are left alone.
            const uint count = destination ? destination->getElementCount() : keys.getElementCount();
            // Fewer keys than values would have the passes read and write past the keys.
            if ((source && source->getElementCount() != count) || keys.getElementCount() < count)
                return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "The sizes of the sort buffers do not match");
            if (count == 0)
                return ERROR_CODE_NONE;

            const Kernel& scatterKernel = GetScatterKeysKernel();
            const uint groupSize = scatterKernel.getLocalWorkSize()[0];
            // A block is 8 threads of 1024 keys, or 8192 keys. 100000 keys need 13 blocks, the
            // last one partly filled.
            const uint numBlocks = CeilDivide(count, groupSize * SORT_KEYS_PER_THREAD);
            BufferRange dispatchCommand;
            if (countBuffer)
            {
                // One command is enough, because the histogram and scatter dispatches of all four
                // passes run over the same blocks.
                dispatchCommand = AllocateDispatchCommands(1);
                if (!dispatchCommand.m_texture)
                    return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the sort's dispatch command");
            }
            BufferRange temporaryKeys;
            BufferRange temporaryValues;
            BufferRange histogramBuffer;
            // The scatter cannot work in place, so keys, and values if there are any, need a
            // second buffer of equal length to alternate with.
            CHECK(AllocateScratch(count, temporaryKeys));
            if (destination)
                CHECK(AllocateScratch(destination->getElementCount(), temporaryValues));
            // The histogram, then every thread's column of counts for the scatter.
            CHECK(AllocateScratch(numBlocks * SORT_DIGIT_COUNT * (1 + groupSize), histogramBuffer));
            // Only the first part of the allocation is scanned. With 13 blocks that is 13 * 256 =
            // 3328 counts out of 3328 * 9 = 29952; the per-thread columns behind them must stay as
            // the histogram kernel wrote them.
            const BufferRange blockHistogram = {histogramBuffer.m_texture, histogramBuffer.m_start,
                                                numBlocks * SORT_DIGIT_COUNT};

            SortRadixProgram& program = s_sortRadixProgram;
            ComputeScope scope(program);
            s_hasCountSwitch.m_enabled = countBuffer != nullptr;
            s_writeValuesSwitch.m_enabled = destination != nullptr;
            if (countBuffer)
                program.getParameter(program.m_countBuffer).setBuffer(countBuffer);
            program.getParameter(program.m_count).setValue(count);
            program.getParameter(program.m_groupSize).setValue(groupSize);

            // Without a source the destination is filled first, and the first pass then reads its
            // values from there.
            if (destination && !source)
            {
                ComputeScope::Use(GetWriteValuesKernel());
                program.getParameter(program.m_rwValueBuffer).setBuffer(destination);
                const uint numGroupsX = GetWriteValuesKernel().getGroupCount(count);
                CHECK_STEP(DispatchGroups(numGroupsX), "Dispatch(numGroupsX, 1, 1)");
                // Removes the write binding, so the destination is not still bound for writing
                // when the histogram kernel runs.
                program.getParameter(program.m_rwValueBuffer).setBuffer(nullptr);
            }

            // The start of the range serves as the index of the command. Without a count buffer it
            // comes from an empty range and is not used.
            const uint dispatchIndex = dispatchCommand.m_start;
            if (countBuffer)
            {
                // Runs once before the passes and turns the count on the GPU into the group counts
                // that the indirect dispatches read.
                ComputeScope::Use(GetWriteNumGroupsKernel());
                SetRange(program.getParameter(program.m_indirectArgsBuffer), dispatchCommand);
                CHECK(Dispatch(1, 1, 1));
                program.getParameter(program.m_indirectArgsBuffer).setBuffer(nullptr);
            }
            // Runs the current kernel over the blocks, with the group count from the GPU when
            // there is a count buffer and from the CPU otherwise. The caller must have selected
            // the kernel and set its parameters.
            const auto dispatchBlocks = [&]() -> ErrorCode
            {
                if (countBuffer)
                {
                    CHECK(DispatchIndirect(dispatchIndex));
                    return ERROR_CODE_NONE;
                }
                CHECK_STEP(DispatchGroups(numBlocks), "Dispatch(numBlocks, 1, 1)");
                return ERROR_CODE_NONE;
            };

            // Slot 0 is the caller's, slot 1 the scratch copy; an even number of passes ends in slot 0.
            static_assert(SORT_PASS_COUNT % 2 == 0);
            // The keys' own slot is cut to count elements, which may be fewer than the buffer
            // holds.
            const BufferRange keySlots[2] = {{&keys, 0, count}, temporaryKeys};
            BufferRange valueSlots[2] = {};
            if (destination)
            {
                // Slot 0 starts as the place the values are read from, so it is the source for
                // now. Without a destination both value slots stay empty.
                valueSlots[0] = source ? WholeBuffer(*source) : WholeBuffer(*destination);
                valueSlots[1] = temporaryValues;
            }
            // Dereferenced without a test, because GetScanKernels has a set for uint.
            const ScanKernels& scanKernels = *GetScanKernels(DATA_TYPE_UINT);
            uint slot = 0;
            // A pass counts the digits, scans the counts into offsets and scatters the keys. Slots
            // go 0 to 1, 1 to 0, 0 to 1, 1 to 0, so the fourth pass leaves the result in the
            // caller's buffers. Sorting from the lowest digit needs a scatter that keeps the order
            // of equal digits, or later passes would undo earlier ones.
            for (uint pass = 0; pass < SORT_PASS_COUNT; ++pass)
            {
                ComputeScope::Use(GetBitHistogramKernel());
                SetRange(program.getParameter(program.m_keyBuffer), keySlots[slot]);
                // Scratch ranges can begin anywhere in their buffer, so the start changes with the
                // slot and must be set again in each pass.
                program.getParameter(program.m_keyStart).setValue(keySlots[slot].m_start);
                // The shifts are 0, 8, 16 and 24. For the key 0x00012C05 the passes see the digits
                // 0x05, 0x2C, 0x01 and 0x00.
                program.getParameter(program.m_bitshift).setValue(pass * SORT_DIGIT_BITS);
                SetRange(program.getParameter(program.m_histogramBuffer), histogramBuffer);
                CHECK(dispatchBlocks());

                // Bound before slot 0 is switched to the destination below. The other way round,
                // the first pass would read the destination instead of the source.
                SetRange(program.getParameter(program.m_valueBuffer), valueSlots[slot]);
                program.getParameter(program.m_valueStart).setValue(valueSlots[slot].m_start);
                // The source is read once; every later even pass writes the destination.
                if (pass == 0 && destination)
                    valueSlots[0] = WholeBuffer(*destination);
                // From here on the slot means the output. The inputs were bound above with the old
                // value, and the next pass reads what this one writes.
                slot = 1 - slot;
                SetRange(program.getParameter(program.m_rwKeyBuffer), keySlots[slot]);
                SetRange(program.getParameter(program.m_rwValueBuffer), valueSlots[slot]);
                // Scans in place. The scan sets parameters on its own program and its scope brings
                // the sort's program back, so the bindings made above still hold for the scatter.
                CHECK_STEP(ScanExclusive(scanKernels, blockHistogram, blockHistogram),
                           "ScanExclusiveSum(DATA_TYPE_UINT, histogramBuffer, histogramBuffer)");
                // The scan's scope has put back the histogram kernel, so the scatter kernel has to
                // be selected before the blocks are dispatched again.
                ComputeScope::Use(scatterKernel);
                CHECK(dispatchBlocks());
            }
            program.resetBindings();
            return ERROR_CODE_NONE;
        }
    } // namespace RenderInterface
} // namespace Rendering
