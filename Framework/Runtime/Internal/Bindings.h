#pragma once

#include "Archive.h"
#include "Memory.h"
#include "TypeRecord.h"

#include <map>

namespace Runtime
{
    class APIBase;
    class NodeBase;
    struct NodeProperty;
}

namespace Runtime::Internal
{
    // The named values that a code node declares for its script or shader. Each one is a float
    // property of the node named "m_binding<id>", so it is keyframed, driven by modifiers and
    // stored like any other float or vector property.
    class Bindings
    {
    public:
        enum BindingType : uint
        {
            BINDING_TYPE_NUMBER = 0,
            BINDING_TYPE_VECTOR = 1,
        };

        static constexpr uint NAME_CAPACITY = 56;

        struct Binding
        {
            uint m_id = 0;
            uint m_type = BINDING_TYPE_NUMBER;
            // A Number uses the first element.
            float m_value[4] = {};
            char m_name[NAME_CAPACITY] = {};
            Bindings* m_ownerBindings = nullptr;
        };

        using BindingMap =
            std::map<uint, Binding, std::less<uint>, FreeListAllocator<std::pair<const uint, Binding>>>;

        // The property of a binding's id: "m_binding" and the id.
        struct PropertyName
        {
            explicit PropertyName(uint id);
            char m_text[32];
        };

        Bindings();
        Bindings(const Bindings&) = delete;
        Bindings& operator=(const Bindings&) = delete;

        // Registers "m_bindings" on the node, which becomes the owner of every binding.
        void registerProperty(NodeBase& node);

        // A new Number of value 0 and no name under the next free id, its property registered;
        // null without owner node.
        Binding* insertBinding();
        // Unregisters the binding's property and, when that succeeded, forgets the binding.
        bool removeBinding(uint id);
        // Switches the binding's property between one and four components; the value and the
        // keyframes stay.
        void setType(Binding& binding, uint type);

        // The custom callbacks of "m_bindings", with the bindings as value: the add row (true
        // when a binding was added), and the archive form inside the property's "m_data".
        static bool addBinding(APIBase& api, void* bindings, void* userData);
        static void store(void* bindings, Archive& archive, Archive::Value& object, void* userData);
        static void load(void* bindings, const Archive::Value& object, void* userData);
        // The custom callbacks of a binding's property, with the binding as user data: its row
        // (true when the binding changed or was removed), and its value as "x", "y", "z", "w".
        static bool edit(APIBase& api, void* value, void* binding);
        static void SerializeValue(void* value, Archive& archive, Archive::Value& object, void* binding);
        static void DeserializeValue(void* value, const Archive::Value& object, void* binding);

        const TypeRecord* m_typeRecord;
        NodeBase* m_ownerNode = nullptr;
        BindingMap m_bindingMap;
        // The next id to try; ids are never handed out twice.
        uint m_bindingIdDispenser = 0;

    private:
        // The float property of the binding, created anew with the binding's settings.
        NodeProperty& registerBindingProperty(Binding& binding);
    };
}

REFLECT_TYPE(Runtime::Internal::Bindings, "Runtime::Internal::Bindings");
