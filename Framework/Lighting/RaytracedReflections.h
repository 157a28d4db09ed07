#pragma once

#include "Rendering/ContextSwitch.h"
#include "Rendering/Program.h"

namespace Lighting
{
    // The glossy half of the ray-traced GI component: InterpolateSpecular reads each pixel's
    // reflection from the screen probes around it, ResolveSpecular gathers it over neighbours whose
    // reflections point the same way, ReprojectSpecular blends it with the history and
    // FilterSpecular blurs it by roughness into the reflection target and the next history.
    class RaytracedReflectionsProgram : public Rendering::ProgramDeclaration<RaytracedReflectionsProgram>
    {
    public:
        static constexpr const char* s_name = "RaytracedReflections";

        RaytracedReflectionsProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetInterpolateSpecularKernel();
        static const Rendering::Kernel& GetResolveSpecularKernel();
        static const Rendering::Kernel& GetReprojectSpecularKernel();
        static const Rendering::Kernel& GetFilterSpecularKernel();

        // The diffuse light of this frame is in "LightingBuffer": rough surfaces lean on it.
        static Rendering::ContextSwitch s_hasDiffuseSwitch;

        uint m_colorBuffer;
        uint m_depthBuffer;
        uint m_normalBuffer;
        uint m_detailsBuffer;
        uint m_historyBuffer;
        uint m_lightingBuffer;
        uint m_specularBuffer;
        uint m_velocityBuffer;
        uint m_directionBuffer;
        uint m_probeBuffer;
        uint m_probeMaskBuffer;
        uint m_rwReflectionsBuffer;
        uint m_rwDirectionBuffer;
        uint m_rwColorBuffer;
        uint m_mipLevel;
        uint m_cellSize;
        uint m_bufferDimensions;
    };

    extern RaytracedReflectionsProgram g_raytracedReflectionsProgram;
}

REFLECT_TYPE(Lighting::RaytracedReflectionsProgram, "Lighting::RaytracedReflectionsProgram");
