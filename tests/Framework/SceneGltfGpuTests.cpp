/*
 * Imports glTF and OBJ models into a scene that has vertex and index buffers, and checks the
 * Meshes, buffer blocks, Animations and other objects that result. Most tests build a
 * GltfDocument, add its scene and nodes, write it to disk, call Scene::ImportAssetFile and look at
 * the objects through at<T>(i), with ReadIndices and ReadVertices fetching what was uploaded.
 * HullDocument supplies the mesh that several tests share. Leaks are found by comparing
 * UsedBlocks() with the fixture's m_usedBlocks, so a test has to destroy or clear what it imported
 * before it compares. The last test runs over installed model files instead of a written document.
 */
#include "SceneModelsGpuTestSupport.h"

#include "ContainerTestSupport.h"
#include "GltfTestSupport.h"
#include "ImageTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>

using namespace TestSupport;

namespace
{
    using SceneGltfModels = SceneModelsGpuTest;

    // Six positions (i, 2i, 3i), normalised signed-short normals and texture coordinates; the
    // mesh "Hull" has the primitives of the cases below.
    GltfDocument HullDocument()
    {
        // The document comes back without scenes or nodes, so each caller decides how often and
        // under which names "Hull" is drawn. Two of its five primitives turn into Meshes, the
        // first with a material and the second without.
        GltfDocument document;
        std::vector<float> positions;
        std::vector<int16> normals;
        std::vector<float> texCoords;
        for (int i = 0; i < 6; ++i)
        {
            positions.insert(positions.end(), {float(i), float(2 * i), float(3 * i)});
            // The first two components sit at both ends of the signed range, where normalising has
            // to give exactly -1 and 1. The third differs from vertex to vertex, so a reader that
            // steps by the wrong stride is noticed.
            normals.insert(normals.end(), {-32768, 32767, int16(i)});
            // Steps of one eighth are exact in a float, which lets the tests compare with ==.
            // Vertex 3, for example, gets (0.375, 0.625).
            texCoords.insert(texCoords.end(), {0.125f * float(i), 1.0f - 0.125f * float(i)});
        }
        // Normals are 6 bytes apart in a view of stride 8, as an exporter aligning them would write.
        std::vector<int16> stridedNormals;
        // The fourth value is padding: four shorts of 2 bytes make the stride of 8, while the
        // accessor still declares three components.
        for (int i = 0; i < 6; ++i)
            stridedNormals.insert(stridedNormals.end(), {normals[i * 3], normals[i * 3 + 1], normals[i * 3 + 2], 0});
        // The order of these additions matters. Positions become accessor 0 and the quad's indices
        // accessor 3, and the first test refers to both by those numbers.
        const int position = document.addFloats(positions, "VEC3", 3);
        const int normal = document.addAccessor(document.addView(stridedNormals, 8), GLTF_SHORT, 6, "VEC3", true);
        const int texCoord = document.addFloats(texCoords, "VEC2", 2);
        const nlohmann::json attributes = {{"POSITION", position}, {"NORMAL", normal}, {"TEXCOORD_0", texCoord}};
        // Two triangles over vertices 0 to 3. Vertices 4 and 5 stay unused, so an upload of all
        // six would show in the bounds.
        const int quad = document.addIndices({0, 1, 2, 2, 1, 3});
        // All three corners are vertex 5, so one vertex is uploaded and the indices have to be
        // renumbered from 5, 5, 5 to 0, 0, 0.
        const int same = document.addAccessor(document.addView(std::vector<uint16>{5, 5, 5}), GLTF_UNSIGNED_SHORT, 3,
                                              "SCALAR");
        document.append("materials", {{"name", "Paint"}});
        nlohmann::json primitives = nlohmann::json::array();
        primitives.push_back({{"attributes", attributes}, {"indices", quad}, {"material", 0}});
        primitives.push_back({{"attributes", attributes}, {"indices", same}});
        // This primitive and the two after it must yield no Mesh: a triangle strip (mode 5), one
        // without indices, and one with morph targets. The attributes are valid in each, so
        // nothing but the unsupported feature can rule them out.
        primitives.push_back({{"attributes", attributes}, {"indices", quad}, {"mode", 5}});
        primitives.push_back({{"attributes", attributes}});
        nlohmann::json morphed = {{"attributes", attributes}, {"indices", quad}};
        // The key does not exist yet; indexing creates a null value, and push_back turns that into
        // an array.
        morphed["targets"].push_back({{"POSITION", position}});
        primitives.push_back(morphed);
        document.append("meshes", {{"name", "Hull"}, {"primitives", primitives}});
        return document;
    }
} // namespace

TEST_F(SceneGltfModels, GltfPrimitivesUploadTheVerticesTheirIndicesUse)
{
    // Three nodes are imported: an unnamed one, "Deck", and one whose mesh has nothing that can be
    // drawn. The expected names show the rule: a node without a name takes the mesh's name, with
    // ".1" for the second primitive, whereas a node's own name is used for both Meshes unchanged.
    GltfDocument document = HullDocument();
    document.m_json["scenes"] = {{{"nodes", {0, 1, 2}}}};
    document.append("nodes", {{"mesh", 0}, {"translation", {1.0, 0.0, 0.0}}});
    document.append("nodes", {{"name", "Deck"}, {"mesh", 0}, {"scale", {2.0, 2.0, 2.0}}});
    // A mesh of only unsupported primitives gives its node no Mesh.
    nlohmann::json strip = {{"attributes", {{"POSITION", 0}}}, {"indices", 3}, {"mode", 5}};
    // json::array keeps this a list of one primitive, since plain braces around a single json
    // value can collapse into the value itself.
    document.append("meshes", {{"primitives", nlohmann::json::array({strip})}});
    document.append("nodes", {{"mesh", 1}});
    write("hull.gltf", document.text());
    ASSERT_EQ(Scene::ImportAssetFile(m_scene, "hull.gltf"), 0u);

    const char* names[] = {"Hull", "Hull.1", "Deck", "Deck"};
    // Two nodes times the two supported primitives of "Hull"; the strip's node adds none.
    ASSERT_EQ(count<Mesh>(), 4u);
    for (uint i = 0; i < 4; ++i)
    {
        EXPECT_EQ(nameOf(at<Mesh>(i)), names[i]) << i;
        EXPECT_STREQ(m_scene.getObjectAssetKey(at<Mesh>(i)), "hull.gltf") << i;
        EXPECT_EQ(at<Mesh>(i).resolve()->m_renderPass, 0u) << i;
    }
    const Mesh& quad = *at<Mesh>(0).resolve();
    const Mesh& single = *at<Mesh>(1).resolve();
    ASSERT_EQ(quad.m_indexCount, 6u);
    EXPECT_EQ(ReadIndices(quad), (std::vector<uint>{0, 1, 2, 2, 1, 3}));
    const std::vector<StoredVertex> vertices = ReadVertices(quad, 4);
    for (uint v = 0; v < 4; ++v)
    {
        const float i = float(v);
        EXPECT_EQ(vertices[v].position, glm::vec4(i, 2 * i, 3 * i, 1)) << v;
        // -32768 reads as -1 and 32767 as 1.
        EXPECT_EQ(vertices[v].normal, glm::vec4(-1, 1, float(v / 32767.0), 0)) << v;
        // The file has a single set of texture coordinates, and the import is expected to store it
        // in both slots of the vertex.
        EXPECT_EQ(vertices[v].texCoord0, glm::vec2(0.125f * i, 1.0f - 0.125f * i)) << v;
        EXPECT_EQ(vertices[v].texCoord1, vertices[v].texCoord0) << v;
    }
    EXPECT_EQ(quad.m_boundsMin, glm::vec3(0, 0, 0));
    // The bounds cover the vertices the indices use. Vertex 3 at (3, 6, 9) is the farthest of
    // them; counting the unused vertex 5 would give (5, 10, 15).
    EXPECT_EQ(quad.m_boundsMax, glm::vec3(3, 6, 9));
    EXPECT_EQ(quad.m_matrix, glm::translate(glm::mat4(1.0f), glm::vec3(1, 0, 0)));
    // With both matrices equal, a freshly imported Mesh shows no movement from a previous frame.
    EXPECT_EQ(quad.m_previousMatrix, quad.m_matrix);
    EXPECT_EQ(quad.m_material.m_id, at<Material>(0).m_id);
    EXPECT_FALSE(single.m_material.isValid());

    ASSERT_EQ(single.m_indexCount, 3u);
    EXPECT_EQ(ReadIndices(single), (std::vector<uint>{0, 0, 0}));
    // The one stored vertex is the file's vertex 5: (5, 2 * 5, 3 * 5). A single point also makes
    // both corners of the bounds equal, as checked next.
    EXPECT_EQ(ReadVertices(single, 1)[0].position, glm::vec4(5, 10, 15, 1));
    EXPECT_EQ(single.m_boundsMin, single.m_boundsMax);

    // The second node draws the same blocks; they go with the last Mesh that draws them.
    const Mesh& deck = *at<Mesh>(2).resolve();
    EXPECT_EQ(deck.m_firstIndex, quad.m_firstIndex);
    EXPECT_EQ(deck.m_baseVertex, quad.m_baseVertex);
    EXPECT_EQ(deck.m_matrix, glm::scale(glm::mat4(1.0f), glm::vec3(2.0f)));
    // Copied out first, because quad refers to the Mesh that the next line destroys.
    const uint firstIndex = quad.m_firstIndex;
    m_scene.destroyObject(at<Mesh>(0));
    EXPECT_TRUE(IndexBlockUsed(firstIndex));
    // Destroying a Mesh can change the order of those left, so the other user of the block is
    // looked for by its m_firstIndex at position 0 and otherwise taken from position 2.
    const ObjectRef<Mesh> other = at<Mesh>(0).resolve()->m_firstIndex == firstIndex ? at<Mesh>(0) : at<Mesh>(2);
    m_scene.destroyObject(other);
    EXPECT_FALSE(IndexBlockUsed(firstIndex));
}

TEST_F(SceneGltfModels, UnnamedGltfMeshesAreUntitled)
{
    // Neither the node nor the mesh has a name, so the fallback name is used and numbered in the
    // same way as a mesh's name.
    GltfDocument document;
    document.m_json["scenes"] = {{{"nodes", {0}}}};
    const int positions = document.addFloats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3", 3);
    const int indices = document.addIndices({0, 1, 2});
    const nlohmann::json primitive = {{"attributes", {{"POSITION", positions}}}, {"indices", indices}};
    // Both primitives are the same down to their accessors. Sharing of blocks works between nodes
    // that draw one primitive, not between primitives with equal content, so the two m_firstIndex
    // values must differ.
    document.append("meshes", {{"primitives", {primitive, primitive}}});
    document.append("nodes", {{"mesh", 0}});
    write("plain.glb", document.glb());
    ASSERT_EQ(Scene::ImportAssetFile(m_scene, "plain.glb"), 0u);
    ASSERT_EQ(count<Mesh>(), 2u);
    EXPECT_EQ(nameOf(at<Mesh>(0)), "<untitled>");
    EXPECT_EQ(nameOf(at<Mesh>(1)), "<untitled>.1");
    EXPECT_NE(at<Mesh>(0).resolve()->m_firstIndex, at<Mesh>(1).resolve()->m_firstIndex)
        << "each primitive has its own blocks";
}

TEST_F(SceneGltfModels, AMeshThatCannotBeMadeIsLoggedOnceAndItsBlocksGo)
{
    std::vector<ObjectRef<Mesh>> filler;
    // Leaves exactly one free slot, so the first primitive still gets its Mesh and the second is
    // the one that fails. The filler Meshes draw nothing and hold no blocks.
    while (count<Mesh>() + 1 < m_scene.getPool<Mesh>().m_capacity)
        filler.push_back(m_scene.createObject<Mesh>());
    GltfDocument document = HullDocument();
    document.m_json["scenes"] = {{{"nodes", {0, 1}}}};
    document.append("nodes", {{"name", "First"}, {"mesh", 0}});
    document.append("nodes", {{"name", "Second"}, {"mesh", 0}});
    write("full.gltf", document.text());
    LogCapture log;
    ASSERT_EQ(Scene::ImportAssetFile(m_scene, "full.gltf"), 0u);
    // The failure is reported under the name of the node whose second primitive found the pool
    // full. The second node cannot get a Mesh either but adds no further line, and the import as a
    // whole still succeeds.
    EXPECT_EQ(log.count("Failed to create mesh object `First'"), 1u);
    EXPECT_EQ(log.count("Failed to create mesh object"), 1u) << "once for the whole import";
    // Only "Hull" of the first node was made; the second primitive, drawn by nobody, is freed.
    const ObjectRef<Mesh> made = at<Mesh>(count<Mesh>() - 1);
    EXPECT_EQ(nameOf(made), "First");
    // One primitive accounts for two blocks, its indices and its vertices. A count of four would
    // mean that the primitive without a Mesh had kept its own.
    EXPECT_EQ(UsedBlocks().size(), m_usedBlocks.size() + 2);
    m_scene.destroyObject(made);
    EXPECT_EQ(UsedBlocks(), m_usedBlocks);
}

TEST_F(SceneGltfModels, AnAnimationMovesTheImportedMeshes)
{
    GltfDocument document = HullDocument();
    document.m_json["scenes"] = {{{"nodes", {0}}}};
    // The parent's offset of 5 along y is not animated. It has to stay in the result, which shows
    // that the child's track is combined with its parent's matrix.
    document.append("nodes", {{"children", {1}}, {"translation", {0.0, 5.0, 0.0}}});
    document.append("nodes", {{"mesh", 0}});
    // Keys at 0 and 2 seconds run from x = 0 to x = 4. No interpolation is named, which in glTF
    // means linear, so second 1 gives x = 2.
    const int input = document.addFloats({0.0f, 2.0f}, "SCALAR", 1);
    const int output = document.addFloats({0, 0, 0, 4, 0, 0}, "VEC3", 3);
    document.append("animations", {{"samplers", {{{"input", input}, {"output", output}}}},
                                   {"channels", {{{"sampler", 0}, {"target", {{"node", 1}, {"path", "translation"}}}}}}});
    write("moving.gltf", document.text());
    ASSERT_EQ(Scene::ImportAssetFile(m_scene, "moving.gltf"), 0u);
    ASSERT_EQ(count<Mesh>(), 2u);
    // The pose as the file stores it. It is kept because the evaluation below has to move it into
    // m_previousMatrix.
    const glm::mat4 imported = glm::translate(glm::mat4(1.0f), glm::vec3(0, 5, 0));
    EXPECT_EQ(at<Mesh>(0).resolve()->m_matrix, imported);

    const ObjectRef<Animation> animation = at<Animation>(0);
    EXPECT_EQ(animation.resolve()->getEndTime(), 2.0f);
    Scene::EvaluateAnimation(animation.resolve()->m_id, 1.0f);
    // Both Meshes come from the animated node, one for each supported primitive, so one track has
    // to move the two of them.
    for (uint i = 0; i < 2; ++i)
    {
        EXPECT_EQ(at<Mesh>(i).resolve()->m_matrix, glm::translate(glm::mat4(1.0f), glm::vec3(2, 5, 0))) << i;
        EXPECT_EQ(at<Mesh>(i).resolve()->m_previousMatrix, imported) << i;
    }

    // A copy onto other Meshes moves those only.
    const ObjectRef<Mesh> sources[] = {at<Mesh>(0)};
    const ObjectRef<Mesh> targets[] = {m_scene.createObject<Mesh>()};
    const ObjectRef<Animation> copy = Scene::CreateRetargetedAnimation(m_scene, animation, sources, targets, 1);
    ASSERT_TRUE(copy.isValid());
    Scene::EvaluateAnimation(copy.resolve()->m_id, 2.0f);
    EXPECT_EQ(targets[0].resolve()->m_matrix, glm::translate(glm::mat4(1.0f), glm::vec3(4, 5, 0)));
    // Still at the x = 2 of the earlier evaluation, although the copy has been evaluated at its
    // end, x = 4.
    EXPECT_EQ(at<Mesh>(0).resolve()->m_matrix, glm::translate(glm::mat4(1.0f), glm::vec3(2, 5, 0)));
}

TEST_F(SceneGltfModels, TheLeafMeshOfAChainOfAnyDepthIsImportedAndMoved)
{
    // 100,000 nodes, each half a unit along z from its parent, the mesh on the last one.
    constexpr int LENGTH = 100000;
    // The two passes take different ways through the import: without an animation no node records
    // are left behind, with one on the first node there is a record for each of the 100,000 nodes.
    // A depth like this would exhaust the stack if either way used one call per level.
    for (const bool animated : {false, true})
    {
        GltfDocument document;
        document.addTriangleMesh("Leaf", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
        document.addNodeChain(LENGTH, "mesh");
        if (animated)
        {
            const int input = document.addFloats({0.0f, 1.0f}, "SCALAR", 1);
            // The keys replace the first node's own translation, so they repeat its z of 0.5 to
            // keep the chain's length. Halfway between them x is 1.
            const int output = document.addFloats({0, 0, 0.5f, 2, 0, 0.5f}, "VEC3", 3);
            document.append("animations",
                            {{"samplers", {{{"input", input}, {"output", output}}}},
                             {"channels", {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "translation"}}}}}}});
        }
        write("chain.gltf", document.text());
        ASSERT_EQ(Scene::ImportAssetFile(m_scene, "chain.gltf"), 0u) << animated;
        ASSERT_EQ(count<Mesh>(), 1u) << animated;
        const Mesh& leaf = *at<Mesh>(0).resolve();
        // 100,000 halves are 50,000, and sums of halves are exact in floating point, so no
        // tolerance is needed.
        EXPECT_EQ(leaf.m_matrix, glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, 50000))) << animated;
        EXPECT_EQ(ReadIndices(leaf), (std::vector<uint>{0, 1, 2})) << animated;
        EXPECT_EQ(Scene::s_nodes.m_count - m_nodeCount, animated ? uint(LENGTH) : 0u);
        if (animated)
        {
            Scene::EvaluateAnimation(at<Animation>(0).resolve()->m_id, 0.5f);
            EXPECT_EQ(leaf.m_matrix, glm::translate(glm::mat4(1.0f), glm::vec3(1, 0, 50000)));
        }
        // The next pass expects exactly one Mesh and an unchanged record count, so nothing may be
        // left over from this one.
        clearScene();
        EXPECT_EQ(Scene::s_nodes.m_count, m_nodeCount) << animated;
    }
}

TEST_F(SceneGltfModels, AModelAssetImportsAndIsReleasedByItsKey)
{
    // Without a project and its runtime yet: the scene-level import and the release the asset
    // layer performs by the file's asset key.
    GltfDocument document = HullDocument();
    document.m_json["scenes"] = {{{"nodes", {0, 1}}}};
    const std::vector<uint8> png = MakePng(2, 2, 3, [](int, int, uint8* texel) { texel[0] = texel[1] = texel[2] = 50; });
    document.append("images", {{"name", "Skin"}, {"uri", "data:image/png;base64," + Base64(png)}});
    document.append("textures", {{"source", 0}});
    // Material 0 is the "Paint" that HullDocument added; it gets a map here so that one file
    // brings a Mesh, Material, Texture, Camera and Animation.
    document.m_json["materials"][0]["pbrMetallicRoughness"] = {{"baseColorTexture", {{"index", 0}}}};
    document.append("cameras", {{"type", "perspective"}, {"perspective", {{"yfov", 1}, {"znear", 1}}}});
    // The animation below targets this node, and that is what lets its camera survive the import.
    document.append("nodes", {{"name", "Ship"}, {"mesh", 0}, {"camera", 0}});
    document.append("nodes", {{"mesh", 0}});
    const int input = document.addFloats({0.0f, 1.0f}, "SCALAR", 1);
    const int output = document.addFloats({0, 0, 0, 0, 1, 0}, "VEC3", 3);
    document.append("animations", {{"samplers", {{{"input", input}, {"output", output}}}},
                                   {"channels", {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "scale"}}}}}}});
    write("Models/ship.glb", document.glb());
    write("Models/box.obj", "mtllib box.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\ng Box\nusemtl Red\nf 1 2 3\n");
    write("Models/box.mtl", "newmtl Red\nKd 1 0 0\nmap_Kd red.png\n");
    // The same PNG bytes serve as the map of box.mtl, which names the file relative to its own
    // folder.
    write("Models/red.png", std::string(png.begin(), png.end()));

    for (const char* name : {"Models/ship.glb", "Models/box.obj"})
        ASSERT_EQ(Scene::ImportAssetFile(m_scene, name), 0u) << name;
    // The same file once more is a second, independent set of objects.
    ASSERT_EQ(Scene::ImportAssetFile(m_scene, "Models/ship.glb"), 0u);
    // Each import of the ship makes 2 nodes times 2 primitives, so 4 Meshes; two imports and the
    // box's one make 9. Materials and Textures come to 1 + 1 + 1.
    EXPECT_EQ(count<Mesh>(), 9u);
    EXPECT_EQ(count<Animation>(), 2u);
    EXPECT_EQ(count<Camera>(), 2u);
    EXPECT_EQ(count<Material>(), 3u);
    EXPECT_EQ(count<Texture>(), 3u);
    const Texture* skin = at<Material>(0).resolve()->m_albedoMap.resolve();
    ASSERT_NE(skin, nullptr);
    // Until this commit the image is pending; a location in a texture array shows that it was
    // decoded and uploaded.
    ASSERT_EQ(Scene::CommitToTextureCache(), 0u);
    EXPECT_NE(skin->m_arrayLocation, Texture::NO_ARRAY_LOCATION) << "the image decodes and uploads";

    // Both imports of the ship carry the same key, so one release removes both sets, while the box
    // under its own key stays whole.
    releaseByKey("Models/ship.glb");
    EXPECT_EQ(count<Mesh>(), 1u);
    EXPECT_EQ(nameOf(at<Mesh>(0)), "Box");
    EXPECT_EQ(count<Animation>() + count<Camera>(), 0u);
    EXPECT_EQ(count<Material>(), 1u);
    EXPECT_EQ(count<Texture>(), 1u);
    EXPECT_EQ(Scene::s_nodes.m_count, m_nodeCount);
    releaseByKey("Models/box.obj");
    EXPECT_EQ(count<Mesh>() + count<Material>() + count<Texture>(), 0u);
    EXPECT_EQ(UsedBlocks(), m_usedBlocks);
}

TEST_F(SceneGltfModels, EveryTestModelImportsOrFailsWithACodeAndGivesItsBlocksBack)
{
    const std::vector<std::string> files = TestModelFiles();
    ASSERT_GE(files.size(), 70u) << "install assimp-testmodels";
    // Names from TestModelFiles are resolved against the base directory, so it has to point at the
    // package before the first import.
    std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", TEST_MODEL_ROOT);
    uint withMeshes = 0;
    for (const std::string& file : files)
    {
        const ErrorCode code = Scene::ImportAssetFile(m_scene, file.c_str());
        EXPECT_TRUE(code == ERROR_CODE_NONE || code == ERROR_CODE_INVALID_DATA) << file << ": code " << code;
        // Adds 1 for a file that gave at least one Mesh, whatever its number of Meshes. The total
        // is checked at the end, because the loop would also pass if no file gave any.
        withMeshes += count<Mesh>() != 0;
        for (uint i = 0; i < count<Mesh>(); ++i)
        {
            const Mesh& mesh = *at<Mesh>(i).resolve();
            ASSERT_GT(mesh.m_indexCount, 0u) << file;
            // Stored indices count from the Mesh's m_baseVertex, so the sum of the two is what
            // must stay inside the vertex buffer.
            for (uint index : ReadIndices(mesh))
                ASSERT_LT(mesh.m_baseVertex + index, Rendering::VertexDataStore::GetInstance()
                                                         ->m_vertexBuffer->getElementCount())
                    << file;
        }
        clearScene();
        EXPECT_EQ(UsedBlocks(), m_usedBlocks) << file;
    }
    EXPECT_GE(withMeshes, 35u);
}
