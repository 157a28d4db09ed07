/*
 * Runs the bloom on a real GL context and checks it both by its passes and by its pixels. One test
 * records the passes of a 1080p composite and compares targets, sizes, switches and uniforms with
 * the expected chain; others fill the frame, composite in place and compare the added light with
 * values worked out on the CPU. The program and its switches are static and thus shared by the
 * tests, so whatever a test sets on them must be put back. The lens dirt is read when a bloom is
 * added, so its file has to be in place, or removed, before addBloom.
 */
#include "CompositingTestSupport.h"

#include "Compositing/Bloom.h"
#include "Compositing/CompositingPasses.h"
#include "Internal/DDSLoader.h"

#include "../ContainerTestSupport.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

using namespace Compositing;
using TestSupport::PassRecorder;
using TestSupport::RecordedPass;

namespace
{
    // Frames are made by each test, as their sizes differ; the helpers work on whatever Frame()
    // currently is.
    class BloomTest : public TestSupport::CompositingGpuTest
    {
    protected:
        Bloom* addBloom()
        {
            Bloom* bloom = m_system.addComponent<Bloom>(m_camera);
            EXPECT_NE(bloom, nullptr);
            return bloom;
        }

        // Runs the bloom over the frame, in place, as the chain does.
        void composite(Bloom& bloom)
        {
            // Source and target are the same frame, so the glow is added onto the image it was
            // taken from.
            ASSERT_EQ(bloom.composite(*m_scene, Frame(), Frame(), 0.0f), ERROR_CODE_NONE);
            ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        }

        // What the bloom added onto an image, per texel, averaged over the colour channels.
        std::vector<float> glowOf(Bloom& bloom, const std::function<glm::vec4(uint, uint)>& image)
        {
            // The glow is a difference of two readbacks, so it is signed and in the frame's own
            // units: channel gains of 0.3, 0.3 and 0.6 give 0.4. The frame is left holding the
            // bloomed image, which is why each call fills it anew.
            Fill(Frame(), image);
            const std::vector<glm::vec4> before = Read(Frame());
            composite(bloom);
            const std::vector<glm::vec4> after = Read(Frame());
            std::vector<float> glow(before.size());
            for (size_t i = 0; i < glow.size(); ++i)
                glow[i] = ((after[i].r - before[i].r) + (after[i].g - before[i].g) + (after[i].b - before[i].b)) / 3.0f;
            return glow;
        }
    };

    // Folds two switches into one comparable string: empty, "blend", " dirt" or "blend dirt". The
    // space before "dirt" belongs to the value, so expected strings must carry it too.
    std::string SwitchState(const RecordedPass& pass)
    {
        return std::string(pass.switchOn("DO_BLEND") ? "blend" : "") + (pass.switchOn("DO_LENS_DIRT") ? " dirt" : "");
    }
} // namespace

// At 1920 x 1080: five downsampling passes into the levels of the chain, then the two blurs of
// each level from 5 down to 1, one blend of all five onto the frame, and the two blurs of level 0,
// 18 in all, each into its target and viewport with its level's weight; only the passes that read
// the frame itself prefilter it; the switches are back as they were afterwards.
TEST_F(BloomTest, PassesAt1080pFollowTheChain)
{
    MakeFrame(1920, 1080);
    Bloom* bloom = addBloom();
    ASSERT_NE(bloom, nullptr);
    bloom->m_intensity = 1.5f;
    bloom->m_threshold = 0.75f;
    bloom->m_lumaClamp = 0.25f;
    // Index 0 is the full-resolution level, and index n the chain's mip n - 1.
    const auto weights = Bloom::GetWeights(5, 1.5f);

    // The third case turns the switches on without any dirt. The passes must then run with the
    // dirt switch off and still hand it back on.
    const struct
    {
        const char* name;
        float lensDirtBlend;
        bool switchesBefore;
    } cases[] = {{"no lens dirt", 0.0f, false}, {"lens dirt", 0.5f, false}, {"switches on before", 0.0f, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        bloom->m_lensDirtBlend = c.lensDirtBlend;
        Bloom::s_doBlendSwitch.m_enabled = c.switchesBefore;
        Bloom::s_doLensDirtSwitch.m_enabled = c.switchesBefore;
        Bloom::s_prefilterSwitch.m_enabled = c.switchesBefore;
        // Nulled so that the checks after the composite can see that the bloom put back what it
        // found.
        Rendering::RenderInterface::s_program = nullptr;
        Rendering::RenderInterface::s_graphicsPipelineState = nullptr;
        std::vector<RecordedPass> passes;
        {
            // The passes are copied out inside this block because the recorder ends with it.
            PassRecorder recorder(false);
            ASSERT_EQ(bloom->composite(*m_scene, Frame(), Frame(), 0.0f), ERROR_CODE_NONE);
            passes = recorder.passes();
        }
        // Five downsampling passes, then 5 x 2 chain blurs, one blend and 2 full-resolution blurs.
        ASSERT_EQ(passes.size(), 5u + 13u);
        const GLuint frame = Frame().getTexture();
        // The textures are known by the passes that first draw into them: pass 0 downsamples into
        // t1, pass 5 is the first blur of level 5 into t2, and pass 16, after ten chain blurs and
        // the blend, is the first blur of level 0 into t0.
        const GLuint t1 = GLuint(passes[0].m_target);
        const GLuint t2 = GLuint(passes[5].m_target);
        const GLuint t0 = GLuint(passes[16].m_target);
        // A blur reads one texture while it draws into another, so its two ends must be different
        // objects.
        EXPECT_NE(t1, frame);
        EXPECT_NE(t2, t1);
        EXPECT_NE(t0, t1);
        EXPECT_NE(t0, t2);
        const std::string dirt = c.lensDirtBlend > 0.0f ? " dirt" : "";
        // Only the blurs set "DO_BLEND"; the other passes keep the caller's value.
        const std::string untouched = (c.switchesBefore ? "blend" : "") + dirt;

        // Each size is half the one before, rounded down: 135 gives 67, and 67 gives 33.
        const uint levelWidths[] = {960, 480, 240, 120, 60};
        const uint levelHeights[] = {540, 270, 135, 67, 33};
        for (uint i = 0; i < 5; ++i)
        {
            const RecordedPass& pass = passes[i];
            SCOPED_TRACE("downsample " + std::to_string(i));
            EXPECT_EQ(pass.m_kernel, "BloomDownsample");
            EXPECT_EQ(GLuint(pass.m_target), t1);
            EXPECT_EQ(pass.m_targetLevel, GLint(i));
            EXPECT_EQ(pass.m_viewport[2], GLint(levelWidths[i]));
            EXPECT_EQ(pass.m_viewport[3], GLint(levelHeights[i]));
            EXPECT_FALSE(pass.m_blending);
            EXPECT_EQ(pass.value<uint>("MipLevel"), i);
            // After the first pass the chain is both source and target, with each pass drawing
            // into a mip of its own.
            EXPECT_EQ(pass.texture("ColorBuffer"), i == 0 ? frame : t1);
            EXPECT_EQ(pass.value<float>("BlurDirection"), 1.0f);
            EXPECT_EQ(SwitchState(pass), untouched);
            EXPECT_EQ(pass.switchOn("PREFILTER"), i == 0);
            EXPECT_EQ(pass.value<float>("Threshold"), 0.75f);
            // The shader does not get m_lumaClamp as it stands: 0.25 was set on the component and
            // 0.75 arrives.
            EXPECT_EQ(pass.value<float>("LumaClamp"), 0.75f);
            EXPECT_EQ(pass.value<float>("LensDirtBlend"), c.lensDirtBlend);
            EXPECT_EQ(pass.value<float>("LensDirtAspect"), bloom->getLensDirtAspect());
        }

        size_t index = 5;
        // Counts 5 down to 0. The decrement sits in the condition because an unsigned level could
        // never fail a test for being at least 0.
        for (uint level = 6; level-- > 0;)
        {
            SCOPED_TRACE("level " + std::to_string(level));
            // Level n of the loop is mip n - 1 of t1 and t2, so level 5 is mip 4 at 60 x 33; level
            // 0 is the frame at full size.
            const uint width = level == 0 ? 1920 : levelWidths[level - 1];
            const uint height = level == 0 ? 1080 : levelHeights[level - 1];
            // A chain level is blurred across from t1 into t2, then down from t2 back into t1,
            // replacing what was there. Level 0 goes from the frame into t0 and is then added onto
            // the frame. The third row is the blend, reached at level 1 alone.
            const struct
            {
                const char* kernel;
                GLuint target;
                GLint targetLevel;
                uint width;
                uint height;
                bool additive;
                std::string switches;
                GLuint reads;
                glm::vec2 direction;
            } expected[] = {
                {"BloomBlur", level == 0 ? t0 : t2, GLint(level == 0 ? 0 : level - 1), width, height, false, dirt,
                 level == 0 ? frame : t1, glm::vec2(1.0f, 0.0f)},
                {"BloomBlur", level == 0 ? frame : t1, GLint(level == 0 ? 0 : level - 1), width, height, level == 0,
                 level == 0 ? "blend" + dirt : dirt, level == 0 ? t0 : t2, glm::vec2(0.0f, 1.0f)},
                {"BloomBlend", frame, 0, 1920, 1080, true, untouched, t1, glm::vec2(0.0f, 1.0f)},
            };
            // The blend follows the blurs of level 1, when t1 holds the blurred result of every
            // chain level. It comes before level 0, so the full-resolution blur reads a frame that
            // already has the chain's glow.
            for (uint step = 0; step < (level == 1 ? 3u : 2u); ++step)
            {
                const auto& e = expected[step];
                ASSERT_LT(index, passes.size());
                const RecordedPass& pass = passes[index++];
                SCOPED_TRACE(std::string(e.kernel) + " " + std::to_string(step));
                EXPECT_EQ(pass.m_kernel, e.kernel);
                EXPECT_EQ(GLuint(pass.m_target), e.target);
                EXPECT_EQ(pass.m_targetLevel, e.targetLevel);
                EXPECT_EQ(pass.m_viewport[2], GLint(e.width));
                EXPECT_EQ(pass.m_viewport[3], GLint(e.height));
                EXPECT_EQ(pass.m_additive, e.additive);
                EXPECT_EQ(pass.m_blending, e.additive);
                EXPECT_EQ(SwitchState(pass), e.switches);
                // Of these passes, the first blur of level 0 is the one that reads the frame as
                // its source; the others read colours that were prefiltered earlier.
                EXPECT_EQ(pass.switchOn("PREFILTER"), level == 0 && step == 0);
                EXPECT_EQ(pass.texture("ColorBuffer"), e.reads);
                EXPECT_EQ(pass.value<glm::vec2>("BlurDirection"), e.direction);
                if (step == 2)
                {
                    // The blend takes every level: their count and their weights.
                    EXPECT_EQ(pass.value<uint>("MipLevel"), 5u);
                    // For the blend MipLevel is a count rather than an index, and the weights of
                    // all levels travel packed in one matrix.
                    EXPECT_EQ(pass.value<glm::mat3>("LevelWeights"), Bloom::GetLevelWeights(weights));
                    continue;
                }
                EXPECT_EQ(pass.value<uint>("MipLevel"), level);
                EXPECT_EQ(pass.value<float>("BlendWeight"), weights[level]);
            }
        }
        EXPECT_EQ(Bloom::s_doBlendSwitch.m_enabled, c.switchesBefore);
        EXPECT_EQ(Bloom::s_doLensDirtSwitch.m_enabled, c.switchesBefore);
        EXPECT_EQ(Bloom::s_prefilterSwitch.m_enabled, c.switchesBefore);
        EXPECT_EQ(Rendering::RenderInterface::s_program, nullptr);
        EXPECT_EQ(Rendering::RenderInterface::s_graphicsPipelineState, nullptr);
        // No parameter may stay bound after the composite, or the static program would keep
        // pointing at textures of this run.
        for (uint i = 0; i < Bloom::s_program.m_count; ++i)
            EXPECT_EQ(Bloom::s_program.getParameter(i).m_type, uint(Rendering::SHADER_PARAMETER_TYPE_NONE)) << i;
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    // The last case leaves the switches on, as it should, so they are turned off here for the
    // tests that follow.
    Bloom::s_doBlendSwitch.m_enabled = false;
    Bloom::s_doLensDirtSwitch.m_enabled = false;
    Bloom::s_prefilterSwitch.m_enabled = false;
}

// An even image glows evenly, each level by its weight times the prefiltered colour: the part
// above the threshold, its luma compressed by the clamp. In place, the full-resolution blur reads
// the frame after the chain's levels are added onto it. The colour is prefiltered once on its way
// into the glow: a second prefilter (of a blurred level, or in the blur down the frame) would
// take the threshold off again.
TEST_F(BloomTest, AnEvenImageGlowsByItsPrefilteredColourOnce)
{
    // On an even image blurring and resampling change nothing, so the result can be worked out
    // from the weights and the prefilter alone.
    constexpr uint SIZE = 64;
    MakeFrame(SIZE, SIZE);
    Bloom* bloom = addBloom();
    ASSERT_NE(bloom, nullptr);
    const struct
    {
        const char* name;
        glm::vec3 colour;
        float threshold;
        float lumaClamp;
        float intensity;
    } cases[] = {
        {"grey at twice the threshold", glm::vec3(1.0f), 0.5f, 0.0f, 1.0f},
        {"below the threshold", glm::vec3(0.4f), 0.5f, 0.0f, 1.0f},
        {"coloured, clamped", glm::vec3(3.0f, 1.5f, 0.5f), 1.0f, 0.5f, 0.8f},
        {"no threshold, full clamp", glm::vec3(0.25f, 0.5f, 2.0f), 0.0f, 1.0f, 1.5f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        bloom->m_threshold = c.threshold;
        bloom->m_lumaClamp = c.lumaClamp;
        bloom->m_intensity = c.intensity;
        // The same prefilter on the CPU. For (3, 1.5, 0.5) with threshold 1 the brightest channel
        // is 3, so the colour is scaled by 2/3 to (2, 1, 0.333); its luma is about 1.164, and a
        // clamp of 0.5 divides by 1.582, giving about (1.264, 0.632, 0.211). A black colour would
        // divide by zero, so the cases must have a channel above 0.
        const auto prefilter = [&](glm::vec3 colour)
        {
            const float brightness = std::max(colour.r, std::max(colour.g, colour.b));
            colour *= std::max(brightness - c.threshold, 0.0f) / brightness;
            return colour / (1.0f + c.lumaClamp * glm::dot(colour, glm::vec3(0.2126f, 0.7152f, 0.0722f)));
        };
        // 64 x 64 has a chain of five levels.
        const float fullWeight = Bloom::GetWeights(5, c.intensity)[0];
        // The weights sum to the intensity, so the chain levels together weigh the intensity less
        // the full-resolution weight. For the grey case that weight is 0.92 / 8.92, about 0.103,
        // and the chain adds 0.897 x 0.5 = 0.448.
        const glm::vec3 chainGlow = (c.intensity - fullWeight) * prefilter(c.colour);
        // The full-resolution blur sees 1.448 in the grey case, prefilters it to 0.948 and adds
        // 0.103 of that, so the whole glow is about 0.546.
        const glm::vec3 expected = chainGlow + fullWeight * prefilter(c.colour + chainGlow);
        Fill(Frame(), [&](uint, uint) { return glm::vec4(c.colour, 1.0f); });
        composite(*bloom);
        const std::vector<glm::vec4> after = Read(Frame());
        // Two opposite corners and one inner texel, at row 32 and column 21: light lost at the
        // borders would show in the corners. The tolerance grows with the channel and is 0.008 for
        // a value of 3.
        for (uint i : {0u, SIZE * SIZE / 2 + SIZE / 3, SIZE * SIZE - 1})
        {
            SCOPED_TRACE(i);
            for (int channel = 0; channel < 3; ++channel)
                EXPECT_NEAR(after[i][channel] - c.colour[channel], expected[channel],
                            2e-3f * (1.0f + c.colour[channel]));
        }
    }
}

// A white square on black: light spreads past its edge, less the further from it, on both sides.
TEST_F(BloomTest, GlowFallsOffWithTheDistanceFromALightsEdge)
{
    constexpr uint SIZE = 128;
    MakeFrame(SIZE, SIZE);
    Bloom* bloom = addBloom();
    ASSERT_NE(bloom, nullptr);
    const std::vector<float> glow = glowOf(*bloom,
                                           [](uint x, uint y)
                                           {
                                               // The lit square takes columns and rows 48 to 79.
                                               // Around it the frame is black, so the glow there is
                                               // simply the colour after the bloom.
                                               const bool lit = x >= 48 && x < 80 && y >= 48 && y < 80;
                                               return lit ? glm::vec4(1.0f) : glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
                                           });
    const uint row = 64;
    // Infinity lets the first distance pass the comparison with its predecessor.
    float previousRight = std::numeric_limits<float>::infinity();
    float previousLeft = std::numeric_limits<float>::infinity();
    for (uint distance : {1u, 3u, 6u, 12u, 24u, 40u})
    {
        // Both sides are counted from the last lit texel, 79 or 48, so distance 1 is column 80 or
        // 47 and distance 40 is column 119 or 8.
        const float right = glow[row * SIZE + 79 + distance];
        const float left = glow[row * SIZE + 48 - distance];
        EXPECT_GT(right, 0.0f) << "distance " << distance;
        EXPECT_LT(right, previousRight) << "distance " << distance;
        EXPECT_LT(left, previousLeft) << "distance " << distance;
        // Ten percent plus a small absolute part, so that the faint glow far out is not held to a
        // tolerance near zero.
        EXPECT_NEAR(left, right, 0.1f * right + 1e-3f) << "distance " << distance;
        previousRight = right;
        previousLeft = left;
    }
    EXPECT_GT(glow[row * SIZE + 80], 0.1f);
    EXPECT_LT(glow[row * SIZE + 119], glow[row * SIZE + 80] / 4.0f);
}

TEST_F(BloomTest, IntensityZeroLeavesTheImage)
{
    constexpr uint SIZE = 64;
    MakeFrame(SIZE, SIZE);
    Bloom* bloom = addBloom();
    ASSERT_NE(bloom, nullptr);
    bloom->m_intensity = 0.0f;
    // The channels vary in different patterns and red reaches 6, so light added or moved by
    // mistake would show. All weights are 0 at this intensity, which is why the comparison is
    // exact.
    Fill(Frame(), [](uint x, uint y) { return glm::vec4(float(x % 7), float(y) / SIZE, (x * y) % 3 == 0, 1.0f); });
    const std::vector<glm::vec4> before = Read(Frame());
    composite(*bloom);
    EXPECT_EQ(Read(Frame()), before);
}

// The blend adds each chain level's colour with its weight, and only the levels the chain has: a
// level past MipLevel adds nothing, whatever it holds and whatever its weight.
TEST_F(BloomTest, TheBlendAddsEachLevelWithItsWeight)
{
    constexpr uint SIZE = 32;
    MakeFrame(SIZE, SIZE);
    Bloom* bloom = addBloom();
    ASSERT_NE(bloom, nullptr);
    Rendering::Texture2D chain;
    ASSERT_EQ(chain.create(16, 16, Rendering::TEXEL_FORMAT_RGBA16F, 5), ERROR_CODE_NONE);
    // Each level that counts adds 0.5 with its weight: 1 x 0.5, 2 x 0.25, 4 x 0.125 and 8 x
    // 0.0625. The fifth is infinite, so letting it into the sum would spoil the result even at
    // weight 0, as infinity times 0 is not a number.
    const glm::vec4 levels[5] = {{1.0f, 0.0f, 0.0f, 1.0f},
                                 {0.0f, 2.0f, 0.0f, 1.0f},
                                 {0.0f, 0.0f, 4.0f, 1.0f},
                                 {8.0f, 8.0f, 8.0f, 1.0f},
                                 {INFINITY, INFINITY, INFINITY, 1.0f}};
    for (int level = 0; level < 5; ++level)
        glClearTexImage(chain.getTexture(), level, GL_RGBA, GL_FLOAT, &levels[level]);
    // Mip n takes weight n + 1; entry 0 belongs to the full-resolution level, which this pass does
    // not draw.
    std::array<float, Bloom::MAX_LEVEL_COUNT + 1> weights = {0.0f, 0.5f, 0.25f, 0.125f, 0.0625f, 1.0f};
    BloomProgram& program = Bloom::s_program;
    Rendering::RenderInterface::s_program = &program;
    program.getParameter(program.m_colorBuffer).setTexture(&chain, &Rendering::SamplerState::s_linearSamplerState);
    program.getParameter(program.m_levelWeights).setValue(Bloom::GetLevelWeights(weights));
    program.getParameter(program.m_lensDirtBlend).setValue(0.0f);
    // The texture has five mips but the pass is told of four.
    program.getParameter(program.m_mipLevel).setValue(4u);
    Fill(Frame(), [](uint, uint) { return glm::vec4(0.25f, 0.25f, 0.25f, 1.0f); });
    ASSERT_EQ(Compositing::Internal::DrawFullscreenPass(program, BloomProgram::GetBlendKernel(), Frame(), 0, SIZE, SIZE,
                                                        Compositing::Internal::PASS_BLEND_ADD),
              ERROR_CODE_NONE);
    // The program is static while the chain texture is local to this test, so the binding must not
    // outlast it.
    program.resetBindings();
    // Every channel comes to 1.25: the frame's 0.25, 0.5 from the one coloured level that feeds
    // it, and 0.5 from the white level. These values are exact in binary, so the comparison can be
    // this tight.
    const glm::vec3 expected = glm::vec3(0.25f) + glm::vec3(0.5f, 0.0f, 0.0f) + glm::vec3(0.0f, 0.5f, 0.0f) +
                               glm::vec3(0.0f, 0.0f, 0.5f) + glm::vec3(0.5f);
    for (const glm::vec4& texel : Read(Frame()))
        for (int c = 0; c < 3; ++c)
            ASSERT_FLOAT_EQ(texel[c], expected[c]) << "channel " << c;
    ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// The dirt's levels below the first, made from the file's image, are the ones the driver's own
// mipmap generation makes: the same image drawn smaller looks the same.
TEST_F(BloomTest, LensDirtLevelsMatchTheDriversGeneratedOnes)
{
    // Installed before the bloom is added, since the texture is checked right after that with no
    // further call to load it.
    InstallLensDirt();
    Bloom* bloom = addBloom();
    ASSERT_NE(bloom, nullptr);
    const Rendering::Texture2D& dirt = bloom->m_lensDirtTexture;
    ASSERT_EQ(dirt.getTexelFormat(), Rendering::TEXEL_FORMAT_RGB8);
    // 1024 texels across halve ten times down to 1, which makes 11 levels.
    ASSERT_EQ(dirt.getMipCount(), 11u);

    ::Internal::DDSLoader file;
    ASSERT_EQ(file.loadDDSFile(Bloom::LENS_DIRT_FILE), ERROR_CODE_NONE);
    Rendering::Texture2D reference;
    ASSERT_EQ(reference.create(dirt.m_width, dirt.m_height, Rendering::TEXEL_FORMAT_RGB8, dirt.getMipCount(),
                               file.getPixelData()),
              ERROR_CODE_NONE);
    glGenerateTextureMipmap(reference.getTexture());

    for (uint level = 0; level < dirt.getMipCount(); ++level)
    {
        SCOPED_TRACE(level);
        // Three bytes a texel. The shorter side reaches 1 first, and max keeps it there: at level
        // 10 the height 512 shifts to 0 but the level is still 1 x 1, or 3 bytes.
        const size_t size = size_t(std::max(dirt.m_width >> level, 1u)) * std::max(dirt.m_height >> level, 1u) * 3;
        // The two buffers start with different bytes, so a readback that wrote nothing shows as a
        // difference and not as a match.
        std::vector<uint8> ours(size, 0xAB);
        std::vector<uint8> drivers(size, 0xCD);
        glGetTextureImage(dirt.getTexture(), GLint(level), GL_RGB, GL_UNSIGNED_BYTE, GLsizei(size), ours.data());
        glGetTextureImage(reference.getTexture(), GLint(level), GL_RGB, GL_UNSIGNED_BYTE, GLsizei(size),
                          drivers.data());
        int largest = 0;
        for (size_t i = 0; i < size; ++i)
            largest = std::max(largest, std::abs(int(ours[i]) - int(drivers[i])));
        // The largest difference over a whole level is compared once, so a mismatch gives one
        // message per level instead of one per byte.
        EXPECT_EQ(largest, 0);
    }
    reference.destroy();
    ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// With the generated dirt at blend 1 the glow is the clean glow times the dirt where it lies on
// the screen: the dirt covers the square screen at its own aspect, its middle half across.
TEST_F(BloomTest, LensDirtShapesTheGlow)
{
    constexpr uint SIZE = 128;
    InstallLensDirt();
    MakeFrame(SIZE, SIZE);
    Bloom* bloom = addBloom();
    ASSERT_NE(bloom, nullptr);
    EXPECT_EQ(bloom->m_lensDirtTexture.m_width, 1024u);
    EXPECT_EQ(bloom->m_lensDirtTexture.m_height, 512u);
    EXPECT_EQ(bloom->m_lensDirtTexture.getMipCount(), 11u);
    EXPECT_EQ(bloom->getLensDirtAspect(), 2.0f);

    const auto grey = [](uint, uint) { return glm::vec4(1.0f); };
    // Measured before the blend is raised, and on an even image, so dividing the dirty glow by
    // this one leaves the dirt's own pattern.
    const std::vector<float> clean = glowOf(*bloom, grey);
    bloom->m_lensDirtBlend = 1.0f;
    const std::vector<float> dirty = glowOf(*bloom, grey);

    ::Internal::DDSLoader dirt;
    ASSERT_EQ(dirt.loadDDSFile(Bloom::LENS_DIRT_FILE), ERROR_CODE_NONE);
    const uint8* texels = static_cast<const uint8*>(dirt.getPixelData());
    // Each screen texel covers 4 x 4 dirt texels; their mean stands for the filtered dirt.
    std::vector<double> ratios;
    std::vector<double> dirtValues;
    for (uint y = 0; y < SIZE; ++y)
        for (uint x = 0; x < SIZE; ++x)
        {
            // The dirt is 1024 x 512 and its 512 rows fill the 128 screen rows, 4 to a texel. At
            // that scale the screen is 512 dirt texels wide, and centring them starts at (1024 -
            // 512) / 2 = 256; screen column 127 ends at 767.
            const uint dirtX = 256 + x * 4;
            const uint dirtY = y * 4;
            double sum = 0.0;
            for (uint dy = 0; dy < 4; ++dy)
                for (uint dx = 0; dx < 4; ++dx)
                {
                    const uint8* texel = &texels[((dirtY + dy) * 1024 + dirtX + dx) * 3];
                    // The mean of the channels, scaled to 0..1, to match glowOf, which averages
                    // the channels as well.
                    sum += (texel[0] + texel[1] + texel[2]) / (3.0 * 255.0);
                }
            dirtValues.push_back(sum / 16.0);
            ratios.push_back(dirty[y * SIZE + x] / clean[y * SIZE + x]);
        }
    const double n = double(ratios.size());
    const double meanRatio = std::accumulate(ratios.begin(), ratios.end(), 0.0) / n;
    const double meanDirt = std::accumulate(dirtValues.begin(), dirtValues.end(), 0.0) / n;
    double covariance = 0.0;
    double ratioVariance = 0.0;
    double dirtVariance = 0.0;
    for (size_t i = 0; i < ratios.size(); ++i)
    {
        covariance += (ratios[i] - meanRatio) * (dirtValues[i] - meanDirt);
        ratioVariance += (ratios[i] - meanRatio) * (ratios[i] - meanRatio);
        dirtVariance += (dirtValues[i] - meanDirt) * (dirtValues[i] - meanDirt);
    }
    // The correlation compares the pattern and is blind to scale and offset; the means below pin
    // the scale. A ratio that did not vary would give 0 / 0, which fails the comparison too.
    EXPECT_GT(covariance / std::sqrt(ratioVariance * dirtVariance), 0.9);
    EXPECT_NEAR(meanRatio, meanDirt, 0.05);
    // The ratios must spread from under 0.2 to over 0.6, so dirt that merely dims the whole glow
    // does not pass.
    EXPECT_LT(*std::min_element(ratios.begin(), ratios.end()), 0.2);
    EXPECT_GT(*std::max_element(ratios.begin(), ratios.end()), 0.6);
}

// A dirt file that cannot be read leaves one neutral texel: the bloom is still made, the aspect
// is 1 and the dirt changes nothing.
TEST_F(BloomTest, UnreadableLensDirtIsNeutral)
{
    constexpr uint SIZE = 32;
    MakeFrame(SIZE, SIZE);
    const struct
    {
        const char* name;
        std::function<void()> prepare;
    } cases[] = {
        {"missing", [] { RemoveLensDirt(); }},
        {"not a DDS file",
         []
         {
             // An output stream does not create missing folders, and the case must not depend on
             // what the one before left behind.
             std::filesystem::create_directories(s_suiteMedia->root() / "Media/Textures");
             std::ofstream(s_suiteMedia->root() / "Media/Textures/LensDirt.dds", std::ios::binary)
                 << "this is no image";
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.prepare();
        // The old bloom goes after the file has been changed, so the new one has to look for the
        // dirt again.
        m_system.clear();
        Bloom* bloom = addBloom();
        ASSERT_NE(bloom, nullptr);
        EXPECT_EQ(bloom->m_lensDirtTexture.m_width, 1u);
        EXPECT_EQ(bloom->m_lensDirtTexture.m_height, 1u);
        EXPECT_EQ(bloom->getLensDirtAspect(), 1.0f);
        // Tiles of 4 x 4 texels at 0 and 3, so the glow varies over the frame and a shift or scale
        // by the dirt would show.
        const auto image = [](uint x, uint y) { return glm::vec4(float((x / 4 + y / 4) % 2) * 3.0f); };
        const std::vector<float> clean = glowOf(*bloom, image);
        bloom->m_lensDirtBlend = 1.0f;
        const std::vector<float> dirty = glowOf(*bloom, image);
        for (size_t i = 0; i < clean.size(); ++i)
            ASSERT_NEAR(dirty[i], clean[i], 1e-3f * std::abs(clean[i]) + 1e-4f) << "texel " << i;
    }
    // Takes away the broken file of the last case, since the media folder is shared by the suite.
    RemoveLensDirt();
}
