/*
 * Tests whether a node is active at a frame, and uses that test to leave one enabled node of each
 * exclusive type across the active layers. Losers are switched off in place and listed.
 */
#include "Runtime/ExclusiveNodes.h"

#include "Runtime/Runtime.h"

namespace Runtime
{
    bool IsNodeInRange(const Node& record, double frame)
    {
        // The ranges may leave gaps, and one match is enough. With a single range of 10 to 20,
        // frame 20 is inside and 20.5 is not.
        for (uint i = 0; i < record.m_ranges.getCount(); ++i)
        {
            const Range& range = record.m_ranges[i];
            if (frame >= double(range.m_start) && frame <= double(range.m_end))
                return true;
        }
        return false;
    }

    void ChooseExclusiveNodes(const APIBase& api, const Layer* const* activeLayers, uint layerCount, double frame,
                              ExclusiveChoice& choice, std::vector<NodeBase*>& disabled)
    {
        // Only the winners are reset; disabled keeps whatever the caller left in it.
        choice.clear();
        for (uint l = 0; l < layerCount; ++l)
        {
            const Layer& layer = *activeLayers[l];
            const auto nodes = api.m_project.m_nodes.find(uint(layer.m_id));
            if (nodes == api.m_project.m_nodes.end())
                continue;
            // With a first range starting at 100, timeline frame 130 is layer frame 30.
            const double layerFrame = layer.m_ranges.getCount() > 0 ? frame - layer.m_ranges[0].m_start : frame;
            for (const auto& entry : nodes->second)
            {
                NodeBase* node = entry.second.m_object;
                if (!node || !node->m_isEnabled || !node->m_isExclusive || node->m_nodeRef->getCount() == 0 ||
                    !IsNodeInRange(entry.second, layerFrame))
                    continue;
                const uint64 type = node->m_type->m_hash;
                auto chosen = choice.begin();
                while (chosen != choice.end() && chosen->first != type)
                    ++chosen;
                if (chosen == choice.end())
                {
                    choice.emplace_back(type, node);
                    continue;
                }
                NodeBase*& winner = chosen->second;
                NodeBase* loser = node;
                // Priorities 5, 3, 3 in that order: the first 3 displaces the 5, and the second
                // loses the tie.
                if (winner->m_priority > node->m_priority)
                    std::swap(winner, loser);
                loser->m_isEnabled = false;
                disabled.push_back(loser);
            }
        }
    }
}
