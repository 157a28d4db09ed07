#include "../Compositing/CompositingTestSupport.h"
#include "../ContainerTestSupport.h"
#include "../Rendering/LightGpuTestSupport.h"
#include "LightingFrameTestSupport.h"
#include "SSAOReference.h"

#include "Lighting/LightingSystem.h"
#include "Lighting/SSAO.h"
#include "Rendering/TextureCache.h"

#include <GL/glew.h>
#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

using namespace Rendering;
using Lighting::LightingSystem;
using Lighting::SSAO;
using TestSupport::LogCapture;
using TestSupport::PassRecorder;
using TestSupport::RecordedPass;

namespace
{
    class SSAOTest : public TestSupport::LightingFrameGpuTest
    {
    public:
        void TearDown() override
        {
            Lighting::g_ssaoProgram.resetBindings();
            LightingFrameGpuTest::TearDown();
        }

        // A component as its node makes one: from the type's free list, owned by the system.
        SSAO* addSSAO(float radius, float radiusClamp = 0.25f)
        {
            SSAO* ssao = addStandalone<SSAO>();
            if (!ssao)
                return nullptr;
            ssao->m_aoRadius = radius;
            ssao->m_aoRadiusClamp = radiusClamp;
            return ssao;
        }

        ErrorCode frame() { return turn(); }

        // The passes alone over the targets as they are, as the given frame of the application.
        ErrorCode passes(SSAO& ssao, uint frameCount)
        {
            m_application->m_frameCount = frameCount;
            return ssao.preDraw(*m_scene);
        }

        // Puts a result back into the component's history, as if the last frame had left it.
        static ErrorCode CreateHistoryFrom(SSAO& ssao, const std::vector<float>& values)
        {
            glTextureSubImage2D(ssao.m_historyBuffer.getTexture(), 0, 0, 0, GLsizei(ssao.m_historyBuffer.m_width),
                                GLsizei(ssao.m_historyBuffer.m_height), GL_RED, GL_FLOAT, values.data());
            return glGetError() == GL_NO_ERROR ? ERROR_CODE_NONE : ERROR_CODE_INVALID_OPERATION;
        }

        static std::vector<float> ReadOcclusion()
        {
            return ReadTexture(GeometryBuffer::Get(GBUFFER_OCCLUSION), GeometryBuffer::GetBufferWidth(),
                               GeometryBuffer::GetBufferHeight(), 1);
        }

        // The frame's occlusion at every second pixel of the frame's surfaces, and the
        // reference's there.
        static void SampleAgainstReference(const TestSupport::SSAOFrame& frame, const std::vector<float>& occlusion,
                                           float radius, float radiusClamp, std::vector<float>& measured,
                                           std::vector<float>& reference)
        {
            for (uint y = 0; y < frame.m_height; y += 2)
                for (uint x = 0; x < frame.m_width; x += 2)
                    if (!frame.isSky(x, y))
                    {
                        measured.push_back(occlusion[frame.index(x, y)]);
                        reference.push_back(TestSupport::ReferenceSSAO(frame, x, y, radius, radiusClamp));
                    }
        }

        // The box in the corner, cast at the given size into the G-buffer's targets.
        TestSupport::SSAOFrame castBoxInCorner(uint size)
        {
            EXPECT_EQ(GeometryBuffer::CreateBuffers(size, size), ERROR_CODE_NONE);
            RenderInterface::s_camera = TestSupport::BoxInCornerCamera();
            TestSupport::SSAOFrame frame = TestSupport::CastSSAOFrame(TestSupport::BoxInCornerScene(), size, size);
            TestSupport::UploadSSAOFrame(frame);
            return frame;
        }

        // The same scene as instances of the default meshes: planes of 20 x 20 and a unit cube.
        void addBoxInCorner()
        {
            const glm::mat4 identity(1.0f);
            const glm::mat4 scale = glm::scale(identity, glm::vec3(10.0f));
            addInstance(Scene::CreatePlaneMesh(*m_scene, 1), scale);
            addInstance(Scene::CreatePlaneMesh(*m_scene, 1),
                        glm::translate(identity, {-2.0f, 0.0f, 0.0f}) *
                            glm::rotate(identity, -0.5f * 3.14159265f, {0.0f, 0.0f, 1.0f}) * scale);
            addInstance(Scene::CreatePlaneMesh(*m_scene, 1),
                        glm::translate(identity, {0.0f, 0.0f, -2.0f}) *
                            glm::rotate(identity, 0.5f * 3.14159265f, {1.0f, 0.0f, 0.0f}) * scale);
            addInstance(Scene::CreateCubeMesh(*m_scene),
                        glm::scale(glm::translate(identity, {-1.5f, 0.5f, -1.5f}), glm::vec3(0.5f)));
            RenderInterface::s_camera = TestSupport::BoxInCornerCamera();
        }
    };

    // Every G-buffer size gets one thread per pixel: 16 x 16 groups for the depth's copy, the
    // occlusion and the update, 8 x 8 for the blur and the reprojection, in that order.
    TEST_F(SSAOTest, GroupCountsFollowTheBufferSize)
    {
        const struct
        {
            uint width, height;
            glm::uvec2 wide;
            glm::uvec2 narrow;
        } cases[] = {{1920, 1080, {120, 68}, {240, 135}}, {64, 64, {4, 4}, {8, 8}}, {65, 33, {5, 3}, {9, 5}}};
        SSAO ssao(&*m_lighting);
        for (const auto& c : cases)
        {
            const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
            ASSERT_EQ(GeometryBuffer::CreateBuffers(c.width, c.height), ERROR_CODE_NONE) << name;
            // Too large to run here; the dispatches are recorded, not executed.
            const PassRecorder recorder(c.width <= 256);
            ASSERT_EQ(ssao.preDraw(*m_scene), ERROR_CODE_NONE) << name;
            const std::vector<RecordedPass>& passes = recorder.passes();
            ASSERT_EQ(passes.size(), 5u) << name;
            const char* kernels[] = {"CopySSAODepth", "SSAO", "BlurSSAO", "ReprojectSSAO", "UpdateSSAO"};
            const glm::uvec2 groups[] = {c.wide, c.wide, c.narrow, c.narrow, c.wide};
            for (uint i = 0; i < 5; ++i)
            {
                EXPECT_EQ(passes[i].m_kernel, kernels[i]) << name;
                EXPECT_EQ(glm::uvec3(passes[i].m_groups[0], passes[i].m_groups[1], passes[i].m_groups[2]),
                          glm::uvec3(groups[i], 1u))
                    << name << ", " << kernels[i];
            }
            EXPECT_EQ(glm::uvec2(ssao.m_historyBuffer.m_width, ssao.m_historyBuffer.m_height),
                      glm::uvec2(c.width, c.height))
                << name;
        }
    }

    // Each pass reads what the one before wrote and writes nothing it reads; the write bindings
    // of a pass are given back before the next; afterwards the program holds nothing.
    TEST_F(SSAOTest, PassesBindTheirResourcesInOrder)
    {
        SSAO ssao(&*m_lighting);
        ssao.m_aoRadius = 0.75f;
        ssao.m_aoRadiusClamp = 0.125f;
        const PassRecorder recorder;
        ASSERT_EQ(ssao.preDraw(*m_scene), ERROR_CODE_NONE);
        const std::vector<RecordedPass>& passes = recorder.passes();
        ASSERT_EQ(passes.size(), 5u);
        const RecordedPass& copy = passes[0];
        const RecordedPass& occlusion = passes[1];
        const RecordedPass& blur = passes[2];
        const RecordedPass& reproject = passes[3];
        const RecordedPass& update = passes[4];

        const GLuint depths = copy.texture("RWDepthImage");
        EXPECT_NE(depths, 0u);
        EXPECT_EQ(copy.texture("DepthBuffer"), GeometryBuffer::Get(GBUFFER_DEPTH).getTexture());
        EXPECT_EQ(occlusion.texture("DepthImage"), depths);
        EXPECT_EQ(occlusion.binding("RWDepthImage").m_type, uint(SHADER_PARAMETER_TYPE_NONE));
        EXPECT_EQ(blur.texture("DepthImage"), depths);

        const GLuint a = occlusion.texture("RWAoBuffer");
        const GLuint normals = occlusion.texture("RWPackedNormalBuffer");
        EXPECT_NE(a, 0u);
        EXPECT_NE(normals, 0u);
        EXPECT_EQ(occlusion.texture("NormalBuffer"), GeometryBuffer::Get(GBUFFER_NORMAL).getTexture());
        EXPECT_EQ(copy.value<glm::vec4>("BufferDimensions"),
                  glm::vec4(float(SIZE), float(SIZE), 1.0f / float(SIZE), 1.0f / float(SIZE)));
        EXPECT_EQ(occlusion.value<float>("AoRadius"), 0.75f);
        EXPECT_EQ(occlusion.value<float>("AoRadiusClamp"), 0.125f);

        const GLuint b = blur.texture("RWAoBuffer");
        EXPECT_NE(b, 0u);
        EXPECT_NE(b, a);
        EXPECT_EQ(blur.texture("AoBuffer"), a);
        EXPECT_EQ(blur.texture("PackedNormalBuffer"), normals);
        EXPECT_EQ(blur.binding("RWPackedNormalBuffer").m_type, uint(SHADER_PARAMETER_TYPE_NONE));

        EXPECT_EQ(reproject.texture("RWAoBuffer"), a);
        EXPECT_EQ(reproject.texture("AoBuffer"), b);
        EXPECT_EQ(reproject.texture("HistoryBuffer"), ssao.m_historyBuffer.getTexture());
        EXPECT_EQ(reproject.texture("VelocityBuffer"), GeometryBuffer::Get(GBUFFER_VELOCITY).getTexture());
        EXPECT_EQ(reproject.binding("RWHistoryBuffer").m_type, uint(SHADER_PARAMETER_TYPE_NONE));

        EXPECT_EQ(update.texture("AoBuffer"), a);
        EXPECT_EQ(update.texture("RWHistoryBuffer"), ssao.m_historyBuffer.getTexture());
        EXPECT_EQ(update.texture("RWAoBuffer"), GeometryBuffer::Get(GBUFFER_OCCLUSION).getTexture());

        const Lighting::SSAOProgram& program = Lighting::g_ssaoProgram;
        for (uint i = 0; i < program.m_count; ++i)
            EXPECT_EQ(program.m_bindings[i].m_type, uint(SHADER_PARAMETER_TYPE_NONE)) << program.m_bindings[i].m_name;
        EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_OCCLUSION], 2u);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    // Over the depth of a box in the corner of three planes, and of an open floor, the
    // occlusion target after a few frames of a still view lies within a small mean error of the
    // brute-force hemisphere integral over the same depth, seen in perspective or orthographic.
    TEST_F(SSAOTest, OcclusionMatchesABruteForceHemisphereIntegral)
    {
        constexpr uint FRAME_SIZE = 128;
        constexpr float RADIUS = 1.0f;
        constexpr float RADIUS_CLAMP = 0.25f;
        const struct
        {
            const char* name;
            std::vector<TestSupport::SSAOBox> boxes;
            double maxMeanError;
            double minReferenceMean;
            double maxReferenceMean;
            Camera::Type cameraType = Camera::TYPE_PERSPECTIVE;
        } cases[] = {
            {"box in a corner", TestSupport::BoxInCornerScene(), 0.02, 0.5, 0.95},
            {"open floor", {{{-50.0f, -0.1f, -50.0f}, {50.0f, 0.0f, 50.0f}}}, 0.005, 0.999, 1.0},
            // The orthographic view shows the scene smaller: the radius spans half the pixels.
            {"box in a corner, orthographic", TestSupport::BoxInCornerScene(), 0.03, 0.5, 0.95,
             Camera::TYPE_ORTHOGRAPHIC},
        };
        for (const auto& c : cases)
        {
            ASSERT_EQ(GeometryBuffer::CreateBuffers(FRAME_SIZE, FRAME_SIZE), ERROR_CODE_NONE) << c.name;
            RenderInterface::s_camera = TestSupport::BoxInCornerCamera();
            RenderInterface::s_camera.m_cameraType = c.cameraType;
            const TestSupport::SSAOFrame frame = TestSupport::CastSSAOFrame(c.boxes, FRAME_SIZE, FRAME_SIZE);
            TestSupport::UploadSSAOFrame(frame);
            SSAO ssao(&*m_lighting);
            ssao.m_aoRadius = RADIUS;
            ssao.m_aoRadiusClamp = RADIUS_CLAMP;
            for (uint i = 0; i < 16; ++i)
                ASSERT_EQ(passes(ssao, i), ERROR_CODE_NONE) << c.name;
            std::vector<float> measured;
            std::vector<float> reference;
            SampleAgainstReference(frame, ReadOcclusion(), RADIUS, RADIUS_CLAMP, measured, reference);
            ASSERT_GT(measured.size(), 1000u) << c.name;
            double referenceMean = 0.0;
            for (float value : reference)
                referenceMean += value;
            referenceMean /= double(reference.size());
            EXPECT_GE(referenceMean, c.minReferenceMean) << c.name << ": the scene's own occlusion";
            EXPECT_LE(referenceMean, c.maxReferenceMean) << c.name << ": the scene's own occlusion";
            const TestSupport::SSAOError error = TestSupport::MeasureSSAOError(measured, reference);
            EXPECT_LE(error.m_mean, c.maxMeanError) << c.name << ", 95th percentile " << error.m_percentile95;
        }
    }

    // A radius that covers nothing (zero, negative, or clamped to nothing on screen) leaves every
    // pixel open: exactly 1, never a NaN, over a scene full of corners.
    TEST_F(SSAOTest, ARadiusThatCoversNothingGivesOne)
    {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const struct
        {
            const char* name;
            float radius;
            float radiusClamp;
        } cases[] = {{"radius 0", 0.0f, 0.25f},     {"negative radius", -1.0f, 0.25f}, {"clamp 0", 1.0f, 0.0f},
                     {"negative clamp", 1.0f, -1.0f}, {"NaN radius", nan, 0.25f}};
        castBoxInCorner(SIZE);
        for (const auto& c : cases)
        {
            SSAO ssao(&*m_lighting);
            ssao.m_aoRadius = c.radius;
            ssao.m_aoRadiusClamp = c.radiusClamp;
            for (uint i = 0; i < 2; ++i)
                ASSERT_EQ(passes(ssao, i), ERROR_CODE_NONE) << c.name;
            const std::vector<float> occlusion = ReadOcclusion();
            uint differing = 0;
            for (float value : occlusion)
                differing += value == 1.0f ? 0u : 1u;
            EXPECT_EQ(differing, 0u) << c.name;
        }
    }

    // A new history holds nothing the first frame blends in: with the same noise, the first frame
    // after the history is made gives what a frame with a settled history gives; the history
    // follows the buffer's size.
    TEST_F(SSAOTest, ANewHistoryIsMadeAtEachSizeAndBlendsNothingIn)
    {
        SSAO ssao(&*m_lighting);
        ssao.m_aoRadius = 1.0f;
        for (const uint size : {64u, 40u})
        {
            castBoxInCorner(size);
            ASSERT_EQ(passes(ssao, 7), ERROR_CODE_NONE) << size;
            EXPECT_EQ(glm::uvec2(ssao.m_historyBuffer.m_width, ssao.m_historyBuffer.m_height), glm::uvec2(size))
                << size;
            const std::vector<float> first = ReadOcclusion();
            ASSERT_EQ(passes(ssao, 7), ERROR_CODE_NONE) << size;
            EXPECT_EQ(ReadOcclusion(), first) << size;
            double sum = 0.0;
            for (float value : first)
                sum += value;
            EXPECT_LT(sum / double(first.size()), 0.98) << size << ": the corner is occluded";
        }
    }

    // With a still view the result settles: from frame to frame it changes much less than the
    // estimates of single frames (made with no history) do.
    TEST_F(SSAOTest, AStillViewConverges)
    {
        const TestSupport::SSAOFrame frame = castBoxInCorner(SIZE);
        const auto meanChange = [](const std::vector<float>& a, const std::vector<float>& b)
        {
            double sum = 0.0;
            for (size_t i = 0; i < a.size(); ++i)
                sum += std::abs(double(a[i]) - double(b[i]));
            return sum / double(a.size());
        };
        SSAO ssao(&*m_lighting);
        ssao.m_aoRadius = 1.0f;
        double settledChange = 0.0;
        double singleChange = 0.0;
        std::vector<float> previousSettled;
        std::vector<float> previousSingle;
        for (uint i = 0; i < 12; ++i)
        {
            ASSERT_EQ(passes(ssao, i), ERROR_CODE_NONE);
            const std::vector<float> settled = ReadOcclusion();
            SSAO single(&*m_lighting);
            single.m_aoRadius = 1.0f;
            ASSERT_EQ(passes(single, i), ERROR_CODE_NONE);
            const std::vector<float> alone = ReadOcclusion();
            if (i >= 8)
            {
                settledChange += meanChange(settled, previousSettled);
                singleChange += meanChange(alone, previousSingle);
            }
            previousSettled = settled;
            previousSingle = alone;
        }
        EXPECT_GT(singleChange, 0.0) << "the estimate varies from frame to frame";
        EXPECT_LT(settledChange, 0.5 * singleChange);
    }

    // The history is found through the motion vectors: where they point outside the frame the
    // result is this frame's estimate alone, where they stand still it is blended with the
    // history.
    TEST_F(SSAOTest, TheHistoryIsFoundThroughTheMotionVectors)
    {
        castBoxInCorner(SIZE);
        SSAO alone(&*m_lighting);
        alone.m_aoRadius = 1.0f;
        ASSERT_EQ(passes(alone, 9), ERROR_CODE_NONE);
        const std::vector<float> estimate = ReadOcclusion();

        SSAO settled(&*m_lighting);
        settled.m_aoRadius = 1.0f;
        for (uint i = 0; i < 9; ++i)
            ASSERT_EQ(passes(settled, i), ERROR_CODE_NONE);
        const std::vector<float> history = ReadOcclusion();
        ASSERT_EQ(passes(settled, 9), ERROR_CODE_NONE);
        EXPECT_NE(ReadOcclusion(), estimate) << "standing still, the history is blended in";

        // The columns [first, last) came from outside the frame and keep the estimate alone.
        const struct
        {
            const char* name;
            glm::vec2 velocity;
            uint first, last;
        } cases[] = {{"all moved in from the left", {2.0f, 0.0f}, 0, SIZE},
                     {"all moved in from below", {0.0f, 2.0f}, 0, SIZE},
                     {"the left half moved in from the left", {0.5f, 0.0f}, 0, SIZE / 2},
                     {"the right half moved in from the right", {-0.5f, 0.0f}, SIZE / 2, SIZE}};
        for (const auto& c : cases)
        {
            ASSERT_EQ(CreateHistoryFrom(settled, history), ERROR_CODE_NONE) << c.name;
            glClearTexImage(GeometryBuffer::Get(GBUFFER_VELOCITY).getTexture(), 0, GL_RG, GL_FLOAT, &c.velocity);
            ASSERT_EQ(passes(settled, 9), ERROR_CODE_NONE) << c.name;
            const std::vector<float> occlusion = ReadOcclusion();
            uint differing = 0;
            for (uint y = 0; y < SIZE; ++y)
                for (uint x = c.first; x < c.last; ++x)
                    differing += occlusion[y * SIZE + x] == estimate[y * SIZE + x] ? 0u : 1u;
            EXPECT_EQ(differing, 0u) << c.name;
        }
    }

    // A history that holds no numbers (or infinities) is not blended: the result and the next
    // history are numbers again after one frame.
    TEST_F(SSAOTest, AHistoryWithoutNumbersDoesNotFeedItself)
    {
        castBoxInCorner(SIZE);
        SSAO ssao(&*m_lighting);
        ssao.m_aoRadius = 1.0f;
        ASSERT_EQ(passes(ssao, 0), ERROR_CODE_NONE);
        for (const float spoiled : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
        {
            FillTexture(ssao.m_historyBuffer, {spoiled, 0.0f, 0.0f, 0.0f});
            ASSERT_EQ(passes(ssao, 1), ERROR_CODE_NONE) << spoiled;
            for (const std::vector<float>& values :
                 {ReadOcclusion(), ReadTexture(ssao.m_historyBuffer, SIZE, SIZE, 1)})
            {
                uint outOfRange = 0;
                for (float value : values)
                    outOfRange += value >= 0.0f && value <= 1.0f ? 0u : 1u;
                EXPECT_EQ(outOfRange, 0u) << spoiled;
            }
        }
    }

    // In a whole frame with a sky and a light, the corner of the box and the walls is darker with
    // the component than without, open floor away from the corner nearly as bright; opaque
    // drawing reads the occlusion target only with the component.
    TEST_F(SSAOTest, TheLitCornerIsDarkerWithSSAO)
    {
        addBoxInCorner();
        ASSERT_TRUE(m_scene->createObject<Sky>().isValid());
        TestSupport::AddLight(*m_scene, {Light::TYPE_POINT, {0.5f, 2.5f, 0.5f}, {0.0f, -1.0f, 0.0f}, 20, 0,
                                         glm::vec3(1.0f)});
        // The floor right beside the box's foot, and floor out in the open.
        const auto pixelOf = [](const glm::vec3& point)
        {
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            const glm::vec4 clip = *matrices.m_viewProjection * glm::vec4(point, 1.0f);
            return glm::uvec2((glm::vec2(clip) / clip.w * 0.5f + 0.5f) * float(SIZE));
        };
        const glm::uvec2 corner = pixelOf({-0.9f, 0.0f, -1.5f});
        const glm::uvec2 open = pixelOf({0.0f, 0.0f, -0.5f});
        ASSERT_TRUE(glm::all(glm::lessThan(glm::max(corner, open), glm::uvec2(SIZE))));
        const auto brightness = [](const std::vector<float>& colors, glm::uvec2 pixel)
        {
            const float* texel = &colors[(size_t(pixel.y) * SIZE + pixel.x) * 4];
            return (texel[0] + texel[1] + texel[2]) / 3.0f;
        };
        const auto drawsReadingOcclusion = [](const PassRecorder& recorder)
        {
            uint count = 0;
            const GLint color = GLint(GeometryBuffer::Get(GBUFFER_COLOR).getTexture());
            for (const RecordedPass& pass : recorder.passes())
                count += pass.m_target == color && pass.switchOn("HAS_OCCLUSION_BUFFER") ? 1u : 0u;
            return count;
        };

        std::vector<float> without;
        for (uint i = 0; i < 3; ++i)
        {
            const PassRecorder recorder;
            ASSERT_EQ(frame(), ERROR_CODE_NONE);
            EXPECT_EQ(drawsReadingOcclusion(recorder), 0u) << "frame " << i;
            without = ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4);
        }
        addSSAO(1.0f);
        std::vector<float> with;
        for (uint i = 0; i < 8; ++i)
        {
            const PassRecorder recorder;
            ASSERT_EQ(frame(), ERROR_CODE_NONE);
            EXPECT_GT(drawsReadingOcclusion(recorder), 0u) << "frame " << i;
            with = ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4);
        }
        const float cornerWithout = brightness(without, corner);
        const float openWithout = brightness(without, open);
        ASSERT_GT(cornerWithout, 0.01f);
        EXPECT_LT(brightness(with, corner), 0.9f * cornerWithout);
        EXPECT_NEAR(brightness(with, open), openWithout, 0.03f * openWithout);
    }

    // Scratch textures the cache cannot give end the pass with code 7 before anything runs: the
    // occlusion target keeps what it held and is not marked for opaque drawing, the render state
    // and the program's bindings are as before, and GL saw nothing wrong.
    TEST_F(SSAOTest, MissingScratchTexturesEndThePass)
    {
        SSAO* ssao = addSSAO(1.0f);
        ASSERT_NE(ssao, nullptr);
        FillTexture(GeometryBuffer::Get(GBUFFER_OCCLUSION), {0.5f, 0.0f, 0.0f, 0.0f});
        GeometryBuffer::s_bufferRequests[GBUFFER_OCCLUSION] = 0;
        TextureCache::Destroy();
        Program* const program = RenderInterface::s_program;
        const LogCapture log;
        {
            const PassRecorder recorder;
            EXPECT_EQ(ssao->preDraw(*m_scene), ERROR_CODE_OUT_OF_MEMORY);
            EXPECT_TRUE(recorder.passes().empty());
        }
        EXPECT_EQ(log.count("Ambient occlusion has no 64x64 scratch occlusion, normal and depth textures"), 1u);
        EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_OCCLUSION], 0u);
        EXPECT_EQ(RenderInterface::s_program, program);
        for (float value : ReadOcclusion())
            ASSERT_EQ(value, 0.5f);
        EXPECT_FALSE(ssao->m_historyBuffer.getTexture()) << "no history is made for passes that do not run";
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

        // In a frame, the failure reaches the frame's caller and opaque drawing does not read
        // the target.
        const PassRecorder frameRecorder;
        EXPECT_EQ(frame(), ERROR_CODE_OUT_OF_MEMORY);
        for (const RecordedPass& pass : frameRecorder.passes())
            EXPECT_FALSE(pass.switchOn("HAS_OCCLUSION_BUFFER")) << pass.m_kernel;
        ASSERT_EQ(TextureCache::Create(), ERROR_CODE_NONE);
    }

    // A pass whose program does not build ends preDraw with its code at the first dispatch: the
    // later passes do not run and the occlusion target stays unmarked and untouched.
    TEST_F(SSAOTest, AFailingDispatchEndsThePasses)
    {
        SSAO ssao(&*m_lighting);
        FillTexture(GeometryBuffer::Get(GBUFFER_OCCLUSION), {0.5f, 0.0f, 0.0f, 0.0f});
        GeometryBuffer::s_bufferRequests[GBUFFER_OCCLUSION] = 0;
        const TestSupport::BrokenStageScope brokenStage(Lighting::g_ssaoProgram,
                                                        Lighting::g_ssaoProgram.m_computeSource);
        const LogCapture log;
        EXPECT_EQ(ssao.preDraw(*m_scene), ERROR_CODE_INVALID_DATA);
        EXPECT_EQ(log.count("RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)' failed"), 1u);
        EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_OCCLUSION], 0u);
        for (float value : ReadOcclusion())
            ASSERT_EQ(value, 0.5f);
        const Lighting::SSAOProgram& program = Lighting::g_ssaoProgram;
        for (uint i = 0; i < program.m_count; ++i)
            EXPECT_EQ(program.m_bindings[i].m_type, uint(SHADER_PARAMETER_TYPE_NONE)) << program.m_bindings[i].m_name;
    }
}
