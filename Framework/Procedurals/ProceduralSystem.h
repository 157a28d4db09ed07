#pragma once

#include "System/SystemBase.h"

namespace Procedurals
{
    // Signed-distance-field procedurals and their ray tracing.
    // A shell so far: it registers itself, updates and clears, without components.
    class ProceduralSystem : public System::SystemBase
    {
    public:
        ProceduralSystem();

        ErrorCode update(Scene& scene, float elapsedTime) override;
    };
}

REFLECT_TYPE(Procedurals::ProceduralSystem, "Procedurals::ProceduralSystem");
