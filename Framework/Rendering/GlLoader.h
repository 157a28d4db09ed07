#pragma once

#include "Types.h"

namespace Rendering
{
    // Loads the GL entry points of the current context with GLEW; 0 on success, otherwise GLEW's
    // error code (its text from glewGetErrorString).
    uint LoadGlFunctions();
}
