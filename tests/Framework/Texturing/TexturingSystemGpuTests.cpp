/*
 * Drives the texturing system through whole updates and checks which kernels it dispatches, what
 * the target then shows and what stays behind in its queue, lists, aliases and shared switches.
 * Most tests make textures, commit them, attach components and then queue the target for an
 * update, which runs generators, then filters by priority, then the mip pass. Work is skipped when
 * a plain copy can share its source's slice or when nothing the texture reads has changed. Other
 * tests call the mip pass and the content key functions directly. Table-driven tests rebuild the
 * fixture for each case, so no case inherits another's components.
 */
#include "TexturingTestSupport.h"

#include "System/EntityComponents.h"

#include <atomic>

using namespace Texturing;
using TestSupport::KernelSequence;
using TestSupport::LogCapture;
using TestSupport::PassRecorder;
using TestSupport::RecordedPass;
using TestSupport::TintGeneratorNode;

namespace
{
    // Matched against the captured log, so it has to follow the wording of the system's warning.
    constexpr const char* EMPTY_QUEUE_WARNING = "found some texture components but the processing queue is empty";

    glm::vec4 Pattern(uint x, uint y)
    {
        return glm::vec4(float(x % 256) / 255.0f, float(y % 256) / 255.0f, float((x * 7 + y * 3) % 256) / 255.0f,
                         1.0f);
    }

    // A generator that fails while told to, and counts its runs.
    class FailingGenerator : public TextureGeneratorBase
    {
    public:
        FailingGenerator(const ObjectRef<Texture>& entity, TexturingSystem* system, Scene* scene)
            : TextureGeneratorBase(&TypeRecordOf<FailingGenerator>(), entity, system, scene)
        {
        }

        ErrorCode generate(Scene&) override
        {
            // Counted before the result is chosen, so failed runs are included.
            ++m_runs;
            return m_fail ? ERROR_CODE_INVALID_OPERATION : ERROR_CODE_NONE;
        }

        bool m_fail = true;
        uint m_runs = 0;
    };

    class TexturingSystemTest : public TestSupport::TexturingGpuTest
    {
    public:
        // Queues the target the given number of times and runs one update; the kernels it
        // dispatched.
        std::string frame(uint queued)
        {
            // With 0 the loop is skipped and the update still runs, which is how the empty queue
            // is tested.
            for (uint i = 0; i < queued; ++i)
                m_system->addToTextureQueue(m_target.resolve()->m_id);
            // Recording begins after queueing, so the sequence holds just what the update
            // dispatched.
            PassRecorder recorder;
            EXPECT_EQ(m_system->update(*m_scene, 0.0f), ERROR_CODE_NONE);
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
            // The mip passes of one chain are folded into a single "Mips": a 512 texture with ten
            // levels needs nine of them.
            return KernelSequence(recorder.passes());
        }

        GenerateTextureComponent* addGenerator()
        {
            auto* generator = m_system->addComponent<GenerateTextureComponent>(m_target);
            EXPECT_NE(generator, nullptr);
            return generator;
        }

        // A generator of the target whose only snippet is the tint node's.
        GenerateTextureComponent* addTintedGenerator(const glm::vec4& tint, const char* body)
        {
            // The fixture owns the node because the component goes on reading it: a later setTint
            // changes the texture without another setGenerators. The node therefore has to live as
            // long as the generator is updated.
            m_tint = std::make_unique<TintGeneratorNode>(tint, 4, body);
            GenerateTextureComponent* generator = addGenerator();
            const System::GeneratorReference reference = m_tint->reference();
            EXPECT_TRUE(generator->setGenerators(&reference, 1));
            return generator;
        }

        ObjectRef<Texture> m_target;
        ObjectRef<Texture> m_source;
        // The target's location right after the commit, kept so that a test can tell its own slice
        // from a borrowed one.
        uint m_ownLocation = Texture::NO_ARRAY_LOCATION;
        LogCapture m_log;
        std::unique_ptr<TintGeneratorNode> m_tint;
        // Set only by the case that changes and later releases its filter; the component itself
        // belongs to the system.
        ColorFilter* m_filter = nullptr;
        // The target's level 0 as a frame left it.
        std::vector<glm::vec4> m_texels;
    };
} // namespace

REFLECT_TYPE(FailingGenerator, "FailingGenerator");

// The situations of a queued texture, frame by frame: what is dispatched, and what the texture
// shows afterwards.
TEST_F(TexturingSystemTest, QueuedTexturesFrameByFrame)
{
    using Step = std::function<void(TexturingSystemTest&)>;
    // A frame runs before, queues the target the given number of times, updates, compares the
    // kernels with expected, and then runs after.
    struct Frame
    {
        Step before;
        uint queued;
        const char* expected;
        Step after;
    };
    struct Case
    {
        const char* name;
        uint side;
        Step setup;
        std::vector<Frame> frames;
    };
    const auto nothing = [](TexturingSystemTest&) {};
    // An empty expected string means that the update dispatched nothing, either because there was
    // no work or because the texture was aliased or kept.
    const Case cases[] = {
        {"components without a queue warn once and dispatch nothing",
         512,
         [](TexturingSystemTest& t) { t.addGenerator(); },
         {{nothing, 0, "", nothing},
          {nothing, 0, "",
           [](TexturingSystemTest& t) { EXPECT_EQ(t.m_log.count(EMPTY_QUEUE_WARNING), 1u); }}}},
        {"queued twice is generated, filtered and mip-mapped twice",
         512,
         [](TexturingSystemTest& t) {
             // The queue does not merge equal entries, so two entries give the full sequence of
             // generator, filter and mips twice over.
             t.addGenerator();
             t.m_system->addComponent<BlendFilter>(t.m_target)->m_colorTexture = t.m_source;
         },
         {{nothing, 2, "GenerateTexture Blend Mips GenerateTexture Blend Mips", nothing}}},
        {"a copy of an equal 1024 RGBA8 texture is aliased until a filter comes",
         1024,
         [](TexturingSystemTest& t) { t.addGenerator()->m_copiedTexture = t.m_source; },
         {{nothing, 1, "",
           [](TexturingSystemTest& t) {
               // The alias is made by giving the target the source's array location, so no texel
               // is copied and no mips are built.
               EXPECT_EQ(t.m_target.resolve()->m_arrayLocation, t.m_source.resolve()->m_arrayLocation);
           }},
          {nothing, 1, "",
           [](TexturingSystemTest& t) {
               EXPECT_EQ(t.m_target.resolve()->m_arrayLocation, t.m_source.resolve()->m_arrayLocation);
           }},
          {[](TexturingSystemTest& t) { t.m_system->addComponent<ColorFilter>(t.m_target); }, 1,
           "GenerateTexture Color Mips",
           [](TexturingSystemTest& t) {
               // A filter writes into its target. Through a shared location it would change the
               // source as well, so the target has to be back on its own slice with no alias
               // recorded.
               EXPECT_EQ(t.m_target.resolve()->m_arrayLocation, t.m_ownLocation);
               EXPECT_EQ(t.m_system->m_aliasedTextures.m_count, 0u);
           }}}},
        {"a flipped copy is never aliased",
         512,
         [](TexturingSystemTest& t) {
             // Sharing a slice shows the source's rows as they are, so a flip needs a real
             // dispatch even though size and format match.
             GenerateTextureComponent* generator = t.addGenerator();
             generator->m_copiedTexture = t.m_source;
             generator->m_flipTexture = true;
         },
         {{nothing, 1, "GenerateTexture Mips", nothing}}},
        {"kept texels are generated once, and again after a commit",
         512,
         [](TexturingSystemTest& t) { t.addGenerator()->m_cacheTexels = true; },
         {{nothing, 1, "GenerateTexture Mips", nothing},
          {nothing, 1, "", nothing},
          {[](TexturingSystemTest&) { Scene::s_textureCacheCommitted = 1; }, 1, "GenerateTexture Mips",
           [](TexturingSystemTest&) { Scene::s_textureCacheCommitted = 0; }},
          {nothing, 1, "", nothing}}},
        {"with two generators nothing is kept",
         512,
         [](TexturingSystemTest& t) {
             // Keeping texels and aliasing both need a lone generator. With two, both passes run
             // in every frame despite the flag and the copied texture, and the mips follow once.
             for (int i = 0; i < 2; ++i)
             {
                 GenerateTextureComponent* generator = t.addGenerator();
                 generator->m_cacheTexels = true;
                 generator->m_copiedTexture = t.m_source;
             }
         },
         {{nothing, 1, "GenerateTexture GenerateTexture Mips", nothing},
          {nothing, 1, "GenerateTexture GenerateTexture Mips", nothing}}},
        {"filters run by ascending priority",
         512,
         [](TexturingSystemTest& t) {
             // The components are added as Color, Gamma, Blend and are given their priorities only
             // after attaching, so the order has to come from the values at update time, not from
             // the order of insertion.
             t.m_system->addComponent<ColorFilter>(t.m_target)->m_priority = 2.0f;
             t.m_system->addComponent<GammaFilter>(t.m_target)->m_priority = 0.5f;
             t.m_system->addComponent<BlendFilter>(t.m_target)->m_priority = 1.0f;
         },
         {{nothing, 1, "Gamma Blend Color Mips", nothing}}},
        {"a released generator ends the alias and takes its own slice back",
         512,
         [](TexturingSystemTest& t) { t.addGenerator()->m_copiedTexture = t.m_source; },
         {{nothing, 1, "", nothing},
          {[](TexturingSystemTest& t) {
               auto* generator = static_cast<TextureComponentBase*>(
                   t.m_system->m_generatorLists.find(t.m_target.resolve()->m_id)->m_entries[0].m_component);
               // The release gives the slice back at once, as the next line checks before any
               // update. The emptied list goes only with the update that follows.
               t.m_system->releaseComponent(generator);
               EXPECT_EQ(t.m_target.resolve()->m_arrayLocation, t.m_ownLocation);
           },
           1, "",
           [](TexturingSystemTest& t) { EXPECT_EQ(t.m_system->m_generatorLists.m_count, 0u); }}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The framework calls SetUp once per test, not per case. Each round therefore drops the
        // scene and system it finds and builds new ones; the last round's are left to the
        // framework's own TearDown.
        TearDown();
        SetUp();
        // A fatal failure inside SetUp only returns from SetUp, so it has to be asked for here to
        // stop the test.
        ASSERT_FALSE(HasFatalFailure());
        // The log is a member of the fixture and outlives the rebuild; old lines would spoil the
        // count of warnings.
        m_log.lines.clear();
        m_source = makeTexture(c.side, 4, 8, Pattern);
        m_target = makeTexture(c.side, 4, 8, Pattern);
        Commit();
        // Taken after the commit that places the texture and before setup adds anything that could
        // alias it.
        m_ownLocation = m_target.resolve()->m_arrayLocation;
        c.setup(*this);
        for (size_t f = 0; f < c.frames.size(); ++f)
        {
            const Frame& step = c.frames[f];
            step.before(*this);
            EXPECT_EQ(frame(step.queued), step.expected) << c.name << ", frame " << f;
            step.after(*this);
        }
    }
}

// A texture that its generators make from their code and parameters alone is worked on again
// only when something it reads has changed: a parameter, a filter's setting, its components, the
// texture arrays. What comes from elsewhere (a copied texture, a blend mask, a snippet that
// samples the scene's textures, the texels a filter without a generator works on) cannot be told
// unchanged, and such a texture is worked on whenever it is queued.
TEST_F(TexturingSystemTest, ATextureIsMadeAgainOnlyWhenWhatItReadsChanges)
{
    using Step = std::function<void(TexturingSystemTest&)>;
    // There is no queue count here: the target is queued exactly once per frame, so an empty
    // sequence means the work was skipped, not that it was never asked for.
    struct Frame
    {
        Step before;
        const char* expected;
        Step after;
    };
    struct Case
    {
        const char* name;
        Step setup;
        std::vector<Frame> frames;
    };
    const glm::vec4 tint(0.25f, 0.5f, 0.75f, 1.0f);
    const char* const tintBody = TintGeneratorNode::TINT_BODY;
    const auto nothing = [](TexturingSystemTest&) {};
    const auto keep = [](TexturingSystemTest& t) { t.m_texels = Read(*t.m_target.resolve()); };
    const auto same = [](TexturingSystemTest& t) { EXPECT_TRUE(Read(*t.m_target.resolve()) == t.m_texels); };
    // Stores the new texels as well, so a later "same" compares with the latest picture and not
    // with the first.
    const auto changed = [](TexturingSystemTest& t) {
        const std::vector<glm::vec4> texels = Read(*t.m_target.resolve());
        EXPECT_FALSE(texels == t.m_texels);
        t.m_texels = texels;
    };
    const char* const made = "GenerateTexture Color Mips";
    const Case cases[] = {
        {"a tinted, filtered texture is made again only after a change",
         [&](TexturingSystemTest& t) {
             // This case changes one input at a time: tint, filter colour, blend amount, arrays,
             // and at last the filter itself. The idle frames between show that the new state is
             // remembered after a change.
             t.addTintedGenerator(tint, tintBody);
             t.m_filter = t.m_system->addComponent<ColorFilter>(t.m_target);
             t.m_filter->m_color = glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
             t.m_filter->m_blendAmount = 0.5f;
         },
         {{nothing, made, keep},
          {nothing, "", same},
          {[](TexturingSystemTest& t) { t.m_tint->setTint(glm::vec4(0.5f, 0.25f, 0.0f, 1.0f)); }, made, changed},
          {nothing, "", same},
          {[](TexturingSystemTest& t) { t.m_filter->m_color = glm::vec4(0.0f, 0.0f, 1.0f, 1.0f); }, made, changed},
          {[](TexturingSystemTest& t) { t.m_filter->m_blendAmount = 0.25f; }, made, changed},
          // The commit writes the target's own picture back into a rebuilt array: the texture
          // has to be made again to show its generators' texels.
          {[](TexturingSystemTest&) { Commit(); }, made, same},
          {nothing, "", same},
          {[](TexturingSystemTest& t) { t.m_system->releaseComponent(t.m_filter); }, "GenerateTexture Mips", changed},
          {nothing, "", same}}},
        {"a copied texture is read whenever queued",
         [&](TexturingSystemTest& t) { t.addTintedGenerator(tint, tintBody)->m_copiedTexture = t.m_source; },
         {{nothing, "GenerateTexture Mips", nothing}, {nothing, "GenerateTexture Mips", nothing}}},
        {"a blend mask is read whenever queued",
         [&](TexturingSystemTest& t) {
             // The mask's texels belong to another texture and can change without any setting here
             // changing, so the result cannot be kept.
             t.addTintedGenerator(tint, tintBody);
             t.m_system->addComponent<ColorFilter>(t.m_target)->m_blendMask = t.m_source;
         },
         {{nothing, made, nothing}, {nothing, made, nothing}}},
        {"a snippet that samples the scene's textures runs whenever queued",
         [&](TexturingSystemTest& t) { t.addTintedGenerator(tint, "    result = Sample(0u, uvw.xy);\r\n"); },
         {{nothing, "GenerateTexture Mips", nothing}, {nothing, "GenerateTexture Mips", nothing}}},
        {"filters without a generator work on the texels there whenever queued",
         [](TexturingSystemTest& t) { t.m_system->addComponent<GammaFilter>(t.m_target); },
         {{nothing, "Gamma Mips", nothing}, {nothing, "Gamma Mips", nothing}}},
        {"a second snippet makes the texture again",
         [&](TexturingSystemTest& t) { t.addTintedGenerator(tint, tintBody); },
         {{nothing, "GenerateTexture Mips", keep},
          {[](TexturingSystemTest& t) {
               auto* generator = static_cast<GenerateTextureComponent*>(
                   t.m_system->m_generatorLists.find(t.m_target.resolve()->m_id)->m_entries[0].m_component);
               // The same replacing tint applied twice leaves the same picture, so the texels
               // cannot show a difference. The expected dispatch shows that the change of the
               // reference list alone was noticed.
               const System::GeneratorReference twice[] = {t.m_tint->reference(), t.m_tint->reference()};
               EXPECT_TRUE(generator->setGenerators(twice, 2));
           },
           "GenerateTexture Mips", same},
          {nothing, "", same}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        m_source = makeTexture(512, 4, 8, Pattern);
        m_target = makeTexture(512, 4, 8, Pattern);
        Commit();
        c.setup(*this);
        for (size_t f = 0; f < c.frames.size(); ++f)
        {
            const Frame& step = c.frames[f];
            step.before(*this);
            EXPECT_EQ(frame(1), step.expected) << c.name << ", frame " << f;
            step.after(*this);
        }
    }
}

// The part of a content key that a snippet and its table give: equal for equal ones, different
// when the text, a value or a name differs, and refused for what a key cannot stand for.
TEST(TextureContentKeys, SnippetKeysTellTablesApartAndRefuseOutsideReads)
{
    using namespace Procedurals::Internal;
    // Builds a table of one binding and returns its key. Whether the snippet can be keyed at all
    // comes back through keyed, which each call overwrites.
    const auto key = [](const char* text, uint kind, const glm::vec4& value, const char* name, bool& keyed) {
        Bindings table;
        EXPECT_TRUE(table.allocate(1));
        SetBindingName(table.m_entries[0], name);
        table.m_entries[0].m_kind = kind;
        SetBindingVector(table.m_entries[0], value);
        std::string result;
        keyed = ContentKeys::AppendSnippetKey(result, text, &table);
        return result;
    };
    const glm::vec4 value(0.25f, 0.5f, 0.75f, 1.0f);
    bool keyed = false;
    const std::string base = key("result = Tint;", BINDING_KIND_VECTOR, value, "Tint", keyed);
    EXPECT_TRUE(keyed);
    // A second table built from the same contents has to give the same key, or an unchanged
    // texture would be made again in every frame.
    EXPECT_EQ(key("result = Tint;", BINDING_KIND_VECTOR, value, "Tint", keyed), base);
    struct Case
    {
        const char* name;
        const char* text;
        uint kind;
        glm::vec4 value;
        const char* binding;
        bool keyed;
    };
    // The first four differ from the base in one thing each and must still be keyed; "a number"
    // keeps the value and the name and changes only the kind. The others read something whose
    // content the key does not hold, by their text or by the kind of their binding, and must be
    // refused.
    const Case cases[] = {
        {"another text", "result = Tint * 2.0;", BINDING_KIND_VECTOR, value, "Tint", true},
        {"another value", "result = Tint;", BINDING_KIND_VECTOR, value * 0.5f, "Tint", true},
        {"another name", "result = Tint;", BINDING_KIND_VECTOR, value, "Tone", true},
        {"a number", "result = Tint;", BINDING_KIND_NUMBER, value, "Tint", true},
        {"a texture sample", "result = Sample(0u, uvw.xy);", BINDING_KIND_VECTOR, value, "Tint", false},
        {"the arrays' samplers", "result = texture(TextureCache[0], uvw);", BINDING_KIND_VECTOR, value, "Tint", false},
        {"an array picked by location", "result = vec4(textureSize(MAP_ARRAY(0u), 0).x);", BINDING_KIND_VECTOR,
         value, "Tint", false},
        {"an included file", "#include \"Noise.glsl\"\nresult = Tint;", BINDING_KIND_VECTOR, value, "Tint", false},
        {"a buffer", "result = Tint;", BINDING_KIND_BUFFER, value, "Tint", false},
        {"a volume", "result = Tint;", BINDING_KIND_VOLUME, value, "Tint", false},
        {"a script value", "result = Tint;", BINDING_KIND_OTHER, value, "Tint", false},
    };
    for (const Case& c : cases)
    {
        const std::string result = key(c.text, c.kind, c.value, c.binding, keyed);
        EXPECT_EQ(keyed, c.keyed) << c.name;
        // The text left by a refused call stands for nothing, so only accepted keys are compared.
        if (c.keyed)
        {
            EXPECT_NE(result, base) << c.name;
        }
    }

    // Texts carry their length: two texts cannot run into one another.
    std::string split;
    std::string joined;
    // Put together without lengths, both pairs would read "abc" and two different snippets could
    // pass for the same one.
    ContentKeys::AppendKeyText(split, "ab");
    ContentKeys::AppendKeyText(split, "c");
    ContentKeys::AppendKeyText(joined, "a");
    ContentKeys::AppendKeyText(joined, "bc");
    EXPECT_NE(split, joined);
}

// An update that ends at a failing generator leaves nothing queued: the next frame processes
// its own queue only, not the failed texture again before it.
TEST_F(TexturingSystemTest, AFailedUpdateLeavesNothingQueued)
{
    const ObjectRef<Texture> failing = makeTexture(512, 4, 8);
    m_target = makeTexture(512, 4, 8);
    Commit();
    std::atomic<bool> logged{false};
    // Put straight into the system's generator lists, so the update meets it like any other
    // generator.
    FailingGenerator* generator = System::AddEntityComponent<FailingGenerator>(m_system->m_generatorLists, failing,
                                                                               logged, m_system.get(), m_scene.get());
    ASSERT_NE(generator, nullptr);
    addGenerator();

    // The failing texture goes first, so the target behind it is still waiting when the update
    // stops.
    m_system->addToTextureQueue(failing.resolve()->m_id);
    m_system->addToTextureQueue(m_target.resolve()->m_id);
    {
        PassRecorder recorder;
        // The generator's own error code comes back from the update, and the target's generator
        // has not run.
        EXPECT_EQ(m_system->update(*m_scene, 0.0f), ERROR_CODE_INVALID_OPERATION);
        EXPECT_EQ(KernelSequence(recorder.passes()), "");
    }
    // The log quotes the failing expression as it is written in the update, so renaming the
    // iterator there breaks this check.
    EXPECT_EQ(m_log.count("`(*it2).generate(scene)' failed"), 1u);
    EXPECT_TRUE(m_system->m_textureQueue.empty());

    // Only the target is queued now. A leftover entry would run the failing generator first, end
    // this update with an error and raise the count of runs to two.
    EXPECT_EQ(frame(1), "GenerateTexture Mips");
    EXPECT_EQ(generator->m_runs, 1u);
}

// The mip pass over arrays of one level, of 3 x 1 and of 512 x 512 with 10 levels: one dispatch
// per level below the first, each reading the level above at its size.
TEST_F(TexturingSystemTest, MipChainDispatches)
{
    // Both lists hold one entry per level below the first, so a single level leaves them empty.
    // The groups cover the level written, 8 texels to a side and rounded up: reading 512 writes
    // 256, which takes 32 groups, and reading 8 writes 4, which still takes one.
    struct Case
    {
        const char* name;
        uint width;
        uint height;
        uint levels;
        std::vector<glm::uvec2> readSizes;
        std::vector<glm::uvec2> groups;
    };
    const Case cases[] = {
        {"one level", 512, 512, 1, {}, {}},
        {"3 x 1", 3, 1, 2, {{3, 1}}, {{1, 1}}},
        {"512 with 10 levels",
         512,
         512,
         10,
         {{512, 512}, {256, 256}, {128, 128}, {64, 64}, {32, 32}, {16, 16}, {8, 8}, {4, 4}, {2, 2}},
         {{32, 32}, {16, 16}, {8, 8}, {4, 4}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}},
    };
    m_target = makeTexture(512, 4, 8);
    Texture& texture = *m_target.resolve();
    for (const Case& c : cases)
    {
        Rendering::Texture2DArray& array = Scene::s_textureCache[0];
        // The test swaps the first texture array for one of its own shape in each round, so the
        // previous one has to go before the new one is created.
        array.destroy();
        ASSERT_EQ(array.create(c.width, c.height, 1, Rendering::TEXEL_FORMAT_RGBA8, c.levels), ERROR_CODE_NONE);
        // Location 0 points the texture at the array just made; no commit has placed it there.
        texture.m_arrayLocation = 0;
        PassRecorder recorder;
        EXPECT_EQ(TexturingSystem::FilterTexture(m_target), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << c.name;
        const std::vector<RecordedPass>& passes = recorder.passes();
        ASSERT_EQ(passes.size(), c.readSizes.size()) << c.name;
        for (size_t i = 0; i < passes.size(); ++i)
        {
            EXPECT_EQ(passes[i].m_kernel, "GenerateMip") << c.name;
            // MipLevel names the level that is read, while the output binding below is one level
            // further down.
            EXPECT_EQ(passes[i].value<uint>("MipLevel"), uint(i)) << c.name << ", level " << i + 1;
            EXPECT_EQ(passes[i].value<glm::uvec2>("BufferDimensions"), c.readSizes[i]) << c.name << ", level " << i + 1;
            EXPECT_EQ(glm::uvec2(passes[i].m_groups[0], passes[i].m_groups[1]), c.groups[i])
                << c.name << ", level " << i + 1;
            EXPECT_EQ(passes[i].binding("OutputBuffer").getResource().m_mipLevel, uint(i + 1)) << c.name;
            EXPECT_TRUE(passes[i].switchOn("USE_RGBA")) << c.name;
        }
        // The switches are static and the program is global, so whatever the pass leaves set would
        // reach later dispatches. An input still bound would also refer to an array that the next
        // round destroys.
        EXPECT_FALSE(TexturingSystem::s_useRgbaSwitch.m_enabled) << c.name;
        EXPECT_FALSE(TexturingSystem::s_use16BitSwitch.m_enabled) << c.name;
        EXPECT_EQ(g_filterTextureProgram.getParameter(g_filterTextureProgram.m_inputBuffer).getResource().m_resource,
                  nullptr)
            << c.name;
    }
    // The array was put in place by hand, so it is removed and the texture is detached from it
    // before the fixture is torn down.
    Scene::s_textureCache[0].destroy();
    texture.m_arrayLocation = Texture::NO_ARRAY_LOCATION;
}

// Each level is the 2 x 2 box average of the level above, as the kernel computes it, within one
// 8-bit step; the 16-bit array keeps values above 1.
TEST_F(TexturingSystemTest, MipLevelsAverageTheLevelAbove)
{
    struct Case
    {
        const char* name;
        uint bits;
        float scale;
        float tolerance;
    };
    // The scale of 4 lifts the 16-bit values above 1. The tolerance grows with the expected value
    // once that exceeds 1: at 4 it is 0.016.
    const Case cases[] = {
        {"RGBA8", 8, 1.0f, 1.01f / 255.0f},
        {"RGBA16F", 16, 4.0f, 4e-3f},
    };
    for (const Case& c : cases)
    {
        const ObjectRef<Texture> handle =
            makeTexture(512, 4, c.bits, [&c](uint x, uint y) { return Pattern(x, y) * c.scale; });
        Commit();
        ASSERT_EQ(TexturingSystem::FilterTexture(handle), ERROR_CODE_NONE) << c.name;
        const Texture& texture = *handle.resolve();
        const uint levels = TexturingSystem::FindTextureArray(texture)->getMipCount();
        // Halving 512 down to 1 gives ten levels.
        EXPECT_EQ(levels, 10u) << c.name;
        // Expectations start from the texels as stored, not from Pattern, so rounding does not add
        // up from level to level.
        std::vector<glm::vec4> above = Read(texture, 0);
        for (uint level = 1; level < levels; ++level)
        {
            const uint side = 512 >> level;
            const std::vector<glm::vec4> texels = Read(texture, level);
            bool matched = true;
            for (uint y = 0; y < side && matched; ++y)
                for (uint x = 0; x < side && matched; ++x)
                {
                    const uint upper = side * 2;
                    // Index of the upper left of the four texels averaged. For texel (1, 1) of
                    // level 1 the row above is 512 wide, so top is 2 * 512 + 2 = 1026 and bottom,
                    // one row further, is 1538.
                    const size_t top = size_t(2 * y) * upper + 2 * x;
                    const size_t bottom = top + upper;
                    const glm::vec4 want = 0.25f * (above[top] + above[top + 1] + above[bottom] + above[bottom + 1]);
                    const glm::vec4 got = texels[size_t(y) * side + x];
                    // The comparison is written as a negated "within tolerance", so a NaN fails as
                    // well. The first mismatch ends the level, which keeps a broken kernel from
                    // reporting every texel.
                    for (int k = 0; k < 4; ++k)
                        if (!(std::abs(got[k] - want[k]) <= c.tolerance * std::max(1.0f, std::abs(want[k]))))
                        {
                            ADD_FAILURE() << c.name << ", level " << level << " texel (" << x << ", " << y
                                          << ") channel " << k << ": " << got[k] << ", expected " << want[k];
                            matched = false;
                            break;
                        }
                }
            above = texels;
        }
        m_scene->destroyObject(handle);
    }
}

// Attaching needs a live texture; new components take the defaults and their list position as
// priority; released ones leave at the next update.
TEST_F(TexturingSystemTest, ComponentsAttachWithDefaultsAndLeaveAfterRelease)
{
    // A default reference resolves to no texture: the call returns null and logs the reason.
    EXPECT_EQ(m_system->addComponent<ColorFilter>(ObjectRef<Texture>()), nullptr);
    EXPECT_EQ(m_log.count("Cannot attach a component to a NULL entity"), 1u);
    m_target = makeTexture(512, 4, 8);
    auto* blend = m_system->addComponent<BlendFilter>(m_target);
    auto* gamma = m_system->addComponent<GammaFilter>(m_target);
    auto* video = m_system->addComponent<GenerateVideoComponent>(m_target);
    // A fatal check, because the lines below read through all three pointers.
    ASSERT_TRUE(blend && gamma && video);
    EXPECT_EQ(blend->m_priority, 0.0f);
    EXPECT_EQ(gamma->m_priority, 1.0f);
    // The video component counts from 0 again, since generators and filters are kept in separate
    // lists.
    EXPECT_EQ(video->m_priority, 0.0f);
    EXPECT_EQ(blend->m_blendMode, 4u);
    EXPECT_EQ(blend->m_blendAmount, 1.0f);
    EXPECT_EQ(blend->m_blendChannels, 15u);
    EXPECT_EQ(gamma->m_gamma, 1.0f);
    EXPECT_EQ(blend->m_scene, m_scene.get());
    EXPECT_EQ(blend->m_system, m_system.get());
    // With nothing set on it, the video component has nothing to show, and that is not an error.
    EXPECT_EQ(video->generate(*m_scene), ERROR_CODE_NONE);

    m_system->releaseComponent(gamma);
    // Releasing null is allowed and must leave the other components alone.
    m_system->releaseComponent(nullptr);
    // The release only cuts the tie to the texture. The component is still there to be read until
    // the update takes it out of its list, so this check has to come before the update.
    EXPECT_FALSE(gamma->m_entity.isValid());
    EXPECT_EQ(m_system->update(*m_scene, 0.0f), ERROR_CODE_NONE);
    // The texture keeps its filter list because one filter is left in it, and that one has to be
    // the blend filter.
    ASSERT_EQ(m_system->m_filterLists.m_count, 1u);
    EXPECT_EQ(m_system->m_filterLists.m_data[0].m_count, 1u);
    EXPECT_EQ(m_system->m_filterLists.m_data[0].m_entries[0].m_component, blend);
}

// Clearing the system commits the texture cache first, so an aliased texture shows a slice of
// its own again.
TEST_F(TexturingSystemTest, ClearingGivesAliasedTexturesTheirOwnSlices)
{
    m_source = makeTexture(512, 4, 8, Pattern);
    m_target = makeTexture(512, 4, 8);
    Commit();
    addGenerator()->m_copiedTexture = m_source;
    // No dispatch in this frame means that the copy was made by aliasing, which is the state the
    // test needs.
    EXPECT_EQ(frame(1), "");
    ASSERT_EQ(m_target.resolve()->m_arrayLocation, m_source.resolve()->m_arrayLocation);
    m_system->clear();
    // Differing from the source is not enough: a texture without any location would differ too, so
    // the next line asks for a real one.
    EXPECT_NE(m_target.resolve()->m_arrayLocation, m_source.resolve()->m_arrayLocation);
    EXPECT_NE(m_target.resolve()->m_arrayLocation, Texture::NO_ARRAY_LOCATION);
    EXPECT_EQ(m_system->m_aliasedTextures.m_count, 0u);
    EXPECT_EQ(m_system->m_generatorLists.m_count, 0u);
}
