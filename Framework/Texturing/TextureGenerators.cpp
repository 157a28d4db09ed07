/*
 * Fills a texture slice by running a chain of generator snippets in one compute dispatch. On each
 * call, generate collects the live generators, has the merger rewrite them and write their
 * parameters into one constant range, joins the results into a single source text with a main that
 * calls them in turn, then builds and dispatches it. The program object is global and shared by
 * the components, so its bindings are reset at the end of a pass. appendContentKey walks the same
 * generators with the same liveness test, and the two loops have to stay in step.
 */
#include "Texturing/TextureGenerators.h"

#include "Internal/DebugGroup.h"
#include "Procedurals/Internal/ShaderMerger.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Rendering.h"
#include "Rendering/Texture.h"
#include "Scene.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace Texturing
{
    GenerateTextureProgram g_generateTextureProgram;

    namespace
    {
        // The snippets take a vec3 position, so the 2D uv is extended with 0.5 as its third
        // coordinate. The colour is inout: each call sees what the one before it left, and main
        // returns the last result.
        constexpr const char* ENTRY_HEAD =
            "vec4 main(in vec2 uv, inout vec4 color)\r\n{\r\n    vec3 uvw = vec3(uv, 0.5f);\r\n";
        constexpr const char* ENTRY_TAIL = "    return color;\r\n}\r\n";

        // A generator whose shader is null or has no identifier is passed over. Both generate and
        // appendContentKey use this test, so the key describes just the snippets that are merged.
        bool IsLiveGenerator(const System::GeneratorReference& generator)
        {
            return generator.m_shader && generator.m_shader->m_identifier != 0;
        }
    } // namespace

    void GenerateTextureProgram::declareParameters()
    {
        using namespace Rendering;
        // Each uint member receives the handle that generate later gives to getParameter, so a new
        // parameter needs a member, a line here and a value in generate.
        DeclareParameter(m_constantBuffer, "ConstantBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_outputBuffer, "OutputBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_sourceBuffer, "SourceBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_destinationBuffer, "DestinationBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bufferDimensions, "BufferDimensions", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_pixelShader, "PixelShader", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_flipTexture, "FlipTexture", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& GenerateTextureProgram::GetGenerateTextureKernel()
    {
        // Built on the first call rather than during static initialisation, unlike the global
        // program above.
        static const Rendering::Kernel s_kernel("GenerateTexture", 8, 8);
        return s_kernel;
    }

    GenerateTextureComponent::GenerateTextureComponent(const ObjectRef<Texture>& entity, TexturingSystem* system,
                                                       Scene* scene)
        : TextureGeneratorBase(&TypeRecordOf<GenerateTextureComponent>(), entity, system, scene)
    {
    }

    GenerateTextureComponent::~GenerateTextureComponent()
    {
        // Only the assembled shader outlives a call to generate; the merged pieces are destroyed
        // at the end of each one.
        if (m_shader.m_identifier != 0)
            m_shader.destroy();
    }

    ErrorCode GenerateTextureComponent::generate(Scene&)
    {
        using namespace Rendering;
        const ::Internal::DebugGroupScope debugGroup("GenerateTexture");
        m_shaderSource.clear();

        std::vector<const Shader*> snippets;
        std::vector<const Procedurals::Internal::Bindings*> tables;
        for (uint i = 0; i < m_generators.m_count; ++i)
        {
            // Dropping dead entries here closes the gaps in the numbering. With entries A, dead, C
            // the snippets are A and C, which become _gen_0 and _gen_1. Both vectors are pushed
            // together, so index i means the same generator in each.
            if (!IsLiveGenerator(m_generators.m_entries[i]))
                continue;
            snippets.push_back(m_generators.m_entries[i].m_shader);
            tables.push_back(m_generators.m_entries[i].m_bindings);
        }
        const uint count = uint(snippets.size());
        // Declared before passEnd, so the array still exists when the destructor of passEnd goes
        // through it.
        const std::unique_ptr<Shader[]> outputs = std::make_unique<Shader[]>(count);

        const Rendering::Internal::RenderStateScope renderState;
        GenerateTextureProgram& program = g_generateTextureProgram;
        // Set up before the first early return, so each way out below destroys the merged shaders
        // that were created, turns the format switches off and resets the shared program.
        struct PassEnd
        {
            GenerateTextureProgram& m_program;
            Shader* m_outputs;
            uint m_count;
            ~PassEnd()
            {
                for (uint i = 0; i < m_count; ++i)
                    if (m_outputs[i].m_identifier != 0)
                        m_outputs[i].destroy();
                TexturingSystem::DisableFormatSwitches();
                m_program.resetBindings();
            }
        } const passEnd{program, outputs.get(), count};

        const Texture* texture = m_entity.resolve();
        Texture2DArray* array = texture ? TexturingSystem::FindTextureArray(*texture) : nullptr;
        // Without an array there is nowhere to write, and the call ends as a success with an empty
        // m_shaderSource.
        if (!array)
            return ERROR_CODE_NONE;
        TexturingSystem::EnableFormatSwitches(*texture);
        RenderInterface::s_program = &program;

        // One range serves all the snippets, so their constants are counted together before the
        // merger fills it.
        const uint constantCount =
            Procedurals::Internal::ShaderMerger::CalculateBindingCounts(snippets.data(), tables.data(), count, nullptr,
                                                                        nullptr);
        const BufferRange constants =
            constantCount ? RenderInterface::AllocateConstantBuffer<Size16>(constantCount) : BufferRange{};
        glm::uvec4* constantData = Rendering::Internal::MappedRange<glm::uvec4>(constants);
        // A null pointer is expected when there are no constants. It is an error only when some
        // were needed, since the merger would write through it.
        if (constantCount != 0 && !constantData)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate %u texture generator constants",
                                constantCount);
        // With no live generator the merge is skipped, and the main assembled below returns its
        // colour unchanged.
        if (count != 0)
        {
            Procedurals::Internal::ShaderMerger merger{};
            merger.merge(snippets.data(), tables.data(), count, outputs.get(), constantData, nullptr, nullptr);
        }

        for (uint i = 0; i < count; ++i)
        {
            const Shader& merged = outputs[i];
            // A snippet the merger could not rewrite keeps its number with an empty body, so that
            // the names and the calls still agree.
            if (merged.m_identifier != 0 && merged.m_head && merged.m_tail)
            {
                // The merged text is split around the function's name, and the number goes in
                // between. This keeps snippets apart that were all written with the same name.
                m_shaderSource += merged.m_head;
                Procedurals::Internal::AppendNumbered(m_shaderSource, "_gen_%u", i);
                m_shaderSource += merged.m_tail;
            }
            else
            {
                Procedurals::Internal::AppendNumbered(m_shaderSource,
                                                      "void _gen_%u(in vec3 uvw, inout vec4 color)\r\n{\r\n}\r\n", i);
            }
            m_shaderSource += "\r\n";
        }
        m_shaderSource += ENTRY_HEAD;
        // For two generators main contains _gen_0(uvw, color); and then _gen_1(uvw, color);, so
        // the second works on the colour from the first. The loop has to cover the same range as
        // the one that defines the functions.
        for (uint i = 0; i < count; ++i)
            Procedurals::Internal::AppendNumbered(m_shaderSource, "    _gen_%u(uvw, color);\r\n", i);
        m_shaderSource += ENTRY_TAIL;
        CHECK_STEP(m_shader.create(m_shaderSource.c_str(), "main"), "m_shader.create(m_shaderSource.c_str())");

        const Texture* source = m_copiedTexture.resolve();
        // -1 stands for no copied texture, which is why the location is sent as an int.
        const int sourceLocation = source ? int(source->m_arrayLocation) : -1;
        program.getParameter(program.m_sourceBuffer).setValue(sourceLocation);
        program.getParameter(program.m_flipTexture).setValue(uint(m_flipTexture ? 1 : 0));
        // The destination is a layer index within the array bound as the output image, while the
        // source above is an array location. The two numbers are not interchangeable.
        program.getParameter(program.m_destinationBuffer).setValue(uint(texture->getSliceIndex()));
        program.getParameter(program.m_bufferDimensions).setValue(glm::uvec2(array->m_width, array->m_height));
        program.getParameter(program.m_constantBuffer)
            .setBuffer(constants.m_texture, constants.m_start, constants.m_count);
        program.getParameter(program.m_outputBuffer).setImage(array, 0);
        program.getParameter(program.m_pixelShader).setShader(&m_shader);

        const Kernel& kernel = GenerateTextureProgram::GetGenerateTextureKernel();
        RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
        const uint numGroupsX = kernel.calculateNumGroupsX(array->m_width);
        const uint numGroupsY = kernel.calculateNumGroupsY(array->m_height);
        CHECK_STEP(RenderInterface::Dispatch(numGroupsX, numGroupsY, 1),
                   "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)");
        return ERROR_CODE_NONE;
    }

    bool GenerateTextureComponent::appendContentKey(std::string& key) const
    {
        // The source's texels can change under the same reference.
        if (m_copiedTexture.resolve())
            return false;
        // Starting with the type's hash keeps this key apart from that of another generator type
        // with the same content.
        ContentKeys::AppendKey(key, m_typeRecord->m_hash);
        uint live = 0;
        for (uint i = 0; i < m_generators.m_count; ++i)
        {
            const System::GeneratorReference& generator = m_generators.m_entries[i];
            if (!IsLiveGenerator(generator))
                continue;
            ++live;
            // On a failure here the key already holds the hash and perhaps some earlier snippets,
            // so a caller must not use it after a false result.
            if (!ContentKeys::AppendSnippetKey(key, generator.m_shader->m_source, generator.m_bindings))
                return false;
        }
        // Counts live generators, not entries: A, dead, C gives the hash, A, C and then 2, the
        // same as a list of just A and C.
        ContentKeys::AppendKey(key, live);
        return true;
    }

    GenerateVideoComponent::GenerateVideoComponent(const ObjectRef<Texture>& entity, TexturingSystem* system,
                                                   Scene* scene)
        : TextureGeneratorBase(&TypeRecordOf<GenerateVideoComponent>(), entity, system, scene)
    {
    }

    ErrorCode GenerateVideoComponent::generate(Scene&)
    {
        return ERROR_CODE_NONE;
    }
}
