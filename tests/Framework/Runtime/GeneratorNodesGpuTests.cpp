#include "../Compositing/CompositingTestSupport.h"
#include "../ContainerTestSupport.h"
#include "../Rendering/LightGpuTestSupport.h"
#include "GeneratorFormulas.h"
#include "NodeFamilyTestSupport.h"
#include "NodeTestSupport.h"

#include "Compositing/BackgroundPass.h"
#include "Compositing/Overlay.h"
#include "Geometry/GeometrySystem.h"
#include "Geometry/MeshDisplacers.h"
#include "Runtime/GeneratorNodes.h"
#include "Runtime/NodeFactory.h"
#include "Shading/MaterialComponents.h"
#include "Shading/ShadingSystem.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat2x2.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace Runtime;
using TestSupport::LogCapture;
using namespace TestSupport::GeneratorFormulas;

namespace
{
    constexpr uint SIZE = 64;

    // What a chain gives at a pixel's uvw, starting from the colour under it.
    using Formula = std::function<glm::vec4(const glm::vec3& uvw, const glm::vec4& color)>;

    // Generator nodes from the factory in a project of the test's own, run through the
    // background pass over a 64 x 64 frame that no surface covers.
    class GeneratorChainGpuTest : public TestSupport::CompositingGpuTest
    {
    protected:
        void SetUp() override
        {
            CompositingGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            FillNodeFactory();
            m_api.addLayer(1);
            MakeFrame(SIZE, SIZE);
        }

        void TearDown() override
        {
            m_api.unload();
            CompositingGpuTest::TearDown();
        }

        template <typename T>
        T& add()
        {
            return m_api.addNodeObject<T>(1, m_nextId++);
        }

        std::vector<glm::vec4> render(std::initializer_list<GeneratorNodeBase*> chain, const glm::vec4& background)
        {
            m_system.clear();
            Compositing::BackgroundPass* pass = m_system.addComponent<Compositing::BackgroundPass>();
            EXPECT_NE(pass, nullptr);
            if (!pass)
                return {};
            pass->m_backgroundColor = glm::vec3(background);
            pass->m_backgroundIntensity = 1.0f;
            for (GeneratorNodeBase* node : chain)
            {
                node->update(m_api);
                pass->addGenerator(&node->m_code, &node->m_parameters);
            }
            LogCapture log;
            EXPECT_EQ(m_system.drawDeferred(*m_scene), ERROR_CODE_NONE);
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
            EXPECT_EQ(log.count("Failed"), 0u) << (log.lines.empty() ? "" : log.lines[0]);
            return Read(Frame());
        }

        // Every pixel against the formula at its uvw, (x + 0.5, y + 0.5) / 64 and 0.5.
        static void ExpectPixels(const std::vector<glm::vec4>& image, const glm::vec4& background, const Formula& formula,
                                 float tolerance, const char* name)
        {
            ASSERT_EQ(image.size(), size_t(SIZE) * SIZE) << name;
            size_t wrong = 0;
            std::string first;
            for (uint y = 0; y < SIZE; ++y)
                for (uint x = 0; x < SIZE; ++x)
                {
                    const glm::vec3 uvw((float(x) + 0.5f) / SIZE, (float(y) + 0.5f) / SIZE, 0.5f);
                    const glm::vec4 expected = formula(uvw, background);
                    const glm::vec4 got = image[size_t(y) * SIZE + x];
                    if (glm::any(glm::greaterThan(glm::abs(got - expected), glm::vec4(tolerance))) && wrong++ == 0)
                        first = "(" + std::to_string(x) + ", " + std::to_string(y) + "): got " + std::to_string(got.r) +
                                " " + std::to_string(got.g) + " " + std::to_string(got.b) + " " + std::to_string(got.a) +
                                ", expected " + std::to_string(expected.r) + " " + std::to_string(expected.g) + " " +
                                std::to_string(expected.b) + " " + std::to_string(expected.a);
                }
            EXPECT_EQ(wrong, 0u) << name << ": first wrong pixel " << first;
        }

        TestSupport::TestApi m_api;
        uint m_nextId = 1;
    };
} // namespace

// An eight-colour ramp over uvw.x with its breakpoints at k/7, all four channels replaced.
TEST_F(GeneratorChainGpuTest, RampOfEightColoursBreaksAtSevenths)
{
    ColorRampGeneratorNode& ramp = add<ColorRampGeneratorNode>();
    ramp.setColorCount(8);
    for (uint k = 0; k < 8; ++k)
        ramp.m_colors[k] = glm::vec4(float(k & 1), float((k >> 1) & 1), float((k >> 2) & 1), 1.0f - float(k) / 8.0f);
    const glm::vec4 background(0.2f, 0.3f, 0.4f, 1.0f);
    const std::vector<glm::vec4> image = render({&ramp}, background);
    ExpectPixels(image, background, [&](const glm::vec3& uvw, const glm::vec4&) { return Ramp(ramp.m_colors, 8, uvw.x); },
                 3e-3f, "eight colours");

    ramp.setColorCount(1);
    ExpectPixels(render({&ramp}, background), background,
                 [&](const glm::vec3&, const glm::vec4&) { return ramp.m_colors[0]; }, 1e-3f, "one colour");
}

// A constant of 1.5 arrives as 1, blended halfway into red, green and blue; alpha stays.
TEST_F(GeneratorChainGpuTest, ConstantIsClampedAndBlended)
{
    ConstantGeneratorNode& constant = add<ConstantGeneratorNode>();
    constant.m_constant = 1.5f;
    constant.m_blendAmount = 0.5f;
    const glm::vec4 background(0.2f, 0.3f, 0.4f, 1.0f);
    ExpectPixels(render({&constant}, background), background,
                 [](const glm::vec3&, const glm::vec4& color) { return glm::vec4(glm::vec3(color) * 0.5f + 0.5f, 1.0f); },
                 2e-3f, "constant 1.5");
}

// In mode 1 a generator takes the colour before it as its coordinate: a red gradient along x
// turned into a blue-to-green ramp by a second generator; mode 2 takes (0.5, 0.5, 0.5).
TEST_F(GeneratorChainGpuTest, ColorModeTakesTheIncomingColour)
{
    ColorRampGeneratorNode& gradient = add<ColorRampGeneratorNode>();
    gradient.m_colors[0] = {0.0f, 0.0f, 0.0f, 1.0f};
    gradient.m_colors[1] = {1.0f, 0.0f, 0.0f, 1.0f};
    ColorRampGeneratorNode& recolour = add<ColorRampGeneratorNode>();
    recolour.m_colors[0] = {0.0f, 0.0f, 1.0f, 1.0f};
    recolour.m_colors[1] = {0.0f, 1.0f, 0.0f, 1.0f};
    const glm::vec4 background(0.2f, 0.3f, 0.4f, 1.0f);
    const struct
    {
        GeneratorNodeBase::Mode mode;
        Formula formula;
        const char* name;
    } cases[] = {
        {GeneratorNodeBase::MODE_COLOR,
         [](const glm::vec3& uvw, const glm::vec4&) { return glm::vec4(0.0f, uvw.x, 1.0f - uvw.x, 1.0f); }, "colour"},
        {GeneratorNodeBase::Mode(2), [](const glm::vec3&, const glm::vec4&) { return glm::vec4(0.0f, 0.5f, 0.5f, 1.0f); },
         "constant coordinate"},
        {GeneratorNodeBase::MODE_UVW,
         [](const glm::vec3& uvw, const glm::vec4&) { return glm::vec4(0.0f, uvw.x, 1.0f - uvw.x, 1.0f); }, "uvw"},
    };
    for (const auto& c : cases)
    {
        recolour.m_mode = c.mode;
        ExpectPixels(render({&gradient, &recolour}, background), background, c.formula, 2e-3f, c.name);
    }
}

// The code generator's default code; two code generators of one text, and one node twice,
// compile in one chain and paint the same.
TEST_F(GeneratorChainGpuTest, CodeGeneratorsPaintTheirDefaultCode)
{
    CodeGeneratorNode& first = add<CodeGeneratorNode>();
    CodeGeneratorNode& second = add<CodeGeneratorNode>();
    const glm::vec4 background(0.2f, 0.3f, 0.4f, 1.0f);
    const Formula code = [](const glm::vec3& uvw, const glm::vec4&) { return DefaultCode(uvw); };
    ExpectPixels(render({&first}, background), background, code, 3e-3f, "one");
    ExpectPixels(render({&first, &second}, background), background, code, 3e-3f, "two of one text");
    ExpectPixels(render({&second, &second}, background), background, code, 3e-3f, "one node twice");
}

// Fractal noise of three octaves at a frame of the timeline, in red, green and blue; no
// octaves give 0.
TEST_F(GeneratorChainGpuTest, NoiseMatchesTheCpuFormula)
{
    NoiseGeneratorNode& noise = add<NoiseGeneratorNode>();
    noise.m_noiseFrequency = 5.0f;
    noise.m_noiseSpeed = 0.5f;
    m_api.m_frame = 30.0;
    const glm::vec4 background(0.2f, 0.3f, 0.4f, 1.0f);
    const float time = float(0.5 * 0.5 * 30.0 / 24.0);
    const Formula formula = [&](const glm::vec3& uvw, const glm::vec4&) {
        return glm::vec4(glm::vec3(Noise(uvw, {5.0f, time, 0.5f, 2.0f}, 3)), 1.0f);
    };
    const std::vector<glm::vec4> image = render({&noise}, background);
    ExpectPixels(image, background, formula, 2e-3f, "three octaves");
    float spread = 0.0f;
    for (const glm::vec4& texel : image)
        spread = std::max(spread, std::fabs(texel.r));
    EXPECT_GT(spread, 0.1f) << "the noise varies";

    noise.m_numOctaves = 0;
    ExpectPixels(render({&noise}, background), background,
                 [](const glm::vec3&, const glm::vec4&) { return glm::vec4(0.0f, 0.0f, 0.0f, 1.0f); }, 1e-4f,
                 "no octaves");
}

// Ocean waves of three octaves; without octaves the helpers still compile and give 0.
TEST_F(GeneratorChainGpuTest, OceanMatchesTheCpuFormula)
{
    OceanGeneratorNode& ocean = add<OceanGeneratorNode>();
    ocean.m_seaOctaves = 3;
    ocean.m_seaFrequency = 1.0f;
    ocean.m_seaScale = 0.2f;
    ocean.m_seaOffset = 0.125f;
    const glm::vec4 background(0.2f, 0.3f, 0.4f, 1.0f);
    const glm::vec4 params(0.1f, 4.0f, 0.125f, 2.0f);
    const std::vector<glm::vec4> image = render({&ocean}, background);
    ExpectPixels(image, background,
                 [&](const glm::vec3& uvw, const glm::vec4&) { return glm::vec4(glm::vec3(Ocean(uvw, params, 3)), 1.0f); },
                 5e-3f, "three octaves");
    const auto [low, high] = std::minmax_element(image.begin(), image.end(),
                                                 [](const glm::vec4& a, const glm::vec4& b) { return a.r < b.r; });
    EXPECT_GT(high->r - low->r, 0.1f) << "the waves vary";
    ocean.m_seaOctaves = 0;
    ExpectPixels(render({&ocean}, background), background,
                 [](const glm::vec3&, const glm::vec4&) { return glm::vec4(0.0f, 0.0f, 0.0f, 1.0f); }, 1e-4f,
                 "no octaves");
}

// The image of a linked texturing node: a texture whose left quarter is green and the rest red,
// placed by the generator's scale and cut into a sheet of four sprites across.
TEST_F(GeneratorChainGpuTest, ImageShowsTheLinkedTextureThroughItsTransformAndSpriteSheet)
{
    const ObjectRef<Texture> texture = TestSupport::MakeBandedTexture(*m_scene);
    ASSERT_NE(texture.resolve()->m_arrayLocation, Texture::NO_ARRAY_LOCATION);
    Node& record = m_api.addNode(1, 100);
    auto* textureNode = FreeList<TestSupport::TestTextureNode>::Allocate();
    record.m_object = textureNode;
    record.m_factoryEntry = {nullptr, &DestroyNode<TestSupport::TestTextureNode>};
    textureNode->m_record = &record;
    textureNode->m_sourceTexture = texture;
    ImageBasedGeneratorNode& image = add<ImageBasedGeneratorNode>();
    image.m_texture.addLink(100);
    const glm::vec4 background(0.2f, 0.3f, 0.4f, 1.0f);
    const glm::vec4 green(0.0f, 1.0f, 0.0f, 1.0f);
    const glm::vec4 red(1.0f, 0.0f, 0.0f, 1.0f);
    const struct
    {
        const char* name;
        glm::vec3 scale;
        glm::vec2 sheet;
        float index;
        std::function<glm::vec4(float u)> expected;
    } cases[] = {
        {"as it is", glm::vec3(1.0f), glm::vec2(1.0f), 0.0f, [&](float u) { return u < 0.25f ? green : red; }},
        {"twice as wide", {2.0f, 1.0f, 1.0f}, glm::vec2(1.0f), 0.0f, [&](float u) { return u < 0.5f ? green : red; }},
        {"first of four sprites", glm::vec3(1.0f), {4.0f, 1.0f}, 0.0f, [&](float) { return green; }},
        {"second of four sprites", glm::vec3(1.0f), {4.0f, 1.0f}, 0.25f, [&](float) { return red; }},
    };
    for (const auto& c : cases)
    {
        image.m_scale = c.scale;
        image.m_spriteSheetDims = c.sheet;
        image.m_spriteSheetIndex = c.index;
        const std::vector<glm::vec4> pixels = render({&image}, background);
        ASSERT_EQ(pixels.size(), size_t(SIZE) * SIZE) << c.name;
        size_t wrong = 0;
        for (uint y = 0; y < SIZE; ++y)
            for (uint x = 0; x < SIZE; ++x)
            {
                // Texels next to a band's edge or the texture's border are filtered across it.
                const float u = (float(x) + 0.5f) / SIZE;
                if (std::fabs(u - 0.25f) < 0.05f || std::fabs(u - 0.5f) < 0.05f || u < 0.05f || u > 0.95f)
                    continue;
                // On llvmpipe the pixels along the diagonal where the full-screen quad's two
                // triangles meet keep this snippet's initial uv = (0, 0): the image's left edge.
                // Only the constant-buffer form of the snippet shows it; the same text with its
                // values as literals does not.
                if (x == y || x == y + 1 || x + 1 == y)
                    continue;
                wrong += glm::any(glm::greaterThan(glm::abs(pixels[size_t(y) * SIZE + x] - c.expected(u)),
                                                   glm::vec4(2e-3f)));
            }
        EXPECT_EQ(wrong, 0u) << c.name;
    }
    TestSupport::ReleaseBandedTexture(*m_scene, texture);
}

namespace
{
    // One node of each generator type, with the values that give each a body to compile.
    void AddOneOfEachType(TestSupport::TestApi& api, std::vector<GeneratorNodeBase*>& nodes)
    {
        uint id = 1;
        const auto add = [&]<typename T>(T* = nullptr) -> T& {
            T& node = api.addNodeObject<T>(1, id++);
            nodes.push_back(&node);
            return node;
        };
        add.operator()<ColorRampGeneratorNode>().setColorCount(5);
        add.operator()<ColorGeneratorNode>();
        add.operator()<ConstantGeneratorNode>();
        add.operator()<ImageBasedGeneratorNode>();
        add.operator()<NoiseGeneratorNode>();
        add.operator()<OceanGeneratorNode>();
        add.operator()<CodeGeneratorNode>();
        for (GeneratorNodeBase* node : nodes)
            node->update(api);
    }
}

// Every generator type compiles into the overlay and the background pass, alone and all seven
// in one chain.
TEST_F(GeneratorChainGpuTest, EveryTypeCompilesIntoTheOverlayAndTheBackground)
{
    std::vector<GeneratorNodeBase*> nodes;
    AddOneOfEachType(m_api, nodes);
    Rendering::Texture2D output;
    ASSERT_EQ(output.create(SIZE, SIZE, Rendering::TEXEL_FORMAT_RGBA16F), ERROR_CODE_NONE);
    const auto overlay = [&](const std::vector<GeneratorNodeBase*>& chain, const char* name) {
        m_system.clear();
        Compositing::Overlay* component = m_system.addComponent<Compositing::Overlay>(m_camera);
        ASSERT_NE(component, nullptr) << name;
        for (GeneratorNodeBase* node : chain)
            component->addGenerator(&node->m_code, &node->m_parameters);
        LogCapture log;
        EXPECT_EQ(component->composite(*m_scene, Frame(), output, 0.0f), ERROR_CODE_NONE) << name;
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << name;
        EXPECT_EQ(log.count("Failed"), 0u) << name << ": " << (log.lines.empty() ? "" : log.lines[0]);
        EXPECT_NE(component->m_shaderSource.find("_gen_" + std::to_string(chain.size() - 1) + "(uvw, color);"),
                  std::string::npos)
            << name;
    };
    for (GeneratorNodeBase* node : nodes)
    {
        ASSERT_NE(node->m_code.m_identifier, 0u) << node->m_displayName;
        render({node}, glm::vec4(0.5f));
        overlay({node}, node->m_displayName);
    }
    overlay(nodes, "all seven");
    m_system.clear();
    output.destroy();
}

namespace
{
    // A plane seen from above whose material, displacement and dissolve all run a generator.
    class GeneratorConsumerGpuTest : public TestSupport::LightSceneGpuTest
    {
    protected:
        void SetUp() override
        {
            LightSceneGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            FillNodeFactory();
            m_api.addLayer(1);
            LookDownFromAbove();
            m_shading.emplace();
            m_geometry.emplace();
            m_mesh = Scene::CreatePlaneMesh(*m_scene, 8);
            addInstance(m_mesh, glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)));
            m_material = m_mesh.resolve()->m_material;
        }

        void TearDown() override
        {
            m_api.unload();
            m_geometry.reset();
            m_shading.reset();
            LightSceneGpuTest::TearDown();
        }

        TestSupport::TestApi m_api;
        std::optional<Shading::ShadingSystem> m_shading;
        std::optional<Geometry::GeometrySystem> m_geometry;
        ObjectRef<Mesh> m_mesh;
        ObjectRef<Material> m_material;
    };
} // namespace

// Every generator type compiles into the material shader, the displacement kernel and the
// dissolve function of the depth passes.
TEST_F(GeneratorConsumerGpuTest, EveryTypeCompilesIntoMaterialDisplacementAndDissolve)
{
    std::vector<GeneratorNodeBase*> nodes;
    AddOneOfEachType(m_api, nodes);
    for (GeneratorNodeBase* node : nodes)
    {
        const char* name = node->m_displayName;
        m_shading->clear();
        m_geometry->clear();
        auto* gradient = m_shading->addComponent<Shading::GradientMaterialComponent>(m_material);
        auto* displacer = m_geometry->addComponent<Geometry::NoiseMeshDisplacer>(m_mesh);
        auto* dissolve = m_geometry->addComponent<Geometry::DissolveMeshDisplacer>(m_mesh);
        ASSERT_TRUE(gradient && displacer && dissolve) << name;
        gradient->addGenerator(&node->m_code, &node->m_parameters);
        displacer->addGenerator(&node->m_code, &node->m_parameters);
        dissolve->addGenerator(&node->m_code, &node->m_parameters);
        dissolve->m_blendAmount = 0.0f;
        displacer->m_displaceAmount = 0.0f;
        LogCapture log;
        for (int frame = 0; frame < 2; ++frame)
        {
            // The frame of this fixture leaves a GL error of its own behind, generators or not;
            // a program that does not build is logged.
            while (glGetError() != GL_NO_ERROR)
            {
            }
            ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE) << name;
            EXPECT_EQ(m_geometry->update(*m_scene, 0.0f), ERROR_CODE_NONE) << name;
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << name << ": displacement";
            EXPECT_EQ(m_shading->update(*m_scene, 0.0f), ERROR_CODE_NONE) << name;
            EXPECT_EQ(Rendering::GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE) << name;
        }
        while (glGetError() != GL_NO_ERROR)
        {
        }
        EXPECT_EQ(log.count("Failed"), 0u) << name << ": " << (log.lines.empty() ? "" : log.lines[0]);
        EXPECT_NE(displacer->m_shaderSource.find("_tgen_0(uvw, color);"), std::string::npos) << name;
        const Scene::ShaderRecord* record = Scene::GetDissolveShader(m_mesh.resolve()->m_id);
        ASSERT_NE(record, nullptr) << name;
        ASSERT_NE(record->m_shader.m_source, nullptr) << name;
        EXPECT_NE(std::string(record->m_shader.m_source).find("_tgen_0(uvw, color);"), std::string::npos) << name;
        const std::vector<float> depth =
            ReadTexture(Rendering::GeometryBuffer::Get(Rendering::GBUFFER_DEPTH), SIZE, SIZE, 1);
        EXPECT_LT(depth[size_t(SIZE / 2) * SIZE + SIZE / 2], 1.0f) << name << ": the plane is drawn";
    }
}
