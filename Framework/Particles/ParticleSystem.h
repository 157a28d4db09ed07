#pragma once

#include "System/SystemBase.h"

namespace Particles
{
    // GPU particle groups, drawn before and after the deferred frame.
    // A shell so far: it registers itself, updates and clears, without components.
    class ParticleSystem : public System::SystemBase
    {
    public:
        ParticleSystem();

        ErrorCode update(Scene& scene, float elapsedTime) override;
    };
}

REFLECT_TYPE(Particles::ParticleSystem, "Particles::ParticleSystem");
