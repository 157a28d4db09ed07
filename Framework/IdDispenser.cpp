#include "IdDispenser.h"

#include "Memory.h"

IdDispenser::~IdDispenser()
{
    Memory::Free(m_entries);
}

ErrorCode IdDispenser::create(uint count)
{
    // Zero entries would leave no last entry to end the chain; more would reach the markers.
    if (count == 0 || count > MAX_CAPACITY)
        return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "An id dispenser holds 1 to %u ids, not %u", MAX_CAPACITY,
                            count);
    auto* entries = static_cast<uint*>(Memory::Allocate(count * sizeof(uint)));
    if (!entries)
        return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate %u ids into the dispenser", count);
    for (uint i = 0; i + 1 < count; ++i)
        entries[i] = 0x10000u | (i + 1);
    entries[count - 1] = END;
    Memory::Free(m_entries);
    m_entries = entries;
    m_capacity = count;
    m_head = 0;
    return ERROR_CODE_NONE;
}

bool IdDispenser::take(uint id)
{
    const uint index = id & 0xffff;
    if (index >= m_capacity || m_head == END)
        return false;
    uint16 previous = END;
    for (uint16 current = m_head; current != END; current = uint16(m_entries[current] & 0xffff))
    {
        if (current != index)
        {
            previous = current;
            continue;
        }
        const uint16 next = uint16(m_entries[current] & 0xffff);
        if (previous == END)
            m_head = next;
        else
            m_entries[previous] = (m_entries[previous] & 0xffff0000u) | next;
        m_entries[current] = (id & 0xffff0000u) + 0x1fffeu;
        return true;
    }
    return false;
}

ErrorCode IdDispenser::release(uint id)
{
    // Putting a free index on the chain a second time would close it into a loop that take
    // never leaves; a stale generation would free an index that someone else holds now.
    const uint index = id & 0xffff;
    if (!isTaken(id))
        return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "The id 0x%x is not taken and cannot be released", id);
    m_entries[index] = (m_entries[index] & 0xffff0000u) | m_head;
    m_head = uint16(index);
    return ERROR_CODE_NONE;
}

bool IdDispenser::isTaken(uint id) const
{
    const uint index = id & 0xffff;
    return index < m_capacity && m_entries[index] == (id & 0xffff0000u) + 0x1fffeu;
}
