#pragma once

#include "Geometry/MeshComponentBase.h"
#include "Rendering/Buffer.h"
#include "Rendering/Program.h"
#include "Rendering/Rendering.h"

#include <glm/vec3.hpp>

namespace Geometry
{
    class ProceduralMeshGenerator;

    namespace Internal
    {
        // What a cached generation depends on besides the field itself: a change of any of these
        // regenerates the triangles. The procedural is left out on purpose, so that an animated
        // SDF does not defeat the cache.
        struct GeneratorParameters
        {
            glm::vec3 m_boundsMin{0.0f};
            glm::vec3 m_boundsMax{0.0f};
            bool m_smoothNormals = false;
            glm::uvec3 m_gridResolution{0u};
            float m_isoSurfaceThreshold = 0.0f;

            bool operator==(const GeneratorParameters& other) const = default;
        };

        // The key of the generator's current mesh bounds and fields.
        GeneratorParameters PackGeneratorParameters(const ProceduralMeshGenerator& generator);
    }

    // Turns the distance field of a Procedural into triangles on the GPU every frame (marching
    // cubes over the mesh's local bounds). The triangle count reaches the CPU five frames late,
    // through a ring of read-back buffers, and only grows the storage; the draw takes the real
    // count from the GPU.
    class ProceduralMeshGenerator : public MeshGeneratorBase
    {
    public:
        static constexpr uint NO_BLOCK = 0xFFFFFFFFu;
        static constexpr uint DEFAULT_TRIANGLE_CAPACITY = 0x20000;

        ProceduralMeshGenerator(const ObjectRef<Mesh>& entity, GeometrySystem* system);
        ~ProceduralMeshGenerator() override;

        // 0 also when nothing could be generated (invalid input, storage exhausted).
        ErrorCode generate(Scene& scene) override;

        // Written by the node every frame.
        bool m_smoothNormals = true;
        bool m_cacheTriangles = false;
        ObjectRef<Procedural> m_procedural;
        glm::uvec3 m_gridResolution{128};
        float m_isoSurfaceThreshold = 0.0f;

        Rendering::StorageBuffer<uint> m_readbackBuffers[Rendering::FRAME_POOL_COUNT];
        Rendering::AsyncReadback<uint> m_readback;
        // The GPU keeps the generated counts here for the single-thread kernels.
        Rendering::StorageBuffer<uint> m_vertexCountBuffer;
        // Triangles the storage is sized for; only grows.
        uint m_triangleCapacity = DEFAULT_TRIANGLE_CAPACITY;
        // The last count read back; the node shows it as the mesh's triangle count.
        uint m_requiredTriangleCount = 0;

        // The generator's own blocks, held in cache mode only.
        uint m_heldFirstIndex = NO_BLOCK;
        uint m_heldBaseVertex = NO_BLOCK;
        uint m_heldIndexCount = 0;
        uint m_heldVertexCount = 0;
        Internal::GeneratorParameters m_cacheKey;

    private:
        bool m_storageFailureLogged = false;

        // {triangle vertices the field needs, indices written}.
        static constexpr uint VERTEX_COUNT_ELEMENTS = 2;

        bool holdsBlocks() const;
        void freeHeldBlocks();
        // 3 N indices and vertices: the scene's dynamic blocks, or in cache mode blocks of the
        // generator's own. No indices when the store has no room.
        Scene::DrawRange acquireStorage(uint meshId, uint count);
        // The cached frame: only the mesh's record is written again.
        ErrorCode writeCachedMesh(uint meshId);
    };

    // Samples a Procedural's distance function at the cell centres of a grid into a 3D texture.
    class GenerateFieldProgram : public Rendering::ProgramDeclaration<GenerateFieldProgram>
    {
    public:
        static constexpr const char* s_name = "GenerateField";

        GenerateFieldProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetEvaluateSDFShaderKernel();

        uint m_constantBuffer;
        uint m_rwSDFBuffer;
        uint m_sdfShader;
        uint m_gridBias;
        uint m_gridScale;
        uint m_gridResolutionInverse;
    };

    // Marches a sampled field into the vertex data store.
    class GenerateMeshProgram : public Rendering::ProgramDeclaration<GenerateMeshProgram>
    {
    public:
        static constexpr const char* s_name = "GenerateMesh";
        static constexpr uint EMIT_GROUP_SIZE = 64;

        GenerateMeshProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetEmitTrianglesKernel();
        static const Rendering::Kernel& GetEvaluateCellsKernel();
        static const Rendering::Kernel& GetWriteProceduralMeshKernel();
        static const Rendering::Kernel& GetWriteProceduralVertexCountKernel();
        static const Rendering::Kernel& GetWriteMarchingCubesArgsKernel();

        uint m_sdfBuffer;
        uint m_cellBuffer;
        uint m_cellCountBuffer;
        uint m_indexBuffer;
        uint m_vertexBuffer;
        uint m_vertexCountBuffer;
        uint m_vertexIndexBuffer;
        uint m_numVerticesBuffer;
        uint m_triangleTableBuffer;
        uint m_asyncReadbackBuffer;
        uint m_proceduralMeshBuffer;
        uint m_dispatchCommandBuffer;
        uint m_gridBias;
        uint m_gridScale;
        uint m_gridResolution;
        uint m_gridResolutionInverse;
        uint m_isoSurfaceThreshold;
        uint m_proceduralMeshIndex;
        uint m_maxTriangleCount;
        uint m_fieldDerivatives;
        uint m_firstIndex;
        uint m_baseVertex;
        uint m_groupSize;
    };

    extern GenerateFieldProgram g_generateFieldProgram;
    extern GenerateMeshProgram g_generateMeshProgram;
}

REFLECT_TYPE(Geometry::ProceduralMeshGenerator, "Geometry::ProceduralMeshGenerator");
REFLECT_TYPE(Geometry::GenerateFieldProgram, "Geometry::GenerateFieldProgram");
REFLECT_TYPE(Geometry::GenerateMeshProgram, "Geometry::GenerateMeshProgram");
