/*
 * Turns the component tree of one procedural object into the text of a single distance function,
 * together with the parameter, buffer and volume lists that text reads. One depth-first walk is
 * repeated with different visitors that count, gather, define and combine, and a valid component's
 * position in the walk is its number in the generated names. Between gathering and defining,
 * ShaderMerger rewrites the snippets to share common lists. The walks must meet the same valid
 * components in the same order, since array offsets and function names both rest on it.
 */
#include "Procedurals/Internal/ProceduralState.h"

#include "Procedurals/Internal/ShaderMerger.h"
#include "Procedurals/ProceduralSystem.h"
#include "Scene.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>

namespace Procedurals::Internal
{
    namespace
    {
        using ComponentVector = std::vector<ProceduralComponentBase*>;

        constexpr uint NO_NUMBER = 0xffffffffu;

        // A merged snippet under its function's name in the generated text, or the default
        // that stands in for an empty one.
        void AppendDefinition(std::string& text, const Rendering::Shader& output, const char* name, const char* fallback,
                              uint number)
        {
            // The name goes between head and tail, so snippets that share an entry name such as
            // "main" can stand side by side in one text. Both are appended directly, because
            // AppendNumbered cuts its result at 127 characters.
            if (output.m_identifier != 0 && output.m_head && output.m_tail)
            {
                text += output.m_head;
                AppendNumbered(text, name, number);
                text += output.m_tail;
            }
            else
            {
                AppendNumbered(text, fallback, number);
            }
        }

        // Depth-first walks of an object's component tree, children before their parent. A
        // component's children are the components of this frame of the object it names; an
        // object already on the path is not entered again, so that children leading back to an
        // ancestor end the walk there, while an object reached along two paths is walked twice.
        class TreeWalker
        {
        public:
            TreeWalker(ProceduralState& state, const ProceduralSystem& system) : m_state(state), m_system(system) {}

            // The components the component's children reference stands for, or null when it names
            // no live object with a state, or one on the current path.
            const ComponentVector* findChildren(const ProceduralComponentBase& component, uint& childId)
            {
                const Procedural* children = component.m_children.resolve();
                if (!children || children->m_id == ObjectBase::NO_ID)
                    return nullptr;
                const ProceduralState* childState = m_system.m_states.find(children->m_id);
                if (!childState)
                    return nullptr;
                const std::vector<uint>& path = *m_path;
                if (std::find(path.begin(), path.end(), children->m_id) != path.end())
                {
                    // Several walks run in one compile and each can meet the same cycle, so the
                    // flag limits the message to one per state.
                    if (!m_state.m_cycleLogged)
                    {
                        m_state.m_cycleLogged = true;
                        LOG_MESSAGE("Procedural object %u: children lead back to object %u on their own path; they are "
                                    "left out there",
                                    path.front(), children->m_id);
                    }
                    return nullptr;
                }
                childId = children->m_id;
                return &childState->m_components;
            }

            // visit(component, children) runs after the component's children; false from it ends
            // the walk, and the walk returns false then.
            template <typename Visit>
            bool walk(const ComponentVector& components, Visit& visit)
            {
                for (ProceduralComponentBase* component : components)
                {
                    // Children are looked up whether or not the component is valid, so those of an
                    // invalid one are still walked and numbered, though it gets no function that
                    // would call them.
                    uint childId = 0;
                    const ComponentVector* children = findChildren(*component, childId);
                    if (children)
                    {
                        m_path->push_back(childId);
                        const bool going = walk(*children, visit);
                        // The pop comes before the early return, so a stopped walk also leaves the
                        // path as it found it.
                        m_path->pop_back();
                        if (!going)
                            return false;
                    }
                    if (!visit(*component, children))
                        return false;
                }
                return true;
            }

            // The number of the first valid occurrence of the target in traversal order, or
            // NO_NUMBER. The lookup walks from the roots on a path of its own, so that it can run
            // inside another walk.
            uint findNumber(const ProceduralComponentBase* target)
            {
                std::vector<uint>* const outerPath = m_path;
                // The first entry is the compiled object, so restartPath must have run before a
                // lookup. It is still there after a finished walk, which lets the roots be looked
                // up for main as well.
                m_lookupPath.assign(1, m_state.m_path.front());
                m_path = &m_lookupPath;
                uint counter = 0;
                uint number = NO_NUMBER;
                auto visit = [&](const ProceduralComponentBase& component, const ComponentVector*) {
                    // The visitors in compile advance their counter by the same rule, so the
                    // number found here equals their k.
                    if (!component.isValid())
                        return true;
                    if (&component == target)
                    {
                        // Stopping at the first match gives a component reached along two paths
                        // one number for its callers. If the valid components are visited as B, A,
                        // B, looking up B gives 0, not 2.
                        number = counter;
                        return false;
                    }
                    ++counter;
                    return true;
                };
                walk(m_state.m_components, visit);
                m_path = outerPath;
                return number;
            }

        private:
            ProceduralState& m_state;
            const ProceduralSystem& m_system;
            std::vector<uint>* m_path = &m_state.m_path;
            std::vector<uint> m_lookupPath;
        };

        template <typename Target>
        void ToPointers(std::vector<Target*>& list, const std::vector<uint64>& references)
        {
            list.resize(references.size());
            for (size_t i = 0; i < references.size(); ++i)
                list[i] = reinterpret_cast<Target*>(uintptr_t(references[i]));
        }
    } // namespace

    ProceduralState::ProceduralState() : m_typeRecord(&TypeRecordOf<ProceduralState>()) {}

    // The base constructor takes only the scratch arrays out of other, so the members read after
    // that std::move are still intact.
    ProceduralState::ProceduralState(ProceduralState&& other) noexcept
        : SnippetScratch(std::move(other))
        , m_typeRecord(other.m_typeRecord)
        , m_components(std::move(other.m_components))
        , m_source(std::move(other.m_source))
        , m_bufferReferences(std::move(other.m_bufferReferences))
        , m_volumeReferences(std::move(other.m_volumeReferences))
        , m_path(std::move(other.m_path))
        , m_cycleLogged(other.m_cycleLogged)
    {
    }

    ErrorCode ProceduralState::compile(ProceduralState& state, const ProceduralSystem& system,
                                       const ObjectRef<Procedural>& object)
    {
        const Procedural* procedural = object.resolve();
        if (!procedural || procedural->m_id == ObjectBase::NO_ID ||
            procedural->m_id >= Scene::s_proceduralShaders.getCount())
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "Cannot compile an invalid procedural object");
        Scene::ShaderRecord& record = Scene::s_proceduralShaders[procedural->m_id];

        TreeWalker walker(state, system);
        // A walk expects the path to hold just the compiled object's id. Without it, children
        // leading back to that object would be entered once more, and findNumber would have no
        // first element to read.
        const auto restartPath = [&]() {
            state.m_path.clear();
            state.m_path.push_back(procedural->m_id);
        };

        uint n = 0;
        auto count = [&](const ProceduralComponentBase& component, const ComponentVector*) {
            if (component.isValid())
                n += 3;
            return true;
        };
        restartPath();
        walker.walk(state.m_components, count);

        // The arrays must cover n entries before gather writes to them by position. A failure here
        // leaves the shader record untouched.
        if (!state.reserve(n))
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to allocate scratch memory for compiling procedural state");
        for (uint i = 0; i < n; ++i)
            if (state.m_outputs[i].m_identifier != 0)
                state.m_outputs[i].destroy();

        uint position = 0;
        auto gather = [&](const ProceduralComponentBase& component, const ComponentVector*) {
            if (!component.isValid())
                return true;
            // Component k fills entries 3k to 3k + 2 with its distance, blend and transform
            // snippets; for k = 2 these are 6, 7 and 8. The define walk reads the outputs back by
            // the same offsets, so both orders must change together.
            state.m_snippets[position] = &component.m_shader;
            state.m_tables[position++] = &component.m_bindings;
            state.m_snippets[position] = &component.m_csgShader;
            state.m_tables[position++] = &component.m_csgBindings;
            state.m_snippets[position] = &component.m_transformShader;
            state.m_tables[position++] = &component.m_transformBindings;
            return true;
        };
        restartPath();
        walker.walk(state.m_components, gather);

        uint bufferCount = 0;
        uint volumeCount = 0;
        const uint vectorCount =
            ShaderMerger::CalculateBindingCounts(state.m_snippets, state.m_tables, n, &bufferCount, &volumeCount);
        // The lists get their sizes before the merge, which writes into them by slot through plain
        // pointers.
        record.m_parameters.resize(vectorCount);
        state.m_bufferReferences.assign(bufferCount, 0);
        state.m_volumeReferences.assign(volumeCount, 0);
        ShaderMerger merger{};
        merger.merge(state.m_snippets, state.m_tables, n, state.m_outputs,
                     record.m_parameters.empty() ? nullptr : record.m_parameters.data(),
                     state.m_bufferReferences.empty() ? nullptr : state.m_bufferReferences.data(),
                     state.m_volumeReferences.empty() ? nullptr : state.m_volumeReferences.data());
        ToPointers(record.m_buffers, state.m_bufferReferences);
        ToPointers(record.m_volumes, state.m_volumeReferences);

        std::string& text = state.m_source;
        text.clear();
        uint counter = 0;
        auto define = [&](const ProceduralComponentBase& component, const ComponentVector*) {
            if (!component.isValid())
                return true;
            const uint k = counter / 3;
            // The defaults are neutral: the transform returns p unchanged, the distance is so
            // large that nothing seems near, and the blend hands d2 on.
            AppendDefinition(text, state.m_outputs[counter + 2], "_def_%u", "vec3 _def_%u(in vec3 p) { return p; }", k);
            text += "\r\n";
            AppendDefinition(text, state.m_outputs[counter], "_sdf_%u", "float _sdf_%u(in vec3 p) { return 1e9f; }", k);
            text += "\r\n";
            AppendDefinition(text, state.m_outputs[counter + 1], "_bld_%u",
                             "float _bld_%u(in vec3 p, in float d1, in float d2) { return d2; }", k);
            text += "\r\n\r\n";
            counter += 3;
            return true;
        };
        restartPath();
        walker.walk(state.m_components, define);

        // The combining functions come from a further walk with the counter restarted, so k names
        // the same component as in define.
        counter = 0;
        auto combine = [&](const ProceduralComponentBase& component, const ComponentVector* children) {
            if (!component.isValid())
                return true;
            const uint k = counter / 3;
            // The function takes the distance so far as d2 and returns it with this component
            // blended in. Since p is transformed first and then handed to the children, they sit
            // in their parent's space.
            AppendNumbered(text, "float _mod_%u(in float d2, in vec3 p)\r\n{\r\n", k);
            AppendNumbered(text, "    p = _def_%u(p);\r\n", k);
            AppendNumbered(text, "    float d1 = _sdf_%u(p);\r\n", k);
            for (size_t i = 0; children && i < children->size(); ++i)
            {
                const ProceduralComponentBase* child = (*children)[i];
                if (!child->isValid())
                    continue;
                // Children are visited before their parent, so the function called here already
                // stands in the text, as the shader language requires. For a root A with child B,
                // followed by a root C, the numbers are B 0, A 1 and C 2, and _mod_1 calls _mod_0.
                const uint number = walker.findNumber(child);
                if (number != NO_NUMBER)
                    AppendNumbered(text, "    d1 = _mod_%u(d1, p);\r\n", number);
            }
            AppendNumbered(text, "    return _bld_%u(p, ", k);
            // Negating d1 swaps inside and outside of the component, with its children already
            // applied, before the blend sees it.
            text += component.m_invertSignedDistance ? "-d1, d2);\r\n}\r\n\r\n" : "d1, d2);\r\n}\r\n\r\n";
            counter += 3;
            return true;
        };
        restartPath();
        walker.walk(state.m_components, combine);

        text += "float main(in vec3 p)\r\n{\r\n    float d = 1e9f;\r\n";
        // Only the roots are called here, as children run inside their parents' functions. In the
        // example above these are _mod_1 and then _mod_2, each blending into the result of the one
        // before, so the order of the roots matters.
        for (const ProceduralComponentBase* root : state.m_components)
        {
            if (!root->isValid())
                continue;
            const uint number = walker.findNumber(root);
            if (number != NO_NUMBER)
                AppendNumbered(text, "    d = _mod_%u(d, p);\r\n", number);
        }
        text += "    return d;\r\n}\r\n";

        // An unchanged text keeps the shader as it is, so no program is built again.
        const ErrorCode code = record.m_shader.create(text.c_str(), "main");
        if (code != ERROR_CODE_NONE)
            LOG_MESSAGE("Failed to create procedural shader (0x%x: %s)", code, GetErrorString(code));

        // Heads and tails have been copied into the text by now, so the merged snippets can go,
        // while their array stays allocated for the next compile.
        for (uint i = 0; i < n; ++i)
            if (state.m_outputs[i].m_identifier != 0)
                state.m_outputs[i].destroy();
        return ERROR_CODE_NONE;
    }
}
