/*
 * Runs the film, colour, dispersion and glitch effects one at a time on a small frame, and checks
 * both what they bind and what they draw. A test adds an effect to the fixture's camera, changes
 * its fields and calls run, which composites from the frame into m_output under a PassRecorder and
 * returns the recorded pass. Tests of the image then read m_output back, often through graded,
 * which first fills the frame with one colour. The vignette switch is static, so the test that
 * changes it has to put it back.
 */
#include "CompositingTestSupport.h"

#include "Compositing/ChromaticDispersion.h"
#include "Compositing/ColorGrading.h"
#include "Compositing/FilmGrading.h"
#include "Compositing/Glitch.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace Compositing;
using TestSupport::PassRecorder;
using TestSupport::RecordedPass;

namespace
{
    // Side of the square frame and of the output. Texel (x, y) of an image read back is at index y
    // * SIZE + x.
    constexpr uint SIZE = 64;

    class GradingTest : public TestSupport::CompositingGpuTest
    {
    protected:
        void SetUp() override
        {
            CompositingGpuTest::SetUp();
            // A fatal failure in the base's SetUp returns only from that function, so it has to be
            // checked here before anything is built on it.
            if (HasFatalFailure())
                return;
            MakeFrame(SIZE, SIZE);
            ASSERT_EQ(m_output.create(SIZE, SIZE, Rendering::TEXEL_FORMAT_RGBA16F), ERROR_CODE_NONE);
        }

        void TearDown() override
        {
            m_output.destroy();
            CompositingGpuTest::TearDown();
        }

        template <typename T>
        T* add()
        {
            // A null result is only reported here, since gtest's ASSERT macros cannot be used in a
            // function that returns a value. Each test therefore repeats the check with ASSERT_NE
            // before it uses the pointer.
            T* effect = m_system.addComponent<T>(m_camera);
            EXPECT_NE(effect, nullptr);
            return effect;
        }

        // One out-of-place run from the frame into the output, as the chain gives it; the single
        // pass it drew.
        RecordedPass run(CameraComponentBase& effect, float elapsedTime = 0.0f)
        {
            // The recorder has to exist before the effect composites, and it ends with this call,
            // so the pass is returned as a copy.
            PassRecorder recorder;
            EXPECT_EQ(effect.composite(*m_scene, Frame(), m_output, elapsedTime), ERROR_CODE_NONE);
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
            EXPECT_EQ(recorder.passes().size(), 1u);
            // The size check above does not stop the function; without this return, an effect that
            // drew nothing would lead to indexing an empty list.
            if (recorder.passes().empty())
                return {};
            const RecordedPass& pass = recorder.passes()[0];
            EXPECT_EQ(GLuint(pass.m_target), m_output.getTexture());
            EXPECT_EQ(pass.m_targetLevel, 0);
            // With GL blending off, the mix by amount and channels has to come from the program
            // itself.
            EXPECT_FALSE(pass.m_blending);
            return pass;
        }

        std::vector<glm::vec4> graded(CameraComponentBase& effect, const glm::vec4& color)
        {
            Fill(Frame(), [&](uint, uint) { return color; });
            // The returned pass is dropped, but the checks inside run still apply.
            run(effect);
            return Read(m_output);
        }

        Rendering::Texture2D m_output;
    };

    float Luma(const glm::vec4& color)
    {
        // The Rec. 709 weights add up to 1, so a grey keeps its value.
        return 0.2126f * color.r + 0.7152f * color.g + 0.0722f * color.b;
    }

    void ExpectNear(const glm::vec4& actual, const glm::vec4& expected, float tolerance, const std::string& what)
    {
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(actual[i], expected[i], tolerance) << what << ", channel " << i;
    }
} // namespace

// What each grading pass hands its program, at the creation values and at the values that are
// clamped or scaled on the way.
TEST_F(GradingTest, PassesBindTheirValues)
{
    // Several effects end up on the same camera here, but run composites only the one it is given,
    // so they do not affect each other's passes.
    FilmGrading* film = add<FilmGrading>();
    ASSERT_NE(film, nullptr);
    RecordedPass pass = run(*film);
    EXPECT_EQ(pass.m_kernel, "FilmGrading");
    EXPECT_EQ(pass.texture("InputBuffer"), Frame().getTexture());
    // The intensity is a percentage, bound as a fraction. The comparison is exact, so the expected
    // value is written as the same single-precision product rather than as 0.025f.
    EXPECT_EQ(pass.value<glm::vec4>("Params"), glm::vec4(0.5f, 2.5f * 0.01f, 0.0f, 0.5f));
    EXPECT_EQ(pass.value<float>("BlendAmount"), 1.0f);
    EXPECT_EQ(pass.value<uint>("BlendChannels"), 7u);
    film->m_noiseIntensity = -3.0f;
    film->m_blendAmount = 0.25f;
    // The channels are a bit mask, with 1 for red, 2 for green and 4 for blue, so 5 selects red
    // and blue.
    film->m_blendChannels = 5;
    pass = run(*film);
    EXPECT_EQ(pass.value<glm::vec4>("Params").y, 0.0f);
    EXPECT_EQ(pass.value<float>("BlendAmount"), 0.25f);
    EXPECT_EQ(pass.value<uint>("BlendChannels"), 5u);

    ColorGrading* grading = add<ColorGrading>();
    ASSERT_NE(grading, nullptr);
    pass = run(*grading);
    EXPECT_EQ(pass.m_kernel, "ColorGrading");
    EXPECT_EQ(pass.texture("ColorBuffer"), Frame().getTexture());
    EXPECT_EQ(pass.value<glm::vec4>("TintExposure"), glm::vec4(1.0f, 1.0f, 1.0f, 0.0f));
    // The vignette's values are bound even while its switch is off.
    EXPECT_EQ(pass.value<glm::vec3>("Vignette"), glm::vec3(0.0f, 15.0f, 0.25f));
    EXPECT_EQ(pass.value<float>("Saturation"), 1.0f);
    EXPECT_EQ(pass.value<float>("Contrast"), 1.0f);
    EXPECT_FALSE(pass.switchOn("USE_VIGNETTE"));
    grading->m_contrast = -1.0f;
    grading->m_shadowColor = glm::vec3(0.1f, 0.2f, 0.3f);
    // The three offsets are percentages like the film's intensity: 50 arrives as 0.5 in the fourth
    // component of Lift. Unlike the contrast, a negative offset is not clamped, so -20 arrives as
    // -0.2.
    grading->m_shadowOffset = 50.0f;
    grading->m_midtoneOffset = -20.0f;
    grading->m_highlightOffset = 10.0f;
    pass = run(*grading);
    EXPECT_EQ(pass.value<float>("Contrast"), 0.0f);
    EXPECT_EQ(pass.value<glm::vec4>("Lift"), glm::vec4(0.1f, 0.2f, 0.3f, 0.5f));
    EXPECT_EQ(pass.value<glm::vec4>("Gamma").w, -20.0f * 0.01f);
    EXPECT_EQ(pass.value<glm::vec4>("Gain").w, 10.0f * 0.01f);

    ChromaticDispersion* dispersion = add<ChromaticDispersion>();
    ASSERT_NE(dispersion, nullptr);
    pass = run(*dispersion);
    EXPECT_EQ(pass.m_kernel, "ChromaticDispersion");
    EXPECT_EQ(pass.texture("ColorBuffer"), Frame().getTexture());
    EXPECT_EQ(pass.value<float>("Strength"), 1.0f);
    EXPECT_EQ(pass.value<float>("Falloff"), 3.0f);

    Glitch* glitch = add<Glitch>();
    ASSERT_NE(glitch, nullptr);
    pass = run(*glitch);
    EXPECT_EQ(pass.m_kernel, "Glitch");
    EXPECT_EQ(pass.texture("InputBuffer"), Frame().getTexture());
    for (const char* name : {"RGBIntensity", "DisplaceIntensity", "InterlaceIntensity", "DropoutIntensity"})
        EXPECT_EQ(pass.value<float>(name), 1.0f) << name;
}

// The vignette is drawn only with a blend and an extent, and the switch is back as it was after.
TEST_F(GradingTest, TheVignetteSwitchFollowsBlendAndExtent)
{
    ColorGrading* grading = add<ColorGrading>();
    ASSERT_NE(grading, nullptr);
    struct Case
    {
        // The third and fourth members are the state the static switch is given before the run and
        // the state the pass has to draw with.
        float blend;
        float extent;
        bool before;
        bool on;
    };
    // The first three cases start the switch in the opposite or an unneeded state, so a pass that
    // merely kept it would fail on the second and third.
    const Case cases[] = {
        {0.5f, 0.0f, false, false}, {0.5f, 0.25f, false, true}, {0.0f, 0.25f, true, false}, {1.0f, 0.1f, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "blend " << c.blend << ", extent " << c.extent);
        grading->m_vignetteBlend = c.blend;
        grading->m_vignetteExtent = c.extent;
        ColorGrading::s_useVignetteSwitch.m_enabled = c.before;
        const RecordedPass pass = run(*grading);
        EXPECT_EQ(pass.switchOn("USE_VIGNETTE"), c.on);
        EXPECT_EQ(ColorGrading::s_useVignetteSwitch.m_enabled, c.before);
    }
    // The switch outlives this test, so it is left off for the tests that expect it off at
    // creation values.
    ColorGrading::s_useVignetteSwitch.m_enabled = false;
}

// The glitch sums the frame times it runs with, in single precision, back steps included.
TEST_F(GradingTest, TheGlitchAccumulatesItsTime)
{
    Glitch* glitch = add<Glitch>();
    ASSERT_NE(glitch, nullptr);
    // These are the running totals after one, two and three steps of 1/24 second, not the steps
    // themselves. The comparison is exact, so the effect has to add in single precision as well.
    const float expected[] = {0.041666668f, 0.083333336f, 0.125f};
    for (float time : expected)
        EXPECT_EQ(run(*glitch, 1.0f / 24.0f).value<float>("Time"), time);
    EXPECT_EQ(run(*glitch, -0.125f).value<float>("Time"), 0.0f) << "a jump back";
}

// Saturation 0 leaves the luma in every channel; amount 0.5 lands halfway; channels 1 grade red
// only.
TEST_F(GradingTest, ColorGradingMixesByAmountAndChannels)
{
    ColorGrading* grading = add<ColorGrading>();
    ASSERT_NE(grading, nullptr);
    grading->m_saturation = 0.0f;
    const glm::vec4 color(0.8f, 0.4f, 0.2f, 1.0f);
    // 0.2126 x 0.8 + 0.7152 x 0.4 + 0.0722 x 0.2 is about 0.4706.
    const float luma = Luma(color);
    struct Case
    {
        float amount;
        uint channels;
        glm::vec4 expected;
    };
    // At amount 0.5 red lands at (0.8 + 0.4706) / 2, about 0.635. Channels 6 is green plus blue,
    // so red stays at 0.8.
    const Case cases[] = {
        {1.0f, 7, glm::vec4(luma, luma, luma, 1.0f)},
        {0.5f, 7, glm::vec4((color.r + luma) / 2, (color.g + luma) / 2, (color.b + luma) / 2, 1.0f)},
        {1.0f, 1, glm::vec4(luma, color.g, color.b, 1.0f)},
        {1.0f, 6, glm::vec4(color.r, luma, luma, 1.0f)},
    };
    for (const Case& c : cases)
    {
        grading->m_blendAmount = c.amount;
        grading->m_blendChannels = c.channels;
        const std::vector<glm::vec4> texels = graded(*grading, color);
        // The first texel, the one at (32, 32) and the last: a uniform image has to grade the same
        // wherever it is sampled.
        for (size_t i : {size_t(0), size_t(SIZE * SIZE / 2 + SIZE / 2), texels.size() - 1})
            ExpectNear(texels[i], c.expected, 2e-3f,
                       "amount " + std::to_string(c.amount) + ", channels " + std::to_string(c.channels));
    }
}

// The vignette darkens the corners and leaves the middle nearly as it was.
TEST_F(GradingTest, TheVignetteDarkensTheCornersOnly)
{
    ColorGrading* grading = add<ColorGrading>();
    ASSERT_NE(grading, nullptr);
    // Only the blend is raised. The extent keeps its creation value, which has to be above zero
    // for the vignette to be drawn at all.
    grading->m_vignetteBlend = 1.0f;
    const std::vector<glm::vec4> texels = graded(*grading, glm::vec4(0.5f, 0.5f, 0.5f, 1.0f));
    const glm::vec4 middle = texels[(SIZE / 2) * SIZE + SIZE / 2];
    EXPECT_GT(middle.r, 0.48f);
    for (uint corner : {0u, SIZE - 1, (SIZE - 1) * SIZE, SIZE * SIZE - 1})
    {
        EXPECT_LT(texels[corner].r, 0.25f) << corner;
        EXPECT_NEAR(texels[corner].r, texels[corner].b, 1e-3f) << "a grey stays grey";
    }
    // The left edge at mid height is nearer the middle than a corner is, so its brightness has to
    // fall between the two.
    const float edgeMiddle = texels[(SIZE / 2) * SIZE].r;
    EXPECT_LT(texels[0].r, edgeMiddle);
    EXPECT_LT(edgeMiddle, middle.r);
}

// A white dot near the right border: red spreads outwards (right of it), blue inwards (left of
// it); green stays on the dot.
TEST_F(GradingTest, DispersionFringesRedOutwardsAndBlueInwards)
{
    ChromaticDispersion* dispersion = add<ChromaticDispersion>();
    ASSERT_NE(dispersion, nullptr);
    dispersion->m_strength = 4.0f;
    dispersion->m_falloff = 0.0f;
    // The dot covers columns 54 and 55 and rows 31 and 32. Those rows lie on either side of the
    // frame's horizontal centre line, so outwards is almost purely to the right and one row is
    // enough to measure.
    constexpr uint DOT = 54;
    constexpr uint ROW = SIZE / 2;
    Fill(Frame(),
         [](uint x, uint y)
         {
             const bool dot = (x == DOT || x == DOT + 1) && (y == ROW || y == ROW - 1);
             return dot ? glm::vec4(1.0f) : glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
         });
    run(*dispersion);
    const std::vector<glm::vec4> texels = Read(m_output);
    float redOutside = 0.0f;
    float blueOutside = 0.0f;
    float redInside = 0.0f;
    float blueInside = 0.0f;
    // Sums over columns 56 to 63 outside the dot, and below over 46 to 53 inside it, catch a
    // fringe without fixing the texel it falls on.
    for (uint x = DOT + 2; x < SIZE; ++x)
    {
        redOutside += texels[ROW * SIZE + x].r;
        blueOutside += texels[ROW * SIZE + x].b;
    }
    for (uint x = DOT - 8; x < DOT; ++x)
    {
        redInside += texels[ROW * SIZE + x].r;
        blueInside += texels[ROW * SIZE + x].b;
    }
    EXPECT_GT(redOutside, 0.2f);
    EXPECT_LT(blueOutside, 0.05f);
    EXPECT_GT(blueInside, 0.2f);
    EXPECT_LT(redInside, 0.05f);
    // Green is compared exactly along the whole row: it may neither shift nor blur.
    for (uint x = 0; x < SIZE; ++x)
        EXPECT_EQ(texels[ROW * SIZE + x].g, (x == DOT || x == DOT + 1) ? 1.0f : 0.0f) << x;
}

// Film noise has the mean it is given: grain on an even grey keeps the grey on average, and a
// mean of 1 lifts it by the intensity.
TEST_F(GradingTest, FilmNoiseKeepsTheMean)
{
    FilmGrading* film = add<FilmGrading>();
    ASSERT_NE(film, nullptr);
    film->m_noiseIntensity = 10.0f;
    film->m_noiseVariance = 1.0f;
    struct Case
    {
        float mean;
        float expected;
    };
    // An intensity of 10 is a factor of 0.1, so a noise mean of 1 moves the grey from 0.5 to 0.5 +
    // 0.1 x 1 = 0.6.
    for (const Case& c : {Case{0.0f, 0.5f}, Case{1.0f, 0.6f}})
    {
        film->m_noiseMean = c.mean;
        const std::vector<glm::vec4> texels = graded(*film, glm::vec4(0.5f, 0.5f, 0.5f, 1.0f));
        double sum = 0.0;
        double squares = 0.0;
        for (const glm::vec4& texel : texels)
        {
            sum += texel.r;
            squares += double(texel.r) * texel.r;
        }
        const double mean = sum / double(texels.size());
        // The deviation is the root of the mean square minus the squared mean. Around 0.5 a mean
        // square of 0.26 gives sqrt(0.26 - 0.25) = 0.1. The sums are kept in double because this
        // subtracts two close numbers.
        const double deviation = std::sqrt(squares / double(texels.size()) - mean * mean);
        EXPECT_NEAR(mean, c.expected, 0.01) << "mean " << c.mean;
        EXPECT_NEAR(deviation, 0.1, 0.02) << "an intensity of 10% of unit variance";
    }
}
