#pragma once

#include "Error.h"
#include "Memory.h"
#include "TypeRecord.h"

#include <map>

namespace Runtime
{
    class NodeBase;

    using NodeCreateFunction = NodeBase* (*)();
    using NodeDestroyFunction = void (*)(NodeBase*);

    // The create and destroy functions of one node type.
    struct NodeFactoryEntry
    {
        NodeCreateFunction m_create = nullptr;
        NodeDestroyFunction m_destroy = nullptr;
    };

    // One per node type, pushed before main and moved into the factory at start-up.
    struct NodeRegistration
    {
        const TypeRecord* m_typeRecord = nullptr;
        NodeCreateFunction m_create = nullptr;
        NodeDestroyFunction m_destroy = nullptr;
        NodeRegistration* m_next = nullptr;
    };

    using NodeFactoryMap = std::map<uint64, NodeFactoryEntry, std::less<uint64>,
                                    FreeListAllocator<std::pair<const uint64, NodeFactoryEntry>>>;

    // Pushes a registration taken from its freelist; false when the freelist gives none.
    bool RegisterNodeType(const TypeRecord& typeRecord, NodeCreateFunction create, NodeDestroyFunction destroy);

    // Moves every pending registration into the factory under its type hash and empties the list.
    // Of two registrations of one type, the one pushed first ends in the factory.
    void FillNodeFactory();

    // Empties the factory; its tree nodes go back to their freelist.
    void ClearNodeFactory();
}

extern Runtime::NodeRegistration* g_nodeRegistrations;
extern Runtime::NodeFactoryMap g_nodeFactory;

REFLECT_TYPE(Runtime::NodeRegistration, "Runtime::NodeRegistration");
