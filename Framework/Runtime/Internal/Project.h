#pragma once

#include "Archive.h"
#include "Memory.h"
#include "Runtime/Asset.h"
#include "Runtime/Resources.h"
#include "TypeRecord.h"

#include <map>
#include <utility>

namespace Runtime
{
    struct NodeProperty;
}

namespace Runtime::Internal
{
    // What the runtime object does with an id once a project is read: claim it from its
    // dispenser or give it back.
    enum RemapAction : uint
    {
        REMAP_CLAIM = 0,
        REMAP_RELEASE = 1,
    };

    using RemapMap = std::map<uint, uint, std::less<uint>, FreeListAllocator<std::pair<const uint, uint>>>;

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

        // Merges the project file's tree into the records and notes in the maps which ids to
        // claim or give back. Refused with code 3 while a map still holds entries; every other
        // problem of the file is logged and skipped.
        ErrorCode loadFromArchive(const Archive& archive, RemapMap& assetRemaps, RemapMap& layerRemaps,
                                  RemapMap& nodeRemaps);
        // Writes the records into the archive's root.
        ErrorCode storeToArchive(Archive& archive) const;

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

    // A range list to and from its ranges object. A list read back has ranges of at least five
    // frames each, strictly increasing; anything else leaves it without range.
    void StoreRanges(const RangeList& ranges, Archive& archive, Archive::Value& value);
    void LoadRanges(RangeList& ranges, const Archive::Value& value);
    // One keyframe track to and from its keyframes object.
    void StoreKeyframes(const NodeProperty& property, uint track, Archive& archive, Archive::Value& value);
    void LoadKeyframes(NodeProperty& property, uint track, const Archive::Value& value);
}

REFLECT_TYPE(Runtime::Internal::Project, "Runtime::Internal::Project");
