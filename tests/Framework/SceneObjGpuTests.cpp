/*
 * Imports an OBJ file with its material library and reads the resulting meshes back from the GPU
 * buffers. One file yields three meshes, so the test can compare a mesh without group or material
 * with two that share a group but differ in material. It ends by destroying one mesh and checking
 * that its index block is free again.
 */
#include "SceneModelsGpuTestSupport.h"

#include <string>
#include <vector>

using namespace TestSupport;

namespace
{
    using SceneObjModels = SceneModelsGpuTest;

    // Eight corners and six quads, with positions only: no texture coordinates, normals, group or
    // material.
    const std::string CUBE = "v -1 -1 -1\nv 1 -1 -1\nv 1 1 -1\nv -1 1 -1\nv -1 -1 1\nv 1 -1 1\nv 1 1 1\nv -1 1 1\n"
                             "f 1 2 3 4\nf 5 6 7 8\nf 1 2 6 5\nf 2 3 7 6\nf 3 4 8 7\nf 4 1 5 8\n";
} // namespace

TEST_F(SceneObjModels, MeshesUploadTheirVerticesAndIndices)
{
    // The cube's faces come before any g or usemtl line, so they form the untitled mesh. Within
    // Lid the change from Red to Blue starts another mesh, named with a suffix. Lid's faces reuse
    // the cube's positions 1 to 4.
    write("Models/cube.obj", "mtllib cube.mtl\n" + CUBE + "vt 0.25 0.5 0.75 1\nvn 0 0 -1\n" +
                                 "g Lid\nusemtl Red\nf 1/1/1 2/1/1 3/1/1\nusemtl Blue\nf 1/1/1 3/1/1 4/1/1\n");
    write("Models/cube.mtl", "newmtl Red\nKd 1 0 0\nnewmtl Blue\nKd 0 0 1\n");
    ASSERT_EQ(Scene::ImportAssetFile(m_scene, "Models/cube.obj"), 0u);

    const char* names[] = {"<untitled>", "Lid", "Lid (1)"};
    ASSERT_EQ(count<Mesh>(), 3u);
    for (uint i = 0; i < 3; ++i)
    {
        EXPECT_EQ(nameOf(at<Mesh>(i)), names[i]) << i;
        EXPECT_STREQ(m_scene.getObjectAssetKey(at<Mesh>(i)), "Models/cube.obj") << i;
        EXPECT_EQ(at<Mesh>(i).resolve()->m_renderPass, 0u) << i;
    }

    const Mesh& cube = *at<Mesh>(0).resolve();
    // 6 quads, each split into 2 triangles of 3 indices, give 36.
    ASSERT_EQ(cube.m_indexCount, 36u);
    const std::vector<uint> indices = ReadIndices(cube);
    // The first quad, f 1 2 3 4, becomes the zero-based triangles 0 1 2 and 2 3 0.
    EXPECT_EQ(std::vector<uint>(indices.begin(), indices.begin() + 6), (std::vector<uint>{0, 1, 2, 2, 3, 0}));
    // The 24 face corners share vertices; one vertex per corner would give a highest index of 23.
    EXPECT_EQ(*std::max_element(indices.begin(), indices.end()), 7u) << "8 vertices";
    const std::vector<StoredVertex> vertices = ReadVertices(cube, 8);
    // OBJ vertex 7 is first used as the third corner of the second face, after the first face used
    // 1 to 4. Positions are stored with w 1 and normals with w 0.
    EXPECT_EQ(vertices[6].position, glm::vec4(1, 1, 1, 1));
    EXPECT_EQ(vertices[6].normal, glm::vec4(0, 1, 0, 0));
    EXPECT_EQ(vertices[6].texCoord0, glm::vec2(0, 1)) << "the default of the corner that made it";
    EXPECT_EQ(cube.m_boundsMin, glm::vec3(-1.0f));
    EXPECT_EQ(cube.m_boundsMax, glm::vec3(1.0f));
    EXPECT_FALSE(cube.m_material.isValid());
    EXPECT_EQ(cube.m_matrix, glm::mat4(1.0f));

    // A texture coordinate's z and w become the second set.
    const Mesh& lid = *at<Mesh>(1).resolve();
    const StoredVertex vertex = ReadVertices(lid, 1)[0];
    EXPECT_EQ(vertex.texCoord0, glm::vec2(0.25f, 0.5f));
    EXPECT_EQ(vertex.texCoord1, glm::vec2(0.75f, 1.0f));
    EXPECT_EQ(vertex.normal, glm::vec4(0, 0, -1, 0));
    EXPECT_EQ(ReadIndices(lid), (std::vector<uint>{0, 1, 2}));
    EXPECT_EQ(ReadIndices(*at<Mesh>(2).resolve()), (std::vector<uint>{0, 1, 2})) << "indices count per mesh";
    EXPECT_EQ(lid.m_material.resolve()->m_albedo, glm::vec3(1, 0, 0));
    EXPECT_EQ(at<Mesh>(2).resolve()->m_material.resolve()->m_albedo, glm::vec3(0, 0, 1));

    // Each mesh owns its blocks.
    const uint firstIndex = lid.m_firstIndex;
    m_scene.destroyObject(at<Mesh>(1));
    EXPECT_FALSE(IndexBlockUsed(firstIndex));
}
