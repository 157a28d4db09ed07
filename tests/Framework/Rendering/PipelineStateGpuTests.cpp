/*
 * Checks graphics pipeline states on a live GL context: how a descriptor becomes a state and a
 * framebuffer, how both are cached and shared, and what installing a state changes in GL. A test
 * fills a descriptor, gets a state from Create or GetCached and, where GL state matters, makes it
 * current in RenderInterface and installs it. Results are read back from GL, the framebuffer
 * entries or the captured log. States made by Create are released by the test, while cached ones
 * are left to the cache. The current state and the switches are global, so tests that flip a
 * switch turn it back.
 */
#include "Rendering/ContextSwitch.h"
#include "Rendering/Texture.h"

#include "../ContainerTestSupport.h"
#include "ShaderGpuTestSupport.h"

#include <array>
#include <functional>
#include <string>

using namespace Rendering;
using TestSupport::LogCapture;

namespace
{
    // Passes itself to its base as the template argument, so the base can reach the name and the
    // parameter declaration below without virtual calls.
    class PipelineTestProgram : public ProgramDeclaration<PipelineTestProgram>
    {
    public:
        static constexpr const char* s_name = "PipelineTest";

        PipelineTestProgram() { declare(); }

        void declareParameters() { DeclareParameter(m_colorIndex, "Color", SHADER_PARAMETER_ACCESS_READ); }

        // An index into the program's parameters, not a colour: tests hand it to getParameter and
        // set the value on the result. It has no initialiser, so it means nothing until
        // DeclareParameter has received it.
        uint m_colorIndex;
    };

    // Descriptors hold a pointer to their kernel and the tests compare that pointer, so the kernel
    // must keep one address. The function-local static gives it one, and also delays construction
    // until the first call.
    const Kernel& GetDrawTriangleKernel()
    {
        static const Kernel s_kernel("DrawTriangle", 1);
        return s_kernel;
    }

    // A second kernel with an address of its own. The cache test uses it to change nothing but the
    // kernel, and the size test uses it for a shader that reads the viewport size.
    const Kernel& GetDrawViewportSizeKernel()
    {
        static const Kernel s_kernel("DrawViewportSize", 1);
        return s_kernel;
    }

    // The meaning of the indices depends on the type. For a 2D texture index0 is the mip level and
    // the other two are ignored; for a cube array index0 is the face and index1 the cube. The
    // target keeps the texture's address, so the texture has to outlive every descriptor that is
    // still in use.
    RenderTarget Target(TextureBase& texture, uint type = RENDER_TARGET_TEXTURE_2D, uint index0 = 0, uint index1 = 0,
                        uint index2 = 0)
    {
        return RenderTarget{&texture, index0, index1, index2, type};
    }

    class PipelineStateTest : public TestSupport::ShaderPipelineGpuTest
    {
    protected:
        void SetUp() override
        {
            ShaderPipelineGpuTest::SetUp();
            // A failed ASSERT in the base SetUp returns from that function alone, so without this
            // check the GL calls below would run on a fixture that was not set up.
            if (HasFatalFailure())
                return;
            // Taken after the base is ready, so framebuffers that already exist at this point do
            // not count against the test.
            m_framebuffersBefore = Rendering::Internal::GetFramebufferCount();
            // A core profile context refuses to draw without a bound vertex array, even when the
            // shader reads no attributes.
            glGenVertexArrays(1, &m_vertexArray);
        }

        // The vertex array goes first, before the base teardown. The count is compared last, so
        // that framebuffers released by the base teardown are no longer in it.
        void TearDown() override
        {
            glDeleteVertexArrays(1, &m_vertexArray);
            ShaderPipelineGpuTest::TearDown();
            EXPECT_EQ(Rendering::Internal::GetFramebufferCount(), m_framebuffersBefore)
                << "every framebuffer was released";
        }

        // Installs the state and the program as a draw would and draws one triangle with raw GL.
        void Draw(GraphicsPipelineState* state, Program& program, const Kernel& kernel)
        {
            // Both pointers must be set before the installations, which read the current state
            // from RenderInterface. The kernel passed in selects the shaders and should match the
            // one in the state's descriptor. The function returns void because ASSERT_EQ needs
            // that.
            RenderInterface::s_graphicsPipelineState = state;
            RenderInterface::s_program = &program;
            ASSERT_EQ(RenderInterface::InstallGraphicsPipelineState(), ERROR_CODE_NONE);
            ASSERT_EQ(program.installGraphicsShaderState(kernel), ERROR_CODE_NONE);
            glBindVertexArray(m_vertexArray);
            glDrawArrays(GL_TRIANGLES, 0, 3);
            glBindVertexArray(0);
        }

        // Reads back the whole of mip level 0 and picks one texel; row 0 is the first row in GL's
        // order. With four bytes per texel every row is a multiple of 4 bytes long, so GL's
        // default pack alignment adds no padding and the offset is plain arithmetic: (56, 32) in a
        // texture 64 wide lies at (32 * 64 + 56) * 4 = 8416.
        static std::array<uint8, 4> Pixel(const Texture2D& texture, uint x, uint y)
        {
            std::vector<uint8> pixels(size_t(texture.m_width) * texture.m_height * 4);
            glGetTextureImage(texture.getTexture(), 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(pixels.size()),
                              pixels.data());
            const size_t at = (size_t(y) * texture.m_width + x) * 4;
            return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
        }

        // The baseline for leak checks, both in TearDown and in tests that expect their
        // framebuffers to be gone earlier.
        uint m_framebuffersBefore = 0;
        GLuint m_vertexArray = 0;
    };
} // namespace

TEST_F(PipelineStateTest, DepthTestingFollowsTheDepthTarget)
{
    Texture2D color;
    Texture2D depth;
    ASSERT_EQ(color.create(16, 16, TEXEL_FORMAT_RGBA8), ERROR_CODE_NONE);
    ASSERT_EQ(depth.create(16, 16, TEXEL_FORMAT_DEPTH24), ERROR_CODE_NONE);
    // The descriptor's request against what the state settles on. Automatic becomes 1 exactly when
    // there is a depth target. An explicit 1 survives for the window but drops to 0, with a
    // warning, when a colour target comes without depth; an explicit 0 stays 0 even with a depth
    // target.
    const struct
    {
        const char* name;
        bool colorTarget;
        bool depthTarget;
        uint depthTest;
        bool window;
        uint resolved;
        bool warned;
    } cases[] = {
        {"no targets, automatic", false, false, DEPTH_TEST_AUTO, true, 0, false},
        {"no targets, on: the window has its own depth buffer", false, false, 1, true, 1, false},
        {"colour only, automatic", true, false, DEPTH_TEST_AUTO, false, 0, false},
        {"colour only, on", true, false, 1, false, 0, true},
        {"colour and depth, automatic", true, true, DEPTH_TEST_AUTO, false, 1, false},
        {"colour and depth, off", true, true, 0, false, 0, false},
    };
    for (const auto& c : cases)
    {
        GraphicsPipelineStateDescriptor descriptor(&GetDrawTriangleKernel());
        if (c.colorTarget)
            descriptor.m_colorTargets[0] = Target(color);
        if (c.depthTarget)
            descriptor.m_depthStencilTarget = Target(depth);
        descriptor.m_depthTest = c.depthTest;
        LogCapture log;
        GraphicsPipelineState* state = GraphicsPipelineState::Create(descriptor);
        ASSERT_NE(state, nullptr) << c.name;
        // Framebuffer 0 is GL's name for the window, so a state without targets must report it and
        // a state with targets must not.
        EXPECT_EQ(state->getFramebuffer() == 0, c.window) << c.name;
        EXPECT_EQ(state->m_depthTest, c.resolved) << c.name;
        EXPECT_EQ(log.count("Warning: enabling depth testing when no depth buffer was supplied, feature will be "
                            "disabled"),
                  c.warned ? 1u : 0u)
            << c.name;
        EXPECT_EQ(state->getKernel(), &GetDrawTriangleKernel()) << c.name;
        GraphicsPipelineState::Release(state);
        // Release takes the pointer by reference and clears it, so the caller is not left holding
        // a dead state.
        EXPECT_EQ(state, nullptr);
    }
}

// A lookup has two levels: the whole descriptor decides the state, while the targets alone decide
// the framebuffer. The slots used are 0 and 2, which leaves slot 1 as a gap to inspect at the end.
TEST_F(PipelineStateTest, CacheKeysCompareWhatEachTargetKindUses)
{
    Texture2D color;
    Texture2D other;
    ASSERT_EQ(color.create(64, 64, TEXEL_FORMAT_RGBA8, 2), ERROR_CODE_NONE);
    ASSERT_EQ(other.create(64, 64, TEXEL_FORMAT_RGBA8, 2), ERROR_CODE_NONE);
    GraphicsPipelineStateDescriptor base(&GetDrawTriangleKernel());
    base.m_colorTargets[0] = Target(color);
    base.m_colorTargets[2] = Target(other);
    GraphicsPipelineState* const first = GraphicsPipelineState::GetCached(base);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->getFramebuffer(), 0u);

    // Each case changes one field and says which level may still match. An index that a 2D target
    // does not use must match on both levels, a mip level on neither, and a setting unrelated to
    // targets on the framebuffer alone.
    const struct
    {
        const char* name;
        std::function<void(GraphicsPipelineStateDescriptor&)> change;
        bool sameState;
        bool sameFramebuffer;
    } cases[] = {
        {"nothing changed", [](GraphicsPipelineStateDescriptor&) {}, true, true},
        {"m_index2 of a 2D target is not used",
         [](GraphicsPipelineStateDescriptor& d) { d.m_colorTargets[2].m_index2 = 5; }, true, true},
        {"m_index1 of a 2D target is not used",
         [](GraphicsPipelineStateDescriptor& d) { d.m_colorTargets[0].m_index1 = 3; }, true, true},
        {"the mip level of colour target 2",
         [](GraphicsPipelineStateDescriptor& d) { d.m_colorTargets[2].m_index0 = 1; }, false, false},
        {"blending shares the framebuffer",
         [](GraphicsPipelineStateDescriptor& d) { d.m_blendMode = BLEND_MODE_ENABLED; }, false, true},
        {"the line width", [](GraphicsPipelineStateDescriptor& d) { d.m_lineWidth = 2.0f; }, false, true},
        {"another kernel", [](GraphicsPipelineStateDescriptor& d) { d.m_kernel = &GetDrawViewportSizeKernel(); }, false,
         true},
    };
    for (const auto& c : cases)
    {
        // Starts again from the base, so the changes do not add up from case to case.
        GraphicsPipelineStateDescriptor descriptor = base;
        c.change(descriptor);
        GraphicsPipelineState* state = GraphicsPipelineState::GetCached(descriptor);
        ASSERT_NE(state, nullptr) << c.name;
        EXPECT_EQ(state == first, c.sameState) << c.name;
        EXPECT_EQ(state->getFramebuffer() == first->getFramebuffer(), c.sameFramebuffer) << c.name;
        EXPECT_EQ(GraphicsPipelineState::GetCached(descriptor), state) << c.name << ": a second lookup hits";
    }
    const Rendering::Internal::FramebufferEntry* entry =
        Rendering::Internal::FindFramebufferEntry(first->getFramebuffer());
    ASSERT_NE(entry, nullptr);
    // References are counted per state and not per lookup: the repeated lookups above and the two
    // cases with unused indices add nothing, and the mip level case has a framebuffer of its own.
    EXPECT_EQ(entry->m_referenceCount, 4u) << "shared by the base, blending, line width and kernel states";
    EXPECT_EQ(entry->m_colorKeys[2].m_texture, other.getTexture());
    EXPECT_EQ(entry->m_colorKeys[1].m_texture, 0u);
    // The empty slot holds 6, one past the last cube face index 5, so its key cannot be taken for
    // face 0 of a real target.
    EXPECT_EQ(entry->m_colorKeys[1].m_face, 6u);
    // Clearing drops the states and with them the last references to their framebuffers. The
    // pointers first and entry must not be used after this.
    EXPECT_EQ(GraphicsPipelineState::ClearCachedPipelineStateObjects(), ERROR_CODE_NONE);
    EXPECT_EQ(Rendering::Internal::GetFramebufferCount(), m_framebuffersBefore);
}

TEST_F(PipelineStateTest, ADeletedTextureRetiresItsFramebuffer)
{
    Texture2D color;
    ASSERT_EQ(color.create(32, 32, TEXEL_FORMAT_RGBA8), ERROR_CODE_NONE);
    GraphicsPipelineStateDescriptor descriptor(&GetDrawTriangleKernel());
    descriptor.m_colorTargets[0] = Target(color);
    GraphicsPipelineState* before = GraphicsPipelineState::GetCached(descriptor);
    // The name is copied now because the later lookup may delete this state; from there on the
    // test works with the number and leaves the old pointer alone.
    const uint framebuffer = before->getFramebuffer();
    ASSERT_NE(framebuffer, 0u);

    // GL itself takes a deleted texture out of the bound framebuffer only.
    Rendering::Internal::BindFramebuffer(0);
    ASSERT_EQ(color.destroy(), ERROR_CODE_NONE);
    const Rendering::Internal::FramebufferEntry* entry = Rendering::Internal::FindFramebufferEntry(framebuffer);
    ASSERT_NE(entry, nullptr) << "the framebuffer stays until its last state goes";
    // The entry is marked stale rather than removed, which is how the next lookup can tell that
    // the cached state no longer fits its descriptor.
    EXPECT_EQ(entry->m_valid, 0);
    // Still attached, the deleted texture's storage would live as long as the stale state.
    GLint detached = -1;
    glGetNamedFramebufferAttachmentParameteriv(framebuffer, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                                               &detached);
    EXPECT_EQ(detached, GL_NONE) << "the deleted texture left the stale framebuffer";

    // The same Texture2D object is filled again, so the descriptor still points at it and looks
    // unchanged, although the GL texture behind it is a new one. A lookup that trusted the
    // descriptor alone would return the stale state.
    ASSERT_EQ(color.create(32, 32, TEXEL_FORMAT_RGBA8), ERROR_CODE_NONE);
    GraphicsPipelineState* after = GraphicsPipelineState::GetCached(descriptor);
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after->getFramebuffer(), 0u);
    // GL may hand a freed name out again. So the old name must either be unknown by now or belong
    // to the new state's framebuffer.
    EXPECT_EQ(Rendering::Internal::FindFramebufferEntry(framebuffer) == nullptr ||
                  after->getFramebuffer() == framebuffer,
              true)
        << "the old framebuffer was deleted with its state";
    const Rendering::Internal::FramebufferEntry* fresh =
        Rendering::Internal::FindFramebufferEntry(after->getFramebuffer());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->m_valid, 1);
    EXPECT_EQ(fresh->m_colorKeys[0].m_texture, color.getTexture());
    GLint attached = 0;
    glGetNamedFramebufferAttachmentParameteriv(after->getFramebuffer(), GL_COLOR_ATTACHMENT0,
                                               GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &attached);
    // Asks GL itself, since an entry with the right key would not prove that the texture was
    // really attached.
    EXPECT_EQ(GLuint(attached), color.getTexture());
}

// Of a stale framebuffer's targets only the deleted one leaves it; a deleted depth target leaves
// it too.
TEST_F(PipelineStateTest, ADeletedTargetLeavesTheFramebufferItWasAttachedTo)
{
    Texture2D color;
    Texture2D depth;
    ASSERT_EQ(color.create(16, 16, TEXEL_FORMAT_RGBA8), ERROR_CODE_NONE);
    ASSERT_EQ(depth.create(16, 16, TEXEL_FORMAT_DEPTH32F), ERROR_CODE_NONE);
    GraphicsPipelineStateDescriptor descriptor(&GetDrawTriangleKernel());
    descriptor.m_colorTargets[0] = Target(color);
    descriptor.m_depthStencilTarget = Target(depth);
    GraphicsPipelineState* state = GraphicsPipelineState::Create(descriptor);
    ASSERT_NE(state, nullptr);
    const uint framebuffer = state->getFramebuffer();
    ASSERT_NE(framebuffer, 0u);
    // Starts from -1 because GL_NONE is 0: a query that fails and writes nothing then cannot pass
    // for a detached target.
    const auto attachedType = [&](GLenum attachment) {
        GLint type = -1;
        glGetNamedFramebufferAttachmentParameteriv(framebuffer, attachment, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                                                   &type);
        return type;
    };
    // GL itself takes a deleted texture out of the bound framebuffer only.
    Rendering::Internal::BindFramebuffer(0);
    // Depth goes first while colour is still alive, which shows that detaching picks out the
    // matching attachment instead of emptying the framebuffer.
    ASSERT_EQ(depth.destroy(), ERROR_CODE_NONE);
    EXPECT_EQ(attachedType(GL_DEPTH_ATTACHMENT), GL_NONE);
    EXPECT_EQ(attachedType(GL_COLOR_ATTACHMENT0), GL_TEXTURE) << "the colour target lives on";
    ASSERT_EQ(color.destroy(), ERROR_CODE_NONE);
    EXPECT_EQ(attachedType(GL_COLOR_ATTACHMENT0), GL_NONE);
    // Detaching must not leave a GL error behind, even once the framebuffer has no attachment
    // left.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    GraphicsPipelineState::Release(state);
}

// Such a state has framebuffer 0, which is no created framebuffer. The check for stale
// framebuffers must not mistake that for a deleted one, or each lookup would build the state anew
// and drop the one in use.
TEST_F(PipelineStateTest, StatesThatDrawToTheWindowStayCached)
{
    GraphicsPipelineStateDescriptor descriptor(&GetDrawTriangleKernel());
    GraphicsPipelineState* state = GraphicsPipelineState::GetCached(descriptor);
    RenderInterface::s_graphicsPipelineState = state;
    EXPECT_EQ(GraphicsPipelineState::GetCached(descriptor), state);
    EXPECT_EQ(RenderInterface::s_graphicsPipelineState, state) << "a nested lookup leaves the current state alone";
}

// One bad target costs its own slot and nothing more: the state is still made, with slot 0
// drawable.
TEST_F(PipelineStateTest, AnUncreatedTargetIsSkippedWithAMessage)
{
    Texture2D color;
    Texture2D missing;
    ASSERT_EQ(color.create(16, 16, TEXEL_FORMAT_RGBA8), ERROR_CODE_NONE);
    GraphicsPipelineStateDescriptor descriptor(&GetDrawTriangleKernel());
    descriptor.m_colorTargets[0] = Target(color);
    descriptor.m_colorTargets[1] = Target(missing);
    LogCapture log;
    GraphicsPipelineState* state = GraphicsPipelineState::Create(descriptor);
    EXPECT_EQ(log.count("Failed to attach color target `1': 2D texture was not created properly"), 1u);
    ASSERT_NE(state->getFramebuffer(), 0u);
    GLint drawBuffer = 0;
    // A draw buffer of GL_NONE makes GL discard what the shader writes to output 1, so the missing
    // target does not disturb the others.
    glGetNamedFramebufferParameteriv(state->getFramebuffer(), GL_DRAW_BUFFER1, &drawBuffer);
    EXPECT_EQ(drawBuffer, GL_NONE);
    GraphicsPipelineState::Release(state);
}

// Targets that GL cannot draw to fail the state instead of sending its draws to the window.
TEST_F(PipelineStateTest, TargetsThatMakeNoCompleteFramebufferFailTheState)
{
    Texture2D color;
    Texture2D missing;
    ASSERT_EQ(color.create(16, 16, TEXEL_FORMAT_RGBA8), ERROR_CODE_NONE);
    // Two ways to be incomplete. An RGBA8 texture cannot serve as a depth attachment, and a target
    // that was not created is skipped, which leaves a framebuffer with no attachment at all.
    const struct
    {
        const char* name;
        RenderTarget colorTarget;
        RenderTarget depthTarget;
    } cases[] = {
        {"a colour texture as the depth target", Target(color), Target(color)},
        {"only a target that was never created", Target(missing), RenderTarget{}},
    };
    for (const auto& c : cases)
    {
        GraphicsPipelineStateDescriptor descriptor(&GetDrawTriangleKernel());
        descriptor.m_colorTargets[0] = c.colorTarget;
        descriptor.m_depthStencilTarget = c.depthTarget;
        LogCapture log;
        EXPECT_EQ(GraphicsPipelineState::Create(descriptor), nullptr) << c.name;
        EXPECT_EQ(GraphicsPipelineState::GetCached(descriptor), nullptr) << c.name;
        // One message from Create and one from GetCached: the failure is reported by both paths.
        EXPECT_EQ(log.count("The render targets do not make a complete framebuffer"), 2u) << c.name;
        // A failed creation has to delete its half-made framebuffer, and the shadow must be back
        // at 0 so that it does not name a deleted one.
        EXPECT_EQ(Rendering::Internal::GetFramebufferCount(), m_framebuffersBefore) << c.name;
        EXPECT_EQ(Rendering::Internal::GraphicsStateCache::GetInstance().m_framebuffer, 0u) << c.name;
    }
}

// GL addresses a cube array as a flat list of layer-faces, cube * 6 + face. Face 3 of cube 2 is
// therefore 2 * 6 + 3 = 15, out of the 18 that three cubes have.
TEST_F(PipelineStateTest, ACubeArrayTargetAttachesFaceAndCubeAsOneLayer)
{
    TextureCubeArray cubes;
    GLuint name = 0;
    glCreateTextures(GL_TEXTURE_CUBE_MAP_ARRAY, 1, &name);
    glTextureStorage3D(name, 1, GL_RGBA8, 8, 8, 6 * 3);
    const uint8 black[4] = {0, 0, 0, 0};
    // New storage has undefined contents, so it is cleared first; otherwise the untouched layers
    // could not be compared with 0.
    glClearTexImage(name, 0, GL_RGBA, GL_UNSIGNED_BYTE, black);
    // The texture is made with raw GL and its fields are filled in by hand. From here the object
    // owns the name, and its destroy call at the end is what frees it.
    cubes.m_texture = name;
    cubes.m_size = 8;
    cubes.m_layerCount = 3;
    cubes.m_mipCount = 1;
    cubes.m_texelFormat = TEXEL_FORMAT_RGBA8;
    GraphicsPipelineStateDescriptor descriptor(&GetDrawTriangleKernel());
    descriptor.m_colorTargets[0] = Target(cubes, RENDER_TARGET_TEXTURE_CUBE_ARRAY, 3, 2, 0);
    GraphicsPipelineState* state = GraphicsPipelineState::Create(descriptor);
    ASSERT_NE(state->getFramebuffer(), 0u);
    // A clear through the framebuffer reaches layer-face 15 and no other.
    glBindFramebuffer(GL_FRAMEBUFFER, state->getFramebuffer());
    glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // The binding above went around the state cache. Binding what the cache believes is current
    // keeps the two in step, since later binds may be skipped on its word.
    glBindFramebuffer(GL_FRAMEBUFFER, Rendering::Internal::GraphicsStateCache::GetInstance().m_framebuffer);
    // Besides the target, the first layer and both neighbours are read, to catch an index that is
    // off by one or a clear that reached all layers.
    for (GLint layerFace : {0, 14, 15, 16})
    {
        uint8 texel[4] = {};
        glGetTextureSubImage(name, 0, 0, 0, layerFace, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, sizeof(texel), texel);
        EXPECT_EQ(texel[0], layerFace == 15 ? 255 : 0) << "layer-face " << layerFace;
    }
    const Rendering::Internal::FramebufferEntry* entry =
        Rendering::Internal::FindFramebufferEntry(state->getFramebuffer());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->m_colorKeys[0].m_face, 3u);
    EXPECT_EQ(entry->m_colorKeys[0].m_layer, 2u);
    EXPECT_EQ(state->m_targetWidth, 8u);
    GraphicsPipelineState::Release(state);
    cubes.destroy();
}

TEST_F(PipelineStateTest, DrawsShowBlendingMasksAndViewport)
{
    m_media->install("PipelineTest.vert");
    m_media->install("PipelineTest.frag");
    PipelineTestProgram program;
    ReloadSources(program);
    Texture2D color;
    ASSERT_EQ(color.create(64, 64, TEXEL_FORMAT_RGBA8), ERROR_CODE_NONE);
    using Pixel4 = std::array<uint8, 4>;
    // The clear leaves red at 0.25, about 64, and the triangle adds or writes 0.5, about 128, in
    // red and green. Additive blending thus gives 64 + 128 = 192 in red and 0 + 128 in green.
    // Where nothing is drawn, as to the right of the half viewport or with front faces culled, the
    // clear colour 64, 0, 0 remains.
    const struct
    {
        const char* name;
        std::function<void(GraphicsPipelineStateDescriptor&)> configure;
        Pixel4 left;
        Pixel4 right;
    } cases[] = {
        {"plain draw", [](GraphicsPipelineStateDescriptor&) {}, {128, 128, 0, 255}, {128, 128, 0, 255}},
        {"additive blending",
         [](GraphicsPipelineStateDescriptor& d)
         {
             d.m_blendMode = BLEND_MODE_ENABLED;
             d.m_srcColorBlendFactor = BLEND_FACTOR_ONE;
             d.m_dstColorBlendFactor = BLEND_FACTOR_ONE;
         },
         {192, 128, 0, 255},
         {192, 128, 0, 255}},
        {"green masked",
         [](GraphicsPipelineStateDescriptor& d) { d.m_colorWriteMask[1] = 0; },
         {128, 0, 0, 255},
         {128, 0, 0, 255}},
        {"left half viewport",
         [](GraphicsPipelineStateDescriptor& d)
         {
             d.m_viewport[2] = 32;
             d.m_viewport[3] = 64;
         },
         {128, 128, 0, 255},
         {64, 0, 0, 255}},
        {"front faces culled",
         [](GraphicsPipelineStateDescriptor& d) { d.m_cullMode = CULL_MODE_FRONT; },
         {64, 0, 0, 255},
         {64, 0, 0, 255}},
    };
    for (const auto& c : cases)
    {
        GraphicsPipelineStateDescriptor descriptor(&GetDrawTriangleKernel());
        descriptor.m_colorTargets[0] = Target(color);
        c.configure(descriptor);
        GraphicsPipelineState* state = GraphicsPipelineState::GetCached(descriptor);
        ASSERT_NE(state->getFramebuffer(), 0u) << c.name;
        // The clear goes to whatever installation bound.
        RenderInterface::s_graphicsPipelineState = state;
        ASSERT_EQ(RenderInterface::InstallGraphicsPipelineState(), ERROR_CODE_NONE);
        // glClear obeys the colour mask, so the mask is opened to give every channel a known
        // value. It must then be restored by hand: the state is already installed, so the
        // installation inside Draw makes no GL calls and would leave the mask open.
        glColorMask(true, true, true, true);
        glClearColor(0.25f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glColorMask(state->m_colorWriteMask[0], state->m_colorWriteMask[1], state->m_colorWriteMask[2],
                    state->m_colorWriteMask[3]);
        program.getParameter(program.m_colorIndex).setValue(glm::vec4(0.5f, 0.5f, 0.0f, 1.0f));
        Draw(state, program, GetDrawTriangleKernel());
        // One sample in each half, well away from the border at x = 32, so that the half viewport
        // case tells them apart.
        const Pixel4 left = Pixel(color, 8, 32);
        const Pixel4 right = Pixel(color, 56, 32);
        for (int i = 0; i < 4; ++i)
        {
            // 0.5 * 255 is 127.5, which may be stored as 127 or 128, hence the tolerance of 1.
            EXPECT_NEAR(left[i], c.left[i], 1) << c.name << ", left channel " << i;
            EXPECT_NEAR(right[i], c.right[i], 1) << c.name << ", right channel " << i;
        }
    }
}

TEST_F(PipelineStateTest, InstallationSkipsWhatTheShadowAlreadyHolds)
{
    GraphicsPipelineStateDescriptor descriptor(&GetDrawTriangleKernel());
    // Lets the global double-sided switch override this state's culling; the end of the test
    // relies on it.
    descriptor.m_cullFollowsDoubleSided = 1;
    descriptor.m_viewport[2] = 16;
    descriptor.m_viewport[3] = 16;
    GraphicsPipelineState* state = GraphicsPipelineState::GetCached(descriptor);
    RenderInterface::s_graphicsPipelineState = state;
    // The first installation brings GL and the shadow into agreement, which the raw changes below
    // then break on purpose.
    ASSERT_EQ(RenderInterface::InstallGraphicsPipelineState(), ERROR_CODE_NONE);
    EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));

    // Changed behind the shadow's back: an unchanged installation does not notice.
    glDisable(GL_CULL_FACE);
    glViewport(0, 0, 1, 1);
    ASSERT_EQ(RenderInterface::InstallGraphicsPipelineState(), ERROR_CODE_NONE);
    EXPECT_FALSE(glIsEnabled(GL_CULL_FACE)) << "the same state twice makes no GL call";
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 1);

    // The double-sided switch makes installation look at culling again.
    RenderInterface::s_doubleSided = 1;
    ASSERT_EQ(RenderInterface::InstallGraphicsPipelineState(), ERROR_CODE_NONE);
    EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
    // Restores the global switch and at the same time checks the way back: the state pointer has
    // not changed, so the switch alone must trigger the new look at culling.
    RenderInterface::s_doubleSided = 0;
    ASSERT_EQ(RenderInterface::InstallGraphicsPipelineState(), ERROR_CODE_NONE);
    EXPECT_TRUE(glIsEnabled(GL_CULL_FACE)) << "back-face culling is back";

    // Nothing current is an error.
    RenderInterface::s_graphicsPipelineState = nullptr;
    LogCapture log;
    EXPECT_EQ(RenderInterface::InstallGraphicsPipelineState(), ERROR_CODE_INVALID_OPERATION);
    EXPECT_EQ(log.count("No graphics pipeline state object was supplied"), 1u);
}

TEST_F(PipelineStateTest, TheWireframeSwitchTurnsFillIntoLinesWhereAllowed)
{
    // The switch acts only on states that agree to follow it, so both values are needed to predict
    // the mode.
    const struct
    {
        const char* name;
        uint8 follows;
        uint8 wireframe;
        GLint mode;
    } cases[] = {
        {"filled", 1, 0, GL_FILL},
        {"wireframe", 1, 1, GL_LINE},
        {"wireframe on a state that does not follow it", 0, 1, GL_FILL},
    };
    for (const auto& c : cases)
    {
        GraphicsPipelineStateDescriptor descriptor(&GetDrawTriangleKernel());
        descriptor.m_polygonFollowsWireframe = c.follows;
        // The first two cases have equal descriptors and so share one cached state. Installation
        // must therefore react to the switch itself, even though the current state is the same as
        // before.
        RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
        RenderInterface::s_wireframe = c.wireframe;
        ASSERT_EQ(RenderInterface::InstallGraphicsPipelineState(), ERROR_CODE_NONE);
        // The query can write two values, for front and back faces, so there must be room for
        // both.
        GLint mode[2] = {};
        glGetIntegerv(GL_POLYGON_MODE, mode);
        EXPECT_EQ(mode[0], c.mode) << c.name;
    }
    // The switch is static and would otherwise turn later tests to wireframe.
    RenderInterface::s_wireframe = 0;
}

TEST_F(PipelineStateTest, ConservativeRasterFallsBackToItsShaderSwitch)
{
    ContextSwitch* fallback = nullptr;
    // Shader switches form a linked list, and this one is looked up by its name because the test
    // has no direct handle on it.
    for (ContextSwitch* s = ContextSwitch::GetHead(); s; s = s->m_next)
        if (std::string(s->m_name) == "CONSERVATIVE_RASTER")
            fallback = s;
    ASSERT_NE(fallback, nullptr);
    // The fallback is taken only when the driver lacks the extension, so on a driver that has it
    // the rest of the test would prove nothing.
    ASSERT_FALSE(IsExtensionSupported("GL_NV_conservative_raster")) << "llvmpipe has none";
    GraphicsPipelineStateDescriptor descriptor(&GetDrawTriangleKernel());
    descriptor.m_conservativeRaster = 1;
    RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
    ASSERT_EQ(RenderInterface::InstallGraphicsPipelineState(), ERROR_CODE_NONE);
    EXPECT_TRUE(fallback->m_enabled);
    // The changed field gives another cached state, and installing that one must turn the shader
    // switch off again; a switch left on would affect every later draw.
    descriptor.m_conservativeRaster = 0;
    RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
    ASSERT_EQ(RenderInterface::InstallGraphicsPipelineState(), ERROR_CODE_NONE);
    EXPECT_FALSE(fallback->m_enabled);
}

TEST_F(PipelineStateTest, ShadersSeeTheSizeOfTheTargetsOrElseTheWindow)
{
    m_media->install("PipelineTest.vert");
    m_media->install("PipelineTest.frag");
    PipelineTestProgram program;
    ReloadSources(program);
    Texture2D target;
    ASSERT_EQ(target.create(64, 32, TEXEL_FORMAT_RGBA8, 2), ERROR_CODE_NONE);
    GraphicsPipelineStateDescriptor level1(&GetDrawViewportSizeKernel());
    // Mip level 1 halves each side, so the 64 x 32 texture offers 32 x 16 texels. A state that
    // reported the size of level 0 would fail here.
    level1.m_colorTargets[0] = Target(target, RENDER_TARGET_TEXTURE_2D, 1);
    const struct
    {
        const char* name;
        GraphicsPipelineState* state;
        glm::vec2 size;
    } cases[] = {
        {"no graphics state: the window", nullptr, {64.0f, 64.0f}},
        {"mip level 1 of a 64 x 32 target", GraphicsPipelineState::GetCached(level1), {32.0f, 16.0f}},
    };
    for (const auto& c : cases)
    {
        // Set before the shader state is installed, because the size is worked out from the
        // current state at that moment. No draw is needed: the uniform is read straight back from
        // the program.
        RenderInterface::s_graphicsPipelineState = c.state;
        RenderInterface::s_program = &program;
        ASSERT_EQ(program.installGraphicsShaderState(GetDrawViewportSizeKernel()), ERROR_CODE_NONE);
        const CompiledProgram* compiled = program.getGraphicsProgram(GetDrawViewportSizeKernel());
        ASSERT_NE(compiled->m_program, 0u);
        const GLint location = glGetUniformLocation(compiled->m_program, "ViewportWidthHeight");
        // GL returns -1 for a uniform the linked program does not use, so this also shows that the
        // kernel really reads the size.
        ASSERT_NE(location, -1);
        glm::vec2 size(0.0f);
        // Writes two floats starting at x, relying on y following it directly in memory.
        glGetUniformfv(compiled->m_program, location, &size.x);
        EXPECT_EQ(size, c.size) << c.name;
    }
}

TEST_F(PipelineStateTest, ReleasingAStateForgetsItEverywhere)
{
    Texture2D color;
    ASSERT_EQ(color.create(16, 16, TEXEL_FORMAT_RGBA8), ERROR_CODE_NONE);
    GraphicsPipelineStateDescriptor descriptor(&GetDrawTriangleKernel());
    descriptor.m_colorTargets[0] = Target(color);
    GraphicsPipelineState* state = GraphicsPipelineState::Create(descriptor);
    RenderInterface::s_graphicsPipelineState = state;
    // Makes the state both current and installed, so that the release has two pointers and a GL
    // binding to clean up.
    ASSERT_EQ(RenderInterface::InstallGraphicsPipelineState(), ERROR_CODE_NONE);
    GLint bound = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(GLuint(bound), state->getFramebuffer());

    // The state is released while in use. A pointer left behind would dangle, and a new state at
    // the same address could be taken for the installed one and skipped.
    GraphicsPipelineState::Release(state);
    EXPECT_EQ(RenderInterface::s_graphicsPipelineState, nullptr);
    EXPECT_EQ(RenderInterface::s_installedGraphicsPipelineState, nullptr);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0) << "drawing returns to the window";
    EXPECT_EQ(Rendering::Internal::GetFramebufferCount(), m_framebuffersBefore);
}
