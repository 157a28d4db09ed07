/*
 * Loads, empties and stores a project and keeps the id dispensers in step with it. A load from a
 * file first unloads the old project, then reads the archive with the three remap tables at hand;
 * API::loadFromArchive turns those tables into claimed and released ids, and API::loadFromFile
 * calls the loading callbacks last. Unloading hands back the taken ids of assets, nodes and layers
 * while it removes them, then clears the systems. A runtime object also stays linked in the list
 * at g_runtimeObjects from its constructor to its destructor.
 */
#include "Runtime/Runtime.h"

#include "Application.h"
#include "OS.h"

#include <SDL2/SDL_mixer.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

Runtime::APIBase* g_runtimeObjects = nullptr;
bool g_textureCacheDirty = false;

namespace Runtime
{
    namespace
    {
        // Ids that a failed remap never claimed are not on loan: only a taken id goes back.
        void ReleaseId(IdDispenser& dispenser, uint id)
        {
            if (dispenser.isTaken(id))
                dispenser.release(id);
        }

        // Settles one remap table in two passes: entries marked REMAP_RELEASE give their id back
        // and are erased, then the ids still in the table are claimed. The table ends up empty
        // even on failure, so a repeated call finds nothing to do and returns true.
        bool RemapIds(Internal::RemapMap& remaps, IdDispenser& dispenser)
        {
            for (auto it = remaps.begin(); it != remaps.end();)
            {
                if (it->second == Internal::REMAP_RELEASE)
                {
                    ReleaseId(dispenser, it->first);
                    it = remaps.erase(it);
                }
                else
                {
                    ++it;
                }
            }
            bool claimed = true;
            // take stands before && so that a refused id does not stop the rest: with ids 3, 4 and
            // 5 and 4 refused, 3 and 5 are still taken and the result is false.
            for (const auto& [id, action] : remaps)
                claimed = dispenser.take(id) && claimed;
            remaps.clear();
            return claimed;
        }

        bool Register(APIBase::CallbackMap& callbacks, APIBase::CallbackFunction callback, void* userData)
        {
            // A new pair starts at 0 and becomes 1. Registering it again raises the count, and it
            // takes as many unregistrations to remove it.
            ++callbacks[{callback, userData}];
            return true;
        }

        bool Unregister(APIBase::CallbackMap& callbacks, APIBase::CallbackFunction callback, void* userData)
        {
            const auto found = callbacks.find({callback, userData});
            if (found == callbacks.end())
                return false;
            if (--found->second == 0)
                callbacks.erase(found);
            return true;
        }

        void ReportLeftCallbacks(const APIBase::CallbackMap& callbacks, const char* kind)
        {
            if (callbacks.empty())
                return;
            // Counts distinct pairs, not registrations: one pair registered three times is
            // reported as 1.
            const uint count = uint(callbacks.size());
            LOG_MESSAGE("%u %s callback%s not unregistered properly", count, kind, count < 2 ? " was" : "s were");
        }
    }

    APIBase::APIBase(const TypeRecord* typeRecord)
        : m_type(typeRecord)
    {
        m_nodeIds.create(NODE_ID_CAPACITY);
        m_assetIds.create(ASSET_ID_CAPACITY);
        m_layerIds.create(LAYER_ID_CAPACITY);
        // Clones are gathered by every system that draws them; particles also composite.
        m_lightingSystem.m_cloningSystem = &m_cloningSystem;
        m_particleSystem.m_cloningSystem = &m_cloningSystem;
        m_proceduralSystem.m_cloningSystem = &m_cloningSystem;
        m_compositingSystem.m_cloningSystem = &m_cloningSystem;
        m_particleSystem.m_compositingSystem = &m_compositingSystem;
        // Runtime objects may be built by static initialisers of several units at once.
        m_nextRuntime = std::atomic_ref<APIBase*>(g_runtimeObjects).exchange(this);
    }

    APIBase::~APIBase()
    {
        unload();
        // Walks the links rather than the objects, so removing the head needs no case of its own.
        for (APIBase** link = &g_runtimeObjects; *link; link = &(*link)->m_nextRuntime)
        {
            if (*link != this)
                continue;
            *link = m_nextRuntime;
            break;
        }
        if (m_minimizeCallbackBound)
            if (Application* application = Application::GetInstance())
                application->unbindMinimizeWindowCallback(MinimizeCallback, this);
        ReportLeftCallbacks(m_loadingCallbacks, "loading");
        ReportLeftCallbacks(m_storingCallbacks, "storing");
    }

    void APIBase::unload()
    {
        Internal::Project& project = m_project;
        while (!project.m_assets.empty())
        {
            const uint id = project.m_assets.begin()->first;
            ReleaseId(m_assetIds, id);
            project.removeAsset(id);
        }
        while (!project.m_layers.empty())
        {
            const uint layerId = project.m_layers.begin()->first;
            const auto entry = project.m_nodes.find(layerId);
            // Nodes go before their layer, because their map is found through the layer's id.
            if (entry != project.m_nodes.end())
            {
                Internal::Project::NodeMap& nodes = entry->second;
                while (!nodes.empty())
                {
                    const uint id = nodes.begin()->first;
                    ReleaseId(m_nodeIds, id);
                    project.removeNode(nodes, id);
                }
                project.removeNodeMap(layerId);
            }
            ReleaseId(m_layerIds, layerId);
            project.removeLayer(layerId);
        }
        // Nodes filed under a layer id that has no layer record.
        while (!project.m_nodes.empty())
        {
            const auto entry = project.m_nodes.begin();
            Internal::Project::NodeMap& nodes = entry->second;
            // A map emptied below is dropped on the next round, which is what lets the outer loop
            // end.
            if (nodes.empty())
            {
                project.removeNodeMap(entry->first);
                continue;
            }
            const uint id = nodes.begin()->first;
            ReleaseId(m_nodeIds, id);
            project.removeNode(nodes, id);
        }
        project.reset();
        // Claims left over from an unfinished load would otherwise be applied by the next
        // remapResourceIds.
        m_assetIdRemaps.clear();
        m_layerIdRemaps.clear();
        m_nodeIdRemaps.clear();
        m_activeLayers.clear();
        m_musicTrackId = -1;
        m_scene.clear();
        // The texturing system is left alone: its components go with the nodes that made them.
        m_splineSystem.clear();
        m_volumeSystem.clear();
        m_cloningSystem.clear();
        m_shadingSystem.clear();
        m_lightingSystem.clear();
        m_geometrySystem.clear();
        m_particleSystem.clear();
        m_proceduralSystem.clear();
        m_compositingSystem.clear();
    }

    ErrorCode APIBase::loadFromArchive(Archive& archive)
    {
        return m_project.loadFromArchive(archive, m_assetIdRemaps, m_layerIdRemaps, m_nodeIdRemaps);
    }

    ErrorCode APIBase::storeToArchive(Archive& archive)
    {
        return m_project.storeToArchive(archive);
    }

    ErrorCode APIBase::loadFromFile(const char* path)
    {
        // Runs before the path check, so even a null path leaves the runtime empty.
        unload();
        if (!path)
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "No project file was named");
        // The later separator of either kind splits folder and file name.
        const char* slash = std::strrchr(path, '/');
        const char* backslash = std::strrchr(path, '\\');
        // In "a/b\c.json" the backslash at index 3 wins over the slash at index 1, giving the
        // folder "a/b" and the file "c.json".
        const char* separator = !slash ? backslash : !backslash ? slash : std::max(slash, backslash);
        const char* file = separator ? separator + 1 : path;
        if (separator && separator != path)
        {
            // A cut folder would be another folder: the project's assets must not be looked up
            // there.
            const size_t length = size_t(separator - path);
            // An equal length is refused too, since the terminator needs a place.
            if (length >= OS::PATH_CAPACITY)
                return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT,
                                    "The folder of the project file is %zu characters long; at most %u fit", length,
                                    OS::PATH_CAPACITY - 1);
            // The archive gets just the bare file name; the folder is handed on through this
            // shared buffer, so it is written before the file is opened. A path without separator
            // leaves the buffer as it was.
            char* baseDirectory = OS::GetPaths().baseDirectory;
            std::memcpy(baseDirectory, path, length);
            baseDirectory[length] = '\0';
        }
        char buffer[4096];
        Archive archive(buffer, sizeof(buffer));
        CHECK_STEP(archive.createFromJSONFile(file), "archive.createFromJSONFile(file + (bufferSize ? 1 : 0))");
        CHECK(loadFromArchive(archive));
        m_playbackState = PLAYBACK_STATE_PLAYING;
        // m_start belongs to the project just read, so the frame is set after the load.
        m_frame = double(m_project.m_start);
        return ERROR_CODE_NONE;
    }

    bool APIBase::remapResourceIds()
    {
        bool remapped = RemapIds(m_assetIdRemaps, m_assetIds);
        // The call stands before && so that this table is settled even if the asset ids failed;
        // the same holds for the nodes below.
        remapped = RemapIds(m_layerIdRemaps, m_layerIds) && remapped;
        remapped = RemapIds(m_nodeIdRemaps, m_nodeIds) && remapped;
        return remapped;
    }

    bool APIBase::registerLoadingCallback(CallbackFunction callback, void* userData)
    {
        return Register(m_loadingCallbacks, callback, userData);
    }

    bool APIBase::unregisterLoadingCallback(CallbackFunction callback, void* userData)
    {
        return Unregister(m_loadingCallbacks, callback, userData);
    }

    bool APIBase::registerStoringCallback(CallbackFunction callback, void* userData)
    {
        return Register(m_storingCallbacks, callback, userData);
    }

    bool APIBase::unregisterStoringCallback(CallbackFunction callback, void* userData)
    {
        return Unregister(m_storingCallbacks, callback, userData);
    }

    // userData must be the runtime object itself, the same pointer the destructor passes when
    // unbinding. The track id goes back to -1, as in unload.
    ErrorCode APIBase::MinimizeCallback(void* userData)
    {
        if (!Mix_PausedMusic())
            Mix_PauseMusic();
        static_cast<APIBase*>(userData)->m_musicTrackId = -1;
        return ERROR_CODE_NONE;
    }

    // Searches the layers' node maps in turn, since the id alone does not tell the layer; the
    // first match wins. The pointer leads into the project's map and must not be used once the
    // node is removed.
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

    // Looks the record up by its id, not its address, so m_id must be the key it is filed under. A
    // node filed under a layer id without layer record gives null.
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

    API::API()
        : APIBase(&TypeRecordOf<API>())
    {
    }

    ErrorCode API::loadFromFile(const char* name)
    {
        std::string buffer = name ? name : "";
        for (char& c : buffer)
            if (c == '\\')
                c = '/';
        // Null is passed on as null, not as the empty buffer, so that the base method reports the
        // missing name.
        CHECK_STEP(APIBase::loadFromFile(name ? buffer.c_str() : nullptr), "APIBase::loadFromFile(buffer)");
        // A callback may unregister itself while it runs.
        std::vector<CallbackKey> callbacks;
        callbacks.reserve(m_loadingCallbacks.size());
        for (const auto& [key, count] : m_loadingCallbacks)
            callbacks.push_back(key);
        // Runs each pair once, whatever its count. A pair that an earlier callback unregisters is
        // still called in this round, so its userData must outlive the round.
        for (const CallbackKey& callback : callbacks)
            callback.m_function(callback.m_userData);
        return ERROR_CODE_NONE;
    }

    ErrorCode API::loadFromArchive(Archive& archive)
    {
        CHECK_STEP(APIBase::loadFromArchive(archive), "APIBase::loadFromArchive(archive)");
        if (remapResourceIds())
            return ERROR_CODE_NONE;
        // Some ids may be claimed by now and others not; unload drops the records just read and
        // releases those that are taken.
        unload();
        return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Unable to remap resource ids; project file seems corrupted");
    }
}
