/*
 * Gathers node types in two stages: static initialisers push records onto a linked list, and a
 * later call drains that list into a map keyed by type hash. RegisterNodeType touches just the
 * list and its freelist, so a type cannot be found in the map until FillNodeFactory has run.
 */
#include "Runtime/NodeFactory.h"

// The constant initialiser takes effect before any dynamic initialiser runs, so a push from
// another file finds a null head and is not wiped out afterwards.
Runtime::NodeRegistration* g_nodeRegistrations = nullptr;
Runtime::NodeFactoryMap g_nodeFactory;

namespace Runtime
{
    // The node families register their types from static initialisers in their own files. A
    // static library leaves out files that nothing refers to, so the factory refers to each.
    extern const uint g_compositingNodeTypeCount;
    extern const uint g_geometryNodeTypeCount;
    extern const uint g_lightingNodeTypeCount;
    extern const uint g_lightingEffectNodeTypeCount;
    extern const uint g_meshDisplacerNodeTypeCount;
    extern const uint g_sceneNodeTypeCount;
    extern const uint g_shadingNodeTypeCount;
    extern const uint g_modifierNodeTypeCount;
    extern const uint g_particleNodeTypeCount;
    extern const uint g_modelNodeTypeCount;
    extern const uint g_cloningAffectorNodeTypeCount;
    extern const uint g_sdfNodeTypeCount;
    extern const uint g_generatorNodeTypeCount;
    extern const uint g_texturingNodeTypeCount;
    extern const uint g_splineNodeTypeCount;
    extern const uint g_volumeNodeTypeCount;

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
        // The volatile store keeps the compiler from dropping the unused sum, and the references
        // to the counts with it. A new family needs a declaration above and a term here.
        [[maybe_unused]] volatile uint familyTypeCount = g_compositingNodeTypeCount + g_geometryNodeTypeCount +
                                                         g_lightingNodeTypeCount + g_lightingEffectNodeTypeCount +
                                                         g_meshDisplacerNodeTypeCount +
                                                         g_sceneNodeTypeCount + g_shadingNodeTypeCount +
                                                         g_modifierNodeTypeCount + g_particleNodeTypeCount + g_modelNodeTypeCount +
                                                         g_cloningAffectorNodeTypeCount + g_sdfNodeTypeCount +
                                                         g_generatorNodeTypeCount + g_texturingNodeTypeCount +
                                                         g_splineNodeTypeCount + g_volumeNodeTypeCount;
        // The list runs from the latest push to the first, so the first push is written last.
        for (NodeRegistration* registration = g_nodeRegistrations; registration;)
        {
            NodeRegistration* next = registration->m_next;
            // Assignment through operator[] replaces an earlier entry. If A and then B are pushed
            // with one hash, the list yields B, then A, and A's functions stay.
            g_nodeFactory[registration->m_typeRecord->m_hash] = {registration->m_create, registration->m_destroy};
            FreeList<NodeRegistration>::Delete(registration);
            registration = next;
        }
        // The records are deleted by now, so a second call must not walk them again.
        g_nodeRegistrations = nullptr;
    }

    // The fill used up the registrations, so filling again after this restores only types
    // registered since.
    void ClearNodeFactory()
    {
        g_nodeFactory.clear();
    }
}
