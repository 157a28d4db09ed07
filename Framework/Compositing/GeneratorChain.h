#pragma once

#include "Compositing/CompositingComponentBase.h"
#include "Rendering/Shader.h"

#include <glm/vec4.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Rendering
{
    struct BufferRange;
}

namespace Compositing::Internal
{
    // The entry function of a chain over screen coordinates: the overlay's and the background's.
    inline constexpr const char* GENERATOR_ENTRY_HEAD =
        "vec4 main(in vec2 uv, inout vec4 color)\r\n{\r\n    vec3 uvw = vec3(uv, 0.5f);\r\n";
    inline constexpr const char* GENERATOR_ENTRY_TAIL = "    return color;\r\n}\r\n";

    // A generator that takes part in a chain: it has code.
    bool IsUsableGenerator(const System::GeneratorReference& generator);
    // Whether any generator of the component takes part in its chain.
    bool HasUsableGenerator(const CompositingComponentBase& component);

    // The usable generators of a component merged into one entry function: every snippet's
    // parameters renamed into one constant array, each snippet as "_gen_<n>", then the entry head,
    // the calls in list order and the entry tail. The merged snippets are scratch shaders of the
    // chain, destroyed with it.
    class GeneratorChain
    {
    public:
        explicit GeneratorChain(const CompositingComponentBase& component);
        ~GeneratorChain();
        GeneratorChain(const GeneratorChain&) = delete;
        GeneratorChain& operator=(const GeneratorChain&) = delete;

        // The constant vectors the merge writes.
        uint getConstantCount() const { return m_constantCount; }
        // Writes the parameter values into constants (getConstantCount() vectors; null when
        // there are none) and the text into source.
        void assemble(std::string& source, glm::uvec4* constants, const char* head = GENERATOR_ENTRY_HEAD,
                      const char* tail = GENERATOR_ENTRY_TAIL);

    private:
        const CompositingComponentBase& m_component;
        std::vector<const Rendering::Shader*> m_snippets;
        std::vector<const Procedurals::Internal::Bindings*> m_tables;
        std::unique_ptr<Rendering::Shader[]> m_merged;
        uint m_constantCount = 0;
    };

    // Merges the component's chain into source, writes its parameter values into a range of this
    // frame's constant buffer (an empty range when it has none) and makes shader current with
    // the text; an unchanged text keeps the compiled program. effect names the effect in the
    // out-of-memory message.
    ErrorCode BuildChainShader(const CompositingComponentBase& component, const char* effect, std::string& source,
                               Rendering::Shader& shader, Rendering::BufferRange& constants);
} // namespace Compositing::Internal
