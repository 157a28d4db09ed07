#pragma once

// What the show's scenes share to put their nodes into a layer's node map.

#include "Runtime/Internal/Project.h"
#include "Runtime/Node.h"
#include "Runtime/NodeFactory.h"
#include "TypeRecord.h"

namespace DataGenerator
{
    // Names the node type, so that the static library's code for it comes with the tool.
    template <typename T>
    void RegisterShowNodeType()
    {
        Runtime::RegisterNodeType(TypeRecordOf<T>(), &Runtime::CreateNode<T>, &Runtime::DestroyNode<T>);
    }

    // A node of type T in range over the layer-local frames first to last.
    template <typename T>
    T& AddShowNode(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint id,
                   const char* name, int first, int last)
    {
        Runtime::Node& record = *project.emplaceNode(nodes, id).first;
        record.m_id = int(id);
        record.setName(name);
        record.createObject(TypeRecordOf<T>().m_hash);
        record.m_ranges[0] = {0, first, last};
        return *static_cast<T*>(record.m_object);
    }
}
