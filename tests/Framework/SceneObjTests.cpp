/*
 * Runs the OBJ import on small files written to the test's folder, then checks the objects left in
 * the scene, the returned code and the logged messages. Between them the tests cover how library
 * entries become textures and materials, and which failures stop an import. A missing image,
 * material library or mesh block is logged and the import still succeeds, while an OBJ file that
 * cannot be opened or parsed returns an error and leaves no objects. Each LogCapture is created
 * before the import whose messages it counts.
 */
#include "OS.h"
#include "Scene.h"
#include "SceneImporters.h"

#include "ContainerTestSupport.h"
#include "FileTestSupport.h"
#include "ModelTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

using TestSupport::LogCapture;

namespace
{
    // The scene side of the OBJ import without a GL context: textures and materials are made,
    // and every mesh fails cleanly at its vertex data store blocks.
    using SceneObj = TestSupport::ModelTest<testing::Test>;

    const std::string TRIANGLE = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
} // namespace

TEST_F(SceneObj, TexturesAndMaterialsComeFromTheLibraries)
{
    // Only Wood is used by a face, yet Paint and Bare are expected as materials too: the library's
    // entries are imported in file order whether used or not.
    write("Models/ship.obj", "mtllib ship.mtl\n" + TRIANGLE + "g Hull\nusemtl Wood\nf 1 2 3\n");
    // Wood names its image with a backslash and Paint names the same one with a slash. Both must
    // lead to one Texture, so five distinct paths, two of them missing, give three textures.
    write("Models/ship.mtl", "newmtl Wood\nKd 0.1 0.2 0.3\nKe 1 1 0\nPm 0.5\nPr 0.25\nmap_Kd tex\\wood.png\n"
                             "norm tex/normal.png\n"
                             "newmtl Paint\nKd 0.4 0.5 0.6\nmap_Kd tex/wood.png\nmap_Ke missing.png\nmap_Pr tex/rough.png\n"
                             "newmtl Bare\nKd 0.9 0.8 0.7\nmap_Kd gone.png\n");
    // These bytes are no valid images. The import only queues them in s_pendingTextures, so their
    // content can be compared unchanged below.
    write("Models/tex/wood.png", "wood bytes");
    write("Models/tex/normal.png", "normal bytes");
    write("Models/tex/rough.png", "rough bytes");
    LogCapture log;
    ASSERT_EQ(Scene::ImportAssetFile(m_scene, "Models/ship.obj"), 0u);

    // One Texture per distinct path, named as the library writes it (with slashes).
    const struct
    {
        const char* name;
        const char* bytes;
    } textures[] = {{"tex/wood.png", "wood bytes"}, {"tex/normal.png", "normal bytes"}, {"tex/rough.png", "rough bytes"}};
    ASSERT_EQ(count<Texture>(), 3u);
    ASSERT_EQ(Scene::s_pendingTextures.size(), 3u);
    for (uint i = 0; i < 3; ++i)
    {
        const ObjectRef<Texture> texture = at<Texture>(i);
        EXPECT_STREQ(m_scene.getObjectName(texture), textures[i].name);
        EXPECT_STREQ(m_scene.getObjectAssetKey(texture), "Models/ship.obj");
        // Entries are queued in the order the textures are created, so the same i serves both
        // lists.
        const Scene::PendingTexture& pending = Scene::s_pendingTextures[i];
        EXPECT_EQ(pending.m_texture.m_id, texture.m_id);
        EXPECT_EQ(pending.m_flipVertically, 1u);
        EXPECT_EQ(std::string(static_cast<const char*>(pending.m_data), pending.m_size), textures[i].bytes);
    }
    EXPECT_EQ(log.count("Unable to open image file `missing.png' (0x8: Cannot acquire)"), 1u);
    EXPECT_EQ(log.count("Unable to open image file `gone.png' (0x8: Cannot acquire)"), 1u);

    ASSERT_EQ(count<Material>(), 3u);
    const Material& wood = *at<Material>(0).resolve();
    EXPECT_EQ(wood.m_albedoMap.m_id, at<Texture>(0).m_id);
    EXPECT_EQ(wood.m_normalMap.m_id, at<Texture>(1).m_id);
    // Kd is 0.1 0.2 0.3 here, but with its map loaded the colour becomes 1.
    EXPECT_EQ(wood.m_albedo, glm::vec3(1.0f)) << "a live map stands for the colour";
    EXPECT_EQ(wood.m_emissivity, glm::vec3(1, 1, 0));
    EXPECT_EQ(wood.m_metallicity, 0.5f);
    EXPECT_EQ(wood.m_roughness, 0.25f);
    EXPECT_EQ(wood.m_opacity, 1.0f) << "creation default";
    EXPECT_EQ(wood.m_flags, 0u);

    const Material& paint = *at<Material>(1).resolve();
    EXPECT_EQ(paint.m_albedoMap.m_id, at<Texture>(0).m_id) << "the same path shares one Texture";
    EXPECT_FALSE(paint.m_emissivityMap.isValid());
    // Paint has no Ke and its map_Ke is missing, so neither a map nor a colour is left.
    EXPECT_EQ(paint.m_emissivity, glm::vec3(0.0f));
    EXPECT_EQ(paint.m_roughnessMap.m_id, at<Texture>(2).m_id);
    // Paint has map_Pr but no Pr, and its roughness is 1 beside the live map.
    EXPECT_EQ(paint.m_roughness, 1.0f);
    EXPECT_EQ(paint.m_metallicity, 0.0f);

    const Material& bare = *at<Material>(2).resolve();
    EXPECT_FALSE(bare.m_albedoMap.isValid());
    EXPECT_EQ(bare.m_albedo, glm::vec3(0.9f, 0.8f, 0.7f)) << "a missing map keeps Kd";

    // Every object of the file carries its asset key, so that the asset can release them all.
    for (uint i = 0; i < 3; ++i)
        EXPECT_STREQ(m_scene.getObjectAssetKey(at<Material>(i)), "Models/ship.obj") << i;
    EXPECT_STREQ(m_scene.getObjectName(at<Material>(1)), "Paint");

    // Without a vertex data store the mesh fails at its blocks and the import goes on.
    EXPECT_EQ(count<Mesh>(), 0u);
    // One triangle needs 3 indices, hence the size in the message.
    EXPECT_EQ(log.count("Unable to allocate index block of size 3 for mesh `Hull' (0x7: Out of memory)"), 1u);
}

TEST_F(SceneObj, AnImagePathThatDoesNotFitIsMissing)
{
    write("Models/tex.png", "bytes");
    // Cut to 1024 bytes, the folder and this path would name tex.png.
    const std::string prefix = (m_folder / "Models").string() + "/";
    // Leaves room for 1023 characters, which with the terminating null fill 1024 bytes. The
    // subtraction is unsigned, so the prefix may have at most 1016 characters.
    const size_t padding = 1023 - prefix.size() - std::string("tex.png").size();
    // Each "./" adds two characters without changing the file that is named, and an odd padding
    // takes one extra slash first. For a prefix of 31 characters the padding is 985: one slash and
    // 492 times "./".
    std::string path = padding % 2 ? "/" : "";
    for (size_t i = 0; i < padding / 2; ++i)
        path += "./";
    path += "tex.png";
    ASSERT_EQ(prefix.size() + path.size(), 1023u);
    // The first path ends in tex.pngx.png and is 5 characters too long. Cut at 1023 it would end
    // in tex.png, a file that exists, so a silent cut would load the wrong image instead of
    // reporting a missing one.
    write("Models/a.mtl", "newmtl cut\nmap_Kd " + path + "x.png\nnewmtl whole\nmap_Kd " + path + "\n");
    write("Models/a.obj", "mtllib a.mtl\n");
    LogCapture log;
    ASSERT_EQ(Scene::ImportAssetFile(m_scene, "Models/a.obj"), 0u);
    EXPECT_EQ(log.count("Unable to open image file `" + path + "x.png'"), 1u);
    ASSERT_EQ(count<Texture>(), 1u) << "only the path that fits opens";
    // The name keeps the path as the library writes it, with its "./" parts.
    EXPECT_EQ(m_scene.getObjectName(at<Texture>(0)), path);
    EXPECT_FALSE(at<Material>(0).resolve()->m_albedoMap.isValid());
    EXPECT_TRUE(at<Material>(1).resolve()->m_albedoMap.isValid());
}

// A folder, FIFO or device in place of a material library or an image is refused at once, as
// a missing one is.
TEST_F(SceneObj, ReferencedFilesOfAnotherKindAreRefusedAtOnce)
{
    for (const auto& kind : TestSupport::SPECIAL_FILE_CASES)
    {
        write("special.obj", "mtllib special.mtl\n");
        write("image.obj", "mtllib image.mtl\n");
        write("image.mtl", "newmtl a\nmap_Kd special.png\n");
        TestSupport::MakeSpecialFile(kind.kind, m_folder / "special.mtl");
        TestSupport::MakeSpecialFile(kind.kind, m_folder / "special.png");
        // The special file takes the place of the library in the first case and of an image named
        // by a regular library in the second.
        const struct
        {
            const char* file;
            const char* special;
            const char* message;
        } cases[] = {
            {"special.obj", "special.mtl", "Unable to open MTL file for material library `special.mtl'"},
            {"image.obj", "special.png", "Unable to open image file `special.png'"},
        };
        for (const auto& c : cases)
        {
            const std::filesystem::path path = m_folder / c.special;
            LogCapture log;
            // Starts as an error, so that the check for ERROR_CODE_NONE passes only if the import
            // ran and set it.
            ErrorCode code = ERROR_CODE_INVALID_DATA;
            // Opening a FIFO for reading normally blocks until a writer appears, so the import
            // runs under WaitsOnFifo, which must not report a wait.
            EXPECT_FALSE(TestSupport::WaitsOnFifo(path, [&] { code = Scene::ImportAssetFile(m_scene, c.file); }))
                << kind.name << " " << c.file;
            EXPECT_EQ(code, ERROR_CODE_NONE) << kind.name << " " << c.file;
            // The refusal is logged with the full path, and the message after it uses the name as
            // written in the OBJ or MTL file.
            EXPECT_EQ(log.count("Unable to read `" + path.string() + "': not a regular file"), 1u)
                << kind.name << " " << c.file;
            EXPECT_EQ(log.count(c.message), 1u) << kind.name << " " << c.file;
            EXPECT_EQ(count<Texture>(), 0u) << kind.name << " " << c.file;
        }
        // Drops what this round imported, such as the material of image.mtl, before the next kind
        // of file.
        m_scene.clear();
    }
}

TEST_F(SceneObj, AFileThatDoesNotParseCreatesNothing)
{
    // Face index 7 is out of range with only three vertices. The mtllib line comes before it and
    // names a library whose image exists, so a texture or material made while reading would show
    // up in the counts.
    write("bad.obj", "mtllib bad.mtl\n" + TRIANGLE + "f 1 2 7\n");
    write("bad.mtl", "newmtl a\nmap_Kd a.png\n");
    write("a.png", "bytes");
    struct Case
    {
        const char* name;
        ErrorCode code;
        const char* message;
    };
    // Neither missing.obj nor bad.OBJM is written, so both fail on opening. The message for
    // bad.OBJM shows that this extension reaches parseObjStream as well.
    const Case cases[] = {
        {"bad.obj", ERROR_CODE_INVALID_DATA, "Unable to parse `bad.obj' (0x4: Invalid data)"},
        {"missing.obj", ERROR_CODE_CANNOT_ACQUIRE, "Unable to open file stream for `missing.obj'"},
        {"bad.OBJM", ERROR_CODE_CANNOT_ACQUIRE, "`parseObjStream(filename)' failed"},
    };
    for (const Case& c : cases)
    {
        LogCapture log;
        EXPECT_EQ(Scene::ImportAssetFile(m_scene, c.name), c.code) << c.name;
        EXPECT_EQ(log.count(c.message), 1u) << c.name;
        EXPECT_EQ(count<Texture>() + count<Material>() + count<Mesh>(), 0u) << c.name;
        // The queue is static and not part of m_scene, so the object counts above would not reveal
        // an entry left in it.
        EXPECT_TRUE(Scene::s_pendingTextures.empty()) << c.name;
    }
    // A null second argument is refused with its own code, not treated as a file that cannot be
    // opened.
    EXPECT_EQ(parseObjStream(m_scene, nullptr), ERROR_CODE_INVALID_ARGUMENT);
}
