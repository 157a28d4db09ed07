#pragma once

#include "Error.h"
#include "Memory.h"
#include "System/ComponentBase.h"
#include "System/ComponentList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace TestSupport
{
    // The process's resident size (VmRSS) in KiB; -1 when it cannot be read.
    inline long ResidentKiB()
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        return -1;
    }

    // Collects every log line while it lives.
    struct LogCapture
    {
        std::vector<std::string> lines;

        LogCapture() { EXPECT_EQ(AddLogListener(Receive, this), 0u); }
        ~LogCapture() { RemoveLogListener(Receive, this); }

        // Lines that contain the text.
        size_t count(const std::string& text) const
        {
            size_t found = 0;
            for (const std::string& line : lines)
                found += line.find(text) != std::string::npos;
            return found;
        }

        static void Receive(const char* text, void* userData)
        {
            static_cast<LogCapture*>(userData)->lines.emplace_back(text);
        }
    };

    // Swaps the engine's heap hook: the first `allowed` requests succeed, later ones fail
    // (a negative count never fails). Every requested size is recorded.
    struct ScopedAllocator
    {
        static inline int s_allowed = -1;
        static inline std::vector<size_t> s_requests;
        Memory::AllocateFunction m_saved;

        explicit ScopedAllocator(int allowed) : m_saved(Memory::g_allocate)
        {
            s_allowed = allowed;
            s_requests.clear();
            Memory::g_allocate = Allocate;
        }
        ~ScopedAllocator() { Memory::g_allocate = m_saved; }

        static void* Allocate(size_t bytes)
        {
            s_requests.push_back(bytes);
            if (s_allowed == 0)
                return nullptr;
            if (s_allowed > 0)
                --s_allowed;
            return std::malloc(bytes);
        }
    };

    // A pooled component that writes its name into a log when it is destroyed.
    struct RecordingComponent : System::ComponentBase
    {
        RecordingComponent(int name, std::vector<int>* released)
            : System::ComponentBase(nullptr), m_name(name), m_released(released)
        {
        }
        ~RecordingComponent() override { m_released->push_back(m_name); }

        int m_name;
        std::vector<int>* m_released;
    };

    // Appends a new recording component with its release function.
    template <typename List>
    void AppendRecording(List& list, int name, std::vector<int>& released)
    {
        ASSERT_EQ(list.append(FreeList<RecordingComponent>::Allocate(name, &released),
                              &FreeList<RecordingComponent>::Delete<System::ComponentBase>),
                  0u);
    }
}
