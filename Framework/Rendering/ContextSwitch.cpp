#include "Rendering/ContextSwitch.h"

#include <atomic>
#include <cstring>

namespace Rendering
{
    namespace
    {
        // Plain data, so both are valid before any static initialiser runs.
        ContextSwitch* g_contextSwitchList = nullptr;
        std::atomic<uint> s_switchCount{0};
    } // namespace

    ContextSwitch::ContextSwitch(const char* name, bool enabled)
        : m_typeRecord(&TypeRecordOf<ContextSwitch>())
        , m_index(s_switchCount.fetch_add(1))
        , m_name(name)
        , m_enabled(enabled)
    {
        PushRegistration(g_contextSwitchList, this);
    }

    ContextSwitch* ContextSwitch::GetHead()
    {
        return g_contextSwitchList;
    }

    uint ContextSwitch::WriteDefines(char (&buffer)[DEFINE_BUFFER_SIZE])
    {
        static constexpr char PREFIX[] = "#define ";
        uint length = 0;
        for (const ContextSwitch* contextSwitch = g_contextSwitchList; contextSwitch;
             contextSwitch = contextSwitch->m_next)
        {
            if (!contextSwitch->m_enabled)
                continue;
            const size_t nameLength = std::strlen(contextSwitch->m_name);
            if (length + nameLength + 10 > DEFINE_BUFFER_SIZE)
            {
                LOG_MESSAGE("Buffer overflow: could not append context switch `%s' to preprocessing data",
                            contextSwitch->m_name);
                continue;
            }
            std::memcpy(buffer + length, PREFIX, 8);
            std::memcpy(buffer + length + 8, contextSwitch->m_name, nameLength);
            std::memcpy(buffer + length + 8 + nameLength, "\r\n", 2);
            length += uint(nameLength + 10);
        }
        return length;
    }

    uint64 ContextSwitch::GetEnabledMask()
    {
        uint64 mask = 0;
        for (const ContextSwitch* contextSwitch = g_contextSwitchList; contextSwitch;
             contextSwitch = contextSwitch->m_next)
            if (contextSwitch->m_enabled)
                mask |= uint64(1) << (contextSwitch->m_index & 63);
        return mask;
    }
} // namespace Rendering
