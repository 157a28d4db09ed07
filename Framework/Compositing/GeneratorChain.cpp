/*
 * Builds the shader of an effect out of the small shaders its component lists. BuildChainShader
 * makes a GeneratorChain, which picks the usable entries and counts their constants, then
 * allocates a range of that size and has assemble write both the constants and the text that
 * shader.create receives. The functions in the text and the calls to them are numbered by separate
 * loops, which agree because both walk the same list in order with the same IsUsableGenerator
 * test.
 */
#include "Compositing/GeneratorChain.h"

#include "Procedurals/Internal/ShaderMerger.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/Rendering.h"

#include <algorithm>
#include <cstdio>

namespace Compositing
{
    void CompositingComponentBase::appendGeneratorCalls(std::string& source) const
    {
        // Counts usable entries, not list positions: for a usable, an empty and a usable entry the
        // calls are _gen_0 and _gen_1, the names assemble gives the functions.
        uint number = 0;
        for (uint i = 0; i < m_generators.m_count; ++i)
            if (Internal::IsUsableGenerator(m_generators.m_entries[i]))
                Procedurals::Internal::AppendNumbered(source, "    _gen_%u(uvw, color);\r\n", number++);
    }

    namespace Internal
    {
        bool IsUsableGenerator(const System::GeneratorReference& generator)
        {
            return generator.m_shader && generator.m_shader->m_identifier != 0;
        }

        bool HasUsableGenerator(const CompositingComponentBase& component)
        {
            const System::GeneratorReferenceList& generators = component.m_generators;
            // An empty list gives false, since any_of finds nothing in an empty range.
            return std::any_of(generators.m_entries, generators.m_entries + generators.m_count, IsUsableGenerator);
        }

        GeneratorChain::GeneratorChain(const CompositingComponentBase& component) : m_component(component)
        {
            const System::GeneratorReferenceList& generators = component.m_generators;
            for (uint i = 0; i < generators.m_count; ++i)
            {
                if (!IsUsableGenerator(generators.m_entries[i]))
                    continue;
                // The two vectors grow together, so one index means the same generator in
                // m_snippets, m_tables and m_merged. They hold pointers taken from the component's
                // list, which must stay unchanged until assemble has run.
                m_snippets.push_back(generators.m_entries[i].m_shader);
                m_tables.push_back(generators.m_entries[i].m_bindings);
            }
            const uint count = uint(m_snippets.size());
            m_merged = std::make_unique<Rendering::Shader[]>(count);
            // Counted ahead of the merge because the caller has to allocate the constants before
            // assemble can fill them.
            m_constantCount = Procedurals::Internal::ShaderMerger::CalculateBindingCounts(
                m_snippets.data(), m_tables.data(), count, nullptr, nullptr);
        }

        GeneratorChain::~GeneratorChain()
        {
            // A slot whose identifier is 0 holds no shader to destroy, as when the chain ends
            // before assemble was called.
            for (uint i = 0; i < uint(m_snippets.size()); ++i)
                if (m_merged[i].m_identifier != 0)
                    m_merged[i].destroy();
        }

        void GeneratorChain::assemble(std::string& source, glm::uvec4* constants, const char* head, const char* tail)
        {
            // The caller may pass the same string every frame, so the old text has to go before
            // the appends below.
            source.clear();
            const uint count = uint(m_snippets.size());
            if (count != 0)
            {
                Procedurals::Internal::ShaderMerger merger{};
                merger.merge(m_snippets.data(), m_tables.data(), count, m_merged.get(), constants, nullptr, nullptr);
            }
            for (uint j = 0; j < count; ++j)
            {
                const Rendering::Shader& merged = m_merged[j];
                // A snippet the merger could not rewrite keeps its name with an empty body, so
                // that the names and the calls still agree.
                if (merged.m_identifier != 0 && merged.m_head && merged.m_tail)
                {
                    source += merged.m_head;
                    Procedurals::Internal::AppendNumbered(source, "_gen_%u", j);
                    source += merged.m_tail;
                }
                else
                {
                    Procedurals::Internal::AppendNumbered(source,
                                                          "void _gen_%u(in vec3 uvw, inout vec4 color)\r\n{\r\n}\r\n", j);
                }
                source += "\r\n";
            }
            source += head;
            // The head opens the entry function and the tail closes it, so the calls must land
            // between the two.
            m_component.appendGeneratorCalls(source);
            source += tail;
        }

        ErrorCode BuildChainShader(const CompositingComponentBase& component, const char* effect, std::string& source,
                                   Rendering::Shader& shader, Rendering::BufferRange& constants)
        {
            using namespace Rendering;
            GeneratorChain chain(component);
            const uint constantCount = chain.getConstantCount();
            constants = constantCount ? RenderInterface::AllocateConstantBuffer<Size16>(constantCount) : BufferRange{};
            glm::uvec4* constantData = Rendering::Internal::MappedRange<glm::uvec4>(constants);
            // A null pointer is an error only when constants were asked for. Returning here leaves
            // source and shader as they were.
            if (constantCount != 0 && !constantData)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate %u %s constants", constantCount,
                                    effect);
            chain.assemble(source, constantData);
            CHECK_STEP(shader.create(source.c_str(), "main"), "m_shader.create(m_shaderSource.c_str())");
            return ERROR_CODE_NONE;
        }
    } // namespace Internal
} // namespace Compositing
