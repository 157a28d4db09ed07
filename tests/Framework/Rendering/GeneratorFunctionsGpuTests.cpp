// The generators' noise, read back from a kernel that takes it beside its first form (kept in
// the kernel as the reference): sharing the hash's products between a cell's corners must pick
// the same gradients, so the values agree but for the rounding of their sums.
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
    constexpr uint COUNT = 4096;
    // A corner with another gradient moves the value by about 0.1; reordered sums, by 1e-7.
    constexpr float ROUNDING = 1e-6f;

    class NoiseReferenceProgram : public ProgramDeclaration<NoiseReferenceProgram>
    {
    public:
        static constexpr const char* s_name = "NoiseReference";

        NoiseReferenceProgram() { declare(); }

        void declareParameters()
        {
            DeclareParameter(m_outputIndex, "Output", SHADER_PARAMETER_ACCESS_WRITE);
            DeclareParameter(m_countIndex, "Count", SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_outputIndex;
        uint m_countIndex;
    };

    using GeneratorFunctionsTest = TestSupport::CommandGpuTest;
} // namespace

TEST_F(GeneratorFunctionsTest, NoiseGivesTheValuesOfItsFirstForm)
{
    s_suiteMedia->install("NoiseReference.comp");
    for (const char* include : {"GeneratorFunctions.glsl", "Blend.glsl"})
        s_suiteMedia->installEngineShader(include);
    NoiseReferenceProgram program;
    ReloadSources(program);
    static const Kernel s_readNoise("ReadNoise", 64);
    StorageBuffer<glm::vec2> output;
    ASSERT_EQ(output.create(COUNT), ERROR_CODE_NONE);
    program.getParameter(program.m_outputIndex).setBuffer(&output);
    program.getParameter(program.m_countIndex).setValue(COUNT);
    Dispatch(program, s_readNoise, COUNT / 64);
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    const std::vector<glm::vec2> values = TestSupport::ReadBuffer<glm::vec2>(output);
    program.resetBindings();

    ASSERT_EQ(values.size(), size_t(COUNT));
    float spread = 0.0f;
    uint differing = 0;
    for (uint i = 0; i < COUNT; ++i)
    {
        spread = std::max(spread, std::fabs(values[i].x));
        if (!(std::fabs(values[i].y - values[i].x) <= ROUNDING) && differing++ < 5)
            ADD_FAILURE() << "point " << i << ": " << values[i].y << " where the reference gives " << values[i].x;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_GT(spread, 0.3f) << "the noise varies";
}
