#include "Lighting/RaytracedGI.h"

#include "../Rendering/ReferenceDispatchTestSupport.h"
#include "RaytracedGIRoomTestSupport.h"
#include "Rendering/GeometryBuffer.h"

#include <string>
#include <vector>

using namespace Rendering;
using Lighting::RaytracedGI;

namespace
{
    // The room seen from above, diffuse all over; the GI component gives diffuse light only.
    class RaytracedGIRoomTest : public TestSupport::RaytracedGIRoomGpuTest
    {
    protected:
        void SetUp() override
        {
            LightingFrameGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            buildRoom(glm::vec3(0.0f, 8.0f, 0.0f), glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -1.0f), 1.0f);
            if (HasFatalFailure())
                return;
            m_gi->m_mode = RaytracedGI::MODE_DIFFUSE_ONLY;
        }

        // The pixel that sees the floor point (x, 0, z).
        static glm::uvec2 FloorPixel(float x, float z)
        {
            const float unitsPerPixel = 16.0f * std::tan(RenderInterface::s_camera.m_fovY * 0.5f) / float(SIZE);
            return glm::uvec2(uint(float(SIZE / 2) + x / unitsPerPixel), uint(float(SIZE / 2) - z / unitsPerPixel));
        }

        // The diffuse light of a floor point, averaged over 3 x 3 pixels.
        static glm::vec3 Diffuse(const std::vector<float>& texels, float x, float z)
        {
            const glm::uvec2 pixel = FloorPixel(x, z);
            glm::vec3 sum(0.0f);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                {
                    const float* texel = &texels[(size_t(int(pixel.y) + dy) * SIZE + size_t(int(pixel.x) + dx)) * 4];
                    sum += glm::vec3(texel[0], texel[1], texel[2]);
                }
            return sum / 9.0f;
        }

        std::vector<float> diffuse() const
        {
            return ReadTexture(GeometryBuffer::Get(GBUFFER_DIFFUSE), SIZE, SIZE, 4);
        }

    };
}

// "Specular only" leaves the diffuse target unused and the frame's diffuse sky lighting on.
TEST_F(RaytracedGIRoomTest, SpecularOnlyWritesNoDiffuse)
{
    m_gi->m_mode = RaytracedGI::MODE_SPECULAR_ONLY;
    for (uint frame = 0; frame < 3; ++frame)
    {
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
        ASSERT_EQ(m_lighting->update(*m_scene, 0.0f), ERROR_CODE_NONE);
        EXPECT_EQ(GeometryBuffer::s_useDiffuseIbl, 1) << "frame " << frame;
        EXPECT_EQ(GeometryBuffer::s_useSpecularIbl, 0) << "frame " << frame;
        ASSERT_EQ(fillBuffers(), ERROR_CODE_NONE);
        EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_DIFFUSE], 0u) << "frame " << frame;
        ASSERT_EQ(GeometryBuffer::UpdatePreviousBuffers(), ERROR_CODE_NONE);
        RenderInterface::FenceFramePools(GetFrameSlot());
        ++m_application->m_frameCount;
    }
}

// Light bounced off the red wall tints the floor beside it; the far floor sees mostly white
// floor and the dark sky. Without the sun there is nothing to bounce. A still view settles.
TEST_F(RaytracedGIRoomTest, RedWallTintsTheFloorBesideIt)
{
    std::vector<float> previous;
    for (uint frame = 0; frame < 20; ++frame)
    {
        if (frame == 19)
            previous = diffuse();
        ASSERT_EQ(turn(), ERROR_CODE_NONE) << "frame " << frame;
    }
    const std::vector<float> lit = diffuse();
    const glm::vec3 beside = Diffuse(lit, WALL_X - 0.4f, 0.0f);
    const glm::vec3 far = Diffuse(lit, -3.0f, 0.0f);
    EXPECT_GT(beside.r, 0.01f) << "beside (" << beside.r << ", " << beside.g << ") far (" << far.r << ", "
                               << far.g << ")";
    EXPECT_GT(beside.r / (beside.g + 1e-4f), 1.5f * far.r / (far.g + 1e-4f))
        << "beside (" << beside.r << ", " << beside.g << ") far (" << far.r << ", " << far.g << ")";
    const glm::vec3 before = Diffuse(previous, WALL_X - 0.4f, 0.0f);
    EXPECT_NEAR(beside.r, before.r, 0.1f * beside.r + 1e-3f);

    // Turned off, the bounce fades as the probes, the radiance cells and the pixels' histories
    // let go of it.
    m_sun->m_color = glm::vec3(0.0f);
    for (uint frame = 0; frame < 40; ++frame)
        ASSERT_EQ(turn(), ERROR_CODE_NONE) << "dark frame " << frame;
    const glm::vec3 dark = Diffuse(diffuse(), WALL_X - 0.4f, 0.0f);
    EXPECT_LT(dark.r, 0.25f * beside.r);
}

// With the sun off from the start there is no light to bounce: nothing comes from nowhere.
TEST_F(RaytracedGIRoomTest, DarkRoomStaysDark)
{
    m_sun->m_color = glm::vec3(0.0f);
    for (uint frame = 0; frame < 10; ++frame)
        ASSERT_EQ(turn(), ERROR_CODE_NONE) << "frame " << frame;
    const std::vector<float> texels = diffuse();
    for (const float x : {WALL_X - 0.4f, -3.0f})
    {
        const glm::vec3 value = Diffuse(texels, x, 0.0f);
        EXPECT_LT(value.r + value.g + value.b, 1e-3f) << "floor at x = " << x;
    }
}

// The loops of the diffuse interpolation over the four nearest probes and of the probes' blur
// over their two neighbours test after their bodies; each loop as it was, testing first, runs in
// its kernel's place before each dispatch of the room's frames, on the inputs the kernel gets, and
// gives the same light bit for bit.
TEST_F(RaytracedGIRoomTest, TheLoopsGiveWhatTheyGaveTestingFirst)
{
    const std::string interpolation =
        TestSupport::ReferenceDispatch::Span("int i = 0;\n    do\n    {\n        const ivec2 corner",
                                             "} while (i < 4);");
    const std::string interpolationLoop = R"(for (int i = 0; i < 4; ++i)
    {
        const ivec2 corner = ivec2(i & 1, i >> 1);
        const ivec2 probe = base + corner;
        const vec2 bilinear = mix(1.0 - fraction, fraction, vec2(corner));
        const float weight = bilinear.x * bilinear.y * ProbeWeight(probe, position, normal, span);
        if (weight <= 1e-4)
            continue;
        sum += weight * ProbeIrradiance(uint(probe.y) * ProbeCount().x + uint(probe.x), normal);
        total += weight;
    })";
    const std::string blur = TestSupport::ReferenceDispatch::Span("int side = -1;", "} while (side <= 1);");
    const std::string blurLoop = R"(for (int side = -1; side <= 1; side += 2)
        {
            const ivec2 neighbour = ivec2(probe) + side * ivec2(BlurDirection);
            if (any(lessThan(neighbour, ivec2(0))) || any(greaterThanEqual(neighbour, ivec2(ProbeCount()))))
                continue;
            if (!ProbeHasRadiance(texelFetch(ProbeMaskBuffer, neighbour, 0).r))
                continue;
            vec3 neighbourPosition;
            vec3 neighbourNormal;
            if (!ProbeSurface(uvec2(neighbour), neighbourPosition, neighbourNormal))
                continue;
            const float weight = 0.5 * SurfaceWeight(position, normal, neighbourPosition, neighbourNormal, span);
            sum += weight * texelFetch(PreviousProbeBuffer, neighbour * 8 + offset, 0).rgb;
            total += weight;
        })";
    const struct
    {
        const char* kernel;
        const char* output;
        const std::string& engine;
        const std::string& loop;
    } cases[] = {{"InterpolateDiffuse", "RWColorBuffer", interpolation, interpolationLoop},
                 {"FilterProbes", "RWProbeBuffer", blur, blurLoop}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.kernel);
        TearDown();
        SetUp();
        const TestSupport::DispatchLog log;
        TestSupport::ReferenceDispatch dispatch(c.kernel, c.output, {{c.engine, c.loop}});
        ASSERT_NO_FATAL_FAILURE(playAgainst(dispatch));
        EXPECT_EQ(dispatch.m_differing, 0u) << dispatch.m_firstDifference;
        EXPECT_GT(dispatch.m_written, 0u);
    }
}
