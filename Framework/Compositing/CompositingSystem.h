#pragma once

#include "System/SystemBase.h"

namespace Compositing
{
    // Per-camera post-processing chains and scene-wide compositing.
    // A shell so far: it registers itself, updates and clears, without components.
    class CompositingSystem : public System::SystemBase
    {
    public:
        CompositingSystem();

        ErrorCode update(Scene& scene, float elapsedTime) override;
    };
}

REFLECT_TYPE(Compositing::CompositingSystem, "Compositing::CompositingSystem");
