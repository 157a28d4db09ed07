#pragma once

#include "Memory.h"
#include "Runtime/NodeFactory.h"
#include "TypeRecord.h"

namespace Runtime
{
    class NodeBase;

    enum ResourceKind : uint
    {
        RESOURCE_KIND_ASSET = 0,
        RESOURCE_KIND_LAYER = 1,
        RESOURCE_KIND_NODE = 2,
    };

    // Inclusive frames. The flags are kept for the project file only.
    struct Range
    {
        uint m_flags = 0;
        int m_start = 0;
        int m_end = 119;
    };

    // The first range in place, the further ones in one heap array. A list without ranges still
    // holds {0, 0, 119} in its first slot.
    class RangeList
    {
    public:
        RangeList() = default;
        ~RangeList() { Memory::Free(m_more); }
        RangeList(const RangeList&) = delete;
        RangeList& operator=(const RangeList&) = delete;

        uint getCount() const { return m_count; }
        Range& operator[](uint index) { return index == 0 ? m_first : m_more[index - 1]; }
        const Range& operator[](uint index) const { return index == 0 ? m_first : m_more[index - 1]; }

        // No range left; the first slot back to {0, 0, 119}.
        void clear();
        // count ranges of {0, 0, 119}; false, with no range left, when the further ranges cannot
        // be allocated.
        bool resize(uint count);

        Range m_first;
        Range* m_more = nullptr;
        uint m_count = 1;
    };

    // The head that every project record begins with.
    struct ResourceHead
    {
        ResourceHead(const TypeRecord* type, ResourceKind kind) : m_type(type), m_kind(kind) {}
        ResourceHead(const ResourceHead&) = delete;
        ResourceHead& operator=(const ResourceHead&) = delete;

        const TypeRecord* m_type;
        ResourceKind m_kind;
        RangeList m_ranges;
    };

    struct Layer : ResourceHead
    {
        static constexpr uint NAME_CAPACITY = 60;

        Layer();

        // At most 59 characters; null gives the default name.
        void setName(const char* text);

        int m_id = -1;
        char m_name[NAME_CAPACITY];
        bool m_isEnabled = true;
    };

    // The project's record of a node; it owns the node object.
    struct Node : ResourceHead
    {
        static constexpr uint NAME_CAPACITY = 56;

        Node();
        // Destroys the node object with the destroy function of its type.
        ~Node();

        // Creates the node object through the factory. The new object is made before the old one
        // is destroyed; on failure the record keeps its object.
        bool createObject(uint64 typeId);
        // At most 55 characters; null gives the default name.
        void setName(const char* text);
        void setDefaultName();
        // The node type's reflection name, "<untitled>" without node object.
        const char* getTypeName() const;

        char m_name[NAME_CAPACITY];
        int m_id = -1;
        NodeBase* m_object = nullptr;
        NodeFactoryEntry m_factoryEntry;
    };

    namespace Internal
    {
        // "<untitled>" for the id -1, else "<prefix>.<number>" with the low 16 bits of the id plus
        // one, filled with zeros to three digits.
        void FormatDefaultName(char* name, uint capacity, const char* prefix, int id);
        // Copies at most capacity - 1 characters.
        void CopyName(char* name, uint capacity, const char* text);
    }
}

REFLECT_TYPE(Runtime::Layer, "Runtime::Layer");
REFLECT_TYPE(Runtime::Node, "Runtime::Node");
