#include "../GuiTestSupport.h"
#include "NodeTestSupport.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

using namespace Runtime;

namespace
{
    // A project with two textures, a missing texture and a script, and the picker of one asset
    // reference drawn under a line of text.
    struct AssetPicker : ::testing::Test
    {
        TestSupport::GuiContext m_gui;
        TestSupport::TestApi m_api;
        AssetRef<ASSET_TYPE_TEXTURE> m_reference;
        NodeProperty m_property;
        bool m_changed = false;
        // The text that the last frame drew, with line breaks between items on different lines.
        std::string m_text;

        void SetUp() override
        {
            addAsset(1, "Rock", "rock.png", false);
            addAsset(2, "Logic", "logic.js", false);
            addAsset(3, "Sky", "sky.png", true);
            addAsset(4, "Noise", "Textures/noise.PNG", false);
            m_property.m_data = &m_reference;
        }

        void addAsset(uint id, const char* name, const char* fileName, bool missing)
        {
            Asset& asset = *m_api.m_project.emplaceAsset(id).first;
            asset.m_id = int(id);
            asset.setName(name);
            asset.m_filename = fileName;
            asset.m_loadFlags = missing ? uint(Asset::ASSET_FLAG_MISSING) : 0u;
        }

        std::function<void()> picker()
        {
            return [this] {
                ImGui::TextUnformatted("row");
                ImGuiContext& g = *GImGui;
                g.LogBuffer.clear();
                ImGui::LogToBuffer();
                // The property row gives the picker's empty label its id.
                ImGui::PushID("Picker");
                m_changed = Runtime::Internal::EditAssetRef(m_api, m_property);
                ImGui::PopID();
                m_text = g.LogBuffer.c_str();
                ImGui::LogFinish();
            };
        }

        // Texts of the last frame, in the order drawn.
        bool shows(const std::vector<std::string>& texts) const
        {
            size_t at = 0;
            for (const std::string& text : texts)
            {
                at = m_text.find(text, at);
                if (at == std::string::npos)
                    return false;
                at += text.size();
            }
            return true;
        }

        // Some vertex of the window's last drawing has the colour.
        static bool Draws(const ImGuiWindow* window, ImU32 color)
        {
            for (const ImDrawVert& vertex : window->DrawList->VtxBuffer)
                if (vertex.col == color)
                    return true;
            return false;
        }

        static ImGuiWindow* popup() { return TestSupport::GuiContext::ComboPopup(); }

        // Clicks the combo open; the body's last item is the combo while it is closed.
        void open() { m_gui.openCombo(picker()); }

        // The middle of every hoverable row of the open combo from the top, found by moving the
        // mouse down its middle: the filter input, the placeholder, then the assets listed.
        std::vector<ImVec2> rows() { return m_gui.comboRows(picker()); }
    };
}

TEST_F(AssetPicker, TheClosedComboShowsTheAssetOrThePlaceholderOfItsKind)
{
    const struct
    {
        AssetType type;
        const char* placeholder;
    } cases[] = {
        {ASSET_TYPE_3D_MODEL, "<none>"},  {ASSET_TYPE_AUDIO, "<none>"},   {ASSET_TYPE_SCRIPT, "<inline>"},
        {ASSET_TYPE_SHADER, "<inline>"},  {ASSET_TYPE_TEXTURE, "<blank>"}, {ASSET_TYPE_VIDEO, "<blank>"},
    };
    for (const auto& c : cases)
    {
        m_reference.m_type = c.type;
        m_reference.m_id = -1;
        m_gui.idle(picker());
        EXPECT_TRUE(shows({c.placeholder})) << c.placeholder << " in " << m_text;
        EXPECT_FALSE(m_changed);
        m_reference.m_id = 9;
        m_gui.idle(picker());
        EXPECT_TRUE(shows({c.placeholder})) << "an id without asset shows the placeholder too";
    }
    m_reference.m_type = ASSET_TYPE_TEXTURE;
    m_reference.m_id = 4;
    m_gui.idle(picker());
    EXPECT_TRUE(shows({"Noise"})) << m_text;
    EXPECT_EQ(m_text.find("(!!)"), std::string::npos);
    EXPECT_FALSE(Draws(ImGui::FindWindowByName("Test"), IM_COL32(255, 186, 0, 255)));
}

TEST_F(AssetPicker, AMissingAssetIsMarkedWithItsTooltip)
{
    m_reference.m_id = 3;
    m_gui.idle(picker());
    EXPECT_TRUE(shows({"(!!)", "Sky"})) << m_text;
    EXPECT_TRUE(Draws(ImGui::FindWindowByName("Test"), IM_COL32(255, 186, 0, 255)));
    ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    EXPECT_TRUE(!tooltip || !tooltip->Active);
    // The mark stands on the line of the item before the picker.
    const ImVec2 mark(m_gui.fromRight(34.0f).x + 8.0f, m_gui.headerCenterY());
    m_gui.frame(mark, false, picker());
    m_gui.frame(mark, false, picker());
    tooltip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tooltip, nullptr);
    EXPECT_TRUE(tooltip->Active);
    // The popup's text is not logged; its size tells the text apart.
    const ImVec2 size = ImGui::CalcTextSize(
        "The asset cannot be found.\r\n\r\nRight-click on the asset and\r\nselect `Resolve asset' to fix.");
    EXPECT_EQ(tooltip->ContentSize.x, size.x);
    EXPECT_EQ(tooltip->ContentSize.y, size.y);
}

TEST_F(AssetPicker, TheOpenComboListsTheAssetsOfTheKindInIdOrder)
{
    const struct
    {
        AssetType type;
        std::vector<int> ids;
    } cases[] = {
        {ASSET_TYPE_TEXTURE, {-1, 1, 3, 4}},
        {ASSET_TYPE_SCRIPT, {-1, 2}},
        {ASSET_TYPE_VIDEO, {-1}},
    };
    for (const auto& c : cases)
    {
        m_reference.m_type = c.type;
        m_reference.m_id = 2;
        open();
        const std::vector<ImVec2> listed = rows();
        ASSERT_EQ(listed.size(), c.ids.size() + 1) << "the filter, then the placeholder and the assets";
        EXPECT_EQ(Draws(popup(), IM_COL32(255, 20, 0, 255)), c.type == ASSET_TYPE_TEXTURE) << "Sky is missing";
        for (size_t i = 0; i < c.ids.size(); ++i)
        {
            // The combo is open already for the first row.
            if (i > 0)
            {
                m_reference.m_id = 2;
                open();
            }
            m_gui.click(listed[i + 1], picker());
            EXPECT_EQ(m_reference.m_id, c.ids[i]) << c.type << " row " << i + 1;
            m_gui.idle(picker());
            EXPECT_FALSE(popup()->Active) << "a choice closes the combo";
        }
    }
}

TEST_F(AssetPicker, ChoosingAnotherAssetOrThePlaceholderChangesTheReference)
{
    m_reference.m_id = 1;
    open();
    const std::vector<ImVec2> listed = rows();
    ASSERT_EQ(listed.size(), 5u);

    m_gui.click(listed[3], picker());
    EXPECT_EQ(m_reference.m_id, 3) << "Sky";
    EXPECT_TRUE(m_changed);
    EXPECT_EQ(m_reference.m_type, ASSET_TYPE_TEXTURE);

    open();
    m_gui.click(listed[3], picker());
    EXPECT_EQ(m_reference.m_id, 3);
    EXPECT_FALSE(m_changed) << "the current asset again";

    open();
    m_gui.click(listed[1], picker());
    EXPECT_EQ(m_reference.m_id, -1);
    EXPECT_TRUE(m_changed);

    open();
    m_gui.click(listed[1], picker());
    EXPECT_EQ(m_reference.m_id, -1);
    EXPECT_FALSE(m_changed) << "the placeholder again";
}

TEST_F(AssetPicker, TheFilterHidesAssetsUntilCleared)
{
    m_reference.m_id = -1;
    open();
    const std::vector<ImVec2> listed = rows();
    ASSERT_EQ(listed.size(), 5u);
    m_gui.click(listed[0], picker());
    ImGui::GetIO().AddInputCharacter('o');
    m_gui.idle(picker());
    const std::vector<ImVec2> filtered = rows();
    ASSERT_EQ(filtered.size(), 4u) << "Sky is hidden";
    m_gui.click(filtered[3], picker());
    EXPECT_EQ(m_reference.m_id, 4) << "Noise";

    // The filter stays for the next time; "Clear" stands right of its input.
    m_reference.m_id = -1;
    open();
    EXPECT_EQ(rows().size(), 4u);
    ImGuiWindow* window = popup();
    bool cleared = false;
    for (float x = window->Pos.x + window->Size.x - 2.0f; x > window->Pos.x && !cleared; x -= 4.0f)
    {
        m_gui.frame(ImVec2(x, listed[0].y), false, picker());
        if (GImGui->HoveredId != window->GetID("Clear"))
            continue;
        m_gui.click(ImVec2(x, listed[0].y), picker());
        cleared = true;
    }
    ASSERT_TRUE(cleared);
    EXPECT_EQ(rows().size(), 5u);
}
