#include "Denoising/Denoising.h"

#include "../ContainerTestSupport.h"
#include "../Rendering/DispatchLogTestSupport.h"
#include "../Rendering/LightGpuTestSupport.h"

#include "Rendering/TextureCache.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <string>
#include <vector>

using namespace Rendering;
using Denoising::FilterBase;
using TestSupport::DispatchLog;
using TestSupport::LogCapture;

namespace
{
    constexpr const char* REFUSAL =
        "The disocclusion mask must have the `R8' texel format and match the dimensions of the depth buffer";

    class DisocclusionMaskTest : public TestSupport::GeometryBufferGpuTest
    {
    protected:
        void SetUp() override
        {
            GeometryBufferGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            RenderInterface::s_camera = TestSupport::SquareCamera();
            for (uint& request : GeometryBuffer::s_bufferRequests)
                request = 0;
        }

        void TearDown() override
        {
            Denoising::g_disocclusionMaskProgram.resetBindings();
            GeometryBufferGpuTest::TearDown();
        }

        // A still frame: the same surface now and before, the camera where it was.
        static void FillStillFrame()
        {
            FillTexture(GeometryBuffer::Get(GBUFFER_DEPTH), {0.9f, 0.0f, 0.0f, 0.0f});
            FillTexture(GeometryBuffer::Get(GBUFFER_PREVIOUS_DEPTH), {0.9f, 0.0f, 0.0f, 0.0f});
            FillTexture(GeometryBuffer::Get(GBUFFER_VELOCITY), {0.0f, 0.0f, 0.0f, 0.0f});
            FillTexture(GeometryBuffer::Get(GBUFFER_NORMAL), {0.5f, 1.0f, 0.5f, 0.0f});
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            GeometryBuffer::s_previousViewMatrix = *matrices.m_view;
        }
    };
}

// Masks of another format, another size or without a texture are refused before anything runs;
// the depth target is asked for all the same.
TEST_F(DisocclusionMaskTest, MasksThatDoNotFitTheDepthBufferAreRefused)
{
    Texture2D wrongFormat, narrower;
    ASSERT_EQ(wrongFormat.create(SIZE, SIZE, TEXEL_FORMAT_R16F), ERROR_CODE_NONE);
    ASSERT_EQ(narrower.create(SIZE - 1, SIZE, TEXEL_FORMAT_R8), ERROR_CODE_NONE);
    const struct
    {
        const char* name;
        Texture2D* mask;
    } cases[] = {{"R16F", &wrongFormat},
                 {"one pixel narrower", &narrower},
                 {"placeholder", &TextureCache::GetEmptyTexture<Texture2D>()}};
    for (const auto& c : cases)
    {
        GeometryBuffer::s_bufferRequests[GBUFFER_DEPTH] = 0;
        const LogCapture log;
        const DispatchLog dispatches;
        EXPECT_EQ(FilterBase::WriteDisocclusionMask(*c.mask), ERROR_CODE_INVALID_ARGUMENT) << c.name;
        EXPECT_EQ(log.count(REFUSAL), 1u) << c.name;
        EXPECT_TRUE(DispatchLog::s_entries.empty()) << c.name;
        EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_DEPTH], 2u) << c.name;
        EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_VELOCITY], 0u) << c.name;
    }
}

// The dispatch runs with USE_DEPTH on and USE_NORMALS off, and both go back to what they were; the
// mask's binding is given back, the inputs stay, and the targets the mask reads are kept coming.
TEST_F(DisocclusionMaskTest, TheDispatchSeesDepthOnAndNormalsOffAndTheKeywordsComeBack)
{
    FillStillFrame();
    Texture2D mask;
    ASSERT_EQ(mask.create(SIZE, SIZE, TEXEL_FORMAT_R8), ERROR_CODE_NONE);
    for (const bool before : {false, true})
    {
        Denoising::g_useDepthSwitch.m_enabled = before;
        Denoising::g_useNormalsSwitch.m_enabled = !before;
        bool depthDuring = false, normalsDuring = true;
        const DispatchLog dispatches;
        DispatchLog::s_observer = [&](const std::string&) {
            depthDuring = Denoising::g_useDepthSwitch.m_enabled;
            normalsDuring = Denoising::g_useNormalsSwitch.m_enabled;
        };
        ASSERT_EQ(FilterBase::WriteDisocclusionMask(mask), ERROR_CODE_NONE);
        EXPECT_EQ(DispatchLog::s_entries, std::vector<std::string>{"WriteDisocclusionMask"});
        EXPECT_TRUE(depthDuring);
        EXPECT_FALSE(normalsDuring);
        EXPECT_EQ(Denoising::g_useDepthSwitch.m_enabled, before);
        EXPECT_EQ(Denoising::g_useNormalsSwitch.m_enabled, !before);
    }
    Denoising::g_useDepthSwitch.m_enabled = false;
    Denoising::g_useNormalsSwitch.m_enabled = false;

    const Denoising::DisocclusionMaskProgram& program = Denoising::g_disocclusionMaskProgram;
    EXPECT_EQ(program.m_bindings[program.m_rwDisocclusionMask].m_type, uint(SHADER_PARAMETER_TYPE_NONE));
    EXPECT_EQ(program.m_bindings[program.m_depthBuffer].getResource().m_resource, &GeometryBuffer::Get(GBUFFER_DEPTH));
    for (const GBuffer target : {GBUFFER_DEPTH, GBUFFER_VELOCITY, GBUFFER_PREVIOUS_DEPTH, GBUFFER_NORMAL})
        EXPECT_EQ(GeometryBuffer::s_bufferRequests[target], 2u) << target;
    EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_PREVIOUS_NORMAL], 0u);
    EXPECT_EQ(RenderInterface::s_program, nullptr);
}

// Every texel of a mask whose size is no multiple of the group size is written: a still frame
// keeps its whole history, and a frame whose previous depth is another surface keeps none.
TEST_F(DisocclusionMaskTest, EveryTexelIsWrittenAtSizesOffTheGroupGrid)
{
    ASSERT_EQ(GeometryBuffer::CreateBuffers(100, 70), ERROR_CODE_NONE);
    FillStillFrame();
    Texture2D mask;
    ASSERT_EQ(mask.create(100, 70, TEXEL_FORMAT_R8), ERROR_CODE_NONE);
    const struct
    {
        const char* name;
        float previousDepth;
        float expected;
    } cases[] = {{"the same surface", 0.9f, 0.0f},
                 {"a nearer surface before", 0.5f, 1.0f},
                 {"background before", 1.0f, 1.0f}};
    for (const auto& c : cases)
    {
        FillTexture(mask, {0.5f, 0.0f, 0.0f, 0.0f});
        FillTexture(GeometryBuffer::Get(GBUFFER_PREVIOUS_DEPTH), {c.previousDepth, 0.0f, 0.0f, 0.0f});
        ASSERT_EQ(FilterBase::WriteDisocclusionMask(mask), ERROR_CODE_NONE) << c.name;
        const std::vector<float> texels = ReadTexture(mask, 100, 70, 1);
        size_t wrong = 0;
        for (float texel : texels)
            wrong += texel != c.expected;
        EXPECT_EQ(wrong, 0u) << c.name;
    }
}

namespace
{
    // Two frames of a cube over the ground, seen from above; the cube moves between them.
    class DisocclusionFrameTest : public TestSupport::LightSceneGpuTest
    {
    protected:
        void SetUp() override
        {
            LightSceneGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            LookDownFromAbove();
            ASSERT_EQ(m_mask.create(SIZE, SIZE, TEXEL_FORMAT_R8), ERROR_CODE_NONE);
        }

        void TearDown() override
        {
            m_mask.destroy();
            Denoising::g_disocclusionMaskProgram.resetBindings();
            LightSceneGpuTest::TearDown();
        }

        // A frame as the application runs it, the mask written in its pre-draw pass.
        ErrorCode frame()
        {
            CHECK(BeginFrame());
            GeometryBuffer::DrawCallbacks callbacks;
            callbacks.m_preDrawCallback = [](Scene&, void* mask) {
                return FilterBase::WriteDisocclusionMask(*static_cast<Texture2D*>(mask));
            };
            callbacks.m_userData = &m_mask;
            CHECK(GeometryBuffer::FillBuffers(*m_scene, callbacks));
            CHECK(GeometryBuffer::UpdatePreviousBuffers());
            return ERROR_CODE_NONE;
        }

        // The pixel span [low, high) that the cube's top, at height 2.5 and x in [x0, x1], covers.
        static glm::vec2 TopSpan(float x0, float x1)
        {
            const float unitsPerPixel = 2.0f * 7.5f * std::tan(RenderInterface::s_camera.m_fovY * 0.5f) / float(SIZE);
            return glm::vec2(float(SIZE / 2) + x0 / unitsPerPixel, float(SIZE / 2) + x1 / unitsPerPixel);
        }

        Texture2D m_mask;
    };
}

// The ground that the moving cube uncovers is marked, and nothing else: not the still ground, not
// the cube where it is now.
TEST_F(DisocclusionFrameTest, TheMaskMarksWhatAMovedCubeUncovers)
{
    addInstance(Scene::CreatePlaneMesh(*m_scene, 1), glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)));
    const glm::mat4 before = glm::scale(glm::translate(glm::mat4(1.0f), {0.0f, 2.0f, 0.0f}), glm::vec3(0.5f));
    const glm::mat4 after = glm::scale(glm::translate(glm::mat4(1.0f), {1.0f, 2.0f, 0.0f}), glm::vec3(0.5f));
    addInstance(Scene::CreateCubeMesh(*m_scene), before);
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    Transform* cube = m_scene->getObjects<Transform>() + 1;
    ASSERT_EQ(cube->m_worldMatrix, before);
    cube->m_previousWorldMatrix = before;
    cube->m_worldMatrix = after;
    ASSERT_EQ(frame(), ERROR_CODE_NONE);

    const std::vector<float> mask = ReadTexture(m_mask, SIZE, SIZE, 1);
    const glm::vec2 old = TopSpan(-0.5f, 0.5f);
    const glm::vec2 now = TopSpan(0.5f, 1.5f);
    // The cube's top spans the same rows before and after (z in [-0.5, 0.5]).
    const glm::vec2 rows(float(SIZE / 2) - (old.y - old.x) * 0.5f, float(SIZE / 2) + (old.y - old.x) * 0.5f);
    uint uncovered = 0, marked = 0;
    for (uint y = 0; y < SIZE; ++y)
        for (uint x = 0; x < SIZE; ++x)
        {
            const glm::vec2 centre(float(x) + 0.5f, float(y) + 0.5f);
            const float value = mask[size_t(y) * SIZE + x];
            const bool insideRows = centre.y > rows.x + 1.0f && centre.y < rows.y - 1.0f;
            const bool outsideRows = centre.y < rows.x - 1.0f || centre.y > rows.y + 1.0f;
            const std::string where = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
            if (insideRows && centre.x > old.x + 1.0f && centre.x < now.x - 1.0f)
            {
                ++uncovered;
                EXPECT_EQ(value, 1.0f) << where << " was under the cube";
            }
            else if (outsideRows || centre.x < old.x - 1.0f || centre.x > now.y + 1.0f ||
                     (insideRows && centre.x > now.x + 1.0f && centre.x < now.y - 1.0f))
            {
                EXPECT_EQ(value, 0.0f) << where << " shows the same surface as before";
            }
            marked += value == 1.0f;
        }
    EXPECT_GT(uncovered, 50u);
    EXPECT_LT(marked, uncovered * 2) << "only about the uncovered ground is marked";
}
