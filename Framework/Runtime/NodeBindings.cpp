/*
 * Draws node properties as editable ImGui rows and converts them to and from archive text, one set
 * of template specializations per value type. An edit goes from EditNodeProperty to
 * EditPropertyRow, which draws the name, tooltip and toggle buttons and then runs either the
 * property's custom editor or the body for its type. Saving and loading go through SerializeWith
 * and DeserializeWith, which handle "m_data" first and "m_flags" second and let a custom callback
 * replace the built-in encoding. The modified flag and the node's m_nodeRefs map describe the same
 * state, so the row editor and the flag loader update both together.
 */
#include "Runtime/Node.h"

#include "Application.h"
#include "Editing/Editing.h"
#include "Runtime/Internal/ArchiveText.h"
#include "Runtime/Internal/Bindings.h"
#include "Runtime/Internal/Project.h"
#include "Runtime/Runtime.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Runtime::Internal
{
    // EditPropertyRow returns one of these four texts when a toggle button was pressed, in place
    // of the property's label.
    const char* const STATUS_ENABLE_KEYFRAME = "Enable property keyframe";
    const char* const STATUS_DISABLE_KEYFRAME = "Disable property keyframe";
    const char* const STATUS_ENABLE_MODIFIER = "Enable property modifier";
    const char* const STATUS_DISABLE_MODIFIER = "Disable property modifier";

    namespace
    {
        // The two button colours for an active toggle differ only in alpha, 0.8 at rest and 1.0
        // under the mouse.
        const ImVec4 HELP_MARKER_COLOR(0.7f, 0.7f, 0.7f, 1.0f);
        const ImVec4 TOGGLE_ON_COLOR(1.0f, 0.6f, 0.0f, 0.8f);
        const ImVec4 TOGGLE_ON_HOVERED_COLOR(1.0f, 0.6f, 0.0f, 1.0f);
        const ImVec4 TOOLTIP_TYPE_COLOR(1.0f, 0.6f, 0.0f, 1.0f);
        // Indexed by vector component, so the order must match x, y, z, w. These are also the
        // member names in stored archives, and LoadComponents skips a component whose key it can't
        // find.
        constexpr const char* COMPONENT_KEYS[] = {"x", "y", "z", "w"};

        // A component count of zero marks a value that can't be keyframed or modified;
        // EditPropertyRow then leaves out both toggle buttons.
        bool IsAnimatable(const NodeProperty& property)
        {
            return property.getComponentCount() > 0;
        }

        // The scratch texts of the text box and of string serialisation, made on first use and
        // released at process exit.
        std::vector<char>& GetInputBuffer()
        {
            static std::vector<char> s_buffer;
            return s_buffer;
        }

        // Kept apart from the text box buffer. The string serializer clears it before each use,
        // which keeps the capacity and saves an allocation for each string.
        std::vector<char>& GetSerializeBuffer()
        {
            static std::vector<char> s_buffer;
            return s_buffer;
        }

        // Unsigned values are dragged as signed 32-bit integers within these bounds.
        void GetUintBounds(const NodeProperty& property, int& low, int& high)
        {
            // A maximum that isn't above the minimum means no limits were set: 2 and 10 give
            // 2..10, while 0 and 0 give 0..INT_MAX. The result is stored as int because the drag
            // widgets work on signed values.
            if (property.m_uintMax > property.m_uintMin)
            {
                low = int(property.m_uintMin);
                high = int(property.m_uintMax);
            }
            else
            {
                low = 0;
                high = INT_MAX;
            }
        }

        // The comparison is made on signed values, so a drag that went below zero is seen as
        // negative and raised to low instead of passing for a huge unsigned number.
        void ClampUint(uint& value, int low, int high)
        {
            value = uint(std::clamp(int(value), low, high));
        }

        // The drag moves 0.2 per pixel, so five pixels change the value by one. The value is
        // written while dragging, but true is returned only once the widget is released after an
        // edit, so one drag counts as one change.
        bool EditIntBody(APIBase&, NodeBase&, NodeProperty& property)
        {
            int& value = *static_cast<int*>(property.m_data);
            ImGui::DragScalar("", ImGuiDataType_S32, &value, 0.2f, &property.m_intMin, &property.m_intMax, "%d");
            // A number typed into the drag box can fall outside the range, so the value is clamped
            // again here. The test also keeps std::clamp from getting a low bound above its high
            // bound; without a real range the value is left alone.
            if (property.m_intMax > property.m_intMin)
                value = std::clamp(value, property.m_intMin, property.m_intMax);
            return ImGui::IsItemDeactivatedAfterEdit();
        }

        // The unsigned value is edited in place as a signed one of the same size. The clamp must
        // follow the drag at once, because dragging below zero would otherwise leave a very large
        // unsigned value behind.
        bool EditUintBody(APIBase&, NodeBase&, NodeProperty& property)
        {
            uint& value = *static_cast<uint*>(property.m_data);
            int low = 0;
            int high = 0;
            GetUintBounds(property, low, high);
            ImGui::DragScalar("", ImGuiDataType_S32, &value, 0.2f, &low, &high, "%d");
            ClampUint(value, low, high);
            return ImGui::IsItemDeactivatedAfterEdit();
        }

        bool EditUvec3Body(APIBase&, NodeBase&, NodeProperty& property)
        {
            glm::uvec3& value = *static_cast<glm::uvec3*>(property.m_data);
            int low = 0;
            int high = 0;
            GetUintBounds(property, low, high);
            // Edits the components in place as consecutive 32-bit integers starting at x. ImGui
            // draws them as one group, so the query after the loop covers an edit to any of the
            // three.
            ImGui::DragScalarN("", ImGuiDataType_S32, &value.x, 3, 0.2f, &low, &high, "%d");
            for (int i = 0; i < 3; ++i)
                ClampUint(value[i], low, high);
            return ImGui::IsItemDeactivatedAfterEdit();
        }

        bool EditUvec4Body(APIBase&, NodeBase&, NodeProperty& property)
        {
            glm::uvec4& value = *static_cast<glm::uvec4*>(property.m_data);
            int low = 0;
            int high = 0;
            GetUintBounds(property, low, high);
            // Same scheme as the three-component body, with one shared pair of bounds for all four
            // components.
            ImGui::DragScalarN("", ImGuiDataType_S32, &value.x, 4, 0.2f, &low, &high, "%d");
            for (int i = 0; i < 4; ++i)
                ClampUint(value[i], low, high);
            return ImGui::IsItemDeactivatedAfterEdit();
        }

        bool EditBoolBody(APIBase&, NodeBase&, NodeProperty& property)
        {
            // Puts the checkbox on the same line as the property name, 45 pixels in from the right
            // edge. A click is a complete edit, so the checkbox result is returned directly,
            // without waiting for a release as the drags do.
            ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 45.0f);
            return ImGui::Checkbox("", static_cast<bool*>(property.m_data));
        }

        bool EditStringBody(APIBase&, NodeBase&, NodeProperty& property)
        {
            return InputString(property);
        }

        bool EditAssetRefBody(APIBase& api, NodeBase&, NodeProperty& property)
        {
            return EditAssetRef(api, property);
        }

        // "m_data" of the property's object, created empty.
        Archive::Value& CreateData(Archive::Value& value)
        {
            return value.createValueForKey(Archive::Key("m_data"));
        }

        // Writes one member per component under its key, so a vec2 of (1, 2) becomes an object
        // with "x" and "y". The element type picks the float or the unsigned text form at compile
        // time; any element type other than float goes through StoreUint.
        template <typename T>
        void StoreComponents(Archive& archive, Archive::Value& target, const T& vector)
        {
            for (int i = 0; i < T::length(); ++i)
            {
                Archive::Value& component = target.createValueForKey(Archive::Key(COMPONENT_KEYS[i]));
                if constexpr (std::is_same_v<typename T::value_type, float>)
                    StoreFloat(archive, component, vector[i]);
                else
                    StoreUint(archive, component, vector[i]);
            }
        }

        // The counterpart of StoreComponents. Each component is looked up by key, so member order
        // doesn't matter, and a component absent from the source keeps the value it already had in
        // the vector.
        template <typename T>
        void LoadComponents(const Archive::Value& source, T& vector)
        {
            for (int i = 0; i < T::length(); ++i)
            {
                const Archive::Value* component = FindMember(source, COMPONENT_KEYS[i]);
                if (!component)
                    continue;
                if constexpr (std::is_same_v<typename T::value_type, float>)
                    vector[i] = float(std::atof(GetText(*component)));
                else
                    vector[i] = ParseUint(*component);
            }
        }

        // The Serialize steps around one encoding: "m_data" created, the custom writer or the
        // encoding, then "m_flags".
        template <typename Encode>
        void SerializeWith(NodeProperty& property, Archive& archive, Archive::Value& value, Encode encode)
        {
            // Created before the writer is chosen, so the member exists even if nothing is put in
            // it. A vec2 record ends up as "m_data" holding "x" and "y", with "m_flags" beside it.
            Archive::Value& data = CreateData(value);
            if (property.m_customSerialize)
                property.m_customSerialize(property.m_data, archive, data, property.m_customSerializeData);
            else
                encode(data);
            StorePropertyFlags(property, archive, value);
        }

        // The Deserialize steps: the custom reader or the decoding when "m_data" is present,
        // then "m_flags".
        template <typename Decode>
        void DeserializeWith(NodeBase& node, NodeProperty& property, const Archive::Value& value, Decode decode)
        {
            // Without "m_data" the property keeps its current value, but its flags are still read.
            if (const Archive::Value* data = FindMember(value, "m_data"))
            {
                if (property.m_customDeserialize)
                    property.m_customDeserialize(property.m_data, *data, property.m_customDeserializeData);
                else
                    decode(*data);
            }
            LoadPropertyFlags(node, property, value);
        }
    }

    // Pushes exactly three colours on either path, so every caller must follow with
    // PopStyleColor(3). The off state uses the frame background for the resting button and repeats
    // the current active and hovered colours just to keep that count equal.
    void PushToggleButtonColors(bool on)
    {
        if (on)
        {
            ImGui::PushStyleColor(ImGuiCol_Button, TOGGLE_ON_COLOR);
            ImGui::PushStyleColor(ImGuiCol_ButtonActive, TOGGLE_ON_COLOR);
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, TOGGLE_ON_HOVERED_COLOR);
            return;
        }
        // Copies: pushing changes the colours that the later reads would see.
        const ImVec4 frame = ImGui::GetStyleColorVec4(ImGuiCol_FrameBg);
        const ImVec4 active = ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive);
        const ImVec4 hovered = ImGui::GetStyleColorVec4(ImGuiCol_ButtonHovered);
        ImGui::PushStyleColor(ImGuiCol_Button, frame);
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, active);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, hovered);
    }

    // Shortens a qualified type name to the part after its last colon, so "glm::vec3" is shown as
    // "vec3". A name without a colon is returned unchanged, and the result points into the
    // caller's string, so it lives only as long as that string.
    const char* GetPropertyTypeLabel(const char* typeName)
    {
        if (!typeName)
            return "<undefined>";
        const char* colon = std::strrchr(typeName, ':');
        if (!colon)
            return typeName;
        // The 12 characters compared include the colon itself, so the match starts at the last
        // colon. Every asset type enumerator thus gets the same short label.
        if (std::strncmp(colon, ":ASSET_TYPE_", 12) == 0)
            return "Asset";
        return colon + 1;
    }

    // Shows the type, a dash and the name on one line. Help text, when there is any, follows below
    // a separator and a blank line; a null name is replaced by a placeholder.
    void PropertyTooltip(const char* typeName, const char* propertyName, const char* help)
    {
        ImGui::BeginTooltip();
        ImGui::PushStyleColor(ImGuiCol_Text, TOOLTIP_TYPE_COLOR);
        ImGui::TextUnformatted(GetPropertyTypeLabel(typeName));
        ImGui::PopStyleColor();
        ImGui::SameLine();
        ImGui::TextUnformatted("-");
        ImGui::SameLine();
        ImGui::TextUnformatted(propertyName ? propertyName : "<untitled>");
        if (help)
        {
            ImGui::Separator();
            ImGui::TextUnformatted("");
            ImGui::TextUnformatted(help);
        }
        ImGui::EndTooltip();
    }

    // Draws one property row and returns what changed: a toggle status text, else the property's
    // label if its value was edited, else null. Toggles are handled before the body, and a custom
    // editor takes the place of the body. The ID pushes and pops must balance on both the open and
    // the closed path.
    const char* EditPropertyRow(APIBase& api, NodeBase& node, NodeProperty& property, PropertyBody body)
    {
        char id[64];
        // The id is built from a hash of the name, which keeps widgets of different properties
        // apart although they share empty or one-letter labels. The longest result is 9 characters
        // plus 20 digits and the terminator, well within 64.
        std::snprintf(id, sizeof(id), "Property.%llu", (unsigned long long)HashString(property.m_name));
        ImGui::PushID(id);
        ImGui::PushID("Property.Name");
        // The overlap flag lets the toggle buttons and the checkbox drawn later on this line
        // receive the mouse, although the tree node spans the row.
        const bool open = ImGui::TreeNodeEx(property.m_name, ImGuiTreeNodeFlags_AllowItemOverlap |
                                                                 ImGuiTreeNodeFlags_DefaultOpen |
                                                                 ImGuiTreeNodeFlags_FramePadding);
        const float contentRight = ImGui::GetWindowContentRegionMax().x;
        ImGui::PushStyleColor(ImGuiCol_Text, HELP_MARKER_COLOR);
        ImGui::SameLine(contentRight - 15.0f, 0.0f);
        ImGui::TextUnformatted("(?)");
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered())
            PropertyTooltip(property.m_type ? property.m_type->m_name : nullptr, property.m_name, property.m_help);
        // With the row open this pops the tree node's own id.
        ImGui::PopID();

        const char* status = nullptr;
        if (IsAnimatable(property))
        {
            // The keyframe button appears only with the built-in body or the Bindings::edit
            // editor; with another custom editor the row offers just the modifier button.
            if (!property.m_customEdit || property.m_customEdit == &Bindings::edit)
            {
                // Read before the button is drawn, so the colours and the branch below agree
                // within this frame. The new state shows in the button colour on the next draw.
                const bool keyed = property.m_flags & PROPERTY_FLAG_KEYFRAMED;
                PushToggleButtonColors(keyed);
                ImGui::SameLine(contentRight - 65.0f);
                if (ImGui::Button("K", ImVec2(19.0f, 0.0f)))
                {
                    if (keyed)
                    {
                        // Turning keyframing off also discards the stored keyframes, so turning it
                        // on again doesn't bring them back. Turning it on only sets the flag; no
                        // keyframe is added here.
                        property.m_flags &= ~PROPERTY_FLAG_KEYFRAMED;
                        property.clearKeyframes();
                        status = STATUS_DISABLE_KEYFRAME;
                    }
                    else
                    {
                        property.m_flags |= PROPERTY_FLAG_KEYFRAMED;
                        status = STATUS_ENABLE_KEYFRAME;
                    }
                }
                ImGui::PopStyleColor(3);
            }
            const bool modified = property.m_flags & PROPERTY_FLAG_MODIFIED;
            PushToggleButtonColors(modified);
            ImGui::SameLine(contentRight - 42.0f);
            if (ImGui::Button("M"))
            {
                if (modified)
                {
                    // The flag and the map entry change together: the entry under this name hash
                    // exists while the flag is set. LoadPropertyFlags follows the same rule when
                    // flags come from an archive.
                    property.m_flags &= ~PROPERTY_FLAG_MODIFIED;
                    node.m_nodeRefs.erase(property.m_nameHash);
                    status = STATUS_DISABLE_MODIFIER;
                }
                else
                {
                    property.m_flags |= PROPERTY_FLAG_MODIFIED;
                    node.m_nodeRefs[property.m_nameHash] = property.m_modifiers;
                    status = STATUS_ENABLE_MODIFIER;
                }
                // Runs for both directions of the toggle, so a newly enabled modifier starts with
                // an empty list and a disabled one keeps no links.
                property.m_modifiers->clear();
            }
            ImGui::PopStyleColor(3);
        }

        bool changed = false;
        // A custom editor may remove its own property (a code binding's "Remove"): the record is
        // not touched again once it is gone, and the status is taken from a copy.
        const uint64 nameHash = property.m_nameHash;
        // Read ahead of the editor for the same reason as the name hash, since the record may be
        // gone when the flag is needed.
        const bool transient = property.m_flags & PROPERTY_FLAG_TRANSIENT;
        // Static because its address is returned to the caller after this function ends. The next
        // property to remove itself overwrites it, so the text should be used before then.
        static char s_removedLabel[NodeProperty::NAME_CAPACITY];
        char label[NodeProperty::NAME_CAPACITY];
        // Copies the full capacity, not just the text, so label must stay the same size as the
        // property's own label array.
        std::memcpy(label, property.m_label, sizeof(label));
        const char* changedLabel = property.m_label;
        if (open)
        {
            if (property.m_customEdit)
                changed = property.m_customEdit(api, property.m_data, property.m_customEditData);
            else
                changed = body(api, node, property);
            // Pops the tree level together with the one id still left from the name section, since
            // the earlier pop took the tree node's own id.
            ImGui::TreePop();
        }
        // Looks the property up again by hash to learn whether the editor removed it. If so, the
        // returned label must come from the copy, because the record's own storage is no longer
        // valid.
        if (!node.findProperty(nameHash))
        {
            std::memcpy(s_removedLabel, label, sizeof(label));
            changedLabel = s_removedLabel;
        }
        // Value edits of a transient property are not reported. A toggle status still is, because
        // it is returned separately below.
        if (transient)
            changed = false;
        ImGui::PopID();
        // A toggle takes precedence over a value edit made in the same frame; only one text can be
        // returned.
        if (status)
            return status;
        return changed ? changedLabel : nullptr;
    }

    // Edits the string in place in a box of ImGui's default height. The shared buffer can serve
    // every string property because EditTextBox refills it on each call.
    bool InputString(NodeProperty& property)
    {
        return EditTextBox(*static_cast<std::string*>(property.m_data), GetInputBuffer(), 0.0f, false);
    }

    // Copies the text into the buffer, lets ImGui edit the buffer, and copies it back only if
    // something changed. Unlike the drag bodies it returns true on each frame that alters the
    // text, not once at the end of the edit.
    bool EditTextBox(std::string& text, std::vector<char>& buffer, float height, bool readOnly)
    {
        // One extra byte for the terminator, so an empty text still gives ImGui a valid one-byte
        // buffer.
        buffer.resize(text.size() + 1);
        std::memcpy(buffer.data(), text.c_str(), text.size() + 1);

        // Escape takes the keyboard from the text box and is not seen by the rest of the turn.
        if (Application* application = Application::GetInstance())
        {
            InputMapper& input = application->m_inputMapper;
            if (input.isKeyDown(InputMapper::KEY_ESCAPE))
            {
                // Held keys are one bit each in a 64-bit mask, so the shifted one must be 64 bits
                // wide too. Clearing the active id is what ends the editing.
                input.m_heldKeys &= ~(uint64(1) << InputMapper::KEY_ESCAPE);
                ImGui::ClearActiveID();
            }
        }

        ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
        ImGuiInputTextFlags flags = ImGuiInputTextFlags_AllowTabInput | ImGuiInputTextFlags_CallbackResize;
        if (readOnly)
            flags |= ImGuiInputTextFlags_ReadOnly;
        // The buffer is handed over both as the text and as the callback's user data, so
        // StringResizeCallback can enlarge it when typing outgrows it.
        const bool edited = ImGui::InputTextMultiline("", buffer.data(), buffer.size(), ImVec2(0.0f, height), flags,
                                                      StringResizeCallback, &buffer);
        // The buffer can be longer than the text in it, so the assignment goes by the terminator
        // and not by the buffer size.
        if (edited)
            text.assign(buffer.data());
        return edited;
    }

    // Growing the vector may move its storage, so ImGui must be given the new address; otherwise
    // it would go on writing to freed memory. Events other than a resize are ignored.
    int StringResizeCallback(ImGuiInputTextCallbackData* data)
    {
        if (data->EventFlag == ImGuiInputTextFlags_CallbackResize)
        {
            std::vector<char>& buffer = *static_cast<std::vector<char>*>(data->UserData);
            buffer.resize(size_t(data->BufSize), '\0');
            data->Buf = buffer.data();
        }
        return 0;
    }

    // Rewrites the text in place with an apostrophe between groups of three, counted from the
    // right: "1234567" becomes "1'234'567". The caller's array must have room for the growth; the
    // longest case, 15 characters, needs 4 separators and a terminator, 20 bytes in all.
    void InsertThousandsSeparators(char* text)
    {
        // At most 15 characters are taken; nothing past the text's end is read.
        char copy[16];
        const size_t length = strnlen(text, sizeof(copy) - 1);
        std::memcpy(copy, text, length);
        char* out = text;
        for (size_t k = 0; k < length; ++k)
        {
            // A separator goes in where the number of characters left is a multiple of three. With
            // length 7 that is at k = 1 and k = 4; the test on k prevents a leading one when the
            // length is itself a multiple of three, as in "123456".
            if (k > 0 && (length - k) % 3 == 0)
                *out++ = '\'';
            *out++ = copy[k];
        }
        *out = '\0';
    }

    void StorePropertyFlags(const NodeProperty& property, Archive& archive, Archive::Value& value)
    {
        StoreUint(archive, value.createValueForKey(Archive::Key("m_flags")), property.m_flags);
    }

    // Reads the flags and brings the node's reference map in line with the modified bit. If
    // "m_flags" is absent the flags stay as they are.
    void LoadPropertyFlags(NodeBase& node, NodeProperty& property, const Archive::Value& value)
    {
        const uint previous = property.m_flags;
        if (const Archive::Value* flags = FindMember(value, "m_flags"))
            property.m_flags = ParseUint(*flags);
        // With unchanged flags the map already matches, so nothing is done. After any other change
        // the entry is set or erased according to the modified bit alone, and both operations are
        // harmless when repeated.
        if (property.m_flags == previous)
            return;
        // The list keeps its links: the project reader fills them after the property.
        if (property.m_flags & PROPERTY_FLAG_MODIFIED)
            node.m_nodeRefs[property.m_nameHash] = property.m_modifiers;
        else
            node.m_nodeRefs.erase(property.m_nameHash);
    }

    // The StoreValue specializations write just the bare value into the given target. The "m_data"
    // member, the custom writer and the flags are left to SerializeWith. They read m_data through
    // a cast, so the template type must match the type the property really points to.
    template <>
    void StoreValue<int>(NodeProperty& property, Archive& archive, Archive::Value& target)
    {
        StoreInt(archive, target, *static_cast<const int*>(property.m_data));
    }

    template <>
    void StoreValue<glm::vec2>(NodeProperty& property, Archive& archive, Archive::Value& target)
    {
        StoreComponents(archive, target, *static_cast<const glm::vec2*>(property.m_data));
    }

    template <>
    void StoreValue<glm::vec3>(NodeProperty& property, Archive& archive, Archive::Value& target)
    {
        StoreComponents(archive, target, *static_cast<const glm::vec3*>(property.m_data));
    }

    template <>
    void StoreValue<glm::vec4>(NodeProperty& property, Archive& archive, Archive::Value& target)
    {
        StoreComponents(archive, target, *static_cast<const glm::vec4*>(property.m_data));
    }

    template <>
    void StoreValue<glm::uvec3>(NodeProperty& property, Archive& archive, Archive::Value& target)
    {
        StoreComponents(archive, target, *static_cast<const glm::uvec3*>(property.m_data));
    }

    template <>
    void StoreValue<glm::uvec4>(NodeProperty& property, Archive& archive, Archive::Value& target)
    {
        StoreComponents(archive, target, *static_cast<const glm::uvec4*>(property.m_data));
    }

    // The LoadValue specializations are the reading side of StoreValue: they change the property's
    // value in place and leave flags and custom readers to DeserializeWith.
    template <>
    void LoadValue<glm::vec2>(NodeProperty& property, const Archive::Value& source)
    {
        LoadComponents(source, *static_cast<glm::vec2*>(property.m_data));
    }

    template <>
    void LoadValue<glm::vec3>(NodeProperty& property, const Archive::Value& source)
    {
        LoadComponents(source, *static_cast<glm::vec3*>(property.m_data));
    }

    template <>
    void LoadValue<glm::vec4>(NodeProperty& property, const Archive::Value& source)
    {
        LoadComponents(source, *static_cast<glm::vec4*>(property.m_data));
    }

    template <>
    void LoadValue<glm::uvec3>(NodeProperty& property, const Archive::Value& source)
    {
        LoadComponents(source, *static_cast<glm::uvec3*>(property.m_data));
    }

    template <>
    void LoadValue<glm::uvec4>(NodeProperty& property, const Archive::Value& source)
    {
        LoadComponents(source, *static_cast<glm::uvec4*>(property.m_data));
    }

    // Stands in for an edit body when a custom type has no editor. It reports no change, so the
    // row returns no label for it.
    bool EditMissingCustomCallback(NodeProperty& property, bool& logged)
    {
        WarnMissingCallback("Edit", property, logged);
        return false;
    }

    // The warning takes the place of the built-in encoding, so it is reached only when the
    // property has no custom writer. In that case "m_data" stays empty, and the flags are still
    // written.
    void SerializeCustomValue(NodeProperty& property, Archive& archive, Archive::Value& value, bool& logged)
    {
        SerializeWith(property, archive, value,
                      [&](Archive::Value&) { WarnMissingCallback("Serialize", property, logged); });
    }

    // Warns only if the record has "m_data" and there is no custom reader for it. The value is
    // then left as it was, while the flags are still loaded.
    void DeserializeCustomValue(NodeBase& node, NodeProperty& property, const Archive::Value& value, bool& logged)
    {
        DeserializeWith(node, property, value,
                        [&](const Archive::Value&) { WarnMissingCallback("Deserialize", property, logged); });
    }

    // Takes the same arguments as a custom edit callback, so value must point to a float. The last
    // argument is unused here.
    bool EditFloatDrag(APIBase&, void* value, void*)
    {
        // Equal bounds leave the value unbounded.
        const float bound = 0.0f;
        ImGui::DragScalar("", ImGuiDataType_Float, value, 0.001f, &bound, &bound, "%.3f");
        return ImGui::IsItemDeactivatedAfterEdit();
    }

    // Read-only display of a 64-bit byte count: 1572864 bytes are shown as "1.5 MiB". It never
    // reports a change.
    bool EditMemorySize(APIBase&, void* value, void*)
    {
        ImGui::Text("%.1f MiB", double(*static_cast<const uint64*>(value)) * (1.0 / 1048576.0));
        return false;
    }

    void SerializeFloatText(void* value, Archive& archive, Archive::Value& data, void*)
    {
        StoreFloat(archive, data, *static_cast<const float*>(value));
    }

    void DeserializeFloatText(void* value, const Archive::Value& data, void*)
    {
        *static_cast<float*>(value) = float(std::atof(GetText(data)));
    }

    // The stored integer is the index into the item list, so the order of the items fixes the
    // meaning of saved values.
    bool EditPositionSource(APIBase& api, void* value, void*)
    {
        static const char* const s_items[] = {"Current position", "Initial position"};
        int& stored = *static_cast<int*>(value);
        // A value above the last item is lowered to 1 before it is used as an index. This
        // correction is written back but not reported as a change.
        if (stored > 1)
            stored = 1;
        int current = stored;
        // The combo works on a copy, so picking the item that is already selected counts as no
        // change and the stored value is written only for a real one.
        if (!Editing::EnumCombo(api, &current, s_items, 2) || current == stored)
            return false;
        stored = current;
        return true;
    }
}

namespace Runtime
{
    using namespace Internal;

    // These specializations tie each value type to its body; everything else about the row is
    // shared in EditPropertyRow. A body casts m_data to its own type, so a property must be edited
    // through the specialization of the type it holds.
    template <>
    const char* EditNodeProperty<float>(APIBase& api, NodeBase& node, NodeProperty& property)
    {
        return EditPropertyRow(api, node, property, EditAnimatedComponents);
    }

    template <>
    const char* EditNodeProperty<int>(APIBase& api, NodeBase& node, NodeProperty& property)
    {
        return EditPropertyRow(api, node, property, EditIntBody);
    }

    template <>
    const char* EditNodeProperty<uint>(APIBase& api, NodeBase& node, NodeProperty& property)
    {
        return EditPropertyRow(api, node, property, EditUintBody);
    }

    template <>
    const char* EditNodeProperty<bool>(APIBase& api, NodeBase& node, NodeProperty& property)
    {
        return EditPropertyRow(api, node, property, EditBoolBody);
    }

    template <>
    const char* EditNodeProperty<std::string>(APIBase& api, NodeBase& node, NodeProperty& property)
    {
        return EditPropertyRow(api, node, property, EditStringBody);
    }

    template <>
    const char* EditNodeProperty<glm::uvec3>(APIBase& api, NodeBase& node, NodeProperty& property)
    {
        return EditPropertyRow(api, node, property, EditUvec3Body);
    }

    template <>
    const char* EditNodeProperty<glm::uvec4>(APIBase& api, NodeBase& node, NodeProperty& property)
    {
        return EditPropertyRow(api, node, property, EditUvec4Body);
    }

    // Handles references through their common base type, so one specialization covers them
    // whatever asset they refer to.
    template <>
    const char* EditNodeProperty<AssetRefBase>(APIBase& api, NodeBase& node, NodeProperty& property)
    {
        return EditPropertyRow(api, node, property, EditAssetRefBody);
    }

    // Each serializer only supplies the encoding for its type. The encoding is skipped when the
    // property has a custom writer, and it runs before SerializeWith returns, so capturing locals
    // by reference is sound.
    template <>
    void SerializeNodeProperty<float>(NodeProperty& property, Archive& archive, Archive::Value& value)
    {
        SerializeWith(property, archive, value, [&](Archive::Value& data) {
            StoreFloat(archive, data, *static_cast<const float*>(property.m_data));
        });
    }

    template <>
    void SerializeNodeProperty<glm::vec2>(NodeProperty& property, Archive& archive, Archive::Value& value)
    {
        SerializeWith(property, archive, value,
                      [&](Archive::Value& data) { StoreValue<glm::vec2>(property, archive, data); });
    }

    template <>
    void SerializeNodeProperty<glm::vec3>(NodeProperty& property, Archive& archive, Archive::Value& value)
    {
        SerializeWith(property, archive, value,
                      [&](Archive::Value& data) { StoreValue<glm::vec3>(property, archive, data); });
    }

    template <>
    void SerializeNodeProperty<glm::vec4>(NodeProperty& property, Archive& archive, Archive::Value& value)
    {
        SerializeWith(property, archive, value,
                      [&](Archive::Value& data) { StoreValue<glm::vec4>(property, archive, data); });
    }

    template <>
    void SerializeNodeProperty<int>(NodeProperty& property, Archive& archive, Archive::Value& value)
    {
        SerializeWith(property, archive, value,
                      [&](Archive::Value& data) { StoreValue<int>(property, archive, data); });
    }

    template <>
    void SerializeNodeProperty<uint>(NodeProperty& property, Archive& archive, Archive::Value& value)
    {
        SerializeWith(property, archive, value, [&](Archive::Value& data) {
            StoreUint(archive, data, *static_cast<const uint*>(property.m_data));
        });
    }

    // Written as a word, not a number; the matching reader accepts both forms.
    template <>
    void SerializeNodeProperty<bool>(NodeProperty& property, Archive& archive, Archive::Value& value)
    {
        SerializeWith(property, archive, value, [&](Archive::Value& data) {
            StoreText(archive, data, *static_cast<const bool*>(property.m_data) ? "true" : "false");
        });
    }

    template <>
    void SerializeNodeProperty<std::string>(NodeProperty& property, Archive& archive, Archive::Value& value)
    {
        SerializeWith(property, archive, value, [&](Archive::Value& data) {
            // Line ends are written CR LF whatever the text holds.
            std::vector<char>& buffer = GetSerializeBuffer();
            buffer.clear();
            for (const char c : *static_cast<const std::string*>(property.m_data))
            {
                // Carriage returns in the text are dropped and one is added before each line feed,
                // so "a\nb" and "a\r\nb" are both stored as "a\r\nb", with no doubled returns. A
                // carriage return standing alone is lost.
                if (c == '\r')
                    continue;
                if (c == '\n')
                    buffer.push_back('\r');
                buffer.push_back(c);
            }
            // StoreText gets a plain character pointer here, so the buffer must be terminated by
            // hand.
            buffer.push_back('\0');
            StoreText(archive, data, buffer.data());
        });
    }

    template <>
    void SerializeNodeProperty<glm::uvec3>(NodeProperty& property, Archive& archive, Archive::Value& value)
    {
        SerializeWith(property, archive, value,
                      [&](Archive::Value& data) { StoreValue<glm::uvec3>(property, archive, data); });
    }

    template <>
    void SerializeNodeProperty<glm::uvec4>(NodeProperty& property, Archive& archive, Archive::Value& value)
    {
        SerializeWith(property, archive, value,
                      [&](Archive::Value& data) { StoreValue<glm::uvec4>(property, archive, data); });
    }

    template <>
    void SerializeNodeProperty<AssetRefBase>(NodeProperty& property, Archive& archive, Archive::Value& value)
    {
        // The reference itself is stored with the node's asset references.
        SerializeWith(property, archive, value, [](Archive::Value&) {});
    }

    // Each deserializer supplies only the decoding, which runs when "m_data" is present and no
    // custom reader is set. Text that doesn't start with a number gives 0 through atof.
    template <>
    void DeserializeNodeProperty<float>(NodeBase& node, NodeProperty& property, const Archive::Value& value)
    {
        DeserializeWith(node, property, value, [&](const Archive::Value& data) {
            *static_cast<float*>(property.m_data) = float(std::atof(GetText(data)));
        });
    }

    template <>
    void DeserializeNodeProperty<glm::vec2>(NodeBase& node, NodeProperty& property, const Archive::Value& value)
    {
        DeserializeWith(node, property, value,
                        [&](const Archive::Value& data) { LoadValue<glm::vec2>(property, data); });
    }

    template <>
    void DeserializeNodeProperty<glm::vec3>(NodeBase& node, NodeProperty& property, const Archive::Value& value)
    {
        DeserializeWith(node, property, value,
                        [&](const Archive::Value& data) { LoadValue<glm::vec3>(property, data); });
    }

    template <>
    void DeserializeNodeProperty<glm::vec4>(NodeBase& node, NodeProperty& property, const Archive::Value& value)
    {
        DeserializeWith(node, property, value,
                        [&](const Archive::Value& data) { LoadValue<glm::vec4>(property, data); });
    }

    template <>
    void DeserializeNodeProperty<int>(NodeBase& node, NodeProperty& property, const Archive::Value& value)
    {
        DeserializeWith(node, property, value, [&](const Archive::Value& data) {
            *static_cast<int*>(property.m_data) = std::atoi(GetText(data));
        });
    }

    template <>
    void DeserializeNodeProperty<uint>(NodeBase& node, NodeProperty& property, const Archive::Value& value)
    {
        DeserializeWith(node, property, value,
                        [&](const Archive::Value& data) { *static_cast<uint*>(property.m_data) = ParseUint(data); });
    }

    // Accepts numbers as well as words. A leading number decides by being non-zero, so "0" is
    // false and "0.5" is true. Text without one is true unless it equals "false" in any letter
    // case, which makes "true" true and also any unknown word.
    template <>
    void DeserializeNodeProperty<bool>(NodeBase& node, NodeProperty& property, const Archive::Value& value)
    {
        DeserializeWith(node, property, value, [&](const Archive::Value& data) {
            const char* text = GetText(data);
            char* end = nullptr;
            const float number = std::strtof(text, &end);
            bool result = false;
            // strtof leaves end at the start of the text when it could parse nothing, which tells
            // "no number" apart from a real zero.
            if (end != text)
                result = !(number == 0.0f);
            else
                result = !EqualsNoCase(text, "false");
            *static_cast<bool*>(property.m_data) = result;
        });
    }

    template <>
    void DeserializeNodeProperty<std::string>(NodeBase& node, NodeProperty& property, const Archive::Value& value)
    {
        DeserializeWith(node, property, value, [&](const Archive::Value& data) {
            std::string& text = *static_cast<std::string*>(property.m_data);
            // The old content is removed first, since the characters are appended one by one.
            // Dropping carriage returns undoes the CR LF form used for storage, so the text in
            // memory has plain line feeds.
            text.clear();
            for (const char* c = GetText(data); *c; ++c)
                if (*c != '\r')
                    text.push_back(*c);
        });
    }

    template <>
    void DeserializeNodeProperty<glm::uvec3>(NodeBase& node, NodeProperty& property, const Archive::Value& value)
    {
        DeserializeWith(node, property, value,
                        [&](const Archive::Value& data) { LoadValue<glm::uvec3>(property, data); });
    }

    template <>
    void DeserializeNodeProperty<glm::uvec4>(NodeBase& node, NodeProperty& property, const Archive::Value& value)
    {
        DeserializeWith(node, property, value,
                        [&](const Archive::Value& data) { LoadValue<glm::uvec4>(property, data); });
    }

    // The built-in decoding does nothing, matching the writer that leaves "m_data" empty. Going
    // through DeserializeWith still matters, because it runs a custom reader if there is one and
    // loads the flags.
    template <>
    void DeserializeNodeProperty<AssetRefBase>(NodeBase& node, NodeProperty& property, const Archive::Value& value)
    {
        DeserializeWith(node, property, value, [](const Archive::Value&) {});
    }
}
