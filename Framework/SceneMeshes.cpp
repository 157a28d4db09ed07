/*
 * Builds the default and generated meshes on the CPU, streams them into blocks of the shared
 * vertex data store, and keeps the tables that give dynamic meshes their blocks. Geometry passes
 * from a generator through UploadGeometry and two StreamWriters over shared staging buffers, and
 * its block offsets then go into a Mesh record. CreateDefaultMeshes has to run before a mesh can
 * be generated, because it maps those buffers, and DestroyDefaultMeshes releases them with the
 * scene's other static tables. BeginFrame frees the blocks of dynamic meshes that were not asked
 * for since its last call.
 */
#include "Scene.h"

#include "Application.h"
#include "Geometry/GeometrySystem.h"
#include "Internal/MaterialDataStore.h"
#include "Particles/ParticleBuffers.h"
#include "Rendering/Draw.h"
#include "Rendering/Buffer.h"
#include "Rendering/Texture.h"
#include "Rendering/VertexDataStore.h"
#include "ThreadPool.h"
#include "Volumes/VolumeSystem.h"

#include <GL/glew.h>
#include <SDL2/SDL_mixer.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <numbers>

namespace
{
    // The vertex of the vertex data store.
    struct Vertex
    {
        glm::vec4 m_position;
        glm::vec4 m_normal;
        glm::vec2 m_texCoord0;
        glm::vec2 m_texCoord1;
    };
    // Staged vertices are copied into the store as they are, so a difference in size would
    // misplace the vertices after the first.
    static_assert(sizeof(Vertex) == Rendering::VertexDataStore::VERTEX_SIZE);

    // The w of 1 lets a matrix translate the position, while the w of 0 keeps translation out of
    // the normal.
    Vertex MakeVertex(const glm::vec3& position, const glm::vec3& normal, const glm::vec2& texCoord0,
                      const glm::vec2& texCoord1)
    {
        return Vertex{glm::vec4(position, 1.0f), glm::vec4(normal, 0.0f), texCoord0, texCoord1};
    }

    // The vertex and index counts of the blocks that start at an offset; 0 when none starts there.
    uint FindBlockCount(const Rendering::VertexDataStore::Block& list, uint offset)
    {
        // The offset must match a block's start exactly, so one that points inside a block finds
        // nothing. The count shares its word with the BLOCK_USED flag, which is masked out.
        for (const Rendering::VertexDataStore::Block* block = &list; block; block = block->m_next)
            if (block->m_offset == offset)
                return block->m_count & ~Rendering::VertexDataStore::BLOCK_USED;
        return 0;
    }

    // Expects the two offsets of one mesh as the allocation gave them, and does nothing when there
    // is no store.
    void FreeBlocks(uint firstIndex, uint baseVertex)
    {
        Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
        if (!store)
            return;
        store->freeIndexBlock(firstIndex);
        store->freeVertexBlock(baseVertex);
    }
} // namespace

namespace Internal
{
    // Streams vertices and indices into the vertex data store through two mapped staging buffers.
    class VertexUploader
    {
    public:
        // Capacity of each staging buffer in elements, not bytes. Larger meshes go up in several
        // rounds.
        static constexpr uint s_streamBufferCount = 1024;

        ErrorCode initialize()
        {
            CHECK(m_indexStreamBuffer.create(s_streamBufferCount, Rendering::CPU_ACCESS_MODE_WRITE));
            CHECK(m_vertexStreamBuffer.create(s_streamBufferCount, Rendering::CPU_ACCESS_MODE_WRITE));
            return ERROR_CODE_NONE;
        }

        ErrorCode terminate()
        {
            CHECK(m_indexStreamBuffer.destroy());
            CHECK(m_vertexStreamBuffer.destroy());
            return ERROR_CODE_NONE;
        }

        Rendering::StorageBuffer<Vertex> m_vertexStreamBuffer;
        Rendering::StorageBuffer<uint> m_indexStreamBuffer;
    };

    // One uploader serves the default and the generated meshes, and each upload fills the staging
    // buffers from their start, so two uploads must not run at the same time.
    VertexUploader g_vertexUploader;
    // The arrays of s_textureCache hold a pointer to this sampler, so it must not be destroyed
    // while they still point to it.
    Rendering::SamplerState g_defaultSamplerState;
} // namespace Internal

namespace
{
    // One stream of a staged upload: elements gather in the staging buffer and go to the
    // destination in copies of up to a full staging buffer, each waited for, so that the
    // staging memory can be written again. The first failed copy is kept in m_result; nothing
    // is copied after it.
    template <typename T>
    struct StreamWriter
    {
        // Must be mapped and have room for s_streamBufferCount elements of T.
        Rendering::BufferBase& m_staging;
        Rendering::BufferBase& m_destination;
        // The next position to fill in the destination, in elements; it moves on by the size of
        // each copy.
        uint m_offset;
        uint m_staged = 0;
        ErrorCode m_result = ERROR_CODE_NONE;

        void write(const T& element)
        {
            // A full buffer is emptied when the next element arrives, not when the last one is
            // stored, so up to 1024 elements stay staged until the caller's final flush.
            if (m_staged == Internal::VertexUploader::s_streamBufferCount)
                flush();
            static_cast<T*>(m_staging.getMappedData())[m_staged++] = element;
        }

        // With 1500 elements from offset 200, the write of element 1025 copies 1024 elements to
        // offset 200, and the final call copies the remaining 476 to offset 1224.
        void flush()
        {
            if (m_staged == 0 || m_result != ERROR_CODE_NONE)
            {
                // The count goes back to 0 after a failure too, because write goes on storing
                // elements and would otherwise run past the end of the staging buffer.
                m_staged = 0;
                return;
            }
            m_result = Rendering::RenderInterface::Copy(m_destination, m_offset, m_staging, 0, m_staged);
            glFinish();
            m_offset += m_staged;
            m_staged = 0;
        }
    };

    // The geometry of one mesh as its generator makes it.
    struct MeshGeometry
    {
        std::vector<Vertex> m_vertices;
        // These count from the mesh's own first vertex. The record's m_baseVertex says where that
        // vertex lies in the store, so the upload copies them unchanged.
        std::vector<uint> m_indices;
        glm::vec3 m_boundsMin{0.0f};
        glm::vec3 m_boundsMax{0.0f};
    };

    // The messages of a failed block allocation.
    struct BlockMessages
    {
        const char* m_vertexBlock;
        const char* m_indexBlock;
    };

    // Reserves the blocks and streams the geometry into them. Fails with code 7 (logged) when a
    // block cannot be had, and with the copy's code when the geometry did not reach its blocks,
    // which are then freed again.
    ErrorCode UploadGeometry(const MeshGeometry& geometry, const BlockMessages& messages, uint& firstIndex,
                             uint& baseVertex)
    {
        Internal::VertexUploader& uploader = Internal::g_vertexUploader;
        // Unmapped before the default meshes are made and after they are destroyed.
        if (!uploader.m_vertexStreamBuffer.getMappedData() || !uploader.m_indexStreamBuffer.getMappedData())
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The vertex uploader was not initialized");
        Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
        // The vertex block is taken first, so a failed index allocation has just this one block to
        // give back.
        if (!store || !store->allocateVertexBlock(uint(geometry.m_vertices.size()), baseVertex))
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "%s", messages.m_vertexBlock);
        if (!store->allocateIndexBlock(uint(geometry.m_indices.size()), firstIndex))
        {
            store->freeVertexBlock(baseVertex);
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "%s", messages.m_indexBlock);
        }
        // Each stream has its own staging buffer and offset, so vertices and indices fill up and
        // flush independently of each other.
        StreamWriter<Vertex> vertices{uploader.m_vertexStreamBuffer, *store->m_vertexBuffer, baseVertex};
        for (const Vertex& vertex : geometry.m_vertices)
            vertices.write(vertex);
        StreamWriter<uint> indices{uploader.m_indexStreamBuffer, *store->m_indexBuffer, firstIndex};
        for (uint index : geometry.m_indices)
            indices.write(index);
        // The tails are still staged here. A mesh of at most 1024 vertices has not copied any of
        // them before this flush.
        vertices.flush();
        indices.flush();
        // When both streams failed, the vertex stream's code is the one returned.
        const ErrorCode result = vertices.m_result != ERROR_CODE_NONE ? vertices.m_result : indices.m_result;
        if (result != ERROR_CODE_NONE)
        {
            FreeBlocks(firstIndex, baseVertex);
            return REPORT_ERROR(result, "The mesh geometry could not be copied into the vertex data store");
        }
        return ERROR_CODE_NONE;
    }

    // Counts past what a block can hold fail like a full store, before any geometry is made:
    // in 32 bits they would wrap to small blocks.
    bool FitsInBlocks(uint64 vertexCount, uint64 indexCount, const BlockMessages& messages)
    {
        // The largest count that leaves the BLOCK_USED flag clear. The counts arrive in 64 bits
        // because a plane of factor 65536 has 65537 * 65537 = 4295098369 vertices, which 32 bits
        // would turn into 131073.
        constexpr uint64 limit = ~Rendering::VertexDataStore::BLOCK_USED;
        if (vertexCount > limit)
            REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "%s", messages.m_vertexBlock);
        else if (indexCount > limit)
            REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "%s", messages.m_indexBlock);
        // When both counts are too large, only the vertex message has been logged.
        return vertexCount <= limit && indexCount <= limit;
    }

    // Generated meshes are filled in here too, not only the default ones. The record's other
    // fields, its id among them, stay as they were.
    void FillDefaultMesh(Mesh& mesh, const MeshGeometry& geometry, uint firstIndex, uint baseVertex)
    {
        mesh.m_firstIndex = firstIndex;
        mesh.m_baseVertex = baseVertex;
        mesh.m_indexCount = uint(geometry.m_indices.size());
        // The default render pass is the first to register.
        mesh.m_renderPass = 0;
        mesh.m_boundsMin = geometry.m_boundsMin;
        mesh.m_boundsMax = geometry.m_boundsMax;
    }

    // Uploads a default mesh; the upload's code, already logged, when it fails.
    ErrorCode CreateDefaultMesh(Mesh& mesh, const MeshGeometry& geometry, const BlockMessages& messages)
    {
        uint firstIndex = 0;
        uint baseVertex = 0;
        const ErrorCode code = UploadGeometry(geometry, messages, firstIndex, baseVertex);
        if (code != ERROR_CODE_NONE)
            return code;
        // Filled in only once the geometry is in its blocks, so a failed upload leaves the record
        // as it was.
        FillDefaultMesh(mesh, geometry, firstIndex, baseVertex);
        return ERROR_CODE_NONE;
    }

    // A generated mesh of the scene, freed with its blocks; the empty handle when the pool is
    // full, and then the blocks are freed at once.
    ObjectRef<Mesh> CreateGeneratedMesh(Scene& scene, const MeshGeometry& geometry, const BlockMessages& messages)
    {
        uint firstIndex = 0;
        uint baseVertex = 0;
        if (UploadGeometry(geometry, messages, firstIndex, baseVertex) != ERROR_CODE_NONE)
            return {};
        // The object is made after the upload, so a failed upload leaves nothing in the pool.
        // ReleaseMeshBlocks goes along as the function that gives the blocks back with the mesh.
        const ObjectRef<Mesh> handle = scene.createObject<Mesh>(nullptr, Scene::ReleaseMeshBlocks, nullptr);
        Mesh* mesh = handle.resolve();
        if (!mesh)
        {
            FreeBlocks(firstIndex, baseVertex);
            return {};
        }
        FillDefaultMesh(*mesh, geometry, firstIndex, baseVertex);
        return handle;
    }

    // One triangle that is larger than the square from -1 to 1 and covers it without a diagonal
    // seam. The texture coordinates grow at the same rate as the position, so the point (1, 1)
    // gets (1, 1) and the square sees exactly the range 0 to 1.
    MeshGeometry FullscreenGeometry()
    {
        const glm::vec3 normal(0.0f, 0.0f, 1.0f);
        MeshGeometry geometry;
        geometry.m_vertices = {
            MakeVertex({-1.0f, -1.0f, 0.0f}, normal, {0.0f, 0.0f}, {0.0f, 0.0f}),
            MakeVertex({3.0f, -1.0f, 0.0f}, normal, {2.0f, 0.0f}, {2.0f, 0.0f}),
            MakeVertex({-1.0f, 3.0f, 0.0f}, normal, {0.0f, 2.0f}, {0.0f, 2.0f}),
        };
        geometry.m_indices = {0, 1, 2};
        geometry.m_boundsMin = {-1.0f, -1.0f, 0.0f};
        geometry.m_boundsMax = {3.0f, 3.0f, 0.0f};
        return geometry;
    }

    // Two vertices and two indices, so this has to be drawn as a line and not as triangles. The
    // normals are zero, and only the first texture coordinate runs along the line, from 0 to 1.
    MeshGeometry LineGeometry()
    {
        MeshGeometry geometry;
        geometry.m_vertices = {
            MakeVertex({-1.0f, 0.0f, 0.0f}, glm::vec3(0.0f), {0.0f, 0.0f}, {0.0f, 0.0f}),
            MakeVertex({1.0f, 0.0f, 0.0f}, glm::vec3(0.0f), {1.0f, 0.0f}, {0.0f, 0.0f}),
        };
        geometry.m_indices = {0, 1};
        geometry.m_boundsMin = {-1.0f, 0.0f, 0.0f};
        geometry.m_boundsMax = {1.0f, 0.0f, 0.0f};
        return geometry;
    }

    // Two triangles share the diagonal from vertex 0 to vertex 2. Both run counter-clockwise seen
    // from +z, in agreement with the normal.
    MeshGeometry QuadGeometry()
    {
        const glm::vec3 normal(0.0f, 0.0f, 1.0f);
        MeshGeometry geometry;
        geometry.m_vertices = {
            MakeVertex({-1.0f, -1.0f, 0.0f}, normal, {0.0f, 0.0f}, {0.0f, 0.0f}),
            MakeVertex({1.0f, -1.0f, 0.0f}, normal, {1.0f, 0.0f}, {1.0f, 0.0f}),
            MakeVertex({1.0f, 1.0f, 0.0f}, normal, {1.0f, 1.0f}, {1.0f, 1.0f}),
            MakeVertex({-1.0f, 1.0f, 0.0f}, normal, {0.0f, 1.0f}, {0.0f, 1.0f}),
        };
        geometry.m_indices = {0, 1, 2, 2, 3, 0};
        geometry.m_boundsMin = {-1.0f, -1.0f, 0.0f};
        geometry.m_boundsMax = {1.0f, 1.0f, 0.0f};
        return geometry;
    }

    // Eight shared corners without normals; the three texture coordinates follow the position.
    MeshGeometry DefaultCubeGeometry()
    {
        const glm::vec3 corners[8] = {{-1, -1, 1}, {-1, -1, -1}, {-1, 1, -1}, {-1, 1, 1},
                                      {1, -1, 1},  {1, -1, -1},  {1, 1, -1},  {1, 1, 1}};
        MeshGeometry geometry;
        for (const glm::vec3& p : corners)
        {
            // Maps a corner from -1..1 to 0..1. The first corner (-1, -1, 1) gives (0, 0, 1),
            // which is stored as (0, 0) in the first texture coordinate and (1, 0) in the second.
            const glm::vec3 t = (p + 1.0f) * 0.5f;
            geometry.m_vertices.push_back(MakeVertex(p, glm::vec3(0.0f), {t.x, t.y}, {t.z, 0.0f}));
        }
        // Six indices for each side. The triangles run counter-clockwise seen from inside the
        // cube, the reverse of CubeGeometry, which matters wherever back faces are culled.
        geometry.m_indices = {0, 1, 2, 0, 2, 3, 3, 2, 6, 3, 6, 7, 7, 6, 5, 7, 5, 4,
                              4, 5, 1, 4, 1, 0, 5, 6, 2, 5, 2, 1, 7, 4, 0, 7, 0, 3};
        geometry.m_boundsMin = glm::vec3(-1.0f);
        geometry.m_boundsMax = glm::vec3(1.0f);
        return geometry;
    }

    // Each face has four vertices of its own, 24 in all, because a corner belongs to three faces
    // with different normals and cannot be shared as in DefaultCubeGeometry.
    MeshGeometry CubeGeometry()
    {
        struct Face
        {
            glm::vec3 m_normal;
            glm::vec3 m_positions[4];
            glm::vec2 m_texCoords[4];
            // Positions within the face's own four vertices, ordered so that both triangles run
            // counter-clockwise seen from outside.
            uint m_indices[6];
        };
        const Face faces[6] = {
            {{0, 0, 1}, {{-1, 1, 1}, {1, 1, 1}, {-1, -1, 1}, {1, -1, 1}}, {{0, 1}, {1, 1}, {0, 0}, {1, 0}},
             {0, 2, 1, 1, 2, 3}},
            {{0, 0, -1}, {{-1, 1, -1}, {1, 1, -1}, {-1, -1, -1}, {1, -1, -1}}, {{0, 1}, {1, 1}, {0, 0}, {1, 0}},
             {0, 1, 2, 1, 3, 2}},
            {{0, 1, 0}, {{-1, 1, 1}, {1, 1, 1}, {-1, 1, -1}, {1, 1, -1}}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
             {1, 2, 0, 3, 2, 1}},
            {{0, -1, 0}, {{-1, -1, 1}, {1, -1, 1}, {-1, -1, -1}, {1, -1, -1}}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
             {2, 1, 0, 2, 3, 1}},
            {{1, 0, 0}, {{1, -1, 1}, {1, 1, 1}, {1, -1, -1}, {1, 1, -1}}, {{1, 0}, {1, 1}, {0, 0}, {0, 1}},
             {0, 2, 1, 1, 2, 3}},
            {{-1, 0, 0}, {{-1, -1, 1}, {-1, 1, 1}, {-1, -1, -1}, {-1, 1, -1}}, {{1, 0}, {1, 1}, {0, 0}, {0, 1}},
             {0, 1, 2, 1, 3, 2}},
        };
        MeshGeometry geometry;
        for (const Face& face : faces)
        {
            // Shifts the face's local indices to its place in the mesh: the third face finds 8
            // vertices already there, so its local index 3 becomes 11.
            const uint first = uint(geometry.m_vertices.size());
            for (int v = 0; v < 4; ++v)
                geometry.m_vertices.push_back(
                    MakeVertex(face.m_positions[v], face.m_normal, face.m_texCoords[v], face.m_texCoords[v]));
            for (uint index : face.m_indices)
                geometry.m_indices.push_back(first + index);
        }
        geometry.m_boundsMin = glm::vec3(-1.0f);
        geometry.m_boundsMax = glm::vec3(1.0f);
        return geometry;
    }

    // A square grid in the xz plane that faces +y, with n cells along each side. Factors 0 and 1
    // both give a single cell, and 2 gives 9 vertices and 24 indices. The caller has to check the
    // counts with FitsInBlocks first, because n * n is computed in 32 bits here.
    MeshGeometry PlaneGeometry(uint factor)
    {
        const uint n = factor < 2 ? 1 : factor;
        MeshGeometry geometry;
        geometry.m_vertices.reserve(size_t(n + 1) * (n + 1));
        for (uint i = 0; i <= n; ++i)
            for (uint j = 0; j <= n; ++j)
            {
                // Both ends of a side are included, hence n + 1 steps. With n = 2, row i = 1 and
                // column j = 2 give t = (1, 0.5) and the position (1, 0, 0).
                const glm::vec2 t(float(j) / float(n), float(i) / float(n));
                geometry.m_vertices.push_back(
                    MakeVertex({2.0f * t.x - 1.0f, 0.0f, 2.0f * t.y - 1.0f}, {0.0f, 1.0f, 0.0f}, t, t));
            }
        geometry.m_indices.reserve(size_t(6) * n * n);
        for (uint q = 0; q < n * n; ++q)
        {
            const uint r = q / n;
            const uint t = q % n;
            // a and b are the cell's corners on its own row and on the next, and a row holds n + 1
            // vertices. With n = 2, q = 3 is row 1 and column 1, so a = 4 and b = 7, and the
            // triangles are 5 4 7 and 7 8 5.
            const uint a = t + (n + 1) * r;
            const uint b = t + (n + 1) * (r + 1);
            geometry.m_indices.insert(geometry.m_indices.end(), {a + 1, a, b, b, b + 1, a + 1});
        }
        geometry.m_boundsMin = {-1.0f, 0.0f, -1.0f};
        geometry.m_boundsMax = {1.0f, 0.0f, 1.0f};
        return geometry;
    }

    // A unit sphere made as a grid of m rings with g vertices each, at least 3 by 4. The first and
    // last vertices of a ring lie at the same place, up to rounding, but have texture coordinates
    // 0 and 1, so that a texture can wrap once around without running backwards in the last
    // column.
    MeshGeometry SphereGeometry(uint rings, uint segments)
    {
        const uint m = rings < 4 ? 3 : rings;
        const uint g = segments < 5 ? 4 : segments;
        const float pi = std::numbers::pi_v<float>;
        MeshGeometry geometry;
        geometry.m_vertices.reserve(size_t(m) * g);
        // The bounds start inverted and grow with each vertex, because a coarse sphere need not
        // reach -1 and 1 on every axis. With g = 4 the angles are 0, 120, 240 and 360 degrees, and
        // x goes down only to about -0.5.
        geometry.m_boundsMin = glm::vec3(FLT_MAX);
        geometry.m_boundsMax = glm::vec3(-FLT_MAX);
        for (uint r = 0; r < m; ++r)
            for (uint k = 0; k < g; ++k)
            {
                // The first ring lies at the pole y = -1 and the last at y = 1, each with g
                // vertices in one spot. The lower limits on m and g also keep these divisors above
                // zero.
                const float theta = pi * float(r) / float(m - 1);
                const float phi = 2.0f * pi * float(k) / float(g - 1);
                const glm::vec3 p(std::cos(phi) * std::sin(theta), std::sin(theta - pi / 2.0f),
                                  std::sin(phi) * std::sin(theta));
                const glm::vec2 t(float(k) / float(g - 1), float(r) / float(m - 1));
                // On a unit sphere around the origin the position serves as the normal too.
                geometry.m_vertices.push_back(MakeVertex(p, p, t, t));
                geometry.m_boundsMin = glm::min(geometry.m_boundsMin, p);
                geometry.m_boundsMax = glm::max(geometry.m_boundsMax, p);
            }
        geometry.m_indices.reserve(size_t(6) * (m - 1) * (g - 1));
        for (uint r = 0; r + 1 < m; ++r)
            for (uint k = 0; k + 1 < g; ++k)
            {
                // l is the cell's second vertex on ring r. With g = 4, r = 0 and k = 0 give l = 1
                // and the triangles 1 0 4 and 1 4 5. No cell joins the last column to the first,
                // since they already coincide.
                const uint l = r * g + k + 1;
                geometry.m_indices.insert(geometry.m_indices.end(), {l, l - 1, l + g - 1, l, l + g - 1, l + g});
            }
        return geometry;
    }

    // An index count of 0 stands for a mesh without blocks. Setting it after the release keeps a
    // second call from freeing the same blocks again.
    void ReleaseDefaultMeshBlocks(Mesh& mesh)
    {
        if (mesh.m_indexCount == 0)
            return;
        FreeBlocks(mesh.m_firstIndex, mesh.m_baseVertex);
        mesh.m_indexCount = 0;
    }

    // The default meshes live outside the object pool and so carry no id. The functions below that
    // key their tables by mesh id turn NO_ID away.
    Mesh MakeDefaultMeshRecord()
    {
        Mesh mesh;
        mesh.m_id = ObjectBase::NO_ID;
        return mesh;
    }
} // namespace

Mesh Scene::s_fullscreenMesh = MakeDefaultMeshRecord();
Mesh Scene::s_lineMesh = MakeDefaultMeshRecord();
Mesh Scene::s_quadMesh = MakeDefaultMeshRecord();
Mesh Scene::s_cubeMesh = MakeDefaultMeshRecord();
// Making this table may fail without stopping the start-up, so an index has to be checked against
// getCount, as ReleaseSound does.
MemoryBlock<Scene::SoundClip> Scene::s_soundClips;
MemoryBlock<Volumes::VolumeBuffers> Scene::s_volumeBuffers;
MemoryBlock<Particles::ParticleBuffers> Scene::s_particleBuffers;
Rendering::StorageBuffer<glm::uvec4> Scene::s_proceduralMeshBuffer;

namespace
{
    // The scene's large fixed tables, each with the message its failure fails the start-up with
    // (none for the sound table: without it start-up goes on, and audio import refuses to load).
    struct Table
    {
        // A lambda without captures converts to this pointer type, which lets the list below be
        // constexpr.
        ErrorCode (*make)();
        const char* error;
    };
    constexpr Table TABLES[] = {
        {[] { return Scene::s_soundClips.resize(Scene::SOUND_CLIP_COUNT); }, nullptr},
        {[] { return Scene::s_terrainShaders.resize(Scene::SHADER_RECORD_COUNT); },
         "Unable to create the terrain shaders"},
        {[] { return Scene::s_dissolveShaders.resize(Scene::SHADER_RECORD_COUNT); },
         "Unable to create the dissolve shaders"},
        {[] { return Scene::s_materialShaders.resize(Scene::SHADER_RECORD_COUNT); },
         "Unable to create the material shaders"},
        {[] { return Scene::s_proceduralShaders.resize(Scene::SHADER_RECORD_COUNT); },
         "Unable to create the procedural objects"},
        {[] { return Scene::s_volumeBuffers.resize(Scene::VOLUME_BUFFER_COUNT); },
         "Unable to create the volume buffers"},
        {[] { return Scene::s_particleBuffers.resize(Scene::PARTICLE_BUFFER_COUNT); },
         "Unable to create the particle buffers"},
    };
    constexpr uint TABLE_COUNT = uint(std::size(TABLES));

    // What each table answered when it was made.
    struct TableCreation
    {
        // Each job writes only the slot of its own table, so the threads need no lock between
        // them.
        ErrorCode m_codes[TABLE_COUNT] = {};
    };

    void CreateTable(TableCreation* creation, uint table)
    {
        creation->m_codes[table] = TABLES[table].make();
    }
} // namespace

// The vertex data store must exist before this runs, and the uploader is set up first, because the
// four mesh uploads at the end need both.
ErrorCode Scene::CreateDefaultMeshes()
{
    CHECK(Internal::g_vertexUploader.initialize());
    CHECK(Internal::MaterialDataStore::Create(SceneConfig::MAX_MATERIAL_COUNT_COMBINED));

    // The tables' elements are constructed on the pool's threads side by side: each first touch
    // of their 23 MiB of fresh pages is dear, and one thread alone took 27-51 ms over them.
    TableCreation tables;
    ThreadPool::ParallelFor(TABLE_COUNT, 1, ThreadPool::ParallelForJob<&CreateTable>, &tables);
    // The codes are looked at in table order, so the first fatal failure in the list is reported,
    // whichever thread met one first. The table's own code is replaced by the out-of-memory code.
    for (uint table = 0; table < TABLE_COUNT; ++table)
        if (TABLES[table].error && tables.m_codes[table] != ERROR_CODE_NONE)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "%s", TABLES[table].error);
    if (!s_terrainShaderIds.reserve(SHADER_RECORD_COUNT))
        return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to create the terrain shader ids");
    if (!s_dissolveShaderIds.reserve(SHADER_RECORD_COUNT))
        return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to create the dissolve shader ids");
    if (!s_materialShaderIds.reserve(SHADER_RECORD_COUNT))
        return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to create the material shader ids");

    const Application* application = Application::GetInstance();
    // Without an application the sampler is created with an anisotropy of 0.
    const uint maxAnisotropy = application ? application->getMaxAnisotropy() : 0;
    CHECK_STEP(Internal::g_defaultSamplerState.create(
                   Rendering::SamplerState::TEXTURE_FILTER_LINEAR,
                   Rendering::SamplerState::TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR,
                   Rendering::SamplerState::TEXTURE_WRAP_REPEAT, Rendering::SamplerState::TEXTURE_WRAP_REPEAT,
                   Rendering::SamplerState::TEXTURE_WRAP_REPEAT, static_cast<float>(maxAnisotropy)),
               "Internal::g_defaultSamplerState.create( Rendering::SamplerState::TEXTURE_FILTER_LINEAR, "
               "Rendering::SamplerState::TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR, "
               "Rendering::SamplerState::TEXTURE_WRAP_REPEAT, Rendering::SamplerState::TEXTURE_WRAP_REPEAT, "
               "Rendering::SamplerState::TEXTURE_WRAP_REPEAT, "
               "static_cast<float>(Application::GetInstance().getMaxAnisotropy()))");
    for (Rendering::Texture2DArray& array : s_textureCache)
        array.m_samplerState = &Internal::g_defaultSamplerState;
    CHECK(CreateEmptyTextureArrays());

    CHECK(s_proceduralMeshBuffer.create(SceneConfig::MAX_MESH_COUNT_COMBINED));

    CHECK(CreateDefaultMesh(s_fullscreenMesh, FullscreenGeometry(),
                            {"Failed to allocate vertex block for the fullscreen mesh",
                             "Failed to allocate index block for the fullscreen mesh"}));
    CHECK(CreateDefaultMesh(s_lineMesh, LineGeometry(),
                            {"Failed to allocate vertex block for the default line mesh",
                             "Failed to allocate index block for the default line mesh"}));
    CHECK(CreateDefaultMesh(s_quadMesh, QuadGeometry(),
                            {"Failed to allocate vertex block for the default quad mesh",
                             "Failed to allocate index block for the default quad mesh"}));
    CHECK(CreateDefaultMesh(s_cubeMesh, DefaultCubeGeometry(),
                            {"Failed to allocate vertex block for the default cube mesh",
                             "Failed to allocate index block for the default cube mesh"}));
    return ERROR_CODE_NONE;
}

ErrorCode Scene::DestroyDefaultMeshes()
{
    // No object pool releases the default meshes, so their blocks are given back here.
    for (Mesh* mesh : {&s_fullscreenMesh, &s_lineMesh, &s_quadMesh, &s_cubeMesh})
        ReleaseDefaultMeshBlocks(*mesh);

    // Blocks set through SetDynamicMeshBlocks belong to someone else and are left alone. The
    // offsets are needed for this, so the table is cleared only afterwards.
    for (const DynamicMeshBlocks& blocks : s_dynamicMeshBlocks)
        if (blocks.m_ownsBlocks)
            FreeBlocks(blocks.m_firstIndex, blocks.m_baseVertex);
    s_dynamicMeshBlocks.clear();
    s_meshStreamIndices.clear();

    ++s_textureArraysGeneration;
    for (Rendering::Texture2DArray& array : s_textureCache)
    {
        // The pointer is dropped first, because the shared sampler is destroyed after the loop.
        array.m_samplerState = nullptr;
        CHECK(array.destroy());
    }
    DestroyEmptyTextureArrays();
    CHECK(Internal::g_defaultSamplerState.destroy());
    CHECK(Internal::MaterialDataStore::Destroy());
    CHECK(Internal::g_vertexUploader.terminate());
    CHECK(s_proceduralMeshBuffer.destroy());

    ReleaseShaderRecords(s_proceduralShaders);
    s_materialShaderIds.clear();
    s_dissolveShaderIds.clear();
    s_terrainShaderIds.clear();
    ReleaseShaderRecords(s_materialShaders);
    ReleaseShaderRecords(s_dissolveShaders);
    ReleaseShaderRecords(s_terrainShaders);

    // Destroying the records frees the GPU buffers of every particle group.
    for (uint i = 0; i < s_particleBuffers.getCount(); ++i)
        s_particleBuffers[i].destroy();
    s_particleBuffers.resize(0);
    // Destroying an element deletes its textures too; destroy counts them out of the totals.
    for (uint i = 0; i < s_volumeBuffers.getCount(); ++i)
        s_volumeBuffers[i].destroy();
    s_volumeBuffers.resize(0);

    for (uint i = 0; i < s_soundClips.getCount(); ++i)
    {
        // The decode is finished before the clip's chunk and music are freed, in the same order as
        // in ReleaseSound.
        FinishSoundDecode(s_soundClips[i]);
        Mix_FreeChunk(s_soundClips[i].m_chunk);
        Mix_FreeMusic(s_soundClips[i].m_music);
        s_soundClips[i] = SoundClip{};
    }
    s_soundClips.resize(0);
    return ERROR_CODE_NONE;
}

ObjectRef<Mesh> Scene::CreateCubeMesh(Scene& scene)
{
    return CreateGeneratedMesh(scene, CubeGeometry(),
                               {"Failed to allocate vertex block for cube mesh: out of memory",
                                "Failed to allocate index block for cube mesh: out of memory"});
}

ObjectRef<Mesh> Scene::CreatePlaneMesh(Scene& scene, uint tessellationFactor)
{
    const BlockMessages messages{"Failed to allocate vertex block for plane mesh: out of memory",
                                 "Failed to allocate index block for plane mesh: out of memory"};
    // This clamping has to stay in step with PlaneGeometry, since the counts stand for what it
    // will make. Factor 100 gives 101 * 101 = 10201 vertices and 60000 indices.
    const uint64 n = tessellationFactor < 2 ? 1 : tessellationFactor;
    if (!FitsInBlocks((n + 1) * (n + 1), 6 * n * n, messages))
        return {};
    return CreateGeneratedMesh(scene, PlaneGeometry(tessellationFactor), messages);
}

ObjectRef<Mesh> Scene::CreateSphereMesh(Scene& scene, uint ringCount, uint segmentCount)
{
    const BlockMessages messages{"Failed to allocate vertex block for sphere mesh: out of memory",
                                 "Failed to allocate index block for sphere mesh: out of memory"};
    // These limits have to match those in SphereGeometry. 16 rings of 32 segments give 512
    // vertices and 6 * 15 * 31 = 2790 indices.
    const uint64 m = ringCount < 4 ? 3 : ringCount;
    const uint64 g = segmentCount < 5 ? 4 : segmentCount;
    if (!FitsInBlocks(m * g, 6 * (m - 1) * (g - 1), messages))
        return {};
    return CreateGeneratedMesh(scene, SphereGeometry(ringCount, segmentCount), messages);
}

// Gives the mesh blocks of its own with room for the counts asked for, and returns the range to
// draw. Only space is handed out: nothing is written into the blocks, and old contents are not
// carried over to new ones. An empty range comes back for NO_ID, for a zero count and when no
// space or table entry can be had.
Scene::DrawRange Scene::AllocateDynamicMeshBlocks(uint meshId, uint indexCount, uint vertexCount)
{
    if (meshId == ObjectBase::NO_ID || indexCount == 0 || vertexCount == 0)
        return {};
    DynamicMeshBlocks* entry = s_dynamicMeshBlocks.find(meshId);
    // Both capacities must suffice. Owned blocks for 600 indices and 200 vertices serve a request
    // for 300 and 100, but one for 300 and 201 needs new blocks. Blocks the entry does not own are
    // not reused, whatever their size.
    if (entry && entry->m_ownsBlocks && entry->m_indexCapacity >= indexCount && entry->m_vertexCapacity >= vertexCount)
    {
        // The capacities keep their values, so a mesh that shrinks can grow back without a new
        // allocation.
        entry->m_indexCount = indexCount;
        entry->m_used = 1;
        return {entry->m_firstIndex, entry->m_baseVertex, entry->m_indexCount, 0};
    }
    Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
    uint firstIndex = 0;
    uint baseVertex = 0;
    if (!store || !store->allocateIndexBlock(indexCount, firstIndex))
        return {};
    if (!store->allocateVertexBlock(vertexCount, baseVertex))
    {
        store->freeIndexBlock(firstIndex);
        return {};
    }
    // The old blocks go back only once the new ones are in hand, so a failed allocation leaves the
    // entry and its blocks as they were. Until then the store has to hold both pairs.
    if (entry && entry->m_ownsBlocks)
        FreeBlocks(entry->m_firstIndex, entry->m_baseVertex);
    if (!entry)
        entry = s_dynamicMeshBlocks.insert(meshId);
    if (!entry)
    {
        // Without a table entry nothing would remember these blocks and free them later.
        FreeBlocks(firstIndex, baseVertex);
        return {};
    }
    *entry = DynamicMeshBlocks{1, true, indexCount, vertexCount, firstIndex, baseVertex, indexCount, 0};
    return {firstIndex, baseVertex, indexCount, 0};
}

// Points the mesh at blocks that are owned elsewhere. The entry is marked as not owning them, so
// dropping it later does not free them. NO_ID or a failed insert gives an empty range.
Scene::DrawRange Scene::SetDynamicMeshBlocks(uint meshId, uint indexCount, uint firstIndex, uint firstVertex)
{
    if (meshId == ObjectBase::NO_ID)
        return {};
    const Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
    DynamicMeshBlocks* entry = s_dynamicMeshBlocks.find(meshId);
    if (entry)
    {
        // The offsets are about to be overwritten, and the entry's own blocks could not be found
        // again after that.
        if (entry->m_ownsBlocks)
            FreeBlocks(entry->m_firstIndex, entry->m_baseVertex);
    }
    else
    {
        entry = s_dynamicMeshBlocks.insert(meshId);
        if (!entry)
            return {};
        // A new entry looks its capacities up below.
        entry->m_firstIndex = ~firstIndex;
        // The complement of a value differs from it in every case, so both comparisons below see a
        // change for a new entry, even at offset 0.
        entry->m_baseVertex = ~firstVertex;
    }
    entry->m_used = 1;
    entry->m_ownsBlocks = false;
    // An unchanged offset keeps the capacity already known and saves the walk through the block
    // list.
    if (entry->m_firstIndex != firstIndex)
    {
        entry->m_firstIndex = firstIndex;
        entry->m_indexCapacity = store ? FindBlockCount(store->m_indexBlocks, firstIndex) : 0;
    }
    if (entry->m_baseVertex != firstVertex)
    {
        entry->m_baseVertex = firstVertex;
        entry->m_vertexCapacity = store ? FindBlockCount(store->m_vertexBlocks, firstVertex) : 0;
    }
    entry->m_indexCount = indexCount;
    entry->m_reserved = 0;
    return {entry->m_firstIndex, entry->m_baseVertex, entry->m_indexCount, 0};
}

// Numbers the meshes in the order of their first request since the last BeginFrame: ids 40, 7 and
// 40 get 0, 1 and 0. NO_ID comes back for NO_ID itself and when the insert fails.
uint Scene::AcquireMeshStreamIndex(uint meshId)
{
    if (meshId == ObjectBase::NO_ID)
        return ObjectBase::NO_ID;
    if (const uint* index = s_meshStreamIndices.find(meshId))
        return *index;
    // Read before the insert adds to the count, so that the first mesh gets 0.
    const uint next = s_meshStreamIndices.m_count;
    uint* index = s_meshStreamIndices.insert(meshId);
    if (!index)
        return ObjectBase::NO_ID;
    *index = next;
    return next;
}

ErrorCode Scene::BeginFrame()
{
    s_terrainShaderIds.clear();
    s_dissolveShaderIds.clear();
    CHECK(Geometry::GeometrySystem::FlushSDFCache());

    // The two block functions above set m_used and this loop clears it, so an entry outlives the
    // first call after its last request and is dropped by the second.
    for (uint i = 0; i < s_dynamicMeshBlocks.m_count;)
    {
        DynamicMeshBlocks& entry = s_dynamicMeshBlocks.m_data[i];
        if (entry.m_used)
        {
            entry.m_used = 0;
            ++i;
            continue;
        }
        if (entry.m_ownsBlocks)
            FreeBlocks(entry.m_firstIndex, entry.m_baseVertex);
        // The last entry moves into this position and is looked at next.
        s_dynamicMeshBlocks.remove(s_dynamicMeshBlocks.m_keys[i]);
    }

    // The numbering starts again at 0, so an index from AcquireMeshStreamIndex holds only until
    // the next call.
    s_meshStreamIndices.clear();
    s_directionalLightIndices.clear();
    s_shadowCasterIndices.clear();
    s_areaLightIndices.clear();
    s_texturesCommitted = 0;
    return ERROR_CODE_NONE;
}

// An index past the table, as can happen when the sound table was not made, has no clip to free
// and only goes back to the free list.
void Scene::ReleaseSound(uint index)
{
    if (index < s_soundClips.getCount())
    {
        SoundClip& clip = s_soundClips[index];
        FinishSoundDecode(clip);
        Mix_FreeChunk(clip.m_chunk);
        Mix_FreeMusic(clip.m_music);
        clip = SoundClip{};
    }
    // Given back last, so that the index cannot be handed out again while its slot still holds the
    // old audio.
    GetFreeIndexList<Sound>().release(index);
}

// Lets code elsewhere return a mesh's pair of blocks, since FreeBlocks is local to this file.
void Scene::FreeMeshBlocks(uint firstIndex, uint baseVertex)
{
    FreeBlocks(firstIndex, baseVertex);
}
