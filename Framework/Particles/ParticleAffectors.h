#pragma once

#include "Particles/Particles.h"

namespace Particles
{
    // Changes the velocities of its group's particles once per frame, after compaction.
    class ParticleAffectorBase : public ParticleComponentBase
    {
    public:
        static constexpr ComponentKind COMPONENT_KIND = COMPONENT_KIND_AFFECTOR;

        ParticleAffectorBase(const TypeRecord* typeRecord, const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);

        virtual ErrorCode affect(Scene& scene, float elapsedTime) = 0;
        virtual ErrorCode postProcess(Scene& scene);
    };
}

REFLECT_TYPE(Particles::ParticleAffectorBase, "Particles::ParticleAffectorBase");
