#pragma once

#include "System/GeneratorReferences.h"

namespace Geometry
{
    // The base of the components that generate or displace a mesh.
    class MeshComponentBase : public System::GeneratorComponentBase
    {
    public:
        explicit MeshComponentBase(const TypeRecord* typeRecord) : GeneratorComponentBase(typeRecord) {}
    };
}

REFLECT_TYPE(Geometry::MeshComponentBase, "Geometry::MeshComponentBase");
