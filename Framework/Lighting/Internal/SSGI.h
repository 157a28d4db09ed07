#pragma once

#include "Error.h"
#include "Rendering/Texture.h"
#include "TypeRecord.h"

namespace Lighting::Internal
{
    // The screen-space GI step of the ray-traced GI component. It binds and writes nothing: its
    // one kernel is dispatched as a single group.
    class SSGI
    {
    public:
        ErrorCode calculateBentNormals(Rendering::Texture2D& giBuffer, Rendering::Texture2D& bentNormalsBuffer);
    };
}

REFLECT_TYPE(Lighting::Internal::SSGI, "Lighting::Internal::SSGI");
