#pragma once

#include "System/SystemBase.h"

namespace Shading
{
    // Builds the material shaders of the shading components.
    // A shell so far: it registers itself, updates and clears, without components.
    class ShadingSystem : public System::SystemBase
    {
    public:
        ShadingSystem();

        ErrorCode update(Scene& scene, float elapsedTime) override;
    };
}

REFLECT_TYPE(Shading::ShadingSystem, "Shading::ShadingSystem");
