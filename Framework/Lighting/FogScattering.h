#pragma once

#include "Lighting/LightingComponentBase.h"

#include <glm/vec3.hpp>

namespace Lighting
{
    // Distance and height fog with in-scattered sunlight, blended over the lit image after
    // transparent drawing. Keeps no GPU resource; main thread only.
    class FogScattering : public LightingComponentBase
    {
    public:
        explicit FogScattering(LightingSystem* system);

        ErrorCode postProcess(Scene& scene) override;

        bool m_skipSkyPixels = true;
        float m_blendAmount = 1.0f;
        glm::vec3 m_fogColor{0.7f};
        float m_fogDensity = 1.0f;
        float m_fogDistanceStart = 10.0f;
        float m_fogHeightStart = 0.0f;
        float m_fogHeightEnd = 10.0f;
        glm::vec3 m_sunColor{0.0f};
        float m_sunAzimuth = 0.0f;
        float m_sunElevation = 0.0f;
    };
}

REFLECT_TYPE(Lighting::FogScattering, "Lighting::FogScattering");
