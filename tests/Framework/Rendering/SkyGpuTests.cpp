#include "../ContainerTestSupport.h"
#include "GeometryBufferTestSupport.h"

#include "Rendering/RenderInterface.h"
#include "Rendering/Sky.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <string>

using namespace Rendering;
using TestSupport::CountedGlCall;
using TestSupport::LogCapture;

namespace
{
    // A scene with one sky, and the image-based-lighting cube maps created.
    class SkyTest : public TestSupport::FrameGpuTest
    {
    public:
        void SetUp() override
        {
            FrameGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            m_sky = m_scene.createObject<Sky>();
            ASSERT_TRUE(m_sky.isValid());
        }

        void TearDown() override
        {
            Program::s_sharedResources.m_textureCache[0] = {};
            m_scene.clear();
            FrameGpuTest::TearDown();
        }

        Sky& sky() { return *m_sky.resolve(); }

        // A texture of the scene that lies at a texture-array location.
        ObjectRef<Texture> MakeResidentTexture(uint arrayLocation)
        {
            const ObjectRef<Texture> texture = m_scene.createObject<Texture>();
            texture.resolve()->m_arrayLocation = arrayLocation;
            return texture;
        }

        // Array 0 of the texture cache: two 4 x 4 slices, the second green.
        void CreateGreenTextureArray()
        {
            Texture2DArray& array = Scene::s_textureCache[0];
            ASSERT_EQ(array.create(4, 4, 2, TEXEL_FORMAT_RGBA16F), ERROR_CODE_NONE);
            const std::vector<float> green = {0.0f, 1.0f, 0.0f, 1.0f};
            std::vector<float> slice;
            for (uint i = 0; i < 16; ++i)
                slice.insert(slice.end(), green.begin(), green.end());
            glTextureSubImage3D(array.getTexture(), 0, 0, 0, 1, 4, 4, 1, GL_RGBA, GL_FLOAT, slice.data());
            Program::s_sharedResources.m_textureCache[0] = {array.getTexture(), &SamplerState::s_linearSamplerState};
        }

        Scene m_scene;
        ObjectRef<Sky> m_sky;
    };

    // The times the probes were drawn: each drawing fills its light probe's chain, which shows the
    // sampler one level at a time (two calls a level below the first) and then every level again
    // (two more); nothing else in a probe update sets a texture's parameters.
    class ProbeRenders
    {
    public:
        // -1 when the calls make no whole number of drawings.
        int count() const { return m_calls.count() % m_callsPerRender ? -1 : m_calls.count() / m_callsPerRender; }
        void reset() { m_calls.reset(); }

    private:
        CountedGlCall<&__glewTextureParameteri> m_calls;
        const int m_callsPerRender = 2 * int(TextureCube::GetMipCountForTextureSize(ProbeRenderer::PROBE_SIZE) - 1) + 2;
    };

    float Luminance(const float* rgb)
    {
        return rgb[0] * 0.2126f + rgb[1] * 0.7152f + rgb[2] * 0.0722f;
    }

    float Median(std::vector<float> values)
    {
        std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
        return values[values.size() / 2];
    }

    // The mean luminance of an RGB face over a rectangle of texels.
    float MeanLuminance(const std::vector<float>& face, uint size, uint x0, uint y0, uint width, uint height)
    {
        float sum = 0.0f;
        for (uint y = y0; y < y0 + height; ++y)
            for (uint x = x0; x < x0 + width; ++x)
                sum += Luminance(&face[(y * size + x) * 3]);
        return sum / float(width * height);
    }

    // Draws one sky into a small target of its own, as the frame's sky state would.
    std::vector<float> DrawSkyInto(Texture2D& target, const Sky& sky, ErrorCode& code)
    {
        std::array<float, 4> black = {0.0f, 0.0f, 0.0f, 0.0f};
        glClearTexImage(target.getTexture(), 0, GL_RGBA, GL_FLOAT, black.data());
        GraphicsPipelineStateDescriptor descriptor(&SkyProgram::GetDrawSkyKernel());
        descriptor.m_colorTargets[0] = Rendering::Internal::TextureTarget(target);
        descriptor.m_viewport[2] = target.m_width;
        descriptor.m_viewport[3] = target.m_height;
        GraphicsPipelineState* state = GraphicsPipelineState::GetCached(descriptor);
        RenderInterface::s_graphicsPipelineState = state;
        code = SkyRenderer::Draw(sky);
        RenderInterface::s_graphicsPipelineState = nullptr;
        return TestSupport::GeometryBufferGpuTest::ReadTexture(target, target.m_width, target.m_height, 4);
    }
} // namespace

// The probes are rendered again only when the first sky's look changes; its intensity only
// scales the light. Without a sky image-based lighting is off and the probes keep what they had.
TEST_F(SkyTest, ProbesAreRenderedOnlyWhenTheSkyChanges)
{
    ProbeRenders renders;
    const struct
    {
        const char* name;
        std::function<void(SkyTest&)> change;
        int renders;
        bool useIbl;
        float intensity;
    } steps[] = {
        {"a new sky", [](SkyTest& t) { t.sky().m_turbidity = 3.25f; }, 1, true, 1.0f},
        {"nothing changed", [](SkyTest&) {}, 0, true, 1.0f},
        {"only the intensity", [](SkyTest& t) { t.sky().m_intensity = 2.5f; }, 0, true, 2.5f},
        {"the turbidity", [](SkyTest& t) { t.sky().m_turbidity = 3.5f; }, 1, true, 2.5f},
        {"the sun", [](SkyTest& t) { t.sky().m_sunPositionV = 0.7f; }, 1, true, 2.5f},
        {"no sky", [](SkyTest& t) { t.m_scene.destroyObject(t.m_sky); }, 0, false, 2.5f},
        {"an equal sky again",
         [](SkyTest& t)
         {
             t.m_sky = t.m_scene.createObject<Sky>();
             t.sky().m_turbidity = 3.5f;
             t.sky().m_sunPositionV = 0.7f;
             t.sky().m_intensity = 0.5f;
         },
         0, true, 0.5f},
    };
    for (const auto& step : steps)
    {
        step.change(*this);
        renders.reset();
        ASSERT_EQ(ProbeRenderer::GetInstance().prepare(m_scene), ERROR_CODE_NONE) << step.name;
        EXPECT_EQ(renders.count(), step.renders) << step.name;
        EXPECT_EQ(GeometryBuffer::s_useIblSwitch.m_enabled, step.useIbl) << step.name;
        EXPECT_EQ(ProbeRenderer::s_skylightIntensity, step.intensity) << step.name;
        EXPECT_EQ(Program::s_sharedResources.m_skylightIntensity, step.intensity) << step.name;
    }
}

// An image sky is compared by its image: a resident image makes the scattering values moot,
// a different image or one that leaves its array renders again.
TEST_F(SkyTest, AnImageSkyIsComparedByItsImage)
{
    ProbeRenders renders;
    const ObjectRef<Texture> first = MakeResidentTexture(1);
    const ObjectRef<Texture> second = MakeResidentTexture(2);
    const struct
    {
        const char* name;
        std::function<void(SkyTest&)> change;
        int renders;
    } steps[] = {
        {"an image", [&](SkyTest& t) { t.sky().m_hdriMap = first; }, 1},
        {"the turbidity of a resident image", [](SkyTest& t) { t.sky().m_turbidity = 9.0f; }, 0},
        {"another image", [&](SkyTest& t) { t.sky().m_hdriMap = second; }, 1},
        {"the image leaves its array", [&](SkyTest&) { second.resolve()->m_arrayLocation = 0xFFFFFFFFu; }, 1},
        {"the turbidity of an image in no array", [](SkyTest& t) { t.sky().m_turbidity = 8.0f; }, 1},
    };
    for (const auto& step : steps)
    {
        step.change(*this);
        renders.reset();
        ASSERT_EQ(ProbeRenderer::GetInstance().prepare(m_scene), ERROR_CODE_NONE) << step.name;
        EXPECT_EQ(renders.count(), step.renders) << step.name;
    }
}

// A sky whose image is deleted draws its scattering model: the probes are rendered once for
// that, and again only when what the sky resolves to changes.
TEST_F(SkyTest, ASkyWhoseImageIsGoneIsComparedByWhatItResolvesTo)
{
    ProbeRenders renders;
    ObjectRef<Texture> image = MakeResidentTexture(1);
    ObjectRef<Texture> replacement;
    const struct
    {
        const char* name;
        std::function<void(SkyTest&)> change;
        int renders;
    } steps[] = {
        {"an image", [&](SkyTest& t) { t.sky().m_hdriMap = image; }, 1},
        {"the image is deleted", [&](SkyTest& t) { t.m_scene.destroyObject(image); }, 1},
        {"the next frame", [](SkyTest&) {}, 0},
        {"the frame after", [](SkyTest&) {}, 0},
        {"the turbidity", [](SkyTest& t) { t.sky().m_turbidity = 6.0f; }, 1},
        {"a new image the sky does not name", [&](SkyTest&) { replacement = MakeResidentTexture(2); }, 0},
        {"the sky names the new image", [&](SkyTest& t) { t.sky().m_hdriMap = replacement; }, 1},
        {"a frame with the new image", [](SkyTest&) {}, 0},
        {"the new image leaves its array", [&](SkyTest&) { replacement.resolve()->m_arrayLocation = 0xFFFFFFFFu; }, 1},
        {"a frame with the image in no array", [](SkyTest&) {}, 0},
        {"the image in no array is deleted", [&](SkyTest& t) { t.m_scene.destroyObject(replacement); }, 1},
        {"a frame without it", [](SkyTest&) {}, 0},
    };
    for (const auto& step : steps)
    {
        step.change(*this);
        renders.reset();
        ASSERT_EQ(ProbeRenderer::GetInstance().prepare(m_scene), ERROR_CODE_NONE) << step.name;
        EXPECT_EQ(renders.count(), step.renders) << step.name;
    }
}

// An update that fails is tried again on the next frame, and leaves the render state, the
// switch and the program's probe parameters as they were.
TEST_F(SkyTest, AFailedProbeUpdateIsRetried)
{
    sky().m_turbidity = 4.75f;
    Program* program = RenderInterface::s_program;
    const Camera camera = RenderInterface::s_camera;
    const bool flip = GeometryBuffer::s_flipTexcoordsSwitch.m_enabled;
    GeometryBuffer::s_irradianceBuffer.destroy();
    ProbeRenders renders;
    {
        LogCapture log;
        EXPECT_NE(ProbeRenderer::GetInstance().prepare(m_scene), ERROR_CODE_NONE);
        EXPECT_EQ(log.count("Unable to create the pipeline state `DrawIrradiance'"), 1u);
    }
    EXPECT_EQ(RenderInterface::s_program, program);
    EXPECT_EQ(RenderInterface::s_camera.m_center, camera.m_center);
    EXPECT_EQ(RenderInterface::s_camera.m_fovY, camera.m_fovY);
    EXPECT_EQ(GeometryBuffer::s_flipTexcoordsSwitch.m_enabled, flip);
    const GeometryBufferProgram& geometryBuffer = GeometryBuffer::s_program;
    EXPECT_EQ(geometryBuffer.m_bindings[geometryBuffer.m_lightProbeBuffer].m_type, SHADER_PARAMETER_TYPE_NONE);

    ASSERT_EQ(GeometryBuffer::s_irradianceBuffer.create(32, TEXEL_FORMAT_RGB16F), ERROR_CODE_NONE);
    renders.reset();
    ASSERT_EQ(ProbeRenderer::GetInstance().prepare(m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(renders.count(), 1);
    renders.reset();
    ASSERT_EQ(ProbeRenderer::GetInstance().prepare(m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(renders.count(), 0);
}

// The probes see the world the right way round. Readers look the cubes up with z mirrored, so
// world +z lies on the cube's -z face. With the sun 30 degrees over +z, the light that reaches
// a surface facing +z, or facing up, is brighter than the light from the opposite side; within
// the +x face the sky lies up (row 0) and the sun towards +z (the last column); and the sun's
// disc appears in the sharp environment exactly where a lookup of its direction lands.
TEST_F(SkyTest, ProbesAreOrientedLikeTheWorld)
{
    sky().m_sunPositionU = 0.75f;
    sky().m_sunPositionV = 0.5f + 1.0f / 6.0f;
    sky().m_turbidity = 2.125f;
    ASSERT_EQ(ProbeRenderer::GetInstance().prepare(m_scene), ERROR_CODE_NONE);

    enum Face : uint
    {
        POSITIVE_X,
        NEGATIVE_X,
        POSITIVE_Y,
        NEGATIVE_Y,
        POSITIVE_Z,
        NEGATIVE_Z,
    };
    const auto readFaces = [](const TextureCube& cube, uint size)
    {
        std::vector<std::vector<float>> faces;
        for (uint face = 0; face < 6; ++face)
        {
            faces.push_back(ReadTexture(cube, size, size, 3, 0, face));
            for (float value : faces.back())
                EXPECT_TRUE(std::isfinite(value) && value >= 0.0f) << "face " << face;
        }
        return faces;
    };

    const uint n = 32;
    const std::vector<std::vector<float>> irradiance = readFaces(GeometryBuffer::s_irradianceBuffer, n);
    const auto center = [&](Face face) { return MeanLuminance(irradiance[face], n, n / 4, n / 4, n / 2, n / 2); };
    EXPECT_GT(center(NEGATIVE_Z), center(POSITIVE_Z)) << "towards the sun";
    EXPECT_GT(center(POSITIVE_Y), center(NEGATIVE_Y)) << "up";
    const std::vector<float>& side = irradiance[POSITIVE_X];
    EXPECT_GT(MeanLuminance(side, n, 0, 0, n, n / 4), MeanLuminance(side, n, 0, 3 * n / 4, n, n / 4)) << "up within a face";
    EXPECT_GT(MeanLuminance(side, n, 3 * n / 4, 0, n / 4, n), MeanLuminance(side, n, 0, 0, n / 4, n))
        << "the sun within a face";

    // The sun at (0, 0.5, 0.866) is looked up at (0, 0.5, -0.866): the -z face, s = 0.5 and
    // t = (-0.5 / 0.866 + 1) / 2 = 0.211.
    const uint m = 128;
    const std::vector<std::vector<float>> environment = readFaces(GeometryBuffer::s_environmentBuffer, m);
    uint brightestFace = 0;
    uint brightestTexel = 0;
    for (uint face = 0; face < 6; ++face)
        for (uint texel = 0; texel < m * m; ++texel)
            if (Luminance(&environment[face][texel * 3]) > Luminance(&environment[brightestFace][brightestTexel * 3]))
            {
                brightestFace = face;
                brightestTexel = texel;
            }
    EXPECT_EQ(brightestFace, uint(NEGATIVE_Z));
    EXPECT_NEAR(float(brightestTexel % m), 0.5f * m, 3.0f);
    EXPECT_NEAR(float(brightestTexel / m), 0.211f * m, 3.0f);
}

// The probe's chain drawn by the engine's own program holds what the driver's mipmap generation
// makes of the same first level, level by level and face by face, and leaves every level
// visible to the lookups that follow.
TEST_F(SkyTest, TheProbesChainMatchesTheDriversMipmaps)
{
    const uint size = 32;
    const uint levels = TextureCube::GetMipCountForTextureSize(size);
    TextureCube ours;
    TextureCube reference;
    ASSERT_EQ(ours.create(size, TEXEL_FORMAT_RGB16F, levels), ERROR_CODE_NONE);
    ASSERT_EQ(reference.create(size, TEXEL_FORMAT_RGB16F, levels), ERROR_CODE_NONE);
    // Every texel its own value, so that a texel read from a neighbour or another face shows.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(0.0f, 4.0f);
    std::vector<float> texels(size * size * 3);
    for (uint face = 0; face < 6; ++face)
    {
        for (float& texel : texels)
            texel = value(random);
        for (const TextureCube* cube : {&ours, &reference})
            glTextureSubImage3D(cube->getTexture(), 0, 0, 0, GLint(face), size, size, 1, GL_RGB, GL_FLOAT,
                                texels.data());
    }

    ASSERT_EQ(ProbeRenderer::DownsampleProbe(ours), ERROR_CODE_NONE);
    glGenerateTextureMipmap(reference.getTexture());

    for (uint level = 1; level < levels; ++level)
        for (uint face = 0; face < 6; ++face)
        {
            const uint n = size >> level;
            const std::vector<float> got = ReadTexture(ours, n, n, 3, level, face);
            const std::vector<float> want = ReadTexture(reference, n, n, 3, level, face);
            ASSERT_EQ(got.size(), want.size());
            uint wrong = 0;
            for (size_t i = 0; i < got.size(); ++i)
                if (!(std::fabs(got[i] - want[i]) <= 2e-3f * std::max(1.0f, want[i])) && wrong++ == 0)
                    ADD_FAILURE() << "level " << level << " face " << face << " texel " << i / 3 << " channel "
                                  << i % 3 << ": " << got[i] << " against " << want[i];
            EXPECT_EQ(wrong, 0u) << "level " << level << " face " << face;
        }
    GLint base = -1;
    GLint max = -1;
    glGetTextureParameteriv(ours.getTexture(), GL_TEXTURE_BASE_LEVEL, &base);
    glGetTextureParameteriv(ours.getTexture(), GL_TEXTURE_MAX_LEVEL, &max);
    EXPECT_EQ(base, 0);
    EXPECT_EQ(max, 1000);
}

// An orthographic camera shows no sky; a perspective one does, with the procedural sky or the
// sky's image.
TEST_F(SkyTest, TheSkyIsDrawnThroughPerspectiveCamerasOnly)
{
    Texture2D target;
    ASSERT_EQ(target.create(16, 16, TEXEL_FORMAT_RGBA16F), ERROR_CODE_NONE);
    CreateGreenTextureArray();
    const ObjectRef<Texture> green = MakeResidentTexture(1);
    const ObjectRef<Texture> notInArray = MakeResidentTexture(0xFFFFFFFFu);
    const struct
    {
        const char* name;
        Camera::Type type;
        ObjectRef<Texture> image;
        bool drawn;
        glm::vec3 color;
    } cases[] = {
        {"orthographic", Camera::TYPE_ORTHOGRAPHIC, {}, false, {0.0f, 0.0f, 0.0f}},
        {"perspective", Camera::TYPE_PERSPECTIVE, {}, true, {-1.0f, -1.0f, -1.0f}},
        {"orthographic image", Camera::TYPE_ORTHOGRAPHIC, green, false, {0.0f, 0.0f, 0.0f}},
        {"perspective image", Camera::TYPE_PERSPECTIVE, green, true, {0.0f, 1.0f, 0.0f}},
        {"image in no array", Camera::TYPE_PERSPECTIVE, notInArray, true, {0.0f, 0.0f, 0.0f}},
    };
    CountedGlCall<&__glewMultiDrawElementsIndirect> draws;
    for (const auto& c : cases)
    {
        sky().m_hdriMap = c.image;
        RenderInterface::s_camera.m_cameraType = c.type;
        RenderInterface::s_camera.m_center = glm::vec3(1.0f, 0.2f, 0.0f);
        Program* program = RenderInterface::s_program;
        draws.reset();
        ErrorCode code = ERROR_CODE_NONE;
        const std::vector<float> texels = DrawSkyInto(target, sky(), code);
        ASSERT_EQ(code, ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(draws.count(), c.drawn ? 1 : 0) << c.name;
        EXPECT_EQ(RenderInterface::s_program, program) << c.name;
        const float* top = &texels[(15 * 16 + 8) * 4];

        if (c.color.x < 0.0f)
        {
            // A clear sky: blue above the horizon.
            EXPECT_GT(top[2], top[0]) << c.name;
            EXPECT_GT(top[2], 0.0f) << c.name;
        }
        else
        {
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(top[i], c.color[i], 0.01f) << c.name << ", component " << i;
        }
        EXPECT_EQ(texels[3], c.drawn ? 1.0f : 0.0f) << c.name;
    }
    RenderInterface::s_camera = Camera();
}

// The probe cache starts from a sky that equals no real one, so the first update of a process
// renders the probes even for the default sky that nobody changed: afterwards the cubes hold
// that sky as the probe cameras see it.
TEST_F(SkyTest, TheFirstUpdateOfAProcessRendersTheUnchangedDefaultSky)
{
    TestSupport::ExpectInFreshProcess(
        [this]
        {
            std::ostringstream problems;
            const float sentinel[3] = {-1.0f, -1.0f, -1.0f};
            glClearTexImage(GeometryBuffer::s_environmentBuffer.getTexture(), 0, GL_RGB, GL_FLOAT, sentinel);
            ProbeRenders renders;
            if (ProbeRenderer::GetInstance().prepare(m_scene) != ERROR_CODE_NONE)
                problems << "the update failed\n";
            if (renders.count() != 1)
                problems << renders.count() << " probe renders instead of 1\n";

            // Each face of the sharpest environment level against the same sky drawn straight
            // through its probe camera. The median does not depend on how a face is oriented,
            // nor on where the sun's small disc lands.
            const uint size = 128;
            Texture2D target;
            if (target.create(size, size, TEXEL_FORMAT_RGBA16F) != ERROR_CODE_NONE)
                return std::string("no target for the direct sky\n");
            for (uint face = 0; face < 6; ++face)
            {
                RenderInterface::s_camera = ProbeRenderer::GetProbeCamera(face);
                ErrorCode code = ERROR_CODE_NONE;
                const std::vector<float> drawn = DrawSkyInto(target, sky(), code);
                const std::vector<float> stored =
                    ReadTexture(GeometryBuffer::s_environmentBuffer, size, size, 3, 0, face);
                std::vector<float> drawnLuminance;
                std::vector<float> storedLuminance;
                for (uint texel = 0; texel < size * size; ++texel)
                {
                    drawnLuminance.push_back(Luminance(&drawn[texel * 4]));
                    storedLuminance.push_back(Luminance(&stored[texel * 3]));
                }
                const float expected = Median(drawnLuminance);
                const float actual = Median(storedLuminance);
                if (code != ERROR_CODE_NONE || !(expected > 0.0f) ||
                    !(std::abs(actual - expected) <= 0.02f * expected))
                    problems << "face " << face << ": median luminance " << actual << " instead of " << expected
                             << "\n";
            }
            return problems.str();
        });
}

// The first update of a process renders the default sky because of the sky alone, not because
// the cube maps are new to the cache: with no environment cube (as far as the cache can tell,
// the same cube maps as before any update) the update still draws the sky and the irradiance
// before it fails at the missing cube, and that irradiance is the one a complete update draws.
TEST_F(SkyTest, TheFirstUpdateOfAProcessRendersTheDefaultSkyWhateverTheCubeMaps)
{
    TestSupport::ExpectInFreshProcess(
        [this]
        {
            std::ostringstream problems;
            const uint size = 32;
            GeometryBuffer::s_environmentBuffer.destroy();
            ProbeRenders renders;
            if (ProbeRenderer::GetInstance().prepare(m_scene) == ERROR_CODE_NONE)
                problems << "the update succeeded without an environment cube\n";
            if (renders.count() != 1)
                problems << renders.count() << " probe renders instead of 1\n";
            std::vector<std::vector<float>> firstIrradiance;
            for (uint face = 0; face < 6; ++face)
                firstIrradiance.push_back(ReadTexture(GeometryBuffer::s_irradianceBuffer, size, size, 3, 0, face));

            const float sentinel[3] = {-1.0f, -1.0f, -1.0f};
            glClearTexImage(GeometryBuffer::s_irradianceBuffer.getTexture(), 0, GL_RGB, GL_FLOAT, sentinel);
            const ErrorCode created = GeometryBuffer::s_environmentBuffer.create(
                128, TEXEL_FORMAT_RGB16F, GeometryBuffer::ENVIRONMENT_MIP_COUNT);
            if (created != ERROR_CODE_NONE || ProbeRenderer::GetInstance().prepare(m_scene) != ERROR_CODE_NONE)
                return problems.str() + "the complete update failed\n";
            for (uint face = 0; face < 6; ++face)
            {
                const std::vector<float> irradiance =
                    ReadTexture(GeometryBuffer::s_irradianceBuffer, size, size, 3, 0, face);
                if (irradiance != firstIrradiance[face])
                    problems << "face " << face << ": the failed update's irradiance is not the sky's\n";
                if (!std::all_of(irradiance.begin(), irradiance.end(), [](float value) { return value > 0.0f; }))
                    problems << "face " << face << ": the complete update left texels without light\n";
            }
            return problems.str();
        });
}

// The frame shows the sky at the sky's intensity, the procedural one and the sky's image alike;
// the probes store the sky without it, since every lookup of theirs takes the intensity of the
// moment, so a sky drawn into them at a quarter of its intensity stores what it stored at full.
TEST_F(SkyTest, TheFrameShowsTheSkyAtItsIntensityAndTheProbesWithout)
{
    CreateGreenTextureArray();
    const ObjectRef<Texture> green = MakeResidentTexture(1);
    // A pixel of the top row, looking above the horizon.
    const auto frameSky = [this]
    {
        RenderPass::ResetListCursors();
        RenderInterface::BeginFramePools(GetFrameSlot());
        EXPECT_EQ(Scene::BeginFrame(), ERROR_CODE_NONE);
        EXPECT_EQ(GeometryBuffer::FillBuffers(m_scene, {}), ERROR_CODE_NONE);
        const std::vector<float> texels = ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4);
        const float* top = &texels[(size_t(SIZE - 4) * SIZE + SIZE / 2) * 4];
        return glm::vec3(top[0], top[1], top[2]);
    };
    const auto environmentFace = []
    { return ReadTexture(GeometryBuffer::s_environmentBuffer, 128, 128, 3, 0, 4); };
    const struct
    {
        const char* name;
        ObjectRef<Texture> image;
    } cases[] = {{"procedural", {}}, {"image", green}};
    // Another look first, so that the probes are drawn afresh for the sky of the case.
    const auto frameAfterAnotherSky = [&](const ObjectRef<Texture>& image, float intensity)
    {
        sky().m_hdriMap = {};
        sky().m_turbidity = 3.0f;
        frameSky();
        sky().m_hdriMap = image;
        sky().m_turbidity = 2.0f;
        sky().m_intensity = intensity;
        return frameSky();
    };
    for (const auto& c : cases)
    {
        const glm::vec3 full = frameAfterAnotherSky(c.image, 1.0f);
        const std::vector<float> storedAtFull = environmentFace();
        const glm::vec3 quarter = frameAfterAnotherSky(c.image, 0.25f);

        EXPECT_GT(full.x + full.y + full.z, 0.1f) << c.name;
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(quarter[i], 0.25f * full[i], 0.002f + 0.01f * full[i]) << c.name << ", component " << i;
        EXPECT_EQ(environmentFace(), storedAtFull) << c.name;
        EXPECT_FALSE(GeometryBuffer::s_drawSkyboxSwitch.m_enabled) << c.name;
    }
}
