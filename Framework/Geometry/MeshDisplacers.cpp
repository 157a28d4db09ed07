/*
 * Prepares two kinds of displacement: one only writes shader parameters for a cut-out at draw
 * time, the other runs compute passes that write moved vertices into dynamic storage. The noise
 * path joins its generators' snippets into one shader, picks the source range, takes dynamic
 * blocks, has the indices copied and then dispatches over the source's vertices. Both passes use
 * one global program, so the index copy puts the caller's parameters back, and the displacement
 * shader must be bound after that copy.
 */
#include "Geometry/MeshDisplacers.h"

#include "Geometry/GeometrySystem.h"
#include "Internal/DebugGroup.h"
#include "MatrixComposition.h"
#include "Procedurals/Internal/ShaderMerger.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/VertexDataStore.h"

#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Geometry
{
    // Created by the first index copy and kept from then on; an identifier of 0 means it does not
    // exist yet.
    Rendering::Shader g_defaultDisplacementShader;
    // One instance serves every noise displacer, so whatever a pass binds here stays until it is
    // bound again or resetBindings is called.
    DisplaceMeshProgram g_displaceMeshProgram;

    namespace
    {
        using Procedurals::Internal::AppendNumbered;
        using Procedurals::Internal::BindingEntry;

        constexpr const char* DEFAULT_DISPLACEMENT_SOURCE = "float main(in vec3 uvw) { return 0.0f; }\r\n";
        // displace writes the values by position, so this order must stay that of its
        // parameters[0] to parameters[3].
        constexpr const char* const DISSOLVE_PARAMETER_NAMES[DissolveMeshDisplacer::PARAMETER_COUNT] = {
            "Transform1", "Transform2", "Transform3", "Params"};



        // Gives the float's bit pattern unchanged, so that it can travel in a uvec4 beside real
        // integers: 1.0f becomes 0x3F800000 and 0.25f becomes 0x3E800000, where a cast would give
        // 1 and 0.
        uint FloatBits(float value)
        {
            uint bits;
            std::memcpy(&bits, &value, sizeof(bits));
            return bits;
        }

        constexpr uint TRANSFORM_VECTOR_COUNT = 3;

        // The placement inverted, as in the dissolve function: the rows of the composition's
        // rotation and scale, each with its translation component in w.
        void WriteTransformRows(glm::uvec4* rows, const glm::vec3& translate, const glm::vec3& rotate,
                                const glm::vec3& scale)
        {
            // glm stores a matrix column by column, so m[0] to m[2] begin the first column and
            // m[12] to m[14] hold the translation. Offset and angles are negated, but the scale
            // goes in as given.
            const glm::mat4 matrix = RecomposeMatrixFromComponents(-translate, -rotate, scale);
            const float* m = glm::value_ptr(matrix);
            const float values[TRANSFORM_VECTOR_COUNT][4] = {
                {m[0], m[1], m[2], m[12]}, {m[4], m[5], m[6], m[13]}, {m[8], m[9], m[10], m[14]}};
            // Copies the twelve floats bit for bit, 48 bytes in all, so rows must have room for
            // three vectors.
            std::memcpy(rows, values, sizeof(values));
        }
    } // namespace

    // ---- Program ----

    void DisplaceMeshProgram::declareParameters()
    {
        using namespace Rendering;
        // Source and displaced geometry lie in the store's one index buffer and one vertex buffer.
        // A pass reads one range and writes another range of the same buffer, hence the read-write
        // access.
        DeclareParameter(m_indexBuffer, "IndexBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_vertexBuffer, "VertexBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_constantBuffer, "ConstantBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_proceduralMeshBuffer, "ProceduralMeshBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_displacementShader, "DisplacementShader", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_firstIndex, "FirstIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_baseVertex, "BaseVertex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_indexCount, "IndexCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_vertexCount, "VertexCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_params, "Params", SHADER_PARAMETER_ACCESS_READ);
    }

    // Built on the first call, not at program start, and kept. The index copy dispatches it over
    // the source's indices.
    const Rendering::Kernel& DisplaceMeshProgram::GetCopyIndicesKernel()
    {
        static const Rendering::Kernel s_kernel("CopyIndices", 128);
        return s_kernel;
    }

    // Built on the first call like the kernel above, but dispatched over the source's vertices.
    const Rendering::Kernel& DisplaceMeshProgram::GetNoiseDisplaceKernel()
    {
        static const Rendering::Kernel s_kernel("NoiseDisplace", 128);
        return s_kernel;
    }

    namespace Internal
    {
        // Walks the store's linked list of vertex blocks, whose head lies in the store itself, and
        // compares start offsets exactly: an offset in the middle of a block gives 0, as does a
        // missing store.
        uint FindVertexBlockSize(uint baseVertex)
        {
            const Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
            if (!store)
                return 0;
            // m_count carries the in-use flag in the same word as the size, so the flag is masked
            // off before the size is returned.
            for (const Rendering::VertexDataStore::Block* block = &store->m_vertexBlocks; block; block = block->m_next)
                if (block->m_offset == baseVertex)
                    return block->m_count & ~Rendering::VertexDataStore::BLOCK_USED;
            return 0;
        }

        // Called in the middle of displace, when its program, kernel and Params are already set.
        // The other parameters bound here, the default shader among them, stay bound after
        // success, so the caller must bind its own displacement shader afterwards.
        ErrorCode CopyDynamicIndexStreams(const SourceMeshRange& source, const DisplacedMeshRange& displaced)
        {
            using namespace Rendering;
            // Done before any state is saved, so a failed creation can return at once with nothing
            // to restore.
            if (g_defaultDisplacementShader.m_identifier == 0)
                CHECK(g_defaultDisplacementShader.create(DEFAULT_DISPLACEMENT_SOURCE, "main"));

            RenderInterface::SavedState savedState;
            RenderInterface::SaveState(savedState);
            DisplaceMeshProgram& program = g_displaceMeshProgram;
            ShaderParameter& params = program.getParameter(program.m_params);
            // params refers to the program's live slot. The copy is needed because setValue below
            // replaces the caller's amount, mode and transform index with the stream index.
            const ShaderParameter savedParams = params;

            const Kernel& kernel = DisplaceMeshProgram::GetCopyIndicesKernel();
            RenderInterface::s_program = &program;
            RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
            VertexDataStore* store = VertexDataStore::GetInstance();
            program.getParameter(program.m_indexBuffer).setBuffer(store ? store->m_indexBuffer : nullptr);
            // x is where the indices are read, y where they are written.
            program.getParameter(program.m_firstIndex).setValue(glm::uvec2(source.m_firstIndex, displaced.m_firstIndex));
            program.getParameter(program.m_proceduralMeshBuffer).setBuffer(&Scene::s_proceduralMeshBuffer);
            params.setValue(glm::uvec4(displaced.m_streamIndex, 0, 0, 0));
            program.getParameter(program.m_displacementShader).setShader(&g_defaultDisplacementShader);
            program.getParameter(program.m_indexCount).setValue(source.m_indexCount);

            const uint numGroupsX = kernel.calculateNumGroupsX(source.m_indexCount);
            const ErrorCode code = RenderInterface::Dispatch(numGroupsX, 1, 1);
            if (code == ERROR_CODE_NONE)
                params = savedParams;
            RenderInterface::RestoreState(savedState);
            if (code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1)");
            return ERROR_CODE_NONE;
        }
    } // namespace Internal

    // ---- Dissolve displacer ----

    DissolveMeshDisplacer::DissolveMeshDisplacer(const ObjectRef<Mesh>& entity, GeometrySystem* system)
        : MeshDisplacerBase(&TypeRecordOf<DissolveMeshDisplacer>(), entity, system)
    {
        // A failed resize ends the construction early; displace tests the entry count before it
        // writes to the table.
        if (m_bindings.resize(PARAMETER_COUNT) != ERROR_CODE_NONE)
            return;
        for (uint i = 0; i < PARAMETER_COUNT; ++i)
        {
            Procedurals::Internal::SetBindingName(m_bindings.m_entries[i], DISSOLVE_PARAMETER_NAMES[i]);
            m_bindings.m_entries[i].m_kind = Procedurals::Internal::BINDING_KIND_VECTOR;
        }
    }

    DissolveMeshDisplacer::~DissolveMeshDisplacer()
    {
        m_bindings.release();
        // m_shader is filled by the assembly of the mesh's dissolve shader, so its identifier can
        // still be 0 here.
        if (m_shader.m_identifier != 0)
            m_shader.destroy();
        m_generators.clear();
    }

    // Turns the fields into four parameter vectors and dispatches nothing. The first three hold
    // the transform; the fourth packs blend mode, blend amount, dissolve mode and wrap mode into
    // x, y, z and w.
    ErrorCode DissolveMeshDisplacer::displace(Scene&)
    {
        if (m_bindings.m_count < PARAMETER_COUNT)
            return ERROR_CODE_NONE;
        // The function maps the surface into the displacer's own space, hence the inverted
        // placement; the scale is the tiling factor and stays as it is.
        const glm::mat4 matrix = RecomposeMatrixFromComponents(-m_translate, -m_rotate, m_scale);
        const float* m = glm::value_ptr(matrix);
        BindingEntry* parameters = m_bindings.m_entries;
        Procedurals::Internal::SetBindingVector(parameters[0], {m[0], m[1], m[2], m[12]});
        Procedurals::Internal::SetBindingVector(parameters[1], {m[4], m[5], m[6], m[13]});
        Procedurals::Internal::SetBindingVector(parameters[2], {m[8], m[9], m[10], m[14]});
        // Held between 0 and 1: 1.5 becomes 1 and -0.2 becomes 0.
        const float blendAmount = std::min(std::max(m_blendAmount, 0.0f), 1.0f);
        // The whole vector is written first; the three integers then replace the zeros in x, z and
        // w as raw bits, while y stays a float.
        Procedurals::Internal::SetBindingVector(parameters[3], {0.0f, blendAmount, 0.0f, 0.0f});
        Procedurals::Internal::SetBindingUint(parameters[3], m_blendMode);
        std::memcpy(&parameters[3].m_value[2], &m_dissolveMode, sizeof(uint));
        std::memcpy(&parameters[3].m_value[3], &m_dissolveWrapMode, sizeof(uint));
        return ERROR_CODE_NONE;
    }

    // ---- Noise displacer ----

    NoiseMeshDisplacer::NoiseMeshDisplacer(const ObjectRef<Mesh>& entity, GeometrySystem* system)
        : MeshDisplacerBase(&TypeRecordOf<NoiseMeshDisplacer>(), entity, system)
    {
    }

    NoiseMeshDisplacer::~NoiseMeshDisplacer()
    {
        m_shaderSource.clear();
        m_shaderSource.shrink_to_fit();
        if (m_shader.m_identifier != 0)
            m_shader.destroy();
        m_generators.clear();
    }

    // A dead mesh or a lack of storage ends this early with success and without a dispatch;
    // failures to create the shader or to dispatch are returned to the caller.
    ErrorCode NoiseMeshDisplacer::displace(Scene&)
    {
        using namespace Rendering;
        m_shaderSource.clear();
        // This count sizes the outputs and numbers the functions, so it must agree with the
        // validity test in the loop below.
        const uint n = countValidGenerators();
        std::vector<const Shader*> snippets;
        std::vector<const Procedurals::Internal::Bindings*> tables;
        snippets.reserve(n);
        tables.reserve(n);
        for (uint g = 0; g < m_generators.m_count; ++g)
        {
            const System::GeneratorReference& generator = m_generators.m_entries[g];
            if (!IsValidGenerator(generator))
                continue;
            snippets.push_back(generator.m_shader);
            tables.push_back(generator.m_bindings);
        }
        // Receives the merger's rewritten snippets, which need an explicit destroy on each way
        // out.
        std::vector<Shader> outputs(n);
        const auto destroyOutputs = [&outputs]() {
            for (Shader& output : outputs)
                if (output.m_identifier != 0)
                    output.destroy();
        };

        // Counting and merging must see the same lists in the same order, because merge writes the
        // generators' vectors to the front of the range that is sized from this count.
        const uint vectorCount =
            Procedurals::Internal::ShaderMerger::CalculateBindingCounts(snippets.data(), tables.data(), n, nullptr, nullptr);
        // The generators' values, then the three rows of the transform that takes the vertex's
        // coordinate into the displacer's space. Without generators the range is taken only once
        // a dispatch follows.
        BufferRange constants = vectorCount != 0
                                    ? RenderInterface::AllocateConstantBuffer<Size16>(vectorCount + TRANSFORM_VECTOR_COUNT)
                                    : BufferRange{};
        glm::uvec4* mapped = vectorCount != 0 ? Rendering::Internal::MappedRange<glm::uvec4>(constants) : nullptr;
        Procedurals::Internal::ShaderMerger merger{};
        merger.merge(snippets.data(), tables.data(), n, outputs.data(), mapped, nullptr, nullptr);

        for (uint k = 0; k < n; ++k)
        {
            // A snippet the merger could not rewrite keeps its name with an empty body, so that
            // its call still compiles.
            if (outputs[k].m_identifier != 0 && outputs[k].m_head && outputs[k].m_tail)
            {
                // The name goes between the snippet's head and tail, which gives each generator a
                // function of its own: _tgen_0, _tgen_1 and so on.
                m_shaderSource += outputs[k].m_head;
                AppendNumbered(m_shaderSource, "_tgen_%u", k);
                m_shaderSource += outputs[k].m_tail;
            }
            else
            {
                AppendNumbered(m_shaderSource, "void _tgen_%u", k);
                m_shaderSource += "(in vec3 uvw, inout vec4 color)\r\n{\r\n}\r\n";
            }
            m_shaderSource += "\r\n";
        }
        // The generators run in list order on one colour that starts black, each seeing what the
        // last one left. The result is the mean of the channels: (0.9, 0.6, 0.3) gives 0.6. With
        // no generators main returns 0.
        m_shaderSource += "float main(in vec3 uvw)\r\n{\r\n    vec4 color = vec4(vec3(0.0f), 1.0f);\r\n";
        for (uint k = 0; k < n; ++k)
            AppendNumbered(m_shaderSource, "    _tgen_%u(uvw, color);\r\n", k);
        m_shaderSource += "    return dot(color.xyz, vec3(1.0f / 3.0f));\r\n}\r\n";

        if (const ErrorCode code = m_shader.create(m_shaderSource.c_str(), "main"); code != ERROR_CODE_NONE)
        {
            destroyOutputs();
            return REPORT_FAILED_CALL(code, "m_shader.create(m_shaderSource.c_str())");
        }

        const ::Internal::DebugGroupScope group("NoiseDisplacer");
        RenderInterface::SavedState savedState;
        RenderInterface::SaveState(savedState);
        // From here on every return goes through finish, so that the saved state comes back and
        // the outputs are destroyed.
        const auto finish = [&](ErrorCode code) {
            RenderInterface::RestoreState(savedState);
            destroyOutputs();
            return code;
        };

        const Mesh* mesh = m_entity.resolve();
        if (!mesh)
            return finish(ERROR_CODE_NONE);
        // Starts from the mesh's own range. If the mesh has dynamic blocks in use, such as a
        // generator's output, those are read instead. This must be settled before the allocation
        // below, which works on the same mesh's entry.
        Internal::SourceMeshRange source{mesh->m_firstIndex, mesh->m_baseVertex, mesh->m_indexCount, 0};
        if (const Scene::DynamicMeshBlocks* blocks = Scene::s_dynamicMeshBlocks.find(mesh->m_id);
            blocks && blocks->m_used && blocks->m_indexCount != 0)
            source = {blocks->m_firstIndex, blocks->m_baseVertex, blocks->m_indexCount, 0};
        source.m_vertexCount = Internal::FindVertexBlockSize(source.m_baseVertex);

        const Scene::DrawRange blocks =
            Scene::AllocateDynamicMeshBlocks(mesh->m_id, source.m_indexCount, source.m_vertexCount);
        // An index count of 0 is how a failed allocation shows. It is logged but returned as
        // success.
        if (blocks.m_indexCount == 0)
        {
            LOG_MESSAGE("Failed to allocate dynamic mesh storage; cannot displace vertices (0x%x: %s)",
                        ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            return finish(ERROR_CODE_NONE);
        }
        const uint* streamIndex = Scene::s_meshStreamIndices.find(mesh->m_id);
        const Internal::DisplacedMeshRange displaced{blocks.m_firstIndex, blocks.m_baseVertex, blocks.m_indexCount,
                                                     streamIndex ? *streamIndex : ObjectBase::NO_ID};

        DisplaceMeshProgram& program = g_displaceMeshProgram;
        const Kernel& kernel = DisplaceMeshProgram::GetNoiseDisplaceKernel();
        // Program, kernel and Params can be set before the index copy because that function puts
        // them back.
        RenderInterface::s_program = &program;
        RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
        // x: the amount; y: the coordinate mode and z: the transform's first vector, as bits.
        program.getParameter(program.m_params)
            .setValue(glm::uvec4(FloatBits(m_displaceAmount * m_blendAmount), m_mode, vectorCount, 0));

        if (const ErrorCode code = Internal::CopyDynamicIndexStreams(source, displaced); code != ERROR_CODE_NONE)
            return finish(REPORT_FAILED_CALL(code, "Internal::CopyDynamicIndexStreams(originalMesh, displacedMesh)"));

        if (vectorCount == 0)
        {
            constants = RenderInterface::AllocateConstantBuffer<Size16>(TRANSFORM_VECTOR_COUNT);
            mapped = Rendering::Internal::MappedRange<glm::uvec4>(constants);
        }
        // merge has filled vectors 0 to vectorCount - 1. With a vectorCount of 5 the transform
        // takes vectors 5, 6 and 7 of a range of 8, and Params.z holds the 5.
        if (mapped)
            WriteTransformRows(mapped + vectorCount, m_translate, m_rotate, m_scale);
        VertexDataStore* store = VertexDataStore::GetInstance();
        program.getParameter(program.m_vertexBuffer).setBuffer(store ? store->m_vertexBuffer : nullptr);
        program.getParameter(program.m_baseVertex).setValue(glm::uvec2(source.m_baseVertex, displaced.m_baseVertex));
        program.getParameter(program.m_vertexCount).setValue(source.m_vertexCount);
        Rendering::Internal::BindRange(program, program.m_constantBuffer, constants);
        // Must come after the index copy, which leaves the default shader in this slot.
        program.getParameter(program.m_displacementShader).setShader(&m_shader);
        const uint numGroupsX = kernel.calculateNumGroupsX(source.m_vertexCount);
        const ErrorCode code = RenderInterface::Dispatch(numGroupsX, 1, 1);
        if (code != ERROR_CODE_NONE)
            return finish(REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1)"));
        // The program outlives this call, so it must not go on referring to this displacer's
        // shader and constant range.
        program.resetBindings();
        return finish(ERROR_CODE_NONE);
    }
}
