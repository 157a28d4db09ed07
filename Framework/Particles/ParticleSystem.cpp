/*
 * Registers the system under its reflected type; its update does nothing and succeeds.
 */
#include "Particles/ParticleSystem.h"

namespace Particles
{
    ParticleSystem::ParticleSystem() : SystemBase(&TypeRecordOf<ParticleSystem>())
    {
    }

    ErrorCode ParticleSystem::update(Scene&, float)
    {
        return ReturnSuccess();
    }
}
