/*
 * Keeps a table of plain entries in one heap block, freed on destruction; every growth moves it to
 * a new block of exactly the needed size, so entry pointers held across one dangle.
 */
#include "Procedurals/Bindings.h"

#include "Memory.h"

#include <cstdint>
#include <cstring>

namespace Procedurals::Internal
{
    Bindings::Bindings()
        : m_typeRecord(&TypeRecordOf<Bindings>())
    {
    }

    Bindings::~Bindings()
    {
        release();
    }

    bool Bindings::allocate(uint count)
    {
        if (count == 0)
            return true;
        // Compared by subtraction because m_count + count could wrap to a small total.
        if (count > UINT32_MAX - m_count)
            return false;
        const uint total = m_count + count;
        auto* entries = static_cast<BindingEntry*>(Memory::Allocate(size_t(total) * sizeof(BindingEntry)));
        if (!entries)
            return false;
        if (m_count != 0)
            std::memcpy(entries, m_entries, size_t(m_count) * sizeof(BindingEntry));
        // With 3 entries and a count of 2, this clears indices 3 and 4.
        std::memset(entries + m_count, 0, size_t(count) * sizeof(BindingEntry));
        Memory::Free(m_entries);
        m_entries = entries;
        m_count = total;
        return true;
    }

    ErrorCode Bindings::resize(uint count)
    {
        // The table keeps no capacity of its own: shrinking keeps the block, growing replaces it.
        if (count <= m_count)
        {
            // A later growth copies only these first entries, so cut values do not come back.
            m_count = count;
            return ERROR_CODE_NONE;
        }
        if (!allocate(count - m_count))
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to grow the parameter table to %u entries", count);
        return ERROR_CODE_NONE;
    }

    void Bindings::release()
    {
        Memory::Free(m_entries);
        m_entries = nullptr;
        m_count = 0;
    }
}
