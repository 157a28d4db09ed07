#pragma once

#include "Geometry/MeshComponentBase.h"
#include "Procedurals/Bindings.h"
#include "Rendering/Buffer.h"
#include "Rendering/Program.h"
#include "Rendering/Rendering.h"
#include "Rendering/Shader.h"

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <string>
#include <vector>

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
    // count from the GPU. A field that reads nothing but its code, its constants and volumes of
    // known content versions is meshed again only when they, the cache key or the storage change:
    // the mesh's dynamic blocks still hold the triangles its last generation wrote.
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

        // Outside cache mode: the content key of the field whose triangles the mesh's dynamic
        // blocks hold, and those blocks. The key is empty when the last generation's field could
        // not be keyed or the generation failed.
        std::string m_fieldKey;
        uint m_fieldFirstIndex = NO_BLOCK;
        uint m_fieldBaseVertex = NO_BLOCK;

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
        // A frame that keeps the triangles of the last generation: the mesh's record, and with
        // reportCount their count in this frame's read-back slot, so that the ring keeps running.
        ErrorCode registerMesh(uint meshId, bool reportCount);
    };

    // A height-field terrain over the mesh's local XZ square [-100, 100]^2, rebuilt every frame:
    // the CPU refines a quadtree of patches around the camera, the GPU writes 32 x 32 quads per
    // patch with heights from a height function that the texture and the generator chain make.
    class TerrainMeshGenerator : public MeshGeneratorBase
    {
    public:
        static constexpr uint PATCH_SIZE = 32;
        static constexpr uint PATCH_VERTEX_COUNT = (PATCH_SIZE + 1) * (PATCH_SIZE + 1);
        // The heights the vertices of a patch read: its lattice and the ring of points around it.
        static constexpr uint PATCH_HEIGHT_COUNT = (PATCH_SIZE + 3) * (PATCH_SIZE + 3);
        static constexpr uint PATCH_TRIANGLE_COUNT = PATCH_SIZE * PATCH_SIZE * 2;
        static constexpr uint PATCH_INDEX_COUNT = PATCH_TRIANGLE_COUNT * 3;
        static constexpr float TERRAIN_MIN = -100.0f;
        static constexpr float TERRAIN_MAX = 100.0f;
        // log2(PATCH_SIZE) - 1: a coarser neighbour's edge quad then spans at most 16 of ours.
        static constexpr uint MAX_LEVEL_DIFFERENCE = 4;
        // The most patches whose indices a 32-bit count still addresses. Refinement stops once
        // the leaves pass it: such a terrain cannot be stored, and the tree stays bounded
        // whatever the LOD settings.
        static constexpr uint64 MAX_PATCH_COUNT = 0xFFFFFFFFull / PATCH_INDEX_COUNT;

        enum Side : uint
        {
            SIDE_FRONT = 0, // z = minimum
            SIDE_LEFT = 1,  // x = minimum
            SIDE_RIGHT = 2, // x = maximum
            SIDE_BACK = 3,  // z = maximum
        };

        struct QuadtreeNode
        {
            uint m_level = 0;
            // Level differences to the neighbours, from the most significant byte: front, left,
            // right, back.
            uint m_neighbourLevels = 0;
            bool m_splitPending = true;
            float m_minX = 0.0f;
            float m_minZ = 0.0f;
            float m_maxX = 0.0f;
            float m_maxZ = 0.0f;
            QuadtreeNode* m_children[4] = {};
        };

        struct Patch
        {
            uint m_level;
            uint m_neighbourLevels;
            float m_minX;
            float m_minZ;
            float m_maxX;
            float m_maxZ;
        };

        // The level difference towards a side from a packed neighbour-level word.
        static uint GetLevelDifference(uint neighbourLevels, Side side)
        {
            return (neighbourLevels >> (24 - 8 * uint(side))) & 0xFFu;
        }

        TerrainMeshGenerator(const ObjectRef<Mesh>& entity, GeometrySystem* system);
        ~TerrainMeshGenerator() override;

        // 0 also when nothing could be generated (no patch, no storage).
        ErrorCode generate(Scene& scene) override;

        // The CPU half of a generation: the quadtree around the camera (a world position) for
        // the mesh's matrix, flattened into m_patches.
        void buildPatches(const glm::mat4& meshMatrix, const glm::vec3& cameraPosition);

        // Written by the node every frame.
        ObjectRef<Texture> m_texture;
        uint m_maxLodCount = 5;
        float m_lodThreshold = 1.0f;
        float m_heightScale = 1.0f;
        bool m_useDetailedNormals = true;

        std::vector<Patch> m_patches;
        std::string m_shaderSource;
        // The height from the texture: "Image" (the texture's array location) times "Scale".
        Rendering::Shader m_heightShader;
        Procedurals::Internal::Bindings m_heightBindings;
        System::GeneratorReference m_heightSnippet;
        // 2048 per patch of the last generation that got its storage.
        uint m_triangleCount = 0;

        // A flat terrain: height 0 everywhere.
        static Rendering::Shader s_defaultTerrainShader;

    private:
        // One refinement pass below the node; true when a leaf split. The neighbours may be null.
        bool refine(QuadtreeNode& node, QuadtreeNode* const neighbours[4]);
        bool splitLeaf(QuadtreeNode& leaf);
        void collectPatches(const QuadtreeNode& node);
        void releaseChildren(QuadtreeNode& node);
        // The terrain shader of the mesh for this frame, or null when the terrain is flat.
        ErrorCode buildTerrainShader(uint meshId, Scene::ShaderRecord*& terrainShader);
        // From the merged snippets (the n generators', the height's, the n slopes'), appends
        // the slope snippets, renamed "_tslope_k", and TerrainAnalyticSlope(uv), which runs them
        // after the height snippet; nothing when one of the snippets is empty.
        void appendAnalyticSlope(const Rendering::Shader* outputs, uint n);
        ErrorCode dispatchPatches(const Scene::DrawRange& blocks, Scene::ShaderRecord* terrainShader);

        // The refinement's inputs while it runs.
        glm::dvec3 m_camera{0.0};
        float m_yA = 0.0f;
        float m_yB = 0.0f;
        uint64 m_leafCount = 0;
        bool m_storageFailureLogged = false;
    };

    // Writes the patches of a terrain into the vertex data store.
    class GenerateTerrainProgram : public Rendering::ProgramDeclaration<GenerateTerrainProgram>
    {
    public:
        static constexpr const char* s_name = "GenerateTerrain";

        GenerateTerrainProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetGeneratePatchIndicesKernel();
        static const Rendering::Kernel& GetGeneratePatchHeightsKernel();
        static const Rendering::Kernel& GetGeneratePatchVerticesKernel();

        uint m_patchLodBuffer;
        uint m_patchFlagsBuffer;
        uint m_patchMinBoundsBuffer;
        uint m_patchMaxBoundsBuffer;
        uint m_terrainConstantBuffer;
        uint m_patchHeightBuffer;
        uint m_indexBuffer;
        uint m_vertexBuffer;
        uint m_terrainShader;
        uint m_firstIndex;
        uint m_baseVertex;
        uint m_patchCount;
        uint m_patchSize;
        uint m_minBounds;
        uint m_maxBounds;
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
        uint m_sdfImage;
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
    extern GenerateTerrainProgram g_generateTerrainProgram;
}

REFLECT_TYPE(Geometry::ProceduralMeshGenerator, "Geometry::ProceduralMeshGenerator");
REFLECT_TYPE(Geometry::TerrainMeshGenerator, "Geometry::TerrainMeshGenerator");
REFLECT_TYPE(Geometry::TerrainMeshGenerator::QuadtreeNode, "Geometry::TerrainMeshGenerator::QuadtreeNode");
REFLECT_TYPE(Geometry::GenerateTerrainProgram, "Geometry::GenerateTerrainProgram");
REFLECT_TYPE(Geometry::GenerateFieldProgram, "Geometry::GenerateFieldProgram");
REFLECT_TYPE(Geometry::GenerateMeshProgram, "Geometry::GenerateMeshProgram");
