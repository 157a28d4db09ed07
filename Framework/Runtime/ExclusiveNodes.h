#pragma once

#include "Runtime/Resources.h"

#include <utility>
#include <vector>

namespace Runtime
{
    class APIBase;
    class NodeBase;

    // The winners of one frame's choice, by node type hash; kept by the caller so that the choice
    // allocates nothing once it has seen every exclusive type.
    using ExclusiveChoice = std::vector<std::pair<uint64, NodeBase*>>;

    // Whether the record's ranges hold the frame, both ends included; a record without range
    // never does.
    bool IsNodeInRange(const Node& record, double frame);

    // Runs before any node of the frame updates, over every active layer at once: of the enabled,
    // in-range nodes with the exclusive flag and at least one link in their own link list, one
    // node per type stays enabled: the lowest priority, ties to the first met (layers in the
    // given order, a layer's nodes by id). The others get m_isEnabled cleared and are appended to
    // disabled, for the caller to enable again once the frame's updates are done. A layer's
    // frame is the timeline frame less the start of its first range.
    void ChooseExclusiveNodes(const APIBase& api, const Layer* const* activeLayers, uint layerCount, double frame,
                              ExclusiveChoice& choice, std::vector<NodeBase*>& disabled);
}
