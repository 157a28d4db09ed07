#pragma once

#include "Geometry/MeshComponentBase.h"
#include "Rendering/Buffer.h"
#include "Rendering/Program.h"
#include "Rendering/Rendering.h"
#include "Rendering/Texture.h"
#include "SparseArray.h"
#include "System/ComponentList.h"
#include "System/SystemBase.h"

#include <atomic>
#include <map>
#include <type_traits>

namespace Rendering
{
    class ContextSwitch;
    struct RenderInstance;
}

namespace Geometry
{
    namespace Internal
    {
        // A 3D scratch field of the marching-cubes generator, kept while some generator
        // acquires it every frame.
        struct FieldTexture
        {
            uint m_useMark = 0;
            Rendering::Texture3D m_texture;
        };

        struct FieldTextureSize
        {
            uint m_x;
            uint m_y;
            uint m_z;

            bool operator<(const FieldTextureSize& other) const
            {
                if (m_x != other.m_x)
                    return m_x < other.m_x;
                if (m_y != other.m_y)
                    return m_y < other.m_y;
                return m_z < other.m_z;
            }
        };

        // The cached field of that size, marked used for this frame; created (R16F, one level,
        // linear sampling) on first acquisition. A texture whose creation failed is handed out
        // uncreated and dropped by the next flush.
        Rendering::Texture3D& AcquireFieldTexture(uint sizeX, uint sizeY, uint sizeZ);
    }

    // Recomputes the vertex normals of a mesh's dynamic vertices from its triangles.
    class GenerateNormalsProgram : public Rendering::ProgramDeclaration<GenerateNormalsProgram>
    {
    public:
        static constexpr const char* s_name = "GenerateNormals";
        // Words of a vertex's normal sum: enough that no number of triangles around one vertex
        // can overflow it.
        static constexpr uint NORMAL_SUM_WORDS = 4;

        GenerateNormalsProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetAccumulateNormalsKernel();
        static const Rendering::Kernel& GetResolveNormalsKernel();

        uint m_shapeBuffer;
        uint m_indexBuffer;
        uint m_vertexBuffer;
        uint m_vertexNormalBuffer;
        uint m_proceduralMeshBuffer;
        uint m_proceduralMeshIndex;
        uint m_vertexCount;
        uint m_indexCount;
    };

    // Runs the generators and displacers that nodes attach to meshes, every frame, mesh by mesh
    // in priority order: displaced meshes get their normals recomputed on the GPU, and the
    // dissolve displacers of a mesh are assembled into its dissolve shader, once per distinct
    // chain of dissolve keys and shared by the other meshes of that chain.
    class GeometrySystem : public System::SystemBase
    {
    public:
        static constexpr uint CAPACITY = 32768;
        // The starting value of a mesh's dissolve-chain hash.
        static constexpr uint64 CHAIN_HASH_SEED = 0x12345678;

        GeometrySystem();
        ~GeometrySystem() override;

        // A new component of type T at the end of the mesh's list (a generator's or a displacer's
        // by T's base), or null when the mesh does not
        // resolve (logged once per T) or T's pool is exhausted. Its order key is its position.
        template <typename T>
        T* addComponent(const ObjectRef<Mesh>& mesh);

        ErrorCode update(Scene& scene, float elapsedTime) override;
        // Releases every component, destroys the field textures and the marching-cubes tables.
        void clear() override;

        // Builds the mesh's dissolve shader from its dissolve displacers; n is the number of
        // their snippets (one per displacer plus its valid generators).
        ErrorCode compileDissolveShader(const ObjectRef<Mesh>& meshRef, uint snippetCount);

        // The parallel-for item of the normals pass: the shape entry and dispatch arguments of
        // one packed mesh record.
        void writeMeshDispatchArgumentsItem(uint item);

        // Destroys the field textures that nobody acquired since the last flush; called at every
        // frame start. Always 0.
        static ErrorCode FlushSDFCache();

        // The 64-bit hash combination that chains dissolve keys.
        static uint64 CombineChainHash(uint64 hash, uint key)
        {
            return hash ^ (uint64(key) + 0x9e3779b9ull + (hash << 6) + (hash >> 2));
        }

        SparseArray<GeneratorComponentList> m_generatorLists;
        SparseArray<ComponentList> m_displacerLists;

        // Chain hash to the mesh id whose dissolve shader was compiled from it in this update.
        static std::map<uint64, uint> s_dissolveShaderOwners;
        static std::map<Internal::FieldTextureSize, Internal::FieldTexture> s_fieldTextures;
        // The marching-cubes case tables, made by the first generation that needs them.
        static Rendering::StorageBuffer<uint> s_numVerticesBuffer;
        static Rendering::StorageBuffer<uint> s_triangleTableBuffer;
        static GenerateNormalsProgram s_generateNormalsProgram;
        // Only the marching-cubes generator turns it on.
        static Rendering::ContextSwitch s_useFlatNormals;

    private:
        // Recomputes the normals of the mesh's dynamic vertices.
        ErrorCode generateNormals(const Mesh& mesh);
        // Points the mesh's dissolve-shader entry at the owner's shader, unless it has its own.
        static void ShareDissolveShader(uint meshId, uint ownerId);

        // The normals pass's state while its parallel loop runs.
        struct NormalsPass
        {
            const Rendering::RenderInstance* m_records = nullptr;
            glm::uvec4* m_shapes = nullptr;
            Rendering::DispatchCommand* m_dispatchCommands = nullptr;
            glm::uvec2* m_proceduralEntries = nullptr;
            std::atomic<uint> m_proceduralCount{0};
            uint m_groupSize = 1;
        };
        NormalsPass m_normalsPass;
    };

    template <typename T>
    T* GeometrySystem::addComponent(const ObjectRef<Mesh>& mesh)
    {
        static std::atomic<bool> s_logged{false};
        if constexpr (std::is_base_of_v<MeshGeneratorBase, T>)
            return System::AddEntityComponent<T>(m_generatorLists, mesh, s_logged, this);
        else
            return System::AddEntityComponent<T>(m_displacerLists, mesh, s_logged, this);
    }
}

REFLECT_TYPE(Geometry::GeometrySystem, "Geometry::GeometrySystem");
REFLECT_TYPE(Geometry::GenerateNormalsProgram, "Geometry::GenerateNormalsProgram");
REFLECT_TYPE(Geometry::Internal::FieldTexture, "Geometry::Internal::FieldTexture");
