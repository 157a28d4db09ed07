#pragma once

#include "Particles/Particles.h"
#include "System/GeneratorReferences.h"

namespace Particles
{
    // Computes the colour or the lighting of its group's particles before opaque drawing.
    class ParticleShaderBase : public ParticleComponentBase
    {
    public:
        static constexpr ComponentKind COMPONENT_KIND = COMPONENT_KIND_SHADER;

        // What a shader writes, with the bit values of the per-emitter flags.
        enum ShadingType : uint
        {
            SHADING_FLAG_COLOR = 2,
            SHADING_FLAG_LIGHTING = 4,
        };

        ParticleShaderBase(const TypeRecord* typeRecord, const ObjectRef<Emitter>& emitterRef, ParticleSystem* system,
                           uint shadingFlags);

        virtual ErrorCode update(Scene& scene, float elapsedTime);
        virtual ErrorCode shade(Scene& scene) = 0;
        virtual ErrorCode postProcess(Scene& scene);

        bool addGenerator(Rendering::Shader* shader, Procedurals::Internal::Bindings* bindings)
        {
            return m_generators.add(shader, bindings);
        }

        uint m_shadingFlags;
        System::GeneratorReferenceList m_generators;
    };
}

REFLECT_TYPE(Particles::ParticleShaderBase, "Particles::ParticleShaderBase");
REFLECT_TYPE(Particles::ParticleShaderBase::ShadingType, "Particles::ParticleShaderBase::ShadingType");
