#pragma once

#include "Memory.h"
#include "System/ComponentBase.h"

namespace Procedurals::Internal
{
    class Bindings;
}

namespace Rendering
{
    class Shader;
}

namespace System
{
    // The code of one generator node as a component applies it: its GLSL function and its
    // named parameter values, both owned by the node.
    struct GeneratorReference
    {
        Rendering::Shader* m_shader;
        Procedurals::Internal::Bindings* m_bindings;
        // The same function with its slope, over the same table; null when the node has none.
        Rendering::Shader* m_slopeShader = nullptr;
    };

    // The generators of a component in the order they apply. Components empty and refill it on
    // every update, so its storage is kept from one update to the next.
    struct GeneratorReferenceList
    {
        GeneratorReference* m_entries = nullptr;
        uint m_count = 0;
        uint m_capacity = 0;

        GeneratorReferenceList() = default;
        GeneratorReferenceList(const GeneratorReferenceList&) = delete;
        GeneratorReferenceList& operator=(const GeneratorReferenceList&) = delete;
        ~GeneratorReferenceList() { Memory::Free(m_entries); }

        // Appends at the end; a full list grows to the larger of 1.5 times its capacity and the
        // needed size. False, with the list unchanged, when it cannot grow.
        bool add(Rendering::Shader* shader, Procedurals::Internal::Bindings* bindings,
                 Rendering::Shader* slopeShader = nullptr);
        void clear() { m_count = 0; }
    };
}

namespace System
{
    // A component that applies the code of linked generator nodes: the material, mesh, particle
    // shader and compositing components.
    class GeneratorComponentBase : public ComponentBase
    {
    public:
        explicit GeneratorComponentBase(const TypeRecord* typeRecord) : ComponentBase(typeRecord) {}

        bool addGenerator(Rendering::Shader* shader, Procedurals::Internal::Bindings* bindings)
        {
            return m_generators.add(shader, bindings);
        }

        GeneratorReferenceList m_generators;
    };
}

REFLECT_TYPE(System::GeneratorComponentBase, "System::GeneratorComponentBase");
