#pragma once

#include "Error.h"

namespace Internal
{
    // Names the GL commands of its lifetime for debuggers and captures, where the driver has
    // KHR_debug; otherwise it does nothing.
    class DebugGroupScope
    {
    public:
        explicit DebugGroupScope(const char* name);
        ~DebugGroupScope();
        DebugGroupScope(const DebugGroupScope&) = delete;
        DebugGroupScope& operator=(const DebugGroupScope&) = delete;

    private:
        bool m_pushed = false;
    };
} // namespace Internal
