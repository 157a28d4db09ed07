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

    // PLACEHOLDER: the affect state and the seven affectors' passes are not built yet; every
    // affector leaves the particles as they are.

    CodeParticleAffector::CodeParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleAffectorBase(&TypeRecordOf<CodeParticleAffector>(), emitterRef, system)
    {
    }

    CodeParticleAffector::~CodeParticleAffector() = default;

    ErrorCode CodeParticleAffector::affect(Scene&, float)
    {
        return ERROR_CODE_NONE;
    }

    CurlNoiseParticleAffector::CurlNoiseParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : NoiseParticleAffectorBase(&TypeRecordOf<CurlNoiseParticleAffector>(), emitterRef, system)
    {
    }

    ErrorCode CurlNoiseParticleAffector::affect(Scene&, float)
    {
        return ERROR_CODE_NONE;
    }

    TurbulenceParticleAffector::TurbulenceParticleAffector(const ObjectRef<Emitter>& emitterRef,
                                                           ParticleSystem* system)
        : NoiseParticleAffectorBase(&TypeRecordOf<TurbulenceParticleAffector>(), emitterRef, system)
    {
    }

    ErrorCode TurbulenceParticleAffector::affect(Scene&, float)
    {
        return ERROR_CODE_NONE;
    }

    MeshParticleAffector::MeshParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleAffectorBase(&TypeRecordOf<MeshParticleAffector>(), emitterRef, system)
    {
    }

    MeshParticleAffector::~MeshParticleAffector() = default;

    ErrorCode MeshParticleAffector::affect(Scene&, float)
    {
        return ERROR_CODE_NONE;
    }

    SPHParticleAffector::SPHParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleAffectorBase(&TypeRecordOf<SPHParticleAffector>(), emitterRef, system)
    {
    }

    SPHParticleAffector::~SPHParticleAffector() = default;

    ErrorCode SPHParticleAffector::affect(Scene&, float)
    {
        return ERROR_CODE_NONE;
    }

    ErrorCode SPHParticleAffector::postProcess(Scene&)
    {
        return ERROR_CODE_NONE;
    }

    VelocityParticleAffector::VelocityParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleAffectorBase(&TypeRecordOf<VelocityParticleAffector>(), emitterRef, system)
    {
    }

    ErrorCode VelocityParticleAffector::affect(Scene&, float)
    {
        return ERROR_CODE_NONE;
    }

    VortexParticleAffector::VortexParticleAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleAffectorBase(&TypeRecordOf<VortexParticleAffector>(), emitterRef, system)
    {
    }

    ErrorCode VortexParticleAffector::affect(Scene&, float)
    {
        return ERROR_CODE_NONE;
    }
}
