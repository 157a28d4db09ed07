#pragma once

#include "System/SystemBase.h"

namespace Cloning
{
    // Evaluates clones and makes the scene objects they need.
    // A shell so far: it registers itself, updates and clears, without components.
    class CloningSystem : public System::SystemBase
    {
    public:
        CloningSystem();

        ErrorCode update(Scene& scene, float elapsedTime) override;
    };
}

REFLECT_TYPE(Cloning::CloningSystem, "Cloning::CloningSystem");
