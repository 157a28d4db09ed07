/*
 * Checks how a mesh component fills its binding table and shader snippet, when its update skips or
 * refuses work, how it bounds the captured meshes and how it sizes builder storage. The tests set
 * the component's fields directly and then call update(), computeBounds() or the static
 * FitStorage(), so each rule is examined without a finished field build. Fixture tests share a
 * scene and system; the storage table needs neither.
 */
#include "ProceduralTestSupport.h"

#include "../ContainerTestSupport.h"
#include "Cloning/CloningSystem.h"
#include "Procedurals/Internal/ShaderMerger.h"
#include "Procedurals/ProceduralComponents.h"

#include <glm/gtc/matrix_transform.hpp>

#include <optional>
#include <string>

using namespace Procedurals;
using TestSupport::ScopedAllocator;

namespace
{
    class MeshProceduralComponentTest : public TestSupport::ProceduralSystemTestBase
    {
    protected:
        // An instance of a mesh whose box is the cube from -1 to 1, under a transform.
        ObjectRef<Instance> addCube(const glm::vec3& position)
        {
            // The mesh gets a box but no vertices or indices, which is enough for tests that stop
            // before a build or only compute bounds.
            const ObjectRef<Mesh> mesh = m_scene->createObject<Mesh>();
            mesh.resolve()->m_boundsMin = glm::vec3(-1.0f);
            mesh.resolve()->m_boundsMax = glm::vec3(1.0f);
            const ObjectRef<Transform> transform = m_scene->createObject<Transform>();
            transform.resolve()->m_worldMatrix = glm::translate(glm::mat4(1.0f), position);
            const ObjectRef<Instance> instance = m_scene->createObject<Instance>();
            instance.resolve()->m_mesh = mesh;
            instance.resolve()->m_transform = transform;
            instance.resolve()->m_flags = 0;
            return instance;
        }

        // Copies four consecutive floats out of a table entry, so the index must name a vector
        // entry such as BINDING_GRID_BIAS and the table must have been filled.
        static glm::vec4 Value(const MeshProceduralComponent& component, uint entry)
        {
            const float* value = component.m_bindings.m_entries[entry].m_value;
            return glm::vec4(value[0], value[1], value[2], value[3]);
        }
    };
} // namespace

TEST_F(MeshProceduralComponentTest, TableNamesTheFieldAndTheGridAndTheSnippetSamplesIt)
{
    MeshProceduralComponent component(addObject(), &*m_system);
    ASSERT_EQ(component.m_bindings.m_count, 3u);
    const struct
    {
        const char* name;
        uint kind;
    } expected[] = {{"SDFBuffer", Procedurals::Internal::BINDING_KIND_VOLUME},
                    {"GridBias", Procedurals::Internal::BINDING_KIND_VECTOR},
                    {"GridScale", Procedurals::Internal::BINDING_KIND_VECTOR}};
    // The count was asserted to be 3 above, so indexing the entries here stays within what the
    // component filled in.
    for (uint i = 0; i < 3; ++i)
    {
        EXPECT_STREQ(component.m_bindings.m_entries[i].m_name, expected[i].name) << i;
        EXPECT_EQ(component.m_bindings.m_entries[i].m_kind, expected[i].kind) << expected[i].name;
    }
    ASSERT_NE(component.m_shader.m_source, nullptr);
    EXPECT_STREQ(component.m_shader.m_source,
                 "float main(in vec3 p) { p = GridScale.xyz * (p + GridBias.xyz); float d = length(max(abs(p - 0.5f) - "
                 "0.5f, 0.0f)); d += textureLod(SDFBuffer, p, 0.0f).x; d = d / max(GridScale.x, max(GridScale.y, "
                 "GridScale.z)); return d - GridBias.w; }");
    // The cast to TextureBase matters because the entry holds the address of that base subobject,
    // which need not equal the address of the derived field.
    EXPECT_EQ(Procedurals::Internal::GetBindingReference(
                  component.m_bindings.m_entries[MeshProceduralComponent::BINDING_SDF_BUFFER]),
              uint64(uintptr_t(static_cast<Rendering::TextureBase*>(&component.m_sdfBuffer))))
        << "the volume entry names the component's field";
    EXPECT_EQ(component.m_gridResolution, glm::uvec3(128));
    EXPECT_EQ(component.m_boundingBoxExpand, 5.0f);
    EXPECT_EQ(component.m_ringCounter, -1);

    // The optional lets the component be constructed while the zero-budget allocator is in force
    // and then outlive that scope, so update() runs with normal allocation again.
    std::optional<MeshProceduralComponent> starved;
    {
        const ScopedAllocator failing(0);
        starved.emplace(addObject(), &*m_system);
    }
    EXPECT_EQ(starved->m_bindings.m_count, 0u);
    // A resolution of 5000 is past the 4096 limit and would give ERROR_CODE_INVALID_ARGUMENT, so a
    // result of ERROR_CODE_NONE shows the missing table is noticed before the resolution is
    // checked.
    starved->m_gridResolution = glm::uvec3(5000);
    EXPECT_EQ(starved->update(*m_scene), ERROR_CODE_NONE) << "without a table the component is skipped";
    EXPECT_EQ(starved->m_shader.m_identifier, 0u);
}

TEST_F(MeshProceduralComponentTest, ACachedBuiltFieldIsKeptWithoutAnyCheck)
{
    MeshProceduralComponent component(addObject(), &*m_system);
    component.m_meshes = {addCube(glm::vec3(0.0f))};
    component.m_cacheSignedDistance = true;
    component.m_built = true;
    // The oversized grid is a probe: if a cached, built component still went through the
    // resolution check, update() would fail here.
    component.m_gridResolution = glm::uvec3(5000);
    component.m_meshSmoothing = 10.0f;
    ASSERT_EQ(component.update(*m_scene), ERROR_CODE_NONE);
    // The smoothing of 10 arrives as 0.1 in the bias entry's w, which the snippet subtracts from
    // the distance. It must be refreshed even when the field itself is kept.
    EXPECT_FLOAT_EQ(Value(component, MeshProceduralComponent::BINDING_GRID_BIAS).w, 0.1f);
    EXPECT_TRUE(component.m_capturedMeshes.empty()) << "nothing else happens";
}

TEST_F(MeshProceduralComponentTest, ResolutionPast4096IsRefusedBeforeAnyBuild)
{
    MeshProceduralComponent component(addObject(), &*m_system);
    component.m_meshes = {addCube(glm::vec3(0.0f))};
    // The first case exceeds the limit on the middle axis alone. The second has a product of 0, so
    // a check on the total cell count would let it through; each axis has to be compared.
    for (const glm::uvec3 resolution : {glm::uvec3(32, 4097, 32), glm::uvec3(4097, 0, 0)})
    {
        component.m_gridResolution = resolution;
        // A new capture for each resolution means the message has to be logged for both, not just
        // for the first.
        TestSupport::LogCapture log;
        EXPECT_EQ(component.update(*m_scene), ERROR_CODE_INVALID_ARGUMENT) << resolution.x << " " << resolution.y;
        EXPECT_NE(log.count("SDF field cannot exceed dimension of 4096"), 0u);
        // The texture name is still 0, so the refusal came before any texture was made for the
        // field.
        EXPECT_EQ(component.m_sdfBuffer.getTexture(), 0u);
    }
}

// A mesh that the GPU makes has no box on the CPU (its instance reports the whole space): the
// grid's box is the other instances', with a warning once, and only such meshes give a zero box.
TEST_F(MeshProceduralComponentTest, MeshesMadeOnTheGpuAreLeftOutOfTheGridBox)
{
    MeshProceduralComponent component(addObject(), &*m_system);
    const ObjectRef<Instance> cube = addCube(glm::vec3(0.0f));
    // This cube would span 4 to 6 on each axis, so counting it by mistake would push the expected
    // maximum from 1 to 6.
    const ObjectRef<Instance> generated = addCube(glm::vec3(5.0f));
    const uint generatedMesh = generated.resolve()->m_mesh.resolve()->m_id;
    // An entry under the mesh's id in this static table is what marks the mesh as made on the GPU.
    // The table outlives the test, so the entry is removed at the end.
    Scene::DynamicMeshBlocks* blocks = Scene::s_dynamicMeshBlocks.insert(generatedMesh);
    ASSERT_NE(blocks, nullptr);
    blocks->m_used = 1;
    blocks->m_indexCount = 12;
    // With no expansion the box can be compared exactly with the cube's own corners.
    component.m_boundingBoxExpand = 0.0f;

    // One capture spans both cases, so the count of 1 at the end proves the second computeBounds()
    // call did not repeat the warning.
    TestSupport::LogCapture log;
    const struct
    {
        const char* name;
        std::vector<ObjectRef<Instance>> meshes;
        glm::vec3 boxMin;
        glm::vec3 boxMax;
    } cases[] = {
        {"with a placed cube", {generated, cube}, glm::vec3(-1.0f), glm::vec3(1.0f)},
        {"alone", {generated}, glm::vec3(0.0f), glm::vec3(0.0f)},
    };
    for (const auto& c : cases)
    {
        // The captured list is written directly because computeBounds() reads it, which avoids
        // running update() and a build.
        component.m_capturedMeshes = c.meshes;
        glm::vec3 boxMin, boxMax;
        component.computeBounds(boxMin, boxMax);
        EXPECT_EQ(boxMin, c.boxMin) << c.name;
        EXPECT_EQ(boxMax, c.boxMax) << c.name;
    }
    EXPECT_EQ(log.count("has no bounds on the CPU"), 1u);
    Scene::s_dynamicMeshBlocks.remove(generatedMesh);
}

// The builder storage is made for what a build can need: every triangle once, each referenced by
// at most every tile, a subtile per occupied tile and per 128 references; the references and
// subtiles stop at their first sizes (the read-back grows past them), without overflow for counts
// whose product leaves 64 bits.
TEST(MeshProceduralStorageTest, FitStorageTable)
{
    // For the first case, 12 triangles times 32768 tiles is 393216 references, and 393216 / 128 =
    // 3072 subtiles are added to the 32768 tiles. The sphere gives 1280 / 128 + 1 = 11. With
    // nothing captured the sizes stay above zero. In the case just past the limit, 65537 * 64 =
    // 4194368 is held to 4194304, and the last product would be 2^70.
    const struct
    {
        const char* name;
        uint64 triangles, tiles;
        uint64 subtiles, storedTriangles, references;
    } cases[] = {
        {"a box over a 128^3 grid", 12, 32768, 32768 + 3072, 12, 393216},
        {"a sphere over one tile", 1280, 1, 11, 1280, 1280},
        {"nothing captured", 0, 64, 2, 1, 1},
        {"references at the first size", 4194304 / 64, 64, 64 + 32768, 65536, 4194304},
        {"references past the first size", 4194304 / 64 + 1, 64, 64 + 32768, 65537, 4194304},
        {"many triangles over many tiles", 1000000, 32768, 65536, 1000000, 4194304},
        {"counts whose product overflows", uint64(1) << 40, uint64(1) << 30, 65536, uint64(1) << 40, 4194304},
    };
    for (const auto& c : cases)
    {
        const MeshProceduralComponent::StorageSizes sizes = MeshProceduralComponent::FitStorage(c.triangles, c.tiles);
        EXPECT_EQ(sizes.m_subtileCount, c.subtiles) << c.name;
        EXPECT_EQ(sizes.m_triangleCount, c.storedTriangles) << c.name;
        EXPECT_EQ(sizes.m_referenceCount, c.references) << c.name;
    }
}
