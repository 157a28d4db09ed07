#pragma once

#include "System/GeneratorReferences.h"

namespace Shading
{
    // The base of the components that build a material's shader, each blending its colour into the
    // material.
    class MaterialComponentBase : public System::GeneratorComponentBase
    {
    public:
        explicit MaterialComponentBase(const TypeRecord* typeRecord) : GeneratorComponentBase(typeRecord) {}
    };
}

REFLECT_TYPE(Shading::MaterialComponentBase, "Shading::MaterialComponentBase");
