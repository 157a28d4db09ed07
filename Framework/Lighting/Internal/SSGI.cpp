#include "Lighting/Internal/SSGI.h"

namespace Lighting::Internal
{
    // PLACEHOLDER: the step is not built yet and dispatches nothing.
    ErrorCode SSGI::calculateBentNormals(Rendering::Texture2D&, Rendering::Texture2D&) { return ERROR_CODE_NONE; }
}
