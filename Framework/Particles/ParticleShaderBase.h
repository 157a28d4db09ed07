#pragma once

#include "System/GeneratorReferences.h"

namespace Particles
{
    // The base of the components that shade the particles of a particle system.
    class ParticleShaderBase : public System::GeneratorComponentBase
    {
    public:
        explicit ParticleShaderBase(const TypeRecord* typeRecord) : GeneratorComponentBase(typeRecord) {}
    };
}

REFLECT_TYPE(Particles::ParticleShaderBase, "Particles::ParticleShaderBase");
