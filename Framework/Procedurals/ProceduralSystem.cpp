/*
 * Turns the distance-field components attached to Procedural objects into one distance function
 * per object at each update. A component first refreshes its blend and transform snippets in
 * installState, rebuilding a snippet when its code changes and otherwise writing new numbers into
 * its bindings. ProceduralSystem::update sorts the lists and gathers the components into
 * per-object states on the calling thread, then compiles those states in a parallel pass and
 * empties them. Two sets of object references, swapped at the end of an update, show which objects
 * lost their components and need the empty function back.
 */
#include "Procedurals/ProceduralSystem.h"

#include "Procedurals/ProceduralComponents.h"

#include "MatrixComposition.h"
#include "Procedurals/Internal/ShaderMerger.h"
#include "System/RemoveOrphanedComponents.h"
#include "ThreadPool.h"

#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include <algorithm>

namespace Procedurals
{
    namespace
    {
        using Internal::BindingEntry;

        // What an object without components evaluates: nothing anywhere.
        constexpr const char* EMPTY_DISTANCE_FUNCTION = "float main(in vec3 p)\r\n{\r\n    return 1e9f;\r\n}\r\n";

        // Indexed by the CSG value, so the order must follow the enum from CSG_UNION (0) to
        // CSG_MORPH (6). CSG_CUSTOM_CODE has no entry, since its body comes from the component.
        const char* const CSG_SNIPPETS[] = {
            "float main(in vec3 p, in float d1, in float d2) { return opUnion(d1, d2); }",
            "float main(in vec3 p, in float d1, in float d2) { return opSubtraction(d1, d2); }",
            "float main(in vec3 p, in float d1, in float d2) { return opIntersection(d1, d2); }",
            "float main(in vec3 p, in float d1, in float d2) { return opSmoothUnion(d1, d2, SmoothingAmount); }",
            "float main(in vec3 p, in float d1, in float d2) { return opSmoothSubtraction(d1, d2, SmoothingAmount); }",
            "float main(in vec3 p, in float d1, in float d2) { return opSmoothIntersection(d1, d2, SmoothingAmount); }",
            "float main(in vec3 p, in float d1, in float d2) { return mix(d1, d2, MorphAmount); }",
        };

        // GLSL matrices are built from columns: each Transform vector holds one column in xyz and,
        // in w, one component of the translation. installState has to pack its values the same
        // way.
        constexpr const char* TRANSFORM_SNIPPET =
            "vec3 main(in vec3 p) { return (mat4(vec4(Transform1.xyz, 0.0f), vec4(Transform2.xyz, 0.0f), "
            "vec4(Transform3.xyz, 0.0f), vec4(Transform1.w, Transform2.w, Transform3.w, 1.0f)) * vec4(p, 1.0f)).xyz; }";

        // A reference that no longer resolves, or an id beyond the shader table, is passed over,
        // so this can run for objects that are already gone.
        void ResetDistanceFunction(const ObjectRef<Procedural>& reference)
        {
            const Procedural* procedural = reference.resolve();
            if (procedural && procedural->m_id < Scene::s_proceduralShaders.getCount())
                Scene::s_proceduralShaders[procedural->m_id].m_shader.create(EMPTY_DISTANCE_FUNCTION, "main");
        }
    } // namespace

    // ---- Components ----

    ProceduralComponentBase::ProceduralComponentBase(const TypeRecord* typeRecord, const ObjectRef<Procedural>& entity,
                                                     ProceduralSystem* system)
        : EntityComponentBase(typeRecord, entity)
        , m_system(system)
        , m_scene(Scene::FindSceneOf(entity))
    {
    }

    ProceduralComponentBase::~ProceduralComponentBase()
    {
        // An identifier of 0 means the snippet was not created, as with a component released
        // before its first update.
        for (Rendering::Shader* shader : {&m_shader, &m_csgShader, &m_transformShader})
            if (shader->m_identifier != 0)
                shader->destroy();
        m_bindings.release();
        m_csgBindings.release();
        m_transformBindings.release();
    }

    ErrorCode ProceduralComponentBase::installState(Scene& scene)
    {
        // Outside CSG_CUSTOM_CODE the hash stays 0, so editing leftover custom code does not
        // rebuild a built-in blend.
        const uint64 codeHash = m_csg == CSG_CUSTOM_CODE ? HashString(m_csgCustomCode.c_str()) : 0;
        if (m_csgShader.m_identifier == 0 || m_csg != m_csgShaderOperation || codeHash != m_csgCodeHash)
        {
            CHECK(compileCSGShader());
            // Stored only after the compile succeeded; after a failure the old hash stays, and
            // changed code is tried again at the next update.
            m_csgCodeHash = codeHash;
        }
        // Only the smooth operations and the morph have an entry here. A morph amount of 0.2 is
        // bound as 0.8, so mix() takes 0.8 of d2, the component's place in the blend; a smoothing
        // amount of 1 is bound as 0.1.
        if (m_csgBindings.m_count != 0)
            Internal::SetBindingFloat(m_csgBindings.m_entries[0],
                                      m_csg == CSG_MORPH ? 1.0f - m_morphAmount : m_smoothingAmount * 0.1f);

        // Built once: the placement travels in the bindings, so moving a component needs no new
        // shader.
        if (m_transformShader.m_identifier == 0)
            CHECK(compileTransformShader());
        if (m_transformBindings.m_count >= 3)
        {
            // The snippet maps a point into the component's own space: the inverse placement,
            // inverted in double so that small scales keep their precision.
            const glm::mat4 matrix = RecomposeMatrixFromComponents(m_translate, m_rotate, m_scale);
            const glm::dmat4 inverse = glm::inverse(glm::dmat4(matrix));
            // Column k goes to xyz and component k of the translation to w, as TRANSFORM_SNIPPET
            // unpacks them. A component moved by +2 along x and nothing else gets Transform1 = (1,
            // 0, 0, -2).
            for (int k = 0; k < 3; ++k)
                Internal::SetBindingVector(m_transformBindings.m_entries[k],
                                           glm::vec4(glm::dvec4(inverse[k].x, inverse[k].y, inverse[k].z, inverse[3][k])));
        }
        // The concrete kind runs last, after the shared snippets and values have been brought up
        // to date.
        return update(scene);
    }

    // Rebuilds the binding table together with the snippet, because the number of entries depends
    // on the operation: one for a smooth blend or a morph, none for the others.
    ErrorCode ProceduralComponentBase::compileCSGShader()
    {
        m_csgBindings.release();
        // Relies on the enum keeping the three smooth operations and the morph next to each other,
        // values 3 to 6.
        const bool hasAmount = m_csg >= CSG_SMOOTH_UNION && m_csg <= CSG_MORPH;
        if (hasAmount && !m_csgBindings.allocate(1))
        {
            const char* shaderSource = "void main(inout float d, in float dd) {}";
            CHECK(m_csgShader.create(shaderSource));
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate CSG shader bindings");
        }
        if (hasAmount)
        {
            BindingEntry& entry = m_csgBindings.m_entries[0];
            entry.m_kind = Internal::BINDING_KIND_NUMBER;
            // The name has to be the identifier the chosen snippet uses, or its amount would have
            // no value.
            Internal::SetBindingName(entry, m_csg == CSG_MORPH ? "MorphAmount" : "SmoothingAmount");
        }
        std::string shaderSource;
        // Custom code is a function body that sees p, d1 and d2 and must return the distance
        // itself. A value above CSG_CUSTOM_CODE falls back to the union instead of reading past
        // the table.
        if (m_csg == CSG_CUSTOM_CODE)
            shaderSource = "float main(in vec3 p, in float d1, in float d2) { " + m_csgCustomCode + " }";
        else
            shaderSource = CSG_SNIPPETS[m_csg < CSG_CUSTOM_CODE ? m_csg : CSG_UNION];
        CHECK_STEP(m_csgShader.create(shaderSource.c_str()), "m_csgShader.create(shaderSource)");
        // Recorded after the create succeeded, so a failed change of operation still differs from
        // m_csg and is tried again.
        m_csgShaderOperation = m_csg;
        return ERROR_CODE_NONE;
    }

    ErrorCode ProceduralComponentBase::compileTransformShader()
    {
        m_transformBindings.release();
        if (!m_transformBindings.allocate(3))
        {
            const char* shaderSource = "vec3 main(in vec3 p) { return p; }";
            CHECK(m_transformShader.create(shaderSource));
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate transform shader bindings");
        }
        // These are the identifiers TRANSFORM_SNIPPET reads, in the order in which installState
        // fills the entries.
        const char* const names[] = {"Transform1", "Transform2", "Transform3"};
        for (uint i = 0; i < 3; ++i)
        {
            m_transformBindings.m_entries[i].m_kind = Internal::BINDING_KIND_VECTOR;
            Internal::SetBindingName(m_transformBindings.m_entries[i], names[i]);
        }
        const char* shaderSource = TRANSFORM_SNIPPET;
        CHECK(m_transformShader.create(shaderSource));
        return ERROR_CODE_NONE;
    }

    // ---- System ----

    ProceduralSystem::ProceduralSystem()
        : SystemBase(&TypeRecordOf<ProceduralSystem>())
        , m_activeObjects{SparseArray<ObjectRef<Procedural>>(CAPACITY), SparseArray<ObjectRef<Procedural>>(CAPACITY)}
        , m_states(CAPACITY)
        , m_componentLists(CAPACITY)
    {
    }

    ProceduralSystem::~ProceduralSystem()
    {
        clear();
    }

    // Resets the objects of the current set only: after a completed update the other set is empty.
    // The states keep their entries for later reuse.
    void ProceduralSystem::clear()
    {
        m_componentLists.clear();
        for (const ObjectRef<Procedural>& reference : m_activeObjects[m_currentSet])
            ResetDistanceFunction(reference);
        m_activeObjects[0].clear();
        m_activeObjects[1].clear();
    }

    ErrorCode ProceduralSystem::ReleaseScratchResources()
    {
        CHECK_STEP(MeshProceduralComponent::ReleaseScratchResources(),
                   "MeshProceduralComponent::ReleaseScratchResources()");
        return ERROR_CODE_NONE;
    }

    ErrorCode ProceduralSystem::update(Scene& scene, float)
    {
        System::RemoveOrphanedComponents<ProceduralComponentBase>(m_componentLists);

        // The set of the last update is emptied object by object while the other one fills; what
        // remains in it afterwards has lost its components.
        const uint next = 1 - m_currentSet;
        SparseArray<ObjectRef<Procedural>>& previous = m_activeObjects[m_currentSet];
        SparseArray<ObjectRef<Procedural>>& active = m_activeObjects[next];
        active.clear();

        for (uint row = 0; row < m_componentLists.m_count; ++row)
        {
            ComponentList& list = m_componentLists.m_data[row];
            const uint key = m_componentLists.m_keys[row];
            // Blending runs in list order, and operations such as subtraction give another result
            // when their operands change places.
            System::SortByPriority(list);
            Internal::ProceduralState* state = m_states.find(key);
            if (!state)
                state = m_states.insert(key);
            // Skipped before the object leaves the previous set, so an object tracked there is
            // reset to the empty function below.
            if (!state)
                continue;
            state->m_components.clear();
            state->m_source.clear();

            bool first = true;
            for (uint i = 0; i < list.m_count; ++i)
            {
                auto* component = static_cast<ProceduralComponentBase*>(list.m_entries[i].m_component);
                const Procedural* procedural = component->m_entity.resolve();
                if (!procedural)
                    continue;
                if (first)
                {
                    // The first component that resolves carries the object over. With 4 and 9 in
                    // the previous set and components left only on 9, 4 stays behind and is reset
                    // after the loop.
                    first = false;
                    previous.remove(procedural->m_id);
                    if (ObjectRef<Procedural>* reference = active.insert(procedural->m_id))
                        *reference = component->m_entity;
                }
                const ErrorCode code = component->installState(scene);
                if (code != ERROR_CODE_NONE)
                {
                    // The objects taken over so far go back, so that the sets are as the last
                    // update left them and every object with a distance function stays tracked.
                    for (uint k = 0; k < active.m_count; ++k)
                        if (!previous.find(active.m_keys[k]))
                            if (ObjectRef<Procedural>* kept = previous.insert(active.m_keys[k]))
                                *kept = active.m_data[k];
                    // m_currentSet is not switched on this path, so the next update starts from
                    // the restored set.
                    active.clear();
                    // No compile runs this frame: no state may keep components that the next
                    // update could release.
                    for (Internal::ProceduralState& kept : m_states)
                        kept.m_components.clear();
                    return ReportError(code, __FILE__, __LINE__, "`%s' failed", "(*it2).installState(scene)");
                }
                // Pointers are gathered in sorted order and borrowed for this update; emptyItem
                // drops them again.
                state->m_components.push_back(component);
            }
        }

        for (const ObjectRef<Procedural>& reference : previous)
            ResetDistanceFunction(reference);
        previous.clear();
        m_currentSet = next;

        // Emptying is a pass of its own because a compile is handed the whole system and could
        // reach the states of other objects.
        ThreadPool::ParallelFor(m_componentLists.m_count, 1,
                                &ThreadPool::ParallelForJob<&ProceduralSystem::compileItem>, this);
        ThreadPool::ParallelFor(m_componentLists.m_count, 64, &ThreadPool::ParallelForJob<&ProceduralSystem::emptyItem>,
                                this);
        CHECK_STEP(MeshProceduralComponent::EndTurn(), "MeshProceduralComponent::EndTurn()");
        return ERROR_CODE_NONE;
    }

    // Compiles a row once, through its first component with a valid entity; the remaining
    // components describe the same object and need no call of their own.
    void ProceduralSystem::compileItem(uint row)
    {
        const ComponentList& list = m_componentLists.m_data[row];
        for (uint i = 0; i < list.m_count; ++i)
        {
            const auto* component = static_cast<const ProceduralComponentBase*>(list.m_entries[i].m_component);
            if (!component->m_entity.isValid())
                continue;
            // Looks the state up without inserting: rows run in parallel, and an insertion would
            // change the array under the other jobs.
            if (Internal::ProceduralState* state = m_states.find(m_componentLists.m_keys[row]))
                Internal::ProceduralState::compile(*state, *this, component->m_entity);
            return;
        }
    }

    // Clears the contents but keeps the state, so no component pointer remains when the next
    // update removes orphans.
    void ProceduralSystem::emptyItem(uint row)
    {
        if (Internal::ProceduralState* state = m_states.find(m_componentLists.m_keys[row]))
        {
            state->m_components.clear();
            state->m_source.clear();
        }
    }
}
