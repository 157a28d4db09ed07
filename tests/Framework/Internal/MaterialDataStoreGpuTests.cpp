/*
 * Runs three rounds of material changes through the shared MaterialDataStore and checks, after
 * each flush, that its CPU array and its GPU buffer both hold the packed form of every material at
 * the index given by the material's id. The rounds share one set of materials and depend on their
 * order: the second expects no changes because the first has already flushed them all.
 */
#include "../SceneGpuTestSupport.h"

#include "Internal/MaterialDataStore.h"

#include <cstring>
#include <string>

using MaterialDataStoreGpu = TestSupport::SceneGpuTest;
using Internal::MaterialDataStore;
using Internal::PackedMaterial;

namespace
{
    std::vector<PackedMaterial> ReadMaterials(uint first, uint count)
    {
        return TestSupport::SceneGpuTest::ReadBuffer<PackedMaterial>(MaterialDataStore::s_store.m_materialBuffer, first,
                                                                     count);
    }

    bool SameRecord(const PackedMaterial& a, const PackedMaterial& b)
    {
        // A bytewise comparison is exact: 0.0 and -0.0 count as different, and so would differing
        // padding.
        return std::memcmp(&a, &b, sizeof(PackedMaterial)) == 0;
    }
} // namespace

TEST_F(MaterialDataStoreGpu, ChangedMaterialsAreScatteredIntoTheBufferByTheirIds)
{
    MaterialDataStore& store = MaterialDataStore::s_store;
    ASSERT_EQ(MaterialDataStore::s_instance, &store);
    Scene scene;
    // 65 changed materials take two groups of 64; the last one lands only if both ran.
    std::vector<ObjectRef<Material>> materials;
    for (uint i = 0; i < 65; ++i)
    {
        Material initial;
        initial.m_albedo = glm::vec3(float(i), 0.5f, 0.25f);
        initial.m_roughness = i % 2 ? 1.7f : 0.2f;
        materials.push_back(scene.createObject<Material>(&initial));
    }
    const struct
    {
        const char* name;
        uint changed;
        void (*change)(std::vector<ObjectRef<Material>>&);
    } cases[] = {
        {"every new material", 65, [](std::vector<ObjectRef<Material>>&) {}},
        {"nothing changed", 0, [](std::vector<ObjectRef<Material>>&) {}},
        {"two changed", 2,
         [](std::vector<ObjectRef<Material>>& m) {
             // The two entries lie far apart in the list, so copying one short run of records
             // could not cover both.
             m[3].resolve()->m_metallicity = 0.75f;
             m[64].resolve()->m_flags = 2;
         }},
    };
    for (const auto& c : cases)
    {
        c.change(materials);
        ASSERT_EQ(store.flushMaterialUpdates(), ERROR_CODE_NONE) << c.name;
        // Waits until the GPU has carried out the flush before reading its results back.
        glFinish();
        EXPECT_EQ(store.m_changedCount, c.changed) << c.name;
        // Unchanged materials are checked as well, so a flush that disturbs their records fails.
        for (const ObjectRef<Material>& handle : materials)
        {
            const Material& material = *handle.resolve();
            const PackedMaterial expected = MaterialDataStore::packMaterial(material);
            EXPECT_TRUE(SameRecord(store.m_materials[material.m_id], expected)) << c.name << " id " << material.m_id;
            EXPECT_TRUE(SameRecord(ReadMaterials(material.m_id, 1)[0], expected))
                << c.name << " id " << material.m_id;
        }
    }
}
