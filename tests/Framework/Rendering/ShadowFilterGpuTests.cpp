// A light's filtered shadow, read back from a kernel that takes it as the shadow pass does, beside
// the nine bilinearly filtered taps that pass first took it with (kept in the kernel as the
// reference), at random positions over a map of random depths and a little past its edges.
#include "CommandTestSupport.h"

#include "Rendering/RenderInterface.h"

#include <glm/vec2.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace Rendering;

namespace
{
    constexpr uint MAP_SIZE = 37;
    constexpr uint LAYERS = 2;
    constexpr uint SAMPLES = 4096;

    class ShadowFilterReaderProgram : public ProgramDeclaration<ShadowFilterReaderProgram>
    {
    public:
        static constexpr const char* s_name = "ShadowFilterReader";

        ShadowFilterReaderProgram() { declare(); }

        void declareParameters()
        {
            DeclareParameter(m_outputIndex, "Output", SHADER_PARAMETER_ACCESS_WRITE);
            DeclareParameter(m_countIndex, "Count", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_shadowMapIndex, "ShadowMap", SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_outputIndex;
        uint m_countIndex;
        uint m_shadowMapIndex;
    };

    class ShadowFilterTest : public TestSupport::CommandGpuTest
    {
    protected:
        static void SetUpTestSuite()
        {
            CommandGpuTest::SetUpTestSuite();
            s_suiteMedia->install("ShadowFilterReader.comp");
            s_suiteMedia->installEngineShader("ShadowFilter.glsl");
        }
    };
} // namespace

// The four gathers give the nine taps' mean: every compared texel carries its weight, in its
// place, at the map's edges too.
TEST_F(ShadowFilterTest, FourGathersGiveTheMeanOfTheNineFilteredTaps)
{
    Texture2DArray map;
    ASSERT_EQ(map.create(MAP_SIZE, MAP_SIZE, LAYERS, TEXEL_FORMAT_DEPTH32F), ERROR_CODE_NONE);
    std::vector<float> depths(size_t(MAP_SIZE) * MAP_SIZE * LAYERS);
    uint seed = 7;
    for (float& depth : depths)
    {
        seed = seed * 1664525u + 1013904223u;
        depth = float(seed >> 8) / float(1u << 24);
    }
    glTextureSubImage3D(map.getTexture(), 0, 0, 0, 0, GLsizei(MAP_SIZE), GLsizei(MAP_SIZE), GLsizei(LAYERS),
                        GL_DEPTH_COMPONENT, GL_FLOAT, depths.data());
    SamplerState sampler;
    ASSERT_EQ(sampler.createShadow(SamplerState::TEXTURE_FILTER_LINEAR,
                                   SamplerState::TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR),
              ERROR_CODE_NONE);

    static const Kernel s_readShadows("ReadShadows", 64);
    ShadowFilterReaderProgram program;
    ReloadSources(program);
    StorageBuffer<glm::vec2> output;
    ASSERT_EQ(output.create(SAMPLES), ERROR_CODE_NONE);
    program.getParameter(program.m_outputIndex).setBuffer(&output);
    program.getParameter(program.m_countIndex).setValue(SAMPLES);
    program.getParameter(program.m_shadowMapIndex).setTexture(&map, &sampler);
    Dispatch(program, s_readShadows, SAMPLES / 64);
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    const std::vector<glm::vec2> values = TestSupport::ReadBuffer<glm::vec2>(output);
    program.resetBindings();
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    ASSERT_EQ(values.size(), size_t(SAMPLES));

    float worst = 0.0f;
    uint partial = 0;
    for (uint i = 0; i < SAMPLES; ++i)
    {
        const glm::vec2 value = values[i];
        ASSERT_NEAR(value.y, value.x, 1e-5f) << "sample " << i;
        worst = std::max(worst, std::fabs(value.y - value.x));
        partial += value.x > 0.05f && value.x < 0.95f ? 1u : 0u;
    }
    RecordProperty("worst difference", std::to_string(worst));
    EXPECT_GT(partial, SAMPLES / 2) << "most samples fall between lit and shadowed";
    sampler.destroy();
    map.destroy();
}
