#include "../Rendering/LightGpuTestSupport.h"
#include "NodeTestSupport.h"

#include "Runtime/NodeFactory.h"
#include "Runtime/ShadingComponentNodes.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cstring>
#include <functional>
#include <vector>

using namespace Runtime;

namespace
{
    // A plane 20 units wide at y = 0 seen from above, drawn with the Material of a material node
    // of the runtime object's project; the material is dark and unlit, so the colour target holds
    // what the shading component nodes linked to it write into the emissive channel.
    class ShadingNodesGpuTest : public TestSupport::LightSceneGpuTest
    {
    protected:
        void SetUp() override
        {
            LightSceneGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            // The runtime object's scene is the one drawn.
            m_scene.reset();
            LookDownFromAbove();
            FillNodeFactory();
            m_api.addLayer(1);
            m_material = &add<MaterialNode>(1);
            m_material->m_albedo = glm::vec3(0.0f);
            m_material->m_emissivityIntensity = 0.0f;
            m_material->update(m_api);
            ASSERT_TRUE(m_material->m_object.isValid());

            Scene& scene = m_api.m_scene;
            const ObjectRef<Mesh> mesh = Scene::CreatePlaneMesh(scene, 1);
            const ObjectRef<Transform> transform = scene.createObject<Transform>();
            ASSERT_TRUE(mesh.isValid() && transform.isValid());
            mesh.resolve()->m_material = m_material->m_object;
            const glm::mat4 world = glm::scale(glm::mat4(1.0f), glm::vec3(10.0f));
            transform.resolve()->m_worldMatrix = world;
            transform.resolve()->m_previousWorldMatrix = world;
            Instance instance;
            instance.m_mesh = mesh;
            instance.m_transform = transform;
            ASSERT_TRUE(scene.createObject<Instance>(&instance).isValid());
        }

        void TearDown() override
        {
            m_api.unload();
            LightSceneGpuTest::TearDown();
        }

        template <typename T>
        T& add(uint id)
        {
            return m_api.addNodeObject<T>(1, id);
        }

        // The frame's node updates and shading update, then two frames (the first uploads the
        // materials); the emitted colour of every pixel.
        std::vector<glm::vec3> render(NodeBase& node)
        {
            m_material->update(m_api);
            node.update(m_api);
            EXPECT_EQ(m_api.m_shadingSystem.update(m_api.m_scene, 0.0f), ERROR_CODE_NONE);
            for (int frame = 0; frame < 2; ++frame)
            {
                EXPECT_EQ(BeginFrame(), ERROR_CODE_NONE);
                EXPECT_EQ(Rendering::GeometryBuffer::FillBuffers(m_api.m_scene, {}), ERROR_CODE_NONE);
            }
            const std::vector<float> texels =
                ReadTexture(Rendering::GeometryBuffer::Get(Rendering::GBUFFER_COLOR), SIZE, SIZE, 4);
            std::vector<glm::vec3> image;
            for (size_t i = 0; i < texels.size(); i += 4)
                image.emplace_back(texels[i], texels[i + 1], texels[i + 2]);
            return image;
        }

        TestSupport::TestApi m_api;
        MaterialNode* m_material = nullptr;
    };
}

// Nodes of the project reach the pixels: a code node whose "Vector" binding its GLSL reads, and a
// colour node whose colour the node clamps.
TEST_F(ShadingNodesGpuTest, NodesWriteTheEmittedColour)
{
    const struct
    {
        const char* name;
        std::function<NodeBase&()> make;
        glm::vec3 expected;
    } cases[] = {
        {"code node with a Vector binding",
         [&]() -> NodeBase& {
             CodeShadingNode& code = add<CodeShadingNode>(10);
             code.m_common.m_source = "void main(Surface surface, inout Material material)\n"
                                      "{\n    material.m_emissivity = Vector.xyz;\n}\n";
             Runtime::Internal::Bindings::Binding& vector = *code.m_common.m_bindings.insertBinding();
             std::strcpy(vector.m_name, "Vector");
             code.m_common.m_bindings.setType(vector, Runtime::Internal::Bindings::BINDING_TYPE_VECTOR);
             const float value[4] = {0.25f, 0.5f, 0.75f, 1.0f};
             std::memcpy(vector.m_value, value, sizeof(value));
             return code;
         },
         {0.25f, 0.5f, 0.75f}},
        {"colour node beyond [0, 1] into emissivity",
         [&]() -> NodeBase& {
             ColorShadingNode& colour = add<ColorShadingNode>(11);
             colour.m_color = {2.0f, 0.5f, -1.0f};
             colour.m_outputChannels = Shading::MaterialComponentBase::OUTPUT_CHANNEL_EMISSIVITY;
             return colour;
         },
         {1.0f, 0.5f, 0.0f}},
    };
    for (const auto& c : cases)
    {
        NodeBase& node = c.make();
        node.m_nodeRef->addLink(1);
        const std::vector<glm::vec3> image = render(node);
        size_t wrong = 0;
        glm::vec3 first(0.0f);
        for (uint y = 4; y < SIZE - 4; ++y)
        {
            for (uint x = 4; x < SIZE - 4; ++x)
            {
                const glm::vec3& pixel = image[size_t(y) * SIZE + x];
                if (glm::any(glm::greaterThan(glm::abs(pixel - c.expected), glm::vec3(2e-3f))) && wrong++ == 0)
                    first = pixel;
            }
        }
        EXPECT_EQ(wrong, 0u) << c.name << ": first wrong pixel (" << first.x << ", " << first.y << ", " << first.z
                             << ")";
        node.m_isEnabled = false;
        node.update(m_api);
    }
}
