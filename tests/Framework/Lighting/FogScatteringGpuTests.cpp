#include "../ContainerTestSupport.h"
#include "LightingFrameTestSupport.h"
#include "LightingTestSupport.h"

#include "Lighting/FogScattering.h"
#include "Lighting/LightingSystem.h"
#include "Rendering/Program.h"
#include "Rendering/Rendering.h"

#include <GL/glew.h>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace Rendering;
using Lighting::FogScattering;
using Lighting::LightingSystem;
using TestSupport::DebugGroupRecorder;
using TestSupport::LogCapture;

namespace
{
    constexpr float COLOR_TOLERANCE = 3e-3f;
    // Heights so far up that every point of a scene lies in fog of full density.
    constexpr float HIGH_START = 1000.0f;
    constexpr float HIGH_END = 2000.0f;

    void ExpectVectorNear(const glm::vec3& actual, const glm::vec3& expected, const std::string& name)
    {
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_NEAR(actual[axis], expected[axis], 1e-5f) << name << ", axis " << axis;
    }

    // The share of the light that fog of `density` per unit lets through over `length`.
    float Transmittance(float density, float length)
    {
        return std::exp(-density * std::max(length, 0.0f));
    }

    class FogScatteringTest : public TestSupport::LightingFrameGpuTest
    {
    public:
        static constexpr glm::vec3 BACKGROUND{0.2f, 0.4f, 0.6f};
        static constexpr glm::vec3 FOG{1.0f, 0.9f, 0.8f};

        void SetUp() override
        {
            LightingFrameGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            m_fog.emplace(&*m_lighting);
            // No sun and fog of full density everywhere unless a test says otherwise.
            m_fog->m_fogColor = FOG;
            m_fog->m_fogHeightStart = HIGH_START;
            m_fog->m_fogHeightEnd = HIGH_END;
            m_fog->m_fogDistanceStart = 2.0f;
        }

        void TearDown() override
        {
            m_fog.reset();
            LightingFrameGpuTest::TearDown();
        }

        // The camera's matrices as the shaders get them.
        struct View
        {
            glm::mat4 viewProjection;
            glm::mat4 viewProjectionInverse;
            glm::vec3 eye;
        };

        static View CurrentView()
        {
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            return View{*matrices.m_viewProjection, *matrices.m_viewProjectionInverse, *matrices.m_eye};
        }

        // The unit direction of the ray through the centre of the pixel.
        static glm::vec3 RayDirection(const View& view, glm::uvec2 pixel)
        {
            const glm::vec2 ndc = (glm::vec2(pixel) + 0.5f) / float(SIZE) * 2.0f - 1.0f;
            const glm::vec4 farPoint = view.viewProjectionInverse * glm::vec4(ndc, 1.0f, 1.0f);
            return glm::normalize(glm::vec3(farPoint) / farPoint.w - view.eye);
        }

        // The depth at which the pixel sees the point `distance` away from the eye.
        static float DepthAt(const View& view, glm::uvec2 pixel, float distance)
        {
            const glm::vec3 point = view.eye + RayDirection(view, pixel) * distance;
            const glm::vec4 clip = view.viewProjection * glm::vec4(point, 1.0f);
            return clip.z / clip.w * 0.5f + 0.5f;
        }

        // The G-buffer as the lit frame leaves it: the background colour everywhere, and at each
        // pixel a surface `distance(pixel)` away from the eye (infinity: the sky).
        static void DrawSurfaces(const std::function<float(glm::uvec2)>& distance)
        {
            const View view = CurrentView();
            std::vector<float> depths(size_t(SIZE) * SIZE);
            for (uint y = 0; y < SIZE; ++y)
                for (uint x = 0; x < SIZE; ++x)
                {
                    const float d = distance({x, y});
                    depths[size_t(y) * SIZE + x] = std::isinf(d) ? 1.0f : DepthAt(view, {x, y}, d);
                }
            glTextureSubImage2D(GeometryBuffer::Get(GBUFFER_DEPTH).getTexture(), 0, 0, 0, GLsizei(SIZE),
                                GLsizei(SIZE), GL_DEPTH_COMPONENT, GL_FLOAT, depths.data());
            FillTexture(GeometryBuffer::Get(GBUFFER_COLOR), {BACKGROUND.r, BACKGROUND.g, BACKGROUND.b, 1.0f});
        }

        // The fog's draw on its own, then the colour target.
        std::vector<glm::vec3> drawFog()
        {
            EXPECT_EQ(BeginFrame(), ERROR_CODE_NONE);
            EXPECT_EQ(m_fog->postProcess(*m_scene), ERROR_CODE_NONE);
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
            return ReadColors();
        }

        static std::vector<glm::vec3> ReadColors()
        {
            const std::vector<float> texels = ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4);
            std::vector<glm::vec3> colors(size_t(SIZE) * SIZE);
            for (size_t i = 0; i < colors.size(); ++i)
                colors[i] = glm::vec3(texels[i * 4], texels[i * 4 + 1], texels[i * 4 + 2]);
            return colors;
        }

        static const glm::vec3& At(const std::vector<glm::vec3>& colors, glm::uvec2 pixel)
        {
            return colors[size_t(pixel.y) * SIZE + pixel.x];
        }

        // What blending fog of the given amount over the background gives.
        static glm::vec3 Fogged(float amount, glm::vec3 fog = FOG)
        {
            return BACKGROUND * (1.0f - amount) + fog * amount;
        }

        // Every pixel against the expected colour; stops at the first few misses.
        static void ExpectImage(const std::vector<glm::vec3>& colors,
                                const std::function<glm::vec3(glm::uvec2)>& expected, const std::string& name)
        {
            uint misses = 0;
            for (uint y = 0; y < SIZE && misses < 4; ++y)
                for (uint x = 0; x < SIZE && misses < 4; ++x)
                {
                    const glm::vec3 actual = At(colors, {x, y});
                    const glm::vec3 wanted = expected({x, y});
                    for (int c = 0; c < 3; ++c)
                        if (!(std::fabs(actual[c] - wanted[c]) <= COLOR_TOLERANCE))
                        {
                            ADD_FAILURE() << name << ": pixel (" << x << ", " << y << ") channel " << c << " is "
                                          << actual[c] << ", expected " << wanted[c];
                            ++misses;
                            break;
                        }
                }
        }

        // Drawn on its own, outside the lighting system.
        std::optional<FogScattering> m_fog;
    };
}

// The sun's direction turns the z axis by the elevation (a quarter turn up at 1) about x, then
// by the azimuth (a half turn at 1) about y, through the transform composition of the editor.
TEST(FogScatteringSettings, SunDirectionFollowsAzimuthAndElevation)
{
    const float half = std::sqrt(0.5f);
    const struct
    {
        const char* name;
        float azimuth;
        float elevation;
        glm::vec3 direction;
    } cases[] = {
        {"level, ahead", 0.0f, 0.0f, {0.0f, 0.0f, 1.0f}},
        {"overhead", 0.0f, 1.0f, {0.0f, 1.0f, 0.0f}},
        {"below", 0.0f, -1.0f, {0.0f, -1.0f, 0.0f}},
        {"quarter turn", 0.5f, 0.0f, {-1.0f, 0.0f, 0.0f}},
        {"quarter turn back", -0.5f, 0.0f, {1.0f, 0.0f, 0.0f}},
        {"half turn", 1.0f, 0.0f, {0.0f, 0.0f, -1.0f}},
        {"quarter turn, halfway up", 0.5f, 0.5f, {-half, half, 0.0f}},
    };
    LightingSystem lighting;
    FogScattering fog(&lighting);
    for (const auto& c : cases)
    {
        ExpectVectorNear(FogScattering::ComputeSunDirection(c.azimuth, c.elevation), c.direction, c.name);
        fog.m_sunAzimuth = c.azimuth;
        fog.m_sunElevation = c.elevation;
        ExpectVectorNear(glm::vec3(fog.getShaderConstants(0.1f).m_sunParams), c.direction,
                         std::string(c.name) + " in SunParams");
    }
}

// What the draw reads: density a tenth, the start never before the near plane, the blend
// clamped, the sky switch in the colour's w.
TEST(FogScatteringSettings, ConstantsFollowTheSettings)
{
    const struct
    {
        const char* name;
        std::function<void(FogScattering&)> set;
        float nearPlane;
        glm::vec4 fogColor;
        glm::vec4 fogParams;
        float blend;
    } cases[] = {
        {"defaults", [](FogScattering&) {}, 0.1f, {0.7f, 0.7f, 0.7f, 1.0f}, {0.1f, 10.0f, 0.0f, 10.0f}, 1.0f},
        {"sky fogged too", [](FogScattering& f) { f.m_skipSkyPixels = false; }, 0.1f, {0.7f, 0.7f, 0.7f, 0.0f},
         {0.1f, 10.0f, 0.0f, 10.0f}, 1.0f},
        {"start before the near plane", [](FogScattering& f) { f.m_fogDistanceStart = 0.0f; }, 0.1f,
         {0.7f, 0.7f, 0.7f, 1.0f}, {0.1f, 0.1f, 0.0f, 10.0f}, 1.0f},
        {"start past a far near plane", [](FogScattering& f) { f.m_fogDistanceStart = 3.0f; }, 5.0f,
         {0.7f, 0.7f, 0.7f, 1.0f}, {0.1f, 5.0f, 0.0f, 10.0f}, 1.0f},
        {"denser, other heights",
         [](FogScattering& f) {
             f.m_fogDensity = 4.0f;
             f.m_fogHeightStart = -2.0f;
             f.m_fogHeightEnd = 3.0f;
             f.m_fogColor = glm::vec3(0.1f, 0.2f, 0.3f);
         },
         0.1f, {0.1f, 0.2f, 0.3f, 1.0f}, {0.4f, 10.0f, -2.0f, 3.0f}, 1.0f},
        {"blend 0", [](FogScattering& f) { f.m_blendAmount = 0.0f; }, 0.1f, {0.7f, 0.7f, 0.7f, 1.0f},
         {0.1f, 10.0f, 0.0f, 10.0f}, 0.0f},
        {"blend above 1", [](FogScattering& f) { f.m_blendAmount = 1.5f; }, 0.1f, {0.7f, 0.7f, 0.7f, 1.0f},
         {0.1f, 10.0f, 0.0f, 10.0f}, 1.0f},
        {"blend below 0", [](FogScattering& f) { f.m_blendAmount = -0.5f; }, 0.1f, {0.7f, 0.7f, 0.7f, 1.0f},
         {0.1f, 10.0f, 0.0f, 10.0f}, 0.0f},
    };
    LightingSystem lighting;
    for (const auto& c : cases)
    {
        FogScattering fog(&lighting);
        c.set(fog);
        const FogScattering::ShaderConstants constants = fog.getShaderConstants(c.nearPlane);
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_FLOAT_EQ(constants.m_fogColor[i], c.fogColor[i]) << c.name << ", FogColor " << i;
            EXPECT_FLOAT_EQ(constants.m_fogParams[i], c.fogParams[i]) << c.name << ", FogParams " << i;
        }
        EXPECT_FLOAT_EQ(constants.m_sunParams.w, c.blend) << c.name;
        ExpectVectorNear(constants.m_sunColor, fog.m_sunColor, c.name);
    }
}

// Fog of even density hides exp(-density x path) of each surface, the path counted from the
// start distance (never before the near plane): nothing before it, far surfaces nearly all.
TEST_F(FogScatteringTest, FogThickensWithDistancePastItsStart)
{
    const float bands[] = {1.0f, 5.0f, 20.0f, 60.0f};
    const auto distance = [&](glm::uvec2 pixel) { return bands[pixel.x * 4 / SIZE]; };
    const struct
    {
        const char* name;
        float density;
        float start;
        float effectiveStart;
    } cases[] = {
        {"start 2", 1.0f, 2.0f, 2.0f},
        {"dense, start before the near plane", 3.0f, 0.05f, NEAR},
        {"no density", 0.0f, 2.0f, 2.0f},
    };
    for (const auto& c : cases)
    {
        m_fog->m_fogDensity = c.density;
        m_fog->m_fogDistanceStart = c.start;
        DrawSurfaces(distance);
        const std::vector<glm::vec3> colors = drawFog();
        ExpectImage(
            colors,
            [&](glm::uvec2 pixel) {
                return Fogged(1.0f - Transmittance(0.1f * c.density, distance(pixel) - c.effectiveStart));
            },
            c.name);
        if (c.density == 0.0f)
            continue;
        // Each band further away is nearer the fog colour.
        for (uint band = 1; band < 4; ++band)
        {
            const auto gap = [&](uint b) { return glm::length(At(colors, {b * SIZE / 4 + 2, SIZE / 2}) - FOG); };
            EXPECT_LT(gap(band), gap(band - 1)) << c.name << ", band " << band;
        }
    }
}

// The fog's density is full below the height start and falls linearly to nothing at the height
// end; the draw matches the optical depth integrated in small steps along every pixel's ray,
// with the camera below, inside and above the layer, and with a layer of no thickness, where
// the density steps from full to nothing and everything stays finite.
TEST_F(FogScatteringTest, HeightFogThinsBetweenStartAndEnd)
{
    constexpr float DISTANCE = 20.0f;
    constexpr float START = 2.0f;
    constexpr float DENSITY = 0.1f * 2.0f;
    const struct
    {
        const char* name;
        float eyeHeight;
        float heightStart;
        float heightEnd;
    } cases[] = {
        {"below the layer", -10.0f, 0.0f, 10.0f},
        {"inside the layer", 5.0f, 0.0f, 10.0f},
        {"near its top", 9.0f, 0.0f, 10.0f},
        {"above the layer", 20.0f, 0.0f, 10.0f},
        {"end equal to start, camera on it", 5.0f, 5.0f, 5.0f},
        {"end equal to start, camera above it", 7.0f, 5.0f, 5.0f},
        {"end below start", 5.0f, 6.0f, 4.0f},
    };
    for (const auto& c : cases)
    {
        Rendering::RenderInterface::s_camera.m_eye = glm::vec3(0.0f, c.eyeHeight, 0.0f);
        Rendering::RenderInterface::s_camera.m_center = glm::vec3(0.0f, c.eyeHeight, -1.0f);
        m_fog->m_fogDensity = 2.0f;
        m_fog->m_fogDistanceStart = START;
        m_fog->m_fogHeightStart = c.heightStart;
        m_fog->m_fogHeightEnd = c.heightEnd;
        DrawSurfaces([](glm::uvec2) { return DISTANCE; });
        const std::vector<glm::vec3> colors = drawFog();
        const View view = CurrentView();
        const float range = std::max(c.heightEnd - c.heightStart, 0.0f);
        const auto relativeDensity = [&](float height) {
            if (range == 0.0f)
                return height < c.heightStart ? 1.0f : 0.0f;
            return std::clamp((c.heightStart + range - height) / range, 0.0f, 1.0f);
        };
        ExpectImage(
            colors,
            [&](glm::uvec2 pixel) {
                const glm::vec3 direction = RayDirection(view, pixel);
                constexpr int STEPS = 4000;
                float sum = 0.0f;
                for (int i = 0; i < STEPS; ++i)
                {
                    const float t = START + (DISTANCE - START) * (float(i) + 0.5f) / float(STEPS);
                    sum += relativeDensity(view.eye.y + direction.y * t);
                }
                return Fogged(1.0f - Transmittance(DENSITY * sum / float(STEPS), DISTANCE - START));
            },
            c.name);
    }
}

// The sky (far depth) keeps its colour while sky pixels are skipped; otherwise it is as far as
// the far plane and all but hidden by the fog. Surfaces are fogged either way.
TEST_F(FogScatteringTest, SkyIsKeptOnlyWhenSkipped)
{
    const float SURFACE = 10.0f;
    const auto distance = [&](glm::uvec2 pixel) { return pixel.y < SIZE / 2 ? SURFACE : INFINITY; };
    const glm::vec3 surface = Fogged(1.0f - Transmittance(0.1f, SURFACE - 2.0f));
    for (const bool skip : {true, false})
    {
        m_fog->m_skipSkyPixels = skip;
        DrawSurfaces(distance);
        const std::vector<glm::vec3> colors = drawFog();
        const std::string name = skip ? "skipped" : "fogged";
        ExpectImage(
            colors,
            [&](glm::uvec2 pixel) {
                if (pixel.y < SIZE / 2)
                    return surface;
                // At least 98 units of fog of density 0.1 before the far plane.
                return skip ? BACKGROUND : Fogged(1.0f - Transmittance(0.1f, FAR - 2.0f));
            },
            name);
    }
}

// The blend amount scales how much of the fog covers the image; 0 leaves the image exactly as it
// was, also with a bright sun and the sky fogged.
TEST_F(FogScatteringTest, BlendAmountScalesTheFog)
{
    const auto distance = [](glm::uvec2 pixel) { return pixel.y + 1 == SIZE ? INFINITY : 3.0f + float(pixel.x); };
    const struct
    {
        const char* name;
        float blend;
        float sun;
        bool skipSky;
    } cases[] = {
        {"blend 1", 1.0f, 0.0f, true},
        {"blend 0.25", 0.25f, 0.0f, true},
        {"blend 0", 0.0f, 0.0f, true},
        {"blend 0, sun and sky", 0.0f, 4.0f, false},
    };
    for (const auto& c : cases)
    {
        m_fog->m_blendAmount = c.blend;
        m_fog->m_sunColor = glm::vec3(c.sun);
        m_fog->m_skipSkyPixels = c.skipSky;
        DrawSurfaces(distance);
        const std::vector<glm::vec3> before = ReadColors();
        const std::vector<glm::vec3> colors = drawFog();
        if (c.blend == 0.0f)
        {
            EXPECT_EQ(colors, before) << c.name;
            continue;
        }
        ExpectImage(
            colors,
            [&](glm::uvec2 pixel) {
                const float d = distance(pixel);
                return std::isinf(d) ? BACKGROUND : Fogged(c.blend * (1.0f - Transmittance(0.1f, d - 2.0f)));
            },
            c.name);
    }
}

// Sunlight scattered by the fog brightens it where the view looks towards the sun, in the sun's
// colour; with the sun behind the camera the fog keeps close to its own colour.
TEST_F(FogScatteringTest, SunBrightensTheFogTowardsTheSun)
{
    const glm::vec3 fogColor(0.05f);
    const glm::vec3 sunColor(1.0f, 0.6f, 0.3f);
    // A little left of and above the view direction (-z).
    const float azimuth = 0.95f;
    const float elevation = 0.05f;
    m_fog->m_fogColor = fogColor;
    m_fog->m_sunColor = sunColor;
    m_fog->m_fogDensity = 20.0f;
    m_fog->m_sunAzimuth = azimuth;
    m_fog->m_sunElevation = elevation;
    DrawSurfaces([](glm::uvec2) { return 90.0f; });
    const std::vector<glm::vec3> towards = drawFog();

    const View view = CurrentView();
    const glm::vec4 clip =
        view.viewProjection * glm::vec4(view.eye + FogScattering::ComputeSunDirection(azimuth, elevation), 1.0f);
    const glm::vec2 sunPixel = (glm::vec2(clip) / clip.w * 0.5f + 0.5f) * float(SIZE);
    ASSERT_LT(sunPixel.x, float(SIZE / 2)) << "the sun lies left of the centre";
    ASSERT_GT(sunPixel.y, float(SIZE / 2)) << "the sun lies above the centre";
    glm::uvec2 brightest(0);
    for (uint y = 0; y < SIZE; ++y)
        for (uint x = 0; x < SIZE; ++x)
            if (At(towards, {x, y}).r > At(towards, brightest).r)
                brightest = {x, y};
    EXPECT_NEAR(float(brightest.x) + 0.5f, sunPixel.x, 1.0f);
    EXPECT_NEAR(float(brightest.y) + 0.5f, sunPixel.y, 1.0f);
    const glm::vec3 glow = At(towards, brightest) - fogColor;
    EXPECT_GT(glow.r, 0.5f) << "the fog glows towards the sun";
    EXPECT_NEAR(glow.g / glow.r, sunColor.g / sunColor.r, 0.01f) << "in the sun's colour";
    EXPECT_NEAR(glow.b / glow.r, sunColor.b / sunColor.r, 0.01f) << "in the sun's colour";
    const glm::vec3 corner = At(towards, {SIZE - 1, 0}) - fogColor;
    EXPECT_LT(corner.r, glow.r * 0.5f) << "the glow fades away from the sun";

    m_fog->m_sunAzimuth = 0.0f;
    m_fog->m_sunElevation = 0.0f;
    DrawSurfaces([](glm::uvec2) { return 90.0f; });
    const std::vector<glm::vec3> behind = drawFog();
    for (const glm::vec3& color : behind)
        ASSERT_LT(color.r - fogColor.r, glow.r * 0.1f) << "the sun behind the camera";
}

// The draw is one fullscreen pass in its debug group that leaves the render state as it found
// it and keeps the colour and depth targets in use; a draw that fails ends the pass with its
// code, logged, and the state is put back all the same.
TEST_F(FogScatteringTest, DrawRestoresTheStateAndReportsAFailedDraw)
{
    DrawSurfaces([](glm::uvec2) { return 30.0f; });
    for (GBuffer target : {GBUFFER_COLOR, GBUFFER_DEPTH})
        GeometryBuffer::s_bufferRequests[target] = 0;
    Program* const program = RenderInterface::s_program;
    GraphicsPipelineState* const state = RenderInterface::s_graphicsPipelineState;
    const Camera camera = RenderInterface::s_camera;
    {
        const DebugGroupRecorder groups;
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
        EXPECT_EQ(m_fog->postProcess(*m_scene), ERROR_CODE_NONE);
        EXPECT_EQ(groups.count("FogScattering"), 1u);
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    EXPECT_EQ(RenderInterface::s_program, program);
    EXPECT_EQ(RenderInterface::s_graphicsPipelineState, state);
    EXPECT_EQ(RenderInterface::s_camera.m_eye, camera.m_eye);
    EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_COLOR], 2u);
    EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_DEPTH], 2u);
    EXPECT_NE(At(ReadColors(), {SIZE / 2, SIZE / 2}), BACKGROUND) << "the fog was drawn";

    DrawSurfaces([](glm::uvec2) { return 30.0f; });
    const std::vector<glm::vec3> before = ReadColors();
    GLint groupDepth = 0;
    glGetIntegerv(GL_DEBUG_GROUP_STACK_DEPTH, &groupDepth);
    // No draw command can be had for the rest of this frame.
    RenderInterface::s_drawCommandBufferPool[GetFrameSlot()].m_allocationOffset = 0xFFFFFFF0u;
    {
        const LogCapture log;
        EXPECT_EQ(m_fog->postProcess(*m_scene), ERROR_CODE_OUT_OF_MEMORY);
        EXPECT_EQ(log.count("`Rendering::RenderInterface::DrawFullscreenQuad()' failed"), 1u);
    }
    GLint groupDepthAfter = 0;
    glGetIntegerv(GL_DEBUG_GROUP_STACK_DEPTH, &groupDepthAfter);
    EXPECT_EQ(groupDepthAfter, groupDepth) << "the group is closed";
    EXPECT_EQ(RenderInterface::s_program, program);
    EXPECT_EQ(RenderInterface::s_graphicsPipelineState, state);
    EXPECT_EQ(ReadColors(), before) << "nothing was drawn";
}

// In a whole frame, through the lighting system: the ground seen at a slant fades into the fog
// colour with distance, far ground more than near ground, and the sky is kept.
TEST_F(FogScatteringTest, FrameFogsTheFarGroundMost)
{
    addGroundAndCube();
    Camera& camera = Rendering::RenderInterface::s_camera;
    camera.m_eye = glm::vec3(0.0f, 2.0f, 9.0f);
    camera.m_center = glm::vec3(0.0f, 0.5f, 0.0f);
    camera.m_up = glm::vec3(0.0f, 1.0f, 0.0f);
    m_fog.reset();

    const auto frame = [&]() {
        EXPECT_EQ(lightingFrame(), ERROR_CODE_NONE);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        return ReadColors();
    };
    const std::vector<glm::vec3> clear = frame();
    const std::vector<float> depths = ReadTexture(GeometryBuffer::Get(GBUFFER_DEPTH), SIZE, SIZE, 1);

    FogScattering* fog = addStandalone<FogScattering>();
    ASSERT_NE(fog, nullptr);
    fog->m_fogColor = glm::vec3(0.0f, 1.0f, 0.0f);
    fog->m_fogDistanceStart = 0.0f;
    fog->m_fogDensity = 1.0f;
    const std::vector<glm::vec3> fogged = frame();

    // Near ground at the bottom of the image, far ground towards the horizon.
    const glm::uvec2 nearGround(SIZE / 2 + 16, 2);
    uint farRow = 2;
    while (farRow + 1 < SIZE && depths[size_t(farRow + 1) * SIZE + nearGround.x] < 1.0f)
        ++farRow;
    ASSERT_GT(farRow, 20u) << "the ground reaches up the image";
    const glm::uvec2 farGround(nearGround.x, farRow);
    const auto share = [&](glm::uvec2 pixel) {
        // How far the pixel moved from its clear colour towards the fog colour.
        const glm::vec3 before = At(clear, pixel);
        return glm::length(At(fogged, pixel) - before) / glm::length(fog->m_fogColor - before);
    };
    EXPECT_GT(share(nearGround), 0.01f);
    EXPECT_GT(share(farGround), share(nearGround) + 0.1f);
    const glm::uvec2 sky(nearGround.x, SIZE - 1);
    ASSERT_EQ(depths[size_t(sky.y) * SIZE + sky.x], 1.0f);
    EXPECT_EQ(At(fogged, sky), At(clear, sky)) << "the sky is skipped";
}
