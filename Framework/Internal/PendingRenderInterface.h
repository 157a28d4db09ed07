#pragma once

#include "Error.h"

namespace Rendering
{
    class BufferBase;
}

// The render interface's GPU copy and dispatch, which the scene's uploads need before the
// command layer offers them. The command layer's Copy and Dispatch take their places and these
// go away.
namespace PendingRenderInterface
{
    // Copies count source elements to the destination's first element; the ranges must fit.
    ErrorCode Copy(Rendering::BufferBase& destination, uint destinationFirst, const Rendering::BufferBase& source,
                   uint sourceFirst, uint count);
    // Installs the current program with the current compute pipeline state's kernel, dispatches
    // it and makes its writes visible to every later command.
    ErrorCode Dispatch(uint groupsX, uint groupsY, uint groupsZ);
}
