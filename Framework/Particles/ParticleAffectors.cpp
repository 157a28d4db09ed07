#include "Particles/ParticleAffectors.h"

namespace Particles
{
    ParticleAffectorBase::ParticleAffectorBase(const TypeRecord* typeRecord, const ObjectRef<Emitter>& emitterRef,
                                               ParticleSystem* system)
        : ParticleComponentBase(typeRecord, COMPONENT_KIND_AFFECTOR, emitterRef, system)
    {
    }

    ErrorCode ParticleAffectorBase::postProcess(Scene&)
    {
        return ReturnSuccess();
    }
}
