#include "Geometry/GeometrySystem.h"
#include "Geometry/MeshGenerators.h"

#include "../ContainerTestSupport.h"
#include "../Rendering/DispatchLogTestSupport.h"
#include "../Rendering/LightGpuTestSupport.h"
#include "../Rendering/VertexDataStoreTestSupport.h"
#include "../Procedurals/MeshSDFTestSupport.h"
#include "MarchingCubesTestSupport.h"

#include "Rendering/LightsInternal.h"
#include "Rendering/PipelineState.h"
#include "Rendering/VertexDataStore.h"
#include "Rendering/TextureCache.h"
#include "Procedurals/ProceduralComponents.h"

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace Geometry;
using TestSupport::LogCapture;

namespace
{
    using Vertex = TestSupport::StoreVertex;

    constexpr uint RESOLUTION = 32;
    // Room for every test field; the default capacity would ask for more than the test store has.
    constexpr uint TEST_CAPACITY = 8192;

    // A sphere of radius 0.8 with a box of half size 0.45 around (0.5, 0.5, 0.5) cut out of it,
    // its sizes read from the constants.
    constexpr const char* CUT_SPHERE_SOURCE =
        "float main(in vec3 p) { return opSubtraction(sdBox(p - constantBuffer[1].xyz, vec3(constantBuffer[1].w)), "
        "sdSphere(p, constantBuffer[0].x)); }";

    float CutSphere(const glm::vec3& p)
    {
        const glm::vec3 q = glm::abs(p - glm::vec3(0.5f)) - glm::vec3(0.45f);
        const float box = glm::length(glm::max(q, 0.0f)) + std::min(std::max(q.x, std::max(q.y, q.z)), 0.0f);
        return std::max(-box, glm::length(p) - 0.8f);
    }

    glm::uvec4 Bits(float x, float y = 0.0f, float z = 0.0f, float w = 0.0f)
    {
        return {std::bit_cast<uint>(x), std::bit_cast<uint>(y), std::bit_cast<uint>(z), std::bit_cast<uint>(w)};
    }

    const std::vector<glm::uvec4> CUT_SPHERE_CONSTANTS = {Bits(0.8f), Bits(0.5f, 0.5f, 0.5f, 0.45f)};

    // A mesh over [-1, 1]^3 with a procedural generator whose SDF the test writes straight into
    // the scene's procedural shader table, in a vertex store large enough for the test fields.
    class ProceduralMeshGpuTest : public TestSupport::LightSceneGpuTest
    {
    protected:
        void SetUp() override
        {
            LightSceneGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            EXPECT_EQ(Rendering::VertexDataStore::Destroy(), ERROR_CODE_NONE);
            ASSERT_EQ(Rendering::VertexDataStore::Create(0x20000, 0x20000, 64), ERROR_CODE_NONE);
            m_system.emplace();
        }

        void TearDown() override
        {
            m_system->clear();
            m_system.reset();
            LightSceneGpuTest::TearDown();
        }

        ObjectRef<Mesh> addMesh(const glm::vec3& boundsMin = glm::vec3(-1.0f),
                                const glm::vec3& boundsMax = glm::vec3(1.0f))
        {
            Mesh initial;
            initial.m_boundsMin = boundsMin;
            initial.m_boundsMax = boundsMax;
            const ObjectRef<Mesh> mesh = m_scene->createObject<Mesh>(&initial);
            EXPECT_TRUE(mesh.isValid());
            return mesh;
        }

        ObjectRef<Procedural> addProcedural(const char* source, const std::vector<glm::uvec4>& constants = {})
        {
            const ObjectRef<Procedural> procedural = m_scene->createObject<Procedural>();
            EXPECT_TRUE(procedural.isValid());
            Scene::ShaderRecord& record = Scene::s_proceduralShaders[procedural.resolve()->m_id];
            if (source)
            {
                EXPECT_EQ(record.m_shader.create(source, "main"), ERROR_CODE_NONE);
            }
            record.m_parameters = constants;
            return procedural;
        }

        ProceduralMeshGenerator* addGenerator(const ObjectRef<Mesh>& mesh, const ObjectRef<Procedural>& procedural)
        {
            auto* generator = m_system->addComponent<ProceduralMeshGenerator>(mesh);
            EXPECT_NE(generator, nullptr);
            if (!generator)
                return nullptr;
            generator->m_procedural = procedural;
            generator->m_gridResolution = glm::uvec3(RESOLUTION);
            generator->m_triangleCapacity = TEST_CAPACITY;
            return generator;
        }

        // One turn of the application: the frame's pools are fenced and the next frame begins
        // (the finish stands in for the five frames the fences would wait), then the update.
        ErrorCode frame()
        {
            Rendering::RenderInterface::FenceFramePools(Rendering::GetFrameSlot());
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glFinish();
            ++m_application->m_frameCount;
            EXPECT_EQ(BeginFrame(), ERROR_CODE_NONE);
            const ErrorCode code = m_system->update(*m_scene, 0.0f);
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glFinish();
            return code;
        }

        template <typename T>
        static std::vector<T> Read(const Rendering::BufferBase& buffer, uint first, uint count)
        {
            std::vector<T> elements(count);
            glGetNamedBufferSubData(buffer.getBuffer(), GLintptr(first) * GLintptr(sizeof(T)),
                                    GLsizeiptr(count) * GLsizeiptr(sizeof(T)), elements.data());
            return elements;
        }

        // The index count in the mesh's record of this frame.
        static uint RecordedIndexCount(const ObjectRef<Mesh>& mesh)
        {
            const uint* stream = Scene::s_meshStreamIndices.find(mesh.resolve()->m_id);
            return stream ? Read<glm::uvec4>(Scene::s_proceduralMeshBuffer, *stream, 1)[0].x : 0xFFFFFFFFu;
        }

        struct Triangle
        {
            Vertex m_vertices[3];

            glm::vec3 faceNormal() const
            {
                const glm::vec3& p0 = m_vertices[0].m_position;
                return glm::normalize(glm::cross(m_vertices[1].m_position - p0, m_vertices[2].m_position - p0));
            }
        };

        // The triangles that the mesh's record and dynamic blocks hold.
        static std::vector<Triangle> ReadTriangles(const ObjectRef<Mesh>& mesh)
        {
            const Scene::DynamicMeshBlocks* blocks = Scene::s_dynamicMeshBlocks.find(mesh.resolve()->m_id);
            if (!blocks)
                return {};
            const uint indexCount = RecordedIndexCount(mesh);
            const Rendering::VertexDataStore& store = *Rendering::VertexDataStore::GetInstance();
            const std::vector<uint> indices = Read<uint>(*store.m_indexBuffer, blocks->m_firstIndex, indexCount);
            const uint vertexCount = indices.empty() ? 0 : *std::max_element(indices.begin(), indices.end()) + 1;
            const std::vector<Vertex> vertices = Read<Vertex>(*store.m_vertexBuffer, blocks->m_baseVertex, vertexCount);
            std::vector<Triangle> triangles(indexCount / 3);
            for (size_t t = 0; t < triangles.size(); ++t)
                for (uint k = 0; k < 3; ++k)
                    triangles[t].m_vertices[k] = vertices[indices[3 * t + k]];
            return triangles;
        }

        // The field texture of a resolution, the test's own by default, x fastest.
        static TestSupport::SampledField ReadField(const glm::uvec3& resolution = glm::uvec3(RESOLUTION))
        {
            TestSupport::SampledField field{resolution.x, resolution.y, resolution.z, {}};
            const auto found = GeometrySystem::s_fieldTextures.find({resolution.x, resolution.y, resolution.z});
            if (found == GeometrySystem::s_fieldTextures.end())
                return field;
            field.m_values.resize(size_t(resolution.x) * resolution.y * resolution.z);
            glGetTextureImage(found->second.m_texture.getTexture(), 0, GL_RED, GL_FLOAT,
                              GLsizei(field.m_values.size() * sizeof(float)), field.m_values.data());
            return field;
        }

        // Sample point q of a grid over [-1, 1]^3 in the mesh's space, the test's own by default.
        static glm::vec3 GridPoint(const glm::vec3& q, const glm::vec3& resolution = glm::vec3(RESOLUTION))
        {
            return -1.0f + (q + 0.5f) * 2.0f / resolution;
        }

        std::optional<GeometrySystem> m_system;
    };
} // namespace

// The field holds the SDF at the cell centres (to half-float precision), and the vertex store
// holds a CPU march of that field with the same case tables: the same triangles with the same
// winding, vertices within 1e-3.
TEST_F(ProceduralMeshGpuTest, FieldAndTrianglesMatchTheCpuReference)
{
    const ObjectRef<Mesh> mesh = addMesh();
    ProceduralMeshGenerator* generator = addGenerator(mesh, addProcedural(CUT_SPHERE_SOURCE, CUT_SPHERE_CONSTANTS));
    ASSERT_NE(generator, nullptr);
    ASSERT_EQ(frame(), ERROR_CODE_NONE);

    const TestSupport::SampledField field = ReadField();
    ASSERT_FALSE(field.m_values.empty());
    float worst = 0.0f;
    for (uint z = 0; z < RESOLUTION; ++z)
        for (uint y = 0; y < RESOLUTION; ++y)
            for (uint x = 0; x < RESOLUTION; ++x)
            {
                const float expected = CutSphere(GridPoint(glm::vec3(x, y, z)));
                worst = std::max(worst, std::fabs(field.at(x, y, z) - expected) / (1e-3f + std::fabs(expected)));
            }
    EXPECT_LT(worst, 1e-3f) << "largest relative difference of the field";

    const TestSupport::MarchedMesh reference = TestSupport::MarchCubes(field, 0.0f);
    const std::vector<Triangle> triangles = ReadTriangles(mesh);
    ASSERT_GT(reference.m_indices.size(), 300u) << "the field should be cut in many cells";
    ASSERT_EQ(triangles.size() * 3, reference.m_indices.size());
    EXPECT_EQ(RecordedIndexCount(mesh), reference.m_indices.size());

    std::vector<bool> matched(triangles.size(), false);
    size_t unmatched = 0;
    for (size_t t = 0; t + 2 < reference.m_indices.size(); t += 3)
    {
        glm::vec3 corners[3];
        for (uint k = 0; k < 3; ++k)
            corners[k] = GridPoint(reference.m_positions[reference.m_indices[t + k]]);
        bool found = false;
        for (size_t g = 0; g < triangles.size() && !found; ++g)
        {
            if (matched[g])
                continue;
            for (uint rotation = 0; rotation < 3 && !found; ++rotation)
            {
                bool same = true;
                for (uint k = 0; k < 3 && same; ++k)
                    same = glm::length(triangles[g].m_vertices[(k + rotation) % 3].m_position - corners[k]) < 1e-3f;
                found = same;
            }
            if (found)
                matched[g] = true;
        }
        unmatched += found ? 0 : 1;
    }
    EXPECT_EQ(unmatched, 0u) << "CPU triangles without a GPU triangle of the same corners and winding";
}

// The field is sampled in groups of 4 x 4 x 4 cells: on a grid that is no multiple of that, the
// last groups reach past the grid, and every cell still holds its own value.
TEST_F(ProceduralMeshGpuTest, AGridThatIsNoMultipleOfTheGroupSizeHoldsTheSDFAtEveryCell)
{
    const glm::uvec3 resolution(21, 18, 13);
    const ObjectRef<Mesh> mesh = addMesh();
    ProceduralMeshGenerator* generator = addGenerator(mesh, addProcedural(CUT_SPHERE_SOURCE, CUT_SPHERE_CONSTANTS));
    ASSERT_NE(generator, nullptr);
    generator->m_gridResolution = resolution;
    ASSERT_EQ(frame(), ERROR_CODE_NONE);

    const TestSupport::SampledField field = ReadField(resolution);
    ASSERT_EQ(field.m_values.size(), size_t(resolution.x) * resolution.y * resolution.z);
    float worst = 0.0f;
    for (uint z = 0; z < resolution.z; ++z)
        for (uint y = 0; y < resolution.y; ++y)
            for (uint x = 0; x < resolution.x; ++x)
            {
                const float expected = CutSphere(GridPoint(glm::vec3(x, y, z), glm::vec3(resolution)));
                worst = std::max(worst, std::fabs(field.at(x, y, z) - expected) / (1e-3f + std::fabs(expected)));
            }
    EXPECT_LT(worst, 1e-3f) << "largest relative difference of the field";
}

// Smooth normals follow the field's gradient, the same at every copy of a vertex; flat normals
// are the face normals of the triangles (and so differ between the copies of a vertex). Both
// point out of the sphere. The keyword is on only while the triangles are emitted.
TEST_F(ProceduralMeshGpuTest, NormalsFollowTheGradientOrTheFaces)
{
    const ObjectRef<Procedural> sphere = addProcedural("float main(in vec3 p) { return sdSphere(p, 0.7); }");
    for (bool smooth : {true, false})
    {
        SCOPED_TRACE(smooth ? "smooth" : "flat");
        const ObjectRef<Mesh> mesh = addMesh();
        ProceduralMeshGenerator* generator = addGenerator(mesh, sphere);
        ASSERT_NE(generator, nullptr);
        generator->m_smoothNormals = smooth;
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
        EXPECT_FALSE(GeometrySystem::s_useFlatNormals.m_enabled);
        const std::vector<Triangle> triangles = ReadTriangles(mesh);
        ASSERT_GT(triangles.size(), 300u);

        float worstRadial = 1.0f;
        float worstFace = 0.0f;
        // The largest spread of the normals of one vertex's copies.
        float spread = 0.0f;
        std::vector<const Vertex*> vertices;
        for (const Triangle& triangle : triangles)
        {
            const glm::vec3 face = triangle.faceNormal();
            for (const Vertex& vertex : triangle.m_vertices)
            {
                worstRadial = std::min(worstRadial, glm::dot(vertex.m_normal, glm::normalize(vertex.m_position)));
                worstFace = std::max(worstFace, glm::length(vertex.m_normal - face));
                vertices.push_back(&vertex);
            }
        }
        std::sort(vertices.begin(), vertices.end(),
                  [](const Vertex* a, const Vertex* b) { return a->m_position.x < b->m_position.x; });
        for (size_t i = 0; i < vertices.size(); ++i)
            for (size_t j = i + 1;
                 j < vertices.size() && vertices[j]->m_position.x - vertices[i]->m_position.x < 1e-5f; ++j)
                if (glm::length(vertices[j]->m_position - vertices[i]->m_position) < 1e-5f)
                    spread = std::max(spread, glm::length(vertices[j]->m_normal - vertices[i]->m_normal));

        if (smooth)
        {
            EXPECT_GT(worstRadial, 0.995f) << "smooth normals stray from the sphere's gradient";
            EXPECT_LT(spread, 1e-3f) << "copies of one vertex differ";
        }
        else
        {
            EXPECT_LT(worstFace, 1e-3f) << "flat normals differ from the faces";
            EXPECT_GT(spread, 1e-2f) << "copies of one vertex all share one normal";
            EXPECT_GT(worstRadial, 0.9f) << "faces point inwards";
        }
        generator->release();
    }
}

// A field that needs more triangles than the capacity: the first five frames draw the capacity,
// the sixth reads the count back, grows the capacity (by half, or to the count when that is not
// enough) and draws the field whole.
TEST_F(ProceduralMeshGpuTest, AFieldOverTheCapacityIsCappedFiveFramesAndWholeAtTheSixth)
{
    const ObjectRef<Procedural> procedural = addProcedural(CUT_SPHERE_SOURCE, CUT_SPHERE_CONSTANTS);
    uint needed = 0;
    {
        const ObjectRef<Mesh> mesh = addMesh();
        ProceduralMeshGenerator* generator = addGenerator(mesh, procedural);
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
        needed = RecordedIndexCount(mesh) / 3;
        generator->release();
    }
    ASSERT_GT(needed, 600u);

    const struct
    {
        const char* name;
        uint capacity;
        uint grown;
    } cases[] = {
        {"half again is not enough", 256, needed},
        {"half again is enough", needed * 4 / 5, needed * 4 / 5 + (needed * 4 / 5 + 1) / 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ObjectRef<Mesh> mesh = addMesh();
        ProceduralMeshGenerator* generator = addGenerator(mesh, procedural);
        generator->m_triangleCapacity = c.capacity;
        for (uint turn = 0; turn < 5; ++turn)
        {
            ASSERT_EQ(frame(), ERROR_CODE_NONE);
            EXPECT_EQ(generator->m_requiredTriangleCount, 0u) << "frame " << turn;
            EXPECT_EQ(generator->m_triangleCapacity, c.capacity) << "frame " << turn;
            EXPECT_EQ(RecordedIndexCount(mesh), 3 * c.capacity) << "frame " << turn;
            EXPECT_EQ(Scene::s_dynamicMeshBlocks.find(mesh.resolve()->m_id)->m_indexCapacity, 3 * c.capacity);
        }
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
        EXPECT_EQ(generator->m_requiredTriangleCount, needed);
        EXPECT_EQ(generator->m_triangleCapacity, c.grown);
        EXPECT_EQ(RecordedIndexCount(mesh), 3 * needed);
        const Scene::DynamicMeshBlocks* blocks = Scene::s_dynamicMeshBlocks.find(mesh.resolve()->m_id);
        EXPECT_EQ(blocks->m_indexCapacity, 3 * c.grown);
        EXPECT_EQ(blocks->m_vertexCapacity, 3 * c.grown);
        generator->release();
    }
}

// With the cache on and the key unchanged, the frames after a generation run only
// WriteProceduralMesh, which rewrites the mesh's record; the read-back still reports the count.
// Every part of the key regenerates, the SDF itself does not; turning the cache off frees the
// generator's own blocks.
TEST_F(ProceduralMeshGpuTest, CachedTrianglesAreOnlyRegisteredUntilTheKeyChanges)
{
    const ObjectRef<Mesh> mesh = addMesh();
    const ObjectRef<Procedural> procedural = addProcedural(CUT_SPHERE_SOURCE, CUT_SPHERE_CONSTANTS);
    ProceduralMeshGenerator* generator = addGenerator(mesh, procedural);
    generator->m_cacheTriangles = true;
    const std::vector<std::string> generation = {"EvaluateSDFShader",          "EvaluateCells",
                                                 "WriteMarchingCubesArgs",     "EmitTriangles",
                                                 "WriteProceduralVertexCount", "WriteProceduralVertexCount",
                                                 "WriteProceduralVertexCount", "WriteProceduralVertexCount"};
    const std::vector<std::string> cached = {"WriteProceduralMesh"};
    {
        const TestSupport::DispatchLog log;
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
        EXPECT_EQ(TestSupport::DispatchLog::s_entries, generation);
    }
    const uint indexCount = RecordedIndexCount(mesh);
    ASSERT_GT(indexCount, 0u);
    const uint heldBaseVertex = generator->m_heldBaseVertex;
    ASSERT_NE(heldBaseVertex, ProceduralMeshGenerator::NO_BLOCK);

    for (uint turn = 1; turn <= 6; ++turn)
    {
        SCOPED_TRACE(testing::Message() << "cached frame " << turn);
        glClearNamedBufferData(Scene::s_proceduralMeshBuffer.getBuffer(), GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT,
                               nullptr);
        const TestSupport::DispatchLog log;
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
        EXPECT_EQ(TestSupport::DispatchLog::s_entries, cached);
        EXPECT_EQ(RecordedIndexCount(mesh), indexCount);
        const Scene::DynamicMeshBlocks* blocks = Scene::s_dynamicMeshBlocks.find(mesh.resolve()->m_id);
        ASSERT_NE(blocks, nullptr);
        EXPECT_EQ(blocks->m_baseVertex, heldBaseVertex);
        EXPECT_FALSE(blocks->m_ownsBlocks);
        // The ring started over at the generation: the sixth frame after it reads its count.
        EXPECT_EQ(generator->m_requiredTriangleCount, turn < 6 ? 0u : indexCount / 3);
    }

    // A new SDF or new constants keep the cached triangles.
    Scene::s_proceduralShaders[procedural.resolve()->m_id].m_parameters[0] = Bits(0.5f);
    {
        const TestSupport::DispatchLog log;
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
        EXPECT_EQ(TestSupport::DispatchLog::s_entries, cached);
    }

    const struct
    {
        const char* name;
        void (*change)(ProceduralMeshGenerator& generator, Mesh& mesh);
    } keyChanges[] = {
        {"bounds", [](ProceduralMeshGenerator&, Mesh& m) { m.m_boundsMax.z = 1.5f; }},
        {"resolution", [](ProceduralMeshGenerator& g, Mesh&) { g.m_gridResolution.y = 24; }},
        {"threshold", [](ProceduralMeshGenerator& g, Mesh&) { g.m_isoSurfaceThreshold = 0.05f; }},
        {"normals", [](ProceduralMeshGenerator& g, Mesh&) { g.m_smoothNormals = false; }},
    };
    for (const auto& c : keyChanges)
    {
        SCOPED_TRACE(c.name);
        c.change(*generator, *mesh.resolve());
        const TestSupport::DispatchLog log;
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
        EXPECT_EQ(TestSupport::DispatchLog::s_entries, generation);
    }

    generator->m_cacheTriangles = false;
    const uint heldFirstIndex = generator->m_heldFirstIndex;
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    EXPECT_EQ(generator->m_heldFirstIndex, ProceduralMeshGenerator::NO_BLOCK);
    EXPECT_EQ(generator->m_heldBaseVertex, ProceduralMeshGenerator::NO_BLOCK);
    const Scene::DynamicMeshBlocks* blocks = Scene::s_dynamicMeshBlocks.find(mesh.resolve()->m_id);
    ASSERT_NE(blocks, nullptr);
    EXPECT_TRUE(blocks->m_ownsBlocks) << "the scene's dynamic blocks take over";
    // The old blocks went back to the store: the only blocks in use are the scene's.
    const Rendering::VertexDataStore& store = *Rendering::VertexDataStore::GetInstance();
    for (const Rendering::VertexDataStore::Block* block = &store.m_indexBlocks; block; block = block->m_next)
    {
        if (block->m_count & Rendering::VertexDataStore::BLOCK_USED)
        {
            EXPECT_TRUE(block->m_offset != heldFirstIndex || block->m_offset == blocks->m_firstIndex)
                << "the held index block at " << heldFirstIndex << " is still in use";
        }
    }
    EXPECT_GT(RecordedIndexCount(mesh), 0u);
}

// Outside cache mode a field that reads only its code and constants is meshed again only when
// something it is made from changes: the frames between keep the triangles in the mesh's dynamic
// blocks and write the record and the read-back count, so that the sixth frame still reads it.
// A field that reads a volume is meshed again when the volume's content version changes and at
// every frame while it has none; one that names a cache it was given nothing for is meshed at
// every frame, and so is one whose blocks were not used at the last frame.
TEST_F(ProceduralMeshGpuTest, AFieldOfCodeAndConstantsIsMeshedAgainOnlyWhenItChanges)
{
    const std::vector<std::string> generation = {"EvaluateSDFShader", "EvaluateCells", "WriteMarchingCubesArgs",
                                                 "EmitTriangles"};
    const std::vector<std::string> kept = {"WriteProceduralMesh", "WriteProceduralVertexCount"};
    const auto frameDispatches = [this]() {
        const TestSupport::DispatchLog log;
        EXPECT_EQ(frame(), ERROR_CODE_NONE);
        return TestSupport::DispatchLog::s_entries;
    };
    const auto positions = [](const std::vector<Triangle>& triangles) {
        std::vector<glm::vec3> points;
        for (const Triangle& triangle : triangles)
            for (const Vertex& vertex : triangle.m_vertices)
                points.push_back(vertex.m_position);
        return points;
    };

    const ObjectRef<Mesh> mesh = addMesh();
    const ObjectRef<Procedural> procedural = addProcedural(CUT_SPHERE_SOURCE, CUT_SPHERE_CONSTANTS);
    ProceduralMeshGenerator* generator = addGenerator(mesh, procedural);
    ASSERT_NE(generator, nullptr);
    EXPECT_EQ(frameDispatches(), generation);
    const uint indexCount = RecordedIndexCount(mesh);
    const std::vector<glm::vec3> generated = positions(ReadTriangles(mesh));
    ASSERT_GT(generated.size(), 300u);
    for (uint turn = 1; turn <= 6; ++turn)
    {
        SCOPED_TRACE(testing::Message() << "kept frame " << turn);
        glClearNamedBufferData(Scene::s_proceduralMeshBuffer.getBuffer(), GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT,
                               nullptr);
        EXPECT_EQ(frameDispatches(), kept);
        EXPECT_EQ(RecordedIndexCount(mesh), indexCount);
        EXPECT_TRUE(Scene::s_dynamicMeshBlocks.find(mesh.resolve()->m_id)->m_ownsBlocks);
        EXPECT_EQ(generator->m_requiredTriangleCount, turn < 5 ? 0u : indexCount / 3);
    }
    EXPECT_EQ(positions(ReadTriangles(mesh)), generated);

    Scene::ShaderRecord& record = Scene::s_proceduralShaders[procedural.resolve()->m_id];
    const struct
    {
        const char* name;
        std::function<void()> change;
    } changes[] = {
        {"constants", [&record] { record.m_parameters[0] = Bits(0.7f); }},
        {"code",
         [&record] {
             EXPECT_EQ(record.m_shader.create("float main(in vec3 p) { return sdSphere(p, 0.6); }", "main"),
                       ERROR_CODE_NONE);
         }},
        {"resolution", [generator] { generator->m_gridResolution = glm::uvec3(24); }},
        {"capacity", [generator] { generator->m_triangleCapacity = TEST_CAPACITY + 64; }},
        {"a frame without it", [this] { EXPECT_EQ(BeginFrame(), ERROR_CODE_NONE); }},
    };
    for (const auto& c : changes)
    {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(frameDispatches(), generation);
        EXPECT_EQ(frameDispatches(), kept);
    }

    // A volume is followed by its content version; without one (0) nothing vouches for its texels.
    Rendering::Texture3D volume;
    ASSERT_EQ(volume.create(4, 4, 4, Rendering::TEXEL_FORMAT_R16F, 1), ERROR_CODE_NONE);
    ASSERT_EQ(record.m_shader.create(
                  "float main(in vec3 p) { return sdSphere(p, 0.6) + texture(VolumeCache[0], p).r; }", "main"),
              ERROR_CODE_NONE);
    record.m_volumes = {&volume};
    for (uint turn = 0; turn < 3; ++turn)
        EXPECT_EQ(frameDispatches(), generation) << "unversioned volume, frame " << turn;
    for (uint round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(testing::Message() << "volume version " << round);
        volume.m_contentVersion = Rendering::Texture3D::NextContentVersion();
        EXPECT_EQ(frameDispatches(), generation);
        EXPECT_EQ(frameDispatches(), kept);
    }
    record.m_volumes.clear();

    // Caches named without anything given for them read whatever their slots hold.
    for (const char* source : {"float main(in vec3 p) { return sdSphere(p, 0.6); } // BufferCache",
                               "float main(in vec3 p) { return sdSphere(p, 0.6); } // VolumeCache"})
    {
        SCOPED_TRACE(source);
        ASSERT_EQ(record.m_shader.create(source, "main"), ERROR_CODE_NONE);
        for (uint turn = 0; turn < 3; ++turn)
            EXPECT_EQ(frameDispatches(), generation) << "frame " << turn;
    }
    record.m_volumes.clear();
    EXPECT_EQ(volume.destroy(), ERROR_CODE_NONE);
}

// Nothing to mesh: the generator draws nothing, reports no triangles, takes no storage and
// dispatches nothing.
TEST_F(ProceduralMeshGpuTest, InvalidInputGeneratesAndAllocatesNothing)
{
    const ObjectRef<Procedural> sphere = addProcedural("float main(in vec3 p) { return sdSphere(p, 0.7); }");
    const ObjectRef<Procedural> uncompiled = addProcedural(nullptr);
    const struct
    {
        const char* name;
        glm::vec3 boundsMax;
        glm::uvec3 resolution;
        ObjectRef<Procedural> procedural;
    } cases[] = {
        {"flat bounds", glm::vec3(1.0f, -1.0f, 1.0f), glm::uvec3(RESOLUTION), sphere},
        {"inverted bounds", glm::vec3(1.0f, 1.0f, -2.0f), glm::uvec3(RESOLUTION), sphere},
        {"a resolution of 0", glm::vec3(1.0f), glm::uvec3(128, 0, 128), sphere},
        {"no procedural", glm::vec3(1.0f), glm::uvec3(RESOLUTION), ObjectRef<Procedural>()},
        {"a procedural without a shader", glm::vec3(1.0f), glm::uvec3(RESOLUTION), uncompiled},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ObjectRef<Mesh> mesh = addMesh(glm::vec3(-1.0f), c.boundsMax);
        ProceduralMeshGenerator* generator = addGenerator(mesh, c.procedural);
        generator->m_gridResolution = c.resolution;
        generator->m_requiredTriangleCount = 77;
        const TestSupport::DispatchLog log;
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
        EXPECT_TRUE(TestSupport::DispatchLog::s_entries.empty());
        EXPECT_EQ(generator->m_requiredTriangleCount, 0u);
        EXPECT_EQ(Scene::s_dynamicMeshBlocks.find(mesh.resolve()->m_id), nullptr);
        EXPECT_EQ(Scene::s_meshStreamIndices.find(mesh.resolve()->m_id), nullptr);
        EXPECT_TRUE(GeometrySystem::s_fieldTextures.empty());
        EXPECT_EQ(generator->m_readbackBuffers[0].getBuffer(), 0u);
        EXPECT_EQ(generator->m_vertexCountBuffer.getBuffer(), 0u);
        generator->release();
    }
}

// Grids whose cell list is larger than a storage block can be fail with code 7 before anything
// is allocated or dispatched; the reason is logged once.
TEST_F(ProceduralMeshGpuTest, GridsBeyondTheStorageBlockSizeFailBeforeDispatching)
{
    GLint64 limit = 0;
    glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &limit);
    const ObjectRef<Procedural> sphere = addProcedural("float main(in vec3 p) { return sdSphere(p, 0.7); }");
    LogCapture log;
    for (uint size : {384u, 512u})
    {
        SCOPED_TRACE(size);
        ASSERT_GT(GLint64(size) * size * size * 4, limit) << "the test needs the platform's 128 MiB limit";
        const ObjectRef<Mesh> mesh = addMesh();
        ProceduralMeshGenerator* generator = addGenerator(mesh, sphere);
        generator->m_gridResolution = glm::uvec3(size);
        const TestSupport::DispatchLog dispatches;
        EXPECT_EQ(frame(), ERROR_CODE_OUT_OF_MEMORY);
        EXPECT_TRUE(TestSupport::DispatchLog::s_entries.empty());
        EXPECT_EQ(Scene::s_dynamicMeshBlocks.find(mesh.resolve()->m_id), nullptr);
        EXPECT_TRUE(GeometrySystem::s_fieldTextures.empty());
        generator->release();
    }
    EXPECT_EQ(log.count("exceeds the"), 1u);
}

namespace
{
    // Does nothing itself: its presence gives the mesh the normals pass of displaced meshes.
    class IdleDisplacer : public MeshDisplacerBase
    {
    public:
        IdleDisplacer(const ObjectRef<Mesh>& entity, GeometrySystem* system)
            : MeshDisplacerBase(&TypeRecordOf<MeshDisplacerBase>(), entity, system)
        {
        }
        ErrorCode displace(Scene&) override { return ERROR_CODE_NONE; }
    };
} // namespace

// The normals pass of a generated mesh reads its first index and base vertex from the shape
// and its index count from the mesh's record: with blocks that do not start at index 0, every
// vertex ends up with the face normal of its own triangle.
TEST_F(ProceduralMeshGpuTest, NormalsPassOfAGeneratedMeshReadsItsOwnTriangles)
{
    Rendering::VertexDataStore& store = *Rendering::VertexDataStore::GetInstance();
    uint padding = 0;
    ASSERT_TRUE(store.allocateIndexBlock(999, padding));
    const ObjectRef<Mesh> mesh = addMesh();
    ProceduralMeshGenerator* generator =
        addGenerator(mesh, addProcedural("float main(in vec3 p) { return sdSphere(p, 0.7); }"));
    ASSERT_NE(m_system->addComponent<IdleDisplacer>(mesh), nullptr);
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    EXPECT_NE(Scene::s_dynamicMeshBlocks.find(mesh.resolve()->m_id)->m_firstIndex, 0u);
    ASSERT_TRUE(generator->m_smoothNormals);

    const std::vector<Triangle> triangles = ReadTriangles(mesh);
    ASSERT_GT(triangles.size(), 300u);
    float worst = 0.0f;
    for (const Triangle& triangle : triangles)
    {
        const glm::vec3 face = triangle.faceNormal();
        for (const Vertex& vertex : triangle.m_vertices)
            worst = std::max(worst, glm::length(vertex.m_normal - face));
    }
    EXPECT_LT(worst, 1e-3f) << "some vertex keeps a normal other than its face's";
    store.freeIndexBlock(padding);
}

// The procedural's buffers and volumes reach its SDF through the two caches, slot by slot.
TEST_F(ProceduralMeshGpuTest, TheSDFReadsTheProceduralBuffersAndVolumes)
{
    Rendering::StorageBuffer<float> buffers[2];
    Rendering::Texture3D volumes[2];
    const float bufferValues[2] = {10.0f, 0.25f};
    const float volumeValues[2] = {8.0f, 0.5f};
    for (uint i = 0; i < 2; ++i)
    {
        const float values[4] = {bufferValues[i], bufferValues[i], bufferValues[i], bufferValues[i]};
        ASSERT_EQ(buffers[i].create(4, Rendering::CPU_ACCESS_MODE_NONE, values), ERROR_CODE_NONE);
        ASSERT_EQ(volumes[i].create(4, 4, 4, Rendering::TEXEL_FORMAT_R16F, 1), ERROR_CODE_NONE);
        glClearTexImage(volumes[i].getTexture(), 0, GL_RED, GL_FLOAT, &volumeValues[i]);
    }
    const ObjectRef<Procedural> procedural = addProcedural(
        "float main(in vec3 p) { return texelFetch(BufferCache[1], 2).x + "
        "textureLod(VolumeCache[1], vec3(0.5), 0.0).x; }");
    Scene::ShaderRecord& record = Scene::s_proceduralShaders[procedural.resolve()->m_id];
    record.m_buffers = {&buffers[0], &buffers[1]};
    record.m_volumes = {&volumes[0], &volumes[1]};
    const ObjectRef<Mesh> mesh = addMesh();
    ASSERT_NE(addGenerator(mesh, procedural), nullptr);
    ASSERT_EQ(frame(), ERROR_CODE_NONE);

    const TestSupport::SampledField field = ReadField();
    ASSERT_FALSE(field.m_values.empty());
    EXPECT_EQ(*std::min_element(field.m_values.begin(), field.m_values.end()), 0.75f);
    EXPECT_EQ(*std::max_element(field.m_values.begin(), field.m_values.end()), 0.75f);
    m_system->clear();
    record.m_buffers.clear();
    record.m_volumes.clear();
    for (uint i = 0; i < 2; ++i)
    {
        buffers[i].destroy();
        volumes[i].destroy();
    }
}

// A mesh's distance field in a procedural tree: the procedural system builds it from a sphere
// mesh and compiles its sampling into the procedural's function, which the generator samples and
// meshes where the sphere is.
TEST_F(ProceduralMeshGpuTest, AMeshDistanceFieldInATreeIsMeshedWhereTheMeshIs)
{
    constexpr float RADIUS = 0.6f;
    const glm::vec3 centre(0.1f, 0.0f, -0.2f);
    ASSERT_EQ(Rendering::TextureCache::Create(), ERROR_CODE_NONE);
    std::optional<Procedurals::ProceduralSystem> procedurals;
    procedurals.emplace();
    const ObjectRef<Procedural> procedural = m_scene->createObject<Procedural>();
    auto* component = procedurals->addComponent<Procedurals::MeshProceduralComponent>(procedural);
    ASSERT_NE(component, nullptr);
    component->m_meshes = {TestSupport::AddMeshInstance(*m_scene, TestSupport::Icosphere(RADIUS, 3),
                                                        glm::translate(glm::mat4(1.0f), centre))};
    component->m_gridResolution = glm::uvec3(32);
    component->m_jfaPassCount = 3;
    const ObjectRef<Mesh> mesh = addMesh();
    ASSERT_NE(addGenerator(mesh, procedural), nullptr);

    Rendering::RenderInterface::FenceFramePools(Rendering::GetFrameSlot());
    glFinish();
    ++m_application->m_frameCount;
    ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
    ASSERT_EQ(procedurals->update(*m_scene, 0.0f), ERROR_CODE_NONE);
    ASSERT_TRUE(component->isValid());
    ASSERT_EQ(m_system->update(*m_scene, 0.0f), ERROR_CODE_NONE);
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    glFinish();

    // Within the field's box (the sphere's box grown by 5%) the sampled function is the
    // sphere's distance to two of the field's cells; beyond it the distance to the box is added.
    const TestSupport::SampledField field = ReadField();
    ASSERT_FALSE(field.m_values.empty());
    const float fieldCell = 2.0f * RADIUS * 1.05f / 32.0f;
    uint checked = 0;
    for (uint z = 0; z < RESOLUTION; ++z)
        for (uint y = 0; y < RESOLUTION; ++y)
            for (uint x = 0; x < RESOLUTION; ++x)
            {
                const glm::vec3 p = GridPoint(glm::vec3(x, y, z));
                const glm::vec3 offset = glm::abs(p - centre);
                if (std::max(offset.x, std::max(offset.y, offset.z)) > RADIUS * 1.05f - fieldCell)
                    continue;
                const float expected = glm::length(p - centre) - RADIUS;
                EXPECT_NEAR(field.m_values[x + RESOLUTION * (y + RESOLUTION * z)], expected, 2.0f * fieldCell)
                    << x << ", " << y << ", " << z;
                ++checked;
            }
    EXPECT_GT(checked, 1000u);
    const std::vector<Triangle> triangles = ReadTriangles(mesh);
    ASSERT_GT(triangles.size(), 100u);
    for (const Triangle& triangle : triangles)
        for (const Vertex& vertex : triangle.m_vertices)
            ASSERT_NEAR(glm::length(vertex.m_position - centre), RADIUS, 0.05f);

    m_system->clear();
    procedurals.reset();
    EXPECT_EQ(Procedurals::ProceduralSystem::ReleaseScratchResources(), ERROR_CODE_NONE);
    Rendering::TextureCache::Destroy();
}

// The generated mesh is drawn through the scene: seen from above, the sphere of radius 0.7
// (1.4 once placed) covers the centre of the frame, and nothing is drawn beyond its rim.
TEST_F(ProceduralMeshGpuTest, TheGeneratedMeshIsDrawn)
{
    LookDownFromAbove();
    const ObjectRef<Mesh> mesh = addMesh();
    addInstance(mesh, glm::scale(glm::mat4(1.0f), glm::vec3(2.0f)));
    ASSERT_NE(addGenerator(mesh, addProcedural("float main(in vec3 p) { return sdSphere(p, 0.7); }")), nullptr);
    for (int f = 0; f < 2; ++f)
    {
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
        ASSERT_EQ(Rendering::GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE);
    }
    const std::vector<float> depth =
        ReadTexture(Rendering::GeometryBuffer::Get(Rendering::GBUFFER_DEPTH), SIZE, SIZE, 1);
    const auto depthAt = [&](float x, float z) {
        const glm::uvec2 pixel = GroundPixel(x, z);
        return depth[size_t(pixel.y) * SIZE + pixel.x];
    };
    EXPECT_LT(depthAt(0.0f, 0.0f), 1.0f) << "centre";
    EXPECT_LT(depthAt(1.0f, 0.5f), 1.0f) << "inside the rim";
    EXPECT_EQ(depthAt(2.5f, 0.0f), 1.0f) << "beyond the rim";
    EXPECT_EQ(depthAt(-1.2f, -1.2f), 1.0f) << "beyond the rim, diagonally";
}

// The indirect arguments of EmitTriangles: one thread per cut cell in groups of 64, at least one
// group (its first thread writes the counts), and beyond 65535 groups the rest over y.
TEST_F(ProceduralMeshGpuTest, EmitTrianglesArgumentsSplitOverYBeyond65535Groups)
{
    using namespace Rendering;
    const struct
    {
        uint cellCount;
        DispatchCommand expected;
    } cases[] = {
        {0, {1, 1, 1}},
        {64, {1, 1, 1}},
        {65, {2, 1, 1}},
        {65535u * 64, {65535, 1, 1}},
        {65535u * 64 + 1, {65535, 2, 1}},
        {3u * 65535 * 64, {65535, 3, 1}},
    };
    GenerateMeshProgram& program = g_generateMeshProgram;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.cellCount);
        StorageBuffer<uint> cellCount;
        ASSERT_EQ(cellCount.create(1, CPU_ACCESS_MODE_NONE, &c.cellCount), ERROR_CODE_NONE);
        const BufferRange command = RenderInterface::AllocateDispatchCommands(1);
        RenderInterface::s_program = &program;
        RenderInterface::s_computePipelineState =
            GenerateMeshProgram::GetWriteMarchingCubesArgsKernel().getComputePipelineState();
        program.getParameter(program.m_cellCountBuffer).setBuffer(&cellCount);
        Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, command);
        program.getParameter(program.m_groupSize).setValue(GenerateMeshProgram::EMIT_GROUP_SIZE);
        ASSERT_EQ(RenderInterface::Dispatch(1, 1, 1), ERROR_CODE_NONE);
        program.resetBindings();
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
        glFinish();
        const DispatchCommand written = Read<DispatchCommand>(*command.m_texture, command.m_start, 1)[0];
        EXPECT_EQ(written.groupsX, c.expected.groupsX);
        EXPECT_EQ(written.groupsY, c.expected.groupsY);
        EXPECT_EQ(written.groupsZ, c.expected.groupsZ);
        cellCount.destroy();
    }
}

// Storage that cannot be had (here 3 N indices would not fit 32 bits): the frame draws nothing
// and dispatches nothing, the failure is logged once however many frames it lasts, and the
// generator goes on once the capacity fits again.
TEST_F(ProceduralMeshGpuTest, StorageThatCannotBeHadSkipsTheFrame)
{
    const ObjectRef<Mesh> mesh = addMesh();
    ProceduralMeshGenerator* generator =
        addGenerator(mesh, addProcedural("float main(in vec3 p) { return sdSphere(p, 0.7); }"));
    generator->m_triangleCapacity = 0x60000000;
    {
        LogCapture log;
        const TestSupport::DispatchLog dispatches;
        for (int f = 0; f < 3; ++f)
        {
            ASSERT_EQ(frame(), ERROR_CODE_NONE);
            EXPECT_EQ(Scene::s_dynamicMeshBlocks.find(mesh.resolve()->m_id), nullptr);
        }
        EXPECT_TRUE(TestSupport::DispatchLog::s_entries.empty());
        EXPECT_EQ(log.count("Failed to allocate procedural mesh with 1610612736 triangles (0x7: Out of memory)"), 1u);
    }
    generator->m_triangleCapacity = TEST_CAPACITY;
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    EXPECT_GT(RecordedIndexCount(mesh), 0u);
}
