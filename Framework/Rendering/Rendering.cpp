#include "Rendering/Rendering.h"

#include "Application.h"
#include "Rendering/Draw.h"
#include "Rendering/Present.h"
#include "Rendering/VertexDataStore.h"

#include <GL/glew.h>

#include <algorithm>

namespace Rendering
{
    namespace RenderInterface
    {
        BufferBase s_drawCommandBufferPool[FRAME_POOL_COUNT] = {
            {sizeof(DrawCommand), GL_DRAW_INDIRECT_BUFFER}, {sizeof(DrawCommand), GL_DRAW_INDIRECT_BUFFER},
            {sizeof(DrawCommand), GL_DRAW_INDIRECT_BUFFER}, {sizeof(DrawCommand), GL_DRAW_INDIRECT_BUFFER},
            {sizeof(DrawCommand), GL_DRAW_INDIRECT_BUFFER},
        };
        BufferBase s_dispatchCommandBufferPool[FRAME_POOL_COUNT] = {
            {sizeof(DispatchCommand), GL_DISPATCH_INDIRECT_BUFFER},
            {sizeof(DispatchCommand), GL_DISPATCH_INDIRECT_BUFFER},
            {sizeof(DispatchCommand), GL_DISPATCH_INDIRECT_BUFFER},
            {sizeof(DispatchCommand), GL_DISPATCH_INDIRECT_BUFFER},
            {sizeof(DispatchCommand), GL_DISPATCH_INDIRECT_BUFFER},
        };
        StorageBuffer<uint> s_constantBufferPool[FRAME_POOL_COUNT];
    } // namespace RenderInterface

    namespace GpuScratch
    {
        StorageBuffer<uint> s_scratchBuffer;
    }

    namespace
    {
        enum PoolKind : uint
        {
            POOL_KIND_DRAW,
            POOL_KIND_DISPATCH,
            POOL_KIND_CONSTANT,
        };

        uint GetFrameIndex()
        {
            const Application* application = Application::GetInstance();
            return application ? application->getFrameCount() : 0;
        }

        uint64 AlignUp(uint64 value, uint alignment)
        {
            return (value + alignment - 1) / alignment * alignment;
        }

        uint GetPoolAlignment(const BufferBase& pool)
        {
            // A pool that was never created has no granule yet.
            return std::max(pool.getAlignment(), 1u);
        }

        uint CeilShift(uint64 bytes, uint shift)
        {
            return uint((bytes + (uint64(1) << shift) - 1) >> shift);
        }

        // The pool's capacity with its growth margin: half as much again as what is needed.
        uint64 GetGrownCount(const BufferBase& pool, uint count)
        {
            const uint64 needed = AlignUp(pool.getElementCount(), GetPoolAlignment(pool)) + count;
            return needed + needed / 2 + 1;
        }

        // Takes `count` elements at the aligned offset. A range that does not fit fails: wrapping
        // to the start would hand out elements already written this frame.
        ErrorCode AllocateBufferRange(BufferBase& pool, uint count, uint& start)
        {
            const uint capacity = pool.getElementCount();
            const uint64 aligned = AlignUp(pool.m_allocationOffset, GetPoolAlignment(pool));
            if (count > capacity || aligned + count > capacity)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate buffer range of %u elements from buffer",
                                    count);
            start = uint(aligned);
            pool.m_allocationOffset = start + count;
            return ERROR_CODE_NONE;
        }

        void LogPoolGrowth(PoolKind kind, uint64 newCount)
        {
            switch (kind)
            {
            case POOL_KIND_DRAW:
                LOG_MESSAGE("Performance warning: resizing draw command buffer pool to %uMiB",
                            CeilShift(newCount * sizeof(DrawCommand), 20));
                break;
            case POOL_KIND_DISPATCH:
                LOG_MESSAGE("Performance warning: resizing dispatch command buffer pool to %ukiB",
                            CeilShift(newCount * sizeof(DispatchCommand), 10));
                break;
            case POOL_KIND_CONSTANT:
                LOG_MESSAGE("Performance warning: resizing constant buffer pool to %uMiB",
                            CeilShift(newCount * sizeof(uint), 20));
                break;
            }
        }

        // Gives the pool larger storage that starts with everything handed out so far this frame,
        // whether the CPU or the GPU wrote it: a range names the pool and its offsets, not the
        // storage, so every range of the frame stays valid until the frame's fence whatever grows
        // after it. Commands issued before keep reading the old storage, which GL holds until
        // they are done. A pointer into the old mapping does not survive: writers take theirs
        // after their last allocation. When the storage cannot be had, the pool keeps its old
        // storage and data.
        ErrorCode GrowStorage(BufferBase& pool, uint64 newCount, uint cpuAccessMode)
        {
            const uint offset = pool.m_allocationOffset;
            // The offset may already be aligned past the end of the old storage.
            const uint handedOut = std::min(offset, pool.getElementCount());
            BufferBase grown(pool.getElementSize(), pool.getTarget());
            CHECK(grown.create(uint(newCount), cpuAccessMode));
            if (handedOut != 0)
                CHECK(RenderInterface::Copy(grown, 0, pool, 0, handedOut));
            pool.exchangeStorage(grown);
            pool.m_allocationOffset = offset;
            return ERROR_CODE_NONE;
        }

        // The words each constant pool may hold before its growth is worth a warning: 64 per
        // draw of the limit given at start-up.
        uint s_constantWordCount = 0;

        ErrorCode GrowPool(BufferBase& pool, uint count, PoolKind kind, uint slot)
        {
            const uint64 newCount = GetGrownCount(pool, count);
            if (newCount > UINT32_MAX)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                                    "Unable to grow the buffer pool to %llu elements of %u bytes",
                                    (unsigned long long)newCount, pool.getElementSize());
            CHECK(GrowStorage(pool, newCount, CPU_ACCESS_MODE_WRITE));

            // Every slot grows on its own when it meets the same demand; one warning covers the
            // ring. A constant pool starts below its budget, so growing within it is no news.
            if (slot == 0 && (kind != POOL_KIND_CONSTANT || newCount > s_constantWordCount))
                LogPoolGrowth(kind, newCount);
            if (kind == POOL_KIND_DRAW)
                glBindBuffer(GL_DRAW_INDIRECT_BUFFER, pool.getBuffer());
            else if (kind == POOL_KIND_DISPATCH)
                glBindBuffer(GL_DISPATCH_INDIRECT_BUFFER, pool.getBuffer());
            return ERROR_CODE_NONE;
        }

        // A slot's storage is made by its first allocation, at most this large, and grows with
        // the frames that need more: a frame that writes no constants (an empty scene) never
        // needs it, frames commonly write a few thousand words where the default budget is two
        // million, and the driver backs a buffer with resident memory as soon as it exists.
        constexpr uint CONSTANT_POOL_START_WORDS = 0x10000;

        ErrorCode MakeConstantPool(BufferBase& pool)
        {
            const uint offset = pool.m_allocationOffset;
            CHECK(pool.create(std::min(s_constantWordCount, CONSTANT_POOL_START_WORDS), CPU_ACCESS_MODE_WRITE));
            pool.m_allocationOffset = offset;
            return ERROR_CODE_NONE;
        }

        BufferRange AllocateFromPool(BufferBase* pools, uint64 requestedCount, PoolKind kind)
        {
            if (requestedCount > UINT32_MAX)
            {
                REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate buffer range of %llu elements from buffer",
                             (unsigned long long)requestedCount);
                return {};
            }
            const uint count = uint(requestedCount);
            const uint slot = GetFrameSlot();
            BufferBase& pool = pools[slot];
            if (kind == POOL_KIND_CONSTANT && !pool.getBuffer() && s_constantWordCount != 0)
                if (MakeConstantPool(pool) != ERROR_CODE_NONE)
                {
                    REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate buffer range of %u elements from buffer",
                                 count);
                    return {};
                }
            const uint aligned = uint(AlignUp(pool.m_allocationOffset, GetPoolAlignment(pool)));
            pool.m_allocationOffset = aligned;
            if (uint64(aligned) + count > pool.getElementCount())
            {
                const ErrorCode growCode = GrowPool(pool, count, kind, slot);
                // Every base instance of the pool needs its draw id, whatever became of the growth.
                if (kind == POOL_KIND_DRAW)
                    if (VertexDataStore* store = VertexDataStore::GetInstance())
                        store->growDrawIds();
                if (growCode != ERROR_CODE_NONE)
                {
                    REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                                 "Unable to allocate buffer range of %u elements from buffer", count);
                    return {};
                }
            }
            uint start = 0;
            if (AllocateBufferRange(pool, count, start) != ERROR_CODE_NONE)
                return {};
            return {&pool, start, count};
        }
    } // namespace

    uint GetFrameSlot()
    {
        return GetFrameIndex() % FRAME_POOL_COUNT;
    }

    ErrorCode Initialize(uint maxDrawCount, uint maxDispatchCount, uint gpuScratchBufferSize)
    {
        // The present resources take the window's size; without an application there is none.
        if (Application* instance = Application::GetInstance())
        {
            Application& application = *instance;
            CHECK(application.bindResizeWindowCallback(Internal::PresentResources::Callback, nullptr));
            CHECK(Internal::PresentResources::GetInstance().create(application.getWindowWidth(),
                                                                   application.getWindowHeight()));
        }
        for (uint i = 0; i < FRAME_POOL_COUNT; ++i)
            CHECK(RenderInterface::s_drawCommandBufferPool[i].create(maxDrawCount, CPU_ACCESS_MODE_WRITE));
        for (uint i = 0; i < FRAME_POOL_COUNT; ++i)
            CHECK(RenderInterface::s_dispatchCommandBufferPool[i].create(maxDispatchCount, CPU_ACCESS_MODE_WRITE));
        s_constantWordCount = 64 * maxDrawCount;
        glBindBuffer(GL_DRAW_INDIRECT_BUFFER, RenderInterface::s_drawCommandBufferPool[0].getBuffer());
        glBindBuffer(GL_DISPATCH_INDIRECT_BUFFER, RenderInterface::s_dispatchCommandBufferPool[0].getBuffer());
        CHECK(GpuScratch::Create(gpuScratchBufferSize));
        return ERROR_CODE_NONE;
    }

    ErrorCode Terminate()
    {
        Internal::PresentResources::GetInstance().destroy();
        glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
        glBindBuffer(GL_DISPATCH_INDIRECT_BUFFER, 0);
        for (uint i = 0; i < FRAME_POOL_COUNT; ++i)
            CHECK(RenderInterface::s_drawCommandBufferPool[i].destroy());
        for (uint i = 0; i < FRAME_POOL_COUNT; ++i)
            CHECK(RenderInterface::s_dispatchCommandBufferPool[i].destroy());
        s_constantWordCount = 0;
        for (uint i = 0; i < FRAME_POOL_COUNT; ++i)
            CHECK(RenderInterface::s_constantBufferPool[i].destroy());
        CHECK(GpuScratch::Destroy());
        return ERROR_CODE_NONE;
    }

    namespace RenderInterface
    {
        BufferRange AllocateDrawCommands(uint count)
        {
            return AllocateFromPool(s_drawCommandBufferPool, count, POOL_KIND_DRAW);
        }

        BufferRange AllocateDispatchCommands(uint count)
        {
            return AllocateFromPool(s_dispatchCommandBufferPool, count, POOL_KIND_DISPATCH);
        }

        BufferRange AllocateConstantWords(uint64 wordCount)
        {
            return AllocateFromPool(s_constantBufferPool, wordCount, POOL_KIND_CONSTANT);
        }

        void FenceFramePools(uint slot)
        {
            for (BufferBase* pool : {&s_drawCommandBufferPool[slot], &s_dispatchCommandBufferPool[slot],
                                     static_cast<BufferBase*>(&s_constantBufferPool[slot])})
                pool->insertFence(0, pool->getElementCount());
        }

        void BeginFramePools(uint slot)
        {
            glBindBuffer(GL_DRAW_INDIRECT_BUFFER, s_drawCommandBufferPool[slot].getBuffer());
            glBindBuffer(GL_DISPATCH_INDIRECT_BUFFER, s_dispatchCommandBufferPool[slot].getBuffer());
            for (BufferBase* pool : {&s_drawCommandBufferPool[slot], &s_dispatchCommandBufferPool[slot],
                                     static_cast<BufferBase*>(&s_constantBufferPool[slot])})
            {
                pool->waitForFences(0, pool->getElementCount());
                pool->m_allocationOffset = 0;
            }
            GpuScratch::EndFrame();
            GpuScratch::s_scratchBuffer.m_allocationOffset = 0;
        }
    } // namespace RenderInterface

    namespace GpuScratch
    {
        // The words the pool starts with. Its storage is made by the first allocation: a frame
        // without lights or GPU algorithms never needs it, and the driver backs a buffer with
        // resident memory as soon as it exists.
        uint s_scratchWordCount = 0;
        // Frames in a row that a grown pool has served within its starting size.
        uint s_smallFrameCount = 0;

        ErrorCode Create(uint gpuScratchBufferSize)
        {
            s_scratchWordCount = uint((uint64(gpuScratchBufferSize) + 3) >> 2);
            s_smallFrameCount = 0;
            return ERROR_CODE_NONE;
        }

        void EndFrame()
        {
            const uint count = s_scratchBuffer.getElementCount();
            if (!s_scratchBuffer.getBuffer() || count <= s_scratchWordCount ||
                s_scratchBuffer.m_allocationOffset > s_scratchWordCount)
            {
                s_smallFrameCount = 0;
                return;
            }
            if (++s_smallFrameCount < IDLE_FRAME_LIMIT)
                return;
            s_smallFrameCount = 0;
            // New storage before the old goes, so that the pool never names a buffer GL could hand
            // out again for the new one. Without it the pool keeps its larger storage.
            BufferBase smaller(s_scratchBuffer.getElementSize(), s_scratchBuffer.getTarget());
            if (smaller.create(s_scratchWordCount, CPU_ACCESS_MODE_NONE) != ERROR_CODE_NONE)
                return;
            s_scratchBuffer.exchangeStorage(smaller);
        }

        ErrorCode Destroy()
        {
            s_scratchWordCount = 0;
            CHECK(s_scratchBuffer.destroy());
            return ERROR_CODE_NONE;
        }

        BufferRange AllocateWords(uint64 wordCount)
        {
            if (!s_scratchBuffer.getBuffer() && s_scratchWordCount != 0)
            {
                const uint offset = s_scratchBuffer.m_allocationOffset;
                if (const ErrorCode code = s_scratchBuffer.create(s_scratchWordCount))
                {
                    ReportError(code, __FILE__, __LINE__, "`%s' failed", "s_scratchBuffer.create(count)");
                    return {};
                }
                s_scratchBuffer.m_allocationOffset = offset;
            }
            if (!s_scratchBuffer.getBuffer())
            {
                REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The scratch memory pool was not initialized properly");
                return {};
            }
            if (wordCount > UINT32_MAX)
            {
                REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate buffer range of %llu elements from buffer",
                             (unsigned long long)wordCount);
                return {};
            }
            const uint remappedCount = uint(wordCount);
            const uint64 aligned = AlignUp(s_scratchBuffer.m_allocationOffset, GetPoolAlignment(s_scratchBuffer));
            if (aligned + remappedCount > s_scratchBuffer.getElementCount())
            {
                const uint64 newCount = GetGrownCount(s_scratchBuffer, remappedCount);
                if (newCount > UINT32_MAX)
                {
                    REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to grow the GPU scratch pool to %llu elements",
                                 (unsigned long long)newCount);
                    return {};
                }
                if (const ErrorCode code = GrowStorage(s_scratchBuffer, newCount, CPU_ACCESS_MODE_NONE))
                {
                    ReportError(code, __FILE__, __LINE__, "`%s' failed", "s_scratchBuffer.create(newCount)");
                    return {};
                }
                LOG_MESSAGE("Performance warning: resizing GPU scratch pool to %uMiB",
                            CeilShift(newCount * sizeof(uint), 20));
            }
            uint start = 0;
            const ErrorCode rangeCode = AllocateBufferRange(s_scratchBuffer, remappedCount, start);
            if (rangeCode != ERROR_CODE_NONE)
            {
                ReportError(rangeCode, __FILE__, __LINE__, "`%s' failed",
                            "s_scratchBuffer.allocateBufferRange(remappedCount, start)");
                return {};
            }
            return {&s_scratchBuffer, start, remappedCount};
        }
    } // namespace GpuScratch

    template <typename T>
    T AsyncReadback<T>::read(StorageBuffer<T> (&buffers)[FRAME_POOL_COUNT])
    {
        if (!buffers[0].getBuffer())
        {
            for (StorageBuffer<T>& buffer : buffers)
                if (buffer.create(1, CPU_ACCESS_MODE_READ) == ERROR_CODE_NONE)
                    RenderInterface::Clear(buffer);
            m_ringIndex = NOT_STARTED;
        }

        const uint frame = GetFrameIndex();
        if (m_ringIndex == NOT_STARTED)
        {
            m_ringIndex = 0;
            m_lastFrame = frame;
            return T{};
        }
        if (frame != m_lastFrame)
        {
            // Ring indices 5 to 9 mean that a full round of values has been written.
            if (++m_ringIndex > 2 * FRAME_POOL_COUNT - 1)
                m_ringIndex = FRAME_POOL_COUNT;
            m_lastFrame = frame;
        }
        if (m_ringIndex < FRAME_POOL_COUNT)
            return T{};
        // A buffer that could not be created has nothing to read.
        const void* mapped = buffers[m_ringIndex % FRAME_POOL_COUNT].getMappedData();
        return mapped ? *static_cast<const T*>(mapped) : T{};
    }

    template struct AsyncReadback<uint>;
    template struct AsyncReadback<glm::uvec2>;
    template struct AsyncReadback<glm::uvec4>;
} // namespace Rendering
