#pragma once

#include "../Rendering/LightTestSupport.h"
#include "../Rendering/ReferenceDispatchTestSupport.h"
#include "LightingFrameTestSupport.h"
#include "LightingTestSupport.h"
#include "Lighting/RaytracedGI.h"
#include "Rendering/GeometryBuffer.h"

#include <glm/gtc/matrix_transform.hpp>

namespace TestSupport
{
    // A floor at y = 0 and a red wall 3 high standing on it at x = WALL_X, seen at SIZE x SIZE
    // (the window and the targets alike) under a black sky, lit by a shadowed sun from the side away from the wall; a
    // ray-traced GI component links the sun.
    class RaytracedGIRoomGpuTest : public LightingFrameGpuTest
    {
    protected:
        static constexpr float WALL_X = 2.0f;
        static constexpr uint SIZE = 128;

        // Builds the room seen from the given camera with a floor of the given roughness; the
        // caller checks HasFatalFailure() afterwards.
        void buildRoom(glm::vec3 eye, glm::vec3 center, glm::vec3 up, float floorRoughness)
        {
            using namespace Rendering;
            ASSERT_EQ(GeometryBuffer::CreateBuffers(SIZE, SIZE), ERROR_CODE_NONE);
            // Draws without a viewport of their own cover the window: it grows with the targets.
            m_application->m_windowWidth = SIZE;
            m_application->m_windowHeight = SIZE;
            ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE);
            const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
            for (uint level = 0; level < GeometryBuffer::s_environmentBuffer.getMipCount(); ++level)
                glClearTexImage(GeometryBuffer::s_environmentBuffer.getTexture(), GLint(level), GL_RGBA, GL_FLOAT,
                                black);
            Camera& camera = RenderInterface::s_camera;
            camera.m_eye = eye;
            camera.m_center = center;
            camera.m_up = up;
            addBox({0.0f, -0.05f, 0.0f}, {10.0f, 0.05f, 10.0f}, glm::vec3(0.8f), floorRoughness);
            if (HasFatalFailure())
                return;
            addBox({WALL_X + 0.1f, 1.5f, 0.0f}, {0.1f, 1.5f, 10.0f}, glm::vec3(0.9f, 0.05f, 0.05f), 1.0f);
            if (HasFatalFailure())
                return;
            LightSetup sun;
            sun.type = Light::TYPE_DIRECTIONAL;
            sun.direction = glm::normalize(glm::vec3(0.6f, -1.0f, 0.2f));
            sun.flags = Light::LIGHT_FLAG_SHADOW_CASTER;
            sun.color = glm::vec3(3.0f);
            m_sun = AddLight(*m_scene, sun);
            ASSERT_NE(m_sun, nullptr);
            m_gi = addStandalone<Lighting::RaytracedGI>();
            ASSERT_NE(m_gi, nullptr);
            m_gi->m_samplingMode = Lighting::RaytracedGI::SAMPLING_MODE_1_SPP;
            m_gi->m_lightRefs.push_back(LightHandle(*m_scene, *m_sun));
        }

        void TearDown() override
        {
            m_lighting.reset();
            Lighting::RaytracedGI::s_program.resetBindings();
            Rendering::GeometryBuffer::s_useDiffuseIbl = 1;
            Rendering::GeometryBuffer::s_useSpecularIbl = 1;
            LightingFrameGpuTest::TearDown();
        }

        // A box of the given centre and half extents, diffuse in the given colour.
        void addBox(glm::vec3 centre, glm::vec3 halfExtent, glm::vec3 albedo, float roughness)
        {
            const ObjectRef<Mesh> mesh = Scene::CreateCubeMesh(*m_scene);
            addInstance(mesh, glm::scale(glm::translate(glm::mat4(1.0f), centre), halfExtent * 2.0f));
            if (HasFatalFailure())
                return;
            Material& material = *mesh.resolve()->m_material.resolve();
            material.m_albedo = albedo;
            material.m_roughness = roughness;
        }

        // Six turns of the room with the reference in its kernel's place; it compares at least the
        // five after the first. Callers wrap it in ASSERT_NO_FATAL_FAILURE.
        void playAgainst(ReferenceDispatch& reference)
        {
            for (uint frame = 0; frame < 6; ++frame)
                ASSERT_EQ(turn(), ERROR_CODE_NONE) << frame;
            reference.finish();
            EXPECT_GE(reference.m_compared, 5u);
        }

        Light* m_sun = nullptr;
        Lighting::RaytracedGI* m_gi = nullptr;
    };
}
