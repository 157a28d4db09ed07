#pragma once

#include "Lighting/Internal/RSMRenderer.h"
#include "Lighting/LightingComponentBase.h"
#include "Rendering/Buffer.h"

namespace Lighting
{
    // Diffuse global illumination from a light's photons: each component renders its light's
    // reflective shadow map, spawns a photon ray per texel and traces its bounces into the
    // lighting system's photon buffer; Resolve then gathers every light's photons once per frame
    // into the diffuse target. Directional lights are not supported. Main thread only.
    class PhotonMapping : public LightComponentBase
    {
    public:
        PhotonMapping(const ObjectRef<Light>& light, LightingSystem* system);
        ~PhotonMapping() override;

        ErrorCode update(Scene& scene) override;
        ErrorCode preDraw(Scene& scene) override;
        ErrorCode postProcess(Scene& scene) override;

        ErrorCode ensureResourcesAreAllocated();

        // Once per frame after every component's preDraw, over all lights' photons.
        static ErrorCode Resolve(Rendering::BufferBase& photonBuffer, Rendering::BufferBase& photonCountBuffer);
        // The shared resources, at tear-down.
        static ErrorCode Clear();

        // 0 shows the reflective shadow map, 1 the de-interleaved normals, anything else nothing.
        uint m_debugView = 2;
        float m_photonSize = 0.5f;
        uint m_photonCount = 100000;
        uint m_bounceCount = 1;
        float m_photonIntensity = 1.0f;
        float m_bounceMultiplier = 1.0f;
        Internal::RSMRenderer m_rsmRenderer;
    };
}

REFLECT_TYPE(Lighting::PhotonMapping, "Lighting::PhotonMapping");
