/*
 * Follows the raytraced GI node from its registration to the component it drives in the lighting
 * system. A node's update() creates, fills or releases its component, and the system's update()
 * then runs the components or deletes the released ones, so tests that look at the system call
 * them in that order. The editors are static functions and are tested apart, on a plain value
 * inside a simulated GUI. The GI node is exclusive and nodes stay in the fixture, so the loops
 * that update several of them disable each node at the end of its case.
 */
#include "../GuiTestSupport.h"
#include "LightingNodeFamilyTestSupport.h"
#include "ProjectTestSupport.h"

#include "Lighting/LightingSystem.h"
#include "Rendering/GeometryBuffer.h"
#include "Runtime/LightingEffectNodes.h"
#include "Runtime/LightingNodes.h"

#include <cstring>
#include <string>
#include <vector>

using namespace Runtime;
using TestSupport::Text;
using Lighting::RaytracedGI;

namespace
{
    class RaytracedGINodes : public TestSupport::LightingNodeFamilyTest
    {
    protected:
        // A GI node linked to a node, so that it keeps a component, and to the lights.
        RaytracedGINode& addNode(uint id, std::initializer_list<uint> lights)
        {
            // The link's target is not created here; the link by itself is enough for update() to
            // make a component. The offset keeps it apart from the small ids the tests give their
            // own nodes.
            RaytracedGINode& node = add<RaytracedGINode>(id);
            node.m_links.addLink(id + 1000);
            for (uint light : lights)
                node.m_lights.addLink(light);
            return node;
        }

        // Keeps the order of the list, so comparing the result checks the order of the lights as
        // well as the choice.
        static std::vector<uint> LightIds(const std::vector<ObjectRef<Light>>& lights)
        {
            std::vector<uint> ids;
            for (const ObjectRef<Light>& light : lights)
                ids.push_back(light.m_id);
            return ids;
        }
    };

    using RaytracedGINodeFiles = TestSupport::LayerProjectFolder;

    // These four texts are compared with the registered tooltips as a whole, line breaks and
    // punctuation included, so a change of wording has to be made on both sides.
    constexpr const char* LIGHTS_HELP =
        "The list of lights participating to the indirect illumination.\r\n\r\nNote that skylights will participate "
        "to the indirect lighting\r\nonly if `m_useMultiBounce' is enabled.";
    constexpr const char* USE_FEEDBACK_HELP =
        "Whether to use temporal radiance feedback.\r\n\r\nThis option allows to feed back the results of the "
        "previous\r\nframe lighting into the indirect illumination of the current\r\nframe.\r\nIn effect, it "
        "approximates the light bouncing many times\r\nwithout the need for tracing additional rays.";
    constexpr const char* USE_MULTI_BOUNCE_HELP =
        "Whether to use multi-bounce raytraced global illumination.\r\n\r\nEnabling this will generate additional "
        "shadow rays in order\r\nto continue the paths further.\r\nThis will yield higher quality in the indirect "
        "lighting but at a\r\nhigher runtime cost.";
    constexpr const char* SAMPLING_MODE_HELP =
        "The raytracing sampling mode.\r\n\r\nIncreasing the sampling mode increases the quality but\r\nalso the "
        "number of rays being traced, which can have a\r\nsevere impact on performance.";
}

// Made by its identifier: its texts, its own single link list, and its properties in registration
// order with their types, defaults, tooltips, editors and flags; the screen-space option is gone.
TEST_F(RaytracedGINodes, TheTypeIsRegisteredWithItsTextsAndProperties)
{
    const TypeRecord& type = TypeRecordOf<RaytracedGINode>();
    EXPECT_STREQ(type.m_name, "Runtime::RaytracedGINode");
    uint nextId = 1;
    NodeBase* node = createTwiceByIdentifier(type, nextId);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->m_kind, NODE_KIND_COMPONENT);
    EXPECT_EQ(node->m_system, NODE_SYSTEM_LIGHTING);
    EXPECT_STREQ(node->m_displayName, "Raytraced GI");
    EXPECT_EQ(node->m_description, nullptr);
    EXPECT_TRUE(node->m_isExclusive) << "unique";
    EXPECT_FALSE(node->m_ownsNodeRef);
    EXPECT_EQ(node->m_nodeRef->m_system, NODE_SYSTEM_NONE);
    EXPECT_EQ(node->m_nodeRef->m_mode, NODE_REF_MODE_SINGLE);

    auto& gi = *static_cast<RaytracedGINode*>(node);
    const uint TRANSIENT = PROPERTY_FLAG_TRANSIENT;
    // The default is stored as raw bits, so one column serves bools, enums, integers and floats;
    // 0x3F800000, for example, is 1.0f. A null data pointer marks a row without a plain value to
    // compare.
    const struct
    {
        const char* name;
        const TypeRecord* type;
        const void* data;
        uint value;
        const char* help;
        CustomEditCallback edit;
        uint flags;
    } rows[] = {
        {"m_lights", &TypeRecordOf<NodeRef<NODE_SYSTEM_LIGHTING>>(), nullptr, 0, LIGHTS_HELP, nullptr, 0},
        {"m_useFeedback", &TypeRecordOf<bool>(), &gi.m_useFeedback, 1, USE_FEEDBACK_HELP, nullptr, 0},
        {"m_useMultiBounce", &TypeRecordOf<bool>(), &gi.m_useMultiBounce, 1, USE_MULTI_BOUNCE_HELP, nullptr, 0},
        {"m_mode", &TypeRecordOf<RaytracedGI::Mode>(), &gi.m_mode, 2, nullptr, &RaytracedGINode::EditMode, 0},
        {"m_samplingMode", &TypeRecordOf<RaytracedGI::SamplingMode>(), &gi.m_samplingMode, 3, SAMPLING_MODE_HELP,
         &RaytracedGINode::EditSamplingMode, 0},
        {"m_debugMode", &TypeRecordOf<RaytracedGINode::DebugMode>(), &gi.m_debugMode, 0, nullptr,
         &RaytracedGINode::EditDebugMode, TRANSIENT},
        {"m_rayPushoff", &TypeRecordOf<float>(), &gi.m_rayPushoff, 0x3F800000u, nullptr, nullptr, 0},
        {"m_cacheAllocationLevel", &TypeRecordOf<uint>(), &gi.m_cacheAllocationLevel, 0, nullptr,
         &RaytracedGINode::EditCacheAllocationLevel, TRANSIENT},
    };
    std::vector<std::string> names;
    for (const auto& row : rows)
        names.push_back(row.name);
    // Settles the order and the set of names first; the loop below then looks each property up by
    // name and no longer depends on the order.
    TestSupport::ExpectPropertiesInOrder(*node, names);
    EXPECT_EQ(node->findProperty("m_useBentNormals"), nullptr) << "registered, then removed";
    EXPECT_FALSE(gi.m_useBentNormals);
    for (const auto& row : rows)
    {
        const NodeProperty* property = node->findProperty(row.name);
        ASSERT_NE(property, nullptr) << row.name;
        EXPECT_EQ(property->m_type, row.type) << row.name;
        EXPECT_EQ(Text(property->m_help), Text(row.help)) << row.name;
        EXPECT_EQ(property->m_group, nullptr) << row.name;
        EXPECT_EQ(property->m_customEdit, row.edit) << row.name;
        EXPECT_EQ(property->m_flags, row.flags) << row.name;
        // Only m_lights stops here: its type, tooltip, editor and flags are checked by now, and it
        // has no address or default in the table.
        if (!row.data)
            continue;
        EXPECT_EQ(property->m_data, row.data) << row.name;
        uint bits = 0;
        // Copies one byte for a bool and four for the other types, which needs the enums to be
        // four bytes wide. The target starts at 0 and the byte lands lowest on a little-endian
        // machine, so true reads as 1; four bytes taken from a bool would include its neighbours.
        std::memcpy(&bits, row.data, row.type == &TypeRecordOf<bool>() ? 1 : 4);
        EXPECT_EQ(bits, row.value) << row.name;
    }
    EXPECT_EQ(node->findProperty("m_debugMode")->m_customEditData, node) << "the buttons see the node's options";
    // This pair is not a property. The node hands it to the component as m_nodeParameters, where
    // the field table expects the same numbers.
    EXPECT_EQ(gi.m_fixedParameters, glm::vec2(0.5f, 0.25f));
}

// The lights reach the component in link order, leaving out what is not an active light:
// skylights, other nodes, missing nodes and a light whose node is unlinked, which comes back once
// relinked.
TEST_F(RaytracedGINodes, OnlyActiveLinkedLightsAreGathered)
{
    LightNode& a = addLight(1);
    LightNode& b = addLight(2);
    // The skylight is linked and updated like an active light, so it is its type that keeps it out
    // of the list and not a missing link.
    SkylightNode& sky = add<SkylightNode>(3);
    sky.m_links.addLink(1003);
    sky.update(m_api);
    add<SSAONode>(4);
    // Light 2 is linked before light 1, so the expected order b, a tells link order from id order.
    // The skylight 3, the SSAO node 4 and the absent 99 stand between them and must leave no gap.
    RaytracedGINode& node = addNode(10, {2, 3, 4, 99, 1});

    node.update(m_api);
    ASSERT_NE(node.m_component, nullptr);
    const std::vector<uint> both{b.m_light.m_id, a.m_light.m_id};
    EXPECT_EQ(LightIds(node.m_component->m_lightRefs), both);

    b.m_links.clear();
    // The light has to be updated before the GI node, which reads the light's state when it
    // gathers its list.
    b.update(m_api);
    ASSERT_TRUE(b.m_light.isValid()) << "an unlinked light keeps its Light, marked inactive";
    node.update(m_api);
    EXPECT_EQ(LightIds(node.m_component->m_lightRefs), std::vector<uint>{a.m_light.m_id});

    // The GI node's own links were not touched while the light was inactive. The list is gathered
    // anew on each update, so the light returns to its old place.
    b.m_links.addLink(1002);
    b.update(m_api);
    node.update(m_api);
    EXPECT_EQ(LightIds(node.m_component->m_lightRefs), both) << "relinked, back in its place";

    node.m_lights.clear();
    node.update(m_api);
    EXPECT_TRUE(node.m_component->m_lightRefs.empty());
}

// What the node writes into the component: its settings as they are, out-of-range modes
// included, the two fixed parameters, and the debug mode only as the two debug switches.
TEST_F(RaytracedGINodes, TheFieldTable)
{
    // The two mode columns are plain numbers, so that values outside the enums, such as 3 and 9,
    // can stand in the table too.
    const struct
    {
        const char* name;
        // A plain function pointer is enough, since the lambdas capture nothing and change just
        // the node they are given.
        void (*set)(RaytracedGINode&);
        uint mode;
        uint samplingMode;
        bool feedback;
        bool multiBounce;
        float pushoff;
        bool hashCells;
        bool screenProbes;
    } cases[] = {
        {"defaults", [](RaytracedGINode&) {}, 2, 3, true, true, 1.0f, false, false},
        {"settings",
         [](RaytracedGINode& n) {
             n.m_mode = RaytracedGI::MODE_SPECULAR_ONLY;
             n.m_samplingMode = RaytracedGI::SAMPLING_MODE_1_SPP;
             n.m_useFeedback = false;
             n.m_useMultiBounce = false;
             n.m_rayPushoff = -2.5f;
         },
         1, 0, false, false, -2.5f, false, false},
        {"out-of-range modes pass unchanged",
         [](RaytracedGINode& n) {
             // The update does not clamp the modes. Resetting them is left to the combo editors,
             // which do so when they are drawn.
             n.m_mode = RaytracedGI::Mode(3);
             n.m_samplingMode = RaytracedGI::SamplingMode(9);
         },
         3, 9, true, true, 1.0f, false, false},
        {"screen probes",
         [](RaytracedGINode& n) { n.m_debugMode = RaytracedGINode::DEBUG_MODE_SCREEN_PROBES; }, 2, 3, true, true,
         1.0f, false, true},
        {"hash cells", [](RaytracedGINode& n) { n.m_debugMode = RaytracedGINode::DEBUG_MODE_HASH_CELLS; }, 2, 3,
         true, true, 1.0f, true, false},
    };
    uint id = 1;
    for (const auto& c : cases)
    {
        RaytracedGINode& node = addNode(id++, {});
        // Unlike the settings in the table, the priority is the same in all cases; the last check
        // of the loop shows that it is copied too.
        node.m_priority = 6.0f;
        c.set(node);
        node.update(m_api);
        const RaytracedGI* gi = node.m_component;
        ASSERT_NE(gi, nullptr) << c.name;
        EXPECT_EQ(gi->m_mode, c.mode) << c.name;
        EXPECT_EQ(gi->m_samplingMode, c.samplingMode) << c.name;
        EXPECT_EQ(gi->m_useFeedback, c.feedback) << c.name;
        EXPECT_EQ(gi->m_useMultiBounce, c.multiBounce) << c.name;
        // No property sets this option, so it has to stay off whatever the other settings are.
        EXPECT_FALSE(gi->m_useBentNormals) << c.name;
        EXPECT_EQ(gi->m_rayPushoff, c.pushoff) << c.name;
        EXPECT_EQ(gi->m_nodeParameters, glm::vec2(0.5f, 0.25f)) << c.name;
        EXPECT_EQ(gi->m_debugHashCells, c.hashCells) << c.name;
        EXPECT_EQ(gi->m_debugScreenProbes, c.screenProbes) << c.name;
        EXPECT_EQ(gi->m_priority, 6.0f) << c.name;
        // The node stays in the test API after its case. Disabling and updating it leaves one
        // enabled GI node at a time.
        node.m_isEnabled = false;
        node.update(m_api);
    }
}

// A debug mode whose option is off does not survive an update: hash cells need multi-bounce, and
// the screen-space views the screen-space step, which the node never runs. The fix-up holds with
// or without a component.
TEST_F(RaytracedGINodes, DebugModesWithoutTheirOptionFallBackToNone)
{
    // Mode 4, the hash cells, survives only with multi-bounce on. Modes 1 and 2, SSGI and bent
    // normals, fall back to 0 in each row, and mode 3, the screen probes, stays with either
    // setting.
    const struct
    {
        bool multiBounce;
        uint mode;
        uint expected;
    } cases[] = {
        {false, 4, 0}, {true, 4, 4}, {true, 1, 0}, {false, 1, 0}, {true, 2, 0}, {true, 3, 3}, {false, 3, 3},
        {true, 0, 0},
    };
    uint id = 1;
    // The table runs twice, with and without a link, which makes 16 nodes. The ids go on counting
    // through both passes, so none is used again.
    for (const bool linked : {true, false})
        for (const auto& c : cases)
        {
            const std::string name = std::string(linked ? "linked" : "unlinked") + ", multi-bounce " +
                                     (c.multiBounce ? "on" : "off") + ", mode " + std::to_string(c.mode);
            // Uses add() because addNode() would link the node, and half of the cases need one
            // without a component.
            RaytracedGINode& node = add<RaytracedGINode>(id++);
            if (linked)
                node.m_links.addLink(5000);
            node.m_useMultiBounce = c.multiBounce;
            node.m_debugMode = RaytracedGINode::DebugMode(c.mode);
            node.update(m_api);
            EXPECT_EQ(uint(node.m_debugMode), c.expected) << name;
            EXPECT_EQ(node.m_component != nullptr, linked) << name;
            if (node.m_component)
            {
                // The switch has to match the corrected mode. With multi-bounce off, a stored 4
                // must arrive as false, so the fix-up has to come before the component is filled.
                EXPECT_EQ(node.m_component->m_debugHashCells, c.expected == 4) << name;
            }
            node.m_isEnabled = false;
            node.update(m_api);
        }
}

// The radiance cache's allocation level is copied back after every update with a component, and
// is 0 without one.
TEST_F(RaytracedGINodes, TheAllocationLevelIsReadBack)
{
    RaytracedGINode& node = addNode(1, {});
    node.update(m_api);
    ASSERT_NE(node.m_component, nullptr);
    // Written into the component by hand. No system update runs in this test, so the figure can
    // only reach the node through the node's own update.
    node.m_component->m_radianceCache.m_allocationLevel = 0.375f;
    node.update(m_api);
    EXPECT_EQ(node.m_cacheAllocationLevel, 0.375f);
    // A second value shows that the level is copied on each update and not just when the component
    // is made.
    node.m_component->m_radianceCache.m_allocationLevel = 0.5f;
    node.update(m_api);
    EXPECT_EQ(node.m_cacheAllocationLevel, 0.5f);

    // Removing the only link releases the component. The level then has to drop to 0 and not keep
    // the last 0.5.
    node.m_links.clear();
    node.update(m_api);
    EXPECT_EQ(node.m_component, nullptr);
    EXPECT_EQ(node.m_cacheAllocationLevel, 0.0f);
}

// Of two enabled, linked GI nodes only the one of lower priority keeps a component.
TEST_F(RaytracedGINodes, OfTwoNodesTheLowerPriorityRuns)
{
    RaytracedGINode& first = addNode(1, {});
    RaytracedGINode& second = addNode(2, {});
    // Both nodes get the same range, so the range does not decide between them.
    for (uint id : {1u, 2u})
        m_api.findNode(id)->m_ranges[0] = {0, 0, 100};
    const Layer* layers[] = {&m_api.m_project.m_layers.at(1)};
    first.m_priority = 3.0f;
    // The second node wins with -1 against 3 although it was added later and has the higher id, so
    // the order of adding cannot explain the result.
    second.m_priority = -1.0f;
    // Both nodes go through the helper together, because an exclusive choice needs all the
    // candidates at once.
    TestSupport::UpdateWithExclusiveChoice(m_api, layers, 1, 10.0, {&first, &second});
    ASSERT_EQ(system().update(m_api.m_scene, 0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(first.m_component, nullptr);
    ASSERT_NE(second.m_component, nullptr);
    // The system's list is checked as well as the nodes: the node that lost must not have left an
    // entry behind.
    EXPECT_EQ(system().m_components.m_count, 1u);
    EXPECT_EQ(system().m_components.m_entries[0].m_component, second.m_component);
}

// Destroying the node releases its component, which the system deletes at its next update, and
// empties its light links.
TEST_F(RaytracedGINodes, DestroyReleasesTheComponent)
{
    // The node comes from the factory and not from add(), so the test owns it and can end its life
    // through the m_destroy of the same entry.
    const auto entry = g_nodeFactory.find(TypeRecordOf<RaytracedGINode>().m_hash);
    ASSERT_NE(entry, g_nodeFactory.end());
    auto* node = static_cast<RaytracedGINode*>(entry->second.m_create());
    ASSERT_NE(node, nullptr);
    node->m_links.addLink(5);
    node->update(m_api);
    // The pointer is saved first, because the node must not be read after it is destroyed.
    RaytracedGI* component = node->m_component;
    ASSERT_NE(component, nullptr);
    entry->second.m_destroy(node);
    // The component outlives its node: at this point it is only marked, so it can still be read.
    // After the system's update below the pointer is dangling.
    EXPECT_TRUE(component->m_isDestroyed);
    ASSERT_EQ(system().update(m_api.m_scene, 0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(system().m_components.m_count, 0u);
}

// The combos first turn a stored mode past their labels into 2, then store the picked entry.
TEST_F(RaytracedGINodes, TheCombosResetModesPastTheirLabels)
{
    // A stored value equal to or above the number of entries is past the labels: 3 of 3 and 5 of 5
    // are reset to 2, while 4 of 5 is the last entry and stays.
    const struct
    {
        const char* name;
        CustomEditCallback edit;
        uint stored;
        uint shown;
        uint entries;
    } cases[] = {
        {"mode 3", &RaytracedGINode::EditMode, 3, 2, 3},
        {"mode 1", &RaytracedGINode::EditMode, 1, 1, 3},
        {"sampling mode 9", &RaytracedGINode::EditSamplingMode, 9, 2, 5},
        {"sampling mode 5", &RaytracedGINode::EditSamplingMode, 5, 2, 5},
        {"sampling mode 4", &RaytracedGINode::EditSamplingMode, 4, 4, 5},
    };
    for (const auto& c : cases)
    {
        // Each case gets its own context, so an open popup or the item states of one case do not
        // reach the next.
        TestSupport::GuiContext gui;
        uint value = c.stored;
        bool changed = false;
        const auto body = [&] {
            ImGui::PushID("row");
            // Collected over all the frames, since opening the combo and picking an entry takes
            // several and the edit may show in just one of them.
            changed |= c.edit(m_api, &value, nullptr);
            ImGui::PopID();
        };
        // Drawing the closed combo is enough to reset the stored value.
        gui.idle(body);
        EXPECT_EQ(value, c.shown) << c.name;
        EXPECT_FALSE(changed) << c.name << ": the reset alone is no edit";

        gui.openCombo(body);
        const std::vector<ImVec2> rows = gui.comboRows(body);
        ASSERT_EQ(rows.size(), size_t(c.entries)) << c.name;
        // Hovers, presses and releases over the first entry, each in its own frame.
        gui.frame(rows[0], false, body);
        gui.frame(rows[0], true, body);
        gui.frame(rows[0], false, body);
        // The first entry stores 0. The shown values are 1, 2 or 4, so picking it is a real change
        // in all five cases.
        EXPECT_EQ(value, 0u) << c.name;
        EXPECT_TRUE(changed) << c.name;
    }
}

// Four buttons, two per row, the second of a row at 114 pixels: each selects its mode, or none
// when it is already selected.
TEST_F(RaytracedGINodes, TheDebugButtonsSelectAndClearTheirMode)
{
    // The node is passed as the editor's user data, as its registration does, so that the buttons
    // can read its options.
    RaytracedGINode& node = add<RaytracedGINode>(1);
    TestSupport::GuiContext gui;
    uint value = 0;
    bool changed = false;
    const auto body = [&] {
        ImGui::PushID("row");
        // Assigned and not accumulated, so this holds the result of the last drawn frame; the
        // click loop below collects the results itself.
        changed = RaytracedGINode::EditDebugMode(m_api, &value, &node);
        ImGui::PopID();
    };
    gui.settle(body);
    EXPECT_EQ(value, 0u);
    // The last item drawn is the fourth button, second column of the second row. The places of the
    // other three are worked out from its corner.
    const ImVec2 last = gui.lastItemMin();
    const float rowHeight = ImGui::GetFrameHeightWithSpacing();
    // Two pixels past a button's left edge is inside it, whatever the width of its label.
    const float left = ImGui::GetStyle().WindowPadding.x + 2.0f;
    const float right = RaytracedGINode::DEBUG_BUTTON_COLUMN + 2.0f;
    EXPECT_EQ(last.x, RaytracedGINode::DEBUG_BUTTON_COLUMN) << "the last button starts the second column";
    // One row up from the top of the last button, then half a frame height down to the middle of
    // the first row.
    const float firstRow = last.y - rowHeight + ImGui::GetFrameHeight() * 0.5f;
    const float secondRow = last.y + ImGui::GetFrameHeight() * 0.5f;
    // Each entry sets its own starting value, so the cases do not build on one another. Clicking
    // another mode's button replaces the mode, as in 2 to 3; clicking the selected one gives 0.
    const struct
    {
        const char* name;
        ImVec2 at;
        uint before;
        uint after;
    } clicks[] = {
        {"SSGI", {left, firstRow}, 0, 1},
        {"SSGI again", {left, firstRow}, 1, 0},
        {"Bent normals", {right, firstRow}, 0, 2},
        {"Screen probes over bent normals", {left, secondRow}, 2, 3},
        {"Hash cells", {right, secondRow}, 3, 4},
        {"Hash cells again", {right, secondRow}, 4, 0},
    };
    for (const auto& c : clicks)
    {
        value = c.before;
        gui.settle(body);
        // Gathers the result of the press and the release frame, so the check does not depend on
        // which of them reports the click.
        bool any = false;
        gui.frame(c.at, false, body);
        gui.frame(c.at, true, body);
        any |= changed;
        gui.frame(c.at, false, [&] {
            body();
            any |= changed;
        });
        EXPECT_EQ(value, c.after) << c.name;
        EXPECT_TRUE(any) << c.name;
    }

    // "SSGI" picked in the editor lasts until the next update.
    value = 0;
    gui.click(ImVec2(left, firstRow), body);
    // The editor wrote to the local value, so the pick is carried into the node by hand.
    node.m_debugMode = RaytracedGINode::DebugMode(value);
    EXPECT_EQ(node.m_debugMode, RaytracedGINode::DEBUG_MODE_SSGI);
    node.update(m_api);
    EXPECT_EQ(node.m_debugMode, RaytracedGINode::DEBUG_MODE_NONE);
}

// The level shows as a percentage with one decimal, and is never an edit.
TEST_F(RaytracedGINodes, TheAllocationLevelShowsAsAPercentage)
{
    TestSupport::GuiContext gui;
    float level = 0.375f;
    bool changed = false;
    gui.settle([&] { changed |= RaytracedGINode::EditCacheAllocationLevel(m_api, &level, nullptr); });
    EXPECT_FALSE(changed);
    // The drawn text is not read back. Its width is compared with that of the expected text
    // instead: 0.375 times 100, with one decimal, gives 37.5%.
    EXPECT_EQ(gui.lastItemMax().x - gui.lastItemMin().x, ImGui::CalcTextSize("37.5%").x);
}

// Stored and read again, the node keeps its links and settings; the debug mode, the allocation
// level and the removed screen-space option are not in the file.
TEST_F(RaytracedGINodeFiles, ValuesSurviveStoringAndReading)
{
    // The nodes behind links 3 and 4 are created in the project, so the stored links lead to real
    // nodes when they are read again.
    m_api.addNodeObject<LightNode>(1, 3);
    m_api.addNodeObject<LightNode>(1, 4);
    RaytracedGINode& node = m_api.addNodeObject<RaytracedGINode>(1, 1);
    node.m_links.addLink(3);
    node.m_lights.addLink(3);
    node.m_lights.addLink(4);
    // The settings from here to the pushoff all differ from their defaults, so finding them in the
    // copy proves that they were stored.
    node.m_mode = RaytracedGI::MODE_SPECULAR_ONLY;
    node.m_samplingMode = RaytracedGI::SAMPLING_MODE_1_16_SPP;
    node.m_useFeedback = false;
    node.m_rayPushoff = 2.0f;
    // The debug mode and the level are made non-zero for the opposite reason: reading 0 for both
    // afterwards shows that they were left out.
    node.m_debugMode = RaytracedGINode::DEBUG_MODE_SCREEN_PROBES;
    node.m_cacheAllocationLevel = 0.25f;

    const std::string text = store(m_api);
    EXPECT_EQ(text.find("m_debugMode"), std::string::npos);
    EXPECT_EQ(text.find("m_cacheAllocationLevel"), std::string::npos);
    EXPECT_EQ(text.find("m_useBentNormals"), std::string::npos);
    // A separate API receives the text, so nothing found in it can be left over from the first
    // project.
    TestSupport::TestApi copy;
    ASSERT_EQ(load(copy, text), ERROR_CODE_NONE);
    ASSERT_NE(copy.findNode(1), nullptr);
    // The type has to be checked before the cast on the next line, which is valid only for an
    // object of exactly this kind.
    ASSERT_EQ(copy.findNode(1)->m_object->m_type, &TypeRecordOf<RaytracedGINode>());
    const auto& read = *static_cast<RaytracedGINode*>(copy.findNode(1)->m_object);
    ASSERT_EQ(read.m_links.getCount(), 1u);
    ASSERT_EQ(read.m_lights.getCount(), 2u);
    // The lights have to keep their order as well as their number, since they are passed to the
    // component in link order.
    EXPECT_EQ(read.m_lights.getLink(0), 3u);
    EXPECT_EQ(read.m_lights.getLink(1), 4u);
    EXPECT_EQ(read.m_mode, RaytracedGI::MODE_SPECULAR_ONLY);
    EXPECT_EQ(read.m_samplingMode, RaytracedGI::SAMPLING_MODE_1_16_SPP);
    EXPECT_FALSE(read.m_useFeedback);
    EXPECT_EQ(read.m_rayPushoff, 2.0f);
    EXPECT_EQ(read.m_debugMode, RaytracedGINode::DEBUG_MODE_NONE);
    EXPECT_EQ(read.m_cacheAllocationLevel, 0.0f);
    copy.unload();
}

// Through the node, the lighting system's update lets the component take over the frame's
// image-based lighting: the diffuse share in modes 0 and 2, the specular share in modes 1 and 2,
// and asks for the ray-query structure; without a component the frame keeps both.
TEST_F(RaytracedGINodes, TheComponentTakesOverTheFramesImageBasedLighting)
{
    // A 1 means that the frame still adds its own share, a 0 that the component has taken it over.
    // Mode 1, for example, leaves diffuse at 1 and turns specular to 0.
    const struct
    {
        const char* name;
        bool linked;
        uint mode;
        uint8 diffuseIbl;
        uint8 specularIbl;
    } cases[] = {
        {"diffuse only", true, 0, 0, 1},
        {"specular only", true, 1, 1, 0},
        {"diffuse and specular", true, 2, 0, 0},
        {"no component", false, 2, 1, 1},
    };
    uint id = 1;
    for (const auto& c : cases)
    {
        RaytracedGINode& node = add<RaytracedGINode>(id++);
        if (c.linked)
            node.m_links.addLink(5000);
        node.m_mode = RaytracedGI::Mode(c.mode);
        // The two switches are static and the component turns them off, so each case has to start
        // with both on.
        Rendering::GeometryBuffer::s_useDiffuseIbl = 1;
        Rendering::GeometryBuffer::s_useSpecularIbl = 1;
        node.update(m_api);
        // The switches and the request are results of this call, so the node has to be updated
        // first for its component to exist.
        ASSERT_EQ(system().update(m_api.m_scene, 0.0f), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(Rendering::GeometryBuffer::s_useDiffuseIbl, c.diffuseIbl) << c.name;
        EXPECT_EQ(Rendering::GeometryBuffer::s_useSpecularIbl, c.specularIbl) << c.name;
        // Comparing the masked flags with 1 works because this flag is the lowest bit. If it moved
        // to another bit, the expected value would have to follow.
        EXPECT_EQ(system().m_requestFlags & Lighting::LightingSystem::REQUEST_FLAG_ACCELERATION_STRUCTURE,
                  c.linked ? 1u : 0u)
            << c.name;
        // Without this the node's component would stay in play, and the last case expects a frame
        // that no GI component touches.
        node.m_isEnabled = false;
        node.update(m_api);
    }
    // Puts the static switches back for the tests that run after this one in the same process.
    Rendering::GeometryBuffer::s_useDiffuseIbl = 1;
    Rendering::GeometryBuffer::s_useSpecularIbl = 1;
}

// The screen-space reflections, which read the lit frame, run after the GI component whatever
// their priorities.
TEST_F(RaytracedGINodes, ScreenSpaceReflectionsRunAfterTheComponent)
{
    SSRNode& ssr = add<SSRNode>(1);
    ssr.m_links.addLink(5000);
    // Everything else favours the reflections: they are added first, updated first and have the
    // lower priority number, -10 against 100. The GI component can come first only through a rule
    // about the kinds of component.
    ssr.m_priority = -10.0f;
    RaytracedGINode& gi = addNode(2, {});
    gi.m_priority = 100.0f;
    ssr.update(m_api);
    gi.update(m_api);
    ASSERT_EQ(system().update(m_api.m_scene, 0.0f), ERROR_CODE_NONE);
    ASSERT_EQ(system().m_components.m_count, 2u);
    // The entries are read as the running order, so the indices 0 and 1 are the result that
    // matters here.
    EXPECT_EQ(system().m_components.m_entries[0].m_component, gi.m_component);
    EXPECT_EQ(system().m_components.m_entries[1].m_component, ssr.m_component);
    // The GI component ran in its default mode 2, which takes over both shares, so both static
    // switches are restored.
    Rendering::GeometryBuffer::s_useDiffuseIbl = 1;
    Rendering::GeometryBuffer::s_useSpecularIbl = 1;
}
