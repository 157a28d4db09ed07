/*
 * Converts a Project between its in-memory records and the tree of an Archive, in both directions.
 * Loading merges: for assets, layers and nodes alike, records the file lacks are removed first,
 * then the file's members update or create the rest, while the remap maps collect the ids the
 * caller has to release or claim. The order is assets, layers, nodes, playback, because a node is
 * checked against the layer records, and asset references and the music track against the asset
 * records. Storing walks the same records and leaves out references that do not resolve. The range
 * and keyframe helpers come in Store and Load pairs that have to agree on their keys.
 */
#include "Runtime/Internal/Project.h"

#include "Runtime/Internal/ArchiveText.h"
#include "Runtime/Node.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace Runtime::Internal
{
    namespace
    {
        // Written as the type id of a record that has no object. In decimal it is
        // 18446744073709551615, which still fits 64 bits, so ReadNodeTypeId gets the same value
        // back.
        constexpr uint64 NO_NODE_TYPE = 0xffffffffffffffffull;
        // Entry k names component k of a keyframe's m_tangent. StoreKeyframes and LoadKeyframes
        // both use this array, so a changed key or order here changes the file format, and
        // tangents of existing files would be lost or swapped.
        constexpr const char* TANGENT_KEYS[] = {"x", "y", "z", "w"};

        // Node types renamed since older projects were written.
        struct NodeTypeUpgrade
        {
            uint64 m_oldId;
            uint64 m_newId;
        };

        // None of the new ids is also an old id, so one lookup is enough and its result is not
        // looked up again. Keep it that way when adding an entry: a chain of two upgrades would
        // stop after the first.
        constexpr NodeTypeUpgrade NODE_TYPE_UPGRADES[] = {
            {2737097032283094077ull, 18229480053063678899ull},
            {10353973375140335037ull, 6258100527908047407ull},
            {14680044000544147679ull, 12352698790894979750ull},
            {15606250925562391413ull, 6569837944207203887ull},
        };

        // Text after the number is ignored and text without a number gives 0, with nothing
        // reported: "12abc" reads as 12 and "abc" as 0.
        int ReadInt(const Archive::Value& value)
        {
            return std::atoi(GetText(value));
        }

        float ReadFloat(const Archive::Value& value)
        {
            return float(std::atof(GetText(value)));
        }

        // Only the exact text "false" is false.
        bool ReadBool(const Archive::Value& value)
        {
            // The comparison is case sensitive, so "False" and "0" both read as true. The writers
            // here produce just "true" and "false".
            return std::strcmp(GetText(value), "false") != 0;
        }

        // A member key as the id it names.
        uint KeyId(const Archive::KeyName& key)
        {
            // Different keys can name one id: "7" and "07" both give 7, and a key that does not
            // start with a number gives 0. A negative key wraps, so "-1" becomes 4294967295.
            return uint(std::atoi(key.m_name));
        }

        // Digits from the last to the first, every other character counting as a 0 digit.
        uint64 ReadNodeTypeId(const Archive::Value& value)
        {
            const char* text = GetText(value);
            uint64 id = 0;
            uint64 weight = 1;
            // "1203" adds 3*1, 0*10, 2*100 and 1*1000. A foreign character adds nothing but still
            // takes up a place, so "12x3" also gives 1203.
            for (size_t i = std::strlen(text); i > 0; --i)
            {
                const char c = text[i - 1];
                if (c >= '0' && c <= '9')
                    id += uint64(c - '0') * weight;
                // The arithmetic is unsigned and wraps at 64 bits, so a text that is too long
                // gives some other id instead of an error. Such an id is then left to
                // CreateNodeObject to accept or refuse.
                weight *= 10;
            }
            return id;
        }

        // Returns 0 for an id without an entry, which CreateNodeObject takes as "no upgrade". A
        // new id in the table must therefore not be 0.
        uint64 FindNodeTypeUpgrade(uint64 id)
        {
            for (const NodeTypeUpgrade& upgrade : NODE_TYPE_UPGRADES)
                if (upgrade.m_oldId == id)
                    return upgrade.m_newId;
            return 0;
        }

        // A null object stands for a section the file does not have. It holds no id, so the
        // removal loops then drop every record of that kind.
        bool IsMember(const Archive::Value* object, uint id)
        {
            return object && object->m_members.count(Archive::Key(id)) != 0;
        }

        // The node record of the id in the first layer entry that holds it, with that entry's
        // layer id.
        Node* FindNodeRecord(Project& project, uint id, uint* layerId)
        {
            for (auto& [entryLayerId, nodes] : project.m_nodes)
            {
                const auto found = nodes.find(id);
                if (found == nodes.end())
                    continue;
                // Written only when the record is found. Callers that just ask whether the id
                // exists pass null.
                if (layerId)
                    *layerId = entryLayerId;
                // The record sits in a std::map, so the pointer stays good while other records
                // come and go, until this one is erased.
                return &found->second;
            }
            return nullptr;
        }

        // Removes the node record of the id, and its layer entry when that becomes empty.
        bool RemoveNodeRecord(Project& project, uint id)
        {
            uint layerId = 0;
            if (!FindNodeRecord(project, id, &layerId))
                return false;
            // The entry is there without a check, because FindNodeRecord has just taken the layer
            // id from it.
            Project::NodeMap& nodes = project.m_nodes.find(layerId)->second;
            project.removeNode(nodes, id);
            // `nodes` refers into the entry that removeNodeMap destroys, so it must not be used
            // after that call.
            if (nodes.empty())
                project.removeNodeMap(layerId);
            return true;
        }

        // ReadNode and WriteNode both ask this to decide whether the enabled flag and the ranges
        // belong in the file, so the two sides must keep the same condition. A record without an
        // object does not count as a root.
        bool IsRootNode(const Node& record)
        {
            return record.m_object && record.m_object->m_kind == NODE_KIND_ROOT;
        }

        // Works in two passes: first the records that the file lacks go, then each member updates
        // its record or creates it. A field missing from the member keeps the value the record
        // already has.
        void ReadAssets(Project& project, const Archive::Value* assets, RemapMap& remaps)
        {
            for (auto it = project.m_assets.begin(); it != project.m_assets.end();)
            {
                // The id is copied and the iterator moved on before the removal, since erasing a
                // map element invalidates the iterators to it.
                const uint id = it->first;
                ++it;
                if (IsMember(assets, id))
                    continue;
                project.removeAsset(id);
                remaps[id] = REMAP_RELEASE;
            }
            // Tested only after the removal pass: storeToArchive leaves out the section when there
            // are no assets, so a missing section has to empty the map.
            if (!assets)
                return;
            // The names met so far in this section, by hash.
            std::vector<uint64> fileNames;
            for (const auto& [key, member] : assets->m_members)
            {
                const uint id = KeyId(key);
                // Asked before emplaceAsset, which creates the record and would make every id look
                // known, so that no new id would be claimed.
                if (project.m_assets.count(id) == 0)
                    remaps[id] = REMAP_CLAIM;
                const Archive::Value* fileName = FindMember(member, "m_filename");
                const char* fileNameText = fileName ? GetText(*fileName) : "";
                // Empty names are not compared, so several assets may be without a file.
                if (fileName && fileNameText[0])
                {
                    const uint64 hash = HashString(fileNameText);
                    if (std::find(fileNames.begin(), fileNames.end(), hash) != fileNames.end())
                    {
                        REPORT_ERROR(ERROR_CODE_INVALID_DATA,
                                     "Found asset `%s' that already exists; project file seems corrupted",
                                     fileNameText);
                        // Only the name is dropped. The asset keeps its record, so node references
                        // and a music track that use its id still resolve; the member met first
                        // keeps the file.
                        fileNameText = "";
                    }
                    else
                    {
                        fileNames.push_back(hash);
                    }
                }
                Asset& asset = *project.emplaceAsset(id).first;
                asset.m_id = int(id);
                if (const Archive::Value* name = FindMember(member, "m_name"))
                    asset.setName(GetText(*name));
                // Depends on the member and not on the text, so a repeated name also clears a file
                // name that the record had before the load.
                if (fileName)
                    asset.m_filename = fileNameText;
            }
        }

        // Uses the same two passes as ReadAssets. Layers that the file lacks are gone before the
        // nodes are read, which lets ReadNode refuse a node that still names one of them.
        void ReadLayers(Project& project, const Archive::Value* layers, RemapMap& remaps)
        {
            for (auto it = project.m_layers.begin(); it != project.m_layers.end();)
            {
                const uint id = it->first;
                ++it;
                if (IsMember(layers, id))
                    continue;
                project.removeLayer(id);
                remaps[id] = REMAP_RELEASE;
            }
            if (!layers)
                return;
            for (const auto& [key, member] : layers->m_members)
            {
                const uint id = KeyId(key);
                // Has to come before emplaceLayer for the same reason as with assets: afterwards
                // the id would always be found.
                if (project.m_layers.count(id) == 0)
                    remaps[id] = REMAP_CLAIM;
                Layer& layer = *project.emplaceLayer(id).first;
                layer.m_id = int(id);
                if (const Archive::Value* name = FindMember(member, "m_name"))
                    layer.setName(GetText(*name));
                if (const Archive::Value* enabled = FindMember(member, "m_isEnabled"))
                    layer.m_isEnabled = ReadBool(*enabled);
                // LoadRanges replaces the whole list, so an empty "m_ranges" object leaves the
                // layer without ranges, while a missing one leaves the list as it was.
                if (const Archive::Value* ranges = FindMember(member, "m_ranges"))
                    LoadRanges(layer.m_ranges, *ranges);
            }
        }

        // Compares by node id alone. A node that the file moves to another layer survives this
        // pass and is dealt with in ReadNode.
        void RemoveNodesNotIn(Project& project, const Archive::Value* nodes, RemapMap& remaps)
        {
            for (auto entry = project.m_nodes.begin(); entry != project.m_nodes.end();)
            {
                Project::NodeMap& records = entry->second;
                for (auto it = records.begin(); it != records.end();)
                {
                    const uint id = it->first;
                    ++it;
                    if (IsMember(nodes, id))
                        continue;
                    project.removeNode(records, id);
                    remaps[id] = REMAP_RELEASE;
                }
                // The layer id is copied and the outer iterator advanced before removeNodeMap can
                // erase the entry. Entries that were already empty are removed here as well.
                const uint layerId = entry->first;
                ++entry;
                if (records.empty())
                    project.removeNodeMap(layerId);
            }
        }

        // Goes through the node's own properties and looks each one up in the file. A file entry
        // with an unknown name is thus passed over silently, and a property the file lacks keeps
        // its value and its keyframes.
        void ReadProperties(NodeBase& node, const Archive::Value& properties)
        {
            for (auto& [hash, property] : node.m_nodeProperties)
            {
                if (!property.m_data)
                    continue;
                const Archive::Value* value = FindMember(properties, property.m_name);
                if (!value)
                    continue;
                // LoadKeyframes only inserts, so old keys would mix with those of the file.
                // Clearing does not depend on "m_keyframes" being present: a property stored
                // without keys must lose the ones it has in memory.
                property.clearKeyframes();
                if (const Archive::Value* keyframes = FindMember(*value, "m_keyframes"))
                {
                    for (uint track = 0; track < KeyframeTracks::TRACK_COUNT; ++track)
                    {
                        // WriteNode leaves out tracks without keys, so a missing track number is
                        // normal and not reported.
                        const auto found = keyframes->m_members.find(Archive::Key(track));
                        if (found != keyframes->m_members.end())
                            LoadKeyframes(property, track, found->second);
                    }
                }
                if (property.m_deserialize)
                    property.m_deserialize(node, property, *value);
            }
        }

        void ReadAssetRefs(const Project& project, NodeBase& node, const Archive::Value* assetRefs)
        {
            // Unlike properties, references are reset even when the file does not mention them:
            // WriteNode omits a reference without an asset, so absence means none.
            for (auto& [hash, reference] : node.m_assetRefs)
                reference->m_id = -1;
            if (!assetRefs)
                return;
            for (const auto& [key, member] : assetRefs->m_members)
            {
                // The lookup takes the hash of the key, while WriteNode writes the property's
                // name. This works only as long as m_assetRefs is keyed by the hash of that name.
                const auto found = node.m_assetRefs.find(key.m_hash);
                if (found == node.m_assetRefs.end())
                {
                    REPORT_ERROR(ERROR_CODE_INVALID_DATA,
                                 "Found asset reference with unrecognized name `%s'; was the project created with "
                                 "another version of the engine?",
                                 key.m_name);
                    continue;
                }
                const uint id = ParseUint(member);
                // An id without an asset record leaves the reference at the -1 set above.
                if (project.m_assets.count(id) == 0)
                {
                    REPORT_ERROR(ERROR_CODE_INVALID_DATA,
                                 "Found asset reference with invalid identifier; project file seems corrupted");
                    continue;
                }
                found->second->m_id = int(id);
            }
        }

        // The ids are gathered first and handed over in one call. They are not checked against the
        // node records, because a target may be a node that ReadNode has not reached yet.
        void AddLinks(NodeRefBase& links, const Archive::Value& object)
        {
            std::vector<uint> ids;
            ids.reserve(object.m_members.size());
            for (const auto& [key, member] : object.m_members)
                ids.push_back(ParseUint(member));
            links.addLinks(ids.data(), uint(ids.size()));
        }

        void ReadLinks(NodeBase& node, const Archive::Value* nodeRef, const Archive::Value* nodeRefs)
        {
            // m_nodeRef is used without a null check here and in WriteNode, so a node object must
            // have one. The old links go first because a missing "m_nodeRef" means that no links
            // were written.
            node.m_nodeRef->clear();
            if (nodeRef)
                AddLinks(*node.m_nodeRef, *nodeRef);
            for (auto& [hash, links] : node.m_nodeRefs)
                links->clear();
            if (!nodeRefs)
                return;
            for (const auto& [key, member] : nodeRefs->m_members)
            {
                const auto found = node.m_nodeRefs.find(key.m_hash);
                if (found == node.m_nodeRefs.end())
                {
                    REPORT_ERROR(ERROR_CODE_INVALID_DATA,
                                 "Found node reference with unrecognized name `%s'; was the project created with "
                                 "another version of the engine?",
                                 key.m_name);
                    continue;
                }
                // A member that is not an object is skipped, and its reference stays empty after
                // the clearing above.
                if (member.m_type == Archive::VALUE_TYPE_OBJECT)
                    AddLinks(*found->second, member);
            }
        }

        // Makes the record's object of the type, through the upgrade table when the type is gone.
        bool CreateNodeObject(Node& record, uint64 typeId)
        {
            // An object of the right type is kept, so a reload updates it in place and the values
            // the file does not mention survive.
            if (record.m_object && record.m_object->m_type->m_hash == typeId)
                return true;
            // The id itself is tried before the table, so a type that can still be created is not
            // replaced by its upgrade.
            if (record.createObject(typeId))
                return true;
            const uint64 upgrade = FindNodeTypeUpgrade(typeId);
            if (!upgrade || !record.createObject(upgrade))
                return false;
            LOG_MESSAGE("Node `%s' was upgraded to new type `%llu' successfully", record.m_name,
                        (unsigned long long)upgrade);
            return true;
        }

        // `loaded` holds the ids read from this file so far: a second record of an id (keys "7" and
        // "07") would replace the first in memory or be lost when the project is stored.
        void ReadNode(Project& project, uint id, const Archive::Value& member, RemapMap& remaps,
                      std::unordered_set<uint>& loaded)
        {
            if (loaded.count(id) != 0)
            {
                REPORT_ERROR(ERROR_CODE_INVALID_DATA,
                             "Found node with identifier %u that already exists; project file seems corrupted", id);
                return;
            }
            const Archive::Value* layerIdValue = FindMember(member, "m_layerId");
            const Archive::Value* typeIdValue = FindMember(member, "m_nodeTypeId");
            const uint layerId = layerIdValue ? ParseUint(*layerIdValue) : 0;
            // The 0 that stands in for a missing layer id is never looked up, because
            // `!layerIdValue` is tested before the count.
            if (!typeIdValue || !layerIdValue || project.m_layers.count(layerId) == 0)
            {
                // A record already in memory goes too, so that no node stays behind that the file
                // fails to define. The id is not added to `loaded`, so a later member with the
                // same id can still be read.
                if (RemoveNodeRecord(project, id))
                    remaps[id] = REMAP_RELEASE;
                if (!typeIdValue)
                    REPORT_ERROR(ERROR_CODE_INVALID_DATA,
                                 "Found node with invalid type identifier; project file seems corrupted");
                else
                    REPORT_ERROR(ERROR_CODE_INVALID_DATA,
                                 "Found node with invalid layer identifier; project file seems corrupted");
                return;
            }

            // Has to be asked before emplaceNode creates the record. It searches all layers, so a
            // node that changed its layer in the file counts as known and its id is not claimed a
            // second time.
            const bool existed = FindNodeRecord(project, id, nullptr) != nullptr;
            Project::NodeMap& nodes = project.emplaceNodeMap(layerId);
            Node& record = *project.emplaceNode(nodes, id).first;
            record.m_id = int(id);
            if (const Archive::Value* name = FindMember(member, "m_name"))
                record.setName(GetText(*name));

            if (!CreateNodeObject(record, ReadNodeTypeId(*typeIdValue)))
            {
                // Only an id that was held before the load is given back. For a record created
                // just above, no claim has been noted yet, because that happens after its object
                // exists.
                if (existed)
                    remaps[id] = REMAP_RELEASE;
                project.removeNode(nodes, id);
                // emplaceNodeMap may have created this map for the failed record alone, and an
                // empty entry would otherwise remain.
                if (nodes.empty())
                    project.removeNodeMap(layerId);
                REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Found node with unrecognized type identifier; was the project "
                                                      "created with another version of the engine?");
                return;
            }
            if (!existed)
                remaps[id] = REMAP_CLAIM;
            loaded.insert(id);

            // Fetched only now, since CreateNodeObject may have given the record a different
            // object.
            NodeBase& node = *record.m_object;
            if (!IsRootNode(record))
            {
                if (const Archive::Value* enabled = FindMember(member, "m_isEnabled"))
                    node.m_isEnabled = ReadBool(*enabled);
                if (const Archive::Value* ranges = FindMember(member, "m_ranges"))
                    LoadRanges(record.m_ranges, *ranges);
            }
            if (const Archive::Value* priority = FindMember(member, "m_priority"))
                node.m_priority = ReadFloat(*priority);
            if (const Archive::Value* properties = FindMember(member, "m_nodeProperties"))
                ReadProperties(node, *properties);
            ReadAssetRefs(project, node, FindMember(member, "m_assetRefs"));
            ReadLinks(node, FindMember(member, "m_nodeRef"), FindMember(member, "m_nodeRefs"));
        }

        // Without the section, start, end and track keep their values. With it, start and end
        // change only when their members are present.
        void ReadPlaybackInfo(Project& project, const Archive::Value* playback)
        {
            if (playback)
            {
                if (const Archive::Value* start = FindMember(*playback, "m_start"))
                    project.m_start = ReadInt(*start);
                if (const Archive::Value* end = FindMember(*playback, "m_end"))
                    project.m_end = ReadInt(*end);
                // storeToArchive writes no "m_track" when there is no track, so a section without
                // that member has to clear the old one.
                project.m_track = -1;
                if (const Archive::Value* track = FindMember(*playback, "m_track"))
                {
                    const uint id = ParseUint(*track);
                    if (project.m_assets.count(id) != 0)
                        project.m_track = int(id);
                    else
                        REPORT_ERROR(ERROR_CODE_INVALID_DATA,
                                     "Found track reference with invalid identifier; project file seems corrupted");
                }
            }
            // Keeps the end from lying before the start, whichever of them the file set: a start
            // of 300 read over the default end of 250 moves the end to 300.
            project.m_end = std::max(project.m_end, project.m_start);
        }

        // Links leave the layer only in memory: the ids of another layer's nodes are not written.
        bool HasLayerLink(const NodeRefBase& links, const Project::NodeMap& layerNodes)
        {
            // Lets WriteNode find out first whether anything will be written, so that it does not
            // create empty link objects.
            for (uint i = 0; i < links.getCount(); ++i)
                if (layerNodes.count(links.getLink(i)) != 0)
                    return true;
            return false;
        }

        // The written links are numbered from 0 without gaps.
        void StoreLayerLinks(const NodeRefBase& links, const Project::NodeMap& layerNodes, Archive& archive,
                             Archive::Value& object)
        {
            // Counted apart from `i` because of the skipped links: with links 4, 9 and 6, where 9
            // belongs to another layer, the result is 0: 4 and 1: 6.
            uint written = 0;
            for (uint i = 0; i < links.getCount(); ++i)
                if (layerNodes.count(links.getLink(i)) != 0)
                    StoreUint(archive, object.createValueForKey(written++), links.getLink(i));
        }

        // A record without an object still gets its name, layer, type id, enabled flag, priority
        // and ranges, with "false" and 0 where the object would supply the value. The rest needs
        // the object and is left out.
        void WriteNode(const Project& project, const Project::NodeMap& layerNodes, uint layerId, const Node& record,
                       Archive& archive, Archive::Value& value)
        {
            NodeBase* object = record.m_object;
            StoreText(archive, value.createValueForKey(Archive::Key("m_name")), record.m_name);
            StoreUint(archive, value.createValueForKey(Archive::Key("m_layerId")), layerId);
            char typeId[32];
            // The largest 64-bit number has 20 digits, so it fits the buffer together with its
            // terminator.
            std::snprintf(typeId, sizeof(typeId), "%llu",
                          (unsigned long long)(object ? object->m_type->m_hash : NO_NODE_TYPE));
            StoreText(archive, value.createValueForKey(Archive::Key("m_nodeTypeId")), typeId);
            const bool root = IsRootNode(record);
            if (!root)
                StoreText(archive, value.createValueForKey(Archive::Key("m_isEnabled")),
                          object && object->m_isEnabled ? "true" : "false");
            StoreFloat(archive, value.createValueForKey(Archive::Key("m_priority")), object ? object->m_priority : 0.0f);
            if (!root)
                StoreRanges(record.m_ranges, archive, value.createValueForKey(Archive::Key("m_ranges")));
            if (!object)
                return;
            NodeBase& node = *object;

            // The object is created when the first property is written, so a node without any gets
            // no empty "m_nodeProperties".
            Archive::Value* properties = nullptr;
            for (auto& [hash, property] : node.m_nodeProperties)
            {
                // A property whose hash is also in m_assetRefs is written as a reference further
                // down; writing it here too would store it twice.
                if (!property.m_data || (property.m_flags & PROPERTY_FLAG_TRANSIENT) || node.m_assetRefs.count(hash))
                    continue;
                if (!properties)
                    properties = &value.createValueForKey(Archive::Key("m_nodeProperties"));
                Archive::Value& propertyValue = properties->createValueForKey(Archive::Key(property.m_name));
                Archive::Value* keyframes = nullptr;
                for (uint track = 0; track < KeyframeTracks::TRACK_COUNT; ++track)
                {
                    if (property.getKeyframeCount(track) == 0)
                        continue;
                    if (!keyframes)
                        keyframes = &propertyValue.createValueForKey(Archive::Key("m_keyframes"));
                    StoreKeyframes(property, track, archive, keyframes->createValueForKey(track));
                }
                if (property.m_serialize)
                    property.m_serialize(property, archive, propertyValue);
            }

            Archive::Value* assetRefs = nullptr;
            for (const auto& [hash, reference] : node.m_assetRefs)
            {
                // The map knows only the hash, so the property supplies the name for the key. The
                // negative id is ruled out before the cast, which would turn -1 into 4294967295.
                const NodeProperty* property = node.findProperty(hash);
                if (!property || reference->m_id < 0 || project.m_assets.count(uint(reference->m_id)) == 0)
                    continue;
                if (!assetRefs)
                    assetRefs = &value.createValueForKey(Archive::Key("m_assetRefs"));
                StoreUint(archive, assetRefs->createValueForKey(Archive::Key(property->m_name)), uint(reference->m_id));
            }

            Archive::Value* nodeRefs = nullptr;
            if (HasLayerLink(*node.m_nodeRef, layerNodes))
                StoreLayerLinks(*node.m_nodeRef, layerNodes, archive, value.createValueForKey(Archive::Key("m_nodeRef")));
            for (const auto& [hash, links] : node.m_nodeRefs)
            {
                const NodeProperty* property = node.findProperty(hash);
                // A reference whose links all lead to other layers is omitted, and reads back as
                // an empty one.
                if (!property || !HasLayerLink(*links, layerNodes))
                    continue;
                if (!nodeRefs)
                    nodeRefs = &value.createValueForKey(Archive::Key("m_nodeRefs"));
                StoreLayerLinks(*links, layerNodes, archive, nodeRefs->createValueForKey(Archive::Key(property->m_name)));
            }
        }
    }

    ErrorCode Project::loadFromArchive(const Archive& archive, RemapMap& assetRemaps, RemapMap& layerRemaps,
                                       RemapMap& nodeRemaps)
    {
        // The check comes before any change, so a refused load leaves the project as it was. Each
        // map holds one action per id, and a load writing into it would overwrite an action that
        // has not been carried out yet.
        if (!assetRemaps.empty() || !layerRemaps.empty() || !nodeRemaps.empty())
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION,
                                "Pending remapping operations must be flushed; cannot load project");
        const Archive::Value& root = archive.m_root;
        ReadAssets(*this, FindMember(root, "Assets"), assetRemaps);
        ReadLayers(*this, FindMember(root, "Layers"), layerRemaps);
        const Archive::Value* nodes = FindMember(root, "Nodes");
        // Runs also when the file has no "Nodes" section, and then removes every node.
        RemoveNodesNotIn(*this, nodes, nodeRemaps);
        std::unordered_set<uint> loaded;
        if (nodes)
            for (const auto& [key, member] : nodes->m_members)
                ReadNode(*this, KeyId(key), member, nodeRemaps, loaded);
        ReadPlaybackInfo(*this, FindMember(root, "PlaybackInfo"));
        return ERROR_CODE_NONE;
    }

    ErrorCode Project::storeToArchive(Archive& archive) const
    {
        // Nothing is cleared here: the sections are added to whatever the root already holds.
        Archive::Value& root = archive.m_root;
        if (!m_assets.empty())
        {
            Archive::Value& assets = root.createValueForKey(Archive::Key("Assets"));
            for (const auto& [id, asset] : m_assets)
            {
                // The id is the key itself and is not repeated as a field; the loader takes it
                // back from there with KeyId.
                Archive::Value& value = assets.createValueForKey(id);
                StoreText(archive, value.createValueForKey(Archive::Key("m_name")), asset.m_name);
                StoreText(archive, value.createValueForKey(Archive::Key("m_filename")), asset.m_filename.c_str());
            }
        }
        if (!m_layers.empty())
        {
            Archive::Value& layers = root.createValueForKey(Archive::Key("Layers"));
            for (const auto& [id, layer] : m_layers)
            {
                Archive::Value& value = layers.createValueForKey(id);
                StoreText(archive, value.createValueForKey(Archive::Key("m_name")), layer.m_name);
                StoreText(archive, value.createValueForKey(Archive::Key("m_isEnabled")),
                          layer.m_isEnabled ? "true" : "false");
                // Also without ranges, as an empty object: a layer read without "m_ranges" gets
                // the default range, and a layer that was never active would become active.
                StoreRanges(layer.m_ranges, archive, value.createValueForKey(Archive::Key("m_ranges")));
            }
        }
        if (!m_nodes.empty())
        {
            Archive::Value& nodes = root.createValueForKey(Archive::Key("Nodes"));
            // Each node is written with the map of its own layer, against which WriteNode filters
            // the links. The layer id is stored inside the node, since "Nodes" is one flat object
            // for all layers.
            for (const auto& [layerId, records] : m_nodes)
                for (const auto& [id, record] : records)
                    WriteNode(*this, records, layerId, record, archive, nodes.createValueForKey(id));
        }
        Archive::Value& playback = root.createValueForKey(Archive::Key("PlaybackInfo"));
        StoreInt(archive, playback.createValueForKey(Archive::Key("m_start")), m_start);
        StoreInt(archive, playback.createValueForKey(Archive::Key("m_end")), m_end);
        // A track whose asset no longer exists is left out, because ReadPlaybackInfo would report
        // it as an error.
        if (m_track >= 0 && m_assets.count(uint(m_track)) != 0)
            StoreUint(archive, playback.createValueForKey(Archive::Key("m_track")), uint(m_track));
        return ERROR_CODE_NONE;
    }

    void StoreRanges(const RangeList& ranges, Archive& archive, Archive::Value& value)
    {
        for (uint i = 0; i < ranges.getCount(); ++i)
        {
            const Range& range = ranges[i];
            Archive::Value& member = value.createValueForKey(i);
            // Zero flags are not written; LoadRanges takes missing flags as 0.
            if (range.m_flags != 0)
                StoreUint(archive, member.createValueForKey(Archive::Key("m_flags")), range.m_flags);
            StoreInt(archive, member.createValueForKey(Archive::Key("m_start")), range.m_start);
            StoreInt(archive, member.createValueForKey(Archive::Key("m_end")), range.m_end);
        }
    }

    void LoadRanges(RangeList& ranges, const Archive::Value& value)
    {
        const size_t count = value.m_members.size();
        // The list gets its final size first, since the members are then stored by index in
        // whatever order they come.
        bool valid = count <= UINT_MAX && ranges.resize(uint(count));
        std::vector<bool> seen(valid ? count : 0, false);
        if (valid && value.m_type == Archive::VALUE_TYPE_OBJECT)
        {
            for (const auto& [key, member] : value.m_members)
            {
                const uint index = KeyId(key);
                const Archive::Value* start = FindMember(member, "m_start");
                const Archive::Value* end = FindMember(member, "m_end");
                // There are `count` members, so when every index is below `count` and none
                // repeats, each slot is filled exactly once. Keys "0" and "2" fail because 2 is
                // not below 2, "1" and "01" because they are the same index.
                if (!start || !end || index >= count || seen[index])
                {
                    valid = false;
                    break;
                }
                seen[index] = true;
                const Archive::Value* flags = FindMember(member, "m_flags");
                ranges[index] = {flags ? ParseUint(*flags) : 0u, ReadInt(*start), ReadInt(*end)};
            }
        }
        for (uint i = 0; valid && i < ranges.getCount(); ++i)
        {
            Range& range = ranges[i];
            // A start within five frames of the largest frame has no room for its range.
            if (range.m_start > INT_MAX - 5)
            {
                valid = false;
                break;
            }
            // A range of 10 to 12 becomes 10 to 15.
            range.m_end = std::max(range.m_end, range.m_start + 5);
            // Compared with the previous end after its widening, and the end counts as part of the
            // range. With 10 to 12 followed by 14 to 20, the first now ends at 15, so the start 14
            // fails and the whole list is dropped.
            if (i > 0 && range.m_start <= ranges[i - 1].m_end)
                valid = false;
        }
        if (valid)
            return;
        REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Failed to deserialize resource range(s); project file seems corrupted");
        // By now the list may be partly filled or widened, so it is emptied as a whole.
        ranges.clear();
    }

    void StoreKeyframes(const NodeProperty& property, uint track, Archive& archive, Archive::Value& value)
    {
        for (uint i = 0; i < property.getKeyframeCount(track); ++i)
        {
            const Keyframe& key = property.getKeyframe(track, i);
            // The position in the track becomes the key, from which LoadKeyframes restores the
            // order among keys of the same frame.
            Archive::Value& member = value.createValueForKey(i);
            StoreInt(archive, member.createValueForKey(Archive::Key("m_frameIndex")), key.m_frameIndex);
            StoreFloat(archive, member.createValueForKey(Archive::Key("m_value")), key.m_value);
            Archive::Value& tangent = member.createValueForKey(Archive::Key("m_tangent"));
            for (int k = 0; k < 4; ++k)
                StoreFloat(archive, tangent.createValueForKey(Archive::Key(TANGENT_KEYS[k])), key.m_tangent[k]);
        }
    }

    void LoadKeyframes(NodeProperty& property, uint track, const Archive::Value& value)
    {
        if (value.m_type != Archive::VALUE_TYPE_OBJECT || value.m_members.empty())
            return;
        // An insertion goes before the keys of its frame, so keys of one frame are inserted from
        // the last index to the first: they keep the order in which they were written. Across
        // frames the keys go in ascending order, so that each lands at the end of the track.
        struct Member
        {
            int m_frame;
            const Archive::Value* m_value;
        };
        std::vector<std::pair<uint, const Archive::Value*>> indexed;
        indexed.reserve(value.m_members.size());
        for (const auto& [key, member] : value.m_members)
            indexed.emplace_back(KeyId(key), &member);
        // Sorts by the number of the key, highest first. With 0 and 1 at frame 10 and 2 at frame
        // 5, the order becomes 2, 1, 0.
        std::stable_sort(indexed.begin(), indexed.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<Member> members;
        members.reserve(indexed.size());
        for (const auto& entry : indexed)
        {
            const Archive::Value* member = entry.second;
            const Archive::Value* frame = FindMember(*member, "m_frameIndex");
            // Only this keyframe is dropped; the others of the track are still loaded.
            if (!frame)
            {
                REPORT_ERROR(ERROR_CODE_INVALID_DATA,
                             "Found keyframe with missing index for node property `%s'; project file seems corrupted",
                             property.m_name);
                continue;
            }
            members.push_back({ReadInt(*frame), member});
        }
        // Has to be stable to keep the descending order within a frame. The example becomes 2, 1,
        // 0 at frames 5, 10, 10; key 0 is then inserted before key 1, and the track ends up as 2,
        // 0, 1.
        std::stable_sort(members.begin(), members.end(),
                         [](const Member& a, const Member& b) { return a.m_frame < b.m_frame; });
        for (const Member& entry : members)
        {
            const Archive::Value* member = entry.m_value;
            uint position = 0;
            // A refused insertion skips the key without a report. `position` is only used after a
            // success, and at once, as the next insertion may shift the keys.
            if (!property.insertKeyframe(track, entry.m_frame, &position))
                continue;
            Keyframe& key = property.getKeyframe(track, position);
            // A missing value or tangent component keeps what the newly inserted keyframe holds.
            if (const Archive::Value* keyValue = FindMember(*member, "m_value"))
                key.m_value = ReadFloat(*keyValue);
            if (const Archive::Value* tangent = FindMember(*member, "m_tangent"))
                for (int k = 0; k < 4; ++k)
                    if (const Archive::Value* component = FindMember(*tangent, TANGENT_KEYS[k]))
                        key.m_tangent[k] = ReadFloat(*component);
        }
    }
}
