/*
 * Keeps one process-wide list of shader keywords and turns it into preprocessor text and 64-bit
 * masks. The constructor takes the next number from an atomic counter and pushes the switch on the
 * list, which the define writer and both mask functions walk from its head. They agree on the bit
 * (index & 63), so a mask computed from enabled or referenced switches can be handed straight to
 * WriteDefines.
 */
#include "Rendering/ContextSwitch.h"

#include <atomic>
#include <cstring>
#include <string_view>
#include <unordered_set>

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
        // The index was already taken in the initialiser list, so a walker that finds the switch
        // here also finds its final bit.
        PushRegistration(g_contextSwitchList, this);
    }

    ContextSwitch* ContextSwitch::GetHead()
    {
        return g_contextSwitchList;
    }

    uint ContextSwitch::WriteDefines(char (&buffer)[DEFINE_BUFFER_SIZE])
    {
        return WriteDefines(buffer, ~uint64(0));
    }

    uint ContextSwitch::WriteDefines(char (&buffer)[DEFINE_BUFFER_SIZE], uint64 mask)
    {
        static constexpr char PREFIX[] = "#define ";
        uint length = 0;
        for (const ContextSwitch* contextSwitch = g_contextSwitchList; contextSwitch;
             contextSwitch = contextSwitch->m_next)
        {
            // Indices 64 apart share a bit: switches 1 and 65 both answer to bit 1, so a mask
            // meant for one lets the other through when it is enabled.
            if (!contextSwitch->m_enabled || !(mask & (uint64(1) << (contextSwitch->m_index & 63))))
                continue;
            const size_t nameLength = std::strlen(contextSwitch->m_name);
            // The 10 is the 8 characters of the prefix plus the 2 of the line end. A name of 5
            // takes 15 bytes and still fits at length 2033, filling the buffer to exactly 2048.
            if (length + nameLength + 10 > DEFINE_BUFFER_SIZE)
            {
                LOG_MESSAGE("Buffer overflow: could not append context switch `%s' to preprocessing data",
                            contextSwitch->m_name);
                // Goes on instead of stopping, since a shorter name further down the list may
                // still fit.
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

    // Cuts the text into whole identifiers first, so a switch named FOO is not found inside
    // FOO_BAR. Comments are not skipped: a name that occurs only in one still sets its bit.
    uint64 ContextSwitch::GetReferencedMask(const char* text)
    {
        if (!text)
            return 0;
        const auto identifierStart = [](char c)
        { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
        const auto identifierPart = [&](char c) { return identifierStart(c) || (c >= '0' && c <= '9'); };
        std::unordered_set<std::string_view> identifiers;
        for (const char* at = text; *at;)
        {
            if (!identifierStart(*at))
            {
                // A number's letters (1e5, 0x1F, 2u) belong to it, not to an identifier.
                if (*at >= '0' && *at <= '9')
                    while (identifierPart(*at))
                        ++at;
                else
                    ++at;
                continue;
            }
            const char* start = at;
            while (identifierPart(*at))
                ++at;
            // The views point into the text, so nothing is copied; the set must not outlive this
            // call.
            identifiers.emplace(start, size_t(at - start));
        }
        uint64 mask = 0;
        for (const ContextSwitch* contextSwitch = g_contextSwitchList; contextSwitch;
             contextSwitch = contextSwitch->m_next)
            if (contextSwitch->m_name && identifiers.count(contextSwitch->m_name))
                mask |= uint64(1) << (contextSwitch->m_index & 63);
        return mask;
    }

    uint ContextSwitch::GetSwitchCount()
    {
        return s_switchCount.load();
    }
} // namespace Rendering
