#include "Runtime/GeneratorNodeBase.h"

#include "../Shading/ShadingTestSupport.h"

#include "Procedurals/Internal/ShaderMerger.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

namespace
{
    // A generator of the tests' own: it multiplies the colour by its "Tint".
    class TintGeneratorNode : public Runtime::GeneratorNodeBase
    {
    public:
        TintGeneratorNode() : GeneratorNodeBase(&TypeRecordOf<TintGeneratorNode>()) {}

        void update(Runtime::APIBase&) override { build(); }

        void build()
        {
            m_code.create("void main(in vec3 uvw, inout vec4 color)\r\n{\r\n    color.xyz *= Tint.xyz;\r\n}\r\n");
            if (m_baseParameterCount == 0 || m_parameters.resize(m_baseParameterCount + 1) != ERROR_CODE_NONE)
                return;
            Procedurals::Internal::BindingEntry& tint = m_parameters.m_entries[m_baseParameterCount];
            Procedurals::Internal::SetBindingName(tint, "Tint");
            tint.m_kind = Procedurals::Internal::BINDING_KIND_VECTOR;
            Procedurals::Internal::SetBindingVector(tint, m_tint);
            writeParameters();
        }

        glm::vec4 m_tint{0.5f, 0.25f, 1.0f, 1.0f};
    };
}

REFLECT_TYPE(TintGeneratorNode, "TintGeneratorNode");

using TestSupport::Word;

// A generator starts with the four base entries and the base properties, and writes the base
// values with the amount clamped and the integers as bits.
TEST(GeneratorNodeBase, StartsWithTheFourBaseEntriesAndWritesThem)
{
    TintGeneratorNode node;
    EXPECT_EQ(node.m_kind, Runtime::NODE_KIND_COMPONENT);
    EXPECT_EQ(node.m_system, Runtime::NODE_SYSTEM_GENERATORS);
    EXPECT_EQ(node.m_code.m_identifier, 0u);
    ASSERT_EQ(node.m_baseParameterCount, 4u);
    ASSERT_EQ(node.m_parameters.m_count, 4u);
    const char* names[] = {"Mode", "BlendMode", "BlendAmount", "BlendChannels"};
    for (uint i = 0; i < 4; ++i)
    {
        EXPECT_STREQ(node.m_parameters.m_entries[i].m_name, names[i]);
        EXPECT_EQ(node.m_parameters.m_entries[i].m_kind, Procedurals::Internal::BINDING_KIND_NUMBER);
    }
    for (const char* property : {"m_mode", "m_blendMode", "m_blendAmount", "m_blendChannels"})
        EXPECT_NE(node.findProperty(property), nullptr) << property;
    EXPECT_EQ(node.findProperty("m_blendAmount")->m_floatMax, 1.0f);

    node.m_mode = Runtime::GeneratorNodeBase::Mode(2);
    node.m_blendMode = Compositing::Internal::BlendMode(13);
    node.m_blendChannels = 5;
    const struct
    {
        float amount;
        float written;
    } amounts[] = {{1.5f, 1.0f}, {-0.5f, 0.0f}, {0.25f, 0.25f}};
    for (const auto& c : amounts)
    {
        node.m_blendAmount = c.amount;
        node.writeParameters();
        EXPECT_EQ(Word(node.m_parameters.m_entries[0], 0), 2u);
        EXPECT_EQ(Word(node.m_parameters.m_entries[1], 0), 13u);
        EXPECT_EQ(node.m_parameters.m_entries[2].m_value[0], c.written) << c.amount;
        EXPECT_EQ(Word(node.m_parameters.m_entries[3], 0), 5u);
    }
}

// The frame around every snippet body has its fixed texts: 321 and 197 bytes.
TEST(GeneratorNodeBase, SnippetFrameHasItsFixedTexts)
{
    EXPECT_EQ(std::strlen(Runtime::GeneratorNodeBase::SNIPPET_HEADER), 321u);
    EXPECT_EQ(std::strlen(Runtime::GeneratorNodeBase::SNIPPET_TAIL), 197u);
    Rendering::Shader snippet;
    const std::string text = std::string(Runtime::GeneratorNodeBase::SNIPPET_HEADER) + "    result = Color;\r\n" +
                             Runtime::GeneratorNodeBase::SNIPPET_TAIL;
    ASSERT_EQ(snippet.create(text.c_str(), "main"), ERROR_CODE_NONE);
    EXPECT_STREQ(snippet.m_head, "void ");
    snippet.destroy();
}

// A table that could not be made has no base entries, and writing the base values then touches
// nothing.
TEST(GeneratorNodeBase, WithoutATableWritesNothing)
{
    TintGeneratorNode node;
    node.m_parameters.release();
    node.m_baseParameterCount = 0;
    node.writeParameters();
    EXPECT_EQ(node.m_parameters.m_count, 0u);
}

// What a colour ramp hands a gradient component: the generator's snippet and table by address,
// called from the gradient's snippet and merged into the material shader with its own values.
class GeneratorNodeInAMaterial : public TestSupport::ShadingSystemTestBase
{
};

TEST_F(GeneratorNodeInAMaterial, IsCalledByTheGradientAndMergedWithItsValues)
{
    const ObjectRef<Material> material = addMaterial();
    TintGeneratorNode node;
    node.build();
    ASSERT_NE(node.m_code.m_identifier, 0u);
    auto* gradient = m_system->addComponent<Shading::GradientMaterialComponent>(material);
    gradient->addGenerator(&node.m_code, &node.m_parameters);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    const std::string text = ShaderText(material);
    EXPECT_NE(text.find("void _gen_0(in vec3 uvw, inout vec4 color)"), std::string::npos) << text;
    EXPECT_NE(text.find("    _gen_0(uvw, color);"), std::string::npos) << text;
    // The generator comes before the gradient that calls it: its four numbers take vector 0 and
    // its tint vector 1.
    EXPECT_NE(text.find("color.xyz *= constantBuffer[1].xyz;"), std::string::npos) << text;
    const glm::uvec4* parameters = Scene::GetMaterialShaderParameters(Id(material));
    ASSERT_NE(parameters, nullptr);
    EXPECT_EQ(parameters[1], glm::uvec4(std::bit_cast<uint>(0.5f), std::bit_cast<uint>(0.25f),
                                        std::bit_cast<uint>(1.0f), std::bit_cast<uint>(1.0f)));
    EXPECT_EQ(parameters[0].y, 4u) << "the generator's blend mode";
}
