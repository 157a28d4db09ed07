#include "../GuiTestSupport.h"
#include "LightingNodeFamilyTestSupport.h"
#include "ProjectTestSupport.h"

#include "Application.h"
#include "Lighting/LightingSystem.h"
#include "Runtime/LightingEffectNodes.h"
#include "Runtime/LightingNodes.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Runtime;
using TestSupport::Text;

namespace
{
    class PhotonCasterNodes : public TestSupport::LightingNodeFamilyTest
    {
    protected:
        PhotonCasterNode& addCaster(uint id, std::initializer_list<uint> links)
        {
            PhotonCasterNode& caster = add<PhotonCasterNode>(id);
            for (uint link : links)
                caster.m_nodeRef->addLink(link);
            return caster;
        }

        static void relink(PhotonCasterNode& caster, std::initializer_list<uint> links)
        {
            caster.m_nodeRef->clear();
            for (uint link : links)
                caster.m_nodeRef->addLink(link);
        }

        // The photon-mapping components the system holds on the light and that are still given to
        // it, in list order.
        std::vector<Lighting::PhotonMapping*> componentsOn(const LightNode& light)
        {
            std::vector<Lighting::PhotonMapping*> out;
            const Light* record = light.m_light.resolve();
            const ComponentList* list = record ? system().m_lightComponents.find(record->m_id) : nullptr;
            for (uint i = 0; list && i < list->m_count; ++i)
            {
                auto* component = static_cast<Lighting::LightComponentBase*>(list->m_entries[i].m_component);
                if (component->m_typeRecord == &TypeRecordOf<Lighting::PhotonMapping>() &&
                    component->m_lightRef.m_id == light.m_light.m_id)
                    out.push_back(static_cast<Lighting::PhotonMapping*>(component));
            }
            return out;
        }

        // The component the node keeps on the light, null for none.
        static Lighting::PhotonMapping* componentOf(PhotonCasterNode& caster, const LightNode& light)
        {
            const auto found = caster.m_components.m_components.find(light.m_light.m_id);
            if (found == caster.m_components.m_components.end())
                return nullptr;
            return static_cast<Lighting::PhotonMapping*>(found->second.m_component);
        }

        // What the system does at the start of a frame: given-up components and those of lights
        // that are gone are deleted, the rest ordered by their keys.
        void runSystem() { ASSERT_EQ(system().update(m_api.m_scene, 0.0f), ERROR_CODE_NONE); }

        uint lightComponentCount()
        {
            uint count = 0;
            for (uint i = 0; i < system().m_lightComponents.m_count; ++i)
                count += system().m_lightComponents.m_data[i].m_count;
            return count;
        }
    };

    using PhotonCasterNodeFiles = TestSupport::LayerProjectFolder;

    constexpr const char* PHOTON_COUNT_HELP =
        "The number of photons to be shot from this light.\r\n\r\nShooting more photons results in a higher "
        "ray-tracing workload\r\nbut a generally more detailed global illumination.\r\nMake sure to reduce/increase "
        "the photon size accordingly when\r\nincreasing/reducing the number of traced photons respectively.";
    constexpr const char* PHOTON_SIZE_HELP =
        "The radius of an individual photon for casting illumination.\r\n\r\nHigher photon sizes reduce the amount "
        "of noise in the image\r\nbut at the expense of losing details in the global illumination.\r\nA good balance "
        "can be struck by setting the photon size just\r\nat the limit where the denoiser can still clean up the "
        "image.\r\n\r\nA lower photon size also typically yields better performance.";
    constexpr const char* PHOTON_INTENSITY_HELP =
        "The intensity of an individual photon's illumination.\r\n\r\nUse this to strengthen or reduce the global "
        "illumination\r\ncomponent in a scene.";
}

// Made by its identifier: its texts, the lighting link list its base owns, and its properties with
// their defaults, tooltips and editors in registration order.
TEST_F(PhotonCasterNodes, TheTypeIsRegisteredWithItsTextsAndProperties)
{
    const TypeRecord& type = TypeRecordOf<PhotonCasterNode>();
    EXPECT_STREQ(type.m_name, "Runtime::PhotonCasterNode");
    EXPECT_EQ(type.m_hash, HashString("Runtime::PhotonCasterNode"));
    uint nextId = 1;
    NodeBase* node = createTwiceByIdentifier(type, nextId);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->m_type, &type);
    EXPECT_EQ(node->m_kind, NODE_KIND_COMPONENT);
    EXPECT_EQ(node->m_system, NODE_SYSTEM_LIGHTING);
    EXPECT_STREQ(node->m_displayName, "Photon caster");
    EXPECT_EQ(Text(node->m_description),
              "The photon caster node allows to cast photons from any light\r\nin the scene in order to produce "
              "dynamic global illumination.\r\n\r\nNote that directional lights aren't supported.");
    EXPECT_FALSE(node->m_isExclusive);
    EXPECT_TRUE(node->m_ownsNodeRef) << "the base's own list";
    ASSERT_NE(node->m_nodeRef, nullptr);
    EXPECT_EQ(node->m_nodeRef->m_system, NODE_SYSTEM_LIGHTING);
    EXPECT_EQ(node->m_nodeRef->m_mode, NODE_REF_MODE_MULTIPLE);

    const struct
    {
        const char* name;
        const TypeRecord* type;
        double value;
        const char* help;
        CustomEditCallback edit;
    } rows[] = {
        {"m_bounceCount", &TypeRecordOf<uint>(), 1.0, nullptr, &PhotonCasterNode::EditBounceCount},
        {"m_photonCount", &TypeRecordOf<uint>(), 100000.0, PHOTON_COUNT_HELP, &PhotonCasterNode::EditPhotonCount},
        {"m_photonSize", &TypeRecordOf<float>(), 0.5, PHOTON_SIZE_HELP, nullptr},
        {"m_photonIntensity", &TypeRecordOf<float>(), 1.0, PHOTON_INTENSITY_HELP, nullptr},
        {"m_bounceMultiplier", &TypeRecordOf<float>(), 1.0, nullptr, nullptr},
    };
    std::vector<std::string> names;
    for (const auto& row : rows)
        names.push_back(row.name);
    TestSupport::ExpectPropertiesInOrder(*node, names);
    for (const auto& row : rows)
    {
        const NodeProperty* property = node->findProperty(row.name);
        ASSERT_NE(property, nullptr) << row.name;
        EXPECT_EQ(property->m_type, row.type) << row.name;
        const double value = row.type == &TypeRecordOf<uint>() ? double(*static_cast<const uint*>(property->m_data))
                                                               : double(*static_cast<const float*>(property->m_data));
        EXPECT_EQ(value, row.value) << row.name;
        EXPECT_EQ(Text(property->m_help), Text(row.help)) << row.name;
        EXPECT_EQ(Text(property->m_group), "<null>") << row.name;
        EXPECT_EQ(property->m_flags, 0u) << row.name;
        EXPECT_EQ(property->m_customEdit, row.edit) << row.name;
    }
}

// What the node writes into its components, for the edge values of each property; every
// component of the node gets the same values and the node's priority as its order key.
TEST_F(PhotonCasterNodes, TheFieldTable)
{
    constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
    const struct
    {
        const char* name;
        void (*set)(PhotonCasterNode&);
        uint bounces;
        uint photons;
        float size;
        float intensity;
        float multiplier;
    } cases[] = {
        {"defaults", [](PhotonCasterNode&) {}, 1, 100000, 0.5f, 1.0f, 1.0f},
        {"count 0 gives 1, size 0 gives 1e-6, bounce 7 kept",
         [](PhotonCasterNode& n) {
             n.m_photonCount = 0;
             n.m_photonSize = 0.0f;
             n.m_bounceCount = 7;
         },
         7, 1, 0.000001f, 1.0f, 1.0f},
        {"negatives",
         [](PhotonCasterNode& n) {
             n.m_bounceCount = 0;
             n.m_photonSize = -2.0f;
             n.m_photonIntensity = -1.0f;
             n.m_bounceMultiplier = -3.0f;
         },
         0, 100000, 0.000001f, 0.0f, 0.0f},
        {"values above the editors' ranges pass unchanged",
         [](PhotonCasterNode& n) {
             n.m_photonCount = 6000000;
             n.m_photonSize = 4.0f;
             n.m_photonIntensity = 20.0f;
             n.m_bounceMultiplier = 2.5f;
         },
         1, 6000000, 4.0f, 20.0f, 2.5f},
        {"not a number",
         [](PhotonCasterNode& n) {
             n.m_photonSize = NaN;
             n.m_photonIntensity = NaN;
             n.m_bounceMultiplier = NaN;
         },
         1, 100000, 0.000001f, 0.0f, 0.0f},
    };
    const LightNode& a = addLight(1);
    const LightNode& b = addLight(2);
    uint id = 10;
    for (const auto& c : cases)
    {
        PhotonCasterNode& caster = addCaster(id++, {1, 2});
        caster.m_priority = 4.0f;
        c.set(caster);
        caster.update(m_api);
        ASSERT_EQ(caster.m_components.m_components.size(), 2u) << c.name;
        for (const LightNode* light : {&a, &b})
        {
            const Lighting::PhotonMapping* photons = componentOf(caster, *light);
            ASSERT_NE(photons, nullptr) << c.name;
            EXPECT_EQ(photons->m_bounceCount, c.bounces) << c.name;
            EXPECT_EQ(photons->m_photonCount, c.photons) << c.name;
            EXPECT_EQ(photons->m_photonSize, c.size) << c.name;
            EXPECT_EQ(photons->m_photonIntensity, c.intensity) << c.name;
            EXPECT_EQ(photons->m_bounceMultiplier, c.multiplier) << c.name;
            EXPECT_EQ(photons->m_priority, 4.0f) << c.name;
        }
    }
}

// Only light nodes with a Light take a component: skylights, nodes of other kinds or families,
// missing nodes and records without a node object are passed over, and the linked light's
// component holds that light.
TEST_F(PhotonCasterNodes, OnlyLinkedLightsTakeComponents)
{
    const LightNode& light = addLight(1);
    SkylightNode& sky = add<SkylightNode>(2);
    sky.m_links.addLink(1001);
    sky.update(m_api);
    ASSERT_TRUE(sky.m_sky.isValid());
    addOwn<TestSupport::PropertyNode>(3);
    add<SSAONode>(4);
    m_api.addNode(1, 5);
    LightNode& unmade = add<LightNode>(6);
    unmade.m_isEnabled = false;
    unmade.update(m_api);

    PhotonCasterNode& caster = addCaster(20, {2, 3, 4, 5, 6, 99, 1});
    caster.update(m_api);
    ASSERT_EQ(caster.m_components.m_components.size(), 1u);
    Lighting::PhotonMapping* photons = componentOf(caster, light);
    ASSERT_NE(photons, nullptr);
    EXPECT_EQ(photons->m_lightRef.m_id, light.m_light.m_id);
    EXPECT_EQ(photons->m_lightingSystem, &system());
    EXPECT_EQ(componentsOn(light), std::vector<Lighting::PhotonMapping*>{photons});
    EXPECT_EQ(lightComponentCount(), 1u);
}

// Two lights give two independent components, one in each light's list; a second caster on the
// same light keeps a component of its own, and the system runs them in priority order.
TEST_F(PhotonCasterNodes, EachLinkedLightHasItsOwnComponent)
{
    const LightNode& a = addLight(1);
    const LightNode& b = addLight(2);
    PhotonCasterNode& caster = addCaster(10, {1, 2});
    caster.m_priority = 2.0f;
    caster.update(m_api);
    Lighting::PhotonMapping* onA = componentOf(caster, a);
    Lighting::PhotonMapping* onB = componentOf(caster, b);
    ASSERT_NE(onA, nullptr);
    ASSERT_NE(onB, nullptr);
    EXPECT_NE(onA, onB);
    EXPECT_EQ(componentsOn(a), std::vector<Lighting::PhotonMapping*>{onA});
    EXPECT_EQ(componentsOn(b), std::vector<Lighting::PhotonMapping*>{onB});

    // Kept from frame to frame, with whatever state the system gave it.
    onA->m_debugView = 0;
    caster.update(m_api);
    EXPECT_EQ(componentOf(caster, a), onA);
    EXPECT_EQ(componentOf(caster, b), onB);
    EXPECT_EQ(onA->m_debugView, 0u);

    PhotonCasterNode& early = addCaster(11, {1});
    early.m_priority = -1.0f;
    early.update(m_api);
    Lighting::PhotonMapping* second = componentOf(early, a);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, onA);
    runSystem();
    EXPECT_EQ(componentsOn(a), (std::vector<Lighting::PhotonMapping*>{second, onA}));
}

// A light node that is disabled destroys its Light: its component leaves the caster's map in the
// same frame and the system deletes it; enabled again, the light gets a new component with the
// node's current values.
TEST_F(PhotonCasterNodes, ADisabledLightLosesItsComponentInTheSameFrame)
{
    LightNode& a = addLight(1);
    const LightNode& b = addLight(2);
    PhotonCasterNode& caster = addCaster(10, {1, 2});
    caster.update(m_api);
    Lighting::PhotonMapping* first = componentOf(caster, a);
    ASSERT_NE(first, nullptr);

    // Entity nodes are updated before component nodes.
    a.m_isEnabled = false;
    a.update(m_api);
    caster.update(m_api);
    EXPECT_EQ(caster.m_components.m_components.size(), 1u);
    EXPECT_EQ(componentOf(caster, a), nullptr);
    runSystem();
    EXPECT_EQ(lightComponentCount(), 1u) << "only b's component is left";
    EXPECT_NE(componentOf(caster, b), nullptr);

    a.m_isEnabled = true;
    a.update(m_api);
    caster.m_photonCount = 2500;
    caster.update(m_api);
    Lighting::PhotonMapping* again = componentOf(caster, a);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->m_photonCount, 2500u);
    EXPECT_EQ(componentsOn(a), std::vector<Lighting::PhotonMapping*>{again});
}

// Through the frame update, which runs entity nodes before component nodes and the lighting
// system after both: in the first frame past its light node's range the light's component leaves
// the caster and the system; back in range, the light gets a new one.
TEST_F(PhotonCasterNodes, AComponentGoesInTheFrameItsLightLeavesItsRange)
{
    Application application{TypeRecordOf<Application>()};
    application.m_windowWidth = 320;
    application.m_windowHeight = 180;
    m_api.m_playbackState = PLAYBACK_STATE_PAUSED;
    // The caster's id comes first, so a pass in id order alone would meet it before the light.
    PhotonCasterNode& caster = addCaster(1, {5});
    LightNode& light = add<LightNode>(5);
    light.m_links.addLink(1005);
    m_api.findNode(1)->m_ranges[0] = {0, 0, 100};
    m_api.findNode(5)->m_ranges[0] = {0, 0, 49};

    m_api.m_frame = 10.0;
    ASSERT_EQ(m_api.update(), ERROR_CODE_NONE);
    ASSERT_TRUE(light.m_light.isValid());
    Lighting::PhotonMapping* first = componentOf(caster, light);
    ASSERT_NE(first, nullptr) << "made in the light's first frame";
    EXPECT_EQ(componentsOn(light), std::vector<Lighting::PhotonMapping*>{first});

    m_api.m_frame = 60.0;
    ASSERT_EQ(m_api.update(), ERROR_CODE_NONE);
    EXPECT_FALSE(light.m_light.isValid());
    EXPECT_TRUE(caster.m_components.m_components.empty());
    EXPECT_EQ(lightComponentCount(), 0u);

    m_api.m_frame = 20.0;
    ASSERT_EQ(m_api.update(), ERROR_CODE_NONE);
    Lighting::PhotonMapping* again = componentOf(caster, light);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(componentsOn(light), std::vector<Lighting::PhotonMapping*>{again});
}

// Unlinking a light gives its component up; linking it again makes a new one. Linking the same
// light twice keeps one component.
TEST_F(PhotonCasterNodes, RelinkingFollowsTheLinks)
{
    const LightNode& a = addLight(1);
    const LightNode& b = addLight(2);
    PhotonCasterNode& caster = addCaster(10, {1, 2});
    caster.update(m_api);
    Lighting::PhotonMapping* onA = componentOf(caster, a);
    ASSERT_NE(onA, nullptr);

    relink(caster, {2});
    caster.update(m_api);
    EXPECT_EQ(componentOf(caster, a), nullptr);
    EXPECT_FALSE(onA->m_lightRef.isValid()) << "given up";
    runSystem();
    EXPECT_TRUE(componentsOn(a).empty());
    EXPECT_EQ(componentsOn(b).size(), 1u);

    relink(caster, {2, 1, 1});
    caster.update(m_api);
    EXPECT_EQ(caster.m_components.m_components.size(), 2u);
    ASSERT_NE(componentOf(caster, a), nullptr);
    EXPECT_EQ(componentsOn(a).size(), 1u);

    relink(caster, {});
    caster.update(m_api);
    EXPECT_TRUE(caster.m_components.m_components.empty());
    runSystem();
    EXPECT_EQ(lightComponentCount(), 0u);
}

// A disabled caster gives up all its components; enabled again it makes new ones.
TEST_F(PhotonCasterNodes, ADisabledCasterGivesUpItsComponents)
{
    const LightNode& a = addLight(1);
    const LightNode& b = addLight(2);
    PhotonCasterNode& caster = addCaster(10, {1, 2});
    caster.update(m_api);
    const std::vector<Lighting::PhotonMapping*> before{componentOf(caster, a), componentOf(caster, b)};
    caster.m_isEnabled = false;
    caster.update(m_api);
    EXPECT_TRUE(caster.m_components.m_components.empty());
    for (const Lighting::PhotonMapping* photons : before)
        EXPECT_FALSE(photons->m_lightRef.isValid());
    runSystem();
    EXPECT_EQ(lightComponentCount(), 0u);
    caster.m_isEnabled = true;
    caster.update(m_api);
    EXPECT_EQ(caster.m_components.m_components.size(), 2u);
    EXPECT_EQ(lightComponentCount(), 2u);
}

// Destroying the node gives up every component it keeps; the system deletes them at its next
// update and the lights keep their other components.
TEST_F(PhotonCasterNodes, DestroyReleasesEveryComponent)
{
    LightNode& a = addLight(1);
    a.m_isShadowCaster = true;
    a.update(m_api);
    const LightNode& b = addLight(2);
    PhotonCasterNode& caster = addCaster(10, {1, 2});
    caster.update(m_api);
    const std::vector<Lighting::PhotonMapping*> kept{componentOf(caster, a), componentOf(caster, b)};
    ASSERT_EQ(lightComponentCount(), 3u);

    m_api.m_project.removeNode(m_api.m_project.m_nodes.at(1), 10);
    for (const Lighting::PhotonMapping* photons : kept)
        EXPECT_FALSE(photons->m_lightRef.isValid());
    runSystem();
    EXPECT_TRUE(componentsOn(a).empty());
    EXPECT_TRUE(componentsOn(b).empty());
    EXPECT_EQ(lightComponentCount(), 1u) << "the shadow caster stays";
    EXPECT_NE(a.m_shadowCaster, nullptr);
}

// Components the system deleted behind the nodes' backs (its clear) are neither written nor given
// up: each node makes a new one of its own, even when the freed blocks are handed out again,
// crossed over.
TEST_F(PhotonCasterNodes, ComponentsTheSystemDroppedAreReplaced)
{
    const LightNode& light = addLight(1);
    PhotonCasterNode& a = addCaster(10, {1});
    PhotonCasterNode& b = addCaster(11, {1});
    a.m_priority = 1.0f;
    b.m_priority = 2.0f;
    a.update(m_api);
    b.update(m_api);
    ASSERT_EQ(componentsOn(light).size(), 2u);
    system().clear();
    a.m_photonCount = 500;
    b.m_photonCount = 250;
    a.update(m_api);
    b.update(m_api);
    Lighting::PhotonMapping* onA = componentOf(a, light);
    Lighting::PhotonMapping* onB = componentOf(b, light);
    ASSERT_NE(onA, nullptr);
    ASSERT_NE(onB, nullptr);
    EXPECT_NE(onA, onB) << "each node keeps its own component";
    EXPECT_EQ(componentsOn(light).size(), 2u);
    EXPECT_EQ(onA->m_photonCount, 500u);
    EXPECT_EQ(onB->m_photonCount, 250u);
    EXPECT_EQ(onA->m_priority, 1.0f);
    EXPECT_EQ(onB->m_priority, 2.0f);

    system().clear();
    a.m_isEnabled = false;
    a.update(m_api);
    EXPECT_TRUE(a.m_components.m_components.empty());
}

// The combo shows the first entry not below the stored count, "500" past the largest, each
// labelled with apostrophes between groups of three digits.
TEST_F(PhotonCasterNodes, ThePhotonCountComboShowsTheFirstEntryNotBelow)
{
    const std::vector<std::string> labels{"100",     "250",     "500",       "1'000",     "2'500",
                                          "5'000",   "10'000",  "25'000",    "50'000",    "100'000",
                                          "250'000", "500'000", "1'000'000", "2'500'000", "5'000'000"};
    ASSERT_EQ(PhotonCasterNode::PHOTON_COUNT_ENTRIES, labels.size());
    for (uint i = 0; i < labels.size(); ++i)
        EXPECT_EQ(PhotonCasterNode::PhotonCountLabel(i), labels[i]) << i;

    const struct
    {
        uint stored;
        const char* shown;
    } cases[] = {{0, "100"},           {1, "100"},           {100, "100"},         {101, "250"},
                 {99999, "100'000"},   {100000, "100'000"},  {100001, "250'000"},  {5000000, "5'000'000"},
                 {5000001, "500"},     {6000000, "500"},     {0xffffffffu, "500"}};
    for (const auto& c : cases)
        EXPECT_STREQ(PhotonCasterNode::PhotonCountLabel(PhotonCasterNode::PhotonCountEntry(c.stored)), c.shown)
            << c.stored;

    // What the closed combo draws for 6,000,000 is what a combo that shows "500" draws.
    TestSupport::GuiContext gui;
    uint value = 6000000;
    const auto drawn = TestSupport::DrawnVertices(gui, [&] { PhotonCasterNode::EditPhotonCount(m_api, &value, nullptr); });
    const auto expected = TestSupport::DrawnVertices(gui, [] {
        if (ImGui::BeginCombo("", "500"))
            ImGui::EndCombo();
    });
    EXPECT_TRUE(TestSupport::SameVertices(drawn, expected));
    EXPECT_FALSE(TestSupport::SameVertices(drawn, TestSupport::DrawnVertices(gui, [] {
        if (ImGui::BeginCombo("", "5'000'000"))
            ImGui::EndCombo();
    })));
    EXPECT_EQ(value, 6000000u) << "drawing alone keeps the stored value";
}

// Choosing an entry stores its count, reporting a change only when the count differs; the shown
// entry of a count between two entries stores that entry's count.
TEST_F(PhotonCasterNodes, ChoosingAPhotonCountStoresIt)
{
    TestSupport::GuiContext gui;
    uint value = 0;
    bool changed = false;
    const auto body = [&] {
        ImGui::PushID("row");
        changed |= PhotonCasterNode::EditPhotonCount(m_api, &value, nullptr);
        ImGui::PopID();
    };
    const struct
    {
        uint stored;
        uint entry;
        uint expected;
        bool changed;
    } cases[] = {{6000000, 0, 100, true},
                 {100000, 3, 1000, true},
                 {150, 1, 250, true},
                 {250, 1, 250, false},
                 {1, 14, 5000000, true}};
    for (const auto& c : cases)
    {
        value = c.stored;
        gui.openCombo(body);
        const std::vector<ImVec2> rows = gui.comboRows(body);
        ASSERT_EQ(rows.size(), PhotonCasterNode::PHOTON_COUNT_ENTRIES) << c.stored << ": every entry in view";
        changed = false;
        gui.click(rows[c.entry], body);
        EXPECT_EQ(value, c.expected) << c.stored << " entry " << c.entry;
        EXPECT_EQ(changed, c.changed) << c.stored << " entry " << c.entry;
        gui.settle(body);
    }
}

// The bounce slider runs from 1 to 3.
TEST_F(PhotonCasterNodes, TheBounceSliderRunsFromOneToThree)
{
    TestSupport::GuiContext gui;
    uint value = 2;
    bool changed = false;
    const auto body = [&] {
        ImGui::PushID("row");
        changed |= PhotonCasterNode::EditBounceCount(m_api, &value, nullptr);
        ImGui::PopID();
    };
    gui.clickItemEnd(true, body);
    EXPECT_EQ(value, 3u);
    EXPECT_TRUE(changed);
    changed = false;
    gui.clickItemEnd(false, body);
    EXPECT_EQ(value, 1u);
    EXPECT_TRUE(changed);
}

// A project written and read again keeps the node's links to its lights and its values.
TEST_F(PhotonCasterNodeFiles, ValuesSurviveStoringAndReading)
{
    m_api.addNodeObject<LightNode>(1, 3);
    m_api.addNodeObject<LightNode>(1, 4);
    PhotonCasterNode& node = m_api.addNodeObject<PhotonCasterNode>(1, 1);
    node.m_nodeRef->addLink(3);
    node.m_nodeRef->addLink(4);
    node.m_bounceCount = 3;
    node.m_photonCount = 250000;
    node.m_photonSize = 0.125f;
    node.m_photonIntensity = 2.0f;
    node.m_bounceMultiplier = 0.75f;

    const std::string text = store(m_api);
    TestSupport::TestApi copy;
    ASSERT_EQ(load(copy, text), ERROR_CODE_NONE);
    const Node* record = copy.findNode(1);
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->m_object, nullptr);
    ASSERT_EQ(record->m_object->m_type, &TypeRecordOf<PhotonCasterNode>());
    const auto& read = *static_cast<const PhotonCasterNode*>(record->m_object);
    ASSERT_EQ(read.m_nodeRef->getCount(), 2u);
    EXPECT_EQ(read.m_nodeRef->getLink(0), 3u);
    EXPECT_EQ(read.m_nodeRef->getLink(1), 4u);
    EXPECT_EQ(read.m_bounceCount, 3u);
    EXPECT_EQ(read.m_photonCount, 250000u);
    EXPECT_EQ(read.m_photonSize, 0.125f);
    EXPECT_EQ(read.m_photonIntensity, 2.0f);
    EXPECT_EQ(read.m_bounceMultiplier, 0.75f);
    copy.unload();
}
