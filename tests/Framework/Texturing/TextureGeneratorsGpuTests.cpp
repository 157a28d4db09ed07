/*
 * Runs texture generators on the GPU and checks them twice: by the recorded dispatch with its
 * parameters and switches, and by reading the texels back and comparing them with a function
 * evaluated on the CPU. Textures are made and committed first, then a GenerateTextureComponent is
 * attached and its generate is called directly, so the system's queue plays no part. A generator
 * starts from a source texture or opaque black and passes the colour through its chain of
 * references. The assembled shader text is checked as well, down to its line ends.
 */
#include "TexturingTestSupport.h"

using namespace Texturing;
using TestSupport::PassRecorder;
using TestSupport::RecordedPass;
using TestSupport::TintGeneratorNode;

namespace
{
    constexpr uint SIDE = 512;

    // Red follows x and green follows y, so a flipped or swapped axis shows up. Channels are whole
    // 255ths and fit 8 bits exactly: texel (1, 2) is 1, 2, 13 and 252 over 255. Alpha stays
    // between 128 and 255.
    glm::vec4 Picture(uint x, uint y)
    {
        return glm::vec4(float(x % 256) / 255.0f, float(y % 256) / 255.0f, float((x * 7 + y * 3) % 256) / 255.0f,
                         float(255 - (x + y) % 128) / 255.0f);
    }

    class TextureGeneratorTest : public TestSupport::TexturingGpuTest
    {
    public:
        GenerateTextureComponent* addGenerator(const ObjectRef<Texture>& texture)
        {
            // An ASSERT macro returns without a value, so a function that returns a pointer has to
            // use EXPECT.
            auto* generator = m_system->addComponent<GenerateTextureComponent>(texture);
            EXPECT_NE(generator, nullptr);
            return generator;
        }
    };

    size_t Occurrences(const std::string& text, const std::string& piece)
    {
        size_t count = 0;
        // The search resumes one character on, so overlapping matches count too: "aa" occurs twice
        // in "aaa".
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
            ++count;
        return count;
    }
} // namespace

// The generator's texels against the source on the CPU: a copy, a flipped copy, opaque black
// without a source, a 16-bit flipped copy, and a chain of three references whose middle one
// has no code.
TEST_F(TextureGeneratorTest, GeneratedTexelsFollowTheSourceAndTheChain)
{
    // Mode 4 replaces the colour and mode 0 multiplies it: 0.25, 0.5, 0.75 times 0.5, 1, 0.5 gives
    // the 0.125, 0.5, 0.375 expected below. Alpha stays the source's although both tints carry 0.
    TintGeneratorNode replace({0.25f, 0.5f, 0.75f, 0.0f}, 4);
    TintGeneratorNode multiply({0.5f, 1.0f, 0.5f, 0.0f}, 0);
    Rendering::Shader empty;
    Procedurals::Internal::Bindings emptyTable;
    const System::GeneratorReference chain[] = {replace.reference(), {&empty, &emptyTable}, multiply.reference()};
    // Tripled values go above 1, which an 8-bit texture would clamp, so only real 16-bit storage
    // passes.
    const auto hdr = [](uint x, uint y) { return Picture(x, y) * 3.0f; };

    struct Case
    {
        const char* name;
        uint bits;
        bool withSource;
        bool flip;
        bool withChain;
        TestSupport::TexelFunction expected;
        float tolerance;
    };
    const Case cases[] = {
        {"copy of a source", 8, true, false, false, Picture, 0.5f / 255.0f},
        {"flipped copy", 8, true, true, false, [](uint x, uint y) { return Picture(x, SIDE - 1 - y); }, 0.5f / 255.0f},
        {"no source", 8, false, false, false, [](uint, uint) { return glm::vec4(0.0f, 0.0f, 0.0f, 1.0f); }, 0.0f},
        {"16-bit flipped copy", 16, true, true, false, [&hdr](uint x, uint y) { return hdr(x, SIDE - 1 - y); }, 0.01f},
        {"two live generators of three references", 8, true, false, true,
         [](uint x, uint y) { return glm::vec4(0.125f, 0.5f, 0.375f, Picture(x, y).a); }, 1.01f / 255.0f},
    };
    struct Placed
    {
        ObjectRef<Texture> source;
        ObjectRef<Texture> target;
    };
    std::vector<Placed> placed;
    for (const Case& c : cases)
        placed.push_back({makeTexture(SIDE, 4, c.bits, c.bits == 16 ? TestSupport::TexelFunction(hdr) : Picture),
                          makeTexture(SIDE, 4, c.bits)});
    // One commit serves the textures of all cases; the locations and slices compared below are
    // read after it.
    Commit();
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        GenerateTextureComponent* generator = addGenerator(placed[i].target);
        if (c.withSource)
            generator->m_copiedTexture = placed[i].source;
        generator->m_flipTexture = c.flip;
        if (c.withChain)
        {
            ASSERT_TRUE(generator->setGenerators(chain, 3)) << c.name;
        }
        PassRecorder recorder;
        ASSERT_EQ(generator->generate(*m_scene), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << c.name;
        ASSERT_EQ(recorder.passes().size(), 1u) << c.name;
        const RecordedPass& pass = recorder.passes()[0];
        EXPECT_EQ(pass.m_kernel, "GenerateTexture") << c.name;
        // The source is passed as its array location, with -1 for none, while the destination is
        // passed as a slice index.
        EXPECT_EQ(pass.value<int>("SourceBuffer"),
                  c.withSource ? int(placed[i].source.resolve()->m_arrayLocation) : -1)
            << c.name;
        EXPECT_EQ(pass.value<uint>("FlipTexture"), c.flip ? 1u : 0u) << c.name;
        EXPECT_EQ(pass.value<uint>("DestinationBuffer"), uint(placed[i].target.resolve()->getSliceIndex())) << c.name;
        EXPECT_EQ(pass.switchOn("USE_16_BIT"), c.bits == 16) << c.name;
        EXPECT_TRUE(pass.switchOn("USE_RGBA")) << c.name;
        // 8-bit expectations are rounded the way the texture stores them; 16-bit ones are compared
        // unrounded.
        ExpectTexels(*placed[i].target.resolve(),
                     [&c](uint x, uint y) { return c.bits == 8 ? Quantize(c.expected(x, y)) : c.expected(x, y); },
                     c.tolerance, c.name);
    }
    // The switch is static and shared, so one left on by the 16-bit case would carry over into
    // later dispatches.
    EXPECT_FALSE(TexturingSystem::s_use16BitSwitch.m_enabled);
}

// The assembled function: the live references as "_gen_0" and "_gen_1" in list order, then the
// entry that calls them; nothing for the reference without code.
TEST_F(TextureGeneratorTest, TheAssembledFunctionNumbersTheLiveReferences)
{
    TintGeneratorNode first({1.0f, 0.0f, 0.0f, 0.0f}, 4);
    TintGeneratorNode third({0.0f, 1.0f, 0.0f, 0.0f}, 2);
    Rendering::Shader empty;
    // Both forms of a dead reference are covered: a shader without code, and no shader at all.
    // They sit between the live ones, so numbering by list position would give "_gen_3" instead of
    // "_gen_1".
    const System::GeneratorReference chain[] = {first.reference(), {&empty, nullptr}, {nullptr, nullptr},
                                                third.reference()};
    const ObjectRef<Texture> texture = makeTexture(SIDE, 1, 8);
    Commit();
    GenerateTextureComponent* generator = addGenerator(texture);
    ASSERT_TRUE(generator->setGenerators(chain, 4));
    // The component keeps all four references; only the assembled source skips the dead ones.
    EXPECT_EQ(generator->m_generators.m_count, 4u);
    ASSERT_EQ(generator->generate(*m_scene), ERROR_CODE_NONE);
    const std::string& source = generator->m_shaderSource;
    EXPECT_EQ(Occurrences(source, "void _gen_0(in vec3 uvw, inout vec4 color)"), 1u) << source;
    EXPECT_EQ(Occurrences(source, "void _gen_1(in vec3 uvw, inout vec4 color)"), 1u) << source;
    EXPECT_EQ(Occurrences(source, "_gen_2"), 0u) << source;
    const std::string entry = "vec4 main(in vec2 uv, inout vec4 color)\r\n{\r\n    vec3 uvw = vec3(uv, 0.5f);\r\n"
                              "    _gen_0(uvw, color);\r\n    _gen_1(uvw, color);\r\n    return color;\r\n}\r\n";
    // Without this check a shorter source would make the unsigned subtraction below wrap around.
    ASSERT_GE(source.size(), entry.size());
    EXPECT_EQ(source.substr(source.size() - entry.size()), entry);
    EXPECT_LT(source.find("_gen_0"), source.find("_gen_1"));

    // The R8 texture: red from the first generator, green added by the second is not stored.
    ExpectTexels(*texture.resolve(), [](uint, uint) { return glm::vec4(1.0f, 0.0f, 0.0f, 1.0f); }, 0.0f,
                 "one-channel texture");

    // Without references the function hands the colour back.
    ASSERT_TRUE(generator->setGenerators(nullptr, 0));
    // The whole source is compared here, so no function of the earlier chain may remain in it.
    ASSERT_EQ(generator->generate(*m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(generator->m_shaderSource, entry.substr(0, entry.find("    _gen_0")) + "    return color;\r\n}\r\n");
}
