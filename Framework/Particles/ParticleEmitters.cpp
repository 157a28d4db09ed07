#include "Particles/ParticleEmitters.h"

#include "Particles/ParticleBuffers.h"

namespace Particles
{
    const char* const ShapeParticleEmitter::s_shapeNames[SHAPE_COUNT] = {
        "Box", "Cone", "Sphere", "Cylinder", "Hemisphere", "Triangle", "Plane", "Disk", "Line",
    };

    ParticleEmitterBase::ParticleEmitterBase(const TypeRecord* typeRecord, const ObjectRef<Emitter>& emitterRef,
                                             ParticleSystem* system)
        : ParticleComponentBase(typeRecord, COMPONENT_KIND_EMITTER, emitterRef, system)
    {
        if (ParticleBuffers* buffers = getParticleBuffers())
            m_emitterIndex = buffers->acquireEmitterIndex();
    }

    ParticleEmitterBase::~ParticleEmitterBase()
    {
        if (ParticleBuffers* buffers = getParticleBuffers(); buffers && m_emitterIndex >= 0)
            buffers->releaseEmitterIndex(uint(m_emitterIndex));
    }

    ShapeParticleEmitter::ShapeParticleEmitter(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleEmitterBase(&TypeRecordOf<ShapeParticleEmitter>(), emitterRef, system)
    {
    }

    TrailParticleEmitter::TrailParticleEmitter(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleEmitterBase(&TypeRecordOf<TrailParticleEmitter>(), emitterRef, system)
    {
    }

    // PLACEHOLDER until the emission kernels land: emits nothing.
    ErrorCode ShapeParticleEmitter::emit(Scene&, float)
    {
        return ReturnSuccess();
    }

    // PLACEHOLDER until the emission kernels land: emits nothing.
    ErrorCode TrailParticleEmitter::emit(Scene&, float)
    {
        return ReturnSuccess();
    }
}
