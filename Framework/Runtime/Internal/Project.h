#pragma once

#include "Archive.h"
#include "Memory.h"
#include "Runtime/Asset.h"
#include "Runtime/Resources.h"
#include "TypeRecord.h"

#include <map>
#include <utility>

namespace Runtime::Internal
{
    // The records of one show, each map ordered by id: assets, layers, and the nodes of each
    // layer; with the playback range and the music track.
    class Project
    {
    public:
        template <typename T>
        using RecordMap = std::map<uint, T, std::less<uint>, FreeListAllocator<std::pair<const uint, T>>>;
        using AssetMap = RecordMap<Asset>;
        using LayerMap = RecordMap<Layer>;
        using NodeMap = RecordMap<Node>;
        using NodeMaps = RecordMap<NodeMap>;

        Project();
        ~Project();
        Project(const Project&) = delete;
        Project& operator=(const Project&) = delete;

        // Back to the defaults without records: node objects are destroyed, loaded assets
        // released.
        void reset();

        // The record of the id, created with its defaults when absent (its id stays -1 and its
        // name "<untitled>" until the caller sets them); the flag tells whether it was created.
        std::pair<Asset*, bool> emplaceAsset(uint id);
        std::pair<Layer*, bool> emplaceLayer(uint id);
        // The node map of a layer id, created empty when absent.
        NodeMap& emplaceNodeMap(uint layerId);
        std::pair<Node*, bool> emplaceNode(NodeMap& nodes, uint id);

        // Removals return false when there was no record. Removing a node record destroys its
        // node object; removing an asset record releases what was loaded for it.
        bool removeAsset(uint id);
        bool removeLayer(uint id);
        bool removeNode(NodeMap& nodes, uint id);
        // Removes every node record of the layer id, then the layer's entry.
        bool removeNodeMap(uint layerId);

        const TypeRecord* m_type;
        int m_start = 1;
        int m_end = 250;
        int m_track = -1;
        AssetMap m_assets;
        LayerMap m_layers;
        NodeMaps m_nodes;
    };

    // The unsigned decimal number of the value's text ("null" when it has none): characters
    // before the first digit are skipped, a '-' among them gives 0, the digits wrap in 32 bits
    // and the first non-digit after them ends the number.
    uint ParseUint(const Archive::Value& value);
}

REFLECT_TYPE(Runtime::Internal::Project, "Runtime::Internal::Project");
