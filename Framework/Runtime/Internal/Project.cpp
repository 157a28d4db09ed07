/*
 * Holds a project's assets and layers by id, and its nodes in one map per layer id. The emplace
 * methods return the record and whether it is new; the remove methods tell whether there was one.
 * Layers and node maps are separate, so removing a layer takes a removeNodeMap() call as well to
 * drop its nodes.
 */
#include "Runtime/Internal/Project.h"

#include "Runtime/Internal/ArchiveText.h"

namespace Runtime::Internal
{
    namespace
    {
        template <typename T>
        std::pair<T*, bool> Emplace(Project::RecordMap<T>& records, uint id)
        {
            // An id already present keeps its record untouched and gives false.
            const auto [found, inserted] = records.try_emplace(id);
            return {&found->second, inserted};
        }
    }

    Project::Project()
        : m_type(&TypeRecordOf<Project>())
    {
    }

    Project::~Project()
    {
        reset();
    }

    void Project::reset()
    {
        m_start = 1;
        m_end = 250;
        m_track = -1;
        m_assets.clear();
        m_layers.clear();
        m_nodes.clear();
    }

    std::pair<Asset*, bool> Project::emplaceAsset(uint id)
    {
        return Emplace(m_assets, id);
    }

    std::pair<Layer*, bool> Project::emplaceLayer(uint id)
    {
        return Emplace(m_layers, id);
    }

    Project::NodeMap& Project::emplaceNodeMap(uint layerId)
    {
        return m_nodes.try_emplace(layerId).first->second;
    }

    std::pair<Node*, bool> Project::emplaceNode(NodeMap& nodes, uint id)
    {
        return Emplace(nodes, id);
    }

    bool Project::removeAsset(uint id)
    {
        return m_assets.erase(id) != 0;
    }

    bool Project::removeLayer(uint id)
    {
        return m_layers.erase(id) != 0;
    }

    bool Project::removeNode(NodeMap& nodes, uint id)
    {
        return nodes.erase(id) != 0;
    }

    bool Project::removeNodeMap(uint layerId)
    {
        return m_nodes.erase(layerId) != 0;
    }

    // Reads the first run of digits: "ab12c" gives 12. A minus anywhere before it, or no digit at
    // all, gives 0. Too large a number wraps round.
    uint ParseUint(const Archive::Value& value)
    {
        const char* text = GetText(value);
        for (; *text && (*text < '0' || *text > '9'); ++text)
            if (*text == '-')
                return 0;
        uint number = 0;
        for (; *text >= '0' && *text <= '9'; ++text)
            number = number * 10u + uint(*text - '0');
        return number;
    }
}
