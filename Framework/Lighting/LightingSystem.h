#pragma once

#include "System/SystemBase.h"

namespace Lighting
{
    // Lighting effects drawn at fixed points of the deferred frame.
    // A shell so far: it registers itself, updates and clears, without components.
    class LightingSystem : public System::SystemBase
    {
    public:
        LightingSystem();

        ErrorCode update(Scene& scene, float elapsedTime) override;
    };
}

REFLECT_TYPE(Lighting::LightingSystem, "Lighting::LightingSystem");

// The number of photons evaluated per pixel; set each frame by the applied root node.
extern uint g_maxPhotonCountPerPixel;
