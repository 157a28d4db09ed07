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

// The player's steps that go through the runtime object and the renderer.
namespace Pending
{
    inline ErrorCode ApiLoadFromFile(const char*) { return ERROR_CODE_NONE; }
    inline void ApiUnload() {}
}

// The scene's steps that create and release the buffers of volumes and particles.
namespace Pending
{
    inline ErrorCode CreateVolumeBuffers() { return ERROR_CODE_NONE; }
    inline void CreateParticleBuffers() {}
    inline void DestroyParticleBuffers() {}
    inline void DestroyVolumeBuffers() {}
    // Payload releases of a destroyed Emitter or Volume, by global index.
    inline void ParticleBuffersDestroy(uint) {}
    inline void VolumeBuffersDestroy(uint) {}
}
