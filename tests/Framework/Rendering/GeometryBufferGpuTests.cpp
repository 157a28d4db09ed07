#include "../ContainerTestSupport.h"
#include "GeometryBufferTestSupport.h"

#include "Rendering/RenderInterface.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace Rendering;
using TestSupport::LogCapture;

namespace
{
    using GeometryBufferTest = TestSupport::GeometryBufferGpuTest;

    GLint InternalFormat(const TextureBase& texture)
    {
        GLint format = 0;
        glGetTextureLevelParameteriv(texture.getTexture(), 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
        return format;
    }

    // The buffers that exist once, whatever the size: their GL names.
    std::vector<uint> OnceOnlyNames()
    {
        return {GeometryBuffer::s_shadowSplitBuffer.getBuffer(), GeometryBuffer::s_shadowMatrixBuffer.getBuffer(),
                GeometryBuffer::s_shadowMapDummy.getTexture(),    GeometryBuffer::s_shadowSamplerState.getSampler(),
                GeometryBuffer::s_rankingTileBuffer.getBuffer(),  GeometryBuffer::s_scramblingTileBuffer.getBuffer(),
                GeometryBuffer::s_sobolBuffer.getBuffer()};
    }

    // The lazily created resources: their GL names.
    std::vector<uint> LazyNames()
    {
        return {GeometryBuffer::s_brdfBuffer.getTexture(),     GeometryBuffer::s_environmentBuffer.getTexture(),
                GeometryBuffer::s_irradianceBuffer.getTexture(), GeometryBuffer::s_ltcAmpBuffer.getTexture(),
                GeometryBuffer::s_ltcMatBuffer.getTexture(),    GeometryBuffer::s_lightBuffer.getBuffer(),
                GeometryBuffer::s_areaLightBuffer.getBuffer(),  GeometryBuffer::s_lightCullBuffer.getBuffer()};
    }

    // What the first frames make when they have lights and a program reads the noise.
    ErrorCode MakeLazyResources()
    {
        CHECK(GeometryBuffer::FlushAllocFlags());
        CHECK(GeometryBuffer::CreateLightBuffers());
        CHECK(GeometryBuffer::CreateLightListBuffer());
        CHECK(GeometryBuffer::CreateRandomBuffer());
        return ERROR_CODE_NONE;
    }

    std::vector<GraphicsPipelineState*> PipelineStates()
    {
        return {GeometryBuffer::s_depthNormalPipelineState,      GeometryBuffer::s_depthNormalVelocityPipelineState,
                GeometryBuffer::s_opaquePipelineState,           GeometryBuffer::s_opaqueReflectionsPipelineState,
                GeometryBuffer::s_velocityPipelineState,         GeometryBuffer::s_skyPipelineState,
                GeometryBuffer::s_historyPipelineState,          GeometryBuffer::s_reflectionsPipelineState,
                GeometryBuffer::s_previousColorPipelineState,    GeometryBuffer::s_debugGBuffersPipelineState,
                GeometryBuffer::s_debugLightCountPipelineState,  GeometryBuffer::s_debugDepthBoundsPipelineState,
                GeometryBuffer::s_debugViewFrustumPipelineState, GeometryBuffer::s_debugShadowsPipelineState};
    }

    // A DDS image: the 128-byte legacy header, then the pixel bytes.
    std::string MakeDds(uint width, uint height, uint pixelFormatFlags, uint fourCC, uint bitCount, uint redMask,
                        size_t pixelBytes)
    {
        std::string file(128 + pixelBytes, '\0');
        const auto put = [&](size_t offset, uint value) { std::memcpy(&file[offset], &value, 4); };
        std::memcpy(&file[0], "DDS ", 4);
        put(4, 124);
        put(8, 0x1007);
        put(12, height);
        put(16, width);
        put(76, 32);
        put(80, pixelFormatFlags);
        put(84, fourCC);
        put(88, bitCount);
        put(92, redMask);
        put(108, 0x1000);
        for (size_t i = 128; i < file.size(); ++i)
            file[i] = char(i * 7);
        return file;
    }

    constexpr uint FOURCC_FLAG = 4;
    constexpr uint RGBA16F = 113;
    constexpr uint DXT1 = 0x31545844;

    // Replaces a table of the suite's media root for the scope.
    class LookupTableFile
    {
    public:
        LookupTableFile(const std::filesystem::path& root, const char* name, const std::string* content)
            : m_path(root / name)
        {
            std::ifstream original(m_path, std::ios::binary);
            m_saved.assign(std::istreambuf_iterator<char>(original), std::istreambuf_iterator<char>());
            if (content)
                std::ofstream(m_path, std::ios::binary) << *content;
            else
                std::filesystem::remove(m_path);
        }
        ~LookupTableFile() { std::ofstream(m_path, std::ios::binary) << m_saved; }

    private:
        std::filesystem::path m_path;
        std::string m_saved;
    };
} // namespace

// Every window-size resource follows the buffer size, and the tiles cover it in 16 x 16 pixels;
// the sizes change in sequence, as a window's render size does.
TEST_F(GeometryBufferTest, ResourcesFollowTheBufferSize)
{
    const struct
    {
        uint width;
        uint height;
        glm::uvec2 tiles;
    } cases[] = {
        {1920, 1080, {120, 68}}, {1, 1, {1, 1}}, {64, 64, {4, 4}}, {65, 33, {5, 3}}, {17, 300, {2, 19}},
    };
    static const GLint s_formats[GBUFFER_COUNT] = {GL_RGBA16F, GL_RGBA16F, GL_RGBA16F, GL_R16F, GL_RGBA16F,
                                                   GL_RGBA8,   GL_RGBA8,   GL_RG16F,   GL_DEPTH_COMPONENT32F,
                                                   GL_RGBA16F, GL_RGBA8,   GL_RGBA8,   GL_RG16F,
                                                   GL_DEPTH_COMPONENT32F};
    for (const auto& c : cases)
    {
        const std::string name = std::to_string(c.width) + " x " + std::to_string(c.height);
        ASSERT_EQ(GeometryBuffer::CreateBuffers(c.width, c.height), ERROR_CODE_NONE) << name;
        ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE) << name;
        EXPECT_EQ(GeometryBuffer::GetBufferWidth(), c.width) << name;
        EXPECT_EQ(GeometryBuffer::GetBufferHeight(), c.height) << name;
        for (uint i = 0; i < GBUFFER_COUNT; ++i)
        {
            const Texture2D& target = GeometryBuffer::Get(GBuffer(i));
            EXPECT_EQ(target.m_width, c.width) << name << ", target " << i;
            EXPECT_EQ(target.m_height, c.height) << name << ", target " << i;
            EXPECT_EQ(InternalFormat(target), s_formats[i]) << name << ", target " << i;
            EXPECT_EQ(target.m_samplerState, &SamplerState::s_nearestSamplerState) << name << ", target " << i;
        }
        // The shadow buffer waits for the first frame with shadow casters.
        EXPECT_EQ(GeometryBuffer::s_shadowBuffer.getTexture(), 0u) << name;
        ASSERT_EQ(GeometryBuffer::CreateShadowBuffer(), ERROR_CODE_NONE) << name;
        EXPECT_NE(GeometryBuffer::s_shadowBuffer.getTexture(), 0u) << name;
        EXPECT_EQ(GeometryBuffer::s_shadowBuffer.m_width, c.width) << name;
        EXPECT_EQ(GeometryBuffer::s_shadowBuffer.m_height, c.height) << name;
        EXPECT_EQ(GeometryBuffer::s_shadowBuffer.m_sliceCount, 1u) << name;
        ASSERT_EQ(GeometryBuffer::CreateRandomBuffer(), ERROR_CODE_NONE) << name;
        EXPECT_GE(GeometryBuffer::s_randomBuffer.getElementCount(), c.width * c.height) << name;
        EXPECT_EQ(GeometryBuffer::s_tileCount, c.tiles) << name;
        const uint tiles = c.tiles.x * c.tiles.y;
        EXPECT_EQ(GeometryBuffer::s_tileBuffer.getElementCount(), tiles) << name;
        EXPECT_EQ(GeometryBuffer::s_depthBoundsBuffer.getElementCount(), tiles) << name;
        // The light lists wait for the first frame that culls lights, at the size of that moment.
        EXPECT_EQ(GeometryBuffer::s_lightListBuffer.getBuffer(), 0u) << name;
        ASSERT_EQ(GeometryBuffer::CreateLightListBuffer(), ERROR_CODE_NONE) << name;
        EXPECT_EQ(GeometryBuffer::s_lightListBuffer.getElementCount(), tiles * 256) << name;
        EXPECT_EQ(GeometryBuffer::s_zBinBuffer.getElementCount(), 8192u) << name;
        EXPECT_EQ(Program::s_sharedResources.m_tileCount, c.tiles) << name;
        for (GraphicsPipelineState* state : PipelineStates())
            ASSERT_NE(state, nullptr) << name;
        EXPECT_EQ(GeometryBuffer::s_opaquePipelineState->m_targetWidth, c.width) << name;
    }
}

// The lazily created resources come with the first frame, with their sizes and samplers; the
// light buffers wait for the first light.
TEST_F(GeometryBufferTest, TheFirstFrameCreatesTheLazyResources)
{
    EXPECT_EQ(GeometryBuffer::s_allocFlags, 0x0F);
    ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE);
    EXPECT_EQ(GeometryBuffer::s_allocFlags, GeometryBuffer::ALLOC_FLAG_LIGHTS);
    for (const BufferBase* buffer : {static_cast<const BufferBase*>(&GeometryBuffer::s_lightBuffer),
                                     static_cast<const BufferBase*>(&GeometryBuffer::s_areaLightBuffer),
                                     static_cast<const BufferBase*>(&GeometryBuffer::s_lightCullBuffer)})
        EXPECT_EQ(buffer->getBuffer(), 0u);
    ASSERT_EQ(GeometryBuffer::CreateLightBuffers(), ERROR_CODE_NONE);
    EXPECT_EQ(GeometryBuffer::s_allocFlags, 0);
    EXPECT_EQ(GeometryBuffer::s_brdfBuffer.m_width, 512u);
    EXPECT_EQ(InternalFormat(GeometryBuffer::s_brdfBuffer), GL_RG16F);
    EXPECT_EQ(GeometryBuffer::s_environmentBuffer.m_size, 128u);
    EXPECT_EQ(GeometryBuffer::s_environmentBuffer.getMipCount(), 5u);
    EXPECT_EQ(GeometryBuffer::s_irradianceBuffer.m_size, 32u);
    EXPECT_EQ(GeometryBuffer::s_ltcAmpBuffer.m_width, 64u);
    EXPECT_EQ(InternalFormat(GeometryBuffer::s_ltcMatBuffer), GL_RGBA16F);
    for (const TextureBase* texture : {static_cast<const TextureBase*>(&GeometryBuffer::s_brdfBuffer),
                                       static_cast<const TextureBase*>(&GeometryBuffer::s_environmentBuffer),
                                       static_cast<const TextureBase*>(&GeometryBuffer::s_ltcAmpBuffer)})
        EXPECT_EQ(texture->m_samplerState, &SamplerState::s_linearSamplerState);
    EXPECT_EQ(GeometryBuffer::s_lightBuffer.getElementCount(), SceneConfig::MAX_LIGHT_COUNT);
    EXPECT_EQ(GeometryBuffer::s_areaLightBuffer.getElementCount(), SceneConfig::MAX_LIGHT_COUNT);
    EXPECT_EQ(GeometryBuffer::s_lightBuffer.getElementSize(), 64u);
    EXPECT_EQ(GeometryBuffer::s_lightCullBuffer.getElementSize(), 16u);

    // The tables arrive as the file holds them.
    std::ifstream file(std::filesystem::path(SOURCE_ROOT) / GeometryBuffer::LTC_MAT_FILE, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 128u + 64 * 64 * 8);
    std::vector<uint16> texels(64 * 64 * 4);
    glGetTextureImage(GeometryBuffer::s_ltcMatBuffer.getTexture(), 0, GL_RGBA, GL_HALF_FLOAT,
                      GLsizei(texels.size() * 2), texels.data());
    EXPECT_EQ(std::memcmp(texels.data(), bytes.data() + 128, texels.size() * 2), 0);

    // The split-sum table: a smooth surface seen head-on reflects its specular colour, seen at
    // a grazing angle mostly white (Fresnel), and scale and bias never add up to more than one.
    const std::vector<float> brdf = ReadTexture(GeometryBuffer::s_brdfBuffer, 512, 512, 2);
    const auto at = [&](uint x, uint y) { return glm::vec2(brdf[(y * 512 + x) * 2], brdf[(y * 512 + x) * 2 + 1]); };
    EXPECT_NEAR(at(511, 0).x, 1.0f, 0.02f);
    EXPECT_NEAR(at(511, 0).y, 0.0f, 0.02f);
    for (const glm::uvec2 texel : {glm::uvec2(0, 0), glm::uvec2(100, 400), glm::uvec2(511, 511), glm::uvec2(256, 256)})
        EXPECT_LE(at(texel.x, texel.y).x + at(texel.x, texel.y).y, 1.02f) << texel.x << ", " << texel.y;
    EXPECT_GT(at(30, 0).y, 0.5f);
}

// A second creation at the same size keeps what exists once, re-creates the targets and the
// pipeline states, and releases the old states' framebuffers.
TEST_F(GeometryBufferTest, RecreatingAtTheSameSizeKeepsOnceOnlyResourcesAndLeaksNoFramebuffers)
{
    ASSERT_EQ(MakeLazyResources(), ERROR_CODE_NONE);
    const std::vector<uint> onceOnly = OnceOnlyNames();
    const std::vector<uint> lazy = LazyNames();
    const uint randomBuffer = GeometryBuffer::s_randomBuffer.getBuffer();
    const uint color = GeometryBuffer::Get(GBUFFER_COLOR).getTexture();
    const uint framebuffers = Rendering::Internal::GetFramebufferCount();

    for (uint round = 0; round < 3; ++round)
    {
        ASSERT_EQ(GeometryBuffer::CreateBuffers(SIZE, SIZE), ERROR_CODE_NONE) << "round " << round;
        EXPECT_EQ(OnceOnlyNames(), onceOnly) << "round " << round;
        EXPECT_EQ(LazyNames(), lazy) << "round " << round;
        EXPECT_EQ(GeometryBuffer::s_randomBuffer.getBuffer(), randomBuffer) << "round " << round;
        EXPECT_EQ(Rendering::Internal::GetFramebufferCount(), framebuffers) << "round " << round;
        EXPECT_TRUE(RenderPass::s_renderPassesCreated) << "round " << round;
    }
    EXPECT_NE(GeometryBuffer::Get(GBUFFER_COLOR).getTexture(), color);
    // The states were rebuilt against the new targets.
    const Rendering::Internal::FramebufferEntry* entry =
        Rendering::Internal::FindFramebufferEntry(GeometryBuffer::s_opaquePipelineState->getFramebuffer());
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->m_valid);
    EXPECT_EQ(entry->m_colorKeys[0].m_texture, GeometryBuffer::Get(GBUFFER_COLOR).getTexture());
    EXPECT_NE(static_cast<DefaultRenderPass*>(RenderPass::s_renderPasses[0])->m_pipelineState, nullptr);
}

// A resize keeps the lazy resources, re-creates the tile buffers on the next frame and drops
// the light lists until a frame culls lights again. The random buffer only grows, on its next
// use: a larger size gets fresh values, a smaller one keeps the buffer.
TEST_F(GeometryBufferTest, ResizeRebuildsTheWindowSizeResources)
{
    ASSERT_EQ(MakeLazyResources(), ERROR_CODE_NONE);
    const std::vector<uint> lazy = LazyNames();
    const std::vector<uint> small = TestSupport::ReadBuffer<uint>(GeometryBuffer::s_randomBuffer);

    ASSERT_EQ(GeometryBuffer::CreateBuffers(96, 80), ERROR_CODE_NONE);
    EXPECT_TRUE(GeometryBuffer::s_allocFlags & GeometryBuffer::ALLOC_FLAG_TILES);
    ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE);
    EXPECT_EQ(LazyNames(), lazy);
    EXPECT_EQ(GeometryBuffer::s_tileBuffer.getElementCount(), 6u * 5u);
    EXPECT_EQ(GeometryBuffer::s_lightListBuffer.getBuffer(), 0u);
    ASSERT_EQ(GeometryBuffer::CreateLightListBuffer(), ERROR_CODE_NONE);
    EXPECT_EQ(GeometryBuffer::s_lightListBuffer.getElementCount(), 6u * 5u * 256u);
    EXPECT_EQ(TestSupport::ReadBuffer<uint>(GeometryBuffer::s_randomBuffer), small);
    ASSERT_EQ(GeometryBuffer::CreateRandomBuffer(), ERROR_CODE_NONE);
    const std::vector<uint> large = TestSupport::ReadBuffer<uint>(GeometryBuffer::s_randomBuffer);
    ASSERT_EQ(large.size(), 96u * 80u);
    EXPECT_NE(std::vector<uint>(large.begin(), large.begin() + small.size()), small);
    for (uint value : large)
        ASSERT_GE(value, 3u);

    const uint randomBuffer = GeometryBuffer::s_randomBuffer.getBuffer();
    ASSERT_EQ(GeometryBuffer::CreateBuffers(32, 32), ERROR_CODE_NONE);
    ASSERT_EQ(GeometryBuffer::CreateRandomBuffer(), ERROR_CODE_NONE);
    EXPECT_EQ(GeometryBuffer::s_randomBuffer.getBuffer(), randomBuffer);
    EXPECT_EQ(TestSupport::ReadBuffer<uint>(GeometryBuffer::s_randomBuffer), large);
}

// Without memory for its values the random buffer is still made, and the failure is logged.
TEST_F(GeometryBufferTest, TheRandomBufferIsMadeWithoutValuesWhenTheirBlockFails)
{
    struct RefuseRandomValues
    {
        static void* Allocate(size_t bytes) { return bytes == 128 * 128 * 4 ? nullptr : std::malloc(bytes); }
    };
    ASSERT_EQ(GeometryBuffer::CreateBuffers(128, 128), ERROR_CODE_NONE);
    LogCapture log;
    const Memory::AllocateFunction saved = Memory::g_allocate;
    Memory::g_allocate = &RefuseRandomValues::Allocate;
    const ErrorCode code = GeometryBuffer::CreateRandomBuffer();
    Memory::g_allocate = saved;
    ASSERT_EQ(code, ERROR_CODE_NONE);
    EXPECT_EQ(log.count("Failed to allocate memory block of 65536 bytes (64kB)"), 1u);
    EXPECT_EQ(GeometryBuffer::s_randomBuffer.getElementCount(), 128u * 128u);
}

namespace
{
    // Copies the shared per-pixel noise into its output.
    class NoiseReaderProgram : public ProgramDeclaration<NoiseReaderProgram>
    {
    public:
        static constexpr const char* s_name = "NoiseReader";

        NoiseReaderProgram() { declare(); }

        void declareParameters() { DeclareParameter(m_outputIndex, "Output", SHADER_PARAMETER_ACCESS_WRITE); }

        uint m_outputIndex;
    };
} // namespace

// The per-pixel noise is made at the buffer size for the first program that reads it, before
// that program's bindings, so that its first dispatch already reads the values; later
// installations keep it.
TEST_F(GeometryBufferTest, TheNoiseIsMadeForTheFirstProgramThatReadsIt)
{
    s_suiteMedia->install("NoiseReader.comp");
    NoiseReaderProgram program;
    ReloadSources(program);
    static const Kernel s_copyNoise("CopyNoise", 64);
    StorageBuffer<uint> output;
    ASSERT_EQ(output.create(64), ERROR_CODE_NONE);
    ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE);
    EXPECT_EQ(GeometryBuffer::s_randomBuffer.getBuffer(), 0u) << "before the first reader";

    uint noise = 0;
    for (const char* installation : {"first installation", "second installation"})
    {
        program.getParameter(program.m_outputIndex).setBuffer(&output);
        Dispatch(program, s_copyNoise, 1);
        ASSERT_NE(GeometryBuffer::s_randomBuffer.getBuffer(), 0u) << installation;
        if (noise == 0)
            noise = GeometryBuffer::s_randomBuffer.getBuffer();
        EXPECT_EQ(GeometryBuffer::s_randomBuffer.getBuffer(), noise) << installation;
        EXPECT_EQ(GeometryBuffer::s_randomBuffer.getElementCount(), SIZE * SIZE) << installation;
        const std::vector<uint> values = TestSupport::ReadBuffer<uint>(GeometryBuffer::s_randomBuffer);
        const std::vector<uint> copied = TestSupport::ReadBuffer<uint>(output);
        EXPECT_EQ(copied, std::vector<uint>(values.begin(), values.begin() + 64)) << installation;
        for (uint value : copied)
            ASSERT_GE(value, 3u) << installation;
        program.resetBindings();
    }
}

// Changing the number of lights per tile re-creates the tile buffers and nothing else; the
// light lists come back at the new count.
TEST_F(GeometryBufferTest, AChangedLightCountPerTileRecreatesOnlyTheTileBuffers)
{
    ASSERT_EQ(MakeLazyResources(), ERROR_CODE_NONE);
    const std::vector<uint> lazy = LazyNames();
    const uint tileBuffer = GeometryBuffer::s_tileBuffer.getBuffer();
    GeometryBuffer::s_maxLightCountPerTile = 32;
    GeometryBuffer::s_allocFlags |= GeometryBuffer::ALLOC_FLAG_TILES;
    ErrorCode code = GeometryBuffer::FlushAllocFlags();
    if (code == ERROR_CODE_NONE)
        code = GeometryBuffer::CreateLightListBuffer();
    const uint lightList = GeometryBuffer::s_lightListBuffer.getElementCount();
    GeometryBuffer::s_maxLightCountPerTile = 256;
    ASSERT_EQ(code, ERROR_CODE_NONE);
    EXPECT_EQ(lightList, 16u * 32u);
    EXPECT_EQ(Program::s_sharedResources.m_maxLightCountPerTile, 32u);
    EXPECT_NE(GeometryBuffer::s_tileBuffer.getBuffer(), tileBuffer);
    EXPECT_EQ(LazyNames(), lazy);
}

// Each frame ages the request counters; the velocity target is cleared once, on the frame its
// counter reaches zero, so that motion nobody refreshes reads as none.
TEST_F(GeometryBufferTest, VelocityIsClearedOnceWhenNoPassRequestsIt)
{
    const Texture2D& velocity = GeometryBuffer::Get(GBUFFER_VELOCITY);
    const struct
    {
        const char* name;
        bool refill;
        uint counterAfter;
        float expected;
    } frames[] = {
        {"first frame", true, 1, 0.5f},
        {"second frame", false, 0, 0.0f},
        {"third frame", true, 0, 0.5f},
        {"fourth frame", false, 0, 0.5f},
    };
    for (const auto& frame : frames)
    {
        if (frame.refill)
            FillTexture(velocity, {0.5f, 0.5f, 0.0f, 0.0f});
        ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE) << frame.name;
        EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_VELOCITY], frame.counterAfter) << frame.name;
        const std::vector<float> texels = ReadTexture(velocity, SIZE, SIZE, 2);
        EXPECT_EQ(texels[0], frame.expected) << frame.name;
        EXPECT_EQ(texels[texels.size() - 1], frame.expected) << frame.name;
    }
}

// A binding of the diffuse target recorded by parameter installation counts as a request, and
// brings back the target if it was given back.
TEST_F(GeometryBufferTest, InstallationRequestsOfTheDiffuseTargetAreTakenOver)
{
    for (uint frame = 0; frame <= GeometryBuffer::IDLE_TARGET_FRAMES; ++frame)
        ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE);
    ASSERT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_DIFFUSE], 0u);
    ASSERT_EQ(GeometryBuffer::s_buffers[GBUFFER_DIFFUSE].getTexture(), 0u);
    Program::s_sharedResources.m_diffuseBufferState = 2;
    ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE);
    EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_DIFFUSE], 1u);
    EXPECT_NE(GeometryBuffer::s_buffers[GBUFFER_DIFFUSE].getTexture(), 0u);
    EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_OCCLUSION], 0u);
    EXPECT_EQ(GeometryBuffer::s_buffers[GBUFFER_OCCLUSION].getTexture(), 0u);
    EXPECT_EQ(Program::s_sharedResources.m_diffuseBufferState, 0u);
}

// Each previous-frame target is copied from its source only while some pass still reads it,
// and resumes the frame it is requested again.
TEST_F(GeometryBufferTest, PreviousTargetsAreCopiedOnlyWhileRequested)
{
    const struct
    {
        GBuffer source;
        GBuffer previous;
        uint components;
    } pairs[] = {
        {GBUFFER_NORMAL, GBUFFER_PREVIOUS_NORMAL, 4},
        {GBUFFER_DETAILS, GBUFFER_PREVIOUS_DETAILS, 4},
        {GBUFFER_VELOCITY, GBUFFER_PREVIOUS_VELOCITY, 2},
        {GBUFFER_DEPTH, GBUFFER_PREVIOUS_DEPTH, 1},
    };
    for (const auto& pair : pairs)
    {
        const std::string name = "previous target " + std::to_string(pair.previous);
        const Texture2D& source = GeometryBuffer::Get(pair.source);
        const Texture2D& previous = GeometryBuffer::Get(pair.previous);
        const auto previousValue = [&] { return ReadTexture(previous, SIZE, SIZE, pair.components)[0]; };

        FillTexture(previous, {0.0f, 0.0f, 0.0f, 0.0f});
        FillTexture(source, {0.25f, 0.25f, 0.25f, 0.25f});
        GeometryBuffer::s_bufferRequests[pair.previous] = 1;
        ASSERT_EQ(GeometryBuffer::UpdatePreviousBuffers(), ERROR_CODE_NONE) << name;
        EXPECT_NEAR(previousValue(), 0.25f, 0.01f) << name;

        GeometryBuffer::s_bufferRequests[pair.previous] = 0;
        FillTexture(source, {0.75f, 0.75f, 0.75f, 0.75f});
        ASSERT_EQ(GeometryBuffer::UpdatePreviousBuffers(), ERROR_CODE_NONE) << name;
        EXPECT_NEAR(previousValue(), 0.25f, 0.01f) << name << " while not requested";

        GeometryBuffer::s_bufferRequests[pair.previous] = 2;
        ASSERT_EQ(GeometryBuffer::UpdatePreviousBuffers(), ERROR_CODE_NONE) << name;
        EXPECT_NEAR(previousValue(), 0.75f, 0.01f) << name << " requested again";
    }
}

// The targets that most frames leave alone wait after a resize for the first pass that takes
// them, are given back after IDLE_TARGET_FRAMES frames in which nothing requested or took them,
// and come back at the buffer size, in their format, when a pass takes them again; a target
// taken every frame stays, and the states that draw into a target made again draw into the new
// one.
TEST_F(GeometryBufferTest, TargetsNothingTakesAreGivenBackAndMadeAgain)
{
    const GBuffer onDemand[] = {GBUFFER_DIFFUSE,         GBUFFER_OCCLUSION,        GBUFFER_REFLECTIONS,
                                GBUFFER_PREVIOUS_COLOR,  GBUFFER_PREVIOUS_NORMAL,  GBUFFER_PREVIOUS_DETAILS,
                                GBUFFER_PREVIOUS_VELOCITY, GBUFFER_PREVIOUS_DEPTH};
    const auto exists = [](GBuffer target) { return GeometryBuffer::s_buffers[target].getTexture() != 0; };

    // The fixture's resize made only the targets every frame draws into.
    for (const GBuffer target : onDemand)
    {
        EXPECT_FALSE(exists(target)) << "target " << target << " made before a pass took it";
        EXPECT_EQ(GeometryBuffer::s_bufferRequests[target], 0u) << "target " << target;
    }
    for (const GBuffer target : onDemand)
        GeometryBuffer::Get(target);
    // The frame that took them is the last one before they count as idle.
    for (uint frame = 0; frame < GeometryBuffer::IDLE_TARGET_FRAMES; ++frame)
    {
        GeometryBuffer::Get(GBUFFER_OCCLUSION);
        ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE);
    }
    for (const GBuffer target : onDemand)
        EXPECT_TRUE(exists(target)) << "target " << target << " kept through the idle frames but the last";
    GeometryBuffer::Get(GBUFFER_OCCLUSION);
    ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE);
    for (const GBuffer target : onDemand)
        EXPECT_EQ(exists(target), target == GBUFFER_OCCLUSION) << "target " << target;
    for (const GBuffer target : {GBUFFER_COLOR, GBUFFER_NORMAL, GBUFFER_SPECULAR, GBUFFER_DETAILS, GBUFFER_VELOCITY,
                                 GBUFFER_DEPTH})
        EXPECT_TRUE(exists(target)) << "target " << target << " is made once per size";

    // A fetch makes the target again, as the buffer size and format ask, for the pass that reads it.
    const Texture2D& depth = GeometryBuffer::Fetch(GBUFFER_PREVIOUS_DEPTH);
    ASSERT_TRUE(exists(GBUFFER_PREVIOUS_DEPTH));
    EXPECT_EQ(depth.m_width, SIZE);
    EXPECT_EQ(depth.m_height, SIZE);
    EXPECT_EQ(InternalFormat(depth), GL_DEPTH_COMPONENT32F);
    EXPECT_EQ(depth.m_samplerState, &SamplerState::s_nearestSamplerState);
    // Requested, it stays as long again.
    for (uint frame = 0; frame < GeometryBuffer::IDLE_TARGET_FRAMES; ++frame)
        ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE);
    EXPECT_TRUE(exists(GBUFFER_PREVIOUS_DEPTH));
    ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE);
    EXPECT_FALSE(exists(GBUFFER_PREVIOUS_DEPTH));

    // The history's clear state draws into the history made again, not into the framebuffer the
    // old one left.
    const Texture2D& history = GeometryBuffer::Get(GBUFFER_PREVIOUS_COLOR);
    ASSERT_TRUE(exists(GBUFFER_PREVIOUS_COLOR));
    FillTexture(history, {0.5f, 0.5f, 0.5f, 0.5f});
    RenderInterface::s_graphicsPipelineState = GeometryBuffer::s_previousColorPipelineState;
    ASSERT_EQ(RenderInterface::InstallGraphicsPipelineState(), ERROR_CODE_NONE);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    ASSERT_EQ(RenderInterface::Clear(RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT), ERROR_CODE_NONE);
    const std::vector<float> texels = ReadTexture(history, SIZE, SIZE, 4);
    EXPECT_EQ(texels.front(), 0.0f);
    EXPECT_EQ(texels.back(), 0.0f);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// This frame's camera becomes the previous one, with the frame's jitter in the projection.
TEST_F(GeometryBufferTest, ThisFramesCameraBecomesThePreviousOne)
{
    const glm::vec2 savedJitter = RenderInterface::s_jitter;
    GeometryBuffer::s_viewMatrix = glm::lookAt(glm::vec3(1.0f, 2.0f, 3.0f), glm::vec3(0.0f), glm::vec3(0, 1, 0));
    GeometryBuffer::s_projectionMatrix = glm::perspective(0.8f, 1.5f, 0.1f, 100.0f);
    RenderInterface::s_jitter = glm::vec2(0.001f, -0.002f);
    const ErrorCode code = GeometryBuffer::UpdatePreviousBuffers();
    RenderInterface::s_jitter = savedJitter;
    ASSERT_EQ(code, ERROR_CODE_NONE);

    glm::mat4 projection = GeometryBuffer::s_projectionMatrix;
    projection[2][0] = 0.001f;
    projection[2][1] = -0.002f;
    EXPECT_EQ(Program::s_sharedResources.m_previousView, GeometryBuffer::s_viewMatrix);
    EXPECT_EQ(Program::s_sharedResources.m_previousProjection, projection);
    const glm::mat4 viewProjection = Program::s_sharedResources.m_previousViewProjection;
    const glm::mat4 expected = projection * GeometryBuffer::s_viewMatrix;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            EXPECT_NEAR(viewProjection[c][r], expected[c][r], 1e-5f) << c << ", " << r;
}

// A table file that the renderer cannot use fails the frame with code 12 and is never uploaded;
// the mask stays set, so a good file is taken on a later frame. An odd size only warns.
TEST_F(GeometryBufferTest, LookupTablesOfTheWrongKindAreRefused)
{
    const std::string rgba16f32 = MakeDds(32, 32, FOURCC_FLAG, RGBA16F, 0, 0, 32 * 32 * 8);
    const std::string compressed = MakeDds(64, 64, FOURCC_FLAG, DXT1, 0, 0, 64 * 64 / 2);
    const std::string shortData = MakeDds(64, 64, FOURCC_FLAG, RGBA16F, 0, 0, 64 * 64 * 4);
    const std::string threeChannels = MakeDds(64, 64, 0x40, 0, 24, 0xFF0000, 64 * 64 * 3);
    const struct
    {
        const char* name;
        const std::string* content;
        ErrorCode expected;
        uint size;
    } cases[] = {
        {"block-compressed", &compressed, ERROR_CODE_FORMAT_UNSUPPORTED, 0},
        {"half the data of its header", &shortData, ERROR_CODE_FORMAT_UNSUPPORTED, 0},
        {"three 8-bit channels", &threeChannels, ERROR_CODE_FORMAT_UNSUPPORTED, 0},
        {"missing", nullptr, ERROR_CODE_FILE_NOT_FOUND, 0},
        {"32 x 32", &rgba16f32, ERROR_CODE_NONE, 32},
    };
    for (const auto& c : cases)
    {
        GeometryBuffer::s_ltcAmpBuffer.destroy();
        GeometryBuffer::s_allocFlags |= GeometryBuffer::ALLOC_FLAG_LTC;
        LogCapture log;
        ErrorCode code = ERROR_CODE_NONE;
        {
            const LookupTableFile table(s_suiteMedia->root(), GeometryBuffer::LTC_AMP_FILE, c.content);
            code = GeometryBuffer::FlushAllocFlags();
        }
        EXPECT_EQ(code, c.expected) << c.name;
        EXPECT_EQ(GeometryBuffer::s_ltcAmpBuffer.m_texture != 0, c.expected == ERROR_CODE_NONE) << c.name;
        EXPECT_EQ((GeometryBuffer::s_allocFlags & GeometryBuffer::ALLOC_FLAG_LTC) != 0, c.expected != ERROR_CODE_NONE)
            << c.name;
        if (c.expected != ERROR_CODE_NONE)
            EXPECT_EQ(log.count("ltcAmpBuffer.loadDDSFile(\"Media/Textures/LTCAmp64x64.dds\")' failed") +
                          log.count("The lookup table `Media/Textures/LTCAmp64x64.dds'"),
                      1u)
                << c.name;
        else
            EXPECT_EQ(GeometryBuffer::s_ltcAmpBuffer.m_width, c.size) << c.name;
        EXPECT_EQ(log.count("Invalid dimensions were supplied for LTC lookup textures"), c.size == 32 ? 1u : 0u)
            << c.name;
    }
    ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE);
}

// Start-up tells a missing table once, instead of every frame failing on it later.
TEST_F(GeometryBufferTest, StartUpAsksForTheLookupTables)
{
    EXPECT_EQ(GeometryBuffer::CheckLookupTables(), ERROR_CODE_NONE);
    for (const char* file : {GeometryBuffer::LTC_AMP_FILE, GeometryBuffer::LTC_MAT_FILE})
    {
        LogCapture log;
        ErrorCode code = ERROR_CODE_NONE;
        {
            const LookupTableFile table(s_suiteMedia->root(), file, nullptr);
            code = GeometryBuffer::CheckLookupTables();
        }
        EXPECT_EQ(code, ERROR_CODE_FILE_NOT_FOUND) << file;
        EXPECT_EQ(log.count(std::string("The area-light lookup table `") + file + "' is missing"), 1u) << file;
    }
}

// Tear-down leaves no GL object and no framebuffer behind, and a later start-up in the same
// process makes the lazy resources again.
TEST_F(GeometryBufferTest, DestroyReleasesEverythingAndALaterStartUpStartsAfresh)
{
    ASSERT_EQ(MakeLazyResources(), ERROR_CODE_NONE);
    // Every target taken, so that every state holds its framebuffer.
    for (uint i = 0; i < GBUFFER_COUNT; ++i)
        GeometryBuffer::Get(GBuffer(i));
    std::vector<uint> framebuffers;
    for (GraphicsPipelineState* state : PipelineStates())
    {
        ASSERT_NE(state, nullptr);
        framebuffers.push_back(state->getFramebuffer());
    }
    for (uint i = 0; i < 2; ++i)
        framebuffers.push_back(static_cast<DefaultRenderPass*>(RenderPass::s_renderPasses[i])->m_pipelineState->getFramebuffer());

    ASSERT_EQ(GeometryBuffer::DestroyBuffers(), ERROR_CODE_NONE);
    m_created = false;
    for (uint i = 0; i < GBUFFER_COUNT; ++i)
        EXPECT_EQ(GeometryBuffer::Get(GBuffer(i)).getTexture(), 0u) << "target " << i;
    for (uint name : OnceOnlyNames())
        EXPECT_EQ(name, 0u);
    for (uint name : LazyNames())
        EXPECT_EQ(name, 0u);
    for (GraphicsPipelineState* state : PipelineStates())
        EXPECT_EQ(state, nullptr);
    for (uint framebuffer : framebuffers)
        EXPECT_EQ(Rendering::Internal::FindFramebufferEntry(framebuffer), nullptr) << "framebuffer " << framebuffer;
    EXPECT_FALSE(RenderPass::s_renderPassesCreated);
    EXPECT_EQ(MaterialShader::s_defaultShader.m_source, nullptr);
    EXPECT_EQ(GeometryBuffer::s_allocFlags, 0x0F);

    EXPECT_EQ(GeometryBuffer::s_randomBuffer.getBuffer(), 0u);
    EXPECT_EQ(GeometryBuffer::s_lightListBuffer.getBuffer(), 0u);
    // A program that reads the noise after tear-down finds nothing to cover and makes nothing.
    EXPECT_EQ(GeometryBuffer::CreateRandomBuffer(), ERROR_CODE_NONE);
    EXPECT_EQ(GeometryBuffer::s_randomBuffer.getBuffer(), 0u);

    ASSERT_EQ(GeometryBuffer::CreateBuffers(SIZE, SIZE), ERROR_CODE_NONE);
    m_created = true;
    ASSERT_EQ(MakeLazyResources(), ERROR_CODE_NONE);
    for (uint name : LazyNames())
        EXPECT_NE(name, 0u);
}
