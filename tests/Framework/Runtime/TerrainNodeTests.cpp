#include "../GuiTestSupport.h"
#include "NodeFamilyTestSupport.h"

#include "Geometry/GeometrySystem.h"
#include "Geometry/MeshGenerators.h"
#include "MatrixComposition.h"
#include "Runtime/GeneratorNodeBase.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/NodeFamilies.h"

#include <imgui.h>

#include <string>

using namespace Runtime;

namespace
{
    // A texturing entity node of the test's own: whether it made its texture is set by hand.
    class TerrainTestTextureNode : public TexturingEntityNodeBase
    {
    public:
        TerrainTestTextureNode() : TexturingEntityNodeBase(&TypeRecordOf<TexturingEntityNodeBase>()) {}
    };

    // A generator node of the tests' own; its snippet only has to have content.
    struct TerrainTestGeneratorNode : GeneratorNodeBase
    {
        TerrainTestGeneratorNode() : GeneratorNodeBase(&TypeRecordOf<GeneratorNodeBase>())
        {
            m_code.create("void main(in vec3 uvw, inout vec4 color)\r\n{\r\n}\r\n");
        }
    };

    class TerrainNodes : public TestSupport::NodeFamilyTest
    {
    protected:
        // A node object of a type outside the factory, filed under the id in layer 1.
        template <typename T>
        T& addOwn(uint id)
        {
            Node& record = m_api.addNode(1, id);
            auto* node = FreeList<T>::Allocate();
            record.m_object = node;
            record.m_factoryEntry = {nullptr, &DestroyNode<T>};
            node->m_record = &record;
            return *node;
        }

        TerrainTestTextureNode& addTextureNode(uint id) { return addOwn<TerrainTestTextureNode>(id); }

        uint generatorCount(const TerrainNode& node) const
        {
            const Mesh* mesh = node.m_meshObjects.empty() ? nullptr : node.m_meshObjects[0].resolve();
            const auto* list = mesh ? m_api.m_geometrySystem.m_generatorLists.find(mesh->m_id) : nullptr;
            return list ? list->m_count : 0;
        }
    };
}

// With default properties and no links: one empty mesh with a terrain generator of the defaults,
// an instance without Transform, and no transform property at all.
TEST_F(TerrainNodes, DefaultsAttachOneGenerator)
{
    TerrainNode& node = add<TerrainNode>(1);
    EXPECT_STREQ(node.m_displayName, "Terrain");
    EXPECT_EQ(node.findProperty("m_transform"), nullptr);
    const char* keys[] = {"m_maxLodCount", "m_lodThreshold", "m_heightScale", "m_useDetailedNormals", "m_texture",
                          "m_generators"};
    for (const char* key : keys)
        EXPECT_NE(node.findProperty(key), nullptr) << key;
    EXPECT_EQ(node.findProperty("m_maxLodCount")->m_customEdit, &TerrainNode::EditMaxLodCount);

    node.update(m_api);
    ASSERT_EQ(node.m_meshObjects.size(), 1u);
    ASSERT_NE(node.m_generator, nullptr);
    EXPECT_EQ(generatorCount(node), 1u);
    const Geometry::TerrainMeshGenerator& generator = *node.m_generator;
    EXPECT_EQ(generator.m_entity.m_id, node.m_meshObjects[0].m_id);
    EXPECT_EQ(generator.m_maxLodCount, 5u);
    EXPECT_EQ(generator.m_lodThreshold, 1.0f);
    EXPECT_EQ(generator.m_heightScale, 1.0f);
    EXPECT_TRUE(generator.m_useDetailedNormals);
    EXPECT_FALSE(generator.m_texture.isValid());
    EXPECT_EQ(generator.m_generators.m_count, 0u);
    ASSERT_EQ(node.m_instanceObjects.size(), 1u);
    EXPECT_EQ(node.m_instanceObjects[0].resolve()->m_transform.m_pool, nullptr);

    node.m_maxLodCount = 7;
    node.m_lodThreshold = 2.5f;
    node.m_heightScale = -3.0f;
    node.m_useDetailedNormals = false;
    node.m_generator->m_triangleCount = 6144;
    node.update(m_api);
    EXPECT_EQ(node.m_generator, &generator) << "one generator for the node's life on its mesh";
    EXPECT_EQ(generator.m_maxLodCount, 7u);
    EXPECT_EQ(generator.m_lodThreshold, 2.5f);
    EXPECT_EQ(generator.m_heightScale, -3.0f);
    EXPECT_FALSE(generator.m_useDetailedNormals);
    EXPECT_EQ(node.m_triangleCount, 6144u);

    node.m_isEnabled = false;
    node.update(m_api);
    EXPECT_EQ(node.m_generator, nullptr);
    EXPECT_EQ(node.m_system, nullptr);
}

// A negative vertical scale is built as 0, so the elevation never mirrors; the property keeps it.
TEST_F(TerrainNodes, TheVerticalScaleStaysNonNegativeDuringTheUpdate)
{
    TerrainNode& node = add<TerrainNode>(1);
    node.m_translate = glm::vec3(3.0f, 4.0f, 5.0f);
    node.m_rotate = glm::vec3(0.0f, 30.0f, 0.0f);
    node.m_scale = glm::vec3(1.0f, -2.0f, 1.0f);
    node.update(m_api);
    ASSERT_EQ(node.m_meshObjects.size(), 1u);
    const glm::mat4 expected =
        RecomposeMatrixFromComponents(node.m_translate, node.m_rotate, glm::vec3(1.0f, 0.0f, 1.0f));
    const glm::mat4& matrix = node.m_meshObjects[0].resolve()->m_matrix;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            EXPECT_NEAR(matrix[c][r], expected[c][r], 1.0e-6f) << c << r;
    EXPECT_EQ(node.m_scale, glm::vec3(1.0f, -2.0f, 1.0f));
}

// The texture link reads what the texturing node exposes: its source texture until it made its
// own; a link to a node of another kind gives none.
TEST_F(TerrainNodes, TheTextureIsTheLinkedNodesExposedTexture)
{
    TerrainNode& node = add<TerrainNode>(1);
    TerrainTestTextureNode& texture = addTextureNode(2);
    texture.m_sourceTexture = m_api.m_scene.createObject<Texture>();
    node.m_texture.addLink(2);
    node.update(m_api);
    ASSERT_NE(node.m_generator, nullptr);
    EXPECT_EQ(node.m_generator->m_texture.m_id, texture.m_sourceTexture.m_id);

    texture.m_ownTexture = m_api.m_scene.createObject<Texture>();
    texture.m_flags |= TexturingEntityNodeBase::TEXTURE_OBJECT_CREATED;
    node.update(m_api);
    EXPECT_EQ(node.m_generator->m_texture.m_id, texture.m_ownTexture.m_id);

    add<EmptyGeometryNode>(3).update(m_api);
    node.m_texture.clear();
    node.m_texture.addLink(3);
    node.update(m_api);
    EXPECT_FALSE(node.m_generator->m_texture.isValid());
}

// The maximum LOD editor takes a typed number; a negative one is stored as 0.
TEST_F(TerrainNodes, TheMaxLodEditorStoresNegativeEntriesAsZero)
{
    struct Case
    {
        const char* typed;
        uint stored;
        uint expected;
        bool changed;
    };
    const Case cases[] = {{"-3", 5, 0, true}, {"7", 5, 7, true}, {"5", 5, 5, false}};
    for (const Case& c : cases)
    {
        TestSupport::GuiContext gui;
        TestSupport::TestApi api;
        uint value = c.stored;
        bool changed = false;
        const auto editor = [&] {
            ImGui::PushID("row");
            changed |= TerrainNode::EditMaxLodCount(api, &value, nullptr);
            ImGui::PopID();
        };
        gui.idle(editor);
        // The text field starts the row; a click selects its whole text.
        gui.click(ImVec2(16.0f, gui.headerCenterY()), editor);
        for (const char* k = c.typed; *k; ++k)
            ImGui::GetIO().AddInputCharacter(uint(*k));
        gui.idle(editor);
        gui.idle(editor);
        EXPECT_EQ(value, c.expected) << c.typed;
        EXPECT_EQ(changed, c.changed) << c.typed;
    }
}

// The enabled generator nodes reach the generator in priority order, by address; the list is
// rebuilt in every update.
TEST_F(TerrainNodes, GeneratorsArriveInPriorityOrder)
{
    TerrainTestGeneratorNode& two = addOwn<TerrainTestGeneratorNode>(10);
    TerrainTestGeneratorNode& one = addOwn<TerrainTestGeneratorNode>(11);
    TerrainTestGeneratorNode& disabled = addOwn<TerrainTestGeneratorNode>(12);
    two.m_priority = 2.0f;
    one.m_priority = 1.0f;
    disabled.m_isEnabled = false;
    TerrainNode& node = add<TerrainNode>(1);
    for (uint id : {10u, 11u, 12u})
        node.m_generators.addLink(id);
    node.update(m_api);
    ASSERT_NE(node.m_generator, nullptr);
    const System::GeneratorReferenceList& list = node.m_generator->m_generators;
    ASSERT_EQ(list.m_count, 2u);
    EXPECT_EQ(list.m_entries[0].m_shader, &one.m_code);
    EXPECT_EQ(list.m_entries[0].m_bindings, &one.m_parameters);
    EXPECT_EQ(list.m_entries[1].m_shader, &two.m_code);
    ASSERT_EQ(node.m_generatorNodes.size(), 2u);

    node.update(m_api);
    EXPECT_EQ(list.m_count, 2u) << "emptied before it is filled again";
    node.m_generators.clear();
    node.update(m_api);
    EXPECT_EQ(list.m_count, 0u);
}
