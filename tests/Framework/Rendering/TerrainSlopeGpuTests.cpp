// The terrain's per-pixel slope, read back from a kernel that takes it as the G-buffer pass does,
// beside the central differences that pass first took it with (kept in the kernel as the
// reference), over a grid of the terrain: the normals the two give must agree, and the slope of a
// height function whose slope is known must be it.
#include "CommandTestSupport.h"

#include "Rendering/RenderInterface.h"
#include "Runtime/GeneratorNodes.h"

#include <glm/geometric.hpp>
#include <glm/vec2.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace Rendering;

namespace
{
    constexpr uint SIDE = 64;
    // The terrain's extent in its mesh's XZ plane: a slope per unit of uv over this is the rise
    // per unit of the mesh.
    constexpr float EXTENT = 200.0f;
    constexpr float DEGREES = 57.29578f;

    class TerrainSlopeReaderProgram : public ProgramDeclaration<TerrainSlopeReaderProgram>
    {
    public:
        static constexpr const char* s_name = "TerrainSlopeReader";

        TerrainSlopeReaderProgram() { declare(); }

        void declareParameters()
        {
            DeclareParameter(m_outputIndex, "Output", SHADER_PARAMETER_ACCESS_WRITE);
            DeclareParameter(m_sideIndex, "Side", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_terrainShaderIndex, "TerrainShader", SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_outputIndex;
        uint m_sideIndex;
        uint m_terrainShaderIndex;
    };

    // The ocean's octaves as a loop, as its body was first written: the engine's lines before and
    // after the octaves (its body without any) around the loop the engine now writes out.
    void AppendLoopedOceanBody(std::string& text, uint octaveCount)
    {
        std::string body;
        Runtime::OceanGeneratorNode::AppendOceanBody(body, 0);
        const std::string result = "    result = vec4(h);\r\n";
        ASSERT_EQ(body.size() - body.rfind(result), result.size()) << body;
        text += body.substr(0, body.size() - result.size());
        text += "    for(uint i = 0; i < " + std::to_string(octaveCount) + "; ++i)\r\n"
                "    {\r\n"
                "        d = sea_octave((uv + time) * freq, choppy);\r\n"
                "        d += sea_octave((uv - time) * freq, choppy);\r\n"
                "        h += d * amp;\r\n"
                "        uv *= sea_octave_m;\r\n"
                "        freq *= 1.9f;\r\n"
                "        amp *= 0.22f;\r\n"
                "        choppy = mix(choppy, 1.0f, 0.2f);\r\n"
                "    }\r\n" +
                result;
    }

    // The harbour's water as the show builds it: choppy ocean waves with a noise swell added at
    // 0.4, at a height scale of 2, from the generators' own bodies at the show's settings (or
    // with the ocean's octaves in a loop).
    std::string HarbourWaterSource(bool loopedOcean = false)
    {
        // The parameters as the engine passes them, known only when the kernel runs: the reader's
        // side over its own value is 1.
        std::string text = "#define RUNTIME_ONE (float(Side) / " + std::to_string(SIDE) + ".0)\n";
        text += Runtime::OceanGeneratorNode::PROLOGUE;
        text += "vec4 Chop(vec3 uvw)\n{\n    const vec4 OceanParams = vec4(0.16, 4.0, 37.5, 40.0) * RUNTIME_ONE;\n"
                "    vec4 result;\n";
        if (loopedOcean)
            AppendLoopedOceanBody(text, 5);
        else
            Runtime::OceanGeneratorNode::AppendOceanBody(text, 5);
        text += "    return result;\n}\n\nvec4 Swell(vec3 uvw)\n{\n    const vec4 NoiseParams = vec4(3.0, 18.75, 0.5, 2.0);\n"
                "    vec4 result;\n";
        Runtime::NoiseGeneratorNode::AppendNoiseBody(text, 3);
        text += "    return result;\n}\n\nfloat main(in vec2 uv)\n{\n    const vec3 uvw = vec3(uv, 0.5);\n"
                "    return 2.0 * (Chop(uvw).x + 0.4 * Swell(uvw).x);\n}\n";
        return text;
    }

    glm::vec3 Normal(glm::vec2 slope)
    {
        return glm::normalize(glm::vec3(-slope.x / EXTENT, 1.0f, -slope.y / EXTENT));
    }

    float AngleDegrees(const glm::vec3& a, const glm::vec3& b)
    {
        return std::acos(std::clamp(glm::dot(a, b), -1.0f, 1.0f)) * DEGREES;
    }

    class TerrainSlopeTest : public TestSupport::CommandGpuTest
    {
    protected:
        static void SetUpTestSuite()
        {
            CommandGpuTest::SetUpTestSuite();
            s_suiteMedia->install("TerrainSlopeReader.comp");
            for (const char* include : {"TerrainSlope.glsl", "GeneratorFunctions.glsl", "Blend.glsl"})
                s_suiteMedia->installEngineShader(include);
        }

        // Per grid point, the reference slope, the finer reference and the slope of the height
        // function in `source`.
        std::vector<glm::vec2> ReadSlopes(const std::string& source)
        {
            static const Kernel s_readSlopes("ReadSlopes", 64);
            TerrainSlopeReaderProgram program;
            ReloadSources(program);
            Shader shader;
            EXPECT_EQ(shader.create(source.c_str(), "main"), ERROR_CODE_NONE);
            StorageBuffer<glm::vec2> output;
            EXPECT_EQ(output.create(3 * SIDE * SIDE), ERROR_CODE_NONE);
            program.getParameter(program.m_outputIndex).setBuffer(&output);
            program.getParameter(program.m_sideIndex).setValue(SIDE);
            program.getParameter(program.m_terrainShaderIndex).setShader(&shader);
            Dispatch(program, s_readSlopes, SIDE * SIDE / 64);
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            std::vector<glm::vec2> slopes = TestSupport::ReadBuffer<glm::vec2>(output);
            program.resetBindings();
            shader.destroy();
            return slopes;
        }
    };
} // namespace

// The normals agree with the reference's as closely as the reference agrees with itself taken
// a quarter as wide: a height function with kinks (the waves' crests) has no one slope there,
// and the width of a difference picks one. Where the slope is known, both slopes are it.
TEST_F(TerrainSlopeTest, TheSlopeGivesTheNormalsOfCentralDifferences)
{
    using Slope = std::function<glm::vec2(glm::vec2)>;
    const struct
    {
        const char* name;
        std::string source;
        Slope exact;
    } cases[] = {
        {"the harbour's water", HarbourWaterSource(), nullptr},
        {"a tilted plane", "float main(in vec2 uv) { return 400.0 * uv.x - 60.0 * uv.y + 3.0; }",
         [](glm::vec2) { return glm::vec2(400.0f, -60.0f); }},
        {"long waves", "float main(in vec2 uv) { return 4.0 * sin(50.0 * uv.x) * cos(30.0 * uv.y); }",
         [](glm::vec2 uv) {
             return glm::vec2(200.0f * std::cos(50.0f * uv.x) * std::cos(30.0f * uv.y),
                              -120.0f * std::sin(50.0f * uv.x) * std::sin(30.0f * uv.y));
         }},
    };
    // Where the references agree, a little room for the half step and the heights' rounding.
    constexpr float ROOM_DEGREES = 0.1f;
    for (const auto& c : cases)
    {
        const std::vector<glm::vec2> slopes = ReadSlopes(c.source);
        ASSERT_EQ(slopes.size(), size_t(3 * SIDE * SIDE)) << c.name;
        float worst = 0.0f;
        float worstFiner = 0.0f;
        double total = 0.0;
        double totalFiner = 0.0;
        float steepest = 0.0f;
        float worstExact = 0.0f;
        for (uint i = 0; i < SIDE * SIDE; ++i)
        {
            const glm::vec3 reference = Normal(slopes[3 * i]);
            const glm::vec3 finer = Normal(slopes[3 * i + 1]);
            const glm::vec2 slope = slopes[3 * i + 2];
            ASSERT_TRUE(std::isfinite(slope.x) && std::isfinite(slope.y)) << c.name << ", point " << i;
            const float angle = AngleDegrees(reference, Normal(slope));
            const float finerAngle = AngleDegrees(reference, finer);
            worst = std::max(worst, angle);
            worstFiner = std::max(worstFiner, finerAngle);
            total += angle;
            totalFiner += finerAngle;
            steepest = std::max(steepest, AngleDegrees(reference, glm::vec3(0.0f, 1.0f, 0.0f)));
            if (c.exact)
            {
                const glm::vec2 uv = (glm::vec2(float(i % SIDE), float(i / SIDE)) + glm::vec2(0.37f, 0.61f)) / float(SIDE);
                worstExact = std::max(worstExact, AngleDegrees(Normal(c.exact(uv)), Normal(slope)));
            }
        }
        const float mean = float(total / (SIDE * SIDE));
        const float meanFiner = float(totalFiner / (SIDE * SIDE));
        RecordProperty(std::string(c.name) + ": worst and mean degrees, the finer reference's",
                       std::to_string(worst) + ", " + std::to_string(mean) + "; " + std::to_string(worstFiner) + ", " +
                           std::to_string(meanFiner));
        EXPECT_GT(steepest, 10.0f) << c.name << ": the normals lean enough to tell apart";
        EXPECT_LT(worst, 1.5f * worstFiner + ROOM_DEGREES) << c.name;
        EXPECT_LT(mean, 1.5f * meanFiner + 0.1f * ROOM_DEGREES) << c.name;
        EXPECT_LT(worstExact, ROOM_DEGREES) << c.name << ": against the known slope";
    }
}

// The ocean's octaves written out give the waves of the loop they were written as. The compiler
// folds the written-out octaves' constant products (the frequency's 1.9s, the amplitude's 0.22s)
// where the loop rounded each step: a frequency a last bit off moves the finest waves by about a
// hundred-thousandth of their length, which tilts their normals by hundredths of a degree at most,
// a few thousandths on the mean; a step of the octave gone wrong tilts them by degrees.
TEST_F(TerrainSlopeTest, TheOceansOctavesWrittenOutGiveTheWavesOfTheirLoop)
{
    const std::vector<glm::vec2> looped = ReadSlopes(HarbourWaterSource(true));
    const std::vector<glm::vec2> written = ReadSlopes(HarbourWaterSource());
    ASSERT_EQ(looped.size(), size_t(3 * SIDE * SIDE));
    ASSERT_EQ(written.size(), looped.size());
    float worst = 0.0f;
    float steepest = 0.0f;
    double total = 0.0;
    for (size_t i = 0; i < looped.size(); ++i)
    {
        ASSERT_TRUE(std::isfinite(written[i].x) && std::isfinite(written[i].y)) << i;
        const float angle = AngleDegrees(Normal(looped[i]), Normal(written[i]));
        worst = std::max(worst, angle);
        total += angle;
        steepest = std::max(steepest, AngleDegrees(Normal(looped[i]), glm::vec3(0.0f, 1.0f, 0.0f)));
    }
    const float mean = float(total / double(looped.size()));
    RecordProperty("worst and mean degrees", std::to_string(worst) + ", " + std::to_string(mean));
    EXPECT_LT(worst, 0.5f);
    EXPECT_LT(mean, 0.05f);
    EXPECT_GT(steepest, 10.0f) << "the waves slope";
}
