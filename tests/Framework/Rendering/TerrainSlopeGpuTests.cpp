// The terrain's per-pixel slope, read back from a kernel that takes it as the G-buffer pass does,
// beside the central differences that pass first took it with (kept in the kernel as the
// reference), over a grid of the terrain: the normals the two give must agree, and the slope of a
// height function whose slope is known must be it.
#include "CommandTestSupport.h"
#include "TerrainSlopeReaderSupport.h"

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
    constexpr uint SIDE = TestSupport::TERRAIN_SLOPE_SIDE;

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

    using TestSupport::AngleDegrees;
    using TestSupport::TerrainNormal;
    using TerrainSlopeTest = TestSupport::TerrainSlopeReading<TestSupport::CommandGpuTest>;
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
    for (const auto& c : cases)
    {
        const std::vector<TestSupport::TerrainSlopeSample> slopes = ReadSlopes(c.source);
        ASSERT_EQ(slopes.size(), size_t(SIDE * SIDE)) << c.name;
        const TestSupport::SlopeAgreement agreement =
            TestSupport::MeasureAgreement(slopes, &TestSupport::TerrainSlopeSample::m_slope);
        RecordProperty(c.name, agreement.text());
        EXPECT_GT(agreement.m_steepest, 10.0f) << c.name << ": the normals lean enough to tell apart";
        EXPECT_TRUE(agreement.holds()) << c.name << ": " << agreement.text();
        float worstExact = 0.0f;
        for (uint i = 0; c.exact && i < SIDE * SIDE; ++i)
        {
            const glm::vec2 uv = (glm::vec2(float(i % SIDE), float(i / SIDE)) + glm::vec2(0.37f, 0.61f)) / float(SIDE);
            worstExact = std::max(worstExact, AngleDegrees(TerrainNormal(c.exact(uv)), TerrainNormal(slopes[i].m_slope)));
        }
        EXPECT_LT(worstExact, TestSupport::SlopeAgreement::ROOM_DEGREES) << c.name << ": against the known slope";
    }
}

// The ocean's octaves written out give the waves of the loop they were written as. The compiler
// folds the written-out octaves' constant products (the frequency's 1.9s, the amplitude's 0.22s)
// where the loop rounded each step: a frequency a last bit off moves the finest waves by about a
// hundred-thousandth of their length, which tilts their normals by hundredths of a degree at most,
// a few thousandths on the mean; a step of the octave gone wrong tilts them by degrees.
TEST_F(TerrainSlopeTest, TheOceansOctavesWrittenOutGiveTheWavesOfTheirLoop)
{
    // Every value the reader writes, the references included.
    const auto values = [](const std::vector<TestSupport::TerrainSlopeSample>& samples) {
        std::vector<glm::vec2> all;
        for (const TestSupport::TerrainSlopeSample& sample : samples)
            all.insert(all.end(), {sample.m_reference, sample.m_finerReference, sample.m_slope});
        return all;
    };
    const std::vector<glm::vec2> looped = values(ReadSlopes(HarbourWaterSource(true)));
    const std::vector<glm::vec2> written = values(ReadSlopes(HarbourWaterSource()));
    ASSERT_EQ(looped.size(), size_t(3 * SIDE * SIDE));
    ASSERT_EQ(written.size(), looped.size());
    float worst = 0.0f;
    float steepest = 0.0f;
    double total = 0.0;
    for (size_t i = 0; i < looped.size(); ++i)
    {
        ASSERT_TRUE(std::isfinite(written[i].x) && std::isfinite(written[i].y)) << i;
        const float angle = AngleDegrees(TerrainNormal(looped[i]), TerrainNormal(written[i]));
        worst = std::max(worst, angle);
        total += angle;
        steepest = std::max(steepest, AngleDegrees(TerrainNormal(looped[i]), glm::vec3(0.0f, 1.0f, 0.0f)));
    }
    const float mean = float(total / double(looped.size()));
    RecordProperty("worst and mean degrees", std::to_string(worst) + ", " + std::to_string(mean));
    EXPECT_LT(worst, 0.5f);
    EXPECT_LT(mean, 0.05f);
    EXPECT_GT(steepest, 10.0f) << "the waves slope";
}
