#include "../GuiTestSupport.h"
#include "NodeTestSupport.h"

#include "Runtime/CompositingNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/SharedEditors.h"

#include <imgui.h>

using namespace Runtime;

namespace
{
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
        const Fallback cases[] = {
            {"blend default add", &Runtime::Internal::EditBlendModeDefaultAdd, 20, 2},
            {"blend default add, in list", &Runtime::Internal::EditBlendModeDefaultAdd, 14, 14},
            {"blend default replace", &Runtime::Internal::EditBlendModeDefaultReplace, 15, 4},
            {"wrap mode", &Runtime::Internal::EditWrapMode, 3, 0},
            {"camera mode", &CameraNode::EditMode, 7, 3},
            {"shape", &ShapeNode::EditShape, 5, 1},
        };
        TestSupport::GuiContext gui;
        TestSupport::TestApi api;
        for (const Fallback& c : cases)
        {
            uint value = c.stored;
            bool changed = true;
            // Property rows push the property's id; a label-less combo needs one.
            gui.idle([&] {
                ImGui::PushID(c.name);
                changed = c.edit(api, &value, nullptr);
                ImGui::PopID();
            });
            EXPECT_EQ(value, c.expected) << c.name;
            EXPECT_FALSE(changed) << c.name;
        }
    }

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
                changed |= Runtime::Internal::EditChannelsRGB(api, &mask, nullptr);
            };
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
                float cursor = x - (box + style.ItemInnerSpacing.x + ImGui::CalcTextSize("R").x + style.ItemSpacing.x) -
                               (box + style.ItemInnerSpacing.x + ImGui::CalcTextSize("G").x + style.ItemSpacing.x);
                for (int i = 0; i <= index; ++i)
                {
                    start = cursor;
                    cursor += box + style.ItemInnerSpacing.x + ImGui::CalcTextSize(labels[i]).x + style.ItemSpacing.x;
                }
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
        char text[32] = "1234567";
        Runtime::Internal::InsertThousandsSeparators(text);
        EXPECT_STREQ(text, "1'234'567");
    }
}
