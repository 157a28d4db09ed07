/*
 * Builds and compiles the one dissolve shader of a mesh from its dissolve displacers and their
 * generators. A first pass collects the generator snippets, writes a function for each displacer
 * it accepts and adds a call to the main function. The merger then processes the collected shaders
 * together with their binding tables, and the results are joined under numbered names and compiled
 * into the mesh's shader record. An entry's position in the arrays is also the number in its
 * function name, so the arrays, the calls and the definitions must keep the same order.
 */
#include "Geometry/GeometrySystem.h"

#include "Geometry/MeshDisplacers.h"
#include "Procedurals/Internal/ShaderMerger.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace Geometry
{
    using Procedurals::Internal::AppendNumbered;

    namespace
    {
        // Both texts are process-wide: assemblies run one at a time, on the main thread.
        std::string s_shaderSource;
        // Separate from s_shaderSource because the main body grows across the whole pass, while
        // the other text is overwritten for each displacer and later reused for the final shader.
        std::string s_mainSource;

        // Up to the generator calls: the surface mapped into the displacer's texture space.
        constexpr const char* DISSOLVE_FUNCTION_HEAD =
            "void main(in Surface surface, inout float opacity)\r\n"
            "{\r\n"
            "    vec3 uvw;\r\n"
            "    switch(floatBitsToUint(Params.z))\r\n"
            "    {\r\n"
            "    case 0:     /* DISSOLVE_MODE_LOCAL_POSITION */\r\n"
            "        uvw = surface.m_objectPosition;\r\n"
            "        break;\r\n"
            "    case 1:     /* DISSOLVE_MODE_VIEW_POSITION */\r\n"
            "        uvw = (ViewMatrix * vec4(surface.m_worldPosition, 1.0f)).xyz;\r\n"
            "        break;\r\n"
            "    case 2:     /* DISSOLVE_MODE_WORLD_POSITION */\r\n"
            "        uvw = surface.m_worldPosition;\r\n"
            "        break;\r\n"
            "    case 3:     /* DISSOLVE_MODE_NORMAL */\r\n"
            "        uvw = surface.m_normal;\r\n"
            "        break;\r\n"
            "    case 4:     /* DISSOLVE_MODE_UV */\r\n"
            "        uvw = vec3(surface.m_texcoords, 0.5f);\r\n"
            "        break;\r\n"
            "    case 5:     /* DISSOLVE_MODE_SCREEN */\r\n"
            "        {\r\n"
            "            vec4 ndc = ViewProjectionMatrix * vec4(surface.m_worldPosition, 1.0f);\r\n"
            "            uvw = vec3(0.5f * ndc.xy / ndc.w + 0.5f, 0.5f);\r\n"
            "        }\r\n"
            "        break;\r\n"
            "    default:    /* invalid dissolve mode */\r\n"
            "        uvw = vec3(0.0f);\r\n"
            "        break;\r\n"
            "    }\r\n"
            "    uvw = (mat4(vec4(Transform1.xyz, 0.0f), vec4(Transform2.xyz, 0.0f), vec4(Transform3.xyz, 0.0f), "
            "vec4(Transform1.w, Transform2.w, Transform3.w, 1.0f)) * vec4(uvw, 1.0f)).xyz;\r\n"
            "    switch(floatBitsToUint(Params.w))\r\n"
            "    {\r\n"
            "    case 0:     /* DISSOLVE_WRAP_MODE_CLAMP */\r\n"
            "        uvw = clamp(uvw, 0.0f, 1.0f);\r\n"
            "        break;\r\n"
            "    case 1:     /* DISSOLVE_WRAP_MODE_REPEAT */\r\n"
            "        uvw = mod(uvw, 1.0f);\r\n"
            "        break;\r\n"
            "    case 2:     /* DISSOLVE_WRAP_MODE_MIRROR */\r\n"
            "        uvw = abs(mod(uvw, 2.0f) - 1.0f);\r\n"
            "        break;\r\n"
            "    default:    /* invalid dissolve wrap mode */\r\n"
            "        uvw = vec3(0.0f);\r\n"
            "        break;\r\n"
            "    }\r\n"
            "    vec4 color = vec4(1.0f);\r\n";

        // After the generator calls: the mean of the colour blended into the opacity.
        constexpr const char* DISSOLVE_FUNCTION_TAIL =
            "    const float tmp = clamp(dot(color.xyz, vec3(1.0f / 3.0f)), 0.0f, 1.0f);\r\n"
            "    opacity = Blend(vec4(opacity), vec4(tmp), floatBitsToUint(Params.x), Params.y, 1).x;\r\n"
            "}\r\n";


        // The per-call scratch arrays of snippets, tables and merged outputs.
        struct SnippetArrays
        {
            explicit SnippetArrays(uint count)
                : m_snippets(count, nullptr), m_tables(count, nullptr), m_outputs(count)
            {
            }
            // Runs on each return once the arrays exist, so merged outputs do not outlive the
            // call. Outputs with identifier 0 were not created and are skipped.
            ~SnippetArrays()
            {
                for (Rendering::Shader& output : m_outputs)
                    if (output.m_identifier != 0)
                        output.destroy();
            }

            // Borrowed pointers to shaders held by the generators and displacers; the destructor
            // leaves them alone.
            std::vector<const Rendering::Shader*> m_snippets;
            std::vector<const Procedurals::Internal::Bindings*> m_tables;
            std::vector<Rendering::Shader> m_outputs;
        };

    } // namespace

    // snippetCount must cover one entry per valid generator plus one per dissolve displacer. A
    // displacer that would exceed it ends the collection.
    ErrorCode GeometrySystem::compileDissolveShader(const ObjectRef<Mesh>& meshRef, uint snippetCount)
    {
        const Mesh* mesh = meshRef.resolve();
        const uint meshId = mesh ? mesh->m_id : ObjectBase::NO_ID;
        if (!Scene::AcquireDissolveShader(meshId))
        {
            LOG_MESSAGE("Failed to attach dissolve shader for displacement (0x%x: %s)", ERROR_CODE_OUT_OF_MEMORY,
                        GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            // Failing to attach the shader is logged but returned as success, unlike a failed
            // compilation at the end.
            return ERROR_CODE_NONE;
        }
        // The body stays open here; its closing brace is added after the last call has been
        // collected.
        s_mainSource = "void main(in Surface surface, inout float opacity)\r\n{\r\n";

        // The extra entry keeps the arrays from being empty when the count is 0.
        SnippetArrays arrays(snippetCount + 1);
        // Which entries are displacer functions rather than generator snippets.
        std::vector<bool> dissolveEntries(snippetCount + 1, false);
        // The next free entry. Displacers with two generators and then one fill entries 0, 1, 2
        // and 3, 4, where 2 and 4 are the displacer functions, so main calls _tgen_2 and _tgen_4.
        uint j = 0;
        // With a null list the loop does not run, and the shader compiled below leaves the opacity
        // as it came in.
        const ComponentList* list = m_displacerLists.find(meshId);
        for (uint i = 0; list && i < list->m_count; ++i)
        {
            auto* displacer = static_cast<MeshDisplacerBase*>(list->m_entries[i].m_component);
            // Other displacer types share this list; the exact type match is what makes the
            // downcast below valid.
            if (displacer->m_typeRecord != &TypeRecordOf<DissolveMeshDisplacer>())
                continue;
            auto* dissolve = static_cast<DissolveMeshDisplacer*>(displacer);
            // With a snippetCount of 5 and j at 3, one generator fits (3 + 1 + 1 = 5), but two
            // would need 6 and stop the loop.
            const uint generatorCount = dissolve->countValidGenerators();
            // The update counted the snippets of this same list; more would not fit.
            if (j + generatorCount + 1 > snippetCount)
                break;
            for (uint g = 0; g < dissolve->m_generators.m_count; ++g)
            {
                const System::GeneratorReference& generator = dissolve->m_generators.m_entries[g];
                // Must accept exactly the generators that countValidGenerators counted, because j
                // - generatorCount is used below to find the first of them.
                if (!IsValidGenerator(generator))
                    continue;
                arrays.m_snippets[j] = generator.m_shader;
                arrays.m_tables[j] = generator.m_bindings;
                ++j;
            }
            // Main calls just the displacer function, which calls its generators itself. At this
            // point j is the displacer's own entry.
            AppendNumbered(s_mainSource, "    _tgen_%u(surface, opacity);\r\n", j);
            // Assignment discards the previous displacer's text. In the head, the xyz parts of
            // Transform1 to Transform3 are matrix columns and their w parts the translation;
            // mirror wrapping maps 0.25 to 0.75 and 1.25 to 0.25.
            s_shaderSource = DISSOLVE_FUNCTION_HEAD;
            // With j at 2 and two generators this calls entries 0 and 1. They pass on one colour
            // that starts as white, so without generators the mean blended into the opacity is 1.
            for (uint k = j - generatorCount; k < j; ++k)
                AppendNumbered(s_shaderSource, "    _tgen_%u(uvw, color);\r\n", k);
            s_shaderSource += DISSOLVE_FUNCTION_TAIL;
            dissolve->m_shader.create(s_shaderSource.c_str(), "main");
            arrays.m_snippets[j] = &dissolve->m_shader;
            arrays.m_tables[j] = &dissolve->m_bindings;
            dissolveEntries[j] = true;
            ++j;
        }

        s_shaderSource.clear();
        // A named local, so that it lasts through both the counting and the merge; a temporary
        // would end on this line.
        const Procedurals::Internal::ConstantBufferNameScope constantBufferName("dissolveConstantBuffer");
        const uint vectorCount = Procedurals::Internal::ShaderMerger::CalculateBindingCounts(
            arrays.m_snippets.data(), arrays.m_tables.data(), j, nullptr, nullptr);
        Scene::SetDissolveShaderParameterCount(meshId, vectorCount);
        // Fetched after the count has been set, and left null when there are no vectors to fill.
        glm::uvec4* parameters = vectorCount != 0 ? Scene::GetDissolveShaderParameters(meshId) : nullptr;
        Procedurals::Internal::ShaderMerger merger{};
        merger.merge(arrays.m_snippets.data(), arrays.m_tables.data(), j, arrays.m_outputs.data(), parameters,
                     nullptr, nullptr);

        // Ascending order puts generators before the displacer function that calls them, and main
        // comes last, because GLSL needs a function declared before its call.
        for (uint k = 0; k < j; ++k)
        {
            const Rendering::Shader& output = arrays.m_outputs[k];
            // An entry the merger could not rewrite keeps its name with an empty body, so that
            // its call still compiles.
            if (output.m_identifier != 0 && output.m_head && output.m_tail)
            {
                // The name goes between the two parts: head, then for example "_tgen_2", then
                // tail.
                s_shaderSource += output.m_head;
                AppendNumbered(s_shaderSource, "_tgen_%u", k);
                s_shaderSource += output.m_tail;
            }
            else
            {
                // The parameters must match the call, which differs between displacers and
                // generators. The empty body leaves the inout argument unchanged, so the entry has
                // no effect.
                AppendNumbered(s_shaderSource, "void _tgen_%u", k);
                s_shaderSource += dissolveEntries[k] ? "(in Surface surface, inout float opacity)\r\n{\r\n}\r\n"
                                                     : "(in vec3 uvw, inout vec4 color)\r\n{\r\n}\r\n";
            }
            s_shaderSource += "\r\n";
        }
        s_shaderSource += s_mainSource;
        s_shaderSource += "}\r\n";

        // A missing record is reported as an invalid operation through the same path as a failed
        // compilation.
        Scene::ShaderRecord* record = Scene::GetDissolveShader(meshId);
        const ErrorCode code = record ? record->m_shader.create(s_shaderSource.c_str(), "main") : ERROR_CODE_INVALID_OPERATION;
        if (code != ERROR_CODE_NONE)
            return ReportError(code, __FILE__, __LINE__, "`%s' failed",
                               "Scene::GetDissolveShader(mesh.m_id)->create(s_shaderSource.c_str())");
        return ERROR_CODE_NONE;
    }
}
