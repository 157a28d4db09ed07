/*
 * Holds the graph data behind the nodes: lists of links to other nodes by id, and properties found
 * by the hash of their name. Registration creates or reuses a property record, and later calls
 * look it up by that name to set flags, help or ranges. Links are plain ids resolved through the
 * APIBase at the time of use, so an id without a node is tolerated. A property owns its modifier
 * list while the node's connector map only borrows it, so flags must change through the setters
 * here, and the map entry has to go before the property does.
 */
#include "Runtime/Node.h"

#include "Runtime/Runtime.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace Runtime
{
    namespace
    {
        // Constructors cannot report a failure; without its link list a node or property could
        // not be used at all, so a freelist that cannot grow ends the process as a map does.
        NodeRefBase* AllocateLinkList(NodeSystem system, NodeRefMode mode)
        {
            NodeRefBase* links = FreeList<NodeRefBase>::Allocate(system, mode);
            if (!links)
            {
                LOG_MESSAGE("Fatal: out of memory for a node link list");
                std::abort();
            }
            // Never null, which the constructors' users rely on: the lists are dereferenced later
            // without a check.
            return links;
        }

        // A link's id with its node's priority read once, so that sorting needs no node look-up
        // per comparison.
        struct LinkPriority
        {
            uint m_id;
            float m_priority;
        };

        // NaN priorities sort last, so that the comparison stays a strict weak order.
        bool ComesBefore(const LinkPriority& a, const LinkPriority& b)
        {
            // A plain "<" would make NaN equivalent to both 1 and 2 although 1 < 2, which
            // std::sort does not allow. Here 2 comes before NaN, NaN before nothing, and two NaNs
            // are equivalent.
            if (std::isnan(a.m_priority))
                return false;
            return std::isnan(b.m_priority) || a.m_priority < b.m_priority;
        }
    }

    bool NodeRefBase::addLink(uint id)
    {
        if (id == NO_ID)
            return false;
        for (uint i = 0; i < m_count; ++i)
            if (getLink(i) == id)
                return false;
        // A single list that is already filled replaces its link instead of refusing the new one,
        // so the count stays 1.
        if (m_mode == NODE_REF_MODE_SINGLE && m_count != 0)
        {
            m_firstId = id;
            return true;
        }
        return appendLink(id);
    }

    uint NodeRefBase::addLinks(const uint* ids, uint count)
    {
        uint added = 0;
        // Each new id replaces the one before it, and each replacement counts as added: {5, 7} on
        // an empty list returns 2 and leaves only 7 linked.
        if (m_mode == NODE_REF_MODE_SINGLE)
        {
            for (uint i = 0; i < count; ++i)
                added += addLink(ids[i]) ? 1 : 0;
            return added;
        }
        // One look-up per id in place of a scan of the list, which would make a long list
        // quadratic to read.
        std::unordered_set<uint> linked;
        // Widened before the addition, so that the sum of the two counts cannot wrap at 32 bits.
        linked.reserve(size_t(m_count) + count);
        for (uint i = 0; i < m_count; ++i)
            linked.insert(getLink(i));
        for (uint i = 0; i < count; ++i)
        {
            // The insertion is both the duplicate test and the record of the new id, so an id
            // repeated within the input is also added only once.
            if (ids[i] == NO_ID || !linked.insert(ids[i]).second)
                continue;
            if (appendLink(ids[i]))
                ++added;
            else
                linked.erase(ids[i]);
        }
        return added;
    }

    // The caller must have ruled out NO_ID and duplicates. On failure the list is left as it was.
    bool NodeRefBase::appendLink(uint id)
    {
        if (m_count == 0)
        {
            m_firstId = id;
            m_count = 1;
            return true;
        }
        // The further ids fill an array of the next power of two, so that it is reallocated only
        // when their count reaches one.
        const uint further = m_count - 1;
        // With 1, 2 or 4 further ids the array is exactly full, and the next one needs room for 2,
        // 4 or 8. With 3 the array of 4 still has a free slot. No capacity is stored: it follows
        // from the count alone, so the count must not be changed without the array.
        if (further == 0 || std::has_single_bit(further))
        {
            // Allocated before the old array is released, so that a failure loses no links.
            uint* ids = static_cast<uint*>(Memory::Allocate(sizeof(uint) * std::bit_ceil(further + 1)));
            if (!ids)
                return false;
            if (further != 0)
                std::memcpy(ids, m_moreIds, sizeof(uint) * further);
            Memory::Free(m_moreIds);
            m_moreIds = ids;
        }
        m_moreIds[further] = id;
        ++m_count;
        return true;
    }

    void NodeRefBase::sortByPriority(const APIBase& api)
    {
        if (m_count < 2)
            return;
        // One pair per link on the stack; only very long lists take a heap block.
        LinkPriority stackPairs[256];
        LinkPriority* pairs = stackPairs;
        if (m_count > std::size(stackPairs))
        {
            pairs = static_cast<LinkPriority*>(Memory::Allocate(sizeof(LinkPriority) * m_count));
            // Without memory for the pairs the links simply keep their present order.
            if (!pairs)
                return;
        }
        for (uint i = 0; i < m_count; ++i)
        {
            const uint id = getLink(i);
            const Node* record = api.findNode(id);
            // Links without a node keep their place in the list as priority 0; sorting never
            // removes one.
            pairs[i] = {id, record && record->m_object ? record->m_object->m_priority : 0.0f};
        }
        if (m_count <= STABLE_SORT_LENGTH)
        {
            // Insertion keeps equal priorities in link order.
            for (uint i = 1; i < m_count; ++i)
            {
                const LinkPriority pair = pairs[i];
                uint j = i;
                // The strict "<" stops at an equal priority, so a later link does not overtake it:
                // priorities 2, 1, 1 give the second link, the third, then the first.
                for (; j > 0 && pair.m_priority < pairs[j - 1].m_priority; --j)
                    pairs[j] = pairs[j - 1];
                pairs[j] = pair;
            }
        }
        else
        {
            std::sort(pairs, pairs + m_count, ComesBefore);
        }
        for (uint i = 0; i < m_count; ++i)
        {
            // Index 0 is the inline id, so the further ids sit one place lower in the array.
            if (i == 0)
                m_firstId = pairs[i].m_id;
            else
                m_moreIds[i - 1] = pairs[i].m_id;
        }
        if (pairs != stackPairs)
            Memory::Free(pairs);
    }

    // The pointer and the count must be reset together: the destructor frees the pointer again,
    // and the next append takes a count of 0 as a list without an array.
    void NodeRefBase::clear()
    {
        m_firstId = NO_ID;
        Memory::Free(m_moreIds);
        m_moreIds = nullptr;
        m_count = 0;
    }

    NodeProperty::NodeProperty()
        : m_modifiers(AllocateLinkList(NODE_SYSTEM_MODIFIERS, NODE_REF_MODE_MULTIPLE))
    {
        // The inline first keys are only given defined contents here; a count of 0 means that none
        // of them belongs to its track yet.
        for (uint track = 0; track < KeyframeTracks::TRACK_COUNT; ++track)
        {
            m_keyframes.m_first[track] = {&TypeRecordOf<Keyframe>(), 0, 0.0f, glm::vec4(0.0f)};
            m_keyframes.m_more[track] = nullptr;
            m_keyframes.m_count[track] = 0;
        }
        Internal::CopyName(m_name, NAME_CAPACITY, "<untitled>");
        Internal::CopyName(m_label, NAME_CAPACITY, "Edit property");
    }

    NodeProperty::~NodeProperty()
    {
        clearKeyframes();
        m_modifiers->clear();
        FreeList<NodeRefBase>::Delete(m_modifiers);
    }

    uint NodeProperty::getComponentCount() const
    {
        if (!m_type)
            return 0;
        // Types are compared by hash, not by the address of their record. Integer vectors and int
        // fall through to 0 just as other types do.
        const uint64 hash = m_type->m_hash;
        if (hash == TypeRecordOf<float>().m_hash)
            return 1;
        if (hash == TypeRecordOf<glm::vec2>().m_hash)
            return 2;
        if (hash == TypeRecordOf<glm::vec3>().m_hash)
            return 3;
        if (hash == TypeRecordOf<glm::vec4>().m_hash)
            return 4;
        return 0;
    }

    NodeBase::NodeBase(const TypeRecord* type, NodeKind kind, NodeSystem system)
        : NodeBase(type, kind, system, nullptr)
    {
        // The constructor delegated to marks the list as borrowed, so ownership is claimed here,
        // together with the allocation that the destructor undoes.
        m_ownsNodeRef = true;
        switch (kind)
        {
        case NODE_KIND_ENTITY:
            m_nodeRef = AllocateLinkList(NODE_SYSTEM_NONE, NODE_REF_MODE_SINGLE);
            break;
        case NODE_KIND_COMPONENT:
            // Only a component's list takes over the node's own system; the lists of the other
            // kinds are set to none, whatever system the node itself has.
            m_nodeRef = AllocateLinkList(system, NODE_REF_MODE_MULTIPLE);
            break;
        case NODE_KIND_LOGIC:
            m_nodeRef = AllocateLinkList(NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE);
            break;
        default:
            m_nodeRef = AllocateLinkList(NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE_ALT);
            break;
        }
    }

    NodeBase::NodeBase(const TypeRecord* type, NodeKind kind, NodeSystem system, NodeRefBase* links)
        : m_type(type)
        , m_ownsNodeRef(false)
        , m_displayName(type->m_name)
        , m_kind(kind)
        , m_system(system)
        , m_nodeRef(links)
    {
        // "Runtime::NodeBase" is shown as "NodeBase". The pointer goes into the type's name
        // without a copy, so the type record must outlive the node.
        if (const char* colon = std::strrchr(type->m_name, ':'))
            m_displayName = colon + 1;
    }

    NodeBase::~NodeBase()
    {
        // A list passed in by the node type is a member of that type and must not be freed here.
        if (m_ownsNodeRef)
        {
            m_nodeRef->clear();
            FreeList<NodeRefBase>::Delete(m_nodeRef);
        }
        m_nodeRef = nullptr;
    }

    void NodeBase::update(APIBase&)
    {
    }

    NodeProperty& NodeBase::emplaceProperty(uint64 nameHash)
    {
        // The record is built in place because a property can be neither copied nor moved. Map
        // entries keep their address, so the reference stays valid while other properties come and
        // go.
        return m_nodeProperties.try_emplace(nameHash).first->second;
    }

    bool NodeBase::setPropertyModified(const char* name)
    {
        NodeProperty* property = findProperty(name);
        if (!property)
            return false;
        setPropertyFlags(name, PROPERTY_FLAG_MODIFIED);
        return true;
    }

    void NodeBase::setPropertyFlags(const char* name, uint flags)
    {
        NodeProperty* property = findProperty(name);
        if (!property)
            return;
        property->m_flags |= flags;
        // An existing entry is left alone, so setting the flag twice does no harm.
        if (flags & PROPERTY_FLAG_MODIFIED)
            m_nodeRefs.try_emplace(property->m_nameHash, property->m_modifiers);
    }

    void NodeBase::clearPropertyFlags(const char* name, uint flags)
    {
        NodeProperty* property = findProperty(name);
        if (!property)
            return;
        property->m_flags &= ~flags;
        // This goes by the flags asked for, not by those that were set: keys and modifier links
        // are dropped even if the property did not carry the flag.
        if (flags & PROPERTY_FLAG_KEYFRAMED)
            property->clearKeyframes();
        if (flags & PROPERTY_FLAG_MODIFIED)
        {
            m_nodeRefs.erase(property->m_nameHash);
            property->m_modifiers->clear();
        }
    }

    NodeProperty* NodeBase::findProperty(uint64 nameHash)
    {
        const auto found = m_nodeProperties.find(nameHash);
        return found == m_nodeProperties.end() ? nullptr : &found->second;
    }

    NodeProperty* NodeBase::findProperty(const char* name)
    {
        // Only hashes are compared, so the name must be the stored one, without the rest of the
        // declaration after its comma.
        return findProperty(HashString(name));
    }

    NodeProperty& NodeBase::registerPropertyRecord(const char* declaration, const TypeRecord& type)
    {
        // Only the member name before the first ',' counts; a longer name is cut to fit.
        char name[NodeProperty::NAME_CAPACITY];
        Internal::CopyName(name, sizeof(name), declaration);
        // "m_radius, 0, 10" becomes "m_radius". The hash is taken after the cuts, so look-ups
        // should use the name that registration returns.
        if (char* comma = std::strchr(name, ','))
            *comma = '\0';
        const uint64 hash = HashString(name);
        NodeProperty& property = emplaceProperty(hash);
        property.m_nameHash = hash;
        property.m_type = &type;
        // The new record is already in the map, hence the minus one: a node's first property gets
        // 0, its third 2.
        property.m_order = uint(m_nodeProperties.size() - 1);
        std::memcpy(property.m_name, name, sizeof(name));
        // "Edit %s" cut to the label's 63 characters.
        static constexpr char LABEL_PREFIX[] = "Edit ";
        // The prefix goes in without its terminator, 5 characters, which leaves 59 of the 64 bytes
        // for the name and the terminator.
        std::memcpy(property.m_label, LABEL_PREFIX, sizeof(LABEL_PREFIX) - 1);
        Internal::CopyName(property.m_label + sizeof(LABEL_PREFIX) - 1, sizeof(property.m_label) - (sizeof(LABEL_PREFIX) - 1),
                           name);
        return property;
    }

    bool NodeBase::unregisterProperty(const char* name)
    {
        const uint64 hash = HashString(name);
        const auto found = m_nodeProperties.find(hash);
        if (found == m_nodeProperties.end())
            return false;
        // Both maps hold raw pointers, and the connector entry may point to the modifier list that
        // dies with the property, so they are erased first. A name obtained from registration lies
        // inside the record and is invalid afterwards.
        m_assetRefs.erase(hash);
        m_nodeRefs.erase(hash);
        m_nodeProperties.erase(found);
        return true;
    }

    void GatherGeneratorNodes(std::vector<NodeBase*>& out, const APIBase& api, NodeRefBase& links)
    {
        out.clear();
        // Sorting the caller's list itself gives the output its order, as the loop below only
        // filters.
        links.sortByPriority(api);
        for (uint i = 0; i < links.getCount(); ++i)
        {
            const Node* record = api.findNode(links.getLink(i));
            if (!record || !record->m_object)
                continue;
            NodeBase* node = record->m_object;
            if (node->m_kind != NODE_KIND_COMPONENT || node->m_system != NODE_SYSTEM_GENERATORS)
                continue;
            if (node->m_isEnabled)
                out.push_back(node);
        }
    }

    NodeProperty& Describe(NodeBase& node, const char* name, const char* help, const char* group)
    {
        NodeProperty& property = *node.findProperty(name);
        // Only the pointers are kept, so both texts must live as long as the property; string
        // literals do.
        property.m_help = help;
        property.m_group = group;
        return property;
    }

    NodeProperty& SetFloatRange(NodeBase& node, const char* name, float min, float max)
    {
        NodeProperty& property = *node.findProperty(name);
        // The bounds are only recorded: the current value is not clamped, nor is min checked
        // against max.
        property.m_floatMin = min;
        property.m_floatMax = max;
        return property;
    }

    NodeProperty& RegisterBounded(NodeBase& node, const char* declaration, float* member, float min, float max)
    {
        // Registration returns the bare stored name, which the look-up needs in place of the full
        // declaration.
        return SetFloatRange(node, node.registerProperty(declaration, member), min, max);
    }

    NodeProperty& RegisterBounded(NodeBase& node, const char* declaration, uint* member, uint min, uint max)
    {
        NodeProperty& property = *node.findProperty(node.registerProperty(declaration, member));
        property.m_uintMin = min;
        property.m_uintMax = max;
        return property;
    }
}

namespace Runtime::Internal
{
    // Node types register the custom callbacks of their enumerations and custom types; a missing
    // one is a fault of the type, told once rather than on every row or write.
    void WarnMissingCallback(const char* kind, const NodeProperty& property, bool& logged)
    {
        // The flag belongs to the caller, so each caller's flag allows one message of its own.
        if (logged)
            return;
        logged = true;
        LOG_MESSAGE("%s function is not available for node property type `%s'!", kind,
                    property.m_type ? property.m_type->m_name : "<undefined>");
    }
}
