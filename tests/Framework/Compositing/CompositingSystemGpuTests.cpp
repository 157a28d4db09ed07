#include "CompositingTestSupport.h"

#include "Compositing/BackgroundPass.h"
#include "Compositing/Bloom.h"
#include "Compositing/ColorGrading.h"
#include "Compositing/Overlay.h"
#include "Procedurals/Bindings.h"

#include "../ContainerTestSupport.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Compositing;
using TestSupport::CountedGlCall;
using TestSupport::LogCapture;

namespace
{
    struct ChainStep
    {
        std::string m_name;
        GLuint m_input;
        GLuint m_output;
    };

    std::vector<ChainStep> g_steps;

    // A chain link that notes the textures it was given by GL name and paints its output with its
    // own value, so that the image at the end shows which link drew last.
    class PaintingEffect : public CameraComponentBase
    {
    public:
        PaintingEffect(const ObjectRef<Camera>& camera, CompositingSystem* system)
            : CameraComponentBase(camera, system, &TypeRecordOf<PaintingEffect>())
        {
        }

        ErrorCode composite(Scene&, Rendering::Texture2D& input, Rendering::Texture2D& output, float) override
        {
            g_steps.push_back({m_name, input.getTexture(), output.getTexture()});
            if (m_failure != ERROR_CODE_NONE)
                return m_failure;
            glClearTexImage(output.getTexture(), 0, GL_RGBA, GL_FLOAT, &m_paint);
            return ERROR_CODE_NONE;
        }

        std::string m_name;
        glm::vec4 m_paint{0.0f};
        ErrorCode m_failure = ERROR_CODE_NONE;
    };
} // namespace

REFLECT_TYPE(PaintingEffect, "Tests::PaintingEffect");

namespace
{
    constexpr uint SIZE = 16;
    const glm::vec4 ORIGINAL(0.25f, 0.5f, 0.75f, 1.0f);

    class CompositingChainTest : public TestSupport::CompositingGpuTest
    {
    protected:
        void SetUp() override
        {
            CompositingGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            MakeFrame(SIZE, SIZE);
            g_steps.clear();
        }

        struct Link
        {
            const char* name;
            bool separate;
            float key = 0.0f;
            float amount = 1.0f;
            uint channels = 7;
            ErrorCode failure = ERROR_CODE_NONE;
        };

        void addLinks(const std::vector<Link>& links, const ObjectRef<Camera>& camera)
        {
            float paint = 1.0f;
            for (const Link& link : links)
            {
                PaintingEffect* effect = m_system.addComponent<PaintingEffect>(camera);
                ASSERT_NE(effect, nullptr);
                effect->m_name = link.name;
                effect->m_separateOutput = link.separate;
                effect->m_priority = link.key;
                effect->m_blendAmount = link.amount;
                effect->m_blendChannels = link.channels;
                effect->m_failure = link.failure;
                effect->m_paint = glm::vec4(paint++);
            }
        }

        // "name: input > output" per step, the textures named frame, A and B in the order met.
        static std::vector<std::string> DescribeSteps()
        {
            std::map<GLuint, std::string> names{{Frame().getTexture(), "frame"}};
            std::vector<std::string> described;
            for (const ChainStep& step : g_steps)
            {
                for (GLuint texture : {step.m_input, step.m_output})
                    if (!names.count(texture))
                        names[texture] = names.size() == 1 ? "A" : "B";
                described.push_back(step.m_name + ": " + names[step.m_input] + " > " + names[step.m_output]);
            }
            return described;
        }
    };
} // namespace

// The chain of one camera: in-place links work on what the current buffer is, out-of-place ones
// move from the frame to A, between A and B, and the last of them back to the frame; a chain that
// ends in A or B is copied into the frame.
TEST_F(CompositingChainTest, LinksPingPongAndCopyBackOnlyWhenNeeded)
{
    const struct
    {
        const char* name;
        std::vector<Link> links;
        std::vector<std::string> steps;
        int copies;
        // The value of the link that drew last into the frame, 0 for the original image.
        float painted;
        ErrorCode result = ERROR_CODE_NONE;
    } cases[] = {
        {"in place only", {{"i", false}}, {"i: frame > frame"}, 0, 1.0f},
        {"one out of place", {{"o", true}}, {"o: frame > A"}, 1, 1.0f},
        {"three out of place",
         {{"o1", true}, {"o2", true}, {"o3", true}},
         {"o1: frame > A", "o2: A > B", "o3: B > frame"},
         0,
         3.0f},
        {"four out of place",
         {{"o1", true}, {"o2", true}, {"o3", true}, {"o4", true}},
         {"o1: frame > A", "o2: A > B", "o3: B > A", "o4: A > frame"},
         0,
         4.0f},
        {"in place, then two",
         {{"i", false}, {"o1", true}, {"o2", true}},
         {"i: frame > frame", "o1: frame > A", "o2: A > frame"},
         0,
         3.0f},
        {"two, then in place",
         {{"o1", true}, {"o2", true}, {"i", false}},
         {"o1: frame > A", "o2: A > frame", "i: frame > frame"},
         0,
         3.0f},
        {"in place between two",
         {{"o1", true}, {"i", false}, {"o2", true}},
         {"o1: frame > A", "i: A > A", "o2: A > frame"},
         0,
         3.0f},
        {"amount 0 and channels 0 are skipped",
         {{"skipped by amount", true, 0.0f, 0.0f}, {"o", true}, {"skipped by channels", false, 0.0f, 1.0f, 0}},
         {"o: frame > A"},
         1,
         2.0f},
        {"nothing enabled", {{"skipped", true, 0.0f, 0.0f}}, {}, 0, 0.0f},
        {"keys 3, 1, 2 run 1, 2, 3",
         {{"3", true, 3.0f}, {"1", true, 1.0f}, {"2", false, 2.0f}},
         {"1: frame > A", "2: A > A", "3: A > frame"},
         0,
         1.0f},
        {"a failing second link",
         {{"o1", true}, {"fails", true, 0.0f, 1.0f, 7, ERROR_CODE_INVALID_DATA}, {"o3", true}},
         {"o1: frame > A", "fails: A > B"},
         0,
         0.0f,
         ERROR_CODE_INVALID_DATA},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_system.clear();
        g_steps.clear();
        Fill(Frame(), [](uint, uint) { return ORIGINAL; });
        addLinks(c.links, m_camera);
        ASSERT_EQ(m_system.postProcess(*m_scene), ERROR_CODE_NONE);
        CountedGlCall<&__glewCopyImageSubData> copies;
        LogCapture log;
        EXPECT_EQ(m_system.update(*m_scene, 0.5f), c.result);
        EXPECT_EQ(DescribeSteps(), c.steps);
        EXPECT_EQ(copies.count(), c.copies);
        if (c.result != ERROR_CODE_NONE)
        {
            EXPECT_EQ(log.count("`(*it2).composite(scene, inputBuffer, outputBuffer, elapsedTime)' failed"), 1u);
        }
        // The links paint 1, 2, 3 ... in the order they were added; "keys" paints 1 into the
        // link that runs last.
        const glm::vec4 expected = c.painted == 0.0f ? ORIGINAL : glm::vec4(c.painted);
        EXPECT_EQ(Read(Frame())[0], expected);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
}

// A failing chain also skips the cameras after it; the others all run, each from the frame.
TEST_F(CompositingChainTest, EveryCameraRunsItsOwnChainUntilOneFails)
{
    const ObjectRef<Camera> second = m_scene->createObject<Camera>();
    addLinks({{"first camera", true}}, m_camera);
    addLinks({{"second camera", true}}, second);
    ASSERT_EQ(m_system.update(*m_scene, 0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(DescribeSteps().size(), 2u);
    for (const std::string& step : DescribeSteps())
        EXPECT_NE(step.find(": frame > A"), std::string::npos) << step;

    g_steps.clear();
    static_cast<PaintingEffect*>(m_system.m_componentLists.m_data[0].m_entries[0].m_component)->m_failure =
        ERROR_CODE_INVALID_OPERATION;
    EXPECT_EQ(m_system.update(*m_scene, 0.0f), ERROR_CODE_INVALID_OPERATION);
    EXPECT_EQ(g_steps.size(), 1u);
}

// Without scratch textures a chain that needs one does not start: it ends with code 7, nothing
// draws into or reads the placeholder, nothing is copied, and the frame keeps its image. The
// same holds for the bloom, which needs its own.
TEST_F(CompositingChainTest, NoScratchTextureLeavesTheFrameAlone)
{
    Rendering::TextureCache::Destroy();
    const struct
    {
        const char* name;
        std::vector<Link> links;
        bool bloom;
        ErrorCode result;
        size_t steps;
    } cases[] = {
        {"one out of place", {{"o", true}}, false, ERROR_CODE_OUT_OF_MEMORY, 0},
        {"in place, then out of place", {{"i", false}, {"o", true}}, false, ERROR_CODE_OUT_OF_MEMORY, 0},
        {"in place only needs none", {{"i", false}}, false, ERROR_CODE_NONE, 1},
        {"bloom", {}, true, ERROR_CODE_OUT_OF_MEMORY, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_system.clear();
        g_steps.clear();
        Fill(Frame(), [](uint x, uint y) { return glm::vec4(float(x) / SIZE, float(y) / SIZE, 0.5f, 1.0f); });
        const std::vector<glm::vec4> before = Read(Frame());
        addLinks(c.links, m_camera);
        if (c.bloom)
        {
            ASSERT_NE(m_system.addComponent<Bloom>(m_camera), nullptr);
        }
        CountedGlCall<&__glewCopyImageSubData> copies;
        TestSupport::PassRecorder recorder;
        EXPECT_EQ(m_system.update(*m_scene, 0.0f), c.result);
        EXPECT_EQ(g_steps.size(), c.steps);
        EXPECT_TRUE(recorder.passes().empty());
        EXPECT_EQ(copies.count(), 0);
        if (c.steps == 0)
        {
            EXPECT_EQ(Read(Frame()), before);
        }
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
}

// The frame of a real effect: a grading pass reads the frame, writes A, and A is copied back.
TEST_F(CompositingChainTest, RealEffectsRunThroughTheChain)
{
    ColorGrading* grading = m_system.addComponent<ColorGrading>(m_camera);
    ASSERT_NE(grading, nullptr);
    grading->m_saturation = 0.0f;
    Fill(Frame(), [](uint, uint) { return glm::vec4(1.0f, 0.0f, 0.0f, 1.0f); });
    TestSupport::PassRecorder recorder;
    ASSERT_EQ(m_system.update(*m_scene, 0.0f), ERROR_CODE_NONE);
    ASSERT_EQ(recorder.passes().size(), 1u);
    EXPECT_NE(GLuint(recorder.passes()[0].m_target), Frame().getTexture());
    EXPECT_EQ(recorder.passes()[0].texture("ColorBuffer"), Frame().getTexture());
    const glm::vec4 grey = Read(Frame())[0];
    EXPECT_NEAR(grey.r, 0.2126f, 2e-3f);
    EXPECT_NEAR(grey.g, 0.2126f, 2e-3f);
    EXPECT_NEAR(grey.b, 0.2126f, 2e-3f);
}

// A program that does not build skips its pass: the update fails with code 4 on every frame, no
// draw runs, the frame keeps its image (no unwritten scratch texture is copied over it), and the
// build and its log happen once for the text. Over an overlay and a background whose generator
// snippet reads `color = ;`, and a grading pass whose fragment stage does not compile.
TEST_F(CompositingChainTest, AProgramThatDidNotBuildSkipsItsPassAndTheFrameKeepsItsImage)
{
    Rendering::Shader broken;
    ASSERT_EQ(broken.create("void main(in vec3 uvw, inout vec4 color)\r\n{\r\n    color = ;\r\n}\r\n", "main"),
              ERROR_CODE_NONE);
    Procedurals::Internal::Bindings noBindings;
    const struct
    {
        const char* name;
        const char* program;
        // Adds the effect; may break a stage of its program for the scope it returns.
        std::function<std::unique_ptr<TestSupport::BrokenStageScope>()> add;
        bool deferred;
    } cases[] = {
        {"overlay", "Overlay",
         [&] {
             Overlay* overlay = m_system.addComponent<Overlay>(m_camera);
             EXPECT_NE(overlay, nullptr);
             if (overlay)
             {
                 overlay->m_blendMode = 4;
                 overlay->addGenerator(&broken, &noBindings);
             }
             return std::unique_ptr<TestSupport::BrokenStageScope>();
         },
         false},
        {"background", "BackgroundPass",
         [&] {
             BackgroundPass* background = m_system.addComponent<BackgroundPass>();
             EXPECT_NE(background, nullptr);
             if (background)
                 background->addGenerator(&broken, &noBindings);
             return std::unique_ptr<TestSupport::BrokenStageScope>();
         },
         true},
        {"colour grading", "ColorGrading",
         [&] {
             EXPECT_NE(m_system.addComponent<ColorGrading>(m_camera), nullptr);
             return std::make_unique<TestSupport::BrokenStageScope>(ColorGrading::s_program,
                                                                    ColorGrading::s_program.m_fragmentSource);
         },
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_system.clear();
        const std::unique_ptr<TestSupport::BrokenStageScope> brokenStage = c.add();
        ASSERT_EQ(m_system.postProcess(*m_scene), ERROR_CODE_NONE);
        LogCapture log;
        for (int frame = 0; frame < 3; ++frame)
        {
            Fill(Frame(), [](uint, uint) { return ORIGINAL; });
            TestSupport::PassRecorder recorder;
            CountedGlCall<&__glewCopyImageSubData> copies;
            EXPECT_EQ(c.deferred ? m_system.drawDeferred(*m_scene) : m_system.update(*m_scene, 0.0f),
                      ERROR_CODE_INVALID_DATA)
                << "frame " << frame;
            EXPECT_TRUE(recorder.passes().empty()) << "frame " << frame;
            EXPECT_EQ(copies.count(), 0) << "frame " << frame;
            EXPECT_EQ(Read(Frame())[0], ORIGINAL) << "frame " << frame;
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "frame " << frame;
        }
        const std::string built = std::string("Failed to compile shader program object for program `") + c.program;
        EXPECT_EQ(log.count(built + "'"), 1u);
    }
    m_system.clear();
    broken.destroy();
}
