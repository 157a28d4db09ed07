#pragma once

#include "System/GeneratorReferences.h"

#include <string>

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

        // For each usable generator, in list order, the call of its merged function: the line
        // "    _gen_<n>(uvw, color);" with n counting the usable ones from 0.
        void appendGeneratorCalls(std::string& source) const;

        CompositingSystem* m_system;
    };
}

REFLECT_TYPE(Compositing::CompositingComponentBase, "Compositing::CompositingComponentBase");
