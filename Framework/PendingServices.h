#pragma once

#include "Error.h"
#include "Raytracing/Raytracing.h"
#include "Rendering/Draw.h"
#include "TypeRecord.h"

// Steps of start-up, the turn and tear-down whose services are not built yet. Each keeps its
// place in the order and does nothing; the work that builds a service replaces its call with
// the real one and deletes the placeholder here.
namespace Rendering
{
    class BufferBase;
    struct RenderInstance;
}

namespace Pending
{
    // Photon mapping's gather of the frame's photons and its static resources.
    inline ErrorCode PhotonMappingResolve(Rendering::BufferBase&, Rendering::BufferBase&) { return ERROR_CODE_NONE; }
    inline ErrorCode PhotonMappingClear() { return ERROR_CODE_NONE; }
}

// The particle system's GPU buffers of an emitter, which the metaball component reads. No emitter
// has any until the particle system keeps them, so a metaball source finds none and adds nothing.
namespace Pending
{
    struct ParticleBuffers
    {
        Rendering::BufferBase* m_emitterBuffer = nullptr;
        Rendering::BufferBase* m_positionBuffer = nullptr;
        Rendering::BufferBase* m_aliveListBuffer = nullptr;
        Rendering::BufferBase* m_aliveListCountBuffer = nullptr;
        Rendering::BufferBase* m_perEmitterCountBuffer = nullptr;
        Rendering::BufferBase* m_perEmitterIndexBuffer = nullptr;

        // Writes the group counts over the alive particles of the masked emitter slots.
        ErrorCode writeDispatchArgs(const Rendering::BufferRange&, uint, uint) { return ERROR_CODE_NONE; }
        uint getEmitterMask() const { return 0; }
    };

    // The buffers of the emitter with this global id, or null.
    inline ParticleBuffers* FindParticleBuffers(uint) { return nullptr; }
}

