#pragma once

#include "Error.h"
#include "Raytracing/Raytracing.h"
#include "Rendering/Draw.h"
#include "TypeRecord.h"

// Steps of start-up, the turn and tear-down whose services are not built yet. Each keeps its
// place in the order and does nothing; the work that builds a service replaces its call with
// the real one and deletes the placeholder here.
namespace Rendering
{
    class BufferBase;
    struct RenderInstance;
}

namespace Pending
{
}
