#include "CompositingTestSupport.h"

#include "Compositing/DepthOfField.h"

#include "../ContainerTestSupport.h"

#include <glm/geometric.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace Compositing;
using TestSupport::PassRecorder;
using TestSupport::RecordedPass;

namespace
{
    constexpr float NEAR_PLANE = 0.1f;
    constexpr float FAR_PLANE = 100.0f;

    class DepthOfFieldTest : public TestSupport::CompositingGpuTest
    {
    protected:
        void SetUp() override
        {
            CompositingGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            m_effect = m_system.addComponent<DepthOfField>(m_camera);
            ASSERT_NE(m_effect, nullptr);
            m_savedCamera = Rendering::RenderInterface::s_camera;
            Rendering::RenderInterface::s_camera.m_eye = glm::vec3(0.0f);
            Rendering::RenderInterface::s_camera.m_near = NEAR_PLANE;
            Rendering::RenderInterface::s_camera.m_far = FAR_PLANE;
        }

        void TearDown() override
        {
            Rendering::RenderInterface::s_camera = m_savedCamera;
            CompositingGpuTest::TearDown();
        }

        // One frame of the effect; its passes: four before the convolution, a spiral walk and a
        // convolution per batch of tile rows, and three after.
        std::vector<RecordedPass> frame(bool execute = true)
        {
            PassRecorder recorder(execute);
            EXPECT_EQ(m_effect->postProcess(*m_scene), ERROR_CODE_NONE);
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
            const std::vector<RecordedPass>& passes = recorder.passes();
            EXPECT_GE(passes.size(), 9u);
            EXPECT_EQ(passes.size() % 2, 1u);
            if (passes.size() < 9)
                return passes;
            const char* const before[] = {"DownsampleDoF", "ReprojectDoF", "FlattenCoC", "DilateCoC"};
            for (uint i = 0; i < 4; ++i)
                EXPECT_EQ(passes[i].m_kernel, before[i]) << i;
            for (size_t i = 4; i + 3 < passes.size(); ++i)
                EXPECT_EQ(passes[i].m_kernel, i % 2 == 0 ? "WalkSpiralDoF" : "ConvolveDoF") << i;
            const size_t last = passes.size() - 1;
            EXPECT_EQ(passes[last - 2].m_kernel, "FilterDoF");
            EXPECT_EQ(passes[last - 1].m_kernel, "FilterDoF");
            EXPECT_EQ(passes[last].m_kernel, "CombineDoF");
            return passes;
        }

        // The frame's pixels opaque, of colours from a generator that starts at `seed`.
        void FillRandomColours(uint seed)
        {
            const auto random = [&seed] {
                seed = seed * 1664525u + 1013904223u;
                return float(seed >> 8) / float(1u << 24);
            };
            Fill(Frame(), [&](uint, uint) { return glm::vec4(random(), random(), random(), 1.0f); });
        }

        static size_t BatchCount(const std::vector<RecordedPass>& passes) { return (passes.size() - 7) / 2; }

        // The depth-buffer value of a distance along the view axis.
        static float DepthOf(float distance)
        {
            return FAR_PLANE * (distance - NEAR_PLANE) / (distance * (FAR_PLANE - NEAR_PLANE));
        }

        static void FillDepth(uint width, uint height, const std::function<float(uint, uint)>& distance)
        {
            std::vector<float> depths(size_t(width) * height);
            for (uint y = 0; y < height; ++y)
                for (uint x = 0; x < width; ++x)
                    depths[size_t(y) * width + x] = DepthOf(distance(x, y));
            glTextureSubImage2D(Rendering::GeometryBuffer::Get(Rendering::GBUFFER_DEPTH).getTexture(), 0, 0, 0,
                                GLsizei(width), GLsizei(height), GL_DEPTH_COMPONENT, GL_FLOAT, depths.data());
        }

        DepthOfField* m_effect = nullptr;
        Camera m_savedCamera;
    };
} // namespace

// The passes at two frame sizes: kernels in order, their group counts (rows of 64 pixels, but
// 8 x 8 tiles for the passes over tiles, rows of 64 tile columns for the convolution and of 64
// blocks of 2 x 2 pixels for the combine), the dilation reach in "MaxCoCTiles" that becomes the
// tile size from the spiral walk on, the lens values, and the batches of tile rows the spirals
// are walked and convolved in (2048 tiles' spirals at most).
TEST_F(DepthOfFieldTest, PassesFollowTheFrameSize)
{
    struct Case
    {
        uint width, height;
        uint halfRowGroups[2], tileGroups[2], combineGroups[2];
        uint tiles[2];
        // Tile rows per batch, and those of the last batch.
        uint batchRows, lastRows;
    };
    const Case cases[] = {
        {1920, 1080, {15, 540}, {15, 9}, {15, 540}, {120, 68}, 17, 17},
        {1921, 1081, {16, 541}, {16, 9}, {16, 541}, {121, 68}, 16, 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        MakeFrame(c.width, c.height);
        const std::vector<RecordedPass> passes = frame(false);
        const size_t batches = (c.tiles[1] + c.batchRows - 1) / c.batchRows;
        ASSERT_EQ(passes.size(), 7 + 2 * batches);
        for (uint i : {0u, 1u})
        {
            EXPECT_EQ(passes[i].m_groups[0], c.halfRowGroups[0]) << i;
            EXPECT_EQ(passes[i].m_groups[1], c.halfRowGroups[1]) << i;
        }
        // The flattening and the dilation take an invocation per tile.
        for (uint i : {2u, 3u})
        {
            EXPECT_EQ(passes[i].m_groups[0], c.tileGroups[0]) << i;
            EXPECT_EQ(passes[i].m_groups[1], c.tileGroups[1]) << i;
        }
        for (size_t batch = 0; batch < batches; ++batch)
        {
            SCOPED_TRACE(testing::Message() << "batch " << batch);
            const RecordedPass& walk = passes[4 + 2 * batch];
            const RecordedPass& convolve = passes[5 + 2 * batch];
            const uint rows = batch + 1 == batches ? c.lastRows : c.batchRows;
            EXPECT_EQ(walk.value<glm::uvec2>("SpiralTileRows"), glm::uvec2(uint(batch) * c.batchRows, rows));
            EXPECT_EQ(convolve.value<glm::uvec2>("SpiralTileRows"), glm::uvec2(uint(batch) * c.batchRows, rows));
            EXPECT_EQ(walk.m_groups[0], (c.tiles[0] + 7) / 8);
            EXPECT_EQ(walk.m_groups[1], (rows + 7) / 8);
            EXPECT_EQ(convolve.m_groups[0], c.halfRowGroups[0]);
            // An invocation per column of a tile, in rows of 64.
            EXPECT_EQ(convolve.m_groups[1], rows);
            EXPECT_EQ(walk.value<glm::uvec4>("MaxCoCTiles"), glm::uvec4(8, 8, c.tiles[0], c.tiles[1]));
            EXPECT_EQ(convolve.texture("SpiralSamples"), walk.texture("RWSpiralSamples"));
            EXPECT_EQ(convolve.texture("InputImage"), passes[2].texture("InputImage"))
                << "the convolution reads the steadied image";
        }
        const size_t last = passes.size() - 1;
        // The filter takes a column of eight pixels an invocation.
        for (size_t i : {last - 2, last - 1})
        {
            EXPECT_EQ(passes[i].m_groups[0], c.halfRowGroups[0]);
            EXPECT_EQ(passes[i].m_groups[1], (c.halfRowGroups[1] + 7) / 8);
        }
        EXPECT_EQ(passes[last].m_groups[0], c.combineGroups[0]);
        EXPECT_EQ(passes[last].m_groups[1], c.combineGroups[1]);
        EXPECT_EQ(passes[3].value<glm::uvec4>("MaxCoCTiles"), glm::uvec4(3, 3, c.tiles[0], c.tiles[1]));
        EXPECT_EQ(passes[0].value<float>("MaxBlurSize"), 22.0f);
        EXPECT_FLOAT_EQ(passes[0].value<float>("FocusScale"), 12.5f);
        EXPECT_FLOAT_EQ(passes[0].value<float>("RadiusScale"), 1.0f);
        EXPECT_EQ(passes[0].value<float>("FieldBlendDebug"), 0.0f);
        EXPECT_EQ(passes[last].value<glm::uvec2>("BufferDimensions"), glm::uvec2(c.width, c.height));
        // The half images are read as images; the combine reads the frame where it writes it.
        EXPECT_EQ(passes[1].texture("InputImage"), passes[0].texture("OutputBuffer"));
        EXPECT_EQ(passes[last - 2].texture("InputImage"), passes[5].texture("RWFarFieldBuffer"));
        EXPECT_EQ(passes[last - 1].texture("InputImage"), passes[5].texture("RWNearFieldBuffer"));
        EXPECT_EQ(passes[last].texture("OutputBuffer"), Frame().getTexture());
    }
}

TEST_F(DepthOfFieldTest, SettingsReachTheirBindings)
{
    MakeFrame(64, 32);
    m_effect->m_maxBlurSize = 40.0f;
    m_effect->m_fieldBlendDebug = 1;
    m_effect->m_useTAA = 0;
    m_effect->m_kernelPolygonWeight = 2.0f;
    m_effect->m_kernelRotation = 0.5f;
    m_effect->m_kernelSideCount = 5.0f;
    m_effect->m_focalLength = 5.0f;
    const std::vector<RecordedPass> passes = frame(false);
    ASSERT_EQ(passes.size(), 9u);
    const RecordedPass& first = passes[0];
    EXPECT_FLOAT_EQ(first.value<float>("RadiusScale"), 4.0f);
    EXPECT_EQ(first.value<float>("FieldBlendDebug"), 1.0f);
    EXPECT_EQ(first.value<uint>("UseTAA"), 0u);
    EXPECT_EQ(first.value<float>("BokehBlend"), 2.0f);
    EXPECT_EQ(first.value<float>("BokehAngle"), 0.5f);
    EXPECT_EQ(first.value<float>("BokehShape"), 5.0f);
    const float focusScale = first.value<float>("FocusScale");
    EXPECT_TRUE(std::isfinite(focusScale)) << "focus distance equal to the focal length";
    EXPECT_GT(focusScale, 1e5f);
    EXPECT_EQ(m_effect->m_focusDistance, 5.0f);
    // No binding keeps a scratch image once the effect is done.
    DepthOfFieldProgram& program = DepthOfField::s_program;
    for (uint index : {program.m_outputBuffer, program.m_maxCoCBuffer, program.m_farFieldBuffer,
                       program.m_nearFieldBuffer, program.m_rwClosestCoCBuffer, program.m_spiralSamples,
                       program.m_rwSpiralSamples, program.m_inputImage})
        EXPECT_EQ(program.getParameter(index).getResource().m_resource, nullptr) << index;
}

// Targets whose box is centred 10 away focus this frame only; a hidden target and one without
// mesh take no part.
TEST_F(DepthOfFieldTest, TargetsFocusTheFrameWithoutChangingTheSetting)
{
    MakeFrame(32, 32);
    Mesh initial;
    initial.m_boundsMin = glm::vec3(-1.0f, -1.0f, -11.0f);
    initial.m_boundsMax = glm::vec3(1.0f, 1.0f, -9.0f);
    const ObjectRef<Mesh> mesh = m_scene->createObject<Mesh>(&initial);
    Mesh farInitial;
    farInitial.m_boundsMin = glm::vec3(-1.0f, -1.0f, -81.0f);
    farInitial.m_boundsMax = glm::vec3(1.0f, 1.0f, -79.0f);
    const ObjectRef<Mesh> farMesh = m_scene->createObject<Mesh>(&farInitial);
    ASSERT_TRUE(mesh.isValid() && farMesh.isValid());
    const auto addInstance = [&](const ObjectRef<Mesh>& instanceMesh, uint flags) {
        const ObjectRef<Instance> instance = m_scene->createObject<Instance>();
        instance.resolve()->m_mesh = instanceMesh;
        instance.resolve()->m_flags = flags;
        return instance;
    };
    m_effect->m_targetInstances = {addInstance(mesh, 0), addInstance(farMesh, Instance::INSTANCE_FLAG_HIDDEN),
                                   addInstance(farMesh, Instance::INSTANCE_FLAG_UNLINKED),
                                   addInstance(ObjectRef<Mesh>(), 0), ObjectRef<Instance>()};
    std::vector<RecordedPass> passes = frame(false);
    ASSERT_EQ(passes.size(), 9u);
    EXPECT_FLOAT_EQ(passes[0].value<float>("FocusPoint"), 10.0f);
    EXPECT_FLOAT_EQ(passes[0].value<float>("FocusScale"), 50.0f / 9.0f);
    EXPECT_EQ(m_effect->m_focusDistance, 5.0f);

    m_effect->m_targetInstances.clear();
    passes = frame(false);
    ASSERT_EQ(passes.size(), 9u);
    EXPECT_EQ(passes[0].value<float>("FocusPoint"), 5.0f);
}

namespace
{
    // Mean absolute difference of horizontal neighbours' red over a region.
    float LocalContrast(const std::vector<glm::vec4>& image, uint width, uint x0, uint x1, uint y0, uint y1)
    {
        float sum = 0.0f;
        uint count = 0;
        for (uint y = y0; y < y1; ++y)
            for (uint x = x0; x + 1 < x1; ++x)
            {
                sum += std::fabs(image[size_t(y) * width + x + 1].r - image[size_t(y) * width + x].r);
                ++count;
            }
        return count ? sum / float(count) : 0.0f;
    }
}

// A near box (distance 2) before a far checkerboard (distance 50): focused near, the far
// contrast drops and the box's edge stays a step; focused far, the checkerboard keeps its
// contrast and the box's edge spreads.
TEST_F(DepthOfFieldTest, TheFieldOffFocusBlursAndTheFocusedOneStays)
{
    constexpr uint WIDTH = 160;
    constexpr uint HEIGHT = 90;
    // The box covers the left half, the checkerboard of 2-pixel cells the right.
    const auto inBox = [](uint x, uint) { return x < WIDTH / 2; };
    const auto image = [&](uint x, uint y) {
        if (inBox(x, y))
            return glm::vec4(0.0f, 0.0f, 1.0f, 1.0f);
        const float checker = float(((x / 2) + (y / 2)) % 2);
        return glm::vec4(checker, checker, 0.0f, 1.0f);
    };
    m_effect->m_maxBlurSize = 100.0f;
    m_effect->m_useTAA = 0;
    struct Result
    {
        float farContrast;
        // How far into the checkerboard the box's blue reaches on the middle row.
        uint edgeSpread;
    };
    const auto run = [&](float focus) {
        MakeFrame(WIDTH, HEIGHT);
        FillDepth(WIDTH, HEIGHT, [&](uint x, uint y) { return inBox(x, y) ? 2.0f : 50.0f; });
        Fill(Frame(), image);
        m_effect->m_focusDistance = focus;
        frame();
        const std::vector<glm::vec4> out = Read(Frame());
        Result result{LocalContrast(out, WIDTH, WIDTH / 2 + 24, WIDTH - 4, 4, HEIGHT - 4), 0};
        for (uint x = WIDTH / 2; x < WIDTH; ++x)
            if (out[size_t(HEIGHT / 2) * WIDTH + x].b > 0.05f)
                result.edgeSpread = x - WIDTH / 2 + 1;
        return result;
    };
    const std::vector<glm::vec4> source = [&] {
        std::vector<glm::vec4> texels;
        for (uint y = 0; y < HEIGHT; ++y)
            for (uint x = 0; x < WIDTH; ++x)
                texels.push_back(image(x, y));
        return texels;
    }();
    const float sharpContrast = LocalContrast(source, WIDTH, WIDTH / 2 + 24, WIDTH - 4, 4, HEIGHT - 4);

    const Result nearFocus = run(2.0f);
    const Result farFocus = run(50.0f);
    EXPECT_LT(nearFocus.farContrast, 0.5f * sharpContrast) << "focused near, the far field blurs";
    EXPECT_EQ(nearFocus.edgeSpread, 0u) << "focused near, the box's edge stays a step";
    EXPECT_GT(farFocus.farContrast, 0.9f * sharpContrast) << "focused far, the checkerboard stays";
    EXPECT_GE(farFocus.edgeSpread, 2u) << "focused far, the near box spreads over it";
}

// One bright pixel far behind the focus, on black: the farthest full-resolution pixel its blur
// reaches lies about the maximum blur away (P = setting x 0.001 x 1080 lines), beyond by no more
// than the half image's 3 x 3 filter and its upsampling.
TEST_F(DepthOfFieldTest, TheBlurSpreadsAsFarAsItsSetting)
{
    constexpr uint WIDTH = 128;
    constexpr uint HEIGHT = 1080;
    constexpr uint BRIGHT_X = 64;
    constexpr uint BRIGHT_Y = 540;
    m_effect->m_useTAA = 0;
    m_effect->m_focusDistance = 2.0f;
    for (float setting : {20.0f, 40.0f})
    {
        const float pixels = std::round(setting * 0.001f * float(HEIGHT));
        MakeFrame(WIDTH, HEIGHT);
        FillDepth(WIDTH, HEIGHT, [](uint, uint) { return 50.0f; });
        Fill(Frame(), [](uint x, uint y) {
            return x == BRIGHT_X && y == BRIGHT_Y ? glm::vec4(10000.0f, 10000.0f, 10000.0f, 1.0f)
                                                  : glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
        });
        m_effect->m_maxBlurSize = setting;
        frame();
        const std::vector<glm::vec4> out = Read(Frame());
        // The bright pixel's half-resolution texel covers 2 x 2 pixels: its middle is their corner.
        const glm::vec2 centre(float(BRIGHT_X) + 1.0f, float(BRIGHT_Y) + 1.0f);
        float spread = 0.0f;
        for (uint y = 0; y < HEIGHT; ++y)
            for (uint x = 0; x < WIDTH; ++x)
                if (out[size_t(y) * WIDTH + x].r > 0.01f)
                    spread = std::max(spread, glm::length(glm::vec2(float(x) + 0.5f, float(y) + 0.5f) - centre));
        EXPECT_GE(spread, pixels - 2.0f) << setting;
        EXPECT_LE(spread, pixels + 8.0f) << setting;
    }
}

// The reprojection blends this frame with the history the last frame wrote, fetched where each
// pixel was: with a motion of 4 half-resolution pixels a pixel takes 90 % of the history 4
// pixels back, and never what its own frame writes into the other history.
TEST_F(DepthOfFieldTest, ReprojectionReadsLastFramesHistoryWhereThePixelWas)
{
    constexpr uint WIDTH = 64;
    constexpr uint HEIGHT = 32;
    constexpr uint HALF_WIDTH = WIDTH / 2;
    MakeFrame(WIDTH, HEIGHT);
    // A first frame makes the histories at this size.
    frame();
    const uint readIndex = m_effect->m_historyIndex;
    Rendering::Texture2D& read = m_effect->m_historyBuffers[readIndex];
    Rendering::Texture2D& written = m_effect->m_historyBuffers[readIndex ^ 1];
    const auto gradient = [](uint x) { return 0.1f + 0.8f * float(x) / float(HALF_WIDTH - 1); };
    Fill(read, [&](uint x, uint) { return glm::vec4(gradient(x), gradient(x), gradient(x), 0.0f); });
    Fill(written, [](uint, uint) { return glm::vec4(7.0f); });
    // Cells of 2 x 2 pixels halve into alternating 0 and 1, so every neighbourhood spans [0, 1].
    Fill(Frame(), [](uint x, uint y) {
        const float cell = float(((x / 2) + (y / 2)) % 2);
        return glm::vec4(cell, cell, cell, 1.0f);
    });
    SetVelocity(glm::vec2(4.0f / float(HALF_WIDTH), 0.0f));
    frame();
    EXPECT_EQ(m_effect->m_historyIndex, readIndex ^ 1) << "the histories swap once per frame";
    const std::vector<glm::vec4> history = Read(written);
    uint checked = 0;
    for (uint y = 1; y + 1 < HEIGHT / 2; ++y)
        for (uint x = 5; x + 1 < HALF_WIDTH; ++x)
        {
            const float current = float((x + y) % 2);
            const float expected = 0.9f * gradient(x - 4) + 0.1f * current;
            ASSERT_NEAR(history[size_t(y) * HALF_WIDTH + x].r, expected, 0.01f) << x << ", " << y;
            ++checked;
        }
    EXPECT_GT(checked, 300u);
}

// A history made for the frame starts as the frame's own half image, so that the first
// steadied image is that half image, even where the neighbourhood clamp would let through what a
// history of another content held: cells of 2 x 2 pixels halve into alternating 0 and 1. The
// half image and the history are stored alike; a copy between them that failed would leave
// the history as it was made.
TEST_F(DepthOfFieldTest, AFreshHistoryStartsAsTheHalfImage)
{
    constexpr uint WIDTH = 64;
    constexpr uint HEIGHT = 32;
    MakeFrame(WIDTH, HEIGHT);
    m_effect->m_useTAA = 1;
    Fill(Frame(), [](uint x, uint y) {
        const float cell = float(((x / 2) + (y / 2)) % 2);
        return glm::vec4(cell, 0.25f + 0.5f * cell, 1.0f / 3.0f, 1.0f);
    });
    const std::vector<RecordedPass> passes = frame();
    ASSERT_GE(passes.size(), 2u);
    const GLuint half = passes[0].texture("OutputBuffer");
    ASSERT_NE(half, 0u);
    std::vector<glm::vec4> expected(size_t(WIDTH / 2) * (HEIGHT / 2));
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    glGetTextureImage(half, 0, GL_RGBA, GL_FLOAT, GLsizei(expected.size() * sizeof(glm::vec4)), expected.data());
    const std::vector<glm::vec4> history = Read(m_effect->m_historyBuffers[m_effect->m_historyIndex]);
    ASSERT_EQ(history.size(), expected.size());
    for (size_t i = 0; i < history.size(); ++i)
    {
        ASSERT_EQ(expected[i].r, float(((i % (WIDTH / 2)) + (i / (WIDTH / 2))) % 2)) << i;
        for (int channel = 0; channel < 3; ++channel)
            ASSERT_NEAR(history[i][channel], expected[i][channel], 1e-6f) << i << ", channel " << channel;
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Without its scratch images the effect does nothing: no pass, no history, code 7, the frame as
// it was.
TEST_F(DepthOfFieldTest, NoScratchImagesRunNothing)
{
    MakeFrame(32, 32);
    Rendering::TextureCache::Destroy();
    Fill(Frame(), [](uint x, uint y) { return glm::vec4(float(x) / 32.0f, float(y) / 32.0f, 0.5f, 1.0f); });
    const std::vector<glm::vec4> before = Read(Frame());
    PassRecorder recorder;
    EXPECT_EQ(m_effect->postProcess(*m_scene), ERROR_CODE_OUT_OF_MEMORY);
    EXPECT_TRUE(recorder.passes().empty());
    EXPECT_EQ(m_effect->m_historyBuffers[0].getTexture(), 0u);
    EXPECT_EQ(Read(Frame()), before);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    ASSERT_EQ(Rendering::TextureCache::Create(), ERROR_CODE_NONE);
}

namespace
{
    // The convolution as it was first written, each pixel working out every sample of the spiral
    // itself; kept as the reference that the spiral image of the effect's kernels must match.
    const char* const REFERENCE_CONVOLUTION = R"(#version 450
        layout(local_size_x = 8, local_size_y = 8) in;
        uniform sampler2D InputBuffer;
        uniform sampler2D MaxCoCBuffer;
        layout(r16f) uniform writeonly image2D RWClosestCoCBuffer;
        layout(rgba16f) uniform writeonly image2D RWFarFieldBuffer;
        layout(rgba16f) uniform writeonly image2D RWNearFieldBuffer;
        uniform uvec2 BufferDimensions;
        uniform uvec4 MaxCoCTiles;
        uniform float MaxBlurSize;
        uniform float BokehBlend;
        uniform float BokehAngle;
        uniform float BokehShape;
        uniform float RadiusScale;
        const float PI = 3.14159265;
        const float GOLDEN_ANGLE = 2.3999631;
        const uint MAX_SAMPLE_COUNT = 512u;
        ivec2 ClampTexel(ivec2 texel, ivec2 size) { return clamp(texel, ivec2(0), max(size - 1, ivec2(0))); }
        void main()
        {
            const ivec2 size = ivec2(BufferDimensions);
            const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
            if (any(greaterThanEqual(texel, size)))
                return;
            const vec4 center = texelFetch(InputBuffer, texel, 0);
            const ivec2 tile = ClampTexel(texel / ivec2(max(MaxCoCTiles.xy, uvec2(1u))), ivec2(MaxCoCTiles.zw));
            const float reach = texelFetch(MaxCoCBuffer, tile, 0).r;
            const float maxBlur = 0.5 * MaxBlurSize;
            const float blurSize = max(maxBlur / (0.001 * float(max(size.y, 1))), 1.0);
            const float step = RadiusScale * max(reach, 1e-3) / (blurSize * blurSize);
            const float sides = max(BokehShape, 3.0);
            vec3 farColor = vec3(0.0);
            float farWeight = 0.0;
            vec3 nearColor = vec3(0.0);
            float nearWeight = 0.0;
            uint count = 0u;
            float r = 0.0;
            float angle = 0.0;
            while (count < MAX_SAMPLE_COUNT && (count == 0u || r < reach))
            {
                const float k = floor(((BokehAngle + angle) * sides + PI) / (2.0 * PI));
                const float edge = cos(PI / sides) / cos(BokehAngle + angle - k * 2.0 * PI / sides);
                const float rho = (edge * BokehBlend + 1.0 - BokehBlend) * r;
                const vec2 offset = vec2(cos(angle), sin(angle)) * rho * maxBlur;
                const vec4 sample_ = texelFetch(InputBuffer, ClampTexel(texel + ivec2(round(offset)), size), 0);
                const float distance_ = length(offset);
                const float coverage = clamp(abs(sample_.a) * maxBlur - distance_, 0.0, 1.0);
                if (sample_.a > 0.0)
                {
                    farColor += sample_.rgb * coverage;
                    farWeight += coverage;
                }
                else if (sample_.a < 0.0)
                {
                    nearColor += sample_.rgb * coverage;
                    nearWeight += coverage;
                }
                ++count;
                r += step / (r > 0.0 ? r : 1.0 / blurSize);
                angle += GOLDEN_ANGLE;
            }
            imageStore(RWClosestCoCBuffer, texel, vec4(center.a));
            imageStore(RWFarFieldBuffer, texel,
                       farWeight > 0.0 ? vec4(farColor / farWeight, 1.0) : vec4(center.rgb, 0.0));
            imageStore(RWNearFieldBuffer, texel,
                       nearWeight > 0.0 ? vec4(nearColor / nearWeight, nearWeight / float(count)) : vec4(center.rgb, 0.0));
        })";

    // The program, the first three texture units with their samplers and the first three image
    // units, put back as they were when it goes.
    class SavedUnits
    {
    public:
        SavedUnits()
        {
            glGetIntegerv(GL_CURRENT_PROGRAM, &m_program);
            glGetIntegerv(GL_ACTIVE_TEXTURE, &m_activeTexture);
            for (GLuint unit = 0; unit < 3; ++unit)
            {
                glActiveTexture(GL_TEXTURE0 + unit);
                glGetIntegerv(GL_TEXTURE_BINDING_2D, &m_textures[unit]);
                glGetIntegerv(GL_SAMPLER_BINDING, &m_samplers[unit]);
            }
            for (GLuint unit = 0; unit < 3; ++unit)
            {
                Image& image = m_images[unit];
                glGetIntegeri_v(GL_IMAGE_BINDING_NAME, unit, &image.name);
                glGetIntegeri_v(GL_IMAGE_BINDING_LEVEL, unit, &image.level);
                glGetIntegeri_v(GL_IMAGE_BINDING_LAYERED, unit, &image.layered);
                glGetIntegeri_v(GL_IMAGE_BINDING_LAYER, unit, &image.layer);
                glGetIntegeri_v(GL_IMAGE_BINDING_ACCESS, unit, &image.access);
                glGetIntegeri_v(GL_IMAGE_BINDING_FORMAT, unit, &image.format);
            }
        }

        ~SavedUnits()
        {
            glUseProgram(GLuint(m_program));
            for (GLuint unit = 0; unit < 3; ++unit)
            {
                glActiveTexture(GL_TEXTURE0 + unit);
                glBindTexture(GL_TEXTURE_2D, GLuint(m_textures[unit]));
                glBindSampler(unit, GLuint(m_samplers[unit]));
            }
            glActiveTexture(GLenum(m_activeTexture));
            for (GLuint unit = 0; unit < 3; ++unit)
            {
                const Image& image = m_images[unit];
                glBindImageTexture(unit, GLuint(image.name), image.level, GLboolean(image.layered), image.layer,
                                   GLenum(image.access), GLenum(image.format));
            }
        }

    private:
        struct Image
        {
            GLint name = 0, level = 0, layered = 0, layer = 0, access = 0, format = 0;
        };
        GLint m_program = 0;
        GLint m_activeTexture = 0;
        GLint m_textures[3] = {};
        GLint m_samplers[3] = {};
        Image m_images[3];
    };

    std::vector<glm::vec4> ReadTexture(GLuint texture, uint width, uint height)
    {
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
        std::vector<glm::vec4> texels(size_t(width) * height);
        glGetTextureImage(texture, 0, GL_RGBA, GL_FLOAT, GLsizei(texels.size() * sizeof(glm::vec4)), texels.data());
        return texels;
    }
} // namespace

// The near and far fields of a scene with planes before, at and behind the focus, a slope
// through it and random colours, against the reference convolution run on the same steadied
// image and tiles, for round and polygonal kernels, for reaches that hit the sample cap, and
// with the 6 rows of tiles in one batch, in batches of 2 rows and of 1.
TEST_F(DepthOfFieldTest, ConvolutionMatchesTheReferenceSpiral)
{
    constexpr uint WIDTH = 150;
    constexpr uint HEIGHT = 94;
    struct Case
    {
        const char* name;
        float maxBlurSize, radiusScale, polygonWeight, rotation, sides;
        uint spiralTileBudget;
        size_t batches;
    };
    // 10 x 6 tiles.
    const Case cases[] = {
        {"round", 60.0f, 1.0f, 0.0f, 0.0f, 7.0f, DepthOfField::SPIRAL_TILE_BUDGET, 1},
        {"hexagon", 40.0f, 1.0f, 1.0f, 0.3f, 6.0f, 25, 3},
        {"star", 30.0f, 2.0f, 2.5f, -1.0f, 5.0f, 1, 6},
        {"capped", 200.0f, 0.1f, 0.5f, 0.0f, 3.0f, DepthOfField::SPIRAL_TILE_BUDGET, 1},
    };
    const GLuint reference = TestSupport::LinkComputeProgram(REFERENCE_CONVOLUTION);
    ASSERT_NE(reference, 0u);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MakeFrame(WIDTH, HEIGHT);
        FillRandomColours(11);
        FillDepth(WIDTH, HEIGHT, [](uint x, uint y) {
            if (x < 30)
                return 1.5f;
            if (y < 20)
                return 5.0f;
            if (x > 110)
                return 60.0f;
            return 2.0f + 0.1f * float(x + y);
        });
        m_effect->m_useTAA = 0;
        m_effect->m_maxBlurSize = c.maxBlurSize;
        m_effect->m_radiusScale = c.radiusScale;
        m_effect->m_kernelPolygonWeight = c.polygonWeight;
        m_effect->m_kernelRotation = c.rotation;
        m_effect->m_kernelSideCount = c.sides;
        m_effect->m_spiralTileBudget = c.spiralTileBudget;
        const std::vector<RecordedPass> passes = frame();
        m_effect->m_spiralTileBudget = DepthOfField::SPIRAL_TILE_BUDGET;
        ASSERT_EQ(BatchCount(passes), c.batches);
        const RecordedPass& convolve = passes[5];
        const glm::uvec2 half = convolve.value<glm::uvec2>("BufferDimensions");
        const GLuint fields[] = {convolve.texture("RWFarFieldBuffer"), convolve.texture("RWNearFieldBuffer")};
        const std::vector<glm::vec4> effectFields[] = {ReadTexture(fields[0], half.x, half.y),
                                                       ReadTexture(fields[1], half.x, half.y)};

        GLuint targets[2] = {};
        glCreateTextures(GL_TEXTURE_2D, 2, targets);
        GLuint closest = 0;
        glCreateTextures(GL_TEXTURE_2D, 1, &closest);
        for (const GLuint target : targets)
            glTextureStorage2D(target, 1, GL_RGBA16F, GLsizei(half.x), GLsizei(half.y));
        glTextureStorage2D(closest, 1, GL_R16F, GLsizei(half.x), GLsizei(half.y));
        // The renderer shadows its bindings: what this plain GL binds is put back after it.
        const SavedUnits saved;
        glUseProgram(reference);
        glBindTextureUnit(0, convolve.texture("InputImage"));
        glBindTextureUnit(1, convolve.texture("MaxCoCBuffer"));
        glBindImageTexture(0, closest, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R16F);
        glBindImageTexture(1, targets[0], 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
        glBindImageTexture(2, targets[1], 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
        const auto location = [reference](const char* name) { return glGetUniformLocation(reference, name); };
        glUniform1i(location("InputBuffer"), 0);
        glUniform1i(location("MaxCoCBuffer"), 1);
        glUniform1i(location("RWClosestCoCBuffer"), 0);
        glUniform1i(location("RWFarFieldBuffer"), 1);
        glUniform1i(location("RWNearFieldBuffer"), 2);
        glUniform2ui(location("BufferDimensions"), half.x, half.y);
        const glm::uvec4 tiles = convolve.value<glm::uvec4>("MaxCoCTiles");
        glUniform4ui(location("MaxCoCTiles"), tiles.x, tiles.y, tiles.z, tiles.w);
        for (const char* name : {"MaxBlurSize", "BokehBlend", "BokehAngle", "BokehShape", "RadiusScale"})
            glUniform1f(location(name), convolve.value<float>(name));
        glDispatchCompute((half.x + 7) / 8, (half.y + 7) / 8, 1);
        const std::vector<glm::vec4> referenceFields[] = {ReadTexture(targets[0], half.x, half.y),
                                                          ReadTexture(targets[1], half.x, half.y)};
        glDeleteTextures(2, targets);
        glDeleteTextures(1, &closest);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

        uint blurred = 0;
        for (uint field = 0; field < 2; ++field)
            for (size_t i = 0; i < referenceFields[field].size(); ++i)
            {
                const glm::vec4 expected = referenceFields[field][i];
                const glm::vec4 actual = effectFields[field][i];
                blurred += expected.a > 0.0f ? 1u : 0u;
                for (int channel = 0; channel < 4; ++channel)
                    ASSERT_EQ(actual[channel], expected[channel])
                        << (field ? "near" : "far") << " field at " << i % half.x << ", " << i / half.x << ", channel "
                        << channel;
            }
        EXPECT_GT(blurred, uint(half.x * half.y / 4)) << "the fields are mostly blurred";
    }
    glDeleteProgram(reference);
}

namespace
{
    // The fields' 3 x 3 box as it was first written, one pixel an invocation.
    const char* const REFERENCE_FILTER = R"(#version 450
        layout(local_size_x = 8, local_size_y = 8) in;
        layout(rgba16f) uniform readonly image2D InputImage;
        layout(rgba16f) uniform writeonly image2D OutputBuffer;
        uniform uvec2 BufferDimensions;
        void main()
        {
            const ivec2 size = ivec2(BufferDimensions);
            const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
            if (any(greaterThanEqual(texel, size)))
                return;
            vec4 sum = vec4(0.0);
            for (int y = -1; y <= 1; ++y)
                for (int x = -1; x <= 1; ++x)
                    sum += imageLoad(InputImage, clamp(texel + ivec2(x, y), ivec2(0), max(size - 1, ivec2(0))));
            imageStore(OutputBuffer, texel, sum / 9.0);
        })";
} // namespace

// The filter takes a column of pixels an invocation and boxes each field as one pixel an
// invocation did, bit for bit, at a half height that ends in a part column.
TEST_F(DepthOfFieldTest, TheFilterInColumnsBoxesEachFieldAsBefore)
{
    constexpr uint WIDTH = 150;
    constexpr uint HEIGHT = 94;
    MakeFrame(WIDTH, HEIGHT);
    FillRandomColours(5);
    FillDepth(WIDTH, HEIGHT, [](uint x, uint y) { return x < 40 ? 1.5f : 2.0f + 0.2f * float(x + y); });
    m_effect->m_useTAA = 0;
    m_effect->m_maxBlurSize = 40.0f;
    const std::vector<RecordedPass> passes = frame();
    ASSERT_GE(passes.size(), 9u);
    const size_t last = passes.size() - 1;
    const glm::uvec2 half = passes[last - 2].value<glm::uvec2>("BufferDimensions");
    EXPECT_EQ(half, glm::uvec2(75, 47));

    const GLuint reference = TestSupport::LinkComputeProgram(REFERENCE_FILTER);
    ASSERT_NE(reference, 0u);
    const SavedUnits saved;
    for (const size_t pass : {last - 2, last - 1})
    {
        SCOPED_TRACE(pass == last - 2 ? "far" : "near");
        GLuint target = 0;
        glCreateTextures(GL_TEXTURE_2D, 1, &target);
        glTextureStorage2D(target, 1, GL_RGBA16F, GLsizei(half.x), GLsizei(half.y));
        glUseProgram(reference);
        glBindImageTexture(0, passes[pass].texture("InputImage"), 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA16F);
        glBindImageTexture(1, target, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
        glUniform1i(glGetUniformLocation(reference, "InputImage"), 0);
        glUniform1i(glGetUniformLocation(reference, "OutputBuffer"), 1);
        glUniform2ui(glGetUniformLocation(reference, "BufferDimensions"), half.x, half.y);
        glDispatchCompute((half.x + 7) / 8, (half.y + 7) / 8, 1);
        const std::vector<glm::vec4> expected = ReadTexture(target, half.x, half.y);
        const std::vector<glm::vec4> actual = ReadTexture(passes[pass].texture("OutputBuffer"), half.x, half.y);
        glDeleteTextures(1, &target);
        EXPECT_NE(expected, ReadTexture(passes[pass].texture("InputImage"), half.x, half.y)) << "the box changes it";
        for (size_t i = 0; i < expected.size(); ++i)
            for (int channel = 0; channel < 4; ++channel)
                ASSERT_EQ(actual[i][channel], expected[i][channel])
                    << "at " << i % half.x << ", " << i / half.x << ", channel " << channel;
    }
    glDeleteProgram(reference);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

namespace
{
    // The combine as it was first written, one pixel an invocation, looking the fields up through
    // bilinear samplers that clamp at the edges.
    const char* const REFERENCE_COMBINE = R"(#version 450
        layout(local_size_x = 8, local_size_y = 8) in;
        layout(rgba16f) uniform image2D OutputBuffer;
        uniform sampler2D ClosestCoCBuffer;
        uniform sampler2D FarFieldBuffer;
        uniform sampler2D NearFieldBuffer;
        uniform uvec2 BufferDimensions;
        uniform float FieldBlendOffset;
        uniform float FieldBlendMultiply;
        uniform float FieldBlendPower;
        uniform float FieldBlendDebug;
        float FieldBlend(float circle)
        {
            const float o = FieldBlendOffset;
            const float m = FieldBlendMultiply;
            const float b = max((1.0 - m) * o, 1e-6);
            const float v = clamp((b - max(circle - o * m, 0.0)) / b, 0.0, 1.0);
            return 1.0 - pow(v, max(FieldBlendPower, 0.005));
        }
        void main()
        {
            const ivec2 size = ivec2(BufferDimensions);
            const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
            if (any(greaterThanEqual(texel, size)))
                return;
            const vec4 color = imageLoad(OutputBuffer, texel);
            const vec2 uv = (vec2(texel) + 0.5) / vec2(size);
            const float circle = textureLod(ClosestCoCBuffer, uv, 0.0).r;
            const vec4 far = textureLod(FarFieldBuffer, uv, 0.0);
            const vec4 near = textureLod(NearFieldBuffer, uv, 0.0);
            vec3 result = color.rgb;
            if (circle > 0.0 && far.a > 0.0)
                result = mix(result, far.rgb, FieldBlend(circle) * clamp(far.a, 0.0, 1.0));
            result = mix(result, near.rgb, clamp(near.a, 0.0, 1.0));
            if (FieldBlendDebug > 0.5)
                result = mix(result, vec3(1.0, 0.0, 1.0), 0.5 * (1.0 - FieldBlend(abs(circle))));
            imageStore(OutputBuffer, texel, vec4(result, color.a));
        })";
} // namespace

// The combine takes a 2 x 2 block of pixels an invocation and blends the fields' bilinear
// lookups into the frame as one pixel an invocation did through samplers: at odd sides, whose
// half is not a half of them (a block's second pixel may or may not reach the next half texel)
// and whose last column and row are a block's first, with and without focus peaking, and at even
// ones.
TEST_F(DepthOfFieldTest, TheCombineInBlocksBlendsTheFieldsAsBefore)
{
    struct Case
    {
        uint width, height;
        bool peaking;
    };
    const Case cases[] = {{151, 95, false}, {151, 95, true}, {96, 64, false}};
    const GLuint reference = TestSupport::LinkComputeProgram(REFERENCE_COMBINE);
    ASSERT_NE(reference, 0u);
    GLuint linear = 0;
    glCreateSamplers(1, &linear);
    glSamplerParameteri(linear, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(linear, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameteri(linear, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(linear, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.peaking ? ", peaking" : ""));
        MakeFrame(c.width, c.height);
        FillRandomColours(9);
        // Before the focus, in it and behind it, so that both fields blend in somewhere.
        FillDepth(c.width, c.height, [](uint x, uint y) {
            return x < 30 ? 0.6f : x < 60 ? 2.0f : 2.0f + 0.3f * float(x + y);
        });
        m_effect->m_useTAA = 0;
        m_effect->m_maxBlurSize = 30.0f;
        m_effect->m_fieldBlendDebug = c.peaking ? 1 : 0;
        const std::vector<glm::vec4> before = Read(Frame());
        const std::vector<RecordedPass> passes = frame();
        ASSERT_GE(passes.size(), 9u);
        const RecordedPass& combine = passes.back();
        EXPECT_EQ(combine.m_groups[0], ((c.width + 1) / 2 + 63) / 64) << "a block of 2 x 2 pixels an invocation";
        EXPECT_EQ(combine.m_groups[1], (c.height + 1) / 2);
        const std::vector<glm::vec4> after = Read(Frame());

        GLuint expectedFrame = 0;
        glCreateTextures(GL_TEXTURE_2D, 1, &expectedFrame);
        glTextureStorage2D(expectedFrame, 1, GL_RGBA16F, GLsizei(c.width), GLsizei(c.height));
        glTextureSubImage2D(expectedFrame, 0, 0, 0, GLsizei(c.width), GLsizei(c.height), GL_RGBA, GL_FLOAT,
                            before.data());
        {
            // The renderer shadows its bindings: what this plain GL binds is put back after it.
            const SavedUnits saved;
            glUseProgram(reference);
            const char* const fields[] = {"ClosestCoCBuffer", "FarFieldBuffer", "NearFieldBuffer"};
            for (GLuint unit = 0; unit < 3; ++unit)
            {
                glBindTextureUnit(unit, combine.texture(fields[unit]));
                glBindSampler(unit, linear);
                glUniform1i(glGetUniformLocation(reference, fields[unit]), GLint(unit));
            }
            glBindImageTexture(0, expectedFrame, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA16F);
            glUniform1i(glGetUniformLocation(reference, "OutputBuffer"), 0);
            glUniform2ui(glGetUniformLocation(reference, "BufferDimensions"), c.width, c.height);
            for (const char* name : {"FieldBlendOffset", "FieldBlendMultiply", "FieldBlendPower", "FieldBlendDebug"})
                glUniform1f(glGetUniformLocation(reference, name), combine.value<float>(name));
            glDispatchCompute((c.width + 7) / 8, (c.height + 7) / 8, 1);
        }
        const std::vector<glm::vec4> expected = ReadTexture(expectedFrame, c.width, c.height);
        glDeleteTextures(1, &expectedFrame);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

        uint changed = 0;
        for (size_t i = 0; i < expected.size(); ++i)
        {
            changed += expected[i] != before[i] ? 1u : 0u;
            for (int channel = 0; channel < 4; ++channel)
                ASSERT_EQ(after[i][channel], expected[i][channel])
                    << "at " << i % c.width << ", " << i / c.width << ", channel " << channel;
        }
        EXPECT_GT(changed, uint(expected.size() / 2)) << "the fields blend into most of the frame";
    }
    glDeleteSamplers(1, &linear);
    glDeleteProgram(reference);
}

// Each tile of the flattening holds the largest circle of confusion, before or behind the focus,
// of its 8 x 8 pixels of the steadied image, the pixels past the image's edge counting as none: at
// a half image of 75 x 47, whose last column and row of tiles are partial, over circles that
// change sign and size from pixel to pixel.
TEST_F(DepthOfFieldTest, EachTileHoldsTheLargestCircleOfItsPixels)
{
    constexpr uint WIDTH = 150;
    constexpr uint HEIGHT = 94;
    MakeFrame(WIDTH, HEIGHT);
    FillRandomColours(3);
    // A distance of its own at every pixel, so that each tile's largest circle lies at one pixel.
    uint seed = 17;
    FillDepth(WIDTH, HEIGHT, [&seed](uint, uint) {
        seed = seed * 1664525u + 1013904223u;
        return 4.75f + 0.55f * float(seed >> 8) / float(1u << 24);
    });
    m_effect->m_useTAA = 0;
    m_effect->m_focusDistance = 5.0f;
    const std::vector<RecordedPass> passes = frame();
    ASSERT_GE(passes.size(), 9u);
    const RecordedPass& flatten = passes[2];
    ASSERT_EQ(flatten.m_kernel, "FlattenCoC");
    const glm::uvec2 half = flatten.value<glm::uvec2>("BufferDimensions");
    ASSERT_EQ(half, glm::uvec2(75, 47));
    const glm::uvec2 tiles((half + 7u) / 8u);
    const std::vector<glm::vec4> image = ReadTexture(flatten.texture("InputImage"), half.x, half.y);
    const std::vector<glm::vec4> flattened = ReadTexture(flatten.texture("RWMaxCoCBuffer"), tiles.x, tiles.y);
    uint signs[2] = {};
    for (const glm::vec4& texel : image)
    {
        ++signs[texel.a < 0.0f ? 0 : 1];
        ASSERT_LT(std::abs(texel.a), 0.99f) << "no circle at the largest blur, where every tile would be alike";
    }
    EXPECT_GT(signs[0], 100u) << "circles before the focus";
    EXPECT_GT(signs[1], 100u) << "circles behind it";
    for (uint ty = 0; ty < tiles.y; ++ty)
        for (uint tx = 0; tx < tiles.x; ++tx)
        {
            float largest = 0.0f;
            for (uint y = ty * 8; y < std::min(ty * 8 + 8, half.y); ++y)
                for (uint x = tx * 8; x < std::min(tx * 8 + 8, half.x); ++x)
                    largest = std::max(largest, std::abs(image[size_t(y) * half.x + x].a));
            // Stored as a half float.
            ASSERT_NEAR(flattened[size_t(ty) * tiles.x + tx].r, largest, largest * 1e-3f) << tx << ", " << ty;
        }
}

// The half image: each texel the mean of its 2 x 2 pixels of the frame, summed row by row, and in
// alpha the circle of confusion of the nearest of their depths; on a frame of odd size the last
// column and row take the frame's edge twice, as the reads clamp there. Every block holds four
// different distances, so a wrong pixel, a wrong depth or the farthest instead of the nearest
// shows.
TEST_F(DepthOfFieldTest, TheHalfImageAveragesEachBlockAndTakesItsNearestDepth)
{
    constexpr uint WIDTH = 37;
    constexpr uint HEIGHT = 23;
    MakeFrame(WIDTH, HEIGHT);
    FillRandomColours(5);
    const auto distance = [](uint x, uint y) { return 4.0f + 3.0f * float((x + 2 * y + x * y) % 4) + 0.1f * float(x); };
    FillDepth(WIDTH, HEIGHT, distance);
    const std::vector<glm::vec4> source = Read(Frame());
    // A lens whose circles stay inside their clamp over these distances (a focus scale of 0.5).
    m_effect->m_focusDistance = 9.0f;
    m_effect->m_focalLength = 1.0f;
    m_effect->m_aperture = 4.0f;
    const std::vector<RecordedPass> passes = frame();
    ASSERT_FALSE(passes.empty());
    const RecordedPass& downsample = passes[0];
    ASSERT_EQ(downsample.m_kernel, "DownsampleDoF");
    const uint halfWidth = (WIDTH + 1) / 2;
    const uint halfHeight = (HEIGHT + 1) / 2;
    const std::vector<glm::vec4> half = ReadTexture(downsample.texture("OutputBuffer"), halfWidth, halfHeight);
    const float focusPoint = downsample.value<float>("FocusPoint");
    const float focusScale = downsample.value<float>("FocusScale");
    EXPECT_FLOAT_EQ(focusScale, 0.5f);
    size_t wrongColours = 0, wrongCircles = 0, inside = 0;
    for (uint y = 0; y < halfHeight; ++y)
        for (uint x = 0; x < halfWidth; ++x)
        {
            glm::vec3 color(0.0f);
            float nearest = FAR_PLANE;
            for (uint dy = 0; dy < 2; ++dy)
                for (uint dx = 0; dx < 2; ++dx)
                {
                    const uint sx = std::min(2 * x + dx, WIDTH - 1);
                    const uint sy = std::min(2 * y + dy, HEIGHT - 1);
                    color += glm::vec3(source[size_t(sy) * WIDTH + sx]);
                    nearest = std::min(nearest, distance(sx, sy));
                }
            const float circle = std::clamp(focusScale * (nearest - focusPoint) / nearest, -1.0f, 1.0f);
            const glm::vec4 found = half[size_t(y) * halfWidth + x];
            // Both stored as half floats: to their precision.
            wrongColours += glm::length(glm::vec3(found) - color * 0.25f) > 2e-3f;
            wrongCircles += std::abs(found.a - circle) > 2e-3f;
            inside += std::abs(circle) < 0.99f;
        }
    EXPECT_EQ(wrongColours, 0u);
    EXPECT_EQ(wrongCircles, 0u);
    EXPECT_GT(inside, size_t(halfWidth) * halfHeight / 2) << "the circles lie inside their clamp";
}
