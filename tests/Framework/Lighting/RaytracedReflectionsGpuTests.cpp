#include "../ContainerTestSupport.h"
#include "../Rendering/LightGpuTestSupport.h"
#include "../Rendering/ShaderGpuTestSupport.h"
#include "LightingFrameTestSupport.h"
#include "LightingTestSupport.h"

#include "Lighting/RaytracedGI.h"
#include "Lighting/RaytracedReflections.h"
#include "Rendering/Program.h"
#include "Rendering/TextureCache.h"

#include <GL/glew.h>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace Rendering;
using Lighting::RaytracedGI;
using Lighting::RaytracedReflectionsProgram;
using TestSupport::DebugGroupRecorder;
using TestSupport::LogCapture;

namespace
{
    constexpr const char* PASSES[] = {"InterpolateSpecular", "ResolveSpecular", "ReprojectSpecular", "FilterSpecular"};
    const glm::vec3 DIFFUSE_LIGHT{0.0f, 0.6f, 0.0f};

    // The probe frame around a unit normal and the hemisphere direction of a block position, as
    // the probes are laid out (RadianceRecords.glsl).
    glm::mat3 ProbeBasis(const glm::vec3& normal)
    {
        const float s = normal.z >= 0.0f ? 1.0f : -1.0f;
        const float a = -1.0f / (s + normal.z);
        const float b = normal.x * normal.y * a;
        return glm::mat3(glm::vec3(1.0f + s * normal.x * normal.x * a, s * b, -s * normal.x),
                         glm::vec3(b, s + normal.y * normal.y * a, -normal.y), normal);
    }

    glm::vec3 ProbeTexelDirection(const glm::vec2& position)
    {
        const glm::vec2 uv = position / 4.0f - 1.0f;
        const glm::vec2 xy = glm::vec2(uv.x + uv.y, uv.x - uv.y) * 0.5f;
        return glm::normalize(glm::vec3(xy, 1.0f - std::abs(xy.x) - std::abs(xy.y)));
    }

    // Probe states of the mask.
    constexpr uint PROBE_STATE_NONE = 0;
    constexpr uint PROBE_STATE_TRACED = 3;

    using RadianceField = std::function<glm::vec3(const glm::vec3&)>;

    // Light from above the horizon is red, from below blue.
    glm::vec3 RedSkyBlueGround(const glm::vec3& direction)
    {
        return direction.y >= 0.0f ? glm::vec3(1.0f, 0.0f, 0.0f) : glm::vec3(0.0f, 0.0f, 1.0f);
    }

    // Every probe stands on the floor.
    const glm::vec3 FLOOR_NORMAL{0.0f, 1.0f, 0.0f};

    class RaytracedReflectionsTest : public TestSupport::LightingFrameGpuTest
    {
    public:
        void SetUp() override
        {
            LightingFrameGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            RaytracedReflectionsProgram::s_hasDiffuseSwitch.m_enabled = false;
            m_gi = FreeList<RaytracedGI>::Allocate(&*m_lighting);
            ASSERT_NE(m_gi, nullptr);
        }

        void TearDown() override
        {
            if (m_gi)
                FreeList<RaytracedGI>::Delete(m_gi);
            LightingFrameGpuTest::TearDown();
        }

        // A floor of the roughness that fills the view from above, drawn into the G-buffer with
        // the targets the reflections read.
        void drawFloor(float roughness, bool fromAbove = true)
        {
            const ObjectRef<Mesh> floor = Scene::CreatePlaneMesh(*m_scene, 1);
            addInstance(floor, glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)));
            if (HasFatalFailure())
                return;
            Material& material = *floor.resolve()->m_material.resolve();
            material.m_albedo = glm::vec3(0.5f);
            material.m_metallicity = 1.0f;
            material.m_roughness = roughness;
            Camera& camera = RenderInterface::s_camera;
            if (fromAbove)
                LookDownFromAbove();
            else
            {
                camera.m_eye = glm::vec3(0.0f, 2.0f, 6.0f);
                camera.m_center = glm::vec3(0.0f, 0.0f, 0.0f);
                camera.m_up = glm::vec3(0.0f, 1.0f, 0.0f);
            }
            for (GBuffer target :
                 {GBUFFER_DEPTH, GBUFFER_NORMAL, GBUFFER_DETAILS, GBUFFER_SPECULAR, GBUFFER_VELOCITY, GBUFFER_REFLECTIONS})
                GeometryBuffer::Fetch(target);
            ASSERT_EQ(turn(), ERROR_CODE_NONE);
            ASSERT_EQ(turn(), ERROR_CODE_NONE);
            ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
        }

        // What preDraw leaves for this frame at index 1 - m_bufferIndex: probes holding the field
        // (where `valid`), the diffuse light and an empty history.
        void givePreDrawResults(const RadianceField& field, bool valid = true)
        {
            const uint px = (SIZE + 7) / 8;
            const uint py = (SIZE + 7) / 8;
            const uint current = 1 - m_gi->m_bufferIndex;
            ASSERT_EQ(m_gi->m_probeBuffers[current].create(8 * px, 8 * py, TEXEL_FORMAT_RGBA16F), ERROR_CODE_NONE);
            std::vector<float> texels(size_t(64) * px * py * 4);
            for (uint y = 0; y < 8 * py; ++y)
                for (uint x = 0; x < 8 * px; ++x)
                {
                    const glm::vec3 direction =
                        ProbeBasis(FLOOR_NORMAL) * ProbeTexelDirection(glm::vec2(float(x % 8), float(y % 8)) + 0.5f);
                    const glm::vec3 radiance = field(direction);
                    float* texel = &texels[(size_t(y) * 8 * px + x) * 4];
                    texel[0] = radiance.r;
                    texel[1] = radiance.g;
                    texel[2] = radiance.b;
                    texel[3] = 1.0f;
                }
            glTextureSubImage2D(m_gi->m_probeBuffers[current].getTexture(), 0, 0, 0, GLsizei(8 * px), GLsizei(8 * py),
                                GL_RGBA, GL_FLOAT, texels.data());
            const uint levels = uint(std::bit_width(std::max(px, py)));
            ASSERT_EQ(m_gi->m_probeMaskBuffers[current].create(px, py, TEXEL_FORMAT_R32UI, levels), ERROR_CODE_NONE);
            const uint mask = valid ? PROBE_STATE_TRACED : PROBE_STATE_NONE;
            for (uint level = 0; level < levels; ++level)
                glClearTexImage(m_gi->m_probeMaskBuffers[current].getTexture(), GLint(level), GL_RED_INTEGER,
                                GL_UNSIGNED_INT, &mask);
            ASSERT_EQ(m_gi->m_diffuseBuffers[current].create(SIZE, SIZE, TEXEL_FORMAT_RGBA16F), ERROR_CODE_NONE);
            FillTexture(m_gi->m_diffuseBuffers[current], {DIFFUSE_LIGHT.r, DIFFUSE_LIGHT.g, DIFFUSE_LIGHT.b, 1.0f});
            ASSERT_EQ(m_gi->m_specularBuffer.create(SIZE, SIZE, TEXEL_FORMAT_RGBA16F), ERROR_CODE_NONE);
            FillTexture(m_gi->m_specularBuffer, {0.0f, 0.0f, 0.0f, 0.0f});
        }

        static std::vector<float> ReadTarget(GBuffer target)
        {
            return ReadTexture(GeometryBuffer::Get(target), SIZE, SIZE, 4);
        }

        static glm::vec4 At(const std::vector<float>& texels, uint x, uint y)
        {
            const float* texel = &texels[(size_t(y) * SIZE + x) * 4];
            return glm::vec4(texel[0], texel[1], texel[2], texel[3]);
        }

        static void ExpectBindingsCleared()
        {
            const RaytracedReflectionsProgram& program = Lighting::g_raytracedReflectionsProgram;
            for (uint i = 0; i < program.m_count; ++i)
                EXPECT_EQ(program.m_bindings[i].m_type, uint(SHADER_PARAMETER_TYPE_NONE))
                    << program.m_bindings[i].m_name;
        }

        RaytracedGI* m_gi = nullptr;
    };

    void ExpectNear(const glm::vec3& actual, const glm::vec3& expected, float tolerance, const std::string& what)
    {
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(actual[c], expected[c], tolerance) << what << ", channel " << c;
    }
}

// The four passes run in order, each in its own group inside "RaytracedReflections", in modes 1
// and 2 only; HAS_DIFFUSE is on for FilterSpecular exactly in mode 2 and given back its value
// afterwards, whatever that was. Intel GPUs and mode 0 draw nothing and keep the target.
TEST_F(RaytracedReflectionsTest, PassesAndTheDiffuseKeywordPerMode)
{
    drawFloor(0.2f);
    givePreDrawResults(&RedSkyBlueGround);
    const struct
    {
        const char* name;
        uint mode;
        bool intel;
        bool keywordBefore;
        std::vector<std::string> groups;
    } cases[] = {
        {"diffuse only", RaytracedGI::MODE_DIFFUSE_ONLY, false, false, {}},
        {"specular only",
         RaytracedGI::MODE_SPECULAR_ONLY,
         false,
         false,
         {"RaytracedReflections:0", "InterpolateSpecular:0", "ResolveSpecular:0", "ReprojectSpecular:0",
          "FilterSpecular:0"}},
        {"specular only, keyword on before",
         RaytracedGI::MODE_SPECULAR_ONLY,
         false,
         true,
         {"RaytracedReflections:1", "InterpolateSpecular:1", "ResolveSpecular:1", "ReprojectSpecular:1",
          "FilterSpecular:0"}},
        {"diffuse and specular",
         RaytracedGI::MODE_DIFFUSE_AND_SPECULAR,
         false,
         false,
         {"RaytracedReflections:0", "InterpolateSpecular:0", "ResolveSpecular:0", "ReprojectSpecular:0",
          "FilterSpecular:1"}},
        {"Intel", RaytracedGI::MODE_DIFFUSE_AND_SPECULAR, true, false, {}},
        {"mode past the last", 3, false, false, {}},
    };
    for (const auto& c : cases)
    {
        FillTexture(GeometryBuffer::Get(GBUFFER_REFLECTIONS), {0.25f, 0.5f, 0.75f, 1.0f});
        const std::vector<float> before = ReadTarget(GBUFFER_REFLECTIONS);
        m_gi->m_mode = c.mode;
        m_gi->m_isIntelGpu = c.intel;
        RaytracedReflectionsProgram::s_hasDiffuseSwitch.m_enabled = c.keywordBefore;
        // Each group with whether HAS_DIFFUSE was on as it opened.
        std::vector<std::string> groups;
        {
            DebugGroupRecorder recorder;
            recorder.m_onPush = [&](const std::string& name)
            { groups.push_back(name + (RaytracedReflectionsProgram::s_hasDiffuseSwitch.m_enabled ? ":1" : ":0")); };
            EXPECT_EQ(m_gi->drawDeferred(*m_scene), ERROR_CODE_NONE) << c.name;
        }
        EXPECT_EQ(groups, c.groups) << c.name;
        EXPECT_EQ(RaytracedReflectionsProgram::s_hasDiffuseSwitch.m_enabled, c.keywordBefore) << c.name;
        if (c.groups.empty())
            EXPECT_EQ(ReadTarget(GBUFFER_REFLECTIONS), before) << c.name << ": the target keeps what it held";
        else
            EXPECT_NE(ReadTarget(GBUFFER_REFLECTIONS), before) << c.name;
        ExpectBindingsCleared();
    }
}

// What the reflection target holds over a floor seen from above, whose mirror direction is up:
// the probes' light from above, leaning on this frame's diffuse light only in mode 2 and only as
// the surface gets rough, or where no probe holds anything.
TEST_F(RaytracedReflectionsTest, TheTargetHoldsTheProbesLightByModeAndRoughness)
{
    const glm::vec3 RED{1.0f, 0.0f, 0.0f};
    const struct
    {
        const char* name;
        uint mode;
        float roughness;
        bool probes;
        glm::vec3 expected;
    } cases[] = {
        {"glossy, specular only", RaytracedGI::MODE_SPECULAR_ONLY, 0.2f, true, RED},
        {"glossy, both", RaytracedGI::MODE_DIFFUSE_AND_SPECULAR, 0.2f, true, RED},
        {"rough, specular only: the probes alone", RaytracedGI::MODE_SPECULAR_ONLY, 1.0f, true, RED},
        {"rough, both: the diffuse light", RaytracedGI::MODE_DIFFUSE_AND_SPECULAR, 1.0f, true, DIFFUSE_LIGHT},
        {"no probe, specular only: nothing", RaytracedGI::MODE_SPECULAR_ONLY, 0.2f, false, glm::vec3(0.0f)},
        {"no probe, both: the diffuse light", RaytracedGI::MODE_DIFFUSE_AND_SPECULAR, 0.2f, false, DIFFUSE_LIGHT},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        drawFloor(c.roughness);
        givePreDrawResults(&RedSkyBlueGround, c.probes);
        m_gi->m_mode = c.mode;
        ASSERT_EQ(m_gi->drawDeferred(*m_scene), ERROR_CODE_NONE);
        const std::vector<float> reflections = ReadTarget(GBUFFER_REFLECTIONS);
        for (const glm::uvec2 pixel : {glm::uvec2(SIZE / 2), glm::uvec2(3, 60), glm::uvec2(61, 2)})
            ExpectNear(glm::vec3(At(reflections, pixel.x, pixel.y)), c.expected, 0.05f,
                       std::string(c.name) + " at " + std::to_string(pixel.x) + ", " + std::to_string(pixel.y));
    }
}

// Seen at a slant towards -z, a mirror floor reflects light that travels towards -z and up: the
// probe texels of those directions, not of their opposites.
TEST_F(RaytracedReflectionsTest, TheLookupFollowsTheMirrorDirection)
{
    drawFloor(0.05f, false);
    givePreDrawResults([](const glm::vec3& d) {
        return glm::vec3(std::max(d.y, 0.0f), std::max(-d.z, 0.0f), std::max(d.z, 0.0f));
    });
    m_gi->m_mode = RaytracedGI::MODE_SPECULAR_ONLY;
    ASSERT_EQ(m_gi->drawDeferred(*m_scene), ERROR_CODE_NONE);
    const std::vector<float> reflections = ReadTarget(GBUFFER_REFLECTIONS);
    // Rows below the horizon see the floor; the mirror direction there is about (0, 0.3, -0.95).
    for (const uint y : {4u, 12u, 20u})
    {
        const glm::vec4 texel = At(reflections, SIZE / 2, y);
        EXPECT_GT(texel.g, 0.5f) << "row " << y;
        EXPECT_GT(texel.r, 0.1f) << "row " << y;
        EXPECT_LT(texel.b, 0.05f) << "row " << y;
    }
}

// The history counts the frames it averages on the surface and stays empty on the sky; a history
// that was never written (NaN) does not reach the target.
TEST_F(RaytracedReflectionsTest, TheHistoryCountsFramesAndIgnoresGarbage)
{
    drawFloor(0.2f, false);
    givePreDrawResults(&RedSkyBlueGround);
    const float NaN = std::nanf("");
    FillTexture(m_gi->m_specularBuffer, {NaN, NaN, NaN, NaN});
    m_gi->m_mode = RaytracedGI::MODE_SPECULAR_ONLY;
    const glm::uvec2 floor(SIZE / 2, 8);
    const glm::uvec2 sky(SIZE / 2, SIZE - 2);
    for (const float frames : {1.0f, 2.0f, 3.0f})
    {
        ASSERT_EQ(m_gi->drawDeferred(*m_scene), ERROR_CODE_NONE);
        const std::vector<float> history = ReadTexture(m_gi->m_specularBuffer, SIZE, SIZE, 4);
        EXPECT_EQ(At(history, floor.x, floor.y).a, frames);
        EXPECT_EQ(At(history, sky.x, sky.y), glm::vec4(0.0f)) << "frame " << frames;
        const std::vector<float> reflections = ReadTarget(GBUFFER_REFLECTIONS);
        for (float value : reflections)
            ASSERT_TRUE(std::isfinite(value)) << "frame " << frames;
        ExpectNear(glm::vec3(At(reflections, floor.x, floor.y)), glm::vec3(1.0f, 0.0f, 0.0f), 0.05f, "floor");
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
    }
}

// Without this frame's probes and history (preDraw did not run) the call fails with code 3 and
// touches nothing.
TEST_F(RaytracedReflectionsTest, WithoutPreDrawResultsTheCallFails)
{
    drawFloor(0.2f);
    FillTexture(GeometryBuffer::Get(GBUFFER_REFLECTIONS), {0.25f, 0.5f, 0.75f, 1.0f});
    const std::vector<float> before = ReadTarget(GBUFFER_REFLECTIONS);
    const LogCapture log;
    const DebugGroupRecorder groups;
    EXPECT_EQ(m_gi->drawDeferred(*m_scene), ERROR_CODE_INVALID_OPERATION);
    EXPECT_EQ(log.count("Raytraced reflections have no 64x64 probes or history"), 1u);
    EXPECT_EQ(groups.count("InterpolateSpecular"), 0u);
    EXPECT_EQ(ReadTarget(GBUFFER_REFLECTIONS), before);
    ExpectBindingsCleared();
}

// Scratch textures that the cache cannot give end the call with code 7 before any pass: the
// target keeps what it held, and the keyword, the bindings and GL are as before.
TEST_F(RaytracedReflectionsTest, MissingScratchTexturesEndThePass)
{
    drawFloor(0.2f);
    givePreDrawResults(&RedSkyBlueGround);
    m_gi->m_mode = RaytracedGI::MODE_DIFFUSE_AND_SPECULAR;
    FillTexture(GeometryBuffer::Get(GBUFFER_REFLECTIONS), {0.25f, 0.5f, 0.75f, 1.0f});
    const std::vector<float> before = ReadTarget(GBUFFER_REFLECTIONS);
    TextureCache::Destroy();
    while (glGetError() != GL_NO_ERROR)
    {
    }
    {
        const LogCapture log;
        const DebugGroupRecorder groups;
        EXPECT_EQ(m_gi->drawDeferred(*m_scene), ERROR_CODE_OUT_OF_MEMORY);
        EXPECT_EQ(log.count("Raytraced reflections have no 64x64 scratch directions or colours"), 1u);
        for (const char* pass : PASSES)
            EXPECT_EQ(groups.count(pass), 0u) << pass;
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    EXPECT_EQ(ReadTarget(GBUFFER_REFLECTIONS), before);
    EXPECT_FALSE(RaytracedReflectionsProgram::s_hasDiffuseSwitch.m_enabled);
    ExpectBindingsCleared();
    ASSERT_EQ(TextureCache::Create(), ERROR_CODE_NONE);
}

// A FilterSpecular that fails only with HAS_DIFFUSE: mode 2 ends there with the dispatch's code,
// the target (which only that pass writes) keeps what it held, the keyword and the bindings are
// given back; mode 1 builds the other variant and succeeds.
TEST_F(RaytracedReflectionsTest, AFailingFilterRestoresTheKeyword)
{
    drawFloor(0.2f);
    givePreDrawResults(&RedSkyBlueGround);
    RaytracedReflectionsProgram& program = Lighting::g_raytracedReflectionsProgram;
    const TestSupport::BrokenStageScope broken(program, program.m_computeSource,
                                               "\n#if defined(HAS_DIFFUSE)\nthis is not glsl\n#endif\n");
    FillTexture(GeometryBuffer::Get(GBUFFER_REFLECTIONS), {0.25f, 0.5f, 0.75f, 1.0f});
    const std::vector<float> before = ReadTarget(GBUFFER_REFLECTIONS);
    m_gi->m_mode = RaytracedGI::MODE_DIFFUSE_AND_SPECULAR;
    {
        const LogCapture log;
        const DebugGroupRecorder groups;
        EXPECT_EQ(m_gi->drawDeferred(*m_scene), ERROR_CODE_INVALID_DATA);
        EXPECT_EQ(log.count("`Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)' failed"), 1u);
        for (const char* pass : PASSES)
            EXPECT_EQ(groups.count(pass), 1u) << pass;
    }
    EXPECT_EQ(ReadTarget(GBUFFER_REFLECTIONS), before);
    EXPECT_FALSE(RaytracedReflectionsProgram::s_hasDiffuseSwitch.m_enabled);
    ExpectBindingsCleared();

    m_gi->m_mode = RaytracedGI::MODE_SPECULAR_ONLY;
    EXPECT_EQ(m_gi->drawDeferred(*m_scene), ERROR_CODE_NONE);
    EXPECT_NE(ReadTarget(GBUFFER_REFLECTIONS), before);
}
