#include "Particles/Internal/ParticleMesh.h"

#include "../../ContainerTestSupport.h"
#include "../../Procedurals/MeshSDFTestSupport.h"
#include "../../Rendering/CommandTestSupport.h"
#include "../../Rendering/DispatchLogTestSupport.h"
#include "RenderInstance.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"

#include <GL/glew.h>
#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

using Particles::Internal::GatherMeshInstances;
using Particles::Internal::MeshInstanceDraws;
using Particles::Internal::ParticleMesh;
using TestSupport::DispatchLog;
using TestSupport::ReadBuffer;
using TestSupport::TriangleMesh;

namespace
{
    // Two triangles in the xy plane of areas 1 and 3.
    TriangleMesh AreasOneAndThree()
    {
        return TriangleMesh{{{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {3, 0, 0}}, {0, 1, 2, 0, 3, 2}};
    }

    // Triangles of random corners, some of them degenerate (a repeated corner).
    TriangleMesh RandomTriangles(uint count, uint seed)
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> coordinate(-2.0f, 2.0f);
        TriangleMesh mesh;
        for (uint i = 0; i < count * 3; ++i)
            mesh.m_positions.emplace_back(coordinate(random), coordinate(random), coordinate(random));
        for (uint i = 0; i < count; ++i)
        {
            const bool degenerate = i % 7 == 3;
            mesh.m_indices.insert(mesh.m_indices.end(), {3 * i, 3 * i + 1, degenerate ? 3 * i : 3 * i + 2});
        }
        return mesh;
    }

    glm::mat4 Placement(const glm::vec3& translation, float angle, const glm::vec3& scale)
    {
        const glm::mat4 turned =
            glm::rotate(glm::translate(glm::mat4(1.0f), translation), angle, glm::normalize(glm::vec3(1, 2, 3)));
        return glm::scale(turned, scale);
    }

    // What a scan left in the tables, read back.
    struct Tables
    {
        std::vector<uint> firstTriangles;
        uint triangleCount = 0;
        std::vector<float> areasBefore;
        float totalArea = 0.0f;
    };

    // The meshes and instances of a scene of the test's own over a vertex data store, drawn
    // through the frame pools of a GL context.
    class ParticleMeshTest : public TestSupport::CommandGpuTest
    {
    protected:
        void SetUp() override
        {
            CommandGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            ASSERT_EQ(Rendering::VertexDataStore::Create(0x20000, 0x40000, 256), ERROR_CODE_NONE);
            m_scene = std::make_unique<Scene>();
        }

        void TearDown() override
        {
            m_mesh.reset();
            m_scene.reset();
            // Two frame starts free the dynamic blocks of the meshes the test made.
            Scene::BeginFrame();
            Scene::BeginFrame();
            Particles::Internal::g_particleMeshProgram.resetBindings();
            EXPECT_EQ(Rendering::VertexDataStore::Destroy(), ERROR_CODE_NONE);
            CommandGpuTest::TearDown();
        }

        ObjectRef<Instance> add(const TriangleMesh& mesh, const glm::mat4& world = glm::mat4(1.0f))
        {
            const ObjectRef<Instance> instance = TestSupport::AddMeshInstance(*m_scene, mesh, world);
            EXPECT_TRUE(instance.isValid());
            return instance;
        }

        // An instance of a mesh without triangles of its own whose geometry the GPU would write:
        // dynamic blocks of `indexCount` indices (all 0, so every triangle is degenerate).
        ObjectRef<Instance> addGenerated(uint indexCount, bool inUse)
        {
            const ObjectRef<Instance> instance = add(TriangleMesh{});
            const uint meshId = instance.resolve()->m_mesh.resolve()->m_id;
            const Scene::DrawRange range = Scene::AllocateDynamicMeshBlocks(meshId, indexCount, 3);
            EXPECT_EQ(range.m_indexCount, indexCount);
            const std::vector<uint> zeros(indexCount, 0u);
            glNamedBufferSubData(Rendering::VertexDataStore::GetInstance()->m_indexBuffer->getBuffer(),
                                 GLintptr(range.m_firstIndex) * 4, GLsizeiptr(indexCount * 4), zeros.data());
            Scene::s_dynamicMeshBlocks.find(meshId)->m_used = inUse ? 1 : 0;
            m_generated = range;
            return instance;
        }

        // The application's next frame: the pools fenced (the finish stands in for the five
        // frames the fences wait) and the frame number moved on.
        void nextFrame()
        {
            Rendering::RenderInterface::FenceFramePools(Rendering::GetFrameSlot());
            glFinish();
            ++m_application->m_frameCount;
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
        }

        MeshInstanceDraws gather(const std::vector<ObjectRef<Instance>>& instances)
        {
            MeshInstanceDraws draws;
            EXPECT_EQ(GatherMeshInstances(instances, draws), ERROR_CODE_NONE);
            return draws;
        }

        ErrorCode scan(const MeshInstanceDraws& draws, bool byArea)
        {
            const ErrorCode code =
                byArea ? m_mesh->scanTriangles(draws.m_instances, draws.m_drawCommandBuffer, draws.m_meshDataBuffer)
                       : m_mesh->scanInstances(draws.m_drawCommandBuffer);
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glFinish();
            return code;
        }

        Tables read(uint drawCount) const
        {
            Tables tables;
            tables.firstTriangles = ReadBuffer<uint>(m_mesh->m_instanceIndexBuffer);
            tables.firstTriangles.resize(std::min<size_t>(drawCount, tables.firstTriangles.size()));
            tables.triangleCount = ReadBuffer<uint>(m_mesh->m_triangleCountBuffer).at(0);
            if (m_mesh->m_triangleIndexBuffer.getBuffer())
            {
                tables.areasBefore = ReadBuffer<float>(m_mesh->m_triangleIndexBuffer);
                tables.areasBefore.resize(std::min<size_t>(tables.triangleCount, tables.areasBefore.size()));
            }
            if (m_mesh->m_triangleAreaBuffer.getBuffer())
                tables.totalArea = ReadBuffer<float>(m_mesh->m_triangleAreaBuffer).at(0);
            return tables;
        }

        // This frame's slot of the read-back ring.
        uint readbackSlot() const
        {
            return ReadBuffer<uint>(
                       m_mesh->m_asyncTriangleCountBuffers[m_mesh->m_asyncTriangleCount.m_ringIndex %
                                                           Rendering::FRAME_POOL_COUNT])
                .at(0);
        }

        std::unique_ptr<Scene> m_scene;
        std::unique_ptr<ParticleMesh> m_mesh = std::make_unique<ParticleMesh>();
        // The blocks of the last generated mesh.
        Scene::DrawRange m_generated{};
    };

    // The world-space corners of a draw's triangles, as the CPU places them.
    std::vector<std::array<glm::vec3, 3>> WorldTriangles(const TriangleMesh& mesh, const glm::mat4& world)
    {
        std::vector<std::array<glm::vec3, 3>> triangles;
        for (size_t i = 0; i + 2 < mesh.m_indices.size(); i += 3)
        {
            std::array<glm::vec3, 3> corners;
            for (size_t k = 0; k < 3; ++k)
                corners[k] = glm::vec3(world * glm::vec4(mesh.m_positions[mesh.m_indices[i + k]], 1.0f));
            triangles.push_back(corners);
        }
        return triangles;
    }

    double Area(const std::array<glm::vec3, 3>& t)
    {
        const glm::dvec3 a(t[0]), b(t[1]), c(t[2]);
        return 0.5 * glm::length(glm::cross(b - a, c - a));
    }
} // namespace

TEST_F(ParticleMeshTest, TwoTrianglesOfAreaOneAndThreeGiveRunningSumsZeroAndOneAndTotalFour)
{
    const MeshInstanceDraws draws = gather({add(AreasOneAndThree())});
    ASSERT_EQ(draws.m_count, 1u);
    ASSERT_EQ(scan(draws, true), ERROR_CODE_NONE);
    const Tables tables = read(1);
    EXPECT_EQ(tables.firstTriangles, std::vector<uint>{0u});
    EXPECT_EQ(tables.triangleCount, 2u);
    EXPECT_EQ(tables.areasBefore, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_EQ(tables.totalArea, 4.0f);
}

// A triangle with a corner that is no number has no area: the triangles after it keep their
// running sums and the total stays that of the others.
TEST_F(ParticleMeshTest, ATriangleThatIsNoNumberAddsNoArea)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    for (const float broken : {nan, infinity})
    {
        TriangleMesh mesh = AreasOneAndThree();
        mesh.m_positions.emplace_back(broken, 0.0f, 0.0f);
        // Area 1, the broken one, area 3.
        mesh.m_indices = {0, 1, 2, 0, 4, 2, 0, 3, 2};
        ASSERT_EQ(scan(gather({add(mesh)}), true), ERROR_CODE_NONE);
        const Tables tables = read(1);
        EXPECT_EQ(tables.areasBefore, (std::vector<float>{0.0f, 1.0f, 1.0f})) << broken;
        EXPECT_EQ(tables.totalArea, 4.0f) << broken;
    }
}

// Meshes of many triangles under transforms that move, turn and scale them unevenly, with a
// draw without triangles among them: the first triangles are the running sums of the draws'
// triangle counts in draw order, and the running sums of the areas are those of the
// world-space triangles in the flattened order.
TEST_F(ParticleMeshTest, TheTablesMatchTheWorldSpaceTrianglesOfTheDraws)
{
    const struct
    {
        TriangleMesh mesh;
        glm::mat4 world;
    } placed[] = {
        {TestSupport::Icosphere(1.0f, 2), Placement({1, 2, 3}, 0.4f, {1, 1, 1})},
        {RandomTriangles(700, 5), Placement({-4, 0, 1}, 1.1f, {2.0f, 0.5f, 3.0f})},
        {TriangleMesh{}, glm::mat4(1.0f)},
        {TestSupport::Icosphere(0.25f, 3), Placement({0, -1, 0}, -0.7f, {3, 3, 3})},
        {AreasOneAndThree(), Placement({5, 5, 5}, 2.0f, {0.5f, 1.0f, 2.0f})},
    };
    std::vector<ObjectRef<Instance>> instances;
    for (const auto& p : placed)
        instances.push_back(add(p.mesh, p.world));
    const MeshInstanceDraws draws = gather(instances);
    ASSERT_EQ(draws.m_count, std::size(placed));

    // The gather's order is its own: the draws are matched to the meshes by their first index.
    std::vector<uint> expectedFirsts;
    std::vector<double> expectedBefore;
    uint triangles = 0;
    double area = 0.0;
    for (uint draw = 0; draw < draws.m_count; ++draw)
    {
        const Rendering::RenderInstance& instance = draws.m_instances[draw];
        const auto it = std::find_if(std::begin(placed), std::end(placed), [&](const auto& p) {
            return instance.m_indexCount == p.mesh.m_indices.size() &&
                   instance.m_worldMatrix == p.world;
        });
        ASSERT_NE(it, std::end(placed)) << "draw " << draw;
        expectedFirsts.push_back(triangles);
        for (const auto& triangle : WorldTriangles(it->mesh, it->world))
        {
            expectedBefore.push_back(area);
            area += Area(triangle);
            ++triangles;
        }
    }

    for (const bool byArea : {false, true})
    {
        const std::string name = byArea ? "by area" : "uniform";
        ASSERT_EQ(scan(draws, byArea), ERROR_CODE_NONE) << name;
        const Tables tables = read(draws.m_count);
        EXPECT_EQ(tables.firstTriangles, expectedFirsts) << name;
        EXPECT_EQ(tables.triangleCount, triangles) << name;
        if (!byArea)
            continue;
        ASSERT_EQ(tables.areasBefore.size(), expectedBefore.size()) << name;
        uint mismatches = 0;
        for (size_t i = 0; i < expectedBefore.size(); ++i)
            if (std::abs(tables.areasBefore[i] - expectedBefore[i]) > 1e-5 * area && mismatches++ < 5)
                ADD_FAILURE() << "triangle " << i << " has " << tables.areasBefore[i] << " before it, the CPU "
                              << expectedBefore[i];
        EXPECT_EQ(mismatches, 0u);
        EXPECT_NEAR(tables.totalArea, area, 1e-5 * area);
    }
}

// Without draws both scans still run their passes: the count and the area are cleared, where
// an earlier scan had left others.
TEST_F(ParticleMeshTest, NoDrawsLeaveNoTrianglesAndNoArea)
{
    const MeshInstanceDraws some = gather({add(AreasOneAndThree())});
    const MeshInstanceDraws none = gather({});
    EXPECT_EQ(none.m_count, 0u);
    for (const bool byArea : {false, true})
    {
        const std::string name = byArea ? "scanTriangles" : "scanInstances";
        ASSERT_EQ(scan(some, true), ERROR_CODE_NONE) << name;
        ASSERT_EQ(read(1).triangleCount, 2u) << name;
        ASSERT_EQ(read(1).totalArea, 4.0f) << name;

        const DispatchLog log;
        ASSERT_EQ(scan(none, byArea), ERROR_CODE_NONE) << name;
        const Tables tables = read(0);
        EXPECT_EQ(tables.triangleCount, 0u) << name;
        EXPECT_EQ(tables.totalArea, byArea ? 0.0f : 4.0f) << name;
        const auto& entries = DispatchLog::s_entries;
        const auto ran = [&](const char* kernel) { return std::count(entries.begin(), entries.end(), kernel); };
        EXPECT_EQ(ran("WriteInstanceBuffer"), 0) << name;
        EXPECT_EQ(ran("WriteTriangleCount"), byArea ? 0 : 1) << name;
        EXPECT_EQ(ran("WriteTriangleArgs"), byArea ? 1 : 0) << name;
        EXPECT_EQ(ran("WriteTriangleBuffer"), byArea ? 1 : 0) << name;
    }
}

// Draws whose meshes hold no triangles ask for a table of none: nothing is drawn into it and
// the area an earlier scan left is cleared.
TEST_F(ParticleMeshTest, ACapacityOfZeroDrawsNothingAndClearsTheArea)
{
    ASSERT_EQ(scan(gather({add(AreasOneAndThree())}), true), ERROR_CODE_NONE);
    ASSERT_EQ(read(1).totalArea, 4.0f);
    const MeshInstanceDraws empty = gather({add(TriangleMesh{}), add(TriangleMesh{})});
    ASSERT_EQ(empty.m_count, 2u);
    for (const bool fresh : {false, true})
    {
        const std::string name = fresh ? "a fresh mesh" : "after a scan with triangles";
        if (fresh)
            m_mesh = std::make_unique<ParticleMesh>();
        ASSERT_EQ(scan(empty, true), ERROR_CODE_NONE) << name;
        const Tables tables = read(2);
        EXPECT_EQ(tables.firstTriangles, (std::vector<uint>{0u, 0u})) << name;
        EXPECT_EQ(tables.triangleCount, 0u) << name;
        EXPECT_EQ(tables.totalArea, 0.0f) << name;
    }
    EXPECT_EQ(m_mesh->m_triangleIndexBuffer.getElementCount(), 0u);
}

// A mesh whose draw holds 1000 triangles while the CPU estimates 2 (its blocks are not marked
// in use): for the five frames before the GPU's count comes back the table holds 2 and only
// those can be picked, then it grows to the count the GPU wrote.
TEST_F(ParticleMeshTest, TheCapacityFollowsTheEstimateUntilTheCountReadBackFiveFramesLater)
{
    const ObjectRef<Instance> instance = addGenerated(3000, false);
    // Its own draw range says two triangles.
    Mesh* mesh = instance.resolve()->m_mesh.resolve();
    mesh->m_firstIndex = 0;
    mesh->m_indexCount = 6;
    for (uint frame = 0; frame < 8; ++frame)
    {
        const MeshInstanceDraws draws = gather({instance});
        ASSERT_EQ(draws.m_count, 1u) << "frame " << frame;
        ASSERT_EQ(scan(draws, true), ERROR_CODE_NONE) << "frame " << frame;
        const uint expected = frame < Rendering::FRAME_POOL_COUNT ? 2u : 1000u;
        EXPECT_EQ(m_mesh->m_triangleIndexBuffer.getElementCount(), expected) << "frame " << frame;
        EXPECT_EQ(read(1).triangleCount, expected) << "frame " << frame;
        EXPECT_EQ(readbackSlot(), 1000u) << "frame " << frame;
        nextFrame();
    }
}

// Generated meshes count with the indices of their blocks: two instances of 3000 indices ask
// for 2000 triangles from the first frame on.
TEST_F(ParticleMeshTest, AGeneratedMeshCountsTheTrianglesOfItsDynamicBlocks)
{
    const ObjectRef<Instance> instance = addGenerated(3000, true);
    ASSERT_EQ(instance.resolve()->m_mesh.resolve()->m_indexCount, 0u);
    const MeshInstanceDraws draws = gather({instance, instance});
    ASSERT_EQ(draws.m_count, 2u);
    ASSERT_EQ(scan(draws, true), ERROR_CODE_NONE);
    EXPECT_EQ(m_mesh->m_triangleIndexBuffer.getElementCount(), 2000u);
    const Tables tables = read(2);
    EXPECT_EQ(tables.firstTriangles, (std::vector<uint>{0u, 1000u}));
    EXPECT_EQ(tables.triangleCount, 2000u);
    EXPECT_EQ(tables.totalArea, 0.0f);
}

// More triangles than one axis of groups covers (65535 groups of 64): the pass after the scan
// still reaches the last triangle, which completes the total with its own area.
TEST_F(ParticleMeshTest, ThePassOverTheTrianglesReachesPastTheGroupLimitOfOneAxis)
{
    constexpr uint TRIANGLES = 65536u * 64u;
    const ObjectRef<Instance> instance = addGenerated(3 * TRIANGLES, true);
    // Corners 0, 1, 2 of the blocks make a triangle of area 2; the first and the last triangle
    // use them, all others repeat corner 0.
    const Rendering::VertexDataStore& store = *Rendering::VertexDataStore::GetInstance();
    const float corners[3][12] = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
    glNamedBufferSubData(store.m_vertexBuffer->getBuffer(), GLintptr(m_generated.m_baseVertex) * 48, sizeof(corners),
                         corners);
    const uint triangle[3] = {0, 1, 2};
    for (const uint first : {0u, 3 * (TRIANGLES - 1)})
        glNamedBufferSubData(store.m_indexBuffer->getBuffer(), GLintptr(m_generated.m_firstIndex + first) * 4,
                             sizeof(triangle), triangle);

    ASSERT_EQ(scan(gather({instance}), true), ERROR_CODE_NONE);
    EXPECT_EQ(read(1).triangleCount, TRIANGLES);
    EXPECT_EQ(read(1).totalArea, 4.0f);
    float last = 0.0f;
    glGetNamedBufferSubData(m_mesh->m_triangleIndexBuffer.getBuffer(), GLintptr(TRIANGLES - 1) * 4, 4, &last);
    EXPECT_EQ(last, 2.0f);
}

// The per-draw table grows with the draws and keeps its storage when they shrink again.
TEST_F(ParticleMeshTest, TheDrawTableGrowsFromTenToElevenDrawsAndStaysThere)
{
    std::vector<ObjectRef<Instance>> instances;
    for (uint i = 0; i < 11; ++i)
        instances.push_back(add(AreasOneAndThree(), glm::translate(glm::mat4(1.0f), glm::vec3(float(i)))));
    for (const bool byArea : {false, true})
    {
        const std::string name = byArea ? "scanTriangles" : "scanInstances";
        m_mesh = std::make_unique<ParticleMesh>();
        uint object = 0;
        const struct
        {
            uint draws;
            uint elements;
        } steps[] = {{10, 10}, {11, 11}, {10, 11}};
        for (const auto& step : steps)
        {
            const MeshInstanceDraws draws = gather({instances.begin(), instances.begin() + step.draws});
            ASSERT_EQ(scan(draws, byArea), ERROR_CODE_NONE) << name;
            EXPECT_EQ(m_mesh->m_instanceIndexBuffer.getElementCount(), step.elements) << name << ", " << step.draws;
            if (step.draws < step.elements)
            {
                EXPECT_EQ(m_mesh->m_instanceIndexBuffer.getBuffer(), object) << name << ": kept when shrinking";
            }
            object = m_mesh->m_instanceIndexBuffer.getBuffer();
            EXPECT_EQ(read(step.draws).triangleCount, 2 * step.draws) << name;
            nextFrame();
        }
    }
}

// Two scans of one mesh in the same frame step the read-back ring once and write the same
// slot; the next frame steps it again.
TEST_F(ParticleMeshTest, TwoScansInOneFrameShareTheirReadbackSlot)
{
    const MeshInstanceDraws one = gather({add(AreasOneAndThree())});
    const MeshInstanceDraws two = gather({add(AreasOneAndThree()), add(AreasOneAndThree())});
    EXPECT_EQ(m_mesh->m_asyncTriangleCount.m_ringIndex, Rendering::AsyncReadback<uint>::NOT_STARTED);
    ASSERT_EQ(scan(one, true), ERROR_CODE_NONE);
    const uint ring = m_mesh->m_asyncTriangleCount.m_ringIndex;
    EXPECT_EQ(readbackSlot(), 2u);
    ASSERT_EQ(scan(two, true), ERROR_CODE_NONE);
    EXPECT_EQ(m_mesh->m_asyncTriangleCount.m_ringIndex, ring);
    EXPECT_EQ(readbackSlot(), 4u) << "the later scan's count in the same slot";
    // Uniform scans leave the ring alone.
    ASSERT_EQ(scan(one, false), ERROR_CODE_NONE);
    nextFrame();
    ASSERT_EQ(scan(one, false), ERROR_CODE_NONE);
    EXPECT_EQ(m_mesh->m_asyncTriangleCount.m_ringIndex, ring);
    ASSERT_EQ(scan(one, true), ERROR_CODE_NONE);
    EXPECT_EQ(m_mesh->m_asyncTriangleCount.m_ringIndex, ring + 1);
}

// The gather over several batches: every live instance with a mesh appears once, unlinked ones
// too, with its draw command and constants; a stale handle and an instance without a mesh are
// left out, and no draw stands for an instance of the frame's own lists.
TEST_F(ParticleMeshTest, TheGatherListsEveryLiveInstanceWithAMeshOnce)
{
    constexpr uint COUNT = 150;
    const TriangleMesh mesh = AreasOneAndThree();
    std::vector<ObjectRef<Instance>> instances;
    for (uint i = 0; i < COUNT; ++i)
        instances.push_back(add(mesh, glm::translate(glm::mat4(1.0f), glm::vec3(float(i), 0.0f, 0.0f))));
    instances[7].resolve()->m_flags = Instance::INSTANCE_FLAG_UNLINKED;
    const ObjectRef<Instance> stale = add(mesh);
    m_scene->destroyObject(stale);
    instances.push_back(stale);
    instances.push_back(m_scene->createObject<Instance>());

    const MeshInstanceDraws draws = gather(instances);
    ASSERT_EQ(draws.m_count, COUNT);
    ASSERT_EQ(draws.m_drawCommandBuffer.m_count, COUNT);
    const auto* commands = static_cast<const Rendering::DrawCommand*>(draws.m_drawCommandBuffer.m_texture->getMappedData()) +
                           draws.m_drawCommandBuffer.m_start;
    const auto* constants = static_cast<const float*>(draws.m_meshDataBuffer.m_texture->getMappedData()) +
                            draws.m_meshDataBuffer.m_start;
    std::vector<uint> seen(COUNT, 0);
    for (uint draw = 0; draw < COUNT; ++draw)
    {
        const Rendering::RenderInstance& instance = draws.m_instances[draw];
        EXPECT_EQ(instance.m_instanceId, ObjectBase::NO_ID) << "draw " << draw;
        const float x = instance.m_worldMatrix[3][0];
        ASSERT_LT(uint(x), COUNT) << "draw " << draw;
        ++seen[uint(x)];
        EXPECT_EQ(commands[draw].indexCount, 6u) << "draw " << draw;
        const Mesh& own = *instances[uint(x)].resolve()->m_mesh.resolve();
        EXPECT_EQ(commands[draw].firstIndex, own.m_firstIndex) << "draw " << draw;
        EXPECT_EQ(commands[draw].baseVertex, int(own.m_baseVertex)) << "draw " << draw;
        EXPECT_EQ(commands[draw].instanceCount, 1u) << "draw " << draw;
        EXPECT_EQ(commands[draw].baseInstance, draw) << "draw " << draw;
        // The translation sits in the w of the constants' first row.
        EXPECT_EQ(constants[16 * draw + 3], x) << "draw " << draw;
    }
    EXPECT_EQ(seen, std::vector<uint>(COUNT, 1u));
}
