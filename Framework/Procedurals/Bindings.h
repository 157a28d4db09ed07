#pragma once

#include "Error.h"
#include "TypeRecord.h"

namespace Procedurals::Internal
{
    // What an entry of a parameter table holds.
    enum BindingKind : uint
    {
        BINDING_KIND_NUMBER = 0,
        BINDING_KIND_VECTOR = 1,
        BINDING_KIND_BUFFER = 2,
        BINDING_KIND_VOLUME = 3,
        BINDING_KIND_OTHER = 4,
    };

    // One named value of a generated shader; a number uses the first component.
    struct BindingEntry
    {
        static constexpr uint NAME_CAPACITY = 56;

        uint m_kind;
        float m_value[4];
        char m_name[NAME_CAPACITY];
    };

    // The parameter table of a generated shader: its named values, in the order the shader
    // declares them.
    class Bindings
    {
    public:
        Bindings();
        ~Bindings();
        Bindings(const Bindings&) = delete;
        Bindings& operator=(const Bindings&) = delete;

        // Appends count zeroed entries after the existing ones; 0 changes nothing. False, the
        // table whole, when the array cannot grow.
        bool allocate(uint count);
        // A longer table is cut, a shorter one gets zeroed entries appended. Fails with code 7,
        // the table unchanged, when it cannot grow.
        ErrorCode resize(uint count);
        // No entry left; the storage is freed.
        void release();

        const TypeRecord* m_typeRecord;
        BindingEntry* m_entries = nullptr;
        uint m_count = 0;
    };
}

REFLECT_TYPE(Procedurals::Internal::Bindings, "Procedurals::Internal::Bindings");
