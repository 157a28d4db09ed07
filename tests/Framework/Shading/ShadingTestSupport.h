#pragma once

#include "Shading/MaterialComponents.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace TestSupport
{
    // Word i of an entry's value as the bits the shader reads.
    inline uint Word(const Procedurals::Internal::BindingEntry& entry, int i)
    {
        uint bits;
        std::memcpy(&bits, &entry.m_value[i], sizeof(bits));
        return bits;
    }

    // What a generator node hands its components: a snippet of the generator signature with the
    // four base parameters "Mode" to "BlendChannels" and its own after them. This one scales the
    // colour by the vector "Tint".
    struct TestGenerator
    {
        Rendering::Shader m_shader;
        Procedurals::Internal::Bindings m_bindings;

        explicit TestGenerator(const char* body = "    color.xyz *= Tint.xyz;\r\n", glm::vec4 tint = glm::vec4(1.0f))
        {
            const std::string source = std::string("void main(in vec3 uvw, inout vec4 color)\r\n{\r\n") + body + "}\r\n";
            EXPECT_EQ(m_shader.create(source.c_str()), ERROR_CODE_NONE);
            EXPECT_EQ(m_bindings.resize(5), ERROR_CODE_NONE);
            const char* names[] = {"Mode", "BlendMode", "BlendAmount", "BlendChannels", "Tint"};
            for (uint i = 0; i < 5; ++i)
                Procedurals::Internal::SetBindingName(m_bindings.m_entries[i], names[i]);
            m_bindings.m_entries[4].m_kind = Procedurals::Internal::BINDING_KIND_VECTOR;
            Procedurals::Internal::SetBindingVector(m_bindings.m_entries[4], tint);
        }
        ~TestGenerator() { m_shader.destroy(); }
        TestGenerator(const TestGenerator&) = delete;
        TestGenerator& operator=(const TestGenerator&) = delete;
    };

    // The scene's material-shader tables at full size for the test, emptied again afterwards,
    // with a scene and a shading system of the test's own.
    class ShadingSystemTestBase : public testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_EQ(Scene::s_materialShaders.resize(Scene::SHADER_RECORD_COUNT), ERROR_CODE_NONE);
            Scene::s_materialShaderIds.clear();
            m_scene.emplace();
            m_system.emplace();
        }

        void TearDown() override
        {
            m_system.reset();
            m_scene.reset();
            Scene::s_materialShaderIds.clear();
            Scene::ReleaseShaderRecords(Scene::s_materialShaders);
        }

        ObjectRef<Material> addMaterial()
        {
            const ObjectRef<Material> material = m_scene->createObject<Material>();
            EXPECT_TRUE(material.isValid());
            return material;
        }

        static uint Id(const ObjectRef<Material>& material) { return material.resolve()->m_id; }

        // The material's composed shader text, "" when it has none.
        static std::string ShaderText(const ObjectRef<Material>& material)
        {
            const Scene::ShaderRecord* record = Scene::FindMaterialShader(Id(material));
            return record && record->m_shader.m_source ? record->m_shader.m_source : "";
        }

        ErrorCode update() { return m_system->update(*m_scene, 0.0f); }

        std::optional<Scene> m_scene;
        std::optional<Shading::ShadingSystem> m_system;
    };
} // namespace TestSupport
