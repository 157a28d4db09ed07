#pragma once

#include "System/SystemBase.h"

namespace Splines
{
    // Moves spline points into the curves of the scene.
    // A shell so far: it registers itself, updates and clears, without components.
    class SplineSystem : public System::SystemBase
    {
    public:
        SplineSystem();

        ErrorCode update(Scene& scene, float elapsedTime) override;
    };
}

REFLECT_TYPE(Splines::SplineSystem, "Splines::SplineSystem");
