#pragma once

#include "Archive.h"
#include "Memory.h"
#include "Runtime/Asset.h"
#include "Runtime/NodeFactory.h"
#include "TypeRecord.h"
#include "ValueTypes.h"

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <map>
#include <string>
#include <type_traits>
#include <vector>

struct ImGuiInputTextCallbackData;

namespace Runtime
{
    class APIBase;
    class NodeBase;
    class ProceduralNodeBase;
    struct Node;
    struct NodeProperty;

    enum NodeKind : uint
    {
        NODE_KIND_ROOT = 0,
        NODE_KIND_ENTITY = 1,
        NODE_KIND_COMPONENT = 2,
        NODE_KIND_LOGIC = 3,
    };

    enum NodeSystem : uint
    {
        NODE_SYSTEM_COMPOSITING = 0,
        NODE_SYSTEM_GENERATORS = 1,
        NODE_SYSTEM_GEOMETRY = 2,
        NODE_SYSTEM_LIGHTING = 3,
        NODE_SYSTEM_MODIFIERS = 4,
        NODE_SYSTEM_PARTICLES = 5,
        NODE_SYSTEM_PROCEDURALS = 6,
        NODE_SYSTEM_SCENE = 7,
        NODE_SYSTEM_SHADING = 8,
        NODE_SYSTEM_SPLINE = 9,
        NODE_SYSTEM_TEXTURING = 10,
        NODE_SYSTEM_VOLUMES = 11,
        NODE_SYSTEM_NONE = 12,
    };

    // Single lists hold at most one link; the two multiple modes behave alike.
    enum NodeRefMode : uint
    {
        NODE_REF_MODE_SINGLE = 0,
        NODE_REF_MODE_MULTIPLE = 1,
        NODE_REF_MODE_MULTIPLE_ALT = 2,
    };

    // A list of node ids in link order: the first inline, the others in a heap array.
    class NodeRefBase
    {
    public:
        static constexpr uint NO_ID = 0xffffffffu;
        // Lists up to this length keep links of equal priority in link order when sorted.
        static constexpr uint STABLE_SORT_LENGTH = 32;

        NodeRefBase(NodeSystem system, NodeRefMode mode) : m_system(system), m_mode(mode) {}
        ~NodeRefBase() { Memory::Free(m_moreIds); }
        NodeRefBase(const NodeRefBase&) = delete;
        NodeRefBase& operator=(const NodeRefBase&) = delete;

        // False for -1, for an id already linked and when the array cannot grow.
        bool addLink(uint id);
        // addLink for each id in turn, for long lists in time linear in their length; returns
        // how many were added.
        uint addLinks(const uint* ids, uint count);
        // Orders the links by the priorities of their nodes, lowest first; a link without node
        // or node object counts as priority 0.
        void sortByPriority(const APIBase& api);
        // No link left.
        void clear();
        uint getCount() const { return m_count; }
        uint getLink(uint index) const { return index == 0 ? m_firstId : m_moreIds[index - 1]; }

        NodeSystem m_system;
        NodeRefMode m_mode;
        uint m_firstId = NO_ID;
        uint* m_moreIds = nullptr;
        uint m_count = 0;

    private:
        // Appends an id that is not linked yet.
        bool appendLink(uint id);
    };

    // A node type's member that links to nodes of system S (or of any system).
    template <NodeSystem S>
    class NodeRef : public NodeRefBase
    {
    public:
        explicit NodeRef(NodeRefMode mode = NODE_REF_MODE_MULTIPLE, NodeSystem system = S)
            : NodeRefBase(system, mode)
        {
        }
    };

    struct NodeConnector
    {
        uint m_id;
    };

    // One key of a property track, on a layer-local frame. Tangents are stored with the project
    // but take no part in the evaluation.
    struct Keyframe
    {
        const TypeRecord* m_type;
        int m_frameIndex;
        float m_value;
        glm::vec4 m_tangent;
    };

    enum : uint
    {
        PROPERTY_FLAG_HIDDEN = 1,
        PROPERTY_FLAG_TRANSIENT = 2,
        PROPERTY_FLAG_KEYFRAMED = 4,
        PROPERTY_FLAG_MODIFIED = 8,
    };

    // Draws the property's row; returns the status text of the edit, or null.
    using EditCallback = const char* (*)(APIBase& api, NodeBase& node, NodeProperty& property);
    // Writes the property into its archive object.
    using SerializeCallback = void (*)(NodeProperty& property, Archive& archive, Archive::Value& value);
    // Reads the property from its archive object.
    using DeserializeCallback = void (*)(NodeBase& node, NodeProperty& property, const Archive::Value& value);
    // The overrides a node type may install: true when the value changed.
    using CustomEditCallback = bool (*)(APIBase& api, void* value, void* userData);
    using CustomSerializeCallback = void (*)(void* value, Archive& archive, Archive::Value& data, void* userData);
    using CustomDeserializeCallback = void (*)(void* value, const Archive::Value& data, void* userData);

    // Four tracks, one per vector component: each its first key inline, the others in a heap
    // array, and its key count.
    struct KeyframeTracks
    {
        static constexpr uint TRACK_COUNT = 4;

        Keyframe m_first[TRACK_COUNT];
        Keyframe* m_more[TRACK_COUNT];
        uint m_count[TRACK_COUNT];
    };

    // A typed value of a node: where it lives in the node, how it is edited, stored and read,
    // and what animates it.
    struct NodeProperty
    {
        static constexpr uint NAME_CAPACITY = 64;

        NodeProperty();
        ~NodeProperty();
        NodeProperty(const NodeProperty&) = delete;
        NodeProperty& operator=(const NodeProperty&) = delete;

        // The track's value at a fractional frame: linear between keys, constant outside them,
        // 0 for an empty track.
        float evaluateKeyframes(uint track, float frame) const;
        // Inserts a key of value 0 before the keys of an equal frame; false, with the track
        // unchanged, when the track's array cannot grow.
        bool insertKeyframe(uint track, int frame, uint* index);
        void clearKeyframes();
        uint getKeyframeCount(uint track) const { return m_keyframes.m_count[track]; }
        Keyframe& getKeyframe(uint track, uint index)
        {
            return index == 0 ? m_keyframes.m_first[track] : m_keyframes.m_more[track][index - 1];
        }
        const Keyframe& getKeyframe(uint track, uint index) const
        {
            return index == 0 ? m_keyframes.m_first[track] : m_keyframes.m_more[track][index - 1];
        }
        // The key of the track on exactly that frame, or null.
        Keyframe* findKeyframe(uint track, int frame);
        // Float components of the value: 1 to 4 for float and its vectors, 0 otherwise.
        uint getComponentCount() const;

        uint m_flags = 0;
        KeyframeTracks m_keyframes;
        void* m_data = nullptr;
        uint64 m_nameHash = 0;
        NodeRefBase* m_modifiers;
        uint m_order = 0;
        const TypeRecord* m_type = nullptr;
        char m_name[NAME_CAPACITY];
        const char* m_displayName = nullptr;
        char m_label[NAME_CAPACITY];
        const char* m_help = nullptr;
        const char* m_group = nullptr;
        int m_intMin = 0;
        int m_intMax = 0;
        uint m_uintMin = 0;
        uint m_uintMax = 0;
        float m_floatMin = 0.0f;
        float m_floatMax = 0.0f;
        CustomEditCallback m_customEdit = nullptr;
        void* m_customEditData = nullptr;
        CustomSerializeCallback m_customSerialize = nullptr;
        void* m_customSerializeData = nullptr;
        CustomDeserializeCallback m_customDeserialize = nullptr;
        void* m_customDeserializeData = nullptr;
        EditCallback m_edit = nullptr;
        SerializeCallback m_serialize = nullptr;
        DeserializeCallback m_deserialize = nullptr;
    };

    // The callbacks of each property type. Each value type has its own instances; the
    // enumerations and custom types bring theirs with the node types that use them.
    template <typename T>
    const char* EditNodeProperty(APIBase& api, NodeBase& node, NodeProperty& property);
    template <typename T>
    void SerializeNodeProperty(NodeProperty& property, Archive& archive, Archive::Value& value);
    template <typename T>
    void DeserializeNodeProperty(NodeBase& node, NodeProperty& property, const Archive::Value& value);

    // One Edit serves float and the three float vectors.
    template <>
    const char* EditNodeProperty<float>(APIBase& api, NodeBase& node, NodeProperty& property);
    template <>
    const char* EditNodeProperty<int>(APIBase& api, NodeBase& node, NodeProperty& property);
    template <>
    const char* EditNodeProperty<uint>(APIBase& api, NodeBase& node, NodeProperty& property);
    template <>
    const char* EditNodeProperty<bool>(APIBase& api, NodeBase& node, NodeProperty& property);
    template <>
    const char* EditNodeProperty<std::string>(APIBase& api, NodeBase& node, NodeProperty& property);
    template <>
    const char* EditNodeProperty<glm::uvec3>(APIBase& api, NodeBase& node, NodeProperty& property);
    template <>
    const char* EditNodeProperty<glm::uvec4>(APIBase& api, NodeBase& node, NodeProperty& property);
    template <>
    const char* EditNodeProperty<AssetRefBase>(APIBase& api, NodeBase& node, NodeProperty& property);

    template <>
    void SerializeNodeProperty<float>(NodeProperty& property, Archive& archive, Archive::Value& value);
    template <>
    void SerializeNodeProperty<glm::vec2>(NodeProperty& property, Archive& archive, Archive::Value& value);
    template <>
    void SerializeNodeProperty<glm::vec3>(NodeProperty& property, Archive& archive, Archive::Value& value);
    template <>
    void SerializeNodeProperty<glm::vec4>(NodeProperty& property, Archive& archive, Archive::Value& value);
    template <>
    void SerializeNodeProperty<int>(NodeProperty& property, Archive& archive, Archive::Value& value);
    template <>
    void SerializeNodeProperty<uint>(NodeProperty& property, Archive& archive, Archive::Value& value);
    template <>
    void SerializeNodeProperty<bool>(NodeProperty& property, Archive& archive, Archive::Value& value);
    template <>
    void SerializeNodeProperty<std::string>(NodeProperty& property, Archive& archive, Archive::Value& value);
    template <>
    void SerializeNodeProperty<glm::uvec3>(NodeProperty& property, Archive& archive, Archive::Value& value);
    template <>
    void SerializeNodeProperty<glm::uvec4>(NodeProperty& property, Archive& archive, Archive::Value& value);
    template <>
    void SerializeNodeProperty<AssetRefBase>(NodeProperty& property, Archive& archive, Archive::Value& value);

    template <>
    void DeserializeNodeProperty<float>(NodeBase& node, NodeProperty& property, const Archive::Value& value);
    template <>
    void DeserializeNodeProperty<glm::vec2>(NodeBase& node, NodeProperty& property, const Archive::Value& value);
    template <>
    void DeserializeNodeProperty<glm::vec3>(NodeBase& node, NodeProperty& property, const Archive::Value& value);
    template <>
    void DeserializeNodeProperty<glm::vec4>(NodeBase& node, NodeProperty& property, const Archive::Value& value);
    template <>
    void DeserializeNodeProperty<int>(NodeBase& node, NodeProperty& property, const Archive::Value& value);
    template <>
    void DeserializeNodeProperty<uint>(NodeBase& node, NodeProperty& property, const Archive::Value& value);
    template <>
    void DeserializeNodeProperty<bool>(NodeBase& node, NodeProperty& property, const Archive::Value& value);
    template <>
    void DeserializeNodeProperty<std::string>(NodeBase& node, NodeProperty& property, const Archive::Value& value);
    template <>
    void DeserializeNodeProperty<glm::uvec3>(NodeBase& node, NodeProperty& property, const Archive::Value& value);
    template <>
    void DeserializeNodeProperty<glm::uvec4>(NodeBase& node, NodeProperty& property, const Archive::Value& value);
    template <>
    void DeserializeNodeProperty<AssetRefBase>(NodeBase& node, NodeProperty& property, const Archive::Value& value);

    namespace Internal
    {
        // Logs "<kind> function is not available for node property type `<type>'!" unless the
        // flag is set, and sets it.
        void WarnMissingCallback(const char* kind, const NodeProperty& property, bool& logged);
        // The generic bodies behind the callbacks of enumerations and custom types: each logs
        // its missing custom callback once, through the flag of its own instance and kind.
        bool EditMissingCustomCallback(NodeProperty& property, bool& logged);
        void SerializeCustomValue(NodeProperty& property, Archive& archive, Archive::Value& value, bool& logged);
        void DeserializeCustomValue(NodeBase& node, NodeProperty& property, const Archive::Value& value, bool& logged);
    }

    // Enumerations and custom types bring their editor, and custom types their archive form, as
    // the custom callbacks of the property record.
    template <typename T>
    void SerializeNodeProperty(NodeProperty& property, Archive& archive, Archive::Value& value)
    {
        static bool s_logged = false;
        Internal::SerializeCustomValue(property, archive, value, s_logged);
    }
    template <typename T>
    void DeserializeNodeProperty(NodeBase& node, NodeProperty& property, const Archive::Value& value)
    {
        static bool s_logged = false;
        Internal::DeserializeCustomValue(node, property, value, s_logged);
    }

    // The triple that registration installs for a property of type T: enumerations are stored
    // as 32-bit integers, every other type without a triple of its own is a custom type.
    template <typename Edit, typename Stored>
    struct ValuePropertyCallbacks;

    template <typename T>
    struct PropertyCallbacks : ValuePropertyCallbacks<T, std::conditional_t<std::is_enum_v<T>, int, T>>
    {
        static_assert(!std::is_enum_v<T> || sizeof(T) == 4, "enumeration properties hold 32-bit values");
    };

    template <typename Edit, typename Stored>
    struct ValuePropertyCallbacks
    {
        static constexpr EditCallback s_edit = &EditNodeProperty<Edit>;
        static constexpr SerializeCallback s_serialize = &SerializeNodeProperty<Stored>;
        static constexpr DeserializeCallback s_deserialize = &DeserializeNodeProperty<Stored>;
    };

    template <>
    struct PropertyCallbacks<float> : ValuePropertyCallbacks<float, float>
    {
    };
    template <>
    struct PropertyCallbacks<glm::vec2> : ValuePropertyCallbacks<float, glm::vec2>
    {
    };
    template <>
    struct PropertyCallbacks<glm::vec3> : ValuePropertyCallbacks<float, glm::vec3>
    {
    };
    template <>
    struct PropertyCallbacks<glm::vec4> : ValuePropertyCallbacks<float, glm::vec4>
    {
    };
    template <>
    struct PropertyCallbacks<int> : ValuePropertyCallbacks<int, int>
    {
    };
    template <>
    struct PropertyCallbacks<uint> : ValuePropertyCallbacks<uint, uint>
    {
    };
    template <>
    struct PropertyCallbacks<bool> : ValuePropertyCallbacks<bool, bool>
    {
    };
    template <>
    struct PropertyCallbacks<std::string> : ValuePropertyCallbacks<std::string, std::string>
    {
    };
    template <>
    struct PropertyCallbacks<glm::uvec3> : ValuePropertyCallbacks<glm::uvec3, glm::uvec3>
    {
    };
    template <>
    struct PropertyCallbacks<glm::uvec4> : ValuePropertyCallbacks<glm::uvec4, glm::uvec4>
    {
    };

    // The base of every node type. A node object belongs to its project record and is created and
    // destroyed by its type's factory functions, never through this class's virtual table.
    class NodeBase
    {
    public:
        using NodeRefMap = std::map<uint64, NodeRefBase*, std::less<uint64>,
                                    FreeListAllocator<std::pair<const uint64, NodeRefBase*>>>;
        using AssetRefMap = std::map<uint64, AssetRefBase*, std::less<uint64>,
                                     FreeListAllocator<std::pair<const uint64, AssetRefBase*>>>;
        using PropertyMap = std::map<uint64, NodeProperty, std::less<uint64>,
                                     FreeListAllocator<std::pair<const uint64, NodeProperty>>>;

        // The node's own link list comes from the link-list freelist, set up by the kind.
        NodeBase(const TypeRecord* type, NodeKind kind, NodeSystem system);
        // The own link list is a member of the node type, which sets it up itself.
        NodeBase(const TypeRecord* type, NodeKind kind, NodeSystem system, NodeRefBase* links);
        ~NodeBase();
        NodeBase(const NodeBase&) = delete;
        NodeBase& operator=(const NodeBase&) = delete;

        virtual void update(APIBase& api);
        // The node as a procedural node, which owns a procedural object; null for other types.
        virtual ProceduralNodeBase* asProceduralNode() { return nullptr; }

        // Registers the member under the declaration's text before its first ',' and returns the stored
        // name. A second registration of the name keeps the record's flags, tracks, ranges,
        // help, group and custom callbacks.
        template <typename T>
        const char* registerProperty(const char* declaration, T* member)
        {
            NodeProperty& property = registerPropertyRecord(declaration, TypeRecordOf<T>());
            property.m_data = member;
            property.m_edit = PropertyCallbacks<T>::s_edit;
            property.m_serialize = PropertyCallbacks<T>::s_serialize;
            property.m_deserialize = PropertyCallbacks<T>::s_deserialize;
            return property.m_name;
        }

        // A node link: no value of its own; the member list enters the connector map.
        template <NodeSystem S>
        const char* registerProperty(const char* declaration, NodeRef<S>* member)
        {
            NodeProperty& property = registerPropertyRecord(declaration, TypeRecordOf<NodeRef<S>>());
            m_nodeRefs[property.m_nameHash] = member;
            return property.m_name;
        }

        // An asset reference: the member enters the asset-reference map.
        template <AssetType A>
        const char* registerProperty(const char* declaration, AssetRef<A>* member)
        {
            NodeProperty& property = registerPropertyRecord(declaration, TypeRecordOf<AssetRef<A>>());
            m_assetRefs[property.m_nameHash] = member;
            property.m_data = member;
            property.m_edit = &EditNodeProperty<AssetRefBase>;
            property.m_serialize = &SerializeNodeProperty<AssetRefBase>;
            property.m_deserialize = &DeserializeNodeProperty<AssetRefBase>;
            return property.m_name;
        }

        // Removes the property with its asset-reference and connector entries; false when the
        // node has none of that name.
        bool unregisterProperty(const char* name);
        // The record under the hash, created with the defaults when absent.
        NodeProperty& emplaceProperty(uint64 nameHash);
        // Lets the linked modifier nodes drive the property from the start: sets the modifier
        // flag and enters its modifier list in the connector map unless the name has an entry
        // there already. False when the node has no such property.
        bool setPropertyModified(const char* name);
        // ORs the flags into the named property's; the modifier flag also enters its modifier
        // list in the connector map. A name without property changes nothing.
        void setPropertyFlags(const char* name, uint flags);
        // Clears the flags of the named property; clearing the keyframe flag drops its keys, and
        // clearing the modifier flag takes its list out of the connector map and empties it.
        void clearPropertyFlags(const char* name, uint flags);
        // Lookups without insertion.
        NodeProperty* findProperty(uint64 nameHash);
        NodeProperty* findProperty(const char* name);

        const TypeRecord* m_type;
        bool m_isEnabled = true;
        bool m_isCached = false;
        bool m_isExclusive = false;
        bool m_ownsNodeRef;
        float m_priority = 0.0f;
        const char* m_displayName;
        const char* m_description = nullptr;
        const char* m_codeDescription = nullptr;
        Node* m_record = nullptr;
        NodeKind m_kind;
        NodeSystem m_system;
        NodeRefBase* m_nodeRef;
        NodeRefMap m_nodeRefs;
        AssetRefMap m_assetRefs;
        PropertyMap m_nodeProperties;

    private:
        // Registration steps shared by every kind: find or create the record and name it.
        NodeProperty& registerPropertyRecord(const char* declaration, const TypeRecord& type);
    };

    // The enabled generator nodes among the links, in priority order; the links stay sorted.
    void GatherGeneratorNodes(std::vector<NodeBase*>& out, const APIBase& api, NodeRefBase& links);

    // Sets the registered property's help text and editor group (null for none); the property must
    // exist.
    NodeProperty& Describe(NodeBase& node, const char* name, const char* help, const char* group = nullptr);

    // Gives the registered float property its editor bounds; the property must exist.
    NodeProperty& SetFloatRange(NodeBase& node, const char* name, float min, float max);
    // Registers the member under its declaration ("name, min, max") with its editor bounds.
    NodeProperty& RegisterBounded(NodeBase& node, const char* declaration, float* member, float min, float max);
    NodeProperty& RegisterBounded(NodeBase& node, const char* declaration, uint* member, uint min, uint max);

    // Factory functions of a node type whose objects come from its freelist.
    template <typename T>
    NodeBase* CreateNode()
    {
        return FreeList<T>::Allocate();
    }

    template <typename T>
    void DestroyNode(NodeBase* node)
    {
        FreeList<T>::Delete(static_cast<T*>(node));
    }

    // A static of this kind registers a node type before main.
    template <typename T>
    struct NodeTypeRegistration
    {
        NodeTypeRegistration() { RegisterNodeType(TypeRecordOf<T>(), &CreateNode<T>, &DestroyNode<T>); }
    };
}

namespace Runtime::Internal
{
    // Status texts of the row toggles.
    extern const char* const STATUS_ENABLE_KEYFRAME;
    extern const char* const STATUS_DISABLE_KEYFRAME;
    extern const char* const STATUS_ENABLE_MODIFIER;
    extern const char* const STATUS_DISABLE_MODIFIER;

    // The body of a row: draws the value's editor, true when the value changed.
    using PropertyBody = bool (*)(APIBase& api, NodeBase& node, NodeProperty& property);

    // The row that every Edit callback draws: header, help marker, the "K" and "M" toggles of
    // animatable types, then the custom editor or the given body while the row is open.
    const char* EditPropertyRow(APIBase& api, NodeBase& node, NodeProperty& property, PropertyBody body);
    // The default editor of float and the float vectors; true when an edit has just finished.
    bool EditAnimatedComponents(APIBase& api, NodeBase& node, NodeProperty& property);
    // The global frame at which the last drag of a keyframed component began.
    extern float s_editStartFrame;

    void PushToggleButtonColors(bool on);
    void PropertyTooltip(const char* typeName, const char* propertyName, const char* help);
    // What the tooltip shows of a type name: the part after the last ':', "Asset" for asset
    // references, "<undefined>" for none.
    const char* GetPropertyTypeLabel(const char* typeName);
    bool InputString(NodeProperty& property);
    // A multi-line text box over the buffer, as wide as the row; a height of 0 is the default.
    // Escape leaves it. True when the text changed.
    bool EditTextBox(std::string& text, std::vector<char>& buffer, float height, bool readOnly);
    // Grows the std::vector<char> given as the callback's user data to the requested size.
    int StringResizeCallback(ImGuiInputTextCallbackData* data);
    // A decimal text of at most 15 characters gets an apostrophe before every group of three
    // digits from the right; the buffer must hold the longer text.
    void InsertThousandsSeparators(char* text);

    // Value encodings inside "m_data".
    template <typename T>
    void StoreValue(NodeProperty& property, Archive& archive, Archive::Value& target);
    template <typename T>
    void LoadValue(NodeProperty& property, const Archive::Value& source);

    // "m_flags" of a property, written whole; read back, a change of the modifier flag enters or
    // removes the modifier list in the node's connector map.
    void StorePropertyFlags(const NodeProperty& property, Archive& archive, Archive::Value& value);
    void LoadPropertyFlags(NodeBase& node, NodeProperty& property, const Archive::Value& value);

    // The custom editor of a particle shader's position source: "Current position" or
    // "Initial position".
    bool EditPositionSource(APIBase& api, void* value, void* userData);

    // Stock custom callbacks: a float dragged without bounds and stored as its "%f" text, and a
    // byte count shown in MiB that the row never reports as changed.
    bool EditFloatDrag(APIBase& api, void* value, void* userData);
    bool EditMemorySize(APIBase& api, void* value, void* userData);
    void SerializeFloatText(void* value, Archive& archive, Archive::Value& data, void* userData);
    void DeserializeFloatText(void* value, const Archive::Value& data, void* userData);
}

namespace Runtime
{
    // The generic Edit: the row with the custom editor as its body.
    template <typename T>
    const char* EditNodeProperty(APIBase& api, NodeBase& node, NodeProperty& property)
    {
        return Internal::EditPropertyRow(api, node, property, [](APIBase&, NodeBase&, NodeProperty& p) {
            static bool s_logged = false;
            return Internal::EditMissingCustomCallback(p, s_logged);
        });
    }
}

REFLECT_TYPE(Runtime::NodeBase, "Runtime::NodeBase");
REFLECT_TYPE(Runtime::NodeRefBase, "Runtime::NodeRefBase");
REFLECT_TYPE(Runtime::NodeConnector, "Runtime::NodeConnector");
REFLECT_TYPE(Runtime::Keyframe, "Runtime::Keyframe");
REFLECT_TYPE(Runtime::NodeRef<Runtime::NODE_SYSTEM_COMPOSITING>, "Runtime::NodeRef<Runtime::NODE_SYSTEM_COMPOSITING>");
REFLECT_TYPE(Runtime::NodeRef<Runtime::NODE_SYSTEM_GENERATORS>, "Runtime::NodeRef<Runtime::NODE_SYSTEM_GENERATORS>");
REFLECT_TYPE(Runtime::NodeRef<Runtime::NODE_SYSTEM_GEOMETRY>, "Runtime::NodeRef<Runtime::NODE_SYSTEM_GEOMETRY>");
REFLECT_TYPE(Runtime::NodeRef<Runtime::NODE_SYSTEM_LIGHTING>, "Runtime::NodeRef<Runtime::NODE_SYSTEM_LIGHTING>");
REFLECT_TYPE(Runtime::NodeRef<Runtime::NODE_SYSTEM_MODIFIERS>, "Runtime::NodeRef<Runtime::NODE_SYSTEM_MODIFIERS>");
REFLECT_TYPE(Runtime::NodeRef<Runtime::NODE_SYSTEM_PARTICLES>, "Runtime::NodeRef<Runtime::NODE_SYSTEM_PARTICLES>");
REFLECT_TYPE(Runtime::NodeRef<Runtime::NODE_SYSTEM_PROCEDURALS>, "Runtime::NodeRef<Runtime::NODE_SYSTEM_PROCEDURALS>");
REFLECT_TYPE(Runtime::NodeRef<Runtime::NODE_SYSTEM_SCENE>, "Runtime::NodeRef<Runtime::NODE_SYSTEM_SCENE>");
REFLECT_TYPE(Runtime::NodeRef<Runtime::NODE_SYSTEM_SHADING>, "Runtime::NodeRef<Runtime::NODE_SYSTEM_SHADING>");
REFLECT_TYPE(Runtime::NodeRef<Runtime::NODE_SYSTEM_SPLINE>, "Runtime::NodeRef<Runtime::NODE_SYSTEM_SPLINE>");
REFLECT_TYPE(Runtime::NodeRef<Runtime::NODE_SYSTEM_TEXTURING>, "Runtime::NodeRef<Runtime::NODE_SYSTEM_TEXTURING>");
REFLECT_TYPE(Runtime::NodeRef<Runtime::NODE_SYSTEM_VOLUMES>, "Runtime::NodeRef<Runtime::NODE_SYSTEM_VOLUMES>");
