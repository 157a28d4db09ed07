#pragma once

#include "Error.h"
#include "Memory.h"
#include "Rendering/Program.h"
#include "TypeRecord.h"

struct ImGuiTextFilter;

#include <map>
#include <string>
#include <vector>

namespace Runtime
{
    class APIBase;
    class NodeBase;
}

namespace Editing
{
    // Registers the node types' debug-drawing callbacks; run once at start-up after scripting.
    ErrorCode Initialize();
    // Empties the debug-callback registry.
    void Terminate();

    // A combo without label over the item texts. An index outside the items is set to 0 first,
    // even when the combo stays closed; true when the user chose another item, whose index is
    // then stored.
    bool EnumCombo(Runtime::APIBase& api, int* current, const char* const* items, int count);

    // What NameListCombo's user did: nothing, chose "<none>", or chose the name of that index.
    constexpr int NAME_LIST_UNCHANGED = -2;
    constexpr int NAME_LIST_NONE = -1;
    // A combo without label over "<none>" and the names that pass its filter, which the open list
    // shows with a "Clear" button; current is the shown name's index, -1 for none. Returns the
    // index of another name chosen, NAME_LIST_NONE when "<none>" replaces a name, else
    // NAME_LIST_UNCHANGED.
    int NameListCombo(ImGuiTextFilter& filter, const std::vector<std::string>& names, int current);

    // The program declared for drawing bounding boxes, lines, arrows and axis crosses over the
    // scene.
    class WidgetsProgram : public Rendering::ProgramDeclaration<WidgetsProgram>
    {
    public:
        static constexpr const char* s_name = "Widgets";

        WidgetsProgram() { declare(); }

        void declareParameters()
        {
            DeclareParameter(m_aabbBuffer, "AABBBuffer", Rendering::SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_lineBuffer, "LineBuffer", Rendering::SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_widgetPosition, "WidgetPosition", Rendering::SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_widgetDirection, "WidgetDirection", Rendering::SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_widgetSize, "WidgetSize", Rendering::SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_crossTangent, "CrossTangent", Rendering::SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_crossBitangent, "CrossBitangent", Rendering::SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_crossNormal, "CrossNormal", Rendering::SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_baseVertex, "BaseVertex", Rendering::SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_minBounds, "MinBounds", Rendering::SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_maxBounds, "MaxBounds", Rendering::SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_transform, "Transform", Rendering::SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_aabbBuffer = 0;
        uint m_lineBuffer = 0;
        uint m_widgetPosition = 0;
        uint m_widgetDirection = 0;
        uint m_widgetSize = 0;
        uint m_crossTangent = 0;
        uint m_crossBitangent = 0;
        uint m_crossNormal = 0;
        uint m_baseVertex = 0;
        uint m_minBounds = 0;
        uint m_maxBounds = 0;
        uint m_transform = 0;
    };

    WidgetsProgram& GetWidgetsProgram();
}

// Debug drawing of node types, looked up by the node type's hash.
class NodeDebugBase
{
public:
    using DrawCallback = void (*)(Runtime::APIBase& api, Runtime::NodeBase& node);

    // A node type's debug callbacks; a record without its first callback is not registered.
    struct DebugCallbacks
    {
        DrawCallback m_draw;
    };

    struct PendingCallbacks
    {
        const TypeRecord* m_typeRecord;
        DebugCallbacks* m_callbacks;
        PendingCallbacks* m_next;
    };

    using Registry = std::map<uint64, DebugCallbacks*, std::less<uint64>,
                              FreeListAllocator<std::pair<const uint64, DebugCallbacks*>>>;

    // Queues a node type's callbacks before main; false when the freelist gives no entry.
    static bool QueueDebugCallbacks(const TypeRecord& typeRecord, DebugCallbacks* callbacks);
    // Moves the queued callbacks into the registry under their type hash; always 0.
    static ErrorCode RegisterDebugCallbacks();
    static void ClearDebugCallbacks();
    // The callbacks of a node type, or null.
    static DebugCallbacks* FindDebugCallbacks(uint64 typeHash);

    static PendingCallbacks* s_pendingCallbacks;
    static Registry s_registry;
};

REFLECT_TYPE(Editing::WidgetsProgram, "Editing::WidgetsProgram");
REFLECT_TYPE(NodeDebugBase::PendingCallbacks, "NodeDebugBase::PendingCallbacks");
