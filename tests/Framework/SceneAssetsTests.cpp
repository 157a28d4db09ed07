/*
 * Checks the import of asset files into a scene: which importer a name selects, which attributes
 * are derived from it, when a file counts as already imported, and how unreadable content is
 * refused. Each test uses its own scratch folder, set as the base directory of the file lookup
 * until TearDown restores the old one. A successful image import leaves a Texture in the scene and
 * an entry in a static pending list, while a sound import fills a slot of the static clip table
 * under the Sound's id. Both outlive the scene, so the fixture has to empty them after each test.
 */
#include "OS.h"
#include "Scene.h"

#include "ContainerTestSupport.h"
#include "FileTestSupport.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

using TestSupport::LogCapture;

namespace
{
    // A sound file of the host system. copy_file() throws if it is not installed, which fails the
    // tests that need it.
    const char* OGG_SOURCE = "/usr/share/sounds/freedesktop/stereo/complete.oga";
    const std::string DDS_FOLDER = SOURCE_ROOT "/tests/data/dds";

    // A scene, a scratch base folder for the file lookup, and the audio device that the
    // mixer needs to load sounds.
    class SceneAssets : public testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            // The last argument 0 keeps a driver that the environment already names. The dummy
            // driver lets the suite run on machines without sound hardware.
            setenv("SDL_AUDIODRIVER", "dummy", 0);
            ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
            ASSERT_EQ(Mix_OpenAudio(22050, AUDIO_S16SYS, 2, 4096), 0) << Mix_GetError();
        }

        static void TearDownTestSuite()
        {
            // Closed in the reverse order of opening, since the mixer's device runs on the SDL
            // audio subsystem.
            Mix_CloseAudio();
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
        }

        void SetUp() override
        {
            // ctest runs the tests of this suite in parallel processes.
            m_folder = std::filesystem::path(testing::TempDir()) / ("SceneAssets." + std::to_string(getpid()));
            // Process ids are reused, so a run that was cut short may have left a folder of this
            // name behind.
            std::filesystem::remove_all(m_folder);
            std::filesystem::create_directories(m_folder / "Models");
            m_savedBase = OS::GetPaths().baseDirectory;
            std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", m_folder.c_str());
            // Sound imports need a slot in this table. resize() answers 0 on success, and the test
            // of a missing table shrinks it to nothing again.
            ASSERT_EQ(Scene::s_soundClips.resize(Scene::SOUND_CLIP_COUNT), 0u);
        }

        void TearDown() override
        {
            // The scene goes first, because destroying a Sound frees its clip, and the clip table
            // must still exist for that.
            m_scene.clear();
            // The entries hold raw pointers to file bytes, which are freed here before the list is
            // emptied.
            for (Scene::PendingTexture& pending : Scene::s_pendingTextures)
                Memory::Free(pending.m_data);
            Scene::s_pendingTextures.clear();
            Scene::s_soundClips.resize(0);
            std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", m_savedBase.c_str());
            std::filesystem::remove_all(m_folder);
        }

        // The bell sound imported into the scene, and its Sound.
        ObjectRef<Sound> importBell()
        {
            std::filesystem::copy_file(OGG_SOURCE, m_folder / "bell.ogg");
            // EXPECT is used because ASSERT does not compile in a function that returns a value.
            // If the import fails, the returned handle is empty, so callers assert that it is
            // valid.
            EXPECT_EQ(Scene::ImportAssetFile(m_scene, "bell.ogg"), 0u);
            ObjectRef<Sound> sound;
            m_scene.findObjectByAttribute(sound, Scene::ATTRIBUTE_ASSET_KEY, "bell.ogg");
            return sound;
        }

        // The folder must already exist, as an ofstream creates none and would fail without a
        // word. The temporary stream closes at the end of the statement, so the file is complete
        // before it is imported.
        void write(const std::string& name, const std::string& content = "bytes")
        {
            std::ofstream(m_folder / name, std::ios::binary) << content;
        }

        std::filesystem::path m_folder;
        std::string m_savedBase;
        Scene m_scene;
    };

    template <typename T>
    uint Count(Scene& scene)
    {
        return scene.getPool<T>().m_count;
    }
} // namespace

TEST_F(SceneAssets, TheExtensionChoosesTheImporterWithCaseIgnored)
{
    // Code 4 goes with names that no importer takes, and 8 with files that cannot be opened. The
    // counts are the objects expected in a fresh scene.
    struct Case
    {
        const char* name;
        ErrorCode code;
        uint textures, sounds, videos;
        const char* message;
    };
    // The extension runs from the last dot to the end of the name, even across a slash, so
    // `Media.r2/readme' has the extension `.r2/readme'. A name that is all extension, such as
    // `.hdr', is accepted. Some refused names have no file on disk and still get code 4, so the
    // extension is judged before the file is opened.
    const Case cases[] = {
        {"Scene.PNG", 0, 1, 0, 0, nullptr},
        {"a.JpEg", 0, 1, 0, 0, nullptr},
        {"b.tga", 0, 1, 0, 0, nullptr},
        {"c.dds", 0, 1, 0, 0, nullptr},
        {".hdr", 0, 1, 0, 0, nullptr},
        {"clip.MP4", 0, 0, 0, 1, nullptr},
        {"song.OGG", 0, 0, 1, 0, nullptr},
        {"clip.mp4.bak", 4, 0, 0, 0, "Unsupported file extension `.bak' for asset file `clip.mp4.bak'"},
        {"Media.r2/readme", 4, 0, 0, 0, "Unsupported file extension `.r2/readme' for asset file `Media.r2/readme'"},
        {"image.pngx", 4, 0, 0, 0, "Unsupported file extension `.pngx'"},
        {"image.png~", 4, 0, 0, 0, "Unsupported file extension `.png~'"},
        {"noext", 4, 0, 0, 0, "Unrecognized file with no extension `noext'"},
        {"missing.png", 8, 0, 0, 0, "`parseImageStream(filename)' failed"},
        {"missing.ogg", 8, 0, 0, 0, "`parseAudioStream(filename)' failed"},
        {"missing.mp4", 8, 0, 0, 0, "`parseVideoStream(filename)' failed"},
    };
    // Audio is parsed during the import, so this case needs a real OGG file.
    std::filesystem::copy_file(OGG_SOURCE, m_folder / "song.OGG");
    // The content is plain text, yet the images and the video among these names import: their
    // bytes are not decoded at this stage.
    for (const char* name : {"Scene.PNG", "a.JpEg", "b.tga", ".hdr", "clip.MP4", "clip.mp4.bak", "noext"})
        write(name);
    // A DDS file is read at import, so it must be one.
    std::filesystem::copy_file(DDS_FOLDER + "/rgba8.dds", m_folder / "c.dds");
    for (const Case& c : cases)
    {
        Scene scene;
        LogCapture log;
        EXPECT_EQ(Scene::ImportAssetFile(scene, c.name), c.code) << c.name;
        EXPECT_EQ(Count<Texture>(scene), c.textures) << c.name;
        EXPECT_EQ(Count<Sound>(scene), c.sounds) << c.name;
        EXPECT_EQ(Count<Video>(scene), c.videos) << c.name;
        if (c.message)
        {
            EXPECT_EQ(log.count(c.message), 1u) << c.name;
        }
        // TearDown clears only m_scene, so this local scene and what it left in the pending list
        // are cleaned up per case.
        scene.clear();
        for (Scene::PendingTexture& pending : Scene::s_pendingTextures)
            Memory::Free(pending.m_data);
        Scene::s_pendingTextures.clear();
    }
}

TEST_F(SceneAssets, AttributesComeFromTheNameAsGiven)
{
    write("Models/ship.r2.glb");
    write("a.png");
    // The expected values stand in key order: the name without its last extension, the file name,
    // the folder with its separator, the name as given and the resolved path.
    struct Case
    {
        const char* name;
        const char* attributes[5];
    };
    const std::string base = m_folder.string();
    // Named strings, because the table below keeps only pointers into them.
    const std::string resolvedShip = base + "/Models/ship.r2.glb";
    const std::string resolvedA = base + "/a.png";
    // Only the last extension is cut, so `ship.r2.glb' becomes `ship.r2'. Both slash kinds
    // separate folders, and a name without a folder gets `./'. Where no file is found, the
    // resolved path is folder plus file name: `ping.ogg' becomes `./ping.ogg', while `x/.hdr'
    // stays as it is.
    const Case cases[] = {
        {"Models/ship.r2.glb", {"ship.r2", "ship.r2.glb", "Models/", "Models/ship.r2.glb", resolvedShip.c_str()}},
        {"a.png", {"a", "a.png", "./", "a.png", resolvedA.c_str()}},
        {"ping.ogg", {"ping", "ping.ogg", "./", "ping.ogg", "./ping.ogg"}},
        {"x/.hdr", {"", ".hdr", "x/", "x/.hdr", "x/.hdr"}},
        {"dir\\sub/name", {"name", "name", "dir\\sub/", "dir\\sub/name", "dir\\sub/name"}},
        {"dir/sub\\name.v1.tga", {"name.v1", "name.v1.tga", "dir/sub\\", "dir/sub\\name.v1.tga", "dir/sub\\name.v1.tga"}},
    };
    for (const Case& c : cases)
    {
        const Scene::AttributeMap attributes = Scene::BuildAssetAttributes(c.name);
        ASSERT_EQ(attributes.size(), 5u) << c.name;
        for (int key = 0; key < 5; ++key)
            EXPECT_EQ(attributes.at(key), c.attributes[key]) << c.name << " attribute " << key;
    }
    EXPECT_TRUE(Scene::BuildAssetAttributes(nullptr).empty());

    LogCapture log;
    // A name that does not resolve is logged, but its attributes are still built, as the table
    // above shows.
    Scene::BuildAssetAttributes("ping.ogg");
    EXPECT_EQ(log.count("Could not resolve asset path for filename `ping.ogg'"), 1u);
}

TEST_F(SceneAssets, AFileIsImportedOncePerResolvedPath)
{
    write("a.png");
    ASSERT_EQ(Scene::ImportAssetFile(m_scene, "a.png"), 0u);
    // The repeated import reports success and adds neither a Texture nor a pending entry.
    ASSERT_EQ(Scene::ImportAssetFile(m_scene, "a.png"), 0u);
    EXPECT_EQ(Count<Texture>(m_scene), 1u);
    EXPECT_EQ(Scene::s_pendingTextures.size(), 1u);

    // Another form of the same name resolves to another path.
    ASSERT_EQ(Scene::ImportAssetFile(m_scene, "./a.png"), 0u);
    EXPECT_EQ(Count<Texture>(m_scene), 2u);

    ObjectRef<Texture> texture;
    // The asset key is the name as given, so it tells the second Texture from the first, although
    // both are named `a'.
    m_scene.findObjectByAttribute(texture, Scene::ATTRIBUTE_ASSET_KEY, "./a.png");
    ASSERT_TRUE(texture.isValid());
    EXPECT_STREQ(m_scene.getObjectName(texture), "a");
    // The newest entry belongs to the second import. It holds the file's bytes unchanged, here the
    // five that write() stores by default.
    const Scene::PendingTexture& pending = Scene::s_pendingTextures.back();
    EXPECT_EQ(pending.m_texture.m_id, texture.m_id);
    EXPECT_EQ(pending.m_size, 5u);
    EXPECT_EQ(pending.m_flipVertically, 1u);
    EXPECT_EQ(std::memcmp(pending.m_data, "bytes", 5), 0);
}

TEST_F(SceneAssets, AnOggLoadsAsChunkAndMusicAndIsFreedWithItsSound)
{
    const ObjectRef<Sound> sound = importBell();
    ASSERT_TRUE(sound.isValid());
    // Kept because the handle can no longer be resolved once the Sound is destroyed, while its
    // slot is still examined.
    const uint id = sound.resolve()->m_id;
    Scene::SoundClip& clip = Scene::s_soundClips[id];
    // The music streams at once; the whole decode is waited for by its first reader.
    ASSERT_NE(clip.m_music, nullptr);
    EXPECT_EQ(Mix_GetMusicType(clip.m_music), MUS_OGG);
    ASSERT_NE(clip.m_decode, nullptr);
    {
        LogCapture log;
        // Waits for the background decode, moves its result into m_chunk and clears m_decode. An
        // empty log means that the decode succeeded.
        Scene::FinishSoundDecode(clip);
        EXPECT_EQ(log.lines.size(), 0u);
    }
    EXPECT_EQ(clip.m_decode, nullptr);
    ASSERT_NE(clip.m_chunk, nullptr);
    EXPECT_GT(clip.m_chunk->alen, 0u);

    // The sound is found again by its path, so no second Sound or clip is made.
    ASSERT_EQ(Scene::ImportAssetFile(m_scene, "bell.ogg"), 0u);
    EXPECT_EQ(Count<Sound>(m_scene), 1u);

    m_scene.destroyObject(sound);
    EXPECT_EQ(Scene::s_soundClips[id].m_chunk, nullptr);
    EXPECT_EQ(Scene::s_soundClips[id].m_music, nullptr);
}

TEST_F(SceneAssets, ASoundReleasedWhileItsDecodeRunsWaitsForItAndFreesBoth)
{
    const ObjectRef<Sound> sound = importBell();
    ASSERT_TRUE(sound.isValid());
    const uint id = sound.resolve()->m_id;
    // m_decode stays set until someone collects the result, even if the background work has
    // already ended.
    ASSERT_NE(Scene::s_soundClips[id].m_decode, nullptr);
    // Nobody has read the clip, so the destruction has to collect the decode itself. Otherwise the
    // chunk would be left without an owner.
    m_scene.destroyObject(sound);
    EXPECT_EQ(Scene::s_soundClips[id].m_decode, nullptr);
    EXPECT_EQ(Scene::s_soundClips[id].m_chunk, nullptr);
    EXPECT_EQ(Scene::s_soundClips[id].m_music, nullptr);
}

TEST_F(SceneAssets, ADecodeThatFailsIsReportedOnceByItsFirstReader)
{
    const char garbage[] = "OggS but nothing after it";
    // Two kinds of failure: a stream with the OGG signature but no usable content, and no stream
    // at all.
    for (SDL_RWops* stream : {SDL_RWFromConstMem(garbage, int(sizeof(garbage))), static_cast<SDL_RWops*>(nullptr)})
    {
        Scene::SoundClip clip;
        // Starting succeeds in both cases, and the failure appears only when the result is
        // collected.
        clip.m_decode = Scene::StartSoundDecode(stream);
        ASSERT_NE(clip.m_decode, nullptr);
        LogCapture log;
        Scene::FinishSoundDecode(clip);
        EXPECT_EQ(clip.m_decode, nullptr);
        EXPECT_EQ(clip.m_chunk, nullptr);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.lines[0].find("0x4"), std::string::npos) << log.lines[0];
        // With m_decode already cleared there is nothing to wait for, so a second call must
        // neither block nor log again.
        Scene::FinishSoundDecode(clip);
        EXPECT_EQ(log.lines.size(), 1u) << "said once";
    }
}

TEST_F(SceneAssets, AudioThatCannotBeLoadedMakesNoSound)
{
    std::filesystem::copy_file(OGG_SOURCE, m_folder / "bell.ogg");
    write("broken.ogg", "OggS but nothing after it");
    {
        LogCapture log;
        // The import itself fails here, so a broken file is noticed at once and not only when the
        // deferred decode is read.
        EXPECT_EQ(Scene::ImportAssetFile(m_scene, "broken.ogg"), ERROR_CODE_INVALID_DATA);
        EXPECT_EQ(log.count("`parseAudioStream(filename)' failed"), 1u);
        EXPECT_EQ(Count<Sound>(m_scene), 0u);
    }
    // Without the clip table (start-up could not make it) nothing is written into it.
    Scene::s_soundClips.resize(0);
    LogCapture log;
    // The file is a good one, so the missing table is the only possible cause of the error.
    EXPECT_EQ(Scene::ImportAssetFile(m_scene, "bell.ogg"), ERROR_CODE_NOT_INITIALIZED);
    EXPECT_EQ(log.count("The sound clip table was not created"), 1u);
    EXPECT_EQ(Count<Sound>(m_scene), 0u);
}

TEST_F(SceneAssets, ImageFilesThatCannotBeReadWholeMakeNoTexture)
{
    // A sysfs file claims a whole page and gives a few bytes; a sparse file of 2^31 bytes (no
    // disk used) is one byte more than the decoder can count.
    const char* shortFile = "/sys/devices/system/cpu/online";
    ASSERT_TRUE(std::filesystem::exists(shortFile));
    // The link gives the system file an image extension inside the scratch folder, so the usual
    // lookup finds it.
    std::filesystem::create_symlink(shortFile, m_folder / "short.png");
    write("huge.hdr", "");
    // 2^31 is 2147483648, one more than the largest 32-bit int. The 1 is widened before the shift,
    // because shifting a plain int that far would overflow.
    std::filesystem::resize_file(m_folder / "huge.hdr", uintmax_t(1) << 31);
    const struct
    {
        const char* name;
        const char* message;
    } cases[] = {
        {"short.png", "Short read of `short.png'"},
        {"huge.hdr", "Unable to take the size of `huge.hdr' (2147483648 bytes)"},
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        EXPECT_EQ(Scene::ImportAssetFile(m_scene, c.name), ERROR_CODE_INVALID_DATA) << c.name;
        EXPECT_EQ(log.count(c.message), 1u) << c.name;
        EXPECT_EQ(Count<Texture>(m_scene), 0u) << c.name;
        EXPECT_TRUE(Scene::s_pendingTextures.empty()) << c.name;
    }
}

TEST_F(SceneAssets, DdsFilesAreReadAtImportAndRefusedWithTheReadersCode)
{
    // Copies a sample file under a new name, cut to `length' bytes unless that is 0. The extra
    // parentheses around the first iterator keep the line from being parsed as a function
    // declaration.
    const auto copy = [&](const char* from, const char* to, size_t length = 0) {
        std::ifstream in(DDS_FOLDER + "/" + from, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        write(to, length != 0 ? bytes.substr(0, length) : bytes);
    };
    copy("rgba8.dds", "rgba8.dds");
    copy("bc1-512-mips.dds", "bc1.dds");
    copy("bc3-512-mips.dds", "bc3.DDS");
    copy("bgra-mips.dds", "bgra.dds");
    copy("bc1-mips.dds", "small-bc1.dds");
    copy("cube-bc1.dds", "cube.dds");
    // Cuts the file inside its pixel data. For a 512 x 512 BC1 image the first level alone takes
    // 128 * 128 blocks of 8 bytes, which is 131072.
    copy("bc1-512-mips.dds", "cut.dds", 100000);
    copy("rgba8.dds", "named.png");
    write("text.dds", "not a DDS file");
    write("empty.dds", "");
    const char* PARSE = "Could not parse the DDS content";
    const char* NO_FIT = "fit no texture slice as they are";
    const struct
    {
        const char* name;
        ErrorCode code;
        const char* message;
    } cases[] = {
        {"rgba8.dds", 0, nullptr},
        {"bc1.dds", 0, nullptr},
        {"bc3.DDS", 0, nullptr},
        {"bgra.dds", 4, PARSE},
        {"small-bc1.dds", 4, "DDS blocks of 16 x 8 texels fit no texture slice as they are"},
        {"cube.dds", 4, NO_FIT},
        {"cut.dds", 4, PARSE},
        {"text.dds", 4, PARSE},
        {"empty.dds", 4, PARSE},
        // The bytes tell, whatever the name says.
        {"named.png", 0, nullptr},
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        EXPECT_EQ(Scene::ImportAssetFile(m_scene, c.name), c.code) << c.name;
        if (c.message)
        {
            // A refusal logs two lines: the reader's reason, then the importer's own failure.
            EXPECT_EQ(log.count(c.message), 1u) << c.name;
            EXPECT_EQ(log.count("`parseImageStream(filename)' failed"), 1u) << c.name;
        }
        ObjectRef<Texture> texture;
        m_scene.findObjectByAttribute(texture, Scene::ATTRIBUTE_ASSET_KEY, c.name);
        // The lookup by asset key has to fail for refused files, so no half-made Texture stays in
        // the scene.
        EXPECT_EQ(texture.isValid(), c.code == 0) << c.name;
    }
    // The four successes are rgba8.dds, bc1.dds, bc3.DDS and named.png. The scene is kept across
    // the cases, so the totals add up.
    EXPECT_EQ(Count<Texture>(m_scene), 4u);
    EXPECT_EQ(Scene::s_pendingTextures.size(), 4u);
}

// A folder, FIFO or device named like an asset file is refused at once with code 8 by every
// importer, and leaves no object behind.
TEST_F(SceneAssets, FilesOfAnotherKindAreRefusedAtOnce)
{
    // The names cover the importers by extension. The `.gltf' and `.glb' files share one importer,
    // and so do the image files.
    const struct
    {
        const char* file;
        const char* importer;
    } importers[] = {
        {"special.png", "parseImageStream(filename)"},
        {"special.dds", "parseImageStream(filename)"},
        {"special.ogg", "parseAudioStream(filename)"},
        {"special.mp4", "parseVideoStream(filename)"},
        {"special.obj", "parseObjStream(filename)"},
        {"special.gltf", "parseGltfStream(filename)"},
        {"special.glb", "parseGltfStream(filename)"},
    };
    for (const auto& kind : TestSupport::SPECIAL_FILE_CASES)
        for (const auto& c : importers)
        {
            const std::filesystem::path path = m_folder / c.file;
            TestSupport::MakeSpecialFile(kind.kind, path);
            LogCapture log;
            ErrorCode code = ERROR_CODE_NONE;
            // Opening a FIFO for reading normally blocks until a writer comes, so the importer
            // must check the kind of file first. The lambda passes the error code out through the
            // captured variable.
            EXPECT_FALSE(TestSupport::WaitsOnFifo(path, [&] { code = Scene::ImportAssetFile(m_scene, c.file); }))
                << kind.name << " " << c.file;
            EXPECT_EQ(code, ERROR_CODE_CANNOT_ACQUIRE) << kind.name << " " << c.file;
            // The failure is logged at three levels: the file layer with the full path, the stream
            // opening with the name as given, and the importer's failed call.
            EXPECT_EQ(log.count("Unable to read `" + path.string() + "': not a regular file"), 1u)
                << kind.name << " " << c.file;
            EXPECT_EQ(log.count("Unable to open file stream for `" + std::string(c.file) + "'"), 1u)
                << kind.name << " " << c.file;
            EXPECT_EQ(log.count("`" + std::string(c.importer) + "' failed"), 1u) << kind.name << " " << c.file;
            EXPECT_EQ(Count<Texture>(m_scene) + Count<Sound>(m_scene) + Count<Video>(m_scene) +
                          Count<Material>(m_scene) + Count<Mesh>(m_scene),
                      0u)
                << kind.name << " " << c.file;
            EXPECT_TRUE(Scene::s_pendingTextures.empty()) << kind.name << " " << c.file;
            // The next kind uses the same names, so the path must be free again. remove_all()
            // handles folders as well as single files.
            std::filesystem::remove_all(path);
        }
}

TEST_F(SceneAssets, ImportersRefuseANullName)
{
    // A null name comes back as an error code and must not be searched for an extension.
    EXPECT_EQ(Scene::ImportAssetFile(m_scene, nullptr), ERROR_CODE_INVALID_ARGUMENT);
}
