/*
 * Draws ImGui editors for property values and writes the user's choice back through an untyped
 * pointer. The small EditXxx functions mostly choose labels, a fallback or colour flags and pass
 * the work to a shared helper: EditEnumeration() for modes, EditChannels() for bit masks,
 * EditPresetCombo() for numeric presets. Their result tells the caller whether the user changed
 * the value in this frame. Nothing checks the type behind the pointer, so each editor has to be
 * attached to a property with the layout it casts to. DrawColorRampStrip() only displays colours
 * and edits nothing.
 */
#include "Runtime/SharedEditors.h"

#include "Editing/Editing.h"
#include "Types.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace Runtime::Internal
{
    // The position of a label is the number that gets stored, so reordering or inserting entries
    // changes the meaning of values already stored. The count and the two defaults below depend on
    // this order as well.
    const char* const BLEND_MODE_LABELS[15] = {"Multiply", "Screen",  "Add",        "Subtract",   "Replace",
                                               "Darken",   "Lighten", "Difference", "Negation",   "Exclusion",
                                               "Overlay",  "Hard light", "Soft light", "Dodge", "Burn"};

    namespace
    {
        constexpr uint BLEND_MODE_COUNT = 15;
        constexpr uint BLEND_MODE_ADD = 2;
        constexpr uint BLEND_MODE_REPLACE = 4;

        // Edits the low channelCount bits of a uint, bit 0 being R. The buttons change a local
        // mask first and the boxes are then drawn from it, so a press shows in the same frame.
        // With three channels, "All" gives 7, and clearing G from 7 gives 5.
        bool EditChannels(void* value, uint channelCount)
        {
            static const char* const LABELS[4] = {"R", "G", "B", "A"};
            uint& stored = *static_cast<uint*>(value);
            // One bit per channel: 7 for three channels, 15 for four.
            const uint all = (1u << channelCount) - 1;
            uint mask = stored;
            bool pressed = false;
            const float right = ImGui::GetWindowContentRegionMax().x;
            // Puts the two buttons on the line of the preceding item, at fixed distances from the
            // right edge of the content region. The first checkbox then starts a new line.
            ImGui::SameLine(right - 90.0f);
            if (MaskButton("All", mask == all))
            {
                mask = all;
                pressed = true;
            }
            ImGui::SameLine(right - 62.0f);
            if (MaskButton("None", mask == 0))
            {
                mask = 0;
                pressed = true;
            }
            bool clicked = false;
            // Built up from zero out of the boxes, so a write drops bits above the last channel.
            // Without a press or click the stored value is left untouched, those bits included.
            uint rebuilt = 0;
            for (uint i = 0; i < channelCount; ++i)
            {
                if (i != 0)
                    ImGui::SameLine();
                bool on = (mask >> i) & 1u;
                clicked |= ImGui::Checkbox(LABELS[i], &on);
                rebuilt |= uint(on) << i;
            }
            if (!pressed && !clicked)
                return false;
            stored = rebuilt;
            return true;
        }
    }

    // The value must be a 32-bit unsigned index into labels, and fallback must be below count. The
    // result is true only if the user picked a different entry.
    bool EditEnumeration(APIBase& api, void* value, const char* const* labels, uint count, uint fallback)
    {
        uint& stored = *static_cast<uint*>(value);
        // Brings an index from outside the table into range before the combo uses it: 20 among the
        // 15 blend modes becomes the caller's fallback. This replacement is written to the value
        // but is not itself reported as a change.
        if (stored >= count)
            stored = fallback;
        int current = int(stored);
        if (!Editing::EnumCombo(api, &current, labels, int(count)) || uint(current) == stored)
            return false;
        stored = uint(current);
        return true;
    }

    // A muted button marks a state that already holds. It is still drawn and takes its place in
    // the layout, but looks faded, does not react to hovering and never reports a press.
    bool MaskButton(const char* label, bool muted)
    {
        if (muted)
        {
            // Read before the pushes, so that the hovered and active colours both become the
            // normal button colour.
            const ImVec4 plain = ImGui::GetStyleColorVec4(ImGuiCol_Button);
            ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 0.5f);
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, plain);
            ImGui::PushStyleColor(ImGuiCol_ButtonActive, plain);
        }
        ImGui::AlignTextToFramePadding();
        const bool pressed = ImGui::Button(label);
        if (muted)
        {
            // The pops have to match the pushes above, two colours and one variable; an imbalance
            // would carry the muted style over to later widgets.
            ImGui::PopStyleColor(2);
            ImGui::PopStyleVar();
        }
        return pressed && !muted;
    }

    // Expects three consecutive floats, as in a glm::vec3. It shows the full picker with a hue
    // wheel in place, whereas EditColorInput() shows a compact row of inputs.
    bool EditColorPicker(APIBase&, void* value, void*)
    {
        return ImGui::ColorPicker3("", static_cast<float*>(value),
                                   ImGuiColorEditFlags_NoAlpha | ImGuiColorEditFlags_AlphaBar |
                                       ImGuiColorEditFlags_AlphaPreviewHalf | ImGuiColorEditFlags_DisplayRGB |
                                       ImGuiColorEditFlags_DisplayHSV | ImGuiColorEditFlags_DisplayHex |
                                       ImGuiColorEditFlags_Uint8 | ImGuiColorEditFlags_PickerHueWheel);
    }

    bool EditColorInput(APIBase&, void* value, void*)
    {
        return ImGui::ColorEdit3("", static_cast<float*>(value),
                                 ImGuiColorEditFlags_NoAlpha | ImGuiColorEditFlags_AlphaBar |
                                     ImGuiColorEditFlags_DisplayRGB | ImGuiColorEditFlags_Uint8 |
                                     ImGuiColorEditFlags_PickerHueWheel);
    }

    // Expects four consecutive floats, with alpha last.
    bool EditColorAlpha(APIBase&, void* value, void*)
    {
        return ImGui::ColorEdit4("", static_cast<float*>(value),
                                 ImGuiColorEditFlags_AlphaBar | ImGuiColorEditFlags_DisplayRGB |
                                     ImGuiColorEditFlags_Uint8 | ImGuiColorEditFlags_PickerHueWheel);
    }

    bool EditBlendModeDefaultAdd(APIBase& api, void* value, void*)
    {
        return EditEnumeration(api, value, BLEND_MODE_LABELS, BLEND_MODE_COUNT, BLEND_MODE_ADD);
    }

    bool EditBlendModeDefaultReplace(APIBase& api, void* value, void*)
    {
        return EditEnumeration(api, value, BLEND_MODE_LABELS, BLEND_MODE_COUNT, BLEND_MODE_REPLACE);
    }

    bool EditChannelsRGB(APIBase&, void* value, void*)
    {
        return EditChannels(value, 3);
    }

    bool EditChannelsRGBA(APIBase&, void* value, void*)
    {
        return EditChannels(value, 4);
    }

    // Expects three consecutive uints and offers one preset for all of them, so a choice makes the
    // grid equal on its three axes. Cells of 40, 100 and 60 have 100 as their largest, which shows
    // as 128; picking 128 then writes 128 to all three.
    bool EditGridResolution(APIBase&, void* value, void*)
    {
        static constexpr uint RESOLUTIONS[] = {16, 32, 48, 64, 96, 128, 192, 256, 384, 512};
        static constexpr uint COUNT = uint(std::size(RESOLUTIONS));
        // Index 5 is the entry 128, shown when the largest count exceeds 512.
        static constexpr uint DEFAULT_INDEX = 5;
        char texts[COUNT][8];
        const char* labels[COUNT];
        for (uint i = 0; i < COUNT; ++i)
        {
            // The labels are made from the numbers, so the two lists cannot drift apart. They live
            // on the stack, which is enough because the combo is drawn before the function
            // returns.
            std::snprintf(texts[i], sizeof(texts[i]), "%u", RESOLUTIONS[i]);
            labels[i] = texts[i];
        }
        uint* cells = static_cast<uint*>(value);
        uint largest = std::max({cells[0], cells[1], cells[2]});
        if (!EditPresetCombo(largest, RESOLUTIONS, labels, COUNT, DEFAULT_INDEX))
            return false;
        cells[0] = cells[1] = cells[2] = largest;
        return true;
    }

    // Returns the first preset that is not below the value, so the presets must be in ascending
    // order. Among 16, 32, 48 the value 33 gives index 2, and 49 exceeds them all and gives the
    // fallback.
    uint FindPresetEntry(const uint* presets, uint count, uint value, uint fallback)
    {
        for (uint i = 0; i < count; ++i)
            if (presets[i] >= value)
                return i;
        return fallback;
    }

    bool EditPresetCombo(uint& stored, const uint* presets, const char* const* labels, uint count, uint fallback)
    {
        // Determined once, before the loop can change stored, so the highlighted entry stays the
        // same for the whole frame. It also indexes labels, so the fallback must be below count.
        const uint shown = FindPresetEntry(presets, count, stored, fallback);
        // Tall enough for twenty entries, so that short lists never scroll.
        if (!ImGui::BeginCombo("", labels[shown], ImGuiComboFlags_HeightLarge))
            return false;
        bool changed = false;
        for (uint i = 0; i < count; ++i)
        {
            // Identifies entries by index, which keeps them distinct even if two labels were
            // equal.
            ImGui::PushID(int(i));
            // The shown entry stores its preset too when the value lies between two presets.
            if (ImGui::Selectable(labels[i], i == shown) && presets[i] != stored)
            {
                stored = presets[i];
                changed = true;
            }
            // Gives the shown entry the initial focus when the list opens.
            if (i == shown)
                ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        // Belongs only to a BeginCombo() that returned true, which is why the closed case leaves
        // early above.
        ImGui::EndCombo();
        return changed;
    }

    bool EditWrapMode(APIBase& api, void* value, void*)
    {
        static const char* const LABELS[3] = {"Clamp", "Repeat", "Mirror"};
        return EditEnumeration(api, value, LABELS, 3, 0);
    }

    // Draws the colours at equal spacing over a checkerboard, the upper half opaque and the lower
    // half with their alpha. At most eight colours are used, and colors must hold at least one
    // entry, since a count of zero still reads the first.
    void DrawColorRampStrip(const char* id, const glm::vec4* colors, uint count, float height)
    {
        const ImVec2 size(ImGui::GetContentRegionAvail().x, height);
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        ImDrawList& draw = *ImGui::GetWindowDrawList();
        constexpr float CHECKER = 8.0f;
        // Drawn first so that the board shows through the translucent half. Squares at the right
        // and bottom edges are cut to the strip: a width of 20 gives columns of 8, 8 and 4.
        for (float y = 0.0f; y < size.y; y += CHECKER)
            for (float x = 0.0f; x < size.x; x += CHECKER)
            {
                const bool dark = (int(x / CHECKER) + int(y / CHECKER)) & 1;
                draw.AddRectFilled(ImVec2(origin.x + x, origin.y + y),
                                   ImVec2(origin.x + std::min(x + CHECKER, size.x), origin.y + std::min(y + CHECKER, size.y)),
                                   dark ? IM_COL32(102, 102, 102, 255) : IM_COL32(204, 204, 204, 255));
            }
        const auto colour = [](const glm::vec4& c, bool opaque) {
            return ImGui::ColorConvertFloat4ToU32(ImVec4(c.x, c.y, c.z, opaque ? 1.0f : c.w));
        };
        const float half = size.y * 0.5f;
        const uint n = std::clamp(count, 1u, 8u);
        // Neighbouring colours share a band, so n colours need n - 1 of them: three colours across
        // 300 pixels give two bands of 150. A single colour gets one band with the same colour at
        // both ends.
        const uint bands = n == 1 ? 1 : n - 1;
        const float step = size.x / float(bands);
        for (uint k = 0; k < bands; ++k)
        {
            const glm::vec4& left = colors[n == 1 ? 0 : k];
            const glm::vec4& right = colors[n == 1 ? 0 : k + 1];
            const ImVec2 a(origin.x + step * float(k), origin.y);
            const ImVec2 b(origin.x + step * float(k + 1), origin.y + half);
            // The corner colours go clockwise from the upper left, so left and right each appear
            // twice and the blend runs horizontally only.
            draw.AddRectFilledMultiColor(a, b, colour(left, true), colour(right, true), colour(right, true),
                                         colour(left, true));
            draw.AddRectFilledMultiColor(ImVec2(a.x, a.y + half), ImVec2(b.x, b.y + half), colour(left, false),
                                         colour(right, false), colour(right, false), colour(left, false));
        }
        // Draw list calls do not move the layout cursor. This item reserves the strip's area and
        // gives it an id, so that following widgets are placed after it and the caller can query
        // it as the last item.
        ImGui::InvisibleButton(id, size);
    }
}
