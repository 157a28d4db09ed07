/*
 * Gives tests a procedural system to run against a scene of their own. The world sizes the static
 * shader records and then creates scene and system; the fixture base adds objects and components
 * to them, runs an update and reads the result from the record that the object's id selects. The
 * records are static, so they outlast a test unless the world releases them.
 */
#pragma once

#include "Procedurals/ProceduralComponents.h"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>

namespace TestSupport
{
    // The scene's procedural records at full size, released again with it, and a scene and a
    // procedural system of the test's own.
    struct ProceduralWorld
    {
        ProceduralWorld()
        {
            EXPECT_EQ(Scene::s_proceduralShaders.resize(Scene::SHADER_RECORD_COUNT), ERROR_CODE_NONE);
            m_scene.emplace();
            m_system.emplace();
        }

        ~ProceduralWorld()
        {
            // Tears down in the reverse of the constructor's order, so the records go last, after
            // the system and the scene.
            m_system.reset();
            m_scene.reset();
            Scene::ReleaseShaderRecords(Scene::s_proceduralShaders);
        }

        // A copy's destructor would release the same static records a second time.
        ProceduralWorld(const ProceduralWorld&) = delete;
        ProceduralWorld& operator=(const ProceduralWorld&) = delete;

        std::optional<Scene> m_scene;
        std::optional<Procedurals::ProceduralSystem> m_system;
    };

    class ProceduralSystemTestBase : public testing::Test
    {
    protected:
        static constexpr const char* EMPTY_FUNCTION = "float main(in vec3 p)\r\n{\r\n    return 1e9f;\r\n}\r\n";

        ObjectRef<Procedural> addObject()
        {
            const ObjectRef<Procedural> procedural = m_scene->createObject<Procedural>();
            EXPECT_TRUE(procedural.isValid());
            return procedural;
        }

        // A negative priority leaves the component's own value, while 0 is applied. A failed add
        // is recorded and returned as null, so callers check the pointer.
        template <typename T>
        T* add(const ObjectRef<Procedural>& procedural, float priority = -1.0f)
        {
            T* component = m_system->addComponent<T>(procedural);
            EXPECT_NE(component, nullptr);
            if (component && priority >= 0.0f)
                component->m_priority = priority;
            return component;
        }

        // A sphere shape with the given children object.
        Procedurals::ShapeProceduralComponent* addSphere(const ObjectRef<Procedural>& procedural,
                                                         const ObjectRef<Procedural>& children = {})
        {
            auto* sphere = add<Procedurals::ShapeProceduralComponent>(procedural);
            if (sphere)
                sphere->m_children = children;
            return sphere;
        }

        static Scene::ShaderRecord& Record(const ObjectRef<Procedural>& procedural)
        {
            return Scene::s_proceduralShaders[procedural.resolve()->m_id];
        }

        // The object's distance function, "" when it has none.
        static std::string Text(const ObjectRef<Procedural>& procedural)
        {
            // Building a std::string from a null pointer is undefined, hence the explicit "".
            const char* source = Record(procedural).m_shader.m_source;
            return source ? source : "";
        }

        ErrorCode update() { return m_system->update(*m_scene, 0.0f); }

        ProceduralWorld m_world;
        // Declared after m_world, because members initialize in declaration order.
        std::optional<Scene>& m_scene = m_world.m_scene;
        std::optional<Procedurals::ProceduralSystem>& m_system = m_world.m_system;
    };

    inline uint Bits(float value)
    {
        // Comparing bits tells 0.0f (0) from -0.0f (0x80000000), which == treats as equal.
        return std::bit_cast<uint>(value);
    }

    inline glm::uvec4 Bits(const glm::vec4& value)
    {
        return {Bits(value.x), Bits(value.y), Bits(value.z), Bits(value.w)};
    }
}
