/*
 * Tests how light and skylight nodes turn their properties and links into scene objects. A test
 * adds nodes through the fixture, sets their fields and calls update(m_api); what the node made is
 * then read back through its object reference, or, for shadow casters, from the component lists of
 * the lighting system. Nodes, scene and lighting system meet in the shared m_api, so pool and list
 * counts there show what was released. A changed field reaches the scene object with the node's
 * next update, and a caster that was given up is expected to leave the lists once the lighting
 * system has had its own update.
 */
#include "../ContainerTestSupport.h"
#include "NodeFamilyTestSupport.h"

#include "Lighting/LightingSystem.h"
#include "MatrixComposition.h"
#include "Runtime/ExclusiveNodes.h"
#include "Runtime/LightingNodes.h"
#include "Runtime/NodeFamilies.h"
#include "Runtime/SceneNodes.h"

#include <cfloat>
#include <cmath>
#include <limits>

using namespace Runtime;
using TestSupport::LogCapture;

namespace
{
    using TestSupport::TestTextureNode;

    // Adds to the general node fixture the helpers for linked lights and for finding the one
    // registered shadow caster.
    class LightingNodes : public TestSupport::NodeFamilyTest
    {
    protected:
        // A light node linked to a node of its own, so that its light is active.
        LightNode& addLinkedLight(uint id)
        {
            LightNode& node = add<LightNode>(id);
            // No node with this id is added: the link entry alone makes the light active. The
            // offset of 1000 keeps it clear of the ids used for nodes here. The update is left to
            // the caller, so that properties can be set before the light is first made.
            node.m_links.addLink(id + 1000);
            return node;
        }

        TestTextureNode& addTextureNode(uint id) { return addOwn<TestTextureNode>(id); }

        // Returns null unless exactly one list with exactly one entry exists, so a non-null result
        // also proves that no second caster was left behind.
        Lighting::ShadowCaster* onlyCaster()
        {
            const SparseArray<ComponentList>& lists = m_api.m_lightingSystem.m_lightComponents;
            if (lists.m_count != 1 || lists.m_data[0].m_count != 1)
                return nullptr;
            // The cast is unchecked, so a test that uses this helper must not bring in another
            // kind of component.
            return static_cast<Lighting::ShadowCaster*>(lists.m_data[0].m_entries[0].m_component);
        }
    };
}

// What the node writes into its Light, property by property, for the edge values of each.
TEST_F(LightingNodes, TheLightRecordTable)
{
    // Each row has a setter and a check as plain function pointers, so its lambdas cannot capture
    // anything. A row runs on a fresh node, and properties it does not set keep the node's
    // defaults.
    const struct
    {
        const char* name;
        void (*set)(LightNode&);
        void (*check)(const Light&, const char*);
    } cases[] = {
        {"outer radius below the inner one",
         [](LightNode& n) {
             n.m_innerRadius = 20.0f;
             n.m_outerRadius = 5.0f;
         },
         [](const Light& l, const char* name) {
             EXPECT_EQ(l.m_innerRadius, 20.0f) << name;
             // The outer radius must lie strictly above the inner one, so 5 is raised to just over
             // 20. The two bounds leave the exact step open.
             EXPECT_GT(l.m_outerRadius, 20.0f) << name;
             EXPECT_LT(l.m_outerRadius, 20.01f) << name;
         }},
        {"negative inner radius",
         [](LightNode& n) {
             n.m_innerRadius = -3.0f;
             n.m_outerRadius = 7.0f;
         },
         [](const Light& l, const char* name) {
             EXPECT_EQ(l.m_innerRadius, 0.0f) << name;
             EXPECT_EQ(l.m_outerRadius, 7.0f) << name;
         }},
        {"spot outer angle below the inner one",
         [](LightNode& n) {
             n.m_spotInnerAngle = 60.0f;
             n.m_spotOuterAngle = 30.0f;
         },
         [](const Light& l, const char* name) {
             // Angles are set in degrees and written in radians: 60 becomes about 1.047. Unlike
             // the radii, the two angles may be equal, so an outer angle of 30 is raised to
             // exactly the inner one.
             EXPECT_NEAR(l.m_spotInnerAngle, 60.0f * 3.1415927f / 180.0f, 1e-6f) << name;
             EXPECT_EQ(l.m_spotOuterAngle, l.m_spotInnerAngle) << name;
         }},
        {"negative spot inner angle",
         [](LightNode& n) { n.m_spotInnerAngle = -10.0f; },
         [](const Light& l, const char* name) {
             EXPECT_EQ(l.m_spotInnerAngle, 0.0f) << name;
             // The outer angle is not set in this row; the node's default comes out as 90 degrees,
             // or pi / 2.
             EXPECT_NEAR(l.m_spotOuterAngle, 3.1415927f / 2.0f, 1e-6f) << name;
         }},
        {"colour clamped then scaled by the intensity",
         [](LightNode& n) {
             // The order matters: (2, 0.5, -1) is clamped to (1, 0.5, 0) and then multiplied by 4,
             // giving (4, 2, 0). Scaling first and clamping afterwards would give (1, 1, 0).
             n.m_lightColor = {2.0f, 0.5f, -1.0f};
             n.m_lightIntensity = 4.0f;
         },
         [](const Light& l, const char* name) { EXPECT_EQ(l.m_color, glm::vec3(4.0f, 2.0f, 0.0f)) << name; }},
        {"negative intensity",
         [](LightNode& n) { n.m_lightIntensity = -1.0f; },
         [](const Light& l, const char* name) { EXPECT_EQ(l.m_color, glm::vec3(0.0f)) << name; }},
        {"split of 1", [](LightNode& n) { n.m_shadowMapSplit = 1.0f; },
         [](const Light& l, const char* name) { EXPECT_EQ(l.m_shadowMapSplit, 0.999f) << name; }},
        {"split of -1", [](LightNode& n) { n.m_shadowMapSplit = -1.0f; },
         [](const Light& l, const char* name) { EXPECT_EQ(l.m_shadowMapSplit, 0.0f) << name; }},
        {"negative depth offset, map size kept unclamped",
         [](LightNode& n) {
             n.m_shadowMapDepthOffset = -2.0f;
             n.m_shadowMapSize = 5000;
         },
         [](const Light& l, const char* name) {
             EXPECT_EQ(l.m_shadowMapDepthOffset, 0.0f) << name;
             // 5000 is not a power of two, so rounding in the node would show up here as well as
             // clamping.
             EXPECT_EQ(l.m_shadowMapSize, 5000u) << name;
         }},
        {"type, flags and placement",
         [](LightNode& n) {
             n.m_lightType = Light::TYPE_AREA;
             n.m_isTwoSided = true;
             n.m_isShadowCaster = true;
             n.m_translate = {1.0f, 2.0f, 3.0f};
             n.m_rotate = {0.0f, 90.0f, 0.0f};
             n.m_scale = {2.0f, 2.0f, 2.0f};
         },
         [](const Light& l, const char* name) {
             EXPECT_EQ(l.m_lightType, Light::TYPE_AREA) << name;
             // The whole flag word is compared, so this also requires the unlinked bit to be
             // clear, which is why the node needs its link.
             EXPECT_EQ(l.m_flags, uint(Light::LIGHT_FLAG_TWO_SIDED | Light::LIGHT_FLAG_SHADOW_CASTER)) << name;
             // Exact equality holds only as long as the node composes its matrix with the same
             // arithmetic as this call, with the rotation in degrees.
             EXPECT_EQ(l.m_localMatrix, RecomposeMatrixFromComponents({1.0f, 2.0f, 3.0f}, {0.0f, 90.0f, 0.0f},
                                                                      {2.0f, 2.0f, 2.0f}))
                 << name;
         }},
    };
    uint id = 1;
    for (const auto& c : cases)
    {
        LightNode& node = addLinkedLight(id);
        c.set(node);
        node.update(m_api);
        const Light* light = node.m_light.resolve();
        // Ends the whole table at the first missing light, because the check below dereferences
        // the pointer.
        ASSERT_NE(light, nullptr) << c.name;
        c.check(*light, c.name);
        id += 2;
    }
}

// The outer radius ends above the inner one for every input, infinite and NaN radii among them,
// without the search running forever.
TEST_F(LightingNodes, TheOuterRadiusRuleEndsForEveryInput)
{
    constexpr float INF = std::numeric_limits<float>::infinity();
    const float NAN_VALUE = std::numeric_limits<float>::quiet_NaN();
    // At 1e8 neighbouring floats are 8 apart, so adding a small constant there changes nothing; a
    // search that relied on that would not end. FLT_MAX has only infinity above it.
    const struct
    {
        float inner;
        float outer;
    } cases[] = {{10.0f, 50.0f}, {20.0f, 5.0f}, {1e8f, 1e8f}, {FLT_MAX, 0.0f}, {INF, 0.0f},
                 {INF, INF},     {NAN_VALUE, 3.0f}, {2.0f, NAN_VALUE}, {-INF, -INF}};
    for (const auto& c : cases)
    {
        // The inner radius as the rule sees it. fmax returns the operand that is a number, so NaN
        // becomes 0, as does minus infinity. fmin brings infinity down to FLT_MAX, which leaves
        // one float above it.
        const float inner = std::fmin(std::fmax(c.inner, 0.0f), FLT_MAX);
        const float outer = LightNode::ComputeOuterRadius(c.inner, c.outer);
        // A comparison with NaN is false, so this also fails if a NaN outer radius comes back
        // unchanged.
        EXPECT_GT(outer, inner) << c.inner << ", " << c.outer;
    }
    // An outer radius that is already large enough is returned untouched.
    EXPECT_EQ(LightNode::ComputeOuterRadius(10.0f, 50.0f), 50.0f);
    EXPECT_EQ(LightNode::ComputeOuterRadius(INF, 0.0f), INF);

    // Through the node as well: an infinite inner radius gives a light whose radii still differ.
    LightNode& node = addLinkedLight(1);
    node.m_innerRadius = INF;
    node.update(m_api);
    const Light* light = node.m_light.resolve();
    ASSERT_NE(light, nullptr);
    EXPECT_GT(light->m_outerRadius, light->m_innerRadius);
}

// A light without its own link is written inactive; linking it clears the bit at the next update.
TEST_F(LightingNodes, AnUnlinkedLightIsInactiveUntilLinked)
{
    LightNode& node = add<LightNode>(1);
    node.update(m_api);
    // The Light object exists even without a link and is merely flagged, whereas an unlinked
    // skylight has no Sky at all.
    ASSERT_NE(node.m_light.resolve(), nullptr);
    EXPECT_EQ(node.m_light.resolve()->m_flags & Light::LIGHT_FLAG_UNLINKED, uint(Light::LIGHT_FLAG_UNLINKED));
    node.m_links.addLink(7);
    node.update(m_api);
    EXPECT_EQ(node.m_light.resolve()->m_flags & Light::LIGHT_FLAG_UNLINKED, 0u);
}

// The light follows the Transform of a linked transform node; a link to another kind is no link.
TEST_F(LightingNodes, TheTransformLinkTakesTheTransformNodesObject)
{
    LightNode& node = addLinkedLight(1);
    TransformNode& transform = add<TransformNode>(3);
    LightNode& other = addLinkedLight(4);
    // Both link targets are updated first so that they have their objects. The light then has a
    // real reference to copy, and the later link to node 4 is turned down for its kind and not for
    // want of an object.
    transform.update(m_api);
    other.update(m_api);
    node.m_transform.addLink(3);
    node.update(m_api);
    EXPECT_EQ(node.m_light.resolve()->m_transform.m_id, transform.m_object.m_id);
    EXPECT_EQ(node.m_light.resolve()->m_transform.m_pool, transform.m_object.m_pool);
    node.m_transform.clear();
    node.m_transform.addLink(4);
    node.update(m_api);
    // The reference copied earlier must be reset to the empty one, id 0 with no pool, and not
    // merely left as it was.
    EXPECT_EQ(node.m_light.resolve()->m_transform.m_id, 0u);
    EXPECT_EQ(node.m_light.resolve()->m_transform.m_pool, nullptr);
}

// The caster exists while the node casts shadows; switched off and on, the light gets a new
// caster that takes the node's current shadow properties.
TEST_F(LightingNodes, TheShadowCasterFollowsTheProperty)
{
    LightNode& node = addLinkedLight(1);
    node.m_isShadowCaster = true;
    node.m_priority = 3.0f;
    node.update(m_api);
    Lighting::ShadowCaster* first = onlyCaster();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->m_lightRef.m_id, node.m_light.m_id);
    node.m_shadowBias = -1.0f;
    node.m_shadowSoftness = 2.0f;
    node.m_shadowMode = Lighting::ShadowCaster::SHADOW_MODE_MSM;
    // This update must write into the existing caster, since the checks below read through the
    // pointer taken before it. The bias of -1 is clamped to 0.
    node.update(m_api);
    EXPECT_EQ(first->m_shadowBias, 0.0f);
    EXPECT_EQ(first->m_shadowSoftness, 2.0f);
    EXPECT_EQ(first->m_shadowMode, Lighting::ShadowCaster::SHADOW_MODE_MSM);
    EXPECT_EQ(first->m_priority, 3.0f);

    node.m_isShadowCaster = false;
    node.update(m_api);
    EXPECT_EQ(node.m_shadowCaster, nullptr);
    // The node drops its pointer at once, but the caster stays readable until the lighting
    // system's update; its invalid light reference marks it as given up. After that update `first`
    // must not be read again.
    EXPECT_FALSE(first->m_lightRef.isValid()) << "given up";
    ASSERT_EQ(m_api.m_lightingSystem.update(m_api.m_scene, 0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(m_api.m_lightingSystem.m_lightComponents.m_count, 0u);

    node.m_isShadowCaster = true;
    node.m_shadowBias = 1.5f;
    node.m_shadowMode = Lighting::ShadowCaster::SHADOW_MODE_RAYTRACED;
    node.update(m_api);
    // The second update must reuse the caster made by the first. If it made another, onlyCaster()
    // would return null.
    node.update(m_api);
    Lighting::ShadowCaster* second = onlyCaster();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->m_shadowBias, 1.5f);
    EXPECT_EQ(second->m_shadowMode, Lighting::ShadowCaster::SHADOW_MODE_RAYTRACED);
}

// A disabled node releases its light and gives up its caster; enabled again it makes both anew.
TEST_F(LightingNodes, DisablingReleasesTheLightAndTheCaster)
{
    LightNode& node = addLinkedLight(1);
    node.m_isShadowCaster = true;
    node.update(m_api);
    // A copy of the handle, because the node's own reference changes when the light is released
    // and made again.
    const ObjectRef<Light> first = node.m_light;
    ASSERT_NE(onlyCaster(), nullptr);
    node.m_isEnabled = false;
    node.update(m_api);
    EXPECT_FALSE(first.isValid());
    EXPECT_EQ(m_api.m_scene.m_lights.m_count, 0u);
    ASSERT_EQ(m_api.m_lightingSystem.update(m_api.m_scene, 0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(m_api.m_lightingSystem.m_lightComponents.m_count, 0u);
    node.m_isEnabled = true;
    node.update(m_api);
    EXPECT_TRUE(node.m_light.isValid());
    // The new light must have a different id, so that an old handle cannot be taken for it.
    EXPECT_NE(node.m_light.m_id, first.m_id);
    EXPECT_NE(onlyCaster(), nullptr);
}

// A caster the lighting system released behind the node's back is not written into; the node
// makes a new one.
TEST_F(LightingNodes, ACasterTheSystemReleasedIsReplaced)
{
    LightNode& node = addLinkedLight(1);
    node.m_isShadowCaster = true;
    node.update(m_api);
    ASSERT_NE(onlyCaster(), nullptr);
    // The node's raw pointer is not proof of a live caster after this, so the next update has to
    // find out by other means than a null check.
    m_api.m_lightingSystem.clear();
    node.update(m_api);
    EXPECT_NE(onlyCaster(), nullptr);
    EXPECT_EQ(node.m_shadowCaster, onlyCaster());
}

// A full light pool is logged once per attempt; the node writes nothing until released.
TEST_F(LightingNodes, ALightThatCannotBeMadeIsLoggedOnce)
{
    std::vector<ObjectRef<Light>> filler;
    // Fills the pool until creation fails, so that the node finds no room for its light.
    for (;;)
    {
        const ObjectRef<Light> handle = m_api.m_scene.createObject<Light>();
        if (!handle.isValid())
            break;
        filler.push_back(handle);
    }
    // Capture starts after the pool is filled, so the count covers just the node's two updates.
    // The second one meets the same full pool and must not log again.
    const LogCapture log;
    LightNode& node = addLinkedLight(1);
    node.m_isShadowCaster = true;
    node.update(m_api);
    node.update(m_api);
    EXPECT_FALSE(node.m_light.isValid());
    // Without a light there is nothing to cast shadows for, so no caster is made although the
    // property is on.
    EXPECT_EQ(node.m_shadowCaster, nullptr);
    EXPECT_EQ(log.count("Unable to create new light object for node `Light' (0x7: Out of memory)"), 1u);
}

// A skylight has a Sky only while enabled and linked; its HDRI map is the linked texturing node's
// own texture once made, its source texture before, and nothing for a link of another kind.
TEST_F(LightingNodes, TheSkylightFollowsItsLinksAndItsMap)
{
    SkylightNode& node = add<SkylightNode>(1);
    EXPECT_TRUE(node.m_isExclusive);
    EXPECT_EQ(node.findProperty("m_translate"), nullptr);
    node.update(m_api);
    EXPECT_FALSE(node.m_sky.isValid()) << "a skylight linked to nothing has no Sky";
    node.m_links.addLink(99);
    node.m_intensity = -2.0f;
    node.update(m_api);
    const Sky* sky = node.m_sky.resolve();
    ASSERT_NE(sky, nullptr);
    EXPECT_EQ(sky->m_intensity, 0.0f);
    EXPECT_EQ(sky->m_hdriMap.m_pool, nullptr);

    TestTextureNode& texture = addTextureNode(2);
    // A made-up id that belongs to no texture: the test checks that the reference is copied,
    // without needing it to resolve.
    texture.m_sourceTexture.m_id = 0x12345;
    texture.m_sourceTexture.m_pool = &m_api.m_scene.m_textures;
    node.m_hdriMap.addLink(2);
    node.update(m_api);
    EXPECT_EQ(node.m_sky.resolve()->m_hdriMap.m_id, 0x12345u) << "the source reference as it is";
    EXPECT_EQ(node.m_sky.resolve()->m_hdriMap.m_pool, &m_api.m_scene.m_textures);

    // Handle and flag are set by hand to put the node in the state where its own texture is made.
    // The source reference stays set, so the check below shows that the own texture takes
    // precedence.
    texture.m_ownTexture = m_api.m_scene.createObject<Texture>();
    texture.m_flags |= TexturingEntityNodeBase::TEXTURE_OBJECT_CREATED;
    node.update(m_api);
    EXPECT_EQ(node.m_sky.resolve()->m_hdriMap.m_id, texture.m_ownTexture.m_id);

    node.m_isEnabled = false;
    node.update(m_api);
    EXPECT_EQ(m_api.m_scene.m_skies.m_count, 0u);
}

// The light's properties in their registration order, with the split's range and the groups.
TEST_F(LightingNodes, PropertiesAreRegisteredInOrder)
{
    LightNode& node = add<LightNode>(1);
    const char* const expected[] = {"m_translate",    "m_rotate",          "m_scale",          "m_lightType",
                                    "m_isTwoSided",   "m_lightColor",      "m_lightIntensity", "m_innerRadius",
                                    "m_outerRadius",  "m_spotInnerAngle",  "m_spotOuterAngle", "m_isShadowCaster",
                                    "m_shadowMode",   "m_shadowBias",      "m_shadowSoftness", "m_shadowMapSize",
                                    "m_shadowMapSplit", "m_shadowMapDepthOffset", "m_transform"};
    uint order = 0;
    for (const char* name : expected)
    {
        const NodeProperty* property = node.findProperty(name);
        ASSERT_NE(property, nullptr) << name;
        // Equal orders pass, and properties missing from the list may stand in between; what fails
        // is a listed property registered before its predecessor.
        EXPECT_GE(property->m_order, order) << name;
        order = property->m_order;
    }
    // The registered range reaches 1, although a split of 1 arrives in the light as 0.999.
    const NodeProperty& split = *node.findProperty("m_shadowMapSplit");
    EXPECT_EQ(split.m_floatMin, 0.0f);
    EXPECT_EQ(split.m_floatMax, 1.0f);
    EXPECT_STREQ(node.findProperty("m_lightColor")->m_group, "Light properties");
    EXPECT_STREQ(node.findProperty("m_shadowMode")->m_group, "Shadow properties");
}

// Of two enabled, linked skylights only the one of lower priority keeps a Sky; with equal
// priorities the first met does.
TEST_F(LightingNodes, OneLinkedSkylightRuns)
{
    SkylightNode& first = add<SkylightNode>(1);
    SkylightNode& second = add<SkylightNode>(2);
    for (SkylightNode* node : {&first, &second})
        node->m_links.addLink(9);
    // Both nodes get the same range, which leaves priority and order to decide between them.
    for (uint id : {1u, 2u})
        m_api.findNode(id)->m_ranges[0] = {0, 0, 100};
    const Layer* layers[] = {&m_api.m_project.m_layers.at(1)};
    const struct
    {
        const char* name;
        float firstPriority;
        float secondPriority;
        const SkylightNode* winner;
    } cases[] = {{"lower priority second", 2.0f, 1.0f, &second}, {"equal priorities", 1.0f, 1.0f, &first}};
    // The same two nodes go through both cases, so the Sky must also change hands. With 2 against
    // 1 the second node wins; with 1 against 1 the first takes over and the second has to release
    // its Sky.
    for (const auto& c : cases)
    {
        first.m_priority = c.firstPriority;
        second.m_priority = c.secondPriority;
        TestSupport::UpdateWithExclusiveChoice(m_api, layers, 1, 10.0, {&first, &second});
        // Together with the winner's valid Sky, a count of 1 means that the loser has none.
        EXPECT_EQ(m_api.m_scene.m_skies.m_count, 1u) << c.name;
        EXPECT_TRUE(c.winner->m_sky.isValid()) << c.name;
    }
}
