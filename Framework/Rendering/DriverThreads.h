#pragma once

#include "OS.h"

#include <vector>

namespace Rendering
{
    // The software rasterizer's worker threads (its drawing threads, "llvmpipe-N", and its
    // compute threads, which carry the name of the thread that made the context) each kept on a
    // processor of their own, the N-th of each kind on the N-th processor. Left to the system's
    // scheduler, two workers of a pass often share one processor while another stays idle, and
    // the pass waits for the slower of them.
    struct DriverThreadBinding
    {
        int threadId;
        uint processor;

        bool operator==(const DriverThreadBinding&) const = default;
    };

    // Where each driver thread that the context made goes: `before` lists the process's threads
    // before the context was made, `after` once it was, `creator` is the thread that made it.
    // Threads of other names and threads that were there before are left alone; with fewer
    // than two processors nothing is bound.
    std::vector<DriverThreadBinding> PlanDriverThreadBindings(const std::vector<OS::ThreadEntry>& before,
                                                              const std::vector<OS::ThreadEntry>& after,
                                                              int creator, const std::vector<uint>& processors);

    // Binds the driver threads made since `before` as planned above when the current context is
    // the software rasterizer.
    void SpreadDriverThreads(const std::vector<OS::ThreadEntry>& before, int creator);
}
