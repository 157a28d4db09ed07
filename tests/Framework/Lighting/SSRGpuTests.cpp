#include "../ContainerTestSupport.h"
#include "../Rendering/LightGpuTestSupport.h"
#include "LightingFrameTestSupport.h"
#include "LightingTestSupport.h"

#include "Lighting/LightingSystem.h"
#include "Lighting/SSR.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/Program.h"
#include "Rendering/Rendering.h"
#include "Rendering/TextureCache.h"

#include <GL/glew.h>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace Rendering;
using Lighting::LightingSystem;
using Lighting::SSR;
using Lighting::SSRProgram;
using TestSupport::DebugGroupRecorder;
using TestSupport::LogCapture;

namespace
{
    struct SurfaceSetup
    {
        glm::vec3 albedo{0.9f};
        glm::vec3 emissivity{0.0f};
        float metallicity = 1.0f;
        float roughness = 0.0f;
    };

    const SurfaceSetup MIRROR{};
    // Lit by itself only: what the frame draws for it is its emissivity.
    const SurfaceSetup GLOWING_BOX{glm::vec3(0.0f), glm::vec3(2.0f, 0.6f, 0.2f), 0.0f, 1.0f};
    const glm::vec3 ENVIRONMENT{0.05f, 0.1f, 0.2f};

    // Records, as each pass group opens, whether USE_VGVRT is on.
    class KeywordRecorder
    {
    public:
        KeywordRecorder()
        {
            glEnable(GL_DEBUG_OUTPUT);
            glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
            glDebugMessageCallback(&Receive, this);
        }
        ~KeywordRecorder()
        {
            glDebugMessageCallback(nullptr, nullptr);
            glDisable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
            glDisable(GL_DEBUG_OUTPUT);
        }
        KeywordRecorder(const KeywordRecorder&) = delete;
        KeywordRecorder& operator=(const KeywordRecorder&) = delete;

        std::vector<bool> m_classifyKeyword;
        std::vector<bool> m_everyPixelKeyword;

    private:
        static void GLAPIENTRY Receive(GLenum source, GLenum type, GLuint, GLenum, GLsizei length,
                                       const GLchar* message, const void* userData)
        {
            if (source != GL_DEBUG_SOURCE_APPLICATION || type != GL_DEBUG_TYPE_PUSH_GROUP)
                return;
            if (std::string(message, length < 0 ? std::strlen(message) : size_t(length)) != "ClassifyTiles")
                return;
            auto* recorder = static_cast<KeywordRecorder*>(const_cast<void*>(userData));
            recorder->m_classifyKeyword.push_back(SSR::s_useVGVRTSwitch.m_enabled);
            recorder->m_everyPixelKeyword.push_back(SSR::s_everyPixelTracesSwitch.m_enabled);
        }
    };

    class SSRTest : public TestSupport::LightingFrameGpuTest
    {
    public:

        // A frame of another size; the frame draws over the window's extent.
        void resize(uint width, uint height)
        {
            m_application->m_windowWidth = width;
            m_application->m_windowHeight = height;
            ASSERT_EQ(GeometryBuffer::CreateBuffers(width, height), ERROR_CODE_NONE);
        }

        // The component as its node adds it.
        SSR* addSSR()
        {
            SSR* ssr = addStandalone<SSR>();
            if (ssr)
                ssr->m_environmentColor = ENVIRONMENT;
            return ssr;
        }

        void addSurface(ObjectRef<Mesh> mesh, const glm::mat4& world, const SurfaceSetup& setup)
        {
            addInstance(mesh, world);
            if (HasFatalFailure())
                return;
            Material& material = *mesh.resolve()->m_material.resolve();
            material.m_albedo = setup.albedo;
            material.m_emissivity = setup.emissivity;
            material.m_metallicity = setup.metallicity;
            material.m_roughness = setup.roughness;
        }

        // A plane 20 units wide at y = 0.
        void addFloor(const SurfaceSetup& setup)
        {
            addSurface(Scene::CreatePlaneMesh(*m_scene, 1), glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)), setup);
        }

        // A floor that fills the view from above, with the component.
        SSR* addFloorSeenFromAbove(const SurfaceSetup& floor)
        {
            addFloor(floor);
            LookDownFromAbove();
            return addSSR();
        }

        // A glowing cube from (-0.5, 0.5, -0.5) to (0.5, 1.5, 0.5) over a floor, seen from the front
        // and above.
        void addBoxOverFloor(const SurfaceSetup& floor)
        {
            addFloor(floor);
            addSurface(Scene::CreateCubeMesh(*m_scene),
                       glm::scale(glm::translate(glm::mat4(1.0f), {0.0f, 1.0f, 0.0f}), glm::vec3(0.5f)), GLOWING_BOX);
            Camera& camera = RenderInterface::s_camera;
            camera.m_eye = glm::vec3(0.0f, 2.5f, 6.0f);
            camera.m_center = glm::vec3(0.0f, 0.75f, 0.0f);
            camera.m_up = glm::vec3(0.0f, 1.0f, 0.0f);
        }

        ErrorCode frame() { return turn(); }

        // The pixel through which the current camera sees a world point.
        static glm::ivec2 PixelOf(const glm::vec3& point)
        {
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            const glm::vec4 clip = *matrices.m_viewProjection * glm::vec4(point, 1.0f);
            const glm::vec2 window = (glm::vec2(clip) / clip.w * 0.5f + 0.5f) *
                                     glm::vec2(GeometryBuffer::GetBufferWidth(), GeometryBuffer::GetBufferHeight());
            return glm::ivec2(window);
        }

        static glm::vec3 At(const std::vector<float>& texels, glm::ivec2 pixel)
        {
            const float* texel = &texels[(size_t(pixel.y) * GeometryBuffer::GetBufferWidth() + pixel.x) * 4];
            return glm::vec3(texel[0], texel[1], texel[2]);
        }

        static std::vector<float> ReadTarget(GBuffer target)
        {
            return ReadTexture(GeometryBuffer::Get(target), GeometryBuffer::GetBufferWidth(),
                               GeometryBuffer::GetBufferHeight(), 4);
        }

        static uint ReadCount(const BufferBase& buffer)
        {
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            uint value = 0;
            glGetNamedBufferSubData(buffer.getBuffer(), 0, sizeof(value), &value);
            return value;
        }

        // A uniform of the program variant that ran the kernel, as the kernel saw it.
        static std::vector<float> ReadUniform(const Kernel& kernel, const char* name, uint components)
        {
            const CompiledProgram* compiled = Lighting::g_ssrProgram.getComputeProgram(kernel);
            std::vector<float> value(components, -1.0f);
            if (!compiled || !compiled->m_program)
                return value;
            const GLint location = glGetUniformLocation(compiled->m_program, name);
            if (location >= 0)
                glGetUniformfv(compiled->m_program, location, value.data());
            return value;
        }
    };

    void ExpectNear(const glm::vec3& actual, const glm::vec3& expected, float tolerance, const std::string& what)
    {
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(actual[c], expected[c], tolerance) << what << ", channel " << c;
    }
}

// Buffers are sized for one ray per pixel and one entry per 8 x 8 tile; the history and its
// variance take the frame's size.
TEST_F(SSRTest, SizeTable)
{
    const struct
    {
        uint width, height;
        uint rays, tiles;
    } cases[] = {{1920, 1080, 2073600, 32400}, {65, 33, 2145, 45}, {64, 64, 4096, 64}};
    for (const auto& c : cases)
    {
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
        TearDown();
        SetUp();
        resize(c.width, c.height);
        ASSERT_FALSE(HasFatalFailure()) << name;
        SSR* ssr = addSSR();
        ASSERT_EQ(frame(), ERROR_CODE_NONE) << name;
        EXPECT_EQ(ssr->m_rayBuffer.getElementCount(), c.rays) << name;
        EXPECT_EQ(ssr->m_ssrTileBuffer.getElementCount(), c.tiles) << name;
        EXPECT_EQ(ssr->m_rayCountBuffer.getElementCount(), 1u) << name;
        EXPECT_EQ(ssr->m_ssrTileCountBuffer.getElementCount(), 1u) << name;
        for (const Texture2D* texture : {&ssr->m_historyBuffer, &ssr->m_varianceBuffer})
        {
            EXPECT_EQ(texture->m_width, c.width) << name;
            EXPECT_EQ(texture->m_height, c.height) << name;
        }
        EXPECT_EQ(ssr->m_historyBuffer.getTexelFormat(), TEXEL_FORMAT_RGBA16F) << name;
        EXPECT_EQ(ssr->m_varianceBuffer.getTexelFormat(), TEXEL_FORMAT_R8) << name;
        // The pass on its own raises no GL error at this size.
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE) << name;
        while (glGetError() != GL_NO_ERROR)
        {
        }
        EXPECT_EQ(ssr->drawDeferred(*m_scene), ERROR_CODE_NONE) << name;
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << name;
    }
}

// The kernels see the threshold squared and the thickness scaled by 0.015, with the rest of the
// settings as they are.
TEST_F(SSRTest, SettingsReachTheKernelsAsBound)
{
    addBoxOverFloor(MIRROR);
    SSR* ssr = addSSR();
    ssr->m_roughnessThreshold = 0.5f;
    ssr->m_depthBufferThickness = 10.0f;
    ssr->m_maxIterationCount = 77;
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    const Kernel& classify = SSRProgram::GetClassifyTilesKernel();
    const Kernel& intersect = SSRProgram::GetIntersectSSRKernel();
    // The classification and its dispatch arguments ran with every pixel tracing (4 samples per
    // quad, the default); their program is the one built so.
    const auto classification = [](const Kernel& kernel)
    {
        SSR::s_everyPixelTracesSwitch.m_enabled = true;
        const CompiledProgram* compiled = Lighting::g_ssrProgram.getComputeProgram(kernel);
        SSR::s_everyPixelTracesSwitch.m_enabled = false;
        return compiled;
    };
    const CompiledProgram* classified = classification(classify);
    ASSERT_NE(classified, nullptr);
    GLfloat threshold = 0.0f;
    glGetUniformfv(classified->m_program, glGetUniformLocation(classified->m_program, "RoughnessThreshold"),
                   &threshold);
    EXPECT_FLOAT_EQ(threshold, 0.25f);
    EXPECT_FLOAT_EQ(ReadUniform(intersect, "DepthBufferThickness", 1)[0], 0.15f);
    const CompiledProgram* compiled = Lighting::g_ssrProgram.getComputeProgram(intersect);
    ASSERT_NE(compiled, nullptr);
    GLuint iterations = 0;
    glGetUniformuiv(compiled->m_program, glGetUniformLocation(compiled->m_program, "MaxIterationCount"), &iterations);
    EXPECT_EQ(iterations, 77u);
    const std::vector<float> environment = ReadUniform(intersect, "EnvironmentFallback", 3);
    ExpectNear(glm::vec3(environment[0], environment[1], environment[2]), ENVIRONMENT, 1e-6f, "environment");
    const CompiledProgram* args = classification(SSRProgram::GetWriteSSRArgsKernel());
    ASSERT_NE(args, nullptr);
    GLuint groupSize = 0;
    glGetUniformuiv(args->m_program, glGetUniformLocation(args->m_program, "GroupSize"), &groupSize);
    EXPECT_EQ(groupSize, intersect.getLocalWorkSize()[0]);
    EXPECT_EQ(groupSize, 64u);
}

// A mirror floor under a glowing box at 128 x 128: where the floor mirrors the box's front face,
// the reflection target holds the box's colour, and so does the frame once it composited the
// reflections; where the mirrored ray leaves the screen, the environment colour.
TEST_F(SSRTest, AMirrorUnderAGlowingBoxReflectsItsColour)
{
    resize(128, 128);
    addBoxOverFloor(MIRROR);
    addSSR();
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    const std::vector<float> reflections = ReadTarget(GBUFFER_REFLECTIONS);
    const std::vector<float> colors = ReadTarget(GBUFFER_COLOR);
    const glm::vec3 glow = GLOWING_BOX.emissivity;
    for (const float x : {-0.25f, 0.0f, 0.25f})
        for (const float y : {0.7f, 1.0f, 1.3f})
        {
            // The floor point whose reflection ray meets the face at (x, y, 0.5).
            const glm::ivec2 pixel = PixelOf(glm::vec3(x, -y, 0.5f));
            const std::string where = "face point (" + std::to_string(x) + ", " + std::to_string(y) + ")";
            ExpectNear(At(reflections, pixel), glow, 0.1f * glow.x, where + ", reflection");
            ExpectNear(At(colors, pixel), glow * MIRROR.albedo, 0.15f * glow.x, where + ", composited colour");
        }
    // The floor beside the box reflects the open sky.
    const glm::ivec2 open = PixelOf(glm::vec3(1.0f, 0.0f, 2.0f));
    ASSERT_TRUE(glm::all(glm::greaterThanEqual(open, glm::ivec2(0))) && glm::all(glm::lessThan(open, glm::ivec2(128))));
    ExpectNear(At(reflections, open), ENVIRONMENT, 2e-3f, "open floor");
}

// The trace starts at MostDetailedMip and takes at most MaxIterationCount steps: coarser levels
// still find the box, a level as coarse as the screen leaves the ray no cell to step into, and a
// trace cut short before it reaches the box reflects the environment.
TEST_F(SSRTest, TheTraceStartsAtTheMostDetailedMipAndStopsAtTheIterationCount)
{
    const struct
    {
        uint mostDetailedMip;
        uint maxIterationCount;
        bool reachesTheBox;
    } cases[] = {{1, 128, true}, {2, 128, true}, {7, 128, false}, {0, 2, false}, {1, 1, false}};
    for (const auto& c : cases)
    {
        const std::string name =
            "mip " + std::to_string(c.mostDetailedMip) + ", " + std::to_string(c.maxIterationCount) + " steps";
        TearDown();
        SetUp();
        resize(128, 128);
        addBoxOverFloor(MIRROR);
        SSR* ssr = addSSR();
        ssr->m_mostDetailedMip = c.mostDetailedMip;
        ssr->m_maxIterationCount = c.maxIterationCount;
        ASSERT_EQ(frame(), ERROR_CODE_NONE) << name;
        const std::vector<float> reflections = ReadTarget(GBUFFER_REFLECTIONS);
        const glm::vec3 reflection = At(reflections, PixelOf(glm::vec3(0.0f, -1.0f, 0.5f)));
        ExpectNear(reflection, c.reachesTheBox ? GLOWING_BOX.emissivity : ENVIRONMENT,
                   c.reachesTheBox ? 0.1f * GLOWING_BOX.emissivity.x : 2e-3f, name);
    }
}

// Rays go only where the surface is smoother than the threshold: a floor rougher than it queues
// no ray and no tile, and reflects the environment.
TEST_F(SSRTest, OnlySurfacesSmootherThanTheThresholdQueueRays)
{
    const struct
    {
        float roughness;
        float threshold;
        bool traces;
    } cases[] = {{0.6f, 0.3f, false}, {0.2f, 0.3f, true}, {0.45f, 0.5f, true}, {0.5f, 0.45f, false}};
    for (const auto& c : cases)
    {
        const std::string name =
            "roughness " + std::to_string(c.roughness) + ", threshold " + std::to_string(c.threshold);
        TearDown();
        SetUp();
        SurfaceSetup floor = MIRROR;
        floor.roughness = c.roughness;
        SSR* ssr = addFloorSeenFromAbove(floor);
        ssr->m_roughnessThreshold = c.threshold;
        ASSERT_EQ(frame(), ERROR_CODE_NONE) << name;
        EXPECT_EQ(ReadCount(ssr->m_rayCountBuffer), c.traces ? SIZE * SIZE : 0u) << name;
        EXPECT_EQ(ReadCount(ssr->m_ssrTileCountBuffer), c.traces ? SIZE * SIZE / 64 : 0u) << name;
        if (!c.traces)
        {
            const std::vector<float> reflections = ReadTarget(GBUFFER_REFLECTIONS);
            ExpectNear(At(reflections, glm::ivec2(SIZE / 2)), ENVIRONMENT, 1e-3f, name);
        }
    }
}

// With fewer samples per quad and without variance guidance, exactly that share of the pixels
// traces: a quarter at 1, a half at 2; every pixel still gets a reflection, from the sky its
// neighbours' rays met.
TEST_F(SSRTest, SamplesPerQuadTraceTheirShareOfTheRays)
{
    const struct
    {
        uint samples;
        uint rays;
    } cases[] = {{4, SIZE * SIZE}, {2, SIZE * SIZE / 2}, {1, SIZE * SIZE / 4}};
    for (const auto& c : cases)
    {
        const std::string name = std::to_string(c.samples) + " per quad";
        TearDown();
        SetUp();
        SSR* ssr = addFloorSeenFromAbove(MIRROR);
        ssr->m_samplesPerQuad = c.samples;
        ssr->m_useVGVRT = false;
        for (int turn = 0; turn < 2; ++turn)
        {
            const KeywordRecorder recorder;
            ASSERT_EQ(frame(), ERROR_CODE_NONE) << name;
            // With every pixel tracing, the classification is built without the quads' turns.
            ASSERT_EQ(recorder.m_everyPixelKeyword.size(), 1u) << name;
            EXPECT_EQ(recorder.m_everyPixelKeyword[0], c.samples == 4) << name;
            EXPECT_FALSE(SSR::s_everyPixelTracesSwitch.m_enabled) << name << ": the keyword is given back";
            EXPECT_EQ(ReadCount(ssr->m_rayCountBuffer), c.rays) << name << ", frame " << turn;
            EXPECT_EQ(ReadCount(ssr->m_ssrTileCountBuffer), SIZE * SIZE / 64) << name << ", frame " << turn;
        }
        const std::vector<float> reflections = ReadTarget(GBUFFER_REFLECTIONS);
        for (const glm::ivec2 pixel :
             {glm::ivec2(0), glm::ivec2(1), glm::ivec2(SIZE / 2 + 1, SIZE / 2), glm::ivec2(SIZE - 1)})
            ExpectNear(At(reflections, pixel), ENVIRONMENT, 2e-3f, name + ", pixel " + std::to_string(pixel.x));
    }
}

// Variance guidance runs only below 4 samples per quad, and the keyword is given back after the
// pass. A new history counts as unstable, so at first every pixel traces; once the reflection
// holds still, the quad's share is left.
TEST_F(SSRTest, VarianceGuidanceOnlyBelowFourSamplesPerQuad)
{
    const struct
    {
        uint samples;
        bool useVGVRT;
        bool keyword;
    } cases[] = {{4, true, false}, {2, true, true}, {1, true, true}, {1, false, false}, {4, false, false}};
    for (const auto& c : cases)
    {
        const std::string name = std::to_string(c.samples) + " per quad, VGVRT " + (c.useVGVRT ? "on" : "off");
        TearDown();
        SetUp();
        SSR* ssr = addFloorSeenFromAbove(MIRROR);
        ssr->m_samplesPerQuad = c.samples;
        ssr->m_useVGVRT = c.useVGVRT;
        for (const bool before : {false, true})
        {
            SSR::s_useVGVRTSwitch.m_enabled = before;
            const KeywordRecorder recorder;
            ASSERT_EQ(frame(), ERROR_CODE_NONE) << name;
            ASSERT_EQ(recorder.m_classifyKeyword.size(), 1u) << name;
            EXPECT_EQ(recorder.m_classifyKeyword[0], c.keyword) << name;
            EXPECT_EQ(SSR::s_useVGVRTSwitch.m_enabled, before) << name << ": the keyword is restored";
        }
        SSR::s_useVGVRTSwitch.m_enabled = false;
    }

    TearDown();
    SetUp();
    SSR* ssr = addFloorSeenFromAbove(MIRROR);
    ssr->m_samplesPerQuad = 1;
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    EXPECT_EQ(ReadCount(ssr->m_rayCountBuffer), SIZE * SIZE) << "a new history traces everywhere";
    for (int turn = 0; turn < 16; ++turn)
        ASSERT_EQ(frame(), ERROR_CODE_NONE) << "frame " << turn;
    EXPECT_EQ(ReadCount(ssr->m_rayCountBuffer), SIZE * SIZE / 4) << "a steady reflection traces a quarter";
}

// The reuse buffer is made once, holds the 15 offsets in order, and is not read back by the CPU.
TEST_F(SSRTest, TheReuseBufferHoldsTheFifteenOffsets)
{
    SSR* ssr = addSSR();
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    const std::vector<glm::ivec2> expected = {{0, 1},   {-2, 1}, {2, -3}, {-3, 0},  {1, 2}, {-1, -2}, {3, 0}, {-3, 3},
                                              {0, -3},  {-1, -1}, {2, 1}, {-2, -2}, {1, 0}, {0, 2},   {3, -1}};
    ASSERT_EQ(ssr->m_reuseOffsetBuffer.getElementCount(), 15u);
    EXPECT_EQ(ssr->m_reuseOffsetBuffer.getCpuAccessMode(), uint(CPU_ACCESS_MODE_NONE));
    std::vector<glm::ivec2> offsets(15);
    glGetNamedBufferSubData(ssr->m_reuseOffsetBuffer.getBuffer(), 0, GLsizeiptr(offsets.size() * sizeof(glm::ivec2)),
                            offsets.data());
    EXPECT_EQ(offsets, expected);
    const uint buffer = ssr->m_reuseOffsetBuffer.getBuffer();
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    EXPECT_EQ(ssr->m_reuseOffsetBuffer.getBuffer(), buffer) << "made once";

    // The resolve walks its own copy of the offsets, which must be the buffer's, in its order.
    std::ifstream file(std::filesystem::path(SOURCE_ROOT) / "Media/Shaders/SSR.comp");
    const std::string source((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t start = source.find("const ivec2 REUSE_OFFSETS[15]");
    ASSERT_NE(start, std::string::npos);
    const std::string table = source.substr(start, source.find(';', start) - start);
    const std::regex pair(R"(ivec2\((-?\d+), (-?\d+)\))");
    std::vector<glm::ivec2> copied;
    for (auto it = std::sregex_iterator(table.begin(), table.end(), pair); it != std::sregex_iterator(); ++it)
        copied.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
    EXPECT_EQ(copied, expected);
}

// A larger frame makes larger ray and tile buffers; a smaller one keeps them. The history and
// its variance follow the frame both ways.
TEST_F(SSRTest, GrowingRecreatesTheBuffersAndShrinkingKeepsThem)
{
    SSR* ssr = addFloorSeenFromAbove(MIRROR);
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    const struct
    {
        uint size;
        bool recreated;
        uint rays;
        uint tiles;
    } steps[] = {{128, true, 128 * 128, 16 * 16}, {32, false, 128 * 128, 16 * 16}, {96, false, 128 * 128, 16 * 16},
                 {64, false, 128 * 128, 16 * 16}};
    for (const auto& s : steps)
    {
        const std::string name = "to " + std::to_string(s.size);
        const uint rays = ssr->m_rayBuffer.getBuffer();
        const uint tiles = ssr->m_ssrTileBuffer.getBuffer();
        resize(s.size, s.size);
        ASSERT_FALSE(HasFatalFailure()) << name;
        ASSERT_EQ(frame(), ERROR_CODE_NONE) << name;
        EXPECT_EQ(ssr->m_rayBuffer.getBuffer() != rays, s.recreated) << name;
        EXPECT_EQ(ssr->m_ssrTileBuffer.getBuffer() != tiles, s.recreated) << name;
        EXPECT_EQ(ssr->m_rayBuffer.getElementCount(), s.rays) << name;
        EXPECT_EQ(ssr->m_ssrTileBuffer.getElementCount(), s.tiles) << name;
        EXPECT_EQ(ssr->m_historyBuffer.m_width, s.size) << name;
        EXPECT_EQ(ssr->m_varianceBuffer.m_height, s.size) << name;
        // The frame's rays fit however large the buffers are.
        EXPECT_EQ(ReadCount(ssr->m_rayCountBuffer), s.size * s.size) << name;
    }
}

// A still view of a glossy floor settles: rays drawn anew every frame change the reflection less
// and less as the history grows to its full length.
TEST_F(SSRTest, AStaticViewConverges)
{
    SurfaceSetup glossy = MIRROR;
    glossy.roughness = 0.35f;
    addBoxOverFloor(glossy);
    SSR* ssr = addSSR();
    ssr->m_roughnessThreshold = 0.5f;
    ssr->m_samplesPerQuad = 1;
    ssr->m_useVGVRT = false;
    const glm::ivec2 reflected = PixelOf(glm::vec3(0.0f, -1.0f, 0.5f));
    std::vector<float> previous;
    std::vector<double> changes;
    for (int turn = 0; turn < 32; ++turn)
    {
        ASSERT_EQ(frame(), ERROR_CODE_NONE) << "frame " << turn;
        std::vector<float> reflections = ReadTarget(GBUFFER_REFLECTIONS);
        if (!previous.empty())
        {
            double change = 0.0;
            for (size_t i = 0; i < reflections.size(); ++i)
                change += std::abs(double(reflections[i]) - previous[i]);
            changes.push_back(change / double(reflections.size()));
        }
        previous = std::move(reflections);
    }
    // Averages over a few frames: a single frame's change swings with the rays drawn.
    const auto average = [&](size_t first, size_t count)
    { return std::accumulate(changes.begin() + first, changes.begin() + first + count, 0.0) / double(count); };
    const double early = average(0, 3);
    const double late = average(changes.size() - 8, 8);
    EXPECT_GT(early, 0.0) << "new rays every frame change the reflection";
    EXPECT_LT(late, early / 3.0) << "early " << early << ", late " << late;
    // The history at a reflective pixel has reached its full length, and what it holds is the box.
    const std::vector<float> history = ReadTexture(ssr->m_historyBuffer, SIZE, SIZE, 4);
    const float* texel = &history[(size_t(reflected.y) * SIZE + reflected.x) * 4];
    EXPECT_FLOAT_EQ(texel[3], 16.0f);
    EXPECT_GT(texel[0], texel[2] * 2.0f) << "the glow's red outweighs its blue";
    for (const float value : previous)
        ASSERT_TRUE(std::isfinite(value));
}

// As the camera moves, the history follows the floor through the frame's motion: a point of the
// floor seen all along keeps a history as long as the frames it was seen in, and the glow it
// reflects; the box, which reflects nothing, keeps none.
TEST_F(SSRTest, TheHistoryFollowsTheSurfaceAsTheCameraMoves)
{
    addBoxOverFloor(MIRROR);
    SSR* ssr = addSSR();
    constexpr int FRAMES = 8;
    for (int turn = 0; turn < FRAMES; ++turn)
    {
        RenderInterface::s_camera.m_eye.x = 0.3f * float(turn);
        ASSERT_EQ(frame(), ERROR_CODE_NONE) << "frame " << turn;
    }
    const std::vector<float> history = ReadTexture(ssr->m_historyBuffer, SIZE, SIZE, 4);
    const auto historyAt = [&](const glm::vec3& point)
    { return glm::vec4(glm::make_vec4(&history[(size_t(PixelOf(point).y) * SIZE + PixelOf(point).x) * 4])); };
    const glm::vec4 floor = historyAt(glm::vec3(0.0f, -1.0f, 0.5f));
    EXPECT_FLOAT_EQ(floor.w, float(FRAMES)) << "the floor's history length";
    ExpectNear(glm::vec3(floor), GLOWING_BOX.emissivity, 0.1f * GLOWING_BOX.emissivity.x, "the floor's history");
    EXPECT_FLOAT_EQ(historyAt(glm::vec3(0.0f, 1.0f, 0.5f)).w, 0.0f) << "the box's history length";
}

// While the component exists the frame leaves out specular image-based lighting and composites
// the reflection target, after the passes in their order; without it, nothing is composited.
TEST_F(SSRTest, TheFrameCompositesTheReflectionsAfterThePasses)
{
    addBoxOverFloor(MIRROR);
    {
        const DebugGroupRecorder groups;
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
        EXPECT_EQ(groups.count("DrawReflections"), 0u) << "no component, no composite";
        EXPECT_EQ(groups.count("SSR"), 0u);
    }
    addSSR();
    ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
    ASSERT_EQ(m_lighting->update(*m_scene, 0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(GeometryBuffer::s_useSpecularIbl, 0u);
    const DebugGroupRecorder groups;
    ASSERT_EQ(fillBuffers(), ERROR_CODE_NONE);
    const std::vector<std::string> order = {"HierarchicalDepthBuffer", "SSR", "ClassifyTiles", "IntersectSSR",
                                            "ResolveSSR", "ReprojectSSR", "UpdateSSR", "DrawReflections"};
    auto found = groups.m_groups.begin();
    for (const std::string& name : order)
    {
        found = std::find(found, groups.m_groups.end(), name);
        ASSERT_NE(found, groups.m_groups.end()) << name << " after the ones before it";
        EXPECT_EQ(groups.count(name), 1u) << name;
    }
}

// Scratch textures that the cache cannot give end the pass with code 7 before any of its passes:
// the frame fails, the reflection target keeps what it held, and the keyword, the bindings and GL
// are as before.
TEST_F(SSRTest, MissingScratchTexturesEndThePass)
{
    addBoxOverFloor(MIRROR);
    SSR* ssr = addSSR();
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    TextureCache::Destroy();
    const char* message = "Screen-space reflections have no 64x64 scratch ray mask, ray directions or intersections";
    {
        const LogCapture log;
        const DebugGroupRecorder groups;
        EXPECT_EQ(frame(), ERROR_CODE_OUT_OF_MEMORY);
        EXPECT_EQ(log.count(message), 1u);
        EXPECT_EQ(groups.count("ClassifyTiles"), 0u);
        EXPECT_EQ(groups.count("DrawReflections"), 0u) << "the failed frame composites nothing";
    }

    ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
    FillTexture(GeometryBuffer::Get(GBUFFER_REFLECTIONS), {0.25f, 0.5f, 0.75f, 1.0f});
    const std::vector<float> before = ReadTarget(GBUFFER_REFLECTIONS);
    while (glGetError() != GL_NO_ERROR)
    {
    }
    const LogCapture log;
    EXPECT_EQ(ssr->drawDeferred(*m_scene), ERROR_CODE_OUT_OF_MEMORY);
    EXPECT_EQ(log.count(message), 1u);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    EXPECT_EQ(ReadTarget(GBUFFER_REFLECTIONS), before);
    EXPECT_FALSE(SSR::s_useVGVRTSwitch.m_enabled);
    const SSRProgram& program = Lighting::g_ssrProgram;
    for (uint i = 0; i < program.m_count; ++i)
        EXPECT_EQ(program.m_bindings[i].m_type, uint(SHADER_PARAMETER_TYPE_NONE)) << program.m_bindings[i].m_name;
    ASSERT_EQ(TextureCache::Create(), ERROR_CODE_NONE);
}

// A pass that fails part way ends the call with its code: the later passes do not run, the
// reflection target keeps what it held, and the keyword and every binding are given back.
TEST_F(SSRTest, AFailingPassRestoresTheKeywordAndTheBindings)
{
    SSR* ssr = addFloorSeenFromAbove(MIRROR);
    ssr->m_samplesPerQuad = 1;
    const TestSupport::BrokenStageScope brokenStage(Lighting::g_ssrProgram, Lighting::g_ssrProgram.m_computeSource);
    FillTexture(GeometryBuffer::Get(GBUFFER_REFLECTIONS), {0.25f, 0.5f, 0.75f, 1.0f});
    const std::vector<float> before = ReadTarget(GBUFFER_REFLECTIONS);
    const LogCapture log;
    const DebugGroupRecorder groups;
    EXPECT_EQ(frame(), ERROR_CODE_INVALID_DATA);
    EXPECT_EQ(log.count("`Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)' failed"), 1u);
    EXPECT_EQ(groups.count("ClassifyTiles"), 1u);
    EXPECT_EQ(groups.count("IntersectSSR"), 0u);
    EXPECT_EQ(ReadTarget(GBUFFER_REFLECTIONS), before);
    EXPECT_FALSE(SSR::s_useVGVRTSwitch.m_enabled);
    const SSRProgram& program = Lighting::g_ssrProgram;
    for (uint i = 0; i < program.m_count; ++i)
        EXPECT_EQ(program.m_bindings[i].m_type, uint(SHADER_PARAMETER_TYPE_NONE)) << program.m_bindings[i].m_name;
}

// WriteSSRArgs gives GroupSize rays per group and one group per tile, over y past 65,535 groups,
// as a 3840 x 2160 frame needs (129,600 of each).
TEST_F(SSRTest, WriteSSRArgsSplitsLargeCountsOverY)
{
    const struct
    {
        uint rays;
        uint tiles;
        DispatchCommand rayGroups;
        DispatchCommand tileGroups;
    } cases[] = {
        {0, 0, {0, 1, 1}, {0, 1, 1}},
        {65, 3, {2, 1, 1}, {3, 1, 1}},
        {65535u * 64u, 65535, {65535, 1, 1}, {65535, 1, 1}},
        {3840u * 2160u, 129600, {65535, 2, 1}, {65535, 2, 1}},
    };
    SSRProgram& program = Lighting::g_ssrProgram;
    for (const auto& c : cases)
    {
        const std::string name = std::to_string(c.rays) + " rays, " + std::to_string(c.tiles) + " tiles";
        const Rendering::Internal::BindingsScope bindings(program);
        StorageBuffer<uint> rayCount;
        StorageBuffer<uint> tileCount;
        ASSERT_EQ(rayCount.create(1, CPU_ACCESS_MODE_NONE, &c.rays), ERROR_CODE_NONE);
        ASSERT_EQ(tileCount.create(1, CPU_ACCESS_MODE_NONE, &c.tiles), ERROR_CODE_NONE);
        const BufferRange commands = RenderInterface::AllocateDispatchCommands(2);
        ASSERT_EQ(Rendering::Internal::CheckRange(commands), ERROR_CODE_NONE);
        program.getParameter(program.m_rayCountBuffer).setBuffer(&rayCount);
        program.getParameter(program.m_ssrTileCountBuffer).setBuffer(&tileCount);
        Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, commands);
        program.getParameter(program.m_groupSize).setValue(64u);
        const Rendering::Internal::RenderStateScope state;
        RenderInterface::s_program = &program;
        RenderInterface::s_computePipelineState = SSRProgram::GetWriteSSRArgsKernel().getComputePipelineState();
        ASSERT_EQ(RenderInterface::Dispatch(1, 1, 1), ERROR_CODE_NONE) << name;
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
        DispatchCommand written[2] = {};
        glGetNamedBufferSubData(commands.m_texture->getBuffer(), GLintptr(commands.m_start) * sizeof(DispatchCommand),
                                sizeof(written), written);
        const auto same = [](const DispatchCommand& a, const DispatchCommand& b)
        { return a.groupsX == b.groupsX && a.groupsY == b.groupsY && a.groupsZ == b.groupsZ; };
        EXPECT_TRUE(same(written[0], c.rayGroups))
            << name << ": rays " << written[0].groupsX << ", " << written[0].groupsY << ", " << written[0].groupsZ;
        EXPECT_TRUE(same(written[1], c.tileGroups))
            << name << ": tiles " << written[1].groupsX << ", " << written[1].groupsY << ", " << written[1].groupsZ;
    }
}
