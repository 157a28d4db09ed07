#include "Geometry/MeshGenerators.h"

#include "Geometry/GeometrySystem.h"
#include "Geometry/MarchingCubesTables.h"
#include "Internal/DebugGroup.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Texture.h"
#include "Rendering/VertexDataStore.h"
#include "ThreadPool.h"

#include <GL/glew.h>

#include <algorithm>

namespace Geometry
{
    GenerateFieldProgram g_generateFieldProgram;
    GenerateMeshProgram g_generateMeshProgram;

    namespace
    {
        ErrorCode ReportFailedCall(ErrorCode code, uint line, const char* text)
        {
            return ReportError(code, __FILE__, line, "`%s' failed", text);
        }

        // The copy of a procedural's constant vectors into this frame's constants.
        struct ConstantCopy
        {
            const glm::uvec4* m_source;
            glm::uvec4* m_target;
        };

        void CopyConstantItem(ConstantCopy* copy, uint item)
        {
            copy->m_target[item] = copy->m_source[item];
        }

        // The largest storage block a kernel may address; 0 when GL cannot say.
        uint64 GetMaxStorageBlockSize()
        {
            static GLint64 s_size = -1;
            if (s_size < 0)
            {
                GLint64 size = 0;
                glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &size);
                s_size = size;
            }
            return uint64(std::max<GLint64>(s_size, 0));
        }

        // The SDF shader of a live procedural with content, or null.
        const Scene::ShaderRecord* FindSDFShader(const ObjectRef<Procedural>& procedural)
        {
            const Procedural* record = procedural.resolve();
            if (!record || record->m_id >= Scene::s_proceduralShaders.getCount())
                return nullptr;
            const Scene::ShaderRecord& shader = Scene::s_proceduralShaders[record->m_id];
            if (shader.m_shader.m_identifier == 0 || !shader.m_shader.m_source || shader.m_shader.m_source[0] == 0)
                return nullptr;
            return &shader;
        }

        ErrorCode CreateCaseTables()
        {
            using namespace Internal;
            if (!GeometrySystem::s_numVerticesBuffer.getBuffer())
                CHECK(GeometrySystem::s_numVerticesBuffer.create(256, Rendering::CPU_ACCESS_MODE_NONE, g_numVertices));
            if (!GeometrySystem::s_triangleTableBuffer.getBuffer())
                CHECK(GeometrySystem::s_triangleTableBuffer.create(256 * TRI_TABLE_STRIDE,
                                                                   Rendering::CPU_ACCESS_MODE_NONE, g_triTable));
            return ERROR_CODE_NONE;
        }
    } // namespace

    namespace Internal
    {
        GeneratorParameters PackGeneratorParameters(const ProceduralMeshGenerator& generator)
        {
            GeneratorParameters key;
            if (const Mesh* mesh = generator.m_entity.resolve())
            {
                key.m_boundsMin = mesh->m_boundsMin;
                key.m_boundsMax = mesh->m_boundsMax;
            }
            key.m_smoothNormals = generator.m_smoothNormals;
            key.m_gridResolution = generator.m_gridResolution;
            key.m_isoSurfaceThreshold = generator.m_isoSurfaceThreshold;
            return key;
        }
    }

    // ---- Programs ----

    void GenerateFieldProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_constantBuffer, "ConstantBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwSDFBuffer, "RWSDFBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_sdfShader, "SDFShader", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridBias, "GridBias", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridScale, "GridScale", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridResolutionInverse, "GridResolutionInverse", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& GenerateFieldProgram::GetEvaluateSDFShaderKernel()
    {
        static const Rendering::Kernel s_kernel("EvaluateSDFShader", 4, 4, 4);
        return s_kernel;
    }

    void GenerateMeshProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_sdfBuffer, "SDFBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_cellBuffer, "CellBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_cellCountBuffer, "CellCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_indexBuffer, "IndexBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_vertexBuffer, "VertexBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_vertexCountBuffer, "VertexCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_vertexIndexBuffer, "VertexIndexBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_numVerticesBuffer, "NumVerticesBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_triangleTableBuffer, "TriangleTableBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_asyncReadbackBuffer, "AsyncReadbackBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_proceduralMeshBuffer, "ProceduralMeshBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_gridBias, "GridBias", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridScale, "GridScale", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridResolution, "GridResolution", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridResolutionInverse, "GridResolutionInverse", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_isoSurfaceThreshold, "IsoSurfaceThreshold", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_proceduralMeshIndex, "ProceduralMeshIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxTriangleCount, "MaxTriangleCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_fieldDerivatives, "FieldDerivatives", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_firstIndex, "FirstIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_baseVertex, "BaseVertex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_groupSize, "GroupSize", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& GenerateMeshProgram::GetEmitTrianglesKernel()
    {
        static const Rendering::Kernel s_kernel("EmitTriangles", EMIT_GROUP_SIZE);
        return s_kernel;
    }

    const Rendering::Kernel& GenerateMeshProgram::GetEvaluateCellsKernel()
    {
        static const Rendering::Kernel s_kernel("EvaluateCells", 4, 4, 4);
        return s_kernel;
    }

    const Rendering::Kernel& GenerateMeshProgram::GetWriteProceduralMeshKernel()
    {
        static const Rendering::Kernel s_kernel("WriteProceduralMesh", 1);
        return s_kernel;
    }

    const Rendering::Kernel& GenerateMeshProgram::GetWriteProceduralVertexCountKernel()
    {
        static const Rendering::Kernel s_kernel("WriteProceduralVertexCount", 1);
        return s_kernel;
    }

    const Rendering::Kernel& GenerateMeshProgram::GetWriteMarchingCubesArgsKernel()
    {
        static const Rendering::Kernel s_kernel("WriteMarchingCubesArgs", 1);
        return s_kernel;
    }

    // ---- Generator ----

    ProceduralMeshGenerator::ProceduralMeshGenerator(const ObjectRef<Mesh>& entity, GeometrySystem* system)
        : MeshGeneratorBase(&TypeRecordOf<ProceduralMeshGenerator>(), entity, system)
    {
    }

    ProceduralMeshGenerator::~ProceduralMeshGenerator()
    {
        freeHeldBlocks();
        if (m_vertexCountBuffer.getBuffer())
            m_vertexCountBuffer.destroy();
        for (Rendering::StorageBuffer<uint>& buffer : m_readbackBuffers)
            if (buffer.getBuffer())
                buffer.destroy();
        m_procedural = ObjectRef<Procedural>();
        m_generators.clear();
    }

    void ProceduralMeshGenerator::freeHeldBlocks()
    {
        Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
        if (store && m_heldFirstIndex != NO_BLOCK)
            store->freeIndexBlock(m_heldFirstIndex);
        if (store && m_heldBaseVertex != NO_BLOCK)
            store->freeVertexBlock(m_heldBaseVertex);
        m_heldFirstIndex = NO_BLOCK;
        m_heldBaseVertex = NO_BLOCK;
        m_heldIndexCount = 0;
        m_heldVertexCount = 0;
    }

    bool ProceduralMeshGenerator::holdsBlocks() const
    {
        return m_heldFirstIndex != NO_BLOCK && m_heldBaseVertex != NO_BLOCK;
    }

    Scene::DrawRange ProceduralMeshGenerator::acquireStorage(uint meshId, uint count)
    {
        if (!m_cacheTriangles)
        {
            freeHeldBlocks();
            return Scene::AllocateDynamicMeshBlocks(meshId, count, count);
        }
        if (holdsBlocks() && (m_heldIndexCount < count || m_heldVertexCount < count))
            freeHeldBlocks();
        if (!holdsBlocks())
        {
            Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
            uint firstIndex = 0;
            uint baseVertex = 0;
            if (!store || !store->allocateIndexBlock(count, firstIndex))
                return {};
            if (!store->allocateVertexBlock(count, baseVertex))
            {
                store->freeIndexBlock(firstIndex);
                return {};
            }
            m_heldFirstIndex = firstIndex;
            m_heldBaseVertex = baseVertex;
            m_heldIndexCount = count;
            m_heldVertexCount = count;
        }
        return Scene::SetDynamicMeshBlocks(meshId, m_heldIndexCount, m_heldFirstIndex, m_heldBaseVertex);
    }

    ErrorCode ProceduralMeshGenerator::writeCachedMesh(uint meshId)
    {
        using namespace Rendering;
        const uint streamIndex = Scene::AcquireMeshStreamIndex(meshId);
        Scene::SetDynamicMeshBlocks(meshId, m_heldIndexCount, m_heldFirstIndex, m_heldBaseVertex);
        const ::Internal::DebugGroupScope group("WriteProceduralMesh");
        const Rendering::Internal::RenderStateScope renderState;
        GenerateMeshProgram& program = g_generateMeshProgram;
        RenderInterface::s_program = &program;
        RenderInterface::s_computePipelineState =
            GenerateMeshProgram::GetWriteProceduralMeshKernel().getComputePipelineState();
        program.getParameter(program.m_vertexCountBuffer).setBuffer(&m_vertexCountBuffer);
        program.getParameter(program.m_proceduralMeshIndex).setValue(streamIndex);
        program.getParameter(program.m_proceduralMeshBuffer).setBuffer(&Scene::s_proceduralMeshBuffer);
        const ErrorCode code = RenderInterface::Dispatch(1, 1, 1);
        program.resetBindings();
        if (code != ERROR_CODE_NONE)
            return ReportFailedCall(code, __LINE__, "Rendering::RenderInterface::Dispatch(1, 1, 1)");
        return ERROR_CODE_NONE;
    }

    ErrorCode ProceduralMeshGenerator::generate(Scene&)
    {
        using namespace Rendering;
        const Mesh* mesh = m_entity.resolve();
        const Scene::ShaderRecord* sdf = FindSDFShader(m_procedural);
        const glm::uvec3 resolution = m_gridResolution;
        if (!mesh || !sdf || glm::any(glm::lessThanEqual(mesh->m_boundsMax, mesh->m_boundsMin)) ||
            resolution.x == 0 || resolution.y == 0 || resolution.z == 0)
        {
            m_requiredTriangleCount = 0;
            return ERROR_CODE_NONE;
        }

        // The cell list and the vertex indices are single storage blocks of one word per grid
        // point: a grid whose block GL cannot address fails before any storage is taken.
        const uint64 pointCount = uint64(resolution.x) * resolution.y * resolution.z;
        if (pointCount * sizeof(uint) > GetMaxStorageBlockSize())
        {
            m_requiredTriangleCount = 0;
            LOG_ONCE("Cannot generate a procedural mesh on a %ux%ux%u grid: its cell list exceeds the %llu bytes of a "
                     "storage block (0x%x: %s)",
                     resolution.x, resolution.y, resolution.z, (unsigned long long)GetMaxStorageBlockSize(),
                     ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            return ERROR_CODE_OUT_OF_MEMORY;
        }

        const uint readback = m_readback.read(m_readbackBuffers);
        if (m_readback.m_ringIndex != AsyncReadback<uint>::NOT_STARTED && m_readback.m_ringIndex >= FRAME_POOL_COUNT)
            m_requiredTriangleCount = readback;
        if (m_triangleCapacity < m_requiredTriangleCount)
        {
            const uint64 grown = uint64(m_triangleCapacity) + (uint64(m_triangleCapacity) + 1) / 2;
            m_triangleCapacity = grown > m_requiredTriangleCount ? uint(std::min<uint64>(grown, 0xFFFFFFFFu))
                                                                 : m_requiredTriangleCount;
        }
        const uint capacity = m_triangleCapacity;

        if (m_cacheTriangles && holdsBlocks() && Internal::PackGeneratorParameters(*this) == m_cacheKey &&
            uint64(m_heldIndexCount) >= 3ull * capacity && uint64(m_heldVertexCount) >= 3ull * capacity)
            return writeCachedMesh(mesh->m_id);

        const uint64 storageCount64 = 3ull * capacity;
        const uint storageCount = storageCount64 <= 0xFFFFFFFFu ? uint(storageCount64) : 0;
        const Scene::DrawRange blocks =
            storageCount != 0 ? acquireStorage(mesh->m_id, storageCount) : Scene::DrawRange{};
        if (blocks.m_indexCount == 0)
        {
            // Tried again every frame, said once until it succeeds.
            if (!m_storageFailureLogged)
                LOG_MESSAGE("Failed to allocate procedural mesh with %u triangles (0x%x: %s)", capacity,
                            ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            m_storageFailureLogged = true;
            return ERROR_CODE_NONE;
        }
        m_storageFailureLogged = false;

        const uint streamIndex = Scene::AcquireMeshStreamIndex(mesh->m_id);
        const Rendering::Internal::RenderStateScope renderState;
        GenerateFieldProgram& fieldProgram = g_generateFieldProgram;
        GenerateMeshProgram& meshProgram = g_generateMeshProgram;
        const auto fail = [&](ErrorCode code, uint line, const char* text) {
            meshProgram.resetBindings();
            fieldProgram.resetBindings();
            return ReportFailedCall(code, line, text);
        };

        const glm::vec3 boundsMin = mesh->m_boundsMin;
        const glm::vec3 extent = mesh->m_boundsMax - mesh->m_boundsMin;
        const glm::vec3 resolutionInverse = 1.0f / glm::vec3(resolution);
        const uint groupsX = (resolution.x + 3) / 4;
        const uint groupsY = (resolution.y + 3) / 4;
        const uint groupsZ = (resolution.z + 3) / 4;

        // Field pass.
        Texture3D& field = Internal::AcquireFieldTexture(resolution.x, resolution.y, resolution.z);
        const uint constantCount = uint(sdf->m_parameters.size());
        BufferRange constants;
        if (constantCount != 0)
        {
            constants = RenderInterface::AllocateConstantBuffer<Size16>(constantCount);
            ConstantCopy copy{sdf->m_parameters.data(), Rendering::Internal::MappedRange<glm::uvec4>(constants)};
            if (!copy.m_target)
                return fail(ERROR_CODE_OUT_OF_MEMORY, __LINE__, "Rendering::RenderInterface::AllocateConstantBuffer");
            ThreadPool::ParallelFor(constantCount, 64, &ThreadPool::ParallelForJob<&CopyConstantItem>, &copy);
        }
        Scene::CacheProceduralBuffers(m_procedural);
        // The programs bind the caches from the shared resources.
        Program::SharedResources& shared = Program::s_sharedResources;
        std::copy(std::begin(Scene::s_bufferCache), std::end(Scene::s_bufferCache), shared.m_bufferCache);
        std::copy(std::begin(Scene::s_volumeCache), std::end(Scene::s_volumeCache), shared.m_volumeCache);

        RenderInterface::s_program = &fieldProgram;
        RenderInterface::s_computePipelineState =
            GenerateFieldProgram::GetEvaluateSDFShaderKernel().getComputePipelineState();
        if (constantCount != 0)
            Rendering::Internal::BindRange(fieldProgram, fieldProgram.m_constantBuffer, constants);
        fieldProgram.getParameter(fieldProgram.m_rwSDFBuffer).setImage(&field);
        fieldProgram.getParameter(fieldProgram.m_sdfShader).setShader(const_cast<Shader*>(&sdf->m_shader));
        fieldProgram.getParameter(fieldProgram.m_gridBias).setValue(boundsMin + 0.5f * extent * resolutionInverse);
        fieldProgram.getParameter(fieldProgram.m_gridScale).setValue(extent);
        fieldProgram.getParameter(fieldProgram.m_gridResolutionInverse).setValue(resolutionInverse);
        {
            const ::Internal::DebugGroupScope group("EvaluateSDF");
            if (const ErrorCode code = RenderInterface::Dispatch(groupsX, groupsY, groupsZ); code != ERROR_CODE_NONE)
                return fail(code, __LINE__, "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, numGroupsZ)");
        }

        // Mesh pass setup.
        const BufferRange dispatchCommand = RenderInterface::AllocateDispatchCommands(1);
        const BufferRange cells = GpuScratch::Allocate<Size4>(uint(pointCount));
        const BufferRange cellCount = GpuScratch::Allocate<Size4>(1);
        const BufferRange cellFirstVertices = GpuScratch::Allocate<Size4>(uint(pointCount));
        for (const BufferRange* range : {&dispatchCommand, &cells, &cellCount, &cellFirstVertices})
            if (const ErrorCode code = Rendering::Internal::CheckRange(*range); code != ERROR_CODE_NONE)
                return fail(code, __LINE__, "Rendering::GpuScratch::Allocate");
        if (!m_vertexCountBuffer.getBuffer())
            if (const ErrorCode code = m_vertexCountBuffer.create(VERTEX_COUNT_ELEMENTS); code != ERROR_CODE_NONE)
                return fail(code, __LINE__, "m_vertexCountBuffer.create(1)");
        if (const ErrorCode code = CreateCaseTables(); code != ERROR_CODE_NONE)
            return fail(code, __LINE__, "CreateCaseTables()");

        VertexDataStore* store = VertexDataStore::GetInstance();
        GenerateMeshProgram& program = meshProgram;
        const float step = 0.1f * std::max(extent.x, std::max(extent.y, extent.z));
        StorageBuffer<uint>& readbackSlot = m_readbackBuffers[m_readback.m_ringIndex % FRAME_POOL_COUNT];
        RenderInterface::s_program = &program;
        program.getParameter(program.m_sdfBuffer).setTexture(&field);
        Rendering::Internal::BindRange(program, program.m_cellBuffer, cells);
        Rendering::Internal::BindRange(program, program.m_cellCountBuffer, cellCount);
        program.getParameter(program.m_indexBuffer).setBuffer(store->m_indexBuffer);
        program.getParameter(program.m_vertexBuffer).setBuffer(store->m_vertexBuffer);
        program.getParameter(program.m_vertexCountBuffer).setBuffer(&m_vertexCountBuffer);
        Rendering::Internal::BindRange(program, program.m_vertexIndexBuffer, cellFirstVertices);
        program.getParameter(program.m_numVerticesBuffer).setBuffer(&GeometrySystem::s_numVerticesBuffer);
        program.getParameter(program.m_triangleTableBuffer).setBuffer(&GeometrySystem::s_triangleTableBuffer);
        program.getParameter(program.m_asyncReadbackBuffer).setBuffer(&readbackSlot);
        program.getParameter(program.m_proceduralMeshBuffer).setBuffer(&Scene::s_proceduralMeshBuffer);
        Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommand);
        program.getParameter(program.m_gridBias).setValue(boundsMin);
        program.getParameter(program.m_gridScale).setValue(extent);
        program.getParameter(program.m_gridResolution).setValue(resolution);
        program.getParameter(program.m_gridResolutionInverse).setValue(resolutionInverse);
        program.getParameter(program.m_isoSurfaceThreshold).setValue(m_isoSurfaceThreshold);
        program.getParameter(program.m_proceduralMeshIndex).setValue(streamIndex);
        program.getParameter(program.m_maxTriangleCount).setValue(capacity);
        program.getParameter(program.m_fieldDerivatives).setValue(step * resolutionInverse / extent);
        program.getParameter(program.m_firstIndex).setValue(blocks.m_firstIndex);
        program.getParameter(program.m_baseVertex).setValue(blocks.m_baseVertex);
        program.getParameter(program.m_groupSize).setValue(GenerateMeshProgram::EMIT_GROUP_SIZE);

        {
            const ::Internal::DebugGroupScope group("EvaluateCells");
            if (const ErrorCode code = RenderInterface::Clear(*cellCount.m_texture, cellCount.m_start, 1);
                code != ERROR_CODE_NONE)
                return fail(code, __LINE__, "Rendering::RenderInterface::Clear(cellCountBuffer)");
            if (const ErrorCode code = RenderInterface::Clear(m_vertexCountBuffer); code != ERROR_CODE_NONE)
                return fail(code, __LINE__, "Rendering::RenderInterface::Clear(m_vertexCountBuffer)");
            RenderInterface::s_computePipelineState =
                GenerateMeshProgram::GetEvaluateCellsKernel().getComputePipelineState();
            if (const ErrorCode code = RenderInterface::Dispatch(groupsX, groupsY, groupsZ); code != ERROR_CODE_NONE)
                return fail(code, __LINE__, "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, numGroupsZ)");
        }

        {
            const ::Internal::DebugGroupScope group("EmitTriangles");
            RenderInterface::s_computePipelineState =
                GenerateMeshProgram::GetWriteMarchingCubesArgsKernel().getComputePipelineState();
            if (const ErrorCode code = RenderInterface::Dispatch(1, 1, 1); code != ERROR_CODE_NONE)
                return fail(code, __LINE__, "Rendering::RenderInterface::Dispatch(1, 1, 1)");
            // The command is read as indirect arguments next: it must not stay bound for writing.
            Rendering::Internal::RedeclareParameter(program.getParameter(program.m_dispatchCommandBuffer));
            const Rendering::Internal::SwitchScope flatNormals(GeometrySystem::s_useFlatNormals, !m_smoothNormals);
            RenderInterface::s_computePipelineState =
                GenerateMeshProgram::GetEmitTrianglesKernel().getComputePipelineState();
            if (const ErrorCode code = RenderInterface::DispatchIndirect(dispatchCommand.m_start);
                code != ERROR_CODE_NONE)
                return fail(code, __LINE__,
                            "Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)");
        }

        if (m_cacheTriangles)
        {
            // Every slot gets this generation's count, and the ring starts over: the count read
            // five frames from now is this one whichever slot it comes from.
            RenderInterface::s_computePipelineState =
                GenerateMeshProgram::GetWriteProceduralVertexCountKernel().getComputePipelineState();
            const uint current = m_readback.m_ringIndex % FRAME_POOL_COUNT;
            for (uint k = 0; k < FRAME_POOL_COUNT; ++k)
            {
                if (k == current)
                    continue;
                program.getParameter(program.m_asyncReadbackBuffer).setBuffer(&m_readbackBuffers[k]);
                if (const ErrorCode code = RenderInterface::Dispatch(1, 1, 1); code != ERROR_CODE_NONE)
                    return fail(code, __LINE__, "Rendering::RenderInterface::Dispatch(1, 1, 1)");
            }
            m_readback.m_ringIndex = AsyncReadback<uint>::NOT_STARTED;
        }

        meshProgram.resetBindings();
        fieldProgram.resetBindings();
        m_cacheKey = Internal::PackGeneratorParameters(*this);
        return ERROR_CODE_NONE;
    }
}
