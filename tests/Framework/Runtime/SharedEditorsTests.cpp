/*
 * Drives the property editors through a real ImGui context and checks both the value they leave
 * behind and the change flag they return. Each editor takes the API, a pointer to the value and an
 * owner pointer, which is null except for the colour ramp. Some cases only draw the editor, while
 * others click it. For a click, the body is first drawn until its layout is settled, the target
 * position is worked out, the change flag is cleared, and only then is the click sent. Clearing it
 * keeps earlier frames out of the result.
 */
#include "../GuiTestSupport.h"
#include "NodeTestSupport.h"

#include "Runtime/CompositingNodes.h"
#include "Runtime/GeneratorNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/SDFNodes.h"
#include "Runtime/SharedEditors.h"

#include <imgui.h>

#include <glm/vec3.hpp>

#include <vector>

using namespace Runtime;

namespace
{
    // The editors share one signature, so a row can hold a plain function pointer along with the
    // value before and after drawing.
    struct Fallback
    {
        const char* name;
        bool (*edit)(APIBase&, void*, void*);
        uint stored;
        uint expected;
    };

    // Out-of-list values take their fallback as soon as the editor is drawn, even left alone.
    TEST(SharedEditors, OutOfListValuesTakeTheirFallback)
    {
        // Each editor has its own fallback: an unknown blend mode becomes 2 in one editor and 4 in
        // the other. The "in list" rows show that a known value is left as it was, so 5 stays 5
        // for the SDF shape while the plain shape editor turns 5 into 1.
        const Fallback cases[] = {
            {"blend default add", &Runtime::Internal::EditBlendModeDefaultAdd, 20, 2},
            {"blend default add, in list", &Runtime::Internal::EditBlendModeDefaultAdd, 14, 14},
            {"blend default replace", &Runtime::Internal::EditBlendModeDefaultReplace, 15, 4},
            {"wrap mode", &Runtime::Internal::EditWrapMode, 3, 0},
            {"camera mode", &CameraNode::EditMode, 7, 3},
            {"shape", &ShapeNode::EditShape, 5, 1},
            {"SDF shape", &ShapeSDFGenerator::EditShape, 9, 2},
            {"SDF shape, in list", &ShapeSDFGenerator::EditShape, 5, 5},
            {"CSG", &ProceduralComponentNodeBase::EditCSG, 8, 0},
            {"CSG, in list", &ProceduralComponentNodeBase::EditCSG, 7, 7},
            {"generator mode", &Runtime::Internal::EditGeneratorMode, 2, 0},
            {"generator mode, in list", &Runtime::Internal::EditGeneratorMode, 1, 1},
            {"image mode", &Runtime::Internal::EditImageMode, 3, 0},
            {"image mode, in list", &Runtime::Internal::EditImageMode, 2, 2},
            {"noise type", &Runtime::Internal::EditNoiseType, 1, 0},
        };
        TestSupport::GuiContext gui;
        TestSupport::TestApi api;
        for (const Fallback& c : cases)
        {
            uint value = c.stored;
            // Starts as true, so the check for false below passes only if the editor really
            // returned false.
            bool changed = true;
            // Property rows push the property's id; a label-less combo needs one.
            gui.idle([&] {
                ImGui::PushID(c.name);
                changed = c.edit(api, &value, nullptr);
                ImGui::PopID();
            });
            EXPECT_EQ(value, c.expected) << c.name;
            // Replacing the value with its fallback is not reported as an edit.
            EXPECT_FALSE(changed) << c.name;
        }
    }

    // A row gives the mask before the click, the button or box to click, and the mask and change
    // flag expected after it.
    struct ChannelClick
    {
        const char* name;
        uint mask;
        const char* target;
        bool changed;
        uint expected;
    };

    TEST(SharedEditors, ChannelMaskButtonsAndBoxes)
    {
        // R is bit 1, G is bit 2 and B is bit 4. Clicking G on 7 clears bit 2 and leaves 5, and
        // clicking R on 0 gives 1. "All" on 7 and "None" on 0 leave the mask alone and report no
        // change.
        const ChannelClick cases[] = {
            {"All on 5", 5, "All", true, 7},
            {"All on 7", 7, "All", false, 7},
            {"None on 5", 5, "None", true, 0},
            {"None on 0", 0, "None", false, 0},
            {"G on 7", 7, "G", true, 5},
            {"R on 0", 0, "R", true, 1},
        };
        TestSupport::GuiContext gui;
        TestSupport::TestApi api;
        for (const ChannelClick& c : cases)
        {
            uint mask = c.mask;
            bool changed = false;
            auto body = [&] {
                ImGui::TextUnformatted("Channels");
                // The results are gathered with |=, so a change seen in one frame is not lost if
                // the body is drawn again afterwards.
                changed |= Runtime::Internal::EditChannelsRGB(api, &mask, nullptr);
            };
            // The positions below come from the last item drawn, so the body has to be laid out
            // before they are read.
            gui.settle(body);
            ImVec2 target;
            if (c.target[0] == 'A')
                target = gui.fromRight(80.0f);
            else if (c.target[0] == 'N')
                target = gui.fromRight(52.0f);
            else
            {
                // The boxes stand on the line below, each a square frame, its label and a gap.
                const ImGuiStyle& style = ImGui::GetStyle();
                const float box = ImGui::GetFrameHeight();
                const int index = c.target[0] == 'R' ? 0 : c.target[0] == 'G' ? 1 : 2;
                float x = gui.lastItemMin().x;
                const char* labels[] = {"R", "G", "B"};
                float start = 0.0f;
                // The last item is the B box, so stepping back over the widths of the R and G
                // entries gives the left edge of R. With entries 40 wide and B at 200, the row
                // starts at 120.
                float cursor = x - (box + style.ItemInnerSpacing.x + ImGui::CalcTextSize("R").x + style.ItemSpacing.x) -
                               (box + style.ItemInnerSpacing.x + ImGui::CalcTextSize("G").x + style.ItemSpacing.x);
                // Walks forward to the wanted box, leaving its left edge in start. In the example
                // above, G takes two rounds and ends at 160.
                for (int i = 0; i <= index; ++i)
                {
                    start = cursor;
                    cursor += box + style.ItemInnerSpacing.x + ImGui::CalcTextSize(labels[i]).x + style.ItemSpacing.x;
                }
                // Half a frame in from the left is the middle of the square box, and the height is
                // taken from the last item, which is on the same line.
                target = ImVec2(start + box * 0.5f, (gui.lastItemMin().y + gui.lastItemMax().y) * 0.5f);
            }
            changed = false;
            gui.click(target, body);
            EXPECT_EQ(mask, c.expected) << c.name;
            EXPECT_EQ(changed, c.changed) << c.name;
        }
    }

    TEST(SharedEditors, TriangleCountShowsThousands)
    {
        TestSupport::GuiContext gui;
        TestSupport::TestApi api;
        uint count = 1234567;
        bool changed = true;
        gui.idle([&] {
            changed = GeometryEntityNodeBase::EditTriangleCount(api, &count, nullptr);
        });
        EXPECT_FALSE(changed);
        // The separators are inserted in place, so the buffer needs room to grow: seven digits
        // become nine characters plus the terminator.
        char text[32] = "1234567";
        Runtime::Internal::InsertThousandsSeparators(text);
        EXPECT_STREQ(text, "1'234'567");
    }

    // The closed combo shows the first resolution not below the largest count, "128" past the
    // list; drawing it changes nothing.
    TEST(SharedEditors, GridResolutionShowsTheFirstEntryNotBelowTheLargestCount)
    {
        // The largest count decides, whichever axis it is on: {100, 20, 7} and {7, 20, 100} both
        // show "128". 17 is above 16 and shows "32", 0 shows the first entry, "16", and 513 is
        // past the last entry, 512, so it shows "128".
        const struct
        {
            glm::uvec3 stored;
            const char* shown;
        } cases[] = {
            {{100, 40, 40}, "128"}, {{100, 20, 7}, "128"}, {{7, 20, 100}, "128"}, {{16, 16, 16}, "16"},
            {{0, 0, 0}, "16"},      {{17, 1, 1}, "32"},    {{1, 1, 512}, "512"},  {{513, 1, 1}, "128"},
            {{4096, 4096, 4096}, "128"},
        };
        TestSupport::GuiContext gui;
        TestSupport::TestApi api;
        for (const auto& c : cases)
        {
            const std::string name = std::to_string(c.stored.x) + "," + std::to_string(c.stored.y) + "," +
                                      std::to_string(c.stored.z);
            glm::uvec3 value = c.stored;
            bool changed = true;
            const std::vector<ImDrawVert> drawn =
                TestSupport::DrawnVertices(gui, [&] {
                    changed = Runtime::Internal::EditGridResolution(api, &value, nullptr);
                });
            // The reference is a plain combo with the expected text. Its label and flags must
            // match the editor's, or the vertices would differ for reasons other than the text
            // shown.
            const std::vector<ImDrawVert> expected = TestSupport::DrawnVertices(gui, [&] {
                if (ImGui::BeginCombo("", c.shown, ImGuiComboFlags_HeightLarge))
                    ImGui::EndCombo();
            });
            EXPECT_TRUE(TestSupport::SameVertices(drawn, expected)) << name << " should show " << c.shown;
            EXPECT_FALSE(changed) << name;
            // The shown entry is not written back: {100, 40, 40} shows "128" but keeps its three
            // counts.
            EXPECT_EQ(value, c.stored) << name;
        }
    }

    // A pick sets all three counts unless it is the largest count already.
    TEST(SharedEditors, GridResolutionPickSetsAllThreeCounts)
    {
        // The row is an index into the open list, where row 0 is 16, row 3 is 64, row 5 is 128 and
        // row 9 is 512. Picking 128 on {128, 64, 64} matches the largest count, so the smaller two
        // stay at 64. On {100, 40, 40} the same pick sets all three to 128.
        const struct
        {
            glm::uvec3 stored;
            size_t row;
            bool changed;
            glm::uvec3 expected;
        } cases[] = {
            {{100, 40, 40}, 3, true, {64, 64, 64}},    {{100, 40, 40}, 5, true, {128, 128, 128}},
            {{128, 64, 64}, 5, false, {128, 64, 64}},  {{128, 128, 128}, 9, true, {512, 512, 512}},
            {{600, 600, 600}, 0, true, {16, 16, 16}},  {{32, 32, 32}, 1, false, {32, 32, 32}},
        };
        for (const auto& c : cases)
        {
            const std::string name = std::to_string(c.stored.x) + "," + std::to_string(c.stored.y) + "," +
                                     std::to_string(c.stored.z) + " row " + std::to_string(c.row);
            // Each case gets its own context, so an open popup or other interface state does not
            // carry over into the next one.
            TestSupport::GuiContext gui;
            TestSupport::TestApi api;
            glm::uvec3 value = c.stored;
            bool changed = false;
            const auto editor = [&] {
                ImGui::PushID("row");
                changed |= Runtime::Internal::EditGridResolution(api, &value, nullptr);
                ImGui::PopID();
            };
            // The combo must be open before its rows can be located.
            gui.openCombo(editor);
            const std::vector<ImVec2> rows = gui.comboRows(editor);
            // Stops before rows is indexed, as the cases go up to row 9.
            ASSERT_EQ(rows.size(), 10u) << name;
            changed = false;
            gui.click(rows[c.row], editor);
            EXPECT_EQ(changed, c.changed) << name;
            EXPECT_EQ(value, c.expected) << name;
        }
    }
}

// The "+" of the count inputs: an octave count and a ramp's colour count stop at 8; the ramp's
// count goes through its setter, which shows the colour that joins.
TEST(SharedEditors, CountInputsStopAtEight)
{
    TestSupport::GuiContext gui;
    TestSupport::TestApi api;
    // The test owns this node and has to hand it back with Delete at the end. The checks inside
    // the loop are EXPECTs, so a failed one still reaches that call.
    ColorRampGeneratorNode* ramp = FreeList<ColorRampGeneratorNode>::Allocate();
    ASSERT_NE(ramp, nullptr);
    // The ramp flag chooses which of the two editors a row drives. A click adds one, so 3 becomes
    // 4 and 0 becomes 1, while 8 stays 8.
    const struct
    {
        const char* name;
        bool ramp;
        uint stored;
        uint expected;
    } cases[] = {
        {"octaves 3", false, 3, 4}, {"octaves 8", false, 8, 8}, {"octaves 0", false, 0, 1},
        {"ramp 2", true, 2, 3},     {"ramp 8", true, 8, 8},
    };
    for (const auto& c : cases)
    {
        uint octaves = c.stored;
        ramp->setColorCount(c.stored);
        bool changed = false;
        // The position depends on the cursor and the item width, which are only known while
        // drawing, so the body fills it in and settle must run before the click uses it.
        ImVec2 plus;
        const auto body = [&] {
            // The input's "+" ends the item width.
            const ImVec2 start = ImGui::GetCursorScreenPos();
            const float button = ImGui::GetFrameHeight();
            // Aims at the middle of a square button at the right end of the input. With an item
            // width of 200 and a button of 20, that is 190 from the left.
            plus = ImVec2(start.x + ImGui::CalcItemWidth() - button * 0.5f, start.y + button * 0.5f);
            ImGui::PushID(c.name);
            changed |= c.ramp ? Runtime::Internal::EditColorRamp(api, &ramp->m_colorCount, ramp)
                              : Runtime::Internal::EditOctaveCount(api, &octaves, nullptr);
            ImGui::PopID();
        };
        gui.settle(body);
        changed = false;
        gui.click(plus, body);
        const uint value = c.ramp ? ramp->m_colorCount : octaves;
        EXPECT_EQ(value, c.expected) << c.name;
        // A change is reported exactly when the count moved, so the click at 8 must return false.
        EXPECT_EQ(changed, c.expected != c.stored) << c.name;
        if (c.ramp)
        {
            // m_color2 stays hidden up to a count of 2. Going from 2 to 3 must clear its hidden
            // flag, which shows that the click did more than raise the number.
            EXPECT_EQ((ramp->findProperty("m_color2")->m_flags & PROPERTY_FLAG_HIDDEN) != 0, c.expected <= 2) << c.name;
        }
    }
    FreeList<ColorRampGeneratorNode>::Delete(ramp);
}
