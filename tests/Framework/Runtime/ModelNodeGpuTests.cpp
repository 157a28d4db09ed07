/*
 * Runs a model node through its life on a real scene: load, mesh copies, animation, selection and
 * storing. The fixture writes a small glTF file into a temporary media folder, registers it as an
 * asset and points a node at that asset by id. A call of frame() sets the frame number, refreshes
 * the asset and then updates the node, which copies the selected meshes into the scene, gives the
 * copies instances and poses them. The tests recognise a copy by its place in the geometry
 * buffers, which it shares with the asset's mesh. The tests without the fixture check the
 * selection and animation values alone.
 */
#include "../ContainerTestSupport.h"
#include "../GltfTestSupport.h"
#include "../ModelTestSupport.h"
#include "../Rendering/ShaderTestSupport.h"
#include "../SceneGpuTestSupport.h"
#include "NodeTestSupport.h"
#include "ProjectTestSupport.h"

#include "Runtime/ModelNode.h"
#include "Runtime/NodeFactory.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

using namespace Runtime;
using TestSupport::GltfDocument;
using TestSupport::LogCapture;

namespace
{
    constexpr uint MODEL_ASSET = 3;
    // The meshes of the test model in file order; the fourth has no name.
    const char* const MESH_NAMES[] = {"Hull", "Mast", "Sail", nullptr, "Keel"};

    // A model of five one-triangle meshes, each on its own node, with the animation "Bob" that
    // moves the first node from x = 0 at 0 s to x = 2 at 2 s.
    std::string BuildModel()
    {
        // The legs of triangle i are i + 1 long, so the five meshes differ in their geometry: the
        // hull has legs of 1 and the keel legs of 5.
        GltfDocument document;
        for (int i = 0; i < 5; ++i)
        {
            const float s = float(i + 1);
            const int mesh = document.addTriangleMesh(MESH_NAMES[i], {0, 0, 0, s, 0, 0, 0, s, 0}, {0, 1, 2});
            // Node i holds mesh i, which is why the animation's target, node 0, is the hull.
            document.append("nodes", {{"mesh", mesh}});
        }
        document.m_json["scenes"] = {{{"nodes", {0, 1, 2, 3, 4}}}};
        document.m_json["scene"] = 0;
        // Two keys with linear steps between them: x goes from 0 to 2 in 2 s, so x equals the time
        // in seconds. The animation tests use this and compare the position with the time
        // directly.
        const int input = document.addFloats({0.0f, 2.0f}, "SCALAR", 1);
        const int output = document.addFloats({0, 0, 0, 2, 0, 0}, "VEC3", 3);
        document.append("animations",
                        {{"name", "Bob"},
                         {"samplers", {{{"input", input}, {"output", output}, {"interpolation", "LINEAR"}}}},
                         {"channels", {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "translation"}}}}}}});
        return document.text();
    }

    class ModelNodes : public TestSupport::SceneGpuTest
    {
    protected:
        // The order matters: the factory must be filled before createObject looks the type up by
        // its hash, and the layer must exist before a node is added to it. Nothing is loaded here;
        // the first frame() does that, so a test can still change the file name or the selection.
        void SetUp() override
        {
            SceneGpuTest::SetUp();
            FillNodeFactory();
            m_api.addLayer(1);
            // The stream is a temporary, so the file is written out and closed at the end of this
            // statement, before the asset is refreshed.
            std::ofstream(m_media.base() / "Boat.gltf") << BuildModel();
            Asset& asset = *m_api.m_project.emplaceAsset(MODEL_ASSET).first;
            asset.m_id = int(MODEL_ASSET);
            asset.m_filename = "Boat.gltf";
            Node& record = m_api.addNode(1, 1);
            ASSERT_TRUE(record.createObject(TypeRecordOf<ModelNode>().m_hash));
            m_node = static_cast<ModelNode*>(record.m_object);
            // The link to the asset is its id alone, so the node picks up whatever that asset
            // holds at the time of the update.
            m_node->m_model.m_id = int(MODEL_ASSET);
        }

        void TearDown() override
        {
            // The reverse of SetUp: the project's objects go while the base fixture is still up.
            m_api.unload();
            SceneGpuTest::TearDown();
        }

        Asset& asset() { return m_api.m_project.m_assets.at(MODEL_ASSET); }

        // One frame: the asset's refresh, then the node's update.
        void frame(double frameIndex = 0.0)
        {
            // The refresh comes before the update because the node copies from the objects the
            // asset has loaded. The tests' times follow from 24 frames to the second.
            m_api.m_frame = frameIndex;
            asset().refresh(m_api);
            m_node->update(m_api);
        }

        // Both steps are dereferenced unchecked, so the index must name an object of the asset
        // that is a mesh.
        const Mesh& assetMesh(uint index) { return *asset().getObject<Mesh>(index)->resolve(); }

        // The asset's mesh index that each copy was made from, by its first index and vertex.
        std::vector<uint> copiedFrom()
        {
            // A copy has its own id but shares the geometry, so the pair of base vertex and first
            // index leads back to its source.
            std::vector<uint> result;
            for (const ObjectRef<Mesh>& handle : m_node->m_meshObjects)
            {
                const Mesh* copy = handle.resolve();
                // 99 stands for a copy without a source. It is far above the five real indices, so
                // a failed match or a handle that no longer resolves shows up in the compared
                // list.
                uint found = 99;
                for (uint i = 0; i < asset().m_objectCount && copy; ++i)
                    if (asset().getObject<Mesh>(i) && assetMesh(i).m_baseVertex == copy->m_baseVertex &&
                        assetMesh(i).m_firstIndex == copy->m_firstIndex)
                        found = i;
                result.push_back(found);
            }
            return result;
        }

        // Replaces the selection. Clearing the flags switches off "all meshes", as otherwise the
        // names would not count; the entries are keyed by the hash of the name. Names are not
        // checked against the asset here.
        void select(std::initializer_list<const char*> names)
        {
            m_node->m_meshes.m_flags = 0;
            m_node->m_meshes.m_meshes.clear();
            for (const char* name : names)
                m_node->m_meshes.m_meshes[HashString(name)] = name;
        }

        // Declared before the api and therefore destroyed after it, so the folder is still there
        // while the api goes away.
        TestSupport::TemporaryMediaRoot m_media;
        TestSupport::TestApi m_api;
        ModelNode* m_node = nullptr;
    };
}

TEST_F(ModelNodes, TheDefaultSelectionCopiesEveryMeshInAssetOrder)
{
    frame();
    ASSERT_EQ(asset().m_objectCount, 5u);
    EXPECT_EQ(copiedFrom(), (std::vector<uint>{0, 1, 2, 3, 4}));
    ASSERT_EQ(m_node->m_instanceObjects.size(), 5u);
    for (uint i = 0; i < 5; ++i)
    {
        const Mesh& copy = *m_node->m_meshObjects[i].resolve();
        // A copy is an object of its own in the scene with a new id, and its instance refers to
        // the copy and not to the asset's mesh.
        EXPECT_NE(m_node->m_meshObjects[i].m_id, asset().getObject<Mesh>(i)->m_id) << i;
        EXPECT_EQ(copy.m_indexCount, assetMesh(i).m_indexCount) << "the copy shares the geometry " << i;
        EXPECT_EQ(m_node->m_instanceObjects[i].resolve()->m_mesh.m_id, m_node->m_meshObjects[i].m_id) << i;
    }
    // Five meshes of one triangle each.
    EXPECT_EQ(m_node->m_triangleCount, 5u);
}

TEST_F(ModelNodes, ASelectionByNameCopiesOnlyThoseMeshesAndAnEmptyOneNothing)
{
    LogCapture log;
    // An empty selection is a valid state and not an error: no copies and no message in the log.
    // The text after the check is evaluated on failure only, so front() is not called on an empty
    // list.
    select({});
    frame();
    EXPECT_TRUE(m_node->m_meshObjects.empty());
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();

    // The unknown name is passed over and the two others still arrive. A multiset ignores the
    // order but would show a mesh that was copied twice.
    select({"Sail", "Mast", "NoSuchMesh"});
    frame();
    const std::vector<uint> copies = copiedFrom();
    EXPECT_EQ(std::multiset<uint>(copies.begin(), copies.end()), (std::multiset<uint>{1, 2}));

    // The mesh at index 3 has no name in the file, so it is selected through the text that
    // GetMeshName returns for such meshes.
    select({"<untitled>"});
    frame();
    EXPECT_EQ(copiedFrom(), (std::vector<uint>{3})) << "an unnamed mesh is \"<untitled>\"";
    EXPECT_STREQ(ModelNode::GetMeshName(m_api.m_scene, *asset().getObject<Mesh>(3)), "<untitled>");
}

TEST_F(ModelNodes, AReloadOfTheAssetRebuildsWithNewIds)
{
    frame();
    // Ids show whether the copies were rebuilt: the same id after a second frame means they were
    // kept, another one after the reload means they were made anew.
    const uint firstId = m_node->m_meshObjects[0].m_id;
    frame();
    EXPECT_EQ(m_node->m_meshObjects[0].m_id, firstId) << "a steady asset keeps the copies";
    // Setting the state by hand makes the refresh in the next frame load the file again. The file
    // has not changed, so the copies must come from the same five meshes as before.
    asset().m_loadState = Asset::ASSET_STATE_STALE;
    frame();
    ASSERT_EQ(m_node->m_meshObjects.size(), 5u);
    EXPECT_NE(m_node->m_meshObjects[0].m_id, firstId);
    EXPECT_EQ(copiedFrom(), (std::vector<uint>{0, 1, 2, 3, 4}));
}

// "Bob" drives the copy of "Hull" from x = 0 to x = 2 over 2 s; the node's own translation sits on
// top.
TEST_F(ModelNodes, TheAnimationDrivesTheCopiesAtTheLoopedTime)
{
    m_node->m_animationSource.m_name = "Bob";
    m_node->m_translate = {0.0f, 5.0f, 0.0f};
    struct Case
    {
        const char* name;
        double frame;
        bool play;
        bool loop;
        float offset;
        float time;
    };
    // Frame 24 is 1 s. Frame 72 is 3 s, which the loop over 2 s brings back to 1 s. Frame 36 is
    // 1.5 s and the offset makes it 1.75 s, still before the end, so no loop is needed. When not
    // playing, frame 200 is ignored and the offset of 0.5 s is the time.
    const Case cases[] = {
        {"frame 24", 24.0, true, true, 0.0f, 1.0f},
        {"frame 72 loops to 1 s", 72.0, true, true, 0.0f, 1.0f},
        {"frame 36 with offset", 36.0, true, false, 0.25f, 1.75f},
        {"held at the offset", 200.0, false, true, 0.5f, 0.5f},
    };
    for (const Case& c : cases)
    {
        // The settings have to be in place before frame(), as the update computes the time from
        // them.
        m_node->m_playAnimationSource = c.play;
        m_node->m_loopAnimationSource = c.loop;
        m_node->m_animationTimeOffset = c.offset;
        frame(c.frame);
        ASSERT_TRUE(m_node->m_animation.isValid()) << c.name;
        EXPECT_FLOAT_EQ(m_node->m_animationTime, c.time) << c.name;
        const glm::mat4& hull = m_node->m_meshObjects[0].resolve()->m_matrix;
        // The key values make x equal to the time, so the same number serves for both checks.
        EXPECT_NEAR(hull[3].x, c.time, 1e-4f) << c.name;
        EXPECT_NEAR(hull[3].y, 5.0f, 1e-4f) << c.name;
        // The animation's single channel targets the hull; the mast has to stay at x = 0 in all
        // cases.
        EXPECT_NEAR(m_node->m_meshObjects[1].resolve()->m_matrix[3].x, 0.0f, 1e-5f) << "an undriven copy";
    }
    // The asset's meshes are shared by whoever uses the asset, so pose and translation may go into
    // the copies alone; y stays 0 here while the copies are at 5.
    const glm::mat4 assetHull = assetMesh(0).m_matrix;
    EXPECT_NEAR(assetHull[3].y, 0.0f, 1e-5f) << "the asset's own mesh is not moved by the node";

    // A name that matches nothing leaves the copies unanimated.
    m_node->m_animationSource.m_name = "NoSuchAnimation";
    // The name is looked up again after it changes, so the animation found before is let go and
    // not kept. The copies stay, all five of them.
    frame(24.0);
    EXPECT_FALSE(m_node->m_animation.isValid());
    EXPECT_EQ(m_node->m_meshObjects.size(), 5u);
}

TEST_F(ModelNodes, ANegativeTimeWrapsFromTheEndOfTheAnimation)
{
    // The first frame loads the asset; the second one, after the name is set, finds the animation
    // in it.
    frame();
    m_node->m_animationSource.m_name = "Bob";
    frame(0.0);
    ASSERT_TRUE(m_node->m_animation.isValid());
    // The loop arithmetic alone, on the start and end the animation reports.
    const Animation& animation = *m_node->m_animation.resolve();
    EXPECT_FLOAT_EQ(animation.getStartTime(), 0.0f);
    EXPECT_FLOAT_EQ(animation.getEndTime(), 2.0f);
    // Frame 0 with an offset of -0.5 s gives -0.5 s. Wrapped into the range 0..2 this is 2 - 0.5 =
    // 1.5. A plain remainder in C++ keeps the sign and would leave -0.5.
    m_node->m_animationTimeOffset = -0.5f;
    m_api.m_frame = 0.0;
    // Called directly, without a refresh or a full update, so that the time alone is computed.
    m_node->updateAnimationTime(m_api);
    EXPECT_FLOAT_EQ(m_node->m_animationTime, 1.5f) << "a negative time wraps from the end";
}

// Stores the project without a frame having run, so the selection goes to the archive just as it
// was set, whether or not the asset has such meshes.
TEST_F(ModelNodes, SelectionAndAnimationSourceGoThroughTheProjectFile)
{
    select({"Sail", "Mast"});
    m_node->m_animationSource.m_name = "Bob";
    Archive archive(nullptr, 0);
    ASSERT_EQ(m_api.storeToArchive(archive), ERROR_CODE_NONE);
    std::string text;
    ASSERT_EQ(archive.writeToJSONString(text), ERROR_CODE_NONE);
    const Archive::Value* meshes =
        TestSupport::FindPath(archive.m_root, {"Nodes", "1", "m_nodeProperties", "m_meshes", "m_data"});
    // Stops here if the path is missing, since the lines below dereference what they find.
    ASSERT_NE(meshes, nullptr) << text;
    EXPECT_STREQ(Runtime::Internal::GetText(*Runtime::Internal::FindMember(*meshes, "m_flags")), "0");
    const Archive::Value& names = *Runtime::Internal::FindMember(*meshes, "m_meshes");
    // The names are stored under running numbers in the order of their hashes, not in the order
    // they were selected. Which hash is smaller cannot be seen from the names, so the test works
    // it out.
    const bool sailFirst = HashString("Sail") < HashString("Mast");
    EXPECT_STREQ(Runtime::Internal::GetText(*Runtime::Internal::FindMember(names, "0")), sailFirst ? "Sail" : "Mast");
    EXPECT_STREQ(Runtime::Internal::GetText(*Runtime::Internal::FindMember(names, "1")), sailFirst ? "Mast" : "Sail");
}

TEST(ModelNodeValues, MeshesAndAnimationSourceReadBack)
{
    ModelNode::Meshes meshes;
    // An earlier entry, there to show whether reading keeps, empties or replaces the list.
    meshes.m_meshes[HashString("Keep")] = "Keep";
    Archive archive(nullptr, 0);
    Archive::Value& empty = archive.m_root.createValueForKey(Archive::Key("empty"));
    Runtime::Internal::StoreUint(archive, empty.createValueForKey(Archive::Key("m_flags")), 1);
    ModelNode::DeserializeMeshes(&meshes, empty, nullptr);
    EXPECT_EQ(meshes.m_flags, 1u);
    EXPECT_EQ(meshes.m_meshes.size(), 1u) << "no \"m_meshes\": the selection stays";

    Archive::Value& text = archive.m_root.createValueForKey(Archive::Key("text"));
    // A text where an object is expected: the key is present, so the old list is dropped, but
    // there is nothing to read from it.
    Runtime::Internal::StoreText(archive, text.createValueForKey(Archive::Key("m_meshes")), "flat");
    ModelNode::DeserializeMeshes(&meshes, text, nullptr);
    EXPECT_TRUE(meshes.m_meshes.empty()) << "a non-object \"m_meshes\" empties it";

    Archive::Value& listed = archive.m_root.createValueForKey(Archive::Key("listed"));
    Archive::Value& names = listed.createValueForKey(Archive::Key("m_meshes"));
    Runtime::Internal::StoreText(archive, names.createValueForKey(Archive::Key("0")), "Hull");
    // An entry without a value is not skipped: it counts as the second of the two expected below.
    // The list was emptied by the step before, so both entries come from this read.
    names.createValueForKey(Archive::Key("1"));
    ModelNode::DeserializeMeshes(&meshes, listed, nullptr);
    EXPECT_EQ(meshes.m_meshes.size(), 2u);
    EXPECT_EQ(meshes.m_meshes.count(HashString("Hull")), 1u);

    ModelNode::AnimationSource source;
    source.m_name = "Bob";
    Archive::Value& stored = archive.m_root.createValueForKey(Archive::Key("source"));
    ModelNode::SerializeAnimationSource(&source, archive, stored, nullptr);
    // Cleared between writing and reading, so that "Bob" can come from the archive alone.
    source.m_name.clear();
    ModelNode::DeserializeAnimationSource(&source, stored, nullptr);
    EXPECT_EQ(source.m_name, "Bob");
}

// The hash is taken over the flags and the keys. Keys are hashes of the names already, so the
// texts add nothing, and two selections that differ in the text under the same key count as equal.
TEST(ModelNodeValues, TheSelectionHashSeesFlagsAndKeysButNotNames)
{
    ModelNode::Meshes a;
    ModelNode::Meshes b;
    EXPECT_EQ(ModelNode::ComputeSelectionHash(a), ModelNode::ComputeSelectionHash(b));
    // The default has the flags set, so 0 is a real change.
    b.m_flags = 0;
    EXPECT_NE(ModelNode::ComputeSelectionHash(a), ModelNode::ComputeSelectionHash(b));
    a.m_flags = 0;
    a.m_meshes[5] = "five";
    b.m_meshes[5] = "renamed";
    EXPECT_EQ(ModelNode::ComputeSelectionHash(a), ModelNode::ComputeSelectionHash(b));
    // One more key with the flags equal must change the result.
    b.m_meshes[6] = "six";
    EXPECT_NE(ModelNode::ComputeSelectionHash(a), ModelNode::ComputeSelectionHash(b));
}

// The list's clicks: deselecting one mesh of a complete selection keeps the four others by name;
// selecting it again makes the selection complete, which is stored as the flag alone.
TEST_F(ModelNodes, AListThatNamesEveryMeshIsStoredAsTheFlag)
{
    // The asset has to be loaded first, as the click needs its mesh names to turn the flag into a
    // list.
    frame();
    ModelNode::Meshes& meshes = m_node->m_meshes;
    meshes.m_flags = ModelNode::MESHES_ALL_SELECTED;
    // A click toggles. With the flag set there is no list yet, so the click has to write out the
    // names of the meshes that stay selected: five less "Mast" is four.
    ModelNode::ClickMesh(meshes, m_api.m_scene, asset(), "Mast");
    // Leaves the selection as it is, since four of five names are not complete; the flag stays 0.
    ModelNode::StoreCompleteSelection(meshes, m_api.m_scene, asset());
    EXPECT_EQ(meshes.m_flags, 0u);
    std::set<std::string> names;
    for (const auto& [hash, name] : meshes.m_meshes)
        names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Hull", "Sail", "<untitled>", "Keel"}));
    frame();
    EXPECT_EQ(copiedFrom(), (std::vector<uint>{0, 2, 3, 4}));

    // The second click brings the list to five names. StoreCompleteSelection then replaces it by
    // the flag and clears the names, so there is one stored form for "all".
    ModelNode::ClickMesh(meshes, m_api.m_scene, asset(), "Mast");
    ModelNode::StoreCompleteSelection(meshes, m_api.m_scene, asset());
    EXPECT_EQ(meshes.m_flags, uint(ModelNode::MESHES_ALL_SELECTED));
    EXPECT_TRUE(meshes.m_meshes.empty());

    // Starts from the flag again: without "Hull" four names are left, without "Sail" three. The
    // third click finds "Sail" missing from the list and adds it, which gives four.
    ModelNode::ClickMesh(meshes, m_api.m_scene, asset(), "Hull");
    ModelNode::ClickMesh(meshes, m_api.m_scene, asset(), "Sail");
    EXPECT_EQ(meshes.m_meshes.size(), 3u);
    ModelNode::ClickMesh(meshes, m_api.m_scene, asset(), "Sail");
    EXPECT_EQ(meshes.m_meshes.size(), 4u) << "a click on an unselected row selects it";
}

// The generated model: "Drift" lifts the buoy from y = 0 at 0 s to y = 1 at 2 s and moves its
// camera; the pier stays at x = 3.
TEST_F(ModelNodes, TheGeneratedModelPlaysItsMeshAnimation)
{
    std::filesystem::copy_file(std::string(SOURCE_ROOT) + "/tests/data/gltf/MotionModel.gltf",
                               m_media.base() / "MotionModel.gltf");
    // The name is changed before the first frame, so this file is the first one the asset loads.
    asset().m_filename = "MotionModel.gltf";
    m_node->m_animationSource.m_name = "Drift";
    // Frame 24 is 1 s, half of the 2 s, so the buoy is at 0.5. Frame 36 further down is 1.5 s,
    // three quarters of the way, and gives 0.75.
    frame(24.0);
    ASSERT_EQ(m_node->m_meshObjects.size(), 2u);
    ASSERT_TRUE(m_node->m_animation.isValid());
    EXPECT_EQ(m_node->m_triangleCount, 3u);
    const glm::mat4& buoy = m_node->m_meshObjects[0].resolve()->m_matrix;
    const glm::mat4& pier = m_node->m_meshObjects[1].resolve()->m_matrix;
    EXPECT_NEAR(buoy[3].y, 0.5f, 1e-4f);
    EXPECT_NEAR(pier[3].x, 3.0f, 1e-5f);
    EXPECT_EQ(m_api.m_scene.m_cameras.m_count, 1u) << "the animated camera comes with the model";
    frame(36.0);
    EXPECT_NEAR(m_node->m_meshObjects[0].resolve()->m_matrix[3].y, 0.75f, 1e-4f);
}

// The test-model package's glTF files as model assets: every mesh the import made gets its copy.
TEST_F(ModelNodes, RealGltfFilesLoadAsModelNodes)
{
    std::vector<std::string> files;
    for (const std::string& file : TestSupport::TestModelFiles())
        if (file.rfind("glTF2", 0) == 0 && file.find(".obj") == std::string::npos)
            files.push_back(file);
    // The package is optional, so a machine without it reports the test as skipped and not as
    // failed.
    if (files.empty())
        GTEST_SKIP() << "no test models in " << TestSupport::TEST_MODEL_ROOT;
    // Asset names are resolved against the base directory, so it is turned from the temporary
    // folder to the package for this test.
    std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", TestSupport::TEST_MODEL_ROOT);
    uint withMeshes = 0;
    // Eight files at most, to bound the running time.
    for (size_t i = 0; i < files.size() && i < 8; ++i)
    {
        // The same asset and node serve all files; after a change of the name the next frame has
        // to replace the copies of the file before.
        asset().m_filename = files[i];
        frame();
        uint meshes = 0;
        // Adds 1 for an object that is a mesh and still resolves, and 0 for the others, such as
        // cameras or materials.
        for (uint k = 0; k < asset().m_objectCount; ++k)
            meshes += asset().getObject<Mesh>(k) && asset().getObject<Mesh>(k)->resolve();
        EXPECT_EQ(m_node->m_meshObjects.size(), meshes) << files[i];
        EXPECT_EQ(m_node->m_instanceObjects.size(), meshes) << files[i];
        withMeshes += meshes != 0;
    }
    // Without this, a run in which no file loaded would pass, since 0 copies equal 0 meshes.
    EXPECT_GT(withMeshes, 0u);
}
