/*
 * Builds the whole show in memory as a project, turns it into JSON text and writes that text to
 * disk. BuildShow makes one layer for each music section, in section order, gives each a root node
 * and a keyed logic node, then lets the scene functions add to the layers they belong to. Timing
 * comes from the section table, so a change to the music's form moves the layers with it. The two
 * public functions are joined by the text alone: an empty string from BuildShow means failure, and
 * WriteShow refuses it.
 */
#include "Show.h"

#include "MusicSections.h"
#include "ShowNodes.h"

#include "Runtime/CoreNodes.h"
#include "Runtime/Internal/Bindings.h"
#include "Runtime/Internal/CodeNodeCommon.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/Runtime.h"

#include <fstream>
#include <initializer_list>

namespace DataGenerator
{
    namespace
    {
        using Runtime::Internal::Bindings;

        // Used both as the asset's id and as the project's m_track, which is how the project finds
        // its music; the two must agree.
        constexpr uint TRACK_ASSET_ID = 0;

        // The id is both the map key and the record's own m_id. The object is created from the
        // type's hash, so a caller that casts m_object must name the same type it passed here.
        // Length must be at least 1, as the last frame is length - 1.
        Runtime::Node& AddNode(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint id,
                               const char* name, const TypeRecord& type, int length)
        {
            Runtime::Node& record = *project.emplaceNode(nodes, id).first;
            record.m_id = int(id);
            record.setName(name);
            record.createObject(type.m_hash);
            // The node's frames are the layer's own, from 0.
            record.m_ranges[0] = {0, 0, length - 1};
            return record;
        }

        // A binding keyed on the given components at the given layer-local frames.
        void AddBinding(Runtime::LogicNode& node, const char* name, uint type, const float (&authored)[4],
                        std::initializer_list<ShowKey> keys)
        {
            Bindings& bindings = node.m_common->m_bindings;
            Bindings::Binding& binding = *bindings.insertBinding();
            Runtime::Internal::CopyName(binding.m_name, Bindings::NAME_CAPACITY, name);
            bindings.setType(binding, type);
            for (uint k = 0; k < 4; ++k)
                binding.m_value[k] = authored[k];
            // The property's name is made from the id that insertBinding gave, not from the
            // binding's display name, so the binding has to exist before this lookup.
            Runtime::NodeProperty& property = *node.findProperty(Bindings::PropertyName(binding.m_id).m_text);
            // A vector keys three components and a number one, so the fourth authored value is
            // never animated.
            KeyShowProperty(property, type == Bindings::BINDING_TYPE_VECTOR ? 3 : 1, keys);
        }
    }

    // Returns the project as JSON, or an empty string if storing or writing the archive fails.
    std::string BuildShow()
    {
        // Named here so that the static library's node types come with the tool.
        Runtime::RegisterNodeType(TypeRecordOf<Runtime::RootNode>(), &Runtime::CreateNode<Runtime::RootNode>,
                                  &Runtime::DestroyNode<Runtime::RootNode>);
        Runtime::RegisterNodeType(TypeRecordOf<Runtime::LogicNode>(), &Runtime::CreateNode<Runtime::LogicNode>,
                                  &Runtime::DestroyNode<Runtime::LogicNode>);
        Runtime::FillNodeFactory();
        Runtime::API api;
        Runtime::Internal::Project& project = api.m_project;
        project.m_start = SHOW_START_FRAME;
        project.m_end = SHOW_END_FRAME;
        project.m_track = int(TRACK_ASSET_ID);

        Runtime::Asset& track = *project.emplaceAsset(TRACK_ASSET_ID).first;
        track.m_id = int(TRACK_ASSET_ID);
        track.setName("Harbour Light");
        track.m_filename = SHOW_TRACK;

        for (uint s = 0; s < MUSIC_SECTION_COUNT; ++s)
        {
            const MusicSectionId section = MusicSectionId(s);
            const int start = int(MusicSectionStartFrame(section));
            // The end frame is exclusive. Tide runs from 769 to 1793, so its length is 1024, its
            // layer covers 769 to 1792 and its nodes cover 0 to 1023.
            const int length = int(MusicSectionEndFrame(section)) - start;
            Runtime::Layer& layer = *project.emplaceLayer(s).first;
            layer.m_id = int(s);
            layer.setName(MUSIC_SECTIONS[s].name);
            layer.m_ranges[0] = {0, start, start + length - 1};

            Runtime::Internal::Project::NodeMap& nodes = project.emplaceNodeMap(s);
            // Each layer owns a block of SHOW_NODES_PER_LAYER ids, which keeps node ids distinct
            // across layers. The root and logic nodes take the first two, and the scene functions
            // receive the block's start, so a layer that outgrows its block would run into the
            // next one's ids.
            const uint firstId = s * SHOW_NODES_PER_LAYER;
            AddNode(project, nodes, firstId, "Root", TypeRecordOf<Runtime::RootNode>(), length);
            Runtime::Node& logic =
                AddNode(project, nodes, firstId + 1, "Lighthouse beam", TypeRecordOf<Runtime::LogicNode>(), length);
            Runtime::LogicNode& node = *static_cast<Runtime::LogicNode*>(logic.m_object);
            // The beam swells through the section and the tide turns once.
            const float swell = 0.25f + 0.125f * float(s);
            // For Tide, swell is 0.375: the beam is 0 at frame 0, 1 at frame 512 and 0.375 at
            // frame 1023. The closing value climbs from 0.25 in the first section to 1 in the
            // last.
            AddBinding(node, "beam", Bindings::BINDING_TYPE_NUMBER, {swell, 0.0f, 0.0f, 0.0f},
                       {{0, {0.0f}}, {length / 2, {1.0f}}, {length - 1, {swell}}});
            AddBinding(node, "tide", Bindings::BINDING_TYPE_VECTOR, {0.5f, 0.25f, -0.5f, 0.0f},
                       {{0, {0.0f, 0.0f, -1.0f}}, {length - 1, {1.0f, 0.5f, 1.0f}}});
            if (section == MUSIC_SECTION_TIDE)
            {
                AddTideScene(project, s, firstId, length);
                AddFountainScene(project, s, firstId, length);
            }
            if (section == MUSIC_SECTION_HARBOUR_LIGHTS)
            {
                AddGallery(project, nodes, firstId, length);
                AddWetQuayScene(project, s, firstId);
                AddTerrainScene(project, s, firstId, length);
            }
            if (section == MUSIC_SECTION_FOG)
            {
                AddFogScene(project, s, firstId, length);
                AddFogBankScene(project, s, firstId, length);
            }
            if (section == MUSIC_SECTION_LIGHTHOUSE)
            {
                AddShedScene(project, s, firstId);
                AddShedByDayScene(project, s, firstId);
                AddLampScene(project, s, firstId, length);
                AddSDFScene(project, s, firstId, length);
                AddSplashScene(project, s, firstId, length);
            }
            // The clones scene is also given the start of Tide's id block. That layer was filled
            // four passes earlier, so sections must keep being built in order.
            if (section == MUSIC_SECTION_HOMEWARD)
            {
                AddQuayScene(project, s, firstId, length);
                // The tide's layer brought the motion model in: a file is one asset of the project.
                AddQuayClonesScene(project, s, firstId, length, MUSIC_SECTION_TIDE * SHOW_NODES_PER_LAYER);
            }
            if (section == MUSIC_SECTION_LAST_LIGHT)
                AddBoatScene(project, s, firstId, length);
        }
        AddFoundationScene(project, MUSIC_SECTION_NIGHT_WATER * SHOW_NODES_PER_LAYER);

        Archive archive(nullptr, 0);
        std::string text;
        // A failure at either step drops partial text, so the caller sees only a complete show or
        // none.
        if (api.storeToArchive(archive) != ERROR_CODE_NONE || archive.writeToJSONString(text) != ERROR_CODE_NONE)
            text.clear();
        api.unload();
        return text;
    }

    // The target folder must already exist, since opening the stream does not create it.
    ErrorCode WriteShow(const char* root, const std::string& text)
    {
        if (text.empty())
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "The show could not be written");
        const std::string path = std::string(root) + "/" + SHOW_PATH;
        // Binary mode stops newline translation, so the file holds the same bytes on every
        // platform.
        std::ofstream file(path, std::ios::binary);
        file << text;
        // Closing before the test flushes the buffer, so a late write error is caught by the same
        // check as a failed open.
        file.close();
        if (!file)
            return REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "Unable to write `%s'", path.c_str());
        return ERROR_CODE_NONE;
    }
} // namespace DataGenerator
