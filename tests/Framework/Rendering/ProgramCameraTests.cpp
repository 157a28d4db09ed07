/*
 * Checks how the matrices shared by shader programs follow the current camera and jitter. Each
 * test changes the static camera of RenderInterface, asks for the matrices, which brings one
 * shared CameraState up to date, and compares the result with matrices built directly through GLM.
 * The comparisons are mostly bit for bit, so the expected values repeat the same order of work:
 * products and inverses in double precision, rounded to float at the end. The camera type also
 * drives the USE_ORTHO switch, which reaches the defines of programs compiled afterwards.
 */
#include "Rendering/ContextSwitch.h"
#include "Rendering/Program.h"
#include "Rendering/ProgramInternal.h"
#include "Rendering/RenderInterface.h"

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include <cstring>
#include <string>

using namespace Rendering;

namespace
{
    // Puts the current camera and jitter back after each test.
    class CameraStateTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            m_saved = RenderInterface::s_camera;
            m_savedJitter = RenderInterface::s_jitter;
        }
        void TearDown() override
        {
            RenderInterface::s_camera = m_saved;
            RenderInterface::s_jitter = m_savedJitter;
            // Brings the shared state back in line with the restored camera; without it an
            // orthographic test would leave USE_ORTHO on for later compiles.
            Program::GetCameraState().update();
        }

        // Asks for the matrices for the sake of the update and returns the shared state. The
        // reference shows later updates too, so tests that compare before and after copy the
        // matrix first.
        static const Program::CameraState& Update()
        {
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            return Program::GetCameraState();
        }

        // Compares bits, so even 0.0 and -0.0 count as different.
        static bool Same(const glm::mat4& a, const glm::mat4& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

        // The tolerance is absolute up to a magnitude of 1 and relative above it: 0.0001 around 1,
        // 0.02 around 200.
        static bool Near(const glm::mat4& a, const glm::mat4& b)
        {
            for (int c = 0; c < 4; ++c)
                for (int r = 0; r < 4; ++r)
                    if (std::abs(a[c][r] - b[c][r]) > 1e-4f * std::max(1.0f, std::abs(b[c][r])))
                        return false;
            return true;
        }

        static Camera Perspective()
        {
            Camera camera;
            camera.m_cameraType = Camera::TYPE_PERSPECTIVE;
            camera.m_eye = glm::vec3(1.0f, 2.0f, 5.0f);
            camera.m_center = glm::vec3(0.0f, 0.5f, 0.0f);
            camera.m_aspect = 1.5f;
            camera.m_fovY = 0.8f;
            camera.m_near = 0.5f;
            camera.m_far = 200.0f;
            return camera;
        }

        Camera m_saved;
        glm::vec2 m_savedJitter{0.0f};
    };
} // namespace

TEST_F(CameraStateTest, MatricesFollowTheCurrentCamera)
{
    RenderInterface::s_camera = Perspective();
    const Camera& camera = RenderInterface::s_camera;
    Program::CameraMatrices matrices;
    Program::GetCameraMatrices(matrices);
    // Built in float, as the expected view and projection; only the products and inverses below go
    // through double.
    const glm::mat4 view = glm::lookAt(camera.m_eye, camera.m_center, camera.m_up);
    const glm::mat4 projection = glm::perspective(camera.m_fovY, camera.m_aspect, camera.m_near, camera.m_far);
    EXPECT_EQ(*matrices.m_eye, camera.m_eye);
    EXPECT_TRUE(Same(*matrices.m_view, view));
    EXPECT_TRUE(Same(*matrices.m_projection, projection));
    EXPECT_TRUE(Same(*matrices.m_viewInverse, glm::mat4(glm::inverse(glm::dmat4(view)))));
    EXPECT_TRUE(Same(*matrices.m_projectionInverse, glm::mat4(glm::inverse(glm::dmat4(projection)))));
    const glm::dmat4 viewProjection = glm::dmat4(projection) * glm::dmat4(view);
    EXPECT_TRUE(Same(*matrices.m_viewProjection, glm::mat4(viewProjection)));
    EXPECT_TRUE(Same(*matrices.m_viewProjectionInverse, glm::mat4(glm::inverse(viewProjection))));
    // A tolerance is needed here, because a float matrix times its rounded inverse is not exactly
    // the identity.
    EXPECT_TRUE(Near(*matrices.m_viewProjection * *matrices.m_viewProjectionInverse, glm::mat4(1.0f)));
}

TEST_F(CameraStateTest, MovingTheEyeKeepsAPerspectiveProjection)
{
    RenderInterface::s_camera = Perspective();
    // Copied by value, because the state behind the reference changes at the next Update.
    const glm::mat4 projection = Update().m_projection;
    const glm::mat4 view = Update().m_view;

    RenderInterface::s_camera.m_eye += glm::vec3(3.0f, 0.0f, 1.0f);
    const Program::CameraState& state = Update();
    EXPECT_TRUE(Same(state.m_projection, projection)) << "the projection is left as it was";
    EXPECT_FALSE(Same(state.m_view, view));
    EXPECT_TRUE(Same(state.m_view, glm::lookAt(RenderInterface::s_camera.m_eye, RenderInterface::s_camera.m_center,
                                               RenderInterface::s_camera.m_up)));
    EXPECT_TRUE(Same(state.m_viewProjection, glm::mat4(glm::dmat4(state.m_projection) * glm::dmat4(state.m_view))));
    EXPECT_EQ(state.m_camera.m_eye, RenderInterface::s_camera.m_eye) << "the state caught up with the camera";
}

TEST_F(CameraStateTest, AnOrthographicExtentFollowsTheEyeDistance)
{
    Camera camera = Perspective();
    camera.m_cameraType = Camera::TYPE_ORTHOGRAPHIC;
    camera.m_eye = glm::vec3(0.0f, 0.0f, 4.0f);
    camera.m_center = glm::vec3(0.0f);
    RenderInterface::s_camera = camera;
    const Program::CameraState& state = Update();
    EXPECT_TRUE(state.m_orthographicSwitch.m_enabled) << "USE_ORTHO is on for an orthographic camera";
    // The half height is the eye distance of 4, and the half width is that times the aspect, 1.5 *
    // 4 = 6.
    EXPECT_TRUE(Same(state.m_projection, glm::ortho(-1.5f * 4.0f, 1.5f * 4.0f, -4.0f, 4.0f, 0.5f, 200.0f)));
    // An orthographic scale is 2 / (top - bottom), here 2 / 8 = 1/4.
    EXPECT_FLOAT_EQ(state.m_projection[1][1], 1.0f / 4.0f);

    RenderInterface::s_camera.m_eye = glm::vec3(0.0f, 0.0f, 8.0f);
    EXPECT_FLOAT_EQ(Update().m_projection[1][1], 1.0f / 8.0f) << "moving the eye rescales the projection";

    char defines[ContextSwitch::DEFINE_BUFFER_SIZE];
    // WriteDefines fills the buffer and returns the length, which is evaluated before the string
    // copies from the buffer.
    const std::string withOrtho(defines, ContextSwitch::WriteDefines(defines));
    EXPECT_NE(withOrtho.find("#define USE_ORTHO\r\n"), std::string::npos) << "programs compiled now get the define";

    // Going back to a perspective camera must turn the switch off again, not just leave the new
    // matrix.
    RenderInterface::s_camera = Perspective();
    EXPECT_FALSE(Update().m_orthographicSwitch.m_enabled);
    const std::string withoutOrtho(defines, ContextSwitch::WriteDefines(defines));
    EXPECT_EQ(withoutOrtho.find("USE_ORTHO"), std::string::npos);
}

TEST_F(CameraStateTest, JitterGoesIntoColumnTwoOnlyWhenTheCameraAsksForIt)
{
    RenderInterface::s_camera = Perspective();
    RenderInterface::s_jitter = glm::vec2(0.25f, -0.125f);
    const glm::mat4 plain = Update().m_projection;
    EXPECT_EQ(plain[2][0], 0.0f) << "no jitter without the flag";
    EXPECT_EQ(plain[2][1], 0.0f);

    RenderInterface::s_camera.m_flags |= Camera::CAMERA_FLAG_JITTERED;
    const Program::CameraState& state = Update();
    // Column two is scaled by view depth and then divided by it, so the jitter shifts the image
    // equally at each distance. The plain projection has 0 here, so the sum is exact.
    EXPECT_EQ(state.m_projection[2][0], 0.25f);
    EXPECT_EQ(state.m_projection[2][1], -0.125f);
    EXPECT_EQ(state.m_projection[2][2], plain[2][2]);
    EXPECT_TRUE(Same(state.m_projectionInverse, glm::mat4(glm::inverse(glm::dmat4(state.m_projection)))));
    EXPECT_TRUE(Same(state.m_viewProjection, glm::mat4(glm::dmat4(state.m_projection) * glm::dmat4(state.m_view))));

    RenderInterface::s_jitter = glm::vec2(-0.5f, 0.5f);
    // The camera is unchanged this time, so the jitter alone has to trigger the update.
    EXPECT_EQ(Update().m_projection[2][0], -0.5f) << "a new frame jitter recomputes the projection";
}
