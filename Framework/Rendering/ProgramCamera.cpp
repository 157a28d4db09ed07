/*
 * Keeps one shared set of camera matrices in step with the renderer's current camera. Callers ask
 * for the matrices and receive pointers into that shared state, which is refreshed during the same
 * call. The refresh compares the current camera with the copy from the last change and rebuilds
 * only the view or projection part that differs, then the combined matrices.
 */
#include "Rendering/Program.h"

#include "Rendering/ProgramInternal.h"
#include "Rendering/RenderInterface.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>

#include <limits>

namespace Rendering
{
    namespace
    {
        // Inverts in double and rounds only the result to float, which loses less precision than a
        // float inverse when near and far lie orders of magnitude apart.
        glm::mat4 InverseInDouble(const glm::mat4& matrix)
        {
            return glm::mat4(glm::inverse(glm::dmat4(matrix)));
        }
    } // namespace

    Program::CameraState::CameraState()
        : m_orthographicSwitch("USE_ORTHO")
    {
        // No camera has type 2 and NaN never compares equal, so the first update computes all.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        m_camera.m_id = ObjectBase::NO_ID;
        m_camera.m_cameraType = static_cast<Camera::Type>(2);
        m_camera.m_flags = 0;
        m_camera.m_eye = glm::vec3(nan);
        m_camera.m_center = glm::vec3(nan);
        m_camera.m_up = glm::vec3(0.0f, 1.0f, 0.0f);
        m_camera.m_aspect = 16.0f / 9.0f;
        m_camera.m_fovY = 0.6981317f;
        m_camera.m_near = 0.1f;
        m_camera.m_far = 10000.0f;
    }

    void Program::CameraState::update()
    {
        const Camera& current = RenderInterface::s_camera;
        // The comparison is exact, so even the smallest movement rebuilds the view.
        const bool viewChanged = !(current.m_eye == m_camera.m_eye && current.m_center == m_camera.m_center &&
                                   current.m_up == m_camera.m_up);
        if (viewChanged)
        {
            m_view = glm::lookAt(current.m_eye, current.m_center, current.m_up);
            m_viewInverse = InverseInDouble(m_view);
        }

        // Without the flag the jitter counts as zero, so a changing s_jitter then causes no
        // rebuild.
        const glm::vec2 jitter =
            (current.m_flags & Camera::CAMERA_FLAG_JITTERED) ? RenderInterface::s_jitter : glm::vec2(0.0f);
        const bool orthographic = current.m_cameraType == Camera::TYPE_ORTHOGRAPHIC;
        const bool projectionValuesSame =
            current.m_cameraType == m_camera.m_cameraType && current.m_flags == m_camera.m_flags &&
            current.m_aspect == m_camera.m_aspect && current.m_fovY == m_camera.m_fovY &&
            current.m_near == m_camera.m_near && current.m_far == m_camera.m_far && jitter == m_jitter;
        // An orthographic extent follows the distance between eye and centre.
        const bool projectionChanged = !projectionValuesSame || (orthographic && viewChanged);
        if (projectionChanged)
        {
            const float a = current.m_aspect;
            const float n = current.m_near;
            const float f = current.m_far;
            if (orthographic)
            {
                // With a distance of 10 and an aspect of 2, the volume spans -20 to 20 across and
                // -10 to 10 upwards.
                const float d = glm::length(current.m_eye - current.m_center);
                m_projection = glm::ortho(-a * d, a * d, -d, d, n, f);
            }
            else
            {
                m_projection = glm::perspective(current.m_fovY, a, n, f);
            }
            m_orthographicSwitch.m_enabled = orthographic;
            // Column 2 multiplies view-space z. In perspective, w is -z, so the divide turns this
            // into a constant screen offset of -jitter at every depth.
            m_projection[2][0] = jitter.x;
            m_projection[2][1] = jitter.y;
            m_projectionInverse = InverseInDouble(m_projection);
            m_jitter = jitter;
        }
        if (!viewChanged && !projectionChanged)
            return;

        // The inverse below is taken from this unrounded double product, not from the float copy.
        const glm::dmat4 viewProjection = glm::dmat4(m_projection) * glm::dmat4(m_view);
        m_viewProjection = glm::mat4(viewProjection);
        m_viewProjectionInverse = glm::mat4(glm::inverse(viewProjection));

        // The values only; the header stays that of the state's own copy.
        const uint id = m_camera.m_id;
        m_camera = current;
        m_camera.m_id = id;
    }

    Program::CameraState& Program::GetCameraState()
    {
        // Built on the first call and shared by all later ones.
        static CameraState s_state;
        return s_state;
    }

    Program::CameraMatrices& Program::GetCameraMatrices(CameraMatrices& matrices)
    {
        CameraState& state = GetCameraState();
        // These pointers address the shared state, so a later update changes what earlier callers
        // see through them.
        matrices.m_eye = &state.m_camera.m_eye;
        matrices.m_view = &state.m_view;
        matrices.m_viewInverse = &state.m_viewInverse;
        matrices.m_projection = &state.m_projection;
        matrices.m_projectionInverse = &state.m_projectionInverse;
        matrices.m_viewProjection = &state.m_viewProjection;
        matrices.m_viewProjectionInverse = &state.m_viewProjectionInverse;
        state.update();
        return matrices;
    }
} // namespace Rendering
