// The runtime object's three render operations on llvmpipe: the deferred frame with the caller's
// hooks inside the systems' own, the compositing without jitter, and the present with the next
// frame's jitter.
#include "../Compositing/CompositingTestSupport.h"
#include "../Rendering/LightGpuTestSupport.h"
#include "NodeTestSupport.h"

#include "Application.h"
#include "Compositing/BackgroundPass.h"
#include "Rendering/Present.h"
#include "Rendering/RenderInterface.h"

#include <gtest/gtest.h>

#include <string>

using namespace Rendering;

namespace
{
    struct HookRecord
    {
        std::string calls;
        ErrorCode result = ERROR_CODE_NONE;
        void* userData = nullptr;
    };

    ErrorCode Hook(HookRecord& record, const char* name, void* userData)
    {
        record.calls += record.calls.empty() ? name : std::string(",") + name;
        record.userData = userData;
        return record.result;
    }

    class RuntimeRender : public TestSupport::LightSceneGpuTest
    {
    protected:
        TestSupport::TestApi m_api;
    };
}

// The hooks run once each, in their places, with their own user data; what they return does not
// end the frame.
TEST_F(RuntimeRender, TheCallersHooksRunInsideTheFramesCallbacks)
{
    for (const ErrorCode hookResult : {ERROR_CODE_NONE, ERROR_CODE_INVALID_OPERATION})
    {
        HookRecord record;
        record.result = hookResult;
        GeometryBuffer::DrawCallbacks hooks;
        hooks.m_preDrawCallback = [](Scene&, void* data) {
            return Hook(*static_cast<HookRecord*>(data), "pre-draw", data);
        };
        hooks.m_drawDeferredCallback = [](Scene&, void* data) {
            return Hook(*static_cast<HookRecord*>(data), "deferred", data);
        };
        hooks.m_postProcessCallback = [](Scene&, void* data) {
            return Hook(*static_cast<HookRecord*>(data), "post-process", data);
        };
        hooks.m_userData = &record;
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
        EXPECT_EQ(m_api.renderGBuffers(hooks), ERROR_CODE_NONE) << hookResult;
        EXPECT_EQ(record.calls, "pre-draw,deferred,post-process") << hookResult;
        EXPECT_EQ(record.userData, &record);
    }
    ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
    EXPECT_EQ(m_api.renderGBuffers(), ERROR_CODE_NONE);
}

// The frame's plain background reaches the opaque stage through the compositing system's own
// pre-draw: the colour target is cleared to it, and the background pass does not draw.
TEST_F(RuntimeRender, APlainBackgroundIsClearedToRatherThanDrawn)
{
    Compositing::BackgroundPass* pass = m_api.m_compositingSystem.addComponent<Compositing::BackgroundPass>();
    ASSERT_NE(pass, nullptr);
    pass->m_backgroundColor = {0.5f, 0.25f, 1.0f};
    pass->m_backgroundIntensity = 0.5f;
    GeometryBuffer::s_drawSky = 0;
    ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
    TestSupport::PassRecorder recorder;
    ASSERT_EQ(m_api.renderGBuffers(), ERROR_CODE_NONE);
    for (const TestSupport::RecordedPass& recorded : recorder.passes())
        EXPECT_NE(recorded.m_kernel, "BackgroundPass");
    const std::vector<float> colors = ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4);
    EXPECT_NEAR(colors[0], 0.25f, 1e-3f);
    EXPECT_NEAR(colors[1], 0.125f, 1e-3f);
    EXPECT_NEAR(colors[2], 0.5f, 1e-3f);
    m_api.m_compositingSystem.clear();
}

// With temporal anti-aliasing on the present sets the jitter of the next frame from the Halton
// points; off, the next frame has none. Compositing always draws without jitter.
TEST_F(RuntimeRender, ThePresentSetsTheNextJitterOnlyWithTemporalAntiAliasing)
{
    const uint frameCount = Application::GetInstance() ? Application::GetInstance()->getFrameCount() : 0;
    const glm::vec2 halton =
        RenderInterface::ComputeJitter(frameCount, GeometryBuffer::GetBufferWidth(), GeometryBuffer::GetBufferHeight());
    ASSERT_NE(halton, glm::vec2(0.0f));
    const struct
    {
        uint flags;
        glm::vec2 jitter;
    } cases[] = {
        {14, halton},
        {10, glm::vec2(0.0f)},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
        ASSERT_EQ(m_api.renderGBuffers(), ERROR_CODE_NONE);
        RenderInterface::s_jitter = glm::vec2(0.5f);
        ASSERT_EQ(m_api.renderCompositing(), ERROR_CODE_NONE);
        EXPECT_EQ(RenderInterface::s_jitter, glm::vec2(0.0f));
        RenderInterface::s_jitter = glm::vec2(0.25f);
        m_api.m_presentFlags = c.flags;
        EXPECT_EQ(m_api.renderPresent(), ERROR_CODE_NONE) << c.flags;
        EXPECT_EQ(RenderInterface::s_jitter, c.jitter) << c.flags;
        EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_COLOR], 2u) << c.flags;
    }
    RenderInterface::s_jitter = glm::vec2(0.0f);
}
