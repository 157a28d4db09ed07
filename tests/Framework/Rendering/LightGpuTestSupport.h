#pragma once

#include "GeometryBufferTestSupport.h"
#include "LightTestSupport.h"

#include "Rendering/RenderDebug.h"

#include <glm/gtc/matrix_transform.hpp>

#include <bit>
#include <memory>
#include <optional>

namespace TestSupport
{
    // Light and shadow frames over a scene of their own, seen by a square camera at the origin
    // looking down -z (near 0.1, far 100), with the light tables and shadow-map slots of a new
    // process.
    class LightSceneGpuTest : public FrameGpuTest
    {
    public:
        static constexpr float NEAR = 0.1f;
        static constexpr float FAR = 100.0f;

    protected:
        // The material program is declared by the first upload of materials, which reads its
        // source from the media root of that moment.
        static void SetUpTestSuite()
        {
            FrameGpuTest::SetUpTestSuite();
            s_suiteMedia->installEngineShader("Material.comp");
        }

        void SetUp() override
        {
            FrameGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            ResetLightTables();
            m_scene.emplace();
            Rendering::RenderInterface::s_camera = SquareCamera(NEAR, FAR);
        }

        void TearDown() override
        {
            m_scene.reset();
            EXPECT_EQ(Scene::BeginFrame(), ERROR_CODE_NONE);
            ResetLightTables();
            Rendering::GeometryBuffer::s_useLtcSwitch.m_enabled = false;
            // The frame's timers hold their query blocks for the whole process; later suites
            // count on a pool of free blocks.
            for (Rendering::GpuTimer* timer :
                 {&Rendering::GeometryBuffer::s_depthPrepassTimer, &Rendering::GeometryBuffer::s_lightCullingTimer,
                  &Rendering::GeometryBuffer::s_preDrawTimer, &Rendering::GeometryBuffer::s_opaqueTimer,
                  &Rendering::GeometryBuffer::s_deferredTimer, &Rendering::GeometryBuffer::s_transparentTimer})
            {
                std::destroy_at(timer);
                std::construct_at(timer);
            }
            FrameGpuTest::TearDown();
        }

        // What the application does between two frames: the lists and the pools are handed out
        // from the start again, and the scene's per-frame tables are emptied.
        static ErrorCode BeginFrame()
        {
            Rendering::RenderPass::ResetListCursors();
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
            return Scene::BeginFrame();
        }

        // The camera 10 units above the origin, looking straight down with -z up on the screen.
        static void LookDownFromAbove()
        {
            Camera& camera = Rendering::RenderInterface::s_camera;
            camera.m_eye = glm::vec3(0.0f, 10.0f, 0.0f);
            camera.m_center = glm::vec3(0.0f);
            camera.m_up = glm::vec3(0.0f, 0.0f, -1.0f);
        }

        // The pixel through which the camera of LookDownFromAbove sees the ground point (x, 0, z).
        static glm::uvec2 GroundPixel(float x, float z)
        {
            const float unitsPerPixel =
                20.0f * std::tan(Rendering::RenderInterface::s_camera.m_fovY * 0.5f) / float(SIZE);
            return glm::uvec2(uint(float(SIZE / 2) + x / unitsPerPixel), uint(float(SIZE / 2) - z / unitsPerPixel));
        }

        // The lit colour of the ground point (x, 0, z), through the pixel that sees it.
        static float GroundBrightness(const std::vector<float>& colors, float x, float z)
        {
            const glm::uvec2 pixel = GroundPixel(x, z);
            const float* texel = &colors[(size_t(pixel.y) * SIZE + pixel.x) * 4];
            return (texel[0] + texel[1] + texel[2]) / 3.0f;
        }

        // An instance of the mesh at the world placement, of a grey rough material.
        void addInstance(ObjectRef<Mesh> mesh, const glm::mat4& world)
        {
            ASSERT_TRUE(mesh.isValid());
            const ObjectRef<Material> material = m_scene->createObject<Material>();
            material.resolve()->m_albedo = glm::vec3(0.8f);
            material.resolve()->m_roughness = 1.0f;
            mesh.resolve()->m_material = material;
            const ObjectRef<Transform> transform = m_scene->createObject<Transform>();
            transform.resolve()->m_worldMatrix = world;
            transform.resolve()->m_previousWorldMatrix = world;
            Instance instance;
            instance.m_mesh = mesh;
            instance.m_transform = transform;
            ASSERT_TRUE(m_scene->createObject<Instance>(&instance).isValid());
        }

        // A ground plane 20 units wide at y = 0 and a cube of half-extent 0.5 centred at y = 2;
        // returns the cube's mesh.
        ObjectRef<Mesh> addGroundAndCube()
        {
            addInstance(Scene::CreatePlaneMesh(*m_scene, 1), glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)));
            const ObjectRef<Mesh> cube = Scene::CreateCubeMesh(*m_scene);
            addInstance(cube, glm::scale(glm::translate(glm::mat4(1.0f), {0.0f, 2.0f, 0.0f}), glm::vec3(0.5f)));
            return cube;
        }

        std::optional<Scene> m_scene;
    };
    // What a mesh's displacer does in every update: a dissolve shader that takes away what lies
    // left of x = bound, the bound in its parameters.
    inline void DissolveLeftOf(uint meshId, float bound)
    {
        ASSERT_TRUE(Scene::AcquireDissolveShader(meshId));
        ASSERT_EQ(Scene::GetDissolveShader(meshId)->m_shader.create(
                      "void main(in Surface surface, inout float opacity)\r\n"
                      "{ if (surface.m_worldPosition.x < dissolveConstantBuffer[0].x) opacity = 0.0; }\r\n"),
                  ERROR_CODE_NONE);
        ASSERT_TRUE(Scene::SetDissolveShaderParameterCount(meshId, 1));
        Scene::GetDissolveShaderParameters(meshId)[0] = glm::uvec4(std::bit_cast<uint>(bound), 0u, 0u, 0u);
    }
} // namespace TestSupport
