#pragma once

#include "System/SystemBase.h"

namespace Geometry
{
    // Procedural and displaced geometry of the scene's meshes.
    // A shell so far: it registers itself, updates and clears, without components.
    class GeometrySystem : public System::SystemBase
    {
    public:
        GeometrySystem();

        ErrorCode update(Scene& scene, float elapsedTime) override;
    };
}

REFLECT_TYPE(Geometry::GeometrySystem, "Geometry::GeometrySystem");
