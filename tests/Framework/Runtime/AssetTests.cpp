/*
 * Covers an asset's life: its kind is judged by file name, refresh imports it into the scene of a
 * runtime object, and release takes it out again. The fixture tests add an asset to the project of
 * m_api, call refresh as successive frames would, and then inspect the load state, flags, slots
 * and object counts. The sound clips, pending textures and g_textureCacheDirty are shared between
 * tests, so SetUp and TearDown bring them to a known state around each one. The audio device is
 * opened once, before the first test of the suite runs.
 */
#include "ProjectTestSupport.h"

#include "Scene.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace Runtime;
using TestSupport::LogCapture;

namespace
{
    // copy_file throws when this file is absent, so the sound test depends on the freedesktop
    // sound theme being installed.
    const char* OGG_SOURCE = "/usr/share/sounds/freedesktop/stereo/complete.oga";

    // A runtime object over the scratch folder, with the audio device that sounds need.
    struct Assets : TestSupport::ProjectFolder
    {
        static void SetUpTestSuite()
        {
            // The final 0 keeps a driver already chosen in the environment. Otherwise SDL's dummy
            // driver lets the suite run on a machine without sound hardware.
            setenv("SDL_AUDIODRIVER", "dummy", 0);
            ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
            ASSERT_EQ(Mix_OpenAudio(22050, AUDIO_S16SYS, 2, 4096), 0) << Mix_GetError();
        }

        static void TearDownTestSuite()
        {
            // The reverse of the setup order: the mixer's device is closed while the audio
            // subsystem under it is still running.
            Mix_CloseAudio();
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
        }

        void SetUp() override
        {
            ProjectFolder::SetUp();
            // The clip table must have its full size before a sound is imported, because clips are
            // indexed by Sound::m_id. A failed assertion here also keeps the test body from
            // running.
            ASSERT_EQ(Scene::s_soundClips.resize(Scene::SOUND_CLIP_COUNT), 0u);
            // Cleared so that a test can tell whether its own import set the flag.
            g_textureCacheDirty = false;
        }

        void TearDown() override
        {
            // Unloading comes first, while the clip table and the pending textures still exist.
            // They are emptied only afterwards.
            m_api.unload();
            for (Scene::PendingTexture& pending : Scene::s_pendingTextures)
                Memory::Free(pending.m_data);
            Scene::s_pendingTextures.clear();
            Scene::s_soundClips.resize(0);
            g_textureCacheDirty = false;
            ProjectFolder::TearDown();
        }

        // Uses the id both as the project's key and as m_id, so the two agree. Nothing is loaded
        // yet: the file is looked at only when the test calls refresh.
        Asset& addAsset(uint id, const std::string& fileName)
        {
            Asset& asset = *m_api.m_project.emplaceAsset(id).first;
            asset.m_id = int(id);
            asset.m_filename = fileName;
            return asset;
        }

        // Counts live objects in the scene of m_api alone. Objects that went into another API's
        // scene do not show up here.
        template <typename T>
        uint count() { return m_api.m_scene.getPool<T>().m_count; }

        API m_api;
    };

    // The handle registered for the asset's first object, resolved.
    template <typename T>
    T* FirstObject(const Asset& asset)
    {
        // The handle is null when the asset has no object at index 0 or when T does not fit the
        // asset's kind, so callers get null in both cases instead of a crash.
        const ObjectRef<T>* handle = asset.getObject<T>(0);
        return handle ? handle->resolve() : nullptr;
    }
}

TEST(AssetKinds, TheLastDotOfTheWholeNameGivesTheKind)
{
    // The ending starts at the last dot of the whole path, folders included: "a.tar.ogg" gives
    // ".ogg", while "Textures.v2/noextension" gives ".v2/noextension", which matches no kind.
    // "a.pn" and "a.png~" guard against accepting an ending that is too short or too long.
    const struct
    {
        const char* name;
        AssetType type;
    } cases[] = {
        {"Models/ship.GLTF", ASSET_TYPE_3D_MODEL}, {"ship.glb", ASSET_TYPE_3D_MODEL},
        {"ship.Obj", ASSET_TYPE_3D_MODEL},         {"ship.objm", ASSET_TYPE_3D_MODEL},
        {"Music/song.OGG", ASSET_TYPE_AUDIO},      {"logic.js", ASSET_TYPE_SCRIPT},
        {"snippet.glsl", ASSET_TYPE_SHADER},       {"a.bmp", ASSET_TYPE_TEXTURE},
        {"a.dds", ASSET_TYPE_TEXTURE},             {"a.hdr", ASSET_TYPE_TEXTURE},
        {"a.JPG", ASSET_TYPE_TEXTURE},             {"a.jpeg", ASSET_TYPE_TEXTURE},
        {"a.png", ASSET_TYPE_TEXTURE},             {"a.tga", ASSET_TYPE_TEXTURE},
        {"clip.mp4", ASSET_TYPE_VIDEO},            {"a.tar.ogg", ASSET_TYPE_AUDIO},
        {"noextension", ASSET_TYPE_UNKNOWN},       {"Textures.v2/noextension", ASSET_TYPE_UNKNOWN},
        {"a.png~", ASSET_TYPE_UNKNOWN},            {"a.gif", ASSET_TYPE_UNKNOWN},
        {"", ASSET_TYPE_UNKNOWN},                  {"a.", ASSET_TYPE_UNKNOWN},
        {"a.pn", ASSET_TYPE_UNKNOWN},              {".js", ASSET_TYPE_SCRIPT},
    };
    for (const auto& c : cases)
    {
        // Only the name is set, so the kind has to come from the text alone; none of these files
        // exists.
        Asset asset;
        asset.m_filename = c.name;
        EXPECT_EQ(asset.getType(), c.type) << c.name;
    }
}

TEST(AssetKinds, EqualsNoCaseComparesWholeTexts)
{
    // ".pn" and ".png" appear in both orders, so a comparison that stops at the end of either text
    // would fail one of the rows.
    const struct
    {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {".PNG", ".png", true}, {".pn", ".png", false}, {".png", ".pn", false}, {"", "", true}, {"Ab", "aB", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Runtime::Internal::EqualsNoCase(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(AssetKinds, FileNamesMustNotClimbOutOfTheirFolder)
{
    // What counts is the depth after each part of the path: "Textures/../../a.png" goes 1, 0, -1
    // and leaves the folder, while "Textures/../a.png" never drops below 0. Backslashes separate
    // parts too, and only a part that is exactly ".." climbs, so "..a.png" is an ordinary name.
    const struct
    {
        const char* name;
        bool confined;
    } cases[] = {
        {"a.png", true},
        {"Textures/a.png", true},
        {"Textures/../a.png", true},
        {"./Textures/./../a.png", true},
        {"Textures//a.png", true},
        {"", true},
        {"../a.png", false},
        {"..", false},
        {"Textures/../../a.png", false},
        {"Textures\\..\\..\\a.png", false},
        {"./../a.png", false},
        {"..a.png", true},
        {"a../b.png", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Runtime::Internal::IsConfinedFileName(c.name), c.confined) << c.name;
}

TEST_F(Assets, TheRegistriesHoldEverySlotOfAPool)
{
    // Registry entries are keyed by the low 16 bits of a handle's id, its slot. Each registry must
    // therefore have room for at least 0x8000, or 32768, slots.
    EXPECT_GE(Asset::s_meshes.m_capacity, 0x8000u);
    EXPECT_GE(Asset::s_sounds.m_capacity, 0x8000u);
    EXPECT_GE(Asset::s_textures.m_capacity, 0x8000u);
    EXPECT_GE(Asset::s_videos.m_capacity, 0x8000u);
}

TEST_F(Assets, ARealOggRegistersItsSound)
{
    std::filesystem::create_directories(m_folder / "Music");
    // The copy gets the ending .ogg, one of the endings that getType maps to audio.
    std::filesystem::copy_file(OGG_SOURCE, m_folder / "Music" / "complete.ogg");
    Asset& asset = addAsset(2, "Music/complete.ogg");
    LogCapture log;
    asset.refresh(m_api);
    EXPECT_TRUE(log.lines.empty());
    // The refresh that does the load leaves the state at FRESH; the next one with nothing to do
    // moves it to STEADY.
    EXPECT_EQ(asset.m_loadState, uint(Asset::ASSET_STATE_FRESH));
    EXPECT_EQ(asset.m_loadedScene, &m_api.m_scene);
    EXPECT_EQ(asset.m_filenameHash, HashString("Music/complete.ogg"));
    EXPECT_EQ(asset.m_loadFlags, 0u);
    ASSERT_EQ(asset.m_objectCount, 1u);
    const Sound* sound = FirstObject<Sound>(asset);
    ASSERT_NE(sound, nullptr);
    // Copied by value, because release removes the registry entry that getObject points to and the
    // handle is still checked after that.
    const ObjectRef<Sound> handle = *asset.getObject<Sound>(0);
    // The slot is the low half of the id: an id of 0x00010003 would be stored as slot 3.
    EXPECT_EQ(asset.m_objectSlots[0], handle.m_id & 0xffff);
    EXPECT_TRUE(m_api.m_scene.owns(handle));
    EXPECT_STREQ(m_api.m_scene.getObjectAssetKey(handle), "Music/complete.ogg");
    // Decoding has to be finished before the clip's chunk and music can be inspected.
    Scene::FinishSoundDecode(Scene::s_soundClips[sound->m_id]);
    EXPECT_NE(Scene::s_soundClips[sound->m_id].m_chunk, nullptr);
    EXPECT_NE(Scene::s_soundClips[sound->m_id].m_music, nullptr);
    EXPECT_EQ(asset.getObject<Texture>(0), nullptr) << "a sound is no texture";
    EXPECT_EQ(asset.getObject<Sound>(1), nullptr) << "beyond the asset's objects";
    // Importing a sound must not mark the texture cache as changed.
    EXPECT_FALSE(g_textureCacheDirty);

    // Unchanged: nothing happens but the state settling.
    asset.refresh(m_api);
    EXPECT_EQ(asset.m_loadState, uint(Asset::ASSET_STATE_STEADY));
    EXPECT_EQ(count<Sound>(), 1u);
    EXPECT_EQ(asset.getObject<Sound>(0)->m_id, handle.m_id);

    asset.release();
    EXPECT_FALSE(handle.isValid());
    EXPECT_EQ(Asset::s_sounds.find(handle.m_id & 0xffff), nullptr);
    EXPECT_EQ(asset.m_loadedScene, nullptr);
    EXPECT_EQ(asset.m_objectSlots, nullptr);
    EXPECT_EQ(asset.m_objectCount, 0u);
    EXPECT_EQ(asset.m_filenameHash, 0u);
    // Release leaves the load state alone, so STEADY does not mean that something is loaded. The
    // null m_loadedScene tells that.
    EXPECT_EQ(asset.m_loadState, uint(Asset::ASSET_STATE_STEADY));
}

TEST_F(Assets, AMissingFileIsMarkedSilentlyAndNotRetried)
{
    Asset& asset = addAsset(0, "missing.png");
    LogCapture log;
    asset.refresh(m_api);
    EXPECT_EQ(asset.m_loadFlags, uint(Asset::ASSET_FLAG_MISSING));
    EXPECT_EQ(asset.m_loadState, uint(Asset::ASSET_STATE_FRESH));
    // The scene is recorded even though nothing was loaded. The attempt counts as made for this
    // scene.
    EXPECT_EQ(asset.m_loadedScene, &m_api.m_scene);
    // The file now exists, but name, scene and load state give refresh no cause to look again, so
    // the flag stays.
    write("missing.png", "bytes");
    asset.refresh(m_api);
    EXPECT_EQ(asset.m_loadFlags, uint(Asset::ASSET_FLAG_MISSING)) << "a file made later is not picked up";
    EXPECT_EQ(asset.m_loadState, uint(Asset::ASSET_STATE_STEADY));
    EXPECT_EQ(count<Texture>(), 0u);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(Assets, ScriptsShadersAndUnknownKindsAreNotImported)
{
    const char* names[] = {"logic.js", "snippet.glsl", "notes.txt", "Textures.v2/noextension"};
    for (const char* name : names)
    {
        // The file is really there, so the flags staying 0 shows that it was passed over for its
        // kind and not reported missing.
        write(name, "content");
        Asset& asset = addAsset(uint(m_api.m_project.m_assets.size()), name);
        LogCapture log;
        asset.refresh(m_api);
        EXPECT_TRUE(log.lines.empty()) << name;
        EXPECT_EQ(asset.m_loadFlags, 0u) << name;
        // The state goes through FRESH even when there is nothing to import.
        EXPECT_EQ(asset.m_loadState, uint(Asset::ASSET_STATE_FRESH)) << name;
        EXPECT_EQ(asset.m_objectCount, 0u) << name;
    }
    EXPECT_EQ(count<Texture>() + count<Sound>() + count<Video>() + count<Mesh>(), 0u);
}

TEST_F(Assets, RenamingATextureReleasesTheOldObjectAndImportsTheNewFileInOneRefresh)
{
    write("first.png", "first");
    write("Textures/second.PNG", "second");
    Asset& asset = addAsset(5, "first.png");
    asset.refresh(m_api);
    ASSERT_NE(FirstObject<Texture>(asset), nullptr);
    // A copy, since the rename below drops the old registry entry while this handle must still be
    // testable.
    const ObjectRef<Texture> first = *asset.getObject<Texture>(0);
    EXPECT_TRUE(g_textureCacheDirty);
    asset.refresh(m_api);
    EXPECT_EQ(asset.m_loadState, uint(Asset::ASSET_STATE_STEADY));

    // Changing the name is all a rename takes. The next refresh has to notice it without being
    // told.
    asset.m_filename = "Textures/second.PNG";
    asset.refresh(m_api);
    EXPECT_EQ(asset.m_loadState, uint(Asset::ASSET_STATE_FRESH));
    EXPECT_FALSE(first.isValid());
    // Still one texture: the old object left and the new one arrived within the same call.
    EXPECT_EQ(count<Texture>(), 1u);
    ASSERT_NE(FirstObject<Texture>(asset), nullptr);
    const ObjectRef<Texture> second = *asset.getObject<Texture>(0);
    EXPECT_STREQ(m_api.m_scene.getObjectAssetKey(second), "Textures/second.PNG");
    asset.refresh(m_api);
    EXPECT_EQ(asset.m_loadState, uint(Asset::ASSET_STATE_STEADY));
    EXPECT_TRUE(second.isValid());

    // A stale state reloads the same name; so does another runtime object's scene.
    asset.m_loadState = Asset::ASSET_STATE_STALE;
    asset.refresh(m_api);
    EXPECT_EQ(asset.m_loadState, uint(Asset::ASSET_STATE_FRESH));
    EXPECT_FALSE(second.isValid());
    ASSERT_NE(FirstObject<Texture>(asset), nullptr);
    API other;
    // Moving to another scene releases the object in the first one, so the count of m_api falls to
    // 0 while the other rises to 1.
    asset.refresh(other);
    EXPECT_EQ(asset.m_loadedScene, &other.m_scene);
    EXPECT_EQ(count<Texture>(), 0u);
    EXPECT_EQ(other.m_scene.getPool<Texture>().m_count, 1u);
    // Release is given no runtime object and works on the scene the asset was loaded into. It has
    // to run before `other` goes out of scope.
    asset.release();
    EXPECT_EQ(other.m_scene.getPool<Texture>().m_count, 0u);
}

TEST_F(Assets, ANameThatClimbsOutOfTheProjectFolderIsRefusedWithOneLine)
{
    write("outside.png", "outside");
    write("Shared/logic.js", "function update() {}");
    write("Project/inside.png", "inside");
    write("Project/Textures/other.png", "other");
    // The project folder is one level below the scratch folder, so "../outside.png" names a file
    // that exists. A refusal therefore comes from the name and not from a failed lookup.
    setBase((m_folder / "Project").string());
    const struct
    {
        const char* name;
        bool loads;
    } cases[] = {
        {"../outside.png", false},
        {"Textures/../../outside.png", false},
        {"..\\outside.png", false},
        {"../Shared/logic.js", false},
        {"Textures/../inside.png", true},
    };
    uint id = 0;
    API other;
    for (const auto& c : cases)
    {
        Asset& asset = addAsset(id++, c.name);
        LogCapture log;
        // Frames, a reload of the project and another runtime object's load.
        for (int frame = 0; frame < 3; ++frame)
            asset.refresh(m_api);
        asset.m_loadState = Asset::ASSET_STATE_STALE;
        asset.refresh(m_api);
        // Loading for `other` and then again for m_api gives two scene changes, each of which is a
        // reason to load anew.
        asset.refresh(other);
        asset.refresh(m_api);
        const std::string refusal =
            std::string("Asset `") + c.name + "' lies outside the project folder and is not loaded (0x2: ";
        // Six refreshes have run by now, 3 + 1 + 1 + 1, and a refused name may be reported in only
        // one of them.
        EXPECT_EQ(log.count(refusal), c.loads ? 0u : 1u) << c.name;
        // The total is checked as well, so that no second message with another wording slips
        // through.
        EXPECT_EQ(log.lines.size(), c.loads ? 0u : 1u) << c.name;
        // A refused name carries the same flag as a missing file.
        EXPECT_EQ(asset.m_loadFlags, c.loads ? 0u : uint(Asset::ASSET_FLAG_MISSING)) << c.name;
        EXPECT_EQ(FirstObject<Texture>(asset) != nullptr, c.loads) << c.name;
    }
    EXPECT_EQ(count<Texture>(), 1u);
}

TEST_F(Assets, AFailedImportIsLoggedOnceAndNotRetried)
{
    // Both files exist but hold no valid content, so the import itself fails and not the search
    // for the file.
    write("broken.glb", "not a binary glTF");
    write("broken.ogg", "OggS and nothing else");
    for (const char* name : {"broken.glb", "broken.ogg"})
    {
        Asset& asset = addAsset(uint(m_api.m_project.m_assets.size()), name);
        LogCapture log;
        asset.refresh(m_api);
        asset.refresh(m_api);
        EXPECT_EQ(log.count(std::string("Failed to load asset `") + name + "' (0x"), 1u) << name;
        // A failed import still records the scene and the name's hash, which is how the asset
        // shows that this name was already tried. The MISSING flag stays clear, unlike for an
        // absent file.
        EXPECT_EQ(asset.m_loadedScene, &m_api.m_scene) << name;
        EXPECT_EQ(asset.m_filenameHash, HashString(name)) << name;
        EXPECT_EQ(asset.m_objectCount, 0u) << name;
        EXPECT_EQ(asset.m_loadFlags, 0u) << name;
    }
}

TEST_F(Assets, AModelReleasesItsMeshesThenEverythingElseImportedForIt)
{
    Scene& scene = m_api.m_scene;
    Scene::AttributeMap mine;
    mine[Scene::ATTRIBUTE_ASSET_KEY] = "ship.glb";
    Scene::AttributeMap other;
    // Differs from the first key only in the capital S, so these objects belong to another asset.
    other[Scene::ATTRIBUTE_ASSET_KEY] = "Ship.glb";
    // The pointer parameter exists only so that T can be deduced from a typed null at the call; it
    // is never read.
    const auto make = [&]<typename T>(T*, const Scene::AttributeMap& attributes) {
        const ObjectRef<T> handle = scene.createObject<T>();
        scene.setObjectAttributes(handle, attributes);
        return handle;
    };
    std::vector<ObjectRef<Mesh>> meshes;
    for (int i = 0; i < 3; ++i)
        meshes.push_back(make((Mesh*)nullptr, mine));
    const ObjectRef<Mesh> otherMesh = make((Mesh*)nullptr, other);
    const ObjectRef<Camera> camera = make((Camera*)nullptr, mine);
    const ObjectRef<Texture> texture = make((Texture*)nullptr, mine);
    const ObjectRef<Material> material = make((Material*)nullptr, mine);
    const ObjectRef<Animation> animation = make((Animation*)nullptr, mine);
    const ObjectRef<Texture> otherTexture = make((Texture*)nullptr, other);
    const ObjectRef<Camera> unnamedCamera = scene.createObject<Camera>();

    Asset& asset = addAsset(1, "ship.glb");
    // The asset is put by hand into the state of a loaded model, so no real model file is needed.
    // Only the three meshes get slots; the camera, texture, material and animation are tied to the
    // asset by their asset key alone, and release has to find them through it.
    asset.m_loadedScene = &scene;
    asset.m_objectCount = 3;
    // The asset takes over this array. Release clears the pointer, and the test does not free it
    // itself.
    asset.m_objectSlots = static_cast<uint*>(Memory::Allocate(sizeof(uint) * 3));
    for (uint i = 0; i < 3; ++i)
    {
        // Slot and registry entry must use the same number, because getObject goes from the slot
        // through the registry to the handle.
        asset.m_objectSlots[i] = meshes[i].m_id & 0xffff;
        *Asset::s_meshes.insert(asset.m_objectSlots[i]) = meshes[i];
    }
    for (uint i = 0; i < 3; ++i)
        EXPECT_EQ(asset.getObject<Mesh>(i)->m_id, meshes[i].m_id) << i;
    EXPECT_EQ(asset.getObject<Sound>(0), nullptr);

    asset.release();
    for (const ObjectRef<Mesh>& mesh : meshes)
    {
        EXPECT_FALSE(mesh.isValid());
        EXPECT_EQ(Asset::s_meshes.find(mesh.m_id & 0xffff), nullptr);
    }
    EXPECT_FALSE(camera.isValid());
    EXPECT_FALSE(texture.isValid());
    EXPECT_FALSE(material.isValid());
    EXPECT_FALSE(animation.isValid());
    EXPECT_TRUE(otherMesh.isValid()) << "asset keys compare case and all";
    EXPECT_TRUE(otherTexture.isValid());
    // An object without an asset key belongs to no asset and must survive.
    EXPECT_TRUE(unnamedCamera.isValid());
    EXPECT_EQ(asset.m_objectSlots, nullptr);
    EXPECT_EQ(asset.m_loadedScene, nullptr);
}
