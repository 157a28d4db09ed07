/*
 * Runs RenderInterface::Present on a live GL context with chosen flags, then checks the pixels,
 * intermediate images, log and render state it leaves. PresentTest sets up what the passes read,
 * and its helpers fill source images, present them and read back the window or the images held by
 * the PresentResources singleton. To see what happens inside a call, DrawRecorder and a smaller
 * hook replace GLEW's multi-draw pointer, note the state and forward the draw. Switches, jitter,
 * pipeline state and G-buffer requests are globals shared between tests, so the tests set the ones
 * they check to known values before presenting.
 */
#include "Rendering/Present.h"

#include "MathHelpers.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Texture.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"

#include "../ContainerTestSupport.h"
#include "CommandTestSupport.h"

#include <glm/gtc/packing.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace Rendering;
using Rendering::Internal::PresentResources;
using TestSupport::LogCapture;

namespace
{
    // Edge of the square window and of the default G-buffer. A power of two keeps sums such as 8 /
    // 64 exact in floats, and halving it for the aspects 2 and 0.5 gives whole pixels.
    constexpr uint SIZE = 64;

    constexpr uint AA = RenderInterface::PRESENT_FLAG_ANTI_ALIASING;
    constexpr uint DITHER = RenderInterface::PRESENT_FLAG_COLOR_DITHERING;
    constexpr uint REPROJ = RenderInterface::PRESENT_FLAG_TEMPORAL_REPROJECTION;
    constexpr uint TONE = RenderInterface::PRESENT_FLAG_TONE_MAPPING;
    constexpr uint SHARP = RenderInterface::PRESENT_FLAG_USE_SHARPENING;

    // The present switches with the short names the expectations use, in a fixed order.
    const std::array<std::pair<const char*, const char*>, 5> SWITCH_NAMES = {{
        {"ANTI_ALIASING", "AA"},
        {"USE_SHARPENING", "SHARP"},
        {"COLOR_DITHERING", "DITHER"},
        {"TEMPORAL_REPROJECTION", "REPROJ"},
        {"TONE_MAPPING", "TONE"},
    }};

    // Walks the linked list of switches from its head and compares names by content. An unknown
    // name fails the test but does not stop it, so the function still has to return something that
    // callers can read and write.
    ContextSwitch& FindSwitch(const char* name)
    {
        for (ContextSwitch* contextSwitch = ContextSwitch::GetHead(); contextSwitch;
             contextSwitch = contextSwitch->m_next)
            if (std::string(contextSwitch->m_name) == name)
                return *contextSwitch;
        ADD_FAILURE() << "no switch " << name;
        // Static, so that the returned reference outlives the call.
        static ContextSwitch s_missing("PRESENT_TEST_MISSING_SWITCH");
        return s_missing;
    }

    // Builds the text in the order of SWITCH_NAMES, not the order in which passes enable things,
    // so expectations must use that order too: tone mapping and dithering together read "DITHER
    // TONE". With nothing enabled the text is empty.
    std::string EnabledSwitches()
    {
        std::string text;
        for (const auto& [name, shortName] : SWITCH_NAMES)
            if (FindSwitch(name).m_enabled)
                text += (text.empty() ? "" : " ") + std::string(shortName);
        return text;
    }

    // Covers the five switches of SWITCH_NAMES; COLOR_IMAGE is not among them and keeps its value.
    void SetSwitches(bool enabled)
    {
        for (const auto& [name, shortName] : SWITCH_NAMES)
            FindSwitch(name).m_enabled = enabled;
    }

    // Turns the GL name of a draw target into the word the expectations use. The images are null
    // until a present needs them, hence the checks before their names are compared. An unknown
    // target gives its number, which then shows up in the failed comparison.
    std::string TargetName(GLint texture)
    {
        const PresentResources& resources = PresentResources::GetInstance();
        if (texture == 0)
            return "window";
        if (resources.m_resolvedImage && texture == GLint(resources.m_resolvedImage->getTexture()))
            return "resolved";
        if (resources.m_reprojectedImage && texture == GLint(resources.m_reprojectedImage->getTexture()))
            return "reprojected";
        return "texture " + std::to_string(texture);
    }

    // Notes every multi-draw as "kernel > target [switches]", from the state GL draws with.
    class DrawRecorder
    {
    public:
        // Record is a plain function without an object, so its data is static and has to be
        // emptied here for each new recorder. Recorders must not overlap: a second one would save
        // Record itself as the original, and the next draw would call itself without end.
        DrawRecorder()
        {
            s_draws.clear();
            s_program = nullptr;
            s_original = __glewMultiDrawElementsIndirect;
            __glewMultiDrawElementsIndirect = &Record;
        }
        // Puts the real entry point back at the end of the scope, which also covers a test that
        // leaves early through an ASSERT.
        ~DrawRecorder() { __glewMultiDrawElementsIndirect = s_original; }
        // A copy would restore the entry point when it dies, while the first recorder still
        // expects to see draws.
        DrawRecorder(const DrawRecorder&) = delete;
        DrawRecorder& operator=(const DrawRecorder&) = delete;

        const std::vector<std::string>& draws() const { return s_draws; }
        // The program of the last draw.
        Program* program() const { return s_program; }

    private:
        // Must have the exact signature and calling convention of the GL entry point, as callers
        // reach it through GLEW's pointer. It takes its notes first and then forwards the
        // arguments unchanged, so the draw still happens.
        static void GLAPIENTRY Record(GLenum mode, GLenum type, const void* indirect, GLsizei count, GLsizei stride)
        {
            const GraphicsPipelineState* state = RenderInterface::s_graphicsPipelineState;
            std::string text = state && state->getKernel() ? state->getKernel()->m_entryName : "no kernel";
            GLint framebuffer = 0;
            glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
            GLint texture = 0;
            // The default framebuffer has no GL_COLOR_ATTACHMENT0 to ask about and the query would
            // raise a GL error. Skipping it leaves texture at 0, which TargetName reads as the
            // window.
            if (framebuffer != 0)
                glGetNamedFramebufferAttachmentParameteriv(GLuint(framebuffer), GL_COLOR_ATTACHMENT0,
                                                           GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &texture);
            // The switches have to be read now, while the pass is drawing, because Present puts
            // the caller's values back before it returns.
            s_draws.push_back(text + " > " + TargetName(texture) + " [" + EnabledSwitches() + "]");
            // Kept for tests that inspect the program afterwards, when RenderInterface::s_program
            // is null again.
            s_program = RenderInterface::s_program;
            s_original(mode, type, indirect, count, stride);
        }

        static inline PFNGLMULTIDRAWELEMENTSINDIRECTPROC s_original = nullptr;
        static inline std::vector<std::string> s_draws;
        static inline Program* s_program = nullptr;
    };

    using Rgb = std::array<uint8, 3>;

    std::string Describe(const Rgb& pixel)
    {
        return "(" + std::to_string(pixel[0]) + ", " + std::to_string(pixel[1]) + ", " + std::to_string(pixel[2]) +
               ")";
    }

    // Tests compare the depth before and after a call instead of expecting a fixed number; GL
    // counts its default group, so the depth is 1 even with no group pushed.
    GLint DebugGroupDepth()
    {
        GLint depth = 0;
        glGetIntegerv(GL_DEBUG_GROUP_STACK_DEPTH, &depth);
        return depth;
    }

    // The present pass over a 64 x 64 window: frame pools, the vertex data store with the
    // fullscreen triangle, the default samplers, and the G-buffer targets the passes read.
    class PresentTest : public TestSupport::CommandGpuTest
    {
    protected:
        void SetUp() override
        {
            // A fatal failure in the base SetUp returns from that function alone, so it has to be
            // asked for here before anything else is created.
            CommandGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            ASSERT_EQ(VertexDataStore::Create(0x400, 0x400, 64), ERROR_CODE_NONE);
            ASSERT_EQ(SamplerState::CreateDefaultSamplerStates(), ERROR_CODE_NONE);
            ASSERT_EQ(Scene::CreateDefaultMeshes(), ERROR_CODE_NONE);
            createGBuffer(SIZE);
            // The switches and the jitter are global and could carry values from an earlier test.
            SetSwitches(false);
            RenderInterface::s_jitter = glm::vec2(0.0f);
        }

        // Releases what SetUp made in reverse order and leaves the base class for last. The steps
        // use EXPECT, so one that fails is reported and the remaining ones still run.
        void TearDown() override
        {
            // Goes over the whole array, which also covers targets that a test has re-created at
            // another size.
            for (Texture2D& target : GeometryBuffer::s_buffers)
                target.destroy();
            EXPECT_EQ(Scene::DestroyDefaultMeshes(), ERROR_CODE_NONE);
            EXPECT_EQ(SamplerState::DestroyDefaultSamplerStates(), ERROR_CODE_NONE);
            EXPECT_EQ(VertexDataStore::Destroy(), ERROR_CODE_NONE);
            SetSwitches(false);
            RenderInterface::s_jitter = glm::vec2(0.0f);
            CommandGpuTest::TearDown();
        }

        // Colour, velocity (no motion) and depth (far) targets of a square buffer size.
        static void createGBuffer(uint size)
        {
            // These asserts end createGBuffer alone; the caller carries on after a failure,
            // although the test is marked as failed.
            ASSERT_EQ(GeometryBuffer::s_buffers[GBUFFER_COLOR].create(size, size, TEXEL_FORMAT_RGBA16F),
                      ERROR_CODE_NONE);
            ASSERT_EQ(GeometryBuffer::s_buffers[GBUFFER_VELOCITY].create(size, size, TEXEL_FORMAT_RG16F),
                      ERROR_CODE_NONE);
            ASSERT_EQ(GeometryBuffer::s_buffers[GBUFFER_DEPTH].create(size, size, TEXEL_FORMAT_DEPTH32F),
                      ERROR_CODE_NONE);
            SetVelocity(glm::vec2(0.0f));
            const float far = 1.0f;
            glClearTexImage(GeometryBuffer::Get(GBUFFER_DEPTH).getTexture(), 0, GL_DEPTH_COMPONENT, GL_FLOAT, &far);
        }

        // Gives the whole target one velocity, measured as a fraction of the image size: 8 / 64 =
        // 0.125 in x stands for a move of eight pixels to the right.
        static void SetVelocity(const glm::vec2& velocity)
        {
            glClearTexImage(GeometryBuffer::Get(GBUFFER_VELOCITY).getTexture(), 0, GL_RG, GL_FLOAT, &velocity);
        }

        // Makes the application show the frame at the camera's aspect as its resize step does:
        // the fitted viewport, the render size and the present resources of that size.
        void fitAspect(float aspect)
        {
            // Only the aspect is given; FitViewport works out the rectangle and the render size
            // from it and the window size.
            const ApplicationViewport applied{0, 0, 0, 0, aspect};
            const ViewportFit fit = FitViewport(applied, int(SIZE), int(SIZE));
            m_application->m_appliedViewport = applied;
            m_application->m_fittedViewport = fit.fitted;
            // Comes before the callback, which replaces the pipeline states made for the former
            // size, so that none of those still counts as installed.
            RenderInterface::ForgetInstalledGraphicsPipelineState();
            m_application->m_windowWidth = fit.renderWidth;
            m_application->m_windowHeight = fit.renderHeight;
            ASSERT_EQ(PresentResources::Callback(fit.renderWidth, fit.renderHeight, nullptr), ERROR_CODE_NONE);
        }

        // Writes level 0 of a texture that must already be created. Row 0 is the first row GL
        // stores and the bottom one in ReadWindow, so x and y mean the same place in both. GL
        // converts the floats to the texture's own format, which lets one pattern fill half float
        // and full float images.
        static void Fill(Texture2D& texture, const std::function<glm::vec4(uint x, uint y)>& color)
        {
            std::vector<glm::vec4> texels(size_t(texture.m_width) * texture.m_height);
            for (uint y = 0; y < texture.m_height; ++y)
                for (uint x = 0; x < texture.m_width; ++x)
                    texels[size_t(y) * texture.m_width + x] = color(x, y);
            glTextureSubImage2D(texture.getTexture(), 0, 0, 0, GLsizei(texture.m_width), GLsizei(texture.m_height),
                                GL_RGBA, GL_FLOAT, texels.data());
        }

        // Creates a half float image, the format the present images have too, and fills it. If
        // creation fails, the assert returns before Fill touches the texture.
        static void MakeImage(Texture2D& texture, uint width, uint height,
                              const std::function<glm::vec4(uint x, uint y)>& color)
        {
            ASSERT_EQ(texture.create(width, height, TEXEL_FORMAT_RGBA16F), ERROR_CODE_NONE);
            Fill(texture, color);
        }

        static std::vector<glm::vec4> ReadImage(const Texture2D& texture)
        {
            // Shader image writes are not ordered against later reads by themselves; without the
            // barrier the read could return texels from before the pass.
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            std::vector<glm::vec4> texels(size_t(texture.m_width) * texture.m_height);
            glGetTextureImage(texture.getTexture(), 0, GL_RGBA, GL_FLOAT, GLsizei(texels.size() * sizeof(glm::vec4)),
                              texels.data());
            return texels;
        }

        // The window's back buffer, rows from the bottom as viewports count them.
        static std::vector<Rgb> ReadWindow()
        {
            // GL_BACK names a buffer of the default framebuffer, so framebuffer 0 has to be bound
            // for reading at this point. Rows are tightly packed as the vector expects: 64 pixels
            // of 3 bytes make 192, a multiple of GL's default pack alignment of 4, so no padding
            // is added.
            glFinish();
            std::vector<Rgb> pixels(SIZE * SIZE);
            glReadBuffer(GL_BACK);
            glReadPixels(0, 0, SIZE, SIZE, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
            return pixels;
        }

        static void ClearWindow(const glm::vec3& color)
        {
            // An earlier pass may have left another framebuffer bound. The clear is not limited by
            // the viewport, so it also reaches the bars outside a fitted rectangle.
            Rendering::Internal::BindFramebuffer(0);
            glClearColor(color.r, color.g, color.b, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            // The clear colour is GL state that later clears would pick up, so it does not stay at
            // the test's colour.
            glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        }
    };

    // Grey levels exact in 8 bits.
    glm::vec4 Grey(float level)
    {
        // Half floats just below 1 lie 1/2048 apart, about an eighth of an 8-bit step, so a whole
        // level survives a half float image and rounds back to itself in the window. Fractions are
        // allowed: 100.25 lies a quarter of the way from 100 to 101.
        return glm::vec4(level / 255.0f, level / 255.0f, level / 255.0f, 1.0f);
    }
} // namespace

// Each combination of flags runs the passes of its row of the table, into their targets, with
// the switches each pass asks for; the jitter follows temporal reprojection.
TEST_F(PresentTest, EachFlagCombinationRunsItsPasses)
{
    Texture2D color;
    MakeImage(color, SIZE, SIZE, [](uint x, uint y) { return Grey(float((x * 3 + y * 5) % 256)); });
    // Computed for frame 0 over the size of the G-buffer, as the expected value for the rows with
    // reprojection.
    const glm::vec2 reprojectionJitter = RenderInterface::ComputeJitter(0, SIZE, SIZE);
    // How to read the rows: tone mapping belongs to the resolve, while sharpening and dithering go
    // to whichever pass draws the window. Anti-aliasing and reprojection need a Present pass at
    // the end, which sends a resolve into the resolved image instead of the window. Reprojection
    // by itself reads the frame directly; with tone mapping or anti-aliasing a resolve runs ahead
    // of it.
    const struct
    {
        const char* name;
        uint flags;
        std::vector<std::string> draws;
    } cases[] = {
        {"none", 0, {"Present > window []"}},
        {"sharpening only", SHARP, {"Present > window [SHARP]"}},
        {"tone mapping", TONE, {"Resolve > window [TONE]"}},
        {"dithering", DITHER, {"Resolve > window [DITHER]"}},
        {"flags 10: tone mapping and dithering", TONE | DITHER, {"Resolve > window [DITHER TONE]"}},
        {"tone mapping, dithering and sharpening", TONE | DITHER | SHARP, {"Resolve > window [SHARP DITHER TONE]"}},
        {"anti-aliasing", AA, {"Resolve > resolved []", "Present > window [AA]"}},
        {"flags 11: anti-aliasing, dithering, tone mapping",
         AA | DITHER | TONE,
         {"Resolve > resolved [TONE]", "Present > window [AA DITHER]"}},
        {"anti-aliasing and sharpening", AA | SHARP, {"Resolve > resolved []", "Present > window [AA SHARP]"}},
        {"reprojection", REPROJ, {"Reproject > reprojected []", "Present > window [REPROJ]"}},
        {"reprojection and sharpening",
         REPROJ | SHARP,
         {"Reproject > reprojected []", "Present > window [SHARP REPROJ]"}},
        {"reprojection and anti-aliasing",
         REPROJ | AA,
         {"Resolve > resolved []", "Reproject > reprojected []", "Present > window [AA REPROJ]"}},
        {"reprojection, tone mapping and dithering",
         REPROJ | TONE | DITHER,
         {"Resolve > resolved [TONE]", "Reproject > reprojected []", "Present > window [DITHER REPROJ]"}},
        {"everything",
         AA | DITHER | REPROJ | TONE | SHARP,
         {"Resolve > resolved [TONE]", "Reproject > reprojected []", "Present > window [AA SHARP DITHER REPROJ]"}},
    };
    // A real state in place of null, so that the check after the call can tell a restored state
    // from one that was merely cleared.
    GraphicsPipelineState* callerState = GraphicsPipelineState::GetCached(GraphicsPipelineStateDescriptor());
    for (const auto& c : cases)
    {
        RenderInterface::s_program = nullptr;
        RenderInterface::s_graphicsPipelineState = callerState;
        // A value far outside the jitters expected here, so a present that leaves the jitter
        // untouched fails the comparison.
        RenderInterface::s_jitter = glm::vec2(9.0f);
        // Set to zero so that the counts read below come from this one present.
        GeometryBuffer::s_bufferRequests[GBUFFER_VELOCITY] = 0;
        GeometryBuffer::s_bufferRequests[GBUFFER_DEPTH] = 0;
        const GLint depth = DebugGroupDepth();
        // Lives for one row: its destructor restores the entry point before the next row makes a
        // new recorder.
        DrawRecorder recorder;
        ASSERT_EQ(RenderInterface::Present(color, c.flags), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(recorder.draws(), c.draws) << c.name;
        const glm::vec2 jitter = (c.flags & REPROJ) ? reprojectionJitter : glm::vec2(0.0f);
        EXPECT_EQ(RenderInterface::s_jitter, jitter) << c.name;
        // The reprojection reads the velocity and depth targets, so they stay produced.
        const uint requests = (c.flags & REPROJ) ? 2 : 0;
        EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_VELOCITY], requests) << c.name;
        EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_DEPTH], requests) << c.name;
        EXPECT_EQ(EnabledSwitches(), "") << c.name;
        EXPECT_EQ(RenderInterface::s_program, nullptr) << c.name;
        EXPECT_EQ(RenderInterface::s_graphicsPipelineState, callerState) << c.name;
        EXPECT_EQ(DebugGroupDepth(), depth) << c.name;
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << c.name;
    }
}

namespace
{
    // A separate hook, since DrawRecorder reports the five switches of SWITCH_NAMES and
    // COLOR_IMAGE is not one of them.
    PFNGLMULTIDRAWELEMENTSINDIRECTPROC s_drawOriginal = nullptr;
    bool s_imageSwitchAtDraw = false;

    // Notes whether the draw reads its frame as an image.
    void GLAPIENTRY NoteImageSwitch(GLenum mode, GLenum type, const void* indirect, GLsizei count, GLsizei stride)
    {
        // Each draw overwrites the note, so the last one counts. The flags used with this hook
        // resolve straight into the window in a single draw.
        s_imageSwitchAtDraw = FindSwitch("COLOR_IMAGE").m_enabled;
        s_drawOriginal(mode, type, indirect, count, stride);
    }
} // namespace

// A resolve reads a frame of half floats as an image, and a frame of any other format (which an
// image of half floats cannot read) through its sampler; both show the same pixels.
TEST_F(PresentTest, AResolveReadsHalfFloatFramesAsImagesAndOtherFormatsThroughItsSampler)
{
    // Levels of 1/32 up to 2, which half floats hold exactly.
    const auto pattern = [](uint x, uint y) { return glm::vec4(glm::vec3(float((x * 7 + y * 3) % 64) / 32.0f), 1.0f); };
    // The same levels go into both formats. As half floats hold them exactly, the two textures
    // contain equal numbers and the shown pixels can be compared without a tolerance.
    Texture2D halves;
    MakeImage(halves, SIZE, SIZE, pattern);
    Texture2D floats;
    ASSERT_EQ(floats.create(SIZE, SIZE, TEXEL_FORMAT_RGBA32F), ERROR_CODE_NONE);
    Fill(floats, pattern);
    // The clear colour as it reads back from the window; a count of zero for it later shows that
    // the draw covered all pixels.
    const Rgb cleared = {255, 0, 255};
    for (const uint flags : {TONE, TONE | SHARP})
    {
        Texture2D* const frames[2] = {&halves, &floats};
        std::vector<Rgb> shown[2];
        bool image[2] = {};
        for (int i = 0; i < 2; ++i)
        {
            ClearWindow(glm::vec3(1.0f, 0.0f, 1.0f));
            // Reset first, so that a present which draws nothing cannot pass on the note of the
            // previous frame.
            s_imageSwitchAtDraw = false;
            s_drawOriginal = __glewMultiDrawElementsIndirect;
            __glewMultiDrawElementsIndirect = &NoteImageSwitch;
            const ErrorCode code = RenderInterface::Present(*frames[i], flags);
            // The hook is removed before the result is asserted: a failed ASSERT returns from the
            // test and would otherwise leave the hook in place for the tests that follow.
            __glewMultiDrawElementsIndirect = s_drawOriginal;
            ASSERT_EQ(code, ERROR_CODE_NONE) << flags;
            image[i] = s_imageSwitchAtDraw;
            shown[i] = ReadWindow();
        }
        EXPECT_TRUE(image[0]) << flags;
        EXPECT_FALSE(image[1]) << flags;
        EXPECT_FALSE(FindSwitch("COLOR_IMAGE").m_enabled) << flags;
        EXPECT_EQ(std::count(shown[0].begin(), shown[0].end(), cleared), 0) << flags;
        EXPECT_EQ(shown[0], shown[1]) << flags;
    }
}

// A pass sets only the switches it owns; the others keep the caller's values while it draws, and
// every switch is as the caller set it afterwards.
TEST_F(PresentTest, SwitchesKeepTheCallersValues)
{
    Texture2D color;
    MakeImage(color, SIZE, SIZE, [](uint, uint) { return Grey(100.0f); });
    // With every switch on beforehand, the lists show who owns what. The Present pass turns off
    // anti-aliasing, sharpening, dithering and reprojection, leaving TONE as found; the resolve
    // turns off sharpening and dithering, sets tone mapping, and leaves AA and REPROJ on.
    const struct
    {
        const char* name;
        uint flags;
        std::vector<std::string> draws;
    } cases[] = {
        {"none", 0, {"Present > window [TONE]"}},
        {"tone mapping", TONE, {"Resolve > window [AA REPROJ TONE]"}},
    };
    for (const auto& c : cases)
    {
        // Turns them on again for each row, so that a row does not depend on what the one before
        // it left.
        SetSwitches(true);
        DrawRecorder recorder;
        ASSERT_EQ(RenderInterface::Present(color, c.flags), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(recorder.draws(), c.draws) << c.name;
        EXPECT_EQ(EnabledSwitches(), "AA SHARP DITHER REPROJ TONE") << c.name;
    }
}

// A known image shows in the fitted rectangle, texel for pixel, and the bars keep the colour the
// application cleared them to.
TEST_F(PresentTest, TheImageLandsInTheLetterboxedOrPillarboxedRectangle)
{
    const glm::vec3 barColor(1.0f, 0.0f, 1.0f);
    const Rgb bar = {255, 0, 255};
    // Aspect 2 in a 64 x 64 window gives a height of 64 / 2 = 32, which leaves 32 rows, 16 below
    // and 16 above the image. Aspect 0.5 does the same with columns.
    const struct
    {
        const char* name;
        float aspect;
        uint flags;
        // x, y from the bottom, width, height.
        std::array<uint, 4> rectangle;
        // False where tone mapping changes the colours; then a pixel inside the rectangle merely
        // has to differ from the bars.
        bool exact;
    } cases[] = {
        {"aspect 2: letterbox", 2.0f, 0, {0, 16, 64, 32}, true},
        {"aspect 0.5: pillarbox", 0.5f, 0, {16, 0, 32, 64}, true},
        {"aspect 2 through the resolve", 2.0f, TONE, {0, 16, 64, 32}, false},
        {"aspect 0.5 with anti-aliasing", 0.5f, AA, {16, 0, 32, 64}, true},
        {"aspect 1: the whole window", 1.0f, 0, {0, 0, 64, 64}, true},
    };
    for (const auto& c : cases)
    {
        // The asserts that follow make sure the fit gave the rectangle's size before an image of
        // that size is built.
        fitAspect(c.aspect);
        const uint width = m_application->m_windowWidth;
        const uint height = m_application->m_windowHeight;
        ASSERT_EQ(width, c.rectangle[2]) << c.name;
        ASSERT_EQ(height, c.rectangle[3]) << c.name;
        // Smooth ramps, so that anti-aliasing finds no edge.
        const auto expected = [](uint x, uint y) { return Rgb{uint8(3 * x + 8), uint8(3 * y + 8), 200}; };
        Texture2D color;
        MakeImage(color, width, height,
                  [&](uint x, uint y)
                  {
                      const Rgb pixel = expected(x, y);
                      return glm::vec4(pixel[0] / 255.0f, pixel[1] / 255.0f, pixel[2] / 255.0f, 1.0f);
                  });
        // Present draws the fitted rectangle alone, so the bars have to get their colour before
        // it.
        ClearWindow(barColor);
        ASSERT_EQ(RenderInterface::Present(color, c.flags), ERROR_CODE_NONE) << c.name;

        const std::vector<Rgb> window = ReadWindow();
        uint wrong = 0;
        // Stops after five wrong pixels; a misplaced image would otherwise report thousands.
        for (uint y = 0; y < SIZE && wrong < 5; ++y)
            for (uint x = 0; x < SIZE && wrong < 5; ++x)
            {
                const Rgb& pixel = window[y * SIZE + x];
                const bool inside = x >= c.rectangle[0] && x < c.rectangle[0] + c.rectangle[2] &&
                                    y >= c.rectangle[1] && y < c.rectangle[1] + c.rectangle[3];
                bool right = inside ? pixel != bar : pixel == bar;
                if (inside && c.exact)
                {
                    // The pattern counts from the corner of the image: in the pillarbox, window
                    // column 16 has to show image column 0.
                    const Rgb want = expected(x - c.rectangle[0], y - c.rectangle[1]);
                    // One level of difference is allowed for rounding on the way through the half
                    // float image.
                    for (uint channel = 0; channel < 3; ++channel)
                        right = right && std::abs(int(pixel[channel]) - int(want[channel])) <= 1;
                }
                if (!right)
                {
                    ++wrong;
                    ADD_FAILURE() << c.name << ": pixel " << x << ", " << y << (inside ? " inside" : " in a bar")
                                  << " is " << Describe(pixel);
                }
            }
    }
}

// Tone mapping compresses any HDR value into the display range, keeps the order of values and
// takes very bright ones to white; without it the resolve copies the image.
TEST_F(PresentTest, ToneMappingCompressesHdrIntoTheDisplayRange)
{
    // Must stay in ascending order, as the loop below compares each result with the one before it.
    const float values[] = {0.0f, 0.05f, 0.18f, 0.5f, 1.0f, 2.0f, 4.0f, 16.0f, 1000.0f};
    const uint count = uint(std::size(values));
    Texture2D color;
    MakeImage(color, SIZE, SIZE,
              [&](uint x, uint)
              {
                  // Nine blocks of seven columns fill columns 0 to 62. Column 63 would give index
                  // 9, past the end, so it is held at the last value.
                  const float value = values[std::min(x / 7, count - 1)];
                  return glm::vec4(value, value, value, 1.0f);
              });
    // With anti-aliasing the resolve writes the resolved image, which reads back unrounded.
    for (const uint flags : {AA, AA | TONE})
    {
        ASSERT_EQ(RenderInterface::Present(color, flags), ERROR_CODE_NONE) << flags;
        const std::vector<glm::vec4> resolved = ReadImage(*PresentResources::GetInstance().m_resolvedImage);
        // Below the result for black, so that 0 passes the first "greater than" check.
        float previous = -1.0f;
        for (uint i = 0; i < count; ++i)
        {
            // The middle row of each block of seven columns.
            const float value = resolved[32 * SIZE + i * 7 + 3].r;
            if (flags & TONE)
            {
                EXPECT_GE(value, 0.0f) << values[i];
                EXPECT_LE(value, 1.0f) << values[i];
                // Values above about 7 are all white.
                if (previous < 1.0f)
                {
                    EXPECT_GT(value, previous) << values[i];
                }
                else
                {
                    EXPECT_EQ(value, 1.0f) << values[i];
                }
            }
            else
            {
                // The tolerance grows with the value because half float rounding does: it is at
                // most about 0.05 % of the value, half of what is allowed. For 0 the tolerance is
                // 0, so black has to be exact.
                EXPECT_NEAR(value, values[i], values[i] * 1e-3f) << values[i];
            }
            previous = value;
        }
        if (flags & TONE)
        {
            EXPECT_EQ(resolved[32 * SIZE + 3].r, 0.0f) << "black stays black";
            // After the loop previous holds the result for the last value, 1000.
            EXPECT_GT(previous, 0.99f) << "very bright is white";
        }
    }
}

// Dithering spreads a level between two 8-bit steps over both steps with the right average, in
// the last pass only: the resolve ahead of anti-aliasing does not dither.
TEST_F(PresentTest, DitheringKeepsTheAverageBetweenTwoLevels)
{
    const float level = 100.25f;
    Texture2D color;
    MakeImage(color, SIZE, SIZE, [&](uint, uint) { return Grey(level); });
    // The level as the 16-bit float image holds it.
    const double stored = glm::unpackHalf1x16(glm::packHalf1x16(level / 255.0f)) * 255.0;
    const struct
    {
        const char* name;
        uint flags;
        bool dithered;
        // True where a resolve fills the resolved image ahead of the present pass and that image
        // is to be checked. False means that it is not looked at, as when the resolve draws to the
        // window itself.
        bool resolvedIsFlat;
    } cases[] = {
        {"none", 0, false, false},
        {"dithering in the resolve", DITHER, true, false},
        {"dithering in the present pass", AA | DITHER, true, true},
        {"flags 11: tone mapping in the resolve, dithering in the present pass", AA | DITHER | TONE, true, true},
        {"dithering after reprojection", REPROJ | DITHER, true, false},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(RenderInterface::Present(color, c.flags), ERROR_CODE_NONE) << c.name;
        const std::vector<Rgb> window = ReadWindow();
        // Starting at the opposite ends lets the first pixel set both limits.
        uint low = 255;
        uint high = 0;
        double sum = 0.0;
        for (const Rgb& pixel : window)
        {
            low = std::min<uint>(low, pixel[0]);
            high = std::max<uint>(high, pixel[0]);
            sum += pixel[0];
        }
        const double mean = sum / double(window.size());
        if (!c.dithered)
        {
            // Without dithering about 100.23 rounds to 100 in every pixel, so the lowest and the
            // highest level are the same.
            EXPECT_EQ(low, 100u) << c.name;
            EXPECT_EQ(high, 100u) << c.name;
            continue;
        }
        EXPECT_EQ(high, low + 1) << c.name << ": two neighbouring levels";
        // Tone mapping moves the level, so the stored one is no longer the average to expect; the
        // check for two neighbouring levels still applies.
        if (!(c.flags & TONE))
        {
            EXPECT_NEAR(mean, stored, 0.03) << c.name;
        }
        if (c.resolvedIsFlat)
        {
            const std::vector<glm::vec4> resolved = ReadImage(*PresentResources::GetInstance().m_resolvedImage);
            // The source is one flat colour, so a texel that differs from the first could only
            // come from dithering in the resolve, which belongs to the later pass here.
            for (const glm::vec4& texel : resolved)
                ASSERT_EQ(texel, resolved[0]) << c.name;
        }
    }
}

// Sharpening overshoots on both sides of an edge and leaves flat areas alone, wherever the
// pass that draws the window runs it.
TEST_F(PresentTest, SharpeningOvershootsAtEdges)
{
    Texture2D color;
    // A vertical edge between columns 31 and 32, the same in all rows.
    MakeImage(color, SIZE, SIZE, [](uint x, uint) { return Grey(x < 32 ? 64.0f : 192.0f); });
    const struct
    {
        const char* name;
        uint flags;
        bool sharpened;
    } cases[] = {
        {"none", 0, false},
        {"in the present pass", SHARP, true},
        {"in the resolve, after tone mapping", TONE | SHARP, true},
        {"after anti-aliasing", AA | SHARP, true},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(RenderInterface::Present(color, c.flags), ERROR_CODE_NONE) << c.name;
        const std::vector<Rgb> window = ReadWindow();
        // The bottom, a middle and the top row; at the outer two the neighbours of a pixel reach
        // past the image and must not change the result.
        for (const uint y : {0u, 31u, 63u})
        {
            // Columns 10 and 50 lie well inside the flat halves, columns 31 and 32 touch the edge
            // from either side.
            const uint darkFlat = window[y * SIZE + 10][0];
            const uint darkEdge = window[y * SIZE + 31][0];
            const uint brightEdge = window[y * SIZE + 32][0];
            const uint brightFlat = window[y * SIZE + 50][0];
            if (c.sharpened)
            {
                // The margin of 8 is added to the smaller side because the values are unsigned and
                // a subtraction could wrap. With flats of 64 and 192 the dark edge has to fall
                // below 56 and the bright one rise above 200.
                EXPECT_LT(darkEdge + 8, darkFlat) << c.name << ", row " << y;
                EXPECT_GT(brightEdge, brightFlat + 8) << c.name << ", row " << y;
            }
            else
            {
                EXPECT_EQ(darkEdge, darkFlat) << c.name << ", row " << y;
                EXPECT_EQ(brightEdge, brightFlat) << c.name << ", row " << y;
            }
            // Tone mapping moves the flat levels as well, so they are compared with the source
            // where it is off.
            if (!(c.flags & TONE))
            {
                EXPECT_EQ(darkFlat, 64u) << c.name << ", row " << y;
                EXPECT_EQ(brightFlat, 192u) << c.name << ", row " << y;
            }
        }
    }
}

// Anti-aliasing softens a staircase edge and leaves the areas away from it as they are.
TEST_F(PresentTest, AntiAliasingSoftensStaircaseEdges)
{
    Texture2D color;
    // The integer division makes steps two rows high: rows 0 and 1 are white from column 17 on,
    // rows 2 and 3 from column 18, up to column 48 in the top two rows.
    MakeImage(color, SIZE, SIZE, [](uint x, uint y) { return Grey(x > y / 2 + 16 ? 255.0f : 0.0f); });
    for (const uint flags : {0u, AA})
    {
        ASSERT_EQ(RenderInterface::Present(color, flags), ERROR_CODE_NONE) << flags;
        const std::vector<Rgb> window = ReadWindow();
        uint softened = 0;
        for (uint y = 0; y < SIZE; ++y)
            for (uint x = 0; x < SIZE; ++x)
            {
                const uint value = window[y * SIZE + x][0];
                // Counts the greys; the source holds pure black and white, so a grey can only come
                // from blending.
                softened += value != 0 && value != 255;
                // Signed, since pixels left of the edge give a negative distance. Column 17 in row
                // 0 has distance 1 and is white, column 16 has distance 0 and is black.
                const int distance = int(x) - int(y / 2 + 16);
                if (distance > 3 || distance < -3)
                {
                    ASSERT_EQ(value, distance > 0 ? 255u : 0u) << flags << ": " << x << ", " << y;
                }
            }
        // More than 32 blended pixels over 64 rows, which is more than one for each two-row step
        // of the stairs.
        if (flags & AA)
            EXPECT_GT(softened, SIZE / 2) << "the edge is blended";
        else
            EXPECT_EQ(softened, 0u) << "without anti-aliasing the image is copied";
    }
}

// The reprojection blends the current frame with the history where each pixel was last frame,
// clamped to the colours around it; history from outside the image or never written is not
// used. The present pass then keeps what it showed as the next frame's history.
TEST_F(PresentTest, ReprojectionBlendsTheHistoryAlongTheVelocity)
{
    // Stands for history that was never written. Arithmetic with it yields NaN again, so it has to
    // be rejected before the blend and the current colour shown alone.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A checkerboard lets the neighbourhood span 0 to 1, so the history passes unclamped.
    const auto checker = [](uint x, uint y) { return float((x + y) % 2); };
    // The blend takes 0.9 of the history and 0.1 of the current frame: a history of 0.5 gives 0.45
    // on black squares and 0.55 on white ones. In the third row the surroundings are all 0.5, so a
    // history of 0.2 is clamped to 0.5 and the result stays there.
    const struct
    {
        const char* name;
        std::function<float(uint x, uint y)> current;
        glm::vec2 velocity;
        std::function<float(uint x)> history;
        std::function<float(uint x, uint y)> expected;
    } cases[] = {
        {"no motion", checker, glm::vec2(0.0f), [](uint) { return 0.5f; },
         [&](uint x, uint y) { return 0.9f * 0.5f + 0.1f * checker(x, y); }},
        {"eight pixels to the right",
         checker,
         glm::vec2(8.0f / SIZE, 0.0f),
         [](uint x) { return x < 32 ? 0.2f : 0.8f; },
         [&](uint x, uint y)
         {
             // These pixels were at x - 8 < 0 last frame, outside the image, so the current colour
             // stands alone. Returning here also keeps the unsigned subtraction below from
             // wrapping.
             if (x < 8)
                 return checker(x, y);
             // Looks up the history eight columns to the left: pixel 39 takes 0.2 from column 31,
             // pixel 40 takes 0.8 from column 32.
             return 0.9f * (x - 8 < 32 ? 0.2f : 0.8f) + 0.1f * checker(x, y);
         }},
        {"history outside the colours around the pixel", [](uint, uint) { return 0.5f; }, glm::vec2(0.0f),
         [](uint) { return 0.2f; }, [](uint, uint) { return 0.5f; }},
        {"history never written", checker, glm::vec2(0.0f), [&](uint) { return nan; }, checker},
    };
    PresentResources& resources = PresentResources::GetInstance();
    // The images are otherwise made by the first present that needs them, but the history has to
    // be filled before that present runs.
    ASSERT_EQ(resources.createImages(), ERROR_CODE_NONE);
    for (const auto& c : cases)
    {
        Texture2D color;
        MakeImage(color, SIZE, SIZE,
                  [&](uint x, uint y)
                  {
                      const float value = c.current(x, y);
                      return glm::vec4(value, value, value, 1.0f);
                  });
        SetVelocity(c.velocity);
        // Filled again for each row, because the present replaces it with the frame it has just
        // shown.
        Fill(*resources.m_historyImage,
             [&](uint x, uint)
             {
                 const float value = c.history(x);
                 return glm::vec4(value, value, value, 1.0f);
             });
        // Reprojection alone runs no resolve, so the pass reads the source image as it is and the
        // expected values need no other step.
        ASSERT_EQ(RenderInterface::Present(color, REPROJ), ERROR_CODE_NONE) << c.name;

        const std::vector<glm::vec4> reprojected = ReadImage(*resources.m_reprojectedImage);
        uint wrong = 0;
        for (uint y = 0; y < SIZE && wrong < 5; ++y)
            for (uint x = 0; x < SIZE && wrong < 5; ++x)
            {
                const float value = reprojected[y * SIZE + x].r;
                const float expected = c.expected(x, y);
                // Allows for half float rounding of the inputs and of the blended result.
                if (std::abs(value - expected) > 2e-3f)
                {
                    ++wrong;
                    ADD_FAILURE() << c.name << ": " << x << ", " << y << " is " << value << ", not " << expected;
                }
            }
        // Compared without a tolerance: the history has to be a texel for texel copy of the
        // reprojected image, not a second computation of it.
        EXPECT_EQ(ReadImage(*resources.m_historyImage), reprojected) << c.name << ": the history for the next frame";
    }
}

// With reprojection the next frame's jitter is the Halton point of (frame mod 16) + 1 over the
// G-buffer's size, a size below 2 counting as 1.
TEST_F(PresentTest, ReprojectionSetsTheNextFramesJitter)
{
    Texture2D color;
    MakeImage(color, SIZE, SIZE, [](uint, uint) { return Grey(10.0f); });
    // Frame 17 gives 17 mod 16 + 1 = 2, whose base 2 Halton value is 1/4; 2 * 1/4 - 1 = -0.5 is
    // then divided by the size. Frame 16 wraps to index 1 with the value 1/2, which makes the x
    // jitter 0.
    const struct
    {
        const char* name;
        uint frame;
        uint bufferSize;
        uint flags;
        glm::vec2 jitter;
    } cases[] = {
        {"frame 17: index 2", 17, SIZE, REPROJ, glm::vec2(-0.5f / SIZE, (2.0f * Halton3(2) - 1.0f) / SIZE)},
        {"frame 16: index 1 again", 16, SIZE, REPROJ, glm::vec2(0.0f, (2.0f * Halton3(1) - 1.0f) / SIZE)},
        {"a G-buffer of width 1", 17, 1, REPROJ, glm::vec2(-0.5f, 2.0f * Halton3(2) - 1.0f)},
        {"without reprojection", 17, SIZE, AA, glm::vec2(0.0f)},
    };
    for (const auto& c : cases)
    {
        // The jitter depends on the size of the G-buffer, so its targets are made again at the
        // size of the row. The source image keeps its 64 x 64.
        for (Texture2D& target : GeometryBuffer::s_buffers)
            target.destroy();
        createGBuffer(c.bufferSize);
        m_application->m_frameCount = c.frame;
        // Neither zero nor an expected jitter, so the row without reprojection shows that the
        // present really resets it.
        RenderInterface::s_jitter = glm::vec2(9.0f);
        ASSERT_EQ(RenderInterface::Present(color, c.flags), ERROR_CODE_NONE) << c.name;
        EXPECT_FLOAT_EQ(RenderInterface::s_jitter.x, c.jitter.x) << c.name;
        EXPECT_FLOAT_EQ(RenderInterface::s_jitter.y, c.jitter.y) << c.name;
    }
}

// Start-up takes the window size with the resize callback bound. Presents without
// anti-aliasing or reprojection never make the images; the first that uses one of the two makes
// them at that size. Tear-down releases them.
TEST_F(PresentTest, InitializeMakesTheResourcesAndTerminateReleasesThem)
{
    PresentResources& resources = PresentResources::GetInstance();
    EXPECT_EQ(resources.m_width, SIZE);
    EXPECT_EQ(resources.m_height, SIZE);
    Texture2D color;
    MakeImage(color, SIZE, SIZE, [](uint, uint) { return Grey(10.0f); });
    // Both combinations draw straight into the window and so have no use for an intermediate
    // image.
    for (const uint flags : {0u, DITHER | TONE})
    {
        ASSERT_EQ(RenderInterface::Present(color, flags), ERROR_CODE_NONE) << flags;
        EXPECT_EQ(resources.m_resolvedImage, nullptr) << flags;
        EXPECT_EQ(resources.m_reprojectedImage, nullptr) << flags;
        EXPECT_EQ(resources.m_historyImage, nullptr) << flags;
    }
    // Anti-aliasing draws into the resolved image alone, yet the first such present makes all
    // three images together.
    ASSERT_EQ(RenderInterface::Present(color, AA), ERROR_CODE_NONE);
    Texture2D* const images[] = {resources.m_reprojectedImage, resources.m_resolvedImage, resources.m_historyImage};
    for (const Texture2D* image : images)
    {
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->m_width, SIZE);
        EXPECT_EQ(image->m_height, SIZE);
        EXPECT_EQ(image->getTexelFormat(), TEXEL_FORMAT_RGBA16F);
        EXPECT_EQ(image->getMipCount(), 1u);
    }
    EXPECT_NE(images[0]->getTexture(), images[1]->getTexture());
    EXPECT_NE(images[1]->getTexture(), images[2]->getTexture());
    // Pairs each pipeline state with its kernel and with the image it has to draw into.
    const struct
    {
        const char* name;
        const GraphicsPipelineState* state;
        const char* kernel;
        const Texture2D* target;
    } states[] = {
        {"reproject", resources.m_reprojectPipelineState, "Reproject", resources.m_reprojectedImage},
        {"resolve", resources.m_resolvePipelineState, "Resolve", resources.m_resolvedImage},
    };
    for (const auto& s : states)
    {
        ASSERT_NE(s.state, nullptr) << s.name;
        EXPECT_STREQ(s.state->getKernel()->m_entryName, s.kernel) << s.name;
        EXPECT_EQ(s.state->m_targetWidth, SIZE) << s.name;
        EXPECT_EQ(s.state->m_targetHeight, SIZE) << s.name;
        EXPECT_EQ(std::vector<uint>(s.state->m_viewport, s.state->m_viewport + 4),
                  (std::vector<uint>{0, 0, SIZE, SIZE}))
            << s.name;
        // Looks up what the state's framebuffer was built from, to check that its first colour
        // attachment is the very texture of the expected image.
        const Rendering::Internal::FramebufferEntry* entry =
            Rendering::Internal::FindFramebufferEntry(s.state->getFramebuffer());
        ASSERT_NE(entry, nullptr) << s.name;
        EXPECT_EQ(entry->m_colorKeys[0].m_texture, s.target->getTexture()) << s.name;
    }
    ASSERT_NE(m_application->m_resizeWindowCallbacks, nullptr);
    EXPECT_EQ(m_application->m_resizeWindowCallbacks->m_callback, &PresentResources::Callback);

    // The GL names are copied now, because Terminate destroys the texture objects and the pointers
    // in images must not be followed after it.
    const GLuint names[] = {images[0]->getTexture(), images[1]->getTexture(), images[2]->getTexture()};
    ASSERT_EQ(Rendering::Terminate(), ERROR_CODE_NONE);
    EXPECT_EQ(resources.m_width, 0u);
    EXPECT_EQ(resources.m_reprojectedImage, nullptr);
    EXPECT_EQ(resources.m_resolvedImage, nullptr);
    EXPECT_EQ(resources.m_historyImage, nullptr);
    EXPECT_EQ(resources.m_reprojectPipelineState, nullptr);
    EXPECT_EQ(resources.m_resolvePipelineState, nullptr);
    // glIsTexture returns false for a name that has been deleted, which shows that the GL objects
    // went too and not just the pointers.
    for (const GLuint name : names)
        EXPECT_FALSE(glIsTexture(name)) << name;
}

// Without resources nothing is drawn, the call reports code 5, and the caller's state stays.
TEST_F(PresentTest, PresentingWithoutResourcesFails)
{
    Texture2D color;
    MakeImage(color, SIZE, SIZE, [](uint, uint) { return Grey(10.0f); });
    // Destroys the singleton's resources while the rest of the renderer stays up, so that they are
    // the one thing the call lacks.
    PresentResources::GetInstance().destroy();
    // A successful present with REPROJ would set a new jitter; finding 9 afterwards shows that the
    // call ended before that step.
    RenderInterface::s_jitter = glm::vec2(9.0f);
    const GLint depth = DebugGroupDepth();
    LogCapture log;
    DrawRecorder recorder;
    EXPECT_EQ(RenderInterface::Present(color, REPROJ), ERROR_CODE_NOT_INITIALIZED);
    EXPECT_EQ(log.count("The rendering interface was not initialized properly"), 1u);
    EXPECT_TRUE(recorder.draws().empty());
    EXPECT_EQ(RenderInterface::s_jitter, glm::vec2(9.0f));
    EXPECT_EQ(RenderInterface::s_program, nullptr);
    EXPECT_EQ(DebugGroupDepth(), depth);
}

// A draw that fails ends the call with its code, whichever pass it was, and puts back the
// switches, the render state and the debug group; the jitter is left alone.
TEST_F(PresentTest, AFailingDrawEndsTheCallAndRestoresTheState)
{
    Texture2D color;
    MakeImage(color, SIZE, SIZE, [](uint, uint) { return Grey(10.0f); });
    GraphicsPipelineState* callerState = GraphicsPipelineState::GetCached(GraphicsPipelineStateDescriptor());
    // Each row has a different pass as its first draw, and that is the one to fail.
    const struct
    {
        const char* name;
        uint flags;
    } cases[] = {
        {"present pass", SHARP},
        {"resolve into the window", TONE},
        {"resolve into the resolved image", AA | TONE},
        {"reprojection", REPROJ},
    };
    for (const auto& c : cases)
    {
        SetSwitches(false);
        // One switch is left on as the caller's value. Finding exactly "TONE" afterwards shows
        // that a switch turned on by the failed pass went off again and that this one was not
        // lost.
        FindSwitch("TONE_MAPPING").m_enabled = true;
        RenderInterface::s_graphicsPipelineState = callerState;
        RenderInterface::s_jitter = glm::vec2(9.0f);
        const GLint depth = DebugGroupDepth();
        // No draw command can be had for the rest of this frame.
        RenderInterface::s_drawCommandBufferPool[GetFrameSlot()].m_allocationOffset = 0xFFFFFFF0u;
        LogCapture log;
        EXPECT_EQ(RenderInterface::Present(color, c.flags), ERROR_CODE_OUT_OF_MEMORY) << c.name;
        // A count of one also shows that no further pass tried to draw after the failure.
        EXPECT_EQ(log.count("`DrawFullscreenQuad()' failed"), 1u) << c.name;
        EXPECT_EQ(EnabledSwitches(), "TONE") << c.name;
        EXPECT_EQ(RenderInterface::s_program, nullptr) << c.name;
        EXPECT_EQ(RenderInterface::s_graphicsPipelineState, callerState) << c.name;
        EXPECT_EQ(RenderInterface::s_jitter, glm::vec2(9.0f)) << c.name;
        EXPECT_EQ(DebugGroupDepth(), depth) << c.name;
    }
}

// A present that succeeds leaves no binding behind in its program, whichever passes ran: the
// next user of the program finds every parameter as declared, and no texture of this frame
// stays named in it.
TEST_F(PresentTest, ASuccessfulPresentReturnsEveryBindingOfItsProgramToItsDeclaredState)
{
    Texture2D color;
    MakeImage(color, SIZE, SIZE, [](uint, uint) { return Grey(50.0f); });
    // In the order of the program's parameter indices, since the loop below pairs the two lists by
    // position.
    const struct
    {
        const char* name;
        uint access;
    } declared[] = {
        {"ColorBuffer", SHADER_PARAMETER_ACCESS_READ},    {"ColorImage", SHADER_PARAMETER_ACCESS_READ},
        {"DepthBuffer", SHADER_PARAMETER_ACCESS_READ},
        {"HistoryBuffer", SHADER_PARAMETER_ACCESS_READ},  {"RWHistoryBuffer", SHADER_PARAMETER_ACCESS_WRITE},
        {"VelocityBuffer", SHADER_PARAMETER_ACCESS_READ},
    };
    const struct
    {
        const char* name;
        uint flags;
    } cases[] = {
        {"the present pass alone", 0},
        {"a resolve into the window ends the call early", TONE | DITHER},
        {"resolve, then present", AA},
        {"every pass", AA | REPROJ | TONE},
    };
    for (const auto& c : cases)
    {
        // Needed for its program: Present leaves s_program null, so the recorder's note from the
        // last draw is the way to reach it.
        DrawRecorder recorder;
        ASSERT_EQ(RenderInterface::Present(color, c.flags), ERROR_CODE_NONE) << c.name;
        Program* program = recorder.program();
        ASSERT_NE(program, nullptr) << c.name;
        EXPECT_STREQ(program->m_name, "Present") << c.name;
        // Has to hold before the loop, which indexes declared with the program's own count.
        ASSERT_EQ(program->m_count, std::size(declared)) << c.name;
        for (uint i = 0; i < program->m_count; ++i)
        {
            const ShaderParameter& parameter = program->getParameter(i);
            const std::string name = std::string(c.name) + ", " + declared[i].name;
            EXPECT_STREQ(parameter.m_name, declared[i].name) << name;
            // Type none together with a value of zero bytes is the unbound state; a texture left
            // bound would show in either.
            EXPECT_EQ(parameter.m_type, SHADER_PARAMETER_TYPE_NONE) << name;
            EXPECT_EQ(parameter.m_access, declared[i].access) << name;
            EXPECT_TRUE(std::all_of(parameter.m_value, parameter.m_value + ShaderParameter::VALUE_SIZE,
                                    [](uint8 byte) { return byte == 0; }))
                << name;
        }
    }
}

// The present resources hold GL objects, which only a live context can release: resources that
// are still held when their owner goes away are reported, resources destroyed first are not.
TEST_F(PresentTest, ResourcesStillHeldAtDestructionAreReported)
{
    const char* message = "The present resources were not destroyed properly";
    // The expected report depends on whether GL objects are held at destruction, not on whether
    // create was called: the third row has a size but no images and stays quiet.
    const struct
    {
        const char* name;
        bool create;
        bool images;
        bool destroyFirst;
        size_t reports;
    } cases[] = {
        {"destroyed before", true, true, true, 0},
        {"still held", true, true, false, 1},
        // Only a size, no GL object: nothing is left to release.
        {"images never made", true, false, false, 0},
        {"never created", false, false, false, 0},
    };
    for (const auto& c : cases)
    {
        // Made ahead of both resource objects, so it is already listening when the inner one is
        // destroyed.
        LogCapture log;
        // Takes over what the reported object still holds, to release it while the context lives.
        PresentResources heir;
        {
            // A local object instead of the singleton, so that its destructor runs at the end of
            // this block.
            PresentResources resources;
            if (c.create)
            {
                ASSERT_EQ(resources.create(16, 8), ERROR_CODE_NONE) << c.name;
                if (c.images)
                {
                    ASSERT_EQ(resources.createImages(), ERROR_CODE_NONE) << c.name;
                }
            }
            if (c.destroyFirst)
                resources.destroy();
            // Copies the pointers without clearing them in resources, whose destructor therefore
            // still finds them set and reports them. For a moment two objects name the same
            // images, which works because the destructor reports and leaves the release to
            // destroy.
            heir.m_reprojectedImage = resources.m_reprojectedImage;
            heir.m_resolvedImage = resources.m_resolvedImage;
            heir.m_historyImage = resources.m_historyImage;
            heir.m_reprojectPipelineState = resources.m_reprojectPipelineState;
            heir.m_resolvePipelineState = resources.m_resolvePipelineState;
        }
        EXPECT_EQ(log.count(message), c.reports) << c.name;
        // Releases the images and states taken over above; after a row that held none, the copied
        // pointers are null.
        heir.destroy();
    }
}

// A change of the render size re-creates the resources through the resize callback, and the
// next present draws with textures and viewports of the new size.
TEST_F(PresentTest, TheResizeCallbackRecreatesTheResourcesAtTheNewSize)
{
    PresentResources& resources = PresentResources::GetInstance();
    // The images have to exist before the resize, so that there is an old texture whose release
    // can be checked.
    ASSERT_EQ(resources.createImages(), ERROR_CODE_NONE);
    const GLuint oldResolved = resources.m_resolvedImage->getTexture();
    m_application->m_windowWidth = 32;
    m_application->m_windowHeight = 16;
    // As in fitAspect, done before the callback replaces the pipeline states.
    RenderInterface::ForgetInstalledGraphicsPipelineState();
    ASSERT_EQ(PresentResources::Callback(32, 16, nullptr), ERROR_CODE_NONE);
    // The callback makes the new images at once when the old ones existed; no present has run
    // since.
    for (const Texture2D* image : {resources.m_reprojectedImage, resources.m_resolvedImage, resources.m_historyImage})
    {
        EXPECT_EQ(image->m_width, 32u);
        EXPECT_EQ(image->m_height, 16u);
    }
    for (const GraphicsPipelineState* state : {resources.m_reprojectPipelineState, resources.m_resolvePipelineState})
        EXPECT_EQ(std::vector<uint>(state->m_viewport, state->m_viewport + 4), (std::vector<uint>{0, 0, 32, 16}));
    EXPECT_FALSE(glIsTexture(oldResolved));

    Texture2D color;
    // Gentle enough for anti-aliasing to find no edge.
    MakeImage(color, 32, 16, [](uint x, uint y) { return Grey(float(2 * x + y + 20)); });
    ClearWindow(glm::vec3(1.0f, 0.0f, 1.0f));
    ASSERT_EQ(RenderInterface::Present(color, AA), ERROR_CODE_NONE);
    const std::vector<glm::vec4> resolved = ReadImage(*resources.m_resolvedImage);
    // With neither tone mapping nor dithering the resolve copies from one half float image to
    // another, so the texels have to be equal exactly.
    EXPECT_EQ(resolved, ReadImage(color)) << "the resolve fills the new resolved image";
    const std::vector<Rgb> window = ReadWindow();
    for (uint y = 0; y < SIZE; ++y)
        for (uint x = 0; x < SIZE; ++x)
        {
            // At most 2 * 31 + 15 + 20 = 97 inside the image, so the conversion to 8 bits does not
            // wrap.
            const uint8 grey = uint8(2 * x + y + 20);
            // The window itself is still 64 x 64. The image covers columns 0 to 31 and rows 0 to
            // 15 from the bottom, and the rest keeps the clear colour.
            const Rgb expected = x < 32 && y < 16 ? Rgb{grey, grey, grey} : Rgb{255, 0, 255};
            ASSERT_EQ(window[y * SIZE + x], expected) << x << ", " << y;
        }
}

// A size the resources cannot be made at fails with code 7 and keeps the old resources, so
// presenting goes on at the old size.
TEST_F(PresentTest, AFailedCreationKeepsTheOldResources)
{
    // One more than this limit is a size GL has to refuse, whatever the limit of the machine is.
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    PresentResources& resources = PresentResources::GetInstance();
    ASSERT_EQ(resources.createImages(), ERROR_CODE_NONE);
    const struct
    {
        const char* name;
        uint width;
        uint height;
    } cases[] = {
        {"wider than any texture", uint(maxSize) + 1, 8},
        {"taller than any texture", 8, uint(maxSize) + 1},
    };
    for (const auto& c : cases)
    {
        // Pointers taken before the attempt. Finding the same ones afterwards shows that the old
        // objects were kept, not replaced by equal ones.
        Texture2D* const images[] = {resources.m_reprojectedImage, resources.m_resolvedImage, resources.m_historyImage};
        GraphicsPipelineState* const states[] = {resources.m_reprojectPipelineState, resources.m_resolvePipelineState};
        LogCapture log;
        EXPECT_EQ(resources.create(c.width, c.height), ERROR_CODE_OUT_OF_MEMORY) << c.name;
        EXPECT_EQ(log.count("Failed to create present resources"), 1u) << c.name;
        EXPECT_EQ(resources.m_reprojectedImage, images[0]) << c.name;
        EXPECT_EQ(resources.m_resolvedImage, images[1]) << c.name;
        EXPECT_EQ(resources.m_historyImage, images[2]) << c.name;
        EXPECT_EQ(resources.m_reprojectPipelineState, states[0]) << c.name;
        EXPECT_EQ(resources.m_resolvePipelineState, states[1]) << c.name;
        EXPECT_EQ(resources.m_width, SIZE) << c.name;
        for (const Texture2D* image : images)
        {
            // The pointers alone do not prove that the GL textures behind them survived, so the
            // names are checked as well.
            EXPECT_TRUE(glIsTexture(image->getTexture())) << c.name;
            EXPECT_EQ(image->m_width, SIZE) << c.name;
        }
    }

    Texture2D color;
    MakeImage(color, SIZE, SIZE, [](uint, uint) { return Grey(77.0f); });
    // Anti-aliasing draws through the resolved image, so this present uses the kept resources and
    // not just the window.
    ASSERT_EQ(RenderInterface::Present(color, AA), ERROR_CODE_NONE);
    EXPECT_EQ(ReadWindow()[SIZE * 10 + 10], (Rgb{77, 77, 77})) << "presenting goes on at the old size";
}

// A window size the present resources cannot be made at ends start-up before any pool exists.
TEST_F(PresentTest, StartUpFailsBeforeThePoolsWhenTheResourcesCannotBeMade)
{
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    // The fixture has already started the renderer, so it is shut down first to let Initialize run
    // from the beginning.
    ASSERT_EQ(Rendering::Terminate(), ERROR_CODE_NONE);
    // Initialize makes the present resources at the application's window size, so an impossible
    // width here is enough to make it fail.
    m_application->m_windowWidth = uint(maxSize) + 1;
    LogCapture log;
    EXPECT_EQ(Rendering::Initialize(64, 16, SCRATCH_BYTES), ERROR_CODE_OUT_OF_MEMORY);
    EXPECT_EQ(log.count("Failed to create present resources"), 1u);
    EXPECT_EQ(PresentResources::GetInstance().m_resolvedImage, nullptr);
    // A buffer name of 0 means that the pool has no GL buffer, in any of the frame slots.
    for (uint i = 0; i < FRAME_POOL_COUNT; ++i)
        EXPECT_EQ(RenderInterface::s_drawCommandBufferPool[i].getBuffer(), 0u) << i;
    // Puts the real width back before TearDown runs.
    m_application->m_windowWidth = SIZE;
}
