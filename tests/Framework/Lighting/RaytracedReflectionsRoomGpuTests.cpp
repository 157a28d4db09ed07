#include "Lighting/RaytracedGI.h"

#include "../Rendering/ReferenceDispatchTestSupport.h"
#include "RaytracedGIRoomTestSupport.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/Program.h"

#include <string>
#include <vector>

using namespace Rendering;
using Lighting::RaytracedGI;

namespace
{
    // The room with a glossy white floor, seen from a camera high above the floor that looks down
    // towards the wall: the floor near the wall mirrors the wall, the floor under the camera
    // mirrors the black sky.
    class RaytracedReflectionsRoomTest : public TestSupport::RaytracedGIRoomGpuTest
    {
    protected:
        void SetUp() override
        {
            LightingFrameGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            buildRoom(glm::vec3(-1.0f, 8.0f, 0.0f), glm::vec3(1.0f, 0.0f, 0.0f), glm::vec3(0.0f, 1.0f, 0.0f), 0.2f);
        }

        // The reflections at the floor point (x, 0, 0), averaged over 3 x 3 pixels.
        static glm::vec3 FloorReflection(const std::vector<float>& texels, float x)
        {
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            const glm::vec4 clip = *matrices.m_viewProjection * glm::vec4(x, 0.0f, 0.0f, 1.0f);
            const glm::ivec2 pixel(glm::vec2(clip) / clip.w * 0.5f * float(SIZE) + 0.5f * float(SIZE));
            EXPECT_TRUE(pixel.x > 0 && pixel.y > 0 && pixel.x < int(SIZE) - 1 && pixel.y < int(SIZE) - 1) << x;
            if (pixel.x <= 0 || pixel.y <= 0 || pixel.x >= int(SIZE) - 1 || pixel.y >= int(SIZE) - 1)
                return glm::vec3(-1.0f);
            glm::vec3 sum(0.0f);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                {
                    const float* texel = &texels[(size_t(pixel.y + dy) * SIZE + size_t(pixel.x + dx)) * 4];
                    sum += glm::vec3(texel[0], texel[1], texel[2]);
                }
            return sum / 9.0f;
        }

    };
}

// In modes 1 and 2 the glossy floor near the wall reflects the wall's red; the floor under the
// camera, whose reflection turns away from the wall, reflects the dark sky.
TEST_F(RaytracedReflectionsRoomTest, TheGlossyFloorReflectsTheRedWall)
{
    for (const uint mode : {RaytracedGI::MODE_DIFFUSE_AND_SPECULAR, RaytracedGI::MODE_SPECULAR_ONLY})
    {
        const std::string name = "mode " + std::to_string(mode);
        if (mode != RaytracedGI::MODE_DIFFUSE_AND_SPECULAR)
        {
            TearDown();
            SetUp();
        }
        m_gi->m_mode = mode;
        for (uint frame = 0; frame < 12; ++frame)
            ASSERT_EQ(turn(), ERROR_CODE_NONE) << name << ", frame " << frame;
        const std::vector<float> reflections = ReadTexture(GeometryBuffer::Get(GBUFFER_REFLECTIONS), SIZE, SIZE, 4);
        const glm::vec3 nearWall = FloorReflection(reflections, 1.5f);
        const glm::vec3 underCamera = FloorReflection(reflections, -1.5f);
        const std::string values = name + ": near the wall (" + std::to_string(nearWall.r) + ", " +
                                   std::to_string(nearWall.g) + ", " + std::to_string(nearWall.b) +
                                   "), under the camera (" + std::to_string(underCamera.r) + ", " +
                                   std::to_string(underCamera.g) + ", " + std::to_string(underCamera.b) + ")";
        EXPECT_GT(nearWall.r, 0.05f) << values;
        EXPECT_GT(nearWall.r, 3.0f * nearWall.g) << values;
        EXPECT_GT(nearWall.r, 3.0f * underCamera.r) << values;
    }
}

// The resolve's and the filter's nine taps written out give what their loops over them gave at
// every dispatch of the room's frames: each loop as it was runs in its kernel's place before each
// dispatch, on the inputs the kernel gets. The resolve's are the same bit for bit; the filter's
// differ by at most a unit in the last place of the half-float target, where the compiler now
// works out the exponentials of the taps' constant places while building, which llvmpipe's
// polynomial took at every tap.
TEST_F(RaytracedReflectionsRoomTest, TheTapsWrittenOutGiveWhatTheirLoopsGave)
{
    const std::string resolveTaps =
        TestSupport::ReferenceDispatch::Span("#define RESOLVE_TAP(x, y)", "#undef RESOLVE_TAP");
    const std::string resolveLoop = R"(for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x)
        {
            const ivec2 neighbour = pixel + ivec2(x, y);
            const float neighbourDepth = texelFetch(DepthBuffer, ClampPixel(neighbour), 0).r;
            if (!Inside(neighbour) || IsSky(neighbourDepth))
                continue;
            const vec4 color = imageLoad(ColorBuffer, neighbour);
            if (color.a <= 0.0)
                continue;
            const vec3 position = WorldPosition(PixelUV(neighbour), neighbourDepth);
            if (!OnSurface(surface, position))
                continue;
            const vec3 direction = imageLoad(DirectionBuffer, neighbour).xyz;
            const float w = pow(max(dot(direction, centre.xyz), 0.0), sharpness);
            sum += color.rgb * w;
            total += w;
        }
)";
    const std::string filterTaps =
        TestSupport::ReferenceDispatch::Span("#define FILTER_TAP(x, y)", "#undef FILTER_TAP");
    const std::string filterLoop = R"(for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x)
        {
            const ivec2 neighbour = pixel + ivec2(x, y) * step;
            const float neighbourDepth = texelFetch(DepthBuffer, ClampPixel(neighbour), 0).r;
            if (!Inside(neighbour) || IsSky(neighbourDepth))
                continue;
            const vec4 color = imageLoad(ColorBuffer, neighbour);
            if (color.a <= 0.0)
                continue;
            const vec3 position = WorldPosition(PixelUV(neighbour), neighbourDepth);
            if (!OnSurface(surface, position))
                continue;
            const vec3 normal = DecodeNormal(imageLoad(NormalBuffer, neighbour).xyz);
            const float facing = max(dot(normal, surface.normal), 0.0);
            const float facing2 = facing * facing;
            const float w = exp(-0.5 * float(x * x + y * y)) * facing2 * facing2;
            sum += color.rgb * w;
            total += w;
        }
)";
    const struct
    {
        const char* kernel;
        const char* output;
        const std::string& taps;
        const std::string& loop;
        float relative;
    } cases[] = {{"ResolveSpecular", "RWColorBuffer", resolveTaps, resolveLoop, 0.0f},
                 {"FilterSpecular", "RWReflectionsBuffer", filterTaps, filterLoop, 1.0f / 512.0f}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.kernel);
        TearDown();
        SetUp();
        m_gi->m_mode = RaytracedGI::MODE_DIFFUSE_AND_SPECULAR;
        const TestSupport::DispatchLog log;
        TestSupport::ReferenceDispatch reference(c.kernel, c.output, {{c.taps, c.loop}});
        ASSERT_NO_FATAL_FAILURE(playAgainst(reference));
        if (c.relative == 0.0f)
        {
            EXPECT_EQ(reference.m_differing, 0u) << reference.m_firstDifference;
        }
        EXPECT_LE(reference.m_largestRelative, c.relative) << reference.m_firstDifference;
        EXPECT_GT(reference.m_written, reference.m_texels / 4) << "the floor reflects";
    }
}

// The interpolation's loops over the probes around a pixel test after their bodies; the loops as
// they were, testing first, run in the kernel's place before each dispatch of the room's frames,
// on the inputs the kernel gets, and give the same reflections bit for bit, the ring of probes
// around the inner four included.
TEST_F(RaytracedReflectionsRoomTest, TheInterpolationsLoopsGiveWhatTheyGaveTestingFirst)
{
    const std::string engine =
        TestSupport::ReferenceDispatch::Span("int ring = 0;", "} while (ring < 2 && total == 0.0);");
    const std::string reference = R"(for (int ring = 0; ring < 2 && total == 0.0; ++ring)
        for (int y = -ring; y <= 1 + ring; ++y)
            for (int x = -ring; x <= 1 + ring; ++x)
            {
                const bool inner = x >= 0 && x <= 1 && y >= 0 && y <= 1;
                if (ring == 1 && inner)
                    continue;
                const ivec2 probe = ivec2(base) + ivec2(x, y);
                vec3 probeNormal;
                float w = ProbeWeight(probe, probeCount, surface, probeNormal);
                if (w <= 0.0)
                    continue;
                if (inner)
                {
                    const vec2 bilinear = mix(1.0 - blend, blend, vec2(ivec2(x, y)));
                    w *= max(bilinear.x * bilinear.y, 1e-3);
                }
                const vec4 sampled = SampleProbe(probe, probeNormal, direction);
                radiance += sampled.rgb * (w * sampled.a);
                total += w * sampled.a;
            })";
    // Posts on the floor narrower than a probe's cell, whose pixels find no probe of their
    // surface among the four around them and take the ring around those.
    for (int i = 0; i < 6; ++i)
    {
        const float half = 0.02f + 0.03f * float(i);
        addBox({0.5f * float(i) - 1.0f, 0.3f, 1.2f - 0.4f * float(i)}, {half, 0.3f, half}, glm::vec3(0.6f), 0.2f);
        ASSERT_FALSE(HasFatalFailure());
    }
    m_gi->m_mode = RaytracedGI::MODE_DIFFUSE_AND_SPECULAR;
    const TestSupport::DispatchLog log;
    TestSupport::ReferenceDispatch dispatch("InterpolateSpecular", "RWColorBuffer", {{engine, reference}});
    ASSERT_NO_FATAL_FAILURE(playAgainst(dispatch));
    EXPECT_EQ(dispatch.m_differing, 0u) << dispatch.m_firstDifference;
    EXPECT_GT(dispatch.m_written, dispatch.m_texels / 4) << "the floor reflects";
}
