#pragma once

#include "Error.h"

namespace Rendering
{
    class BufferBase;
    struct BufferRange;
    struct RenderInstance;

    // The operations that submit GPU work. They use the render interface's current state:
    // s_program with s_graphicsPipelineState for draws, s_program with s_computePipelineState
    // for dispatches. Main thread only.
    namespace RenderInterface
    {
        // The GL clear bits; they may be combined.
        enum ClearMask : uint
        {
            CLEAR_MASK_DEPTH_BUFFER_BIT = 0x100,
            CLEAR_MASK_COLOR_BUFFER_BIT = 0x4000,
        };

        // Indexed multi-draws of `count` commands of the current draw pool from index `start`,
        // over the vertex data store's shared buffers.
        ErrorCode Draw(uint start, uint count);
        ErrorCode DrawLines(uint start, uint count);
        // Draws a range of the current draw pool.
        ErrorCode Submit(const BufferRange& range);
        // The fullscreen triangle of the default meshes, drawn once.
        ErrorCode DrawFullscreenQuad();

        ErrorCode Dispatch(uint groupsX, uint groupsY, uint groupsZ);
        // Group counts from the dispatch command at `index` of the current dispatch pool.
        ErrorCode DispatchIndirect(uint index);

        // Zeroes `count` elements from element `start`, on the GPU.
        ErrorCode Clear(BufferBase& buffer, uint start, uint count);
        ErrorCode Clear(BufferBase& buffer);
        // Clears the current graphics state's targets with the clear colour and depth GL holds.
        ErrorCode Clear(uint mask);

        // Copies `count` source elements; each start counts elements of its own buffer.
        ErrorCode Copy(BufferBase& destination, uint destinationStart, const BufferBase& source, uint sourceStart,
                       uint count);
        // As many elements as the smaller buffer holds, from element 0 to element 0.
        ErrorCode Copy(BufferBase& destination, const BufferBase& source);
    } // namespace RenderInterface

    // One draw command and 16 constant words per instance, written in parallel straight into
    // the frame pools: `drawCommands` from AllocateDrawCommands(n), `constants` from
    // AllocateConstantBuffer<Size64>(n). The commands of streamed meshes are completed on the
    // GPU afterwards.
    ErrorCode BuildDrawCommands(const BufferRange& drawCommands, const BufferRange& constants,
                                const RenderInstance* instances);
} // namespace Rendering
