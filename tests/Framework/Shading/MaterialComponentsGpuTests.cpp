/*
 * Draws a plane with material components attached and compares the pixels read back from the
 * colour target with values worked out on the CPU. Each test attaches components that write the
 * emissive channel only, then render() composes the shaders, fills the geometry buffer and returns
 * one colour per pixel. Where the expected colour varies over the plane, renderExpression() first
 * draws the shader's own input, such as the texture coordinates, and the test applies the formula
 * to that image. Components stay on the material until the system is cleared, so cases that share
 * a test clear it in between. Pixels near the rim or close to a jump in the pattern are left out.
 */
#include "Shading/MaterialComponents.h"

#include "../ImageTestSupport.h"
#include "../Rendering/LightGpuTestSupport.h"

#include "Memory.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace Shading;
using Rendering::GeometryBuffer;

namespace
{
    // Each pixel's emitted colour as the lit colour target holds it.
    using Image = std::vector<glm::vec3>;

    // A plane 20 units wide at y = 0 seen from above by the square camera, its material dark and
    // unlit, so that the colour target holds exactly what the components write into the
    // emissive channel.
    class MaterialComponentGpuTest : public TestSupport::LightSceneGpuTest
    {
    protected:
        void SetUp() override
        {
            LightSceneGpuTest::SetUp();
            // A fatal failure in the base class returns only from its own SetUp, so without this
            // check the lines below would go on with a scene that may not exist.
            if (HasFatalFailure())
                return;
            LookDownFromAbove();
            m_system.emplace();
            // A scale of 10 gives the width of 20 units, as the plane mesh itself reaches from -1
            // to 1.
            m_material = addPlane(glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)));
        }

        void TearDown() override
        {
            // The shading system goes before the base class tears down what it was used with.
            // Resetting is harmless when SetUp stopped early and the optional is still empty.
            m_system.reset();
            // The pending entries hold raw memory from Memory::Allocate, so clearing the list
            // alone would leak the data of textures that were not committed.
            for (Scene::PendingTexture& pending : Scene::s_pendingTextures)
                Memory::Free(pending.m_data);
            Scene::s_pendingTextures.clear();
            LightSceneGpuTest::TearDown();
        }

        ObjectRef<Material> addPlane(const glm::mat4& world)
        {
            const ObjectRef<Mesh> mesh = Scene::CreatePlaneMesh(*m_scene, 1);
            const ObjectRef<Material> material = m_scene->createObject<Material>();
            const ObjectRef<Transform> transform = m_scene->createObject<Transform>();
            // An EXPECT, because the fatal assertions of GoogleTest can be used only in functions
            // that return void.
            EXPECT_TRUE(mesh.isValid() && material.isValid() && transform.isValid());
            material.resolve()->m_albedo = glm::vec3(0.0f);
            material.resolve()->m_emissivity = glm::vec3(0.0f);
            mesh.resolve()->m_material = material;
            transform.resolve()->m_worldMatrix = world;
            // With both matrices equal the plane counts as unmoved between the frames.
            transform.resolve()->m_previousWorldMatrix = world;
            Instance instance;
            instance.m_mesh = mesh;
            instance.m_transform = transform;
            EXPECT_TRUE(m_scene->createObject<Instance>(&instance).isValid());
            return material;
        }

        // A component on the plane's material that writes the emissive channel only.
        template <typename T>
        T* add(uint mode = MaterialComponentBase::MODE_TEXCOORDS)
        {
            T* component = m_system->addComponent<T>(m_material);
            EXPECT_NE(component, nullptr);
            // Set after the component was added, so it takes effect with the update() that
            // render() starts with. Tests that want other channels overwrite it before they draw.
            component->m_outputChannels = MaterialComponentBase::OUTPUT_CHANNEL_EMISSIVITY;
            component->m_mode = mode;
            return component;
        }

        // A float texture of one colour in the texture arrays.
        ObjectRef<Texture> addTexture(const glm::vec3& colour)
        {
            const std::vector<uint8> file = TestSupport::MakeHdr(16, 16, [&](int, int, float* rgb) {
                rgb[0] = colour.r;
                rgb[1] = colour.g;
                rgb[2] = colour.b;
            });
            const ObjectRef<Texture> handle = m_scene->createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
            // The file is copied because the vector frees its storage when this function returns,
            // while the pending entry needs memory that Memory::Free can release.
            void* data = Memory::Allocate(file.size());
            std::memcpy(data, file.data(), file.size());
            Scene::s_pendingTextures.push_back({handle, data, uint(file.size()), 1});
            EXPECT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
            // Only a texture with a place in the arrays can be sampled by the components, so a
            // failed upload shows here and not as a puzzling colour later.
            EXPECT_NE(handle.resolve()->m_arrayLocation, Texture::NO_ARRAY_LOCATION);
            return handle;
        }

        // Composes the material shaders and draws two frames (the first uploads the materials).
        Image render()
        {
            EXPECT_EQ(m_system->update(*m_scene, 0.0f), ERROR_CODE_NONE);
            Image image;
            for (int frame = 0; frame < 2; ++frame)
            {
                EXPECT_EQ(BeginFrame(), ERROR_CODE_NONE);
                EXPECT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE);
            }
            // Read once after the loop, so the image is that of the second frame. Each pixel has
            // four floats, of which the fourth is dropped, and pixel (x, y) ends up at index y *
            // SIZE + x.
            const std::vector<float> texels = ReadTexture(GeometryBuffer::Get(Rendering::GBUFFER_COLOR), SIZE, SIZE, 4);
            for (size_t i = 0; i < texels.size(); i += 4)
                image.emplace_back(texels[i], texels[i + 1], texels[i + 2]);
            return image;
        }

        // What the plane's material emits when a code component writes the expression.
        Image renderExpression(const char* expression)
        {
            // Cleared before, so that no other component mixes into the result, and again after
            // drawing, so that the caller starts with an empty material. Components added before
            // this call are therefore lost.
            m_system->clear();
            auto* code = add<CodeMaterialComponent>();
            code->m_shaderSource = std::string("void main(in Surface surface, inout Material material)\r\n{\r\n"
                                               "    material.m_emissivity = ") +
                                   expression + ";\r\n}\r\n";
            Image image = render();
            m_system->clear();
            return image;
        }

        // The pixels inside the plane, away from its rim.
        template <typename Check>
        static void ForInnerPixels(Check check)
        {
            // Leaves out four pixels on each side and passes on the coordinates together with the
            // index into an Image.
            for (uint y = 4; y < SIZE - 4; ++y)
                for (uint x = 4; x < SIZE - 4; ++x)
                    check(x, y, size_t(y) * SIZE + x);
        }

        static void ExpectEverywhere(const Image& image, const glm::vec3& expected, const char* name)
        {
            // Counts the wrong pixels and remembers the first, so a bad image gives one message
            // instead of thousands. The increment stands behind the comparison and runs only for
            // pixels where some channel is off by more than 0.002.
            size_t wrong = 0;
            glm::vec3 first(0.0f);
            ForInnerPixels([&](uint, uint, size_t i) {
                if (glm::any(glm::greaterThan(glm::abs(image[i] - expected), glm::vec3(2e-3f))) && wrong++ == 0)
                    first = image[i];
            });
            EXPECT_EQ(wrong, 0u) << name << ": first wrong pixel (" << first.x << ", " << first.y << ", " << first.z
                                 << ")";
        }

        std::optional<ShadingSystem> m_system;
        ObjectRef<Material> m_material;
    };

    // Rounds down for negative numbers too, like fract in GLSL: -0.25 gives 0.75. The slice test
    // relies on this where its coordinates are below zero.
    float Fract(float x)
    {
        return x - std::floor(x);
    }
} // namespace

// The components that give one colour over the whole plane, and the settings that must leave
// the material's own emissivity (0.1, 0.3, 0.5) as it is.
TEST_F(MaterialComponentGpuTest, UniformComponentsAndSettingsThatLeaveTheMaterial)
{
    // The three channels differ from each other and from black, so a material left alone cannot be
    // mistaken for one painted black or for one with swapped channels.
    const glm::vec3 base(0.1f, 0.3f, 0.5f);
    // Exact in the shared-exponent file and in half floats.
    const glm::vec3 texel(0.25f, 0.625f, 0.1875f);
    const ObjectRef<Texture> texture = addTexture(texel);
    const struct
    {
        const char* name;
        std::function<void()> setUp;
        glm::vec3 expected;
    } cases[] = {
        {"colour", [&] { add<ColorMaterialComponent>()->m_color = {0.2f, 0.6f, 0.9f}; }, {0.2f, 0.6f, 0.9f}},
        {"constant", [&] { add<ConstantMaterialComponent>()->m_constant = 0.35f; }, glm::vec3(0.35f)},
        {"code with a vector binding",
         [&]
         {
             auto* code = add<CodeMaterialComponent>();
             // Inside the lambda a failed ASSERT leaves only the lambda. The loop still draws the
             // case, which then fails on its colour as well.
             ASSERT_EQ(code->m_parameters->resize(1), ERROR_CODE_NONE);
             // The name of the binding is the identifier by which the shader text below reads it.
             // The text takes only xyz, so the fourth component does not matter.
             Procedurals::Internal::SetBindingName(code->m_parameters->m_entries[0], "Vector");
             code->m_parameters->m_entries[0].m_kind = Procedurals::Internal::BINDING_KIND_VECTOR;
             Procedurals::Internal::SetBindingVector(code->m_parameters->m_entries[0], {0.25f, 0.5f, 0.75f, 1.0f});
             code->m_shaderSource = "void main(in Surface surface, inout Material material)\r\n"
                                    "{\r\n    material.m_emissivity = Vector.xyz;\r\n}\r\n";
         },
         {0.25f, 0.5f, 0.75f}},
        {"blend amount 1.5 adds the colour once",
         [&]
         {
             // The expected colour is 0.1 + 0.4, 0.3 + 0.2 and 0.5 + 0, so 0.5 in each channel. An
             // amount used as given would add one and a half times the colour and yield (0.7, 0.6,
             // 0.5).
             auto* colour = add<ColorMaterialComponent>();
             colour->m_color = {0.4f, 0.2f, 0.0f};
             colour->m_blendMode = 2;
             colour->m_blendAmount = 1.5f;
         },
         base + glm::vec3(0.4f, 0.2f, 0.0f)},
        {"mode 7", [&] { add<ColorMaterialComponent>(7)->m_color = glm::vec3(1.0f); }, base},
        {"no output channel", [&] { add<ColorMaterialComponent>()->m_outputChannels = 0; }, base},
        {"blend mode 20",
         [&]
         {
             auto* colour = add<ColorMaterialComponent>();
             colour->m_color = glm::vec3(1.0f);
             colour->m_blendMode = 20;
         },
         base},
        {"triplanar without texture samples black", [&] { add<TriplanarMappingMaterialComponent>(); }, glm::vec3(0.0f)},
        {"stochastic tiling without texture samples black", [&] { add<StochasticTilingMaterialComponent>(); },
         glm::vec3(0.0f)},
        {"image without texture samples black", [&] { add<ImageMaterialComponent>(); }, glm::vec3(0.0f)},
        {"slice combiner without material takes the default material's black",
         [&] { add<SliceCombinerMaterialComponent>()->m_blendAmount = 1.0f; }, glm::vec3(0.0f)},
        {"triplanar at sharpness 3 over a uniform texture",
         [&]
         {
             // With the same colour on all three projections the result equals the texel only if
             // the blend weights add up to 1, whatever the sharpness does to them.
             auto* triplanar = add<TriplanarMappingMaterialComponent>(MaterialComponentBase::MODE_WORLD);
             triplanar->m_texture = texture;
             triplanar->m_sharpness = 3.0f;
         },
         texel},
    };
    for (const auto& c : cases)
    {
        // Both resets are needed in every pass: components would otherwise pile up on the shared
        // material, and the settings that must change nothing are recognised by this emissivity
        // coming through.
        m_system->clear();
        m_material.resolve()->m_emissivity = base;
        c.setUp();
        ExpectEverywhere(render(), c.expected, c.name);
    }
}

// A gradient in texture coordinates repeated three times over the plane, squared, against the
// same formula on the CPU from each pixel's coordinates.
TEST_F(MaterialComponentGpuTest, AGradientRepeatsAcrossTheTextureCoordinates)
{
    // Drawn before the gradient is added, because renderExpression() clears the system on its way
    // out.
    const Image uv = renderExpression("vec3(surface.m_texcoords, 0.0)");
    auto* gradient = add<GradientMaterialComponent>();
    gradient->m_gradientMode = GradientMaterialComponent::GRADIENT_MODE_REPEAT;
    gradient->m_scale = {3.0f, 3.0f, 1.0f};
    gradient->m_power = 2.0f;
    gradient->m_multiply = 0.5f;
    gradient->m_offset = 0.25f;
    const Image image = render();
    size_t checked = 0;
    size_t wrong = 0;
    ForInnerPixels([&](uint x, uint y, size_t i) {
        glm::vec3 expected(0.0f);
        for (int axis = 0; axis < 2; ++axis)
        {
            // For a coordinate of 0.5 the threefold repeat gives 1.5 and a fraction of 0.5.
            // Squared, halved and raised by the offset, that makes 0.5 * 0.25 + 0.25 = 0.375.
            const float repeated = Fract(uv[i][axis] * 3.0f);
            // Pixels at a seam may fall on either side of it.
            if (repeated < 0.03f || repeated > 0.97f)
                return;
            expected[axis] = 0.5f * repeated * repeated + 0.25f;
        }
        // The third texture coordinate is 0, so only the offset remains in blue.
        expected.z = 0.25f;
        ++checked;
        if (glm::any(glm::greaterThan(glm::abs(image[i] - expected), glm::vec3(0.01f))) && wrong++ == 0)
            ADD_FAILURE() << "pixel " << x << ", " << y << ": (" << image[i].x << ", " << image[i].y << ", "
                          << image[i].z << ") for (" << expected.x << ", " << expected.y << ", " << expected.z << ")";
    });
    // Skipping the seams must not empty the test. Unless more than half of all pixels were
    // compared, a count of zero wrong ones would prove little.
    EXPECT_GT(checked, size_t(SIZE * SIZE / 2));
    EXPECT_EQ(wrong, 0u);
}

// Mode 4 keeps the triple of the cell function: its red is what mode 0 (cells) gives, its green
// what mode 1 (nearest distance) gives, and the second distance is never below the first.
TEST_F(MaterialComponentGpuTest, VoronoiModeFourKeepsTheCellTriple)
{
    // The images follow the order of the modes: index 0 holds the triple of mode 4, index 1 the
    // cells of mode 0 and index 2 the nearest distance of mode 1. All three use the same offset
    // and differ only in the mode, so they can be compared pixel by pixel.
    Image images[3];
    const uint modes[] = {4, 0, 1};
    for (int i = 0; i < 3; ++i)
    {
        m_system->clear();
        auto* voronoi = add<VoronoiCellsMaterialComponent>(MaterialComponentBase::MODE_WORLD);
        voronoi->m_noiseMode = modes[i];
        voronoi->m_noiseOffset = 0.3f;
        images[i] = render();
    }
    size_t wrong = 0;
    float spread = 0.0f;
    ForInnerPixels([&](uint, uint, size_t i) {
        const glm::vec3 triple = images[0][i];
        // Each comparison adds 0 or 1, so one pixel can count up to four times. Only a sum of zero
        // passes.
        wrong += std::abs(triple.x - images[1][i].x) > 2e-3f;
        wrong += std::abs(triple.y - images[2][i].x) > 2e-3f;
        wrong += triple.z + 2e-3f < triple.y;
        // The bound is the length of a vector with 0.75 on each axis, about 1.299, plus the
        // tolerance used above.
        wrong += triple.z > 0.75f * std::sqrt(3.0f) + 2e-3f;
        spread = std::max(spread, std::abs(triple.x - images[0][SIZE * SIZE / 2].x));
    });
    EXPECT_EQ(wrong, 0u);
    // Without this an image of a single colour could pass the comparisons above.
    EXPECT_GT(spread, 0.1f) << "the cell values differ across the plane";
}

// A slice combiner at blend amount 0.5 takes every second half-unit band of x + y + z of the
// coordinate from the other material.
TEST_F(MaterialComponentGpuTest, ASliceCombinerTakesEverySecondHalfBand)
{
    // Halving and shifting brings positions from -1 to 1 into the range from 0 to 1 for the colour
    // target. The loop below undoes it with * 2 - 1.
    const Image local = renderExpression("surface.m_objectPosition * 0.5 + 0.5");
    const ObjectRef<Material> other = m_scene->createObject<Material>();
    other.resolve()->m_emissivity = {1.0f, 0.5f, 0.0f};
    const glm::vec3 own(0.0f, 0.2f, 0.9f);
    // Differs from the other material in each channel, so every pixel shows clearly which of the
    // two it came from.
    m_material.resolve()->m_emissivity = own;
    auto* slice = add<SliceCombinerMaterialComponent>(MaterialComponentBase::MODE_LOCAL);
    slice->m_material = other;
    slice->m_outputChannels = MaterialComponentBase::OUTPUT_CHANNEL_EMISSIVITY;
    slice->m_scale = glm::vec3(2.0f);
    const Image image = render();
    size_t counts[2] = {};
    size_t wrong = 0;
    ForInnerPixels([&](uint, uint, size_t i) {
        const glm::vec3 position = local[i] * 2.0f - 1.0f;
        // The 2 is the scale set on the component. A coordinate sum of 0.3 gives 0.6, which is in
        // the upper half and takes the other material. A sum of 0.6 gives 1.2, so 0.2, and keeps
        // the plane's own.
        const float band = Fract(2.0f * (position.x + position.y + position.z));
        // The material changes both at 0.5 and where the fraction wraps from 1 to 0, so pixels
        // near either edge are skipped. Rounding could put them on the wrong side.
        if (std::abs(band - 0.5f) < 0.04f || band < 0.04f || band > 0.96f)
            return;
        const bool taken = band >= 0.5f;
        ++counts[taken];
        wrong += glm::any(glm::greaterThan(glm::abs(image[i] - (taken ? other.resolve()->m_emissivity : own)),
                                           glm::vec3(2e-3f)));
    });
    EXPECT_EQ(wrong, 0u);
    // Both materials must show up in a fair number of pixels, or a combiner that always picks one
    // side could pass on a plane without the other band.
    EXPECT_GT(counts[0], size_t(SIZE * 4));
    EXPECT_GT(counts[1], size_t(SIZE * 4));
}
