#pragma once

#include "Memory.h"
#include "Runtime/Node.h"
#include "Runtime/Runtime.h"
#include "System/EntityComponents.h"

#include <map>
#include <type_traits>

namespace Runtime
{
    // What a component node keeps of one of its components: the component, the entity it was
    // made for and that entity's global id, so the node can tell whether the system still holds it
    // before it touches it.
    template <typename Entity, typename Component = System::EntityComponentBase<Entity>>
    struct ComponentSlot
    {
        Component* m_component;
        ObjectRef<Entity> m_entity;
        uint m_globalId;
        // Where the component stood in its list when last seen there.
        uint m_position;
    };

    namespace Internal
    {
        // The base class of a family's components: System::EntityComponentBase of its entity,
        // unless the family names its own ComponentBase (with m_entity, m_priority, m_owner and
        // release()).
        template <typename Family, typename = void>
        struct FamilyComponentBase
        {
            using Type = System::EntityComponentBase<typename Family::EntityType>;
        };
        template <typename Family>
        struct FamilyComponentBase<Family, std::void_t<typename Family::ComponentBase>>
        {
            using Type = typename Family::ComponentBase;
        };

        // Whether a linked node of the family's system takes components: its entity nodes, unless
        // the family sets LINKS_ANY_KIND (its component nodes own entities too).
        template <typename Family, typename = void>
        struct FamilyLinksAnyKind : std::false_type
        {
        };
        template <typename Family>
        struct FamilyLinksAnyKind<Family, std::void_t<decltype(Family::LINKS_ANY_KIND)>>
            : std::bool_constant<Family::LINKS_ANY_KIND>
        {
        };

        // Whether a disabled node keeps its components and goes on synchronising them: false,
        // unless the family sets SYNCS_WHILE_DISABLED.
        template <typename Family, typename = void>
        struct FamilySyncsWhileDisabled : std::false_type
        {
        };
        template <typename Family>
        struct FamilySyncsWhileDisabled<Family, std::void_t<decltype(Family::SYNCS_WHILE_DISABLED)>>
            : std::bool_constant<Family::SYNCS_WHILE_DISABLED>
        {
        };

        // Whether a linked entity node takes a component at all: through the family's
        // Accepts(entityNode) when it names one, else always.
        template <typename Family>
        auto FamilyAccepts(const NodeBase& entityNode, int) -> decltype(Family::Accepts(entityNode))
        {
            return Family::Accepts(entityNode);
        }
        template <typename Family>
        bool FamilyAccepts(const NodeBase&, long)
        {
            return true;
        }

        // Gives a component up: through the family's Release(system, component) when it names
        // one (its system keeps per-entity state to undo), else by clearing its entity.
        template <typename Family, typename System, typename Component>
        auto ReleaseFamilyComponent(System& system, Component& component, int)
            -> decltype(Family::Release(system, component), void())
        {
            Family::Release(system, component);
        }
        template <typename Family, typename System, typename Component>
        void ReleaseFamilyComponent(System&, Component& component, long)
        {
            component.release();
        }
    }

    // The components of a component node in one system, one per linked entity, keyed by the id
    // of the entity's handle.
    //
    // Family describes the node family:
    //   SystemType, EntityType, NODE_SYSTEM;
    //   static SystemType& GetSystem(APIBase&);
    //   static ObjectRef<EntityType> GetEntity(NodeBase& entityNode);
    //   static const SparseArray<ComponentList>& GetLists(const SystemType&);
    //   template <typename T> static T* AddComponent(SystemType&, const ObjectRef<EntityType>&);
    //   optionally static constexpr bool LINKS_ANY_KIND = true;
    //   optionally static void Release(SystemType&, Component&), which gives a component up;
    //   optionally static constexpr bool SYNCS_WHILE_DISABLED = true (a disabled node keeps its
    //   components and synchronises as if enabled);
    //   optionally static bool Accepts(const NodeBase& entityNode), a further condition on a link.
    template <typename Family>
    class ComponentSync
    {
    public:
        using Entity = typename Family::EntityType;
        using SystemType = typename Family::SystemType;
        using Component = typename Internal::FamilyComponentBase<Family>::Type;
        using Slot = ComponentSlot<Entity, Component>;
        using Map = std::map<uint, Slot, std::less<uint>, FreeListAllocator<std::pair<const uint, Slot>>>;

        ComponentSync() = default;
        ~ComponentSync() { releaseAll(); }
        ComponentSync(const ComponentSync&) = delete;
        ComponentSync& operator=(const ComponentSync&) = delete;

        // Keeps one component of type T for every linked entity of the family and gives up the
        // rest; copy(T&) writes the node's values into each kept component after its order key.
        template <typename T, typename Copy>
        void sync(NodeBase& node, APIBase& api, Copy&& copy)
        {
            SystemType& system = Family::GetSystem(api);
            // The components of another system are not ours to touch any more: that system may
            // be gone, or may have deleted them already.
            if (m_system && m_system != &system)
                m_components.clear();
            m_system = &system;
            if (!node.m_isEnabled && !Internal::FamilySyncsWhileDisabled<Family>::value)
            {
                releaseAll();
                return;
            }

            Map old;
            old.swap(m_components);
            const NodeRefBase& links = *node.m_nodeRef;
            for (uint i = 0; i < links.getCount(); ++i)
            {
                const Node* record = api.findNode(links.getLink(i));
                NodeBase* entityNode = record ? record->m_object : nullptr;
                if (!entityNode || entityNode->m_system != Family::NODE_SYSTEM)
                    continue;
                if (!Internal::FamilyLinksAnyKind<Family>::value && entityNode->m_kind != NODE_KIND_ENTITY)
                    continue;
                if (!Internal::FamilyAccepts<Family>(*entityNode, 0))
                    continue;
                const ObjectRef<Entity> entity = Family::GetEntity(*entityNode);
                const Entity* object = entity.resolve();
                if (!object)
                    continue;

                T* component = nullptr;
                const auto kept = old.find(entity.m_id);
                if (kept != old.end())
                {
                    // Moving the tree node between the maps allocates nothing.
                    auto handle = old.extract(kept);
                    if (holds(handle.mapped(), handle.mapped().m_position))
                        component = static_cast<T*>(handle.mapped().m_component);
                    if (component)
                        m_components.insert(std::move(handle));
                }
                if (!component)
                {
                    if (m_components.count(entity.m_id))
                        continue;
                    component = Family::template AddComponent<T>(system, entity);
                    if (!component)
                        continue;
                    component->m_owner = this;
                    // A new component's order key is still its position in the list.
                    m_components.emplace(entity.m_id, Slot{component, entity, object->m_id, uint(component->m_priority)});
                }
                component->m_priority = node.m_priority;
                copy(*component);
            }
            releaseMap(old);
        }

        // Gives up every component the system still holds and forgets them all.
        void releaseAll() { releaseMap(m_components); }

        // The entity is alive, so its global id names the same list as when the component was
        // made; the component is still in it, so it is live and can be asked whose it is.
        bool holds(const Slot& slot, uint& position) const
        {
            return m_system && slot.m_entity.isValid() &&
                   System::ListsHoldComponent(Family::GetLists(*m_system), slot.m_globalId, slot.m_component,
                                              position) &&
                   slot.m_component->m_owner == this;
        }

        SystemType* m_system = nullptr;
        Map m_components;

    private:
        void releaseMap(Map& map)
        {
            for (auto& entry : map)
                if (holds(entry.second, entry.second.m_position))
                    Internal::ReleaseFamilyComponent<Family>(*m_system, *entry.second.m_component, 0);
            map.clear();
        }
    };
}
