#include "../ContainerTestSupport.h"
#include "GeometryBufferTestSupport.h"

#include "RenderInstance.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/TextureCache.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

using namespace Rendering;
using TestSupport::LogCapture;

namespace
{
    constexpr uint NONE = 0xFFFFFFFFu;

    ContextSwitch* FindSwitch(const char* name)
    {
        for (ContextSwitch* entry = ContextSwitch::GetHead(); entry; entry = entry->m_next)
            if (std::string(entry->m_name) == name)
                return entry;
        return nullptr;
    }

    // The render passes over the G-buffer. Depth is not laid down here, so the passes draw for
    // the test with an always-passing depth test in place of their equality test.
    class RenderPassTest : public TestSupport::FrameGpuTest
    {
    protected:
        void SetUp() override
        {
            FrameGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            // A terrain's slopes are scratch.
            ASSERT_EQ(TextureCache::Create(), ERROR_CODE_NONE);
            for (uint i = 0; i < 2; ++i)
            {
                DefaultRenderPass& pass = *static_cast<DefaultRenderPass*>(RenderPass::s_renderPasses[i]);
                GraphicsPipelineStateDescriptor descriptor(pass.m_pipelineState->getKernel());
                for (uint target = 0; target < 3; ++target)
                    descriptor.m_colorTargets[target] = Rendering::Internal::TextureTarget(
                        GeometryBuffer::Get(target == 0 ? GBUFFER_COLOR : target == 1 ? GBUFFER_SPECULAR : GBUFFER_DETAILS));
                descriptor.m_depthStencilTarget = Rendering::Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_DEPTH));
                descriptor.m_depthWrite = 0;
                descriptor.m_depthFunction = COMPARE_FUNCTION_ALWAYS;
                m_savedStates[i] = pass.m_pipelineState;
                pass.m_pipelineState = GraphicsPipelineState::Create(descriptor);
                ASSERT_NE(pass.m_pipelineState, nullptr);
            }
            for (GBuffer target : {GBUFFER_COLOR, GBUFFER_SPECULAR, GBUFFER_DETAILS})
                FillTexture(GeometryBuffer::Get(target), {0.0f, 0.0f, 0.0f, 0.0f});
        }

        void TearDown() override
        {
            for (uint i = 0; i < 2; ++i)
            {
                DefaultRenderPass& pass = *static_cast<DefaultRenderPass*>(RenderPass::s_renderPasses[i]);
                GraphicsPipelineState::Release(pass.m_pipelineState);
                pass.m_pipelineState = m_savedStates[i];
            }
            Scene::DestroyMaterialShader(MATERIAL);
            Scene::ReleaseTerrainShader(TERRAIN_MESH);
            TextureCache::Destroy();
            FrameGpuTest::TearDown();
        }

        // The default quad, scaled to cover the view two units in front of the camera.
        static RenderInstance MakeQuadInstance(uint materialId, uint meshId)
        {
            const Mesh& quad = Scene::s_quadMesh;
            RenderInstance instance{};
            instance.m_firstIndex = quad.m_firstIndex;
            instance.m_baseVertex = quad.m_baseVertex;
            instance.m_indexCount = quad.m_indexCount;
            instance.m_opacity = 1.0f;
            instance.m_textureHandle = -1;
            instance.m_meshId = meshId;
            instance.m_materialId = materialId;
            instance.m_worldMatrix = glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -2.0f)),
                                                glm::vec3(10.0f));
            instance.m_previousWorldMatrix = instance.m_worldMatrix;
            return instance;
        }

        static glm::vec4 CenterTexel(GBuffer target)
        {
            const std::vector<float> texels = ReadTexture(GeometryBuffer::Get(target), SIZE, SIZE, 4);
            const size_t center = (size_t(SIZE / 2) * SIZE + SIZE / 2) * 4;
            return glm::vec4(texels[center], texels[center + 1], texels[center + 2], texels[center + 3]);
        }

        static constexpr uint MATERIAL = 5;
        static constexpr uint TERRAIN_MESH = 4;
        GraphicsPipelineState* m_savedStates[2] = {};
    };

    void ExpectNear(const glm::vec4& actual, const glm::vec4& expected, const std::string& name)
    {
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(actual[i], expected[i], 0.01f) << name << ", component " << i;
    }

    // The draw commands GL draws with, read back from the bound pool at each multi-draw, after
    // whatever the GPU wrote into them.
    class DrawnCommands
    {
    public:
        DrawnCommands()
        {
            s_commands.clear();
            s_original = __glewMultiDrawElementsIndirect;
            __glewMultiDrawElementsIndirect = &Record;
        }
        ~DrawnCommands() { __glewMultiDrawElementsIndirect = s_original; }
        DrawnCommands(const DrawnCommands&) = delete;
        DrawnCommands& operator=(const DrawnCommands&) = delete;

        const std::vector<DrawCommand>& commands() const { return s_commands; }

    private:
        static void GLAPIENTRY Record(GLenum mode, GLenum type, const void* indirect, GLsizei count, GLsizei stride)
        {
            GLint buffer = 0;
            glGetIntegerv(GL_DRAW_INDIRECT_BUFFER_BINDING, &buffer);
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            std::vector<DrawCommand> commands(static_cast<size_t>(count));
            glGetNamedBufferSubData(GLuint(buffer), GLintptr(reinterpret_cast<uintptr_t>(indirect)),
                                    GLsizeiptr(commands.size() * sizeof(DrawCommand)), commands.data());
            s_commands.insert(s_commands.end(), commands.begin(), commands.end());
            s_original(mode, type, indirect, count, stride);
        }

        static inline PFNGLMULTIDRAWELEMENTSINDIRECTPROC s_original = nullptr;
        static inline std::vector<DrawCommand> s_commands;
    };
} // namespace

// The passes fill the three targets of the opaque G-buffer from the material and its user
// shader; the water pass draws its glossy variant. The switches and the render state they set
// are theirs back afterwards.
TEST_F(RenderPassTest, PassesFillTheOpaqueTargets)
{
    ASSERT_TRUE(Scene::AcquireMaterialShader(MATERIAL));
    ASSERT_EQ(Scene::FindMaterialShader(MATERIAL)->m_shader.create(
                  "void main(in Surface surface, inout Material material)\r\n"
                  "{ material.m_emissivity = vec3(1.0, 0.0, 0.0); material.m_roughness = 0.6; }\r\n"),
              ERROR_CODE_NONE);
    ASSERT_NE(Scene::GetTerrainShader(TERRAIN_MESH), nullptr);
    // A merged terrain snippet reads its constants and calls the library's Sample.
    ASSERT_EQ(Scene::GetTerrainShader(TERRAIN_MESH)->m_shader.create(
                  "float main(in vec2 uv) { return uv.x * terrainConstantBuffer[0].x + Sample(0xFFFFFFFFu, uv).x; }"),
              ERROR_CODE_NONE);
    Scene::GetTerrainShader(TERRAIN_MESH)->m_parameters.assign(1, glm::uvec4(0x40000000u));
    const glm::vec4 untouched(-1.0f);
    const struct
    {
        const char* name;
        uint pass;
        uint material;
        uint mesh;
        glm::vec4 color;
        glm::vec4 specular;
        glm::vec4 details;
    } cases[] = {
        {"default material", 0, NONE, NONE, {0.0f, 0.0f, 0.0f, 1.0f}, {0.04f, 0.04f, 0.04f, 0.3f}, {0.7f, 0.7f, 0.7f, 1.0f}},
        {"material shader", 0, MATERIAL, NONE, {1.0f, 0.0f, 0.0f, 1.0f}, untouched, untouched},
        {"terrain shader", 0, NONE, TERRAIN_MESH, {0.0f, 0.0f, 0.0f, 1.0f}, {0.04f, 0.04f, 0.04f, 0.3f}, untouched},
        {"water", 1, NONE, NONE, untouched, {0.04f, 0.04f, 0.04f, 0.05f}, untouched},
    };
    const char* switches[] = {"USE_WATER_SHADER", "USE_MATERIAL_SHADER", "USE_TERRAIN_SHADER"};
    for (const auto& c : cases)
    {
        for (GBuffer target : {GBUFFER_COLOR, GBUFFER_SPECULAR, GBUFFER_DETAILS})
            FillTexture(GeometryBuffer::Get(target), {0.5f, 0.5f, 0.5f, 0.5f});
        bool before[3];
        for (uint i = 0; i < 3; ++i)
            before[i] = FindSwitch(switches[i])->m_enabled;
        Program* program = RenderInterface::s_program;
        const RenderInstance instance = MakeQuadInstance(c.material, c.mesh);
        ASSERT_EQ(RenderPass::s_renderPasses[c.pass]->draw(&instance, 1), ERROR_CODE_NONE) << c.name;
        if (c.color != untouched)
            ExpectNear(CenterTexel(GBUFFER_COLOR), c.color, std::string(c.name) + ", colour");
        if (c.specular != untouched)
            ExpectNear(CenterTexel(GBUFFER_SPECULAR), c.specular, std::string(c.name) + ", specular");
        if (c.details != untouched)
            ExpectNear(CenterTexel(GBUFFER_DETAILS), c.details, std::string(c.name) + ", details");
        for (uint i = 0; i < 3; ++i)
            EXPECT_EQ(FindSwitch(switches[i])->m_enabled, before[i]) << c.name << ", " << switches[i];
        EXPECT_EQ(RenderInterface::s_program, program) << c.name;
    }
    EXPECT_NEAR(CenterTexel(GBUFFER_SPECULAR).w, 0.05f, 0.01f);
}

// With the sky's probes on, the default material takes the diffuse light of the irradiance
// probe, scaled by the sky's intensity; a black environment adds no specular light.
TEST_F(RenderPassTest, ImageBasedLightingLightsTheSurface)
{
    const float white[3] = {1.0f, 1.0f, 1.0f};
    const float black[3] = {0.0f, 0.0f, 0.0f};
    glClearTexImage(GeometryBuffer::s_irradianceBuffer.getTexture(), 0, GL_RGB, GL_FLOAT, white);
    for (uint level = 0; level < GeometryBuffer::ENVIRONMENT_MIP_COUNT; ++level)
        glClearTexImage(GeometryBuffer::s_environmentBuffer.getTexture(), GLint(level), GL_RGB, GL_FLOAT, black);
    const bool useIbl = GeometryBuffer::s_useIblSwitch.m_enabled;
    const float intensity = Program::s_sharedResources.m_skylightIntensity;
    GeometryBuffer::s_useIblSwitch.m_enabled = true;
    Program::s_sharedResources.m_skylightIntensity = 0.5f;
    const RenderInstance instance = MakeQuadInstance(NONE, NONE);
    const ErrorCode code = RenderPass::s_renderPasses[0]->draw(&instance, 1);
    GeometryBuffer::s_useIblSwitch.m_enabled = useIbl;
    Program::s_sharedResources.m_skylightIntensity = intensity;
    ASSERT_EQ(code, ERROR_CODE_NONE);
    ExpectNear(CenterTexel(GBUFFER_COLOR), {0.35f, 0.35f, 0.35f, 1.0f}, "diffuse light of a white sky at half intensity");
}

// A mesh with a terrain shader is lit with the normal of its height function at each pixel, in
// the mesh's own frame (the terrain's up is its y), not with its vertex normal: each face of the
// sky's irradiance has its own colour, so the colour tells the normal's direction.
TEST_F(RenderPassTest, TerrainShadersGiveThePerPixelNormal)
{
    const GLuint irradiance = GeometryBuffer::s_irradianceBuffer.getTexture();
    GLint width = 0;
    glGetTextureLevelParameteriv(irradiance, 0, GL_TEXTURE_WIDTH, &width);
    // Faces +X, -X, +Y, -Y, +Z, -Z; lookups flip z.
    const float faces[6][3] = {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 1, 0}};
    for (GLint face = 0; face < 6; ++face)
        glClearTexSubImage(irradiance, 0, 0, 0, face, width, width, 1, GL_RGB, GL_FLOAT, faces[face]);
    const float black[3] = {0.0f, 0.0f, 0.0f};
    for (uint level = 0; level < GeometryBuffer::ENVIRONMENT_MIP_COUNT; ++level)
        glClearTexImage(GeometryBuffer::s_environmentBuffer.getTexture(), GLint(level), GL_RGB, GL_FLOAT, black);
    const bool useIbl = GeometryBuffer::s_useIblSwitch.m_enabled;
    const float intensity = Program::s_sharedResources.m_skylightIntensity;
    GeometryBuffer::s_useIblSwitch.m_enabled = true;
    Program::s_sharedResources.m_skylightIntensity = 0.5f;

    const struct
    {
        const char* name;
        const char* terrainShader;
        glm::vec4 color;
    } cases[] = {
        // The quad faces the camera (+z): the sky's -z face.
        {"no terrain shader", nullptr, {0.0f, 0.35f, 0.0f, 1.0f}},
        {"flat terrain", "float main(in vec2 uv) { return 0.0; }", {0.35f, 0.0f, 0.0f, 1.0f}},
        // Rising 2 per unit of x: the normal (-2, 1, 0) looks mostly along -x.
        {"steep terrain", "float main(in vec2 uv) { return uv.x * 400.0; }", {0.0f, 0.0f, 0.35f, 1.0f}},
    };
    for (const auto& c : cases)
    {
        if (c.terrainShader)
        {
            ASSERT_NE(Scene::GetTerrainShader(TERRAIN_MESH), nullptr);
            ASSERT_EQ(Scene::GetTerrainShader(TERRAIN_MESH)->m_shader.create(c.terrainShader), ERROR_CODE_NONE);
        }
        FillTexture(GeometryBuffer::Get(GBUFFER_COLOR), {0.5f, 0.5f, 0.5f, 0.5f});
        const RenderInstance instance = MakeQuadInstance(NONE, c.terrainShader ? TERRAIN_MESH : NONE);
        ASSERT_EQ(RenderPass::s_renderPasses[0]->draw(&instance, 1), ERROR_CODE_NONE) << c.name;
        ExpectNear(CenterTexel(GBUFFER_COLOR), c.color, c.name);
        // The quad covers the view: every pixel takes the same normal, in every tile of the slopes.
        const std::vector<float> texels = ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4);
        uint off = 0;
        for (size_t i = 0; i < texels.size(); i += 4)
            off += std::abs(texels[i] - c.color.r) > 0.02f || std::abs(texels[i + 1] - c.color.g) > 0.02f ||
                   std::abs(texels[i + 2] - c.color.b) > 0.02f;
        EXPECT_EQ(off, 0u) << c.name;
    }
    GeometryBuffer::s_useIblSwitch.m_enabled = useIbl;
    Program::s_sharedResources.m_skylightIntensity = intensity;
}

// A draw that cannot be submitted reports the submit and puts the switches back.
TEST_F(RenderPassTest, AFailedSubmitIsReportedAndRestoresTheSwitches)
{
    DefaultRenderPass& pass = *static_cast<DefaultRenderPass*>(RenderPass::s_renderPasses[1]);
    GraphicsPipelineState* state = pass.m_pipelineState;
    pass.m_pipelineState = nullptr;
    ContextSwitch* water = FindSwitch("USE_WATER_SHADER");
    LogCapture log;
    const RenderInstance instance = MakeQuadInstance(NONE, NONE);
    const ErrorCode code = pass.draw(&instance, 1);
    pass.m_pipelineState = state;
    EXPECT_EQ(code, ERROR_CODE_INVALID_OPERATION);
    EXPECT_EQ(log.count("`RenderInterface::Submit(drawCommandBuffer)' failed"), 1u);
    EXPECT_FALSE(water->m_enabled);
    EXPECT_EQ(pass.draw(&instance, 0), ERROR_CODE_NONE);
}

// The passes and the default user shaders live from start-up to tear-down, and each pass keeps
// one state over the four opaque targets.
TEST_F(RenderPassTest, PassesAreCreatedWithTheGBufferAndDestroyedWithIt)
{
    EXPECT_TRUE(RenderPass::s_renderPassesCreated);
    for (const Shader* shader : {&MaterialShader::s_defaultShader, &DissolveShader::s_defaultShader,
                                 &TerrainShader::s_defaultShader})
        EXPECT_NE(shader->m_source, nullptr);
    const GraphicsPipelineState* state = m_savedStates[0];
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->m_depthFunction, COMPARE_FUNCTION_EQUAL);
    EXPECT_EQ(state->m_depthWrite, 0u);
    EXPECT_EQ(state->m_cullFollowsDoubleSided, 1);
    const Rendering::Internal::FramebufferEntry* entry = Rendering::Internal::FindFramebufferEntry(state->getFramebuffer());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->m_colorKeys[2].m_texture, GeometryBuffer::Get(GBUFFER_DETAILS).getTexture());
    EXPECT_EQ(entry->m_depthStencilKey.m_texture, GeometryBuffer::Get(GBUFFER_DEPTH).getTexture());

    ASSERT_EQ(RenderPass::DestroyRenderPasses(), ERROR_CODE_NONE);
    EXPECT_FALSE(RenderPass::s_renderPassesCreated);
    EXPECT_EQ(MaterialShader::s_defaultShader.m_source, nullptr);
    ASSERT_EQ(RenderPass::CreateRenderPasses(SIZE, SIZE), ERROR_CODE_NONE);
    EXPECT_NE(TerrainShader::s_defaultShader.m_source, nullptr);
}

// The GPU writes the index counts of procedural meshes into the listed draw commands, and one
// dispatch per entry over the mesh's triangles with the index count in its shape's z; the
// shape's first index and base vertex, and everything else, stay.
TEST_F(RenderPassTest, ProceduralCommandsAreEncodedOnTheGpu)
{
    const glm::uvec4 records[3] = {{36, 0, 0, 0}, {0, 0, 0, 0}, {7, 0, 0, 0}};
    glNamedBufferSubData(Scene::s_proceduralMeshBuffer.getBuffer(), 0, sizeof(records), records);

    const BufferRange drawCommands = RenderInterface::AllocateDrawCommands(4);
    DrawCommand* commands = static_cast<DrawCommand*>(drawCommands.m_texture->getMappedData()) + drawCommands.m_start;
    for (uint i = 0; i < 4; ++i)
        commands[i] = DrawCommand{100 + i, 1, 10 * i, 0, i};
    const BufferRange pairs = RenderInterface::AllocateConstantBuffer<Size8>(2);
    uint* words = static_cast<uint*>(pairs.m_texture->getMappedData()) + pairs.m_start;
    const uint pairWords[4] = {1, 0, 3, 2};
    std::copy(pairWords, pairWords + 4, words);
    RenderPass::EncodeDrawCommands(drawCommands, pairs, 2);
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    glFinish();
    const uint expectedCounts[4] = {100, 36, 102, 7};
    for (uint i = 0; i < 4; ++i)
    {
        EXPECT_EQ(commands[i].indexCount, expectedCounts[i]) << "draw " << i;
        EXPECT_EQ(commands[i].firstIndex, 10 * i) << "draw " << i;
        EXPECT_EQ(commands[i].baseInstance, i) << "draw " << i;
    }

    const struct
    {
        const char* name;
        uint groupSize;
        uint groups[2];
    } cases[] = {
        {"groups of 8", 8, {2, 1}},
        {"a group size of 0 counts as 1", 0, {12, 2}},
    };
    for (const auto& c : cases)
    {
        const BufferRange dispatches = RenderInterface::AllocateDispatchCommands(2);
        const BufferRange shapes = RenderInterface::AllocateConstantBuffer<Size16>(4);
        auto* written = reinterpret_cast<glm::uvec4*>(static_cast<uint*>(shapes.m_texture->getMappedData()) + shapes.m_start);
        for (uint i = 0; i < 4; ++i)
            written[i] = glm::uvec4(600 + i, 50 + i, 0, 0);
        RenderPass::EncodeDispatchCommands(dispatches, shapes, pairs, 2, c.groupSize);
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
        glFinish();
        const auto* dispatch =
            static_cast<const DispatchCommand*>(dispatches.m_texture->getMappedData()) + dispatches.m_start;
        const auto* shape = reinterpret_cast<const glm::uvec4*>(
            static_cast<const uint*>(shapes.m_texture->getMappedData()) + shapes.m_start);
        for (uint i = 0; i < 2; ++i)
        {
            EXPECT_EQ(dispatch[i].groupsX, c.groups[i]) << c.name << ", entry " << i;
            EXPECT_EQ(dispatch[i].groupsY, 1u) << c.name << ", entry " << i;
            EXPECT_EQ(dispatch[i].groupsZ, 1u) << c.name << ", entry " << i;
        }
        const glm::uvec4 expectedShapes[4] = {{600, 50, 0, 0}, {601, 51, 36, 0}, {602, 52, 0, 0}, {603, 53, 7, 0}};
        for (uint i = 0; i < 4; ++i)
            EXPECT_EQ(shape[i], expectedShapes[i]) << c.name << ", shape " << i;
    }
}

// Without the scene's procedural mesh records the GPU has nothing to complete a streamed mesh's
// command from: the mesh is drawn with the index count the CPU wrote instead of none, and the
// warning comes once in the process rather than once per frame.
TEST_F(RenderPassTest, StreamedMeshesKeepTheirOwnIndexCountsWithoutProceduralRecords)
{
    TestSupport::ExpectInFreshProcess(
        []
        {
            const uint streamedMesh = 9;
            *Scene::s_meshStreamIndices.insert(streamedMesh) = 0;
            if (Scene::s_proceduralMeshBuffer.destroy() != ERROR_CODE_NONE)
                return std::string("the procedural mesh records could not be taken away");
            const Mesh& quad = Scene::s_quadMesh;
            const RenderInstance instance = MakeQuadInstance(NONE, streamedMesh);
            std::ostringstream problems;
            LogCapture log;
            for (uint frame = 0; frame < 2; ++frame)
            {
                RenderInterface::BeginFramePools(GetFrameSlot());
                FillTexture(GeometryBuffer::Get(GBUFFER_DETAILS), {0.0f, 0.0f, 0.0f, 0.0f});
                const DrawnCommands drawn;
                if (RenderPass::s_renderPasses[0]->draw(&instance, 1) != ERROR_CODE_NONE)
                    problems << "frame " << frame << ": the draw failed\n";
                for (const DrawCommand& command : drawn.commands())
                    if (command.indexCount != quad.m_indexCount || command.firstIndex != quad.m_firstIndex)
                        problems << "frame " << frame << ": drawn with " << command.indexCount << " indices from "
                                 << command.firstIndex << " instead of " << quad.m_indexCount << " from "
                                 << quad.m_firstIndex << "\n";
                if (drawn.commands().size() != 1)
                    problems << "frame " << frame << ": " << drawn.commands().size() << " draw commands\n";
                // The default material's details, where the quad covers the target.
                if (std::abs(CenterTexel(GBUFFER_DETAILS).x - 0.7f) > 0.01f)
                    problems << "frame " << frame << ": the quad is not in the G-buffer\n";
            }
            const size_t warnings =
                log.count("Warning: no procedural mesh records exist; streamed meshes keep their own index counts");
            if (warnings != 1)
                problems << "the warning was logged " << warnings << " times over two frames\n";
            return problems.str();
        });
}

// A pass that asks for conservative rasterisation gets it from the shaders where the driver has
// none: a sliver that covers no pixel centre is drawn into the pixels it touches, and into no
// other, while without the request it leaves no pixel at all.
TEST_F(RenderPassTest, ConservativeRasterisationDrawsEveryPixelATriangleTouches)
{
    ASSERT_FALSE(IsExtensionSupported("GL_NV_conservative_raster")) << "the shaders' fallback is what is tested";
    RenderInterface::s_camera.m_aspect = 1.0f;
    // The camera sees 2 tan(20 degrees) units across each 64 pixels at the quad's distance of 2.
    const float unitsPerPixel = 4.0f * std::tan(RenderInterface::s_camera.m_fovY * 0.5f) / float(SIZE);
    // Columns 40.6 to 40.9 and rows 21 to 43: inside column 40, clear of every pixel centre.
    // Mirrored, its triangles wind the other way and face away from the camera.
    const auto makeSliver = [unitsPerPixel](bool mirrored, uint mesh)
    {
        RenderInstance sliver = MakeQuadInstance(NONE, mesh);
        sliver.m_worldMatrix =
            glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(8.75f * unitsPerPixel, 0.0f, -2.0f)),
                       glm::vec3((mirrored ? -0.15f : 0.15f) * unitsPerPixel, 11.0f * unitsPerPixel, 1.0f));
        sliver.m_previousWorldMatrix = sliver.m_worldMatrix;
        return sliver;
    };

    DefaultRenderPass& pass = *static_cast<DefaultRenderPass*>(RenderPass::s_renderPasses[0]);
    GraphicsPipelineState* fixtureState = pass.m_pipelineState;
    const struct
    {
        const char* name;
        uint8 conservative;
        bool mirrored;
        uint mesh;
        std::vector<uint> drawnColumns;
    } cases[] = {
        {"conservative", 1, false, NONE, {40}},
        {"conservative, facing away", 1, true, NONE, {40}},
        // The terrain's fragments need their draw id through the grown triangles.
        {"conservative terrain", 1, false, TERRAIN_MESH, {40}},
        {"as usual", 0, false, NONE, {}},
    };
    ASSERT_NE(Scene::GetTerrainShader(TERRAIN_MESH), nullptr);
    ASSERT_EQ(Scene::GetTerrainShader(TERRAIN_MESH)->m_shader.create("float main(in vec2 uv) { return 0.0; }"),
              ERROR_CODE_NONE);
    for (const auto& c : cases)
    {
        FillTexture(GeometryBuffer::Get(GBUFFER_COLOR), {0.5f, 0.5f, 0.5f, 0.5f});
        GraphicsPipelineStateDescriptor descriptor(fixtureState->getKernel());
        descriptor.m_colorTargets[0] = Rendering::Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_COLOR));
        descriptor.m_cullMode = CULL_MODE_NONE;
        descriptor.m_conservativeRaster = c.conservative;
        pass.m_pipelineState = GraphicsPipelineState::Create(descriptor);
        ASSERT_NE(pass.m_pipelineState, nullptr) << c.name;
        const RenderInstance sliver = makeSliver(c.mirrored, c.mesh);
        const ErrorCode code = pass.draw(&sliver, 1);
        GraphicsPipelineState::Release(pass.m_pipelineState);
        pass.m_pipelineState = fixtureState;
        ASSERT_EQ(code, ERROR_CODE_NONE) << c.name;

        const std::vector<float> texels = ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4);
        for (uint y : {22u, 32u, 42u})
        {
            std::vector<uint> drawn;
            for (uint x = 0; x < SIZE; ++x)
                if (texels[(size_t(y) * SIZE + x) * 4 + 3] != 0.5f)
                    drawn.push_back(x);
            EXPECT_EQ(drawn, c.drawnColumns) << c.name << ", row " << y;
        }
        for (uint y : {18u, 46u})
            EXPECT_EQ(texels[(size_t(y) * SIZE + 40) * 4 + 3], 0.5f) << c.name << ", row " << y << ", off the sliver";
    }
}
