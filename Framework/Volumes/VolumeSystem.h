#pragma once

#include "System/SystemBase.h"

namespace Volumes
{
    // Fills the volumes that the scene renders.
    // A shell so far: it registers itself, updates and clears, without components.
    class VolumeSystem : public System::SystemBase
    {
    public:
        VolumeSystem();

        ErrorCode update(Scene& scene, float elapsedTime) override;
    };
}

REFLECT_TYPE(Volumes::VolumeSystem, "Volumes::VolumeSystem");
