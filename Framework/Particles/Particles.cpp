#include "Particles/Particles.h"

#include "Particles/ParticleBounds.h"
#include "Particles/ParticleBuffers.h"
#include "Particles/ParticleEmitters.h"

namespace Particles
{
    ParticleComponentBase::ParticleComponentBase(const TypeRecord* typeRecord, ComponentKind componentKind,
                                                 const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ComponentBase(typeRecord)
        , m_componentKind(componentKind)
        , m_emitterRef(emitterRef)
        , m_system(system)
        , m_scene(Scene::FindSceneOf(emitterRef))
    {
    }

    ErrorCode ParticleComponentBase::reset()
    {
        return ReturnSuccess();
    }

    ParticleBuffers* ParticleComponentBase::getParticleBuffers() const
    {
        const Emitter* emitter = m_emitterRef.resolve();
        return emitter ? emitter->getParticleBuffers() : nullptr;
    }

    uint ParticleComponentBase::getEmitterMask() const
    {
        const ParticleBuffers* buffers = getParticleBuffers();
        if (!buffers)
            return 0;
        const uint taken = buffers->getEmitterMask();
        const uint mask = taken & m_emitterMask;
        return mask == taken ? ALL_EMITTERS : mask;
    }

    // PLACEHOLDER until the sort program lands: no masked list is built, so renderers fall back
    // to the unsorted alive list.
    ErrorCode ParticleComponentBase::updateParticleIndexBuffer(uint)
    {
        return ERROR_CODE_INVALID_OPERATION;
    }

    ParticleSystem::ParticleSystem() : SystemBase(&TypeRecordOf<ParticleSystem>())
    {
    }

    ParticleSystem::~ParticleSystem()
    {
        clear();
    }

    SparseArray<ComponentList>& ParticleSystem::getComponentLists(ParticleComponentBase::ComponentKind kind)
    {
        switch (kind)
        {
        case ParticleComponentBase::COMPONENT_KIND_EMITTER:
            return m_emitters;
        case ParticleComponentBase::COMPONENT_KIND_AFFECTOR:
            return m_affectors;
        case ParticleComponentBase::COMPONENT_KIND_SHADER:
            return m_shaders;
        case ParticleComponentBase::COMPONENT_KIND_RENDERER:
            break;
        }
        return m_renderers;
    }

    void ParticleSystem::releaseComponent(ParticleComponentBase* component)
    {
        if (!component)
            return;
        if (component->m_componentKind == ParticleComponentBase::COMPONENT_KIND_EMITTER)
        {
            auto& emitter = static_cast<ParticleEmitterBase&>(*component);
            if (ParticleBuffers* buffers = emitter.getParticleBuffers(); buffers && emitter.m_emitterIndex >= 0)
                buffers->releaseEmitterIndex(uint(emitter.m_emitterIndex));
        }
        component->m_emitterRef = ObjectRef<Emitter>();
    }

    ErrorCode ParticleSystem::update(Scene&, float)
    {
        return ReturnSuccess();
    }

    ErrorCode ParticleSystem::preDraw(Scene&)
    {
        return ReturnSuccess();
    }

    ErrorCode ParticleSystem::postProcess(Scene&)
    {
        return ReturnSuccess();
    }

    void ParticleSystem::clear()
    {
        m_particleGroups.clear();
        m_emitters.clear();
        m_affectors.clear();
        m_shaders.clear();
        m_renderers.clear();
        m_particleIndexBuffer.destroy();
        ParticleBounds::DestroyBuffers();
    }
}
