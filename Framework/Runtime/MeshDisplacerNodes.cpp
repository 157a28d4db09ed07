/*
 * Attaches displacement components to the meshes of linked geometry nodes and keeps them up to
 * date. An update first runs syncComponents(), which matches m_components, keyed by mesh id, to
 * the meshes linked now and writes the shared settings. It then gathers the generator nodes and
 * hands their code and parameters to each component. The geometry system owns the components and
 * may delete them on its own, so holds() has to confirm a stored pointer before it is used again.
 */
#include "Runtime/MeshDisplacerNodes.h"

#include "Editing/Editing.h"
#include "Geometry/GeometrySystem.h"
#include "Runtime/GeneratorNodeBase.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/Runtime.h"
#include "Runtime/SharedEditors.h"

#include <algorithm>
#include <cmath>

namespace Runtime
{
    namespace
    {
        constexpr const char* TRANSFORM_GROUP = "Transform properties";
        constexpr const char* GENERATORS_HELP = "The list of generators to be used for displacement.";

        // A 32-bit enumeration as a combo of its labels; a stored value past them is first reset.
        bool EditCombo(APIBase& api, void* value, const char* const* labels, int count, int fallback)
        {
            int& stored = *static_cast<int*>(value);
            // The value is corrected in place even if the user touches nothing, and the caller is
            // not told of it.
            if (stored >= count || stored < 0)
                stored = fallback;
            int current = stored;
            if (!Editing::EnumCombo(api, &current, labels, count) || current == stored)
                return false;
            stored = current;
            return true;
        }

        // Within [0, 1]; a NaN counts as 1.
        float ClampBlendAmount(float amount)
        {
            // Without the test a NaN would end up as 0, because std::min() and std::max() return
            // their first argument when a comparison fails. Ordinary values are clamped: 1.5 gives
            // 1 and -0.2 gives 0.
            return std::isnan(amount) ? 1.0f : std::max(0.0f, std::min(amount, 1.0f));
        }
    } // namespace

    GeometryComponentNodeBase::GeometryComponentNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_COMPONENT, NODE_SYSTEM_GEOMETRY)
    {
        NodeProperty& mode = *findProperty(registerProperty("m_mode", &m_mode));
        mode.m_customEdit = &EditMode;
        NodeProperty& blendMode = *findProperty(registerProperty("m_blendMode", &m_blendMode));
        blendMode.m_customEdit = &Internal::EditBlendModeDefaultAdd;
        NodeProperty& blendAmount = *findProperty(registerProperty("m_blendAmount", &m_blendAmount));
        blendAmount.m_floatMin = 0.0f;
        blendAmount.m_floatMax = 1.0f;
        registerProperty("m_displaceAmount", &m_displaceAmount);
        registerProperty("m_translate", &m_translate);
        registerProperty("m_rotate", &m_rotate);
        registerProperty("m_scale", &m_scale);
        Describe(*this, "m_blendMode", "The blending mode for this displacer.");
        Describe(*this, "m_blendAmount", "The amount of blending for this displacer.");
        Describe(*this, "m_displaceAmount", "The amount of displacement to apply.");
        Describe(*this, "m_translate", "The amount of translation for this displacer.", TRANSFORM_GROUP);
        Describe(*this, "m_rotate", "The amount of rotation (in degrees) to be applied.", TRANSFORM_GROUP);
        Describe(*this, "m_scale", "The amount of scaling for this displacer.", TRANSFORM_GROUP);
        // Only the dissolve displacer blends.
        if (type->m_hash != TypeRecordOf<DissolveMeshDisplacer>().m_hash)
            unregisterProperty("m_blendMode");
    }

    GeometryComponentNodeBase::~GeometryComponentNodeBase()
    {
        // Components are given back through the geometry system's lists, so a system this node has
        // synced with must still exist here.
        if (m_system)
            releaseComponents();
        m_components.clear();
        m_gatheredGenerators.clear();
        m_gatheredGenerators.shrink_to_fit();
        m_generators.clear();
    }

    bool GeometryComponentNodeBase::EditMode(APIBase& api, void* value, void*)
    {
        // Positions in this table are the stored mode values, so the order must follow the
        // enumeration.
        static const char* const LABELS[3] = {"Position", "Normal", "UV"};
        return EditCombo(api, value, LABELS, 3, 0);
    }

    // Tells whether a slot's component still exists and is still this node's. The order of the
    // tests matters: m_component is dereferenced after the system's list has confirmed the
    // pointer. The owner test then rejects a component of another node that sits at a reused
    // address.
    bool GeometryComponentNodeBase::holds(const ComponentSlot<Mesh>& slot, uint& position) const
    {
        return m_system && slot.m_entity.isValid() &&
               System::ListsHoldComponent(m_system->m_displacerLists, slot.m_globalId, slot.m_component, position) &&
               slot.m_component->m_owner == this;
    }

    void GeometryComponentNodeBase::releaseMap(ComponentMap& map)
    {
        for (auto& entry : map)
            if (holds(entry.second, entry.second.m_position))
                entry.second.m_component->release();
        // Slots that failed the check are forgotten without touching their component.
        map.clear();
    }

    void GeometryComponentNodeBase::releaseComponents()
    {
        releaseMap(m_components);
    }

    template <typename T>
    void GeometryComponentNodeBase::syncComponents(APIBase& api)
    {
        Geometry::GeometrySystem& system = api.m_geometrySystem;
        // Another system's components are not ours to touch any more: it may be gone, or may
        // have deleted them already.
        if (m_system && m_system != &system)
            m_components.clear();
        // Set before the enabled test, so that releaseComponents() checks against the current
        // system.
        m_system = &system;
        if (!m_isEnabled)
        {
            releaseComponents();
            return;
        }

        ComponentMap old;
        // The old map serves as the list of what is left over. With meshes A and B before and B
        // and C now, B's slot is moved back, C gets a new component, and A remains in old and is
        // released at the end.
        old.swap(m_components);
        const NodeRefBase& links = *m_nodeRef;
        for (uint i = 0; i < links.getCount(); ++i)
        {
            const Node* record = api.findNode(links.getLink(i));
            NodeBase* entityNode = record ? record->m_object : nullptr;
            // The cast below depends on this test; links to other nodes, or to records without an
            // object, are passed over.
            if (!entityNode || entityNode->m_kind != NODE_KIND_ENTITY || entityNode->m_system != NODE_SYSTEM_GEOMETRY)
                continue;
            for (const ObjectRef<Mesh>& mesh : static_cast<GeometryEntityNodeBase*>(entityNode)->m_meshObjects)
            {
                const Mesh* object = mesh.resolve();
                // A mesh that no longer resolves is skipped, so its slot stays in old and is
                // dropped with the leftovers.
                if (!object)
                    continue;
                T* component = nullptr;
                const auto kept = old.find(mesh.m_id);
                if (kept != old.end())
                {
                    // Moving the tree node between the maps allocates nothing.
                    auto handle = old.extract(kept);
                    if (holds(handle.mapped(), handle.mapped().m_position))
                        component = static_cast<T*>(handle.mapped().m_component);
                    // A slot whose component is gone is not put back: the handle frees it at the
                    // end of this block, and a new component is added below.
                    if (component)
                        m_components.insert(std::move(handle));
                }
                if (!component)
                {
                    // The same mesh can be reached through two links. Its slot has then already
                    // left old, and this test prevents a second component on it.
                    if (m_components.count(mesh.m_id))
                        continue;
                    component = system.addComponent<T>(mesh);
                    // Nothing was stored for this mesh, so the next update tries again.
                    if (!component)
                        continue;
                    // holds() compares this owner. Without it the node would neither keep the
                    // component nor release it later.
                    component->m_owner = this;
                    // A new component's order key is still its position in the list.
                    m_components.emplace(mesh.m_id,
                                         ComponentSlot<Mesh>{component, mesh, object->m_id, uint(component->m_priority)});
                }
                // Must come after the slot is built, which reads the list position from this same
                // field.
                component->m_priority = m_priority;
                component->m_mode = m_mode;
                component->m_blendAmount = ClampBlendAmount(m_blendAmount);
                component->m_displaceAmount = m_displaceAmount;
                component->m_translate = m_translate;
                component->m_rotate = m_rotate;
                component->m_scale = m_scale;
            }
        }
        releaseMap(old);
    }

    // Expects m_gatheredGenerators to be filled by GatherGeneratorNodes() in the same update, with
    // generator nodes alone, as the cast is unchecked. The list is cleared first, or repeated
    // updates would keep adding the same generators.
    void GeometryComponentNodeBase::writeGenerators(Geometry::MeshComponentBase& component) const
    {
        component.m_generators.clear();
        for (NodeBase* node : m_gatheredGenerators)
        {
            auto* generator = static_cast<GeneratorNodeBase*>(node);
            component.addGenerator(&generator->m_code, &generator->m_parameters);
        }
    }

    // ---- Noise displacer ----

    NoiseMeshDisplacer::NoiseMeshDisplacer() : GeometryComponentNodeBase(&TypeRecordOf<NoiseMeshDisplacer>())
    {
        m_displayName = "Noise displacer";
        registerProperty("m_generators", &m_generators);
        Describe(*this, "m_generators", GENERATORS_HELP);
    }

    // Synchronising comes first so that generators also reach components created in this update.
    // On a disabled node the map is empty afterwards, and the loop does nothing.
    void NoiseMeshDisplacer::update(APIBase& api)
    {
        syncComponents<Geometry::NoiseMeshDisplacer>(api);
        GatherGeneratorNodes(m_gatheredGenerators, api, m_generators);
        for (auto& entry : m_components)
            writeGenerators(*static_cast<Geometry::MeshComponentBase*>(entry.second.m_component));
    }

    // ---- Dissolve displacer ----

    DissolveMeshDisplacer::DissolveMeshDisplacer()
        : GeometryComponentNodeBase(&TypeRecordOf<DissolveMeshDisplacer>())
    {
        m_displayName = "Dissolve displacer";
        NodeProperty& dissolveMode = *findProperty(registerProperty("m_dissolveMode", &m_dissolveMode));
        dissolveMode.m_customEdit = &EditDissolveMode;
        NodeProperty& wrapMode = *findProperty(registerProperty("m_dissolveWrapMode", &m_dissolveWrapMode));
        wrapMode.m_customEdit = &Internal::EditWrapMode;
        registerProperty("m_generators", &m_generators);
        Describe(*this, "m_generators", GENERATORS_HELP);
        // The base registered these two for its nodes. syncComponents() still writes both fields
        // to the component, with whatever values the node holds.
        unregisterProperty("m_mode");
        unregisterProperty("m_displaceAmount");
    }

    bool DissolveMeshDisplacer::EditDissolveMode(APIBase& api, void* value, void*)
    {
        static const char* const LABELS[6] = {"Local position", "View position", "World position",
                                              "Normal",         "UV",            "Screen"};
        return EditCombo(api, value, LABELS, 6, 0);
    }

    void DissolveMeshDisplacer::update(APIBase& api)
    {
        syncComponents<Geometry::DissolveMeshDisplacer>(api);
        GatherGeneratorNodes(m_gatheredGenerators, api, m_generators);
        // All components of this node share one key, the record's id, whichever mesh they sit on.
        // A node without a record uses the largest 32-bit value instead.
        const uint nodeId = m_record ? uint(m_record->m_id) : 0xFFFFFFFFu;
        for (auto& entry : m_components)
        {
            // The cast holds because this class fills the map through syncComponents() with this
            // one component type.
            auto& component = *static_cast<Geometry::DissolveMeshDisplacer*>(entry.second.m_component);
            component.m_dissolveWrapMode = m_dissolveWrapMode;
            writeGenerators(component);
            component.m_dissolveMode = m_dissolveMode;
            component.m_dissolveKey = nodeId;
            // Written here and not in syncComponents(), since the dissolve displacer is the one
            // that keeps the blend mode property.
            component.m_blendMode = m_blendMode;
        }
    }

    const NodeTypeRegistration<NoiseMeshDisplacer> g_noiseMeshDisplacerRegistration;
    const NodeTypeRegistration<DissolveMeshDisplacer> g_dissolveMeshDisplacerRegistration;
    // Keep equal to the number of registrations above.
    extern const uint g_meshDisplacerNodeTypeCount = 2;
}
