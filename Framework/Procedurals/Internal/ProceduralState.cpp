#include "Procedurals/Internal/ProceduralState.h"

#include "Procedurals/ProceduralSystem.h"

namespace Procedurals::Internal
{
    ProceduralState::ProceduralState() : m_typeRecord(&TypeRecordOf<ProceduralState>()) {}

    ProceduralState::ProceduralState(ProceduralState&& other) noexcept
        : m_typeRecord(other.m_typeRecord)
        , m_snippets(other.m_snippets)
        , m_tables(other.m_tables)
        , m_outputs(other.m_outputs)
        , m_components(std::move(other.m_components))
        , m_source(std::move(other.m_source))
        , m_capacity(other.m_capacity)
    {
        other.m_snippets = nullptr;
        other.m_tables = nullptr;
        other.m_outputs = nullptr;
        other.m_capacity = 0;
    }

    ProceduralState::~ProceduralState() = default;

    bool ProceduralState::reserve(uint n)
    {
        return n <= m_capacity;
    }

    ErrorCode ProceduralState::compile(ProceduralState&, const ProceduralSystem&, const ObjectRef<Procedural>&)
    {
        return ERROR_CODE_NONE;
    }
}
