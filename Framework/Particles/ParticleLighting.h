#pragma once

#include "Rendering/Program.h"
#include "TypeRecord.h"

namespace Particles
{
    // The lighting shader's passes: ClearShadows gives the particles their lighting when no light
    // applies, ResolveShadows adds one light's share through the particles' density volume, and
    // PatchShadows darkens that light's channel of the screen-space shadow mask where the volume
    // stands between a surface and the light, over the segments of 64 pixels of a row that
    // MarkPatchSegments lists and WritePatchArgs dispatches.
    class ParticleShadowProgram : public Rendering::ProgramDeclaration<ParticleShadowProgram>
    {
    public:
        static constexpr const char* s_name = "ParticleShadow";

        ParticleShadowProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetClearShadowsKernel();
        static const Rendering::Kernel& GetResolveShadowsKernel();
        static const Rendering::Kernel& GetPatchShadowsKernel();
        static const Rendering::Kernel& GetMarkPatchSegmentsKernel();
        static const Rendering::Kernel& GetWritePatchArgsKernel();

        uint m_depthBuffer;
        uint m_normalBuffer;
        uint m_rwShadowBuffer;
        uint m_emitterBuffer;
        uint m_positionBuffer;
        uint m_aliveListBuffer;
        uint m_aliveListCountBuffer;
        uint m_lightingBuffer;
        uint m_perEmitterCountBuffer;
        uint m_perEmitterIndexBuffer;
        uint m_perEmitterFlagsBuffer;
        uint m_lightDataBuffer;
        uint m_volumeAABBBuffer;
        uint m_volumeTileBuffer;
        uint m_volumeDensityBuffer;
        uint m_volumeCellSize;
        uint m_volumeTileSize;
        uint m_volumeMaxTileCount;
        uint m_bufferDimensions;
        uint m_perEmitterFlags;
        uint m_emitterMask;
        uint m_ambient;
        uint m_absorbance;
        uint m_absorbanceScaleForGeometry;
        uint m_absorbanceScaleForParticles;
        uint m_patchSegmentBuffer;
        uint m_dispatchCommandBuffer;
    };

    extern ParticleShadowProgram g_particleShadowProgram;
}

REFLECT_TYPE(Particles::ParticleShadowProgram, "Particles::ParticleShadowProgram");
