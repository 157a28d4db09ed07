/*
 * Checks how the scene turns instances and bare meshes into render instances, along with bounds
 * transformation, texture slice indices and the binding caches. The fixture installs two passes of
 * its own and links one object of each kind; Fill runs the instance path over them, and FillAfter
 * rebuilds everything before applying a case's change. PackMeshData is tested as the path without
 * an instance. The pass table, dynamic blocks, stream indices and procedural shader records are
 * statics shared between tests, so they are put back or emptied afterwards.
 */
#include "Scene.h"

#include "ContainerTestSupport.h"
#include "RenderInstance.h"
#include "Rendering/RenderPass.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

using TestSupport::LogCapture;

namespace
{
    // Marks a missing object id, pass or stream index. The same bits read as a signed number are
    // -1.
    constexpr uint NONE = 0xffffffffu;

    // A drawable instance: transform, mesh with bounds and an index block, material with a
    // transparent albedo map; pass 0 traces rays, pass 1 does not.
    class SceneInstances : public ::testing::Test
    {
    public:
        void SetUp() override
        {
            // The pass table is static, so it has to be copied before the entries below overwrite
            // it; TearDown writes the copy back.
            std::memcpy(m_savedPasses, Rendering::RenderPass::s_renderPasses, sizeof(m_savedPasses));
            m_savedPassCount = Rendering::RenderPass::s_renderPassCount.load();
            m_passes[0].m_flags = Rendering::RENDER_PASS_FLAG_OPAQUE | Rendering::RENDER_PASS_FLAG_RAYTRACED;
            m_passes[1].m_flags = Rendering::RENDER_PASS_FLAG_OPAQUE;
            Rendering::RenderPass::s_renderPasses[0] = &m_passes[0];
            Rendering::RenderPass::s_renderPasses[1] = &m_passes[1];
            Rendering::RenderPass::s_renderPassCount = 2;

            m_transform = m_scene.createObject<Transform>();
            m_texture = m_scene.createObject<Texture>();
            m_material = m_scene.createObject<Material>();
            m_mesh = m_scene.createObject<Mesh>();
            m_instance = m_scene.createObject<Instance>();

            transform().m_worldMatrix = glm::translate(glm::mat4(1.0f), glm::vec3(10.0f, 0.0f, 0.0f));
            // One unit behind the current placement, so mixing up the current and previous
            // matrices changes the result.
            transform().m_previousWorldMatrix = glm::translate(glm::mat4(1.0f), glm::vec3(9.0f, 0.0f, 0.0f));
            // The transparency flag and the four channels are both needed for the fill to report a
            // texture handle; cases below remove one at a time.
            texture().m_flags = Texture::TEXTURE_FLAG_TRANSPARENT;
            texture().m_channels = 4;
            texture().m_arrayLocation = (2u << 16) | 7u;
            material().m_albedoMap = m_texture;
            // Three different values, so that swapped fields would be noticed.
            mesh().m_firstIndex = 30;
            mesh().m_baseVertex = 20;
            mesh().m_indexCount = 36;
            mesh().m_material = m_material;
            mesh().m_boundsMin = glm::vec3(-1.0f, -2.0f, -3.0f);
            mesh().m_boundsMax = glm::vec3(1.0f, 2.0f, 3.0f);
            mesh().m_matrix = glm::scale(glm::mat4(1.0f), glm::vec3(2.0f));
            instance().m_mesh = m_mesh;
            instance().m_transform = m_transform;
        }

        void TearDown() override
        {
            // Both tables are static and keyed by mesh id, so entries left behind could apply to a
            // later mesh with the same id.
            Scene::s_dynamicMeshBlocks.clear();
            Scene::s_meshStreamIndices.clear();
            // The installed passes are members of this fixture. The static table must stop
            // pointing at them before the fixture goes away.
            std::memcpy(Rendering::RenderPass::s_renderPasses, m_savedPasses, sizeof(m_savedPasses));
            Rendering::RenderPass::s_renderPassCount = m_savedPassCount;
        }

        // These accessors resolve the reference on each call and dereference the result unchecked,
        // so the object must still exist.
        Transform& transform() { return *m_transform.resolve(); }
        Texture& texture() { return *m_texture.resolve(); }
        Material& material() { return *m_material.resolve(); }
        Mesh& mesh() { return *m_mesh.resolve(); }
        Instance& instance() { return *m_instance.resolve(); }

        // The fill after rebuilding the fixture and changing it.
        Rendering::RenderInstance FillAfter(const std::function<void(SceneInstances&)>& setup)
        {
            // TearDown has to come before SetUp: otherwise SetUp would save the fixture's own two
            // passes as the original table, and the real one would be lost.
            TearDown();
            m_scene.clear();
            SetUp();
            setup(*this);
            return Fill();
        }

        Rendering::RenderInstance Fill()
        {
            Rendering::RenderInstance out;
            // Fills the result with a recognisable pattern, so a field the scene leaves unwritten
            // does not pass for a plausible zero.
            std::memset(&out, 0xcd, sizeof(out));
            return Scene::ComputeInstanceBounds(out, instance());
        }

        Scene m_scene;
        ObjectRef<Transform> m_transform;
        ObjectRef<Texture> m_texture;
        ObjectRef<Material> m_material;
        ObjectRef<Mesh> m_mesh;
        ObjectRef<Instance> m_instance;
        Rendering::DefaultRenderPass m_passes[2];
        Rendering::RenderPass* m_savedPasses[Rendering::RenderPass::MAX_RENDER_PASS_COUNT];
        uint m_savedPassCount = 0;
    };

    // NaN does not compare equal to itself, so an expected NaN needs its own check; other values
    // must match exactly.
    void ExpectSameFloat(float actual, float expected, const char* name, const char* field)
    {
        if (std::isnan(expected))
        {
            EXPECT_TRUE(std::isnan(actual)) << name << ": " << field;
        }
        else
        {
            EXPECT_EQ(actual, expected) << name << ": " << field;
        }
    }
}

TEST_F(SceneInstances, FillOfADrawableInstance)
{
    const Rendering::RenderInstance out = Fill();
    EXPECT_EQ(out.m_flags, Rendering::RENDER_INSTANCE_FLAG_RAYTRACED);
    EXPECT_EQ(out.m_firstIndex, 30u);
    EXPECT_EQ(out.m_baseVertex, 20u);
    EXPECT_EQ(out.m_indexCount, 36u);
    EXPECT_EQ(out.m_opacity, 1.0f);
    // The handle is the whole array location, 2 * 65536 + 7 = 131079, not just its low half.
    EXPECT_EQ(out.m_textureHandle, int((2u << 16) | 7u));
    EXPECT_EQ(out.m_meshId, mesh().m_id);
    EXPECT_EQ(out.m_materialId, material().m_id);
    EXPECT_EQ(out.m_instanceId, instance().m_id);
    EXPECT_EQ(out.m_renderPassIndex, 0u);
    // World = translate(10, 0, 0) x scale(2): the box doubles and moves along x.
    EXPECT_EQ(out.m_boundsMin, glm::vec3(8.0f, -4.0f, -6.0f));
    EXPECT_EQ(out.m_boundsMax, glm::vec3(12.0f, 4.0f, 6.0f));
    // The mesh matrix is on the right and so applies first: x = 1 becomes 2, then 12. The opposite
    // order would give (1 + 10) * 2 = 22.
    EXPECT_EQ(out.m_worldMatrix, transform().m_worldMatrix * mesh().m_matrix);
    EXPECT_EQ(out.m_previousWorldMatrix, transform().m_previousWorldMatrix * mesh().m_previousMatrix);
    EXPECT_EQ(out.m_worldMatrix, Scene::ComputeInstanceWorldMatrix(instance()));
}

TEST_F(SceneInstances, FillRulesForFlagsOpacityAndPass)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int location = int((2u << 16) | 7u);
    const struct
    {
        const char* name;
        std::function<void(SceneInstances&)> setup;
        // Expected bits: 1 for a double-sided material, 2 for ray tracing, 4 for stochastic
        // dissolve. A dissolving mesh that is ray traced therefore gives 4 + 2 = 6.
        uint flags;
        // Opacity is clamped to the range 0 to 1, so -0.5 gives 0 and 1.7 gives 1, while NaN comes
        // through unchanged. A result of 0 also takes the instance out of its pass; NaN does not.
        float opacity;
        // Becomes -1 unless the mesh leads to a material with a live albedo map that is flagged
        // transparent and has four channels.
        int textureHandle;
        // NONE means that no pass draws the instance. Hiding it this way leaves the flags alone,
        // so the ray tracing bit stays set. An unregistered pass index such as 9 is kept as it is,
        // but loses that bit.
        uint pass;
    } cases[] = {
        {"drawable", [](SceneInstances&) {}, 2, 1.0f, location, 0},
        {"opacity 0", [](SceneInstances& f) { f.material().m_opacity = 0.0f; }, 2, 0.0f, location, NONE},
        {"negative opacity clamps to 0", [](SceneInstances& f) { f.material().m_opacity = -0.5f; }, 2, 0.0f, location,
         NONE},
        {"opacity above 1 clamps", [](SceneInstances& f) { f.material().m_opacity = 1.7f; }, 2, 1.0f, location, 0},
        {"NaN opacity stays drawn", [=](SceneInstances& f) { f.material().m_opacity = nan; }, 2, nan, location, 0},
        {"hidden bit 0", [](SceneInstances& f) { f.instance().m_flags |= 1; }, 2, 1.0f, location, NONE},
        {"hidden bit 1", [](SceneInstances& f) { f.instance().m_flags |= 2; }, 2, 1.0f, location, NONE},
        {"not ray traced", [](SceneInstances& f) { f.instance().m_flags = 8; }, 0, 1.0f, location, 0},
        {"pass without ray tracing", [](SceneInstances& f) { f.mesh().m_renderPass = 1; }, 0, 1.0f, location, 1},
        {"double-sided material", [](SceneInstances& f) { f.material().m_flags = 1; }, 3, 1.0f, location, 0},
        {"stochastic dissolve mesh", [](SceneInstances& f) { f.mesh().m_flags = 1; }, 6, 1.0f, location, 0},
        {"albedo map without transparency", [](SceneInstances& f) { f.texture().m_flags = 0; }, 2, 1.0f, -1, 0},
        {"albedo map with three channels", [](SceneInstances& f) { f.texture().m_channels = 3; }, 2, 1.0f, -1, 0},
        {"albedo map destroyed", [](SceneInstances& f) { f.m_scene.destroyObject(f.m_texture); }, 2, 1.0f, -1, 0},
        {"no material", [](SceneInstances& f) { f.m_scene.destroyObject(f.m_material); }, 2, 1.0f, -1, 0},
        {"no indices", [](SceneInstances& f) { f.mesh().m_indexCount = 0; }, 2, 1.0f, location, NONE},
        {"no indices but a stream index",
         [](SceneInstances& f) {
             // Without indices the pass would be NONE; the stream entry of 3 is enough to keep the
             // mesh in pass 0.
             f.mesh().m_indexCount = 0;
             *Scene::s_meshStreamIndices.insert(f.mesh().m_id) = 3;
         },
         2, 1.0f, location, 0},
        {"no indices and a stream entry of -1",
         [](SceneInstances& f) {
             // An entry exists here but holds NONE, so being present in the table does not by
             // itself make the mesh drawable.
             f.mesh().m_indexCount = 0;
             *Scene::s_meshStreamIndices.insert(f.mesh().m_id) = NONE;
         },
         2, 1.0f, location, NONE},
        {"mesh drawn by no pass", [](SceneInstances& f) { f.mesh().m_renderPass = NONE; }, 2, 1.0f, location, NONE},
        {"mesh naming an unregistered pass", [](SceneInstances& f) { f.mesh().m_renderPass = 9; }, 0, 1.0f, location,
         9},
        {"no mesh", [](SceneInstances& f) { f.m_scene.destroyObject(f.m_mesh); }, 2, 1.0f, -1, NONE},
    };
    for (const auto& c : cases)
    {
        // Each case starts from a rebuilt scene, so objects destroyed by one case are back for the
        // next and the order of cases does not matter.
        const Rendering::RenderInstance out = FillAfter(c.setup);
        EXPECT_EQ(out.m_flags, c.flags) << c.name;
        ExpectSameFloat(out.m_opacity, c.opacity, c.name, "opacity");
        EXPECT_EQ(out.m_textureHandle, c.textureHandle) << c.name;
        EXPECT_EQ(out.m_renderPassIndex, c.pass) << c.name;
    }
}

TEST_F(SceneInstances, MissingObjectsCountAsIdentityAndNone)
{
    // Copied up front, because the cases destroy the objects these matrices come from.
    const glm::mat4 world = transform().m_worldMatrix;
    const glm::mat4 meshMatrix = mesh().m_matrix;
    const struct
    {
        const char* name;
        std::function<void(SceneInstances&)> setup;
        // A missing factor drops out of the product: without the transform the scale by 2 remains,
        // without the mesh the move by 10 remains.
        glm::mat4 world;
        bool hasMesh;
    } cases[] = {
        {"no transform", [](SceneInstances& f) { f.m_scene.destroyObject(f.m_transform); }, meshMatrix, true},
        {"no mesh", [](SceneInstances& f) { f.m_scene.destroyObject(f.m_mesh); }, world, false},
        {"neither",
         [](SceneInstances& f) {
             f.m_scene.destroyObject(f.m_mesh);
             f.m_scene.destroyObject(f.m_transform);
         },
         glm::mat4(1.0f), false},
    };
    for (const auto& c : cases)
    {
        const Rendering::RenderInstance out = FillAfter(c.setup);
        EXPECT_EQ(out.m_worldMatrix, c.world) << c.name;
        EXPECT_EQ(out.m_worldMatrix, Scene::ComputeInstanceWorldMatrix(instance())) << c.name;
        if (c.hasMesh)
            continue;
        // One sum covers three fields, which hold 30, 20 and 36 while the mesh exists.
        EXPECT_EQ(out.m_firstIndex + out.m_baseVertex + out.m_indexCount, 0u) << c.name;
        EXPECT_EQ(out.m_meshId, NONE) << c.name;
        // The material object still exists in these cases, but it is reached through the mesh, so
        // its id is lost as well.
        EXPECT_EQ(out.m_materialId, NONE) << c.name;
        // The empty box stays at the origin even in the case where the transform still moves the
        // instance by 10 along x.
        EXPECT_EQ(out.m_boundsMin, glm::vec3(0.0f)) << c.name;
        EXPECT_EQ(out.m_boundsMax, glm::vec3(0.0f)) << c.name;
    }
}

TEST_F(SceneInstances, ActiveDynamicBlocksMakeTheBoundsInfinite)
{
    const struct
    {
        const char* name;
        uint used;
        uint indexCount;
        // Expected only when the blocks are both used and hold indices; either one alone keeps the
        // ordinary bounds.
        bool infinite;
    } cases[] = {
        {"used with indices", 1, 12, true},
        {"used without indices", 1, 0, false},
        {"not used this frame", 0, 12, false},
    };
    for (const auto& c : cases)
    {
        Scene::DynamicMeshBlocks* blocks = Scene::s_dynamicMeshBlocks.insert(mesh().m_id);
        // The same mesh id is inserted for each case, so both fields are set anew instead of
        // relying on what the entry held.
        blocks->m_used = c.used;
        blocks->m_indexCount = c.indexCount;
        Rendering::RenderInstance fromMesh;
        Scene::PackMeshData(fromMesh, mesh());
        // The instance path and the bare mesh path must agree on when the bounds become infinite.
        for (const Rendering::RenderInstance& out : {Fill(), fromMesh})
        {
            // Infinite means exactly -FLT_MAX or FLT_MAX. The fixture's scale by 2 would overflow
            // such a value to infinity, so equality also shows that the instance path does not
            // transform these bounds.
            EXPECT_EQ(out.m_boundsMin.x == -FLT_MAX && out.m_boundsMin.z == -FLT_MAX, c.infinite) << c.name;
            EXPECT_EQ(out.m_boundsMax.y == FLT_MAX, c.infinite) << c.name;
        }
    }
}

TEST_F(SceneInstances, BareMeshKeepsTheCallersOpacityAndTexture)
{
    material().m_flags = 1;
    mesh().m_flags = 1;
    // Differs from the current matrix, so the check on the previous world matrix below can tell
    // which of the two was used.
    mesh().m_previousMatrix = glm::mat4(3.0f);
    Rendering::RenderInstance out;
    // Set beforehand to values that the mesh data would not produce, since PackMeshData has to
    // leave these two fields as the caller set them.
    out.m_opacity = 0.25f;
    out.m_textureHandle = 99;
    Scene::PackMeshData(out, mesh());
    EXPECT_EQ(out.m_opacity, 0.25f);
    EXPECT_EQ(out.m_textureHandle, 99);
    // Ray traced, double-sided and dissolving together: 2 + 1 + 4.
    EXPECT_EQ(out.m_flags, 7u);
    EXPECT_EQ(out.m_instanceId, NONE);
    EXPECT_EQ(out.m_materialId, material().m_id);
    EXPECT_EQ(out.m_worldMatrix, mesh().m_matrix);
    EXPECT_EQ(out.m_previousWorldMatrix, mesh().m_matrix) << "a bare mesh has no previous placement";
    EXPECT_EQ(out.m_boundsMin, mesh().m_boundsMin) << "bounds stay in the mesh's own space";
    EXPECT_EQ(out.m_boundsMax, mesh().m_boundsMax);
    EXPECT_EQ(out.m_renderPassIndex, 0u);

    const struct
    {
        const char* name;
        uint indexCount;
        uint streamIndex;
        uint pass;
    } cases[] = {
        {"indices", 6, NONE, 0},
        {"no indices", 0, NONE, NONE},
        {"stream index only", 0, 4, 0},
    };
    for (const auto& c : cases)
    {
        mesh().m_indexCount = c.indexCount;
        // Removes the entry of the previous case, so a case with NONE runs with no entry for the
        // mesh at all.
        Scene::s_meshStreamIndices.clear();
        if (c.streamIndex != NONE)
            *Scene::s_meshStreamIndices.insert(mesh().m_id) = c.streamIndex;
        // The same output is reused, so the pass must be written on each call: it goes from 0 to
        // NONE and back to 0.
        Scene::PackMeshData(out, mesh());
        EXPECT_EQ(out.m_renderPassIndex, c.pass) << c.name;
    }
}

TEST(SceneTransformBounds, EnclosesTheEightTransformedCorners)
{
    // The fixed seed makes a failing case number point to the same input on the next run.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    for (int i = 0; i < 100; ++i)
    {
        glm::mat4 matrix;
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                matrix[c][r] = value(random);
        const glm::vec3 a(value(random), value(random), value(random));
        const glm::vec3 b(value(random), value(random), value(random));
        // Sorting the two random points per axis gives a valid box with min no greater than max.
        const glm::vec3 min = glm::min(a, b);
        const glm::vec3 max = glm::max(a, b);

        // Starts inside out, so the first corner replaces both limits.
        glm::vec3 expectedMin(FLT_MAX);
        glm::vec3 expectedMax(-FLT_MAX);
        for (int corner = 0; corner < 8; ++corner)
        {
            // The three bits of the corner number pick the side on each axis: 5 is binary 101,
            // giving max x, min y and max z.
            const glm::vec4 point(corner & 1 ? max.x : min.x, corner & 2 ? max.y : min.y, corner & 4 ? max.z : min.z,
                                  1.0f);
            const glm::vec3 transformed(matrix * point);
            expectedMin = glm::min(expectedMin, transformed);
            expectedMax = glm::max(expectedMax, transformed);
        }
        glm::vec3 outMin;
        glm::vec3 outMax;
        Scene::TransformBounds(min, max, matrix, outMin, outMax);
        for (int axis = 0; axis < 3; ++axis)
        {
            // A coordinate is at most 3 * 3 * 3 + 3 = 30 in size, where neighbouring floats lie
            // about 2e-6 apart, so the tolerance leaves room for a different order of rounding.
            EXPECT_NEAR(outMin[axis], expectedMin[axis], 1e-4f) << "case " << i << " axis " << axis;
            EXPECT_NEAR(outMax[axis], expectedMax[axis], 1e-4f) << "case " << i << " axis " << axis;
        }
    }
}

TEST(SceneTexture, SliceIndexIsTheLowHalfOfTheArrayLocation)
{
    const struct
    {
        uint location;
        // Only the full 0xffffffff means no slice and gives -1. A low half of 0xffff under another
        // high half is an ordinary index, 65535.
        int slice;
    } cases[] = {{(3u << 16) | 5u, 5}, {0xffffffffu, -1}, {0, 0}, {(19u << 16) | 0xffffu, 0xffff}};
    for (const auto& c : cases)
    {
        Texture texture;
        texture.m_arrayLocation = c.location;
        EXPECT_EQ(texture.getSliceIndex(), c.slice) << std::hex << c.location;
    }
}

TEST(SceneBindingCaches, KeepSixteenEntriesAndWarnOnceAboutMore)
{
    // One more than the caches can hold, to trigger the warning.
    Rendering::BufferBase* buffers[17];
    Rendering::Texture3D* volumes[17];
    for (uintptr_t i = 0; i < 17; ++i)
    {
        // Made-up addresses that the test compares but does not dereference. Adding 1 keeps the
        // first one from being null.
        buffers[i] = reinterpret_cast<Rendering::BufferBase*>((i + 1) * 16);
        volumes[i] = reinterpret_cast<Rendering::Texture3D*>((i + 1) * 32);
    }
    // These flags are static and suppress repeated warnings, so one left set by earlier code would
    // make the counts below 0.
    Scene::s_bufferCacheWarned = false;
    Scene::s_volumeCacheWarned = false;
    LogCapture log;
    // The second round shows that the warning stays at one per cache across calls, while the first
    // 16 entries are still stored.
    for (int call = 0; call < 2; ++call)
    {
        Scene::SetBufferCache(buffers, 17);
        Scene::SetVolumeCache(volumes, 17);
        for (int i = 0; i < 16; ++i)
        {
            EXPECT_EQ(Scene::s_bufferCache[i], buffers[i]) << "entry " << i;
            EXPECT_EQ(Scene::s_volumeCache[i], volumes[i]) << "entry " << i;
        }
    }
    EXPECT_EQ(log.count("Cannot have more than 16 buffers within the buffer cache, output will be corrupted "
                        "(0x3: Invalid operation)"),
              1u);
    EXPECT_EQ(log.count("Cannot have more than 16 buffers within the volume cache, output will be corrupted "
                        "(0x3: Invalid operation)"),
              1u);

    // A shorter list also clears the rest: entries 3 to 15 were filled above and must now be null.
    Scene::SetBufferCache(buffers, 3);
    EXPECT_EQ(Scene::s_bufferCache[2], buffers[2]);
    EXPECT_EQ(Scene::s_bufferCache[3], nullptr);
    EXPECT_EQ(Scene::s_bufferCache[15], nullptr);
}

TEST(SceneBindingCaches, ProceduralBuffersComeFromTheProceduralsShaderRecord)
{
    Scene scene;
    const ObjectRef<Procedural> procedural = scene.createObject<Procedural>();
    // Read while the object is alive, because the id is still needed after the last case destroys
    // it.
    const uint id = procedural.resolve()->m_id;
    Rendering::BufferBase* buffers[2] = {reinterpret_cast<Rendering::BufferBase*>(16),
                                         reinterpret_cast<Rendering::BufferBase*>(32)};
    Rendering::Texture3D* volume = reinterpret_cast<Rendering::Texture3D*>(48);

    const struct
    {
        const char* name;
        bool records;
        bool destroyed;
        bool cached;
    } cases[] = {
        {"before the shader records exist", false, false, false},
        {"with its record", true, false, true},
        {"destroyed procedural", true, true, false},
    };
    for (const auto& c : cases)
    {
        // The record is looked up by id, so the table needs id + 1 entries; size 0 stands for the
        // time before any record exists.
        ASSERT_EQ(Scene::s_proceduralShaders.resize(c.records ? id + 1 : 0), 0u);
        if (c.records)
        {
            Scene::s_proceduralShaders[id].m_buffers.assign(buffers, buffers + 2);
            Scene::s_proceduralShaders[id].m_volumes.assign(&volume, &volume + 1);
            Scene::s_proceduralShaders[id].m_parameters.resize(3);
        }
        // Puts a buffer in entry 0 first, so the null expected in the uncached cases proves that
        // the call cleared it.
        Scene::SetBufferCache(buffers, 1);
        // The procedural is not created again, so the case that destroys it has to come last.
        if (c.destroyed)
            scene.destroyObject(procedural);
        Scene::CacheProceduralBuffers(procedural);
        EXPECT_EQ(Scene::s_bufferCache[0], c.cached ? buffers[0] : nullptr) << c.name;
        EXPECT_EQ(Scene::s_bufferCache[1], c.cached ? buffers[1] : nullptr) << c.name;
        EXPECT_EQ(Scene::s_volumeCache[0], c.cached ? volume : nullptr) << c.name;
        EXPECT_EQ(Scene::s_volumeCache[1], nullptr) << c.name;
    }
    EXPECT_TRUE(Scene::s_proceduralShaders[id].m_parameters.empty()) << "destroying empties its parameters";
    // The records hold made-up pointers in a static table, so they are dropped before other tests
    // run, and only after the parameter check above has read them.
    ASSERT_EQ(Scene::s_proceduralShaders.resize(0), 0u);
}
