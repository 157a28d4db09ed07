#include "Lighting/RaytracedGI.h"

#include "../Rendering/LightTestSupport.h"
#include "LightingFrameTestSupport.h"
#include "LightingTestSupport.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/Program.h"

#include <glm/gtc/matrix_transform.hpp>

#include <string>
#include <vector>

using namespace Rendering;
using Lighting::RaytracedGI;

namespace
{
    constexpr uint SIZE = 128;
    constexpr float WALL_X = 2.0f;

    // A glossy white floor at y = 0 and a red wall 3 high standing on it at x = WALL_X, lit by a
    // shadowed sun, at 128 x 128 from a camera high above the floor that looks down towards the
    // wall: the floor near the wall mirrors the wall, the floor under the camera mirrors the
    // black sky.
    class RaytracedReflectionsRoomTest : public TestSupport::LightingFrameGpuTest
    {
    protected:
        void SetUp() override
        {
            LightingFrameGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            ASSERT_EQ(GeometryBuffer::CreateBuffers(SIZE, SIZE), ERROR_CODE_NONE);
            ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE);
            const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
            for (uint level = 0; level < GeometryBuffer::s_environmentBuffer.getMipCount(); ++level)
                glClearTexImage(GeometryBuffer::s_environmentBuffer.getTexture(), GLint(level), GL_RGBA, GL_FLOAT,
                                black);
            Camera& camera = RenderInterface::s_camera;
            camera.m_eye = glm::vec3(-1.0f, 8.0f, 0.0f);
            camera.m_center = glm::vec3(1.0f, 0.0f, 0.0f);
            camera.m_up = glm::vec3(0.0f, 1.0f, 0.0f);
            addBox({0.0f, -0.05f, 0.0f}, {10.0f, 0.05f, 10.0f}, glm::vec3(0.8f), 0.2f);
            addBox({WALL_X + 0.1f, 1.5f, 0.0f}, {0.1f, 1.5f, 10.0f}, glm::vec3(0.9f, 0.05f, 0.05f), 1.0f);
            TestSupport::LightSetup sun;
            sun.type = Light::TYPE_DIRECTIONAL;
            sun.direction = glm::normalize(glm::vec3(0.6f, -1.0f, 0.2f));
            sun.flags = Light::LIGHT_FLAG_SHADOW_CASTER;
            sun.color = glm::vec3(3.0f);
            Light* light = TestSupport::AddLight(*m_scene, sun);
            ASSERT_NE(light, nullptr);
            m_gi = addStandalone<RaytracedGI>();
            ASSERT_NE(m_gi, nullptr);
            m_gi->m_samplingMode = RaytracedGI::SAMPLING_MODE_1_SPP;
            m_gi->m_lightRefs.push_back(TestSupport::LightHandle(*m_scene, *light));
        }

        void TearDown() override
        {
            m_lighting.reset();
            RaytracedGI::s_program.resetBindings();
            GeometryBuffer::s_useDiffuseIbl = 1;
            GeometryBuffer::s_useSpecularIbl = 1;
            LightingFrameGpuTest::TearDown();
        }

        void addBox(glm::vec3 centre, glm::vec3 halfExtent, glm::vec3 albedo, float roughness)
        {
            const ObjectRef<Mesh> mesh = Scene::CreateCubeMesh(*m_scene);
            ASSERT_TRUE(mesh.isValid());
            const ObjectRef<Material> material = m_scene->createObject<Material>();
            material.resolve()->m_albedo = albedo;
            material.resolve()->m_roughness = roughness;
            mesh.resolve()->m_material = material;
            const ObjectRef<Transform> transform = m_scene->createObject<Transform>();
            const glm::mat4 world = glm::scale(glm::translate(glm::mat4(1.0f), centre), halfExtent * 2.0f);
            transform.resolve()->m_worldMatrix = world;
            transform.resolve()->m_previousWorldMatrix = world;
            Instance instance;
            instance.m_mesh = mesh;
            instance.m_transform = transform;
            ASSERT_TRUE(m_scene->createObject<Instance>(&instance).isValid());
        }

        // The reflections at the floor point (x, 0, 0), averaged over 3 x 3 pixels.
        static glm::vec3 FloorReflection(const std::vector<float>& texels, float x)
        {
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            const glm::vec4 clip = *matrices.m_viewProjection * glm::vec4(x, 0.0f, 0.0f, 1.0f);
            const glm::ivec2 pixel(glm::vec2(clip) / clip.w * 0.5f * float(SIZE) + 0.5f * float(SIZE));
            EXPECT_TRUE(pixel.x > 0 && pixel.y > 0 && pixel.x < int(SIZE) - 1 && pixel.y < int(SIZE) - 1) << x;
            if (pixel.x <= 0 || pixel.y <= 0 || pixel.x >= int(SIZE) - 1 || pixel.y >= int(SIZE) - 1)
                return glm::vec3(-1.0f);
            glm::vec3 sum(0.0f);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                {
                    const float* texel = &texels[(size_t(pixel.y + dy) * SIZE + size_t(pixel.x + dx)) * 4];
                    sum += glm::vec3(texel[0], texel[1], texel[2]);
                }
            return sum / 9.0f;
        }

        RaytracedGI* m_gi = nullptr;
    };
}

// In modes 1 and 2 the glossy floor near the wall reflects the wall's red; the floor under the
// camera, whose reflection turns away from the wall, reflects the dark sky.
TEST_F(RaytracedReflectionsRoomTest, TheGlossyFloorReflectsTheRedWall)
{
    for (const uint mode : {RaytracedGI::MODE_DIFFUSE_AND_SPECULAR, RaytracedGI::MODE_SPECULAR_ONLY})
    {
        const std::string name = "mode " + std::to_string(mode);
        if (mode != RaytracedGI::MODE_DIFFUSE_AND_SPECULAR)
        {
            TearDown();
            SetUp();
        }
        m_gi->m_mode = mode;
        for (uint frame = 0; frame < 12; ++frame)
            ASSERT_EQ(turn(), ERROR_CODE_NONE) << name << ", frame " << frame;
        const std::vector<float> reflections = ReadTexture(GeometryBuffer::Get(GBUFFER_REFLECTIONS), SIZE, SIZE, 4);
        const glm::vec3 nearWall = FloorReflection(reflections, 1.5f);
        const glm::vec3 underCamera = FloorReflection(reflections, -1.5f);
        const std::string values = name + ": near the wall (" + std::to_string(nearWall.r) + ", " +
                                   std::to_string(nearWall.g) + ", " + std::to_string(nearWall.b) +
                                   "), under the camera (" + std::to_string(underCamera.r) + ", " +
                                   std::to_string(underCamera.g) + ", " + std::to_string(underCamera.b) + ")";
        EXPECT_GT(nearWall.r, 0.05f) << values;
        EXPECT_GT(nearWall.r, 3.0f * nearWall.g) << values;
        EXPECT_GT(nearWall.r, 3.0f * underCamera.r) << values;
    }
}
