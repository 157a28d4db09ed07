#include "Denoising/GIDenoiser.h"

#include "../ContainerTestSupport.h"
#include "../Rendering/DispatchLogTestSupport.h"
#include "../Rendering/GeometryBufferTestSupport.h"
#include "../Rendering/LightTestSupport.h"
#include "../Rendering/ReferenceDispatchTestSupport.h"

#include "Rendering/TextureCache.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace Rendering;
using Denoising::GIDenoiser;
using TestSupport::DispatchLog;
using TestSupport::LogCapture;

namespace
{
    // A frame of 100 x 70 pixels (7 x 5 tiles, the last ones partly outside) that stands still:
    // the same surface facing up now and before, nothing moving.
    class GIDenoiserTest : public TestSupport::GeometryBufferGpuTest
    {
    protected:
        static constexpr uint WIDTH = 100;
        static constexpr uint HEIGHT = 70;
        static constexpr size_t PIXELS = size_t(WIDTH) * HEIGHT;

        void SetUp() override
        {
            GeometryBufferGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            ASSERT_EQ(TextureCache::Create(), ERROR_CODE_NONE);
            ASSERT_EQ(GeometryBuffer::CreateBuffers(WIDTH, HEIGHT), ERROR_CODE_NONE);
            RenderInterface::BeginFramePools(GetFrameSlot());
            RenderInterface::s_camera = TestSupport::SquareCamera();
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            GeometryBuffer::s_previousViewMatrix = *matrices.m_view;
            for (uint& request : GeometryBuffer::s_bufferRequests)
                request = 0;
            FillDepth(std::vector<float>(PIXELS, 0.9f));
            FillTexture(GeometryBuffer::Get(GBUFFER_VELOCITY), {0.0f, 0.0f, 0.0f, 0.0f});
            for (const GBuffer normals : {GBUFFER_NORMAL, GBUFFER_PREVIOUS_NORMAL})
                FillTexture(GeometryBuffer::Get(normals), {0.5f, 1.0f, 0.5f, 0.0f});
            // Made now, as the targets above are, so that the tests count only the denoiser's textures.
            Output();
            ASSERT_EQ(m_input.create(WIDTH, HEIGHT, TEXEL_FORMAT_RGBA16F), ERROR_CODE_NONE);
        }

        void TearDown() override
        {
            m_denoiser.destroy();
            m_input.destroy();
            Denoising::g_giDenoiseProgram.resetBindings();
            Denoising::g_disocclusionMaskProgram.resetBindings();
            TextureCache::Destroy();
            GeometryBufferGpuTest::TearDown();
        }

        // The current and the previous depth.
        static void FillDepth(const std::vector<float>& depth)
        {
            for (const GBuffer target : {GBUFFER_DEPTH, GBUFFER_PREVIOUS_DEPTH})
                glTextureSubImage2D(GeometryBuffer::Get(target).getTexture(), 0, 0, 0, WIDTH, HEIGHT,
                                    GL_DEPTH_COMPONENT, GL_FLOAT, depth.data());
        }

        // Grey noise around a mean per pixel: every channel uniform in mean +- spread.
        void FillNoise(const std::vector<float>& means, float spread, uint seed)
        {
            std::mt19937 random(seed);
            std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
            std::vector<float> texels(PIXELS * 4);
            for (size_t i = 0; i < PIXELS; ++i)
            {
                for (int c = 0; c < 3; ++c)
                    texels[i * 4 + c] = means[i] + spread * unit(random);
                texels[i * 4 + 3] = 1.0f;
            }
            glTextureSubImage2D(m_input.getTexture(), 0, 0, 0, WIDTH, HEIGHT, GL_RGBA, GL_FLOAT, texels.data());
        }

        // The red channel of an RGBA16F image.
        static std::vector<float> Red(const TextureBase& texture)
        {
            const std::vector<float> texels = ReadTexture(texture, WIDTH, HEIGHT, 4);
            std::vector<float> red(PIXELS);
            for (size_t i = 0; i < PIXELS; ++i)
                red[i] = texels[i * 4];
            return red;
        }

        static void FillNaN(Texture2D& texture)
        {
            const float nan = std::nanf("");
            FillTexture(texture, {nan, nan, nan, nan});
        }

        static size_t CountNaN(const TextureBase& texture)
        {
            size_t count = 0;
            for (float value : ReadTexture(texture, WIDTH, HEIGHT, 4))
                count += std::isnan(value);
            return count;
        }

        static uint ReadWord(const BufferBase& buffer)
        {
            uint word = 0;
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glGetNamedBufferSubData(buffer.getBuffer(), 0, sizeof(word), &word);
            return word;
        }

        // What the application does between two turns: the frame pools start over.
        static void nextFrame()
        {
            RenderInterface::FenceFramePools(GetFrameSlot());
            RenderInterface::BeginFramePools(GetFrameSlot());
        }

        static double Mean(const std::vector<float>& values)
        {
            double sum = 0.0;
            for (float value : values)
                sum += value;
            return sum / double(values.size());
        }

        static double Variance(const std::vector<float>& values)
        {
            const double mean = Mean(values);
            double sum = 0.0;
            for (float value : values)
                sum += (value - mean) * (value - mean);
            return sum / double(values.size());
        }

        // The output target of the frame, as the photon gather hands it over.
        static Texture2D& Output() { return GeometryBuffer::Get(GBUFFER_DIFFUSE); }

        // A floor seen at a slant, its light growing up the frame, with a wall of its own depth
        // over the left third; returns the light's mean per pixel.
        static std::vector<float> FillWallBesideSlantedFloor()
        {
            std::vector<float> depth(PIXELS), means(PIXELS);
            for (size_t i = 0; i < PIXELS; ++i)
            {
                const float y = float(i / WIDTH) / float(HEIGHT);
                depth[i] = i % WIDTH < WIDTH / 3 ? 0.6f : 0.9f + 0.09f * y;
                means[i] = 0.3f + 0.4f * y;
            }
            FillDepth(depth);
            return means;
        }

        // Frames of a still floor under grey noise around 0.3, which grow its history; the noise
        // of frame i comes from seed + i. Callers wrap it in ASSERT_NO_FATAL_FAILURE.
        void settle(uint frames, uint seed)
        {
            for (uint frame = 0; frame < frames; ++frame)
            {
                FillNoise(std::vector<float>(PIXELS, 0.3f), 0.25f, seed + frame);
                ASSERT_EQ(m_denoiser.apply(m_input, Output()), ERROR_CODE_NONE) << frame;
                nextFrame();
            }
        }

        // Two frames of noisy light around the means against the reference, which must see both
        // blur passes of each give the same texels bit for bit, most of them lit.
        void ExpectTheReferencesBlur(TestSupport::ReferenceDispatch& reference, const std::vector<float>& means,
                                     uint seed)
        {
            for (uint frame = 0; frame < 2; ++frame)
            {
                FillNoise(means, 0.3f, seed + frame);
                ASSERT_EQ(m_denoiser.apply(m_input, Output()), ERROR_CODE_NONE) << frame;
                nextFrame();
            }
            reference.finish();
            EXPECT_EQ(reference.m_compared, 4u);
            EXPECT_EQ(reference.m_differing, 0u) << reference.m_firstDifference;
            EXPECT_GT(reference.m_written, reference.m_texels / 2);
        }

        GIDenoiser m_denoiser;
        Texture2D m_input;
    };
}

// One entry per 16 x 16 tile of the frame; the lists and the history follow the G-buffer.
TEST_F(GIDenoiserTest, TilesCoverTheFrame)
{
    const struct
    {
        uint width, height, tiles;
    } cases[] = {{1280, 720, 3600}, {1281, 721, 3726}, {1920, 1080, 8160}, {WIDTH, HEIGHT, 35}, {16, 16, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(GIDenoiser::GetTileCount(c.width, c.height), c.tiles) << c.width << "x" << c.height;

    ASSERT_EQ(m_denoiser.create(), ERROR_CODE_NONE);
    EXPECT_EQ(m_denoiser.m_historyBuffer.m_width, WIDTH);
    EXPECT_EQ(m_denoiser.m_historyBuffer.m_height, HEIGHT);
    EXPECT_EQ(m_denoiser.m_historyBuffer.getTexelFormat(), TEXEL_FORMAT_RGBA16F);
    EXPECT_EQ(m_denoiser.m_historyBuffer.m_samplerState, &SamplerState::s_nearestSamplerState);
    EXPECT_EQ(m_denoiser.m_blurTileBuffer.getElementCount(), 35u);
    EXPECT_EQ(m_denoiser.m_copyTileBuffer.getElementCount(), 35u);
    EXPECT_EQ(m_denoiser.m_blurSampleCountBuffer.getElementCount(), 1u);
    EXPECT_EQ(m_denoiser.getMemoryUsage(), uint64(WIDTH) * HEIGHT * 8 + 35 * 4 * 2 + 4);
    // A new history holds no frames, not whatever the driver left in it.
    for (float value : ReadTexture(m_denoiser.m_historyBuffer, WIDTH, HEIGHT, 4))
        ASSERT_EQ(value, 0.0f);

    EXPECT_EQ(m_denoiser.destroy(), ERROR_CODE_NONE);
    EXPECT_EQ(m_denoiser.m_historyBuffer.getTexture(), 0u);
    EXPECT_EQ(m_denoiser.getMemoryUsage(), 0u);

    // Without a history the buffers still go.
    ASSERT_EQ(m_denoiser.create(), ERROR_CODE_NONE);
    ASSERT_EQ(m_denoiser.m_historyBuffer.destroy(), ERROR_CODE_NONE);
    EXPECT_EQ(m_denoiser.destroy(), ERROR_CODE_NONE);
    for (const BufferBase* buffer :
         {&m_denoiser.m_blurTileBuffer, &m_denoiser.m_copyTileBuffer, &m_denoiser.m_blurSampleCountBuffer})
        EXPECT_EQ(buffer->getBuffer(), 0u);
}

// Refusals come in order, each before anything is dispatched or bound, with the state restored.
TEST_F(GIDenoiserTest, RefusalsComeInOrder)
{
    Texture2D smaller, missing, wrongSize;
    ASSERT_EQ(smaller.create(WIDTH - 1, HEIGHT, TEXEL_FORMAT_RGBA16F), ERROR_CODE_NONE);
    ASSERT_EQ(wrongSize.create(WIDTH - 1, HEIGHT, TEXEL_FORMAT_RGBA16F), ERROR_CODE_NONE);
    const struct
    {
        const char* name;
        bool created;
        Texture2D* input;
        Texture2D* output;
        ErrorCode code;
        const char* message;
    } cases[] = {
        {"not created", false, &m_input, &Output(), ERROR_CODE_NOT_INITIALIZED,
         "The global illumination filter was not created properly"},
        {"no input", true, &missing, &Output(), ERROR_CODE_INVALID_ARGUMENT,
         "The input and/or output buffer was not created properly; cannot filter"},
        {"no output", true, &m_input, &missing, ERROR_CODE_INVALID_ARGUMENT,
         "The input and/or output buffer was not created properly; cannot filter"},
        {"sizes differ", true, &m_input, &smaller, ERROR_CODE_INVALID_OPERATION,
         "The sizes of the input and output buffer must match for the global illumination filter"},
        {"not the frame's size", true, &wrongSize, &smaller, ERROR_CODE_INVALID_OPERATION,
         "The size of the buffers for the global illumination filter must match that of the geometry buffer"},
    };
    for (const auto& c : cases)
    {
        if (c.created)
            ASSERT_EQ(m_denoiser.create(), ERROR_CODE_NONE);
        else
            ASSERT_EQ(m_denoiser.destroy(), ERROR_CODE_NONE);
        const LogCapture log;
        const DispatchLog dispatches;
        EXPECT_EQ(m_denoiser.apply(*c.input, *c.output), c.code) << c.name;
        EXPECT_EQ(log.count(c.message), 1u) << c.name;
        EXPECT_TRUE(DispatchLog::s_entries.empty()) << c.name;
        EXPECT_EQ(RenderInterface::s_program, nullptr) << c.name;
    }
}

// On noisy flat light the first application blurs every tile: the noise drops, the mean stays,
// and every pixel of the output is written.
TEST_F(GIDenoiserTest, NoisyFlatLightComesOutSmoothWithItsMean)
{
    ASSERT_EQ(m_denoiser.create(), ERROR_CODE_NONE);
    FillNoise(std::vector<float>(PIXELS, 0.5f), 0.4f, 1);
    const std::vector<float> input = Red(m_input);
    FillNaN(Output());
    ASSERT_EQ(m_denoiser.apply(m_input, Output()), ERROR_CODE_NONE);
    EXPECT_EQ(CountNaN(Output()), 0u);
    const std::vector<float> output = Red(Output());
    EXPECT_NEAR(Mean(output), Mean(input), 0.02 * Mean(input));
    EXPECT_LT(Variance(output), Variance(input) * 0.1);
    EXPECT_EQ(ReadWord(m_denoiser.m_blurSampleCountBuffer), 35u) << "every tile is fresh and blurred";
    // The history is the output: the next frame starts from it.
    EXPECT_EQ(Red(m_denoiser.m_historyBuffer), output);
    EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_DIFFUSE], 0u) << "the output is the caller's to ask for";
}

// The blur stops at a depth edge: the pixels beside it keep their own side's light.
TEST_F(GIDenoiserTest, ADepthEdgeStaysSharp)
{
    ASSERT_EQ(m_denoiser.create(), ERROR_CODE_NONE);
    constexpr uint EDGE = 50;
    std::vector<float> depth(PIXELS), means(PIXELS);
    for (size_t i = 0; i < PIXELS; ++i)
    {
        const bool near = i % WIDTH < EDGE;
        depth[i] = near ? 0.5f : 0.95f;
        means[i] = near ? 0.2f : 0.8f;
    }
    FillDepth(depth);
    FillNoise(means, 0.1f, 2);
    ASSERT_EQ(m_denoiser.apply(m_input, Output()), ERROR_CODE_NONE);
    const std::vector<float> output = Red(Output());
    for (const uint x : {EDGE - 2, EDGE - 1, EDGE, EDGE + 1})
    {
        std::vector<float> column;
        for (uint y = 0; y < HEIGHT; ++y)
            column.push_back(output[size_t(y) * WIDTH + x]);
        EXPECT_NEAR(Mean(column), x < EDGE ? 0.2 : 0.8, 0.03) << "column " << x;
    }
}

// A floor seen at a slant from a camera 1.7 above it changes its distance from row to row, yet is
// one surface: it is smoothed across rows as well as along them.
TEST_F(GIDenoiserTest, AFloorSeenAtASlantIsSmoothedBothWays)
{
    ASSERT_EQ(m_denoiser.create(), ERROR_CODE_NONE);
    const Camera& camera = RenderInterface::s_camera;
    const float slope = std::tan(camera.m_fovY * 0.5f);
    std::vector<float> depth(PIXELS, 1.0f);
    std::vector<bool> floor(PIXELS, false);
    for (uint y = 0; y < HEIGHT / 2 - 2; ++y)
    {
        // The row's ray falls by this much per unit of distance along the view axis.
        const float fall = slope * (1.0f - (float(y) + 0.5f) / float(HEIGHT / 2));
        const float distance = 1.7f / fall;
        const float value =
            camera.m_far * (distance - camera.m_near) / (distance * (camera.m_far - camera.m_near));
        for (uint x = 0; x < WIDTH; ++x)
        {
            depth[size_t(y) * WIDTH + x] = value;
            floor[size_t(y) * WIDTH + x] = true;
        }
    }
    FillDepth(depth);
    FillNoise(std::vector<float>(PIXELS, 0.5f), 0.4f, 5);
    const std::vector<float> input = Red(m_input);
    ASSERT_EQ(m_denoiser.apply(m_input, Output()), ERROR_CODE_NONE);
    const std::vector<float> output = Red(Output());
    std::vector<float> floorInput, floorOutput;
    for (size_t i = 0; i < PIXELS; ++i)
        if (floor[i])
        {
            floorInput.push_back(input[i]);
            floorOutput.push_back(output[i]);
        }
    // A blur along the rows alone leaves about a tenth of the variance.
    EXPECT_LT(Variance(floorOutput), Variance(floorInput) * 0.03);
    EXPECT_NEAR(Mean(floorOutput), Mean(floorInput), 0.02 * Mean(floorInput));
}

// The passes run in order; the first blur reads the accumulation and writes the intermediate image
// horizontally, the second reads that and writes the output vertically; the output is never read.
// Afterwards nothing is bound and the six scratch textures are free again.
TEST_F(GIDenoiserTest, TheBlurPassesChainThroughTheIntermediateImage)
{
    ASSERT_EQ(m_denoiser.create(), ERROR_CODE_NONE);
    FillNoise(std::vector<float>(PIXELS, 0.5f), 0.4f, 3);
    struct Pass
    {
        std::string kernel;
        const TextureBase* read;
        const TextureBase* written;
        glm::ivec2 direction;
    };
    std::vector<Pass> passes;
    const Denoising::GIDenoiseProgram& program = Denoising::g_giDenoiseProgram;
    const DispatchLog dispatches;
    DispatchLog::s_observer = [&](const std::string& kernel) {
        glm::ivec2 direction;
        std::memcpy(&direction, program.m_bindings[program.m_blurDirection].m_value, sizeof(direction));
        passes.push_back({kernel, program.m_bindings[program.m_colorBuffer].getResource().m_resource,
                          program.m_bindings[program.m_rwColorBuffer].getResource().m_resource, direction});
    };
    const uint liveTextures = TextureBase::s_liveTextureCount;
    ASSERT_EQ(m_denoiser.apply(m_input, Output()), ERROR_CODE_NONE);
    const std::vector<std::string> expected = {"WriteDisocclusionMask", "ReprojectGI", "InitGIDenoiser", "BlurGITile",
                                               "CopyGITile", "BlurGITile", "CopyGITile"};
    EXPECT_EQ(DispatchLog::s_entries, expected);
    ASSERT_EQ(passes.size(), expected.size());
    const Pass& reproject = passes[1];
    EXPECT_EQ(reproject.read, &m_input);
    const TextureBase* accumulation = reproject.written;
    EXPECT_EQ(passes[3].read, accumulation);
    EXPECT_EQ(passes[3].direction, glm::ivec2(1, 0));
    const TextureBase* intermediate = passes[3].written;
    EXPECT_NE(intermediate, accumulation);
    EXPECT_NE(intermediate, &Output());
    EXPECT_EQ(passes[4].written, intermediate);
    EXPECT_EQ(passes[5].read, intermediate);
    EXPECT_EQ(passes[5].written, &Output());
    EXPECT_EQ(passes[5].direction, glm::ivec2(0, 1));
    EXPECT_EQ(passes[6].written, &Output());
    for (const Pass& pass : passes)
        EXPECT_NE(pass.read, &Output()) << pass.kernel;

    for (uint i = 0; i < program.m_count; ++i)
        EXPECT_EQ(program.m_bindings[i].m_type, uint(SHADER_PARAMETER_TYPE_NONE)) << program.m_bindings[i].m_name;
    EXPECT_EQ(RenderInterface::s_program, nullptr);
    EXPECT_EQ(TextureBase::s_liveTextureCount, liveTextures + 6) << "the scratch textures were made once";
    {
        const ScratchTexture<Texture2D> again[] = {{WIDTH, HEIGHT, TEXEL_FORMAT_RGBA16F},
                                                   {WIDTH, HEIGHT, TEXEL_FORMAT_RGBA16F},
                                                   {WIDTH, HEIGHT, TEXEL_FORMAT_R16F},
                                                   {WIDTH, HEIGHT, TEXEL_FORMAT_R16F},
                                                   {WIDTH, HEIGHT, TEXEL_FORMAT_R8},
                                                   {WIDTH, HEIGHT, TEXEL_FORMAT_RGBA32F}};
        EXPECT_EQ(TextureBase::s_liveTextureCount, liveTextures + 6) << "and are free to lend again";
    }
}

// A still frame grows its history: once it is long enough no tile needs the blur any more, every
// tile is copied, and still every pixel is written, now closer to the light than one frame's noise.
// Ground that the previous frame did not show starts again: its tiles, and only they, are blurred.
TEST_F(GIDenoiserTest, AStillFrameSettlesIntoCopiedTiles)
{
    ASSERT_EQ(m_denoiser.create(), ERROR_CODE_NONE);
    std::vector<uint> blurredTiles;
    for (uint frame = 0; frame < 20; ++frame)
    {
        FillNoise(std::vector<float>(PIXELS, 0.3f), 0.25f, 10 + frame);
        FillNaN(Output());
        ASSERT_EQ(m_denoiser.apply(m_input, Output()), ERROR_CODE_NONE) << "frame " << frame;
        ASSERT_EQ(CountNaN(Output()), 0u) << "frame " << frame;
        blurredTiles.push_back(ReadWord(m_denoiser.m_blurSampleCountBuffer));
        nextFrame();
    }
    EXPECT_EQ(blurredTiles.front(), 35u);
    EXPECT_EQ(blurredTiles.back(), 0u);
    const std::vector<float> output = Red(Output());
    EXPECT_NEAR(Mean(output), 0.3, 0.01);
    // One frame's noise has a deviation of 0.25 / sqrt(3), about 0.14.
    EXPECT_LT(std::sqrt(Variance(output)), 0.04);
    EXPECT_EQ(Red(m_denoiser.m_historyBuffer), output);

    // Columns 0 to 19 showed a nearer surface before: with the pixels beside them, the first two
    // tile columns (5 tiles each) are blurred.
    std::vector<float> previousDepth(PIXELS, 0.9f);
    for (size_t i = 0; i < PIXELS; ++i)
        if (i % WIDTH < 20)
            previousDepth[i] = 0.5f;
    glTextureSubImage2D(GeometryBuffer::Get(GBUFFER_PREVIOUS_DEPTH).getTexture(), 0, 0, 0, WIDTH, HEIGHT,
                        GL_DEPTH_COMPONENT, GL_FLOAT, previousDepth.data());
    FillNaN(Output());
    ASSERT_EQ(m_denoiser.apply(m_input, Output()), ERROR_CODE_NONE);
    EXPECT_EQ(ReadWord(m_denoiser.m_blurSampleCountBuffer), 10u);
    EXPECT_EQ(CountNaN(Output()), 0u);
    EXPECT_NEAR(Mean(Red(Output())), 0.3, 0.01);
}

// When the picture moves, each pixel takes its history from where the motion vectors say it was:
// light that moved 32 pixels to the right keeps its settled history, in place of the history of
// the light that stood there before. (The first frames' blur across the light's edge lingers in
// the history near it, so the pixels looked at were well away from it.)
TEST_F(GIDenoiserTest, HistoryFollowsTheMotionVectors)
{
    ASSERT_EQ(m_denoiser.create(), ERROR_CODE_NONE);
    constexpr uint SHIFT = 32;
    const auto pattern = [](uint edge) {
        std::vector<float> means(PIXELS);
        for (size_t i = 0; i < PIXELS; ++i)
            means[i] = i % WIDTH < edge ? 0.2f : 0.8f;
        return means;
    };
    FillNoise(pattern(40), 0.0f, 6);
    for (uint frame = 0; frame < 20; ++frame)
    {
        ASSERT_EQ(m_denoiser.apply(m_input, Output()), ERROR_CODE_NONE) << "frame " << frame;
        nextFrame();
    }
    FillNoise(pattern(40 + SHIFT), 0.0f, 7);
    FillTexture(GeometryBuffer::Get(GBUFFER_VELOCITY), {float(SHIFT) / float(WIDTH), 0.0f, 0.0f, 0.0f});
    ASSERT_EQ(m_denoiser.apply(m_input, Output()), ERROR_CODE_NONE);
    const std::vector<float> output = Red(Output());
    for (uint x = 44; x < 57; x += 4)
        for (uint y = 10; y < HEIGHT; y += 20)
            EXPECT_NEAR(output[size_t(y) * WIDTH + x], 0.2f, 0.02f) << "pixel " << x << ", " << y;
}

// A scratch texture the cache cannot give ends the application with code 7 before anything runs:
// the output keeps what it held, nothing stays bound, and the state is as before.
TEST_F(GIDenoiserTest, MissingScratchTexturesEndTheApplication)
{
    ASSERT_EQ(m_denoiser.create(), ERROR_CODE_NONE);
    FillNoise(std::vector<float>(PIXELS, 0.5f), 0.4f, 4);
    FillNaN(Output());
    TextureCache::Destroy();
    const LogCapture log;
    const DispatchLog dispatches;
    EXPECT_EQ(m_denoiser.apply(m_input, Output()), ERROR_CODE_OUT_OF_MEMORY);
    EXPECT_EQ(log.count("The global illumination filter has no 100x70 scratch textures"), 1u);
    EXPECT_TRUE(DispatchLog::s_entries.empty());
    EXPECT_EQ(CountNaN(Output()), PIXELS * 4);
    EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_DIFFUSE], 0u);
    EXPECT_EQ(RenderInterface::s_program, nullptr);
    const Denoising::GIDenoiseProgram& program = Denoising::g_giDenoiseProgram;
    for (uint i = 0; i < program.m_count; ++i)
        EXPECT_EQ(program.m_bindings[i].m_type, uint(SHADER_PARAMETER_TYPE_NONE)) << program.m_bindings[i].m_name;
    ASSERT_EQ(TextureCache::Create(), ERROR_CODE_NONE);
}

// The blur's sixteen taps written out give what its loop over them gave, bit for bit, at both of
// its passes over two frames of a slanted floor under noisy light with a wall of its own depth
// beside it: the loop as it was runs in the kernel's place before each dispatch, on the inputs
// the kernel gets.
TEST_F(GIDenoiserTest, TheBlursTapsWrittenOutGiveWhatTheirLoopGave)
{
    const std::string taps = TestSupport::ReferenceDispatch::Span("#define BLUR_TAP(i)", "#undef BLUR_TAP");
    const std::string loop = R"(    for (int i = -8; i <= 8; ++i)
    {
        const ivec2 neighbour = pixel + i * BlurDirection;
        if (i == 0 || any(lessThan(neighbour, ivec2(0))) || !InsideImage(neighbour))
            continue;
        const vec4 surface = imageLoad(BlurSurfaceImage, neighbour);
        const float neighbourDistance = surface.w;
        const vec3 neighbourNormal = surface.xyz;
        // One exponential for the distance and depth terms, and the normals' 32nd power by five
        // squarings: llvmpipe evaluates exp and pow as polynomials, for every tap.
        float facing = max(dot(neighbourNormal, normal), 0.0);
        for (int square = 0; square < NORMAL_POWER_SQUARINGS; ++square)
            facing *= facing;
        const float weight = exp(-float(i * i) / (2.0 * BLUR_SIGMA * BLUR_SIGMA) -
                                 abs(neighbourDistance - centerDistance) /
                                     (DEPTH_SIGMA * centerDistance * float(abs(i)))) *
                             facing;
        sum += imageLoad(ColorImage, neighbour).rgb * weight;
        weightSum += weight;
    }
)";
    ASSERT_EQ(m_denoiser.create(), ERROR_CODE_NONE);
    const std::vector<float> means = FillWallBesideSlantedFloor();
    const TestSupport::DispatchLog log;
    TestSupport::ReferenceDispatch reference("BlurGITile", "RWColorBuffer", {{taps, loop}});
    ExpectTheReferencesBlur(reference, means, 7);
}

// The blur reads each pixel's normal and view distance as the reprojection wrote them, and gives
// what it gave fetching the depth and the normal and decoding both at every tap, bit for bit, at
// both of its passes over two frames of a slanted floor under noisy light, with a wall of its own
// depth beside it and normals that lean across the frame: the fetches as they were run in the
// kernel's place before each dispatch, on the G-buffer's own depth and normals.
TEST_F(GIDenoiserTest, TheBlursSurfacesGiveWhatItsOwnFetchesGave)
{
    using TestSupport::ReferenceDispatch;
    ASSERT_EQ(m_denoiser.create(), ERROR_CODE_NONE);
    const std::vector<float> means = FillWallBesideSlantedFloor();
    std::vector<float> normals(PIXELS * 4);
    for (size_t i = 0; i < PIXELS; ++i)
    {
        const float x = float(i % WIDTH) / float(WIDTH);
        const float y = float(i / WIDTH) / float(HEIGHT);
        const float normal[4] = {0.2f + 0.6f * x, 0.9f - 0.2f * y, 0.5f + 0.3f * x * y, 0.0f};
        std::memcpy(&normals[i * 4], normal, sizeof(normal));
    }
    glTextureSubImage2D(GeometryBuffer::Get(GBUFFER_NORMAL).getTexture(), 0, 0, 0, WIDTH, HEIGHT, GL_RGBA, GL_FLOAT,
                        normals.data());
    const TestSupport::DispatchLog log;
    ReferenceDispatch reference(
        "BlurGITile", "RWColorBuffer",
        {{"layout(rgba32f) readonly uniform image2D BlurSurfaceImage;",
          "layout(rgba32f) readonly uniform image2D BlurSurfaceImage;\nuniform sampler2D DepthBuffer;\n"
          "layout(rgba8) readonly uniform image2D NormalImage;"},
         {ReferenceDispatch::Span("    const vec4 surface = imageLoad(BlurSurfaceImage, neighbour);",
                                  "    const vec3 neighbourNormal = surface.xyz;"),
          "    const float neighbourDistance = ViewDistance(texelFetch(DepthBuffer, neighbour, 0).r);\n"
          "    const vec3 neighbourNormal = DecodeNormal(imageLoad(NormalImage, neighbour).xyz);"},
         {ReferenceDispatch::Span("    const vec4 surface = imageLoad(BlurSurfaceImage, pixel);",
                                  "    const vec3 normal = surface.xyz;"),
          "    const float centerDistance = ViewDistance(texelFetch(DepthBuffer, pixel, 0).r);\n"
          "    const vec3 normal = DecodeNormal(imageLoad(NormalImage, pixel).xyz);"}});
    reference.bindSampler("DepthBuffer", GeometryBuffer::Get(GBUFFER_DEPTH).getTexture());
    reference.bindImage("NormalImage", GeometryBuffer::Get(GBUFFER_NORMAL).getTexture(), GL_RGBA8);
    reference.setUniform("NearFar", {RenderInterface::s_camera.m_near, RenderInterface::s_camera.m_far});
    ExpectTheReferencesBlur(reference, means, 11);
}

// Each pixel blurs as strongly as the strongest pixel of the 3 x 3 around it, the edges clamped:
// on a settled frame with a scatter of pixels the previous frame did not show, the classification
// writes exactly the largest of the nine strengths that the reprojection wrote, at every pixel.
TEST_F(GIDenoiserTest, EachPixelBlursAsStronglyAsTheStrongestAroundIt)
{
    ASSERT_EQ(m_denoiser.create(), ERROR_CODE_NONE);
    ASSERT_NO_FATAL_FAILURE(settle(6, 20));
    // Fresh ground in single pixels and pairs, some on the frame's edges and corners.
    std::vector<float> previousDepth(PIXELS, 0.9f);
    for (const glm::uvec2 spot : {glm::uvec2(0, 0), glm::uvec2(99, 69), glm::uvec2(0, 35), glm::uvec2(50, 0),
                                  glm::uvec2(17, 23), glm::uvec2(18, 23), glm::uvec2(60, 40), glm::uvec2(61, 42)})
        previousDepth[size_t(spot.y) * WIDTH + spot.x] = 0.5f;
    glTextureSubImage2D(GeometryBuffer::Get(GBUFFER_PREVIOUS_DEPTH).getTexture(), 0, 0, 0, WIDTH, HEIGHT,
                        GL_DEPTH_COMPONENT, GL_FLOAT, previousDepth.data());
    FillNoise(std::vector<float>(PIXELS, 0.3f), 0.25f, 30);

    const Denoising::GIDenoiseProgram& program = Denoising::g_giDenoiseProgram;
    const TextureBase* written = nullptr;
    const TextureBase* read = nullptr;
    std::vector<float> strengths, dilated;
    const DispatchLog dispatches;
    DispatchLog::s_observer = [&](const std::string& kernel) {
        if (kernel == "InitGIDenoiser")
        {
            read = program.m_bindings[program.m_blurMaskImage].getResource().m_resource;
            written = program.m_bindings[program.m_rwBlurMaskBuffer].getResource().m_resource;
        }
        else if (written && dilated.empty())
        {
            strengths = ReadTexture(*read, WIDTH, HEIGHT, 1);
            dilated = ReadTexture(*written, WIDTH, HEIGHT, 1);
        }
    };
    ASSERT_EQ(m_denoiser.apply(m_input, Output()), ERROR_CODE_NONE);
    ASSERT_EQ(dilated.size(), PIXELS);
    size_t strongest = 0, differing = 0;
    for (int y = 0; y < int(HEIGHT); ++y)
        for (int x = 0; x < int(WIDTH); ++x)
        {
            float expected = 0.0f;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    expected = std::max(expected, strengths[size_t(std::clamp(y + dy, 0, int(HEIGHT) - 1)) * WIDTH +
                                                            size_t(std::clamp(x + dx, 0, int(WIDTH) - 1))]);
            const float found = dilated[size_t(y) * WIDTH + size_t(x)];
            differing += std::memcmp(&found, &expected, sizeof(float)) != 0;
            strongest += found == 1.0f;
        }
    EXPECT_EQ(differing, 0u);
    // The eight fresh pixels reach 4 + 4 pixels in the corners, 6 + 6 on the edges, 12 around the
    // pair and 9 + 9 around the two diagonal neighbours, which share 2.
    EXPECT_EQ(std::count(strengths.begin(), strengths.end(), 1.0f), 8);
    EXPECT_EQ(strongest, 48u);
}

// A surface whose normal turned away from the one its pixel had a frame ago starts its history
// again, one that turned a little keeps it: after five still frames, the left columns face
// sideways and the middle ones lean by less than the tolerance; the next frame's history counts
// one frame on the left and six elsewhere.
TEST_F(GIDenoiserTest, ASurfaceThatTurnedAwayStartsItsHistoryAgain)
{
    ASSERT_EQ(m_denoiser.create(), ERROR_CODE_NONE);
    ASSERT_NO_FATAL_FAILURE(settle(5, 40));
    // Encoded as 0.5 + 0.5 n: sideways (+x), and up leaning about 29 degrees (cosine 0.87).
    std::vector<float> normals(PIXELS * 4);
    for (size_t i = 0; i < PIXELS; ++i)
    {
        const uint x = uint(i % WIDTH);
        const glm::vec4 encoded = x < 20 ? glm::vec4(1.0f, 0.5f, 0.5f, 0.0f)
                                  : x < 60 ? glm::vec4(0.75f, 0.95f, 0.5f, 0.0f)
                                           : glm::vec4(0.5f, 1.0f, 0.5f, 0.0f);
        std::memcpy(&normals[i * 4], &encoded, sizeof(encoded));
    }
    glTextureSubImage2D(GeometryBuffer::Get(GBUFFER_NORMAL).getTexture(), 0, 0, 0, WIDTH, HEIGHT, GL_RGBA, GL_FLOAT,
                        normals.data());
    FillNoise(std::vector<float>(PIXELS, 0.3f), 0.25f, 50);
    ASSERT_EQ(m_denoiser.apply(m_input, Output()), ERROR_CODE_NONE);
    const std::vector<float> history = ReadTexture(m_denoiser.m_historyBuffer, WIDTH, HEIGHT, 4);
    size_t wrong = 0;
    for (size_t i = 0; i < PIXELS; ++i)
        wrong += history[i * 4 + 3] != (i % WIDTH < 20 ? 1.0f : 6.0f);
    EXPECT_EQ(wrong, 0u);
}
