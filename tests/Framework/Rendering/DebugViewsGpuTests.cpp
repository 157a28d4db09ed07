/*
 * Checks the debug views by planting known values in the G-buffer targets and GPU buffers,
 * drawing, and reading the colour target back. The first fixture calls single view functions
 * directly, so its expected colours follow from the planted inputs. The second renders whole
 * frames with a chosen view number and frustum camera and compares them with each other. Both work
 * through static members of GeometryBuffer, which outlive a test, so the fixtures reset several of
 * them in TearDown.
 */
#include "../ContainerTestSupport.h"
#include "LightGpuTestSupport.h"

#include "Rendering/RenderInterface.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace Rendering;
using TestSupport::CountedGlCall;
using TestSupport::LogCapture;

namespace
{
    // The debug views over a G-buffer whose targets hold known values.
    class DebugViewTest : public TestSupport::FrameGpuTest
    {
    public:
        void SetUp() override
        {
            FrameGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            // Starts from black, so a texel of another colour read later was put there by a draw.
            FillTexture(GeometryBuffer::Get(GBUFFER_COLOR), {0.0f, 0.0f, 0.0f, 0.0f});
        }

        void TearDown() override
        {
            // Even a complete run of the full-screen cases ends with the depth bounds flag at 0.
            GeometryBuffer::s_hasDepthBounds = 1;
            GeometryBuffer::s_shadowCasterCount = 0;
            FrameGpuTest::TearDown();
        }

        // The colour target at a pixel, x and y from the bottom left.
        static glm::vec4 ColorAt(uint x, uint y)
        {
            // Reads the whole target back and picks four floats: pixel (8, 8) starts at float (8 *
            // SIZE + 8) * 4.
            const std::vector<float> texels = ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4);
            const float* texel = &texels[(size_t(y) * SIZE + x) * 4];
            return glm::vec4(texel[0], texel[1], texel[2], texel[3]);
        }
    };

    // Alpha is not compared. The tolerance is 0.02 either way, so an expected 0.25 accepts 0.23 to
    // 0.27.
    void ExpectNear(const glm::vec4& actual, const glm::vec3& expected, const std::string& name)
    {
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(actual[i], expected[i], 0.02f) << name << ", component " << i;
    }

    // The debug views as whole frames draw them, after everything else, over a scene of the
    // test's own.
    class DebugViewFrameTest : public TestSupport::LightSceneGpuTest
    {
    protected:
        void TearDown() override
        {
            // renderFrame leaves both set when a frame cannot begin. The camera may be a local of
            // the test body, which is gone by now, so the pointer must not reach another frame.
            GeometryBuffer::s_debugView = 0;
            GeometryBuffer::s_debugFrustumCamera = nullptr;
            LightSceneGpuTest::TearDown();
        }

        // A frame that could not begin has zero counts and an empty colour vector.
        struct Frame
        {
            ErrorCode code;
            int draws;
            size_t failures;
            std::vector<float> color;
        };

        // One frame with the view and the frustum camera: its code, its multi-draws, the
        // failures it logged and the colour target it left.
        Frame renderFrame(uint view, const Camera* frustumCamera)
        {
            GeometryBuffer::s_debugView = view;
            GeometryBuffer::s_debugFrustumCamera = frustumCamera;
            Frame frame{};
            if (BeginFrame() != ERROR_CODE_NONE)
            {
                ADD_FAILURE() << "the frame could not begin";
                return frame;
            }
            // Both recorders start after BeginFrame, so the draws and log lines they count belong
            // to FillBuffers.
            LogCapture log;
            CountedGlCall<&__glewMultiDrawElementsIndirect> draws;
            frame.code = GeometryBuffer::FillBuffers(*m_scene, {});
            frame.draws = draws.count();
            frame.failures = log.count("failed");
            frame.color = ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4);
            GeometryBuffer::s_debugView = 0;
            GeometryBuffer::s_debugFrustumCamera = nullptr;
            return frame;
        }

        // The frustum outline's colour.
        static bool IsYellow(const std::vector<float>& color, size_t pixel)
        {
            // The index counts pixels, not floats: pixel 3 starts at float 12. Alpha is ignored.
            const float* texel = &color[pixel * 4];
            return texel[0] > 0.9f && texel[1] > 0.9f && texel[2] < 0.1f;
        }
    };
} // namespace

// Each full-screen view draws what its inputs hold and gives back its switch and the render
// state it found.
TEST_F(DebugViewTest, FullScreenViewsShowTheirInputs)
{
    // Eight pixels in from the top or right edge, which keeps the G-buffer samples inside their
    // corner of the screen.
    const uint far = SIZE - 8;
    // The cases run in order and share state: what one prepare step writes stays for the later
    // ones. The tile without lights depends on this, as it reads the counts uploaded by the case
    // before it.
    const struct
    {
        const char* name;
        std::function<void()> prepare;
        std::function<ErrorCode()> draw;
        glm::uvec2 pixel;
        glm::vec3 expected;
    } cases[] = {
        {"normals, top left",
         [] { FillTexture(GeometryBuffer::Get(GBUFFER_NORMAL), {0.5f, 1.0f, 0.5f, 1.0f}); },
         &GeometryBuffer::DebugRenderGBuffers, {8, far}, {0.5f, 1.0f, 0.5f}},
        {"specular colour, top right",
         [] { FillTexture(GeometryBuffer::Get(GBUFFER_SPECULAR), {0.25f, 0.5f, 0.75f, 0.3f}); },
         &GeometryBuffer::DebugRenderGBuffers, {far, far}, {0.25f, 0.5f, 0.75f}},
        {"requested motion, bottom right",
         []
         {
             // The expected colour is the size of the motion times ten: 0.05 gives 0.5, and -0.025
             // gives 0.25 with its sign dropped. The next case keeps this texture and only sets
             // the request to 0, so its black comes from the missing request.
             FillTexture(GeometryBuffer::Get(GBUFFER_VELOCITY), {0.05f, -0.025f, 0.0f, 0.0f});
             GeometryBuffer::s_bufferRequests[GBUFFER_VELOCITY] = 1;
         },
         &GeometryBuffer::DebugRenderGBuffers, {far, 8}, {0.5f, 0.25f, 0.0f}},
        {"motion nobody requests",
         [] { GeometryBuffer::s_bufferRequests[GBUFFER_VELOCITY] = 0; },
         &GeometryBuffer::DebugRenderGBuffers, {far, 8}, {0.0f, 0.0f, 0.0f}},
        {"depth bounds",
         []
         {
             // Only the first of the 16 entries spans a range, from 0 to 1, and it must show as
             // red. The next case leaves the buffer alone and clears the flag, which must turn the
             // same pixel black.
             std::vector<glm::vec2> bounds(16, glm::vec2(1.0f, 1.0f));
             bounds[0] = glm::vec2(0.0f, 1.0f);
             glNamedBufferSubData(GeometryBuffer::s_depthBoundsBuffer.getBuffer(), 0, 16 * sizeof(glm::vec2),
                                  bounds.data());
         },
         &GeometryBuffer::DebugRenderDepthBounds, {4, 4}, {1.0f, 0.0f, 0.0f}},
        {"depth bounds while none are computed",
         [] { GeometryBuffer::s_hasDepthBounds = 0; },
         &GeometryBuffer::DebugRenderDepthBounds, {4, 4}, {0.0f, 0.0f, 0.0f}},
        {"half the lights in the first tile",
         []
         {
             FillTexture(GeometryBuffer::Get(GBUFFER_DEPTH), {0.5f, 0.0f, 0.0f, 0.0f});
             std::vector<uint> counts(16, 0);
             // A count of 128 must come out as pure green at (4, 4), while (20, 4) in the next
             // case lies in a tile whose count is 0.
             counts[0] = 128;
             glNamedBufferSubData(GeometryBuffer::s_tileBuffer.getBuffer(), 0, 16 * sizeof(uint), counts.data());
         },
         &GeometryBuffer::DebugRenderLightCount, {4, 4}, {0.0f, 1.0f, 0.0f}},
        {"a tile without lights", [] {}, &GeometryBuffer::DebugRenderLightCount, {20, 4}, {0.0f, 0.0f, 0.0f}},
        {"two shadow casters",
         []
         {
             const std::array<float, 4> values = {0.5f, 0.5f, 0.25f, 0.25f};
             ASSERT_EQ(GeometryBuffer::CreateShadowBuffer(), ERROR_CODE_NONE);
             // Every texel gets the same four values, so the result does not depend on where the
             // view samples. The last case sets the caster count to 0 without refilling the buffer
             // and expects white.
             glClearTexImage(GeometryBuffer::s_shadowBuffer.getTexture(), 0, GL_RGBA, GL_FLOAT, values.data());
             GeometryBuffer::s_shadowCasterCount = 2;
         },
         &GeometryBuffer::DebugRenderShadows, {4, 4}, {0.25f, 0.25f, 0.25f}},
        {"no shadow casters", [] { GeometryBuffer::s_shadowCasterCount = 0; }, &GeometryBuffer::DebugRenderShadows,
         {4, 4}, {1.0f, 1.0f, 1.0f}},
    };
    for (const auto& c : cases)
    {
        c.prepare();
        // Recorded after prepare and before the draw, because prepare may change state and only
        // the draw has to leave it as it was.
        const bool velocity = GeometryBuffer::s_hasVelocityBufferSwitch.m_enabled;
        const bool depthBounds = GeometryBuffer::s_hasDepthBoundsSwitch.m_enabled;
        Program* program = RenderInterface::s_program;
        GraphicsPipelineState* state = RenderInterface::s_graphicsPipelineState;
        ASSERT_EQ(c.draw(), ERROR_CODE_NONE) << c.name;
        // The target is not cleared between cases. Where black is expected on a pixel the previous
        // case coloured, as for motion nobody requests, the view must have written the black
        // itself.
        ExpectNear(ColorAt(c.pixel.x, c.pixel.y), c.expected, c.name);
        EXPECT_EQ(GeometryBuffer::s_hasVelocityBufferSwitch.m_enabled, velocity) << c.name;
        EXPECT_EQ(GeometryBuffer::s_hasDepthBoundsSwitch.m_enabled, depthBounds) << c.name;
        EXPECT_EQ(RenderInterface::s_program, program) << c.name;
        EXPECT_EQ(RenderInterface::s_graphicsPipelineState, state) << c.name;
    }
}

// The outline of another camera's frustum is drawn from the current camera, in front of what
// the depth buffer holds and hidden behind it; the current camera is the same afterwards.
TEST_F(DebugViewTest, TheFrustumOfAnotherCameraIsOutlined)
{
    // Looking down negative z from -10, this camera has its near plane at -10 - 1 = -11 and its
    // far plane at -10 - 20 = -30.
    Camera observed;
    observed.m_eye = glm::vec3(0.0f, 0.0f, -10.0f);
    observed.m_center = glm::vec3(0.0f, 0.0f, -11.0f);
    observed.m_near = 1.0f;
    observed.m_far = 20.0f;
    // Depth 1 is the farthest value and lets the outline through; depth 0 is the nearest and hides
    // all of it.
    const struct
    {
        const char* name;
        float depth;
        bool visible;
    } cases[] = {
        {"nothing in front", 1.0f, true},
        {"a wall in front", 0.0f, false},
    };
    CountedGlCall<&__glewMultiDrawElementsIndirect> draws;
    for (const auto& c : cases)
    {
        // Yellow texels left by the previous case would otherwise be counted again.
        FillTexture(GeometryBuffer::Get(GBUFFER_COLOR), {0.0f, 0.0f, 0.0f, 0.0f});
        FillTexture(GeometryBuffer::Get(GBUFFER_DEPTH), {c.depth, 0.0f, 0.0f, 0.0f});
        // A copy rather than a reference, so it keeps the values from before the draw.
        const Camera camera = RenderInterface::s_camera;
        draws.reset();
        ASSERT_EQ(GeometryBuffer::DebugRenderViewFrustum(observed), ERROR_CODE_NONE) << c.name;
        // One draw is expected even behind the wall: the outline is still submitted, and the depth
        // test removes its pixels.
        EXPECT_EQ(draws.count(), 1) << c.name;
        EXPECT_EQ(RenderInterface::s_camera.m_eye, camera.m_eye) << c.name;
        EXPECT_EQ(RenderInterface::s_camera.m_center, camera.m_center) << c.name;
        EXPECT_EQ(RenderInterface::s_camera.m_far, camera.m_far) << c.name;
        const std::vector<float> texels = ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4);
        uint yellow = 0;
        for (size_t i = 0; i < texels.size(); i += 4)
            yellow += texels[i] > 0.9f && texels[i + 1] > 0.9f && texels[i + 2] < 0.1f;
        if (c.visible)
        {
            // The exact number of texels depends on how the lines are rasterised, so a lower bound
            // is enough.
            EXPECT_GT(yellow, 20u) << c.name;
        }
        else
        {
            EXPECT_EQ(yellow, 0u) << c.name;
        }
    }
}

// A view number without a view draws nothing and is no error: the frame is the one without a
// debug view, draw for draw and texel for texel.
TEST_F(DebugViewFrameTest, AViewNumberWithoutAViewDrawsNothing)
{
    addInstance(Scene::CreateCubeMesh(*m_scene), glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -5.0f)));
    const Frame plain = renderFrame(0, nullptr);
    ASSERT_EQ(plain.code, ERROR_CODE_NONE);
    // This frame is the control: an existing view must add a draw and change the picture, or the
    // equal frames below would prove little.
    const Frame gBuffers = renderFrame(1, nullptr);
    ASSERT_EQ(gBuffers.code, ERROR_CODE_NONE);
    EXPECT_EQ(gBuffers.draws, plain.draws + 1) << "a view is one more draw";
    EXPECT_NE(gBuffers.color, plain.color);
    for (const uint view : {5u, 6u, 0xFFFFFFFFu})
    {
        const Frame frame = renderFrame(view, nullptr);
        EXPECT_EQ(frame.code, ERROR_CODE_NONE) << "view " << view;
        EXPECT_EQ(frame.failures, 0u) << "view " << view;
        EXPECT_EQ(frame.draws, plain.draws) << "view " << view;
        // The floats are compared exactly, which relies on the same scene rendering to the same
        // texels each time.
        EXPECT_EQ(frame.color, plain.color) << "view " << view;
    }
}

// With a view and a frustum camera both set, the frustum is drawn last: its outline lies over
// the G-buffer view, exactly where it lies over the plain frame, and everywhere else the frame
// shows the view.
TEST_F(DebugViewFrameTest, TheFrustumIsDrawnOverTheGBufferView)
{
    // Copied from the current camera so that the fields not set below match it. It must outlive
    // the renderFrame calls that take its address.
    Camera observed = RenderInterface::s_camera;
    observed.m_eye = glm::vec3(0.0f, 0.0f, -10.0f);
    observed.m_center = glm::vec3(0.0f, 0.0f, -11.0f);
    observed.m_near = 1.0f;
    observed.m_far = 20.0f;
    // The view alone and the outline alone are the references against which the combined frame is
    // judged.
    const Frame view = renderFrame(1, nullptr);
    const Frame frustum = renderFrame(0, &observed);
    const Frame both = renderFrame(1, &observed);
    ASSERT_EQ(view.code, ERROR_CODE_NONE);
    ASSERT_EQ(frustum.code, ERROR_CODE_NONE);
    ASSERT_EQ(both.code, ERROR_CODE_NONE);
    // The loop uses one pixel index for both buffers, so their sizes must agree first.
    ASSERT_EQ(both.color.size(), view.color.size());

    size_t outline = 0;
    size_t yellowInView = 0;
    size_t coveredOutline = 0;
    size_t otherThanView = 0;
    for (size_t pixel = 0; pixel < size_t(SIZE) * SIZE; ++pixel)
    {
        yellowInView += IsYellow(view.color, pixel);
        // The frame with the frustum alone decides which pixels are outline. Such a pixel must be
        // yellow in the combined frame too, adding 1 to outline and 0 to coveredOutline; any other
        // pixel must match all four floats of the view.
        if (IsYellow(frustum.color, pixel))
        {
            ++outline;
            coveredOutline += !IsYellow(both.color, pixel);
        }
        else
        {
            otherThanView += !std::equal(&both.color[pixel * 4], &both.color[pixel * 4 + 4], &view.color[pixel * 4]);
        }
    }
    // If the view had yellow of its own, a pixel where it covers the outline could pass for
    // outline.
    EXPECT_EQ(yellowInView, 0u) << "the view alone must not look like the outline";
    // With no outline at all, the next check would pass without testing anything.
    EXPECT_GT(outline, 20u);
    EXPECT_EQ(coveredOutline, 0u) << "outline pixels the view covers";
    EXPECT_EQ(otherThanView, 0u) << "pixels off the outline that differ from the view";
}
