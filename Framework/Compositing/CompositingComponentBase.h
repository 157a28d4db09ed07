#pragma once

#include "System/GeneratorReferences.h"

namespace Compositing
{
    // The base of the effects of a camera's compositing chain (overlay and background effects).
    class CompositingComponentBase : public System::GeneratorComponentBase
    {
    public:
        explicit CompositingComponentBase(const TypeRecord* typeRecord) : GeneratorComponentBase(typeRecord) {}
    };
}

REFLECT_TYPE(Compositing::CompositingComponentBase, "Compositing::CompositingComponentBase");
