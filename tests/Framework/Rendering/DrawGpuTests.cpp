/*
 * Drives draws, dispatches, clears and copies through RenderInterface on a live GL context and
 * compares what the GPU leaves behind with values worked out on the CPU. The fixture keeps one
 * program for the whole suite, and gives each test its own vertex data store and a 64 x 64 target.
 * A drawing test uploads a mesh, fills draw commands, makes the target current, submits and reads
 * the pixels back. Programs and pipeline states are passed through static members of
 * RenderInterface, so a test has to set them before the call that uses them. Many tests are tables
 * of cases, and the refusal cases also count GL calls or log lines to show that the work was
 * turned down.
 */
#include "RenderInstance.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Texture.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"
#include "ThreadPool.h"

#include "../ContainerTestSupport.h"
#include "CommandTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

using namespace Rendering;
using TestSupport::CountedGlCall;
using TestSupport::LogCapture;
using TestSupport::ReadBuffer;

namespace
{
    class CommandTestProgram : public ProgramDeclaration<CommandTestProgram>
    {
    public:
        static constexpr const char* s_name = "CommandTest";

        CommandTestProgram() { declare(); }

        // Fills in the two indices below, which the tests hand back to getParameter() to bind a
        // buffer. The output is declared read-write because the counting kernel adds to what the
        // buffer already holds.
        void declareParameters()
        {
            DeclareParameter(m_output, "Output", SHADER_PARAMETER_ACCESS_READ_WRITE);
            DeclareParameter(m_constantBuffer, "ConstantBuffer", SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_output;
        uint m_constantBuffer;
    };

    // The kernel is a function-local static: it is built on the first call, once a test is
    // running, and later calls share it. The two getters below work the same way.
    const Kernel& GetCountGroupsKernel()
    {
        static const Kernel s_kernel("CountGroups", 8);
        return s_kernel;
    }

    const Kernel& GetDrawTranslatedKernel()
    {
        static const Kernel s_kernel("DrawTranslated", 1);
        return s_kernel;
    }

    const Kernel& GetDrawTexCoordsKernel()
    {
        static const Kernel s_kernel("DrawTexCoords", 1);
        return s_kernel;
    }

    // The vertex layout of the store: position, a pad word, normal, a pad word, two texture
    // coordinate pairs.
    struct Vertex
    {
        // The fields add up to 3 + 1 + 3 + 1 + 2 + 2 = 12 floats, 48 bytes. UploadMesh() copies
        // vertices as raw floats, so a field added or moved here changes what the shaders read.
        float m_position[3];
        float m_pad0;
        float m_normal[3];
        float m_pad1;
        float m_texCoord[2];
        float m_texCoord2[2];
    };
    // Base vertices count in whole vertices of the store, so a different size here would make each
    // vertex after the first land at the wrong place.
    static_assert(sizeof(Vertex) == VertexDataStore::VERTEX_SIZE);

    using Pixel = std::array<uint8, 4>;

    // Reads level 0 as four bytes per pixel, row after row without gaps, so pixel (x, y) is at y *
    // width + x. Row 0 is the bottom row, as GL counts them. Four-byte pixels also keep each row
    // on GL's default pack alignment of 4, so no padding gets in.
    std::vector<Pixel> ReadPixels(const Texture2D& texture)
    {
        std::vector<Pixel> pixels(size_t(texture.m_width) * texture.m_height);
        glGetTextureImage(texture.getTexture(), 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(pixels.size() * 4),
                          pixels.data());
        return pixels;
    }

    // A context with the command test family in the suite's media folder, a 64 x 64 colour
    // target and the vertex data store.
    class DrawTest : public TestSupport::CommandGpuTest
    {
    protected:
        // This static function hides the one of the base class and GoogleTest calls just this one,
        // so the base has to be called by hand. It goes first because the media folder that the
        // shader files are installed into belongs to it.
        static void SetUpTestSuite()
        {
            CommandGpuTest::SetUpTestSuite();
            for (const char* file : {"CommandTest.comp", "CommandTest.vert", "CommandTest.frag"})
                s_suiteMedia->install(file);
            s_program = &s_programStorage.emplace();
        }

        // The reverse of the set-up: the program goes while the base's suite state still stands.
        static void TearDownTestSuite()
        {
            s_program = nullptr;
            s_programStorage.reset();
            CommandGpuTest::TearDownTestSuite();
        }

        void SetUp() override
        {
            CommandGpuTest::SetUp();
            // An ASSERT that fails inside the base's SetUp() returns from that function alone, so
            // the failure has to be asked for here before anything is created.
            if (HasFatalFailure())
                return;
            ASSERT_EQ(VertexDataStore::Create(0x400, 0x400, 64), ERROR_CODE_NONE);
            ASSERT_EQ(m_target.create(64, 64, TEXEL_FORMAT_RGBA8), ERROR_CODE_NONE);
        }

        void TearDown() override
        {
            // The program outlives the test, but the buffers bound to it belong to the test, so
            // the bindings must not carry over into the next one.
            s_program->resetBindings();
            m_target.destroy();
            EXPECT_EQ(VertexDataStore::Destroy(), ERROR_CODE_NONE);
            CommandGpuTest::TearDown();
        }

        // Makes the program and a cached state of the kernel that draws into the target current,
        // after clearing the target to black.
        void useTarget(const Kernel& kernel)
        {
            GraphicsPipelineStateDescriptor descriptor(&kernel);
            descriptor.m_colorTargets[0] = RenderTarget{&m_target, 0, 0, 0, RENDER_TARGET_TEXTURE_2D};
            // The state has to be current before the clear below, since Clear() with a mask acts
            // on the targets of the current graphics state and fails when there is none.
            RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
            ASSERT_NE(RenderInterface::s_graphicsPipelineState, nullptr);
            RenderInterface::s_program = s_program;
            // Alpha is cleared to 0 as well, so a pixel with alpha 255 afterwards is one that a
            // draw has covered. The clear colour is context state and goes back to opaque black
            // once the clear is done.
            glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
            ASSERT_EQ(RenderInterface::Clear(RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT), ERROR_CODE_NONE);
            glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        }

        // Puts a mesh into the store through a GPU copy; its first index and base vertex come back.
        static void UploadMesh(const std::vector<Vertex>& vertices, const std::vector<uint>& indices,
                               uint& firstIndex, uint& baseVertex)
        {
            // The indices are stored as given, counted from the mesh's own first vertex; the base
            // vertex is added when the command draws. Both blocks must be allocated before the
            // copies, which need their starts.
            VertexDataStore& store = *VertexDataStore::GetInstance();
            ASSERT_TRUE(store.allocateVertexBlock(uint(vertices.size()), baseVertex));
            ASSERT_TRUE(store.allocateIndexBlock(uint(indices.size()), firstIndex));
            std::vector<float> words(vertices.size() * sizeof(Vertex) / sizeof(float));
            std::memcpy(words.data(), vertices.data(), vertices.size() * sizeof(Vertex));
            auto vertexStaging = MakeBuffer(words);
            auto indexStaging = MakeBuffer(indices);
            // The destination start counts in elements of the store's buffer, here vertices, while
            // the count is in elements of the staging buffer, here floats. A quad at base vertex 8
            // is thus copied with a start of 8 and a count of 4 * 12 = 48.
            ASSERT_EQ(RenderInterface::Copy(*store.m_vertexBuffer, baseVertex, *vertexStaging, 0, uint(words.size())),
                      ERROR_CODE_NONE);
            ASSERT_EQ(RenderInterface::Copy(*store.m_indexBuffer, firstIndex, *indexStaging, 0, uint(indices.size())),
                      ERROR_CODE_NONE);
        }

        // Declared once the suite's media folder holds the family's files.
        static inline std::optional<CommandTestProgram> s_programStorage;
        static inline CommandTestProgram* s_program = nullptr;
        Texture2D m_target;
    };

    // Puts the vertex at depth 0 facing +z, with both texture coordinate pairs at zero.
    Vertex MakeVertex(float x, float y)
    {
        return Vertex{{x, y, 0.0f}, 0.0f, {0.0f, 0.0f, 1.0f}, 0.0f, {0.0f, 0.0f}, {0.0f, 0.0f}};
    }

    // The mesh id 0xFFFFFFFF stands for no mesh, which makes the builder take the index range and
    // base vertex passed here. The flags stay zero from the value initialization.
    RenderInstance MakeInstance(uint firstIndex, uint baseVertex, uint indexCount)
    {
        RenderInstance instance{};
        instance.m_firstIndex = firstIndex;
        instance.m_baseVertex = baseVertex;
        instance.m_indexCount = indexCount;
        instance.m_meshId = 0xFFFFFFFFu;
        instance.m_materialId = 0xFFFFFFFFu;
        instance.m_textureHandle = -1;
        instance.m_opacity = 1.0f;
        instance.m_worldMatrix = glm::mat4(1.0f);
        return instance;
    }
} // namespace

// Four instances of one quad, each moved by its own constants, drawn by one multi-draw: every
// command draws with its own draw id and finds its own constants.
TEST_F(DrawTest, AMultiDrawDrawsEachCommandWithItsOwnDrawId)
{
    // A quad over the leftmost quarter of the target; instance i moves it i quarters right.
    uint firstIndex = 0;
    uint baseVertex = 0;
    UploadMesh({MakeVertex(-1.0f, -1.0f), MakeVertex(-0.5f, -1.0f), MakeVertex(-1.0f, 1.0f), MakeVertex(-0.5f, 1.0f)},
               {0, 1, 2, 2, 1, 3}, firstIndex, baseVertex);
    std::vector<RenderInstance> instances;
    for (uint i = 0; i < 4; ++i)
    {
        instances.push_back(MakeInstance(firstIndex, baseVertex, 6));
        // The target is 2 units wide in clip space, so 0.5 is 16 pixels: instance 2 moves by 1.0
        // and covers columns 32 to 47.
        instances.back().m_worldMatrix = glm::translate(glm::mat4(1.0f), glm::vec3(0.5f * float(i), 0.0f, 0.0f));
    }
    // Both ranges need one entry per instance, and the constants take 64 bytes each. The builder
    // pairs command i with constants i.
    const BufferRange drawCommands = RenderInterface::AllocateDrawCommands(4);
    const BufferRange constants = RenderInterface::AllocateConstantBuffer<Size64>(4);
    ASSERT_EQ(BuildDrawCommands(drawCommands, constants, instances.data()), ERROR_CODE_NONE);
    s_program->getParameter(s_program->m_constantBuffer).setBuffer(constants.m_texture, constants.m_start,
                                                                   constants.m_count);

    // The red expected in a quarter is one more than the command's place among the four, and 0
    // where nothing was drawn. It stays 3 and 4 when the submission starts at the third command,
    // so the id has to follow the place in the built range and not the place in the multi-draw.
    const struct
    {
        const char* name;
        uint first;
        uint count;
        std::array<uint8, 4> columns;
    } cases[] = {
        {"all four commands", 0, 4, {1, 2, 3, 4}},
        {"the last two", 2, 2, {0, 0, 3, 4}},
        {"none", 0, 0, {0, 0, 0, 0}},
    };
    for (const auto& c : cases)
    {
        // Clears the target again for each case; without it the quarters drawn by the first case
        // would still show in the next two.
        useTarget(GetDrawTranslatedKernel());
        // Commands are skipped by moving the start of the range, and the constants stay bound from
        // the first instance on.
        const BufferRange drawCommandBuffer{drawCommands.m_texture, drawCommands.m_start + c.first, c.count};
        ASSERT_EQ(RenderInterface::Submit(drawCommandBuffer), ERROR_CODE_NONE) << c.name;
        const std::vector<Pixel> pixels = ReadPixels(m_target);
        // Samples the middle of each quarter, column * 16 + 8, so quarter 3 is read at x = 56. The
        // rows lie near the bottom, in the middle and near the top, to catch a quad that does not
        // fill the height.
        for (uint column = 0; column < 4; ++column)
            for (uint y : {1u, 32u, 62u})
                EXPECT_EQ(pixels[y * 64 + column * 16 + 8][0], c.columns[column])
                    << c.name << ", quarter " << column << ", row " << y;
    }
}

TEST_F(DrawTest, AFullscreenDrawCoversTheTargetWithItsTexCoords)
{
    ASSERT_EQ(Scene::CreateDefaultMeshes(), ERROR_CODE_NONE);
    useTarget(GetDrawTexCoordsKernel());
    ASSERT_EQ(RenderInterface::DrawFullscreenQuad(), ERROR_CODE_NONE);
    const std::vector<Pixel> pixels = ReadPixels(m_target);
    // The meshes are destroyed before the pixels are checked, because an ASSERT in the loop
    // returns from the test and would leave them behind.
    EXPECT_EQ(Scene::DestroyDefaultMeshes(), ERROR_CODE_NONE);
    // The triangle's texture coordinates run from 0 to 2 over twice the target: the target
    // sees 0 to 1 at its pixel centres.
    for (uint y = 0; y < 64; ++y)
        for (uint x = 0; x < 64; ++x)
        {
            const Pixel& pixel = pixels[y * 64 + x];
            // The coordinate at a pixel centre is stored as a byte: x = 0 gives 0.5 / 64 * 255 =
            // 1.99 and x = 63 gives 253.0. The tolerance of 1 takes in the rounding to a byte.
            ASSERT_NEAR(pixel[0], (x + 0.5f) / 64.0f * 255.0f, 1.0f) << x << ", " << y;
            ASSERT_NEAR(pixel[1], (y + 0.5f) / 64.0f * 255.0f, 1.0f) << x << ", " << y;
            // The target was cleared to alpha 0, so 255 shows that the draw reached this pixel,
            // even where red and green are near zero.
            ASSERT_EQ(pixel[3], 255) << x << ", " << y;
        }
}

TEST_F(DrawTest, LinesDrawAsLines)
{
    uint firstIndex = 0;
    uint baseVertex = 0;
    // Across the whole target, clipped, at window row 40.25.
    UploadMesh({MakeVertex(-2.0f, 0.2578125f), MakeVertex(2.0f, 0.2578125f)}, {0, 1}, firstIndex, baseVertex);
    const BufferRange drawCommandBuffer = RenderInterface::AllocateDrawCommands(1);
    // The command is written by hand into the mapped pool: two indices, one instance, the mesh's
    // place in the store and base instance 0. DrawLines() then takes its index in the pool, which
    // is why the start of the range is used in both places.
    static_cast<DrawCommand*>(drawCommandBuffer.m_texture->getMappedData())[drawCommandBuffer.m_start] =
        DrawCommand{2, 1, firstIndex, std::int32_t(baseVertex), 0};
    useTarget(GetDrawTexCoordsKernel());
    ASSERT_EQ(RenderInterface::DrawLines(drawCommandBuffer.m_start, 1), ERROR_CODE_NONE);
    const std::vector<Pixel> pixels = ReadPixels(m_target);
    // The height 0.2578125 maps to (0.2578125 + 1) * 32 = 40.25, which lies within row 40 and off
    // its edges. Two indices do not make a triangle, so a full row at alpha 255 has to come from a
    // line primitive.
    for (uint y = 0; y < 64; ++y)
        for (uint x = 0; x < 64; ++x)
            ASSERT_EQ(pixels[y * 64 + x][3], y == 40 ? 255 : 0) << "one row of the target: " << x << ", " << y;
}

TEST_F(DrawTest, DrawsAndDispatchesWithoutStateFail)
{
    // A state with no targets of its own set. It lets the draw cases get past the check for a
    // graphics state, so that the missing program or the range is what makes them fail.
    GraphicsPipelineState* window = GraphicsPipelineState::GetCached(GraphicsPipelineStateDescriptor());
    const struct
    {
        const char* name;
        Program* program;
        GraphicsPipelineState* graphicsState;
        ComputePipelineState* computeState;
        // A plain function pointer, so the lambdas below cannot capture and each spells out its
        // arguments. The ranges are chosen just past the limit: commands 60 to 64 in a pool of 64,
        // whose last index is 63, and dispatch command 16 in a pool of 16.
        ErrorCode (*run)();
        ErrorCode code;
        const char* message;
    } cases[] = {
        {"draw without a program", nullptr, window, nullptr, [] { return RenderInterface::Draw(0, 1); },
         ERROR_CODE_INVALID_DATA, "No program object was supplied for drawing"},
        {"draw without a graphics state", s_program, nullptr, nullptr, [] { return RenderInterface::Draw(0, 1); },
         ERROR_CODE_INVALID_OPERATION, "No graphics pipeline state object was supplied"},
        {"draw past the end of the pool", s_program, window, nullptr, [] { return RenderInterface::Draw(60, 5); },
         ERROR_CODE_INVALID_ARGUMENT, "lie outside the draw command pool of 64"},
        {"dispatch without a program", nullptr, nullptr, GetCountGroupsKernel().getComputePipelineState(),
         [] { return RenderInterface::Dispatch(1, 1, 1); }, ERROR_CODE_INVALID_DATA,
         "No program object was supplied for dispatching"},
        {"dispatch without a compute state", s_program, nullptr, nullptr,
         [] { return RenderInterface::Dispatch(1, 1, 1); }, ERROR_CODE_INVALID_OPERATION,
         "No compute pipeline state object was supplied for dispatching"},
        {"indirect dispatch without a compute state", s_program, nullptr, nullptr,
         [] { return RenderInterface::DispatchIndirect(0); }, ERROR_CODE_INVALID_OPERATION,
         "No compute pipeline state object was supplied for dispatching"},
        {"more groups than an axis takes", s_program, nullptr, GetCountGroupsKernel().getComputePipelineState(),
         [] { return RenderInterface::Dispatch(70000, 1, 1); }, ERROR_CODE_INVALID_ARGUMENT,
         "The dispatch of 70000 x 1 x 1 groups exceeds the limit"},
        {"an indirect dispatch past the end of the pool", s_program, nullptr,
         GetCountGroupsKernel().getComputePipelineState(), [] { return RenderInterface::DispatchIndirect(16); },
         ERROR_CODE_INVALID_ARGUMENT, "lies outside the dispatch command pool of 16"},
    };
    for (const auto& c : cases)
    {
        // All three are written for each case, nulls included, because a program or state left
        // from the case before would satisfy the check that is meant to fail.
        RenderInterface::s_program = c.program;
        RenderInterface::s_graphicsPipelineState = c.graphicsState;
        RenderInterface::s_computePipelineState = c.computeState;
        // The log and the counters are made anew for each case, after the state is set and before
        // the call, so they hold what this one call did.
        LogCapture log;
        CountedGlCall<&__glewMultiDrawElementsIndirect> draws;
        CountedGlCall<&__glewDispatchCompute> dispatches;
        CountedGlCall<&__glewDispatchComputeIndirect> indirectDispatches;
        EXPECT_EQ(c.run(), c.code) << c.name;
        EXPECT_EQ(log.count(c.message), 1u) << c.name;
        // The error code alone would not show that GL was left alone, so the three entry points
        // are counted together.
        EXPECT_EQ(draws.count() + dispatches.count() + indirectDispatches.count(), 0) << c.name << ": nothing ran";
    }
}

TEST_F(DrawTest, DispatchesRunTheirGroupsDirectlyAndFromThePool)
{
    StorageBuffer<uint> counter;
    ASSERT_EQ(counter.create(1), ERROR_CODE_NONE);
    RenderInterface::s_program = s_program;
    // Set once for all the cases, though each case clears the counter before it dispatches. The
    // test therefore also depends on a buffer clear leaving the current program, its bindings and
    // the compute state as they were.
    RenderInterface::s_computePipelineState = GetCountGroupsKernel().getComputePipelineState();
    s_program->getParameter(s_program->m_output).setBuffer(&counter);
    const BufferRange commands = RenderInterface::AllocateDispatchCommands(2);
    // The range may start anywhere in the pool, so the records are written from its start, and
    // DispatchIndirect() is given the same index into the pool.
    auto* records = static_cast<DispatchCommand*>(commands.m_texture->getMappedData()) + commands.m_start;
    records[0] = DispatchCommand{4, 1, 2};
    records[1] = DispatchCommand{5, 3, 1};
    const struct
    {
        const char* name;
        // The first command is passed in because a lambda without captures cannot reach the
        // allocated range. The direct case ignores it.
        ErrorCode (*run)(uint firstCommand);
        // The product of the three axes, such as 4 * 1 * 2 = 8, since the kernel counts one for
        // each group that runs.
        uint groups;
    } cases[] = {
        {"direct 2 x 3 x 1", [](uint) { return RenderInterface::Dispatch(2, 3, 1); }, 6},
        {"indirect 4 x 1 x 2", [](uint first) { return RenderInterface::DispatchIndirect(first); }, 8},
        {"indirect 5 x 3 x 1", [](uint first) { return RenderInterface::DispatchIndirect(first + 1); }, 15},
    };
    for (const auto& c : cases)
    {
        // The kernel adds to the counter, so without the clear the second case would read 6 + 8 =
        // 14.
        ASSERT_EQ(RenderInterface::Clear(counter), ERROR_CODE_NONE) << c.name;
        ASSERT_EQ(c.run(commands.m_start), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(ReadBuffer<uint>(counter)[0], c.groups) << c.name;
    }
}

// The builder writes straight into the pools, on the thread pool's workers.
TEST_F(DrawTest, BuiltDrawCommandsCarryTheirGeometryAndConstants)
{
    ASSERT_EQ(ThreadPool::Create(2), ERROR_CODE_NONE);
    const uint dynamicMesh = 7;
    const uint emptyDynamicMesh = 8;
    const uint streamedMesh = 9;
    Scene::s_dynamicMeshBlocks.insert(dynamicMesh)->m_indexCount = 9;
    Scene::s_dynamicMeshBlocks.find(dynamicMesh)->m_firstIndex = 100;
    Scene::s_dynamicMeshBlocks.find(dynamicMesh)->m_baseVertex = 50;
    // Inserted without filling in an index count, so the mesh is known but has nothing to draw.
    // The builder is expected to fall back to the instance's own geometry.
    Scene::s_dynamicMeshBlocks.insert(emptyDynamicMesh);
    *Scene::s_meshStreamIndices.insert(streamedMesh) = 2;

    const struct
    {
        const char* name;
        uint meshId;
        uint flags;
        // The last member, the base instance, is a placeholder here: the check below expects the
        // instance's index instead.
        DrawCommand command;
    } cases[] = {
        {"no mesh: the instance's own geometry", 0xFFFFFFFFu, 0, {6, 1, 30, 20, 0}},
        {"a mesh with dynamic blocks", dynamicMesh, RENDER_INSTANCE_FLAG_MESH, {9, 1, 100, 50, 0}},
        {"dynamic blocks without indices", emptyDynamicMesh, RENDER_INSTANCE_FLAG_RAYTRACED, {6, 1, 30, 20, 0}},
        {"a streamed mesh still gets an index count", streamedMesh, 0, {6, 1, 30, 20, 0}},
    };
    // Enough instances for several batches of the parallel loop.
    const uint count = 300;
    std::vector<RenderInstance> instances;
    for (uint i = 0; i < count; ++i)
    {
        // The cases take turns, so instance 5 gets the second one, and each kind turns up 75
        // times, spread over the whole range.
        const auto& c = cases[i % std::size(cases)];
        RenderInstance instance = MakeInstance(30, 20, 6);
        instance.m_meshId = c.meshId;
        instance.m_flags = c.flags;
        // The material id, the texture handle and the matrix differ from instance to instance, so
        // constants written to the wrong slot by a worker show up as a mismatch.
        instance.m_materialId = 0x12345678u + i;
        instance.m_textureHandle = -1 - int(i);
        instance.m_opacity = 0.25f;
        // The arguments are columns, so 90, 91 and 92 fall into the bottom row, which the
        // constants do not hold; if one of them turned up there, the wrong row was packed. The
        // factor i + 1 scales all sixteen elements.
        instance.m_worldMatrix = glm::mat4(glm::vec4(1, 2, 3, 90), glm::vec4(4, 5, 6, 91), glm::vec4(7, 8, 9, 92),
                                           glm::vec4(10, 11, 12, 1)) *
                                 float(i + 1);
        instances.push_back(instance);
    }
    const BufferRange drawCommands = RenderInterface::AllocateDrawCommands(count);
    const BufferRange constants = RenderInterface::AllocateConstantBuffer<Size64>(count);
    // What an earlier frame may have left.
    std::memset(static_cast<DrawCommand*>(drawCommands.m_texture->getMappedData()) + drawCommands.m_start, 0xEE,
                count * sizeof(DrawCommand));
    ASSERT_EQ(BuildDrawCommands(drawCommands, constants, instances.data()), ERROR_CODE_NONE);
    // The results are read straight from mapped memory with no wait, so the builder must have
    // finished all its batches by the time it returns.
    const auto* commands =
        static_cast<const DrawCommand*>(drawCommands.m_texture->getMappedData()) + drawCommands.m_start;
    // The start of a constant range counts in 32-bit words, and each instance takes 16 of them.
    const auto* words = static_cast<const uint*>(constants.m_texture->getMappedData()) + constants.m_start;

    for (uint i = 0; i < count; ++i)
    {
        const auto& c = cases[i % std::size(cases)];
        const std::string name = std::string(c.name) + ", instance " + std::to_string(i);
        const DrawCommand& command = commands[i];
        EXPECT_EQ(command.indexCount, c.command.indexCount) << name;
        EXPECT_EQ(command.instanceCount, 1u) << name;
        EXPECT_EQ(command.firstIndex, c.command.firstIndex) << name;
        EXPECT_EQ(command.baseVertex, c.command.baseVertex) << name;
        // The base instance counts from the first command of the built range, not from the start
        // of the pool. It is what leads a command to its own constants.
        EXPECT_EQ(command.baseInstance, i) << name;
        const float scale = float(i + 1);
        // The first three words of each group of four are a matrix column and the fourth is one
        // component of the translation. Instance 1 has a scale of 2, so its words begin 2, 4, 6,
        // 20, 8, 10, 12, 22. The values are small whole numbers that a float holds exactly, which
        // allows an exact comparison.
        const float expected[16] = {1 * scale, 2 * scale, 3 * scale, 10 * scale, 4 * scale, 5 * scale,
                                    6 * scale, 11 * scale, 7 * scale, 8 * scale, 9 * scale, 12 * scale};
        for (uint k = 0; k < 12; ++k)
            EXPECT_EQ(std::bit_cast<float>(words[16 * i + k]), expected[k]) << name << ", constant " << k;
        EXPECT_EQ(words[16 * i + 12], 0x12345678u + i) << name;
        // The sign of the opacity carries the mesh flag: 0.25 is stored as -0.25 for an instance
        // with the flag and as 0.25 for the others.
        EXPECT_EQ(std::bit_cast<float>(words[16 * i + 13]), c.flags & RENDER_INSTANCE_FLAG_MESH ? -0.25f : 0.25f)
            << name;
        // The signed handle is kept bit for bit, so -1 of instance 0 is the word 0xFFFFFFFF.
        EXPECT_EQ(words[16 * i + 14], std::bit_cast<uint>(-1 - int(i))) << name;
        EXPECT_EQ(std::bit_cast<float>(words[16 * i + 15]), c.flags & RENDER_INSTANCE_FLAG_RAYTRACED ? 1.0f : 0.0f)
            << name;
    }

    // The scene's tables are static and outlive the test, so the entries it added are taken out
    // again.
    Scene::s_dynamicMeshBlocks.remove(dynamicMesh);
    Scene::s_dynamicMeshBlocks.remove(emptyDynamicMesh);
    Scene::s_meshStreamIndices.remove(streamedMesh);
    EXPECT_EQ(ThreadPool::Destroy(), ERROR_CODE_NONE);
}

TEST_F(DrawTest, BuildingIntoRangesThePoolsCouldNotSupplyFails)
{
    std::vector<RenderInstance> instances(4, MakeInstance(0, 0, 3));
    const BufferRange drawCommands = RenderInterface::AllocateDrawCommands(4);
    const BufferRange constants = RenderInterface::AllocateConstantBuffer<Size64>(4);
    // The number of draws comes from the draw command range, so an empty one succeeds even without
    // constants. Four draws need 4 * 16 = 64 words of constants, which is why 48 are too few.
    const struct
    {
        const char* name;
        BufferRange drawCommands;
        BufferRange constants;
        ErrorCode code;
    } cases[] = {
        {"no draws", {}, {}, ERROR_CODE_NONE},
        {"no constants", drawCommands, {}, ERROR_CODE_INVALID_ARGUMENT},
        {"too few constants", drawCommands, {constants.m_texture, constants.m_start, 48}, ERROR_CODE_INVALID_ARGUMENT},
        {"no draw commands", {nullptr, 0, 4}, constants, ERROR_CODE_INVALID_ARGUMENT},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BuildDrawCommands(c.drawCommands, c.constants, instances.data()), c.code) << c.name;
}

TEST_F(DrawTest, FramebufferClearsFollowTheMask)
{
    Texture2D depth;
    ASSERT_EQ(depth.create(64, 64, TEXEL_FORMAT_DEPTH24), ERROR_CODE_NONE);
    GraphicsPipelineStateDescriptor descriptor(&GetDrawTexCoordsKernel());
    descriptor.m_colorTargets[0] = RenderTarget{&m_target, 0, 0, 0, RENDER_TARGET_TEXTURE_2D};
    descriptor.m_depthStencilTarget = RenderTarget{&depth, 0, 0, 0, RENDER_TARGET_TEXTURE_2D};
    GraphicsPipelineState* state = GraphicsPipelineState::GetCached(descriptor);
    ASSERT_NE(state, nullptr);
    // The red and depth expected after the second clear: a part named by the mask takes the new
    // value, 255 or 0.75, and the other keeps 0 or 0.25 from the first clear.
    const struct
    {
        const char* name;
        uint mask;
        uint8 red;
        float depth;
    } cases[] = {
        {"colour", RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT, 255, 0.25f},
        {"depth", RenderInterface::CLEAR_MASK_DEPTH_BUFFER_BIT, 0, 0.75f},
        {"both", RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT | RenderInterface::CLEAR_MASK_DEPTH_BUFFER_BIT, 255,
         0.75f},
    };
    for (const auto& c : cases)
    {
        // Black at depth 0.25 first, then the clear with red at 0.75.
        RenderInterface::s_graphicsPipelineState = state;
        // Both parts get known values first, so a part that the mask leaves out can be told from
        // one that was cleared.
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClearDepth(0.25);
        ASSERT_EQ(RenderInterface::Clear(RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT |
                                         RenderInterface::CLEAR_MASK_DEPTH_BUFFER_BIT),
                  ERROR_CODE_NONE);
        glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
        glClearDepth(0.75);
        ASSERT_EQ(RenderInterface::Clear(c.mask), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(ReadPixels(m_target)[33 * 64 + 17][0], c.red) << c.name;
        float depthValue = 0.0f;
        // Reads the one texel at (17, 33), the same place as the colour check above.
        glGetTextureSubImage(depth.getTexture(), 0, 17, 33, 0, 1, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT,
                             sizeof(depthValue), &depthValue);
        EXPECT_NEAR(depthValue, c.depth, 1e-5f) << c.name;
    }
    // The clear values belong to the context, which the next tests share, so they are put back
    // before the failing clear is tried.
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClearDepth(1.0);
    RenderInterface::s_graphicsPipelineState = nullptr;
    LogCapture log;
    EXPECT_EQ(RenderInterface::Clear(RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT), ERROR_CODE_INVALID_OPERATION);
    EXPECT_EQ(log.count("`InstallGraphicsPipelineState()' failed"), 1u);
    depth.destroy();
}

// Words outside the cleared range keep their pattern; the kernel covers every tail of one to
// three words past the last group of four.
TEST_F(DrawTest, BufferClearsZeroExactlyTheirRange)
{
    // Starts and counts are in elements of the given size. Ten words are two groups of four and a
    // tail of two; word 39 is the last of its buffer; five elements of 12 bytes are 15 words,
    // which leaves a tail of three.
    const struct
    {
        const char* name;
        uint elementSize;
        uint start;
        uint count;
    } cases[] = {
        {"10 words: 2 threads", 4, 5, 10},
        {"4 words: 1 thread", 4, 0, 4},
        {"a single word", 4, 39, 1},
        {"7 words: the last thread takes the tail", 4, 3, 7},
        {"2 elements of 16 bytes", 16, 3, 2},
        {"5 elements of 12 bytes", 12, 1, 5},
        {"every element", 8, 0, 20},
    };
    for (const auto& c : cases)
    {
        BufferBase buffer(c.elementSize, BUFFER_TARGET_SHADER_STORAGE);
        // At most 160 bytes, rounded down to whole elements: 40 elements of 4 bytes, but 13 of 12
        // bytes, which is 156 bytes or 39 words.
        ASSERT_EQ(buffer.create(160 / c.elementSize), ERROR_CODE_NONE) << c.name;
        const uint pattern = 0xA5A5A5A5u;
        // The pattern is written by GL itself, so it does not depend on the clear being tested.
        glClearNamedBufferData(buffer.getBuffer(), GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &pattern);
        ASSERT_EQ(RenderInterface::Clear(buffer, c.start, c.count), ERROR_CODE_NONE) << c.name;
        const std::vector<uint> words = ReadBuffer<uint>(buffer);
        // Turns the element range into words: start 1 and count 5 at 12 bytes give words 3 to 17,
        // with the end at 18 left out.
        const uint first = c.start * c.elementSize / 4;
        const uint end = first + c.count * c.elementSize / 4;
        for (uint i = 0; i < words.size(); ++i)
            EXPECT_EQ(words[i], i >= first && i < end ? 0u : pattern) << c.name << ", word " << i;
    }
}

TEST_F(DrawTest, ABufferOfMoreThan65535GroupsClearsWhole)
{
    // One thread per 16-byte element: 65535 groups of 64 and 1000 elements more.
    const uint count = 65535 * 64 + 1000;
    StorageBuffer<glm::uvec4> buffer;
    ASSERT_EQ(buffer.create(count), ERROR_CODE_NONE);
    const uint pattern = 0xFFFFFFFFu;
    glClearNamedBufferData(buffer.getBuffer(), GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &pattern);
    CountedGlCall<&__glewDispatchCompute> dispatches;
    ASSERT_EQ(RenderInterface::Clear(buffer), ERROR_CODE_NONE);
    // The 1000 elements past the first 65535 groups need 16 more groups, 65551 in all. That is
    // more than one axis is given in a single dispatch, so the clear is split in two.
    EXPECT_EQ(dispatches.count(), 2);
    const std::vector<uint> words = ReadBuffer<uint>(buffer);
    EXPECT_EQ(std::count(words.begin(), words.end(), 0u), ptrdiff_t(words.size()));
}

TEST_F(DrawTest, RefusedBufferClearsTouchNothing)
{
    BufferBase uncreated(4, BUFFER_TARGET_SHADER_STORAGE);
    BufferBase bytes(1, BUFFER_TARGET_SHADER_STORAGE);
    ASSERT_EQ(bytes.create(16), ERROR_CODE_NONE);
    BufferBase words(4, BUFFER_TARGET_SHADER_STORAGE);
    ASSERT_EQ(words.create(16), ERROR_CODE_NONE);
    // A count of 0 succeeds before the buffer is even looked at, whatever the start. Start 10 and
    // count 7 end at 17 of 16 elements. The four single bytes make up one word in length, but they
    // begin at byte 1, off a word boundary.
    const struct
    {
        const char* name;
        BufferBase& buffer;
        uint start;
        uint count;
        ErrorCode code;
        const char* message;
    } cases[] = {
        {"nothing of a buffer never created", uncreated, 5, 0, ERROR_CODE_NONE, nullptr},
        {"a buffer never created", uncreated, 0, 1, ERROR_CODE_NOT_INITIALIZED,
         "The clear buffer was not created properly"},
        {"past the end", words, 10, 7, ERROR_CODE_INVALID_ARGUMENT, "The clear segment is out of range"},
        {"bytes that do not make whole words", bytes, 1, 4, ERROR_CODE_INVALID_ARGUMENT,
         "The clear segment is not made of whole 32-bit words"},
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        CountedGlCall<&__glewDispatchCompute> dispatches;
        EXPECT_EQ(RenderInterface::Clear(c.buffer, c.start, c.count), c.code) << c.name;
        EXPECT_EQ(dispatches.count(), 0) << c.name;
        // One line for a refusal and none for the empty clear, so an extra message fails the test
        // too.
        EXPECT_EQ(log.lines.size(), c.message ? 1u : 0u) << c.name;
        if (c.message)
        {
            EXPECT_EQ(log.count(c.message), 1u) << c.name;
        }
    }
}

// Starts count elements of each buffer's own size; the byte count is that of the source's.
TEST_F(DrawTest, CopiesMoveTheRequestedElements)
{
    // Each word tells its own index, 1000 + i, so a wrong start shows which word was copied.
    std::vector<uint> sourceWords(30);
    for (uint i = 0; i < sourceWords.size(); ++i)
        sourceWords[i] = 1000 + i;
    // Ten elements of 12 bytes hold the same 30 words as the 4-byte buffer below, so both sources
    // are checked against one list.
    BufferBase twelveBytes(12, BUFFER_TARGET_SHADER_STORAGE);
    ASSERT_EQ(twelveBytes.create(10, CPU_ACCESS_MODE_NONE, sourceWords.data()), ERROR_CODE_NONE);
    auto fourBytes = MakeBuffer(sourceWords);
    BufferBase uncreated(4, BUFFER_TARGET_SHADER_STORAGE);
    const struct
    {
        const char* name;
        const BufferBase& source;
        uint destinationStart;
        uint sourceStart;
        uint count;
        ErrorCode code;
        // The expected result in words, whatever the element size: where the copied run begins in
        // the destination, where it begins in the source and how long it is. A refused copy has a
        // length of 0. The overrun case would need 4 * 3 = 12 words from word 10 of a destination
        // of 20.
        uint firstWord;
        uint sourceWord;
        uint wordCount;
    } cases[] = {
        {"words into words", *fourBytes, 4, 2, 5, ERROR_CODE_NONE, 4, 2, 5},
        // Two 12-byte elements from element 1 land at word 3 of the 4-byte destination.
        {"12-byte elements into words", twelveBytes, 3, 1, 2, ERROR_CODE_NONE, 3, 3, 6},
        {"the 12-byte elements overrun the destination", twelveBytes, 10, 0, 4, ERROR_CODE_INVALID_ARGUMENT, 0, 0, 0},
        {"past the end of the source", *fourBytes, 0, 28, 3, ERROR_CODE_INVALID_ARGUMENT, 0, 0, 0},
        {"from a buffer never created", uncreated, 0, 0, 1, ERROR_CODE_NOT_INITIALIZED, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        // A new destination filled with 7, a value the source does not hold, so the comparison of
        // the whole buffer also catches words changed outside the run or by a refused copy.
        auto destination = MakeBuffer(std::vector<uint>(20, 7u));
        EXPECT_EQ(RenderInterface::Copy(*destination, c.destinationStart, c.source, c.sourceStart, c.count), c.code)
            << c.name;
        std::vector<uint> expected(20, 7u);
        for (uint k = 0; k < c.wordCount; ++k)
            expected[c.firstWord + k] = sourceWords[c.sourceWord + k];
        EXPECT_EQ(ReadBuffer<uint>(*destination), expected) << c.name;
    }

    // The whole-buffer form copies what the smaller one holds.
    auto shortDestination = MakeBuffer(std::vector<uint>(8, 7u));
    ASSERT_EQ(RenderInterface::Copy(*shortDestination, *fourBytes), ERROR_CODE_NONE);
    EXPECT_EQ(ReadBuffer<uint>(*shortDestination), std::vector<uint>(sourceWords.begin(), sourceWords.begin() + 8));
}

// A copy from a buffer that a kernel wrote makes the writes visible first, once.
TEST_F(DrawTest, ACopyAfterAKernelWaitsForItsWrites)
{
    StorageBuffer<uint> counter;
    ASSERT_EQ(counter.create(4), ERROR_CODE_NONE);
    ASSERT_EQ(RenderInterface::Clear(counter), ERROR_CODE_NONE);
    RenderInterface::s_program = s_program;
    RenderInterface::s_computePipelineState = GetCountGroupsKernel().getComputePipelineState();
    s_program->getParameter(s_program->m_output).setBuffer(&counter);
    ASSERT_EQ(RenderInterface::Dispatch(9, 1, 1), ERROR_CODE_NONE);
    auto copy = MakeBuffer(std::vector<uint>(4, 1u));
    // Counting starts after the dispatch, so the first barrier counted is the one the copy issues
    // for the kernel's writes. The second copy finds no newer writes and the count stays at 1.
    CountedGlCall<&__glewMemoryBarrier> barriers;
    ASSERT_EQ(RenderInterface::Copy(*copy, counter), ERROR_CODE_NONE);
    EXPECT_EQ(barriers.count(), 1);
    ASSERT_EQ(RenderInterface::Copy(*copy, counter), ERROR_CODE_NONE);
    EXPECT_EQ(barriers.count(), 1) << "nothing was written since";
    // Nine groups add up to 9 in the first word; the zeros come from the clear and replace the
    // ones the copy was filled with.
    EXPECT_EQ(ReadBuffer<uint>(*copy), (std::vector<uint>{9, 0, 0, 0}));
}
