#pragma once

#include "Error.h"

// Steps of start-up, the turn and tear-down whose services are not built yet. Each keeps its
// place in the order and does nothing; the work that builds a service replaces its call with
// the real one and deletes the placeholder here.
namespace Pending
{
    // Tear-down.
    inline ErrorCode LightingSystemClear() { return ERROR_CODE_NONE; }
    inline ErrorCode ProceduralSystemReleaseScratchResources() { return ERROR_CODE_NONE; }
}

// The frame update's steps for the modifier family: the code modifier's script, the per-update
// evaluation state of a modifier node, and the evaluation of a node's modifier-driven properties.
namespace Runtime
{
    class APIBase;
    class NodeBase;
}
namespace Pending
{
    inline void UpdateCodeModifierScript(Runtime::NodeBase&) {}
    inline void ResetModifierEvaluation(Runtime::NodeBase&) {}
    inline void ApplyModifiers(Runtime::APIBase&, Runtime::NodeBase&) {}
}

// The scene's steps that create, flush and release the buffers of volumes, particles and the
// signed-distance-field cache.
namespace Pending
{
    inline ErrorCode GeometrySystemFlushSDFCache() { return ERROR_CODE_NONE; }
    inline ErrorCode CreateVolumeBuffers() { return ERROR_CODE_NONE; }
    inline void CreateParticleBuffers() {}
    inline void DestroyParticleBuffers() {}
    inline void DestroyVolumeBuffers() {}
    // Payload releases of a destroyed Emitter or Volume, by global index.
    inline void ParticleBuffersDestroy(uint) {}
    inline void VolumeBuffersDestroy(uint) {}
}
