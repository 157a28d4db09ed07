#pragma once

#include "Error.h"
#include "TypeRecord.h"

namespace Rendering
{
    // A named shader keyword owned by an engine component. Every enabled switch reaches each
    // program compiled while it is on as "#define <name>", and its bit separates the compiled
    // variants. Switches register themselves on one process-wide list when constructed; they
    // must live for the whole process.
    class ContextSwitch
    {
    public:
        static constexpr uint DEFINE_BUFFER_SIZE = 2048;

        explicit ContextSwitch(const char* name, bool enabled = false);
        ContextSwitch(const ContextSwitch&) = delete;
        ContextSwitch& operator=(const ContextSwitch&) = delete;

        // Appends "#define <name>\r\n" for every enabled switch, from the head of the list,
        // while the total fits the buffer; returns the length written (no terminator).
        static uint WriteDefines(char (&buffer)[DEFINE_BUFFER_SIZE]);
        // The same for the enabled switches whose bit is in the mask.
        static uint WriteDefines(char (&buffer)[DEFINE_BUFFER_SIZE], uint64 mask);
        // Bit (index & 63) of every enabled switch.
        static uint64 GetEnabledMask();
        // Bit (index & 63) of every switch whose name is an identifier of the text; 0 for null.
        static uint64 GetReferencedMask(const char* text);
        // How many switches were made so far: a mask found for a text knows only those.
        static uint GetSwitchCount();
        static ContextSwitch* GetHead();

        const TypeRecord* m_typeRecord;
        uint m_index;
        const char* m_name;
        bool m_enabled;
        ContextSwitch* m_next = nullptr;
    };
} // namespace Rendering

REFLECT_TYPE(Rendering::ContextSwitch, "Rendering::ContextSwitch");
