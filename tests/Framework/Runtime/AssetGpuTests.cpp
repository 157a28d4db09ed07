/*
 * Runs a textured glTF model through the life of an asset: import on the first refresh, no second
 * import on the next, and removal of its objects on release. The fixture gives each run its own
 * project folder and redirects the global base directory there, so the asset's relative file name
 * resolves to the copied model.
 */
#include "../SceneGpuTestSupport.h"

#include "Runtime/Runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

using namespace Runtime;

namespace
{
    const char* GLTF_SOURCE = "/usr/share/assimp/models/glTF2/BoxTextured-glTF";

    // Model assets need the vertex data store that their meshes upload into.
    struct ModelAssets : TestSupport::SceneGpuTest
    {
        void SetUp() override
        {
            SceneGpuTest::SetUp();
            // The process id keeps test processes that run at the same time out of each other's
            // folders; leftovers under the same name are removed first.
            m_folder = std::filesystem::path(testing::TempDir()) / ("ModelAssets." + std::to_string(getpid()));
            std::filesystem::remove_all(m_folder);
            std::filesystem::create_directories(m_folder / "Models");
            // Copied before the overwrite below, since the path lives in a global buffer that
            // TearDown has to restore.
            m_savedBase = OS::GetPaths().baseDirectory;
            std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", m_folder.c_str());
            g_textureCacheDirty = false;
        }

        void TearDown() override
        {
            m_api.unload();
            // Pending textures hold their pixel data through a plain pointer, so clearing the list
            // alone would leak it.
            for (Scene::PendingTexture& pending : Scene::s_pendingTextures)
                Memory::Free(pending.m_data);
            Scene::s_pendingTextures.clear();
            g_textureCacheDirty = false;
            std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", m_savedBase.c_str());
            std::filesystem::remove_all(m_folder);
            SceneGpuTest::TearDown();
        }

        // The handles of the scene's objects of the kind that carry the asset key, in dense order.
        template <typename T>
        std::vector<uint> keyed(const char* key)
        {
            // Walks the packed ids from 0 to m_count, which gives the order that the asset's own
            // object list is compared with. Objects without a key are passed over.
            PackedFreelist<T>& pool = m_api.m_scene.getPool<T>();
            std::vector<uint> ids;
            for (uint i = 0; i < pool.m_count; ++i)
            {
                const char* assetKey = m_api.m_scene.getObjectAssetKey(ObjectRef<T>(pool.m_ids[i], &pool));
                if (assetKey && std::string(assetKey) == key)
                    ids.push_back(pool.m_ids[i]);
            }
            return ids;
        }

        std::filesystem::path m_folder;
        std::string m_savedBase;
        API m_api;
    };
}

TEST_F(ModelAssets, AnUpperCaseGltfModelRegistersItsMeshesInDenseOrderAndReleasesThem)
{
    const std::filesystem::path source(GLTF_SOURCE);
    const std::filesystem::path models = m_folder / "Models";
    // Only the model file is renamed, to test the extension in upper case. The glTF refers to its
    // buffer and image by name, so those keep theirs.
    std::filesystem::copy_file(source / "BoxTextured.gltf", models / "Box.GLTF");
    std::filesystem::copy_file(source / "BoxTextured0.bin", models / "BoxTextured0.bin");
    std::filesystem::copy_file(source / "CesiumLogoFlat.png", models / "CesiumLogoFlat.png");
    // A mesh of another asset stays where it is.
    m_api.m_scene.createObject<Mesh>();

    Asset& asset = *m_api.m_project.emplaceAsset(4).first;
    asset.m_id = 4;
    asset.m_filename = "Models/Box.GLTF";
    EXPECT_EQ(asset.getType(), ASSET_TYPE_3D_MODEL);
    asset.refresh(m_api);
    EXPECT_EQ(asset.m_loadState, uint(Asset::ASSET_STATE_FRESH));
    EXPECT_EQ(asset.m_loadFlags, 0u);

    const std::vector<uint> meshes = keyed<Mesh>("Models/Box.GLTF");
    ASSERT_FALSE(meshes.empty());
    ASSERT_EQ(asset.m_objectCount, meshes.size());
    for (uint i = 0; i < asset.m_objectCount; ++i)
    {
        ASSERT_NE(asset.getObject<Mesh>(i), nullptr) << i;
        EXPECT_EQ(asset.getObject<Mesh>(i)->m_id, meshes[i]) << i;
        // A slot is the low 16 bits of an object's id: an id of 0x20005 would give slot 5.
        EXPECT_EQ(asset.m_objectSlots[i], meshes[i] & 0xffff) << i;
    }
    EXPECT_EQ(asset.getObject<Texture>(0), nullptr) << "a model's objects are its meshes";
    EXPECT_FALSE(keyed<Texture>("Models/Box.GLTF").empty());
    EXPECT_TRUE(g_textureCacheDirty) << "the model brings a texture";

    // With nothing changed on disk, a second refresh only moves the state from fresh to steady.
    asset.refresh(m_api);
    EXPECT_EQ(asset.m_loadState, uint(Asset::ASSET_STATE_STEADY));
    EXPECT_EQ(keyed<Mesh>("Models/Box.GLTF"), meshes) << "nothing is imported twice";

    asset.release();
    // The ids were saved before the release, so each slot can still be looked up to show that the
    // asset's mesh table has let go of it.
    for (uint id : meshes)
        EXPECT_EQ(Asset::s_meshes.find(id & 0xffff), nullptr);
    EXPECT_TRUE(keyed<Mesh>("Models/Box.GLTF").empty());
    EXPECT_TRUE(keyed<Texture>("Models/Box.GLTF").empty());
    EXPECT_TRUE(keyed<Material>("Models/Box.GLTF").empty());
    // The one mesh left is the unkeyed one created at the start.
    EXPECT_EQ(m_api.m_scene.getPool<Mesh>().m_count, 1u);
}
