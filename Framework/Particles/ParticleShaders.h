#pragma once

#include "Particles/Internal/ParticleVolume.h"
#include "Particles/Particles.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Shader.h"
#include "System/GeneratorReferences.h"

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <string>
#include <vector>

struct Light;
struct Texture;

namespace Particles
{
    // Computes the colour or the lighting of its group's particles before opaque drawing.
    class ParticleShaderBase : public ParticleComponentBase
    {
    public:
        static constexpr ComponentKind COMPONENT_KIND = COMPONENT_KIND_SHADER;

        // What a shader writes, with the bit values of the per-emitter flags.
        enum ShadingFlags : uint
        {
            SHADING_FLAG_COLOR = 2,
            SHADING_FLAG_LIGHTING = 4,
        };

        // Where a particle is shaded.
        enum ShadingType : uint
        {
            SHADING_TYPE_CURRENT_POSITION = 0,
            SHADING_TYPE_INITIAL_POSITION = 1,
        };

        ParticleShaderBase(const TypeRecord* typeRecord, const ObjectRef<Emitter>& emitterRef, ParticleSystem* system,
                           uint shadingFlags);
        ~ParticleShaderBase() override;

        virtual ErrorCode update(Scene& scene, float elapsedTime);
        virtual ErrorCode shade(Scene& scene) = 0;
        virtual ErrorCode postProcess(Scene& scene);

        bool addGenerator(Rendering::Shader* shader, Procedurals::Internal::Bindings* bindings)
        {
            return m_generators.add(shader, bindings);
        }

        // Writes one colour function from the ramp's generators and binds it as "ColorShader";
        // the shader is rebuilt only when its text changes.
        ErrorCode bindColorShader();

        uint m_shadingFlags;
        bool m_useAlphaAsBlendMask = false;
        float m_intensity = 1.0f;
        // A blend mode of the compositing effects.
        uint m_blendMode = 0;
        float m_blendAmount = 1.0f;
        uint m_blendChannels = 15;
        System::GeneratorReferenceList m_generators;
        Rendering::Shader m_shader;
        std::string m_shaderSource;
    };

    // What one shade binds: the saved render state (restored at its end) and the shader's
    // effective emitter mask, with the common bindings of "ParticleShade".
    class ParticleShadeState
    {
    public:
        explicit ParticleShadeState(ParticleShaderBase& shader);
        ~ParticleShadeState();
        ParticleShadeState(const ParticleShadeState&) = delete;
        ParticleShadeState& operator=(const ParticleShadeState&) = delete;

        Rendering::RenderInterface::SavedState m_savedState;
        uint m_emitterMask = 0;
    };

    // Colour from the local particle density, measured in a volume rebuilt every shade.
    class DensityParticleShader : public ParticleShaderBase
    {
    public:
        DensityParticleShader(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);

        ErrorCode shade(Scene& scene) override;
        ErrorCode postProcess(Scene& scene) override;

        bool m_invertDensity = false;
        float m_densityScale = 1.0f;
        float m_cellSize = 0.1f;
        float m_blurFalloff = 9.0f;
        bool m_debugParticleVolume = false;
        Internal::ParticleVolume m_particleVolume;
    };

    // Colour from the distance of each particle to a point or a plane placed by a transform.
    class DistanceParticleShader : public ParticleShaderBase
    {
    public:
        enum DistanceMode : uint
        {
            DISTANCE_MODE_POINT = 0,
            DISTANCE_MODE_PLANE = 1,
        };

        DistanceParticleShader(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);

        ErrorCode shade(Scene& scene) override;

        ShadingType m_shadingType = SHADING_TYPE_INITIAL_POSITION;
        DistanceMode m_distanceMode = DISTANCE_MODE_POINT;
        bool m_invertDistance = false;
        float m_distancePower = 1.0f;
        float m_distanceScale = 1.0f;
        glm::mat4 m_transform{1.0f};
    };

    // Colour sampled from a texture projected through a transform.
    class ImageParticleShader : public ParticleShaderBase
    {
    public:
        enum WrapMode : uint
        {
            WRAP_MODE_CLAMP = 0,
            WRAP_MODE_REPEAT = 1,
            WRAP_MODE_MIRROR = 2,
        };

        ImageParticleShader(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);

        ErrorCode shade(Scene& scene) override;

        // Not owned.
        ObjectRef<Texture> m_texture;
        ShadingType m_shadingType = SHADING_TYPE_INITIAL_POSITION;
        WrapMode m_wrapModeX = WRAP_MODE_REPEAT;
        WrapMode m_wrapModeY = WRAP_MODE_REPEAT;
        glm::mat4 m_transform{1.0f};
    };

    // Colour from a property of each particle: its age or its speed.
    class PropertyParticleShader : public ParticleShaderBase
    {
    public:
        enum PropertyType : uint
        {
            PROPERTY_TYPE_AGE = 0,
            PROPERTY_TYPE_VELOCITY_LENGTH = 1,
        };

        PropertyParticleShader(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);

        ErrorCode shade(Scene& scene) override;

        // The node writes these before the first shade.
        PropertyType m_propertyType = PROPERTY_TYPE_AGE;
        bool m_invertProperty = false;
        bool m_normalizeAgeProperty = true;
        float m_propertyScale = 1.0f;
    };

    // Lights the particles with scene lights, marching the light through the particles' density
    // volume, and darkens the lights' screen-space shadows where the particles block them.
    class LightingParticleShader : public ParticleShaderBase
    {
    public:
        LightingParticleShader(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);

        // Expands cloned lights and asks a shadow map of every live light for the frame.
        ErrorCode update(Scene& scene, float elapsedTime) override;
        ErrorCode shade(Scene& scene) override;
        ErrorCode postProcess(Scene& scene) override;

        std::vector<ObjectRef<Light>> m_lights;
        glm::vec3 m_ambient{0.0f};
        float m_absorbance = 0.5f;
        float m_absorbanceScaleForGeometry = 1.0f;
        float m_absorbanceScaleForParticles = 1.0f;
        float m_cellSize = 0.1f;
        float m_blurFalloff = 9.0f;
        bool m_debugParticleVolume = false;
        Internal::ParticleVolume m_particleVolume;
    };
}

REFLECT_TYPE(Particles::ParticleShaderBase, "Particles::ParticleShaderBase");
REFLECT_TYPE(Particles::ParticleShaderBase::ShadingType, "Particles::ParticleShaderBase::ShadingType");
REFLECT_TYPE(Particles::DensityParticleShader, "Particles::DensityParticleShader");
REFLECT_TYPE(Particles::DistanceParticleShader, "Particles::DistanceParticleShader");
REFLECT_TYPE(Particles::DistanceParticleShader::DistanceMode, "Particles::DistanceParticleShader::DistanceMode");
REFLECT_TYPE(Particles::ImageParticleShader, "Particles::ImageParticleShader");
REFLECT_TYPE(Particles::ImageParticleShader::WrapMode, "Particles::ImageParticleShader::WrapMode");
REFLECT_TYPE(Particles::PropertyParticleShader, "Particles::PropertyParticleShader");
REFLECT_TYPE(Particles::PropertyParticleShader::PropertyType, "Particles::PropertyParticleShader::PropertyType");
REFLECT_TYPE(Particles::LightingParticleShader, "Particles::LightingParticleShader");
