/*
 * Builds one shader per material out of the components attached to it. An update sorts each
 * material's components by priority, gives their generators numbers, lets each component compile
 * its own snippet, and then composes the snippets on worker threads into a single text whose main
 * calls them in order. Composed shaders are tracked in two sets that swap roles on each successful
 * update: a material still in use moves to the new set, and whatever stays behind in the old one
 * loses its shader. Numbering and shader acquisition come before composition, because the workers
 * look up what the serial pass prepared.
 */
#include "Shading/ShadingSystem.h"

#include "MatrixComposition.h"
#include "System/EntityComponents.h"
#include "System/RemoveOrphanedComponents.h"
#include "ThreadPool.h"

#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <cstdio>
#include <new>

namespace Shading
{
    namespace Internal
    {
        // This text opens main and leaves it unclosed, so whatever is appended must supply the
        // rest of the body and the final brace. From here on uvw, color, blendAmount, blendMode,
        // blendChannels and outputChannels are in scope, and the generator calls and channel
        // blends rely on those names. An unknown mode returns before anything is blended.
        const char* const MATERIAL_COMPONENT_PRELUDE =
            "#ifndef SHADER_BLEND_H\r\n"
            "#define SHADER_BLEND_H\r\n"
            "\r\n"
            "void ShaderBlend(inout float dst, in vec4 src, in uint blendMode, in float blendAmount, in uint "
            "blendChannels)\r\n"
            "{\r\n"
            "    dst = Blend(vec4(dst), src, blendMode, blendAmount, blendChannels).x;\r\n"
            "}\r\n"
            "\r\n"
            "void ShaderBlend(inout vec3 dst, in vec4 src, in uint blendMode, in float blendAmount, in uint "
            "blendChannels)\r\n"
            "{\r\n"
            "    dst = Blend(vec4(dst, 1.0f), src, blendMode, blendAmount, blendChannels).xyz;\r\n"
            "}\r\n"
            "\r\n"
            "#endif //! SHADER_BLEND_H\r\n"
            "\r\n"
            "void main(inout Surface surface, inout Material material)\r\n"
            "{\r\n"
            "    vec3 uvw;\r\n"
            "    float blendAmount = BlendAmount;\r\n"
            "    vec4 color = vec4(0.0f, 0.0f, 0.0f, 1.0f);\r\n"
            "    const uint blendMode = floatBitsToUint(BlendMode),\r\n"
            "               blendChannels = floatBitsToUint(BlendChannels),\r\n"
            "               outputChannels = floatBitsToUint(OutputChannels);\r\n"
            "    switch(floatBitsToUint(Mode))\r\n"
            "    {\r\n"
            "    case 0:     /* MODE_LOCAL */\r\n"
            "        uvw = surface.m_objectPosition;\r\n"
            "        break;\r\n"
            "    case 1:     /* MODE_VIEW */\r\n"
            "        uvw = (View * vec4(surface.m_worldPosition, 1.0f)).xyz;\r\n"
            "        break;\r\n"
            "    case 2:     /* MODE_WORLD */\r\n"
            "        uvw = surface.m_worldPosition;\r\n"
            "        break;\r\n"
            "    case 3:     /* MODE_NORMAL */\r\n"
            "        uvw = surface.m_normal;\r\n"
            "        break;\r\n"
            "    case 4:     /* MODE_TEXCOORDS */\r\n"
            "        uvw = vec3(surface.m_texcoords, 0.0f);\r\n"
            "        break;\r\n"
            "    case 5:     /* MODE_SHADING_LAYER */\r\n"
            "        uvw = surface.m_shadingLayer;\r\n"
            "        break;\r\n"
            "    default:    /* invalid shading mode */\r\n"
            "        return;\r\n"
            "    }\r\n"
            "    if(ShadingLayerAsBlendMask != 0.0f)\r\n"
            "        blendAmount *= clamp(GetLuminance(surface.m_shadingLayer), 0.0f, 1.0f);\r\n"
            "    uvw = (mat4(vec4(Transform1.xyz, 0.0f), vec4(Transform2.xyz, 0.0f), vec4(Transform3.xyz, 0.0f), "
            "vec4(Transform1.w, Transform2.w, Transform3.w, 1.0f)) * vec4(uvw, 1.0f)).xyz;\r\n";
    }

    namespace
    {
        using Procedurals::Internal::BindingEntry;
        using Procedurals::Internal::AppendNumbered;
        using Procedurals::Internal::Bindings;
        using System::GeneratorReference;


        // A merged snippet under a name of the composition's own.
        void AppendRenamed(std::string& text, const Rendering::Shader& output, const char* format, uint number)
        {
            // The merged text comes in two parts with the function name missing between them;
            // format "_gen_%u" with number 2 puts _gen_2 there.
            text += output.m_head;
            AppendNumbered(text, format, number);
            text += output.m_tail;
        }

        // The order is a contract: writeParameters fills these by index, and the constructor makes
        // the first six numbers and the last three vectors. A new name must keep both in step.
        const char* const BASE_PARAMETER_NAMES[MaterialComponentBase::BASE_PARAMETER_COUNT] = {
            "Mode",          "BlendMode",  "BlendAmount", "BlendChannels", "OutputChannels", "ShadingLayerAsBlendMask",
            "Transform1",    "Transform2", "Transform3",
        };
    } // namespace

    // ---- Components ----

    MaterialComponentBase::MaterialComponentBase(const TypeRecord* typeRecord, const ObjectRef<Material>& entity,
                                                 ShadingSystem* system)
        : System::GeneratorComponentBase(typeRecord)
        , m_entity(entity)
        , m_system(system)
        , m_scene(Scene::FindSceneOf(entity))
    {
        if (m_bindings.resize(BASE_PARAMETER_COUNT) != ERROR_CODE_NONE)
            return;
        // The first six entries are scalars, the three transforms are vectors. m_firstParameter is
        // raised after the loop, so a failed resize never marks the base entries as present.
        for (uint i = 0; i < BASE_PARAMETER_COUNT; ++i)
        {
            BindingEntry& binding = m_bindings.m_entries[i];
            Procedurals::Internal::SetBindingName(binding, BASE_PARAMETER_NAMES[i]);
            binding.m_kind = i < 6 ? Procedurals::Internal::BINDING_KIND_NUMBER : Procedurals::Internal::BINDING_KIND_VECTOR;
        }
        m_firstParameter = BASE_PARAMETER_COUNT;
    }

    MaterialComponentBase::~MaterialComponentBase()
    {
        // An identifier of 0 means that no shader was made, so there is nothing to destroy.
        m_generators.clear();
        m_bindings.release();
        if (m_shader.m_identifier != 0)
            m_shader.destroy();
    }

    void MaterialComponentBase::writeParameters()
    {
        // A component without the base entries uses the table from index 0 for its own bindings,
        // and writing here would overwrite them.
        if (m_firstParameter < BASE_PARAMETER_COUNT)
            return;
        using namespace Procedurals::Internal;
        BindingEntry* parameters = m_bindings.m_entries;
        // The prelude reads the modes and channel masks back with floatBitsToUint, so they go in
        // through the uint setter, not as converted floats.
        SetBindingUint(parameters[0], m_mode);
        SetBindingUint(parameters[1], m_blendMode);
        // Limited to 0..1, so an amount of 1.4 is sent as 1 and -0.2 as 0.
        SetBindingFloat(parameters[2], std::min(std::max(m_blendAmount, 0.0f), 1.0f));
        SetBindingUint(parameters[3], m_blendChannels);
        SetBindingUint(parameters[4], m_outputChannels);
        SetBindingFloat(parameters[5], m_useShadingLayerAsBlendMask ? 1.0f : 0.0f);
        // The snippet maps the surface coordinate into the component's own space, hence the
        // inverted placement; the scale is the tiling factor and stays as it is.
        const glm::mat4 matrix = RecomposeMatrixFromComponents(-m_translate, -m_rotate, m_scale);
        const float* m = glm::value_ptr(matrix);
        // glm stores matrices by column, so each vector carries the three upper values of one
        // column, with one translation component (m[12], m[13] or m[14]) in w. The prelude
        // rebuilds the matrix from this layout and supplies 0, 0, 0, 1 as the last row itself.
        SetBindingVector(parameters[6], {m[0], m[1], m[2], m[12]});
        SetBindingVector(parameters[7], {m[4], m[5], m[6], m[13]});
        SetBindingVector(parameters[8], {m[8], m[9], m[10], m[14]});
    }

    // Counting, numbering, calling and composing must all skip the same generators, so each of
    // them tests IsLive. The result also sizes the scratch arrays of the composition.
    uint MaterialComponentBase::countLiveGenerators() const
    {
        return uint(std::count_if(m_generators.m_entries, m_generators.m_entries + m_generators.m_count, IsLive));
    }

    // Numbers start at m_generatorBase and advance for live generators alone, exactly as the
    // composition names the functions. With base 2 and three generators of which the second is not
    // live, the calls are _gen_2 and _gen_3. The base must therefore be set before the component
    // compiles.
    void MaterialComponentBase::appendGeneratorCalls(std::string& text) const
    {
        uint number = m_generatorBase;
        for (uint i = 0; i < m_generators.m_count; ++i)
            if (const GeneratorReference& generator = m_generators.m_entries[i]; IsLive(generator))
                AppendNumbered(text, "    _gen_%u(uvw, color);\r\n", number++);
    }

    // The key covers which generator shaders are used, not their parameter values. The base is
    // folded in because it appears in the generated calls: the same generators starting at 3
    // instead of 0 need a different text.
    uint64 MaterialComponentBase::hashGenerators() const
    {
        uint64 key = 0x12345678;
        for (uint i = 0; i < m_generators.m_count; ++i)
            if (const GeneratorReference& generator = m_generators.m_entries[i]; IsLive(generator))
                key = HashCombine(key, generator.m_shader->m_identifier);
        return HashCombine(key, m_generatorBase);
    }

    // The channel is both the index of the target and the bit tested in outputChannels at run
    // time: channel 3 tests 1u << 3 and blends into material.m_roughness. The ShaderBlend
    // overloads in the prelude take care of float and vec3 targets. A channel beyond the table
    // adds nothing.
    void AppendChannelBlend(std::string& text, uint channel)
    {
        static const char* const s_targets[] = {"material.m_albedo", "material.m_emissivity",
                                                "material.m_metallicity", "material.m_roughness",
                                                "material.m_ao",      "surface.m_shadingLayer"};
        if (channel >= std::size(s_targets))
            return;
        // snprintf returns the length the line needs, even if it was cut short, and that length is
        // appended below. The longest line now takes 126 characters; longer target names must
        // still fit.
        char line[192];
        const int length = std::snprintf(
            line, sizeof(line),
            "    if((outputChannels & (1u << %u)) != 0) ShaderBlend(%s, color, blendMode, blendAmount, blendChannels);\r\n",
            channel, s_targets[channel]);
        if (length > 0)
            text.append(line, size_t(length));
    }

    // ---- Composition ----

    namespace Internal
    {
        // Composes the shader of one material from the components update collected. Snippets are
        // laid out as each component's live generators followed by the component itself, and the
        // outputs are read back in that same order, so both loops must skip alike.
        void MaterialShaderState::compile(const Material& material)
        {
            // One slot per live generator plus one per component: two components with 2 and 1 live
            // generators need 2 + 1 + 1 + 1 = 5.
            uint n = 0;
            for (const MaterialComponentBase* component : m_components)
                n += component->countLiveGenerators() + 1;
            if (!reserve(n))
            {
                // Leaving here does not touch the material's record, so its earlier shader and
                // parameters stay in place.
                REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to allocate scratch memory for compiling procedural state");
                return;
            }
            // Entries the update could not make (an id past the table) have nothing to fill.
            Scene::ShaderRecord* record = Scene::FindMaterialShader(material.m_id);
            if (!record)
                return;

            uint count = 0;
            for (MaterialComponentBase* component : m_components)
            {
                for (uint g = 0; g < component->m_generators.m_count; ++g)
                {
                    const GeneratorReference& generator = component->m_generators.m_entries[g];
                    if (!IsLive(generator))
                        continue;
                    m_snippets[count] = generator.m_shader;
                    m_tables[count++] = generator.m_bindings;
                }
                m_snippets[count] = &component->m_shader;
                m_tables[count++] = &component->m_bindings;
            }
            for (uint i = 0; i < n; ++i)
                m_outputs[i].destroy();

            const uint vectorCount =
                Procedurals::Internal::ShaderMerger::CalculateBindingCounts(m_snippets, m_tables, n, nullptr, nullptr);
            // The parameter count is set before the pointer is fetched, because merge writes the
            // values through that pointer.
            Scene::SetMaterialShaderParameterCount(material.m_id, vectorCount);
            glm::uvec4* parameters = Scene::GetMaterialShaderParameters(material.m_id);
            Procedurals::Internal::ShaderMerger merger{};
            merger.merge(m_snippets, m_tables, n, m_outputs, parameters, nullptr, nullptr);

            m_source.clear();
            uint output = 0;
            for (uint j = 0; j < uint(m_components.size()); ++j)
            {
                const MaterialComponentBase& component = *m_components[j];
                uint number = component.m_generatorBase;
                for (uint g = 0; g < component.m_generators.m_count; ++g)
                {
                    if (!IsLive(component.m_generators.m_entries[g]))
                        continue;
                    const Rendering::Shader& merged = m_outputs[output++];
                    if (merged.m_identifier != 0)
                        AppendRenamed(m_source, merged, "_gen_%u", number);
                    else
                        AppendNumbered(m_source, "void _gen_%u(in vec3 uvw, inout vec4 color)\r\n{\r\n}\r\n", number);
                    m_source += "\r\n";
                    ++number;
                }
                const Rendering::Shader& merged = m_outputs[output++];
                if (merged.m_identifier != 0)
                    AppendRenamed(m_source, merged, "_mat_%u", j);
                else
                    AppendNumbered(m_source, "void _mat_%u(in Surface surface, inout Material material)\r\n{\r\n}\r\n", j);
                m_source += "\r\n";
            }
            // The surface is a local copy here, so its shading layer can serve as a channel
            // between components: it starts at zero, and what one component writes a later one can
            // read as coordinate or blend mask. The order of the calls therefore matters.
            m_source += "void main(in Surface surface, inout Material material)\r\n{\r\n"
                        "    surface.m_shadingLayer = vec3(0.0f);\r\n";
            for (uint j = 0; j < uint(m_components.size()); ++j)
                AppendNumbered(m_source, "    _mat_%u(surface, material);\r\n", j);
            m_source += "}\r\n";

            // An unchanged text keeps the shader as it is, so no program is built again.
            const ErrorCode code = record->m_shader.create(m_source.c_str(), "main");
            // A failure is logged and not returned, and the merged outputs are still released
            // below.
            if (code != ERROR_CODE_NONE)
                LOG_MESSAGE("Failed to create material shader (0x%x: %s)", code, GetErrorString(code));

            for (uint i = 0; i < n; ++i)
                if (m_outputs[i].m_identifier != 0)
                    m_outputs[i].destroy();
        }
    } // namespace Internal

    // ---- System ----

    ShadingSystem::ShadingSystem()
        : SystemBase(&TypeRecordOf<ShadingSystem>())
        , m_ownedMaterials{SparseArray<ObjectRef<Material>>(CAPACITY), SparseArray<ObjectRef<Material>>(CAPACITY)}
        , m_shaderStates(CAPACITY)
        , m_componentLists(CAPACITY)
    {
    }

    ShadingSystem::~ShadingSystem()
    {
        m_componentLists.clear();
        releaseOwnedShaders();
    }

    // Between updates just the current set has entries, so walking that one reaches every tracked
    // shader. A material that no longer resolves is skipped.
    void ShadingSystem::releaseOwnedShaders()
    {
        for (const ObjectRef<Material>& reference : m_ownedMaterials[m_currentSet])
            if (const Material* material = reference.resolve())
                Scene::DestroyMaterialShader(material->m_id);
        m_ownedMaterials[0].clear();
        m_ownedMaterials[1].clear();
    }

    // The shader states stay allocated; update empties their component list and text before using
    // them again.
    void ShadingSystem::clear()
    {
        m_componentLists.clear();
        releaseOwnedShaders();
    }

    // Runs in three steps: a serial pass that compiles components and moves materials to the next
    // set, the destruction of shaders nobody claimed, and the parallel composition. An error in
    // the first step returns before the other two.
    ErrorCode ShadingSystem::update(Scene& scene, float)
    {
        System::RemoveOrphanedComponents<MaterialComponentBase>(m_componentLists);

        const uint next = 1 - m_currentSet;
        SparseArray<ObjectRef<Material>>& current = m_ownedMaterials[m_currentSet];
        SparseArray<ObjectRef<Material>>& owned = m_ownedMaterials[next];
        owned.clear();

        for (uint row = 0; row < m_componentLists.m_count; ++row)
        {
            ComponentList& list = m_componentLists.m_data[row];
            const uint materialId = m_componentLists.m_keys[row];
            // Priority decides the generator numbers and the order of the _mat_ calls, and so
            // which component blends over which.
            System::SortByPriority(list);
            Internal::MaterialShaderState* state = m_shaderStates.find(materialId);
            if (!state)
                state = m_shaderStates.insert(materialId);
            // Without a state the material is not taken over, so a shader it had is destroyed
            // after this loop.
            if (!state)
                continue;
            state->m_components.clear();
            state->m_source.clear();

            // Numbers run on across the material's components because their functions end up in
            // one text: components with 2 and 1 live generators get bases 0 and 2, giving _gen_0
            // to _gen_2.
            uint generatorNumber = 0;
            for (uint i = 0; i < list.m_count; ++i)
            {
                auto* component = static_cast<MaterialComponentBase*>(list.m_entries[i].m_component);
                const Material* material = component->m_entity.resolve();
                if (!material || material->m_id == ObjectBase::NO_ID)
                    continue;
                // The base has to be set before compile, since the generator calls and the hash
                // both read it.
                component->m_generatorBase = generatorNumber;
                generatorNumber += component->countLiveGenerators();
                const ErrorCode code = component->compile(scene);
                if (code != ERROR_CODE_NONE)
                {
                    // The materials taken over so far go back, so that the sets are as the
                    // last update left them and every composed shader is still tracked.
                    for (uint k = 0; k < owned.m_count; ++k)
                        if (!current.find(owned.m_keys[k]))
                            if (ObjectRef<Material>* kept = current.insert(owned.m_keys[k]))
                                *kept = owned.m_data[k];
                    // m_currentSet is not switched on this path, so the refilled current set
                    // remains the tracked one.
                    owned.clear();
                    return ReportError(code, __FILE__, __LINE__, "`%s' failed", "(*it2).compile(scene)");
                }
                // A component that compiled without a shader is left out of the composition. Its
                // generator numbers stay used up, which merely leaves a gap.
                if (component->m_shader.m_identifier == 0)
                    continue;
                // The first usable component claims the material for this update; later ones just
                // join the list.
                if (state->m_components.empty())
                {
                    if (!Scene::FindMaterialShader(material->m_id))
                        Scene::AcquireMaterialShader(material->m_id);
                    // Removal from the old set is what keeps this shader from being destroyed
                    // after the loop.
                    current.remove(material->m_id);
                    ObjectRef<Material>* reference = owned.find(material->m_id);
                    if (!reference)
                        reference = owned.insert(material->m_id);
                    if (reference)
                        *reference = component->m_entity;
                }
                state->m_components.push_back(component);
            }
        }

        // What remains in the old set had no usable component this time, so its shader goes.
        for (const ObjectRef<Material>& reference : current)
            if (const Material* material = reference.resolve())
                Scene::DestroyMaterialShader(material->m_id);
        current.clear();
        m_currentSet = next;

        // Each row composes its own state. Inserting states and acquiring shaders is finished by
        // now, so the jobs need lookups alone. The loop below empties the states and relies on all
        // rows being done.
        ThreadPool::ParallelFor(m_componentLists.m_count, 1, &ThreadPool::ParallelForJob<&ShadingSystem::updateItem>,
                                this);

        for (uint row = 0; row < m_componentLists.m_count; ++row)
        {
            if (Internal::MaterialShaderState* state = m_shaderStates.find(m_componentLists.m_keys[row]))
            {
                // The states hold plain pointers to components, which may be gone by the next
                // update, so none are kept.
                state->m_components.clear();
                state->m_source.clear();
            }
        }
        return ERROR_CODE_NONE;
    }

    // Takes the material from the first entry that still resolves and composes once for the whole
    // row, since the state already holds all of its usable components; hence the return inside the
    // loop.
    void ShadingSystem::updateItem(uint row)
    {
        const ComponentList& list = m_componentLists.m_data[row];
        for (uint i = 0; i < list.m_count; ++i)
        {
            const Material* material =
                static_cast<const MaterialComponentBase*>(list.m_entries[i].m_component)->m_entity.resolve();
            if (!material)
                continue;
            Internal::MaterialShaderState* state = m_shaderStates.find(m_componentLists.m_keys[row]);
            if (state && !state->m_components.empty())
                state->compile(*material);
            return;
        }
    }
}
