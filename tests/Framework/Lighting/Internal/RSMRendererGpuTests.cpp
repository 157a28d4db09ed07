#include "Lighting/Internal/RSMRenderer.h"

#include "../../ContainerTestSupport.h"
#include "../../Rendering/LightGpuTestSupport.h"
#include "../LightingTestSupport.h"

#include "RenderInstance.h"
#include "Rendering/Draw.h"
#include "Rendering/Rendering.h"

#include <glm/gtc/constants.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace Rendering;
using Lighting::Internal::g_rsmRenderProgram;
using Lighting::Internal::RSMRenderer;
using TestSupport::AddLight;
using TestSupport::LightSetup;
using TestSupport::LogCapture;

namespace
{
    const glm::vec3 RED(0.9f, 0.1f, 0.1f);
    const glm::vec3 GREEN(0.1f, 0.9f, 0.1f);
    const glm::vec3 DOWN(0.0f, -1.0f, 0.0f);

    // One texel of the atlas as read back.
    struct Texel
    {
        glm::vec4 albedo;
        glm::vec4 normal;
        float depth;
    };

    // The three atlas textures of an RSM, read back.
    struct Atlas
    {
        explicit Atlas(const RSMRenderer& rsm)
            : width(rsm.m_albedoBuffer.m_width)
            , height(rsm.m_albedoBuffer.m_height)
            , albedo(TestSupport::GeometryBufferGpuTest::ReadTexture(rsm.m_albedoBuffer, width, height, 4))
            , normal(TestSupport::GeometryBufferGpuTest::ReadTexture(rsm.m_normalBuffer, width, height, 4))
            , depth(TestSupport::GeometryBufferGpuTest::ReadTexture(rsm.m_depthBuffer, width, height, 1))
        {
        }

        Texel at(uint x, uint y) const
        {
            const size_t i = size_t(y) * width + x;
            return {glm::vec4(albedo[i * 4], albedo[i * 4 + 1], albedo[i * 4 + 2], albedo[i * 4 + 3]),
                    glm::vec4(normal[i * 4], normal[i * 4 + 1], normal[i * 4 + 2], normal[i * 4 + 3]), depth[i]};
        }

        uint width, height;
        std::vector<float> albedo, normal, depth;
    };

    std::string Joined(const LogCapture& log)
    {
        std::string text;
        for (const std::string& line : log.lines)
            text += line;
        return text;
    }

    bool IsColor(const glm::vec4& texel, const glm::vec3& color)
    {
        return glm::all(glm::lessThan(glm::abs(glm::vec3(texel) - color), glm::vec3(0.02f)));
    }

    // The world point that texel (x, y) of a face with its depth shows, through the face camera.
    glm::dvec3 Unproject(const Camera& camera, uint n, uint x, uint y, float depth)
    {
        const glm::dmat4 projection = glm::perspective(double(camera.m_fovY), double(camera.m_aspect),
                                                       double(camera.m_near), double(camera.m_far));
        const glm::dmat4 view = glm::lookAt(glm::dvec3(camera.m_eye), glm::dvec3(camera.m_center),
                                            glm::dvec3(camera.m_up));
        const glm::dvec4 ndc((x + 0.5) / n * 2.0 - 1.0, (y + 0.5) / n * 2.0 - 1.0, double(depth) * 2.0 - 1.0, 1.0);
        const glm::dvec4 world = glm::inverse(projection * view) * ndc;
        return glm::dvec3(world) / world.w;
    }

    // The index counts of the commands that each multi-draw draws, with the viewport x and y it
    // draws into.
    class DrawnCommands
    {
    public:
        struct Draw
        {
            glm::ivec2 corner;
            uint indexCount;
        };

        DrawnCommands()
        {
            s_draws.clear();
            s_original = __glewMultiDrawElementsIndirect;
            __glewMultiDrawElementsIndirect = &Record;
        }
        ~DrawnCommands() { __glewMultiDrawElementsIndirect = s_original; }
        DrawnCommands(const DrawnCommands&) = delete;
        DrawnCommands& operator=(const DrawnCommands&) = delete;

        static inline std::vector<Draw> s_draws;

    private:
        static void GLAPIENTRY Record(GLenum mode, GLenum type, const void* indirect, GLsizei count, GLsizei stride)
        {
            GLint buffer = 0;
            GLint viewport[4] = {};
            glGetIntegerv(GL_DRAW_INDIRECT_BUFFER_BINDING, &buffer);
            glGetIntegerv(GL_VIEWPORT, viewport);
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            std::vector<DrawCommand> commands(static_cast<size_t>(count));
            glGetNamedBufferSubData(GLuint(buffer), GLintptr(reinterpret_cast<uintptr_t>(indirect)),
                                    GLsizeiptr(commands.size() * sizeof(DrawCommand)), commands.data());
            for (const DrawCommand& command : commands)
                s_draws.push_back({glm::ivec2(viewport[0], viewport[1]), command.indexCount});
            s_original(mode, type, indirect, count, stride);
        }

        static inline PFNGLMULTIDRAWELEMENTSINDIRECTPROC s_original = nullptr;
    };

    class RSMRendererTest : public TestSupport::LightSceneGpuTest
    {
    protected:
        void TearDown() override
        {
            Scene::DestroyMaterialShader(m_materialWithShader);
            g_rsmRenderProgram.resetBindings();
            LightSceneGpuTest::TearDown();
        }

        ObjectRef<Light> addLight(Light::Type type, const glm::vec3& position, const glm::vec3& direction,
                                  float outerRadius = 50.0f)
        {
            Light* light = AddLight(*m_scene, LightSetup{type, position, direction, outerRadius});
            return light ? TestSupport::LightHandle(*m_scene, *light) : ObjectRef<Light>();
        }

        // An instance of the mesh at the placement, of a rough material of the colour; returns
        // the material.
        ObjectRef<Material> addColoredInstance(ObjectRef<Mesh> mesh, const glm::mat4& world, const glm::vec3& color)
        {
            addInstance(mesh, world);
            const ObjectRef<Material> material = mesh.resolve()->m_material;
            material.resolve()->m_albedo = color;
            return material;
        }

        // A red ground plane 20 units wide at y = 0.
        ObjectRef<Mesh> addRedGround()
        {
            const ObjectRef<Mesh> plane = Scene::CreatePlaneMesh(*m_scene, 1);
            addColoredInstance(plane, glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)), RED);
            return plane;
        }

        // One frame whose pre-draw pass creates, clears and draws the RSM over every instance of
        // the scene, as photon mapping does.
        // `beforeFrame` runs once the frame has begun, as the systems' updates do.
        ErrorCode renderFrame(RSMRenderer& rsm, const ObjectRef<Light>& light, uint photonCount,
                              const std::function<void()>& beforeFrame = {})
        {
            m_rsm = &rsm;
            m_light = light;
            m_photonCount = photonCount;
            CHECK(BeginFrame());
            if (beforeFrame)
                beforeFrame();
            GeometryBuffer::DrawCallbacks callbacks;
            callbacks.m_preDrawCallback = [](Scene& scene, void* test) {
                return static_cast<RSMRendererTest*>(test)->renderRSM(scene);
            };
            callbacks.m_userData = this;
            return GeometryBuffer::FillBuffers(*m_scene, callbacks);
        }

        ErrorCode renderRSM(Scene& scene)
        {
            CHECK(m_rsm->create(m_light, m_photonCount));
            CHECK(m_rsm->clear());
            RenderInstance* instances = RenderPass::AllocateSceneInstanceList(scene);
            if (!instances)
                return ERROR_CODE_OUT_OF_MEMORY;
            uint count = 0;
            const Instance* sceneInstances = scene.getObjects<Instance>();
            for (uint i = 0; i < scene.m_instances.m_count; ++i)
            {
                Scene::ComputeInstanceBounds(instances[count], sceneInstances[i]);
                count += instances[count].m_renderPassIndex != Mesh::NO_RENDER_PASS;
            }
            m_frameCamera = RenderInterface::s_camera;
            m_savedProgram = RenderInterface::s_program;
            const DrawnCommands drawn;
            CHECK(m_rsm->draw(instances, count));
            m_cameraAfterDraw = RenderInterface::s_camera;
            m_programAfterDraw = RenderInterface::s_program;
            return ERROR_CODE_NONE;
        }

        RSMRenderer* m_rsm = nullptr;
        ObjectRef<Light> m_light;
        uint m_photonCount = 0;
        Camera m_frameCamera;
        Camera m_cameraAfterDraw;
        Program* m_savedProgram = nullptr;
        Program* m_programAfterDraw = nullptr;
        uint m_materialWithShader = ObjectBase::NO_ID;
    };
}

// Face sizes for a photon count: the largest n with F n^2 texels at most the count, F = 6 for
// point and area lights, 1 for spot lights; the atlas lays point faces out 3 x 2. Too few texels
// and lights without faces are refused with code 2 and leave nothing created.
TEST_F(RSMRendererTest, FaceResolutionAndAtlasFollowThePhotonCount)
{
    const struct
    {
        const char* name;
        Light::Type type;
        uint count;
        uint n;
        glm::uvec2 atlas;
        const char* error;
    } cases[] = {
        {"point, 100000", Light::TYPE_POINT, 100000, 129, {387, 258}, nullptr},
        {"area, 100000", Light::TYPE_AREA, 100000, 129, {387, 258}, nullptr},
        {"spot, 100000", Light::TYPE_SPOT, 100000, 316, {316, 316}, nullptr},
        {"point, 6", Light::TYPE_POINT, 6, 1, {3, 2}, nullptr},
        {"point, 23", Light::TYPE_POINT, 23, 1, {3, 2}, nullptr},
        {"point, 24", Light::TYPE_POINT, 24, 2, {6, 4}, nullptr},
        {"spot, 1", Light::TYPE_SPOT, 1, 1, {1, 1}, nullptr},
        {"spot, 4095", Light::TYPE_SPOT, 4095, 63, {63, 63}, nullptr},
        {"point, 5", Light::TYPE_POINT, 5, 0, {0, 0}, "Cannot create RSM that does not have at least 6 texels"},
        {"spot, 0", Light::TYPE_SPOT, 0, 0, {0, 0}, "Cannot create RSM that does not have at least 1 texels"},
        {"directional", Light::TYPE_DIRECTIONAL, 100000, 0, {0, 0},
         "Cannot create RSM renderer for an invalid light reference"},
    };
    for (const auto& c : cases)
    {
        const ObjectRef<Light> light = addLight(c.type, glm::vec3(0.0f, 3.0f, 0.0f), DOWN);
        EXPECT_EQ(RSMRenderer::ComputeFaceResolution(light, c.count), c.n) << c.name;
        RSMRenderer rsm;
        LogCapture log;
        const ErrorCode code = rsm.create(light, c.count);
        if (c.error)
        {
            EXPECT_EQ(code, ERROR_CODE_INVALID_ARGUMENT) << c.name;
            EXPECT_EQ(log.count(c.error), 1u) << c.name << ": " << Joined(log);
            EXPECT_EQ(rsm.m_albedoBuffer.getTexture(), 0u) << c.name;
            EXPECT_EQ(rsm.m_faceResolution, 0u) << c.name;
            EXPECT_FALSE(rsm.m_lightRef.isValid()) << c.name;
            continue;
        }
        ASSERT_EQ(code, ERROR_CODE_NONE) << c.name << ": " << Joined(log);
        const uint faces = c.type == Light::TYPE_SPOT ? 1 : 6;
        EXPECT_EQ(rsm.m_faceResolution, c.n) << c.name;
        EXPECT_EQ(rsm.m_faceCount, faces) << c.name;
        EXPECT_LE(faces * c.n * c.n, c.count) << c.name;
        EXPECT_GT(faces * (c.n + 1) * (c.n + 1), c.count) << c.name;
        for (const Texture2D* texture : {&rsm.m_albedoBuffer, &rsm.m_normalBuffer, &rsm.m_depthBuffer})
            EXPECT_EQ(glm::uvec2(texture->m_width, texture->m_height), c.atlas) << c.name;
        EXPECT_EQ(rsm.m_albedoBuffer.getTexelFormat(), TEXEL_FORMAT_RGBA8) << c.name;
        EXPECT_EQ(rsm.m_normalBuffer.getTexelFormat(), TEXEL_FORMAT_RGBA8) << c.name;
        EXPECT_EQ(rsm.m_depthBuffer.getTexelFormat(), TEXEL_FORMAT_DEPTH32F) << c.name;
        EXPECT_NE(rsm.m_clearPipelineState, nullptr) << c.name;
        for (uint face = 0; face < RSMRenderer::MAX_FACE_COUNT; ++face)
        {
            const std::string name = std::string(c.name) + ", face " + std::to_string(face);
            EXPECT_EQ(rsm.m_facePipelineStates[face] != nullptr, face < faces) << name;
            const glm::ivec4 viewport = RSMRenderer::ComputeFaceViewport(light, c.count, face);
            const glm::ivec2 corner = faces == 1 ? glm::ivec2(0) : glm::ivec2(face % 3, face / 3) * int(c.n);
            EXPECT_EQ(viewport, glm::ivec4(corner, c.n, c.n)) << name;
        }
    }
    const ObjectRef<Light> directional = addLight(Light::TYPE_DIRECTIONAL, glm::vec3(0.0f), DOWN);
    EXPECT_EQ(RSMRenderer::ComputeFaceViewport(directional, 100000, 0), glm::ivec4(0)) << "directional";
    EXPECT_EQ(RSMRenderer::ComputeFaceResolution(ObjectRef<Light>(), 100000), 0u) << "no light";
}

// The same light and count change nothing; a count that changes n builds anew and clears; a
// failed create leaves the next one to build.
TEST_F(RSMRendererTest, CreateRebuildsOnlyWhenTheFacesChange)
{
    const ObjectRef<Light> light = addLight(Light::TYPE_SPOT, glm::vec3(0.0f, 3.0f, 0.0f), DOWN);
    RSMRenderer rsm;
    ASSERT_EQ(rsm.create(light, 256), ERROR_CODE_NONE);
    const uint texture = rsm.m_albedoBuffer.getTexture();
    const GraphicsPipelineState* faceState = rsm.m_facePipelineStates[0];
    // Something drawn that a rebuild would clear.
    FillTexture(rsm.m_albedoBuffer, {0.0f, 1.0f, 0.0f, 1.0f});

    ASSERT_EQ(rsm.create(light, 260), ERROR_CODE_NONE);
    EXPECT_EQ(rsm.m_albedoBuffer.getTexture(), texture);
    EXPECT_EQ(rsm.m_facePipelineStates[0], faceState);
    EXPECT_EQ(Atlas(rsm).at(3, 3).albedo, glm::vec4(0.0f, 1.0f, 0.0f, 1.0f));

    ASSERT_EQ(rsm.create(light, 400), ERROR_CODE_NONE);
    EXPECT_EQ(rsm.m_faceResolution, 20u);
    EXPECT_EQ(rsm.m_albedoBuffer.m_width, 20u);
    const Atlas rebuilt(rsm);
    EXPECT_EQ(rebuilt.at(3, 3).albedo, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f)) << "cleared";
    EXPECT_EQ(rebuilt.at(3, 3).depth, 1.0f) << "cleared";

    LogCapture log;
    EXPECT_EQ(rsm.create(light, 0), ERROR_CODE_INVALID_ARGUMENT);
    EXPECT_EQ(rsm.m_faceResolution, 20u) << "a refused create keeps what was built";
}

// Clear places the face cameras at the light: cube sides with their ups for point and area
// lights, the cone for spot lights (up clear of the direction); aspect 1, the frame's near plane
// and its far plane cut to the light's radius.
TEST_F(RSMRendererTest, ClearPlacesTheFaceCameras)
{
    Camera& frame = RenderInterface::s_camera;
    frame.m_near = 0.25f;
    frame.m_far = 10000.0f;
    const glm::vec3 position(1.0f, 2.0f, 3.0f);
    const struct
    {
        glm::vec3 direction;
        glm::vec3 up;
    } cube[] = {{{1, 0, 0}, {0, 1, 0}},  {{-1, 0, 0}, {0, 1, 0}}, {{0, 1, 0}, {0, 0, 1}},
                {{0, -1, 0}, {0, 0, -1}}, {{0, 0, -1}, {0, 1, 0}}, {{0, 0, 1}, {0, 1, 0}}};
    for (const Light::Type type : {Light::TYPE_POINT, Light::TYPE_AREA})
    {
        const ObjectRef<Light> light = addLight(type, position, DOWN, 50.0f);
        RSMRenderer rsm;
        ASSERT_EQ(rsm.create(light, 600), ERROR_CODE_NONE);
        for (uint face = 0; face < 6; ++face)
        {
            const std::string name = std::string(Light::s_typeNames[type]) + ", face " + std::to_string(face);
            const Camera& camera = rsm.m_faceCameras[face];
            EXPECT_LT(glm::length(camera.m_eye - position), 1e-5f) << name;
            EXPECT_LT(glm::length(camera.m_center - camera.m_eye - cube[face].direction), 1e-5f) << name;
            EXPECT_EQ(camera.m_up, cube[face].up) << name;
            EXPECT_EQ(camera.m_aspect, 1.0f) << name;
            EXPECT_EQ(camera.m_fovY, glm::half_pi<float>()) << name;
            EXPECT_EQ(camera.m_near, 0.25f) << name;
            EXPECT_EQ(camera.m_far, 50.0f) << name;
            EXPECT_EQ(camera.m_cameraType, Camera::TYPE_PERSPECTIVE) << name;
        }
    }

    const struct
    {
        const char* name;
        glm::vec3 direction;
        glm::vec3 up;
        float radius;
    } spots[] = {{"down", {0, -1, 0}, {0, 0, -1}, 50.0f},
                 {"up", {0, 1, 0}, {0, 0, 1}, 50.0f},
                 {"tilted", glm::normalize(glm::vec3(1, -1, 0)), {0, 1, 0}, 20000.0f}};
    for (const auto& s : spots)
    {
        const ObjectRef<Light> light = addLight(Light::TYPE_SPOT, position, s.direction, s.radius);
        light.resolve()->m_spotOuterAngle = 1.2f;
        RSMRenderer rsm;
        ASSERT_EQ(rsm.create(light, 64), ERROR_CODE_NONE);
        const Camera& camera = rsm.m_faceCameras[0];
        EXPECT_LT(glm::length(camera.m_eye - position), 1e-5f) << s.name;
        EXPECT_LT(glm::length(camera.m_center - camera.m_eye - s.direction), 1e-5f) << s.name;
        EXPECT_EQ(camera.m_up, s.up) << s.name;
        EXPECT_EQ(camera.m_fovY, 1.2f) << s.name;
        EXPECT_EQ(camera.m_aspect, 1.0f) << s.name;
        EXPECT_EQ(camera.m_near, 0.25f) << s.name;
        EXPECT_EQ(camera.m_far, std::min(s.radius, 10000.0f)) << s.name;
        // The unused faces keep their defaults.
        EXPECT_EQ(rsm.m_faceCameras[1].m_fovY, Camera().m_fovY) << s.name;
        EXPECT_EQ(rsm.m_faceCameras[1].m_far, 10000.0f) << s.name;
    }
}

// A spot looking down at a slant on a red plane: every texel sees the plane, red, with the
// normal up, at the depth of the plane's point along its ray; the depth rises away from the
// light. The pass leaves the frame's camera, program and bindings as they were.
TEST_F(RSMRendererTest, ASpotOverARedPlaneSeesRedAlbedoUpNormalsAndRisingDepth)
{
    addRedGround();
    const glm::vec3 direction = glm::normalize(glm::vec3(0.0f, -1.0f, -0.4f));
    const ObjectRef<Light> light = addLight(Light::TYPE_SPOT, glm::vec3(0.0f, 4.0f, 0.0f), direction);
    light.resolve()->m_spotOuterAngle = 1.0f;
    RSMRenderer rsm;
    ASSERT_EQ(renderFrame(rsm, light, 64 * 64), ERROR_CODE_NONE);
    ASSERT_EQ(rsm.m_faceResolution, 64u);

    const Atlas atlas(rsm);
    const Camera& camera = rsm.m_faceCameras[0];
    for (uint y = 0; y < 64; ++y)
        for (uint x = 0; x < 64; ++x)
        {
            const std::string name = "texel " + std::to_string(x) + ", " + std::to_string(y);
            const Texel texel = atlas.at(x, y);
            ASSERT_TRUE(IsColor(texel.albedo, RED)) << name;
            ASSERT_EQ(texel.albedo.a, 1.0f) << name;
            ASSERT_TRUE(IsColor(texel.normal, glm::vec3(0.5f, 1.0f, 0.5f))) << name;
            ASSERT_LT(texel.depth, 1.0f) << name;
            const glm::dvec3 point = Unproject(camera, 64, x, y, texel.depth);
            ASSERT_NEAR(point.y, 0.0, 5e-3) << name;
        }
    // The top of the face looks further along -z, to farther ground.
    for (uint y = 1; y < 64; ++y)
        ASSERT_GT(atlas.at(32, y).depth, atlas.at(32, y - 1).depth) << "row " << y;

    EXPECT_EQ(m_cameraAfterDraw.m_eye, m_frameCamera.m_eye);
    EXPECT_EQ(m_cameraAfterDraw.m_center, m_frameCamera.m_center);
    EXPECT_EQ(m_cameraAfterDraw.m_fovY, m_frameCamera.m_fovY);
    EXPECT_EQ(m_programAfterDraw, m_savedProgram);
    for (const uint parameter : {g_rsmRenderProgram.m_meshDataBuffer, g_rsmRenderProgram.m_materialShader,
                                 g_rsmRenderProgram.m_viewMatrix})
        EXPECT_EQ(g_rsmRenderProgram.getParameter(parameter).m_type, SHADER_PARAMETER_TYPE_NONE) << parameter;
}

// A point light above the plane draws it into the face that looks down (face 3, second row of
// the atlas) and nothing into the face that looks up; the side faces see the plane below their
// middle row.
TEST_F(RSMRendererTest, APointLightDrawsEachFaceIntoItsTile)
{
    addRedGround();
    const ObjectRef<Light> light = addLight(Light::TYPE_POINT, glm::vec3(0.0f, 2.0f, 0.0f), DOWN);
    RSMRenderer rsm;
    ASSERT_EQ(renderFrame(rsm, light, 6 * 32 * 32), ERROR_CODE_NONE);
    ASSERT_EQ(rsm.m_faceResolution, 32u);
    const Atlas atlas(rsm);
    const auto texel = [&](uint face, uint x, uint y) { return atlas.at(32 * (face % 3) + x, 32 * (face / 3) + y); };
    for (uint y = 0; y < 32; ++y)
        for (uint x = 0; x < 32; ++x)
        {
            const std::string name = "texel " + std::to_string(x) + ", " + std::to_string(y);
            EXPECT_TRUE(IsColor(texel(3, x, y).albedo, RED)) << "face 3, " << name;
            EXPECT_EQ(texel(2, x, y).depth, 1.0f) << "face 2, " << name;
        }
    for (const uint face : {0u, 1u, 4u, 5u})
    {
        EXPECT_TRUE(IsColor(texel(face, 16, 2).albedo, RED)) << "face " << face;
        EXPECT_TRUE(IsColor(texel(face, 16, 2).normal, glm::vec3(0.5f, 1.0f, 0.5f))) << "face " << face;
        EXPECT_EQ(texel(face, 16, 29).depth, 1.0f) << "face " << face;
    }
}

// Each face draws only what its frustum reaches: a box beside a point light, in the +X face
// alone, is drawn into that face's tile only, while the ground under the light is drawn by the
// five faces that see it.
TEST_F(RSMRendererTest, EachFaceDrawsTheInstancesItsFrustumReaches)
{
    const ObjectRef<Mesh> ground = addRedGround();
    const ObjectRef<Mesh> box = Scene::CreateCubeMesh(*m_scene);
    addColoredInstance(box, glm::translate(glm::mat4(1.0f), glm::vec3(5.0f, 2.0f, 0.0f)), GREEN);
    const uint boxIndices = box.resolve()->m_indexCount;
    const uint groundIndices = ground.resolve()->m_indexCount;
    ASSERT_NE(boxIndices, groundIndices);
    const ObjectRef<Light> light = addLight(Light::TYPE_POINT, glm::vec3(0.0f, 2.0f, 0.0f), DOWN);
    RSMRenderer rsm;
    ASSERT_EQ(renderFrame(rsm, light, 6 * 16 * 16), ERROR_CODE_NONE);

    uint boxDraws[6] = {};
    uint groundDraws[6] = {};
    for (const DrawnCommands::Draw& draw : DrawnCommands::s_draws)
    {
        const uint face = uint(draw.corner.y / 16 * 3 + draw.corner.x / 16);
        ASSERT_LT(face, 6u);
        boxDraws[face] += draw.indexCount == boxIndices;
        groundDraws[face] += draw.indexCount == groundIndices;
    }
    for (uint face = 0; face < 6; ++face)
    {
        EXPECT_EQ(boxDraws[face], face == 0 ? 1u : 0u) << "face " << face;
        EXPECT_EQ(groundDraws[face], face == 2 ? 0u : 1u) << "face " << face;
    }
}

// A wide spot (150 degrees) straight down over the red plane sees a green box 50 to 70 degrees
// off its axis: culling keeps the box, because the face's side planes lie at half the angle.
TEST_F(RSMRendererTest, AWideSpotKeepsCastersAtTheEdgeOfItsCone)
{
    addRedGround();
    addColoredInstance(Scene::CreateCubeMesh(*m_scene), glm::translate(glm::mat4(1.0f), glm::vec3(7.0f, 1.0f, 0.0f)),
                       GREEN);
    const ObjectRef<Light> light = addLight(Light::TYPE_SPOT, glm::vec3(0.0f, 5.0f, 0.0f), DOWN);
    light.resolve()->m_spotOuterAngle = glm::radians(150.0f);
    RSMRenderer rsm;
    ASSERT_EQ(renderFrame(rsm, light, 64 * 64), ERROR_CODE_NONE);

    const Atlas atlas(rsm);
    uint green = 0;
    for (uint y = 0; y < 64; ++y)
        for (uint x = 0; x < 64; ++x)
        {
            const Texel texel = atlas.at(x, y);
            if (!IsColor(texel.albedo, GREEN))
                continue;
            ++green;
            const glm::dvec3 point = Unproject(rsm.m_faceCameras[0], 64, x, y, texel.depth);
            EXPECT_GT(point.x, 5.9) << "texel " << x << ", " << y;
        }
    EXPECT_GT(green, 8u);
    EXPECT_TRUE(IsColor(atlas.at(32, 32).albedo, RED));
}

// The material shader colours what the RSM sees, and the dissolve shader takes away what lies
// left of its bound; the scene's switches are theirs back afterwards.
TEST_F(RSMRendererTest, MaterialAndDissolveShadersShapeTheMap)
{
    const ObjectRef<Mesh> plane = Scene::CreatePlaneMesh(*m_scene, 1);
    const ObjectRef<Material> material =
        addColoredInstance(plane, glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)), RED);
    m_materialWithShader = material.resolve()->m_id;
    ASSERT_TRUE(Scene::AcquireMaterialShader(m_materialWithShader));
    ASSERT_EQ(Scene::FindMaterialShader(m_materialWithShader)
                  ->m_shader.create("void main(inout Surface surface, inout Material material)\r\n"
                                    "{ material.m_albedo = vec3(0.1, 0.9, 0.1); }\r\n"),
              ERROR_CODE_NONE);
    const uint meshId = plane.resolve()->m_id;

    const ObjectRef<Light> light = addLight(Light::TYPE_SPOT, glm::vec3(0.0f, 4.0f, 0.0f), DOWN);
    RSMRenderer rsm;
    ASSERT_EQ(renderFrame(rsm, light, 64 * 64, [meshId] { TestSupport::DissolveLeftOf(meshId, 0.0f); }),
              ERROR_CODE_NONE);
    const Atlas atlas(rsm);
    const Camera& camera = rsm.m_faceCameras[0];
    uint kept = 0;
    uint dissolved = 0;
    for (uint y = 0; y < 64; ++y)
        for (uint x = 0; x < 64; ++x)
        {
            const std::string name = "texel " + std::to_string(x) + ", " + std::to_string(y);
            const Texel texel = atlas.at(x, y);
            // Where the plane would be: the ray through the texel at y = 0.
            const glm::dvec3 farPoint = Unproject(camera, 64, x, y, 0.999f);
            const glm::dvec3 eye(camera.m_eye);
            const double t = -eye.y / (farPoint.y - eye.y);
            const double groundX = eye.x + t * (farPoint.x - eye.x);
            if (std::abs(groundX) < 0.2)
                continue;
            if (groundX < 0.0)
            {
                EXPECT_EQ(texel.depth, 1.0f) << name;
                ++dissolved;
            }
            else
            {
                EXPECT_TRUE(IsColor(texel.albedo, GREEN)) << name;
                ++kept;
            }
        }
    EXPECT_GT(kept, 1000u);
    EXPECT_GT(dissolved, 1000u);
}

// Destroy frees the atlas and the states and forgets the light; clear and draw then refuse, and
// the next create builds again.
TEST_F(RSMRendererTest, DestroyReleasesTheAtlas)
{
    const ObjectRef<Light> light = addLight(Light::TYPE_POINT, glm::vec3(0.0f, 3.0f, 0.0f), DOWN);
    RSMRenderer rsm;
    ASSERT_EQ(rsm.create(light, 600), ERROR_CODE_NONE);
    rsm.destroy();
    for (const Texture2D* texture : {&rsm.m_albedoBuffer, &rsm.m_normalBuffer, &rsm.m_depthBuffer})
        EXPECT_EQ(texture->getTexture(), 0u);
    EXPECT_EQ(rsm.m_clearPipelineState, nullptr);
    for (const GraphicsPipelineState* state : rsm.m_facePipelineStates)
        EXPECT_EQ(state, nullptr);
    EXPECT_EQ(rsm.m_faceResolution, 0u);
    EXPECT_EQ(rsm.m_faceCount, 6u);
    EXPECT_FALSE(rsm.m_lightRef.isValid());

    {
        LogCapture log;
        RenderInstance instance{};
        EXPECT_EQ(rsm.clear(), ERROR_CODE_NOT_INITIALIZED);
        EXPECT_EQ(rsm.draw(&instance, 1), ERROR_CODE_NOT_INITIALIZED);
        EXPECT_EQ(log.count("The RSM renderer was not created properly"), 2u) << Joined(log);
    }
    ASSERT_EQ(rsm.create(light, 600), ERROR_CODE_NONE);
    EXPECT_NE(rsm.m_albedoBuffer.getTexture(), 0u);
    EXPECT_EQ(rsm.m_faceResolution, 10u);
    rsm.destroy();
    rsm.destroy();
    EXPECT_EQ(rsm.m_albedoBuffer.getTexture(), 0u);
}

// The debug view shows albedo top left, normals top right and depth bottom left.
TEST_F(RSMRendererTest, DebugViewShowsTheAtlas)
{
    addRedGround();
    const ObjectRef<Light> light = addLight(Light::TYPE_SPOT, glm::vec3(0.0f, 4.0f, 0.0f), DOWN);
    RSMRenderer rsm;
    ASSERT_EQ(renderFrame(rsm, light, 32 * 32), ERROR_CODE_NONE);
    Texture2D target;
    ASSERT_EQ(target.create(64, 64, TEXEL_FORMAT_RGBA8), ERROR_CODE_NONE);
    ASSERT_EQ(rsm.debugDrawRSM(target), ERROR_CODE_NONE);
    const std::vector<float> texels = ReadTexture(target, 64, 64, 4);
    const auto at = [&](uint x, uint y) {
        const size_t i = (size_t(y) * 64 + x) * 4;
        return glm::vec4(texels[i], texels[i + 1], texels[i + 2], texels[i + 3]);
    };
    EXPECT_TRUE(IsColor(at(16, 48), RED));
    EXPECT_TRUE(IsColor(at(48, 48), glm::vec3(0.5f, 1.0f, 0.5f)));
    const glm::vec4 depth = at(16, 16);
    EXPECT_GT(depth.r, 0.0f);
    EXPECT_EQ(depth.r, depth.g);
    EXPECT_EQ(at(48, 16), glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
}
