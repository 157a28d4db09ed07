#pragma once

#include "Rendering/Buffer.h"

#include <glm/vec2.hpp>

#include <type_traits>

namespace Rendering
{
    class Kernel;
    struct BufferRange;

    // The element types that the scan and the reductions have kernels for.
    enum DataType : uint
    {
        DATA_TYPE_UINT = 0,
        DATA_TYPE_FLOAT = 1,
        DATA_TYPE_UNSUPPORTED = 2,
    };

    // Dispatches past the per-axis group limit spread over y; the kernels use a linear id.
    glm::uvec2 SplitGroupCount(uint64 groups);

    template <typename T>
    constexpr DataType GetDataType()
    {
        if constexpr (std::is_same_v<T, uint>)
            return DATA_TYPE_UINT;
        else if constexpr (std::is_same_v<T, float>)
            return DATA_TYPE_FLOAT;
        else
            return DATA_TYPE_UNSUPPORTED;
    }

    // General-purpose algorithms on GPU buffers: exclusive prefix sum, minimum and maximum
    // reduction and a stable radix sort of 32-bit keys. Temporary buffers come from the frame's
    // GPU scratch pool, so each may run any number of times per frame. Main thread only.
    namespace RenderInterface
    {
        // The largest element count of a scan or a reduction: three levels of 1024.
        constexpr uint MAX_SCAN_ELEMENT_COUNT = 1u << 30;

        // The three kernels of one element type: a single block, the blocks with their totals,
        // and the distribution of the scanned totals.
        struct ScanKernels
        {
            const Kernel* m_scan;
            const Kernel* m_scanPart;
            const Kernel* m_distribute;
        };

        // Exclusive prefix sum of `source` into `destination` (they may be the same range).
        ErrorCode ScanExclusive(const ScanKernels& kernels, const BufferRange& destination,
                                const BufferRange& source);
        // Reduces `source` (or as many elements as element 0 of `countBuffer` says) into
        // element 0 of `destination`.
        ErrorCode Reduce(const Kernel& kernel, const BufferRange& destination, const BufferRange& source,
                         BufferBase* countBuffer);

        ErrorCode ScanExclusiveSum(DataType type, BufferBase& destination, BufferBase& source);
        ErrorCode ReduceMin(DataType type, BufferBase& destination, BufferBase& source, BufferBase* countBuffer);
        ErrorCode ReduceMax(DataType type, BufferBase& destination, BufferBase& source, BufferBase* countBuffer);

        template <typename T>
        ErrorCode ScanExclusiveSum(StorageBuffer<T>& destination, StorageBuffer<T>& source)
        {
            return ScanExclusiveSum(GetDataType<T>(), destination, source);
        }

        template <typename T>
        ErrorCode ReduceMin(StorageBuffer<T>& destination, StorageBuffer<T>& source,
                            BufferBase* countBuffer = nullptr)
        {
            return ReduceMin(GetDataType<T>(), destination, source, countBuffer);
        }

        template <typename T>
        ErrorCode ReduceMax(StorageBuffer<T>& destination, StorageBuffer<T>& source,
                            BufferBase* countBuffer = nullptr)
        {
            return ReduceMax(GetDataType<T>(), destination, source, countBuffer);
        }

        // Sorts `keys` ascending in place, stable. With `destination` the values move with the
        // keys: those of `source`, or without it the input positions 0, 1, 2 ..., so that the
        // destination ends up holding the sorting permutation. The element count is the
        // destination's capacity when given, else the keys'. With `countBuffer` only as many
        // keys as its element 0 says are sorted, without the CPU reading the count back.
        ErrorCode SortRadix(StorageBuffer<uint>& keys, StorageBuffer<uint>* destination = nullptr,
                            StorageBuffer<uint>* source = nullptr, BufferBase* countBuffer = nullptr);
    } // namespace RenderInterface

    namespace Internal
    {
        // The kernel "ClearBuffer" of the program "Buffer" (local size 64).
        const Kernel& GetClearBufferKernel();
    } // namespace Internal
} // namespace Rendering
