#pragma once

#include "Rendering/Buffer.h"

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include <cstdint>

namespace Rendering
{
    // The GL indexed indirect draw record.
    struct DrawCommand
    {
        uint indexCount;
        uint instanceCount;
        uint firstIndex;
        std::int32_t baseVertex;
        // Turned into the draw's index into its constants by the vertex data store's draw-id attribute.
        uint baseInstance;
    };
    static_assert(sizeof(DrawCommand) == 20);

    // The GL indirect compute dispatch record.
    struct DispatchCommand
    {
        uint groupsX;
        uint groupsY;
        uint groupsZ;
    };
    static_assert(sizeof(DispatchCommand) == 12);

    // Elements of a frame pool, valid for the current frame only. An empty range (null buffer)
    // is what a failed allocation hands out.
    struct BufferRange
    {
        BufferBase* m_texture = nullptr;
        uint m_start = 0;
        uint m_count = 0;
    };

    // Item sizes of the constant and scratch allocations, which count 32-bit words.
    struct Size4
    {
        static constexpr uint WORD_COUNT = 1;
    };
    struct Size8
    {
        static constexpr uint WORD_COUNT = 2;
    };
    struct Size16
    {
        static constexpr uint WORD_COUNT = 4;
    };
    struct Size64
    {
        static constexpr uint WORD_COUNT = 16;
    };

    // The CPU writes frame N's pools while the GPU may still read those of the four frames before.
    constexpr uint FRAME_POOL_COUNT = 5;

    // Creates the per-frame pools and the GPU scratch memory; destroys them again. The constant
    // pools and the scratch memory take their sizes here and their storage from their first
    // allocation (each ring slot's own).
    ErrorCode Initialize(uint maxDrawCount, uint maxDispatchCount, uint gpuScratchBufferSize);
    ErrorCode Terminate();

    // The ring slot of the application's current frame.
    uint GetFrameSlot();

    namespace RenderInterface
    {
        extern BufferBase s_drawCommandBufferPool[FRAME_POOL_COUNT];
        extern BufferBase s_dispatchCommandBufferPool[FRAME_POOL_COUNT];
        extern StorageBuffer<uint> s_constantBufferPool[FRAME_POOL_COUNT];

        // Bump allocations from the current slot's pools; a pool that runs out grows. They never
        // block and never fail silently: a request that cannot be met is logged and gets the
        // empty range. A range stays valid until the frame's fence, whatever grows after it: the
        // growth carries what the frame handed out into the new storage. A pointer into a pool's
        // mapping holds only until that pool's next allocation.
        BufferRange AllocateDrawCommands(uint count);
        BufferRange AllocateDispatchCommands(uint count);
        BufferRange AllocateConstantWords(uint64 wordCount);

        template <typename Size>
        BufferRange AllocateConstantBuffer(uint count)
        {
            return AllocateConstantWords(uint64(count) * Size::WORD_COUNT);
        }

        template <typename Size>
        BufferRange AllocateConstant()
        {
            return AllocateConstantWords(Size::WORD_COUNT);
        }

        // End of a frame: the GPU may read every element of the slot's pools until these fences pass.
        void FenceFramePools(uint slot);
        // Start of a frame: the slot's indirect buffers are bound, its fences waited on, and its
        // pools and the scratch pool handed out again from the start.
        void BeginFramePools(uint slot);
    } // namespace RenderInterface

    // GPU-only memory for the current frame, outside the ring: only GPU commands touch it, and
    // they run in submission order.
    namespace GpuScratch
    {
        extern StorageBuffer<uint> s_scratchBuffer;

        ErrorCode Create(uint gpuScratchBufferSize);
        ErrorCode Destroy();
        BufferRange AllocateWords(uint64 wordCount);
        // Called as a frame's scratch is dropped: a pool that grew for a few heavy frames goes back
        // to its starting size once IDLE_FRAME_LIMIT frames in a row have needed no more than that,
        // so that what one shot needed does not stay for the rest of a show.
        void EndFrame();
        constexpr uint IDLE_FRAME_LIMIT = 48;

        template <typename Size>
        BufferRange Allocate(uint count)
        {
            return AllocateWords(uint64(count) * Size::WORD_COUNT);
        }
    } // namespace GpuScratch

    // Reads a value that the GPU wrote five frames earlier into one of five one-element buffers
    // owned by the caller, so that the CPU never waits. After `read`, the caller's pass writes
    // this frame's value into buffer (m_ringIndex % FRAME_POOL_COUNT).
    template <typename T>
    struct AsyncReadback
    {
        static constexpr uint NOT_STARTED = 0xFFFFFFFFu;

        // Zero until five frames have passed.
        T read(StorageBuffer<T> (&buffers)[FRAME_POOL_COUNT]);

        uint m_ringIndex = NOT_STARTED;
        uint m_lastFrame = 0;
    };

    extern template struct AsyncReadback<uint>;
    extern template struct AsyncReadback<glm::uvec2>;
    extern template struct AsyncReadback<glm::uvec4>;
} // namespace Rendering

REFLECT_TYPE(Rendering::DrawCommand, "Rendering::DrawCommand");
REFLECT_TYPE(Rendering::DispatchCommand, "Rendering::DispatchCommand");
REFLECT_TYPE(Rendering::BufferRange, "Rendering::BufferRange");
