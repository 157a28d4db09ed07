/*
 * Tests how a shading system turns the components attached to a material into one shader text and
 * one array of constants. A typical test adds a material, attaches and configures components,
 * calls update(), then reads the result back through the static Scene queries or from the
 * component's own m_shader and m_bindings. The expected text is built by renaming identifiers in
 * the source snippets, so text and constant indices are checked together. FailingComponent shares
 * a static switch with the fixture, which resets it after each test. Settings changed after an
 * update show up in the scene after the next successful update().
 */
#include "ShadingTestSupport.h"

#include "../ContainerTestSupport.h"
#include "ThreadPool.h"

#include <glm/gtc/matrix_transform.hpp>

#include <bit>
#include <cmath>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using namespace Shading;
using TestSupport::LogCapture;
using TestSupport::TestGenerator;
using TestSupport::Word;

namespace
{
    using Names = std::vector<std::pair<std::string, std::string>>;

    // A component with a fixed snippet whose compile fails while s_failing is set.
    class FailingComponent : public MaterialComponentBase
    {
    public:
        FailingComponent(const ObjectRef<Material>& entity, ShadingSystem* system);
        // Success builds nothing here: the snippet set in the constructor stays in m_shader, which
        // is enough for the material to own a shader.
        ErrorCode compile(Scene&) override { return s_failing ? ERROR_CODE_INVALID_DATA : ERROR_CODE_NONE; }

        // Static, so a test can make compile fail without keeping a pointer to the component. The
        // value outlives the test that set it and has to be reset.
        static inline bool s_failing = false;
    };

    class ShadingSystemTest : public TestSupport::ShadingSystemTestBase
    {
    protected:
        void TearDown() override
        {
            // Reset here and not at the end of the test body, because a failed ASSERT returns
            // early and would leave later tests with a failing component.
            FailingComponent::s_failing = false;
            ShadingSystemTestBase::TearDown();
        }
    };

    // The names a component's base parameters take when its first vector is `base`.
    Names BaseNames(uint base)
    {
        // An index without a suffix names a whole vector; the callers append .x to .w for a single
        // number.
        const auto v = [](uint i) { return "constantBuffer[" + std::to_string(i) + "]"; };
        // Numbers are packed four to a vector, and a vector starts a fresh one. The six numbers
        // therefore fill base and the first half of base + 1, and the three transforms take base +
        // 2 to base + 4. A component's own parameters start at base + 5, so with a base of 8 that
        // is 13.
        return {{"Mode", v(base) + ".x"},
                {"BlendMode", v(base) + ".y"},
                {"BlendAmount", v(base) + ".z"},
                {"BlendChannels", v(base) + ".w"},
                {"OutputChannels", v(base + 1) + ".x"},
                {"ShadingLayerAsBlendMask", v(base + 1) + ".y"},
                {"Transform1", v(base + 2)},
                {"Transform2", v(base + 3)},
                {"Transform3", v(base + 4)}};
    }

    // Takes the list by value, so the caller's names stay as they were and the extended copy is
    // returned.
    Names With(Names names, const std::string& from, const std::string& to)
    {
        names.emplace_back(from, to);
        return names;
    }

    // The snippet as the merger should leave it, by whole-word replacement of each name and of
    // the first "main" by the function's name.
    std::string Renamed(std::string text, const Names& names, const std::string& function)
    {
        // The word boundaries keep "Mode" from matching inside "BlendMode", so the order of the
        // names does not matter. The replacements bring in "constantBuffer", which is not itself a
        // name in these lists.
        for (const auto& [from, to] : names)
            text = std::regex_replace(text, std::regex("\\b" + from + "\\b"), to);
        // Runs after the names and stops at the first match, so a later "main" in the snippet
        // would stay unchanged.
        return std::regex_replace(text, std::regex("\\bmain\\b"), function, std::regex_constants::format_first_only);
    }

    // The constants are stored as unsigned words, so floats are compared by their exact bit
    // pattern: 1.0f becomes 0x3f800000, not 1.
    uint Bits(float value)
    {
        return std::bit_cast<uint>(value);
    }

    // A shader without text has a null m_source, from which a std::string must not be built; it
    // reads as empty here.
    std::string Source(const Rendering::Shader& shader)
    {
        return shader.m_source ? shader.m_source : "";
    }

    // The search resumes one character after each match, so overlapping occurrences count as well.
    // An empty piece would match at each position.
    size_t CountOf(const std::string& text, const std::string& piece)
    {
        size_t count = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
            ++count;
        return count;
    }
} // namespace

// Stands before the constructor's definition, which asks for TypeRecordOf<FailingComponent>() to
// hand the type's record to the base class.
REFLECT_TYPE(FailingComponent, "Tests::FailingComponent");

FailingComponent::FailingComponent(const ObjectRef<Material>& entity, ShadingSystem* system)
    : MaterialComponentBase(&TypeRecordOf<FailingComponent>(), entity, system)
{
    // An empty body is enough: the snippet has the "main" that the merger renames, and it uses no
    // parameter names.
    m_shader.create("void main(inout Surface surface, inout Material material)\r\n{\r\n}\r\n");
}

// The shared opening of every component snippet.
TEST(ShadingPrelude, IsTheBlendFunctionsAndTheOpeningOfMain)
{
    const std::string prelude = Shading::Internal::MATERIAL_COMPONENT_PRELUDE;
    // Pins the exact length, so an edit to the prelude, even in white space, has to be repeated
    // here.
    EXPECT_EQ(prelude.size(), 1814u);
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // prefix test.
    EXPECT_EQ(prelude.rfind("#ifndef SHADER_BLEND_H\r\n", 0), 0u);
    EXPECT_NE(prelude.find("#endif //! SHADER_BLEND_H\r\n\r\nvoid main(inout Surface surface, inout Material material)\r\n{\r\n"),
              std::string::npos);
    // Equal counts of CR LF and of LF prove that no LF stands without its CR.
    EXPECT_EQ(CountOf(prelude, "\r\n"), 49u);
    EXPECT_EQ(CountOf(prelude, "\n"), 49u) << "every line ends with CR LF";
    EXPECT_TRUE(prelude.ends_with(" * vec4(uvw, 1.0f)).xyz;\r\n"));

    std::string line;
    // The channel number becomes the shift in the mask test: channel 5 is tested with 1u << 5,
    // which is 32. The text is appended to the string, which is empty at this point.
    AppendChannelBlend(line, 5);
    EXPECT_EQ(line, "    if((outputChannels & (1u << 5)) != 0) ShaderBlend(surface.m_shadingLayer, color, blendMode, "
                    "blendAmount, blendChannels);\r\n");
}

// The example material: a colour at priority 0, then a gradient calling one generator. Its
// snippets are merged in the order colour, generator, gradient into one parameter list, and
// "main" calls the two component functions in order.
TEST_F(ShadingSystemTest, ComposesTheColourAndTheGradientWithItsGenerator)
{
    const ObjectRef<Material> material = addMaterial();
    TestGenerator generator("    color.xyz *= Tint.xyz;\r\n", {0.5f, 0.25f, 1.0f, 1.0f});
    // The gradient is attached first on purpose; the priorities set below, 0 for the colour and 1
    // for the gradient, must decide the order.
    auto* gradient = m_system->addComponent<GradientMaterialComponent>(material);
    auto* colour = m_system->addComponent<ColorMaterialComponent>(material);
    ASSERT_NE(gradient, nullptr);
    ASSERT_NE(colour, nullptr);
    colour->m_priority = 0.0f;
    colour->m_color = {0.2f, 0.4f, 0.6f};
    gradient->m_priority = 1.0f;
    gradient->m_power = 2.0f;
    gradient->addGenerator(&generator.m_shader, &generator.m_bindings);
    ASSERT_EQ(update(), ERROR_CODE_NONE);

    ASSERT_NE(Source(gradient->m_shader).find("    _gen_0(uvw, color);\r\n"), std::string::npos);
    // The indices follow from the packing. The colour takes 0 to 4 for its base parameters and 5
    // for Color. The generator takes 6 for its four numbers and 7 for Tint. The gradient takes 8
    // to 12 and puts GradientParams at 13. The generator comes before the gradient because a
    // function has to be declared before the call to it.
    const std::string expected =
        Renamed(Source(colour->m_shader), With(BaseNames(0), "Color", "constantBuffer[5]"), "_mat_0") + "\r\n" +
        Renamed(Source(generator.m_shader),
                {{"Mode", "constantBuffer[6].x"},
                 {"BlendMode", "constantBuffer[6].y"},
                 {"BlendAmount", "constantBuffer[6].z"},
                 {"BlendChannels", "constantBuffer[6].w"},
                 {"Tint", "constantBuffer[7]"}},
                "_gen_0") +
        "\r\n" +
        Renamed(Source(gradient->m_shader), With(BaseNames(8), "GradientParams", "constantBuffer[13]"), "_mat_1") +
        "\r\n" +
        "void main(in Surface surface, inout Material material)\r\n{\r\n    surface.m_shadingLayer = vec3(0.0f);\r\n"
        "    _mat_0(surface, material);\r\n    _mat_1(surface, material);\r\n}\r\n";
    EXPECT_EQ(ShaderText(material), expected);

    // The highest index used above is 13, so the array has 14 vectors. This is an ASSERT because
    // the reads below index the raw pointer.
    ASSERT_EQ(Scene::GetMaterialShaderParameterCount(Id(material)), 14u);
    const glm::uvec4* parameters = Scene::GetMaterialShaderParameters(Id(material));
    // The colour has three components; the fourth word is filled with 0.
    EXPECT_EQ(parameters[5], glm::uvec4(Bits(0.2f), Bits(0.4f), Bits(0.6f), Bits(0.0f)));
    EXPECT_EQ(parameters[7], glm::uvec4(Bits(0.5f), Bits(0.25f), Bits(1.0f), Bits(1.0f)));
    // Power, multiply and offset as floats, then the mode word as an integer. Only the power was
    // set, so the other three are the defaults 1, 0 and 0.
    EXPECT_EQ(parameters[13], glm::uvec4(Bits(2.0f), Bits(1.0f), Bits(0.0f), 0u));
    // Replace at full amount into albedo, for both components.
    EXPECT_EQ(parameters[0], glm::uvec4(0u, 4u, Bits(1.0f), 7u));
    // The gradient's parameters start at 8, so the x of vector 9 is its OutputChannels; the value
    // 1 is bit 0, the albedo.
    EXPECT_EQ(parameters[9].x, 1u);
}

// Generator functions are numbered without gaps across the components of a material; a
// reference without content takes no number, and components without generators none.
TEST_F(ShadingSystemTest, NumbersTheGeneratorsAcrossComponents)
{
    const ObjectRef<Material> material = addMaterial();
    TestGenerator first, second, third;
    Rendering::Shader empty;
    auto* a = m_system->addComponent<GradientMaterialComponent>(material);
    auto* b = m_system->addComponent<ConstantMaterialComponent>(material);
    auto* c = m_system->addComponent<VoronoiCellsMaterialComponent>(material);
    a->addGenerator(&first.m_shader, &first.m_bindings);
    // Both kinds of missing content stand between two real generators, so a number wrongly given
    // to either would turn "second" into _gen_2 or _gen_3.
    a->addGenerator(&empty, nullptr);
    a->addGenerator(nullptr, nullptr);
    a->addGenerator(&second.m_shader, &second.m_bindings);
    c->addGenerator(&third.m_shader, &third.m_bindings);
    ASSERT_EQ(update(), ERROR_CODE_NONE);

    EXPECT_EQ(a->m_generatorBase, 0u);
    // The base is the count of generators in the components before this one. The first component
    // contributes two, this one none, so it and the next share the base 2.
    EXPECT_EQ(b->m_generatorBase, 2u);
    EXPECT_EQ(c->m_generatorBase, 2u);
    const std::string text = ShaderText(material);
    for (const char* function : {"void _gen_0(", "void _gen_1(", "void _gen_2(", "void _mat_0(", "void _mat_1(",
                                 "void _mat_2("})
        EXPECT_EQ(CountOf(text, function), 1u) << function;
    EXPECT_EQ(CountOf(text, "_gen_3"), 0u);
    EXPECT_NE(Source(a->m_shader).find("    _gen_0(uvw, color);\r\n    _gen_1(uvw, color);\r\n"), std::string::npos);
    // The snippet holds the call and not the generator's definition, which is merged in as a
    // separate snippet; one mention is therefore right.
    EXPECT_EQ(CountOf(Source(c->m_shader), "_gen_"), 1u);
    EXPECT_NE(Source(c->m_shader).find("    _gen_2(uvw, color);\r\n"), std::string::npos);
    // The Voronoi header comes before the prelude.
    EXPECT_LT(Source(c->m_shader).find("#ifndef VORONOI_CELLS_H"), Source(c->m_shader).find("#ifndef SHADER_BLEND_H"));
}

// Components run in the order of their priorities, whatever the order they were attached in.
TEST_F(ShadingSystemTest, RunsComponentsByAscendingPriority)
{
    const ObjectRef<Material> material = addMaterial();
    auto* constant = m_system->addComponent<ConstantMaterialComponent>(material);
    auto* colour = m_system->addComponent<ColorMaterialComponent>(material);
    // The default priorities follow the order of attachment, 0 and then 1. Raising the constant to
    // 2 below turns that order round.
    EXPECT_EQ(constant->m_priority, 0.0f);
    EXPECT_EQ(colour->m_priority, 1.0f);
    constant->m_priority = 2.0f;
    colour->m_priority = 1.0f;
    ASSERT_EQ(update(), ERROR_CODE_NONE);

    const std::string text = ShaderText(material);
    const size_t second = text.find("void _mat_1(");
    ASSERT_NE(second, std::string::npos);
    // The function that runs first also takes the first constants: the colour has vectors 0 to 5
    // with Color at 5, and the constant starts at 6 and finds its own number at 6 + 5 = 11.
    EXPECT_LT(text.find("color.xyz = constantBuffer[5].xyz;"), second) << "the colour is the first function";
    EXPECT_GT(text.find("color.xyz = vec3(constantBuffer[11].x);"), second) << "the constant is the second";
}

// A material owns a shader from the first update in which a component has a snippet until the
// first update in which none has; a material whose components all lack a snippet has none.
TEST_F(ShadingSystemTest, MaterialsOwnShadersWhileTheirComponentsHaveSnippets)
{
    const ObjectRef<Material> coloured = addMaterial();
    const ObjectRef<Material> coded = addMaterial();
    auto* colour = m_system->addComponent<ColorMaterialComponent>(coloured);
    auto* code = m_system->addComponent<CodeMaterialComponent>(coded);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->m_parameters, &code->m_bindings);
    EXPECT_EQ(code->m_bindings.m_count, 0u) << "the code component has no base parameters";
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_TRUE(Scene::HasMaterialShader(Id(coloured)));
    EXPECT_NE(ShaderText(coloured).find("void main(in Surface surface, inout Material material)\r\n{\r\n"
                                        "    surface.m_shadingLayer = vec3(0.0f);\r\n"
                                        "    _mat_0(surface, material);\r\n}\r\n"),
              std::string::npos);
    EXPECT_FALSE(Scene::HasMaterialShader(Id(coded))) << "a code component without text";

    {
        LogCapture log;
        code->m_shaderSource = "void shade(Surface surface, inout Material material) {}";
        ASSERT_EQ(update(), ERROR_CODE_NONE) << "a text that cannot be preprocessed is no error";
        // An identifier of 0 stands for a shader without content. The failed text thus leaves the
        // component without a snippet, and its material without a shader, while the update still
        // succeeds.
        EXPECT_EQ(code->m_shader.m_identifier, 0u);
        EXPECT_FALSE(Scene::HasMaterialShader(Id(coded)));
    }

    // The node's bindings become the parameters from index 0 on.
    ASSERT_EQ(code->m_parameters->resize(1), ERROR_CODE_NONE);
    // The entry needs a name, a kind and a value: the name is what the merger looks for in the
    // text, and the vector kind gives it a whole constant. With no base parameters before it, it
    // lands at constantBuffer[0].
    Procedurals::Internal::SetBindingName(code->m_parameters->m_entries[0], "Vector");
    code->m_parameters->m_entries[0].m_kind = Procedurals::Internal::BINDING_KIND_VECTOR;
    Procedurals::Internal::SetBindingVector(code->m_parameters->m_entries[0], {0.25f, 0.5f, 0.75f, 1.0f});
    code->m_shaderSource = "void main(Surface surface, inout Material material)\r\n"
                           "{\r\n    material.m_emissivity = Vector.xyz;\r\n}\r\n";
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_NE(ShaderText(coded).find("material.m_emissivity = constantBuffer[0].xyz;"), std::string::npos);
    EXPECT_EQ(Scene::GetMaterialShaderParameters(Id(coded))[0],
              glm::uvec4(Bits(0.25f), Bits(0.5f), Bits(0.75f), Bits(1.0f)));

    // Giving a component up (its entity cleared) takes the shader away at the next update.
    colour->m_entity = {};
    // Clearing the reference has no visible effect by itself; this update drops the material's
    // component list and its shader, and leaves the other material alone.
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_FALSE(Scene::HasMaterialShader(Id(coloured)));
    EXPECT_EQ(m_system->m_componentLists.find(Id(coloured)), nullptr);
    EXPECT_TRUE(Scene::HasMaterialShader(Id(coded)));

    // So does destroying the material; clearing the system releases the rest.
    const uint codedId = Id(coded);
    m_scene->destroyObject(coded);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_FALSE(Scene::HasMaterialShader(codedId));
    EXPECT_EQ(m_system->m_componentLists.m_count, 0u);
}

TEST_F(ShadingSystemTest, ClearReleasesTheComponentsAndTheShaders)
{
    const ObjectRef<Material> material = addMaterial();
    m_system->addComponent<ColorMaterialComponent>(material);
    m_system->addComponent<DomainWarpingMaterialComponent>(material);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    ASSERT_TRUE(Scene::HasMaterialShader(Id(material)));
    m_system->clear();
    EXPECT_EQ(m_system->m_componentLists.m_count, 0u);
    EXPECT_FALSE(Scene::HasMaterialShader(Id(material)));
    // An update after the clear must not bring the shader back, although the material itself still
    // exists.
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_FALSE(Scene::HasMaterialShader(Id(material)));
}

// A material that does not resolve gets no component; the refusal is logged once per type.
TEST_F(ShadingSystemTest, RefusesMaterialsThatDoNotResolve)
{
    // A reference to a destroyed object is tested beside a default-constructed one; both have to
    // be refused with a null pointer and leave no entry in the component lists.
    const ObjectRef<Material> gone = addMaterial();
    m_scene->destroyObject(gone);
    LogCapture log;
    EXPECT_EQ(m_system->addComponent<ColorMaterialComponent>(gone), nullptr);
    EXPECT_EQ(m_system->addComponent<ColorMaterialComponent>(ObjectRef<Material>()), nullptr);
    EXPECT_EQ(m_system->addComponent<TriplanarMappingMaterialComponent>(gone), nullptr);
    // Three refusals over two component types give at most two messages. The check is an upper
    // bound, so fewer messages also pass.
    EXPECT_LE(log.count("Cannot attach a component to a NULL entity"), 2u);
    EXPECT_EQ(m_system->m_componentLists.m_count, 0u);
}

// A failing compile ends the update with its code; every material keeps last frame's shader and
// stays tracked, so that a material given up later still loses its shader.
TEST_F(ShadingSystemTest, AFailingCompileEndsTheUpdateAndKeepsTheOwnedMaterials)
{
    const ObjectRef<Material> first = addMaterial();
    const ObjectRef<Material> failing = addMaterial();
    auto* colour = m_system->addComponent<ColorMaterialComponent>(first);
    m_system->addComponent<FailingComponent>(failing);
    // This first update has to succeed, so that both materials own shaders before the failure is
    // switched on.
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    const std::string before = ShaderText(first);

    FailingComponent::s_failing = true;
    // A changed value makes the failure visible: if the constants were written in spite of it,
    // vector 5 would hold the bits of 1.0f and not the zeros of the default colour.
    colour->m_color = glm::vec3(1.0f);
    {
        LogCapture log;
        EXPECT_EQ(update(), ERROR_CODE_INVALID_DATA);
        // The message quotes the failed call word for word, so rewriting that call in the update
        // means changing this string as well.
        EXPECT_EQ(log.count("`(*it2).compile(scene)' failed"), 1u);
    }
    EXPECT_EQ(ShaderText(first), before);
    EXPECT_EQ(Scene::GetMaterialShaderParameters(Id(first))[5], glm::uvec4(0u)) << "last frame's values";

    FailingComponent::s_failing = false;
    // The material is given up right after the failed update. Its shader can be released only if
    // that update kept it on the list of owned materials.
    colour->m_entity = {};
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_FALSE(Scene::HasMaterialShader(Id(first)));
    EXPECT_TRUE(Scene::HasMaterialShader(Id(failing)));
}

// The base parameters: settings as the bits of their words, the blend amount clamped, the flag
// as 1 or 0, and the rows of the matrix of the negated translation and rotation and the scale
// (a scale of 0 becomes 0.001).
TEST_F(ShadingSystemTest, WritesTheBaseParameters)
{
    const ObjectRef<Material> material = addMaterial();
    auto* component = m_system->addComponent<ConstantMaterialComponent>(material);
    // Each row gives the inputs and the results expected from them. The rotation is in degrees,
    // and 90 about z is expected as a turn by -90; the translation is negated too, while the scale
    // goes in as it stands.
    const struct
    {
        const char* name;
        float blendAmount;
        bool mask;
        glm::vec3 translate;
        glm::vec3 rotate;
        glm::vec3 scale;
        float expectedAmount;
        glm::mat4 expectedMatrix;
    } cases[] = {
        {"defaults", 1.0f, false, glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(1.0f), 1.0f, glm::mat4(1.0f)},
        {"amount above one, translated", 1.5f, true, {1.0f, 2.0f, 3.0f}, glm::vec3(0.0f), glm::vec3(1.0f), 1.0f,
         glm::translate(glm::mat4(1.0f), {-1.0f, -2.0f, -3.0f})},
        {"amount below zero, turned about z", -0.3f, false, glm::vec3(0.0f), {0.0f, 0.0f, 90.0f}, glm::vec3(1.0f),
         0.0f, glm::rotate(glm::mat4(1.0f), glm::radians(-90.0f), glm::vec3(0.0f, 0.0f, 1.0f))},
        {"scaled, a zero axis kept invertible", 0.25f, false, glm::vec3(0.0f), glm::vec3(0.0f), {2.0f, 0.0f, 3.0f},
         0.25f, glm::scale(glm::mat4(1.0f), {2.0f, 0.001f, 3.0f})},
    };
    for (const auto& c : cases)
    {
        // The four settings have different values, so two swapped entries would be noticed.
        component->m_mode = 3;
        component->m_blendMode = 11;
        component->m_blendChannels = 5;
        component->m_outputChannels = 2;
        component->m_blendAmount = c.blendAmount;
        component->m_useShadingLayerAsBlendMask = c.mask;
        component->m_translate = c.translate;
        component->m_rotate = c.rotate;
        component->m_scale = c.scale;
        // Called directly, without an update, since the test looks at the bindings alone. The
        // component is reused, so each case sets all the fields again.
        component->writeParameters();
        const Procedurals::Internal::BindingEntry* p = component->m_bindings.m_entries;
        EXPECT_EQ(Word(p[0], 0), 3u) << c.name;
        EXPECT_EQ(Word(p[1], 0), 11u) << c.name;
        EXPECT_EQ(Word(p[2], 0), Bits(c.expectedAmount)) << c.name;
        EXPECT_EQ(Word(p[3], 0), 5u) << c.name;
        EXPECT_EQ(Word(p[4], 0), 2u) << c.name;
        // The flag is stored as the float 1.0 or 0.0, unlike the integer settings around it, and
        // is therefore compared through Bits.
        EXPECT_EQ(Word(p[5], 0), Bits(c.mask ? 1.0f : 0.0f)) << c.name;
        const glm::mat4& m = c.expectedMatrix;
        for (int row = 0; row < 3; ++row)
        {
            // glm indexes the column first, so m[row] is a column of the expected matrix and
            // m[3][row] its translation, which goes into the fourth component. The translated case
            // gives Transform1 = (1, 0, 0, -1), and the turn by -90 degrees gives (0, -1, 0, 0).
            const float expected[4] = {m[row][0], m[row][1], m[row][2], m[3][row]};
            // A tolerance is needed because the cosine of 90 degrees is not exactly 0 in float
            // arithmetic.
            for (int i = 0; i < 4; ++i)
                EXPECT_NEAR(p[6 + row].m_value[i], expected[i], 1e-6f)
                    << c.name << ", Transform" << row + 1 << " component " << i;
        }
    }
    const char* names[] = {"Mode",          "BlendMode",  "BlendAmount", "BlendChannels", "OutputChannels",
                           "ShadingLayerAsBlendMask", "Transform1", "Transform2", "Transform3", "Constant"};
    ASSERT_EQ(component->m_bindings.m_count, 10u);
    for (uint i = 0; i < 10; ++i)
    {
        EXPECT_STREQ(component->m_bindings.m_entries[i].m_name, names[i]);
        // Entries 6 to 8, the transforms, are vectors with kind 1. The other base entries and the
        // component's own Constant at index 9 are single numbers with kind 0.
        EXPECT_EQ(component->m_bindings.m_entries[i].m_kind, i >= 6 && i < 9 ? 1u : 0u) << names[i];
    }
}

// Each component's own parameters after the base nine, as the node's values reach them.
TEST_F(ShadingSystemTest, WritesTheOwnParametersOfEachType)
{
    const ObjectRef<Material> material = addMaterial();
    const ObjectRef<Material> other = addMaterial();
    const ObjectRef<Texture> texture = m_scene->createObject<Texture>();
    // Both halves of the word are set, to 3 and 7, so a lost or swapped half would show. The
    // components pass the word on unchanged as 196615.
    texture.resolve()->m_arrayLocation = (3u << 16) | 7u;

    auto* gradient = m_system->addComponent<GradientMaterialComponent>(material);
    gradient->m_gradientMode = 2;
    gradient->m_grayscaleGradient = true;
    gradient->m_invertGradient = true;
    gradient->m_power = 0.5f;
    gradient->m_multiply = 3.0f;
    gradient->m_offset = -1.0f;
    auto* image = m_system->addComponent<ImageMaterialComponent>(material);
    image->m_texture = texture;
    auto* imageWithout = m_system->addComponent<ImageMaterialComponent>(material);
    auto* voronoi = m_system->addComponent<VoronoiCellsMaterialComponent>(material);
    voronoi->m_noiseMode = 2;
    voronoi->m_noiseOffset = 0.1f;
    voronoi->m_noiseThreshold = 0.2f;
    voronoi->m_noisePower = 4.0f;
    auto* slice = m_system->addComponent<SliceCombinerMaterialComponent>(material);
    slice->m_material = other;
    auto* sliceWithout = m_system->addComponent<SliceCombinerMaterialComponent>(material);
    auto* triplanar = m_system->addComponent<TriplanarMappingMaterialComponent>(material);
    triplanar->m_texture = texture;
    auto* stochastic = m_system->addComponent<StochasticTilingMaterialComponent>(material);
    auto* colour = m_system->addComponent<ColorMaterialComponent>(material);
    colour->m_color = {0.1f, 0.2f, 0.3f};
    ASSERT_EQ(update(), ERROR_CODE_NONE);

    // The values are given as raw words, with floats through Bits. An unset texture or material is
    // written as 0xffffffff, and fields the test never set, such as the triplanar sharpness of 3,
    // show their defaults.
    const struct
    {
        const char* name;
        MaterialComponentBase* component;
        std::vector<const char*> names;
        std::vector<glm::uvec4> values;
    } cases[] = {
        {"gradient: mode 2, grayscale and invert make 11", gradient, {"GradientParams"},
         {{Bits(0.5f), Bits(3.0f), Bits(-1.0f), 11u}}},
        {"image", image, {"ImageParams"}, {{Bits(1.0f), Bits(1.0f), Bits(0.0f), (3u << 16) | 7u}}},
        {"image without texture", imageWithout, {"ImageParams"}, {{Bits(1.0f), Bits(1.0f), Bits(0.0f), 0xffffffffu}}},
        {"voronoi", voronoi, {"NoiseParams"}, {{2u, Bits(0.1f), Bits(0.2f), Bits(4.0f)}}},
        {"slice combiner", slice, {"MaterialId"}, {{Id(other), 0u, 0u, 0u}}},
        {"slice combiner without material", sliceWithout, {"MaterialId"}, {{0xffffffffu, 0u, 0u, 0u}}},
        {"triplanar", triplanar, {"Texture", "Sharpness"}, {{(3u << 16) | 7u, 0u, 0u, 0u}, {Bits(3.0f), 0u, 0u, 0u}}},
        {"stochastic tiling without texture", stochastic, {"Texture"}, {{0xffffffffu, 0u, 0u, 0u}}},
        {"colour", colour, {"Color"}, {{Bits(0.1f), Bits(0.2f), Bits(0.3f), Bits(0.0f)}}},
    };
    for (const auto& c : cases)
    {
        const Procedurals::Internal::Bindings& table = c.component->m_bindings;
        ASSERT_EQ(table.m_count, 9u + c.names.size()) << c.name;
        // This counts entries in the binding table, not constant vectors: the nine base entries
        // fill five vectors, but the own parameters begin at entry 9.
        EXPECT_EQ(c.component->m_firstParameter, 9u) << c.name;
        for (size_t i = 0; i < c.names.size(); ++i)
        {
            const Procedurals::Internal::BindingEntry& binding = table.m_entries[9 + i];
            EXPECT_STREQ(binding.m_name, c.names[i]) << c.name;
            const glm::uvec4 value(Word(binding, 0), Word(binding, 1), Word(binding, 2), Word(binding, 3));
            // A number uses the first word alone, so the other three are not compared; a vector is
            // compared in full.
            if (binding.m_kind == Procedurals::Internal::BINDING_KIND_NUMBER)
                EXPECT_EQ(value.x, c.values[i].x) << c.name << ", " << c.names[i];
            else
                EXPECT_EQ(value, c.values[i]) << c.name << ", " << c.names[i];
        }
    }
    // The slice combiner takes half of each slice into every channel but the shading layer.
    EXPECT_EQ(Word(sliceWithout->m_bindings.m_entries[2], 0), Bits(0.5f));
    // 31 sets bits 0 to 4 and leaves bit 5 clear, the bit tested before blending into
    // m_shadingLayer.
    EXPECT_EQ(Word(sliceWithout->m_bindings.m_entries[4], 0), 31u);
    EXPECT_EQ(Word(colour->m_bindings.m_entries[4], 0), 1u);
}

// A snippet built from a generator list is rebuilt only when its change key differs: a new
// generator or a shifted first number, never a parameter value. The material's text follows.
TEST_F(ShadingSystemTest, RebuildsSnippetsOnlyWhenTheGeneratorsChange)
{
    const ObjectRef<Material> material = addMaterial();
    TestGenerator first, second;
    auto* gradient = m_system->addComponent<GradientMaterialComponent>(material);
    auto* noise = m_system->addComponent<FractalNoiseMaterialComponent>(material);
    gradient->addGenerator(&first.m_shader, &first.m_bindings);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    // A rebuilt shader gets a new identifier, so an equal identifier later proves that the snippet
    // was left alone.
    const uint64 gradientSnippet = gradient->m_shader.m_identifier;
    const uint64 noiseKey = noise->m_compiledHash;
    const uint64 material1 = Scene::FindMaterialShader(Id(material))->m_shader.m_identifier;
    ASSERT_NE(gradientSnippet, 0u);
    ASSERT_NE(noiseKey, 0u);

    gradient->m_power = 5.0f;
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(gradient->m_shader.m_identifier, gradientSnippet) << "a new power";
    EXPECT_EQ(Scene::FindMaterialShader(Id(material))->m_shader.m_identifier, material1) << "a new power";
    // The generator is merged first and takes vectors 0 and 1, the gradient's base parameters take
    // 2 to 6, and GradientParams lands at 7 with the power in x.
    EXPECT_EQ(Scene::GetMaterialShaderParameters(Id(material))[7].x, Bits(5.0f)) << "but a new value";

    noise->m_numOctaves = 5;
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_NE(noise->m_compiledHash, noiseKey) << "the octaves are part of the key";

    gradient->addGenerator(&second.m_shader, &second.m_bindings);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_NE(gradient->m_shader.m_identifier, gradientSnippet) << "a second generator";
    EXPECT_EQ(CountOf(Source(gradient->m_shader), "(uvw, color);"), 2u);
    EXPECT_NE(Scene::FindMaterialShader(Id(material))->m_shader.m_identifier, material1);

    // The noise, second in order, rebuilds when the gradient's generators move its first number.
    const uint64 noiseBefore = noise->m_shader.m_identifier;
    // The gradient has two generators by now, so the noise's first one gets the number 2, although
    // the same generator is already used by the other component.
    noise->addGenerator(&first.m_shader, &first.m_bindings);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_NE(Source(noise->m_shader).find("_gen_2(uvw, color);"), std::string::npos);
    const uint64 noiseWithGenerator = noise->m_shader.m_identifier;
    EXPECT_NE(noiseWithGenerator, noiseBefore);
    // Lowering the count drops the last generator. The noise's own list stays the same, but its
    // first number falls from 2 to 1, so its snippet has to be rebuilt or it would call the wrong
    // function.
    --gradient->m_generators.m_count;
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_NE(noise->m_shader.m_identifier, noiseWithGenerator);
    EXPECT_NE(Source(noise->m_shader).find("_gen_1(uvw, color);"), std::string::npos);
}

// The materials compose the same texts and constants on eight workers as on the calling thread.
TEST_F(ShadingSystemTest, ComposesTheSameOnEightWorkersAsOnOne)
{
    // The steps of 2, 3 and 5 below repeat after 30 materials, so 40 cover all the mixes, from the
    // colour and the constant alone up to all five components.
    constexpr uint MATERIALS = 40;
    TestGenerator generator;
    std::vector<ObjectRef<Material>> materials;
    for (uint i = 0; i < MATERIALS; ++i)
    {
        const ObjectRef<Material> material = addMaterial();
        materials.push_back(material);
        auto* colour = m_system->addComponent<ColorMaterialComponent>(material);
        colour->m_color = glm::vec3(float(i) / MATERIALS, 0.5f, 1.0f - float(i) / MATERIALS);
        if (i % 2 == 0)
        {
            auto* gradient = m_system->addComponent<GradientMaterialComponent>(material);
            gradient->m_gradientMode = i % 3;
            gradient->addGenerator(&generator.m_shader, &generator.m_bindings);
        }
        if (i % 3 == 0)
            m_system->addComponent<VoronoiCellsMaterialComponent>(material)->m_noisePower = float(i);
        // The material was added to the list above, so front() is valid even in the first pass,
        // where the material refers to itself.
        if (i % 5 == 0)
            m_system->addComponent<SliceCombinerMaterialComponent>(material)->m_material = materials.front();
        m_system->addComponent<ConstantMaterialComponent>(material)->m_constant = float(i) * 0.01f;
    }
    // Copies the texts and constants, so that the first result survives the destruction of the
    // records below. A material without a record gives an empty pair.
    const auto capture = [&]
    {
        std::vector<std::pair<std::string, std::vector<glm::uvec4>>> result;
        for (const ObjectRef<Material>& material : materials)
        {
            const Scene::ShaderRecord* record = Scene::FindMaterialShader(Id(material));
            result.emplace_back(record ? Source(record->m_shader) : "",
                                record ? record->m_parameters : std::vector<glm::uvec4>());
        }
        return result;
    };

    ASSERT_EQ(update(), ERROR_CODE_NONE);
    const auto alone = capture();
    // Without this, the second capture could read what the first update left behind and the
    // comparison would prove nothing.
    for (const ObjectRef<Material>& material : materials)
        Scene::DestroyMaterialShader(Id(material));
    // The pool exists for the second update alone; the first one ran before any pool was created
    // in this test.
    ASSERT_EQ(ThreadPool::Create(8), ERROR_CODE_NONE);
    const ErrorCode code = update();
    const auto parallel = capture();
    // Destroyed before the result is asserted, because a failing ASSERT returns from the test and
    // would leave the workers running.
    ThreadPool::Destroy();
    ASSERT_EQ(code, ERROR_CODE_NONE);
    for (uint i = 0; i < MATERIALS; ++i)
    {
        // Two empty texts would compare equal, so the first run must be shown to have produced
        // something.
        EXPECT_FALSE(alone[i].first.empty()) << "material " << i;
        EXPECT_EQ(parallel[i].first, alone[i].first) << "material " << i;
        EXPECT_EQ(parallel[i].second, alone[i].second) << "material " << i;
    }
}
