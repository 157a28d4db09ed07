#pragma once

#include "System/SystemBase.h"

namespace Texturing
{
    // Textures generated and filtered on the GPU.
    // A shell so far: it registers itself, updates and clears, without components.
    class TexturingSystem : public System::SystemBase
    {
    public:
        TexturingSystem();

        ErrorCode update(Scene& scene, float elapsedTime) override;
    };
}

REFLECT_TYPE(Texturing::TexturingSystem, "Texturing::TexturingSystem");
