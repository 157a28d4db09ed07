#include "Runtime/Runtime.h"

namespace Runtime
{
    APIBase::APIBase(const TypeRecord* typeRecord)
        : m_type(typeRecord)
    {
    }

    APIBase::~APIBase() = default;

    Node* APIBase::findNode(uint id) const
    {
        for (const auto& [layerId, nodes] : m_project.m_nodes)
        {
            const auto found = nodes.find(id);
            if (found != nodes.end())
                return const_cast<Node*>(&found->second);
        }
        return nullptr;
    }

    Layer* APIBase::findNodeLayer(const Node* record) const
    {
        if (!record)
            return nullptr;
        for (const auto& [layerId, nodes] : m_project.m_nodes)
        {
            if (nodes.find(uint(record->m_id)) == nodes.end())
                continue;
            const auto layer = m_project.m_layers.find(layerId);
            return layer == m_project.m_layers.end() ? nullptr : const_cast<Layer*>(&layer->second);
        }
        return nullptr;
    }
}
