/*
 * Feeds OBJ and MTL texts to ObjLoader and checks the meshes, vertices, indices, materials, log
 * messages and error codes that come out. The fixture writes MTL libraries into a scratch folder,
 * loads the OBJ text from memory with that folder as the prefix, and leaves the result in one
 * loader that a test may use many times, so each load has to replace what the one before it left.
 * The last test works on model files from disk instead and compares triangle counts with Assimp.
 */
#include "Internal/ObjLoader.h"

#include "../ContainerTestSupport.h"

#include <SDL2/SDL_rwops.h>
#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

using Internal::ObjLoader;
using TestSupport::LogCapture;
using TestSupport::ScopedAllocator;

namespace
{
    // The last test needs the Assimp models installed here; without them it fails and is not
    // skipped.
    const std::string TEST_MODELS = "/usr/share/assimp/models";

    // The parts of a mesh that the cases compare. The material is an index into the loader's
    // materials in the order of their newmtl lines, or -1 for a mesh without one.
    struct MeshSummary
    {
        std::string name;
        int indexCount;
        uint vertexCount;
        int material;

        bool operator==(const MeshSummary&) const = default;
    };

    // GoogleTest finds this operator through the argument's namespace and prints readable meshes
    // when a comparison fails.
    std::ostream& operator<<(std::ostream& out, const MeshSummary& mesh)
    {
        return out << "{" << mesh.name << ", " << mesh.indexCount << " indices, " << mesh.vertexCount
                   << " vertices, material " << mesh.material << "}";
    }

    // Follows the linked list from its head, so comparing the result also checks the order of the
    // meshes.
    std::vector<MeshSummary> Summarize(const ObjLoader& loader)
    {
        std::vector<MeshSummary> meshes;
        for (const ObjLoader::Mesh* mesh = loader.m_meshes; mesh; mesh = mesh->m_next)
            meshes.push_back({mesh->m_name, mesh->m_indexCount, mesh->m_vertexCount, mesh->m_material});
        return meshes;
    }

    // The loader over a text in memory, with MTL files in a scratch folder of its own.
    class ObjLoaderTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            // The process id keeps test processes that run at the same time out of each other's
            // folder; the removal that follows clears anything left under a reused id.
            m_folder = std::filesystem::path(testing::TempDir()) / ("ObjLoader." + std::to_string(getpid()));
            std::filesystem::remove_all(m_folder);
            std::filesystem::create_directories(m_folder);
            // The slash has to be part of the prefix, because the library name is appended to it
            // directly.
            m_prefix = m_folder.string() + "/";
        }

        void TearDown() override { std::filesystem::remove_all(m_folder); }

        void write(const std::string& name, const std::string& content)
        {
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before a load opens it.
            std::ofstream(m_folder / name, std::ios::binary) << content;
        }

        // The SDL stream reads straight from the text's memory, so the text must outlive the load.
        // The stream is closed here whatever the load returns; the loader only borrows it.
        ErrorCode load(const std::string& text, const std::string& prefix)
        {
            SDL_RWops* stream = SDL_RWFromConstMem(text.data(), int(text.size()));
            const ErrorCode code = m_loader.load(stream, prefix.c_str());
            SDL_RWclose(stream);
            return code;
        }
        ErrorCode load(const std::string& text) { return load(text, m_prefix); }

        std::filesystem::path m_folder;
        std::string m_prefix;
        // Holds the result of the latest load. References into its vectors are good only until the
        // next one.
        ObjLoader m_loader;
    };

    // Three positions and no face. The final line end lets a case append its next statement
    // directly.
    const std::string TRIANGLE = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

    std::string Repeat(const std::string& text, size_t count)
    {
        std::string result;
        for (size_t i = 0; i < count; ++i)
            result += text;
        return result;
    }

    // Writes the little-endian byte order mark FF FE, then each character as its low byte followed
    // by a zero byte. This is right for ASCII only: "v" becomes 76 00.
    std::string Utf16(const std::string& text)
    {
        std::string wide = "\xff\xfe";
        for (char c : text)
        {
            wide += c;
            wide += '\0';
        }
        return wide;
    }
} // namespace

// Each case loads its text and compares the return code, the list of meshes and the log. A listed
// message must appear exactly once; one that is logged but not listed does not fail the case.
TEST_F(ObjLoaderTest, StatementsMakeMeshesMaterialsAndMessages)
{
    // Six quads become 12 triangles, hence 36 indices, while the faces share the 8 corners.
    const std::string cube = "v -1 -1 -1\nv 1 -1 -1\nv 1 1 -1\nv -1 1 -1\nv -1 -1 1\nv 1 -1 1\nv 1 1 1\nv -1 1 1\n"
                             "f 1 2 3 4\nf 5 6 7 8\nf 1 2 6 5\nf 2 3 7 6\nf 3 4 8 7\nf 4 1 5 8\n";
    const std::string materials = "newmtl a\nKd 1 0 0\nnewmtl b\nKd 0 1 0\n";
    // Longer than the loader's name buffer: the case that uses it expects a mesh name cut to the
    // first 1023 characters and an overflow message.
    const std::string longName(1100, 'n');
    struct Case
    {
        const char* name;
        std::string obj;
        // Written to lib.mtl for every case, even when empty, so no case sees the library of the
        // one before. It is read only if the text names it with mtllib.
        std::string mtl;
        // A syntax error ends the parsing but not the load: the code stays 0 and the meshes
        // finished before it are kept. A position index out of range does fail the load, with code
        // 4.
        ErrorCode code;
        // In the Hull case, materials a, b, a give three meshes, the later ones numbered (1) and
        // (2). "g Deck" starts a mesh with no material, so its first face waits for the next
        // usemtl, which is b: both faces end up in one mesh of 6 indices with material 1. The
        // following usemtl a then splits off "Deck (1)". Vertices are counted per mesh, so each
        // has its own 3.
        std::vector<MeshSummary> meshes;
        std::vector<std::string> messages;
    };
    // The two failing cases show that corners are stored one at a time: "f 1 2 4" has stored two
    // corners when index 4 is refused, while "f -5 1 2" fails on its first and leaves a mesh with
    // no indices. Faces with a zero index, two corners or five corners are dropped without a
    // message.
    const Case cases[] = {
        {"cube of quads", cube, "", 0, {{"<untitled>", 36, 8, -1}}, {}},
        {"negative indices", TRIANGLE + "f -3 -2 -1\n", "", 0, {{"<untitled>", 3, 3, -1}}, {}},
        {"index 0 counts as missing", TRIANGLE + "f 0 1 2\n", "", 0, {}, {}},
        {"a last face without a line end", TRIANGLE + "f 1 2 3\nf 3 2 1", "", 0, {{"<untitled>", 3, 3, -1}},
         {"Syntax error: unexpected end of file was found while parsing face declaration"}},
        {"splits where the material changes",
         "mtllib lib.mtl\n" + TRIANGLE +
             "o Hull\nusemtl a\nf 1 2 3\nusemtl b\nf 1 2 3\nusemtl a\nf 1 2 3\ng Deck\nf 1 2 3\nusemtl b\n"
             "f 1 2 3\nusemtl a\nf 1 2 3\n",
         materials,
         0,
         {{"Hull", 3, 3, 0}, {"Hull (1)", 3, 3, 1}, {"Hull (2)", 3, 3, 0}, {"Deck", 6, 3, 1}, {"Deck (1)", 3, 3, 0}},
         {}},
        {"a mesh without a material takes the first one with its faces",
         "mtllib lib.mtl\n" + TRIANGLE + "f 1 2 3\nusemtl a\nusemtl b\nf 1 2 3\nusemtl a\nf 1 2 3\n",
         materials,
         0,
         {{"<untitled>", 3, 3, 0}, {"<untitled> (1)", 3, 3, 1}, {"<untitled> (2)", 3, 3, 0}},
         {}},
        {"a group without faces only renames", TRIANGLE + "g first\ng second\nf 1 2 3\ng\n", "", 0,
         {{"second", 3, 3, -1}}, {"Syntax error: expected ' ' or '\\t' while parsing object declaration"}},
        {"mtllib after g", "g Object\nmtllib lib.mtl\nusemtl b\n" + TRIANGLE + "f 1 2 3\n", materials, 0,
         {{"Object", 3, 3, 1}}, {}},
        {"duplicate newmtl", "mtllib lib.mtl\n",
         "newmtl a\nKd 1 0 0\nnewmtl a\nKd 0 1 0\n", 0, {}, {"Warning: found multiple definitions for material `a'"}},
        {"usemtl trims blanks, newmtl keeps them", "mtllib lib.mtl\n" + TRIANGLE + "g m\nusemtl my mat \t\nf 1 2 3\n",
         "newmtl my mat\nnewmtl trailing  \n", 0, {{"m", 3, 3, 0}}, {}},
        {"a name with trailing blanks in the library", "mtllib lib.mtl\n" + TRIANGLE + "g m\nusemtl trailing\n",
         "newmtl trailing  \n", 0, {}, {"Unrecognized material `trailing' was found"}},
        {"material use before any mesh", "mtllib lib.mtl\nusemtl a\n", materials, 0, {},
         {"No mesh was declared, cannot assign material `a'"}},
        {"missing library", "mtllib nothere.mtl\n" + TRIANGLE + "f 1 2 3\n", "", 0, {{"<untitled>", 3, 3, -1}},
         {"Unable to open MTL file for material library `nothere.mtl'"}},
        {"property before newmtl", "mtllib lib.mtl\n", "Kd 1 1 1\nillum 2\nnewmtl a\n", 0, {},
         {"Found property definition `Kd' with no matching material declaration",
          "Found property definition `illum' with no matching material declaration"}},
        {"ignored statements", TRIANGLE + "s 1\nl 1 2\nvp 1 2\nusemtx x\nx\nf 1 2 3\n", "", 0,
         {{"<untitled>", 3, 3, -1}}, {}},
        {"a fifth corner or a fourth component", "v 0 0 0\n" + TRIANGLE + "f 1 2 3 4 1\nf 1/1/1/1 2 3\n", "", 0, {},
         {}},
        {"a face of two corners", TRIANGLE + "f 1 2\n", "", 0, {}, {}},
        {"a position index past the positions", TRIANGLE + "f 1 2 4\n", "", 4, {{"<untitled>", 2, 2, -1}},
         {"An invalid position index was found"}},
        {"a negative index before the first position", TRIANGLE + "f -5 1 2\n", "", 4, {{"<untitled>", 0, 0, -1}},
         {"An invalid position index was found"}},
        {"a fifth vertex number ends the text", TRIANGLE + "v 1 2 3 4 5\nf 1 2 3\n", "", 0, {},
         {"Syntax error: unexpected literal was found while parsing vertex declaration"}},
        {"a vertex without a separator", TRIANGLE + "vn1 0 0\nf 1 2 3\n", "", 0, {},
         {"Syntax error: expected ' ' or '\\t' while parsing vertex declaration"}},
        {"a face without a separator", TRIANGLE + "f1 2 3\nf 1 2 3\n", "", 0, {},
         {"Syntax error: expected ' ' or '\\t' while parsing face declaration"}},
        {"a long number token", TRIANGLE + "v " + std::string(70, '1') + " 0 0\nf 1 2 3\n", "", 0, {},
         {"Buffer overflow while parsing vertex declaration"}},
        {"a long face token", TRIANGLE + "f 1 2 " + std::string(70, '3') + "\nf 1 2 3\n", "", 0, {},
         {"Buffer overflow while parsing face declaration"}},
        {"long lines across the buffer", "# " + std::string(3000, 'c') + "\n" + TRIANGLE + "g " + longName + "\n" +
                                             "f 1 2 3\n" + "usemtl " + longName + "\n",
         "", 0, {{longName.substr(0, 1023), 3, 3, -1}},
         {"Buffer overflow while parsing object declaration", "Buffer overflow while parsing material using declaration",
          "Unrecognized material"}},
        {"a comment at the end of the text", TRIANGLE + "f 1 2 3\n# no end", "", 0, {{"<untitled>", 3, 3, -1}},
         {"Syntax error: unexpected end of file was found while parsing comment"}},
        {"a keyword at the end of the text", TRIANGLE + "f 1 2 3\nmtl", "", 0, {{"<untitled>", 3, 3, -1}},
         {"Syntax error: unexpected end of file was found while parsing OBJ file"}},
        {"a name at the end of the text", TRIANGLE + "f 1 2 3\ng last", "", 0, {{"<untitled>", 3, 3, -1}},
         {"Syntax error: unexpected end of file was found while parsing object declaration"}},
        {"UTF-16", Utf16(TRIANGLE + "f 1 2 3\n"), "", 0, {}, {}},
        {"CR LF line ends", "mtllib lib.mtl\r\n" + std::string("v 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\n") +
                                "g m\r\nusemtl b\r\nf 1 2 3\r\n",
         materials, 0, {{"m", 3, 3, 1}}, {}},
    };
    // One loader serves all cases, so meshes left over from an earlier case, a failed one
    // included, would show up in the next.
    for (const Case& c : cases)
    {
        write("lib.mtl", c.mtl);
        LogCapture log;
        EXPECT_EQ(load(c.obj), c.code) << c.name;
        EXPECT_EQ(Summarize(m_loader), c.meshes) << c.name;
        // After a failed load the count is compared with itself, which passes: its value is
        // checked only for loads that succeed.
        EXPECT_EQ(m_loader.m_meshCount, c.code == 0 ? c.meshes.size() : m_loader.m_meshCount) << c.name;
        for (const std::string& message : c.messages)
            EXPECT_EQ(log.count(message), 1u) << c.name << ": " << message;
    }
}

TEST_F(ObjLoaderTest, CornersShareVerticesByTheirIndexTriple)
{
    const std::string cube = "v -1 -1 -1\nv 1 -1 -1\nv 1 1 -1\nv -1 1 -1\nv -1 -1 1\nv 1 -1 1\nv 1 1 1\nv -1 1 1\n"
                             "f 1 2 3 4\nf 5 6 7 8\nf 1 2 6 5\nf 2 3 7 6\nf 3 4 8 7\nf 4 1 5 8\n";
    ASSERT_EQ(load(cube), 0u);
    const std::vector<uint> firstQuad(m_loader.m_indices.begin(), m_loader.m_indices.begin() + 6);
    // The quad 1 2 3 4 is split along the diagonal from its first to its third corner, into the
    // triangles (0, 1, 2) and (2, 3, 0), zero-based.
    EXPECT_EQ(firstQuad, (std::vector<uint>{0, 1, 2, 2, 3, 0}));
    ASSERT_EQ(m_loader.m_vertices.size(), 8u);
    // Without texture coordinates a vertex keeps the default of the corner that made it:
    // corners 0, 1, 2 of the triangle give (0, 0), (1, 0), (0, 1).
    // The fourth corner of a quad is first used as corner 1 of its second triangle (2, 3, 0).
    const glm::vec4 expectedTexCoords[8] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0},
                                            {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}};
    for (uint v = 0; v < 8; ++v)
    {
        // Without normals in the text, each vertex gets the default one, which points up the y
        // axis.
        EXPECT_EQ(m_loader.m_vertices[v].m_normal, glm::vec4(0, 1, 0, 0)) << "vertex " << v;
        EXPECT_EQ(m_loader.m_vertices[v].m_texCoord, expectedTexCoords[v]) << "vertex " << v;
    }
    EXPECT_EQ(m_loader.m_meshes->m_boundsMin, glm::vec3(-1.0f));
    EXPECT_EQ(m_loader.m_meshes->m_boundsMax, glm::vec3(1.0f));

    // Negative indices count back from the last value parsed so far.
    ASSERT_EQ(load("v 9 9 9\n" + TRIANGLE + "vt 0.5 0.25\nvn 0 0 1\nf -3/-1/-1 -2/1/1 -1/-1/-1\n"), 0u);
    // With four positions, -3 means the second, "0 0 0", and -1 the last. The extra "9 9 9" in
    // front exposes an index that is off by one, and as no face uses it, it makes no vertex.
    ASSERT_EQ(m_loader.m_vertices.size(), 3u);
    EXPECT_EQ(m_loader.m_vertices[0].m_position, glm::vec4(0, 0, 0, 1));
    EXPECT_EQ(m_loader.m_vertices[2].m_position, glm::vec4(0, 1, 0, 1));
    EXPECT_EQ(m_loader.m_vertices[1].m_texCoord, glm::vec4(0.5f, 0.25f, 0, 0));
    EXPECT_EQ(m_loader.m_vertices[1].m_normal, glm::vec4(0, 0, 1, 0));
}

// Texture coordinates given at only one corner are ignored there too: corner 1 names vt 1 but ends
// up with the default (0, 0), not (0.5, 0.5). The normals, given at all three corners, are kept.
TEST_F(ObjLoaderTest, AComponentMissingAtOneCornerIsDroppedForTheFace)
{
    ASSERT_EQ(load(TRIANGLE + "vt 0.5 0.5\nvn 0 0 1\nf 1/1/1 2//1 3//1\n"), 0u);
    ASSERT_EQ(m_loader.m_vertices.size(), 3u);
    const glm::vec4 defaults[3] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}};
    for (uint v = 0; v < 3; ++v)
    {
        EXPECT_EQ(m_loader.m_vertices[v].m_texCoord, defaults[v]) << "vertex " << v;
        EXPECT_EQ(m_loader.m_vertices[v].m_normal, glm::vec4(0, 0, 1, 0)) << "vertex " << v;
    }
    // An index past the normals reads the default normal.
    ASSERT_EQ(load(TRIANGLE + "f 1//7 2//7 3//7\n"), 0u);
    // Unlike a position index out of range, this one does not fail the load.
    EXPECT_EQ(m_loader.m_vertices[0].m_normal, glm::vec4(0, 1, 0, 0));
}

TEST_F(ObjLoaderTest, NumbersReadAsTheStandardLibraryReadsThem)
{
    // Covers exponents, signs, hexadecimal (0x10 is 16) and bare decimal points. In "v 1 2" the
    // missing z reads as 1, and in "v 1 2 3 4" the fourth number is dropped, so w stays 1. Missing
    // numbers of vn and vt read as 0.
    const std::string text = "v 1e2 -.5 +3\nv 0x10 1E-1 2.\nv 1 2\nv 1 2 3 4\nvn 1\nvt 0.5\n"
                             "f 1/1/1 2/1/1 3/1/1\nf 1/1/1 2/1/1 4/1/1\nf +1 2.9 3abc\n";
    ASSERT_EQ(load(text), 0u);
    // Vertices are numbered in order of first use: 0 to 2 come from the first face, and 3 is the
    // fourth position, first named by the second face.
    const struct
    {
        uint vertex;
        glm::vec4 position;
    } positions[] = {{0, {100, -0.5f, 3, 1}}, {1, {16, 0.1f, 2, 1}}, {2, {1, 2, 1, 1}}, {3, {1, 2, 3, 1}}};
    for (const auto& p : positions)
        EXPECT_EQ(m_loader.m_vertices[p.vertex].m_position, p.position) << "vertex " << p.vertex;
    EXPECT_EQ(m_loader.m_vertices[0].m_normal, glm::vec4(1, 0, 0, 0));
    EXPECT_EQ(m_loader.m_vertices[0].m_texCoord, glm::vec4(0.5f, 0, 0, 0));
    // "+1", "2.9" and "3abc" read as 1, 2 and 3: the last face reuses no vertex of the others,
    // since those carry texture coordinates and normals.
    EXPECT_EQ(m_loader.m_indices.size(), 9u);
    // The first face makes 3 vertices, the second adds 1 and the last makes 3 of its own, 7 in
    // all.
    EXPECT_EQ(m_loader.m_vertices.size(), 7u);
}

TEST_F(ObjLoaderTest, MaterialPropertiesAndTexturePaths)
{
    write("lib.mtl", "# materials\n"
                     "newmtl plain\n"
                     "Kd 0.1 0.2 0.3\nKe 1 2 3\nPm 0.25\nPr 0.75\nNs 10\n"
                     "newmtl mapped\n"
                     "map_Kd textures\\wood.png\nmap_Ke e.png\nmap_Pm m.png\nmap_Pr r.png\nnorm n.png\nmap_Ao ao.png\n"
                     "map_Kd -bm 1 last.png\n"
                     "newmtl trailing\n"
                     "map_Kd t.png \n");
    write("more.mtl", "newmtl plain\nKd 0 0 1\n");
    LogCapture log;
    ASSERT_EQ(load("mtllib lib.mtl\nmtllib more.mtl\n"), 0u);
    // Three materials and not four, because the "plain" of the second library is merged into the
    // first one. Only the Kd it sets is replaced; Ke, Pm and Pr keep their earlier values.
    ASSERT_EQ(m_loader.m_materials.size(), 3u);
    const ObjLoader::Material& plain = m_loader.m_materials[0];
    EXPECT_EQ(plain.m_name, "plain");
    EXPECT_EQ(plain.m_kd, glm::vec3(0, 0, 1)) << "a second library overwrites the first one's material";
    EXPECT_EQ(plain.m_ke, glm::vec3(1, 2, 3));
    EXPECT_EQ(plain.m_pm, 0.25f);
    EXPECT_EQ(plain.m_pr, 0.75f);
    EXPECT_EQ(log.count("Warning: found multiple definitions for material `plain'"), 1u);

    const ObjLoader::Material& mapped = m_loader.m_materials[1];
    // In slot order. The first is "last.png" because a later map_Kd replaces an earlier one, and
    // of the tokens "-bm 1 last.png" only the last is kept as the path. The paths are stored
    // without the library's prefix.
    const char* expectedPaths[] = {"last.png", "e.png", "m.png", "r.png", "n.png", "ao.png"};
    for (uint slot = 0; slot < ObjLoader::TEXTURE_SLOT_COUNT; ++slot)
        EXPECT_EQ(mapped.m_texturePaths[slot], expectedPaths[slot]) << "slot " << slot;
    // The mapped material sets textures only, so its factors show the defaults.
    EXPECT_EQ(mapped.m_kd, glm::vec3(0.7f)) << "defaults";
    EXPECT_EQ(mapped.m_pr, 1.0f) << "defaults";

    // A line that ends in a blank leaves an empty token in hand: its text is the value text.
    EXPECT_EQ(m_loader.m_materials[2].m_texturePaths[ObjLoader::TEXTURE_SLOT_KD], "");

    // Needs a load of its own, since the backslash path in the first library was replaced by a
    // later map_Kd. Backslashes come out as slashes. The references taken above must not be read
    // after this load.
    write("lib.mtl", "newmtl a\nmap_Kd folder\\sub\\wood.png\n");
    ASSERT_EQ(load("mtllib lib.mtl\n"), 0u);
    EXPECT_EQ(m_loader.m_materials[0].m_texturePaths[ObjLoader::TEXTURE_SLOT_KD], "folder/sub/wood.png");
}

// Errors in a library never fail the OBJ load; they show in which materials exist afterwards and
// in one logged message.
TEST_F(ObjLoaderTest, MaterialSyntaxErrors)
{
    struct Case
    {
        const char* name;
        std::string mtl;
        // The names expected after the load, in order. The "newmtl b" closing most of the texts
        // tells whether parsing went on: a missing name or value costs only its own line, so b is
        // there, while the other errors end the library and b is absent.
        std::vector<std::string> materials;
        const char* message;
    };
    const Case cases[] = {
        {"newmtl followed by a letter", "newmtlx a\nnewmtl b\n", {}, "unexpected character was found while parsing new material declaration"},
        {"newmtl without a name", "newmtl   \nnewmtl b\n", {"b"}, "unexpected new line character was found while parsing new material declaration"},
        {"a property without a value", "newmtl a\nillum\nnewmtl b\n", {"a", "b"}, "unexpected new line character was found while parsing material property declaration"},
        {"a fifth value", "newmtl a\nKd 1 2 3 4 5\nnewmtl b\n", {"a"}, "unexpected token was found while parsing material property declaration"},
        {"a long material name", "newmtl " + std::string(1100, 'x') + "\nnewmtl b\n", {}, "Buffer overflow while parsing new material declaration"},
        {"a long value", "newmtl a\nmap_Kd " + std::string(1100, 'x') + "\nnewmtl b\n", {"a"}, "Buffer overflow while parsing material property declaration"},
        {"a name at the end of the text", "newmtl a\nnewmtl b", {"a"}, "unexpected end of file was found while parsing new material declaration"},
        {"a property at the end of the text", "newmtl a\nKd 1 1 1", {"a"}, "unexpected end of file was found while parsing material property declaration"},
    };
    for (const Case& c : cases)
    {
        write("lib.mtl", c.mtl);
        LogCapture log;
        ASSERT_EQ(load("mtllib lib.mtl\n"), 0u) << c.name;
        std::vector<std::string> names;
        for (const ObjLoader::Material& material : m_loader.m_materials)
            names.push_back(material.m_name);
        EXPECT_EQ(names, c.materials) << c.name;
        EXPECT_EQ(log.count(c.message), 1u) << c.name;
    }
}

// Tests that a path too long for the buffer is reported as a library that cannot be opened, and is
// not cut short and opened.
TEST_F(ObjLoaderTest, ALibraryPathThatDoesNotFitIsMissing)
{
    write("lib.mtl", "newmtl right\n");
    write("zz.mtl", "newmtl wrong\n");
    // Cut to the reader's 1024 bytes, this prefix followed by "zz.mtl" would name lib.mtl: the
    // library would be read from the wrong file.
    std::string prefix = m_prefix;
    const std::string tail = "lib.mtl";
    // Each "./" lengthens the path without changing the folder it names. Rounding down can leave
    // one byte over, which the extra "/" below fills: a prefix of 31 characters gets 492 repeats,
    // making 31 + 984 + 7 = 1022, and the slash brings it to 1023. The scratch prefix may have at
    // most 1016 characters, or the unsigned subtraction wraps around.
    prefix += Repeat("./", (1023 - prefix.size() - tail.size()) / 2);
    if ((prefix.size() + tail.size()) % 2 != 1023 % 2)
        prefix += "/";
    prefix += tail;
    // With its terminator the prefix alone fills 1024 bytes, so a cut path would lose all of
    // "zz.mtl" and name the existing lib.mtl.
    ASSERT_EQ(prefix.size(), 1023u);
    LogCapture log;
    ASSERT_EQ(load("mtllib zz.mtl\n", prefix), 0u);
    EXPECT_TRUE(m_loader.m_materials.empty());
    EXPECT_EQ(log.count("Unable to open MTL file for material library `zz.mtl'"), 1u);

    // The same library loads with the normal prefix, which shows that the length of the path
    // caused the miss above and not the file.
    ASSERT_EQ(load("mtllib zz.mtl\n"), 0u);
    ASSERT_EQ(m_loader.m_materials.size(), 1u);
    EXPECT_EQ(m_loader.m_materials[0].m_name, "wrong");
}

TEST_F(ObjLoaderTest, RefusesANullStreamOrPrefixAndAMissingMeshRecord)
{
    // The length of 8 leaves out the string's terminator. Both refused calls leave the stream to
    // the caller, who closes it below.
    SDL_RWops* stream = SDL_RWFromConstMem("f 1 2 3\n", 8);
    EXPECT_EQ(m_loader.load(nullptr, ""), ERROR_CODE_INVALID_ARGUMENT);
    EXPECT_EQ(m_loader.load(stream, nullptr), ERROR_CODE_INVALID_ARGUMENT);
    SDL_RWclose(stream);

    // One mesh more than the free list holds, while the heap refuses to give it more.
    void** head = FreeList<ObjLoader::Mesh>::GetHead();
    uint free = 0;
    // Each free slot holds the address of the next one in its first bytes, so following these
    // pointers until null counts the free records.
    for (void* slot = *head; slot; slot = *static_cast<void**>(slot))
        ++free;
    std::string text = TRIANGLE;
    // The "<=" makes one mesh more than there are free records. Each "o" line is followed by a
    // face, because a name without faces would only rename the mesh and take no new record.
    for (uint i = 0; i <= free; ++i)
        text += "o m" + std::to_string(i) + "\nf 1 2 3\n";
    LogCapture log;
    {
        // The refusal lasts only for this load; the reset below runs with the usual allocator
        // again.
        ScopedAllocator refuse(0);
        EXPECT_EQ(load(text), ERROR_CODE_OUT_OF_MEMORY);
    }
    EXPECT_EQ(log.count("Unable to allocate new mesh object"), 1u);
    // The failed load may leave the meshes it had already made, so the reset has to empty both the
    // list and the count.
    m_loader.reset();
    EXPECT_EQ(m_loader.m_meshes, nullptr);
    EXPECT_EQ(m_loader.m_meshCount, 0u);
}

// The files are limited to triangles and quads because this loader drops faces with more corners,
// whereas Assimp would triangulate them and the counts would differ.
TEST(ObjLoader, TestModelsOfTrianglesAndQuadsGiveTheTriangleCountOfAssimp)
{
    // Files whose faces all have three or four corners, every one ending in a line end, and
    // whose vertices have no colours.
    const char* const files[] = {
        "OBJ/box.obj",       "OBJ/box_mat_with_spaces.obj", "OBJ/cube_mtllib_after_g.obj", "OBJ/cube_usemtl.obj",
        "OBJ/empty_mat.obj", "OBJ/multiple_spaces.obj",     "OBJ/spider.obj",              "OBJ/WusonOBJ.obj",
        "OBJ/number_formats.obj", "OBJ/testmixed.obj",
    };
    for (const char* file : files)
    {
        const std::string path = TEST_MODELS + "/" + file;
        const aiScene* peer = aiImportFile(path.c_str(), aiProcess_Triangulate);
        ASSERT_NE(peer, nullptr) << file << ": " << aiGetErrorString();
        uint peerTriangles = 0;
        // Triangulation leaves points and lines as they are, so only faces with three indices are
        // counted.
        for (uint m = 0; m < peer->mNumMeshes; ++m)
            for (uint f = 0; f < peer->mMeshes[m]->mNumFaces; ++f)
                peerTriangles += peer->mMeshes[m]->mFaces[f].mNumIndices == 3;
        aiReleaseImport(peer);

        SDL_RWops* stream = SDL_RWFromFile(path.c_str(), "rb");
        ASSERT_NE(stream, nullptr) << file;
        ObjLoader loader;
        // The model's own folder is the prefix, so that the libraries it names are looked up
        // beside it.
        const std::string prefix = std::filesystem::path(path).parent_path().string() + "/";
        EXPECT_EQ(loader.load(stream, prefix.c_str()), 0u) << file;
        SDL_RWclose(stream);
        // Keeps the comparison below from passing with zero triangles on both sides.
        EXPECT_GT(peerTriangles, 0u) << file;
        EXPECT_EQ(loader.m_indices.size(), size_t(peerTriangles) * 3) << file;
    }
}
