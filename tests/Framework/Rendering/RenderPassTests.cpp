#include "RenderInstance.h"
#include "Rendering/RenderPass.h"
#include "Scene.h"

#include "../ContainerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace Rendering;
using TestSupport::LogCapture;
using TestSupport::ScopedAllocator;

namespace
{
    constexpr uint NONE = 0xFFFFFFFFu;

    // Material ids with shaders: 3 and 5 own one, 7 borrows the one of 3, 9 has a record
    // without code. Mesh ids: 2 has a dissolve shader, 4 a terrain shader, 6 an empty dissolve
    // record.
    constexpr uint MATERIAL_A = 3;
    constexpr uint MATERIAL_B = 5;
    constexpr uint MATERIAL_SHARING_A = 7;
    constexpr uint MATERIAL_EMPTY = 9;
    constexpr uint MESH_DISSOLVE = 2;
    constexpr uint MESH_TERRAIN = 4;
    constexpr uint MESH_EMPTY_DISSOLVE = 6;

    // Passes 0 and 2 draw in the opaque phase, pass 1 does not; the real registry comes back
    // afterwards. The pools start empty.
    class RenderSegments : public testing::Test
    {
    protected:
        static constexpr uint RECORDS = 16;

        void SetUp() override
        {
            std::memcpy(m_savedPasses, RenderPass::s_renderPasses, sizeof(m_savedPasses));
            m_savedPassCount = RenderPass::s_renderPassCount.load();
            m_passes[1].m_flags = RENDER_PASS_FLAG_RAYTRACED;
            registerPasses(3);
            RenderPass::FreeListBuffers();
            RenderPass::s_instanceListSize = 0;

            for (MemoryBlock<Scene::ShaderRecord>* records :
                 {&Scene::s_materialShaders, &Scene::s_dissolveShaders, &Scene::s_terrainShaders})
                ASSERT_EQ(records->resize(RECORDS), 0u);
            for (SparseArray<uint>* ids :
                 {&Scene::s_materialShaderIds, &Scene::s_dissolveShaderIds, &Scene::s_terrainShaderIds})
                ids->clear();
            const char* material = "void main(in Surface surface, inout Material material) {}\r\n";
            const char* dissolve = "void main(in Surface surface, inout float opacity) {}\r\n";
            ASSERT_TRUE(Scene::AcquireMaterialShader(MATERIAL_A));
            ASSERT_EQ(Scene::FindMaterialShader(MATERIAL_A)->m_shader.create(material), ERROR_CODE_NONE);
            ASSERT_TRUE(Scene::AcquireMaterialShader(MATERIAL_B));
            ASSERT_EQ(Scene::FindMaterialShader(MATERIAL_B)->m_shader.create(material), ERROR_CODE_NONE);
            ASSERT_TRUE(Scene::AssignMaterialShader(MATERIAL_SHARING_A, MATERIAL_A));
            ASSERT_TRUE(Scene::AcquireMaterialShader(MATERIAL_EMPTY));
            ASSERT_TRUE(Scene::AcquireDissolveShader(MESH_DISSOLVE));
            ASSERT_EQ(Scene::GetDissolveShader(MESH_DISSOLVE)->m_shader.create(dissolve), ERROR_CODE_NONE);
            ASSERT_TRUE(Scene::AcquireDissolveShader(MESH_EMPTY_DISSOLVE));
            ASSERT_NE(Scene::GetTerrainShader(MESH_TERRAIN), nullptr);
            ASSERT_EQ(Scene::GetTerrainShader(MESH_TERRAIN)->m_shader.create("float main(in vec2 uv) { return uv.x; }"),
                      ERROR_CODE_NONE);
        }

        void TearDown() override
        {
            for (SparseArray<uint>* ids :
                 {&Scene::s_materialShaderIds, &Scene::s_dissolveShaderIds, &Scene::s_terrainShaderIds})
                ids->clear();
            for (MemoryBlock<Scene::ShaderRecord>* records :
                 {&Scene::s_materialShaders, &Scene::s_dissolveShaders, &Scene::s_terrainShaders})
                Scene::ReleaseShaderRecords(*records);
            RenderPass::FreeListBuffers();
            RenderPass::s_instanceListSize = 0;
            std::memcpy(RenderPass::s_renderPasses, m_savedPasses, sizeof(m_savedPasses));
            RenderPass::s_renderPassCount = m_savedPassCount;
        }

        void registerPasses(uint count)
        {
            for (uint i = 0; i < count; ++i)
            {
                RenderPass::s_renderPasses[i] = &m_passes[i];
                m_passes[i].m_index = i;
            }
            RenderPass::s_renderPassCount = count;
        }

        DefaultRenderPass m_passes[3];
        RenderPass* m_savedPasses[RenderPass::MAX_RENDER_PASS_COUNT];
        uint m_savedPassCount = 0;
    };

    struct InstanceDescription
    {
        uint pass;
        uint material = NONE;
        uint mesh = NONE;
        bool doubleSided = false;
    };

    RenderInstance MakeInstance(const InstanceDescription& description, uint tag)
    {
        RenderInstance instance{};
        instance.m_renderPassIndex = description.pass;
        instance.m_materialId = description.material;
        instance.m_meshId = description.mesh;
        instance.m_flags = description.doubleSided ? uint(RENDER_INSTANCE_FLAG_DOUBLE_SIDED) : 0u;
        instance.m_instanceId = tag;
        return instance;
    }

    std::vector<RenderInstance> MakeInstances(const std::vector<InstanceDescription>& descriptions)
    {
        std::vector<RenderInstance> instances;
        for (const InstanceDescription& description : descriptions)
            instances.push_back(MakeInstance(description, uint(instances.size())));
        return instances;
    }

    // Segments as {start, count, pass index}, for comparison.
    std::vector<std::vector<uint>> Describe(const RenderSegment* segments, uint count)
    {
        std::vector<std::vector<uint>> described;
        for (uint i = 0; i < count; ++i)
            described.push_back({segments[i].getStart(), segments[i].getCount(),
                                 segments[i].getRenderPass() ? segments[i].getRenderPass()->m_index : NONE});
        return described;
    }
} // namespace

// The two passes of the engine register before main: the default one first.
TEST(RenderPassRegistry, TheDefaultPassIsZeroAndTheWaterPassOne)
{
    ASSERT_GE(RenderPass::s_renderPassCount.load(), 2u);
    const struct
    {
        uint index;
        const TypeRecord* type;
    } cases[] = {
        {0, &TypeRecordOf<DefaultRenderPass>()},
        {1, &TypeRecordOf<WaterShaderRenderPass>()},
    };
    for (const auto& c : cases)
    {
        const RenderPass* pass = RenderPass::s_renderPasses[c.index];
        ASSERT_NE(pass, nullptr) << c.type->m_name;
        EXPECT_EQ(pass->m_typeRecord, c.type) << c.type->m_name;
        EXPECT_EQ(pass->m_index, c.index) << c.type->m_name;
        EXPECT_EQ(RenderPass::GetFlags(c.index), 7u) << c.type->m_name;
    }
    EXPECT_EQ(RenderPass::GetFlags(RenderPass::s_renderPassCount.load()), 0u);
    EXPECT_EQ(RenderPass::GetFlags(NONE), 0u);
}

// Sorting groups instances that one draw can take; each case lists the segments as {start,
// count, pass} and the instance tags in drawing order where that order is fixed.
TEST_F(RenderSegments, InstancesAreSortedAndCutIntoSegments)
{
    const struct
    {
        const char* name;
        std::vector<InstanceDescription> instances;
        std::vector<std::vector<uint>> segments;
        std::vector<uint> order;
    } cases[] = {
        {"three alike", {{0}, {0}, {0}}, {{0, 3, 0}}, {}},
        {"single- and double-sided", {{0, NONE, NONE, true}, {0}}, {{0, 1, 0}, {1, 1, 0}}, {1, 0}},
        {"higher pass first", {{2}, {0}}, {{0, 1, 0}, {1, 1, 2}}, {1, 0}},
        {"opaque passes before the others", {{1}, {2}, {0}}, {{0, 1, 0}, {1, 1, 2}, {2, 1, 1}}, {2, 1, 0}},
        {"material shaders, a shared one together",
         {{0, MATERIAL_B}, {0, MATERIAL_A}, {0}, {0, MATERIAL_SHARING_A}},
         {{0, 1, 0}, {1, 2, 0}, {3, 1, 0}},
         {}},
        {"a record without code is no shader", {{0, MATERIAL_EMPTY}, {0}, {0, NONE, MESH_EMPTY_DISSOLVE}}, {{0, 3, 0}}, {}},
        {"dissolve and terrain shaders", {{0, NONE, MESH_TERRAIN}, {0, NONE, MESH_DISSOLVE}, {0}}, {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}}, {2, 0, 1}},
    };
    for (const auto& c : cases)
    {
        std::vector<RenderInstance> instances = MakeInstances(c.instances);
        uint segmentCount = NONE;
        const RenderSegment* segments = RenderPass::BuildRenderSegments(instances.data(), uint(instances.size()), segmentCount);
        ASSERT_NE(segments, nullptr) << c.name;
        EXPECT_EQ(Describe(segments, segmentCount), c.segments) << c.name;
        for (uint i = 0; i < c.order.size(); ++i)
            EXPECT_EQ(instances[i].m_instanceId, c.order[i]) << c.name << ", position " << i;
        for (uint i = 0; i < segmentCount; ++i)
            for (uint j = segments[i].getStart(); j < segments[i].getStart() + segments[i].getCount(); ++j)
                EXPECT_EQ(instances[j].m_renderPassIndex, segments[i].getRenderPass()->m_index) << c.name;
        if (std::string(c.name) == "material shaders, a shared one together")
        {
            // Null first, then the records in table order.
            EXPECT_EQ(instances[0].m_materialId, NONE) << c.name;
            EXPECT_EQ(instances[3].m_materialId, MATERIAL_B) << c.name;
        }
    }
}

TEST_F(RenderSegments, AnEmptyListHasNoSegments)
{
    RenderInstance instance = MakeInstance({0}, 0);
    uint segmentCount = NONE;
    EXPECT_EQ(RenderPass::BuildRenderSegments(&instance, 0, segmentCount), nullptr);
    EXPECT_EQ(segmentCount, 0u);
}

// The block of segments starts with one per registered pass and grows by half: 2, 3, 5. When a
// growth fails, the segments built so far come back. The sort keys take one block between the
// first two; without it the records are sorted by the comparison and cut alike.
TEST_F(RenderSegments, TheSegmentBlockGrowsByHalf)
{
    registerPasses(2);
    const std::vector<InstanceDescription> distinct = {
        {0}, {0, NONE, NONE, true}, {1}, {1, NONE, NONE, true}, {0, MATERIAL_A}};
    const size_t keys = distinct.size() * 2 * sizeof(uint64);
    const size_t segment = sizeof(RenderSegment);
    const struct
    {
        const char* name;
        int allowedAllocations;
        uint segments;
        std::vector<size_t> requests;
    } cases[] = {
        {"every growth succeeds", -1, 5, {2 * segment, keys, 3 * segment, 5 * segment}},
        {"the second growth fails", 3, 3, {2 * segment, keys, 3 * segment, 5 * segment}},
        {"no room for the keys, nor for the first growth", 1, 2, {2 * segment, keys, 3 * segment}},
    };
    for (const auto& c : cases)
    {
        RenderPass::FreeListBuffers();
        std::vector<RenderInstance> instances = MakeInstances(distinct);
        uint segmentCount = 0;
        const RenderSegment* segments = nullptr;
        std::vector<size_t> requests;
        {
            ScopedAllocator allocator(c.allowedAllocations);
            segments = RenderPass::BuildRenderSegments(instances.data(), uint(instances.size()), segmentCount);
            requests = ScopedAllocator::s_requests;
        }
        ASSERT_NE(segments, nullptr) << c.name;
        EXPECT_EQ(segmentCount, c.segments) << c.name;
        EXPECT_EQ(requests, c.requests) << c.name;
        for (uint i = 0; i < segmentCount; ++i)
        {
            EXPECT_EQ(segments[i].getStart(), i) << c.name;
            EXPECT_EQ(segments[i].getCount(), 1u) << c.name;
            EXPECT_EQ(segments[i].m_typeRecord, &TypeRecordOf<RenderSegment>()) << c.name;
        }
    }
}

// A frame's worth of instances in the order a parallel gather leaves them, over every kind of
// shader record of the fixture: sorted through the packed keys and, when no room for the keys
// can be had, through the comparison itself, the two give the same segments, each record once,
// in an order the comparison agrees with.
TEST_F(RenderSegments, KeyedAndComparedSortsAgree)
{
    const uint materials[] = {NONE, MATERIAL_A, MATERIAL_B, MATERIAL_SHARING_A, MATERIAL_EMPTY, 1};
    const uint meshes[] = {NONE, MESH_DISSOLVE, MESH_TERRAIN, MESH_EMPTY_DISSOLVE, 8};
    std::mt19937 generator(11);
    std::vector<RenderInstance> gathered;
    for (uint i = 0; i < 3000; ++i)
        gathered.push_back(MakeInstance({uint(generator() % 3), materials[generator() % std::size(materials)],
                                         meshes[generator() % std::size(meshes)], generator() % 4 == 0},
                                        i));

    struct Result
    {
        std::vector<std::vector<uint>> segments;
        std::vector<RenderInstance> instances;
    };
    const auto build = [&](uint count, int allowedAllocations) {
        Result result;
        result.instances.assign(gathered.begin(), gathered.begin() + count);
        uint segmentCount = 0;
        const RenderSegment* segments = nullptr;
        {
            ScopedAllocator allocator(allowedAllocations);
            segments = RenderPass::BuildRenderSegments(result.instances.data(), count, segmentCount);
        }
        result.segments = Describe(segments, segmentCount);
        RenderPass::ResetListCursors();
        return result;
    };
    // A smaller frame first leaves keys for 2000 and a segment block with room for every kind;
    // the full frame then asks for more keys than it may have.
    build(2000, -1);
    const Result compared = build(3000, 0);
    ASSERT_EQ(ScopedAllocator::s_requests, std::vector<size_t>{3000 * 2 * sizeof(uint64)});
    RenderPass::FreeListBuffers();
    const Result keyed = build(3000, -1);
    EXPECT_EQ(keyed.segments, compared.segments);

    for (const Result* result : {&keyed, &compared})
    {
        const char* name = result == &keyed ? "keyed" : "compared";
        const std::vector<RenderInstance>& sorted = result->instances;
        std::vector<uint> tags;
        for (const RenderInstance& instance : sorted)
            tags.push_back(instance.m_instanceId);
        std::sort(tags.begin(), tags.end());
        for (uint i = 0; i < tags.size(); ++i)
            ASSERT_EQ(tags[i], i) << name;
        for (uint i = 1; i < sorted.size(); ++i)
            ASSERT_FALSE(RenderPass::CompareRenderInstances(sorted[i], sorted[i - 1])) << name << ", position " << i;

        // Within a segment every record draws like the one that opened it; the next segment's
        // opener sorts strictly after.
        ASSERT_FALSE(result->segments.empty()) << name;
        uint covered = 0;
        for (uint s = 0; s < result->segments.size(); ++s)
        {
            const uint start = result->segments[s][0];
            const uint count = result->segments[s][1];
            ASSERT_EQ(start, covered) << name << ", segment " << s;
            covered += count;
            const RenderInstance& opener = sorted[start];
            EXPECT_EQ(result->segments[s][2], opener.m_renderPassIndex) << name << ", segment " << s;
            for (uint i = start + 1; i < start + count; ++i)
                ASSERT_FALSE(RenderPass::CompareRenderInstances(opener, sorted[i])) << name << ", position " << i;
            if (s > 0)
            {
                EXPECT_TRUE(RenderPass::CompareRenderInstances(sorted[result->segments[s - 1][0]], opener))
                    << name << ", segment " << s;
            }
        }
        EXPECT_EQ(covered, sorted.size()) << name;
    }
}

// Lists are pooled per frame and keep their capacity; only a growth logs, and only when the
// size actually changes.
TEST_F(RenderSegments, InstanceListsGrowOnlyWhenTheyMust)
{
    LogCapture log;
    const struct
    {
        uint count;
        size_t warnings;
        uint listSize;
    } frames[] = {
        {10, 0, 10}, {20, 1, 20}, {20, 1, 20}, {30, 2, 30}, {0, 2, 30},
    };
    RenderInstance* grown = nullptr;
    for (const auto& frame : frames)
    {
        const std::string name = "frame asking for " + std::to_string(frame.count);
        RenderPass::ResetListCursors();
        RenderInstance* list = RenderPass::AllocateInstanceList(frame.count);
        ASSERT_NE(list, nullptr) << name;
        // Every slot of the promised room can be written.
        for (uint i = 0; i < std::max(frame.count, 1u); ++i)
            list[i] = MakeInstance({0}, i);
        EXPECT_EQ(log.count("Performance warning: dynamically increasing instance list buffer size"), frame.warnings)
            << name;
        EXPECT_EQ(RenderPass::s_instanceListSize, frame.listSize) << name;
        if (frame.count == 20 && grown)
        {
            EXPECT_EQ(list, grown) << name << ": the grown list is handed out again";
        }
        if (frame.count == 20)
            grown = list;
    }

    // A second list of the same frame is another block; the next frame hands out the same two.
    RenderPass::ResetListCursors();
    RenderInstance* a = RenderPass::AllocateInstanceList(4);
    RenderInstance* b = RenderPass::AllocateInstanceList(4);
    EXPECT_NE(a, b);
    RenderPass::ResetListCursors();
    RenderInstance* c = RenderPass::AllocateInstanceList(4);
    RenderInstance* d = RenderPass::AllocateInstanceList(4);
    EXPECT_EQ(std::min(a, b), std::min(c, d));
    EXPECT_EQ(std::max(a, b), std::max(c, d));
}

// A list that cannot grow is null and leaves its record as it was.
TEST_F(RenderSegments, AFailedGrowthKeepsTheList)
{
    RenderInstance* list = RenderPass::AllocateInstanceList(10);
    ASSERT_NE(list, nullptr);
    RenderPass::ResetListCursors();
    {
        ScopedAllocator allocator(0);
        EXPECT_EQ(RenderPass::AllocateInstanceList(1000), nullptr);
    }
    RenderPass::ResetListCursors();
    EXPECT_EQ(RenderPass::AllocateInstanceList(10), list);
}

// The scene's list has room for its instances and half again, so a growing scene does not
// reallocate every frame.
TEST_F(RenderSegments, TheSceneListLeavesRoomToGrow)
{
    Scene scene;
    for (uint i = 0; i < 100; ++i)
        ASSERT_TRUE(scene.createObject<Instance>().isValid());
    ASSERT_NE(RenderPass::AllocateSceneInstanceList(scene), nullptr);
    EXPECT_EQ(RenderPass::s_instanceListSize, 150u);

    LogCapture log;
    for (uint i = 0; i < 40; ++i)
        ASSERT_TRUE(scene.createObject<Instance>().isValid());
    RenderPass::ResetListCursors();
    ASSERT_NE(RenderPass::AllocateSceneInstanceList(scene), nullptr);
    EXPECT_EQ(log.count("Performance warning"), 0u);
    EXPECT_EQ(RenderPass::s_instanceListSize, 150u);
}

// Gathers fill a list at each instance's own index and mark what they leave out; compaction
// keeps the rest in their order.
TEST(InstanceListCompaction, KeepsTheUnmarkedRecordsInOrder)
{
    const struct
    {
        const char* name;
        std::vector<bool> kept;
    } cases[] = {
        {"empty", {}},
        {"all kept", {true, true, true, true}},
        {"none kept", {false, false, false}},
        {"first and last left out", {false, true, true, false}},
        {"alternating", {true, false, true, false, true, false, true}},
        {"one left out in the middle", {true, true, false, true, true}},
    };
    for (const auto& c : cases)
    {
        std::vector<RenderInstance> list(c.kept.size());
        std::vector<uint> expected;
        for (uint i = 0; i < list.size(); ++i)
        {
            list[i].m_instanceId = 100 + i;
            list[i].m_renderPassIndex = c.kept[i] ? i % 2 : Mesh::NO_RENDER_PASS;
            if (c.kept[i])
                expected.push_back(100 + i);
        }
        const uint kept = RenderPass::CompactInstanceList(list.data(), uint(list.size()));
        ASSERT_EQ(kept, expected.size()) << c.name;
        for (uint i = 0; i < kept; ++i)
        {
            EXPECT_EQ(list[i].m_instanceId, expected[i]) << c.name << ", record " << i;
            EXPECT_NE(list[i].m_renderPassIndex, Mesh::NO_RENDER_PASS) << c.name << ", record " << i;
        }
    }
}
