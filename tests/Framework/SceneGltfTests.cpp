/*
 * Checks how glTF files are read and turned into scene objects, without uploading any geometry.
 * The first tests call the Gltf helpers for accessors and material parameters directly on
 * hand-made values. The rest use the SceneGltf fixture: they build a GltfDocument, import it and
 * inspect Textures, Materials, Cameras and Animations, together with the static node tables of
 * Scene. Those tables outlive a single import, so tests measure them as a difference from an
 * earlier count and clear the scene before they expect the old count again. Several tests fill an
 * object pool beforehand to see what an import does when creation fails.
 */
#include "OS.h"
#include "Scene.h"
#include "SceneGltf.h"
#include "SceneImporters.h"

#include "ContainerTestSupport.h"
#include "FileTestSupport.h"
#include "GltfTestSupport.h"
#include "ImageTestSupport.h"
#include "ModelTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

using TestSupport::GltfDocument;
using TestSupport::LogCapture;
using namespace TestSupport;

namespace
{
    class SceneGltf : public ModelTest<testing::Test>
    {
    protected:
        // Writes the document as JSON text, whatever the extension in name, and returns the
        // import's code. With the default name a later call in the same test overwrites the
        // earlier file, and the name is also the asset key that the objects get.
        ErrorCode import(const GltfDocument& document, const char* name = "model.gltf")
        {
            write(name, document.text());
            return Scene::ImportAssetFile(m_scene, name);
        }
    };

    // Copies raw memory into a vector so that a pointer and size pair can be compared with == and
    // printed by gtest.
    std::vector<uint8> Bytes(const void* data, size_t size)
    {
        const uint8* bytes = static_cast<const uint8*>(data);
        return std::vector<uint8>(bytes, bytes + size);
    }

    // How many times each node record is reached from the animation's roots.
    void CountOwners(uint node, std::map<uint, uint>& owners)
    {
        // The count goes up before the lookup, so an id without a record is still seen. A record
        // under two parents is visited twice and ends at 2. The recursion ends where children run
        // out, so the records must not form a cycle, and it goes one call deeper per level.
        ++owners[node];
        if (const Scene::AnimationNode* record = Scene::s_nodes.find(node))
            for (uint child : record->m_children)
                CountOwners(child, owners);
    }

    // An animation that moves node `node` along x over one second.
    void AddTranslation(GltfDocument& document, int node, const char* interpolation = "LINEAR",
                        const char* path = "translation")
    {
        // With linear interpolation x equals the time, from 0 to 1. The key replaces the node's
        // own translation and is not added to it: a node at (1, 2, 3) is at (1, 0, 0) after one
        // second.
        const int input = document.addFloats({0.0f, 1.0f}, "SCALAR", 1);
        const int output = document.addFloats({0, 0, 0, 1, 0, 0}, "VEC3", 3);
        document.append("animations",
                        {{"name", "Move"},
                         {"samplers", {{{"input", input}, {"output", output}, {"interpolation", interpolation}}}},
                         {"channels", {{{"sampler", 0}, {"target", {{"node", node}, {"path", path}}}}}}});
    }
} // namespace

TEST(SceneGltfAccessors, ReadAccessorElementConvertsEveryComponentType)
{
    // value is written in the component's own binary form, and expected is what a float read has
    // to return.
    struct Case
    {
        const char* name;
        int componentType;
        bool normalized;
        double value;
        float expected;
    };
    // Normalised signed values are divided by the largest positive one and held at -1, so -128 /
    // 127 becomes -1 and -64 stays -64 / 127. Unsigned bytes divide by 255, which makes 51 into
    // 0.2. For the int, unsigned int and float cases the flag has no effect.
    const Case cases[] = {
        {"byte", GLTF_BYTE, false, -3, -3.0f},
        {"normalized byte -128", GLTF_BYTE, true, -128, -1.0f},
        {"normalized byte 127", GLTF_BYTE, true, 127, 1.0f},
        {"normalized byte -64", GLTF_BYTE, true, -64, float(-64.0 / 127.0)},
        {"normalized unsigned byte", GLTF_UNSIGNED_BYTE, true, 51, 0.2f},
        {"unsigned byte", GLTF_UNSIGNED_BYTE, false, 200, 200.0f},
        {"normalized short -32768", GLTF_SHORT, true, -32768, -1.0f},
        {"normalized short 32767", GLTF_SHORT, true, 32767, 1.0f},
        {"normalized unsigned short", GLTF_UNSIGNED_SHORT, true, 65535, 1.0f},
        {"normalized int ignores the flag", GLTF_INT, true, -5, -5.0f},
        {"unsigned int", GLTF_UNSIGNED_INT, true, 7, 7.0f},
        {"normalized float ignores the flag", GLTF_FLOAT, true, 2.5, 2.5f},
        {"double", 5130, false, 1e10, 1e10f},
    };
    for (const Case& c : cases)
    {
        // Eight bytes hold the widest component, a double. Narrower ones fill the front and leave
        // the rest zero.
        uint8 bytes[8] = {};
        switch (c.componentType)
        {
        // The value goes through int8 first, because converting a negative double straight to an
        // unsigned type is undefined.
        case GLTF_BYTE: bytes[0] = uint8(int8(c.value)); break;
        case GLTF_UNSIGNED_BYTE: bytes[0] = uint8(c.value); break;
        case GLTF_SHORT: { const int16 v = int16(c.value); std::memcpy(bytes, &v, 2); break; }
        case GLTF_UNSIGNED_SHORT: { const uint16 v = uint16(c.value); std::memcpy(bytes, &v, 2); break; }
        case GLTF_INT: { const std::int32_t v = std::int32_t(c.value); std::memcpy(bytes, &v, 4); break; }
        case GLTF_UNSIGNED_INT: { const uint v = uint(c.value); std::memcpy(bytes, &v, 4); break; }
        case GLTF_FLOAT: { const float v = float(c.value); std::memcpy(bytes, &v, 4); break; }
        default: std::memcpy(bytes, &c.value, 8); break;
        }
        // The fields are type, count, stride, normalised flag, data and component type. Type 65
        // has one component here, so a vec4 read from the same view fills x and leaves the others
        // 0.
        const Gltf::AccessorView view{65, 1, 8, uint8(c.normalized), bytes, c.componentType};
        EXPECT_EQ(Gltf::ReadAccessorElement<float>(view, 0), c.expected) << c.name;
        EXPECT_EQ(Gltf::ReadAccessorElement<glm::vec4>(view, 0), glm::vec4(c.expected, 0, 0, 0)) << c.name;
    }

    // Indices truncate toward zero; signed values wrap as integers do.
    const float floats[] = {2.9f, -0.5f, 3e9f};
    // 3e9 is exact in a float but too large for a signed 32-bit integer, so the conversion must
    // not pass through one. Index 3 lies one past the three elements and has to give 0 without
    // touching memory.
    const Gltf::AccessorView floatView{65, 3, 4, 0, reinterpret_cast<const uint8*>(floats), GLTF_FLOAT};
    EXPECT_EQ(Gltf::ReadAccessorElement<uint>(floatView, 0), 2u);
    EXPECT_EQ(Gltf::ReadAccessorElement<uint>(floatView, 1), 0u);
    EXPECT_EQ(Gltf::ReadAccessorElement<uint>(floatView, 2), 3000000000u);
    EXPECT_EQ(Gltf::ReadAccessorElement<uint>(floatView, 3), 0u) << "past the count";
    const std::int32_t minusOne = -1;
    // The bits of -1 are kept, which gives the largest uint. Clamping to 0 would be a different
    // rule.
    const Gltf::AccessorView intView{65, 1, 4, 0, reinterpret_cast<const uint8*>(&minusOne), GLTF_INT};
    EXPECT_EQ(Gltf::ReadAccessorElement<uint>(intView, 0), 0xffffffffu);

    // Components stop at the output's size, the type's size and the stride.
    const float values[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The values count up from 1, so each result tells which float was read: with a stride of 16
    // bytes, element 1 starts at the value 5.
    const uint8* data = reinterpret_cast<const uint8*>(values);
    EXPECT_EQ(Gltf::ReadAccessorElement<glm::vec2>(Gltf::AccessorView{4, 2, 16, 0, data, GLTF_FLOAT}, 1),
              glm::vec2(5, 6));
    // The type has two components, so z and w stay 0 although the stride would have room for 7 and
    // 8.
    EXPECT_EQ(Gltf::ReadAccessorElement<glm::vec4>(Gltf::AccessorView{2, 2, 16, 0, data, GLTF_FLOAT}, 1),
              glm::vec4(5, 6, 0, 0));
    // A stride of 8 bytes leaves room for two floats. Element 1 starts at 3 and reads 3 and 4; the
    // third component would belong to the next element, so it stays 0.
    EXPECT_EQ(Gltf::ReadAccessorElement<glm::vec3>(Gltf::AccessorView{3, 2, 8, 0, data, GLTF_FLOAT}, 1),
              glm::vec3(3, 4, 0));
    // Type 36 is a 4x4 matrix with sixteen components. The vec4 ends the read after four, so no
    // more than the first 16 bytes of data are touched even though the view describes 64 for each
    // element.
    EXPECT_EQ(Gltf::ReadAccessorElement<glm::vec4>(Gltf::AccessorView{36, 2, 64, 0, data, GLTF_FLOAT}, 0),
              glm::vec4(1, 2, 3, 4));
    // An empty view reads as zero, so a caller can use the result of a failed MakeAccessorView
    // without a check of its own.
    EXPECT_EQ(Gltf::ReadAccessorElement<glm::vec3>(Gltf::AccessorView{}, 0), glm::vec3(0.0f));
}

TEST(SceneGltfAccessors, MakeAccessorViewKeepsEveryElementInsideItsViewAndBuffer)
{
    // Sizes, offsets and strides are in bytes. An expectedCount of 0 stands for a refused
    // accessor.
    struct Case
    {
        const char* name;
        size_t bufferSize;
        size_t viewOffset, viewLength, viewStride;
        int viewBuffer;
        size_t accessorOffset, count;
        int type, componentType, bufferView;
        bool sparse;
        uint expectedCount;
    };
    // The shift needs a 64-bit size_t. As a count of 12-byte elements it is chosen to wrap: 2^62 *
    // 12 is 3 * 2^64, which comes out as 0 bytes and would seem to fit in any view.
    const size_t huge = size_t(1) << 62;
    // The last element needs its own size and not a full stride: three elements of 12 bytes at
    // stride 16 end at 2 * 16 + 12 = 44, so a view of 44 bytes is enough and one of 40 is not.
    // Likewise an offset of 40 plus 12 passes 48, and a view of 48 at offset 8 passes its buffer
    // of 48.
    const Case cases[] = {
        {"tightly packed", 48, 0, 48, 0, 0, 0, 4, 3, GLTF_FLOAT, 0, false, 4},
        {"strided, the last element inside", 44, 0, 44, 16, 0, 0, 3, 3, GLTF_FLOAT, 0, false, 3},
        {"strided, the last element past the view", 64, 0, 40, 16, 0, 0, 3, 3, GLTF_FLOAT, 0, false, 0},
        {"a view past its buffer", 48, 8, 48, 0, 0, 0, 1, 3, GLTF_FLOAT, 0, false, 0},
        {"an offset past the view", 48, 0, 48, 0, 0, 40, 1, 3, GLTF_FLOAT, 0, false, 0},
        {"a count past the view", 48, 0, 48, 0, 0, 0, 5, 3, GLTF_FLOAT, 0, false, 0},
        {"a count that overflows", 48, 0, 48, 0, 0, 0, huge, 3, GLTF_FLOAT, 0, false, 0},
        {"a stride that overflows", 48, 0, 48, huge, 0, 0, 2, 3, GLTF_FLOAT, 0, false, 0},
        {"a view offset that overflows", 48, huge * 3, huge * 2, 0, 0, 0, 1, 3, GLTF_FLOAT, 0, false, 0},
        {"an unknown type", 48, 0, 48, 0, 0, 0, 1, 5, GLTF_FLOAT, 0, false, 0},
        {"an unknown component type", 48, 0, 48, 0, 0, 0, 1, 3, 5127, 0, false, 0},
        {"a sparse accessor", 48, 0, 48, 0, 0, 0, 1, 3, GLTF_FLOAT, 0, true, 0},
        {"no view", 48, 0, 48, 0, 0, 0, 1, 3, GLTF_FLOAT, -1, false, 0},
        {"a view index past the views", 48, 0, 48, 0, 0, 0, 1, 3, GLTF_FLOAT, 1, false, 0},
        {"a buffer index past the buffers", 48, 0, 48, 0, 1, 0, 1, 3, GLTF_FLOAT, 0, false, 0},
        {"a 4x4 matrix", 64, 0, 64, 0, 0, 0, 1, 36, GLTF_FLOAT, 0, false, 1},
    };
    for (const Case& c : cases)
    {
        // One buffer, one view and one accessor, so index 1 is already out of range for each of
        // them.
        tinygltf::Model model;
        model.buffers.resize(1);
        model.buffers[0].data.resize(c.bufferSize);
        tinygltf::BufferView view;
        view.buffer = c.viewBuffer;
        view.byteOffset = c.viewOffset;
        view.byteLength = c.viewLength;
        view.byteStride = c.viewStride;
        model.bufferViews.push_back(view);
        tinygltf::Accessor accessor;
        accessor.bufferView = c.bufferView;
        accessor.byteOffset = c.accessorOffset;
        accessor.count = c.count;
        accessor.type = c.type;
        accessor.componentType = c.componentType;
        accessor.sparse.isSparse = c.sparse;
        model.accessors.push_back(accessor);
        const Gltf::AccessorView result = Gltf::MakeAccessorView(model, 0);
        // An accessor that does not fit is refused as a whole, with count 0 and no data; it is not
        // shortened to the elements that would fit.
        EXPECT_EQ(result.m_count, c.expectedCount) << c.name;
        EXPECT_EQ(result.m_data != nullptr, c.expectedCount != 0) << c.name;
        if (c.expectedCount != 0)
        {
            // A stride of 0 in the file means tightly packed, and the view then carries the
            // element's size: 12 bytes for three floats, 64 for the matrix.
            EXPECT_EQ(result.m_stride, c.viewStride != 0 ? c.viewStride : (c.type == 36 ? 64u : 12u)) << c.name;
        }
        EXPECT_EQ(Gltf::MakeAccessorView(model, 1).m_data, nullptr) << c.name;
        EXPECT_EQ(Gltf::MakeAccessorView(model, -1).m_data, nullptr) << c.name;
    }
}

TEST(SceneGltfAccessors, MaterialParametersLookInBothMaps)
{
    tinygltf::Material material;
    // These three helpers build the forms in which tinygltf holds a parameter: a single number, an
    // array of numbers, or an object of named numbers such as a texture reference.
    const auto number = [](double value) {
        tinygltf::Parameter parameter;
        parameter.number_value = value;
        parameter.has_number_value = true;
        return parameter;
    };
    const auto array = [](std::vector<double> values) {
        tinygltf::Parameter parameter;
        parameter.number_array = std::move(values);
        return parameter;
    };
    const auto texture = [](std::map<std::string, double> entries) {
        tinygltf::Parameter parameter;
        parameter.json_double_value = std::move(entries);
        return parameter;
    };
    material.values["baseColorFactor"] = array({0.5, 0.25, 1.0});
    material.values["metallicFactor"] = number(0.3);
    // Present but with neither a number nor an array, so it has to be treated like a parameter
    // that is absent.
    material.values["empty"] = tinygltf::Parameter();
    // The same name in both maps shows the order of the lookup: the expected 1 comes from values,
    // not the 2 from additionalValues.
    material.values["shadowed"] = number(1.0);
    material.additionalValues["shadowed"] = number(2.0);
    material.additionalValues["emissiveFactor"] = array({1.0, 0.5, 0.25});
    material.values["baseColorTexture"] = texture({{"index", 2}});
    material.values["onSetOne"] = texture({{"index", 3}, {"texCoord", 1}});
    material.values["onSetZero"] = texture({{"index", 4}, {"texCoord", 0}});
    material.values["noIndex"] = texture({{"texCoord", 0}});
    // 1e20 does not fit in an int, so it has to be refused before the conversion, whose result
    // would be undefined.
    material.values["hugeIndex"] = texture({{"index", 1e20}});
    material.additionalValues["normalTexture"] = texture({{"index", 5}, {"scale", 2}});

    // A single number fills all four components, and an array of three gets 1 as its fourth, which
    // serves as the opacity of a colour. A missing parameter gives nullopt, so the caller can tell
    // it from a factor of 0.
    const struct
    {
        const char* name;
        std::optional<glm::vec4> factor;
    } factors[] = {
        {"baseColorFactor", glm::vec4(0.5f, 0.25f, 1.0f, 1.0f)},
        {"metallicFactor", glm::vec4(0.3f)},
        {"emissiveFactor", glm::vec4(1.0f, 0.5f, 0.25f, 1.0f)},
        {"shadowed", glm::vec4(1.0f)},
        {"empty", std::nullopt},
        {"absent", std::nullopt},
    };
    for (const auto& f : factors)
        EXPECT_EQ(Gltf::GetMaterialFactor(material, f.name), f.factor) << f.name;

    // -1 stands for no usable texture. A reference to texture coordinate set 1 is turned down,
    // while a missing texCoord counts as set 0.
    const struct
    {
        const char* name;
        int index;
    } textures[] = {{"baseColorTexture", 2}, {"onSetOne", -1},     {"onSetZero", 4}, {"noIndex", -1},
                    {"hugeIndex", -1},       {"normalTexture", 5}, {"absent", -1}};
    for (const auto& t : textures)
        EXPECT_EQ(Gltf::GetMaterialTextureIndex(material, t.name), t.index) << t.name;
}

TEST_F(SceneGltf, ReadingPicksTheReaderByExtensionAndReportsFailures)
{
    GltfDocument document;
    // An empty scene keeps the successful cases free of other work, so the codes below speak for
    // the reading alone.
    document.m_json["scenes"] = {{{"nodes", nlohmann::json::array()}}};
    write("model.gltf", document.text());
    write("binary.GLB", document.glb());
    // Here and in the next line content and extension disagree. Both fail, which shows that the
    // extension picks the reader and the content is not examined to choose another; the upper-case
    // .GLB above shows that letter case does not matter.
    write("binary.gltf", document.glb());
    write("text.glb", document.text());
    write("broken.gltf", "{\"asset\": ");
    write("noext", document.text());
    struct Case
    {
        const char* name;
        ErrorCode code;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"model.gltf", 0, {}},
        {"binary.GLB", 0, {}},
        {"binary.gltf", 4, {"Unable to parse `binary.gltf'", "`parseGltfStream(filename)' failed"}},
        {"text.glb", 4, {"Unable to parse `text.glb'"}},
        {"broken.gltf", 4, {"Unable to parse `broken.gltf'"}},
        {"missing.gltf", 8, {"Unable to open file stream for `missing.gltf'"}},
        {"noext", 4, {"Unrecognized file with no extension `noext'"}},
    };
    for (const Case& c : cases)
    {
        // Created anew for each case, and before the import, so the counts and the order of lines
        // refer to this one file.
        LogCapture log;
        EXPECT_EQ(Scene::ImportAssetFile(m_scene, c.name), c.code) << c.name;
        for (const std::string& message : c.messages)
            EXPECT_EQ(log.count(message), 1u) << c.name << ": " << message;
        // The reader's own error text comes before the failure.
        if (c.code == 4 && std::string(c.name) != "noext")
        {
            ASSERT_GE(log.lines.size(), 2u) << c.name;
            EXPECT_EQ(log.lines[0].find("Unable to parse"), std::string::npos) << c.name;
        }
    }
    EXPECT_EQ(parseGltfStream(m_scene, nullptr), ERROR_CODE_INVALID_ARGUMENT);
}

// A folder, FIFO or device in place of a buffer file fails the read at once, naming the file.
TEST_F(SceneGltf, ABufferFileOfAnotherKindFailsTheReadAtOnce)
{
    GltfDocument document;
    // The buffer lives in a file of its own next to the model, so the read has to open data.bin by
    // its path.
    document.m_json["buffers"] = {{{"uri", "data.bin"}, {"byteLength", 4}}};
    document.m_json["scenes"] = {{{"nodes", nlohmann::json::array()}}};
    for (const auto& kind : TestSupport::SPECIAL_FILE_CASES)
    {
        const std::filesystem::path path = m_folder / "data.bin";
        TestSupport::MakeSpecialFile(kind.kind, path);
        LogCapture log;
        ErrorCode code = ERROR_CODE_NONE;
        // Opening a FIFO for reading blocks until a writer appears, so an import that opened it
        // without looking at its kind would hang. The helper runs the import and tells whether it
        // waited; the code comes out through the captured variable.
        EXPECT_FALSE(TestSupport::WaitsOnFifo(path, [&] { code = import(document); })) << kind.name;
        EXPECT_EQ(code, ERROR_CODE_INVALID_DATA) << kind.name;
        EXPECT_EQ(log.count("Not a regular file : " + path.string()), 1u) << kind.name;
        EXPECT_EQ(log.count("Unable to parse `model.gltf'"), 1u) << kind.name;
    }
}

TEST_F(SceneGltf, ImagesBecomeTexturesWithTheirBytesPending)
{
    // The texels differ, so the bytes compared at the end belong to a real picture and not to a
    // run of equal values.
    const std::vector<uint8> png = MakePng(4, 4, 3, [](int x, int y, uint8* texel) {
        texel[0] = uint8(x * 60);
        texel[1] = uint8(y * 60);
        texel[2] = 7;
    });
    const std::string pngText(png.begin(), png.end());
    write("images/wood.png", pngText);
    // On this platform a backslash is an ordinary character, so this is a single file whose name
    // contains one. Its texture is still called "back.png", because the name is cut after either
    // kind of slash.
    write("images\\back.png", pngText);
    // No scene: only the images are imported.
    GltfDocument document;
    // Image names follow the source: a file gives its file name even when "name" is set, embedded
    // data gives "name", and an image without either gets an empty one.
    document.append("images", {{"uri", "images/wood.png"}, {"name", "not used"}});
    document.append("images", {{"name", "Embedded"}, {"uri", "data:image/png;base64," + Base64(png)}});
    document.append("images", {{"bufferView", document.addBytes(png.data(), png.size())}, {"mimeType", "image/png"}});
    document.append("images", {{"uri", "images\\back.png"}});
    // A file that cannot be found costs a warning and its own texture. The import still succeeds,
    // and four of the five images arrive.
    document.append("images", {{"uri", "missing.png"}});
    document.append("materials", {{"name", "Never made"}});
    LogCapture log;
    ASSERT_EQ(import(document), 0u);
    EXPECT_EQ(log.count("missing.png"), 1u) << "the reader's warning";
    const char* names[] = {"wood.png", "Embedded", "", "back.png"};
    ASSERT_EQ(count<Texture>(), 4u);
    ASSERT_EQ(Scene::s_pendingTextures.size(), 4u);
    // Without a scene the import ends after the images, so the material in the document is not
    // made.
    EXPECT_EQ(count<Material>(), 0u);
    for (uint i = 0; i < 4; ++i)
    {
        const ObjectRef<Texture> texture = at<Texture>(i);
        EXPECT_EQ(nameOf(texture), names[i]) << i;
        EXPECT_STREQ(m_scene.getObjectAssetKey(texture), "model.gltf") << i;
        // The pending list has the same order as the textures, and each entry refers to its
        // texture by handle.
        const Scene::PendingTexture& pending = Scene::s_pendingTextures[i];
        EXPECT_EQ(pending.m_texture.m_id, texture.m_id) << i;
        EXPECT_EQ(pending.m_flipVertically, 0u) << i;
        // What waits is the encoded PNG, byte for byte, so decoding has not happened at this
        // point.
        EXPECT_EQ(Bytes(pending.m_data, pending.m_size), png) << i;
    }
}

TEST_F(SceneGltf, AnImageOutsideItsBufferFailsTheRead)
{
    GltfDocument document;
    // Starts like a PNG but holds no image. The range check has to stop the read before any
    // decoder gets to see it.
    const uint8 bytes[16] = {0x89, 'P', 'N', 'G'};
    document.addBytes(bytes, sizeof(bytes));
    // 8 + 4096 bytes end far beyond the 16 that the buffer has. addBytes made view 0, so the image
    // below has to name view 1.
    document.append("bufferViews", {{"buffer", 0}, {"byteOffset", 8}, {"byteLength", 4096}});
    document.append("images", {{"bufferView", 1}, {"mimeType", "image/png"}});
    LogCapture log;
    EXPECT_EQ(import(document), ERROR_CODE_INVALID_DATA);
    EXPECT_EQ(log.count("image[0] lies outside its buffer"), 1u);
    EXPECT_TRUE(Scene::s_pendingTextures.empty());
}

TEST_F(SceneGltf, ATextureThatCannotBeMadeFailsTheRead)
{
    std::vector<ObjectRef<Texture>> filler;
    // Fills the pool completely, so the first texture of the import already fails.
    while (count<Texture>() < m_scene.getPool<Texture>().m_capacity)
    {
        filler.push_back(m_scene.createObject<Texture>(nullptr, nullptr));
        ASSERT_TRUE(filler.back().isValid());
    }
    GltfDocument document;
    const std::vector<uint8> png = MakePng(1, 1, 3, [](int, int, uint8* texel) { texel[0] = texel[1] = texel[2] = 9; });
    document.append("images", {{"name", "Full"}, {"uri", "data:image/png;base64," + Base64(png)}});
    LogCapture log;
    // A texture that cannot be made fails the whole import, unlike Materials and Cameras, where
    // the tests below expect code 0. Nothing may stay pending, because an entry without its
    // texture would have no owner.
    EXPECT_EQ(import(document), ERROR_CODE_INVALID_DATA);
    EXPECT_EQ(log.count("Failed to create texture object `Full'"), 1u);
    EXPECT_TRUE(Scene::s_pendingTextures.empty());
}

TEST_F(SceneGltf, MaterialsTakeTheirFactorsFlagsAndMaps)
{
    GltfDocument document;
    document.m_json["scenes"] = {{{"nodes", nlohmann::json::array()}}};
    const std::vector<uint8> png = MakePng(1, 1, 3, [](int, int, uint8* texel) { texel[0] = texel[1] = texel[2] = 9; });
    document.append("images", {{"uri", "data:image/png;base64," + Base64(png)}});
    document.append("textures", {{"source", 0}});
    // Image 5 does not exist, so the last material, which uses this texture, must end up without a
    // map and not fail.
    document.append("textures", {{"source", 5}});
    const nlohmann::json map = {{"index", 0}};
    // Three colour numbers instead of four leave the opacity at 1. All maps refer to the same
    // texture entry, so one Texture has to appear in five slots.
    document.append("materials", {{"name", "Paint"},
                                  {"pbrMetallicRoughness",
                                   {{"baseColorFactor", {0.5, 0.25, 1.0}},
                                    {"metallicFactor", 0.25},
                                    {"roughnessFactor", 0.5},
                                    {"baseColorTexture", map},
                                    {"metallicRoughnessTexture", map}}},
                                  {"emissiveFactor", {1.0, 0.5, 0.0}},
                                  {"emissiveTexture", map},
                                  {"normalTexture", map},
                                  {"occlusionTexture", map},
                                  {"doubleSided", true}});
    // The fourth colour number becomes the opacity. The map asks for texture coordinate set 1,
    // which is not supported, so the slot stays empty while the factor is kept.
    document.append("materials", {{"name", "Glass"},
                                  {"pbrMetallicRoughness",
                                   {{"baseColorFactor", {1.0, 1.0, 1.0, 0.5}},
                                    {"baseColorTexture", {{"index", 0}, {"texCoord", 1}}}}}});
    // An empty object shows the defaults: white, opaque, without emission, and 1 for both
    // metallicity and roughness.
    document.append("materials", nlohmann::json::object());
    document.append("materials", {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 1}}}}}});
    ASSERT_EQ(import(document), 0u);
    ASSERT_EQ(count<Texture>(), 1u);
    const ObjectRef<Texture> texture = at<Texture>(0);

    struct Expected
    {
        const char* name;
        glm::vec3 albedo;
        float opacity;
        glm::vec3 emissivity;
        float metallicity, roughness;
        uint flags;
        bool albedoMap, otherMaps;
    };
    // "Paint" is the one double-sided material and the one with flags 3; the others have 2.
    const Expected expected[] = {
        {"Paint", {0.5f, 0.25f, 1.0f}, 1.0f, {1.0f, 0.5f, 0.0f}, 0.25f, 0.5f, 3, true, true},
        {"Glass", glm::vec3(1.0f), 0.5f, glm::vec3(0.0f), 1.0f, 1.0f, 2, false, false},
        {"", glm::vec3(1.0f), 1.0f, glm::vec3(0.0f), 1.0f, 1.0f, 2, false, false},
        {"", glm::vec3(1.0f), 1.0f, glm::vec3(0.0f), 1.0f, 1.0f, 2, false, false},
    };
    ASSERT_EQ(count<Material>(), 4u);
    for (uint i = 0; i < 4; ++i)
    {
        const Expected& e = expected[i];
        const ObjectRef<Material> handle = at<Material>(i);
        const Material& material = *handle.resolve();
        EXPECT_EQ(nameOf(handle), e.name) << i;
        EXPECT_STREQ(m_scene.getObjectAssetKey(handle), "model.gltf") << i;
        EXPECT_EQ(material.m_albedo, e.albedo) << i;
        EXPECT_EQ(material.m_opacity, e.opacity) << i;
        EXPECT_EQ(material.m_emissivity, e.emissivity) << i;
        EXPECT_EQ(material.m_metallicity, e.metallicity) << i;
        EXPECT_EQ(material.m_roughness, e.roughness) << i;
        EXPECT_EQ(material.m_flags, e.flags) << i;
        // An empty slot has id 0, so the same comparison covers materials with a map and those
        // without.
        EXPECT_EQ(material.m_albedoMap.m_id, e.albedoMap ? texture.m_id : 0u) << i;
        for (const ObjectRef<Texture>* slot : {&material.m_emissivityMap, &material.m_roughnessMap,
                                               &material.m_normalMap, &material.m_aoMap})
            EXPECT_EQ(slot->m_id, e.otherMaps ? texture.m_id : 0u) << i;
        // glTF keeps metallicity and roughness in one image, and the import puts it in the
        // roughness slot. The separate metallicity slot therefore stays empty, even for "Paint".
        EXPECT_FALSE(material.m_metallicityMap.isValid()) << i;
    }
}

TEST_F(SceneGltf, AMaterialThatCannotBeMadeStopsTheMaterials)
{
    std::vector<ObjectRef<Material>> filler;
    // One slot stays free, so "first" is made and "second" is the one that fails.
    while (count<Material>() + 1 < m_scene.getPool<Material>().m_capacity)
        filler.push_back(m_scene.createObject<Material>(nullptr));
    GltfDocument document;
    document.m_json["scenes"] = {{{"nodes", nlohmann::json::array()}}};
    for (const char* name : {"first", "second", "third"})
        document.append("materials", {{"name", name}});
    LogCapture log;
    // Running out of Materials does not fail the import. The loop ends at "second", and trying
    // "third" as well would log the message twice.
    EXPECT_EQ(import(document), 0u);
    EXPECT_EQ(log.count("Failed to create material object `second'"), 1u);
    EXPECT_EQ(log.count("Failed to create material object"), 1u) << "no further attempt";
    EXPECT_EQ(count<Material>(), m_scene.getPool<Material>().m_capacity);
}

TEST_F(SceneGltf, CamerasStayOnlyWhereAnAnimatedNodeHoldsThem)
{
    GltfDocument document;
    // Node 0 is animated and holds a camera, node 1 holds one without being animated, and node 2
    // is the parent of the animated node 3. The animations thus reach cameras 0, 2 and 3, and
    // camera 2 is orthographic, which leaves two.
    document.m_json["scenes"] = {{{"nodes", {0, 1, 2}}}};
    document.append("nodes", {{"name", "Rig"}, {"camera", 0}, {"translation", {1.0, 2.0, 3.0}}});
    document.append("nodes", {{"camera", 1}});
    document.append("nodes", {{"camera", 2}, {"children", {3}}});
    document.append("nodes", {{"camera", 3}});
    document.append("cameras", {{"name", "Held"},
                                {"type", "perspective"},
                                {"perspective", {{"aspectRatio", 1.5}, {"yfov", 0.8}, {"znear", 0.5}}}});
    document.append("cameras", {{"name", "Unheld"}, {"type", "perspective"}, {"perspective", {{"yfov", 0.5}, {"znear", 1}}}});
    document.append("cameras",
                    {{"name", "Flat"},
                     {"type", "orthographic"},
                     {"orthographic", {{"xmag", 1}, {"ymag", 1}, {"znear", 0.1}, {"zfar", 10}}}});
    document.append("cameras", {{"name", "Child"}, {"type", "perspective"}, {"perspective", {{"yfov", 0.5}, {"znear", 1}}}});
    AddTranslation(document, 0);
    AddTranslation(document, 3);
    ASSERT_EQ(import(document), 0u);

    ASSERT_EQ(count<Camera>(), 2u) << "the unheld and the orthographic camera are gone";
    const ObjectRef<Camera> held = at<Camera>(0);
    const Camera& camera = *held.resolve();
    EXPECT_EQ(nameOf(held), "Held");
    EXPECT_EQ(nameOf(at<Camera>(1)), "Child");
    EXPECT_EQ(camera.m_cameraType, Camera::TYPE_PERSPECTIVE);
    EXPECT_EQ(camera.m_flags, 5u);
    EXPECT_EQ(camera.m_aspect, 1.5f);
    EXPECT_EQ(camera.m_fovY, 0.8f);
    // The file says 0.5, but its near distance is not taken over.
    EXPECT_EQ(camera.m_near, 0.1f) << "near and far keep their defaults";
    EXPECT_EQ(camera.m_far, 10000.0f);
    // The eye is the node's position, and the camera looks along the node's negative z axis at a
    // point one unit away: (1, 2, 3) leads to (1, 2, 2).
    EXPECT_EQ(camera.m_eye, glm::vec3(1, 2, 3));
    EXPECT_EQ(camera.m_center, glm::vec3(1, 2, 2));
    EXPECT_EQ(camera.m_up, glm::vec3(0, 1, 0));
    EXPECT_EQ(at<Camera>(1).resolve()->m_aspect, 0.0f) << "no aspect ratio in the file";

    const uint animation = at<Animation>(0).resolve()->m_id;
    EXPECT_TRUE(Scene::AnimationHasCamera(animation));
    EXPECT_TRUE(Scene::AnimationDrivesCamera(animation, camera.m_id));
    // An id that belongs to no object gives false in both queries and must not match a node
    // without a camera.
    EXPECT_FALSE(Scene::AnimationDrivesCamera(animation, ObjectBase::NO_ID));
    EXPECT_FALSE(Scene::AnimationHasCamera(ObjectBase::NO_ID));

    // The camera follows its node: one second on, the node has moved one unit along x.
    Scene::EvaluateAnimation(animation, 1.0f);
    // The key of (1, 0, 0) replaces the node's translation of (1, 2, 3), so y and z drop to 0.
    EXPECT_EQ(camera.m_eye, glm::vec3(1, 0, 0));
}

TEST_F(SceneGltf, ACameraThatCannotBeMadeStopsTheCameras)
{
    std::vector<ObjectRef<Camera>> filler;
    // One slot stays free for "first". It has to be occupied still when "second" is tried, so
    // cameras that no node holds are removed after the creation loop and not during it.
    while (count<Camera>() + 1 < m_scene.getPool<Camera>().m_capacity)
        filler.push_back(m_scene.createObject<Camera>());
    GltfDocument document;
    document.m_json["scenes"] = {{{"nodes", nlohmann::json::array()}}};
    for (const char* name : {"first", "second", "third"})
        document.append("cameras", {{"name", name}, {"type", "perspective"}, {"perspective", {{"yfov", 1}, {"znear", 1}}}});
    LogCapture log;
    EXPECT_EQ(import(document), 0u);
    EXPECT_EQ(log.count("Failed to create camera object `second'"), 1u);
    EXPECT_EQ(log.count("Failed to create camera object"), 1u);
    // The nodes are empty, so "first" is removed again and the pool ends one short of full, as it
    // began.
    EXPECT_EQ(count<Camera>(), m_scene.getPool<Camera>().m_capacity - 1) << "the first one was not held";
}

TEST_F(SceneGltf, ChannelsOutsideTheSupportedSubsetAddNoTrack)
{
    // animations and tracks are the numbers expected after the import; node and sampler are the
    // indices that the channel names.
    struct Case
    {
        const char* name;
        const char* interpolation;
        const char* path;
        int node;
        int sampler;
        std::vector<float> output;
        uint animations;
        uint tracks;
    };
    // Two keys of three numbers, matching the two times in the input accessor.
    const std::vector<float> two = {0, 0, 0, 1, 0, 0};
    // A channel with an unsupported interpolation or path, unequal counts or an index out of range
    // leaves no Animation at all. A channel to a valid node that the scene does not contain is
    // different: the Animation is made but has no track. In "counts differ" there are three values
    // for two times.
    const Case cases[] = {
        {"linear", "LINEAR", "translation", 0, 0, two, 1, 1},
        {"step", "STEP", "scale", 0, 0, two, 1, 1},
        {"rotation", "LINEAR", "rotation", 0, 0, {0, 0, 0, 1, 0, 0, 1, 0}, 1, 1},
        {"cubic spline", "CUBICSPLINE", "translation", 0, 0, two, 0, 0},
        {"weights", "LINEAR", "weights", 0, 0, two, 0, 0},
        {"counts differ", "LINEAR", "translation", 0, 0, {0, 0, 0, 1, 0, 0, 2, 0, 0}, 0, 0},
        {"sampler past the samplers", "LINEAR", "translation", 0, 1, two, 0, 0},
        {"node past the nodes", "LINEAR", "translation", 2, 0, two, 0, 0},
        {"a node outside the scene", "LINEAR", "translation", 1, 0, two, 1, 0},
    };
    for (const Case& c : cases)
    {
        GltfDocument document;
        document.m_json["scenes"] = {{{"nodes", {0}}}};
        document.append("nodes", {{"name", "In"}});
        document.append("nodes", {{"name", "Out"}});
        const int input = document.addFloats({0.0f, 1.0f}, "SCALAR", 1);
        // Rotations are quaternions with four numbers, so both the type and the number of
        // components follow the path.
        const int output = document.addFloats(c.output, c.path == std::string("rotation") ? "VEC4" : "VEC3",
                                              c.path == std::string("rotation") ? 4 : 3);
        document.append("animations",
                        {{"name", c.name},
                         {"samplers", {{{"input", input}, {"output", output}, {"interpolation", c.interpolation}}}},
                         {"channels", {{{"sampler", c.sampler}, {"target", {{"node", c.node}, {"path", c.path}}}}}}});
        const uint records = Scene::s_nodes.m_count;
        ASSERT_EQ(import(document), 0u) << c.name;
        ASSERT_EQ(count<Animation>(), c.animations) << c.name;
        // The scene holds node 0 alone, so a working track needs one record, and a channel without
        // a track must not leave any behind.
        EXPECT_EQ(Scene::s_nodes.m_count - records, c.tracks) << c.name;
        if (c.animations == 1)
        {
            const ObjectRef<Animation> animation = at<Animation>(0);
            EXPECT_EQ(nameOf(animation), c.name);
            const Scene::AnimationData& data = *Scene::s_animationData.find(animation.resolve()->m_id);
            ASSERT_EQ(data.m_tracks.size(), c.tracks) << c.name;
            EXPECT_EQ(data.m_roots.size(), c.tracks) << c.name;
            if (c.tracks == 1)
            {
                const Scene::AnimationTrack& track = data.m_tracks[0];
                EXPECT_EQ(track.m_node, data.m_roots[0]) << c.name;
                EXPECT_EQ(track.m_times, (std::vector<float>{0.0f, 1.0f})) << c.name;
                EXPECT_EQ(track.m_interpolation, std::string(c.interpolation) == "STEP" ? 1u : 0u) << c.name;
                // Values are stored as vec4 for all paths. A quaternion keeps its four numbers in
                // the file's order, and three-component keys get 0 as the fourth.
                const glm::vec4 last = track.m_path == Scene::AnimationTrack::ANIMATION_PATH_ROTATION
                                           ? glm::vec4(0, 0, 1, 0)
                                           : glm::vec4(1, 0, 0, 0);
                EXPECT_EQ(track.m_values.back(), last) << c.name;
                // The record is a root held by this one Animation, so its count is 1.
                EXPECT_EQ(*Scene::s_nodeRefCounts.find(track.m_node), 1) << c.name;
                ASSERT_NE(Scene::s_nodePoses.find(track.m_node), nullptr) << c.name;
                // In the "step" case the first key is a scale of 0. A pose of 1 therefore shows
                // that the import stores the node's own values and does not apply the animation
                // yet.
                EXPECT_EQ(Scene::s_nodePoses.find(track.m_node)->m_scale, glm::dvec3(1.0)) << "the rest pose";
            }
        }
        m_scene.clear();
        EXPECT_EQ(Scene::s_nodes.m_count, records) << c.name;
    }
}

TEST_F(SceneGltf, MalformedNodeGraphsImportEachNodeOnce)
{
    // children[i] lists the children of node i, animated is the node with the track, records is
    // the number of node records expected, and rootRecords is how many of them have no parent.
    struct Case
    {
        const char* name;
        std::vector<int> roots;
        std::vector<std::vector<int>> children;
        int animated;
        uint records;
        uint rootRecords;
    };
    // Node i has node i + 1 as its child, and the last one has none.
    std::vector<std::vector<int>> chain(3000);
    for (int i = 0; i + 1 < 3000; ++i)
        chain[size_t(i)] = {i + 1};
    // Records are made for the animated node, the nodes above it and those below it. In "a tree"
    // that is nodes 0 and 2, because node 1 is on neither side. In the malformed graphs a node
    // belongs to the first place that reaches it: under two parents, node 2 goes to root 0, so
    // root 1 leads to nothing animated and gets no record.
    const Case cases[] = {
        {"a tree", {0}, {{1, 2}, {}, {}}, 2, 2, 1},
        {"a cycle", {0}, {{1}, {0}}, 1, 2, 1},
        {"a node under two parents", {0, 1}, {{2}, {2}, {}}, 2, 2, 1},
        {"a root listed twice", {0, 0}, {{1}, {}}, 1, 2, 1},
        {"a root that is also a child", {0, 1}, {{1}, {}}, 1, 2, 1},
        {"a node that is its own child", {0}, {{0, 1}, {}}, 1, 2, 1},
        {"a deep chain animated near its top", {0}, chain, 500, 3000, 1},
        {"a deep chain animated near its leaf", {0}, chain, 2500, 3000, 1},
    };
    for (const Case& c : cases)
    {
        GltfDocument document;
        document.m_json["scenes"] = {{{"nodes", c.roots}}};
        // A leaf is written as an empty object, without a children key.
        for (const std::vector<int>& children : c.children)
            document.append("nodes", children.empty() ? nlohmann::json::object() : nlohmann::json{{"children", children}});
        AddTranslation(document, c.animated);
        const uint before = Scene::s_nodes.m_count;
        ASSERT_EQ(import(document), 0u) << c.name;
        EXPECT_EQ(Scene::s_nodes.m_count - before, c.records) << c.name;
        const Scene::AnimationData& data = *Scene::s_animationData.find(at<Animation>(0).resolve()->m_id);
        EXPECT_EQ(data.m_roots.size(), c.rootRecords) << c.name;
        EXPECT_EQ(data.m_tracks.size(), c.records != 0 ? 1u : 0u) << c.name;
        // Every record is reached exactly once: one owner each.
        std::map<uint, uint> owners;
        // Walks from all roots, so a record reached from two of them would be counted twice. The
        // size of the map then shows whether each record was reached at all.
        for (uint root : data.m_roots)
            CountOwners(root, owners);
        EXPECT_EQ(owners.size(), c.records) << c.name;
        for (const auto& [node, reached] : owners)
            EXPECT_EQ(reached, 1u) << c.name << ": node record " << node;
        m_scene.clear();
        EXPECT_EQ(Scene::s_nodes.m_count, before) << c.name;
    }
}

TEST_F(SceneGltf, AnAnimatedChainOfAnyDepthImportsEvaluatesCopiesAndReleases)
{
    // 100,000 nodes, each half a unit along z from its parent, the camera on the last one and
    // the animation on the first. The plain chain and its leaf mesh are a GPU test.
    constexpr int LENGTH = 100000;
    GltfDocument document;
    // The depth rules out one call per level in import, evaluation, copying and release, each of
    // which is exercised below.
    document.addNodeChain(LENGTH, "camera");
    document.append("cameras", {{"type", "perspective"}, {"perspective", {{"yfov", 0.5}, {"znear", 1}}}});
    AddTranslation(document, 0);
    LogCapture log;
    ASSERT_EQ(import(document), 0u);
    EXPECT_EQ(log.lines, std::vector<std::string>());

    // The animated node is the first one, so all nodes are below it or the node itself and each
    // needs a record.
    EXPECT_EQ(Scene::s_nodes.m_count - m_nodeCount, uint(LENGTH));
    ASSERT_EQ(count<Camera>(), 1u);
    const Camera& camera = *at<Camera>(0).resolve();
    EXPECT_EQ(camera.m_eye, glm::vec3(0, 0, 50000));
    const uint animation = at<Animation>(0).resolve()->m_id;
    EXPECT_TRUE(Scene::AnimationHasCamera(animation));
    EXPECT_TRUE(Scene::AnimationDrivesCamera(animation, camera.m_id));
    EXPECT_FALSE(Scene::AnimationHasMeshes(animation));
    // The root's key replaces its own half unit: one unit along x, the rest of the chain.
    Scene::EvaluateAnimation(animation, 1.0f);
    // The key has z = 0, so the root's half unit is lost and 99,999 * 0.5 = 49,999.5 remain.
    EXPECT_EQ(camera.m_eye, glm::vec3(1, 0, 49999.5f));

    const ObjectRef<Camera> target = m_scene.createObject<Camera>();
    const ObjectRef<Animation> copy =
        Scene::CreateRetargetedCameraAnimation(m_scene, at<Animation>(0), at<Camera>(0), target);
    ASSERT_TRUE(copy.isValid());
    // The copy gets a full set of records of its own, which is why its evaluation can leave the
    // source camera where it was.
    EXPECT_EQ(Scene::s_nodes.m_count - m_nodeCount, uint(2 * LENGTH));
    Scene::EvaluateAnimation(copy.resolve()->m_id, 0.5f);
    EXPECT_EQ(target.resolve()->m_eye, glm::vec3(0.5f, 0, 49999.5f));
    EXPECT_EQ(camera.m_eye, glm::vec3(1, 0, 49999.5f)) << "the source stays";

    m_scene.destroyObject(copy);
    // Half of the records go with the copy; the source animation still owns the others.
    EXPECT_EQ(Scene::s_nodes.m_count - m_nodeCount, uint(LENGTH));
    clearScene();
    EXPECT_EQ(Scene::s_nodes.m_count, m_nodeCount);
    EXPECT_EQ(Scene::s_nodePoses.m_count, m_poseCount);
}

TEST_F(SceneGltf, TheFilesNodesGoWithItsLastAnimation)
{
    GltfDocument document;
    document.m_json["scenes"] = {{{"nodes", {0}}}};
    // The track is on the child, so the root gets a record just for being its parent.
    document.append("nodes", {{"children", {1}}, {"translation", {0.0, 5.0, 0.0}}});
    document.append("nodes", nlohmann::json::object());
    // Both animations move the same node, so they have to share one set of records instead of
    // building it twice.
    AddTranslation(document, 1);
    AddTranslation(document, 1, "STEP");
    const uint before = Scene::s_nodes.m_count;
    ASSERT_EQ(import(document), 0u);
    ASSERT_EQ(count<Animation>(), 2u);
    const Scene::AnimationData& first = *Scene::s_animationData.find(at<Animation>(0).resolve()->m_id);
    // Copied, because the data it comes from goes away with the first Animation below, and the ids
    // are needed after that.
    const std::vector<uint> roots = first.m_roots;
    ASSERT_EQ(roots.size(), 1u);
    const uint root = roots[0];
    const uint child = Scene::s_nodes.find(root)->m_children.at(0);
    EXPECT_EQ(Scene::s_animationData.find(at<Animation>(1).resolve()->m_id)->m_roots, roots);
    // Each Animation counts once on every record it reaches, children included, not on the roots
    // alone.
    for (uint node : {root, child})
        EXPECT_EQ(*Scene::s_nodeRefCounts.find(node), 2) << node;
    EXPECT_EQ(Scene::s_nodePoses.find(root), nullptr) << "only animated nodes have a pose";
    // Column 3 of the matrix is the translation. A node without a pose keeps its place in the
    // matrix, in double precision.
    EXPECT_EQ(Scene::s_nodes.find(root)->m_localMatrix[3], glm::dvec4(0, 5, 0, 1));

    m_scene.destroyObject(at<Animation>(0));
    // The second Animation still uses both records, so they have to survive with a count of 1.
    for (uint node : {root, child})
    {
        ASSERT_NE(Scene::s_nodeRefCounts.find(node), nullptr) << node;
        EXPECT_EQ(*Scene::s_nodeRefCounts.find(node), 1) << node;
    }
    // Position 0 is now the Animation that is left, the last owner of the records.
    m_scene.destroyObject(at<Animation>(0));
    EXPECT_EQ(Scene::s_nodes.m_count, before);
    // The ids have to be given back as well as the records and poses; an id left in use could not
    // be handed out again.
    for (uint node : {root, child})
    {
        EXPECT_EQ(Scene::s_nodes.find(node), nullptr) << node;
        EXPECT_EQ(Scene::s_nodePoses.find(node), nullptr) << node;
        EXPECT_FALSE(Scene::s_nodeIds.isInUse(node)) << node;
    }
}

TEST_F(SceneGltf, EveryTestModelImportsOrFailsWithACode)
{
    // The real files of the test-model package, malformed ones included; without a vertex data
    // store every upload fails cleanly and everything before it still runs.
    const std::vector<std::string> files = TestModelFiles();
    ASSERT_GE(files.size(), 70u) << "install assimp-testmodels";
    // The file names are relative to this directory, so it has to be set before the loop.
    std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", TEST_MODEL_ROOT);
    uint imported = 0;
    for (const std::string& file : files)
    {
        const ErrorCode code = Scene::ImportAssetFile(m_scene, file.c_str());
        EXPECT_TRUE(code == ERROR_CODE_NONE || code == ERROR_CODE_INVALID_DATA) << file << ": code " << code;
        imported += code == ERROR_CODE_NONE;
        for (uint i = 0; i < count<Animation>(); ++i)
        {
            const Animation& animation = *at<Animation>(i).resolve();
            // The middle time is fixed, so it may lie outside a short or late animation, and
            // evaluation has to cope with that as well as with both ends.
            for (float time : {animation.getStartTime(), 0.5f, animation.getEndTime()})
                Scene::EvaluateAnimation(animation.m_id, time);
        }
        clearScene();
        EXPECT_EQ(Scene::s_nodes.m_count, m_nodeCount) << file;
    }
    // Failing is allowed for a single file, so this lower limit is what notices an importer that
    // refuses nearly everything.
    EXPECT_GE(imported, files.size() / 2);
}

TEST_F(SceneGltf, AnAnimationThatCannotBeMadeLeavesNoNodes)
{
    std::vector<ObjectRef<Animation>> filler;
    // No slot is left, so creating "Move" has to fail after the file has been read.
    while (count<Animation>() < m_scene.getPool<Animation>().m_capacity)
        filler.push_back(m_scene.createObject<Animation>());
    GltfDocument document;
    document.m_json["scenes"] = {{{"nodes", {0}}}};
    document.append("nodes", {{"children", {1}}});
    document.append("nodes", nlohmann::json::object());
    AddTranslation(document, 1);
    LogCapture log;
    // As with Materials and Cameras, the failure is logged and the import still returns 0.
    ASSERT_EQ(import(document), 0u);
    EXPECT_EQ(log.count("Failed to create animation object `Move'"), 1u);
    // Records made for it would be owned by no Animation and never released.
    EXPECT_EQ(Scene::s_nodes.m_count, m_nodeCount);
    EXPECT_EQ(Scene::s_nodePoses.m_count, m_poseCount);
}

TEST_F(SceneGltf, TheDefaultSceneIndexIsClampedToTheScenes)
{
    // scene is the index written to the file, with -1 for none. records tells which scene was
    // imported, since the animated node belongs to the second one alone.
    const struct
    {
        const char* name;
        int scene;
        uint records;
    } cases[] = {{"past the scenes", 7, 1}, {"the second", 1, 1}, {"the first", 0, 0}, {"none given", -1, 0}};
    for (const auto& c : cases)
    {
        GltfDocument document;
        // Node 0 is in scene 0 and node 1 in scene 1. Index 7 is brought down to the last scene,
        // 1, and so gives a record; without an index the first scene is used, which gives none.
        document.m_json["scenes"] = {{{"nodes", {0}}}, {{"nodes", {1}}}};
        if (c.scene >= 0)
            document.m_json["scene"] = c.scene;
        document.append("nodes", nlohmann::json::object());
        document.append("nodes", nlohmann::json::object());
        AddTranslation(document, 1);
        ASSERT_EQ(import(document), 0u) << c.name;
        EXPECT_EQ(Scene::s_nodes.m_count - m_nodeCount, c.records) << c.name;
        clearScene();
    }
}
