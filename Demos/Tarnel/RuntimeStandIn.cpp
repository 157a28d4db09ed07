/*
 * Draws one frame of a scene in three steps: the G-buffer fill, the compositing step and the
 * present. The fill calls back into the lighting system through static functions that get the
 * object as user data. The steps share RenderInterface::s_jitter: renderCompositing zeroes it once
 * the geometry is drawn, and renderPresent may set it again for the next turn. They therefore need
 * to run in that order, once a turn.
 */
#include "RuntimeStandIn.h"

#include "Rendering/GeometryBuffer.h"
#include "Rendering/Present.h"
#include "Rendering/RenderInterface.h"

using Rendering::GeometryBuffer;

void RuntimeStandIn::selectActiveCamera(Application& application)
{
    const Camera* cameras = m_scene.getObjects<Camera>();
    for (uint i = 0; i < m_scene.m_cameras.m_count; ++i)
    {
        const Camera& camera = cameras[i];
        // One of the two flags is enough to pass a camera over. With no camera left, the requested
        // aspect stays as it was, too.
        if (camera.m_flags & (Camera::CAMERA_FLAG_UNCLAIMED | Camera::CAMERA_FLAG_INELIGIBLE))
            continue;
        Rendering::RenderInterface::s_camera = camera;
        application.m_requestedViewport.aspectRatio = camera.m_aspect;
        return;
    }
}

ErrorCode RuntimeStandIn::PreDrawCallback(Scene& scene, void* userData)
{
    CHECK_STEP(static_cast<RuntimeStandIn*>(userData)->m_lightingSystem.preDraw(scene),
               "m_lightingSystem.preDraw(scene)");
    return ERROR_CODE_NONE;
}

ErrorCode RuntimeStandIn::DrawDeferredCallback(Scene& scene, void* userData)
{
    CHECK_STEP(static_cast<RuntimeStandIn*>(userData)->m_lightingSystem.drawDeferred(scene),
               "m_lightingSystem.drawDeferred(scene)");
    return ERROR_CODE_NONE;
}

ErrorCode RuntimeStandIn::PostProcessCallback(Scene& scene, void* userData)
{
    CHECK_STEP(static_cast<RuntimeStandIn*>(userData)->m_lightingSystem.postProcess(scene),
               "m_lightingSystem.postProcess(scene)");
    return ERROR_CODE_NONE;
}

ErrorCode RuntimeStandIn::UpdateCompositingSystem(Scene&, float)
{
    return ERROR_CODE_NONE;
}

ErrorCode RuntimeStandIn::renderGBuffers()
{
    GeometryBuffer::DrawCallbacks drawCallbacks;
    drawCallbacks.m_preDrawCallback = &PreDrawCallback;
    drawCallbacks.m_drawDeferredCallback = &DrawDeferredCallback;
    drawCallbacks.m_postProcessCallback = &PostProcessCallback;
    // The callbacks are static, so each casts this pointer back to reach m_lightingSystem; a null
    // here would break all three.
    drawCallbacks.m_userData = this;
    CHECK(renderGBuffers(drawCallbacks));
    return ERROR_CODE_NONE;
}

ErrorCode RuntimeStandIn::renderGBuffers(const GeometryBuffer::DrawCallbacks& renderCallbacks)
{
    CHECK(GeometryBuffer::FillBuffers(m_scene, renderCallbacks));
    return ERROR_CODE_NONE;
}

ErrorCode RuntimeStandIn::renderCompositing()
{
    Rendering::RenderInterface::s_jitter = glm::vec2(0.0f);
    CHECK(UpdateCompositingSystem(m_scene, m_timeline.m_elapsedTime));
    return ERROR_CODE_NONE;
}

ErrorCode RuntimeStandIn::renderPresent()
{
    using namespace Rendering::RenderInterface;
    const uint presentFlags = m_timeline.m_presentFlags;
    const uint frameCount = Application::GetInstance()->getFrameCount();
    GeometryBuffer::RequestBuffer(Rendering::GBUFFER_COLOR);
    // The temporal bit is held back from Present and acted on by the jitter step below; the other
    // flags pass unchanged. The code is kept so that a failure is still returned after that step.
    const ErrorCode code = Present(GeometryBuffer::Get(Rendering::GBUFFER_COLOR),
                                   presentFlags & ~uint(PRESENT_FLAG_TEMPORAL_REPROJECTION));
    // The next turn's sub-pixel offset is needed whether or not this present worked.
    if (presentFlags & PRESENT_FLAG_TEMPORAL_REPROJECTION)
        s_jitter = ComputeJitter(frameCount, GeometryBuffer::GetBufferWidth(), GeometryBuffer::GetBufferHeight());
    return code;
}
