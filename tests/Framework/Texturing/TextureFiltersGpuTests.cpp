/*
 * Runs the texture filters on the GPU and checks both their results and the passes they dispatch.
 * Textures are filled from functions of the texel position, so the expected value of any texel can
 * be worked out again on the CPU and compared with what is read back. Filters are either called
 * directly, to look at one alone, or run through the system's update, to see them in sequence. In
 * both cases textures are made first and committed before a filter touches them.
 */
#include "TexturingTestSupport.h"

#include <algorithm>

using namespace Texturing;
using TestSupport::LogCapture;
using TestSupport::PassRecorder;
using TestSupport::RecordedPass;

namespace
{
    // A multiple of 8, so the group counts checked below divide evenly: 512 / 8 = 64 along each
    // axis.
    constexpr uint SIDE = 512;

    // Each channel is a whole number of 255ths, so an 8-bit texture can hold the picture without
    // rounding. At x = 10, y = 20 the values are 10, 20, 70 + 60 = 130 and 255 - 30 = 225. Alpha
    // stays between 128 and 255, so it is never zero.
    glm::vec4 Picture(uint x, uint y)
    {
        return glm::vec4(float(x % 256) / 255.0f, float(y % 256) / 255.0f, float((x * 7 + y * 3) % 256) / 255.0f,
                         float(255 - (x + y) % 128) / 255.0f);
    }

    // Red runs against the first picture's red, so a blend of the two differs visibly from either
    // one.
    glm::vec4 Second(uint x, uint y)
    {
        return glm::vec4(float(255 - x % 256) / 255.0f, 64.0f / 255.0f, float((y * 5) % 256) / 255.0f, 0.5f);
    }

    // Only red varies, and the expected values read only red. The textures made from this function
    // have a single channel.
    glm::vec4 Mask(uint x, uint y)
    {
        return glm::vec4(float((x + 2 * y) % 256) / 255.0f, 0.0f, 0.0f, 1.0f);
    }

    // The CPU side of a blend: t = 0 gives a, t = 1 gives b. It is applied to all four channels,
    // so alpha is blended as well.
    glm::vec4 Mix(const glm::vec4& a, const glm::vec4& b, float t)
    {
        return a + (b - a) * t;
    }

    class TextureFilterTest : public TestSupport::TexturingGpuTest
    {
    public:
        // A code filter over the texture with the snippet and scalar or vector parameters.
        CodeFilter* addCodeFilter(const ObjectRef<Texture>& texture, const char* source,
                                  const std::vector<std::pair<const char*, glm::vec4>>& parameters = {},
                                  const std::vector<bool>& vectors = {})
        {
            // `vectors` runs parallel to `parameters` and is read once for each parameter, so it
            // needs at least as many entries. Both may be left empty together for a snippet
            // without parameters.
            CodeFilter* filter = m_system->addComponent<CodeFilter>(texture);
            EXPECT_NE(filter, nullptr);
            filter->m_shaderSource = source;
            // The entries have to exist before the loop writes names, kinds and values into them.
            EXPECT_EQ(filter->m_bindings.resize(uint(parameters.size())), ERROR_CODE_NONE);
            for (size_t i = 0; i < parameters.size(); ++i)
            {
                Procedurals::Internal::BindingEntry& entry = filter->m_bindings.m_entries[i];
                Procedurals::Internal::SetBindingName(entry, parameters[i].first);
                entry.m_kind = vectors[i] ? Procedurals::Internal::BINDING_KIND_VECTOR
                                          : Procedurals::Internal::BINDING_KIND_NUMBER;
                // A number is also handed over as four components; the callers fill them with one
                // repeated value, as in glm::vec4(0.25f).
                Procedurals::Internal::SetBindingVector(entry, parameters[i].second);
            }
            return filter;
        }
    };
} // namespace

// Each filter over its own copy of one picture, read back against the kernel's formula on the
// CPU: blend(old, new, mode, amount x mask, channels).
TEST_F(TextureFilterTest, FiltersChangeTheSliceAsTheirFormulas)
{
    const glm::vec4 tint(0.5f, 0.25f, 1.0f, 0.5f);
    const ObjectRef<Texture> second = makeTexture(SIDE, 4, 8, Second);
    const ObjectRef<Texture> mask = makeTexture(SIDE, 1, 8, Mask);
    using Make = std::function<TextureFilterBase*(TextureFilterTest&, const ObjectRef<Texture>&)>;
    // `make` attaches a configured filter to the texture it is given, and `expected` yields the
    // value of a texel after that filter has run once.
    struct Case
    {
        const char* name;
        Make make;
        TestSupport::TexelFunction expected;
    };
    // Builds a maker for each variant of the colour filter. The inner lambda copies what it
    // captures, since it runs only after this call has returned. The amount comes in tenths, so 5
    // means 0.5.
    const auto colour = [tint](uint amountTenths, uint channels, bool masked, const ObjectRef<Texture>& maskTexture) {
        return [=](TextureFilterTest& t, const ObjectRef<Texture>& texture) -> TextureFilterBase* {
            ColorFilter* filter = t.m_system->addComponent<ColorFilter>(texture);
            filter->m_color = tint;
            filter->m_blendMode = 0;
            filter->m_blendAmount = float(amountTenths) / 10.0f;
            // One bit for each channel: 15 selects all four, 1 selects red alone.
            filter->m_blendChannels = channels;
            if (masked)
                filter->m_blendMask = maskTexture;
            return filter;
        };
    };
    const Case cases[] = {
        {"colour multiply, amount 1", colour(10, 15, false, mask),
         [&](uint x, uint y) { return Picture(x, y) * tint; }},
        {"colour multiply, amount 0.5", colour(5, 15, false, mask),
         [&](uint x, uint y) { return Mix(Picture(x, y), Picture(x, y) * tint, 0.5f); }},
        {"colour multiply, red channel only", colour(10, 1, false, mask),
         [&](uint x, uint y) {
             // Channels left out of the selection keep their old value, so only red is multiplied
             // here.
             glm::vec4 expected = Picture(x, y);
             expected.r *= tint.r;
             return expected;
         }},
        {"colour multiply through a mask", colour(10, 15, true, mask),
         [&](uint x, uint y) { return Mix(Picture(x, y), Picture(x, y) * tint, Mask(x, y).r); }},
        {"gamma 2.2",
         [](TextureFilterTest& t, const ObjectRef<Texture>& texture) -> TextureFilterBase* {
             GammaFilter* filter = t.m_system->addComponent<GammaFilter>(texture);
             filter->m_gamma = 2.2f;
             return filter;
         },
         [](uint x, uint y) {
             const glm::vec4 p = Picture(x, y);
             // Alpha is passed through unchanged. For the others, an exponent of 1 / 2.2 brightens
             // the middle range: 0.5 becomes about 0.73, while 0 and 1 stay put.
             return glm::vec4(std::pow(p.r, 1.0f / 2.2f), std::pow(p.g, 1.0f / 2.2f), std::pow(p.b, 1.0f / 2.2f), p.a);
         }},
        {"blend with a second texture, replace at 0.5",
         [&](TextureFilterTest& t, const ObjectRef<Texture>& texture) -> TextureFilterBase* {
             // No blend mode is set, so this also pins down the default as replacement. At x = 0
             // red is 0 in the picture and 1 in the second texture, so the result is 0.5.
             BlendFilter* filter = t.m_system->addComponent<BlendFilter>(texture);
             filter->m_colorTexture = second;
             filter->m_blendAmount = 0.5f;
             return filter;
         },
         [](uint x, uint y) { return Mix(Picture(x, y), Second(x, y), 0.5f); }},
        {"blend without a second texture",
         [](TextureFilterTest& t, const ObjectRef<Texture>& texture) -> TextureFilterBase* {
             return t.m_system->addComponent<BlendFilter>(texture);
         },
         Picture},
        {"code filter, the code node's grey",
         [](TextureFilterTest& t, const ObjectRef<Texture>& texture) -> TextureFilterBase* {
             return t.addCodeFilter(texture, "vec4 main(vec2 uv, vec4 color)\r\n{\r\n    float luma = dot(color.xyz, "
                                             "1.0 / 3.0.xxx);\r\n    return vec4(luma.xxx, 1.0);\r\n}\r\n");
         },
         [](uint x, uint y) {
             const glm::vec4 p = Picture(x, y);
             // The three channels weigh the same, so this is their plain average, and alpha is
             // replaced by 1 rather than kept.
             const float luma = (p.r + p.g + p.b) / 3.0f;
             return glm::vec4(luma, luma, luma, 1.0f);
         }},
        {"code filter with Low, High and Offset",
         [](TextureFilterTest& t, const ObjectRef<Texture>& texture) -> TextureFilterBase* {
             return t.addCodeFilter(
                 texture,
                 "vec4 main(vec2 uv, vec4 color)\r\n{\r\n    return clamp(color, Low, High) + Offset;\r\n}\r\n",
                 {{"Low", glm::vec4(0.25f)}, {"High", glm::vec4(0.75f)}, {"Offset", {0.125f, 0.0f, -0.125f, 0.0f}}},
                 {false, false, true});
         },
         [](uint x, uint y) {
             // Alpha is clamped along with the colours. A red of 0.9 is clamped to 0.75 and
             // shifted to 0.875. After the offsets red stays within 0.375 to 0.875 and blue within
             // 0.125 to 0.625, so storing the result cuts nothing off.
             const glm::vec4 p = Picture(x, y);
             return glm::clamp(p, glm::vec4(0.25f), glm::vec4(0.75f)) + glm::vec4(0.125f, 0.0f, -0.125f, 0.0f);
         }},
        {"code filter without main",
         [](TextureFilterTest& t, const ObjectRef<Texture>& texture) -> TextureFilterBase* {
             return t.addCodeFilter(texture, "vec4 shade(vec2 uv, vec4 color) { return vec4(0.0); }\r\n");
         },
         Picture},
        {"blur",
         [](TextureFilterTest& t, const ObjectRef<Texture>& texture) -> TextureFilterBase* {
             // The filter reports success yet the picture has to come back unchanged.
             BlurFilter* filter = t.m_system->addComponent<BlurFilter>(texture);
             filter->m_blurType = BlurFilter::BLUR_TYPE_GAUSSIAN;
             return filter;
         },
         Picture},
    };
    // Every case gets a texture of its own, so no filter works on the output of another.
    std::vector<ObjectRef<Texture>> textures;
    for (size_t i = 0; i < std::size(cases); ++i)
        textures.push_back(makeTexture(SIDE, 4, 8, Picture));
    Commit();
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        TextureFilterBase* filter = c.make(*this, textures[i]);
        ASSERT_NE(filter, nullptr) << c.name;
        EXPECT_EQ(filter->filter(*m_scene), ERROR_CODE_NONE) << c.name;
        // Reading the error also clears it, so an error is charged to the case that caused it and
        // not to a later one.
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << c.name;
        // The expected value is quantized first, and the tolerance allows one 8-bit step, with a
        // little extra for floating-point error in the comparison.
        ExpectTexels(*textures[i].resolve(), [&c](uint x, uint y) { return Quantize(c.expected(x, y)); },
                     1.01f / 255.0f, c.name);
    }
}

// What each filter's pass binds: its kernel, the slice, the format switches, -1 for a missing
// second texture or mask, the constants of a code filter (two vectors for the scalars Low and High
// and the vector Offset), and nothing at all for the blur filter.
TEST_F(TextureFilterTest, PassesBindTheirValues)
{
    const ObjectRef<Texture> texture = makeTexture(SIDE, 4, 8, Picture);
    const ObjectRef<Texture> other = makeTexture(SIDE, 4, 8, Picture);
    const ObjectRef<Texture> mask = makeTexture(SIDE, 1, 8, Mask);
    Commit();
    // The locations are read after the commit and compared with what the masked blend binds.
    const int maskLocation = int(mask.resolve()->m_arrayLocation);
    const int otherLocation = int(other.resolve()->m_arrayLocation);

    BlendFilter* plain = m_system->addComponent<BlendFilter>(texture);
    BlendFilter* masked = m_system->addComponent<BlendFilter>(texture);
    masked->m_colorTexture = other;
    masked->m_blendMask = mask;
    CodeFilter* code = m_system->addComponent<CodeFilter>(texture);
    code->m_shaderSource = "vec4 main(vec2 uv, vec4 color) { return clamp(color, Low, High) + Offset; }";
    ASSERT_EQ(code->m_bindings.resize(3), ERROR_CODE_NONE);
    // Only names and kinds are set, since this test looks at the size of the constants and not at
    // their values.
    const char* names[] = {"Low", "High", "Offset"};
    for (uint i = 0; i < 3; ++i)
    {
        Procedurals::Internal::SetBindingName(code->m_bindings.m_entries[i], names[i]);
        code->m_bindings.m_entries[i].m_kind =
            i == 2 ? Procedurals::Internal::BINDING_KIND_VECTOR : Procedurals::Internal::BINDING_KIND_NUMBER;
    }
    GammaFilter* gamma = m_system->addComponent<GammaFilter>(texture);
    gamma->m_gamma = 0.5f;
    BlurFilter* blur = m_system->addComponent<BlurFilter>(texture);

    PassRecorder recorder;
    // Passes are recorded in the order of this list. The blur filter adds none, so five filters
    // leave four passes and gamma sits at index 3.
    for (TextureFilterBase* filter : std::initializer_list<TextureFilterBase*>{plain, masked, code, gamma, blur})
        ASSERT_EQ(filter->filter(*m_scene), ERROR_CODE_NONE);
    const std::vector<RecordedPass>& passes = recorder.passes();
    ASSERT_EQ(passes.size(), 4u);
    EXPECT_EQ(passes[0].m_kernel, "Blend");
    EXPECT_EQ(passes[0].value<int>("Params"), -1);
    EXPECT_EQ(passes[0].value<int>("BlendMask"), -1);
    EXPECT_EQ(passes[1].value<int>("Params"), otherLocation);
    EXPECT_EQ(passes[1].value<int>("BlendMask"), maskLocation);
    EXPECT_EQ(passes[2].m_kernel, "Code");
    // Low and High share the first vector and Offset takes the second, which makes 2 * 4 = 8
    // components.
    EXPECT_EQ(passes[2].binding("ConstantBuffer").getResource().m_count, 2u * 4u);
    EXPECT_EQ(passes[2].binding("TextureShader").getShader(), &code->m_mergedShader);
    EXPECT_EQ(passes[3].m_kernel, "Gamma");
    EXPECT_EQ(passes[3].value<float>("Params"), 0.5f);
    for (const RecordedPass& pass : passes)
    {
        EXPECT_EQ(pass.value<uint>("TextureIndex"), uint(texture.resolve()->getSliceIndex())) << pass.m_kernel;
        EXPECT_EQ(pass.value<glm::uvec2>("BufferDimensions"), glm::uvec2(SIDE, SIDE)) << pass.m_kernel;
        EXPECT_EQ(pass.m_groups[0], SIDE / 8) << pass.m_kernel;
        EXPECT_EQ(pass.m_groups[1], SIDE / 8) << pass.m_kernel;
        EXPECT_TRUE(pass.switchOn("USE_RGBA")) << pass.m_kernel;
        EXPECT_FALSE(pass.switchOn("USE_16_BIT")) << pass.m_kernel;
    }
    // The switch and the program are shared by the filters, so each pass has to put them back. A
    // switch left on would leak into later passes, and a shader left bound would keep pointing
    // into the code filter's component.
    EXPECT_FALSE(TexturingSystem::s_useRgbaSwitch.m_enabled);
    EXPECT_EQ(g_filterTextureProgram.getParameter(g_filterTextureProgram.m_textureShader).getShader(), nullptr);
}

// A code filter whose snippet does not build leaves the texture, lets the other filters run,
// and logs its failure once however many frames it stays.
TEST_F(TextureFilterTest, ACodeFilterThatDoesNotBuildIsSkipped)
{
    const ObjectRef<Texture> texture = makeTexture(SIDE, 4, 8, Picture);
    Commit();
    CodeFilter* code = m_system->addComponent<CodeFilter>(texture);
    // The snippet has no `main`, which is what makes the build fail.
    code->m_shaderSource = "vec4 shade(vec2 uv, vec4 color) { return vec4(0.0); }";
    ColorFilter* colour = m_system->addComponent<ColorFilter>(texture);
    colour->m_color = glm::vec4(0.5f);
    colour->m_blendMode = 0;
    LogCapture log;
    for (uint frame = 0; frame < 3; ++frame)
    {
        // The texture is queued again for each frame, and the new recorder sees that frame's
        // passes alone. The failed filter must leave no trace in the sequence.
        m_system->addToTextureQueue(texture.resolve()->m_id);
        PassRecorder recorder;
        ASSERT_EQ(m_system->update(*m_scene, 0.0f), ERROR_CODE_NONE);
        EXPECT_EQ(TestSupport::KernelSequence(recorder.passes()), "Color Mips") << "frame " << frame;
    }
    EXPECT_EQ(log.count("Unable to preprocess shader source"), 1u);
    ExpectTexels(*texture.resolve(),
                 [](uint x, uint y) {
                     const glm::vec4 p = Picture(x, y);
                     // Three frames each multiply by 0.5, which gives 0.125: a stored 200 goes to
                     // 100, 50 and 25. Rounding errors from earlier frames are halved by the later
                     // ones, so a tolerance of one step is still enough.
                     return Quantize(p * 0.125f);
                 },
                 1.01f / 255.0f, "three frames of the colour filter");
}

// A 16-bit texture takes values beyond 1 through the filters.
TEST_F(TextureFilterTest, SixteenBitTexturesKeepTheirRange)
{
    // The picture scaled to a top value of 4. With the filter's factor of 2, green reaches 8, so a
    // clamp to 1 anywhere along the way would show.
    const auto hdr = [](uint x, uint y) { return Picture(x, y) * 4.0f; };
    const ObjectRef<Texture> texture = makeTexture(SIDE, 4, 16, hdr);
    Commit();
    ColorFilter* filter = m_system->addComponent<ColorFilter>(texture);
    filter->m_color = glm::vec4(0.5f, 2.0f, 1.0f, 1.0f);
    filter->m_blendMode = 0;
    PassRecorder recorder;
    ASSERT_EQ(filter->filter(*m_scene), ERROR_CODE_NONE);
    ASSERT_EQ(recorder.passes().size(), 1u);
    EXPECT_TRUE(recorder.passes()[0].switchOn("USE_16_BIT"));
    EXPECT_TRUE(recorder.passes()[0].switchOn("USE_RGBA"));
    // The expected values are not quantized here, because they go beyond 1 and the texture is not
    // an 8-bit one.
    ExpectTexels(*texture.resolve(), [&](uint x, uint y) { return hdr(x, y) * glm::vec4(0.5f, 2.0f, 1.0f, 1.0f); },
                 0.02f, "16-bit colour multiply");
}
