#include "Runtime/NodeFactory.h"

Runtime::NodeRegistration* g_nodeRegistrations = nullptr;
Runtime::NodeFactoryMap g_nodeFactory;

namespace Runtime
{
    bool RegisterNodeType(const TypeRecord& typeRecord, NodeCreateFunction create, NodeDestroyFunction destroy)
    {
        NodeRegistration* registration = FreeList<NodeRegistration>::Allocate();
        if (!registration)
            return false;
        registration->m_typeRecord = &typeRecord;
        registration->m_create = create;
        registration->m_destroy = destroy;
        PushRegistration(g_nodeRegistrations, registration);
        return true;
    }

    void FillNodeFactory()
    {
        // The list runs from the latest push to the first, so the first push is written last.
        for (NodeRegistration* registration = g_nodeRegistrations; registration;)
        {
            NodeRegistration* next = registration->m_next;
            g_nodeFactory[registration->m_typeRecord->m_hash] = {registration->m_create, registration->m_destroy};
            FreeList<NodeRegistration>::Delete(registration);
            registration = next;
        }
        g_nodeRegistrations = nullptr;
    }

    void ClearNodeFactory()
    {
        g_nodeFactory.clear();
    }
}
