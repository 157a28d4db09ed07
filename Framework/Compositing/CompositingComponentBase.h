#pragma once

#include "System/GeneratorReferences.h"

namespace Compositing
{
    class CompositingSystem;

    // Every compositing component: its system and the generators whose code it merges into its
    // generated program (overlay and background).
    class CompositingComponentBase : public System::GeneratorComponentBase
    {
    public:
        explicit CompositingComponentBase(const TypeRecord* typeRecord, CompositingSystem* system = nullptr)
            : GeneratorComponentBase(typeRecord)
            , m_system(system)
        {
        }

        CompositingSystem* m_system;
    };
}

REFLECT_TYPE(Compositing::CompositingComponentBase, "Compositing::CompositingComponentBase");
