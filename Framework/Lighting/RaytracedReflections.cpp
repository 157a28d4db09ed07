#include "Lighting/RaytracedGI.h"

namespace Lighting
{
    // PLACEHOLDER: the ray-traced reflections are not built yet.
    ErrorCode RaytracedGI::drawDeferred(Scene&) { return ERROR_CODE_NONE; }
}
