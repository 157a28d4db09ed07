#include "Geometry/MeshGenerators.h"

#include "Geometry/GeometrySystem.h"

namespace Geometry
{
    GenerateFieldProgram g_generateFieldProgram;
    GenerateMeshProgram g_generateMeshProgram;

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
    }

    ErrorCode ProceduralMeshGenerator::generate(Scene&)
    {
        return ERROR_CODE_NONE;
    }
}
