#include "Particles/ParticleShaders.h"

namespace Particles
{
    ParticleShaderBase::ParticleShaderBase(const TypeRecord* typeRecord, const ObjectRef<Emitter>& emitterRef,
                                           ParticleSystem* system, uint shadingFlags)
        : ParticleComponentBase(typeRecord, COMPONENT_KIND_SHADER, emitterRef, system)
        , m_shadingFlags(shadingFlags)
    {
    }

    ErrorCode ParticleShaderBase::update(Scene&, float)
    {
        return ReturnSuccess();
    }

    ErrorCode ParticleShaderBase::postProcess(Scene&)
    {
        return ReturnSuccess();
    }
}
