#pragma once

#include "TypeRecord.h"

namespace System
{
    // Base of every component a system owns. Components come from the freelist of their concrete
    // type and go back through the release function stored beside them in their component list.
    class ComponentBase
    {
    public:
        explicit ComponentBase(const TypeRecord* typeRecord) : m_typeRecord(typeRecord) {}
        virtual ~ComponentBase() = default;

        const TypeRecord* m_typeRecord;
    };
}

REFLECT_TYPE(System::ComponentBase, "System::ComponentBase");
