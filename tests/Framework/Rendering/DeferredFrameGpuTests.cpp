#include "../ContainerTestSupport.h"
#include "../Compositing/CompositingTestSupport.h"
#include "../ImageTestSupport.h"
#include "LightGpuTestSupport.h"

#include "Compositing/BackgroundPass.h"
#include "Internal/MaterialDataStore.h"
#include "RenderInstance.h"
#include "Rendering/RenderInterface.h"

#include <glm/gtc/matrix_transform.hpp>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace Rendering;
using TestSupport::LogCapture;

namespace
{
    const glm::vec4 SENTINEL(9.0f, 9.0f, 9.0f, 9.0f);
    const glm::vec3 EMISSIVE(1.0f, 0.5f, 0.0f);

    // Refuses requests of one size, so that a single growth fails while everything else
    // allocates as usual.
    struct RefusedSize
    {
        static inline size_t s_size = 0;
        static inline Memory::AllocateFunction s_next = nullptr;
        Memory::AllocateFunction m_saved;

        explicit RefusedSize(size_t size) : m_saved(Memory::g_allocate)
        {
            s_size = size;
            s_next = m_saved;
            Memory::g_allocate = [](size_t bytes) { return bytes == s_size ? nullptr : s_next(bytes); };
        }
        ~RefusedSize() { Memory::g_allocate = m_saved; }
    };

    // What a frame's callbacks saw: which ran, in order, with which user data, and the
    // diffuse-target switch of the deferred stage.
    struct CallbackRecord
    {
        std::string calls;
        void* userData = nullptr;
        Scene* scene = nullptr;
        // The callback of this number (1 pre-draw, 2 deferred, 3 post-process) fails with code 3.
        int failing = 0;
        bool diffuseSwitchSeen = false;
        std::function<void()> preDraw;
        std::function<void()> deferred;
        std::function<void()> postProcess;
    };

    void Note(CallbackRecord& record, const char* name)
    {
        record.calls += record.calls.empty() ? name : std::string(",") + name;
    }

    ErrorCode Record(Scene& scene, void* userData, int number, const char* name)
    {
        CallbackRecord& record = *static_cast<CallbackRecord*>(userData);
        Note(record, name);
        record.userData = userData;
        record.scene = &scene;
        return record.failing == number ? ERROR_CODE_INVALID_OPERATION : ERROR_CODE_NONE;
    }

    ErrorCode PreDraw(Scene& scene, void* userData)
    {
        CallbackRecord& record = *static_cast<CallbackRecord*>(userData);
        if (record.preDraw)
            record.preDraw();
        return Record(scene, userData, 1, "pre-draw");
    }

    ErrorCode Deferred(Scene& scene, void* userData)
    {
        CallbackRecord& record = *static_cast<CallbackRecord*>(userData);
        record.diffuseSwitchSeen = GeometryBuffer::s_hasDiffuseBufferSwitch.m_enabled;
        if (record.deferred)
            record.deferred();
        return Record(scene, userData, 2, "deferred");
    }

    ErrorCode PostProcess(Scene& scene, void* userData)
    {
        CallbackRecord& record = *static_cast<CallbackRecord*>(userData);
        if (record.postProcess)
            record.postProcess();
        return Record(scene, userData, 3, "post-process");
    }

    GeometryBuffer::DrawCallbacks MakeCallbacks(CallbackRecord& record)
    {
        GeometryBuffer::DrawCallbacks callbacks;
        callbacks.m_preDrawCallback = &PreDraw;
        callbacks.m_drawDeferredCallback = &Deferred;
        callbacks.m_postProcessCallback = &PostProcess;
        callbacks.m_userData = &record;
        return callbacks;
    }

    // See-through surfaces as a game adds them: the default surface shading blended by its
    // opacity over the lit colour, tested against the opaque depth without writing it. Notes
    // each draw in the record, beside the callbacks.
    class BlendedRenderPass : public DefaultRenderPass
    {
    public:
        BlendedRenderPass();

        ErrorCode create(uint, uint) override
        {
            const auto& opaque = *static_cast<const DefaultRenderPass*>(RenderPass::s_renderPasses[0]);
            GraphicsPipelineStateDescriptor descriptor(opaque.m_pipelineState->getKernel());
            descriptor.m_colorTargets[0] = Rendering::Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_COLOR));
            descriptor.m_depthStencilTarget = Rendering::Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_DEPTH));
            descriptor.m_depthWrite = 0;
            descriptor.m_depthFunction = COMPARE_FUNCTION_LEQUAL;
            descriptor.m_blendMode = BLEND_MODE_ENABLED;
            descriptor.m_cullFollowsDoubleSided = 1;
            GraphicsPipelineState::Release(m_pipelineState);
            m_pipelineState = GraphicsPipelineState::Create(descriptor);
            return m_pipelineState ? ERROR_CODE_NONE : ERROR_CODE_INVALID_OPERATION;
        }

        ErrorCode draw(const RenderInstance* instances, uint count) override
        {
            if (m_record)
                Note(*m_record, "transparent");
            return drawInstances(instances, count, false);
        }

        CallbackRecord* m_record = nullptr;
    };

    // The default pass, noting the switches that are on whenever it draws.
    class SwitchRecordingRenderPass : public DefaultRenderPass
    {
    public:
        SwitchRecordingRenderPass();

        ErrorCode draw(const RenderInstance* instances, uint count) override
        {
            m_switches.clear();
            for (const ContextSwitch* entry = ContextSwitch::GetHead(); entry; entry = entry->m_next)
                if (entry->m_enabled)
                    m_switches.insert(entry->m_name);
            return drawInstances(instances, count, false);
        }

        std::set<std::string> m_switches;
    };

    // Puts a pass of the test's own in the registry for one test and takes it out again: the
    // other tests of the process count and walk the passes that start-up registered.
    class ScopedRegistration
    {
    public:
        explicit ScopedRegistration(RenderPass& pass)
            : m_pass(pass)
            , m_count(RenderPass::s_renderPassCount.load())
        {
            RenderPass::s_renderPasses[m_count] = &pass;
            pass.m_index = m_count;
            RenderPass::s_renderPassCount = m_count + 1;
        }

        ~ScopedRegistration()
        {
            EXPECT_EQ(m_pass.destroy(), ERROR_CODE_NONE);
            RenderPass::s_renderPasses[m_count] = nullptr;
            RenderPass::s_renderPassCount = m_count;
        }

        ScopedRegistration(const ScopedRegistration&) = delete;
        ScopedRegistration& operator=(const ScopedRegistration&) = delete;

    private:
        RenderPass& m_pass;
        uint m_count;
    };

    void ExpectNear(const glm::vec4& actual, const glm::vec4& expected, const std::string& name,
                    float tolerance = 0.01f)
    {
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(actual[i], expected[i], tolerance) << name << ", component " << i;
    }

    // Frames of a scene of its own, seen by a square camera at the origin looking down -z, with
    // the background (0.5, 0.5, 1.0).
    class DeferredFrameTest : public TestSupport::LightSceneGpuTest
    {
    protected:
        void SetUp() override
        {
            LightSceneGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            m_application->m_clearColor[0] = 0.5f;
            m_application->m_clearColor[1] = 0.5f;
            m_application->m_clearColor[2] = 1.0f;
            m_application->m_clearColor[3] = 0.3f;
            FillTexture(GeometryBuffer::Get(GBUFFER_COLOR), {SENTINEL.x, SENTINEL.y, SENTINEL.z, SENTINEL.w});
        }

        void TearDown() override
        {
            GeometryBuffer::s_useDiffuseIbl = 1;
            GeometryBuffer::s_useSpecularIbl = 1;
            GeometryBuffer::s_drawSky = 1;
            GeometryBuffer::s_debugView = 0;
            GeometryBuffer::s_debugFrustumCamera = nullptr;
            LightSceneGpuTest::TearDown();
        }

        // A unit cube (half-extent 1) at the position, drawn by the pass, glowing in EMISSIVE;
        // last frame it stood `motion` further back along x.
        ObjectRef<Mesh> addCube(const glm::vec3& position, uint pass = 0, bool doubleSided = false,
                                const glm::vec3& motion = glm::vec3(0.0f))
        {
            Scene& scene = *m_scene;
            const ObjectRef<Mesh> mesh = Scene::CreateCubeMesh(scene);
            const ObjectRef<Material> material = scene.createObject<Material>();
            const ObjectRef<Transform> transform = scene.createObject<Transform>();
            EXPECT_TRUE(mesh.isValid() && material.isValid() && transform.isValid());
            material.resolve()->m_emissivity = EMISSIVE;
            material.resolve()->m_flags = doubleSided ? Material::MATERIAL_FLAG_DOUBLE_SIDED : 0u;
            mesh.resolve()->m_material = material;
            mesh.resolve()->m_renderPass = pass;
            transform.resolve()->m_worldMatrix = glm::translate(glm::mat4(1.0f), position);
            transform.resolve()->m_previousWorldMatrix = glm::translate(glm::mat4(1.0f), position - motion);
            Instance instance;
            instance.m_mesh = mesh;
            instance.m_transform = transform;
            EXPECT_TRUE(scene.createObject<Instance>(&instance).isValid());
            return mesh;
        }

        static glm::vec4 TexelAt(GBuffer target, uint x, uint y)
        {
            const uint components = target == GBUFFER_VELOCITY ? 2 : target == GBUFFER_DEPTH ? 1 : 4;
            const std::vector<float> texels = ReadTexture(GeometryBuffer::Get(target), SIZE, SIZE, components);
            const float* texel = &texels[(size_t(y) * SIZE + x) * components];
            glm::vec4 value(0.0f);
            for (uint i = 0; i < components; ++i)
                value[int(i)] = texel[i];
            return value;
        }

        static glm::vec4 Center(GBuffer target) { return TexelAt(target, SIZE / 2, SIZE / 2); }

        // The background in linear light, as the opaque stage clears to it.
        static glm::vec4 Background() { return {0.25f, 0.25f, 1.0f, 1.0f}; }
    };
} // namespace

REFLECT_TYPE(BlendedRenderPass, "Tests::BlendedRenderPass");
REFLECT_TYPE(SwitchRecordingRenderPass, "Tests::SwitchRecordingRenderPass");

SwitchRecordingRenderPass::SwitchRecordingRenderPass()
    : DefaultRenderPass(TypeRecordOf<SwitchRecordingRenderPass>())
{
}

BlendedRenderPass::BlendedRenderPass()
    : DefaultRenderPass(TypeRecordOf<BlendedRenderPass>())
{
    m_flags &= ~RENDER_PASS_FLAG_OPAQUE;
}

// With nothing to draw the opaque targets hold the squared background, and the stages that had
// no work read 0 on their timers.
TEST_F(DeferredFrameTest, AnEmptySceneLeavesTheSquaredBackground)
{
    for (GpuTimer* timer : {&GeometryBuffer::s_depthPrepassTimer, &GeometryBuffer::s_lightCullingTimer,
                            &GeometryBuffer::s_transparentTimer})
        timer->m_smoothedTime = 7.0f;
    ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE);

    for (GBuffer target : {GBUFFER_COLOR, GBUFFER_SPECULAR, GBUFFER_DETAILS})
    {
        const std::vector<float> texels = ReadTexture(GeometryBuffer::Get(target), SIZE, SIZE, 4);
        size_t wrong = 0;
        for (size_t i = 0; i < texels.size(); ++i)
            wrong += std::abs(texels[i] - Background()[int(i % 4)]) > 1e-3f;
        EXPECT_EQ(wrong, 0u) << "target " << target;
    }
    EXPECT_EQ(GeometryBuffer::s_depthPrepassTimer.m_smoothedTime, 0.0f);
    EXPECT_EQ(GeometryBuffer::s_lightCullingTimer.m_smoothedTime, 0.0f);
    EXPECT_EQ(GeometryBuffer::s_transparentTimer.m_smoothedTime, 0.0f);
}

// Depth, normals and motion are laid down first; the opaque stage then shades exactly the
// surfaces the prepass left in front. Motion vectors are written only while someone reads them.
TEST_F(DeferredFrameTest, ThePrepassLaysDownWhatTheOpaqueStageShades)
{
    const glm::vec3 motion(0.2f, 0.0f, 0.0f);
    addCube({0.0f, 0.0f, -5.0f}, 0, false, motion);
    Program::CameraMatrices matrices;
    Program::GetCameraMatrices(matrices);
    const glm::mat4 viewProjection = *matrices.m_viewProjection;
    GeometryBuffer::s_previousViewProjectionMatrix = viewProjection;
    // The front face's centre, and where it was last frame, in normalised device coordinates.
    const glm::vec4 now = viewProjection * glm::vec4(0.0f, 0.0f, -4.0f, 1.0f);
    const glm::vec4 before = viewProjection * glm::vec4(-motion.x, 0.0f, -4.0f, 1.0f);
    const float depth = now.z / now.w * 0.5f + 0.5f;
    const glm::vec2 velocity = (glm::vec2(now) / now.w - glm::vec2(before) / before.w) * 0.5f;

    const struct
    {
        const char* name;
        uint velocityRequests;
        glm::vec4 velocity;
    } cases[] = {
        {"velocity read", 2, {velocity, 0.0f, 0.0f}},
        {"velocity unread", 0, {-1.0f, -1.0f, 0.0f, 0.0f}},
    };
    for (const auto& c : cases)
    {
        FillTexture(GeometryBuffer::Get(GBUFFER_VELOCITY), {-1.0f, -1.0f, 0.0f, 0.0f});
        GeometryBuffer::s_bufferRequests[GBUFFER_VELOCITY] = c.velocityRequests;
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
        ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE) << c.name;

        ExpectNear(Center(GBUFFER_COLOR), {EMISSIVE, 1.0f}, std::string(c.name) + ", colour at the cube");
        ExpectNear(TexelAt(GBUFFER_COLOR, 2, 2), Background(), std::string(c.name) + ", colour beside the cube");
        ExpectNear(Center(GBUFFER_NORMAL), {0.5f, 0.5f, 1.0f, 1.0f}, std::string(c.name) + ", normal", 0.01f);
        EXPECT_NEAR(Center(GBUFFER_DEPTH).x, depth, 1e-5f) << c.name;
        EXPECT_EQ(TexelAt(GBUFFER_DEPTH, 2, 2).x, 1.0f) << c.name;
        ExpectNear(Center(GBUFFER_VELOCITY), c.velocity, std::string(c.name) + ", velocity", 1e-3f);
    }
    EXPECT_GT(velocity.x, 0.001f);
}

// Each callback runs once, in its place, with the scene and the user data. A failing one ends
// the frame with its code: nothing after it is drawn, the per-frame requests stay as the update
// left them, and the render state is the caller's again.
TEST_F(DeferredFrameTest, AFailingCallbackEndsTheFrameWithItsCode)
{
    addCube({0.0f, 0.0f, -5.0f});
    // Drawn last when the frame completes: its top left quarter shows the normals.
    GeometryBuffer::s_debugView = 1;
    const glm::uvec2 normalView(SIZE / 4, 3 * SIZE / 4);
    const struct
    {
        const char* name;
        int failing;
        // Lighting that reads the diffuse target, which turns its switch on for the deferred callback.
        bool requestDiffuse;
        ErrorCode code;
        const char* calls;
        const char* logged;
        glm::vec4 centre;
        glm::vec4 normalViewPixel;
    } cases[] = {
        {"all succeed", 0, false, ERROR_CODE_NONE, "pre-draw,deferred,post-process", nullptr, glm::vec4(-1.0f),
         {0.5f, 0.5f, 1.0f, 1.0f}},
        {"pre-draw fails", 1, false, ERROR_CODE_INVALID_OPERATION, "pre-draw",
         "`drawCallbacks.m_preDrawCallback(scene, drawCallbacks.m_userData)' failed", SENTINEL, SENTINEL},
        {"deferred fails", 2, true, ERROR_CODE_INVALID_OPERATION, "pre-draw,deferred",
         "`drawCallbacks.m_drawDeferredCallback(scene, drawCallbacks.m_userData)' failed", {EMISSIVE, 1.0f},
         {EMISSIVE, 1.0f}},
        {"post-process fails", 3, false, ERROR_CODE_INVALID_OPERATION, "pre-draw,deferred,post-process",
         "`drawCallbacks.m_postProcessCallback(scene, drawCallbacks.m_userData)' failed", {EMISSIVE, 1.0f},
         {EMISSIVE, 1.0f}},
    };
    for (const auto& c : cases)
    {
        FillTexture(GeometryBuffer::Get(GBUFFER_COLOR), {SENTINEL.x, SENTINEL.y, SENTINEL.z, SENTINEL.w});
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
        GeometryBuffer::s_useDiffuseIbl = 0;
        GeometryBuffer::s_drawSky = 0;
        Camera camera = RenderInterface::s_camera;
        camera.m_eye = glm::vec3(0.0f, 0.0f, 0.0f);
        camera.m_far = 50.0f + float(c.failing);
        RenderInterface::s_camera = camera;
        GraphicsPipelineState* graphicsState = GeometryBuffer::s_velocityPipelineState;
        ComputePipelineState* computeState = GeometryBufferProgram::GetClearTilesKernel().getComputePipelineState();
        RenderInterface::s_program = &GeometryBuffer::s_skyProgram;
        RenderInterface::s_graphicsPipelineState = graphicsState;
        RenderInterface::s_computePipelineState = computeState;

        CallbackRecord record;
        record.failing = c.failing;
        if (c.requestDiffuse)
            record.preDraw = [] { GeometryBuffer::RequestBuffer(GBUFFER_DIFFUSE); };
        LogCapture log;
        EXPECT_EQ(GeometryBuffer::FillBuffers(*m_scene, MakeCallbacks(record)), c.code) << c.name;

        EXPECT_EQ(record.calls, c.calls) << c.name;
        EXPECT_EQ(record.diffuseSwitchSeen, c.requestDiffuse) << c.name;
        EXPECT_EQ(record.userData, &record) << c.name;
        EXPECT_EQ(record.scene, &*m_scene) << c.name;
        if (c.logged)
        {
            EXPECT_EQ(log.count(c.logged), 1u) << c.name;
        }
        if (c.centre != glm::vec4(-1.0f))
            ExpectNear(Center(GBUFFER_COLOR), c.centre, std::string(c.name) + ", centre");
        ExpectNear(TexelAt(GBUFFER_COLOR, normalView.x, normalView.y), c.normalViewPixel,
                   std::string(c.name) + ", debug view");
        const bool reset = c.code == ERROR_CODE_NONE;
        EXPECT_EQ(GeometryBuffer::s_useDiffuseIbl, reset ? 1 : 0) << c.name;
        EXPECT_EQ(GeometryBuffer::s_drawSky, reset ? 1 : 0) << c.name;
        EXPECT_EQ(RenderInterface::s_camera.m_far, camera.m_far) << c.name;
        EXPECT_EQ(RenderInterface::s_camera.m_aspect, camera.m_aspect) << c.name;
        EXPECT_EQ(RenderInterface::s_program, &GeometryBuffer::s_skyProgram) << c.name;
        EXPECT_EQ(RenderInterface::s_graphicsPipelineState, graphicsState) << c.name;
        EXPECT_EQ(RenderInterface::s_computePipelineState, computeState) << c.name;
        EXPECT_FALSE(GeometryBuffer::s_hasDiffuseBufferSwitch.m_enabled) << c.name;
    }
}

// A frame whose lists cannot be had ends with the allocation failure instead of drawing a part
// of the scene, or nothing at all, as if that were the frame.
TEST_F(DeferredFrameTest, AFrameWithoutItsListsFails)
{
    // One segment per pass and side: four segments, two more than a first segment block holds.
    addCube({-1.5f, 0.0f, -8.0f}, 0, false);
    addCube({1.5f, 0.0f, -8.0f}, 0, true);
    addCube({-1.5f, 2.0f, -8.0f}, 1, false);
    addCube({1.5f, 2.0f, -8.0f}, 1, true);
    const glm::uvec2 cubes[] = {{13, 32}, {51, 32}, {13, 56}, {51, 56}};
    ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE);
    for (const glm::uvec2& pixel : cubes)
        ExpectNear(TexelAt(GBUFFER_COLOR, pixel.x, pixel.y), {EMISSIVE, 1.0f},
                   "cube at " + std::to_string(pixel.x) + ", " + std::to_string(pixel.y));

    const struct
    {
        const char* name;
        int allowedAllocations;
        size_t refusedSize;
        const char* logged;
    } cases[] = {
        {"no instance list", 0, 0, "Unable to allocate the instance list of 4 instances"},
        {"segment list cannot grow", -1, 3 * sizeof(RenderSegment),
         "Unable to build the render segments: 2 of 4 visible instances are covered"},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
        RenderPass::FreeListBuffers();
        FillTexture(GeometryBuffer::Get(GBUFFER_COLOR), {SENTINEL.x, SENTINEL.y, SENTINEL.z, SENTINEL.w});
        Program* program = RenderInterface::s_program;
        LogCapture log;
        ErrorCode code = ERROR_CODE_NONE;
        {
            const TestSupport::ScopedAllocator allocator(c.allowedAllocations);
            const RefusedSize refused(c.refusedSize);
            code = GeometryBuffer::FillBuffers(*m_scene, {});
        }
        EXPECT_EQ(code, ERROR_CODE_OUT_OF_MEMORY) << c.name;
        EXPECT_EQ(log.count(c.logged), 1u) << c.name;
        ExpectNear(Center(GBUFFER_COLOR), SENTINEL, std::string(c.name) + ", nothing drawn");
        EXPECT_EQ(RenderInterface::s_program, program) << c.name;
    }
}

// A mesh's dissolve shader, with its parameter values, takes fragments away in the prepass, and
// the opaque stage then leaves them as background; its switch is off again afterwards.
TEST_F(DeferredFrameTest, ADissolveShaderTakesAwayWhatItDissolves)
{
    const ObjectRef<Mesh> mesh = addCube({0.0f, 0.0f, -5.0f});
    const uint meshId = mesh.resolve()->m_id;
    TestSupport::DissolveLeftOf(meshId, 0.25f);

    ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE);
    // The front face spans the pixels 10 to 54; x = 0.25 on it is near pixel 37.
    ExpectNear(TexelAt(GBUFFER_COLOR, 20, SIZE / 2), Background(), "left of x = 0.25");
    ExpectNear(TexelAt(GBUFFER_COLOR, 42, SIZE / 2), {EMISSIVE, 1.0f}, "right of x = 0.25");
    bool dissolveSwitch = true;
    for (ContextSwitch* entry = ContextSwitch::GetHead(); entry; entry = entry->m_next)
        if (std::string(entry->m_name) == "USE_DISSOLVE_SHADER")
            dissolveSwitch = entry->m_enabled;
    EXPECT_FALSE(dissolveSwitch);
}

// The deferred stage: the colour history for lighting that asked for the diffuse target,
// reflections from another source than the sky added to the lit colour and kept as the
// history, or a black history when nothing draws one.
TEST_F(DeferredFrameTest, TheDeferredStageKeepsTheHistoryItsReadersNeed)
{
    addCube({0.0f, 0.0f, -5.0f});
    // Reflections as a screen-space pass would leave them, after the opaque stage cleared them.
    const auto reflect = [] { FillTexture(GeometryBuffer::Get(GBUFFER_REFLECTIONS), {2.0f, 0.0f, 0.0f, 1.0f}); };
    // The default material reflects 4 % at every angle and is unoccluded.
    const glm::vec4 reflected = glm::vec4(EMISSIVE, 1.0f) + glm::vec4(0.08f, 0.0f, 0.0f, 0.0f);
    const struct
    {
        const char* name;
        bool useSpecularIbl;
        bool requestDiffuse;
        glm::vec4 colour;
        glm::vec4 history;
        bool diffuseSwitchSeen;
    } cases[] = {
        {"sky reflections, history read", true, false, {EMISSIVE, 1.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, false},
        {"other reflections", false, false, reflected, reflected, false},
        {"diffuse lighting", true, true, {EMISSIVE, 1.0f}, {EMISSIVE, 1.0f}, true},
        {"diffuse lighting and other reflections", false, true, reflected, {EMISSIVE, 1.0f}, true},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
        FillTexture(GeometryBuffer::Get(GBUFFER_PREVIOUS_COLOR), {SENTINEL.x, SENTINEL.y, SENTINEL.z, SENTINEL.w});
        GeometryBuffer::s_useSpecularIbl = c.useSpecularIbl ? 1 : 0;
        GeometryBuffer::RequestBuffer(GBUFFER_PREVIOUS_COLOR);
        GeometryBuffer::RequestBuffer(GBUFFER_REFLECTIONS);
        CallbackRecord record;
        if (c.requestDiffuse)
            record.preDraw = [] { GeometryBuffer::RequestBuffer(GBUFFER_DIFFUSE); };
        record.deferred = reflect;
        ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, MakeCallbacks(record)), ERROR_CODE_NONE) << c.name;

        ExpectNear(Center(GBUFFER_COLOR), c.colour, std::string(c.name) + ", colour");
        ExpectNear(Center(GBUFFER_PREVIOUS_COLOR), c.history, std::string(c.name) + ", history");
        EXPECT_EQ(record.diffuseSwitchSeen, c.diffuseSwitchSeen) << c.name;
        EXPECT_FALSE(GeometryBuffer::s_hasDiffuseBufferSwitch.m_enabled) << c.name;
        EXPECT_EQ(GeometryBuffer::s_useSpecularIbl, 1) << c.name;
    }
}

// Lighting that asks for the diffuse target after frames that left the history alone (so that
// the history was given back) still finds its history drawn, in a target made again.
TEST_F(DeferredFrameTest, AHistoryGivenBackIsMadeAgainForTheLightingThatReadsIt)
{
    addCube({0.0f, 0.0f, -5.0f});
    const auto exists = [] { return GeometryBuffer::s_buffers[GBUFFER_PREVIOUS_COLOR].getTexture() != 0; };
    for (uint frame = 0; frame < 2 * GeometryBuffer::IDLE_TARGET_FRAMES + 2 && exists(); ++frame)
    {
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
        ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE);
    }
    ASSERT_FALSE(exists()) << "frames without a reader give the history back";

    ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
    CallbackRecord record;
    record.preDraw = [] { GeometryBuffer::RequestBuffer(GBUFFER_DIFFUSE); };
    ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, MakeCallbacks(record)), ERROR_CODE_NONE);
    ASSERT_TRUE(exists());
    ExpectNear(Center(GBUFFER_PREVIOUS_COLOR), {EMISSIVE, 1.0f}, "history");
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A background of one colour is what the opaque stage clears the colour target to, and its pass
// does not draw; where the history reads the uncovered pixels first, or the background has a
// texture, the pass draws as before. The frame shows the same pixels either way, the opaque
// stage's other targets are cleared as ever, and the offer ends with its frame.
TEST_F(DeferredFrameTest, APlainBackgroundIsTheOpaqueStagesClear)
{
    addCube({0.0f, 0.0f, -5.0f});
    Compositing::CompositingSystem system;
    Compositing::BackgroundPass* pass = system.addComponent<Compositing::BackgroundPass>();
    ASSERT_NE(pass, nullptr);
    pass->m_backgroundColor = {0.5f, 0.25f, 1.0f};
    pass->m_backgroundIntensity = 0.5f;
    const glm::vec4 plain(0.25f, 0.125f, 0.5f, 1.0f);
    const ObjectRef<Texture> texture = TestSupport::MakeBandedTexture(*m_scene);
    const auto backgroundDraws = [](const TestSupport::PassRecorder& recorder) {
        size_t count = 0;
        for (const TestSupport::RecordedPass& recorded : recorder.passes())
            count += recorded.m_kernel == "BackgroundPass";
        return count;
    };
    const struct
    {
        const char* name;
        bool readsHistory;
        bool textured;
        size_t backgroundDraws;
    } cases[] = {
        {"plain", false, false, 0},
        {"plain, history read", true, false, 1},
        {"textured", false, true, 1},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
        pass->m_texture = c.textured ? texture : ObjectRef<Texture>{};
        // As the background's node does while it keeps a pass.
        GeometryBuffer::s_drawSky = 0;
        CallbackRecord record;
        record.preDraw = [&] {
            if (c.readsHistory)
                GeometryBuffer::RequestBuffer(GBUFFER_DIFFUSE);
            EXPECT_EQ(system.preDraw(*m_scene), ERROR_CODE_NONE);
        };
        record.deferred = [&] { EXPECT_EQ(system.drawDeferred(*m_scene), ERROR_CODE_NONE); };
        // What the last frame left beside the cube must not pass for a clear.
        const float stale[4] = {0.75f, 0.5f, 0.125f, 0.0f};
        for (const GBuffer target : {GBUFFER_SPECULAR, GBUFFER_DETAILS})
            glClearTexImage(GeometryBuffer::Get(target).getTexture(), 0, GL_RGBA, GL_FLOAT, stale);
        TestSupport::PassRecorder recorder;
        ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, MakeCallbacks(record)), ERROR_CODE_NONE) << c.name;

        EXPECT_EQ(backgroundDraws(recorder), c.backgroundDraws) << c.name;
        ExpectNear(Center(GBUFFER_COLOR), {EMISSIVE, 1.0f}, std::string(c.name) + ", the cube");
        if (!c.textured)
            ExpectNear(TexelAt(GBUFFER_COLOR, 2, 2), plain, std::string(c.name) + ", beside the cube");
        ExpectNear(TexelAt(GBUFFER_SPECULAR, 2, 2), Background(), std::string(c.name) + ", specular beside the cube");
        ExpectNear(TexelAt(GBUFFER_DETAILS, 2, 2), Background(), std::string(c.name) + ", details beside the cube");
        // The plain case also clears a draw buffer the three-target state does not have.
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << c.name;
        EXPECT_EQ(GeometryBuffer::s_backgroundClearOffered, 0) << c.name;
        EXPECT_EQ(GeometryBuffer::s_backgroundCleared, 0) << c.name;
    }

    // Outside a frame nothing was cleared, so the pass draws.
    pass->m_texture = {};
    TestSupport::PassRecorder recorder;
    EXPECT_EQ(system.drawDeferred(*m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(backgroundDraws(recorder), 1u);
    system.clear();
    TestSupport::ReleaseBandedTexture(*m_scene, texture);
}

// While an inspection camera is set, instances are culled against its frustum: one looking
// away from the scene leaves nothing drawn.
TEST_F(DeferredFrameTest, AnInspectionCameraDecidesWhatIsDrawn)
{
    addCube({0.0f, 0.0f, -5.0f});
    Camera away = RenderInterface::s_camera;
    away.m_center = glm::vec3(0.0f, 0.0f, 1.0f);
    GeometryBuffer::s_debugFrustumCamera = &away;
    ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE);
    ExpectNear(Center(GBUFFER_COLOR), Background(), "culled by the inspection camera");
    EXPECT_EQ(RenderInterface::s_camera.m_center, glm::vec3(0.0f, 0.0f, -1.0f));

    GeometryBuffer::s_debugFrustumCamera = nullptr;
    ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
    ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE);
    ExpectNear(Center(GBUFFER_COLOR), {EMISSIVE, 1.0f}, "seen by the camera itself");
}

// Instances are culled against the volume the camera's projection draws: the square 40 degree
// camera reaches 20 degrees either side of its axis. A cube seen 30 degrees off the axis is
// left out of the prepass and the opaque stage; one reaching into the view is drawn by both.
TEST_F(DeferredFrameTest, InstancesBesideTheViewAreNotDrawn)
{
    const struct
    {
        const char* name;
        glm::vec3 position;
        int draws;
    } cases[] = {
        {"ahead", {0.0f, 0.0f, -10.0f}, 2},
        {"30 degrees to the right", {10.0f * std::tan(glm::radians(30.0f)), 0.0f, -10.0f}, 0},
        {"30 degrees upwards", {0.0f, 10.0f * std::tan(glm::radians(30.0f)), -10.0f}, 0},
        {"reaching in from the left", {-10.0f * std::tan(glm::radians(24.0f)), 0.0f, -10.0f}, 2},
        {"behind the camera", {0.0f, 0.0f, 10.0f}, 0},
    };
    for (const auto& c : cases)
    {
        m_scene.emplace();
        addCube(c.position);
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
        TestSupport::CountedGlCall<&__glewMultiDrawElementsIndirect> draws;
        ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(draws.count(), c.draws) << c.name;
    }
}

// A scene whose data cannot reach the GPU ends the frame before it begins: the failure is
// reported at both levels and nothing is drawn.
TEST_F(DeferredFrameTest, AFailedSceneUploadEndsTheFrameBeforeItBegins)
{
    addCube({0.0f, 0.0f, -5.0f});
    ASSERT_EQ(::Internal::MaterialDataStore::Destroy(), ERROR_CODE_NONE);
    Program* program = RenderInterface::s_program;
    LogCapture log;
    const ErrorCode code = GeometryBuffer::FillBuffers(*m_scene, {});
    ASSERT_EQ(::Internal::MaterialDataStore::Create(SceneConfig::MAX_MATERIAL_COUNT_COMBINED), ERROR_CODE_NONE);
    EXPECT_EQ(code, ERROR_CODE_NOT_INITIALIZED);
    EXPECT_EQ(log.count("`materialDataStore.flushMaterialUpdates()' failed"), 1u);
    EXPECT_EQ(log.count("`Scene::FlushDataUpdates()' failed"), 1u);
    ExpectNear(Center(GBUFFER_COLOR), SENTINEL, "nothing drawn");
    EXPECT_EQ(RenderInterface::s_program, program);
}

// A mesh that names a render pass nobody registered has no pass to draw it: it is left out of
// the frame like a mesh without a pass, and the rest is drawn.
TEST_F(DeferredFrameTest, AMeshOfAnUnregisteredPassIsLeftOut)
{
    addCube({-1.5f, 0.0f, -8.0f});
    addCube({1.5f, 0.0f, -8.0f}, RenderPass::s_renderPassCount.load());
    ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE);
    ExpectNear(TexelAt(GBUFFER_COLOR, 13, 32), {EMISSIVE, 1.0f}, "cube of the default pass");
    ExpectNear(TexelAt(GBUFFER_COLOR, 51, 32), Background(), "cube of no pass");
}

// A pass without the opaque flag is drawn by the transparent stage, once, between the deferred
// and the post-process callbacks: it blends over the lit colour that the post-process then
// reads, and the prepass and the opaque stage leave it out, so depth and normals are those of
// the opaque surfaces alone.
TEST_F(DeferredFrameTest, ASeeThroughPassIsBlendedOverTheLitColour)
{
    BlendedRenderPass blended;
    const ScopedRegistration registration(blended);
    ASSERT_EQ(blended.create(SIZE, SIZE), ERROR_CODE_NONE);
    // The opaque front face spans the pixels 10 to 54 at distance 4; the see-through one, at
    // distance 2, covers its right half and the background from pixel 55 on.
    addCube({0.0f, 0.0f, -5.0f});
    const ObjectRef<Mesh> glass = addCube({1.0f, 0.0f, -3.0f}, blended.m_index);
    Material& material = *glass.resolve()->m_material.resolve();
    const float opacity = 0.5f;
    material.m_emissivity = glm::vec3(0.0f, 0.0f, 1.0f);
    material.m_opacity = opacity;
    const uint row = SIZE / 2;
    const glm::uvec2 opaqueOnly(20, row), overOpaque(42, row), overBackground(60, row), background(2, 2);

    CallbackRecord record;
    blended.m_record = &record;
    glm::vec4 postProcessInput(-1.0f);
    record.postProcess = [&] { postProcessInput = TexelAt(GBUFFER_COLOR, overOpaque.x, overOpaque.y); };
    ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, MakeCallbacks(record)), ERROR_CODE_NONE);

    EXPECT_EQ(record.calls, "pre-draw,deferred,transparent,post-process");
    const glm::vec4 glassColour(material.m_emissivity, opacity);
    const auto blend = [&](const glm::vec4& under) { return glassColour * opacity + under * (1.0f - opacity); };
    ExpectNear(TexelAt(GBUFFER_COLOR, opaqueOnly.x, opaqueOnly.y), {EMISSIVE, 1.0f}, "opaque only");
    ExpectNear(TexelAt(GBUFFER_COLOR, overOpaque.x, overOpaque.y), blend({EMISSIVE, 1.0f}), "over the opaque cube");
    ExpectNear(TexelAt(GBUFFER_COLOR, overBackground.x, overBackground.y), blend(Background()),
               "over the background");
    ExpectNear(postProcessInput, blend({EMISSIVE, 1.0f}), "read by the post-process callback");

    Program::CameraMatrices matrices;
    Program::GetCameraMatrices(matrices);
    const glm::vec4 opaqueFront = *matrices.m_viewProjection * glm::vec4(0.5f, 0.0f, -4.0f, 1.0f);
    EXPECT_NEAR(TexelAt(GBUFFER_DEPTH, overOpaque.x, overOpaque.y).x, opaqueFront.z / opaqueFront.w * 0.5f + 0.5f,
                1e-5f);
    EXPECT_EQ(TexelAt(GBUFFER_DEPTH, overBackground.x, overBackground.y).x, 1.0f);
    ExpectNear(TexelAt(GBUFFER_NORMAL, overBackground.x, overBackground.y),
               TexelAt(GBUFFER_NORMAL, background.x, background.y), "normal over the background", 1e-5f);
}

// Each map a material has is sampled, wherever the maps it lacks lie: the albedo, emissivity and
// roughness maps scale what the record holds and the occlusion map replaces it, as the same
// values held in the record without maps give. The maps are uniform 8-bit textures, whose
// filtered levels may round a step away; the albedo, occlusion and roughness targets hold 8 bits.
TEST_F(DeferredFrameTest, EveryMapOfAMaterialAppliesPastTheMapsItLacks)
{
    const auto addMap = [&](uint8 value) {
        const ObjectRef<Texture> texture = m_scene->createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
        const std::vector<uint8> file = TestSupport::MakePng(4, 4, 4, [value](int, int, uint8* texel) {
            texel[0] = texel[1] = texel[2] = value;
            texel[3] = 255;
        });
        void* data = Memory::Allocate(file.size());
        std::memcpy(data, file.data(), file.size());
        Scene::s_pendingTextures.push_back({texture, data, uint(file.size()), 1});
        return texture;
    };
    const uint8 ALBEDO = 153, EMISSIVITY = 102, ROUGHNESS = 204, OCCLUSION = 51;
    const ObjectRef<Texture> albedoMap = addMap(ALBEDO);
    const ObjectRef<Texture> emissivityMap = addMap(EMISSIVITY);
    const ObjectRef<Texture> roughnessMap = addMap(ROUGHNESS);
    const ObjectRef<Texture> occlusionMap = addMap(OCCLUSION);
    ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
    for (const ObjectRef<Texture>& map : {albedoMap, emissivityMap, roughnessMap, occlusionMap})
        ASSERT_NE(map.resolve()->m_arrayLocation, Texture::NO_ARRAY_LOCATION);
    const auto unorm = [](uint8 value) { return float(value) / 255.0f; };

    const ObjectRef<Mesh> cube = addCube({0.0f, 0.0f, -5.0f});
    Material& material = *cube.resolve()->m_material.resolve();
    const struct
    {
        const char* name;
        bool albedo;
        bool emissivity;
        bool roughness;
        bool occlusion;
    } cases[] = {
        {"no maps", false, false, false, false},
        {"albedo, the first", true, false, false, false},
        {"emissivity alone", false, true, false, false},
        {"occlusion, the last, after four it lacks", false, false, false, true},
        {"albedo, roughness and occlusion", true, false, true, true},
        {"all four", true, true, true, true},
    };
    for (const auto& c : cases)
    {
        // A map multiplies a record value of 1; without it the record holds the map's value.
        material.m_albedo = glm::vec3(c.albedo ? 1.0f : 0.4f);
        material.m_albedoMap = c.albedo ? albedoMap : ObjectRef<Texture>();
        material.m_emissivity = c.emissivity ? EMISSIVE : EMISSIVE * 0.5f;
        material.m_emissivityMap = c.emissivity ? emissivityMap : ObjectRef<Texture>();
        material.m_roughness = c.roughness ? 1.0f : 0.6f;
        material.m_roughnessMap = c.roughness ? roughnessMap : ObjectRef<Texture>();
        material.m_aoMap = c.occlusion ? occlusionMap : ObjectRef<Texture>();
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
        {
            TestSupport::PassRecorder recorder;
            ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE) << c.name;
            // A draw whose materials have no maps makes no lookups.
            const bool anyMap = c.albedo || c.emissivity || c.roughness || c.occlusion;
            uint draws = 0;
            for (const TestSupport::RecordedPass& pass : recorder.passes())
                if (pass.m_kernel == "DrawDefault")
                {
                    ++draws;
                    EXPECT_EQ(pass.switchOn("NO_MATERIAL_MAPS"), !anyMap) << c.name;
                    EXPECT_TRUE(pass.switchOn("NO_TILE_LIGHTS")) << c.name << ": the scene has no lights";
                }
            EXPECT_EQ(draws, 1u) << c.name;
        }

        const glm::vec3 albedo(c.albedo ? unorm(ALBEDO) : 0.4f);
        const float occlusion = c.occlusion ? unorm(OCCLUSION) : 1.0f;
        const glm::vec3 emissivity = c.emissivity ? EMISSIVE * unorm(EMISSIVITY) : EMISSIVE * 0.5f;
        const float roughness = c.roughness ? unorm(ROUGHNESS) : 0.6f;
        const float step = 1.5f / 255.0f;
        ExpectNear(Center(GBUFFER_DETAILS), {albedo, occlusion}, std::string(c.name) + ", albedo and occlusion", step);
        ExpectNear(Center(GBUFFER_COLOR), {emissivity, 1.0f}, std::string(c.name) + ", emissivity", step);
        EXPECT_NEAR(Center(GBUFFER_SPECULAR).a, roughness, step) << c.name << ", roughness";
    }
}

// A dissolved cube whose right part stays: whichever allocation of the frame makes the constant
// pool grow, the depth prepass keeps the cube's draw data and its dissolve parameters.
TEST_F(DeferredFrameTest, ADissolvedMeshSurvivesAGrowingConstantPool)
{
    const ObjectRef<Mesh> mesh = addCube({0.0f, 0.0f, -5.0f});
    const uint meshId = mesh.resolve()->m_id;
    TestSupport::DissolveLeftOf(meshId, 0.25f);
    ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE);
    uint growths = 0;
    // Words left free in the pool when the frame starts: the growth moves through the frame's
    // allocations, the prepass draw data and dissolve parameters among them.
    for (uint room = 12; room <= 48; room += 2)
    {
        const std::string name = "room " + std::to_string(room);
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
        TestSupport::DissolveLeftOf(meshId, 0.25f);
        FillTexture(GeometryBuffer::Get(GBUFFER_COLOR), {SENTINEL.x, SENTINEL.y, SENTINEL.z, SENTINEL.w});
        const BufferBase& pool = RenderInterface::s_constantBufferPool[GetFrameSlot()];
        const uint before = pool.getElementCount();
        const uint used = (pool.m_allocationOffset + 3) / 4 * 4;
        RenderInterface::AllocateConstantWords(pool.getElementCount() - used - room);
        ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE) << name;
        growths += pool.getElementCount() != before;
        ExpectNear(TexelAt(GBUFFER_COLOR, 42, SIZE / 2), {EMISSIVE, 1.0f}, "right, " + name);
        ExpectNear(TexelAt(GBUFFER_COLOR, 20, SIZE / 2), Background(), "left, " + name);
    }
    // Some frames find room enough; most grow.
    EXPECT_GT(growths, 10u);
}

// With every switch of the opaque stage on at once (the sky's probes with both their shares,
// shadows, area lights, depth bins, and the diffuse and occlusion targets that lighting passes
// asked for), the opaque shading still links and reads the two targets: the diffuse light left
// in the diffuse target lights the surface by its diffuse colour, and the occlusion target
// takes away the indirect light, that of the probes and of the diffuse target alike.
TEST_F(DeferredFrameTest, EveryOpaqueSwitchAtOnceReadsTheDiffuseAndOcclusionTargets)
{
    LookDownFromAbove();
    SwitchRecordingRenderPass recording;
    const ScopedRegistration registration(recording);
    ASSERT_EQ(recording.create(SIZE, SIZE), ERROR_CODE_NONE);
    const ObjectRef<Mesh> ground = Scene::CreatePlaneMesh(*m_scene, 1);
    addInstance(ground, glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)));
    ground.resolve()->m_renderPass = recording.m_index;
    ASSERT_TRUE(m_scene->createObject<Sky>().isValid());
    Light* spot = TestSupport::AddLight(
        *m_scene, {Light::TYPE_SPOT, {0, 4, 0}, {0, -1, 0}, 20, Light::LIGHT_FLAG_SHADOW_CASTER, glm::vec3(2.0f)});
    spot->m_shadowMapSize = 64;
    TestSupport::AddLight(*m_scene, {Light::TYPE_AREA, {3, 2, 0}, {0, -1, 0}, 8, 0, glm::vec3(2.0f)});
    const uint8 zBins = GeometryBuffer::s_hasZBins;
    const uint8 depthBounds = GeometryBuffer::s_hasDepthBounds;
    GeometryBuffer::s_hasZBins = 1;
    GeometryBuffer::s_hasDepthBounds = 1;

    // The lit colour of a ground point under the spot light, beside the area light.
    const auto frame = [&](const glm::vec3& diffuse, float occlusion)
    {
        CallbackRecord record;
        record.preDraw = [&]
        {
            GeometryBuffer::RequestBuffer(GBUFFER_DIFFUSE);
            GeometryBuffer::RequestBuffer(GBUFFER_OCCLUSION);
            FillTexture(GeometryBuffer::Get(GBUFFER_DIFFUSE), {diffuse.x, diffuse.y, diffuse.z, 1.0f});
            FillTexture(GeometryBuffer::Get(GBUFFER_OCCLUSION), {occlusion, 0.0f, 0.0f, 0.0f});
        };
        EXPECT_EQ(BeginFrame(), ERROR_CODE_NONE);
        Scene::RequestShadowMap(spot->m_id);
        EXPECT_EQ(GeometryBuffer::FillBuffers(*m_scene, MakeCallbacks(record)), ERROR_CODE_NONE);
        const glm::uvec2 pixel = GroundPixel(1.0f, 1.0f);
        return glm::vec3(TexelAt(GBUFFER_COLOR, pixel.x, pixel.y));
    };
    const glm::vec3 gathered(1.0f, 0.5f, 0.25f);
    const glm::vec3 unoccluded = frame(glm::vec3(0.0f), 1.0f);
    const glm::vec3 withDiffuse = frame(gathered, 1.0f);
    const glm::vec3 occluded = frame(glm::vec3(0.0f), 0.0f);
    const glm::vec3 occludedWithDiffuse = frame(gathered, 0.0f);
    GeometryBuffer::s_hasZBins = zBins;
    GeometryBuffer::s_hasDepthBounds = depthBounds;

    for (const char* name : {"USE_IBL", "USE_DIFFUSE_IBL", "USE_SPECULAR_IBL", "HAS_SHADOWS", "USE_LTC", "USE_Z_BINS",
                             "HAS_DIFFUSE_BUFFER", "HAS_OCCLUSION_BUFFER"})
        EXPECT_EQ(recording.m_switches.count(name), 1u) << name << " is on while the opaque stage draws";
    EXPECT_EQ(recording.m_switches.count("NO_TILE_LIGHTS"), 0u) << "the frame has lights";
    // The ground's grey material: albedo 0.8, no metal.
    const glm::vec3 expected = 0.8f * gathered;
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_NEAR(withDiffuse[i] - unoccluded[i], expected[i], 0.02f * expected[i] + 1e-3f) << "component " << i;
        EXPECT_NEAR(occludedWithDiffuse[i], occluded[i], 1e-3f) << "component " << i;
    }
    EXPECT_GT(unoccluded.x + unoccluded.y + unoccluded.z, occluded.x + occluded.y + occluded.z + 0.01f)
        << "the sky's light is occluded";
    EXPECT_GT(occluded.x + occluded.y + occluded.z, 0.01f) << "the lights still reach it";
}

// Two cubes whose user shaders read their parameter values from the constant pool: one takes
// its colour from its material shader in the opaque stage, the other its dissolve bound from its
// dissolve shader in the depth prepass, with motion vectors requested. Whichever allocation of
// the frame makes the constant or the draw-command pool grow (the sweep moves the growth through
// all of them, the ones between a pass's writes and its draw among them), the frame draws the
// same pixels as with room to spare.
TEST_F(DeferredFrameTest, PoolGrowthAnywhereInTheFrameLeavesThePixelsAsTheyWere)
{
    const ObjectRef<Mesh> coloured = addCube({-1.2f, 0.0f, -6.0f});
    const ObjectRef<Mesh> dissolved = addCube({1.2f, 0.0f, -6.0f});
    const uint materialId = coloured.resolve()->m_material.resolve()->m_id;
    ASSERT_TRUE(Scene::AcquireMaterialShader(materialId));
    struct MaterialShaderScope
    {
        uint m_id;
        ~MaterialShaderScope() { Scene::DestroyMaterialShader(m_id); }
    } materialShaderScope{materialId};
    ASSERT_EQ(Scene::FindMaterialShader(materialId)->m_shader.create(
                  "void main(in Surface surface, inout Material material)\r\n"
                  "{ material.m_emissivity = constantBuffer[0].xyz; }\r\n"),
              ERROR_CODE_NONE);
    ASSERT_TRUE(Scene::SetMaterialShaderParameterCount(materialId, 1));
    Scene::GetMaterialShaderParameters(materialId)[0] =
        glm::uvec4(std::bit_cast<uint>(0.2f), std::bit_cast<uint>(0.9f), std::bit_cast<uint>(0.4f), 0u);
    const uint velocityRequests = GeometryBuffer::s_bufferRequests[GBUFFER_VELOCITY];

    const GBuffer targets[] = {GBUFFER_COLOR, GBUFFER_NORMAL, GBUFFER_DEPTH, GBUFFER_VELOCITY};
    const uint components[] = {4, 4, 1, 2};
    const auto drawFrame = [&](std::vector<float> (&images)[4])
    {
        TestSupport::DissolveLeftOf(dissolved.resolve()->m_id, 1.3f);
        GeometryBuffer::s_bufferRequests[GBUFFER_VELOCITY] = 2;
        for (GBuffer target : {GBUFFER_COLOR, GBUFFER_NORMAL, GBUFFER_VELOCITY})
            FillTexture(GeometryBuffer::Get(target), {SENTINEL.x, SENTINEL.y, SENTINEL.z, SENTINEL.w});
        const ErrorCode code = GeometryBuffer::FillBuffers(*m_scene, {});
        for (uint i = 0; i < 4; ++i)
            images[i] = ReadTexture(GeometryBuffer::Get(targets[i]), SIZE, SIZE, components[i]);
        return code;
    };

    // Room to spare; the first frame also uploads the materials.
    std::vector<float> expected[4];
    ASSERT_EQ(drawFrame(expected), ERROR_CODE_NONE);
    ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
    ASSERT_EQ(drawFrame(expected), ERROR_CODE_NONE);
    ExpectNear(TexelAt(GBUFFER_COLOR, 16, SIZE / 2), {0.2f, 0.9f, 0.4f, 1.0f}, "the coloured cube");
    ExpectNear(TexelAt(GBUFFER_COLOR, 40, SIZE / 2), Background(), "the dissolved part of the other cube");
    ExpectNear(TexelAt(GBUFFER_COLOR, 60, SIZE / 2), {EMISSIVE, 1.0f}, "the rest of the other cube");
    const uint usedWords = RenderInterface::s_constantBufferPool[GetFrameSlot()].m_allocationOffset;
    const uint usedCommands = RenderInterface::s_drawCommandBufferPool[GetFrameSlot()].m_allocationOffset;

    const struct
    {
        const char* name;
        BufferBase& pool;
        uint used;
        uint step;
    } pools[] = {
        {"constant pool", RenderInterface::s_constantBufferPool[GetFrameSlot()], usedWords, 2},
        {"draw pool", RenderInterface::s_drawCommandBufferPool[GetFrameSlot()], usedCommands, 1},
    };
    for (const auto& p : pools)
    {
        const uint capacity = p.pool.getElementCount();
        uint growths = 0;
        for (uint room = p.step; room < p.used; room += p.step)
        {
            const std::string name = std::string(p.name) + ", room for " + std::to_string(room);
            ASSERT_EQ(p.pool.create(room, CPU_ACCESS_MODE_WRITE), ERROR_CODE_NONE) << name;
            ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
            std::vector<float> images[4];
            ASSERT_EQ(drawFrame(images), ERROR_CODE_NONE) << name;
            growths += p.pool.getElementCount() != room;
            for (uint i = 0; i < 4; ++i)
            {
                size_t differing = 0;
                for (size_t j = 0; j < images[i].size(); ++j)
                    differing += images[i][j] != expected[i][j];
                EXPECT_EQ(differing, 0u) << name << ", target " << targets[i];
            }
        }
        // Every frame ran out of room somewhere.
        EXPECT_EQ(growths, (p.used - 1) / p.step) << p.name;
        ASSERT_EQ(p.pool.create(capacity, CPU_ACCESS_MODE_WRITE), ERROR_CODE_NONE);
    }
    GeometryBuffer::s_bufferRequests[GBUFFER_VELOCITY] = velocityRequests;
}
