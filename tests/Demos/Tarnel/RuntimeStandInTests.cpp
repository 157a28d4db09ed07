/*
 * Finds out which camera selectActiveCamera takes from the scene's pool by giving every camera its
 * own field of view and aspect. Each case seeds the renderer's static camera and the viewport with
 * values that no camera has, so what remains or changes afterwards tells the choice.
 */
#include "RuntimeStandIn.h"
#include "Rendering/RenderInterface.h"

#include <gtest/gtest.h>

#include <vector>

// The renderer draws through the first camera of the pool that is neither unclaimed nor
// ineligible, and its aspect becomes the requested viewport's; without one both stay.
TEST(RuntimeStandIn, TheFirstEligibleCameraBecomesTheRenderersCamera)
{
    constexpr uint UNCLAIMED = Camera::CAMERA_FLAG_UNCLAIMED;
    constexpr uint INELIGIBLE = Camera::CAMERA_FLAG_INELIGIBLE;
    const struct
    {
        const char* name;
        std::vector<uint> flags;
        int chosen; // -1: none
    } cases[] = {
        {"no camera", {}, -1},
        {"one camera", {0}, 0},
        {"unclaimed and ineligible ones are passed over", {UNCLAIMED, INELIGIBLE, Camera::CAMERA_FLAG_JITTERED, 0}, 2},
        {"none eligible", {UNCLAIMED, UNCLAIMED | INELIGIBLE}, -1},
    };
    for (const auto& c : cases)
    {
        RuntimeStandIn runtime;
        for (uint i = 0; i < c.flags.size(); ++i)
        {
            Camera& camera = *runtime.m_scene.createObject<Camera>().resolve();
            camera.m_flags = c.flags[i];
            // The values encode the index: camera 2 gets a field of view of 0.3 and an aspect of
            // 3.0.
            camera.m_fovY = 0.1f * float(i + 1);
            camera.m_aspect = 1.0f + float(i);
        }
        Application application(TypeRecordOf<Application>());
        application.m_requestedViewport.aspectRatio = 0.0f;
        // The static camera outlives a case, so without this reset a camera chosen earlier could
        // pass for this one's result.
        Rendering::RenderInterface::s_camera = Camera();
        Rendering::RenderInterface::s_camera.m_fovY = 3.0f;

        runtime.selectActiveCamera(application);
        const float fovY = c.chosen < 0 ? 3.0f : 0.1f * float(c.chosen + 1);
        const float aspect = c.chosen < 0 ? 0.0f : 1.0f + float(c.chosen);
        EXPECT_FLOAT_EQ(Rendering::RenderInterface::s_camera.m_fovY, fovY) << c.name;
        EXPECT_FLOAT_EQ(application.m_requestedViewport.aspectRatio, aspect) << c.name;
    }
}
