/*
 * Checks the ambient occlusion component by running its five compute passes on a real GL context
 * and reading textures, bindings and logs back. Most tests cast a box in a corner into the
 * G-buffer, call preDraw with a chosen frame count and read the occlusion target; the whole-frame
 * tests draw mesh instances through the lighting system instead. Expected values come from a
 * brute-force integral, from GLSL reference kernels run on copies of each pass's inputs, or from a
 * second run of the component. The SSAO program, the G-buffer, the camera and the dispatch
 * observer are global state shared by the tests, so each test sets up what it needs before running
 * passes. The frame count picks the noise, so two runs can be compared exactly when it is equal.
 */
#include "../Compositing/CompositingTestSupport.h"
#include "../ContainerTestSupport.h"
#include "../Rendering/DispatchLogTestSupport.h"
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
    // Fixture shared by the tests below. A test either builds an SSAO on its stack and drives it
    // with passes(), which leaves the rest of the frame out, or adds one to the lighting system
    // with addSSAO() and runs whole frames with frame(). The static helpers work on the global
    // G-buffer, so they refer to whichever buffers were created last.
    class SSAOTest : public TestSupport::LightingFrameGpuTest
    {
    public:
        void TearDown() override
        {
            // The program is a global that outlives a single test, while the textures bound to it
            // belong to this test's buffers and components. Its bindings are therefore cleared
            // before the base class takes the rest down.
            Lighting::g_ssaoProgram.resetBindings();
            LightingFrameGpuTest::TearDown();
        }

        // A component as its node makes one: from the type's free list, owned by the system.
        SSAO* addSSAO(float radius, float radiusClamp = 0.25f)
        {
            // The result can be null, so a caller that uses the pointer checks it first. Setting
            // both radii here means that tests going through the system do not depend on the
            // component's defaults.
            SSAO* ssao = addStandalone<SSAO>();
            if (!ssao)
                return nullptr;
            ssao->m_aoRadius = radius;
            ssao->m_aoRadiusClamp = radiusClamp;
            return ssao;
        }

        // Runs the whole frame, including lighting and opaque drawing, and returns its error code.
        // Components that the system does not own, such as those on a test's stack, are run with
        // passes() instead.
        ErrorCode frame() { return turn(); }

        // The passes alone over the targets as they are, as the given frame of the application.
        ErrorCode passes(SSAO& ssao, uint frameCount)
        {
            // The count has to be set before preDraw, because it reaches the occlusion kernel as
            // its Frame constant and turns the sampling pattern. Repeating a count repeats the
            // noise; counting up gives the history different estimates to average.
            m_application->m_frameCount = frameCount;
            return ssao.preDraw(*m_scene);
        }

        // Puts a result back into the component's history, as if the last frame had left it.
        static ErrorCode CreateHistoryFrom(SSAO& ssao, const std::vector<float>& values)
        {
            // The upload covers the whole history, so values must hold width times height floats,
            // row by row. The history texture has to exist already, which means that passes() must
            // have run once on this component at the current buffer size. Rows of 4-byte floats
            // need no padding under GL's default unpack alignment.
            glTextureSubImage2D(ssao.m_historyBuffer.getTexture(), 0, 0, 0, GLsizei(ssao.m_historyBuffer.m_width),
                                GLsizei(ssao.m_historyBuffer.m_height), GL_RED, GL_FLOAT, values.data());
            // glGetError reports an error flag raised since the last query, so an error left by an
            // earlier call would also show up here as a failure.
            return glGetError() == GL_NO_ERROR ? ERROR_CODE_NONE : ERROR_CODE_INVALID_OPERATION;
        }

        static std::vector<float> ReadOcclusion()
        {
            // One float per pixel, row by row from row 0, so that pixel (x, y) is found at y *
            // width + x. The size is taken from the G-buffer at the time of the call.
            return ReadTexture(GeometryBuffer::Get(GBUFFER_OCCLUSION), GeometryBuffer::GetBufferWidth(),
                               GeometryBuffer::GetBufferHeight(), 1);
        }

        // The frame's occlusion at every second pixel of the frame's surfaces, and the
        // reference's there.
        static void SampleAgainstReference(const TestSupport::SSAOFrame& frame, const std::vector<float>& occlusion,
                                           float radius, float radiusClamp, std::vector<float>& measured,
                                           std::vector<float>& reference)
        {
            // Both vectors grow together, so entry i of each belongs to the same pixel. Taking
            // every second pixel on both axes keeps a quarter of them, at most 64 x 64 = 4096 for
            // a 128 x 128 frame, which limits the cost of the brute-force integral. Sky pixels
            // have no surface to integrate over and are left out. The vectors are appended to, not
            // cleared, so callers pass empty ones.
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
            // EXPECT is used because ASSERT returns without a value and cannot stand in a function
            // that returns a frame. The order matters: the buffers must exist at this size before
            // the upload, and the camera is set before the cast so that the depths and the
            // matrices of the later passes belong to the same view.
            EXPECT_EQ(GeometryBuffer::CreateBuffers(size, size), ERROR_CODE_NONE);
            RenderInterface::s_camera = TestSupport::BoxInCornerCamera();
            TestSupport::SSAOFrame frame = TestSupport::CastSSAOFrame(TestSupport::BoxInCornerScene(), size, size);
            TestSupport::UploadSSAOFrame(frame);
            return frame;
        }

        // The same scene as instances of the default meshes: planes of 20 x 20 and a unit cube.
        void addBoxInCorner()
        {
            // The matrices apply from right to left: scale, then turn, then move. A plane whose
            // normal is +y is turned by -90 degrees about z to face +x at x = -2, and by +90
            // degrees about x to face +z at z = -2, so both walls look into the corner. A cube
            // reaching one unit each way ends up between -2 and -1 in x and z and between 0 and 1
            // in y, touching both walls and the floor.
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
            // The camera is the one castBoxInCorner() uses, so the drawn scene and the cast one
            // are seen from the same place.
            RenderInterface::s_camera = TestSupport::BoxInCornerCamera();
        }
    };

    // Every G-buffer size gets one thread per pixel in 16 x 16 groups for the depth's copy, the
    // occlusion and the update, one per 2 x 2 pixels in 8 x 8 groups for the blur and the
    // reprojection, in that order.
    TEST_F(SSAOTest, GroupCountsFollowTheBufferSize)
    {
        // Both columns round up. For a width of 17, 16-pixel groups give ceil(17 / 16) = 2; in
        // blocks of 2 it is ceil(17 / 2) = 9 blocks and ceil(9 / 8) = 2 groups. Rounding the
        // blocks down would give 8 blocks and one group, and the last column would get no thread.
        // 17 x 18 and 18 x 17 try this on each axis alone, and 16 x 16 checks that an exact fit
        // adds no group.
        const struct
        {
            uint width, height;
            glm::uvec2 wide;
            glm::uvec2 narrow;
        } cases[] = {{1920, 1080, {120, 68}, {120, 68}}, {64, 64, {4, 4}, {4, 4}}, {65, 33, {5, 3}, {5, 3}},
                     {17, 18, {2, 2}, {2, 2}}, {18, 17, {2, 2}, {2, 2}}, {16, 16, {1, 1}, {1, 1}}};
        // One component serves all sizes in turn, so the check at the end of the loop also shows
        // that its history is made again whenever the buffers change size.
        SSAO ssao(&*m_lighting);
        for (const auto& c : cases)
        {
            const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
            ASSERT_EQ(GeometryBuffer::CreateBuffers(c.width, c.height), ERROR_CODE_NONE) << name;
            // Too large to run here; the dispatches are recorded, not executed.
            const PassRecorder recorder(c.width <= 256);
            ASSERT_EQ(ssao.preDraw(*m_scene), ERROR_CODE_NONE) << name;
            const std::vector<RecordedPass>& passes = recorder.passes();
            // The count is asserted, not just expected, because the loop below indexes five
            // entries.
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
            // This holds for 1920 x 1080 too, where the dispatches are only recorded: the history
            // is created by preDraw itself, not by a kernel.
            EXPECT_EQ(glm::uvec2(ssao.m_historyBuffer.m_width, ssao.m_historyBuffer.m_height),
                      glm::uvec2(c.width, c.height))
                << name;
        }
    }

    // Each pass reads what the one before wrote and writes nothing it reads; the write bindings
    // of a pass are given back before the next; afterwards the program holds nothing.
    TEST_F(SSAOTest, PassesBindTheirResourcesInOrder)
    {
        // Both radii are sums of powers of two, so they pass through a float uniform unchanged and
        // can be compared with EXPECT_EQ below.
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

        // The depth copy is followed by its GL name: the texture written through RWDepthImage here
        // must be the one that the occlusion and the blur read as DepthImage. The write slot must
        // be empty again in the occlusion pass, since otherwise one texture would be bound for
        // reading and writing in the same dispatch.
        const GLuint depths = copy.texture("RWDepthImage");
        EXPECT_NE(depths, 0u);
        EXPECT_EQ(copy.texture("DepthBuffer"), GeometryBuffer::Get(GBUFFER_DEPTH).getTexture());
        EXPECT_EQ(occlusion.texture("DepthImage"), depths);
        EXPECT_EQ(occlusion.binding("RWDepthImage").m_type, uint(SHADER_PARAMETER_TYPE_NONE));
        EXPECT_EQ(blur.texture("DepthImage"), depths);

        // Two occlusion textures take turns. The occlusion writes a, the blur reads a and writes
        // b, the reprojection reads b and writes a again, and the update reads a. Two are enough
        // because no pass needs anything older than the output of the pass before it. The packed
        // normals are written once, next to the occlusion, for the blur to read.
        const GLuint a = occlusion.texture("RWAoBuffer");
        const GLuint normals = occlusion.texture("RWPackedNormalBuffer");
        EXPECT_NE(a, 0u);
        EXPECT_NE(normals, 0u);
        EXPECT_EQ(occlusion.texture("NormalBuffer"), GeometryBuffer::Get(GBUFFER_NORMAL).getTexture());
        // The first two components are the size in pixels and the last two their inverse, the size
        // of one pixel in texture coordinates. The reference kernels further down multiply by zw
        // to get from window to view positions.
        EXPECT_EQ(copy.value<glm::vec4>("BufferDimensions"),
                  glm::vec4(float(SIZE), float(SIZE), 1.0f / float(SIZE), 1.0f / float(SIZE)));
        EXPECT_EQ(occlusion.value<float>("AoRadius"), 0.75f);
        EXPECT_EQ(occlusion.value<float>("AoRadiusClamp"), 0.125f);

        // The blur reads neighbouring pixels, so its target must differ from its source; writing
        // in place would mix blurred and unblurred values depending on the order of the threads.
        const GLuint b = blur.texture("RWAoBuffer");
        EXPECT_NE(b, 0u);
        EXPECT_NE(b, a);
        EXPECT_EQ(blur.texture("AoBuffer"), a);
        EXPECT_EQ(blur.texture("PackedNormalBuffer"), normals);
        EXPECT_EQ(blur.binding("RWPackedNormalBuffer").m_type, uint(SHADER_PARAMETER_TYPE_NONE));

        // The reprojection only reads the history. It fetches texels away from its own pixel, so
        // writing the history in the same pass could feed this frame's values to other pixels; the
        // update stores them afterwards.
        EXPECT_EQ(reproject.texture("RWAoBuffer"), a);
        EXPECT_EQ(reproject.texture("AoBuffer"), b);
        EXPECT_EQ(reproject.texture("HistoryBuffer"), ssao.m_historyBuffer.getTexture());
        EXPECT_EQ(reproject.texture("VelocityBuffer"), GeometryBuffer::Get(GBUFFER_VELOCITY).getTexture());
        EXPECT_EQ(reproject.binding("RWHistoryBuffer").m_type, uint(SHADER_PARAMETER_TYPE_NONE));

        // The update writes the same values to two places: the history, for the next frame's
        // reprojection, and the G-buffer's occlusion target, for this frame's drawing.
        EXPECT_EQ(update.texture("AoBuffer"), a);
        EXPECT_EQ(update.texture("RWHistoryBuffer"), ssao.m_historyBuffer.getTexture());
        EXPECT_EQ(update.texture("RWAoBuffer"), GeometryBuffer::Get(GBUFFER_OCCLUSION).getTexture());

        const Lighting::SSAOProgram& program = Lighting::g_ssaoProgram;
        // An entry of type NONE holds no resource. Checking each of them shows that no scratch
        // texture stays bound to the global program once preDraw has returned.
        for (uint i = 0; i < program.m_count; ++i)
            EXPECT_EQ(program.m_bindings[i].m_type, uint(SHADER_PARAMETER_TYPE_NONE)) << program.m_bindings[i].m_name;
        // The request count marks the occlusion target as wanted by later drawing. The failure
        // tests below set it to 0 beforehand and expect it to stay there.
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
        // Each case limits the error and also the reference's own mean. The second range guards
        // the first: if the cast went wrong and gave an empty or fully open view, measured and
        // reference could agree without testing any occlusion. The open floor is the opposite
        // check, where a flat surface must not darken itself. Cases that name no camera type are
        // seen in perspective.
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
            // BoxInCornerCamera() replaces the whole camera, so the case's type has to be set
            // after it and before the cast.
            RenderInterface::s_camera = TestSupport::BoxInCornerCamera();
            RenderInterface::s_camera.m_cameraType = c.cameraType;
            const TestSupport::SSAOFrame frame = TestSupport::CastSSAOFrame(c.boxes, FRAME_SIZE, FRAME_SIZE);
            TestSupport::UploadSSAOFrame(frame);
            // A new component for each case starts with a new history, so nothing of the previous
            // scene is blended in.
            SSAO ssao(&*m_lighting);
            ssao.m_aoRadius = RADIUS;
            ssao.m_aoRadiusClamp = RADIUS_CLAMP;
            // The frame counts run from 0 to 15, so each frame samples other directions and
            // distances and the history averages them. The reference reprojection keeps 0.9 of the
            // history each frame; leaving its clamp aside, the first estimate still has a weight
            // of 0.9 to the 15th power, about a fifth, after the last frame.
            for (uint i = 0; i < 16; ++i)
                ASSERT_EQ(passes(ssao, i), ERROR_CODE_NONE) << c.name;
            std::vector<float> measured;
            std::vector<float> reference;
            SampleAgainstReference(frame, ReadOcclusion(), RADIUS, RADIUS_CLAMP, measured, reference);
            // At most 4096 pixels are sampled. Requiring more than 1000 makes sure that the mean
            // error rests on a good part of the frame and that neither the division nor the error
            // measure gets an empty list.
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
        // In the reference kernel each case ends at the test that the radius spans at least one
        // pixel. A negative radius or clamp is raised to 0 first; with a clamp of 0 the limit is 0
        // pixels, so a radius of 1 shrinks to 0 and the pixel returns 1. The test is written as a
        // negated comparison so that a NaN radius fails it as well.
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
            // The first frame shows the estimate alone and the second one blends it with a
            // history, so a value other than 1 from either step would show in the target.
            for (uint i = 0; i < 2; ++i)
                ASSERT_EQ(passes(ssao, i), ERROR_CODE_NONE) << c.name;
            const std::vector<float> occlusion = ReadOcclusion();
            uint differing = 0;
            // A NaN compares unequal to 1 and is counted as differing, so no separate check is
            // needed. The value 1 is exact in the 16-bit float formats used on the way, which
            // permits the exact comparison.
            for (float value : occlusion)
                differing += value == 1.0f ? 0u : 1u;
            EXPECT_EQ(differing, 0u) << c.name;
        }
    }

    // The blur and the reprojection as they were first written, one pixel an invocation, and the
    // occlusion with its walks in loops; kept as the references that the engine's kernels must
    // match.
    const char* const REFERENCE_KERNELS = R"(#version 450
        layout(local_size_x = 8, local_size_y = 8) in;
        uniform vec4 BufferDimensions;
        uniform mat4 ProjectionInverse;
        layout(r16f) uniform writeonly image2D RWAoBuffer;
        layout(r16f) readonly uniform image2D AoBuffer;
        vec3 ViewPosition(vec2 window, float depth)
        {
            const vec2 ndc = window * BufferDimensions.zw * 2.0 - 1.0;
            const vec4 position = ProjectionInverse * vec4(ndc, depth * 2.0 - 1.0, 1.0);
            return position.xyz / position.w;
        }
        vec3 ViewPosition(ivec2 texel, float depth) { return ViewPosition(vec2(texel) + 0.5, depth); }
        bool IsSky(float depth) { return depth >= 1.0; }
        bool IsInside(ivec2 texel)
        {
            return all(greaterThanEqual(texel, ivec2(0))) && all(lessThan(texel, ivec2(BufferDimensions.xy)));
        }
        vec2 SignNotZero(vec2 value) { return vec2(value.x >= 0.0 ? 1.0 : -1.0, value.y >= 0.0 ? 1.0 : -1.0); }
        vec3 UnpackNormal(uint bits)
        {
            const vec2 folded = unpackSnorm2x16(bits);
            vec3 normal = vec3(folded, 1.0 - abs(folded.x) - abs(folded.y));
            const float fold = max(-normal.z, 0.0);
            normal.xy -= fold * SignNotZero(normal.xy);
            return normalize(normal);
        }
        #if defined(BLUR)
        layout(r32f) readonly uniform image2D DepthImage;
        layout(r32ui) readonly uniform uimage2D PackedNormalBuffer;
        float LoadDepth(ivec2 texel) { return imageLoad(DepthImage, texel).r; }
        const float TAP_WEIGHTS[3] = float[](0.5, 1.0, 0.5);
        void main()
        {
            const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
            if (!IsInside(texel))
                return;
            const float depth = LoadDepth(texel);
            if (IsSky(depth))
            {
                imageStore(RWAoBuffer, texel, vec4(1.0));
                return;
            }
            const vec3 position = ViewPosition(texel, depth);
            const vec3 normal = UnpackNormal(imageLoad(PackedNormalBuffer, texel).r);
            const float tolerance = 0.05 * max(length(position), 1e-4);
            float sum = 0.0;
            float weightSum = 0.0;
            for (int y = -1; y <= 1; ++y)
                for (int x = -1; x <= 1; ++x)
                {
                    const ivec2 tap = texel + ivec2(x, y);
                    if (!IsInside(tap))
                        continue;
                    const float tapDepth = LoadDepth(tap);
                    if (IsSky(tapDepth))
                        continue;
                    float agreement = clamp(dot(normal, UnpackNormal(imageLoad(PackedNormalBuffer, tap).r)), 0.0, 1.0);
                    agreement *= agreement;
                    agreement *= agreement;
                    agreement *= agreement;
                    const float planeDistance = abs(dot(normal, ViewPosition(tap, tapDepth) - position));
                    const float weight = TAP_WEIGHTS[x + 1] * TAP_WEIGHTS[y + 1] * agreement *
                                         clamp(1.0 - planeDistance / tolerance, 0.0, 1.0);
                    sum += weight * imageLoad(AoBuffer, tap).r;
                    weightSum += weight;
                }
            const float blurred = weightSum > 0.0 ? sum / weightSum : imageLoad(AoBuffer, texel).r;
            imageStore(RWAoBuffer, texel, vec4(blurred));
        }
        #elif defined(OCCLUSION)
        layout(r32f) readonly uniform image2D DepthImage;
        float LoadDepth(ivec2 texel) { return imageLoad(DepthImage, texel).r; }
        const float PI = 3.14159265;
        uniform sampler2D NormalBuffer;
        uniform mat4 View;
        uniform mat4 Projection;
        uniform uint Frame;
        uniform float AoRadius;
        uniform float AoRadiusClamp;

        const int STEP_COUNT = 6;
        // A 2 x 2 ordered pattern: every value once per tile.
        const float TILE_ORDER[4] = float[](0.0, 2.0, 3.0, 1.0);

        // Towards the viewer: towards the eye, or along the axis of an orthographic camera.
        vec3 ViewVector(vec3 position)
        {
            return Projection[2][3] == 0.0 ? vec3(0.0, 0.0, 1.0) : normalize(-position);
        }

        // The stored normal of a texel (world space, n * 0.5 + 0.5 as GBufferLayout.glsl writes it) in
        // view space; a texel without one faces the viewer rather than becoming a NaN.
        vec3 ViewNormal(ivec2 texel, vec3 position)
        {
            const vec3 encoded = texelFetch(NormalBuffer, texel, 0).xyz * 2.0 - 1.0;
            const float encodedLength = length(encoded);
            return encodedLength > 1e-3 ? normalize(mat3(View) * (encoded / encodedLength)) : ViewVector(position);
        }

        // The hemisphere around the normal, seen from the slice through the view vector and the screen
        // direction: the part of it between the horizons h0 (on the side of -direction, negative) and
        // h1 is open. The integral of the cosine over that arc, in closed form, for a normal at angle
        // n from the view vector within the slice. Open all the way, it is cos n + n sin n.
        float IntegrateArc(float h0, float h1, float n, float cosN, float sinN)
        {
            return 0.25 * (2.0 * cosN + 2.0 * (h0 + h1) * sinN - cos(2.0 * h0 - n) - cos(2.0 * h1 - n));
        }

        float Visibility(ivec2 texel, vec3 position, vec3 normal)
        {
            // The radius in view units and in pixels; a radius that would cover more of the screen
            // than AoRadiusClamp allows shrinks to it.
            const float clipW = (Projection * vec4(position, 1.0)).w;
            const float pixelsPerUnit = 0.5 * BufferDimensions.y * Projection[1][1] / clipW;
            float radius = max(AoRadius, 0.0);
            float radiusPixels = radius * pixelsPerUnit;
            const float maxPixels = max(AoRadiusClamp, 0.0) * BufferDimensions.y;
            if (radiusPixels > maxPixels)
            {
                radiusPixels = maxPixels;
                radius = maxPixels / pixelsPerUnit;
            }
            // Under a pixel nothing can be found (and a NaN radius fails this too).
            if (!(radiusPixels >= 1.0))
                return 1.0;

            const vec3 view = ViewVector(position);
            const uint frame = Frame % 1024u;
            const float sliceOffset = fract((TILE_ORDER[(texel.y & 1) * 2 + (texel.x & 1)] + 0.5) / 4.0 +
                                            float(frame) * 0.6180340);
            const float stepOffset = fract((TILE_ORDER[(texel.x & 1) * 2 + (texel.y & 1)] + 0.5) / 4.0 +
                                           float(frame) * 0.7548777);
            const vec2 centre = vec2(texel) + 0.5;

            const float firstAngle = sliceOffset * 0.5 * PI;
            const vec2 firstDirection = vec2(cos(firstAngle), sin(firstAngle));
            float visible = 0.0;
            float open = 0.0;
            for (int slice = 0; slice < 2; ++slice)
            {
                // The slices are evenly spread over the half turn.
                const vec2 direction = slice == 0 ? firstDirection : vec2(-firstDirection.y, firstDirection.x);
                const vec3 screenDirection = vec3(direction, 0.0);
                const vec3 tangent = normalize(screenDirection - dot(screenDirection, view) * view);
                const vec3 axis = cross(tangent, view);
                const vec3 projectedNormal = normal - axis * dot(normal, axis);
                const float projectedLength = length(projectedNormal);
                if (projectedLength < 1e-4)
                    continue;
                const float cosN = clamp(dot(projectedNormal, view) / projectedLength, 0.0, 1.0);
                const float normalSide = dot(tangent, projectedNormal) < 0.0 ? -1.0 : 1.0;
                const float n = normalSide * acos(cosN);
                const float sinN = normalSide * sqrt(1.0 - cosN * cosN);
                // Samples are texel centres, which lie beside the slice. Each is moved into the slice
                // along the pixel's tangent plane (across the slice's line in it), so that a sample of
                // the pixel's own plane lands on that line and the plane does not rise above its own
                // horizon; where the slice nearly lies in the plane, the move would be too long.
                const float axisCos = dot(normal, axis);
                const vec3 intoSlice = projectedLength > 0.02 ? (normal * axisCos - axis) / (projectedLength * projectedLength)
                                                             : vec3(0.0);

                // The highest surface point within the radius on each side, as the cosine of its angle
                // from the view vector; with none, the normal's own horizon.
                float horizonCos[2] = float[](sinN, -sinN);
                for (int side = 0; side < 2; ++side)
                {
                    const float sideSign = side == 0 ? -1.0 : 1.0;
                    const vec2 stepDirection = direction * sideSign;
                    for (int step = 0; step < STEP_COUNT; ++step)
                    {
                        const float distance = max((float(step) + stepOffset) / float(STEP_COUNT) * radiusPixels, 1.0);
                        const ivec2 sampleTexel = ivec2(floor(centre + stepDirection * distance));
                        if (!IsInside(sampleTexel))
                            break;
                        const float sampleDepth = LoadDepth(sampleTexel);
                        if (IsSky(sampleDepth))
                            continue;
                        vec3 delta = ViewPosition(sampleTexel, sampleDepth) - position;
                        delta += intoSlice * dot(delta, axis);
                        // Seen at a grazing angle the move can carry a sample past the pixel, where it
                        // would stand for the other side.
                        const float lengthSquared = dot(delta, delta);
                        if (lengthSquared > radius * radius || lengthSquared < 1e-12 || dot(delta, tangent) * sideSign <= 0.0)
                            continue;
                        horizonCos[side] = max(horizonCos[side], dot(delta, view) * inversesqrt(lengthSquared));
                    }
                }
                const float h0 = n + max(-acos(clamp(horizonCos[0], -1.0, 1.0)) - n, -0.5 * PI);
                const float h1 = n + min(acos(clamp(horizonCos[1], -1.0, 1.0)) - n, 0.5 * PI);
                visible += projectedLength * IntegrateArc(h0, h1, n, cosN, sinN);
                open += projectedLength * (cosN + n * sinN);
            }
            // Relative to the open hemisphere over the same slices, so that an open surface reads 1 at
            // every pixel, not only on average.
            return open > 1e-6 ? clamp(visible / open, 0.0, 1.0) : 1.0;
        }
        void main()
        {
            const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
            if (!IsInside(texel))
                return;
            const float depth = LoadDepth(texel);
            if (IsSky(depth))
            {
                imageStore(RWAoBuffer, texel, vec4(1.0));
                return;
            }
            const vec3 position = ViewPosition(texel, depth);
            imageStore(RWAoBuffer, texel, vec4(Visibility(texel, position, ViewNormal(texel, position))));
        }
        #else
        layout(r16f) readonly uniform image2D HistoryBuffer;
        uniform sampler2D VelocityBuffer;
        float FetchHistory(vec2 position)
        {
            const ivec2 size = ivec2(BufferDimensions.xy);
            if (any(isnan(position)) || any(lessThan(position, vec2(0.0))) || any(greaterThan(position, vec2(size))))
                return -1.0;
            const vec2 corner = position - 0.5;
            const ivec2 base = ivec2(floor(corner));
            const vec2 fraction = corner - vec2(base);
            float texels[4];
            for (int i = 0; i < 4; ++i)
            {
                const ivec2 texel = clamp(base + ivec2(i & 1, i >> 1), ivec2(0), size - 1);
                texels[i] = imageLoad(HistoryBuffer, texel).r;
                if (!(texels[i] >= 0.0))
                    return -1.0;
            }
            return mix(mix(texels[0], texels[1], fraction.x), mix(texels[2], texels[3], fraction.x), fraction.y);
        }
        void main()
        {
            const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
            if (!IsInside(texel))
                return;
            const ivec2 size = ivec2(BufferDimensions.xy);
            const float current = imageLoad(AoBuffer, texel).r;
            float low = current;
            float high = current;
            for (int y = -1; y <= 1; ++y)
                for (int x = -1; x <= 1; ++x)
                {
                    const float neighbour = imageLoad(AoBuffer, clamp(texel + ivec2(x, y), ivec2(0), size - 1)).r;
                    low = min(low, neighbour);
                    high = max(high, neighbour);
                }
            const vec2 velocity = texelFetch(VelocityBuffer, texel, 0).xy;
            const float history = FetchHistory(vec2(texel) + 0.5 - velocity * BufferDimensions.xy);
            const float result = history >= 0.0 ? current + (clamp(history, low, high) - current) * 0.9 : current;
            imageStore(RWAoBuffer, texel, vec4(result));
        }
        #endif
    )";

    // Reads level 0 of a texture as one float per pixel, row by row. Widening a 16-bit float to a
    // float is exact, so two textures read this way can be compared value for value.
    std::vector<float> ReadRed(GLuint texture, uint width, uint height)
    {
        // The textures read here are written by image stores in compute shaders, and GL does not
        // order those before a readback on its own. Without the barrier the copy could hold older
        // values.
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
        std::vector<float> values(size_t(width) * height);
        glGetTextureImage(texture, 0, GL_RED, GL_FLOAT, GLsizei(values.size() * sizeof(float)), values.data());
        return values;
    }

    // The GL name of the texture the SSAO program binds under the name, as a dispatch sees it.
    GLuint BoundTexture(const char* name)
    {
        // The bindings exist only around a dispatch, so this is meant to be called from the
        // dispatch observer; between frames they are of type NONE and the answer is 0. Names are
        // compared by content because the caller's literal need not share the parameter's address.
        // A matching name that holds no resource also gives 0.
        const Lighting::SSAOProgram& program = Lighting::g_ssaoProgram;
        for (uint i = 0; i < program.m_count; ++i)
        {
            const ShaderParameter& parameter = program.m_bindings[i];
            if (parameter.m_name && std::string(parameter.m_name) == name &&
                parameter.m_type == SHADER_PARAMETER_TYPE_RESOURCE && parameter.getResource().m_resource)
                return parameter.getResource().m_resource->getTexture();
        }
        return 0;
    }

    // Blocks of 2 x 2 pixels an invocation blur and reproject as one pixel an invocation did, bit
    // for bit: the references run on copies of the inputs each pass had, taken just before it,
    // at sizes that end in a half block, over a box in a corner and the sky, with a history that
    // holds values and gaps and motion that lands between texels and off the frame.
    TEST_F(SSAOTest, TheBlocksBlurAndReprojectAsOnePixelAnInvocationDid)
    {
        // The define selects the branch of the reference source: BLUR for the first program, and
        // with nothing defined the last branch, the reprojection. Index 0 means blur and index 1
        // reprojection in all the arrays of two below.
        const char* const sources[] = {"#define BLUR\n", ""};
        GLuint references[2] = {};
        for (int i = 0; i < 2; ++i)
        {
            // GLSL requires the version directive before everything else, so the define goes in
            // after the first line. That line has 12 characters, the newline is found at 12, and
            // the text is split at 13.
            const std::string text = REFERENCE_KERNELS;
            const std::string source = text.substr(0, text.find('\n') + 1) + sources[i] + text.substr(text.find('\n') + 1);
            references[i] = TestSupport::LinkComputeProgram(source.c_str());
            ASSERT_NE(references[i], 0u) << i;
        }
        // 45 is odd in x and 33 is odd in y, so each size ends in a block of 2 x 2 pixels that
        // lies half outside the frame, once on the right and once at the end of the rows.
        for (const glm::uvec2 size : {glm::uvec2(45, 38), glm::uvec2(40, 33)})
        {
            SCOPED_TRACE(testing::Message() << size.x << " x " << size.y);
            ASSERT_EQ(GeometryBuffer::CreateBuffers(size.x, size.y), ERROR_CODE_NONE);
            RenderInterface::s_camera = TestSupport::BoxInCornerCamera();
            TestSupport::SSAOFrame frame = TestSupport::CastSSAOFrame(TestSupport::BoxInCornerScene(), size.x, size.y);
            TestSupport::UploadSSAOFrame(frame);
            SSAO ssao(&*m_lighting);
            ssao.m_aoRadius = 1.0f;
            // This run is there to create the history texture, which the made-up values then
            // replace.
            ASSERT_EQ(passes(ssao, 3), ERROR_CODE_NONE);
            std::vector<float> history(size_t(size.x) * size.y);
            // One texel in seven is -1, which the reprojection treats as a gap; the others spread
            // over 0 to 1, such as 0.37 at index 1 and 0.47 at index 4. A fetch between texels
            // reads four of them and gives up if one is a gap, so both the blended and the
            // rejected path are taken across the frame.
            for (size_t i = 0; i < history.size(); ++i)
                history[i] = i % 7 == 3 ? -1.0f : float((i * 37) % 101) / 100.0f;
            ASSERT_EQ(CreateHistoryFrom(ssao, history), ERROR_CODE_NONE);
            // The kernel multiplies the velocity by the frame's size and subtracts it, so the
            // motion is 0.137 and -2.61 pixels. Pixel (x, y) looks up its history at (x + 0.363, y
            // + 3.11): between texels on both axes, past the left edge's first texel centre at x =
            // 0, and off the frame for the last three rows. At 38 rows, row 35 asks for 38.11.
            FillTexture(GeometryBuffer::Get(GBUFFER_VELOCITY), {0.137f / float(size.x), -2.61f / float(size.y), 0.0f, 0.0f});

            // The inputs and outputs of each pass, copied as the next pass starts.
            GLuint blurInputs[3] = {};
            GLuint blurred = 0;
            GLuint reprojectInputs[3] = {};
            GLuint reprojected = 0;
            glm::vec4 dimensions(0.0f);
            glm::mat4 projectionInverse(1.0f);
            TestSupport::DispatchLog log;
            // The observer is called with the kernel's name as each dispatch starts, when the
            // textures of that pass are bound and it has not yet written anything. At this moment
            // its inputs are what the pass before left, so one copy serves as the output of one
            // pass and the input of the next.
            TestSupport::DispatchLog::s_observer = [&](const std::string& entry)
            {
                if (entry == "BlurSSAO")
                {
                    // The blur's inputs were just written by image stores, so the copies need the
                    // barrier to see them.
                    glMemoryBarrier(GL_ALL_BARRIER_BITS);
                    blurInputs[0] = TestSupport::CopyTextureLevel0(BoundTexture("AoBuffer"));
                    blurInputs[1] = TestSupport::CopyTextureLevel0(BoundTexture("PackedNormalBuffer"));
                    blurInputs[2] = TestSupport::CopyTextureLevel0(BoundTexture("DepthImage"));
                    // The constants are read back from the GL program in use instead of being
                    // computed again here, so the reference works with exactly the same bits. A
                    // last-bit difference in the matrix could already break the comparison for
                    // equality.
                    GLint program = 0;
                    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
                    glGetUniformfv(GLuint(program), glGetUniformLocation(GLuint(program), "BufferDimensions"),
                                   &dimensions[0]);
                    glGetUniformfv(GLuint(program), glGetUniformLocation(GLuint(program), "ProjectionInverse"),
                                   &projectionInverse[0][0]);
                }
                else if (entry == "ReprojectSSAO")
                {
                    // The blur's result is copied twice, once to be compared and once as input to
                    // the reference reprojection, so each has its own name to delete at the end.
                    // The history must be copied now, because the update overwrites it two passes
                    // later in the same frame.
                    glMemoryBarrier(GL_ALL_BARRIER_BITS);
                    blurred = TestSupport::CopyTextureLevel0(BoundTexture("AoBuffer"));
                    reprojectInputs[0] = TestSupport::CopyTextureLevel0(BoundTexture("AoBuffer"));
                    reprojectInputs[1] = TestSupport::CopyTextureLevel0(BoundTexture("HistoryBuffer"));
                    reprojectInputs[2] = TestSupport::CopyTextureLevel0(BoundTexture("VelocityBuffer"));
                }
                else if (entry == "UpdateSSAO")
                {
                    // The update reads what the reprojection wrote, so its AoBuffer is the
                    // reprojection's result before it reaches the history.
                    glMemoryBarrier(GL_ALL_BARRIER_BITS);
                    reprojected = TestSupport::CopyTextureLevel0(BoundTexture("AoBuffer"));
                }
            };
            ASSERT_EQ(passes(ssao, 4), ERROR_CODE_NONE);
            // The observer is static and holds references to locals of this loop, so it is cleared
            // before they go out of scope and before other dispatches could call it.
            TestSupport::DispatchLog::s_observer = nullptr;
            // Non-zero names show that the observer saw the dispatches and found the bindings.
            // Without this, a renamed kernel or parameter would leave nothing to compare.
            ASSERT_NE(blurred, 0u);
            ASSERT_NE(reprojected, 0u);

            // The targets are 16-bit floats, as the reference kernels declare them, so results are
            // rounded on storing in the same way as in a pass that writes to that format.
            GLuint outputs[2] = {};
            glCreateTextures(GL_TEXTURE_2D, 2, outputs);
            for (const GLuint output : outputs)
                glTextureStorage2D(output, 1, GL_R16F, GLsizei(size.x), GLsizei(size.y));
            // The references run through plain GL calls, beside the engine's own tracking of
            // programs. The program in use is noted here and put back below, so the engine's next
            // pass finds GL as it left it.
            GLint savedProgram = 0;
            glGetIntegerv(GL_CURRENT_PROGRAM, &savedProgram);
            for (int i = 0; i < 2; ++i)
            {
                const GLuint program = references[i];
                glUseProgram(program);
                const auto location = [program](const char* name) { return glGetUniformLocation(program, name); };
                glUniform4fv(location("BufferDimensions"), 1, &dimensions[0]);
                glUniformMatrix4fv(location("ProjectionInverse"), 1, GL_FALSE, &projectionInverse[0][0]);
                // Image units and texture units are numbered separately: the output is image 0,
                // the occlusion image 1, and the other images follow, while the velocity, which is
                // sampled, takes texture unit 0. Each uniform gets the unit's number, not the
                // texture's name.
                glBindImageTexture(0, outputs[i], 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R16F);
                glUniform1i(location("RWAoBuffer"), 0);
                glBindImageTexture(1, i == 0 ? blurInputs[0] : reprojectInputs[0], 0, GL_FALSE, 0, GL_READ_ONLY,
                                   GL_R16F);
                glUniform1i(location("AoBuffer"), 1);
                if (i == 0)
                {
                    glBindImageTexture(2, blurInputs[1], 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32UI);
                    glUniform1i(location("PackedNormalBuffer"), 2);
                    glBindImageTexture(3, blurInputs[2], 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
                    glUniform1i(location("DepthImage"), 3);
                }
                else
                {
                    glBindImageTexture(2, reprojectInputs[1], 0, GL_FALSE, 0, GL_READ_ONLY, GL_R16F);
                    glUniform1i(location("HistoryBuffer"), 2);
                    glBindTextureUnit(0, reprojectInputs[2]);
                    // With no sampler object bound, the texture's own filters apply. They are set
                    // to nearest because the copy holds level 0, and a filter that uses mip levels
                    // could make the texture incomplete, in which case fetches would not return
                    // its contents.
                    glBindSampler(0, 0);
                    glTextureParameteri(reprojectInputs[2], GL_TEXTURE_MIN_FILTER, GL_NEAREST);
                    glTextureParameteri(reprojectInputs[2], GL_TEXTURE_MAG_FILTER, GL_NEAREST);
                    glUniform1i(location("VelocityBuffer"), 0);
                }
                // The reference uses groups of 8 x 8 with one thread per pixel, rounded up: 45
                // columns give (45 + 7) / 8 = 6 groups, or 48 threads. The three beyond the edge
                // return at the kernel's IsInside test.
                glDispatchCompute((size.x + 7) / 8, (size.y + 7) / 8, 1);
            }
            // Units 0 to 3 cover the images bound by both references. They are emptied so that no
            // later pass finds these copies bound after they are deleted.
            for (GLuint unit = 0; unit < 4; ++unit)
                glBindImageTexture(unit, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
            glBindTextureUnit(0, 0);
            glUseProgram(GLuint(savedProgram));

            const std::vector<float> expected[2] = {ReadRed(outputs[0], size.x, size.y),
                                                    ReadRed(outputs[1], size.x, size.y)};
            const std::vector<float> actual[2] = {ReadRed(blurred, size.x, size.y), ReadRed(reprojected, size.x, size.y)};
            // These two checks keep the comparison below meaningful: if the blur or the history
            // blend left its input unchanged, a kernel that merely copies would match as well.
            EXPECT_NE(expected[0], ReadRed(blurInputs[0], size.x, size.y)) << "the blur changes the occlusion";
            EXPECT_NE(expected[1], ReadRed(reprojectInputs[0], size.x, size.y)) << "the history blends in";
            // The values must be equal, with no tolerance. The first texel that differs ends the
            // test and is reported as column and row, index modulo width and index divided by
            // width.
            for (int i = 0; i < 2; ++i)
                for (size_t texel = 0; texel < expected[i].size(); ++texel)
                    ASSERT_EQ(actual[i][texel], expected[i][texel])
                        << (i == 0 ? "blur" : "reprojection") << " at " << texel % size.x << ", " << texel / size.x;
            for (const GLuint texture : {blurInputs[0], blurInputs[1], blurInputs[2], blurred, reprojectInputs[0],
                                         reprojectInputs[1], reprojectInputs[2], reprojected, outputs[0], outputs[1]})
                glDeleteTextures(1, &texture);
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        }
        for (const GLuint program : references)
            glDeleteProgram(program);
    }

    // The occlusion with its walks written out finds what its loops found: the loop as it was
    // runs on copies of the kernel's depth and normals, taken as it starts, with its constants,
    // at sizes that end in part groups, over the box in its corner and the sky, for two frames'
    // turns of the tile, with the walks reaching past the frame's edges.
    TEST_F(SSAOTest, TheWrittenOutWalksFindTheOcclusionOfTheirLoops)
    {
        const std::string text = REFERENCE_KERNELS;
        const GLuint reference = TestSupport::LinkComputeProgram(
            (text.substr(0, text.find('\n') + 1) + "#define OCCLUSION\n" + text.substr(text.find('\n') + 1)).c_str());
        ASSERT_NE(reference, 0u);
        // In 16 x 16 groups both sizes leave a remainder: 45 = 2 x 16 + 13 and 38 = 2 x 16 + 6,
        // while 64 x 51 fits in width and leaves 3 rows. The frame count shifts the pattern: for
        // pixel (0, 0) the slice offset is the fraction of 0.125 + 3 x 0.618, about 0.98, at frame
        // 3 and about 0.83 at frame 6, so the two runs walk along different lines.
        for (const glm::uvec2 size : {glm::uvec2(45, 38), glm::uvec2(64, 51)})
            for (const uint frameCount : {3u, 6u})
            {
                SCOPED_TRACE(testing::Message() << size.x << " x " << size.y << ", frame " << frameCount);
                ASSERT_EQ(GeometryBuffer::CreateBuffers(size.x, size.y), ERROR_CODE_NONE);
                RenderInterface::s_camera = TestSupport::BoxInCornerCamera();
                TestSupport::UploadSSAOFrame(
                    TestSupport::CastSSAOFrame(TestSupport::BoxInCornerScene(), size.x, size.y));
                SSAO ssao(&*m_lighting);
                ssao.m_aoRadius = 1.0f;

                GLuint inputs[2] = {};
                GLuint occlusion = 0;
                glm::vec4 dimensions(0.0f);
                glm::mat4 matrices[3] = {glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f)};
                // The names are in the order of the matrices array, so one index serves to read
                // the constants from the engine's program and to set them on the reference.
                const char* const matrixNames[3] = {"ProjectionInverse", "View", "Projection"};
                GLuint frame = 0;
                float radii[2] = {};
                TestSupport::DispatchLog log;
                TestSupport::DispatchLog::s_observer = [&](const std::string& entry)
                {
                    // The whole name is compared, because the other kernels' names contain SSAO
                    // too. At this point the depth copy has been written and the occlusion has not
                    // started, so the depth and the normals are the inputs it is about to read.
                    if (entry == "SSAO")
                    {
                        glMemoryBarrier(GL_ALL_BARRIER_BITS);
                        inputs[0] = TestSupport::CopyTextureLevel0(BoundTexture("DepthImage"));
                        inputs[1] = TestSupport::CopyTextureLevel0(BoundTexture("NormalBuffer"));
                        GLint current = 0;
                        glGetIntegerv(GL_CURRENT_PROGRAM, &current);
                        const GLuint program = GLuint(current);
                        glGetUniformfv(program, glGetUniformLocation(program, "BufferDimensions"), &dimensions[0]);
                        for (int i = 0; i < 3; ++i)
                            glGetUniformfv(program, glGetUniformLocation(program, matrixNames[i]), &matrices[i][0][0]);
                        glGetUniformuiv(program, glGetUniformLocation(program, "Frame"), &frame);
                        glGetUniformfv(program, glGetUniformLocation(program, "AoRadius"), &radii[0]);
                        // The test leaves the radius clamp at the component's default and takes
                        // whatever value reached the shader, so the reference follows a changed
                        // default.
                        glGetUniformfv(program, glGetUniformLocation(program, "AoRadiusClamp"), &radii[1]);
                    }
                    else if (entry == "BlurSSAO")
                    {
                        // As the blur starts, its AoBuffer holds the raw occlusion, before
                        // blurring and blending. Later in the frame the reprojection writes to
                        // that same texture, so this is the moment to copy it.
                        glMemoryBarrier(GL_ALL_BARRIER_BITS);
                        occlusion = TestSupport::CopyTextureLevel0(BoundTexture("AoBuffer"));
                    }
                };
                ASSERT_EQ(passes(ssao, frameCount), ERROR_CODE_NONE);
                TestSupport::DispatchLog::s_observer = nullptr;
                ASSERT_NE(inputs[0], 0u);
                ASSERT_NE(occlusion, 0u);
                // The frame constant must arrive as set. If it did not, both frame counts could
                // end up testing the same pattern.
                EXPECT_EQ(frame, frameCount);

                GLuint output = 0;
                glCreateTextures(GL_TEXTURE_2D, 1, &output);
                glTextureStorage2D(output, 1, GL_R16F, GLsizei(size.x), GLsizei(size.y));
                GLint savedProgram = 0;
                glGetIntegerv(GL_CURRENT_PROGRAM, &savedProgram);
                glUseProgram(reference);
                // The reference takes its constants from those captured in the observer, and its
                // inputs from the copies: the output on image unit 0, the depth on image unit 1
                // and the normals on texture unit 0.
                const auto location = [reference](const char* name) { return glGetUniformLocation(reference, name); };
                glUniform4fv(location("BufferDimensions"), 1, &dimensions[0]);
                for (int i = 0; i < 3; ++i)
                    glUniformMatrix4fv(location(matrixNames[i]), 1, GL_FALSE, &matrices[i][0][0]);
                glUniform1ui(location("Frame"), frame);
                glUniform1f(location("AoRadius"), radii[0]);
                glUniform1f(location("AoRadiusClamp"), radii[1]);
                glBindImageTexture(0, output, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R16F);
                glUniform1i(location("RWAoBuffer"), 0);
                glBindImageTexture(1, inputs[0], 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
                glUniform1i(location("DepthImage"), 1);
                glBindTextureUnit(0, inputs[1]);
                glBindSampler(0, 0);
                glTextureParameteri(inputs[1], GL_TEXTURE_MIN_FILTER, GL_NEAREST);
                glTextureParameteri(inputs[1], GL_TEXTURE_MAG_FILTER, GL_NEAREST);
                glUniform1i(location("NormalBuffer"), 0);
                glDispatchCompute((size.x + 7) / 8, (size.y + 7) / 8, 1);
                for (GLuint unit = 0; unit < 2; ++unit)
                    glBindImageTexture(unit, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
                glBindTextureUnit(0, 0);
                glUseProgram(GLuint(savedProgram));

                const std::vector<float> expected = ReadRed(output, size.x, size.y);
                const std::vector<float> actual = ReadRed(occlusion, size.x, size.y);
                // Counts pixels clearly below open. More than one row's worth, for example over 45
                // of the 1710 pixels at 45 x 38, must be occluded; otherwise two kernels that both
                // return 1 would pass as equal.
                size_t occluded = 0;
                for (size_t texel = 0; texel < expected.size(); ++texel)
                {
                    occluded += expected[texel] < 0.9f ? 1u : 0u;
                    ASSERT_EQ(actual[texel], expected[texel]) << "at " << texel % size.x << ", " << texel / size.x;
                }
                EXPECT_GT(occluded, size_t(size.x)) << "the corner is occluded";
                for (const GLuint texture : {inputs[0], inputs[1], occlusion, output})
                    glDeleteTextures(1, &texture);
                EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
            }
        glDeleteProgram(reference);
    }

    // A new history holds nothing the first frame blends in: with the same noise, the first frame
    // after the history is made gives what a frame with a settled history gives; the history
    // follows the buffer's size.
    TEST_F(SSAOTest, ANewHistoryIsMadeAtEachSizeAndBlendsNothingIn)
    {
        // The same frame count runs twice at each size. The first run has no usable history and
        // shows the estimate; the second has the first as its history, equal to its own estimate
        // in a still view, so blending changes nothing. A new history filled with, say, zeros
        // would instead pull the first result towards the darkest neighbour and the two would
        // differ.
        SSAO ssao(&*m_lighting);
        ssao.m_aoRadius = 1.0f;
        // The same component goes from 64 to 40, so the second round also covers replacing a
        // history that already holds values of another size.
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
            // An occlusion target that is 1 everywhere would pass the equality above, so the mean
            // must also show some occlusion.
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
        // Both components write to the same occlusion target, so each result is read before the
        // other runs. One keeps its history over the twelve frames; the other is made anew in each
        // round and therefore gives the bare estimate for the same noise.
        for (uint i = 0; i < 12; ++i)
        {
            ASSERT_EQ(passes(ssao, i), ERROR_CODE_NONE);
            const std::vector<float> settled = ReadOcclusion();
            SSAO single(&*m_lighting);
            single.m_aoRadius = 1.0f;
            ASSERT_EQ(passes(single, i), ERROR_CODE_NONE);
            const std::vector<float> alone = ReadOcclusion();
            // The first eight frames let the history settle. From 8 to 11 four changes are summed
            // for each series, each against the frame before, so the previous vectors are filled
            // by the time they are used.
            if (i >= 8)
            {
                settledChange += meanChange(settled, previousSettled);
                singleChange += meanChange(alone, previousSingle);
            }
            previousSettled = settled;
            previousSingle = alone;
        }
        // If the estimates did not vary there would be no noise for the history to reduce; this
        // says so separately from the bound below.
        EXPECT_GT(singleChange, 0.0) << "the estimate varies from frame to frame";
        EXPECT_LT(settledChange, 0.5 * singleChange);
    }

    // The history is found through the motion vectors: where they point outside the frame the
    // result is this frame's estimate alone, where they stand still it is blended with the
    // history.
    TEST_F(SSAOTest, TheHistoryIsFoundThroughTheMotionVectors)
    {
        castBoxInCorner(SIZE);
        // The estimate of frame 9 without a history is what a pixel must show when its history is
        // rejected. The settled component later runs with the same count, so its noise is the same
        // and exact equality can be asked for.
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
            // Each run of the passes overwrites the history, so it is put back to the state after
            // frame 8 before every case. Otherwise a case would start from the result of the one
            // before.
            ASSERT_EQ(CreateHistoryFrom(settled, history), ERROR_CODE_NONE) << c.name;
            glClearTexImage(GeometryBuffer::Get(GBUFFER_VELOCITY).getTexture(), 0, GL_RG, GL_FLOAT, &c.velocity);
            ASSERT_EQ(passes(settled, 9), ERROR_CODE_NONE) << c.name;
            const std::vector<float> occlusion = ReadOcclusion();
            uint differing = 0;
            // Only the columns whose history lies outside are compared. The others may blend with
            // the history and are allowed to differ from the estimate.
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
        // The first frame creates the history texture, which the loop then fills with values that
        // are not usable.
        ASSERT_EQ(passes(ssao, 0), ERROR_CODE_NONE);
        // The two values take different ways through the reference reprojection. A NaN fails the
        // test that a texel is at least 0 and counts as a gap. An infinity passes that test, but
        // the interpolation turns it into a NaN, which is rejected afterwards, or leaves it
        // infinite, and then it is clamped to the range of the neighbouring estimates.
        for (const float spoiled : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
        {
            FillTexture(ssao.m_historyBuffer, {spoiled, 0.0f, 0.0f, 0.0f});
            ASSERT_EQ(passes(ssao, 1), ERROR_CODE_NONE) << spoiled;
            // The history is checked as well as the target: a value that is not a number there
            // would come back in the next frame even if this frame's result looked right.
            for (const std::vector<float>& values :
                 {ReadOcclusion(), ReadTexture(ssao.m_historyBuffer, SIZE, SIZE, 1)})
            {
                uint outOfRange = 0;
                // A NaN fails both comparisons and is therefore counted as out of range, like an
                // infinity.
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
        // The scene is drawn first without the component and then with it, under the same light
        // and camera, so a change in brightness at a fixed pixel comes from the occlusion.
        addBoxInCorner();
        ASSERT_TRUE(m_scene->createObject<Sky>().isValid());
        TestSupport::AddLight(*m_scene, {Light::TYPE_POINT, {0.5f, 2.5f, 0.5f}, {0.0f, -1.0f, 0.0f}, 20, 0,
                                         glm::vec3(1.0f)});
        // The floor right beside the box's foot, and floor out in the open.
        const auto pixelOf = [](const glm::vec3& point)
        {
            // Projects a world point as the drawing does: to clip space, divided by w to -1 to 1,
            // then to 0 to 1 and to pixels. A point in the middle of the view lands on pixel SIZE
            // / 2.
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            const glm::vec4 clip = *matrices.m_viewProjection * glm::vec4(point, 1.0f);
            return glm::uvec2((glm::vec2(clip) / clip.w * 0.5f + 0.5f) * float(SIZE));
        };
        // The first point is 0.1 beside the box's face at x = -1 and 0.5 in front of the wall at z
        // = -2, well within the radius of 1. The second is about 1.1 from the nearest edge of the
        // box and 1.5 from that wall, so neither lies within the radius.
        const glm::uvec2 corner = pixelOf({-0.9f, 0.0f, -1.5f});
        const glm::uvec2 open = pixelOf({0.0f, 0.0f, -0.5f});
        // Both pixels must lie in the frame, because brightness() indexes the colours with them
        // and does not check.
        ASSERT_TRUE(glm::all(glm::lessThan(glm::max(corner, open), glm::uvec2(SIZE))));
        const auto brightness = [](const std::vector<float>& colors, glm::uvec2 pixel)
        {
            const float* texel = &colors[(size_t(pixel.y) * SIZE + pixel.x) * 4];
            return (texel[0] + texel[1] + texel[2]) / 3.0f;
        };
        // Counts the passes that draw into the colour target with the occlusion switch on. The
        // target is part of the test because passes into other targets say nothing about how the
        // lit image was made.
        const auto drawsReadingOcclusion = [](const PassRecorder& recorder)
        {
            uint count = 0;
            const GLint color = GLint(GeometryBuffer::Get(GBUFFER_COLOR).getTexture());
            for (const RecordedPass& pass : recorder.passes())
                count += pass.m_target == color && pass.switchOn("HAS_OCCLUSION_BUFFER") ? 1u : 0u;
            return count;
        };

        // Each round reads the colours again and keeps the last ones, so the comparison uses a
        // frame that follows others.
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
        // More frames than before, so that the occlusion's history can settle. The switch is
        // checked in each of them, including the first with the component.
        for (uint i = 0; i < 8; ++i)
        {
            const PassRecorder recorder;
            ASSERT_EQ(frame(), ERROR_CODE_NONE);
            EXPECT_GT(drawsReadingOcclusion(recorder), 0u) << "frame " << i;
            with = ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4);
        }
        const float cornerWithout = brightness(without, corner);
        const float openWithout = brightness(without, open);
        // The next check compares with a fraction of this brightness, which would mean nothing if
        // the corner were black to begin with.
        ASSERT_GT(cornerWithout, 0.01f);
        EXPECT_LT(brightness(with, corner), 0.9f * cornerWithout);
        EXPECT_NEAR(brightness(with, open), openWithout, 0.03f * openWithout);
    }

    // Scratch textures the cache cannot give end the pass with code 7 before anything runs: the
    // occlusion target keeps what it held and is not marked for opaque drawing, the render state
    // and the program's bindings are as before, and GL saw nothing wrong.
    TEST_F(SSAOTest, MissingScratchTexturesEndThePass)
    {
        // The component is added to the system, not built on the stack, because the second half of
        // the test needs a whole frame to run it.
        SSAO* ssao = addSSAO(1.0f);
        ASSERT_NE(ssao, nullptr);
        // 0.5 is exact in binary and is not what an open pixel would give, so the check below can
        // tell an untouched target from one that was cleared or written. The request count is
        // zeroed for the same reason: a mark set by the failing pass would show.
        FillTexture(GeometryBuffer::Get(GBUFFER_OCCLUSION), {0.5f, 0.0f, 0.0f, 0.0f});
        GeometryBuffer::s_bufferRequests[GBUFFER_OCCLUSION] = 0;
        // Without the cache, the request for scratch textures fails, and with it the first step
        // that preDraw depends on.
        TextureCache::Destroy();
        Program* const program = RenderInterface::s_program;
        const LogCapture log;
        {
            // The inner scope ends this recorder before the frame below is recorded by its own.
            const PassRecorder recorder;
            EXPECT_EQ(ssao->preDraw(*m_scene), ERROR_CODE_OUT_OF_MEMORY);
            EXPECT_TRUE(recorder.passes().empty());
        }
        EXPECT_EQ(log.count("Ambient occlusion has no 64x64 scratch occlusion, normal and depth textures"), 1u);
        EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_OCCLUSION], 0u);
        // The failure comes before a program is chosen, so the render interface must still point
        // to the one it had.
        EXPECT_EQ(RenderInterface::s_program, program);
        for (float value : ReadOcclusion())
            ASSERT_EQ(value, 0.5f);
        EXPECT_FALSE(ssao->m_historyBuffer.getTexture()) << "no history is made for passes that do not run";
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

        // In a frame, the failure reaches the frame's caller and opaque drawing does not read
        // the target.
        const PassRecorder frameRecorder;
        // The same error code has to come out of the whole frame, not just out of preDraw, so that
        // the caller learns of the failure.
        EXPECT_EQ(frame(), ERROR_CODE_OUT_OF_MEMORY);
        for (const RecordedPass& pass : frameRecorder.passes())
            EXPECT_FALSE(pass.switchOn("HAS_OCCLUSION_BUFFER")) << pass.m_kernel;
        // The cache is global, so it is made again here for the teardown and for the tests that
        // follow.
        ASSERT_EQ(TextureCache::Create(), ERROR_CODE_NONE);
    }

    // A pass whose program does not build ends preDraw with its code at the first dispatch: the
    // later passes do not run and the occlusion target stays unmarked and untouched.
    TEST_F(SSAOTest, AFailingDispatchEndsThePasses)
    {
        SSAO ssao(&*m_lighting);
        // As in the test before, a known value and a zeroed request count make any write or mark
        // visible.
        FillTexture(GeometryBuffer::Get(GBUFFER_OCCLUSION), {0.5f, 0.0f, 0.0f, 0.0f});
        GeometryBuffer::s_bufferRequests[GBUFFER_OCCLUSION] = 0;
        // The compute stage of the global program is the one that is broken, so the failure
        // appears when the first kernel is dispatched, after the component has already bound its
        // resources.
        const TestSupport::BrokenStageScope brokenStage(Lighting::g_ssaoProgram,
                                                        Lighting::g_ssaoProgram.m_computeSource);
        const LogCapture log;
        EXPECT_EQ(ssao.preDraw(*m_scene), ERROR_CODE_INVALID_DATA);
        // Exactly one message shows that the first failure ended the sequence; had the other four
        // dispatches been tried, each could have logged its own.
        EXPECT_EQ(log.count("RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)' failed"), 1u);
        EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_OCCLUSION], 0u);
        for (float value : ReadOcclusion())
            ASSERT_EQ(value, 0.5f);
        const Lighting::SSAOProgram& program = Lighting::g_ssaoProgram;
        // The failing path has to give the bindings back as the successful one does. A resource
        // left here would stay bound to the global program after the component is gone.
        for (uint i = 0; i < program.m_count; ++i)
            EXPECT_EQ(program.m_bindings[i].m_type, uint(SHADER_PARAMETER_TYPE_NONE)) << program.m_bindings[i].m_name;
    }
}
