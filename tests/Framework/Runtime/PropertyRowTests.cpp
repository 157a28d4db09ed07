/*
 * Draws the rows of a node's properties in a simulated GUI, feeds them mouse, keyboard and
 * timeline input, and checks what was written to the member, the tracks and the flags. The fixture
 * holds one GUI context, one test API and one node; row() turns a property's editor into a frame
 * body that the GUI helper can draw as often as a test needs. Positions come from what was drawn
 * before, so tests that click or drag first draw idle or settling frames. Each frame drawn through
 * row() overwrites m_status, so it has to be checked right after the input it belongs to.
 */
#include "../GuiTestSupport.h"
#include "NodeTestSupport.h"

#include "Application.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>

using namespace Runtime;
using TestSupport::PropertyNode;

namespace
{
    // One node of a layer whose first range starts at frame 100, drawn at global frame 130.
    struct PropertyRows : ::testing::Test
    {
        static constexpr int LAYER_START = 100;
        static constexpr double GLOBAL_FRAME = 130.0;
        // Global frame 130 minus the layer's start 100. Keys are stored with this local index, so
        // the three constants have to change together.
        static constexpr int LOCAL_FRAME = 30;
        // Offsets from the right edge of the content to the middle of the toggles.
        static constexpr float K_OFFSET = 65.0f - 9.5f;
        // The offsets come to 55.5 and 36 pixels, so the keyframe toggle stands 19.5 pixels to the
        // left of the modifier toggle. Both have to follow any change of the row's layout.
        static constexpr float M_OFFSET = 42.0f - 6.0f;

        // Declared first, so the GUI context is built before the API and the node and destroyed
        // after them.
        TestSupport::GuiContext m_gui;
        TestSupport::TestApi m_api;
        PropertyNode m_node;
        // Null when the last frame drawn through row() reported no edit.
        const char* m_status = nullptr;

        // The layer has to exist before a node is added to it by its id. Playback is paused
        // because a keyed row takes edits in that state and is locked while playing.
        void SetUp() override
        {
            m_api.addLayer(1, LAYER_START);
            m_node.m_record = &m_api.addNode(1, 5);
            m_api.m_frame = GLOBAL_FRAME;
            m_api.m_playbackState = PLAYBACK_STATE_PAUSED;
        }

        // The name has to be a registered one, as the result of the search is dereferenced without
        // a check.
        NodeProperty& property(const char* name) { return *m_node.findProperty(name); }

        // Draws the property's row; the status of the last frame drawn is kept.
        std::function<void()> row(const char* name)
        {
            // Captures the bare name pointer and looks the property up again on each draw, so the
            // name has to outlive the body; the tests pass string literals.
            return [this, name] {
                NodeProperty& p = property(name);
                m_status = p.m_edit(m_api, m_node, p);
            };
        }

        // Drags the row's last item (its value editor) by dx pixels, frame by frame; the
        // callback runs between the press and the move.
        void drag(const char* name, float dx, const std::function<void()>& afterPress = {})
        {
            const auto body = row(name);
            // The item's rectangle is read next, so the layout has to be stable by then.
            m_gui.settle(body);
            const ImVec2 start = m_gui.lastItemCenter();
            const ImVec2 end(start.x + dx, start.y);
            // Hover, press, move and release each get a frame of their own, so the editor is
            // already held when the whole of dx arrives as one mouse movement. The release is the
            // last frame drawn, so m_status then holds what that frame returned.
            m_gui.frame(start, false, body);
            m_gui.frame(start, true, body);
            if (afterPress)
                afterPress();
            m_gui.frame(end, true, body);
            m_gui.frame(end, false, body);
        }
    };
}

TEST_F(PropertyRows, KeyframeToggleSetsAndClearsTheFlagAndEmptiesTheTracks)
{
    NodeProperty& p = property("m_vec2");
    const auto body = row("m_vec2");
    m_gui.idle(body);
    m_gui.click(m_gui.fromRight(K_OFFSET), body);
    EXPECT_STREQ(m_status, "Enable property keyframe");
    EXPECT_EQ(p.m_flags, uint(PROPERTY_FLAG_KEYFRAMED));
    EXPECT_EQ(p.getKeyframeCount(0) + p.getKeyframeCount(1), 0u) << "turning it on makes no key";

    // The tracks are filled unevenly, one key on x and two on y, so clearing a single track or one
    // key per track would not pass.
    ASSERT_TRUE(p.insertKeyframe(0, 3, nullptr));
    ASSERT_TRUE(p.insertKeyframe(1, 4, nullptr));
    ASSERT_TRUE(p.insertKeyframe(1, 5, nullptr));
    m_gui.click(m_gui.fromRight(K_OFFSET), body);
    EXPECT_STREQ(m_status, "Disable property keyframe");
    EXPECT_EQ(p.m_flags, 0u);
    EXPECT_EQ(p.getKeyframeCount(0), 0u);
    EXPECT_EQ(p.getKeyframeCount(1), 0u);
    // Keys are kept beside the member, so dropping them leaves the authored value as it was.
    EXPECT_EQ(m_node.m_vec2, glm::vec2(1.0f, 2.0f));

    // A label belongs to the frame of the click. The next frame without input returns null, so one
    // toggle is reported once.
    m_gui.idle(body);
    EXPECT_EQ(m_status, nullptr);
}

TEST_F(PropertyRows, ModifierToggledTwiceLeavesNoEntryAndAnEmptyList)
{
    NodeProperty& p = property("m_vec4");
    // The node files a property's modifier list under the hash of the property's name.
    const uint64 hash = HashString("m_vec4");
    const auto body = row("m_vec4");
    // These links are added while the modifier is off. Enabling it has to discard them, which the
    // count of 0 after the first click shows.
    ASSERT_TRUE(p.m_modifiers->addLink(8));
    ASSERT_TRUE(p.m_modifiers->addLink(9));
    m_gui.idle(body);

    m_gui.click(m_gui.fromRight(M_OFFSET), body);
    EXPECT_STREQ(m_status, "Enable property modifier");
    EXPECT_EQ(p.m_flags, uint(PROPERTY_FLAG_MODIFIED));
    ASSERT_EQ(m_node.m_nodeRefs.count(hash), 1u);
    // The map holds the property's own list and no copy, so links added through either are seen by
    // both.
    EXPECT_EQ(m_node.m_nodeRefs.at(hash), p.m_modifiers);
    EXPECT_EQ(p.m_modifiers->getCount(), 0u) << "the list starts empty";

    // With two links, resetting m_firstId alone is not enough: m_moreIds has to return to null as
    // well.
    ASSERT_TRUE(p.m_modifiers->addLink(10));
    ASSERT_TRUE(p.m_modifiers->addLink(11));
    m_gui.click(m_gui.fromRight(M_OFFSET), body);
    EXPECT_STREQ(m_status, "Disable property modifier");
    EXPECT_EQ(p.m_flags, 0u);
    EXPECT_EQ(m_node.m_nodeRefs.count(hash), 0u);
    EXPECT_EQ(p.m_modifiers->getCount(), 0u);
    EXPECT_EQ(p.m_modifiers->m_firstId, NodeRefBase::NO_ID);
    EXPECT_EQ(p.m_modifiers->m_moreIds, nullptr);
}

TEST_F(PropertyRows, OnlyAnimatableTypesHaveToggles)
{
    // Where the toggles of a float row stand, other rows have none.
    for (const char* name : {"m_int", "m_uint", "m_text", "m_gridResolution"})
    {
        NodeProperty& p = property(name);
        const auto body = row(name);
        m_gui.idle(body);
        m_gui.click(m_gui.fromRight(K_OFFSET), body);
        m_gui.click(m_gui.fromRight(M_OFFSET), body);
        // The status tells about the last frame drawn only, after the second click. The flags
        // cover both clicks, as a toggle hit by the first would have left its bit set.
        EXPECT_EQ(m_status, nullptr) << name;
        EXPECT_EQ(p.m_flags, 0u) << name;
    }
}

TEST_F(PropertyRows, ACustomEditorKeepsTheModifierToggleOnly)
{
    // Records what the callback receives. It lives on the test's stack and is reached through
    // m_customEditData, so no frame may be drawn with this property after the test body ends.
    struct Calls
    {
        int count = 0;
        void* value = nullptr;
    } calls;
    NodeProperty& p = property("m_float");
    // The lambda captures nothing and gets its state through the user pointer. It returns false,
    // meaning no edit, so any label seen later comes from a toggle.
    p.m_customEdit = [](APIBase&, void* value, void* user) {
        Calls& c = *static_cast<Calls*>(user);
        ++c.count;
        c.value = value;
        return false;
    };
    p.m_customEditData = &calls;
    const auto body = row("m_float");
    m_gui.idle(body);
    // A count of 1 shows that idle() draws a single frame and that the row calls its editor once
    // per frame.
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.value, &m_node.m_float);

    // A float row normally has a keyframe toggle at this place; with a custom editor the click has
    // to go nowhere.
    m_gui.click(m_gui.fromRight(K_OFFSET), body);
    EXPECT_EQ(m_status, nullptr);
    EXPECT_EQ(p.m_flags, 0u);
    m_gui.click(m_gui.fromRight(M_OFFSET), body);
    EXPECT_STREQ(m_status, "Enable property modifier");
    EXPECT_EQ(p.m_flags, uint(PROPERTY_FLAG_MODIFIED));
}

TEST_F(PropertyRows, ATransientEditReturnsNoLabel)
{
    struct Case
    {
        uint flags;
        const char* status;
    };
    // The value changes in all three cases; only the label differs. The transient flag suppresses
    // it, while the hidden flag neither suppresses it nor blocks the edit once the row is drawn.
    const Case cases[] = {
        {0, "Edit m_bool"},
        {PROPERTY_FLAG_TRANSIENT, nullptr},
        {PROPERTY_FLAG_HIDDEN, "Edit m_bool"},
    };
    for (const Case& c : cases)
    {
        NodeProperty& p = property("m_bool");
        p.m_flags = c.flags;
        // The click inverts the box, so a true left over from the previous case would end as
        // false.
        m_node.m_bool = false;
        const auto body = row("m_bool");
        m_gui.idle(body);
        m_gui.click(m_gui.lastItemCenter(), body);
        EXPECT_TRUE(m_node.m_bool) << c.flags;
        EXPECT_STREQ(m_status, c.status) << c.flags;
    }
}

TEST_F(PropertyRows, ATransientRowStillReportsItsToggles)
{
    NodeProperty& p = property("m_float");
    // The transient flag suppresses the label of a value edit but not that of a toggle.
    p.m_flags = PROPERTY_FLAG_TRANSIENT;
    const auto body = row("m_float");
    m_gui.idle(body);
    m_gui.click(m_gui.fromRight(K_OFFSET), body);
    EXPECT_STREQ(m_status, "Enable property keyframe");
}

TEST_F(PropertyRows, APausedEditAtAFrameWithoutKeyCreatesTheKey)
{
    NodeProperty& p = property("m_float");
    p.m_flags = PROPERTY_FLAG_KEYFRAMED;
    drag("m_float", 40.0f);
    ASSERT_EQ(p.getKeyframeCount(0), 1u);
    const Keyframe& key = p.getKeyframe(0, 0);
    EXPECT_EQ(key.m_frameIndex, LOCAL_FRAME) << "keys live on the layer's own frames";
    // Without a range the drag adds 0.05 per pixel: 1.5 + 40 * 0.05 = 3.5. The start is the
    // member's value, as the track was still empty.
    EXPECT_FLOAT_EQ(key.m_value, 1.5f + 40.0f * 0.05f);
    EXPECT_EQ(m_node.m_float, 1.5f) << "the member keeps its authored value";
    EXPECT_STREQ(m_status, "Edit m_float");
    EXPECT_FLOAT_EQ(p.evaluateKeyframes(0, float(LOCAL_FRAME)), key.m_value);
    // The edit notes the global frame 130, while the key above carries the local frame 30.
    EXPECT_EQ(Runtime::Internal::s_editStartFrame, float(GLOBAL_FRAME));

    // A second drag at the same frame changes that key.
    drag("m_float", -20.0f);
    ASSERT_EQ(p.getKeyframeCount(0), 1u);
    // The second drag starts from the key's 3.5 and ends at 2.5. Starting from the member's 1.5
    // would give 0.5.
    EXPECT_FLOAT_EQ(p.getKeyframe(0, 0).m_value, 3.5f - 20.0f * 0.05f);
    EXPECT_EQ(m_node.m_float, 1.5f);
}

TEST_F(PropertyRows, AnEditOfAKeyedVectorGoesToItsComponentsTrack)
{
    NodeProperty& p = property("m_vec3");
    p.m_flags = PROPERTY_FLAG_KEYFRAMED;
    // Gives x a key at another frame, to show that an edit of z leaves the other tracks alone.
    ASSERT_TRUE(p.insertKeyframe(0, 0, nullptr));
    p.getKeyframe(0, 0).m_value = 6.0f;
    // The last item is the group of the three drags; the right end belongs to z.
    const auto body = row("m_vec3");
    m_gui.idle(body);
    // Ten pixels inside the right end lies in z's field. drag() would press the middle of the
    // group, which belongs to y, so the frames are written out here.
    const ImVec2 z(m_gui.lastItemMax().x - 10.0f, m_gui.lastItemCenter().y);
    m_gui.frame(z, false, body);
    m_gui.frame(z, true, body);
    m_gui.frame(ImVec2(z.x + 20.0f, z.y), true, body);
    m_gui.frame(ImVec2(z.x + 20.0f, z.y), false, body);
    ASSERT_EQ(p.getKeyframeCount(2), 1u);
    EXPECT_EQ(p.getKeyframe(2, 0).m_frameIndex, LOCAL_FRAME);
    // 20 pixels at 0.05 each add 1 to the authored 3, as z had no key to start from.
    EXPECT_FLOAT_EQ(p.getKeyframe(2, 0).m_value, 3.0f + 1.0f);
    EXPECT_EQ(p.getKeyframeCount(0), 1u) << "x keeps its one key";
    EXPECT_EQ(p.getKeyframeCount(1), 0u);
    EXPECT_EQ(m_node.m_vec3, glm::vec3(1.0f, 2.0f, 3.0f));
}

TEST_F(PropertyRows, MovingTheTimelineEndsADragWithoutAKey)
{
    NodeProperty& p = property("m_float");
    p.m_flags = PROPERTY_FLAG_KEYFRAMED;
    // The timeline goes from 130 to 131 while the button is down and before the mouse moves. The
    // edit is dropped, so no key lands on a frame other than the one where the drag began.
    drag("m_float", 40.0f, [this] { m_api.m_frame = GLOBAL_FRAME + 1.0; });
    EXPECT_EQ(p.getKeyframeCount(0), 0u);
    EXPECT_EQ(m_node.m_float, 1.5f);
}

TEST_F(PropertyRows, WhilePlayingAKeyedRowIsLocked)
{
    NodeProperty& p = property("m_float");
    p.m_flags = PROPERTY_FLAG_KEYFRAMED;
    // The lock takes both the keyframed flag and running playback; the second half of the test
    // clears the flag and leaves playback running.
    m_api.m_playbackState = PLAYBACK_STATE_PLAYING;
    drag("m_float", 40.0f);
    EXPECT_EQ(p.getKeyframeCount(0), 0u);
    EXPECT_EQ(m_node.m_float, 1.5f);
    EXPECT_EQ(m_status, nullptr);

    // Unkeyed, the same drag edits the member while playing.
    p.m_flags = 0;
    drag("m_float", 40.0f);
    EXPECT_FLOAT_EQ(m_node.m_float, 3.5f);
    EXPECT_STREQ(m_status, "Edit m_float");
}

TEST_F(PropertyRows, AKeyedRowShowsTheAnimatedValueAndTheFloatRangeClamps)
{
    NodeProperty& p = property("m_float");
    p.m_flags = PROPERTY_FLAG_KEYFRAMED;
    p.m_floatMin = 0.0f;
    p.m_floatMax = 2.0f;
    // This key stands at local frame 20, so the drag at frame 30 has to add a second one and not
    // change this one.
    ASSERT_TRUE(p.insertKeyframe(0, LOCAL_FRAME - 10, nullptr));
    p.getKeyframe(0, 0).m_value = 1.0f;
    // Range 2: the drag speed is 0.006 per pixel; the key at this frame is clamped to 2.
    drag("m_float", 300.0f);
    ASSERT_EQ(p.getKeyframeCount(0), 2u);
    EXPECT_EQ(p.getKeyframe(0, 1).m_frameIndex, LOCAL_FRAME);
    // 300 pixels at 0.006 add 1.8, which passes the maximum of 2 from the key's 1.0 (2.8) as well
    // as from the member's 1.5 (3.3).
    EXPECT_FLOAT_EQ(p.getKeyframe(0, 1).m_value, 2.0f);
    EXPECT_EQ(m_node.m_float, 1.5f);
}

TEST_F(PropertyRows, IntegerRowsClampToTheirRanges)
{
    struct Case
    {
        const char* name;
        const char* property;
        std::function<void(PropertyNode&, NodeProperty&)> set;
        std::function<void(const PropertyNode&)> check;
    };
    // Without a range, a uint is held between 0 and INT_MAX. Read as signed, 4294967295 is -1 and
    // 3000000000 is -1294967296, so both end at 0, while 2147483647 is the largest value that
    // stays.
    const Case cases[] = {
        {"uint without range", "m_uint", [](PropertyNode& n, NodeProperty&) { n.m_uint = 4294967295u; },
         [](const PropertyNode& n) { EXPECT_EQ(n.m_uint, 0u); }},
        {"uint above INT_MAX", "m_uint", [](PropertyNode& n, NodeProperty&) { n.m_uint = 3000000000u; },
         [](const PropertyNode& n) { EXPECT_EQ(n.m_uint, 0u); }},
        {"uint in range", "m_uint", [](PropertyNode& n, NodeProperty&) { n.m_uint = 2147483647u; },
         [](const PropertyNode& n) { EXPECT_EQ(n.m_uint, 2147483647u); }},
        {"uint below its range", "m_uint",
         [](PropertyNode& n, NodeProperty& p) {
             n.m_uint = 3;
             p.m_uintMin = 5;
             p.m_uintMax = 10;
         },
         [](const PropertyNode& n) { EXPECT_EQ(n.m_uint, 5u); }},
        {"uint above its range", "m_uint",
         [](PropertyNode& n, NodeProperty& p) {
             n.m_uint = 11;
             p.m_uintMin = 5;
             p.m_uintMax = 10;
         },
         [](const PropertyNode& n) { EXPECT_EQ(n.m_uint, 10u); }},
        {"int with an empty range", "m_int",
         [](PropertyNode& n, NodeProperty& p) {
             // Equal bounds count as no range, so 100 stays and does not become 5.
             n.m_int = 100;
             p.m_intMin = 5;
             p.m_intMax = 5;
         },
         [](const PropertyNode& n) { EXPECT_EQ(n.m_int, 100); }},
        {"int above its range", "m_int",
         [](PropertyNode& n, NodeProperty& p) {
             n.m_int = 100;
             p.m_intMin = -10;
             p.m_intMax = 10;
         },
         [](const PropertyNode& n) { EXPECT_EQ(n.m_int, 10); }},
        {"int below its range", "m_int",
         [](PropertyNode& n, NodeProperty& p) {
             n.m_int = -100;
             p.m_intMin = -10;
             p.m_intMax = 10;
         },
         [](const PropertyNode& n) { EXPECT_EQ(n.m_int, -10); }},
        {"uvec3 each component", "m_gridResolution",
         [](PropertyNode& n, NodeProperty& p) {
             // Each component is clamped by itself to 1..4: 0 becomes 1, 5 becomes 4, and
             // 4294967295, which reads as -1, becomes 1.
             n.m_gridResolution = {0, 5, 4294967295u};
             p.m_uintMin = 1;
             p.m_uintMax = 4;
         },
         [](const PropertyNode& n) { EXPECT_EQ(n.m_gridResolution, glm::uvec3(1, 4, 1)); }},
        {"uvec3 without range", "m_gridResolution", [](PropertyNode& n, NodeProperty&) { n.m_gridResolution = {4294967295u, 3, 0}; },
         [](const PropertyNode& n) { EXPECT_EQ(n.m_gridResolution, glm::uvec3(0, 3, 0)); }},
    };
    for (const Case& c : cases)
    {
        // Each case gets a fresh node, since the ranges set by one case would otherwise still hold
        // for the next case of the same property.
        PropertyNode node;
        NodeProperty& p = *node.findProperty(c.property);
        c.set(node, p);
        // Drawing the row is enough to clamp the value; no input is needed. The null status shows
        // that such a correction is not reported as an edit.
        m_gui.idle([&] { EXPECT_EQ(p.m_edit(m_api, node, p), nullptr) << c.name; });
        // The check lambdas do not know which case they belong to, so the trace adds its name to
        // their failures.
        SCOPED_TRACE(c.name);
        c.check(node);
    }
}

TEST_F(PropertyRows, TheHelpMarkerShowsATooltipWhileHovered)
{
    NodeProperty& p = property("m_vec3");
    p.m_help = "Where the node stands.";
    const auto body = row("m_vec3");
    const auto tooltipShown = [] {
        // This is the name ImGui gives its first tooltip window. The window object is null before
        // the first tooltip and remains after it closes, so Active has to be read as well.
        ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
        return tooltip && tooltip->Active;
    };
    m_gui.idle(body);
    EXPECT_FALSE(tooltipShown());
    // The pointer rests on the marker for two frames, so the check does not depend on the tooltip
    // appearing in the first of them.
    m_gui.frame(m_gui.fromRight(8.0f), false, body);
    m_gui.frame(m_gui.fromRight(8.0f), false, body);
    EXPECT_TRUE(tooltipShown());
    m_gui.idle(body);
    EXPECT_FALSE(tooltipShown());
}

TEST_F(PropertyRows, TheTextBoxEditsTheStringAndGrowsItsBuffer)
{
    const auto body = row("m_text");
    m_gui.idle(body);
    m_gui.click(m_gui.lastItemCenter(), body);
    // Forty characters against the four already stored, so the string has to grow while it is
    // being edited.
    const std::string typed(40, 'z');
    for (char c : typed)
        ImGui::GetIO().AddInputCharacter(c);
    // The characters were only queued; this frame hands them to the box, which the click has made
    // active.
    m_gui.frame(ImVec2(-100.0f, -100.0f), false, body);
    EXPECT_STREQ(m_status, "Edit m_text");
    // 4 + 40 = 44 characters. The typed run is searched for and not compared at a fixed place,
    // because the click decides where the cursor stands.
    EXPECT_EQ(m_node.m_text.size(), 4u + typed.size());
    EXPECT_NE(m_node.m_text.find(typed), std::string::npos);
    m_gui.idle(body);
    EXPECT_EQ(m_status, nullptr);
}

TEST_F(PropertyRows, EscapeIsTakenByTheTextBox)
{
    // The row is not handed this object, yet the text box clears a bit in its input mapper, so it
    // has to be alive while the frames are drawn.
    Application application(TypeRecordOf<Application>());
    const auto body = row("m_text");
    m_gui.idle(body);
    m_gui.click(m_gui.lastItemCenter(), body);
    ASSERT_NE(ImGui::GetActiveID(), 0u) << "the text box has the keyboard";

    // One bit per key number, shifted as a 64-bit value so that a number of 31 or more does not
    // overflow an int.
    constexpr uint64 ESCAPE = uint64(1) << InputMapper::KEY_ESCAPE;
    application.m_inputMapper.m_heldKeys |= ESCAPE;
    m_gui.idle(body);
    // The box uses Escape up: it clears the held bit, so later readers of the mask no longer see
    // the key, and gives up the keyboard.
    EXPECT_EQ(application.m_inputMapper.m_heldKeys & ESCAPE, 0u);
    EXPECT_EQ(ImGui::GetActiveID(), 0u);

    // While the GUI holds the input, Escape is not the text box's.
    application.m_inputMapper.m_heldKeys |= ESCAPE;
    application.m_inputMapper.m_guiOwnsMouse = true;
    m_gui.idle(body);
    EXPECT_EQ(application.m_inputMapper.m_heldKeys & ESCAPE, ESCAPE);
}

TEST_F(PropertyRows, ThePositionSourceEditorKeepsItsTwoChoices)
{
    struct Case
    {
        int stored;
        int expected;
    };
    // Values are capped from above only: 2 and 57 become 1, while -1 stays as stored.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {57, 1}, {-1, -1}};
    for (const Case& c : cases)
    {
        int value = c.stored;
        m_gui.idle([&] {
            // The editor is called directly and not through a row, so the test supplies the ID
            // scope itself.
            ImGui::PushID("Row");
            EXPECT_FALSE(Runtime::Internal::EditPositionSource(m_api, &value, nullptr)) << c.stored;
            ImGui::PopID();
        });
        EXPECT_EQ(value, c.expected) << c.stored;
    }
}
