/*
 * Checks that meshes hand back their index and vertex blocks in the vertex data store, and reads
 * uploaded geometry back for tests to compare. SetUp records the blocks in use once the base setup
 * is done, and afterClear walks the same lists again and expects an equal result. The read helpers
 * turn a mesh's offsets into ranges of the store's buffers, while releaseByKey takes one asset's
 * objects out of the scene and leaves the rest.
 */
#pragma once

#include "ModelTestSupport.h"
#include "SceneGpuTestSupport.h"

#include <algorithm>
#include <string>
#include <vector>

namespace TestSupport
{
    // One element of the vertex buffer as ReadVertices reads it back. The order and sizes of the
    // fields must match what the mesh upload writes: 16 + 16 + 8 + 8 = 48 bytes.
    struct StoredVertex
    {
        glm::vec4 position;
        glm::vec4 normal;
        glm::vec2 texCoord0;
        glm::vec2 texCoord1;
    };

    // Imported models on llvmpipe, with the scene's GPU resources; no vertex data store block may
    // outlive the scene's meshes.
    class SceneModelsGpuTest : public ModelTest<SceneGpuTest>
    {
    protected:
        void SetUp() override
        {
            ModelTest<SceneGpuTest>::SetUp();
            // Taken after the base SetUp, so that blocks already in use by then count as the
            // baseline and not as leftovers of a mesh.
            m_usedBlocks = UsedBlocks();
        }

        void afterClear() override { EXPECT_EQ(UsedBlocks(), m_usedBlocks) << "blocks outlive the scene's meshes"; }

        // The index and vertex blocks in use, as pairs of list and offset.
        static std::vector<std::pair<int, uint>> UsedBlocks()
        {
            const Rendering::VertexDataStore& store = *Rendering::VertexDataStore::GetInstance();
            std::vector<std::pair<int, uint>> used;
            // 0 marks index blocks and 1 vertex blocks, after the order of the heads below;
            // IndexBlockUsed relies on the 0.
            int list = 0;
            for (const Rendering::VertexDataStore::Block* head : {&store.m_indexBlocks, &store.m_vertexBlocks})
            {
                // The head is itself a block, held in the store, so the walk tests it too and ends
                // at a null m_next. BLOCK_USED is a bit within m_count, hence the mask.
                for (const Rendering::VertexDataStore::Block* block = head; block; block = block->m_next)
                    if (block->m_count & Rendering::VertexDataStore::BLOCK_USED)
                        used.emplace_back(list, block->m_offset);
                ++list;
            }
            return used;
        }

        // True only if a used block starts exactly at the offset, as one does at a live mesh's
        // m_firstIndex; an offset inside a block gives false.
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

        // What the asset layer does when it lets a model go: its Meshes by their asset key first,
        // then the Animations, Materials, Textures and Cameras that carry the key.
        void releaseByKey(const char* key)
        {
            // Gathers handles without destroying anything, so m_ids and m_count stay put during
            // the loop. T follows from the vector passed in, which also picks the pool.
            const auto collect = [this, key]<typename T>(std::vector<ObjectRef<T>>& found) {
                PackedFreelist<T>& pool = m_scene.getPool<T>();
                for (uint i = 0; i < pool.m_count; ++i)
                {
                    const ObjectRef<T> handle(pool.m_ids[i], &pool);
                    const char* assetKey = m_scene.getObjectAssetKey(handle);
                    // Objects without a key are skipped before a std::string is built from it,
                    // since building one from null is undefined. Keys match by content, not by
                    // pointer.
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

        std::vector<std::pair<int, uint>> m_usedBlocks;
    };
} // namespace TestSupport
