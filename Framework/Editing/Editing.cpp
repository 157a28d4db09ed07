/*
 * Draws two ImGui combos and keeps the debug-drawing callbacks of node types. Callbacks wait in a
 * linked list until Initialize moves them into a map keyed by type hash, so a lookup before that
 * finds nothing. The combos hold no state of their own: the index, the names and the filter belong
 * to the caller.
 */
#include "Editing/Editing.h"

#include <imgui.h>

#include <cstdio>

// Null by constant initialization, which precedes the constructors of globals, so other source
// files can queue entries before main without relying on the map below being built.
NodeDebugBase::PendingCallbacks* NodeDebugBase::s_pendingCallbacks = nullptr;
NodeDebugBase::Registry NodeDebugBase::s_registry;

namespace Editing
{
    namespace
    {
        const ImVec4 INDEX_COLOR(0.7f, 0.7f, 0.7f, 1.0f);

        WidgetsProgram s_widgetsProgram;
    }

    WidgetsProgram& GetWidgetsProgram()
    {
        return s_widgetsProgram;
    }

    ErrorCode Initialize()
    {
        CHECK(NodeDebugBase::RegisterDebugCallbacks());
        return ERROR_CODE_NONE;
    }

    void Terminate()
    {
        NodeDebugBase::ClearDebugCallbacks();
    }

    bool EnumCombo(Runtime::APIBase&, int* current, const char* const* items, int count)
    {
        // With no items the index still becomes 0, and the empty preview text below keeps items[0]
        // from being read.
        if (*current < 0 || *current >= count)
            *current = 0;
        if (!ImGui::BeginCombo("", count > 0 ? items[*current] : ""))
            return false;
        bool chosen = false;
        for (int i = 0; i < count; ++i)
        {
            // The index text doubles as the ImGui id, so items with equal texts stay distinct.
            char index[16];
            std::snprintf(index, sizeof(index), "(%d)", i);
            ImGui::PushID(index);
            if (ImGui::Selectable(items[i], i == *current) && i != *current)
            {
                *current = i;
                chosen = true;
            }
            // Rounds a fractional width up, so 20.3 becomes 21, to right-align the index.
            const float width = float(int(ImGui::CalcTextSize(index).x + 0.95f));
            ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - width);
            ImGui::PushStyleColor(ImGuiCol_Text, INDEX_COLOR);
            ImGui::TextUnformatted(index);
            ImGui::PopStyleColor();
            ImGui::PopID();
        }
        ImGui::EndCombo();
        return chosen;
    }

    int NameListCombo(ImGuiTextFilter& filter, const std::vector<std::string>& names, int current)
    {
        // A current that is not negative must be below names.size().
        if (!ImGui::BeginCombo("", current < 0 ? "<none>" : names[size_t(current)].c_str()))
            return NAME_LIST_UNCHANGED;
        int chosen = NAME_LIST_UNCHANGED;
        // The list is a window of its own: an empty label would give the input the window's id.
        filter.Draw("##filter");
        ImGui::SameLine();
        if (ImGui::Button("Clear"))
            filter.Clear();
        ImGui::Separator();
        if (ImGui::Selectable("<none>", current < 0) && current >= 0)
            chosen = NAME_LIST_NONE;
        if (!names.empty())
            ImGui::Separator();
        for (size_t i = 0; i < names.size(); ++i)
        {
            // Skipped names are not renumbered, so the result still indexes the full list.
            if (!filter.PassFilter(names[i].c_str()))
                continue;
            ImGui::PushID(int(i));
            if (ImGui::Selectable(names[i].c_str(), int(i) == current) && int(i) != current)
                chosen = int(i);
            ImGui::PopID();
        }
        ImGui::EndCombo();
        return chosen;
    }
}

bool NodeDebugBase::QueueDebugCallbacks(const TypeRecord& typeRecord, DebugCallbacks* callbacks)
{
    PendingCallbacks* entry = FreeList<PendingCallbacks>::Allocate();
    if (!entry)
        return false;
    entry->m_typeRecord = &typeRecord;
    entry->m_callbacks = callbacks;
    PushRegistration(s_pendingCallbacks, entry);
    return true;
}

ErrorCode NodeDebugBase::RegisterDebugCallbacks()
{
    for (PendingCallbacks* entry = s_pendingCallbacks; entry;)
    {
        // Read first, because the entry is deleted before the loop moves on.
        PendingCallbacks* next = entry->m_next;
        if (entry->m_callbacks && entry->m_callbacks->m_draw)
            s_registry[entry->m_typeRecord->m_hash] = entry->m_callbacks;
        FreeList<PendingCallbacks>::Delete(entry);
        entry = next;
    }
    // A second call then finds an empty queue instead of walking deleted entries.
    s_pendingCallbacks = nullptr;
    return ERROR_CODE_NONE;
}

// Drops the pointers, not the records behind them. The queue was used up by registration, so
// registering again does not bring them back.
void NodeDebugBase::ClearDebugCallbacks()
{
    s_registry.clear();
}

NodeDebugBase::DebugCallbacks* NodeDebugBase::FindDebugCallbacks(uint64 typeHash)
{
    const auto found = s_registry.find(typeHash);
    return found == s_registry.end() ? nullptr : found->second;
}
