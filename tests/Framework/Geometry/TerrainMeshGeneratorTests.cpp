#include "Geometry/GeometrySystem.h"
#include "Geometry/MeshGenerators.h"

#include "../ContainerTestSupport.h"

#include "MatrixComposition.h"
#include "Rendering/RenderInterface.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace Geometry;
using TestSupport::LogCapture;
using Patch = TerrainMeshGenerator::Patch;

namespace
{
    // A generator on a mesh of a scene of the test's own; the refinement needs no GPU.
    class TerrainRefinement : public testing::Test
    {
    protected:
        void SetUp() override
        {
            m_scene.emplace();
            m_system.emplace();
            m_mesh = m_scene->createObject<Mesh>();
            ASSERT_TRUE(m_mesh.isValid());
            m_generator = m_system->addComponent<TerrainMeshGenerator>(m_mesh);
            ASSERT_NE(m_generator, nullptr);
        }

        void TearDown() override
        {
            m_system.reset();
            m_scene.reset();
        }

        const std::vector<Patch>& build(const glm::vec3& camera, const glm::mat4& matrix = glm::mat4(1.0f))
        {
            m_generator->buildPatches(matrix, camera);
            return m_generator->m_patches;
        }

        std::optional<Scene> m_scene;
        std::optional<GeometrySystem> m_system;
        ObjectRef<Mesh> m_mesh;
        TerrainMeshGenerator* m_generator = nullptr;
    };

    // The level of the coarsest patch that lies against the side of the patch, over a part of
    // it; -1 on the terrain's border.
    int CoarsestNeighbourLevel(const std::vector<Patch>& patches, const Patch& patch, TerrainMeshGenerator::Side side)
    {
        int level = -1;
        for (const Patch& other : patches)
        {
            bool touches = false;
            const bool overlapsX = other.m_minX < patch.m_maxX && other.m_maxX > patch.m_minX;
            const bool overlapsZ = other.m_minZ < patch.m_maxZ && other.m_maxZ > patch.m_minZ;
            switch (side)
            {
            case TerrainMeshGenerator::SIDE_FRONT: touches = other.m_maxZ == patch.m_minZ && overlapsX; break;
            case TerrainMeshGenerator::SIDE_LEFT: touches = other.m_maxX == patch.m_minX && overlapsZ; break;
            case TerrainMeshGenerator::SIDE_RIGHT: touches = other.m_minX == patch.m_maxX && overlapsZ; break;
            case TerrainMeshGenerator::SIDE_BACK: touches = other.m_minZ == patch.m_maxZ && overlapsX; break;
            }
            if (touches && (level < 0 || int(other.m_level) < level))
                level = int(other.m_level);
        }
        return level;
    }
}

// The edge cases of the split rule, each with the patches it must give.
TEST_F(TerrainRefinement, EdgeCasesOfTheSplitRule)
{
    struct Case
    {
        const char* name;
        glm::vec3 camera;
        uint maxLod;
        float threshold;
        float heightScale;
        size_t patches;
    };
    const Case cases[] = {
        {"far camera", {0.0f, 0.0f, 1.0e6f}, 5, 1.0f, 1.0f, 1},
        // Above the root, 51 over the bottom of its range [0, 1]: 100 / 51 x 3.125 = 6.13.
        {"threshold above the root's metric", {0.0f, 51.0f, 0.0f}, 5, 6.5f, 1.0f, 1},
        {"threshold below the root's metric", {0.0f, 51.0f, 0.0f}, 1, 6.0f, 1.0f, 4},
        {"maximum LOD 0", {0.0f, 0.0f, 0.0f}, 0, 1.0f, 1.0f, 1},
        // A flat range: q.y = yA = yB, so dist is its floor 0.001 and the metric 312500.
        {"dist 0.001 at q.y = yA", {10.0f, 0.0f, 10.0f}, 1, 300000.0f, 0.0f, 4},
        {"just above yA", {10.0f, 0.01f, 10.0f}, 1, 300000.0f, 0.0f, 1},
        // Inside a positive range the vertical term is measured from its bottom (0.5 here); were it
        // measured as x and z are, dist would be 0.001 and the root would split.
        {"inside the range", {10.0f, 0.5f, 10.0f}, 1, 700.0f, 1.0f, 1},
        {"threshold 0, uniform", {0.0f, 0.0f, 1.0e6f}, 3, 0.0f, 1.0f, 64},
    };
    for (const Case& c : cases)
    {
        m_generator->m_maxLodCount = c.maxLod;
        m_generator->m_lodThreshold = c.threshold;
        m_generator->m_heightScale = c.heightScale;
        const std::vector<Patch>& patches = build(c.camera);
        ASSERT_EQ(patches.size(), c.patches) << c.name;
        for (const Patch& patch : patches)
            EXPECT_EQ(patch.m_neighbourLevels, 0u) << c.name;
    }
    m_generator->m_maxLodCount = 5;
    m_generator->m_lodThreshold = 1.0f;
    m_generator->m_heightScale = 1.0f;
    const Patch& root = build({0.0f, 0.0f, 1.0e6f})[0];
    EXPECT_EQ(root.m_level, 0u);
    EXPECT_EQ(glm::vec4(root.m_minX, root.m_minZ, root.m_maxX, root.m_maxZ), glm::vec4(-100.0f, -100.0f, 100.0f, 100.0f));
}

// The children of a split come in the order 0 to 3, depth first, with their bounds.
TEST_F(TerrainRefinement, PatchesComeDepthFirstInChildOrder)
{
    m_generator->m_maxLodCount = 2;
    m_generator->m_lodThreshold = 6.0f;
    // Over the first quadrant's first quadrant: only that part refines twice.
    const std::vector<Patch>& patches = build({-90.0f, 20.0f, -90.0f});
    ASSERT_EQ(patches.size(), 7u);
    const glm::vec4 expected[] = {{-100, -100, -50, -50}, {-50, -100, 0, -50}, {-100, -50, -50, 0}, {-50, -50, 0, 0},
                                  {0, -100, 100, 0},      {-100, 0, 0, 100},   {0, 0, 100, 100}};
    for (size_t i = 0; i < patches.size(); ++i)
    {
        EXPECT_EQ(glm::vec4(patches[i].m_minX, patches[i].m_minZ, patches[i].m_maxX, patches[i].m_maxZ), expected[i]) << i;
        EXPECT_EQ(patches[i].m_level, i < 4 ? 2u : 1u) << i;
    }
    // The level-1 patch right of the fine ones sees a difference of 1 on its left only.
    EXPECT_EQ(patches[4].m_neighbourLevels, 0u);
    EXPECT_EQ(TerrainMeshGenerator::GetLevelDifference(patches[1].m_neighbourLevels, TerrainMeshGenerator::SIDE_RIGHT), 1u);
    EXPECT_EQ(TerrainMeshGenerator::GetLevelDifference(patches[2].m_neighbourLevels, TerrainMeshGenerator::SIDE_BACK), 1u);
    EXPECT_EQ(patches[3].m_neighbourLevels, (1u << 8) | 1u);
}

// Wherever the camera is, neighbouring patches stay within 4 levels, each packed difference is
// the one to its coarsest neighbour, and the patches tile the terrain.
TEST_F(TerrainRefinement, RandomCamerasNeverGiveNeighboursFiveLevelsApart)
{
    std::mt19937 random(20261213u);
    std::uniform_real_distribution<float> horizontal(-140.0f, 140.0f);
    std::uniform_real_distribution<float> vertical(-3.0f, 30.0f);
    std::uniform_real_distribution<float> threshold(0.2f, 3.0f);
    std::uniform_int_distribution<uint> maxLod(4, 7);
    bool sawStitch = false;
    for (int i = 0; i < 24; ++i)
    {
        const glm::vec3 camera(horizontal(random), vertical(random), horizontal(random));
        m_generator->m_maxLodCount = maxLod(random);
        m_generator->m_lodThreshold = threshold(random);
        const std::string name = "camera " + std::to_string(i);
        const std::vector<Patch> patches = build(camera);
        double area = 0.0;
        for (const Patch& patch : patches)
        {
            area += double(patch.m_maxX - patch.m_minX) * double(patch.m_maxZ - patch.m_minZ);
            for (uint side = 0; side < 4; ++side)
            {
                const auto s = TerrainMeshGenerator::Side(side);
                const int neighbour = CoarsestNeighbourLevel(patches, patch, s);
                const uint packed = TerrainMeshGenerator::GetLevelDifference(patch.m_neighbourLevels, s);
                if (neighbour < 0)
                {
                    EXPECT_EQ(packed, 0u) << name;
                    continue;
                }
                EXPECT_LE(std::abs(int(patch.m_level) - neighbour), 4) << name;
                EXPECT_EQ(packed, uint(std::max(int(patch.m_level) - neighbour, 0))) << name;
                sawStitch = sawStitch || packed != 0;
            }
        }
        EXPECT_DOUBLE_EQ(area, 200.0 * 200.0) << name;
    }
    EXPECT_TRUE(sawStitch) << "some patches meet coarser neighbours";
}

// The mesh's horizontal placement moves the camera into terrain space; its vertical scale only
// stretches the height range.
TEST_F(TerrainRefinement, TheTerrainFrameKeepsPlacementAndDropsVerticalScale)
{
    m_generator->m_maxLodCount = 1;
    m_generator->m_lodThreshold = 6.0f;
    m_generator->m_heightScale = 1.0f;
    // Moved by 1000 in x: a camera there stands over the terrain's centre.
    glm::mat4 moved = glm::translate(glm::mat4(1.0f), glm::vec3(1000.0f, 0.0f, 0.0f));
    EXPECT_EQ(build({1000.0f, 51.0f, 0.0f}, moved).size(), 4u);
    EXPECT_EQ(build({0.0f, 51.0f, 0.0f}, moved).size(), 1u);
    // Scaled by 10 in y, with the range below the mesh: it reaches down to -10, so 51 is 61 from
    // it (metric 5.1) where it is 52 from -1 unscaled (metric 6.0).
    const glm::mat4 tall = glm::scale(glm::mat4(1.0f), glm::vec3(1.0f, 10.0f, 1.0f));
    m_generator->m_heightScale = -1.0f;
    m_generator->m_lodThreshold = 5.5f;
    EXPECT_EQ(build({0.0f, 51.0f, 0.0f}, tall).size(), 1u);
    EXPECT_EQ(build({0.0f, 51.0f, 0.0f}).size(), 4u);
    // Scaled by 2 in x: the camera at x = 150 stands over terrain x = 75, and the quarter under
    // it refines once more.
    const glm::mat4 wide = glm::scale(glm::mat4(1.0f), glm::vec3(2.0f, 1.0f, 1.0f));
    m_generator->m_heightScale = 1.0f;
    m_generator->m_lodThreshold = 3.5f;
    m_generator->m_maxLodCount = 2;
    const auto finePatches = [](const std::vector<Patch>& patches) {
        std::vector<glm::vec4> fine;
        for (const Patch& patch : patches)
            if (patch.m_level == 2)
                fine.emplace_back(patch.m_minX, patch.m_minZ, patch.m_maxX, patch.m_maxZ);
        return fine;
    };
    const std::vector<glm::vec4> expected = {{0, -100, 50, -50}, {50, -100, 100, -50}, {0, -50, 50, 0}, {50, -50, 100, 0}};
    EXPECT_EQ(finePatches(build({150.0f, 5.0f, -75.0f}, wide)), expected);
    EXPECT_TRUE(finePatches(build({150.0f, 5.0f, -75.0f})).empty());
    // Turned a quarter about y: the camera at world (-75, -75) stands over terrain (75, -75).
    const glm::mat4 turned = RecomposeMatrixFromComponents(glm::vec3(0.0f), glm::vec3(0.0f, 90.0f, 0.0f), glm::vec3(1.0f));
    EXPECT_EQ(finePatches(build({-75.0f, 5.0f, -75.0f}, turned)), expected);
}

// A tree deeper than a 32-bit index count can address: refinement stops past the limit, the
// storage step fails with its message and no storage is taken; no count wraps round.
TEST_F(TerrainRefinement, StorageIsCountedIn64Bits)
{
    m_generator->m_maxLodCount = 10;
    m_generator->m_lodThreshold = 0.0f;
    LogCapture log;
    EXPECT_EQ(m_generator->generate(*m_scene), ERROR_CODE_NONE);
    const uint64 patchCount = m_generator->m_patches.size();
    EXPECT_GT(patchCount * TerrainMeshGenerator::PATCH_INDEX_COUNT, 0xFFFFFFFFull);
    EXPECT_LE(patchCount, TerrainMeshGenerator::MAX_PATCH_COUNT + 3);
    EXPECT_EQ(m_generator->m_triangleCount, 0u);
    EXPECT_EQ(Scene::s_dynamicMeshBlocks.find(m_mesh.resolve()->m_id), nullptr);
    const std::string expected = "Failed to allocate dynamic mesh for terrain of " +
                                 std::to_string(patchCount * TerrainMeshGenerator::PATCH_TRIANGLE_COUNT) +
                                 " triangles (0x7: Out of memory)";
    EXPECT_EQ(log.count(expected), 1u) ;
    // The mesh got its bounds and its one index all the same.
    const Mesh& mesh = *m_mesh.resolve();
    EXPECT_EQ(mesh.m_boundsMin, glm::vec3(-100.0f, 0.0f, -100.0f));
    EXPECT_EQ(mesh.m_boundsMax, glm::vec3(100.0f, 1.0f, 100.0f));
    EXPECT_EQ(mesh.m_indexCount, 1u);

    // Said once while it keeps failing.
    EXPECT_EQ(m_generator->generate(*m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(log.count(expected), 1u);
}

// Refinement ends for every input: an unbounded depth with a threshold that always splits, and
// a depth past float precision at one point.
TEST_F(TerrainRefinement, RefinementEndsForEveryInput)
{
    struct Case
    {
        const char* name;
        uint maxLod;
        float threshold;
        glm::vec3 camera;
    };
    const Case cases[] = {
        {"always splits", 0xFFFFFFFFu, -1.0f, {0.0f, 0.0f, 0.0f}},
        {"past float precision", 200, 1.0e-30f, {0.3f, 0.0f, 0.3f}},
    };
    m_generator->m_heightScale = 0.0f;
    for (const Case& c : cases)
    {
        m_generator->m_maxLodCount = c.maxLod;
        m_generator->m_lodThreshold = c.threshold;
        const std::vector<Patch>& patches = build(c.camera);
        EXPECT_LE(patches.size(), TerrainMeshGenerator::MAX_PATCH_COUNT + 3) << c.name;
        for (const Patch& patch : patches)
        {
            ASSERT_LT(patch.m_minX, patch.m_maxX) << c.name;
            ASSERT_LT(patch.m_minZ, patch.m_maxZ) << c.name;
        }
    }
}
