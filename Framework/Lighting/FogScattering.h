#pragma once

#include "Lighting/LightingComponentBase.h"
#include "Rendering/Program.h"

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace Lighting
{
    // DrawFog: one fullscreen draw that blends fog over the lit image, its alpha the share of the
    // surface the fog hides.
    class FogScatteringProgram : public Rendering::ProgramDeclaration<FogScatteringProgram>
    {
    public:
        static constexpr const char* s_name = "FogScattering";

        FogScatteringProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetDrawFogKernel();

        uint m_depthBuffer;
        uint m_fogColor;
        uint m_fogParams;
        uint m_sunColor;
        uint m_sunParams;
    };

    extern FogScatteringProgram g_fogScatteringProgram;

    // Distance and height fog with in-scattered sunlight, blended over the lit image after
    // transparent drawing. Keeps no GPU resource; main thread only.
    class FogScattering : public LightingComponentBase
    {
    public:
        // The values DrawFog reads, as the settings and the camera give them.
        struct ShaderConstants
        {
            // Colour, and 1 when sky pixels keep their colour.
            glm::vec4 m_fogColor;
            // Density per unit of distance, distance at which the fog starts, height at which it
            // starts thinning, height above which there is none.
            glm::vec4 m_fogParams;
            glm::vec3 m_sunColor;
            // Unit direction towards the sun, and how much of the fog is blended in.
            glm::vec4 m_sunParams;
        };

        explicit FogScattering(LightingSystem* system);

        ErrorCode postProcess(Scene& scene) override;

        // The fog never starts closer than the near plane, where nothing is drawn.
        ShaderConstants getShaderConstants(float nearPlane) const;

        // The direction towards the sun: the z axis turned by -90 x elevation degrees about x,
        // then by -180 x azimuth degrees about y, so elevation 1 is straight up and azimuth 1
        // faces -z.
        static glm::vec3 ComputeSunDirection(float azimuth, float elevation);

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
REFLECT_TYPE(Lighting::FogScatteringProgram, "Lighting::FogScatteringProgram");
