#pragma once

#include "Runtime/Node.h"
#include "System/ComponentList.h"

namespace Runtime
{
    // The one component a node keeps in a system's list of whole-frame components (the lighting
    // system's screen-space passes, the compositing system's background pass). The node holds the
    // system it last synchronised with and the component, both by reference here.
    //
    // Family describes the system:
    //   SystemType, ComponentBase (with m_priority and m_owner);
    //   static SystemType& GetSystem(APIBase&);
    //   static const ComponentList& GetList(const SystemType&), the whole-frame list;
    //   template <typename T> static T* AddComponent(SystemType&), a new T at the end of that list;
    //   static void Release(ComponentBase&), which sets the component's released flag.
    //
    // The component's m_owner tells the node's own component from another node's that took the
    // same block after the system deleted the first behind the node's back.

    // Whether the system still holds the component as the node's.
    template <typename Family>
    bool HoldsSystemComponent(const NodeBase& node, const typename Family::SystemType& system,
                              const typename Family::ComponentBase& component)
    {
        const ComponentList& list = Family::GetList(system);
        for (uint i = 0; i < list.m_count; ++i)
            if (list.m_entries[i].m_component == &component)
                return component.m_owner == &node;
        return false;
    }

    // Gives the component up, when the system still holds it as the node's, and forgets it; the
    // system deletes it at its next run.
    template <typename Family, typename T>
    void ReleaseSystemComponent(const NodeBase& node, typename Family::SystemType* system, T*& component)
    {
        if (component && system && HoldsSystemComponent<Family>(node, *system, *component))
            Family::Release(*component);
        component = nullptr;
    }

    // Keeps the node's component while the node is enabled and linked to anything: a component
    // of another system instance, or one the system no longer holds, is given up or forgotten and
    // a new one made. The component's order key becomes the node's priority. Returns the
    // component, or null when the node keeps none this frame (disabled, unlinked, or none could
    // be had; the next update tries again).
    template <typename Family, typename T>
    T* SyncSystemComponent(NodeBase& node, APIBase& api, typename Family::SystemType*& system, T*& component)
    {
        typename Family::SystemType& current = Family::GetSystem(api);
        if (system && system != &current)
            ReleaseSystemComponent<Family>(node, system, component);
        system = &current;
        if (!node.m_isEnabled || node.m_nodeRef->getCount() == 0)
        {
            ReleaseSystemComponent<Family>(node, system, component);
            return nullptr;
        }
        if (component && !HoldsSystemComponent<Family>(node, current, *component))
            component = nullptr;
        if (!component)
        {
            component = Family::template AddComponent<T>(current);
            if (!component)
                return nullptr;
            component->m_owner = &node;
        }
        component->m_priority = node.m_priority;
        return component;
    }
}
