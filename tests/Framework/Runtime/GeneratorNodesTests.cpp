#include "../ContainerTestSupport.h"
#include "../Shading/ShadingTestSupport.h"
#include "NodeFamilyTestSupport.h"

#include "Runtime/GeneratorNodes.h"
#include "Runtime/NodeFamilies.h"
#include "Runtime/SharedEditors.h"
#include "Scene.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

using namespace Runtime;
using Procedurals::Internal::BindingEntry;
using TestSupport::LogCapture;
using TestSupport::Word;

namespace
{
    using GeneratorNodes = TestSupport::NodeFamilyTest;

    std::string Snippet(const std::string& body)
    {
        return std::string(GeneratorNodeBase::SNIPPET_HEADER) + body + GeneratorNodeBase::SNIPPET_TAIL;
    }

    std::string SourceOf(const Rendering::Shader& shader)
    {
        return shader.m_source ? shader.m_source : "";
    }

    size_t CountOf(const std::string& text, const std::string& part)
    {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }

    const BindingEntry* FindEntry(const GeneratorNodeBase& node, const char* name)
    {
        for (uint i = 0; i < node.m_parameters.m_count; ++i)
            if (std::strcmp(node.m_parameters.m_entries[i].m_name, name) == 0)
                return &node.m_parameters.m_entries[i];
        return nullptr;
    }
}

// The seven types by their identifiers, with display names, kind, system, the base's own empty
// link list and the type's default channel mask.
TEST_F(GeneratorNodes, EachTypeIsAGeneratorWithItsNameAndChannels)
{
    const struct
    {
        const TypeRecord* type;
        const char* displayName;
        uint channels;
    } cases[] = {
        {&TypeRecordOf<CodeGeneratorNode>(), "Code generator", 15},
        {&TypeRecordOf<ColorGeneratorNode>(), "Color generator", 15},
        {&TypeRecordOf<NoiseGeneratorNode>(), "Noise generator", 7},
        {&TypeRecordOf<OceanGeneratorNode>(), "Ocean generator", 7},
        {&TypeRecordOf<ConstantGeneratorNode>(), "Constant generator", 7},
        {&TypeRecordOf<ColorRampGeneratorNode>(), "Color ramp", 15},
        {&TypeRecordOf<ImageBasedGeneratorNode>(), "Image generator", 15},
    };
    uint id = 1;
    for (const auto& c : cases)
    {
        Node& record = m_api.addNode(1, id++);
        ASSERT_TRUE(record.createObject(c.type->m_hash)) << c.type->m_name;
        auto& node = static_cast<GeneratorNodeBase&>(*record.m_object);
        EXPECT_STREQ(node.m_displayName, c.displayName);
        EXPECT_EQ(node.m_kind, NODE_KIND_COMPONENT) << c.displayName;
        EXPECT_EQ(node.m_system, NODE_SYSTEM_GENERATORS) << c.displayName;
        EXPECT_EQ(node.m_nodeRef, &node.m_links) << c.displayName;
        EXPECT_EQ(node.m_nodeRef->m_system, NODE_SYSTEM_NONE) << c.displayName;
        EXPECT_EQ(node.m_nodeRef->getCount(), 0u) << c.displayName;
        EXPECT_EQ(node.m_blendChannels, c.channels) << c.displayName;
        EXPECT_EQ(node.m_blendMode, Compositing::Internal::BLEND_MODE_REPLACE) << c.displayName;
        EXPECT_EQ(node.m_baseParameterCount, 4u) << c.displayName;
    }
}

// The base's four properties come with their help and editors.
TEST_F(GeneratorNodes, BasePropertiesHaveTheirHelpAndEditors)
{
    ColorGeneratorNode& node = add<ColorGeneratorNode>(1);
    const struct
    {
        const char* name;
        const char* help;
        CustomEditCallback edit;
    } cases[] = {
        {"m_mode", "The selected input mode for this generator.", &Runtime::Internal::EditGeneratorMode},
        {"m_blendMode", "The selected blend mode for this generator.", &Runtime::Internal::EditBlendModeDefaultReplace},
        {"m_blendAmount", "The amount of blending for this generator.", nullptr},
        {"m_blendChannels", "The selected set of channels to blend into.", &Runtime::Internal::EditChannelsRGBA},
        {"m_color", nullptr, &Runtime::Internal::EditColorPicker4},
    };
    for (const auto& c : cases)
    {
        const NodeProperty* property = node.findProperty(c.name);
        ASSERT_NE(property, nullptr) << c.name;
        if (c.help)
        {
            EXPECT_STREQ(property->m_help, c.help) << c.name;
        }
        EXPECT_EQ(property->m_customEdit, c.edit) << c.name;
    }
    EXPECT_EQ(node.findProperty("m_mode")->m_type, &TypeRecordOf<GeneratorNodeBase::Mode>());
    EXPECT_EQ(node.findProperty("m_blendAmount")->m_floatMax, 1.0f);
}

// The integers travel as their bits, the amount clamped.
TEST_F(GeneratorNodes, BaseParametersAreBitsAndAClampedAmount)
{
    ConstantGeneratorNode& node = add<ConstantGeneratorNode>(1);
    node.m_mode = GeneratorNodeBase::MODE_COLOR;
    node.m_blendMode = Compositing::Internal::BLEND_MODE_REPLACE;
    node.m_blendChannels = 11;
    const struct
    {
        float amount;
        float written;
    } cases[] = {{2.5f, 1.0f}, {-1.0f, 0.0f}, {0.5f, 0.5f}};
    for (const auto& c : cases)
    {
        node.m_blendAmount = c.amount;
        node.update(m_api);
        EXPECT_EQ(Word(node.m_parameters.m_entries[0], 0), 1u) << c.amount;
        EXPECT_EQ(Word(node.m_parameters.m_entries[1], 0), 4u) << c.amount << ": the bits of 4, not 4.0";
        EXPECT_NE(node.m_parameters.m_entries[1].m_value[0], 4.0f) << c.amount;
        EXPECT_EQ(node.m_parameters.m_entries[2].m_value[0], c.written) << c.amount;
        EXPECT_EQ(Word(node.m_parameters.m_entries[3], 0), 11u) << c.amount;
    }
}

// Colour, constant and image have their final snippets from construction; the constant is
// clamped when written.
TEST_F(GeneratorNodes, FixedSnippetsAreMadeAtConstruction)
{
    ColorGeneratorNode& color = add<ColorGeneratorNode>(1);
    EXPECT_EQ(SourceOf(color.m_code), Snippet("    result = Color;\r\n"));
    ConstantGeneratorNode& constant = add<ConstantGeneratorNode>(2);
    EXPECT_EQ(SourceOf(constant.m_code), Snippet("    result = vec4(Constant);\r\n"));
    ImageBasedGeneratorNode& image = add<ImageBasedGeneratorNode>(3);
    EXPECT_EQ(std::strlen(ImageBasedGeneratorNode::BODY), 1964u);
    EXPECT_EQ(SourceOf(image.m_code), Snippet(ImageBasedGeneratorNode::BODY));
    const std::string body = ImageBasedGeneratorNode::BODY;
    EXPECT_EQ(body.rfind("    result = mix(Sample(floatBitsToUint(Image.x), uvLo), Sample(floatBitsToUint(Image.x), "
                         "uvHi), fract(spriteIndex));\r\n"),
              body.size() - 119);
    EXPECT_EQ(CountOf(body, "uv.y = fract(uv.y) * (r != 0 ? -1.0f : 1.0f);\r\n"), 1u);

    constant.m_constant = 1.5f;
    constant.update(m_api);
    const BindingEntry* entry = FindEntry(constant, "Constant");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->m_value[0], 1.0f);
    color.m_color = {0.25f, 0.5f, 0.75f, 0.125f};
    color.update(m_api);
    EXPECT_EQ(FindEntry(color, "Color")->m_value[3], 0.125f);
}

// The ramp bodies of 1, 2, 3 and 8 colours, and none for 0 or more than 8.
TEST(GeneratorNodeTexts, RampBodies)
{
    const struct
    {
        uint count;
        const char* body;
    } cases[] = {
        {0, ""},
        {1, "    result = Color0;\r\n"},
        {2, "    result = mix(Color0, Color1, uvw.x);\r\n"},
        {3, "    result = (uvw.x < 1.0f / 2.0f ? mix(Color0, Color1, 2.0f * (uvw.x - 0.0f / 2.0f)) : mix(Color1, "
            "Color2, 2.0f * (uvw.x - 1.0f / 2.0f)));\r\n"},
        {8, "    result = (uvw.x < 1.0f / 7.0f ? mix(Color0, Color1, 7.0f * (uvw.x - 0.0f / 7.0f)) : uvw.x < 2.0f / 7.0f "
            "? mix(Color1, Color2, 7.0f * (uvw.x - 1.0f / 7.0f)) : uvw.x < 3.0f / 7.0f ? mix(Color2, Color3, 7.0f * "
            "(uvw.x - 2.0f / 7.0f)) : uvw.x < 4.0f / 7.0f ? mix(Color3, Color4, 7.0f * (uvw.x - 3.0f / 7.0f)) : uvw.x "
            "< 5.0f / 7.0f ? mix(Color4, Color5, 7.0f * (uvw.x - 4.0f / 7.0f)) : uvw.x < 6.0f / 7.0f ? mix(Color5, "
            "Color6, 7.0f * (uvw.x - 5.0f / 7.0f)) : mix(Color6, Color7, 7.0f * (uvw.x - 6.0f / 7.0f)));\r\n"},
        {9, ""},
    };
    for (const auto& c : cases)
    {
        std::string text;
        ColorRampGeneratorNode::AppendRampBody(text, c.count);
        EXPECT_EQ(text, c.body) << c.count;
    }
}

// The first update builds the ramp with its colour entries after the base ones; a count from a
// file past eight builds eight colours and copies no value from beyond the last colour.
TEST_F(GeneratorNodes, RampBuildsOnItsFirstUpdateAndCapsItsCount)
{
    ColorRampGeneratorNode& node = add<ColorRampGeneratorNode>(1);
    EXPECT_EQ(node.m_code.m_identifier, 0u);
    node.m_colors[1] = {0.0f, 0.5f, 1.0f, 1.0f};
    node.update(m_api);
    EXPECT_EQ(SourceOf(node.m_code), Snippet("    result = mix(Color0, Color1, uvw.x);\r\n"));
    ASSERT_EQ(node.m_parameters.m_count, 6u);
    EXPECT_STREQ(node.m_parameters.m_entries[5].m_name, "Color1");
    EXPECT_EQ(node.m_parameters.m_entries[5].m_kind, Procedurals::Internal::BINDING_KIND_VECTOR);
    EXPECT_EQ(node.m_parameters.m_entries[5].m_value[1], 0.5f);

    node.m_colorCount = 12;
    node.update(m_api);
    EXPECT_EQ(node.m_parameters.m_count, 12u) << "four base entries and eight colours";
    EXPECT_STREQ(node.m_parameters.m_entries[11].m_name, "Color7");
    EXPECT_EQ(CountOf(SourceOf(node.m_code), "mix("), 7u);
}

// The count setter: 0 leaves one colour, 12 eight; going from 5 to 3 hides two colours and
// drops their keys and modifier links but keeps their values, and the table shrinks with one
// rebuild; back at 5 they show again without keys.
TEST_F(GeneratorNodes, RampCountSetterHidesAndShowsColours)
{
    ColorRampGeneratorNode& node = add<ColorRampGeneratorNode>(1);
    const auto hidden = [&](uint k) {
        return (node.findProperty(("m_color" + std::to_string(k)).c_str())->m_flags & PROPERTY_FLAG_HIDDEN) != 0;
    };
    for (uint k = 0; k < 8; ++k)
        EXPECT_EQ(hidden(k), k >= 2) << k;
    node.setColorCount(0);
    EXPECT_EQ(node.m_colorCount, 1u);
    EXPECT_TRUE(hidden(1));
    node.setColorCount(12);
    EXPECT_EQ(node.m_colorCount, 8u);
    for (uint k = 0; k < 8; ++k)
        EXPECT_FALSE(hidden(k)) << k;
    node.setColorCount(5);
    node.update(m_api);
    const uint64 fiveColours = node.m_code.m_identifier;

    node.m_colors[3] = {0.3f, 0.3f, 0.3f, 1.0f};
    for (const char* name : {"m_color3", "m_color4"})
    {
        NodeProperty& property = *node.findProperty(name);
        node.setPropertyFlags(name, PROPERTY_FLAG_KEYFRAMED | PROPERTY_FLAG_MODIFIED);
        uint index = 0;
        ASSERT_TRUE(property.insertKeyframe(0, 10, &index));
        property.m_modifiers->addLink(40);
        EXPECT_EQ(node.m_nodeRefs.count(property.m_nameHash), 1u) << name;
    }
    node.setColorCount(3);
    EXPECT_EQ(node.m_colorCount, 3u);
    for (const char* name : {"m_color3", "m_color4"})
    {
        const NodeProperty& property = *node.findProperty(name);
        EXPECT_EQ(property.m_flags, uint(PROPERTY_FLAG_HIDDEN)) << name;
        EXPECT_EQ(property.getKeyframeCount(0), 0u) << name;
        EXPECT_EQ(property.m_modifiers->getCount(), 0u) << name;
        EXPECT_EQ(node.m_nodeRefs.count(property.m_nameHash), 0u) << name;
    }
    node.update(m_api);
    EXPECT_EQ(node.m_parameters.m_count, 7u);
    EXPECT_NE(node.m_code.m_identifier, fiveColours);
    const uint64 threeColours = node.m_code.m_identifier;
    node.update(m_api);
    EXPECT_EQ(node.m_code.m_identifier, threeColours) << "built once";

    node.setColorCount(5);
    EXPECT_FALSE(hidden(3));
    EXPECT_FALSE(hidden(4));
    EXPECT_EQ(node.m_colors[3], glm::vec4(0.3f, 0.3f, 0.3f, 1.0f));
    EXPECT_EQ(node.findProperty("m_color3")->getKeyframeCount(0), 0u);
}

// The flag setters leave unknown names alone and keep the connector map in step.
TEST_F(GeneratorNodes, PropertyFlagSettersKeepTheConnectorMap)
{
    ColorGeneratorNode& node = add<ColorGeneratorNode>(1);
    node.setPropertyFlags("m_none", PROPERTY_FLAG_MODIFIED);
    node.clearPropertyFlags("m_none", PROPERTY_FLAG_MODIFIED);
    NodeProperty& color = *node.findProperty("m_color");
    node.setPropertyFlags("m_color", PROPERTY_FLAG_HIDDEN);
    EXPECT_EQ(node.m_nodeRefs.count(color.m_nameHash), 0u) << "only the modifier flag enters the map";
    node.setPropertyFlags("m_color", PROPERTY_FLAG_MODIFIED);
    ASSERT_EQ(node.m_nodeRefs.count(color.m_nameHash), 1u);
    EXPECT_EQ(node.m_nodeRefs.at(color.m_nameHash), color.m_modifiers);
    node.clearPropertyFlags("m_color", PROPERTY_FLAG_HIDDEN);
    EXPECT_EQ(color.m_flags, uint(PROPERTY_FLAG_MODIFIED));
    EXPECT_EQ(node.m_nodeRefs.count(color.m_nameHash), 1u);
}

// The sprite index is a phase over all sprites of the sheet.
TEST(GeneratorNodeTexts, SpriteSheetPhase)
{
    const struct
    {
        float index;
        glm::vec2 dims;
        float sprite;
        uint columns;
        uint rows;
    } cases[] = {
        {-0.25f, {4.0f, 2.0f}, 6.0f, 4, 2}, {1.0f, {4.0f, 2.0f}, 0.0f, 4, 2},  {0.5f, {4.0f, 2.0f}, 4.0f, 4, 2},
        {0.999f, {4.0f, 2.0f}, 7.0f, 4, 2}, {0.5f, {3.9f, 0.0f}, 1.5f, 3, 1}, {0.7f, {3.0f, 1.0f}, 2.0f, 3, 1}, {0.25f, {-2.0f, 1.5f}, 0.0f, 1, 1},
    };
    for (const auto& c : cases)
    {
        BindingEntry entry{};
        entry.m_value[3] = 42.0f;
        ImageBasedGeneratorNode::WriteSpriteSheet(entry, c.index, c.dims);
        EXPECT_NEAR(entry.m_value[0], c.sprite, 1e-5f) << c.index;
        EXPECT_EQ(Word(entry, 1), c.columns) << c.index;
        EXPECT_EQ(Word(entry, 2), c.rows) << c.index;
        EXPECT_EQ(entry.m_value[3], 42.0f) << c.index << ": w is left alone";
    }
}

// The image's transform is the composition of the inverted placement: a translation of 1 along
// x moves the image's origin to uvw.x = -1, a scale of 2 halves the coordinate, a scale of 0
// stays finite.
TEST(GeneratorNodeTexts, ImageTransformInvertsThePlacement)
{
    BindingEntry rows[3]{};
    ImageBasedGeneratorNode::WriteTransform(rows, {1.0f, 0.0f, 0.0f}, glm::vec3(0.0f), {2.0f, 1.0f, 0.0f});
    EXPECT_FLOAT_EQ(rows[0].m_value[3], -1.0f);
    EXPECT_FLOAT_EQ(rows[0].m_value[0], 0.5f);
    EXPECT_FLOAT_EQ(rows[1].m_value[1], 1.0f);
    EXPECT_FLOAT_EQ(rows[2].m_value[2], 1e6f);
    ImageBasedGeneratorNode::WriteTransform(rows, glm::vec3(0.0f), {0.0f, 0.0f, 90.0f}, {-1.0f, 1.0f, 1.0f});
    EXPECT_NEAR(rows[0].m_value[0], 0.0f, 1e-6f);
    EXPECT_NEAR(std::fabs(rows[0].m_value[1]), 1.0f, 1e-6f) << "a quarter turn about z";
    EXPECT_NEAR(rows[2].m_value[2], 1.0f, 1e-6f);
}

// The image parameter holds the linked texture's array location, or none, with the modes as
// bits.
TEST_F(GeneratorNodes, ImageTakesTheLinkedNodesTexture)
{
    ImageBasedGeneratorNode& node = add<ImageBasedGeneratorNode>(1);
    node.m_wrapModeX = ImageBasedGeneratorNode::WRAP_MODE_MIRROR;
    node.m_imageMode = ImageBasedGeneratorNode::MODE_YZ;
    node.update(m_api);
    const BindingEntry* image = FindEntry(node, "Image");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(Word(*image, 0), 0xFFFFFFFFu);
    EXPECT_EQ(Word(*image, 1), 2u);
    EXPECT_EQ(Word(*image, 2), 0u);
    EXPECT_EQ(Word(*image, 3), 2u);

    auto& texture = addOwn<TestSupport::TestTextureNode>(2);
    texture.m_sourceTexture = m_api.m_scene.createObject<Texture>();
    ASSERT_NE(texture.m_sourceTexture.resolve(), nullptr);
    texture.m_sourceTexture.resolve()->m_arrayLocation = 0x00030002u;
    node.m_texture.addLink(2);
    node.update(m_api);
    EXPECT_EQ(Word(*FindEntry(node, "Image"), 0), 0x00030002u);

    ColorGeneratorNode& other = add<ColorGeneratorNode>(3);
    (void)other;
    node.m_texture.addLink(3);
    node.update(m_api);
    EXPECT_EQ(Word(*FindEntry(node, "Image"), 0), 0xFFFFFFFFu) << "a generator exposes no texture";
}

// Noise builds on its first update, once per change of its octave count, and writes its
// parameters from the timeline; 0 octaves give a zero result.
TEST_F(GeneratorNodes, NoiseRebuildsOnlyWhenItsOctavesChange)
{
    NoiseGeneratorNode& node = add<NoiseGeneratorNode>(1);
    EXPECT_EQ(node.m_code.m_identifier, 0u);
    node.m_noiseSpeed = 3.0f;
    m_api.m_frame = 48.0;
    node.update(m_api);
    EXPECT_EQ(CountOf(SourceOf(node.m_code), "Perlin4D("), 3u);
    const BindingEntry* params = FindEntry(node, "NoiseParams");
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->m_value[0], 1.0f);
    EXPECT_FLOAT_EQ(params->m_value[1], 3.0f) << "half the speed per second, two seconds in";
    EXPECT_EQ(params->m_value[2], 0.5f);
    EXPECT_EQ(params->m_value[3], 2.0f);

    const uint64 threeOctaves = node.m_code.m_identifier;
    node.update(m_api);
    EXPECT_EQ(node.m_code.m_identifier, threeOctaves);
    node.m_numOctaves = 0;
    node.update(m_api);
    EXPECT_EQ(SourceOf(node.m_code), Snippet("    result = vec4(0.0f);\r\n"));
    const uint64 noOctaves = node.m_code.m_identifier;
    EXPECT_NE(noOctaves, threeOctaves);
    node.update(m_api);
    EXPECT_EQ(node.m_code.m_identifier, noOctaves);
}

// The body of one octave, whole.
TEST(GeneratorNodeTexts, NoiseBodyOfOneOctave)
{
    std::string text;
    NoiseGeneratorNode::AppendNoiseBody(text, 1);
    EXPECT_EQ(text, "    vec2 tmp = vec2(0.0f);\r\n"
                    "    float amplitude = 1.0f;\r\n"
                    "    float frequency = NoiseParams.x;\r\n"
                    "    tmp += amplitude * vec2(Perlin4D(vec4(frequency * uvw, NoiseParams.y)), 1.0f);\r\n"
                    "    amplitude *= NoiseParams.z;\r\n"
                    "    frequency *= NoiseParams.w;\r\n"
                    "    result = vec4(tmp.x / tmp.y);\r\n");
}

// Octave counts from a file are capped at eight in the text; 0 stays 0.
TEST_F(GeneratorNodes, OctaveCountsAreCappedAtEight)
{
    NoiseGeneratorNode& noise = add<NoiseGeneratorNode>(1);
    OceanGeneratorNode& ocean = add<OceanGeneratorNode>(2);
    const struct
    {
        uint requested;
        uint built;
    } cases[] = {{4000000000u, 8}, {9, 8}, {8, 8}, {0, 0}, {2, 2}};
    for (const auto& c : cases)
    {
        noise.m_numOctaves = c.requested;
        ocean.m_seaOctaves = c.requested;
        noise.update(m_api);
        ocean.update(m_api);
        EXPECT_EQ(CountOf(SourceOf(noise.m_code), "Perlin4D("), c.built) << c.requested;
        EXPECT_EQ(CountOf(SourceOf(ocean.m_code), "    d = sea_octave((uv + time) * freq, choppy);\r\n"), c.built)
            << c.requested;
        EXPECT_LT(SourceOf(noise.m_code).size(), 2000u) << c.requested;
    }
}

// The ocean's snippet starts with its guarded helpers, also without octaves, and its
// parameters follow the timeline.
TEST_F(GeneratorNodes, OceanKeepsItsHelpersAndFollowsTheTimeline)
{
    OceanGeneratorNode& node = add<OceanGeneratorNode>(1);
    node.m_seaOctaves = 0;
    node.m_seaOffset = 0.25f;
    node.m_seaSpeed = 2.0f;
    m_api.m_frame = 12.0;
    node.update(m_api);
    const std::string source = SourceOf(node.m_code);
    EXPECT_EQ(source.find(OceanGeneratorNode::PROLOGUE), 0u);
    EXPECT_EQ(source.find(GeneratorNodeBase::SNIPPET_HEADER), std::strlen(OceanGeneratorNode::PROLOGUE));
    EXPECT_NE(source.find("#endif /* OCEAN_GENERATOR_H */\r\n"), std::string::npos);
    EXPECT_EQ(source.find("sea_octave((uv"), std::string::npos) << "no octave";
    EXPECT_NE(source.find("    float d, h = 0.0f, amp = 1.0f;\r\n"), std::string::npos);
    EXPECT_NE(source.find("    result = vec4(h);\r\n"), std::string::npos);
    const BindingEntry* params = FindEntry(node, "OceanParams");
    ASSERT_NE(params, nullptr);
    EXPECT_FLOAT_EQ(params->m_value[0], 0.16f);
    EXPECT_FLOAT_EQ(params->m_value[1], 4.0f);
    EXPECT_FLOAT_EQ(params->m_value[2], 1.25f) << "half a second at twice the speed, plus the offset";
    EXPECT_FLOAT_EQ(params->m_value[3], 10.0f);
}

// A new code generator: the default source, all four channels, no asset; its first update
// wraps the code under its node's name.
TEST_F(GeneratorNodes, CodeGeneratorWrapsItsCodeUnderItsNodesName)
{
    CodeGeneratorNode& node = add<CodeGeneratorNode>(7);
    EXPECT_EQ(node.m_blendChannels, 15u);
    EXPECT_EQ(node.m_shader.m_id, -1);
    EXPECT_EQ(node.m_description, nullptr);
    EXPECT_STREQ(node.m_codeDescription, CodeGeneratorNode::CODE_REFERENCE);
    EXPECT_EQ(node.m_common.m_source,
              "vec4 main(vec3 uvw)\n{\n\tvec3 col = vec3(1.0);\n\tcol *= distance(uvw, vec3(0.5));\n\tcol = clamp(1.0 - "
              "col * 1.5, 0.0, 1.0);\n\tcol *= 0.5 * sin(col * 15.0) + 0.5;\n\treturn vec4(col, 1.0);\n}\n");
    EXPECT_STREQ(node.findProperty("m_shader")->m_help, "The shader to be used for this node.");
    node.update(m_api);
    const std::string expected = "#ifndef _CODEGEN_7\r\n#define _CODEGEN_7\r\n\r\nvec4 _codegen_7(vec3 uvw)\n{\n\tvec3 col = "
                                 "vec3(1.0);\n\tcol *= distance(uvw, vec3(0.5));\n\tcol = clamp(1.0 - col * 1.5, 0.0, "
                                 "1.0);\n\tcol *= 0.5 * sin(col * 15.0) + 0.5;\n\treturn vec4(col, 1.0);\n}\n\r\n#endif\r\n\r\n" +
                                 Snippet("    result = _codegen_7(uvw);\r\n");
    EXPECT_EQ(SourceOf(node.m_code), expected);
    EXPECT_STREQ(node.m_code.m_head, "#ifndef _CODEGEN_7\r\n#define _CODEGEN_7\r\n\r\nvec4 _codegen_7(vec3 uvw)\n{\n\tvec3 "
                                     "col = vec3(1.0);\n\tcol *= distance(uvw, vec3(0.5));\n\tcol = clamp(1.0 - col * 1.5, "
                                     "0.0, 1.0);\n\tcol *= 0.5 * sin(col * 15.0) + 0.5;\n\treturn vec4(col, "
                                     "1.0);\n}\n\r\n#endif\r\n\r\nvoid ");
}

// Two code generators of one text get guards and names of their own.
TEST_F(GeneratorNodes, TwoCodeGeneratorsOfOneTextKeepTheirOwnNames)
{
    CodeGeneratorNode& first = add<CodeGeneratorNode>(3);
    CodeGeneratorNode& second = add<CodeGeneratorNode>(12);
    first.update(m_api);
    second.update(m_api);
    const std::string a = SourceOf(first.m_code);
    const std::string b = SourceOf(second.m_code);
    EXPECT_EQ(CountOf(a, "_CODEGEN_3\r\n"), 2u);
    EXPECT_EQ(CountOf(a, "_codegen_3("), 2u);
    EXPECT_EQ(CountOf(b, "_CODEGEN_12\r\n"), 2u);
    EXPECT_EQ(CountOf(b, "_codegen_12("), 2u);
    EXPECT_EQ(CountOf(b, "_codegen_3("), 0u);
    EXPECT_NE(first.m_code.m_identifier, second.m_code.m_identifier);
}

// Code without an entry point is reported once and leaves no snippet; a valid text brings it
// back, and no text at all empties it.
TEST_F(GeneratorNodes, BrokenCodeIsReportedOnceAndLeavesNoSnippet)
{
    CodeGeneratorNode& node = add<CodeGeneratorNode>(1);
    node.update(m_api);
    ASSERT_NE(node.m_code.m_identifier, 0u);
    LogCapture log;
    node.m_common.m_source = "vec4 colour(vec3 uvw) { return vec4(uvw, 1.0); }\n";
    node.update(m_api);
    node.update(m_api);
    EXPECT_EQ(log.count("Failed to create shader object (0x3: Invalid operation)"), 1u);
    EXPECT_EQ(node.m_userShader.m_identifier, 0u);
    EXPECT_EQ(node.m_code.m_identifier, 0u);

    node.m_common.m_source = "vec4 main(vec3 uvw) { return vec4(uvw, 1.0); }\n";
    node.update(m_api);
    EXPECT_NE(node.m_code.m_identifier, 0u);
    EXPECT_NE(SourceOf(node.m_code).find("vec4 _codegen_1(vec3 uvw) { return vec4(uvw, 1.0); }\n"), std::string::npos);
    node.m_common.m_source.clear();
    node.update(m_api);
    EXPECT_EQ(node.m_code.m_identifier, 0u);
}
