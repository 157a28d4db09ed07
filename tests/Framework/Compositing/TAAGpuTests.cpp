#include "CompositingTestSupport.h"

#include "../ContainerTestSupport.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace Compositing;
using TestSupport::PassRecorder;
using TestSupport::RecordedPass;

namespace
{
    constexpr uint SIZE = 64;

    class TAATest : public TestSupport::CompositingGpuTest
    {
    protected:
        void SetUp() override
        {
            CompositingGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            m_taa = m_system.addComponent<TAA>();
            ASSERT_NE(m_taa, nullptr);
        }

        // One frame of the effect; its two passes.
        std::vector<RecordedPass> frame(bool execute = true)
        {
            PassRecorder recorder(execute);
            EXPECT_EQ(m_taa->postProcess(*m_scene), ERROR_CODE_NONE);
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
            EXPECT_EQ(recorder.passes().size(), 2u);
            return recorder.passes();
        }

        TAA* m_taa = nullptr;
    };
} // namespace

// The first frame at a size has no history, the next has; a new size starts over. Reproject
// reads the frame and last frame's history and writes the other history; Sharpen draws that
// history back into the frame.
TEST_F(TAATest, HistoryStartsEmptyAtEverySizeAndAlternates)
{
    m_taa->m_sharpenAmount = -1.0f;
    GLuint lastWritten = 0;
    for (const uint size : {SIZE, SIZE, SIZE / 2, SIZE / 2, SIZE / 2})
    {
        MakeFrame(size, size);
        const bool resized = lastWritten == 0 || TAA::s_historyBuffers[0].m_width != size;
        SCOPED_TRACE(testing::Message() << size << (resized ? ", new size" : ""));
        const std::vector<RecordedPass> passes = frame();
        ASSERT_EQ(passes.size(), 2u);
        const RecordedPass& reproject = passes[0];
        const RecordedPass& sharpen = passes[1];
        EXPECT_EQ(reproject.m_kernel, "Reproject");
        EXPECT_EQ(sharpen.m_kernel, "Sharpen");
        EXPECT_EQ(reproject.value<uint>("HasHistory"), resized ? 0u : 1u);
        EXPECT_EQ(reproject.value<float>("SharpenAmount"), 0.0f) << "a negative amount binds 0";
        EXPECT_EQ(reproject.value<glm::vec4>("BufferDimensions"),
                  glm::vec4(float(size), float(size), 1.0f / float(size), 1.0f / float(size)));
        using Rendering::GeometryBuffer;
        EXPECT_EQ(reproject.texture("DepthBuffer"), GeometryBuffer::Get(Rendering::GBUFFER_DEPTH).getTexture());
        EXPECT_EQ(reproject.texture("VelocityBuffer"),
                  GeometryBuffer::Get(Rendering::GBUFFER_VELOCITY).getTexture());
        EXPECT_EQ(reproject.texture("ColorBuffer"), Frame().getTexture());
        const GLuint read = reproject.texture("HistoryBuffer");
        const GLuint written = reproject.texture("RWHistoryBuffer");
        EXPECT_EQ(sharpen.texture("ColorBuffer"), written);
        EXPECT_EQ(GLuint(sharpen.m_target), Frame().getTexture());
        EXPECT_NE(read, 0u);
        EXPECT_NE(written, 0u);
        EXPECT_NE(read, written) << "no frame reads the history it writes";
        if (!resized)
        {
            EXPECT_EQ(read, lastWritten) << "this frame reads what the last one wrote";
        }
        for (const Rendering::Texture2D& history : TAA::s_historyBuffers)
        {
            EXPECT_EQ(history.m_width, size);
            EXPECT_EQ(history.m_height, size);
        }
        lastWritten = written;
    }
}

// Reproject takes 2 x 2 pixels an invocation in rows of 64 blocks: an odd-sized frame's last
// column and row of pixels are the first of their blocks, and the groups cover every block.
// Sharpen draws over the whole frame.
TEST_F(TAATest, PassesCoverAnOddFrame)
{
    const struct
    {
        uint width, height;
        GLuint groups[2];
    } cases[] = {
        {1921, 1081, {16, 541}}, // 961 x 541 blocks, in rows of 64
        {1920, 1080, {15, 540}}, // 960 x 540 blocks
        {17, 16, {1, 8}},        // 9 x 8 blocks
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        MakeFrame(c.width, c.height);
        const std::vector<RecordedPass> passes = frame(false);
        ASSERT_EQ(passes.size(), 2u);
        const RecordedPass& reproject = passes[0];
        EXPECT_EQ(reproject.m_groups[0], c.groups[0]);
        EXPECT_EQ(reproject.m_groups[1], c.groups[1]);
        EXPECT_EQ(reproject.m_groups[2], 1u);
        const RecordedPass& sharpen = passes[1];
        EXPECT_EQ(GLuint(sharpen.m_target), Frame().getTexture());
        EXPECT_EQ(sharpen.m_targetLevel, 0);
        EXPECT_EQ(sharpen.m_viewport[0], 0);
        EXPECT_EQ(sharpen.m_viewport[1], 0);
        EXPECT_EQ(sharpen.m_viewport[2], GLint(c.width));
        EXPECT_EQ(sharpen.m_viewport[3], GLint(c.height));
        EXPECT_FALSE(sharpen.m_blending);
    }
}

// With a motion of several pixels every pixel blends this frame with where it was last frame, in
// the history last frame wrote, never in one this frame is writing. The current image is a
// checkerboard of 0 and 1, so that the neighbourhood leaves any history value as it is.
TEST_F(TAATest, ReprojectionReadsLastFramesHistoryOnly)
{
    constexpr int SHIFT = 4;
    MakeFrame(SIZE, SIZE);
    m_taa->m_sharpenAmount = 0.0f;
    const auto ramp = [](uint x, uint y) { return glm::vec4(float(x) / SIZE, float(y) / SIZE, 0.5f, 1.0f); };
    const auto checkerboard = [](uint x, uint y)
    {
        const float v = float((x + y) % 2);
        return glm::vec4(v, 1.0f - v, v, 1.0f);
    };
    Fill(Frame(), ramp);
    frame();
    std::vector<glm::vec4> history = Read(Frame());
    ASSERT_NEAR(history[SIZE + 5].r, 5.0f / SIZE, 1e-3f) << "the first frame is its own history";

    SetVelocity(glm::vec2(float(SHIFT) / SIZE, 0.0f));
    for (int step = 0; step < 2; ++step)
    {
        SCOPED_TRACE(step);
        Fill(Frame(), checkerboard);
        frame();
        const std::vector<glm::vec4> result = Read(Frame());
        for (uint y = 0; y < SIZE; y += 7)
            for (uint x = 0; x < SIZE; ++x)
            {
                const glm::vec4 current = checkerboard(x, y);
                const glm::vec4 expected =
                    x < SHIFT ? current : 0.9f * history[y * SIZE + x - SHIFT] + 0.1f * current;
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(result[y * SIZE + x][c], expected[c], 3e-3f) << x << ", " << y << ", channel " << c;
            }
        history = result;
    }
}

// Every pixel of an odd-sized frame, borders and group seams included, against the blend worked
// out on the CPU: the 3 x 3 neighbourhood's range (edges clamped), the velocity of its nearest
// depth (the first in row order on a tie), last frame's image where the pixel was, clamped to the
// range; then the sharpening of that blend by its four neighbours (edges clamped). Colours are
// multiples of 1/64 and motions whole pixels, so that nothing depends on the half floats'
// rounding or on filtering between texels.
TEST_F(TAATest, ReprojectionMatchesTheBlendWorkedOutOnTheCpu)
{
    constexpr int WIDTH = 37;
    constexpr int HEIGHT = 29;
    std::mt19937 random(7);
    const auto level = [&random] { return float(random() % 65) / 64.0f; };
    std::vector<glm::vec4> previous(WIDTH * HEIGHT);
    std::vector<glm::vec4> current(WIDTH * HEIGHT);
    std::vector<float> depth(WIDTH * HEIGHT);
    std::vector<glm::ivec2> shift(WIDTH * HEIGHT);
    for (size_t i = 0; i < previous.size(); ++i)
    {
        previous[i] = glm::vec4(level(), level(), level(), 1.0f);
        current[i] = glm::vec4(level(), level(), level(), 1.0f);
        // Few depths, so that ties occur.
        depth[i] = float(random() % 4) / 4.0f + 0.125f;
        shift[i] = glm::ivec2(int(random() % 7) - 3, int(random() % 5) - 2);
    }
    const auto index = [](int x, int y) { return size_t(y) * WIDTH + size_t(x); };

    std::vector<glm::vec3> blend(WIDTH * HEIGHT);
    uint blended = 0;
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x)
        {
            const glm::vec3 color(current[index(x, y)]);
            glm::vec3 low = color;
            glm::vec3 high = color;
            glm::ivec2 nearest(x, y);
            float nearestDepth = depth[index(x, y)];
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                {
                    const int nx = std::clamp(x + dx, 0, WIDTH - 1);
                    const int ny = std::clamp(y + dy, 0, HEIGHT - 1);
                    low = glm::min(low, glm::vec3(current[index(nx, ny)]));
                    high = glm::max(high, glm::vec3(current[index(nx, ny)]));
                    if (depth[index(nx, ny)] < nearestDepth)
                    {
                        nearestDepth = depth[index(nx, ny)];
                        nearest = glm::ivec2(nx, ny);
                    }
                }
            const glm::ivec2 from = glm::ivec2(x, y) - shift[index(nearest.x, nearest.y)];
            blend[index(x, y)] = color;
            if (from.x >= 0 && from.y >= 0 && from.x < WIDTH && from.y < HEIGHT)
            {
                blend[index(x, y)] =
                    glm::mix(glm::clamp(glm::vec3(previous[index(from.x, from.y)]), low, high), color, 0.1f);
                ++blended;
            }
        }
    EXPECT_GT(blended, uint(WIDTH * HEIGHT / 2)) << "most pixels find their history";

    for (const float sharpen : {0.0f, 0.4f})
    {
        SCOPED_TRACE(testing::Message() << "sharpen " << sharpen);
        // Each amount starts from no history.
        ASSERT_EQ(TAA::Terminate(), ERROR_CODE_NONE);
        MakeFrame(WIDTH, HEIGHT);
        m_taa->m_sharpenAmount = sharpen;
        Fill(Frame(), [&](uint x, uint y) { return previous[index(int(x), int(y))]; });
        frame();

        Fill(Frame(), [&](uint x, uint y) { return current[index(int(x), int(y))]; });
        using Rendering::GeometryBuffer;
        glTextureSubImage2D(GeometryBuffer::Get(Rendering::GBUFFER_DEPTH).getTexture(), 0, 0, 0, WIDTH, HEIGHT,
                            GL_DEPTH_COMPONENT, GL_FLOAT, depth.data());
        Fill(GeometryBuffer::Get(Rendering::GBUFFER_VELOCITY),
             [&](uint x, uint y)
             {
                 const glm::ivec2 s = shift[index(int(x), int(y))];
                 return glm::vec4(float(s.x) / WIDTH, float(s.y) / HEIGHT, 0.0f, 0.0f);
             });
        frame();
        const std::vector<glm::vec4> result = Read(Frame());
        for (int y = 0; y < HEIGHT; ++y)
            for (int x = 0; x < WIDTH; ++x)
            {
                const auto at = [&](int nx, int ny)
                { return blend[index(std::clamp(nx, 0, WIDTH - 1), std::clamp(ny, 0, HEIGHT - 1))]; };
                const glm::vec3 center = at(x, y);
                const glm::vec3 neighbours = at(x - 1, y) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1);
                const glm::vec3 expected = glm::max(center + sharpen * (center - 0.25f * neighbours), glm::vec3(0.0f));
                // The blend is held in half floats; the mask scales its rounding by up to 1 + 2 x amount.
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(result[index(x, y)][c], expected[c], 3e-3f * (1.0f + 2.0f * sharpen))
                        << x << ", " << y << ", channel " << c;
            }
    }
}

// A slanted edge drawn with a different sub-pixel offset every frame: the pixels it crosses
// gather values between its two colours; pixels away from it keep theirs.
TEST_F(TAATest, AJitteredEdgeAccumulatesCoverage)
{
    MakeFrame(SIZE, SIZE);
    m_taa->m_sharpenAmount = 0.0f;
    const auto halton = [](uint index, uint base)
    {
        float result = 0.0f;
        float fraction = 1.0f / float(base);
        for (uint i = index; i > 0; i /= base, fraction /= float(base))
            result += fraction * float(i % base);
        return result;
    };
    // White right of the line x = 20 + 0.4 y.
    const auto edgeX = [](float y) { return 20.0f + 0.4f * y; };
    for (uint i = 1; i <= 16; ++i)
    {
        const float jitterX = halton(i, 2) - 0.5f;
        const float jitterY = halton(i, 3) - 0.5f;
        Fill(Frame(),
             [&](uint x, uint y)
             {
                 const float sampleX = float(x) + 0.5f + jitterX;
                 const float sampleY = float(y) + 0.5f + jitterY;
                 return sampleX > edgeX(sampleY) ? glm::vec4(1.0f) : glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
             });
        frame();
    }
    const std::vector<glm::vec4> result = Read(Frame());
    uint between = 0;
    for (uint y = 2; y < SIZE - 2; ++y)
    {
        const float edge = edgeX(float(y) + 0.5f);
        for (uint x = 0; x < SIZE; ++x)
        {
            const float value = result[y * SIZE + x].r;
            const float distance = float(x) + 0.5f - edge;
            if (distance < -2.0f)
                EXPECT_NEAR(value, 0.0f, 1e-3f) << x << ", " << y;
            else if (distance > 2.0f)
                EXPECT_NEAR(value, 1.0f, 1e-3f) << x << ", " << y;
            else if (value > 0.1f && value < 0.9f)
                ++between;
        }
    }
    EXPECT_GE(between, SIZE - 4) << "at least one partly covered pixel per row";
}

// The blend reaches Sharpen through the history, so the effect takes no scratch image: it runs
// in full with the texture cache gone, and the first frame leaves the frame sharpened only.
TEST_F(TAATest, NeedsNoScratchImage)
{
    MakeFrame(SIZE, SIZE);
    m_taa->m_sharpenAmount = 0.0f;
    Rendering::TextureCache::Destroy();
    Fill(Frame(), [](uint x, uint y) { return glm::vec4(float(x) / SIZE, float(y) / SIZE, 0.5f, 1.0f); });
    const std::vector<glm::vec4> before = Read(Frame());
    const std::vector<RecordedPass> passes = frame();
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[0].value<uint>("HasHistory"), 0u);
    const std::vector<glm::vec4> after = Read(Frame());
    for (size_t i = 0; i < after.size(); ++i)
        ASSERT_EQ(after[i], before[i]) << "a first frame without sharpening is its own image, texel " << i;
    ASSERT_EQ(Rendering::TextureCache::Create(), ERROR_CODE_NONE);
}
