/*
 * Ties the worker threads that the software rasterizer starts to processors, by comparing two
 * lists of the process's threads. SpreadDriverThreads needs the list taken before the context was
 * made and has to run while the new context is current, since it asks GL for the renderer's name
 * and takes the second list itself. PlanDriverThreadBindings makes the choice without touching GL
 * or the system, so equal lists give equal plans.
 */
#include "Rendering/DriverThreads.h"

#include <GL/glew.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Rendering
{
    namespace
    {
        constexpr const char DRAWING_THREAD_PREFIX[] = "llvmpipe-";

        // The N of a drawing thread's name "llvmpipe-N", or -1 for any other name.
        long DrawingThreadIndex(const std::string& name)
        {
            const size_t prefix = sizeof(DRAWING_THREAD_PREFIX) - 1;
            // The bare prefix is turned away here: strtol finds no digits in an empty rest and
            // gives 0, which would pass for thread 0.
            if (name.compare(0, prefix, DRAWING_THREAD_PREFIX) != 0 || name.size() == prefix)
                return -1;
            char* end = nullptr;
            const long index = std::strtol(name.c_str() + prefix, &end, 10);
            // The whole rest must be the number: "llvmpipe-12" gives 12, while "llvmpipe-3a" stops
            // at the a and gives -1.
            return *end == '\0' && index >= 0 ? index : -1;
        }
    }

    std::vector<DriverThreadBinding> PlanDriverThreadBindings(const std::vector<OS::ThreadEntry>& before,
                                                              const std::vector<OS::ThreadEntry>& after,
                                                              int creator, const std::vector<uint>& processors)
    {
        std::vector<DriverThreadBinding> bindings;
        if (processors.size() < 2)
            return bindings;
        const auto creatorEntry = std::find_if(after.begin(), after.end(),
                                               [creator](const OS::ThreadEntry& entry) { return entry.id == creator; });
        if (creatorEntry == after.end())
            return bindings;
        std::vector<const OS::ThreadEntry*> made;
        for (const OS::ThreadEntry& entry : after)
            if (std::none_of(before.begin(), before.end(),
                             [&entry](const OS::ThreadEntry& old) { return old.id == entry.id; }))
                made.push_back(&entry);
        // The compute threads in the order they were made, which their ids follow.
        std::sort(made.begin(), made.end(),
                  [](const OS::ThreadEntry* a, const OS::ThreadEntry* b) { return a->id < b->id; });
        // Counts compute threads alone, so drawing threads among them leave no gaps. With
        // processors {0, 2, 4}, "llvmpipe-4" gets entry 4 % 3 = 1, processor 2, and the third
        // compute thread gets processor 4.
        size_t computeIndex = 0;
        for (const OS::ThreadEntry* entry : made)
        {
            const long drawingIndex = DrawingThreadIndex(entry->name);
            if (drawingIndex >= 0)
                bindings.push_back({entry->id, processors[size_t(drawingIndex) % processors.size()]});
            else if (entry->name == creatorEntry->name && entry->id != creator)
                bindings.push_back({entry->id, processors[computeIndex++ % processors.size()]});
        }
        return bindings;
    }

    void SpreadDriverThreads(const std::vector<OS::ThreadEntry>& before, int creator)
    {
        const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        if (!renderer || !std::strstr(renderer, "llvmpipe"))
            return;
        // A thread the system refuses to bind keeps running where the scheduler puts it.
        for (const DriverThreadBinding& binding :
             PlanDriverThreadBindings(before, OS::ListThreads(), creator, OS::GetAllowedProcessors()))
            OS::BindThreadToProcessor(binding.threadId, binding.processor);
    }
}
