#pragma once

#include "Rendering/GeometryBuffer.h"
#include "Rendering/Lights.h"
#include "Scene.h"

#include <glm/gtc/matrix_transform.hpp>

#include <gtest/gtest.h>

namespace TestSupport
{
    // A light of a test scene: where it is, where it shines, and what it is.
    struct LightSetup
    {
        Light::Type type = Light::TYPE_POINT;
        glm::vec3 position{0.0f};
        glm::vec3 direction{0.0f, 0.0f, -1.0f};
        float outerRadius = 5.0f;
        uint flags = 0;
        glm::vec3 color{1.0f};
    };

    // The world placement of a light at a position that shines along a direction (the light's
    // own -z axis).
    inline glm::mat4 LightPlacement(const glm::vec3& position, const glm::vec3& direction)
    {
        const glm::vec3 up = std::abs(direction.y) > 0.99f ? glm::vec3(0.0f, 0.0f, 1.0f) : glm::vec3(0.0f, 1.0f, 0.0f);
        return glm::inverse(glm::lookAt(position, position + direction, up));
    }

    inline Light* AddLight(Scene& scene, const LightSetup& setup)
    {
        Light* light = scene.createObject<Light>().resolve();
        EXPECT_NE(light, nullptr);
        if (!light)
            return nullptr;
        light->m_lightType = setup.type;
        light->m_flags = setup.flags;
        light->m_outerRadius = setup.outerRadius;
        light->m_innerRadius = setup.outerRadius * 0.5f;
        light->m_color = setup.color;
        light->m_localMatrix = LightPlacement(setup.position, setup.direction);
        return light;
    }

    // The per-frame light tables and the shadow-map slots as a new process has them.
    inline void ResetLightTables()
    {
        Scene::s_areaLightIndices.clear();
        Scene::s_shadowMapEntries.clear();
        Scene::s_directionalLightIndices.clear();
        Scene::s_shadowCasterIndices.clear();
        Scene::s_shadowMapSlots = Scene::ShadowMapSlots();
        Rendering::LightCulling::s_lightCount = 0;
        Rendering::LightCulling::s_areaLightCount = 0;
        Rendering::GeometryBuffer::s_shadowCasterCount = 0;
    }

    // A square camera at the origin looking down -z.
    inline Camera SquareCamera(float near = 0.1f, float far = 100.0f)
    {
        Camera camera;
        camera.m_aspect = 1.0f;
        camera.m_near = near;
        camera.m_far = far;
        return camera;
    }
} // namespace TestSupport
