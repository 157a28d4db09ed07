/*
 * Checks the scene's mesh geometry by reading it back from the vertex data store's GPU buffers,
 * and checks what the generators, default meshes and per-frame blocks do when memory, staging or
 * copies fail. The store, the default meshes and the heap hook are shared by the whole process, so
 * a test that takes one away restores it before it ends. Default meshes are destroyed before they
 * are created anew, since their creation also sets up the staging buffers and large tables.
 * Failure tests compare the number of used store elements before and after, together with the log
 * text and the mesh pool.
 */
#include "SceneGpuTestSupport.h"

#include "ContainerTestSupport.h"
#include "Particles/ParticleBuffers.h"
#include "Rendering/Buffer.h"
#include "ThreadPool.h"

#include <glm/geometric.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <utility>

using TestSupport::LogCapture;

namespace
{
    // The field order and the 48-byte size (16 + 16 + 8 + 8) must match the elements of the vertex
    // buffer, because the bytes read back are interpreted as this type.
    struct Vertex
    {
        glm::vec4 position;
        glm::vec4 normal;
        glm::vec2 texCoord0;
        glm::vec2 texCoord1;
    };

    // A mesh's vertices and indices as the vertex data store holds them.
    struct StoredMesh
    {
        std::vector<Vertex> vertices;
        std::vector<uint> indices;
    };

    // Both offsets count elements in buffers shared by the meshes. The indices are relative to the
    // mesh's base vertex, so they can be used directly on the returned vertices. The caller passes
    // the vertex count, while the index count comes from the mesh.
    StoredMesh ReadMesh(const Mesh& mesh, uint vertexCount)
    {
        const Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
        return {TestSupport::SceneGpuTest::ReadBuffer<Vertex>(*store->m_vertexBuffer, mesh.m_baseVertex, vertexCount),
                TestSupport::SceneGpuTest::ReadBuffer<uint>(*store->m_indexBuffer, mesh.m_firstIndex,
                                                             mesh.m_indexCount)};
    }

    using SceneMeshes = TestSupport::SceneGpuTest;

    // Compares exactly, without a tolerance: uploading and reading back copies the bytes, so the
    // values must return unchanged.
    void ExpectVertex(const Vertex& stored, const Vertex& expected, const std::string& where)
    {
        EXPECT_EQ(stored.position, expected.position) << where;
        EXPECT_EQ(stored.normal, expected.normal) << where;
        EXPECT_EQ(stored.texCoord0, expected.texCoord0) << where;
        EXPECT_EQ(stored.texCoord1, expected.texCoord1) << where;
    }

    // How much the triangle's winding agrees with the direction: positive for counter-clockwise
    // seen from where the direction points.
    float Winding(const StoredMesh& mesh, uint triangle, const glm::vec3& direction)
    {
        // The cross product is the triangle's normal, with twice its area as length. The dot
        // product's sign tells which side it faces, and a triangle without area gives 0.
        const glm::vec3 a(mesh.vertices[mesh.indices[triangle * 3]].position);
        const glm::vec3 b(mesh.vertices[mesh.indices[triangle * 3 + 1]].position);
        const glm::vec3 c(mesh.vertices[mesh.indices[triangle * 3 + 2]].position);
        return glm::dot(glm::cross(b - a, c - a), direction);
    }

    // For a convex shape around the origin, such as the cube and the sphere, the vector from the
    // origin to this point leads outwards, so the tests also use it as a direction.
    glm::vec3 Centroid(const StoredMesh& mesh, uint triangle)
    {
        glm::vec3 sum(0.0f);
        for (uint k = 0; k < 3; ++k)
            sum += glm::vec3(mesh.vertices[mesh.indices[triangle * 3 + k]].position);
        return sum / 3.0f;
    }
} // namespace

TEST_F(SceneMeshes, DefaultMeshesReadBackAsTheirTables)
{
    struct Case
    {
        const char* name;
        const Mesh& mesh;
        std::vector<Vertex> vertices;
        std::vector<uint> indices;
        glm::vec3 boundsMin, boundsMax;
    };
    const glm::vec4 z(0, 0, 1, 0);
    const glm::vec4 none(0.0f);
    // The fullscreen triangle reaches to 3 so that it covers the square from -1 to 1. Its texture
    // coordinates run to 2 and are therefore 1 at position 1, the edge of that square.
    const Case cases[] = {
        {"fullscreen", Scene::s_fullscreenMesh,
         {{{-1, -1, 0, 1}, z, {0, 0}, {0, 0}}, {{3, -1, 0, 1}, z, {2, 0}, {2, 0}}, {{-1, 3, 0, 1}, z, {0, 2}, {0, 2}}},
         {0, 1, 2}, {-1, -1, 0}, {3, 3, 0}},
        {"line", Scene::s_lineMesh, {{{-1, 0, 0, 1}, none, {0, 0}, {0, 0}}, {{1, 0, 0, 1}, none, {1, 0}, {0, 0}}},
         {0, 1}, {-1, 0, 0}, {1, 0, 0}},
        {"quad", Scene::s_quadMesh,
         {{{-1, -1, 0, 1}, z, {0, 0}, {0, 0}},
          {{1, -1, 0, 1}, z, {1, 0}, {1, 0}},
          {{1, 1, 0, 1}, z, {1, 1}, {1, 1}},
          {{-1, 1, 0, 1}, z, {0, 1}, {0, 1}}},
         {0, 1, 2, 2, 3, 0}, {-1, -1, 0}, {1, 1, 0}},
        {"cube", Scene::s_cubeMesh,
         {{{-1, -1, 1, 1}, none, {0, 0}, {1, 0}},
          {{-1, -1, -1, 1}, none, {0, 0}, {0, 0}},
          {{-1, 1, -1, 1}, none, {0, 1}, {0, 0}},
          {{-1, 1, 1, 1}, none, {0, 1}, {1, 0}},
          {{1, -1, 1, 1}, none, {1, 0}, {1, 0}},
          {{1, -1, -1, 1}, none, {1, 0}, {0, 0}},
          {{1, 1, -1, 1}, none, {1, 1}, {0, 0}},
          {{1, 1, 1, 1}, none, {1, 1}, {1, 0}}},
         {0, 1, 2, 0, 2, 3, 3, 2, 6, 3, 6, 7, 7, 6, 5, 7, 5, 4, 4, 5, 1, 4, 1, 0, 5, 6, 2, 5, 2, 1, 7, 4, 0, 7, 0, 3},
         {-1, -1, -1}, {1, 1, 1}},
    };
    for (const Case& c : cases)
    {
        // This has to stop the test, because the stored indices are read with the mesh's own count
        // and compared with the table as a whole.
        ASSERT_EQ(c.mesh.m_indexCount, c.indices.size()) << c.name;
        // The default meshes are static members of Scene and carry no object id.
        EXPECT_EQ(c.mesh.m_id, ObjectBase::NO_ID) << c.name;
        EXPECT_EQ(c.mesh.m_renderPass, 0u) << c.name;
        EXPECT_EQ(c.mesh.m_boundsMin, c.boundsMin) << c.name;
        EXPECT_EQ(c.mesh.m_boundsMax, c.boundsMax) << c.name;
        const StoredMesh stored = ReadMesh(c.mesh, uint(c.vertices.size()));
        EXPECT_EQ(stored.indices, c.indices) << c.name;
        for (size_t v = 0; v < c.vertices.size(); ++v)
            ExpectVertex(stored.vertices[v], c.vertices[v], c.name + std::string(" vertex ") + std::to_string(v));
    }
    // Every triangle of the default cube turns counter-clockwise seen from inside.
    const StoredMesh cube = ReadMesh(Scene::s_cubeMesh, 8);
    // Triangle 0 has corners (-1,-1,1), (-1,-1,-1) and (-1,1,-1). Its normal is (4, 0, 0) and its
    // centroid has x = -1, so the result is -4: it faces inwards.
    for (uint t = 0; t < 12; ++t)
        EXPECT_LT(Winding(cube, t, Centroid(cube, t)), 0.0f) << "default cube triangle " << t;
}

TEST_F(SceneMeshes, GeneratedMeshesFaceOutwardsAndReadBackExactly)
{
    Scene scene;
    struct Case
    {
        const char* name;
        ObjectRef<Mesh> mesh;
        uint vertexCount;
        uint indexCount;
        // Where "outside" lies for a triangle: away from the centre, or up for the plane.
        bool plane;
    };
    // A plane of factor n has (n + 1)² vertices and 6n² indices: 81 and 384 for 8, with factor 0
    // treated as 1. A sphere of r rings and s segments has r·s vertices and 6(r - 1)(s - 1)
    // indices: 1600 and 9126 for 40 x 40. The request for 2 x 3 is raised to a larger grid, as 12
    // vertices and 36 indices show.
    const Case cases[] = {
        {"cube", Scene::CreateCubeMesh(scene), 24, 36, false},
        {"plane of factor 0", Scene::CreatePlaneMesh(scene, 0), 4, 6, true},
        {"plane of factor 1", Scene::CreatePlaneMesh(scene, 1), 4, 6, true},
        {"plane of factor 8", Scene::CreatePlaneMesh(scene, 8), 81, 384, true},
        {"sphere of 2 rings and 3 segments", Scene::CreateSphereMesh(scene, 2, 3), 12, 36, false},
        // More vertices than one staging buffer holds: uploaded in two copies, indices in nine.
        {"sphere of 40 x 40", Scene::CreateSphereMesh(scene, 40, 40), 1600, 9126, false},
    };
    for (const Case& c : cases)
    {
        const Mesh* mesh = c.mesh.resolve();
        ASSERT_NE(mesh, nullptr) << c.name;
        ASSERT_EQ(mesh->m_indexCount, c.indexCount) << c.name;
        const StoredMesh stored = ReadMesh(*mesh, c.vertexCount);
        // Checked before the winding test, which uses these indices to address the vertex vector
        // and would otherwise read past its end.
        for (uint index : stored.indices)
            ASSERT_LT(index, c.vertexCount) << c.name;
        for (uint t = 0; t < c.indexCount / 3; ++t)
        {
            const glm::vec3 outside = c.plane ? glm::vec3(0, 1, 0) : Centroid(stored, t);
            // The sphere's poles make triangles of no area.
            EXPECT_GE(Winding(stored, t, outside), -1e-6f) << c.name << " triangle " << t;
        }
        for (uint v = 0; v < c.vertexCount; ++v)
        {
            const Vertex& vertex = stored.vertices[v];
            EXPECT_EQ(vertex.position.w, 1.0f) << c.name << " vertex " << v;
            EXPECT_EQ(vertex.texCoord0, vertex.texCoord1) << c.name << " vertex " << v;
            // The small slack allows for rounding in computed positions, such as the sphere's
            // sines and cosines.
            for (int axis = 0; axis < 3; ++axis)
            {
                EXPECT_GE(vertex.position[axis], mesh->m_boundsMin[axis] - 1e-6f) << c.name << " vertex " << v;
                EXPECT_LE(vertex.position[axis], mesh->m_boundsMax[axis] + 1e-6f) << c.name << " vertex " << v;
            }
        }
    }

    // The sphere's vertices, ring by ring, read back exactly as their formula gives them.
    const Mesh& sphere = *cases[5].mesh.resolve();
    // cases[5] is the 40 x 40 sphere; a row inserted before it in the table would shift this index
    // and the one used for destroying it.
    const StoredMesh stored = ReadMesh(sphere, 1600);
    const float pi = std::numbers::pi_v<float>;
    for (uint r = 0; r < 40; ++r)
        for (uint k = 0; k < 40; ++k)
        {
            // Dividing by 39 makes the last ring and segment land on the full angle. Ring 0 is the
            // bottom pole at y = -1 and ring 39 the top one, while segments 0 and 39 meet at the
            // seam with separate vertices.
            const float theta = pi * float(r) / 39.0f;
            const float phi = 2.0f * pi * float(k) / 39.0f;
            // The comparison is exact, so the expression must keep the generator's form: writing y
            // as -cos(theta) would be equal in mathematics but could round differently.
            const glm::vec4 expected(std::cos(phi) * std::sin(theta), std::sin(theta - pi / 2.0f),
                                     std::sin(phi) * std::sin(theta), 1.0f);
            ASSERT_EQ(stored.vertices[r * 40 + k].position, expected) << "ring " << r << " segment " << k;
        }
    // This is 1559, the last vertex of ring 38. The final two triangles are then {1559, 1558,
    // 1598} and {1559, 1598, 1599}, ending with the sphere's last vertex.
    const uint l = 39 * 40 + 38 + 1 - 40;
    EXPECT_EQ(std::vector<uint>(stored.indices.end() - 6, stored.indices.end()),
              (std::vector<uint>{l, l - 1, l + 39, l, l + 39, l + 40}));

    // Destroying a generated mesh gives its blocks back.
    const uint firstIndex = sphere.m_firstIndex;
    // The first index was copied beforehand because the reference to the mesh must not be used
    // once the object is destroyed.
    scene.destroyObject(cases[5].mesh);
    uint start = 0;
    // A request of the same size that lands on the same start shows that the index block was
    // freed.
    ASSERT_TRUE(Rendering::VertexDataStore::GetInstance()->allocateIndexBlock(9126, start));
    EXPECT_EQ(start, firstIndex);
}

TEST_F(SceneMeshes, GeneratedCubeAndPlaneReadBackAsTheirTables)
{
    Scene scene;
    // Four vertices per face, with the face's normal and texture coordinate 1 equal to 0;
    // indices relative to the face's first vertex.
    struct Face
    {
        const char* name;
        glm::vec4 normal;
        glm::vec4 positions[4];
        glm::vec2 texCoords[4];
        uint indices[6];
    };
    // The order of the faces matters: face f is expected at vertices 4f to 4f + 3 and indices 6f
    // to 6f + 5.
    const Face faces[] = {
        {"+Z",
         {0, 0, 1, 0},
         {{-1, 1, 1, 1}, {1, 1, 1, 1}, {-1, -1, 1, 1}, {1, -1, 1, 1}},
         {{0, 1}, {1, 1}, {0, 0}, {1, 0}},
         {0, 2, 1, 1, 2, 3}},
        {"-Z",
         {0, 0, -1, 0},
         {{-1, 1, -1, 1}, {1, 1, -1, 1}, {-1, -1, -1, 1}, {1, -1, -1, 1}},
         {{0, 1}, {1, 1}, {0, 0}, {1, 0}},
         {0, 1, 2, 1, 3, 2}},
        {"+Y",
         {0, 1, 0, 0},
         {{-1, 1, 1, 1}, {1, 1, 1, 1}, {-1, 1, -1, 1}, {1, 1, -1, 1}},
         {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
         {1, 2, 0, 3, 2, 1}},
        {"-Y",
         {0, -1, 0, 0},
         {{-1, -1, 1, 1}, {1, -1, 1, 1}, {-1, -1, -1, 1}, {1, -1, -1, 1}},
         {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
         {2, 1, 0, 2, 3, 1}},
        {"+X",
         {1, 0, 0, 0},
         {{1, -1, 1, 1}, {1, 1, 1, 1}, {1, -1, -1, 1}, {1, 1, -1, 1}},
         {{1, 0}, {1, 1}, {0, 0}, {0, 1}},
         {0, 2, 1, 1, 2, 3}},
        {"-X",
         {-1, 0, 0, 0},
         {{-1, -1, 1, 1}, {-1, 1, 1, 1}, {-1, -1, -1, 1}, {-1, 1, -1, 1}},
         {{1, 0}, {1, 1}, {0, 0}, {0, 1}},
         {0, 1, 2, 1, 3, 2}},
    };
    const ObjectRef<Mesh> cubeHandle = Scene::CreateCubeMesh(scene);
    const Mesh* cube = cubeHandle.resolve();
    ASSERT_NE(cube, nullptr);
    ASSERT_EQ(cube->m_indexCount, 36u);
    EXPECT_EQ(cube->m_boundsMin, glm::vec3(-1, -1, -1));
    EXPECT_EQ(cube->m_boundsMax, glm::vec3(1, 1, 1));
    const StoredMesh storedCube = ReadMesh(*cube, 24);
    for (uint f = 0; f < 6; ++f)
    {
        const Face& face = faces[f];
        for (uint v = 0; v < 4; ++v)
            ExpectVertex(storedCube.vertices[f * 4 + v],
                         {face.positions[v], face.normal, face.texCoords[v], face.texCoords[v]},
                         face.name + std::string(" vertex ") + std::to_string(v));
        // The stored indices count from the start of the mesh, so the face's first vertex is
        // added: +Y is face 2, and its first index 1 is stored as 8 + 1 = 9.
        for (uint i = 0; i < 6; ++i)
            EXPECT_EQ(storedCube.indices[f * 6 + i], f * 4 + face.indices[i]) << face.name << " index " << i;
    }

    // Vertices row by row along z, columns along x; both texture coordinates (j / n, i / n).
    const glm::vec4 up(0, 1, 0, 0);
    const std::vector<Vertex> unitPlane = {
        {{-1, 0, -1, 1}, up, {0, 0}, {0, 0}},
        {{1, 0, -1, 1}, up, {1, 0}, {1, 0}},
        {{-1, 0, 1, 1}, up, {0, 1}, {0, 1}},
        {{1, 0, 1, 1}, up, {1, 1}, {1, 1}},
    };
    // In a plane of factor n, the cell whose first vertex is v has the indices {v+1, v, v+n+1,
    // v+n+1, v+n+2, v+1}. For n = 2 and v = 3 that is {4, 3, 6, 6, 7, 4}. The halves in the
    // coordinates are exact in float, so equality holds for them too.
    const struct
    {
        const char* name;
        uint factor;
        std::vector<Vertex> vertices;
        std::vector<uint> indices;
    } planes[] = {
        {"plane of factor 0", 0, unitPlane, {1, 0, 2, 2, 3, 1}},
        {"plane of factor 1", 1, unitPlane, {1, 0, 2, 2, 3, 1}},
        {"plane of factor 2",
         2,
         {
             {{-1, 0, -1, 1}, up, {0, 0}, {0, 0}},
             {{0, 0, -1, 1}, up, {0.5f, 0}, {0.5f, 0}},
             {{1, 0, -1, 1}, up, {1, 0}, {1, 0}},
             {{-1, 0, 0, 1}, up, {0, 0.5f}, {0, 0.5f}},
             {{0, 0, 0, 1}, up, {0.5f, 0.5f}, {0.5f, 0.5f}},
             {{1, 0, 0, 1}, up, {1, 0.5f}, {1, 0.5f}},
             {{-1, 0, 1, 1}, up, {0, 1}, {0, 1}},
             {{0, 0, 1, 1}, up, {0.5f, 1}, {0.5f, 1}},
             {{1, 0, 1, 1}, up, {1, 1}, {1, 1}},
         },
         {1, 0, 3, 3, 4, 1, 2, 1, 4, 4, 5, 2, 4, 3, 6, 6, 7, 4, 5, 4, 7, 7, 8, 5}},
    };
    for (const auto& c : planes)
    {
        const ObjectRef<Mesh> handle = Scene::CreatePlaneMesh(scene, c.factor);
        const Mesh* plane = handle.resolve();
        ASSERT_NE(plane, nullptr) << c.name;
        ASSERT_EQ(plane->m_indexCount, c.indices.size()) << c.name;
        EXPECT_EQ(plane->m_boundsMin, glm::vec3(-1, 0, -1)) << c.name;
        EXPECT_EQ(plane->m_boundsMax, glm::vec3(1, 0, 1)) << c.name;
        const StoredMesh stored = ReadMesh(*plane, uint(c.vertices.size()));
        EXPECT_EQ(stored.indices, c.indices) << c.name;
        for (size_t v = 0; v < c.vertices.size(); ++v)
            ExpectVertex(stored.vertices[v], c.vertices[v], c.name + std::string(" vertex ") + std::to_string(v));
    }
}

TEST_F(SceneMeshes, GeneratorsRefuseCountsNoBlockCanHold)
{
    Scene scene;
    // 70000 x 70000 is 4,900,000,000, which would wrap to 605,032,704 in 32 bits and look like a
    // plausible count. A plane of factor 20000 has 400,040,001 vertices, which fit, but needs
    // 2,400,000,000 indices, above the 31-bit limit of 2,147,483,647.
    const struct
    {
        const char* name;
        ObjectRef<Mesh> (*create)(Scene&);
        const char* message;
    } cases[] = {
        {"sphere whose vertex count passes 32 bits", [](Scene& s) { return Scene::CreateSphereMesh(s, 70000, 70000); },
         "Failed to allocate vertex block for sphere mesh: out of memory"},
        {"plane whose index count passes 31 bits", [](Scene& s) { return Scene::CreatePlaneMesh(s, 20000); },
         "Failed to allocate index block for plane mesh: out of memory"},
    };
    for (const auto& c : cases)
    {
        // A fresh capture for each case keeps the message counts apart.
        LogCapture log;
        EXPECT_FALSE(c.create(scene).isValid()) << c.name;
        EXPECT_EQ(log.count(c.message), 1u) << c.name;
        // A refused mesh must not stay behind in the pool as a half-made object.
        EXPECT_EQ(scene.getPool<Mesh>().m_count, 0u) << c.name;
    }
}

namespace
{
    // Elements of the store's vertex and index buffers that are handed out.
    uint64 UsedElements()
    {
        // The list heads are members of the store itself, so the walk starts at their addresses
        // and follows m_next to null. m_count carries the used flag along with the size, which is
        // why the flag is tested and then masked out before adding.
        const Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
        uint64 used = 0;
        for (const Rendering::VertexDataStore::Block* list : {&store->m_vertexBlocks, &store->m_indexBlocks})
            for (const Rendering::VertexDataStore::Block* block = list; block; block = block->m_next)
                if (block->m_count & Rendering::VertexDataStore::BLOCK_USED)
                    used += block->m_count & ~Rendering::VertexDataStore::BLOCK_USED;
        return used;
    }

    // Lets the failure tests run the same checks over different mesh kinds. The lambdas capture
    // nothing and so convert to plain function pointers. A plane of factor 32 has 33 x 33 = 1089
    // vertices.
    struct Generator
    {
        const char* name;
        ObjectRef<Mesh> (*create)(Scene&);
    };

    // The plane has more vertices than one staging buffer holds, so it is copied in several parts.
    const Generator GENERATORS[] = {
        {"cube", [](Scene& s) { return Scene::CreateCubeMesh(s); }},
        {"plane of 1089 vertices", [](Scene& s) { return Scene::CreatePlaneMesh(s, 32); }},
        {"sphere", [](Scene& s) { return Scene::CreateSphereMesh(s, 8, 8); }},
    };
} // namespace

TEST_F(SceneMeshes, GeneratorsWithoutTheStagingBuffersFailWithACode)
{
    // Before the default meshes exist, or after they are gone, nothing is mapped for staging.
    ASSERT_EQ(Scene::DestroyDefaultMeshes(), ERROR_CODE_NONE);
    // Measured after the default meshes are gone, because their own blocks would otherwise be part
    // of the count.
    const uint64 used = UsedElements();
    Scene scene;
    for (const Generator& generator : GENERATORS)
    {
        LogCapture log;
        EXPECT_FALSE(generator.create(scene).isValid()) << generator.name;
        EXPECT_EQ(log.count("The vertex uploader was not initialized (0x5"), 1u) << generator.name;
        EXPECT_EQ(scene.getPool<Mesh>().m_count, 0u) << generator.name;
        EXPECT_EQ(UsedElements(), used) << generator.name << ": no block is kept";
    }
    // The other tests expect the default meshes and the staging buffers, so both are put back
    // here.
    ASSERT_EQ(Scene::CreateDefaultMeshes(), ERROR_CODE_NONE);
}

namespace
{
    // A heap that refuses every request of one size, safe to call from the pool's threads.
    struct RefusingAllocator
    {
        // The hook is a plain function pointer without an object to refer to, so its state has to
        // be static. It is atomic because several pool threads may allocate at once.
        static inline std::atomic<size_t> s_refused{0};
        static inline std::atomic<uint> s_refusals{0};
        Memory::AllocateFunction m_saved;

        // The old hook is saved before the body replaces it, and the size and counter are set
        // before the new hook goes in, so no allocation sees values from an earlier use.
        explicit RefusingAllocator(size_t refused) : m_saved(Memory::g_allocate)
        {
            s_refused = refused;
            s_refusals = 0;
            Memory::g_allocate = Allocate;
        }
        ~RefusingAllocator() { Memory::g_allocate = m_saved; }
        // A copy would put the saved hook back a second time when it is destroyed, possibly while
        // the original is still meant to refuse.
        RefusingAllocator(const RefusingAllocator&) = delete;
        RefusingAllocator& operator=(const RefusingAllocator&) = delete;

        static void* Allocate(size_t bytes)
        {
            // Only the exact byte count is refused, so a table is singled out by its total size,
            // and tables of equal size are refused with it. Other requests go on to malloc.
            if (bytes == s_refused)
            {
                ++s_refusals;
                return nullptr;
            }
            return std::malloc(bytes);
        }
    };
} // namespace

// The scene's large tables are made on the pool's threads: afterwards each holds its count, and a
// table the heap refuses fails the start-up with its own message (the four shader tables share
// one size, so the first of them names the failure).
TEST_F(SceneMeshes, TheLargeTablesAreMadeOnThePoolAndARefusedOneIsNamed)
{
    ASSERT_EQ(ThreadPool::Create(4), ERROR_CODE_NONE);
    // The byte counts must equal what a single table asks for. Four refusals for the shader
    // records mean that all four tables are attempted even though one has failed, while the log
    // still names just one.
    const struct
    {
        const char* name;
        size_t bytes;
        const char* message;
        uint refusals;
    } cases[] = {
        {"particle buffers", sizeof(Particles::ParticleBuffers) * Scene::PARTICLE_BUFFER_COUNT,
         "Unable to create the particle buffers", 1},
        {"shader records", sizeof(Scene::ShaderRecord) * Scene::SHADER_RECORD_COUNT,
         "Unable to create the terrain shaders", 4},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(Scene::DestroyDefaultMeshes(), ERROR_CODE_NONE) << c.name;
        {
            // The inner scope ends the refusal and the log capture before the clean-up and the
            // next case run.
            const RefusingAllocator heap(c.bytes);
            LogCapture log;
            EXPECT_EQ(Scene::CreateDefaultMeshes(), ERROR_CODE_OUT_OF_MEMORY) << c.name;
            EXPECT_EQ(log.count(c.message), 1u) << c.name;
            EXPECT_EQ(RefusingAllocator::s_refusals.load(), c.refusals) << c.name;
        }
        // A failed creation must still be possible to take down without an error; the next
        // creation starts from that state.
        ASSERT_EQ(Scene::DestroyDefaultMeshes(), ERROR_CODE_NONE) << c.name;
    }
    ASSERT_EQ(Scene::CreateDefaultMeshes(), ERROR_CODE_NONE);
    // The pool is needed only while the tables are made. Their counts are read after it is gone.
    ThreadPool::Destroy();
    const struct
    {
        const char* name;
        uint count;
        uint expected;
    } tables[] = {
        {"sound clips", Scene::s_soundClips.getCount(), Scene::SOUND_CLIP_COUNT},
        {"terrain shaders", Scene::s_terrainShaders.getCount(), Scene::SHADER_RECORD_COUNT},
        {"dissolve shaders", Scene::s_dissolveShaders.getCount(), Scene::SHADER_RECORD_COUNT},
        {"material shaders", Scene::s_materialShaders.getCount(), Scene::SHADER_RECORD_COUNT},
        {"procedural shaders", Scene::s_proceduralShaders.getCount(), Scene::SHADER_RECORD_COUNT},
        {"volume buffers", Scene::s_volumeBuffers.getCount(), Scene::VOLUME_BUFFER_COUNT},
        {"particle buffers", Scene::s_particleBuffers.getCount(), Scene::PARTICLE_BUFFER_COUNT},
    };
    for (const auto& table : tables)
        EXPECT_EQ(table.count, table.expected) << table.name;
}

TEST_F(SceneMeshes, AFailedCopyFailsTheMeshAndGivesItsBlocksBack)
{
    Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
    // A destination whose GL buffer is gone: the copy into it fails.
    struct Case
    {
        const char* name;
        // A pointer to member lets one loop swap either of the store's buffers.
        Rendering::BufferBase* Rendering::VertexDataStore::*buffer;
    };
    const Case cases[] = {
        {"vertex copy", &Rendering::VertexDataStore::m_vertexBuffer},
        {"index copy", &Rendering::VertexDataStore::m_indexBuffer},
    };
    Scene scene;
    for (const Case& c : cases)
    {
        // It has the same element size and target as the real buffer but is never given storage,
        // so the copy is refused for the missing GL buffer and not for a mismatch.
        Rendering::BufferBase lost((store->*c.buffer)->getElementSize(), (store->*c.buffer)->getTarget());
        // The real buffer is remembered while the store points at a local object. It has to be put
        // back before this iteration ends and that object disappears.
        Rendering::BufferBase* const kept = std::exchange(store->*c.buffer, &lost);
        const uint64 used = UsedElements();
        for (const Generator& generator : GENERATORS)
        {
            const std::string name = std::string(c.name) + ", " + generator.name;
            LogCapture log;
            EXPECT_FALSE(generator.create(scene).isValid()) << name;
            // Two messages are expected for one failure: the copy reports its own cause, and the
            // mesh code reports what it was unable to finish.
            EXPECT_EQ(log.count("The copy destination buffer was not created properly"), 1u) << name;
            EXPECT_EQ(log.count("The mesh geometry could not be copied into the vertex data store (0x5"), 1u) << name;
            EXPECT_EQ(scene.getPool<Mesh>().m_count, 0u) << name;
            EXPECT_EQ(UsedElements(), used) << name << ": the blocks are given back";
        }

        // The default meshes fail the same way, with the copy's code.
        ASSERT_EQ(Scene::DestroyDefaultMeshes(), ERROR_CODE_NONE);
        {
            LogCapture log;
            // Here the cause reaches the caller as an error code, while the generators above
            // report it by an invalid handle and the log.
            EXPECT_EQ(Scene::CreateDefaultMeshes(), ERROR_CODE_NOT_INITIALIZED) << c.name;
            EXPECT_EQ(log.count("The mesh geometry could not be copied into the vertex data store"), 1u) << c.name;
            EXPECT_EQ(Scene::s_fullscreenMesh.m_indexCount, 0u) << c.name;
        }
        EXPECT_EQ(Scene::DestroyDefaultMeshes(), ERROR_CODE_NONE) << c.name;
        // The order matters: what the failed attempt left is taken down first, then the real
        // buffer returns, and only then are the default meshes uploaded again, into the right
        // destination.
        store->*c.buffer = kept;
        ASSERT_EQ(Scene::CreateDefaultMeshes(), ERROR_CODE_NONE) << c.name;
    }
    // With the store whole again, the same generators succeed.
    for (const Generator& generator : GENERATORS)
        EXPECT_TRUE(generator.create(scene).isValid()) << generator.name;
}

// Follows entries, keyed by mesh id, through reuse, a change of owner and removal. The arguments
// are the id, the index count and the vertex count.
TEST_F(SceneMeshes, DynamicBlocksLiveWhileTheyAreUsedEveryFrame)
{
    const Scene::DrawRange first = Scene::AllocateDynamicMeshBlocks(3, 600, 200);
    ASSERT_EQ(first.m_indexCount, 600u);
    // Smaller counts reuse the blocks.
    const Scene::DrawRange smaller = Scene::AllocateDynamicMeshBlocks(3, 300, 100);
    EXPECT_EQ(smaller.m_firstIndex, first.m_firstIndex);
    EXPECT_EQ(smaller.m_baseVertex, first.m_baseVertex);
    EXPECT_EQ(smaller.m_indexCount, 300u);
    // The returned range shrinks to 300 indices but the capacity stays at 600, so a later request
    // up to that size still fits the same blocks.
    EXPECT_EQ(Scene::s_dynamicMeshBlocks.find(3)->m_indexCapacity, 600u);

    // Zero counts and no mesh give nothing.
    EXPECT_EQ(Scene::AllocateDynamicMeshBlocks(ObjectBase::NO_ID, 3, 3).m_indexCount, 0u);
    EXPECT_EQ(Scene::AllocateDynamicMeshBlocks(4, 0, 3).m_indexCount, 0u);

    // Blocks of somebody else: the entry's own blocks are freed first, and capacities looked up.
    Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
    // These blocks are allocated by the test itself, which therefore stays responsible for freeing
    // them.
    uint otherIndex = 0, otherVertex = 0;
    ASSERT_TRUE(store->allocateIndexBlock(90, otherIndex));
    ASSERT_TRUE(store->allocateVertexBlock(30, otherVertex));
    const Scene::DrawRange set = Scene::SetDynamicMeshBlocks(3, 60, otherIndex, otherVertex);
    EXPECT_EQ(set.m_firstIndex, otherIndex);
    const Scene::DynamicMeshBlocks& entry = *Scene::s_dynamicMeshBlocks.find(3);
    EXPECT_FALSE(entry.m_ownsBlocks);
    // The capacity comes from the store's block, not from the 60 indices asked for. It is compared
    // with "at least" because the test does not rely on the block being exactly as large as
    // requested.
    EXPECT_GE(entry.m_indexCapacity, 90u) << "the size of the block that starts there";
    EXPECT_GE(entry.m_vertexCapacity, 30u) << "the size of the block that starts there";
    uint again = 0;
    ASSERT_TRUE(store->allocateIndexBlock(600, again));
    EXPECT_EQ(again, first.m_firstIndex) << "the owned index block was given back";
    // Given back at once, as this block was taken only to find out where it would start.
    store->freeIndexBlock(again);

    // Used this frame: survives the next frame start; unused for a frame: removed.
    ASSERT_EQ(Scene::AllocateDynamicMeshBlocks(5, 30, 10).m_indexCount, 30u);
    ASSERT_EQ(Scene::BeginFrame(), 0u);
    EXPECT_NE(Scene::s_dynamicMeshBlocks.find(3), nullptr);
    EXPECT_NE(Scene::s_dynamicMeshBlocks.find(5), nullptr);
    // Only mesh 5 is used in this frame. Mesh 3 was last used before the first BeginFrame, so the
    // second one removes it.
    Scene::AllocateDynamicMeshBlocks(5, 30, 10);
    ASSERT_EQ(Scene::BeginFrame(), 0u);
    EXPECT_EQ(Scene::s_dynamicMeshBlocks.find(3), nullptr);
    EXPECT_NE(Scene::s_dynamicMeshBlocks.find(5), nullptr);
    // Blocks that were not the scene's stay with their owner.
    uint probe = 0;
    ASSERT_TRUE(store->allocateIndexBlock(90, probe));
    // Had the removal of entry 3 freed the foreign block, an equally large request could have
    // landed on its start. A different start is the sign that it is still taken.
    EXPECT_NE(probe, otherIndex);
    store->freeIndexBlock(probe);
    store->freeIndexBlock(otherIndex);
    store->freeVertexBlock(otherVertex);
}

// Indices follow the order of first request within a frame, and a repeated id keeps its own. After
// BeginFrame mesh 4 gets 0 where it had 1, so an index must not be carried over to the next frame.
// NO_ID comes back unchanged.
TEST_F(SceneMeshes, StreamIndicesCountFromZeroEachFrame)
{
    EXPECT_EQ(Scene::AcquireMeshStreamIndex(9), 0u);
    EXPECT_EQ(Scene::AcquireMeshStreamIndex(4), 1u);
    EXPECT_EQ(Scene::AcquireMeshStreamIndex(9), 0u);
    EXPECT_EQ(Scene::AcquireMeshStreamIndex(ObjectBase::NO_ID), ObjectBase::NO_ID);
    ASSERT_EQ(Scene::BeginFrame(), 0u);
    EXPECT_EQ(Scene::AcquireMeshStreamIndex(4), 0u);
}
