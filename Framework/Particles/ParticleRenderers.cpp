#include "Particles/ParticleRenderers.h"

namespace Particles
{
    ParticleRendererBase::ParticleRendererBase(const TypeRecord* typeRecord, const ObjectRef<Emitter>& emitterRef,
                                               ParticleSystem* system)
        : ParticleComponentBase(typeRecord, COMPONENT_KIND_RENDERER, emitterRef, system)
    {
    }

    ErrorCode ParticleRendererBase::update(Scene&, float)
    {
        return ReturnSuccess();
    }

    PointParticleRenderer::PointParticleRenderer(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleRendererBase(&TypeRecordOf<PointParticleRenderer>(), emitterRef, system)
    {
    }

    // PLACEHOLDER until the point program lands: draws nothing.
    ErrorCode PointParticleRenderer::render(Scene&)
    {
        return ReturnSuccess();
    }
}
