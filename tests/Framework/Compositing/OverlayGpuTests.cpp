#include "CompositingTestSupport.h"

#include "Compositing/GeneratorChain.h"
#include "Compositing/Overlay.h"
#include "Procedurals/Internal/ShaderMerger.h"
#include "Runtime/GeneratorNodeBase.h"

#include <cmath>
#include <string>
#include <vector>

using namespace Compositing;
using TestSupport::PassRecorder;
using TestSupport::RecordedPass;

namespace
{
    constexpr uint SIZE = 16;

    // A generator built by hand: its snippet replaces the colour with its "Tint" parameter.
    struct TintGenerator
    {
        explicit TintGenerator(const glm::vec4& tint)
        {
            EXPECT_EQ(m_shader.create("void main(in vec3 uvw, inout vec4 color)\r\n{\r\n    color = Tint;\r\n}\r\n",
                                      "main"),
                      ERROR_CODE_NONE);
            EXPECT_EQ(m_bindings.resize(1), ERROR_CODE_NONE);
            Procedurals::Internal::SetBindingName(m_bindings.m_entries[0], "Tint");
            m_bindings.m_entries[0].m_kind = 1;
            setTint(tint);
        }
        ~TintGenerator() { m_shader.destroy(); }

        void setTint(const glm::vec4& tint) { Procedurals::Internal::SetBindingVector(m_bindings.m_entries[0], tint); }

        Rendering::Shader m_shader;
        Procedurals::Internal::Bindings m_bindings;
    };

    // A generator node whose snippet is the base's own frame around "result = Color", with the
    // base's blend settings.
    class ColorGeneratorNode : public Runtime::GeneratorNodeBase
    {
    public:
        ColorGeneratorNode() : GeneratorNodeBase(&TypeRecordOf<ColorGeneratorNode>()) {}

        void update(Runtime::APIBase&) override { build(); }

        void build()
        {
            const std::string snippet = std::string(SNIPPET_HEADER) + "    result = Color;\r\n" + SNIPPET_TAIL;
            EXPECT_EQ(m_code.create(snippet.c_str(), "main"), ERROR_CODE_NONE);
            ASSERT_EQ(m_baseParameterCount, BASE_PARAMETER_COUNT);
            ASSERT_EQ(m_parameters.resize(BASE_PARAMETER_COUNT + 1), ERROR_CODE_NONE);
            Procedurals::Internal::BindingEntry& color = m_parameters.m_entries[BASE_PARAMETER_COUNT];
            Procedurals::Internal::SetBindingName(color, "Color");
            color.m_kind = Procedurals::Internal::BINDING_KIND_VECTOR;
            Procedurals::Internal::SetBindingVector(color, m_color);
            writeParameters();
        }

        glm::vec4 m_color{0.5f, 0.25f, 1.0f, 1.0f};
    };

    class OverlayTest : public TestSupport::CompositingGpuTest
    {
    protected:
        void SetUp() override
        {
            CompositingGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            m_overlay = m_system.addComponent<Overlay>(m_camera);
            ASSERT_NE(m_overlay, nullptr);
            MakeFrame(SIZE, SIZE);
            ASSERT_EQ(m_output.create(SIZE, SIZE, Rendering::TEXEL_FORMAT_RGBA16F), ERROR_CODE_NONE);
        }

        void TearDown() override
        {
            m_output.destroy();
            CompositingGpuTest::TearDown();
        }

        // The overlay over a uniform image, as the chain runs it out of place; its one pass.
        RecordedPass run(const glm::vec4& image)
        {
            Fill(Frame(), [&](uint, uint) { return image; });
            PassRecorder recorder;
            EXPECT_EQ(m_overlay->composite(*m_scene, Frame(), m_output, 0.0f), ERROR_CODE_NONE);
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
            EXPECT_EQ(recorder.passes().size(), 1u);
            return recorder.passes().empty() ? RecordedPass{} : recorder.passes()[0];
        }

        Overlay* m_overlay = nullptr;
        Rendering::Texture2D m_output;
    };
} // namespace

REFLECT_TYPE(ColorGeneratorNode, "ColorGeneratorNode");

// Without texture and generators the function returns what it is given, there is nothing to
// lay over, and the image passes unchanged; the values are bound within their limits.
TEST_F(OverlayTest, NothingToShowLeavesTheImage)
{
    m_overlay->m_intensity = -1.0f;
    m_overlay->m_textureAspect = 0.0f;
    m_overlay->m_blendMode = 4;
    const glm::vec4 image(0.25f, 0.5f, 0.75f, 1.0f);
    const RecordedPass pass = run(image);
    EXPECT_EQ(pass.m_kernel, "Overlay");
    EXPECT_EQ(pass.value<uint>("Texture"), Overlay::NO_TEXTURE);
    EXPECT_EQ(pass.value<float>("Intensity"), 0.0f);
    EXPECT_EQ(pass.value<float>("TextureAspect"), 1e-4f);
    EXPECT_EQ(pass.m_target, GLint(m_output.getTexture()));
    EXPECT_EQ(m_overlay->m_shaderSource, std::string(Compositing::Internal::GENERATOR_ENTRY_HEAD) + Compositing::Internal::GENERATOR_ENTRY_TAIL);
    for (const glm::vec4& texel : Read(m_output))
        ASSERT_EQ(texel, image);
}

// In the camera's chain an overlay with nothing to show costs nothing: the chain leaves it out
// and the frame keeps its image. Given a generator, it draws again.
TEST_F(OverlayTest, TheChainLeavesOutAnOverlayWithNothingToShow)
{
    const glm::vec4 image(0.25f, 0.5f, 0.75f, 1.0f);
    Fill(Frame(), [&](uint, uint) { return image; });
    {
        PassRecorder recorder;
        ASSERT_EQ(m_system.update(*m_scene, 0.0f), ERROR_CODE_NONE);
        EXPECT_TRUE(recorder.passes().empty()) << recorder.passes().front().m_kernel;
    }
    EXPECT_FALSE(m_overlay->changesImage());
    for (const glm::vec4& texel : Read(Frame()))
        ASSERT_EQ(texel, image);

    TintGenerator generator(glm::vec4(0.5f, 0.25f, 1.0f, 1.0f));
    m_overlay->addGenerator(&generator.m_shader, &generator.m_bindings);
    EXPECT_TRUE(m_overlay->changesImage());
    {
        PassRecorder recorder;
        ASSERT_EQ(m_system.update(*m_scene, 0.0f), ERROR_CODE_NONE);
        ASSERT_FALSE(recorder.passes().empty());
        EXPECT_EQ(recorder.passes().front().m_kernel, "Overlay");
    }
    EXPECT_NE(Read(Frame())[0], image) << "the generator's colour is added";
    m_overlay->m_generators.clear();
}

// A generator's colour over a grey image, by mode and amount.
TEST_F(OverlayTest, GeneratorColourBlendsByModeAndAmount)
{
    struct Case
    {
        const char* name;
        uint mode;
        float amount;
        glm::vec3 expected;
    };
    const Case cases[] = {
        {"multiply, amount 1", 0, 1.0f, {0.2f, 0.1f, 0.4f}},
        {"multiply, amount 0.5", 0, 0.5f, {0.3f, 0.25f, 0.4f}},
        {"add, amount 1", 2, 1.0f, {0.9f, 0.65f, 1.4f}},
        {"add, amount 0.5", 2, 0.5f, {0.65f, 0.525f, 0.9f}},
    };
    TintGenerator generator(glm::vec4(0.5f, 0.25f, 1.0f, 1.0f));
    m_overlay->addGenerator(&generator.m_shader, &generator.m_bindings);
    for (const Case& c : cases)
    {
        m_overlay->m_blendMode = c.mode;
        m_overlay->m_blendAmount = c.amount;
        run(glm::vec4(0.4f, 0.4f, 0.4f, 1.0f));
        const std::vector<glm::vec4> out = Read(m_output);
        EXPECT_NEAR(out[0].r, c.expected.r, 2e-3f) << c.name;
        EXPECT_NEAR(out[0].g, c.expected.g, 2e-3f) << c.name;
        EXPECT_NEAR(out[0].b, c.expected.b, 2e-3f) << c.name;
        EXPECT_EQ(out[0].a, 1.0f) << c.name;
        EXPECT_EQ(out[0], out.back()) << c.name;
    }
}

// Generators alone show their colour whole, whatever their own blend mode and channels: with
// the default channels (red, green, blue) they leave the alpha as the overlay starts it. The
// overlay keeps its defaults (add, amount 1, red, green and blue).
TEST_F(OverlayTest, GeneratorsAloneShowTheirColour)
{
    struct Case
    {
        const char* name;
        uint channels;
        uint mode;
    };
    const Case cases[] = {
        {"red, green, blue; replace", 7, 4},
        {"red, green, blue; add", 7, 2},
        {"all four; replace", 15, 4},
        {"all four; add", 15, 2},
    };
    const glm::vec4 image(0.25f, 0.5f, 0.75f, 1.0f);
    for (const Case& c : cases)
    {
        ColorGeneratorNode generator;
        generator.m_blendChannels = c.channels;
        generator.m_blendMode = Compositing::Internal::BlendMode(c.mode);
        generator.build();
        m_overlay->m_generators.clear();
        m_overlay->addGenerator(&generator.m_code, &generator.m_parameters);
        const RecordedPass pass = run(image);
        EXPECT_EQ(pass.value<float>("BlendAmount"), 1.0f) << c.name;
        const std::vector<glm::vec4> out = Read(m_output);
        const glm::vec4 expected = image + glm::vec4(glm::vec3(generator.m_color), 0.0f);
        EXPECT_NEAR(out[0].r, expected.r, 2e-3f) << c.name;
        EXPECT_NEAR(out[0].g, expected.g, 2e-3f) << c.name;
        EXPECT_NEAR(out[0].b, expected.b, 2e-3f) << c.name;
        EXPECT_EQ(out[0].a, 1.0f) << c.name;
        EXPECT_EQ(out[0], out.back()) << c.name;
        m_overlay->m_generators.clear();
    }
}

// Entries without code take no number; a new parameter value changes the constants only, so
// the compiled program stays.
TEST_F(OverlayTest, ChainNamesOnlyUsableGeneratorsAndKeepsItsProgramAcrossValues)
{
    TintGenerator first(glm::vec4(1.0f, 0.0f, 0.0f, 1.0f));
    TintGenerator second(glm::vec4(0.0f, 1.0f, 0.0f, 1.0f));
    Rendering::Shader empty;
    m_overlay->addGenerator(&first.m_shader, &first.m_bindings);
    m_overlay->addGenerator(&empty, nullptr);
    m_overlay->addGenerator(nullptr, nullptr);
    m_overlay->addGenerator(&second.m_shader, &second.m_bindings);
    m_overlay->m_blendMode = 4;
    run(glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
    const std::string& source = m_overlay->m_shaderSource;
    const size_t gen0 = source.find("_gen_0(in vec3 uvw");
    const size_t gen1 = source.find("_gen_1(in vec3 uvw");
    EXPECT_NE(gen0, std::string::npos) << source;
    EXPECT_NE(gen1, std::string::npos) << source;
    EXPECT_EQ(source.find("_gen_2"), std::string::npos) << source;
    const size_t call0 = source.find("    _gen_0(uvw, color);");
    const size_t call1 = source.find("    _gen_1(uvw, color);");
    ASSERT_NE(call0, std::string::npos) << source;
    EXPECT_LT(call0, call1) << "called in list order";
    EXPECT_EQ(Read(m_output)[0], glm::vec4(0.0f, 1.0f, 0.0f, 1.0f)) << "the last generator decides";

    const uint64 identifier = m_overlay->m_shader.m_identifier;
    const std::string before = source;
    second.setTint(glm::vec4(0.0f, 0.0f, 1.0f, 1.0f));
    run(glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
    EXPECT_EQ(m_overlay->m_shaderSource, before) << "a value is no part of the text";
    EXPECT_EQ(m_overlay->m_shader.m_identifier, identifier);
    EXPECT_EQ(Read(m_output)[0], glm::vec4(0.0f, 0.0f, 1.0f, 1.0f)) << "the new value reaches the program";
}

// A scene texture added over black shows its own colours, stretched by its aspect around the
// middle of the screen: at a square frame, aspect 1 shows the green quarter at the left edge,
// aspect 4 only the red middle.
TEST_F(OverlayTest, TextureFollowsItsAspect)
{
    const ObjectRef<Texture> texture = TestSupport::MakeBandedTexture(*m_scene);
    ASSERT_NE(texture.resolve()->m_arrayLocation, Texture::NO_ARRAY_LOCATION);
    m_overlay->m_texture = texture;
    m_overlay->m_blendMode = 2;
    struct Case
    {
        float aspect;
        glm::vec4 left;
    };
    const Case cases[] = {{1.0f, {0.0f, 1.0f, 0.0f, 1.0f}}, {4.0f, {1.0f, 0.0f, 0.0f, 1.0f}}};
    for (const Case& c : cases)
    {
        m_overlay->m_textureAspect = c.aspect;
        const RecordedPass pass = run(glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
        EXPECT_EQ(pass.value<uint>("Texture"), texture.resolve()->m_arrayLocation) << c.aspect;
        const std::vector<glm::vec4> out = Read(m_output);
        const glm::vec4 left = out[SIZE * (SIZE / 2) + 1];
        EXPECT_NEAR(left.r, c.left.r, 0.02f) << c.aspect;
        EXPECT_NEAR(left.g, c.left.g, 0.02f) << c.aspect;
        const glm::vec4 right = out[SIZE * (SIZE / 2) + SIZE - 2];
        EXPECT_NEAR(right.r, 1.0f, 0.02f) << c.aspect << ": the right side is red either way";
    }
    m_overlay->m_texture = {};
    TestSupport::ReleaseBandedTexture(*m_scene, texture);
}
