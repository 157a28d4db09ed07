/*
 * Checks how material nodes turn their fields into Material objects, and how a geometry node picks
 * up the material it is linked to. Nodes are added to the fixture under an id, changed through
 * their public fields, and updated against m_api; the result is then read through object
 * references. Link ids match the ids given to add. In the linked tests the material node is
 * updated before the geometry node, because the geometry reads what that update produced.
 */
#include "../ContainerTestSupport.h"
#include "NodeFamilyTestSupport.h"

#include "Rendering/RenderPass.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/ShadingNodes.h"

using namespace Runtime;
using TestSupport::LogCapture;
using ShadingNodes = TestSupport::NodeFamilyTest;

TEST_F(ShadingNodes, NewMaterialHasTheDefaults)
{
    MaterialNode& node = add<MaterialNode>(1);
    node.update(m_api);
    const Material* material = node.m_object.resolve();
    ASSERT_NE(material, nullptr);
    EXPECT_EQ(material->m_albedo, glm::vec3(0.7f));
    EXPECT_EQ(material->m_emissivity, glm::vec3(0.0f));
    EXPECT_EQ(material->m_metallicity, 0.0f);
    EXPECT_EQ(material->m_roughness, 0.3f);
    EXPECT_EQ(material->m_opacity, 1.0f);
    // The other flag bits are masked out, so only the double-sided bit is checked here.
    EXPECT_EQ(material->m_flags & Material::MATERIAL_FLAG_DOUBLE_SIDED, 0u);
    EXPECT_FALSE(material->m_albedoMap.isValid());
    EXPECT_EQ(node.m_renderPassIndex, -1);
}

TEST_F(ShadingNodes, ValuesAreClampedWhenWritten)
{
    // One row holds the values written to a node, followed by the values its material must then
    // hold. Rows are filled by position, so the field order must match the initialisers below.
    struct Case
    {
        const char* name;
        glm::vec3 albedo;
        glm::vec3 emissivityColor;
        float intensity;
        float metallicity;
        float roughness;
        float opacity;
        glm::vec3 expectedAlbedo;
        glm::vec3 expectedEmissivity;
        float expectedMetallicity;
        float expectedRoughness;
        float expectedOpacity;
    };
    // The emissive colour is clamped to 0..1 before it is multiplied by the intensity, and the
    // product may exceed 1. In the last row {3, -1, 0.25} becomes {1, 0, 0.25}, and times 2 gives
    // {2, 0, 0.5}. A negative intensity counts as 0, so the second row ends up black.
    const Case cases[] = {
        {"over and under", {1.5f, -0.2f, 0.5f}, {1, 0.5f, 0}, 4.0f, 2.0f, -1.0f, 1.5f, {1, 0, 0.5f}, {4, 2, 0}, 1, 0, 1},
        {"negative intensity", {0.2f, 0.2f, 0.2f}, {1, 1, 1}, -1.0f, -0.5f, 0.5f, -2.0f, {0.2f, 0.2f, 0.2f}, {0, 0, 0}, 0,
         0.5f, 0},
        {"colour beyond 1", {0, 0, 0}, {3, -1, 0.25f}, 2.0f, 0.25f, 0.75f, 0.5f, {0, 0, 0}, {2, 0, 0.5f}, 0.25f, 0.75f,
         0.5f},
    };
    MaterialNode& material = add<MaterialNode>(1);
    WaterMaterialNode& water = add<WaterMaterialNode>(2);
    for (const Case& c : cases)
    {
        for (NodeBase* node : {static_cast<NodeBase*>(&material), static_cast<NodeBase*>(&water)})
        {
            // The fields are reached through the concrete node type, so the lambda is generic and
            // is instantiated once for each of the two node classes. It updates the node before
            // resolving, since the material only takes the new values then.
            auto apply = [&](auto& n) {
                n.m_albedo = c.albedo;
                n.m_emissivityColor = c.emissivityColor;
                n.m_emissivityIntensity = c.intensity;
                n.m_metallicity = c.metallicity;
                n.m_roughness = c.roughness;
                n.m_opacity = c.opacity;
                n.update(m_api);
                return n.m_object.resolve();
            };
            const Material* written = node == &material ? apply(material) : apply(water);
            // A missing material ends the whole test here, because the checks below read through
            // the pointer.
            ASSERT_NE(written, nullptr) << c.name;
            EXPECT_EQ(written->m_albedo, c.expectedAlbedo) << c.name << " " << node->m_displayName;
            EXPECT_EQ(written->m_emissivity, c.expectedEmissivity) << c.name << " " << node->m_displayName;
            EXPECT_EQ(written->m_metallicity, c.expectedMetallicity) << c.name << " " << node->m_displayName;
            EXPECT_EQ(written->m_roughness, c.expectedRoughness) << c.name << " " << node->m_displayName;
            EXPECT_EQ(written->m_opacity, c.expectedOpacity) << c.name << " " << node->m_displayName;
        }
    }
}

TEST_F(ShadingNodes, DoubleSidedFlagAndReleaseOnDisable)
{
    MaterialNode& node = add<MaterialNode>(1);
    node.m_isDoubleSided = true;
    node.update(m_api);
    EXPECT_EQ(node.m_object.resolve()->m_flags & Material::MATERIAL_FLAG_DOUBLE_SIDED, 1u);
    // This copy of the reference outlives the change to the node's own m_object, so the old
    // material can still be asked about after the node is disabled.
    const ObjectRef<Material> first = node.m_object;
    node.m_isEnabled = false;
    node.update(m_api);
    EXPECT_FALSE(first.isValid());
    node.m_isEnabled = true;
    node.update(m_api);
    EXPECT_TRUE(node.m_object.isValid());
    // Enabling again makes a new material under a different id, so the reference kept from before
    // does not come to refer to it.
    EXPECT_NE(node.m_object.m_id, first.m_id);
}

TEST_F(ShadingNodes, WaterUsesTheWaterPassAndEmptyHasNoProperty)
{
    const WaterMaterialNode& water = add<WaterMaterialNode>(1);
    EXPECT_EQ(water.m_renderPassIndex, FindRenderPassIndex(TypeRecordOf<Rendering::WaterShaderRenderPass>()));
    // Without this check, the equality above would also hold if the lookup gave a negative index
    // on both sides.
    EXPECT_GE(water.m_renderPassIndex, 0);
    EmptyMaterialNode& empty = add<EmptyMaterialNode>(2);
    EXPECT_TRUE(empty.m_nodeProperties.empty());
    EXPECT_EQ(empty.m_renderPassIndex, -1);
}

// A geometry node linked to the empty material draws per-mesh copies that share the empty node's
// material shader, and fall back on their own values once the empty node has no material.
TEST_F(ShadingNodes, EmptyMaterialCopiesShareItsShader)
{
    // Material shader tables as large as the material id space, for this test only.
    ASSERT_EQ(Scene::s_materialShaders.resize(SceneConfig::MAX_MATERIAL_COUNT_COMBINED), 0u);
    // The id map starts empty, so the lookups below see only the entries this test makes.
    Scene::s_materialShaderIds.clear();
    // The destructor undoes the table setup on every way out of the test, including the early
    // return of a failed ASSERT.
    struct Tables
    {
        ~Tables()
        {
            Scene::s_materialShaderIds.clear();
            Scene::ReleaseShaderRecords(Scene::s_materialShaders);
        }
    } tables;

    EmptyMaterialNode& empty = add<EmptyMaterialNode>(1);
    EmptyGeometryNode& geometry = add<EmptyGeometryNode>(2);
    // The link names the empty node by the id it was added under.
    geometry.m_material.addLink(1);
    empty.update(m_api);
    // The id is kept by value because the empty node gives up its material further down.
    const uint sharedId = empty.m_object.resolve()->m_id;
    // The shared id needs its shader before the geometry's first update, so that the copy has one
    // to share.
    ASSERT_TRUE(Scene::AcquireMaterialShader(sharedId));
    geometry.update(m_api);
    ASSERT_EQ(geometry.m_ownMaterials.size(), 1u);
    // The reference is kept separately, so the last check can still ask about the copy once the
    // geometry has let go of it.
    const ObjectRef<Material> copy = geometry.m_ownMaterials[0];
    const Material* copied = copy.resolve();
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied->m_id, sharedId);
    EXPECT_EQ(copied->m_albedo, glm::vec3(0.7f));
    EXPECT_EQ(Scene::FindMaterialShader(copied->m_id), Scene::FindMaterialShader(sharedId));
    // The mesh draws with the copy, not with the empty node's own material.
    EXPECT_EQ(geometry.m_meshObjects[0].resolve()->m_material.m_id, copy.m_id);

    // Made once: a second frame keeps the copy.
    geometry.update(m_api);
    EXPECT_EQ(geometry.m_ownMaterials[0].m_id, copy.m_id);

    // The empty node has no material any more: the copy drops the shared shader and draws with
    // its own values.
    empty.releaseObject();
    // Only the geometry is updated, so it has to notice by itself that the linked node has lost
    // its material.
    geometry.update(m_api);
    EXPECT_FALSE(Scene::HasMaterialShader(copied->m_id));
    EXPECT_EQ(geometry.m_meshObjects[0].resolve()->m_material.m_id, copy.m_id);

    // Disabled, the empty node counts as no link: the mesh goes back to what it was made with.
    empty.m_isEnabled = false;
    geometry.update(m_api);
    // Id 0 is what the mesh carries when no material is linked.
    EXPECT_EQ(geometry.m_meshObjects[0].resolve()->m_material.m_id, 0u);

    // Released with the node: the copy is destroyed.
    geometry.m_isEnabled = false;
    geometry.update(m_api);
    EXPECT_FALSE(copy.isValid());
}

TEST_F(ShadingNodes, GeometryTakesTheLinkedMaterialAndItsPass)
{
    WaterMaterialNode& water = add<WaterMaterialNode>(1);
    EmptyGeometryNode& geometry = add<EmptyGeometryNode>(2);
    geometry.m_material.addLink(1);
    // The water node must have its material before the geometry's update looks for it.
    water.update(m_api);
    geometry.update(m_api);
    // The same pointer is read again after the second update, so the test also relies on the mesh
    // object staying in place.
    const Mesh* mesh = geometry.m_meshObjects[0].resolve();
    EXPECT_EQ(mesh->m_material.m_id, water.m_object.m_id);
    EXPECT_EQ(mesh->m_renderPass, uint(water.m_renderPassIndex));

    water.m_isEnabled = false;
    // The water node itself is not updated after being disabled. The geometry's update sees the
    // flag, drops the material and goes back to the default pass.
    geometry.update(m_api);
    EXPECT_EQ(mesh->m_material.m_id, 0u);
    EXPECT_EQ(mesh->m_renderPass, uint(FindRenderPassIndex(TypeRecordOf<Rendering::DefaultRenderPass>())));
}
