/*
 * Appends generator references to a raw array that grows by about half when full, so a list that
 * is emptied and refilled on each update soon stops allocating.
 */
#include "System/GeneratorReferences.h"

#include <algorithm>
#include <cstring>

namespace System
{
    bool GeneratorReferenceList::add(Rendering::Shader* shader, Procedurals::Internal::Bindings* bindings,
                                     Rendering::Shader* slopeShader)
    {
        if (m_count == m_capacity)
        {
            // In 64 bits so that the step cannot wrap to a smaller array.
            const uint64 needed = uint64(m_count) + 1;
            // From empty the capacity goes 0, 1, 2, 3, 4, 6, 9. At 1 the product 1 * 3 / 2 is 1
            // again, so the needed size wins.
            const uint64 capacity = std::max(uint64(m_capacity) * 3 / 2, needed);
            auto* entries = capacity <= 0xffffffffu ? static_cast<GeneratorReference*>(
                                                          Memory::Allocate(size_t(capacity) * sizeof(GeneratorReference)))
                                                    : nullptr;
            if (!entries)
                return false;
            // A list that never grew has a null m_entries, which memcpy must not be given even for
            // zero bytes.
            if (m_count != 0)
                std::memcpy(entries, m_entries, size_t(m_count) * sizeof(GeneratorReference));
            Memory::Free(m_entries);
            m_entries = entries;
            m_capacity = uint(capacity);
        }
        m_entries[m_count++] = {shader, bindings, slopeShader};
        return true;
    }
}
