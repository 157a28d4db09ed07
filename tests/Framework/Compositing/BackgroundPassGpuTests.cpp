/*
 * Draws background passes through the compositing system into a small frame and reads the pixels
 * back. The fixture fills the frame with one known colour, and each test writes the depth buffer
 * to choose which columns count as covered, adds passes with a colour, intensity and key, and
 * calls drawDeferred. Results are judged from two sides: the image in Frame(), and the uniforms
 * and switches a PassRecorder captured while it was alive. Depth and frame persist between draws
 * within a test, so a second draw starts from what the first left.
 */
#include "CompositingTestSupport.h"

#include "Compositing/BackgroundPass.h"

#include <vector>

using namespace Compositing;
using TestSupport::PassRecorder;

namespace
{
    // Frame, depth upload and pixel indexing share this edge length, so texel (x, y) is at y *
    // SIZE + x throughout.
    constexpr uint SIZE = 16;

    class BackgroundPassTest : public TestSupport::CompositingGpuTest
    {
    protected:
        void SetUp() override
        {
            CompositingGpuTest::SetUp();
            // A fatal assertion in the base SetUp returns from that function alone, so without
            // this check the frame would be made on a failed setup.
            if (HasFatalFailure())
                return;
            MakeFrame(SIZE, SIZE);
            Fill(Frame(), [](uint, uint) { return glm::vec4(0.1f, 0.2f, 0.3f, 1.0f); });
        }

        // A surface at half depth over the columns before `covered`.
        static void Cover(uint covered)
        {
            // Depth 1 is the far plane and marks a pixel as uncovered. The whole SIZE x SIZE area
            // is written each time, so a later call replaces an earlier one: Cover(0) uncovers
            // everything.
            std::vector<float> depths(SIZE * SIZE, 1.0f);
            for (uint y = 0; y < SIZE; ++y)
                for (uint x = 0; x < covered; ++x)
                    depths[y * SIZE + x] = 0.5f;
            glTextureSubImage2D(Rendering::GeometryBuffer::Get(Rendering::GBUFFER_DEPTH).getTexture(), 0, 0, 0, SIZE,
                                SIZE, GL_DEPTH_COMPONENT, GL_FLOAT, depths.data());
        }

        BackgroundPass* addPass(const glm::vec3& color, float intensity, float key)
        {
            BackgroundPass* pass = m_system.addComponent<BackgroundPass>();
            EXPECT_NE(pass, nullptr);
            pass->m_backgroundColor = color;
            pass->m_backgroundIntensity = intensity;
            pass->m_priority = key;
            return pass;
        }
    };
} // namespace

// Uncovered pixels take the colour times the intensity, covered ones keep their image; of two
// passes the one with the higher key draws last.
TEST_F(BackgroundPassTest, UncoveredPixelsTakeTheBackgroundInKeyOrder)
{
    Cover(SIZE / 2);
    // The pass with the higher key is added first, so drawing in the order of adding would give a
    // different image from drawing by key.
    addPass({0.0f, 1.0f, 0.0f}, 1.0f, 5.0f);
    addPass({0.5f, 0.25f, 1.0f}, 0.5f, 1.0f);
    // Set beforehand so that the check after the draw can tell a restored flag from one that was
    // cleared and left so.
    Rendering::RenderInterface::s_camera.m_flags = Camera::CAMERA_FLAG_JITTERED;
    PassRecorder recorder;
    EXPECT_EQ(m_system.drawDeferred(*m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    ASSERT_EQ(recorder.passes().size(), 2u);
    // The pass with key 1 comes first although it was added second. Its colour arrives unscaled;
    // the intensity is not folded into this uniform.
    EXPECT_EQ(recorder.passes()[0].value<glm::vec3>("BackgroundColor"), glm::vec3(0.5f, 0.25f, 1.0f));
    EXPECT_EQ(recorder.passes()[0].value<uint>("Background"), 0xFFFFFFFFu);
    for (const TestSupport::RecordedPass& pass : recorder.passes())
        EXPECT_FALSE(pass.switchOn("HAS_BACKGROUND_MAP")) << "a colour needs no texture lookup";
    EXPECT_EQ(Rendering::RenderInterface::s_camera.m_flags, uint(Camera::CAMERA_FLAG_JITTERED))
        << "the jitter flag is back";
    const std::vector<glm::vec4> out = Read(Frame());
    for (uint y = 0; y < SIZE; ++y)
        for (uint x = 0; x < SIZE; ++x)
        {
            // Columns 0 to 7 keep the fill and columns 8 to 15 end up green. Had the key 1 pass
            // drawn last, red would be 0.25 and green 0.125 there.
            const glm::vec4 expected = x < SIZE / 2 ? glm::vec4(0.1f, 0.2f, 0.3f, 1.0f) : glm::vec4(0.0f, 1.0f, 0.0f, 1.0f);
            ASSERT_NEAR(out[y * SIZE + x].g, expected.g, 1e-3f) << x << ", " << y;
            ASSERT_NEAR(out[y * SIZE + x].r, expected.r, 1e-3f) << x << ", " << y;
        }

    // Alone, the second pass's colour arrives halved.
    m_system.clear();
    // The previous draw turned the right half green, so the frame is filled again; the depth from
    // Cover still holds.
    Fill(Frame(), [](uint, uint) { return glm::vec4(0.1f, 0.2f, 0.3f, 1.0f); });
    addPass({0.5f, 0.25f, 1.0f}, 0.5f, 1.0f);
    EXPECT_EQ(m_system.drawDeferred(*m_scene), ERROR_CODE_NONE);
    // The last texel of the first row, column 15, lies in the uncovered half. The colour (0.5,
    // 0.25, 1) times 0.5 gives (0.25, 0.125, 0.5).
    const glm::vec4 uncovered = Read(Frame())[SIZE - 1];
    EXPECT_NEAR(uncovered.r, 0.25f, 1e-3f);
    EXPECT_NEAR(uncovered.g, 0.125f, 1e-3f);
    EXPECT_NEAR(uncovered.b, 0.5f, 1e-3f);
}

TEST_F(BackgroundPassTest, FullCoverageLeavesTheImage)
{
    Cover(SIZE);
    addPass({1.0f, 0.0f, 1.0f}, 1.0f, 0.0f);
    const std::vector<glm::vec4> before = Read(Frame());
    EXPECT_EQ(m_system.drawDeferred(*m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    // Exact equality, with no tolerance: covered texels must not be rewritten even with a nearly
    // equal value.
    EXPECT_EQ(Read(Frame()), before);
}

// With a texture, the flat projection follows the aspect and the spherical one does not; the
// program looks the texture up, around the viewer for the spherical projection only.
TEST_F(BackgroundPassTest, AspectMattersForTheFlatProjectionOnly)
{
    Cover(0);
    const ObjectRef<Texture> texture = TestSupport::MakeBandedTexture(*m_scene);
    BackgroundPass* pass = addPass({0.0f, 0.0f, 0.0f}, 1.0f, 0.0f);
    pass->m_texture = texture;
    // Changes the one pass and draws again over the same frame. No refill is needed, because with
    // nothing covered each draw replaces the whole image.
    const auto render = [&](BackgroundPass::ProjectionMode mode, float aspect) {
        pass->m_projectionMode = mode;
        pass->m_backgroundAspect = aspect;
        PassRecorder recorder;
        EXPECT_EQ(m_system.drawDeferred(*m_scene), ERROR_CODE_NONE);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        EXPECT_EQ(recorder.passes().size(), 1u);
        for (const TestSupport::RecordedPass& recorded : recorder.passes())
        {
            EXPECT_TRUE(recorded.switchOn("HAS_BACKGROUND_MAP"));
            EXPECT_EQ(recorded.switchOn("BACKGROUND_AROUND_VIEWER"),
                      mode == BackgroundPass::PROJECTION_MODE_SPHERICAL);
        }
        return Read(Frame());
    };
    const std::vector<glm::vec4> flatWide = render(BackgroundPass::PROJECTION_MODE_FLAT, 1.0f);
    const std::vector<glm::vec4> flatNarrow = render(BackgroundPass::PROJECTION_MODE_FLAT, 4.0f);
    // Row 8, column 1, near the left edge at mid height: green at aspect 1, while aspect 4
    // stretches the red band over it.
    EXPECT_NEAR(flatWide[SIZE * (SIZE / 2) + 1].g, 1.0f, 0.02f) << "the green quarter at the left edge";
    EXPECT_NEAR(flatNarrow[SIZE * (SIZE / 2) + 1].r, 1.0f, 0.02f) << "stretched: only red";
    const std::vector<glm::vec4> sphereWide = render(BackgroundPass::PROJECTION_MODE_SPHERICAL, 1.0f);
    const std::vector<glm::vec4> sphereNarrow = render(BackgroundPass::PROJECTION_MODE_SPHERICAL, 4.0f);
    EXPECT_EQ(sphereWide, sphereNarrow);
    // The pass gives up its reference before the texture is released.
    pass->m_texture = {};
    TestSupport::ReleaseBandedTexture(*m_scene, texture);
}
