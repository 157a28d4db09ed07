#pragma once

#include "SceneGpuTestSupport.h"

#include "OS.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace TestSupport
{
    struct StoredVertex
    {
        glm::vec4 position;
        glm::vec4 normal;
        glm::vec2 texCoord0;
        glm::vec2 texCoord1;
    };

    // Imported models on llvmpipe: a scratch base folder and the scene's GPU resources.
    class SceneModelsGpuTest : public SceneGpuTest
    {
    protected:
        void SetUp() override
        {
            SceneGpuTest::SetUp();
            m_folder = std::filesystem::path(testing::TempDir()) / ("SceneModels." + std::to_string(getpid()));
            std::filesystem::remove_all(m_folder);
            std::filesystem::create_directories(m_folder);
            m_savedBase = OS::GetPaths().baseDirectory;
            std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", m_folder.c_str());
            m_nodeCount = Scene::s_nodes.m_count;
            m_usedBlocks = UsedBlocks();
        }

        void TearDown() override
        {
            m_scene.clear();
            for (Scene::PendingTexture& pending : Scene::s_pendingTextures)
                Memory::Free(pending.m_data);
            Scene::s_pendingTextures.clear();
            EXPECT_EQ(Scene::s_nodes.m_count, m_nodeCount) << "node records outlive the scene's objects";
            EXPECT_EQ(UsedBlocks(), m_usedBlocks) << "blocks outlive the scene's meshes";
            std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", m_savedBase.c_str());
            std::filesystem::remove_all(m_folder);
            SceneGpuTest::TearDown();
        }

        void write(const std::string& name, const std::string& content)
        {
            std::filesystem::create_directories((m_folder / name).parent_path());
            std::ofstream(m_folder / name, std::ios::binary) << content;
        }

        // The index and vertex blocks in use, as pairs of list and offset.
        static std::vector<std::pair<int, uint>> UsedBlocks()
        {
            const Rendering::VertexDataStore& store = *Rendering::VertexDataStore::GetInstance();
            std::vector<std::pair<int, uint>> used;
            int list = 0;
            for (const Rendering::VertexDataStore::Block* head : {&store.m_indexBlocks, &store.m_vertexBlocks})
            {
                for (const Rendering::VertexDataStore::Block* block = head; block; block = block->m_next)
                    if (block->m_count & Rendering::VertexDataStore::BLOCK_USED)
                        used.emplace_back(list, block->m_offset);
                ++list;
            }
            return used;
        }

        static bool IndexBlockUsed(uint offset)
        {
            const std::vector<std::pair<int, uint>> used = UsedBlocks();
            return std::find(used.begin(), used.end(), std::make_pair(0, offset)) != used.end();
        }

        static std::vector<uint> ReadIndices(const Mesh& mesh)
        {
            return ReadBuffer<uint>(*Rendering::VertexDataStore::GetInstance()->m_indexBuffer, mesh.m_firstIndex,
                                    mesh.m_indexCount);
        }

        static std::vector<StoredVertex> ReadVertices(const Mesh& mesh, uint count)
        {
            return ReadBuffer<StoredVertex>(*Rendering::VertexDataStore::GetInstance()->m_vertexBuffer,
                                            mesh.m_baseVertex, count);
        }

        template <typename T>
        ObjectRef<T> at(uint index)
        {
            PackedFreelist<T>& pool = m_scene.getPool<T>();
            return index < pool.m_count ? ObjectRef<T>(pool.m_ids[index], &pool) : ObjectRef<T>();
        }

        template <typename T>
        uint count()
        {
            return m_scene.getPool<T>().m_count;
        }

        template <typename T>
        std::string nameOf(const ObjectRef<T>& handle)
        {
            const char* name = m_scene.getObjectName(handle);
            return name ? name : "(none)";
        }

        // What the asset layer does when it lets a model go: its Meshes by their asset key first,
        // then the Animations, Materials, Textures and Cameras that carry the key.
        void releaseByKey(const char* key)
        {
            const auto collect = [this, key]<typename T>(std::vector<ObjectRef<T>>& found) {
                PackedFreelist<T>& pool = m_scene.getPool<T>();
                for (uint i = 0; i < pool.m_count; ++i)
                {
                    const ObjectRef<T> handle(pool.m_ids[i], &pool);
                    const char* assetKey = m_scene.getObjectAssetKey(handle);
                    if (assetKey && std::string(assetKey) == key)
                        found.push_back(handle);
                }
            };
            std::vector<ObjectRef<Mesh>> meshes;
            collect(meshes);
            for (const ObjectRef<Mesh>& mesh : meshes)
                m_scene.destroyObject(mesh);
            std::vector<ObjectRef<Animation>> animations;
            std::vector<ObjectRef<Material>> materials;
            std::vector<ObjectRef<Texture>> textures;
            std::vector<ObjectRef<Camera>> cameras;
            collect(animations);
            collect(materials);
            collect(textures);
            collect(cameras);
            for (const ObjectRef<Animation>& animation : animations)
                m_scene.destroyObject(animation);
            for (const ObjectRef<Material>& material : materials)
                m_scene.destroyObject(material);
            for (const ObjectRef<Texture>& texture : textures)
                m_scene.destroyObject(texture);
            for (const ObjectRef<Camera>& camera : cameras)
                m_scene.destroyObject(camera);
        }

        std::filesystem::path m_folder;
        std::string m_savedBase;
        uint m_nodeCount = 0;
        std::vector<std::pair<int, uint>> m_usedBlocks;
        Scene m_scene;
    };
} // namespace TestSupport
