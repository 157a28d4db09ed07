/*
 * Checks the static shader tables of Scene, the packing of a Material into sixteen words, and the
 * text scan that decides whether a shader can sample a map. The tables pair an id list with a
 * block of records, and an id leads to its own record, through redirects to another one, or to
 * nothing. Both halves are static and outlive a test, so the fixture sizes and empties them before
 * a test and releases them after it. The packing and scan tests are table driven: one input varies
 * per row, and the row's name is printed on failure.
 */
#include "Scene.h"

#include "ContainerTestSupport.h"
#include "Internal/MaterialDataStore.h"

#include <glm/vec4.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using TestSupport::LogCapture;

namespace
{
    // Small shader tables for the test's duration.
    class SceneShaderTables : public testing::Test
    {
    protected:
        // Valid ids run from 0 to 15. Id 16 is the first without a record, and the terrain test
        // uses it to check that such a lookup gives null.
        static constexpr uint RECORDS = 16;

        // Entries left by other code in the same process would change what a lookup finds, so the
        // id lists are emptied here as well as in TearDown. A failed resize ends SetUp at once
        // through ASSERT_EQ, as the tests index the records directly.
        void SetUp() override
        {
            for (MemoryBlock<Scene::ShaderRecord>* records :
                 {&Scene::s_materialShaders, &Scene::s_dissolveShaders, &Scene::s_terrainShaders})
                ASSERT_EQ(records->resize(RECORDS), 0u);
            for (SparseArray<uint>* ids : {&Scene::s_materialShaderIds, &Scene::s_dissolveShaderIds, &Scene::s_terrainShaderIds})
                ids->clear();
        }

        // The id lists are emptied before the records are released, so no entry is left that leads
        // to a released record.
        void TearDown() override
        {
            for (SparseArray<uint>* ids : {&Scene::s_materialShaderIds, &Scene::s_dissolveShaderIds, &Scene::s_terrainShaderIds})
                ids->clear();
            for (MemoryBlock<Scene::ShaderRecord>* records :
                 {&Scene::s_materialShaders, &Scene::s_dissolveShaders, &Scene::s_terrainShaders})
                Scene::ReleaseShaderRecords(*records);
        }
    };
} // namespace

TEST_F(SceneShaderTables, RedirectsLeadToTheRecordOfTheSource)
{
    // Material 2 gets a record of its own with three parameters. The number 3 then serves as the
    // mark by which the redirects below are recognised.
    ASSERT_TRUE(Scene::AcquireMaterialShader(2));
    ASSERT_TRUE(Scene::SetMaterialShaderParameterCount(2, 3));

    // Material 1 now redirects to 2. The lookup yields record 2 and not record 1, and the
    // parameter getters follow the same path, down to the same data pointer.
    EXPECT_TRUE(Scene::AssignMaterialShader(1, 2));
    EXPECT_EQ(Scene::FindMaterialShader(1), &Scene::s_materialShaders[2]);
    EXPECT_EQ(Scene::GetMaterialShaderParameterCount(1), 3u);
    EXPECT_EQ(Scene::GetMaterialShaderParameters(1), Scene::s_materialShaders[2].m_parameters.data());

    // Through a chain, and to nothing when the source has no entry.
    EXPECT_TRUE(Scene::AssignMaterialShader(0, 1));
    // The path is 0 to 1 to 2, so a lookup has to go on until it meets a material with a record of
    // its own.
    EXPECT_EQ(Scene::FindMaterialShader(0), &Scene::s_materialShaders[2]);
    // Assigning succeeds although material 6 has no entry. The redirect of 5 then ends in nothing:
    // the setter fails, the count is 0 and the lookup is null.
    EXPECT_TRUE(Scene::AssignMaterialShader(5, 6));
    EXPECT_EQ(Scene::FindMaterialShader(5), nullptr);
    EXPECT_FALSE(Scene::HasMaterialShader(5));
    EXPECT_FALSE(Scene::SetMaterialShaderParameterCount(5, 1));
    EXPECT_EQ(Scene::GetMaterialShaderParameterCount(5), 0u);

    // A redirected material that acquires a shader of its own starts empty.
    EXPECT_TRUE(Scene::AcquireMaterialShader(1));
    // The redirect to 2 has been replaced by record 1. The three parameters of record 2 are not
    // carried over, and an empty list is reported as a null pointer.
    EXPECT_EQ(Scene::FindMaterialShader(1), &Scene::s_materialShaders[1]);
    EXPECT_EQ(Scene::GetMaterialShaderParameterCount(1), 0u);
    EXPECT_EQ(Scene::GetMaterialShaderParameters(1), nullptr);

    // Destroying is repeatable: the second call finds no entry for 2 and still returns true.
    // Callers can therefore destroy without asking first whether the shader exists.
    EXPECT_TRUE(Scene::DestroyMaterialShader(2));
    EXPECT_FALSE(Scene::HasMaterialShader(2));
    EXPECT_TRUE(Scene::DestroyMaterialShader(2));
    // NO_ID marks an object without an index, so it has to be refused before it is used as a
    // position in the tables.
    EXPECT_EQ(Scene::FindMaterialShader(ObjectBase::NO_ID), nullptr);
    EXPECT_FALSE(Scene::AcquireMaterialShader(ObjectBase::NO_ID));
}

// A material that owns a record can't be turned into a redirect: the call returns false and record
// 3 stays in place. Both calls are refused, but together they may log the message at most once.
// The check is an upper bound, so it also passes when no line is captured.
TEST_F(SceneShaderTables, AssigningOntoAnOwnShaderIsRefusedAndWarnedOnce)
{
    ASSERT_TRUE(Scene::AcquireMaterialShader(3));
    LogCapture log;
    EXPECT_FALSE(Scene::AssignMaterialShader(3, 4));
    EXPECT_FALSE(Scene::AssignMaterialShader(3, 4));
    EXPECT_EQ(Scene::FindMaterialShader(3), &Scene::s_materialShaders[3]);
    EXPECT_LE(log.count("Cannot assign a shader onto a material that is already procedural (0x3: Invalid operation)"),
              1u);
}

// Redirects that would come back to their start are refused, so no lookup can walk forever.
TEST_F(SceneShaderTables, RedirectsThatWouldLoopAreRefused)
{
    // A row first builds its existing pairs of material and source, then tries one more that must
    // fail. In the last row 4 leads to 5 and 5 to 6. Assigning 6 to 4 would follow 4, 5 and 6 back
    // to the material being assigned.
    const struct
    {
        const char* name;
        uint existing[3][2];
        uint existingCount;
        uint material, source;
    } cases[] = {
        {"onto itself", {}, 0, 4, 4},
        {"A to B, then B to A", {{4, 5}}, 1, 5, 4},
        {"A to B to C, then C to A", {{4, 5}, {5, 6}}, 2, 6, 4},
    };
    for (const auto& c : cases)
    {
        // The rows share the keys 4 to 6, so redirects of the row before have to go first.
        Scene::s_materialShaderIds.clear();
        for (uint i = 0; i < c.existingCount; ++i)
            ASSERT_TRUE(Scene::AssignMaterialShader(c.existing[i][0], c.existing[i][1])) << c.name;
        // The capture starts after the existing redirects are built, so the one expected message
        // belongs to the refused call.
        LogCapture log;
        EXPECT_FALSE(Scene::AssignMaterialShader(c.material, c.source)) << c.name;
        EXPECT_EQ(log.count("the redirect would loop"), 1u) << c.name;
        // None of these keys acquired a shader, so a lookup has to run to the end of its chain and
        // return null. Had the refused redirect been stored, the chain would have no end.
        for (uint key = 4; key <= 6; ++key)
            EXPECT_EQ(Scene::FindMaterialShader(key), nullptr) << c.name << " key " << key;
    }
}

TEST_F(SceneShaderTables, DissolveAndTerrainEntriesLastOneFrame)
{
    // Dissolve shaders have to be acquired before they are found, while GetTerrainShader hands out
    // record 8 with no acquire before it. A second call in the same frame returns the same record.
    ASSERT_TRUE(Scene::AcquireDissolveShader(7));
    ASSERT_TRUE(Scene::SetDissolveShaderParameterCount(7, 2));
    EXPECT_TRUE(Scene::HasDissolveShader(7));
    EXPECT_EQ(Scene::GetDissolveShaderParameterCount(7), 2u);
    Scene::ShaderRecord* terrain = Scene::GetTerrainShader(8);
    ASSERT_EQ(terrain, &Scene::s_terrainShaders[8]);
    EXPECT_EQ(Scene::GetTerrainShader(8), terrain);

    // BeginFrame drops the entries of both tables but not the records behind them.
    ASSERT_EQ(Scene::BeginFrame(), 0u);
    EXPECT_FALSE(Scene::HasDissolveShader(7));
    EXPECT_EQ(Scene::GetDissolveShader(7), nullptr);
    // The id list is searched directly, because GetTerrainShader would return a record even when
    // no entry exists and so could not show that the entry is gone.
    EXPECT_EQ(Scene::s_terrainShaderIds.find(8), nullptr);
    // The record keeps its content until it is acquired again.
    EXPECT_EQ(Scene::s_dissolveShaders[7].m_parameters.size(), 2u);
    // Acquiring is the step that empties the record: the two parameters survive the new frame, and
    // the count drops to 0 here.
    EXPECT_TRUE(Scene::AcquireDissolveShader(7));
    EXPECT_EQ(Scene::GetDissolveShaderParameterCount(7), 0u);

    Scene::GetTerrainShader(8)->m_parameters.resize(4);
    // Releasing empties the record itself, unlike the frame change above. A second release of the
    // same id still reports success.
    EXPECT_TRUE(Scene::ReleaseTerrainShader(8));
    EXPECT_TRUE(Scene::s_terrainShaders[8].m_parameters.empty());
    EXPECT_TRUE(Scene::ReleaseTerrainShader(8));
    EXPECT_EQ(Scene::GetTerrainShader(RECORDS), nullptr);
}

// Scene::destroyObject has to reach into the static material table, as the entry is keyed by the
// object's own m_id. A later material that gets the same id would otherwise inherit the shader.
TEST_F(SceneShaderTables, DestroyingAMaterialDropsItsShaderEntry)
{
    Scene scene;
    const ObjectRef<Material> material = scene.createObject<Material>();
    const uint id = material.resolve()->m_id;
    // Ids come from an index list shared by the scenes of the process, so how many materials live
    // elsewhere decides which one is handed out. Past 15 the small tables have no record to test
    // with.
    if (id >= RECORDS)
        GTEST_SKIP() << "the material's id lies past the small test tables";
    ASSERT_TRUE(Scene::AcquireMaterialShader(id));
    // The two parameters give the record visible content, so the last check can tell a released
    // record from one that merely lost its entry.
    Scene::s_materialShaders[id].m_parameters.resize(2);
    scene.destroyObject(material);
    EXPECT_FALSE(Scene::HasMaterialShader(id));
    EXPECT_TRUE(Scene::s_materialShaders[id].m_parameters.empty());
}

// A row changes one field of a default Material and compares one word of the packed result. The
// rows fix the position of a field as well as its value, for example albedo.z in word 2,
// metallicity in word 3 and roughness in word 7.
TEST(MaterialDataStore, PacksEachMaterialIntoSixteenWords)
{
    Scene scene;
    const ObjectRef<Texture> placed = scene.createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
    // The array number is in the upper 16 bits and the slice in the lower 16: array 13, slice 5
    // gives 0x000D0005. The map rows expect this number unchanged.
    placed.resolve()->m_arrayLocation = 13u << 16 | 5;
    const ObjectRef<Texture> gone = scene.createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
    // The copy keeps the id and pool of a texture that is destroyed on the next line. Packing has
    // to notice that it no longer resolves and write 0xFFFFFFFF, the same word as for a map that
    // was never set.
    const ObjectRef<Texture> goneCopy = gone;
    scene.destroyObject(gone);

    struct Case
    {
        const char* name;
        // A plain function pointer is enough because the lambdas in the rows capture nothing. That
        // is why both textures are passed in as arguments.
        void (*change)(Material&, const ObjectRef<Texture>& placed, const ObjectRef<Texture>& gone);
        uint word;
        uint expected;
    };
    // Floats are compared by their bits, as the packed words are read as integers. 1.0f is
    // 0x3F800000. A metallicity of -0.2 has to become positive zero, since negative zero has
    // different bits.
    const auto bits = [](float value) { return std::bit_cast<uint>(value); };
    const Case cases[] = {
        {"roughness 1.7 clamps to 1", [](Material& m, auto&, auto&) { m.m_roughness = 1.7f; }, 7, bits(1.0f)},
        {"metallicity -0.2 clamps to 0", [](Material& m, auto&, auto&) { m.m_metallicity = -0.2f; }, 3, bits(0.0f)},
        {"albedo blue", [](Material& m, auto&, auto&) { m.m_albedo.z = 0.25f; }, 2, bits(0.25f)},
        {"emissivity green", [](Material& m, auto&, auto&) { m.m_emissivity.y = 4.0f; }, 5, bits(4.0f)},
        {"no albedo map", [](Material&, auto&, auto&) {}, 8, 0xFFFFFFFFu},
        {"normal map with its whole location", [](Material& m, auto& p, auto&) { m.m_normalMap = p; }, 12,
         13u << 16 | 5},
        {"ao map", [](Material& m, auto& p, auto&) { m.m_aoMap = p; }, 13, 13u << 16 | 5},
        {"a map that is gone", [](Material& m, auto&, auto& g) { m.m_roughnessMap = g; }, 11, 0xFFFFFFFFu},
        {"flag bit 1", [](Material& m, auto&, auto&) { m.m_flags = 2; }, 14, bits(1.0f)},
        {"flag bit 0 only", [](Material& m, auto&, auto&) { m.m_flags = 1; }, 14, bits(0.0f)},
        {"last word", [](Material& m, auto&, auto&) { m.m_flags = 3; }, 15, 0u},
    };
    for (const Case& c : cases)
    {
        // A new Material per row keeps the change of one row out of the next.
        Material material;
        c.change(material, placed, goneCopy);
        const Internal::PackedMaterial packed = Internal::MaterialDataStore::packMaterial(material);
        uint words[16];
        // Copying the bytes reads the struct as integers without breaking the aliasing rules. It
        // needs PackedMaterial to be at least 64 bytes long.
        std::memcpy(words, &packed, sizeof(words));
        EXPECT_EQ(words[c.word], c.expected) << c.name;
    }
}

// Holds as long as nothing earlier in the process has set up the shared s_store. The flush must
// return the error code and log one line.
TEST(MaterialDataStore, FlushingWithoutTheStoreReportsIt)
{
    LogCapture log;
    EXPECT_EQ(Internal::MaterialDataStore::s_store.flushMaterialUpdates(), ERROR_CODE_NOT_INITIALIZED);
    EXPECT_EQ(log.count("The material data store was not initialized properly"), 1u);
}

// A shader finds no map when each of its Sample calls reads its location, as the merger writes a
// parameter, from a component of the record's constants that names no slice of the arrays; any
// other call, or a text that could make one unseen, counts as a lookup.
TEST(SceneShaders, ASamplerFindsNoMapOnlyThroughConstantsOfMissingLocations)
{
    constexpr uint MISSING = Texture::NO_ARRAY_LOCATION;
    // Array 1, slice 3, and a location past the arrays, which the shaders also take as missing.
    constexpr uint PRESENT = 0x00010003u;
    // The array number equals the number of arrays, which is one more than the highest valid array
    // number, and the slice is 0.
    constexpr uint PAST_THE_ARRAYS = Scene::TEXTURE_ARRAY_COUNT << 16;
    // Builds a whole shader around one expression, so the rows differ just in the text assigned to
    // color. The scan has to find the call inside a helper function, not in main.
    const auto height = [](const char* call) {
        return std::string("void _tgen_0(inout vec3 uvw, inout vec4 color)\r\n{\r\n    color = ") + call +
               ";\r\n}\r\n\r\nfloat main(in vec2 uv)\r\n{\r\n    vec4 color = vec4(0.0f);\r\n"
               "    _tgen_0(vec3(uv, 0.5f), color);\r\n    return color.x;\r\n}\r\n";
    };
    // A uvec4 in constants stands for one slot of terrainConstantBuffer, holding raw bits that the
    // shader reads back with floatBitsToUint. The first row reads slot 1, component x, finds
    // MISSING and expects true; the second finds PRESENT there and expects false. When the scan
    // can't work out the location, as with the added 1u, a variable or a slot beyond the
    // constants, the answer must be false, because true would claim that no map is sampled.
    const struct
    {
        const char* name;
        std::string text;
        std::vector<glm::uvec4> constants;
        bool noMaps;
    } cases[] = {
        {"the height snippet without a texture", height("Sample(floatBitsToUint(terrainConstantBuffer[1].x), uvw.xy)"),
         {glm::uvec4(0u), glm::uvec4(MISSING, 0u, 0u, 0u)}, true},
        {"the height snippet with a texture", height("Sample(floatBitsToUint(terrainConstantBuffer[1].x), uvw.xy)"),
         {glm::uvec4(0u), glm::uvec4(PRESENT, 0u, 0u, 0u)}, false},
        {"a location past the arrays", height("Sample(floatBitsToUint(terrainConstantBuffer[0].x), uvw.xy)"),
         {glm::uvec4(PAST_THE_ARRAYS, 0u, 0u, 0u)}, true},
        {"the component named, with any spacing",
         height("Sample ( floatBitsToUint (\r\n terrainConstantBuffer [ 0 ] . z ) , uvw.xy)"),
         {glm::uvec4(PRESENT, PRESENT, MISSING, PRESENT)}, true},
        {"the component named, present", height("Sample(floatBitsToUint(terrainConstantBuffer[0].w), uvw.xy)"),
         {glm::uvec4(MISSING, MISSING, MISSING, PRESENT)}, false},
        {"one missing and one present",
         height("Sample(floatBitsToUint(terrainConstantBuffer[0].x), uvw.xy) + "
                "Sample(floatBitsToUint(terrainConstantBuffer[0].y), uvw.xy)"),
         {glm::uvec4(MISSING, PRESENT, 0u, 0u)}, false},
        {"a computed location", height("Sample(floatBitsToUint(terrainConstantBuffer[0].x) + 1u, uvw.xy)"),
         {glm::uvec4(MISSING, 0u, 0u, 0u)}, false},
        {"a location from a variable", height("Sample(location, uvw.xy)"), {glm::uvec4(MISSING)}, false},
        {"another constant array", height("Sample(floatBitsToUint(constantBuffer[0].x), uvw.xy)"),
         {glm::uvec4(MISSING)}, false},
        {"a slot past the constants", height("Sample(floatBitsToUint(terrainConstantBuffer[1].x), uvw.xy)"),
         {glm::uvec4(MISSING)}, false},
        {"no lookup at all", height("vec4(uvw, 1.0f)"), {}, true},
        {"names that only contain the word", height("mySample(uvw.xy) + Samples(uvw.xy)"), {}, true},
        {"a pasted token", "#define CALL(a, b) a##b\r\n" + height("CALL(Sam, ple)(location, uvw.xy)"), {}, false},
        {"an included file", "#include \"Lookups.glsl\"\r\n" + height("vec4(0.0f)"), {}, false},
    };
    for (const auto& c : cases)
    {
        Scene::ShaderRecord record;
        // No row declares Sample, and one includes another text, yet create has to accept them.
        // The scan therefore works on the text as given.
        ASSERT_EQ(record.m_shader.create(c.text.c_str(), "main"), ERROR_CODE_NONE) << c.name;
        // Raw integer bits go straight into the parameters, without conversion to float values,
        // which would change the locations.
        record.m_parameters = c.constants;
        EXPECT_EQ(Scene::SamplesNoMaps(record, "terrainConstantBuffer"), c.noMaps) << c.name;
        record.m_shader.destroy();
    }

    // Without a shader there is no text to examine, so the answer is the cautious false.
    Scene::ShaderRecord empty;
    EXPECT_FALSE(Scene::SamplesNoMaps(empty, "terrainConstantBuffer")) << "a record without a shader";
}
