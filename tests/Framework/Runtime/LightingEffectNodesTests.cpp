/*
 * Checks the SSAO, SSR and fog scattering nodes, which each drive one whole-frame component in the
 * lighting system. While a node is enabled and linked, its update creates or keeps the component
 * and writes the node's fields into it, bounded. Otherwise the node flags the component as
 * destroyed and drops its pointer, and the system deletes it in its next update, where it also
 * sorts the rest by priority. Tests therefore update the nodes first and run the system after. The
 * rest covers the registered properties, the two custom editors and a round trip through a stored
 * project.
 */
#include "../GuiTestSupport.h"
#include "NodeFamilyTestSupport.h"
#include "ProjectTestSupport.h"

#include "Lighting/LightingSystem.h"
#include "Runtime/ExclusiveNodes.h"
#include "Runtime/LightingEffectNodes.h"
#include "Runtime/SharedEditors.h"

#include <functional>
#include <string>
#include <variant>
#include <vector>

using namespace Runtime;
using TestSupport::Text;

namespace
{
    // A lighting component node of the tests' own on the base's own link list, as a node with
    // components on the linked lights has it.
    class TestLightComponentNode : public LightingComponentNodeBase
    {
    public:
        // Passes no link list to the base, which is what makes the base create one and own it.
        TestLightComponentNode() : LightingComponentNodeBase(&TypeRecordOf<LightingComponentNodeBase>()) {}
    };

    class LightingEffectNodes : public TestSupport::NodeFamilyTest
    {
    protected:
        Lighting::LightingSystem& system() { return m_api.m_lightingSystem; }

        // The whole-frame components the lighting system holds and has not been asked to delete,
        // in list order.
        std::vector<Lighting::LightingComponentBase*> liveComponents()
        {
            std::vector<Lighting::LightingComponentBase*> out;
            const ComponentList& list = system().m_components;
            for (uint i = 0; i < list.m_count; ++i)
            {
                auto* component = static_cast<Lighting::LightingComponentBase*>(list.m_entries[i].m_component);
                // A released component stays in the list until the system's next update. Between a
                // node's update and runSystem() this result can thus be shorter than
                // m_components.m_count.
                if (!component->m_isDestroyed)
                    out.push_back(component);
            }
            return out;
        }

        // What the system does at the start of a frame: released components go, the rest are
        // ordered by their keys.
        void runSystem() { ASSERT_EQ(system().update(m_api.m_scene, 0.0f), ERROR_CODE_NONE); }

        template <typename T>
        T& addLinked(uint id, float priority = 0.0f)
        {
            T& node = add<T>(id);
            // No node has this id. A link counts by being there, not by its target, so this is
            // enough for the node to get a component.
            node.m_links.addLink(id + 1000);
            node.m_priority = priority;
            return node;
        }
    };

    // A project of one layer in a scratch folder, for storing and reading the nodes.
    using LightingEffectNodeFiles = TestSupport::LayerProjectFolder;

    using Value = std::variant<bool, uint, float, glm::vec3>;

    // A property's name with its default, help text and group (null for none), custom editor and
    // bounds (both 0 for none).
    struct PropertyCase
    {
        const char* name;
        Value value;
        const char* help;
        const char* group;
        CustomEditCallback edit;
        float min;
        float max;
    };

    // The alternative held by the expected value decides how the untyped data is read, so a table
    // entry must hold the property's real type. The samples enumeration is read as a uint.
    // Comparing two variants checks the alternative as well as the value.
    Value ReadValue(const NodeProperty& property, const Value& like)
    {
        if (std::holds_alternative<bool>(like))
            return *static_cast<const bool*>(property.m_data);
        if (std::holds_alternative<uint>(like))
            return *static_cast<const uint*>(property.m_data);
        if (std::holds_alternative<float>(like))
            return *static_cast<const float*>(property.m_data);
        return *static_cast<const glm::vec3*>(property.m_data);
    }

    constexpr const char* VGVRT_HELP =
        "Whether to use variance-guided variable-rate tracing.\r\n\r\nEnabling this property typically shoots more "
        "screen-space rays\r\nand is therefore more expensive but yields higher quality and\r\nmore temporally stable "
        "results.\r\n\r\nNote this is only applied if using less than 4 samples per quad.";
}

// The three types: made by their identifiers, their texts and their member link lists, and every
// property with its default, text, group, editor and bounds, in registration order.
TEST_F(LightingEffectNodes, TypesAreRegisteredWithTheirTextsAndProperties)
{
    const glm::vec3 WHITE{1.0f};
    // One row per node type, its properties in the order of registration. A minimum and maximum of
    // 0 mean that the property has no bounds.
    const struct
    {
        const TypeRecord* type;
        const char* displayName;
        const char* help;
        bool unique;
        std::vector<PropertyCase> properties;
    } cases[] = {
        {&TypeRecordOf<SSAONode>(),
         "SSAO",
         "The SSAO node allows to run a pass of screen-space ambient occlusion\r\n(i.e. SSAO) on the current render "
         "to approximate ambient/GI occlusion.",
         false,
         {{"m_aoRadius", 0.5f, nullptr, nullptr, nullptr, 0.0f, 0.0f},
          {"m_aoRadiusClamp", 0.25f, nullptr, nullptr, nullptr, 0.0f, 0.0f}}},
        {&TypeRecordOf<SSRNode>(),
         "SSR",
         "The SSR node allows to run a pass of screen-space reflections\r\n(i.e. SSR) on the current render in order "
         "to approximate glossy\r\nreflections.",
         true,
         {{"m_useVGVRT", true, VGVRT_HELP, nullptr, nullptr, 0.0f, 0.0f},
          {"m_samplesPerQuad", 4u, "The number of samples to use per quad.", nullptr, &SSRNode::EditSamplesPerQuad,
           0.0f, 0.0f},
          {"m_mostDetailedMip", 0u, "The most detailed mip level to be traced.", nullptr,
           &SSRNode::EditMostDetailedMip, 0.0f, 0.0f},
          {"m_maxIterationCount", 128u, "The maximum number of traversal iterations.", nullptr, nullptr, 1.0f,
           1024.0f},
          {"m_roughnessThreshold", 0.3f, "The roughness threshold for shooting rays.", nullptr, nullptr, 0.0f, 1.0f},
          {"m_depthBufferThickness", 10.0f, "The thickness to be used for depth values.", nullptr, nullptr, 0.0f,
           0.0f},
          {"m_environmentColor", WHITE, "The color to be used as an environment fallback.", "Environment fallback",
           &Runtime::Internal::EditColorInput, 0.0f, 0.0f},
          {"m_environmentIntensity", 0.3f, "The intensity for the environment fallback.", "Environment fallback",
           nullptr, 0.0f, 1.0f}}},
        {&TypeRecordOf<FogScatteringNode>(),
         "Fog scattering",
         nullptr,
         false,
         {{"m_skipSkyPixels", true, nullptr, nullptr, nullptr, 0.0f, 0.0f},
          {"m_blendAmount", 1.0f, nullptr, nullptr, nullptr, 0.0f, 1.0f},
          {"m_fogColor", glm::vec3(0.6f, 0.7f, 0.87f), nullptr, "Fog properties", &Runtime::Internal::EditColorInput, 0.0f,
           0.0f},
          {"m_fogIntensity", 1.0f, nullptr, "Fog properties", nullptr, 0.0f, 0.0f},
          {"m_fogDensity", 1.0f, nullptr, "Fog properties", nullptr, 0.0f, 0.0f},
          {"m_fogDistanceStart", 10.0f, nullptr, "Fog properties", nullptr, 0.0f, 0.0f},
          {"m_fogHeightStart", 0.0f, nullptr, "Fog properties", nullptr, 0.0f, 0.0f},
          {"m_fogHeightEnd", 10.0f, nullptr, "Fog properties", nullptr, 0.0f, 0.0f},
          {"m_sunColor", glm::vec3(0.75f, 0.73f, 0.42f), nullptr, "Sun properties", &Runtime::Internal::EditColorInput, 0.0f,
           0.0f},
          {"m_sunIntensity", 20.0f, nullptr, "Sun properties", nullptr, 0.0f, 0.0f},
          {"m_sunAzimuth", 0.0f, nullptr, "Sun properties", nullptr, -1.0f, 1.0f},
          {"m_sunElevation", 0.0f, nullptr, "Sun properties", nullptr, -1.0f, 1.0f}}},
    };
    uint nextId = 1;
    for (const auto& c : cases)
    {
        const char* type = c.type->m_name;
        EXPECT_EQ(c.type->m_hash, HashString(type)) << type;
        NodeBase* node = createTwiceByIdentifier(*c.type, nextId);
        ASSERT_NE(node, nullptr) << type;
        EXPECT_EQ(node->m_type, c.type) << type;
        EXPECT_EQ(node->m_kind, NODE_KIND_COMPONENT) << type;
        EXPECT_EQ(node->m_system, NODE_SYSTEM_LIGHTING) << type;
        EXPECT_STREQ(node->m_displayName, c.displayName) << type;
        // The fog node has no description, so both sides go through Text, which also takes a null
        // pointer.
        EXPECT_EQ(Text(node->m_description), Text(c.help)) << type;
        EXPECT_EQ(node->m_isExclusive, c.unique) << type;
        EXPECT_FALSE(node->m_ownsNodeRef) << type << ": the link list is the node's member";
        // No system is set on the list, unlike the base's own list, which is set to lighting.
        EXPECT_EQ(node->m_nodeRef->m_system, NODE_SYSTEM_NONE) << type;
        EXPECT_EQ(node->m_nodeRef->m_mode, NODE_REF_MODE_SINGLE) << type;
        EXPECT_EQ(node->m_nodeRef->getCount(), 0u) << type;

        std::vector<std::string> names;
        for (const PropertyCase& p : c.properties)
            names.push_back(p.name);
        // The only check of the order: the loop below finds each property by name and would accept
        // them in a different one.
        TestSupport::ExpectPropertiesInOrder(*node, names);
        for (const PropertyCase& p : c.properties)
        {
            const std::string name = std::string(type) + " " + p.name;
            const NodeProperty* property = node->findProperty(p.name);
            ASSERT_NE(property, nullptr) << name;
            EXPECT_EQ(ReadValue(*property, p.value), p.value) << name;
            EXPECT_EQ(Text(property->m_help), Text(p.help)) << name;
            EXPECT_EQ(Text(property->m_group), Text(p.group)) << name;
            EXPECT_EQ(property->m_flags, 0u) << name;
            EXPECT_EQ(property->m_customEdit, p.edit) << name;
            // Bounds of uint properties are kept in a pair of fields of their own. The table holds
            // them as floats, which is exact for values such as 1 and 1024.
            if (std::holds_alternative<uint>(p.value))
            {
                EXPECT_EQ(float(property->m_uintMin), p.min) << name;
                EXPECT_EQ(float(property->m_uintMax), p.max) << name;
            }
            else
            {
                EXPECT_EQ(property->m_floatMin, p.min) << name;
                EXPECT_EQ(property->m_floatMax, p.max) << name;
            }
        }
    }
    EXPECT_EQ(TypeRecordOf<LightingComponentNodeBase>().m_hash, HashString("Runtime::LightingComponentNodeBase"));
    EXPECT_EQ(g_nodeFactory.count(TypeRecordOf<LightingComponentNodeBase>().m_hash), 0u) << "a base, not registered";
}

// Without a member list of its own, a lighting component node links lighting nodes in a list the
// base owns, as the nodes with components on the linked lights need.
TEST_F(LightingEffectNodes, TheBaseOwnsALightingListUnlessGivenOne)
{
    // Made directly and not through the factory, where its base type is not registered.
    TestLightComponentNode node;
    EXPECT_EQ(node.m_kind, NODE_KIND_COMPONENT);
    EXPECT_EQ(node.m_system, NODE_SYSTEM_LIGHTING);
    EXPECT_TRUE(node.m_ownsNodeRef);
    ASSERT_NE(node.m_nodeRef, nullptr);
    EXPECT_EQ(node.m_nodeRef->m_system, NODE_SYSTEM_LIGHTING);
    EXPECT_EQ(node.m_nodeRef->m_mode, NODE_REF_MODE_MULTIPLE);
    EXPECT_STREQ(node.m_displayName, "LightingComponentNodeBase");

    SSAONode& ssao = add<SSAONode>(1);
    // The counterpart: a node with a member list points at that member, and the base allocates
    // none.
    EXPECT_EQ(ssao.m_nodeRef, &ssao.m_links);
}

// Each type keeps one whole-frame component while it is enabled and linked to any node, even one
// that is not there; unlinked or disabled it gives the component up, and the system deletes it
// at its next update.
TEST_F(LightingEffectNodes, TheComponentFollowsTheLinksAndTheEnabledFlag)
{
    // Each node class declares m_component with its own component type, so every row brings the
    // functions that make the node and read the pointer as the common base.
    const struct
    {
        const char* name;
        std::function<NodeBase&(uint)> make;
        std::function<Lighting::LightingComponentBase*(NodeBase&)> component;
        const TypeRecord* componentType;
    } cases[] = {
        {"SSAO", [this](uint id) -> NodeBase& { return add<SSAONode>(id); },
         [](NodeBase& n) -> Lighting::LightingComponentBase* { return static_cast<SSAONode&>(n).m_component; },
         &TypeRecordOf<Lighting::SSAO>()},
        {"SSR", [this](uint id) -> NodeBase& { return add<SSRNode>(id); },
         [](NodeBase& n) -> Lighting::LightingComponentBase* { return static_cast<SSRNode&>(n).m_component; },
         &TypeRecordOf<Lighting::SSR>()},
        {"fog", [this](uint id) -> NodeBase& { return add<FogScatteringNode>(id); },
         [](NodeBase& n) -> Lighting::LightingComponentBase* {
             return static_cast<FogScatteringNode&>(n).m_component;
         },
         &TypeRecordOf<Lighting::FogScattering>()},
    };
    uint id = 1;
    for (const auto& c : cases)
    {
        NodeBase& node = c.make(id++);
        // Differs from the default so that the component's order key can be seen to come from the
        // node.
        node.m_priority = 7.0f;
        node.update(m_api);
        EXPECT_EQ(c.component(node), nullptr) << c.name << ": an unlinked node has none";
        EXPECT_TRUE(liveComponents().empty()) << c.name;

        node.m_nodeRef->addLink(99);
        node.update(m_api);
        Lighting::LightingComponentBase* first = c.component(node);
        ASSERT_NE(first, nullptr) << c.name << ": a link to a missing node is a link";
        EXPECT_EQ(liveComponents(), std::vector<Lighting::LightingComponentBase*>{first}) << c.name;
        EXPECT_EQ(first->m_typeRecord, c.componentType) << c.name;
        EXPECT_EQ(first->m_lightingSystem, &system()) << c.name;
        EXPECT_EQ(first->m_priority, 7.0f) << c.name << ": the order key is the priority";
        node.update(m_api);
        // Updating again must not add a second component; the pointer stays the same.
        EXPECT_EQ(c.component(node), first) << c.name << ": kept while linked";

        node.m_nodeRef->clear();
        node.update(m_api);
        EXPECT_EQ(c.component(node), nullptr) << c.name;
        // The node has already forgotten the component, but the object can still be read here
        // because the system has not run. After runSystem() the pointer must not be used.
        EXPECT_TRUE(first->m_isDestroyed) << c.name << ": given up by its flag";
        runSystem();
        EXPECT_EQ(system().m_components.m_count, 0u) << c.name << ": deleted by the system";

        node.m_nodeRef->addLink(99);
        node.update(m_api);
        ASSERT_NE(c.component(node), nullptr) << c.name;
        // The link is still in place, so the enabled flag alone takes the component away.
        node.m_isEnabled = false;
        node.update(m_api);
        EXPECT_EQ(c.component(node), nullptr) << c.name << ": a disabled node keeps none";
        runSystem();
        EXPECT_EQ(system().m_components.m_count, 0u) << c.name;
        node.m_isEnabled = true;
        node.update(m_api);
        EXPECT_NE(c.component(node), nullptr) << c.name << ": enabled again, a new one";
        // Leaves the system empty, which the next case relies on when it expects no live component
        // for its unlinked node.
        node.m_isEnabled = false;
        node.update(m_api);
        runSystem();
    }
}

// Destroying a node sets its component's released flag; the system deletes it at its next update.
TEST_F(LightingEffectNodes, DestroyReleasesTheComponent)
{
    const TypeRecord* types[] = {&TypeRecordOf<SSAONode>(), &TypeRecordOf<SSRNode>(),
                                 &TypeRecordOf<FogScatteringNode>()};
    for (const TypeRecord* type : types)
    {
        const auto entry = g_nodeFactory.find(type->m_hash);
        ASSERT_NE(entry, g_nodeFactory.end()) << type->m_name;
        // The factory's functions are called directly, so the node belongs to this test and not to
        // a record, and the test has to destroy it through the same entry.
        NodeBase* node = entry->second.m_create();
        ASSERT_NE(node, nullptr) << type->m_name;
        node->m_nodeRef->addLink(5);
        node->update(m_api);
        // Exactly one, which also shows that the component of the type before is gone.
        ASSERT_EQ(liveComponents().size(), 1u) << type->m_name;
        // Taken from the system's list before the node is destroyed, as the node's own pointer
        // goes with it.
        Lighting::LightingComponentBase* component = liveComponents()[0];
        entry->second.m_destroy(node);
        EXPECT_TRUE(component->m_isDestroyed) << type->m_name;
        runSystem();
        EXPECT_EQ(system().m_components.m_count, 0u) << type->m_name;
    }
}

// A new component starts from its construction defaults, before the node writes its values.
TEST_F(LightingEffectNodes, ANewComponentStartsFromItsDefaults)
{
    SSAONode& ssao = addLinked<SSAONode>(1);
    ssao.m_aoRadius = 3.0f;
    // Calls only the step that makes the component, without the part of update() that writes the
    // fields. The node's radius of 3 therefore does not show, and the component still has 0.5.
    Lighting::SSAO* occlusion = ssao.syncComponent(m_api);
    ASSERT_NE(occlusion, nullptr);
    EXPECT_EQ(occlusion->m_aoRadius, 0.5f);
    EXPECT_EQ(occlusion->m_aoRadiusClamp, 0.25f);
    EXPECT_FALSE(occlusion->m_isDestroyed);

    FogScatteringNode& fogNode = addLinked<FogScatteringNode>(2);
    Lighting::FogScattering* fog = fogNode.syncComponent(m_api);
    ASSERT_NE(fog, nullptr);
    EXPECT_TRUE(fog->m_skipSkyPixels);
    EXPECT_EQ(fog->m_blendAmount, 1.0f);
    // The component starts from a grey of 0.7 and a black sun, while the node's defaults are other
    // colours. This tells construction values from values written by the node.
    EXPECT_EQ(fog->m_fogColor, glm::vec3(0.7f));
    EXPECT_EQ(fog->m_fogDensity, 1.0f);
    EXPECT_EQ(fog->m_fogDistanceStart, 10.0f);
    EXPECT_EQ(fog->m_fogHeightStart, 0.0f);
    EXPECT_EQ(fog->m_fogHeightEnd, 10.0f);
    EXPECT_EQ(fog->m_sunColor, glm::vec3(0.0f));
    EXPECT_EQ(fog->m_sunAzimuth, 0.0f);
    EXPECT_EQ(fog->m_sunElevation, 0.0f);

    SSRNode& ssrNode = addLinked<SSRNode>(3);
    Lighting::SSR* ssr = ssrNode.syncComponent(m_api);
    ASSERT_NE(ssr, nullptr);
    EXPECT_EQ(ssr->m_samplesPerQuad, 4u);
    EXPECT_EQ(ssr->m_maxIterationCount, 128u);
}

// What each update writes into its component, with the bounds of the field table; values the
// table passes on unchanged stay out of range.
TEST_F(LightingEffectNodes, FieldsReachTheComponentsWithinTheirBounds)
{
    // Each row sets fields on three new nodes and then looks at what one update left in their
    // components. The nodes keep the values they were given; the limits are applied on the way to
    // the component.
    const struct
    {
        const char* name;
        std::function<void(SSAONode&, SSRNode&, FogScatteringNode&)> set;
        std::function<void(const Lighting::SSAO&, const Lighting::SSR&, const Lighting::FogScattering&,
                           const char*)>
            check;
    } cases[] = {
        {"defaults",
         [](SSAONode&, SSRNode&, FogScatteringNode&) {},
         [](const Lighting::SSAO& ao, const Lighting::SSR& ssr, const Lighting::FogScattering& fog, const char* name) {
             EXPECT_EQ(ao.m_aoRadius, 0.5f) << name;
             EXPECT_EQ(ao.m_aoRadiusClamp, 0.25f) << name;
             EXPECT_TRUE(ssr.m_useVGVRT) << name;
             EXPECT_EQ(ssr.m_samplesPerQuad, 4u) << name;
             EXPECT_EQ(ssr.m_roughnessThreshold, 0.3f) << name;
             EXPECT_EQ(ssr.m_depthBufferThickness, 10.0f) << name;
             // White times the default intensity of 0.3.
             EXPECT_EQ(ssr.m_environmentColor, glm::vec3(0.3f)) << name;
             EXPECT_EQ(fog.m_fogColor, glm::vec3(0.6f, 0.7f, 0.87f)) << name;
             // The sun colour times its intensity of 20; the fog intensity, which also multiplies
             // it, is 1 by default.
             EXPECT_EQ(fog.m_sunColor, glm::vec3(0.75f, 0.73f, 0.42f) * 20.0f) << name;
             EXPECT_EQ(fog.m_fogHeightEnd, 10.0f) << name;
         }},
        {"negative radii reach the component as 0",
         [](SSAONode& ao, SSRNode&, FogScatteringNode&) {
             ao.m_aoRadius = -1.0f;
             ao.m_aoRadiusClamp = -0.5f;
         },
         [](const Lighting::SSAO& ao, const Lighting::SSR&, const Lighting::FogScattering&, const char* name) {
             EXPECT_EQ(ao.m_aoRadius, 0.0f) << name;
             EXPECT_EQ(ao.m_aoRadiusClamp, 0.0f) << name;
         }},
        {"environment (2, 1, 0.5) x 0.8 gives (1, 0.8, 0.4)",
         [](SSAONode&, SSRNode& ssr, FogScatteringNode&) {
             ssr.m_environmentColor = {2.0f, 1.0f, 0.5f};
             ssr.m_environmentIntensity = 0.8f;
         },
         [](const Lighting::SSAO&, const Lighting::SSR& ssr, const Lighting::FogScattering&, const char* name) {
             // The product is taken first and clamped after: 2 * 0.8 = 1.6 becomes 1. Clamping the
             // colour first would give 0.8 in the first channel.
             EXPECT_EQ(ssr.m_environmentColor, glm::vec3(1.0f, 0.8f, 0.4f)) << name;
         }},
        {"reflection bounds, and values passed on as they are",
         [](SSAONode&, SSRNode& ssr, FogScatteringNode&) {
             ssr.m_useVGVRT = false;
             // A value the samples combo does not offer. It has to arrive as it is, like the mip
             // level of 9 and the iteration count of 5000.
             ssr.m_samplesPerQuad = Lighting::SSR::SamplesPerQuad(8);
             ssr.m_mostDetailedMip = 9;
             ssr.m_maxIterationCount = 5000;
             ssr.m_roughnessThreshold = 1.5f;
             ssr.m_depthBufferThickness = -2.0f;
             ssr.m_environmentIntensity = -1.0f;
         },
         [](const Lighting::SSAO&, const Lighting::SSR& ssr, const Lighting::FogScattering&, const char* name) {
             EXPECT_FALSE(ssr.m_useVGVRT) << name;
             EXPECT_EQ(ssr.m_samplesPerQuad, 8u) << name;
             EXPECT_EQ(ssr.m_mostDetailedMip, 9u) << name;
             // The property's bounds of 1 to 1024 are not applied when the value is written to the
             // component.
             EXPECT_EQ(ssr.m_maxIterationCount, 5000u) << name;
             EXPECT_EQ(ssr.m_roughnessThreshold, 1.0f) << name;
             EXPECT_EQ(ssr.m_depthBufferThickness, 0.0f) << name;
             // White times -1 is negative in each channel and is clamped to 0.
             EXPECT_EQ(ssr.m_environmentColor, glm::vec3(0.0f)) << name;
         }},
        {"negative roughness threshold",
         [](SSAONode&, SSRNode& ssr, FogScatteringNode&) { ssr.m_roughnessThreshold = -0.5f; },
         [](const Lighting::SSAO&, const Lighting::SSR& ssr, const Lighting::FogScattering&, const char* name) {
             EXPECT_EQ(ssr.m_roughnessThreshold, 0.0f) << name;
         }},
        {"fog height end below the start is raised to it; azimuth 3 gives 1",
         [](SSAONode&, SSRNode&, FogScatteringNode& fog) {
             fog.m_fogHeightStart = 5.0f;
             fog.m_fogHeightEnd = 2.0f;
             fog.m_sunAzimuth = 3.0f;
             fog.m_sunElevation = -3.0f;
         },
         [](const Lighting::SSAO&, const Lighting::SSR&, const Lighting::FogScattering& fog, const char* name) {
             EXPECT_EQ(fog.m_fogHeightStart, 5.0f) << name;
             // The end is the larger of the two heights, max(5, 2) = 5, so the range can shrink to
             // nothing but cannot turn round.
             EXPECT_EQ(fog.m_fogHeightEnd, 5.0f) << name;
             EXPECT_EQ(fog.m_sunAzimuth, 1.0f) << name;
             EXPECT_EQ(fog.m_sunElevation, -1.0f) << name;
         }},
        {"fog colours: clamped, then scaled by the intensities",
         [](SSAONode&, SSRNode&, FogScatteringNode& fog) {
             fog.m_fogColor = {2.0f, 0.5f, -1.0f};
             fog.m_fogIntensity = 2.0f;
             fog.m_sunColor = {0.5f, 3.0f, -2.0f};
             fog.m_sunIntensity = 4.0f;
         },
         [](const Lighting::SSAO&, const Lighting::SSR&, const Lighting::FogScattering& fog, const char* name) {
             // Here the colour is clamped before it is scaled: (2, 0.5, -1) becomes (1, 0.5, 0),
             // and times 2 that is (2, 1, 0). The result may exceed 1, unlike the environment
             // colour of the reflections.
             EXPECT_EQ(fog.m_fogColor, glm::vec3(2.0f, 1.0f, 0.0f)) << name;
             // (0.5, 3, -2) is clamped to (0.5, 1, 0), then multiplied by the sun intensity 4 and
             // the fog intensity 2, together 8.
             EXPECT_EQ(fog.m_sunColor, glm::vec3(4.0f, 8.0f, 0.0f)) << name << ": the fog intensity scales the sun";
         }},
        {"negative fog values",
         [](SSAONode&, SSRNode&, FogScatteringNode& fog) {
             fog.m_skipSkyPixels = false;
             fog.m_fogIntensity = -1.0f;
             fog.m_fogDensity = -1.0f;
             fog.m_fogDistanceStart = -5.0f;
             fog.m_fogHeightStart = -3.0f;
             fog.m_fogHeightEnd = -4.0f;
             fog.m_blendAmount = -0.5f;
         },
         [](const Lighting::SSAO&, const Lighting::SSR&, const Lighting::FogScattering& fog, const char* name) {
             EXPECT_FALSE(fog.m_skipSkyPixels) << name;
             // The negative fog intensity counts as 0 and so blacks out the sun colour too,
             // although the sun's own intensity is still 20.
             EXPECT_EQ(fog.m_fogColor, glm::vec3(0.0f)) << name;
             EXPECT_EQ(fog.m_sunColor, glm::vec3(0.0f)) << name;
             EXPECT_EQ(fog.m_fogDensity, 0.0f) << name;
             EXPECT_EQ(fog.m_fogDistanceStart, 0.0f) << name;
             EXPECT_EQ(fog.m_fogHeightStart, -3.0f) << name << ": the height start is not bounded";
             // Raised from -4 to the start at -3 and not to 0: the end is bounded only by the
             // start.
             EXPECT_EQ(fog.m_fogHeightEnd, -3.0f) << name;
             EXPECT_EQ(fog.m_blendAmount, 0.0f) << name;
         }},
        {"blend amount above 1",
         [](SSAONode&, SSRNode&, FogScatteringNode& fog) { fog.m_blendAmount = 1.5f; },
         [](const Lighting::SSAO&, const Lighting::SSR&, const Lighting::FogScattering& fog, const char* name) {
             EXPECT_EQ(fog.m_blendAmount, 1.0f) << name;
         }},
    };
    uint id = 1;
    for (const auto& c : cases)
    {
        // New nodes for each case, so no value carries over. Those of earlier cases keep their
        // components in the system, which is why the checks go through each node's own pointer and
        // not through the list.
        SSAONode& ao = addLinked<SSAONode>(id++);
        SSRNode& ssr = addLinked<SSRNode>(id++);
        FogScatteringNode& fog = addLinked<FogScatteringNode>(id++);
        c.set(ao, ssr, fog);
        ao.update(m_api);
        // A direct update does not choose among exclusive nodes: the SSR nodes of the earlier
        // cases are still enabled and linked, yet this one gets its component.
        ssr.update(m_api);
        fog.update(m_api);
        ASSERT_NE(ao.m_component, nullptr) << c.name;
        ASSERT_NE(ssr.m_component, nullptr) << c.name;
        ASSERT_NE(fog.m_component, nullptr) << c.name;
        c.check(*ao.m_component, *ssr.m_component, *fog.m_component, c.name);
    }
}

// Every linked SSAO node keeps a pass of its own; the system runs them by priority, lowest first.
TEST_F(LightingEffectNodes, TwoSSAONodesRunAsTwoPassesLowerPriorityFirst)
{
    // The node that has to run last is made and updated first, so the order of creation alone
    // would give the wrong result.
    SSAONode& late = addLinked<SSAONode>(1, 5.0f);
    SSAONode& early = addLinked<SSAONode>(2, -1.0f);
    late.update(m_api);
    early.update(m_api);
    ASSERT_NE(late.m_component, nullptr);
    ASSERT_NE(early.m_component, nullptr);
    EXPECT_NE(late.m_component, early.m_component);
    // The list is in order of priority only after the system's update; until then it need not be.
    runSystem();
    const std::vector<Lighting::LightingComponentBase*> expected{early.m_component, late.m_component};
    EXPECT_EQ(liveComponents(), expected);
    EXPECT_EQ(early.m_component->m_priority, -1.0f);
    EXPECT_EQ(late.m_component->m_priority, 5.0f);
}

// Of two enabled, linked SSR nodes only the one of lower priority keeps a component; with equal
// priorities the first met does. The loser gives up a component it had.
TEST_F(LightingEffectNodes, OfTwoSSRNodesTheLowerPriorityRuns)
{
    SSRNode& first = addLinked<SSRNode>(1);
    SSRNode& second = addLinked<SSRNode>(2);
    // Both nodes get the same range, which leaves priority and order as the only differences
    // between them.
    for (uint id : {1u, 2u})
        m_api.findNode(id)->m_ranges[0] = {0, 0, 100};
    const Layer* layers[] = {&m_api.m_project.m_layers.at(1)};
    const struct
    {
        const char* name;
        float firstPriority;
        float secondPriority;
        SSRNode* winner;
        SSRNode* loser;
    } cases[] = {{"lower priority second", 2.0f, 1.0f, &second, &first},
                 {"equal priorities", 1.0f, 1.0f, &first, &second},
                 {"lower priority first", 0.0f, 1.0f, &first, &second}};
    // The order of the rows matters. The second node wins the first row, so in the next one it
    // loses with a component in hand and has to give it up.
    for (const auto& c : cases)
    {
        first.m_priority = c.firstPriority;
        second.m_priority = c.secondPriority;
        // Goes through the choice among exclusive nodes, which a plain update() of each node would
        // skip.
        TestSupport::UpdateWithExclusiveChoice(m_api, layers, 1, 10.0, {&first, &second});
        runSystem();
        ASSERT_EQ(liveComponents().size(), 1u) << c.name;
        EXPECT_EQ(liveComponents()[0], c.winner->m_component) << c.name;
        EXPECT_EQ(c.loser->m_component, nullptr) << c.name;
        // Counts released components as well, so 1 means that the loser's has really been deleted
        // and not merely flagged.
        EXPECT_EQ(system().m_components.m_count, 1u) << c.name << ": the loser's component is deleted";
    }
}

// Updated against another lighting system, a node gives up the component it had in the first and
// makes a new one in the second; coming back does the same.
TEST_F(LightingEffectNodes, AnotherLightingSystemReleasesAndRecreates)
{
    TestSupport::TestApi other;
    FogScatteringNode& node = addLinked<FogScatteringNode>(1);
    // Not the default, so the new component in the other system can be seen to have received the
    // node's fields in the same update.
    node.m_blendAmount = 0.25f;
    node.update(m_api);
    Lighting::FogScattering* first = node.m_component;
    ASSERT_NE(first, nullptr);

    node.update(other);
    // Still readable, because the first system has not been updated since the node flagged it.
    EXPECT_TRUE(first->m_isDestroyed);
    ASSERT_NE(node.m_component, nullptr);
    EXPECT_NE(node.m_component, first);
    // The node remembers which system its component belongs to; a different one in update() is
    // what makes it let go and start again.
    EXPECT_EQ(node.m_system, &other.m_lightingSystem);
    EXPECT_EQ(node.m_component->m_lightingSystem, &other.m_lightingSystem);
    EXPECT_EQ(node.m_component->m_blendAmount, 0.25f);
    ASSERT_EQ(other.m_lightingSystem.m_components.m_count, 1u);
    Lighting::LightingComponentBase* second = node.m_component;

    // Back to the first system before `other` goes.
    node.update(m_api);
    EXPECT_TRUE(second->m_isDestroyed);
    EXPECT_EQ(node.m_system, &system());
    runSystem();
    // Running the system removed the component released at the start of the test, which leaves
    // only the one made on the way back.
    EXPECT_EQ(liveComponents(), std::vector<Lighting::LightingComponentBase*>{node.m_component});
}

// Components the system deleted behind the nodes' backs (its clear) are not touched: each node
// makes a new one of its own even when the freed blocks are handed out again, crossed over.
TEST_F(LightingEffectNodes, ComponentsTheSystemDroppedAreNotTakenForOwn)
{
    // Different priorities, so that a component taken over from the other node would show by its
    // order key.
    SSAONode& a = addLinked<SSAONode>(1, 1.0f);
    SSAONode& b = addLinked<SSAONode>(2, 2.0f);
    a.update(m_api);
    b.update(m_api);
    ASSERT_EQ(liveComponents().size(), 2u);
    // Deletes the components at once, while both nodes still hold pointers to them. Those pointers
    // may not be followed, and an equal address later is no proof of ownership, since a freed
    // block can be used again for the other node.
    system().clear();
    a.update(m_api);
    b.update(m_api);
    ASSERT_NE(a.m_component, nullptr);
    ASSERT_NE(b.m_component, nullptr);
    EXPECT_NE(a.m_component, b.m_component) << "each node keeps its own pass";
    EXPECT_EQ(liveComponents().size(), 2u);
    EXPECT_EQ(a.m_component->m_priority, 1.0f);
    EXPECT_EQ(b.m_component->m_priority, 2.0f);

    // Given up while the system no longer holds it: nothing is written into the freed block.
    system().clear();
    a.m_isEnabled = false;
    // Disabling normally sets the component's flag; here the node may only drop its pointer.
    a.update(m_api);
    EXPECT_EQ(a.m_component, nullptr);
}

// The samples combo shows the entry of the stored value's lowest set bit, the first entry for
// anything else, and stores 1 << i for entry i, reporting a change only when the value differs.
TEST_F(LightingEffectNodes, TheSamplesComboShowsAndStoresPowersOfTwo)
{
    // The lowest set bit decides: 6 is binary 110, lowest bit 2, entry 1; 12 has lowest bit 4,
    // entry 2. For 8 and 0x80000000 the bit lies beyond the three entries, and 0 has none, so all
    // three show entry 0.
    const struct
    {
        uint stored;
        uint entry;
    } shown[] = {{1, 0}, {2, 1}, {4, 2}, {8, 0}, {0, 0}, {6, 1}, {12, 2}, {3, 0}, {0x80000000u, 0}};
    for (const auto& c : shown)
        EXPECT_EQ(SSRNode::SamplesPerQuadEntry(c.stored), c.entry) << c.stored;

    TestSupport::GuiContext gui;
    // The combo shows this as its first entry, which stands for 1. Merely drawing it must not
    // write that 1 back.
    uint value = 8;
    bool changed = false;
    const auto body = [&] {
        ImGui::PushID("row");
        // Overwritten in each frame, so it tells about the latest frame only; the loop below
        // gathers it where the choice takes effect.
        changed = SSRNode::EditSamplesPerQuad(m_api, &value, nullptr);
        ImGui::PopID();
    };
    gui.idle(body);
    EXPECT_EQ(value, 8u) << "drawing alone keeps the stored value";
    EXPECT_FALSE(changed);

    // The last row picks the entry that is already stored: the value stays 2 and no change is
    // reported. With 8 stored, picking an entry is a change even though 8 itself has none.
    const struct
    {
        uint stored;
        uint entry;
        uint expected;
        bool changed;
    } chosen[] = {{8, 1, 2, true}, {8, 2, 4, true}, {1, 2, 4, true}, {4, 0, 1, true}, {2, 1, 2, false}};
    for (const auto& c : chosen)
    {
        value = c.stored;
        gui.openCombo(body);
        const std::vector<ImVec2> rows = gui.comboRows(body);
        ASSERT_EQ(rows.size(), 3u) << c.stored;
        // Three frames make one click: the pointer moves onto the row, the button goes down, and
        // it comes up again. The choice is expected in the frame of the release, so only that
        // frame collects the reported change.
        gui.frame(rows[c.entry], false, body);
        gui.frame(rows[c.entry], true, body);
        bool any = false;
        gui.frame(rows[c.entry], false, [&] {
            body();
            any |= changed;
        });
        EXPECT_EQ(value, c.expected) << c.stored << " entry " << c.entry;
        EXPECT_EQ(any, c.changed) << c.stored << " entry " << c.entry;
        // Lets the popup's closing play out before the next row opens the combo again.
        gui.settle(body);
    }
}

// The mip slider runs from 0 to 5 whatever the width of the row.
TEST_F(LightingEffectNodes, TheMipSliderRunsFromZeroToFive)
{
    TestSupport::GuiContext gui;
    // Neither end of the slider, so both clicks have to change it.
    uint value = 2;
    bool changed = false;
    const auto body = [&] {
        ImGui::PushID("row");
        // Gathered with |= because one click spans several frames and the change is reported in
        // only some of them. It is reset before the second click.
        changed |= SSRNode::EditMostDetailedMip(m_api, &value, nullptr);
        ImGui::PopID();
    };
    // The slider has to be drawn before its rectangle can be asked for.
    gui.settle(body);
    const ImVec2 min = gui.lastItemMin();
    const ImVec2 max = gui.lastItemMax();
    const float y = (min.y + max.y) * 0.5f;
    // Two pixels inside the right edge, which stays on the widget and still gives the last value;
    // the click near the left edge does the same for 0.
    gui.click(ImVec2(max.x - 2.0f, y), body);
    EXPECT_EQ(value, 5u);
    EXPECT_TRUE(changed);
    gui.settle(body);
    changed = false;
    gui.click(ImVec2(min.x + 2.0f, y), body);
    EXPECT_EQ(value, 0u);
    EXPECT_TRUE(changed);
}

// A project written and read again keeps the nodes' links, the samples enumeration and the colours.
TEST_F(LightingEffectNodeFiles, ValuesSurviveStoringAndReading)
{
    SSRNode& ssr = m_api.addNodeObject<SSRNode>(1, 1);
    ssr.m_links.addLink(3);
    // The values written here differ from the node's defaults, so a field that was not stored or
    // not read back would show. The fractions are exact in binary, which allows strict comparison
    // afterwards.
    ssr.m_samplesPerQuad = Lighting::SSR::SAMPLES_PER_QUAD_2;
    ssr.m_useVGVRT = false;
    ssr.m_maxIterationCount = 64;
    ssr.m_environmentColor = {0.5f, 0.25f, 0.125f};
    FogScatteringNode& fog = m_api.addNodeObject<FogScatteringNode>(1, 2);
    fog.m_links.addLink(3);
    fog.m_skipSkyPixels = false;
    fog.m_sunColor = {0.25f, 0.5f, 1.0f};
    fog.m_fogHeightEnd = 4.0f;
    // The target of the two links above. It has no link itself, so an empty list is stored and
    // read as well.
    SSAONode& ao = m_api.addNodeObject<SSAONode>(1, 3);
    ao.m_aoRadiusClamp = 0.125f;

    const std::string text = store(m_api);
    TestSupport::TestApi copy;
    ASSERT_EQ(load(copy, text), ERROR_CODE_NONE);
    // Gives null both for an id without a record and for a record without an object, so one
    // assertion covers the two.
    const auto nodeOf = [&](uint id) { return copy.findNode(id) ? copy.findNode(id)->m_object : nullptr; };
    ASSERT_NE(nodeOf(1), nullptr);
    // Has to hold before the cast below, which does not check the type itself.
    ASSERT_EQ(nodeOf(1)->m_type, &TypeRecordOf<SSRNode>());
    const auto& readSSR = *static_cast<SSRNode*>(nodeOf(1));
    ASSERT_EQ(readSSR.m_links.getCount(), 1u);
    EXPECT_EQ(readSSR.m_links.getLink(0), 3u);
    EXPECT_EQ(readSSR.m_samplesPerQuad, Lighting::SSR::SAMPLES_PER_QUAD_2);
    EXPECT_FALSE(readSSR.m_useVGVRT);
    EXPECT_EQ(readSSR.m_maxIterationCount, 64u);
    EXPECT_EQ(readSSR.m_environmentColor, glm::vec3(0.5f, 0.25f, 0.125f));
    ASSERT_NE(nodeOf(2), nullptr);
    ASSERT_EQ(nodeOf(2)->m_type, &TypeRecordOf<FogScatteringNode>());
    const auto& readFog = *static_cast<FogScatteringNode*>(nodeOf(2));
    EXPECT_EQ(readFog.m_links.getCount(), 1u);
    EXPECT_FALSE(readFog.m_skipSkyPixels);
    EXPECT_EQ(readFog.m_sunColor, glm::vec3(0.25f, 0.5f, 1.0f));
    EXPECT_EQ(readFog.m_fogHeightEnd, 4.0f);
    ASSERT_NE(nodeOf(3), nullptr);
    ASSERT_EQ(nodeOf(3)->m_type, &TypeRecordOf<SSAONode>());
    const auto& readAO = *static_cast<SSAONode*>(nodeOf(3));
    EXPECT_EQ(readAO.m_links.getCount(), 0u);
    EXPECT_EQ(readAO.m_aoRadiusClamp, 0.125f);
    copy.unload();
}
