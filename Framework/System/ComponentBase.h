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
        // Orders the components of one list, lowest first: the position at which the component
        // was attached, until its owner writes its own priority.
        float m_priority = 0.0f;
    };
}

REFLECT_TYPE(System::ComponentBase, "System::ComponentBase");
