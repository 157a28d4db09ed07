/*
 * Gives layers and nodes their names, range lists their storage and node records their node
 * object. Both setName methods end in the two Internal helpers, which cut the text to the fixed
 * name buffer. A node's default name is built from its object's type and its id at the time of the
 * call; creating another object or changing the id does not refresh it.
 */
#include "Runtime/Resources.h"

#include "Error.h"
#include "Runtime/Node.h"

#include <cstdio>
#include <cstring>

namespace Runtime
{
    namespace Internal
    {
        void FormatDefaultName(char* name, uint capacity, const char* prefix, int id)
        {
            if (id == -1)
            {
                CopyName(name, capacity, "<untitled>");
                return;
            }
            const uint number = uint(id) & 0xffffu;
            // Both tests look at the number before one is added: id 8 gives "009", id 9 gives
            // "010" and id 99 gives "100". Id 65536 wraps round to "001".
            std::snprintf(name, capacity, "%s.%s%s%u", prefix, number < 99 ? "0" : "", number < 9 ? "0" : "",
                          number + 1);
        }

        void CopyName(char* name, uint capacity, const char* text)
        {
            std::snprintf(name, capacity, "%s", text);
        }
    }

    void RangeList::clear()
    {
        Memory::Free(m_more);
        m_more = nullptr;
        m_first = Range();
        m_count = 0;
    }

    bool RangeList::resize(uint count)
    {
        // Emptying the list first means that a failed allocation below leaves a count of 0 and no
        // stale pointer.
        clear();
        if (count > 1)
        {
            // The first range lives in m_first, so 4 ranges need an array of 3.
            m_more = static_cast<Range*>(Memory::Allocate(sizeof(Range) * (size_t(count) - 1)));
            if (!m_more)
                return false;
            for (uint i = 0; i + 1 < count; ++i)
                m_more[i] = Range();
        }
        m_count = count;
        return true;
    }

    Layer::Layer()
        : ResourceHead(&TypeRecordOf<Layer>(), RESOURCE_KIND_LAYER)
    {
        Internal::CopyName(m_name, NAME_CAPACITY, "<untitled>");
    }

    void Layer::setName(const char* text)
    {
        if (text)
            Internal::CopyName(m_name, NAME_CAPACITY, text);
        else
            Internal::FormatDefaultName(m_name, NAME_CAPACITY, "Layer", m_id);
    }

    Node::Node()
        : ResourceHead(&TypeRecordOf<Node>(), RESOURCE_KIND_NODE)
    {
        Internal::CopyName(m_name, NAME_CAPACITY, "<untitled>");
    }

    Node::~Node()
    {
        if (m_object && m_factoryEntry.m_destroy)
            m_factoryEntry.m_destroy(m_object);
        m_object = nullptr;
    }

    bool Node::createObject(uint64 typeId)
    {
        const auto found = g_nodeFactory.find(typeId);
        if (found == g_nodeFactory.end())
        {
            REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Node of unrecognized type `%llu' was supplied",
                         (unsigned long long)typeId);
            return false;
        }
        const NodeFactoryEntry entry = found->second;
        // Both functions are required before anything is made, so that no object is created that
        // the record could not destroy.
        if (!entry.m_create || !entry.m_destroy)
            return false;
        NodeBase* object = entry.m_create();
        if (!object)
            return false;
        object->m_record = this;
        // The old object needs the destroy function it came with, so this runs before
        // m_factoryEntry is replaced.
        if (m_object)
            m_factoryEntry.m_destroy(m_object);
        m_object = object;
        m_factoryEntry = entry;
        return true;
    }

    void Node::setName(const char* text)
    {
        if (text)
            Internal::CopyName(m_name, NAME_CAPACITY, text);
        else
            setDefaultName();
    }

    void Node::setDefaultName()
    {
        const char* typeName = "Node";
        if (m_object)
        {
            typeName = m_object->m_type->m_name;
            // Keeps what follows the last colon: type name "A::Blur" with id 4 becomes "Blur.005".
            if (const char* colon = std::strrchr(typeName, ':'))
                typeName = colon + 1;
        }
        Internal::FormatDefaultName(m_name, NAME_CAPACITY, typeName, m_id);
    }

    const char* Node::getTypeName() const
    {
        return m_object ? m_object->m_type->m_name : "<untitled>";
    }
}
